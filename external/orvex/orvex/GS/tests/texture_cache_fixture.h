#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSTextureCache.h"

namespace vxtest {

// The TEX0 word of a texture: base block, buffer width, format and size
// exponents, all else 0.
inline OrvexGs::GIFRegTEX0 tex0Of(std::uint32_t base, std::uint32_t bw, std::uint32_t psm,
                                  std::uint32_t tw = 0, std::uint32_t th = 0) {
    OrvexGs::GIFRegTEX0 t;
    t.TBP0 = base;
    t.TBW = bw;
    t.PSM = psm;
    t.TW = tw;
    t.TH = th;
    return t;
}

// A texture cache on the CPU device over a null renderer's local memory. The
// process-wide pointers the cache reads are set for the test and cleared
// after it; `CheckAtEnd` runs while the cache still holds its records, and
// every texture it lent must be back once the cache is gone.
class TextureCacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = OrvexGs::GSConfig;
        device = std::make_unique<FakeGSDevice>();
        OrvexGs::g_gs_device = device.get();
        state = std::make_unique<OrvexGs::GSRendererNull>();
        OrvexGs::g_texture_cache_memory = &state->LocalMemory();
        cache = new OrvexGs::GSTextureCache();
        OrvexGs::g_texture_cache = cache;
    }

    void TearDown() override {
        CheckAtEnd();
        delete cache;
        OrvexGs::g_texture_cache = nullptr;
        EXPECT_TRUE(device->LentTextures().empty()) << "the cache let textures leak";
        OrvexGs::g_texture_cache_memory = nullptr;
        state.reset();
        device.reset();
        OrvexGs::g_gs_device = nullptr;
        OrvexGs::GSConfig = saved_;
    }

    virtual void CheckAtEnd() {}

    std::unique_ptr<FakeGSDevice> device;
    std::unique_ptr<OrvexGs::GSRendererNull> state;
    OrvexGs::GSTextureCache* cache = nullptr;

private:
    OrvexGs::GSConfigOptions saved_;
};

} // namespace vxtest
