#pragma once

// The base of every renderer: once per vertical blank it merges the two
// display circuits into one output picture, sharpens it and presents it
// through the render device, recovering from a lost device.

#include <cstdint>
#include <vector>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

class GSRenderer : public GSState {
public:
    GSRenderer();
    ~GSRenderer() override;

    void Reset(bool hardReset) override;

    // The texture showing circuit `index` (0, 1, or -1 for both at once),
    // with its scale and vertical offset.
    virtual GSTexture* GetCircuitOutput(int index, float& scale, int& yOffset) = 0;
    virtual GSTexture* GetFeedbackOutput(float& scale);
    virtual void Destroy();
    virtual void UpdateGameFixes();
    // True when a picture was begun and finished on the device.
    virtual bool VSync(std::uint32_t field, bool registersWritten, bool idleFrame);
    virtual bool IsUpscaled() const { return false; }
    virtual float UpscaleMultiplier() const { return 1.0f; }
    virtual float TextureScaleFactor() const { return 1.0f; }
    virtual GSTexture* TargetTextureForClut(std::uint32_t cbp, std::uint32_t cpsm, int width,
                                            GSVector2i& offset, float& scale,
                                            const GSVector2i& size);

    // True when the caller may draw and must then finish the present.
    bool BeginPresentFrame(bool frameSkip);

    // ---- Display merge and presentation geometry. ----
    bool MergeCircuits(std::uint32_t field);
    static GSVector4i DisplayCropRect(const GSTexture* output, const GSVector2i& displaySize);
    static GSVector4 DisplayDrawRect(int windowWidth, int windowHeight, const GSVector4& srcRect,
                                     const GSVector2i& srcSize, int alignment, bool flip,
                                     bool progressive480p);
    static float SnapshotAspectRatio(bool progressive480p);
    bool RenderSnapshotToMemory(std::uint32_t width, std::uint32_t height, bool applyAspect,
                                bool exactSize, std::uint32_t* outWidth, std::uint32_t* outHeight,
                                std::vector<std::uint32_t>* pixels);

    const GSVector2i& DisplaySize() const { return m_displaySize; }
    // The largest picture anyone reads (the window's box); 0 for no limit.
    // An upscaled display larger than it is merged at the box's size, so
    // that the passes after the merge work on the pixels the window shows.
    void SetOutputLimit(int width, int height) { m_outputLimit = GSVector2i{width, height}; }
    std::uint64_t LastDrawNumber() const { return m_lastDraw; }
    std::uint64_t LastTransferNumber() const { return m_lastTransfer; }

protected:
    std::uint64_t m_shaderStartTime = 0;
    std::uint64_t m_lastDraw = 0;
    std::uint64_t m_lastTransfer = 0;
    GSVector2i m_displaySize;
    GSVector2i m_outputLimit{0, 0};
};

// No draw and no transfer since the renderer's last vsync.
bool GSRendererIsIdleFrame(const GSRenderer& renderer);

// The renderer that draws nothing: no circuit has a picture, and recorded
// transfers are dropped at each vsync.
class GSRendererNull final : public GSRenderer {
public:
    GSRendererNull() = default;
    void Draw() override {}
    GSTexture* GetCircuitOutput(int, float&, int&) override { return nullptr; }
    bool VSync(std::uint32_t field, bool registersWritten, bool idleFrame) override;
};

// ---- Test seams. ----
// The clock the device-loss rule reads (null: the host timer).
using GSRendererClock = std::uint64_t (*)();
void GSRendererSetClockForTest(GSRendererClock clock);
// Forgets the last device loss and the shown CAS message.
void GSRendererResetProcessStateForTest();
// Renderers constructed so far in the process.
std::uint64_t GSRendererConstructionsForTest();

} // namespace OrvexGs
