// The device's memory under a layer that reports and enforces a limit of
// 4,096 live device-memory allocations, as many GPUs have: a texture cache's
// worth of textures must fit in far fewer allocations, and every texture
// must keep its own texels where it sits in a shared block. Built a second
// time with VX_NONCOHERENT_ATOM, the layer also reports host memory as not
// coherent with that atom size, and every flushed or invalidated range must
// keep the rules of such memory.

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "VKMemory.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

struct LayerSetter {
    LayerSetter() {
        setenv("VK_ADD_LAYER_PATH", VX_ALLOCATION_LIMIT_LAYER_DIR, 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_VX_allocation_limit", 1);
#ifdef VX_NONCOHERENT_ATOM
        setenv("VX_LAYER_NONCOHERENT_ATOM", VX_NONCOHERENT_ATOM, 1);
#endif
    }
} g_layerSetter;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

using Counter = std::uint32_t (*)();

// The layer's own counts; null when the layer is not in the chain.
Counter layerCounter(const char* name) {
    void* lib = dlopen(VX_ALLOCATION_LIMIT_LAYER, RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<Counter>(dlsym(lib, name)) : nullptr;
}

// A texel pattern that names the texture it belongs to.
std::vector<std::uint8_t> pattern(std::uint32_t id, int w, int h) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        data[i] = static_cast<std::uint8_t>(id);
        data[i + 1] = static_cast<std::uint8_t>(id >> 8);
        data[i + 2] = static_cast<std::uint8_t>(i >> 2);
        data[i + 3] = static_cast<std::uint8_t>(0x5A ^ (i >> 10));
    }
    return data;
}

struct Placed {
    std::unique_ptr<GSTexture> tex;
    std::uint32_t id;
    int w, h;
};

#ifdef VX_NONCOHERENT_ATOM
#define VX_MEMORY_SUITE OrvexVkMemoryLimitNonCoherent
#else
#define VX_MEMORY_SUITE OrvexVkMemoryLimit
#endif
class VX_MEMORY_SUITE : public vxvk::VkDeviceTest {};

TEST_F(VX_MEMORY_SUITE, ATextureCacheWorthOfTexturesFitsUnderTheAllocationLimit) {
    GSDeviceVK* dev = vxvk::Device();
    const Counter live = layerCounter("vxAllocationLimitLive");
    const Counter peak = layerCounter("vxAllocationLimitPeak");
    const Counter refused = layerCounter("vxAllocationLimitRefused");
    ASSERT_TRUE(live && peak && refused) << "the allocation-limit layer is not loaded";
    VkPhysicalDeviceProperties props;
    Vulkan::vkGetPhysicalDeviceProperties(dev->PhysicalDevice(), &props);
    ASSERT_EQ(props.limits.maxMemoryAllocationCount, 4096u);
    ASSERT_EQ(live(), vmaDeviceMemoryCount(dev->Allocator()));
#ifdef VX_NONCOHERENT_ATOM
    ASSERT_EQ(props.limits.nonCoherentAtomSize, std::strtoull(VX_NONCOHERENT_ATOM, nullptr, 10));
#endif
    const Counter ranges = layerCounter("vxAllocationLimitRanges");
    const Counter rangeFaults = layerCounter("vxAllocationLimitRangeFaults");
    ASSERT_TRUE(ranges && rangeFaults);

    // Sources of the sizes games upload, render targets and depth buffers
    // among them, and a few full-screen targets that get memory of their own.
    const int sizes[][2] = {{16, 16},   {32, 32}, {64, 64},   {128, 64}, {64, 128},
                            {256, 256}, {8, 8},   {128, 128}, {24, 40}};
    constexpr std::uint32_t kCount = 6000;
    std::vector<Placed> placed;
    placed.reserve(kCount + kCount / 3);
    auto make = [&](std::uint32_t id) {
        const int* s = sizes[id % std::size(sizes)];
        int type = GSTexture::TypeSampled;
        GSTexture::Format format = GSTexture::Format::Rgba8;
        int w = s[0], h = s[1];
        if (id % 97 == 0) {
            type = GSTexture::TypeTarget;
            w = 640;
            h = 448;
        } else if (id % 11 == 0) {
            type = GSTexture::TypeTarget;
        } else if (id % 13 == 0) {
            type = GSTexture::TypeDepth;
            format = GSTexture::Format::D32S8;
        }
        GSTexture* tex = dev->AllocateSurface(type, w, h, 1, format);
        if (tex && format == GSTexture::Format::Rgba8) {
            const std::vector<std::uint8_t> data = pattern(id, w, h);
            if (!tex->Update({0, 0, w, h}, data.data(), w * 4, 0)) {
                delete tex;
                tex = nullptr;
            }
        }
        return Placed{std::unique_ptr<GSTexture>(tex), format == GSTexture::Format::Rgba8 ? id : 0,
                      w, h};
    };
    for (std::uint32_t id = 1; id <= kCount; ++id) {
        placed.push_back(make(id));
        ASSERT_NE(placed.back().tex, nullptr) << "texture " << id << " of " << kCount;
        if (id % 512 == 0)
            dev->BeginPresent(false);
    }
    EXPECT_EQ(refused(), 0u);
    EXPECT_LT(vmaDeviceMemoryCount(dev->Allocator()), 200u);

    // Holes: every third texture goes, and others of other sizes take their
    // places between the survivors.
    for (std::size_t i = 0; i < placed.size(); i += 3)
        placed[i].tex.reset();
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
    for (std::uint32_t id = kCount + 1; id <= kCount + kCount / 3; ++id) {
        placed.push_back(make(id * 7));
        ASSERT_NE(placed.back().tex, nullptr) << "texture " << id;
    }
    EXPECT_EQ(refused(), 0u);
    EXPECT_LE(peak(), 4096u);

    // Every colour texture still holds its own texels.
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        if (!p.tex || p.id == 0 || i % 7 != 0)
            continue;
        EXPECT_EQ(vxvk::ReadBack(p.tex.get(), {0, 0, p.w, p.h}), pattern(p.id, p.w, p.h))
            << "texture " << p.id;
    }

    // Upload staging buffers of the read-backs go with their frame first.
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
    const std::uint32_t before = vmaLiveAllocationCount(dev->Allocator());
    const std::size_t alive = static_cast<std::size_t>(std::count_if(
        placed.begin(), placed.end(), [](const Placed& p) { return p.tex != nullptr; }));
    placed.clear();
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
    EXPECT_EQ(vmaLiveAllocationCount(dev->Allocator()), before - alive);
    // What stays is the device's own memory and one empty block per list.
    EXPECT_EQ(live(), vmaDeviceMemoryCount(dev->Allocator()));
    EXPECT_LT(live(), 40u);
    EXPECT_EQ(rangeFaults(), 0u) << "of " << ranges() << " flushed or invalidated ranges";
#ifdef VX_NONCOHERENT_ATOM
    EXPECT_GT(ranges(), 0u);
#endif
}

} // namespace
