#pragma once

// The software renderer's draw record: the rasterizer's record plus the pages
// it writes, the textures it reads and how long the front waits before
// submitting it.

#include <cstdint>

#include "GSRasterizerData.h"
#include "GSRendererSW.h"
#include "GSTextureCacheSW.h"
#include "orvex/GS/GSLocalMemory.h"

namespace isa_native {

class GSRendererSW::SharedData : public GSRasterizerData {
public:
    struct TextureUse {
        std::int32_t texelRect[4] = {};
        GSTextureCacheSW::Texture* texture = nullptr;
    };

    // Undoes what the front registered for this draw; set by the front
    // before the record is queued.
    using ReleaseHook = void (*)(SharedData& data);

    SharedData() = default;
    ~SharedData() override;

    OrvexGs::GSPageRange framePages;
    OrvexGs::GSPageRange depthPages;
    std::uint32_t frameFormat = 0;
    std::uint32_t depthFormat = 0;
    bool pagesHeld = false;
    // Level 0 and up to six mipmap levels, then an entry without texture.
    TextureUse textures[8];
    std::int32_t waitMode = 0;

    ReleaseHook releasePages = nullptr;
    // The counters the front registered the pages in.
    GSPageTracker* pageTracker = nullptr;
    // Ring-heap copies owned by the record (plain blocks).
    void* paletteCopy = nullptr;
    void* ditherCopy = nullptr;
};

} // namespace isa_native
