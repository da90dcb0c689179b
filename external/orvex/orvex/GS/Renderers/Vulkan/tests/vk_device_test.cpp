// The device on lavapipe: windowless bring-up, extensions, options, frame
// slots, textures and read-backs, the upload ring, and the readback spin.

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRendererHWConfig.h"
#include "orvex/common/FileSystem.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

// The static local runs the command once per process and later calls return the stored text.
// Naming the lavapipe ICD file keeps the report to that driver, whatever else the machine has
// installed.
std::string vulkaninfo() {
    static const std::string text = vxvk::RunCommand(
        "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json vulkaninfo 2>/dev/null");
    return text;
}

// Reads the value of a tab-indented "name = value" line. The tab before and the space after the
// name stop it matching inside a longer name, and "\tvendorID   = 0x10005" gives "0x10005". A name
// that is not found gives an empty string, on which std::stoul throws.
std::string field(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\t" + name + " ");
    if (at == std::string::npos)
        return {};
    const std::size_t eq = text.find('=', at);
    const std::size_t end = text.find('\n', eq);
    std::string value = text.substr(eq + 1, end - eq - 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

class OrvexVkDeviceBringUp : public vxvk::VkDeviceTest {};

TEST_F(OrvexVkDeviceBringUp, EnabledExtensionsAreListedForLavapipeAndNoneIsForASurface) {
    const std::string info = vulkaninfo();
    ASSERT_FALSE(info.empty());
    GSDeviceVK* dev = vxvk::Device();
    std::vector<std::string> all = dev->EnabledInstanceExtensions();
    // Both lists go through the same checks below. The begin and end iterators come from two
    // calls, so this relies on the getter returning a reference to one container.
    all.insert(all.end(), dev->EnabledDeviceExtensions().begin(),
               dev->EnabledDeviceExtensions().end());
    ASSERT_FALSE(dev->EnabledDeviceExtensions().empty());
    for (const std::string& name : all) {
        // The trailing space makes the whole name match: without it a name ending in 1 would also
        // be found in one ending in 10.
        EXPECT_NE(info.find(name + " "), std::string::npos) << name;
        // Searched as a substring, so the extension is caught under any vendor prefix and version
        // suffix.
        EXPECT_EQ(name.find("surface_maintenance"), std::string::npos) << name;
        EXPECT_NE(name, "VK_KHR_surface");
        EXPECT_NE(name, "VK_KHR_swapchain");
        EXPECT_NE(name, "VK_EXT_full_screen_exclusive");
    }
    EXPECT_FALSE(dev->Extensions().Has(VkExtensionSet::kSwapChainMaintenance));
    EXPECT_FALSE(dev->HasPresentSurface());
    EXPECT_EQ(dev->GetGraphicsApi(), GSDevice::GraphicsApi::Vulkan);
}

// The index starts with a 4-byte version, followed at offset 4 by the 32-byte Vulkan pipeline
// cache header, hence the minimum of 36 bytes. The test only reads the file, so it must already be
// in the cache folder.
TEST_F(OrvexVkDeviceBringUp, CacheHeaderCarriesTheVendorDeviceAndUuidOfVulkaninfo) {
    const std::string info = vulkaninfo();
    const std::string index = pathCombine(vulkanDeviceFolders().cache, "vulkan_shaders_debug.idx");
    std::optional<std::vector<std::uint8_t>> bytes = fsReadFileBytes(index.c_str());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 36u);
    std::uint32_t version;
    VKPipelineCacheHeader header;
    // Copied out with memcpy because the byte vector does not hold objects of these types, and the
    // header starts at an offset of 4.
    std::memcpy(&version, bytes->data(), 4);
    std::memcpy(&header, bytes->data() + 4, 32);
    EXPECT_EQ(version, 119u);
    EXPECT_EQ(header.headerLength, 32u);
    EXPECT_EQ(header.headerVersion, 1u);
    // Base 16 accepts the 0x prefix that vulkaninfo may print, so the comparison is between
    // numbers and not between spellings.
    EXPECT_EQ(header.vendorID, std::stoul(field(info, "vendorID"), nullptr, 16));
    EXPECT_EQ(header.deviceID, std::stoul(field(info, "deviceID"), nullptr, 16));
    // The header holds raw bytes while vulkaninfo prints groups joined by dashes. Both are brought
    // to one run of lower-case hex digits, two for each byte, so 0x0A must become "0a" and not
    // "a".
    std::string uuid;
    for (std::uint8_t b : header.uuid)
        uuid += fmt::format("{:02x}", b);
    std::string expected = field(info, "pipelineCacheUUID");
    expected.erase(std::remove(expected.begin(), expected.end(), '-'), expected.end());
    EXPECT_EQ(uuid, expected);
}

TEST_F(OrvexVkDeviceBringUp, OptionVariantsGiveTheirFeatureFlags) {
    GSDeviceVK* dev = vxvk::Device();
    using F = GSDeviceFeatureFlags;
    const GSConfigOptions saved = GSConfig;
    // One row changes the options through apply, then names the flag to look at and its expected
    // state. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer.
    struct Case {
        const char* name;
        void (*apply)(GSConfigOptions&);
        unsigned bit;
        bool expected;
    } const cases[] = {
        {"defaults: texture barrier", [](GSConfigOptions&) {}, F::texture_barrier, true},
        {"defaults: vs expand", [](GSConfigOptions&) {}, F::vs_expand, true},
        {"defaults: depth feedback", [](GSConfigOptions&) {}, F::depth_feedback_target, true},
        {"barrier override 0", [](GSConfigOptions& o) { o.featureOverrideA = 0; },
         F::texture_barrier, false},
        {"barrier override 0: depth feedback", [](GSConfigOptions& o) { o.featureOverrideA = 0; },
         F::depth_feedback_target, false},
        {"barrier override 0: no fetch", [](GSConfigOptions& o) { o.featureOverrideA = 0; },
         F::framebuffer_fetch, false},
        {"no vertex expansion", [](GSConfigOptions& o) { o.DisableVertexShaderExpand = true; },
         F::vs_expand, false},
        {"huge upscale: points expanded",
         [](GSConfigOptions& o) { o.upscaleMultiplier = 100000.0f; }, F::wide_points_native, false},
        {"no framebuffer fetch", [](GSConfigOptions& o) { o.DisableFramebufferFetch = true; },
         F::framebuffer_fetch, false},
    };
    for (const Case& c : cases) {
        // Each case starts again from the saved options; otherwise the barrier override of one row
        // would still be set in the rows after it.
        GSConfig = saved;
        c.apply(GSConfig);
        // Cleared for each case, so a warning found afterwards was logged by this derivation and
        // not by an earlier one.
        vxvk::ClearLog();
        ASSERT_TRUE(dev->DeriveFeatureSet()) << c.name;
        EXPECT_EQ(dev->FeatureFlags().Has(c.bit), c.expected) << c.name;
        // Decided by the option value, not by the row, so every case that runs with override 0
        // must also log the warning. The other cases are not checked for its absence.
        if (GSConfig.featureOverrideA == 0) {
            EXPECT_TRUE(vxvk::LogHas(
                "VK: Texture buffers are disabled. This may break some graphical effects."));
        }
    }
    // Restoring the options is not enough: the flags derived from the last case stay in the
    // device, which other tests share, until they are derived again.
    GSConfig = saved;
    ASSERT_TRUE(dev->DeriveFeatureSet());
    EXPECT_TRUE(dev->FeatureFlags().Has(F::fresh_textures_preferred));
    EXPECT_TRUE(dev->FeatureFlags().Has(F::depth_testing_and_sampling));
}

// The renderer reads the device's abilities from the base's feature word
// alone: each one it tests carries the device's own flag.
TEST_F(OrvexVkDeviceBringUp, TheRendererSeesTheDeviceFeatures) {
    GSDeviceVK* dev = vxvk::Device();
    using F = GSDeviceFeatureFlags;
    const GSConfigOptions saved = GSConfig;
    // Pairs a mask in the base's feature word with the device flag that must agree with it. The
    // two sets are numbered independently, so an entry links them by meaning and not by position.
    struct Bit {
        std::uint32_t word;
        unsigned flag;
    } const bits[] = {
        {GSHWFeature::kVsExpand, F::vs_expand},
        {GSHWFeature::kPrimitiveId, F::primitive_id},
        {GSHWFeature::kTextureBarrier, F::texture_barrier},
        {GSHWFeature::kCopyBarrier, F::batch_copy_barrier},
        {GSHWFeature::kProvokingVertexLast, F::provoking_vertex_last},
        {GSHWFeature::kPointExpand, F::wide_points_native},
        {GSHWFeature::kLineExpand, F::wide_lines_native},
        {GSHWFeature::kFramebufferFetch, F::framebuffer_fetch},
        {GSHWFeature::kStencilDate, F::stencil_available},
        {GSDeviceFeatures::kAvoidTextureReuse, F::fresh_textures_preferred},
        {GSDeviceFeatures::kDepthFeedback, F::depth_feedback_target},
        {1u << 14, F::depth_testing_and_sampling},
        {GSDeviceFeatures::kBc1To3, F::dxtn_compression},
        {GSDeviceFeatures::kBc7, F::bc67_compression},
    };
    // Covers the four combinations of fetch and barrier options, because one option can switch off
    // several flags, and both words must follow together.
    for (const bool noFetch : {false, true}) {
        for (const int barrier : {-1, 0}) {
            GSConfig = saved;
            GSConfig.DisableFramebufferFetch = noFetch;
            GSConfig.featureOverrideA = barrier;
            ASSERT_TRUE(dev->DeriveFeatureSet());
            for (const Bit& b : bits) {
                // The mask test is reduced to a bool before comparing, since the masked value is
                // the bit itself, for example 0x4000 for bit 14, and Has gives only true or false.
                EXPECT_EQ((dev->Features().bits & b.word) != 0, dev->FeatureFlags().Has(b.flag))
                    << "flag " << b.flag << ", fetch off " << noFetch << ", barrier " << barrier;
            }
        }
    }
    GSConfig = saved;
    ASSERT_TRUE(dev->DeriveFeatureSet());
    // The loop would also pass if both words were empty, as false equals false. This check proves
    // that a real bit arrives under the saved options.
    EXPECT_NE(dev->Features().bits & GSHWFeature::kTextureBarrier, 0u);
}

// Probes either side of the limit: 6 is refused, and exactly 7 is enough. The limit is then set to
// -1 and probed once more, so that the shared device does not keep the capabilities of a test
// limit.
TEST_F(OrvexVkDeviceBringUp, TooFewPushDescriptorsFailWithTheMessage) {
    GSDeviceVK* dev = vxvk::Device();
    vxvk::ClearLog();
    dev->SetPushDescriptorLimitForTesting(6);
    EXPECT_FALSE(dev->ProbeDeviceCapabilities());
    EXPECT_TRUE(vxvk::LogHas("VK: maxPushDescriptors (6) is below required (7)"));
    dev->SetPushDescriptorLimitForTesting(7);
    EXPECT_TRUE(dev->ProbeDeviceCapabilities());
    dev->SetPushDescriptorLimitForTesting(-1);
    EXPECT_TRUE(dev->ProbeDeviceCapabilities());
}

// Both presents return FrameSkipped, so the result alone cannot tell them apart. The fence counter
// can: it stays put for a skipped frame and rises by one when the open command buffer is
// submitted.
TEST_F(OrvexVkDeviceBringUp, WindowlessPresentSubmitsAndSkips) {
    GSDeviceVK* dev = vxvk::Device();
    const std::uint64_t before = dev->CurrentFenceCounter();
    EXPECT_EQ(dev->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
    EXPECT_EQ(dev->CurrentFenceCounter(), before) << "a skipped frame submits nothing";
    EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
    EXPECT_EQ(dev->CurrentFenceCounter(), before + 1);
    EXPECT_TRUE(dev->UpdatePresentWindow());
    dev->ResizeWindow(640, 480, 2.0f);
    // The scale is taken over from the resize, while the width stays 0 because there is no window
    // to measure.
    EXPECT_EQ(dev->GetWindowInfo().surfaceScale, 2.0f);
    EXPECT_EQ(dev->GetWindowInfo().surfaceWidth, 0);
}

// Switching timing off always reports success here, while switching it on must report just what
// the device supports. The test therefore also holds on a device without timestamps.
TEST_F(OrvexVkDeviceBringUp, GpuTimingAccumulatesAndTakesOnce) {
    GSDeviceVK* dev = vxvk::Device();
    EXPECT_TRUE(dev->EnableGpuTiming(false));
    ASSERT_EQ(dev->EnableGpuTiming(true), dev->GpuTimingSupported());
    for (int i = 0; i < 4; ++i)
        dev->BeginPresent(false);
    // The current counter belongs to the slot still being recorded, so the one before it is the
    // last frame submitted. Waiting on the current one would submit a further frame.
    dev->WaitUntilCompleted(dev->CurrentFenceCounter() - 1);
    // The first take empties the total and its value is not judged, since it depends on the
    // machine and on timing support. The second take must then find exactly zero.
    dev->TakeGpuTime();
    EXPECT_EQ(dev->TakeGpuTime(), 0.0f);
    EXPECT_TRUE(dev->EnableGpuTiming(false));
}

TEST_F(OrvexVkDeviceBringUp, DriverDescriptionNamesTheDevice) {
    const std::string text = vxvk::Device()->GetDriverDescription();
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(text.rfind("Driver ", 0), 0u);
    EXPECT_NE(text.find("llvmpipe"), std::string::npos) << text;
}

// ---- Frame slots. ----

class OrvexVkDeviceFrames : public vxvk::VkDeviceTest {};

// An open slot's fence is signalled only after its commands are submitted, so the wait has to
// submit them itself. The alarm turns a hang into a killed process after 60 seconds, and alarm(0)
// cancels it once the wait has returned.
TEST_F(OrvexVkDeviceFrames, WaitOnTheOpenSlotSubmitsItAndReturns) {
    GSDeviceVK* dev = vxvk::Device();
    // Without submitting the open slot first this wait would never end.
    alarm(60);
    const std::uint64_t open = dev->CurrentFenceCounter();
    dev->WaitUntilCompleted(open);
    alarm(0);
    EXPECT_GE(dev->CompletedFenceCounter(), open);
    EXPECT_GT(dev->CurrentFenceCounter(), open);
    // A completed counter returns at once.
    const std::uint64_t next = dev->CurrentFenceCounter();
    // The slot has already retired, so this wait must neither block nor submit. An unchanged
    // counter shows that it did not.
    dev->WaitUntilCompleted(open);
    EXPECT_EQ(dev->CurrentFenceCounter(), next);
}

// Seven presents reuse the frame slots more than once. The set proves that no counter value is
// handed out twice.
TEST_F(OrvexVkDeviceFrames, FenceCountersGrowAndRetireInOrder) {
    GSDeviceVK* dev = vxvk::Device();
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 7; ++i) {
        seen.insert(dev->CurrentFenceCounter());
        EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
        // Keeps the completed counter at least 3 behind the next one to be given: with 10 next, 7
        // is the highest that may count as completed.
        EXPECT_LE(dev->CompletedFenceCounter() + 3, dev->NextFenceCounter());
    }
    EXPECT_EQ(seen.size(), 7u);
}

// ---- Textures and read-backs. ----

class OrvexVkDeviceTextures : public vxvk::VkDeviceTest {
protected:
    // For these uncompressed formats a block is one texel, so the bytes per block serve as the
    // texel size.
    static std::uint32_t texelBytes(GSTexture::Format f) {
        return GSTexture::GetCompressedBytesPerBlock(f);
    }

    // Reads a rectangle of a texture back through a read-back texture.
    std::vector<std::uint8_t> readBack(GSTexture* tex, const GSVector4i& rect) {
        return vxvk::ReadBack(tex, rect);
    }
};

TEST_F(OrvexVkDeviceTextures, UploadsComeBackByteForByteInEveryPoolFormat) {
    GSDeviceVK* dev = vxvk::Device();
    // A fixed seed gives the same bytes on each run, so a mismatch can be repeated.
    std::mt19937 rng(62);
    const GSTexture::Format formats[] = {
        GSTexture::Format::Rgba8,  GSTexture::Format::Rgb10A2, GSTexture::Format::Rgba16F,
        GSTexture::Format::Rgba16, GSTexture::Format::R32F,    GSTexture::Format::U8,
        GSTexture::Format::R16UI,  GSTexture::Format::R32UI,   GSTexture::Format::PrimitiveId};
    // First the whole texture, then a part at odd offsets inside it, whose origin and extent both
    // differ from the texture's.
    const GSVector4i rects[] = {{0, 0, 67, 35}, {5, 3, 40, 29}};
    for (GSTexture::Format f : formats) {
        for (int type : {int(GSTexture::TypeSampled), int(GSTexture::TypeTarget)}) {
            std::unique_ptr<GSTexture> tex(dev->AllocateSurface(type, 67, 35, 1, f));
            ASSERT_NE(tex, nullptr);
            const std::uint32_t bpp = texelBytes(f);
            for (const GSVector4i& r : rects) {
                // Twelve bytes of padding end each row, so an upload that ignored the pitch would
                // shift every row after the first. The second rectangle is 35 texels wide: in a
                // 4-byte format its rows hold 140 bytes at a pitch of 152.
                const int pitch = r.width() * static_cast<int>(bpp) + 12;
                std::vector<std::uint8_t> data(static_cast<std::size_t>(pitch) * r.height());
                for (auto& b : data)
                    b = static_cast<std::uint8_t>(rng());
                ASSERT_TRUE(tex->Update(r, data.data(), pitch, 0));
                // The read-back is compared as tightly packed rows, so the padding is left out of
                // the expected bytes.
                std::vector<std::uint8_t> expected;
                for (int y = 0; y < r.height(); ++y)
                    expected.insert(expected.end(), data.begin() + y * pitch,
                                    data.begin() + y * pitch + r.width() * bpp);
                EXPECT_EQ(readBack(tex.get(), r), expected)
                    << "format " << int(f) << " type " << type << " rect " << r.left;
            }
            // Written through Map as well.
            GSTextureMapping m;
            const GSVector4i mr{2, 2, 10, 6};
            ASSERT_TRUE(tex->Map(m, &mr, 0));
            std::vector<std::uint8_t> expected;
            for (int y = 0; y < mr.height(); ++y)
                for (std::uint32_t x = 0; x < mr.width() * bpp; ++x) {
                    // The pointer is relative to the mapped rectangle, not the texture, and rows
                    // advance by the pitch that Map returned, which may exceed the row's own size.
                    // The expected bytes are collected without that gap.
                    m.bits[y * m.pitch + x] = static_cast<std::uint8_t>(y * 31 + x);
                    expected.push_back(static_cast<std::uint8_t>(y * 31 + x));
                }
            tex->Unmap();
            EXPECT_EQ(readBack(tex.get(), mr), expected) << "mapped, format " << int(f);
        }
    }
}

// No draw comes between the clear and the upload, so the upload itself must not lose the clear.
// The data is 4 x 2 texels, a 16-byte pitch over two rows.
TEST_F(OrvexVkDeviceTextures, PartialUploadOfAClearedTargetKeepsTheClearOutside) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeTarget, 16, 8, 1, GSTexture::Format::Rgba8));
    ASSERT_NE(tex, nullptr);
    dev->ClearRenderTarget(tex.get(), 0x80402010u);
    std::vector<std::uint8_t> data(4 * 4 * 2, 0xEE);
    ASSERT_TRUE(tex->Update({4, 2, 8, 4}, data.data(), 16, 0));
    const std::vector<std::uint8_t> all = readBack(tex.get(), {0, 0, 16, 8});
    ASSERT_EQ(all.size(), 16u * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 8 && y >= 2 && y < 4;
            const std::uint8_t* p = &all[(y * 16 + x) * 4];
            if (inside)
                EXPECT_EQ(p[0], 0xEE);
            else
                EXPECT_TRUE(p[0] == 0x10 && p[1] == 0x20 && p[2] == 0x40 && p[3] == 0x80)
                    << x << "," << y;
        }
}

TEST_F(OrvexVkDeviceTextures, ObjectsGoOnlyAfterTheirFrameRetires) {
    GSDeviceVK* dev = vxvk::Device();
    // Waiting on the open slot retires what earlier tests released, so the count taken next cannot
    // fall for reasons outside this test.
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
    const std::uint32_t live = vmaLiveAllocationCount(dev->Allocator());
    // Held by a raw pointer because the moment of deletion is what is being tested.
    GSTexture* tex =
        dev->AllocateSurface(GSTexture::TypeSampled, 32, 32, 1, GSTexture::Format::Rgba8);
    ASSERT_NE(tex, nullptr);
    std::vector<std::uint8_t> data(32 * 32 * 4, 7);
    ASSERT_TRUE(tex->Update({0, 0, 32, 32}, data.data(), 128, 0));
    dev->BeginPresent(false);
    // The upload sits in the submitted slot: deleting now must not free the
    // image under the GPU (the validation layer would say so).
    delete tex;
    // The C++ object is gone, but its one allocation must still count until the GPU work that uses
    // it retires.
    EXPECT_EQ(vmaLiveAllocationCount(dev->Allocator()), live + 1);
    // Waiting on the slot that was open at the delete covers the submitted upload as well, as
    // counters retire in order.
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
    EXPECT_EQ(vmaLiveAllocationCount(dev->Allocator()), live);
}

TEST_F(OrvexVkDeviceTextures, HalfTheRingGoesThroughItOneRowMoreThroughStaging) {
    GSDeviceVK* dev = vxvk::Device();
    const std::uint32_t half = dev->TextureUploadBuffer().Size() / 2;
    const int width = 2048;
    const int pitch = width * 4;
    // A row is 2048 x 4 = 8192 bytes, so a ring of 64 MiB would give 4096 rows for its half. The
    // upload fills half the ring exactly only if that half is a multiple of 8192.
    const int rows = static_cast<int>(half / static_cast<std::uint32_t>(pitch));
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeSampled, width, rows + 1, 1, GSTexture::Format::Rgba8));
    ASSERT_NE(tex, nullptr);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(pitch) * (rows + 1), 0x5A);
    // The counter is static and so shared by all textures; only its change from here on is
    // meaningful.
    const std::uint32_t staged = GSTextureVK::s_stagingUploads;
    // Half the ring is the largest upload that still goes through it. The next one is 8192 bytes
    // larger and must raise the staging count by exactly one.
    ASSERT_TRUE(tex->Update({0, 0, width, rows}, data.data(), pitch, 0));
    EXPECT_EQ(GSTextureVK::s_stagingUploads, staged);
    ASSERT_TRUE(tex->Update({0, 0, width, rows + 1}, data.data(), pitch, 0));
    EXPECT_EQ(GSTextureVK::s_stagingUploads, staged + 1);
    GSTextureMapping m;
    const GSVector4i whole{0, 0, width, rows};
    // Map's limit is stricter than Update's: the same rectangle that was just uploaded through the
    // ring is already too large to map.
    EXPECT_FALSE(tex->Map(m, &whole, 0)) << "a map of half the ring is refused";
    // These three rows reach past the ring-sized upload into the last row, which only the staged
    // upload wrote.
    EXPECT_EQ(readBack(tex.get(), {0, rows - 2, 8, rows + 1}),
              std::vector<std::uint8_t>(8 * 3 * 4, 0x5A));
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
}

TEST_F(OrvexVkDeviceTextures, ReadBackMapRefusesWithoutACopyOrWhenInvalidateFails) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeTarget, 8, 8, 1, GSTexture::Format::Rgba8));
    std::unique_ptr<GSDownloadTexture> dl(
        dev->CreateDownloadTexture(8, 8, GSTexture::Format::Rgba8));
    ASSERT_TRUE(tex && dl);
    EXPECT_FALSE(dl->Map({0, 0, 8, 8})) << "nothing was copied yet";
    dev->ClearRenderTarget(tex.get(), 0xFF00FF00u);
    dl->ReadFromTexture({0, 0, 8, 8}, tex.get(), {0, 0, 8, 8}, 0, false);
    dl->FinishCopy();
    // The table entry is replaced for a single Map call and put back before the result is judged.
    // The test depends on Map invalidating through this table even where the memory is coherent.
    const auto saved = Vulkan::vkInvalidateMappedMemoryRanges;
    Vulkan::vkInvalidateMappedMemoryRanges = [](VkDevice, std::uint32_t,
                                                const VkMappedMemoryRange*) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    };
    const bool mapped = dl->Map({0, 0, 8, 8});
    Vulkan::vkInvalidateMappedMemoryRanges = saved;
    EXPECT_FALSE(mapped);
    // Succeeds without a new copy, so the failed invalidate must leave the finished copy in place
    // and the texture unmapped, ready for another try.
    ASSERT_TRUE(dl->Map({0, 0, 8, 8}));
    std::uint32_t texel;
    std::memcpy(&texel, dl->GetMapPointer(), 4);
    EXPECT_EQ(texel, 0xFF00FF00u);
}

TEST_F(OrvexVkDeviceTextures, MipmapsAndSingleLevelTexturesBuild) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> one(
        dev->AllocateSurface(GSTexture::TypeSampled, 1, 1, 1, GSTexture::Format::Rgba8));
    ASSERT_NE(one, nullptr);
    // With one level there is nothing to generate, yet the texture must still end in the layout
    // that a chain build leaves behind.
    one->BuildMipmaps();
    EXPECT_EQ(static_cast<GSTextureVK*>(one.get())->Layout(), GSTextureVK::TexLayout::CopySource);
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeSampled, 64, 32, 4, GSTexture::Format::Rgba8));
    std::vector<std::uint8_t> data(64 * 32 * 4, 0x33);
    ASSERT_TRUE(tex->Update({0, 0, 64, 32}, data.data(), 256, 0));
    // Writing level 0 makes the three smaller levels stale, which the texture has to remember
    // until BuildMipmaps runs.
    EXPECT_TRUE(tex->NeedsMipmapRebuild());
    tex->BuildMipmaps();
    // Submits the recorded level copies, so the driver executes them. The contents of the levels
    // are not compared.
    dev->BeginPresent(false);
}

// ---- Readback spin. ----

class OrvexVkDeviceSpin : public vxvk::VkDeviceTest {};

TEST_F(OrvexVkDeviceSpin, ThousandWindowlessFramesKeepTheRecordBounded) {
    GSDeviceVK* dev = vxvk::Device();
    ASSERT_TRUE(dev->SpinAvailable());
    EXPECT_EQ(dev->SpinCountdown(), 0u) << "the spin is off by default";
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeTarget, 4, 4, 1, GSTexture::Format::Rgba8));
    std::unique_ptr<GSDownloadTexture> dl(
        dev->CreateDownloadTexture(4, 4, GSTexture::Format::Rgba8));
    // Switched on only for the loop, because the option is global and the checks after the loop
    // need the spin to run down.
    GSConfig.vkReadbackSpin = true;
    const std::uint32_t spinsBefore = dev->SpinSubmissions();
    std::size_t largest = 0;
    for (int frame = 0; frame < 1000; ++frame) {
        // The frame number is the clear colour, so each texel read back proves that the copy
        // belongs to this frame and is not left from the one before.
        dev->ClearRenderTarget(tex.get(), static_cast<std::uint32_t>(frame));
        dl->ReadFromTexture({0, 0, 4, 4}, tex.get(), {0, 0, 4, 4}, 0, false);
        dl->FinishCopy();
        ASSERT_TRUE(dl->Map({0, 0, 4, 4}));
        std::uint32_t texel;
        std::memcpy(&texel, dl->GetMapPointer(), 4);
        ASSERT_EQ(texel, static_cast<std::uint32_t>(frame));
        dev->BeginPresent(false);
        // Looks at all three records after each present and keeps the largest size seen. A record
        // that was never reset would grow over the 1000 frames and pass the bound of 8.
        for (std::uint32_t r = 0; r < 3; ++r)
            largest = std::max(largest, dev->SpinPredictor().Record(r).size());
    }
    GSConfig.vkReadbackSpin = false;
    EXPECT_GT(dev->SpinSubmissions(), spinsBefore) << "the first read-back measures one spin";
    EXPECT_GT(dev->SpinPredictor().Rate(), 0.0);
    EXPECT_LE(largest, 8u) << "frame records must rotate without a window";
    // These frames read nothing back, so nothing arms the spin again; 31 is one more than the 30
    // it takes to disarm.
    for (int frame = 0; frame < 31; ++frame)
        dev->BeginPresent(false);
    EXPECT_EQ(dev->SpinCountdown(), 0u) << "the spin disarms after 30 frames";
    dev->WaitUntilCompleted(dev->CurrentFenceCounter());
}

} // namespace
