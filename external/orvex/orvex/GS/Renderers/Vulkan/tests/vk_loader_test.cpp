// The entry-point table, result names, builders and the spin predictor; the
// table is checked against the Vulkan headers and lavapipe.

#include <cstring>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "VKBuilders.h"
#include "VKLoader.h"
#include "VKReadbackSpin.h"
#include "orvex/common/Error.h"
#include "vk_test_support.h"

// Every name of the table has the type its PFN_ declaration gives it (the
// unqualified PFN_ name finds the header's, or the loader's own alias).
namespace Vulkan::header_check {
// Each table entry expands to a static_assert, so a mismatched pointer type stops the build rather
// than failing at run time. The instance and device forms drop req and reuse the module check,
// because the type rule does not depend on whether an entry is required.
#define VK_MODULE(name) static_assert(std::is_same_v<decltype(name), PFN_##name>);
#define VK_INSTANCE(name, req) VK_MODULE(name)
#define VK_DEVICE(name, req) VK_MODULE(name)
#include "VKEntryPoints.inl"
#undef VK_MODULE
#undef VK_INSTANCE
#undef VK_DEVICE
} // namespace Vulkan::header_check

namespace {

TEST(OrvexVkDeviceLoader, TableHasItsGroupsAndHeaderTypes) {
    // Indexed by the group of each entry, so the groups must stay within 0 to 2.
    unsigned counts[3] = {}, required[3] = {};
    // The table has no stored length here: an entry with a null name ends it, and every walk in
    // these tests relies on that.
    for (const Vulkan::EntryPointInfo* e = Vulkan::EntryPoints(); e->name; ++e) {
        ++counts[e->group];
        required[e->group] += e->required;
    }
    // The totals are literals on purpose. Adding, removing or regrouping an entry, or changing its
    // required flag, must be matched here. With these numbers, 27 of the 42 entries in group 1 and
    // 13 of the 137 in group 2 are optional.
    EXPECT_EQ(counts[0], 6u);
    EXPECT_EQ(counts[1], 42u);
    EXPECT_EQ(required[1], 15u);
    EXPECT_EQ(counts[2], 137u);
    EXPECT_EQ(required[2], 124u);
    // Only the Windows-only entries and the KHR swap-chain release lack a
    // declaration of their own in Debian's headers.
    EXPECT_TRUE((std::is_same_v<decltype(Vulkan::vkCreateDevice), ::PFN_vkCreateDevice>));
    // The doubled parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((std::is_same_v<Vulkan::PFN_vkReleaseSwapchainImagesKHR,
                                ::PFN_vkReleaseSwapchainImagesEXT>));
}

TEST(OrvexVkDeviceLoader, EveryRequiredEntryResolvesOnLavapipe) {
    Error error;
    // Fatal on failure, since the steps below call through table pointers that stay null until the
    // library is loaded.
    ASSERT_TRUE(Vulkan::LoadVulkanLibrary(&error)) << error.message;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(Vulkan::vkCreateInstance(&ici, nullptr, &instance), VK_SUCCESS);
    // Has to come between vkCreateInstance and the first instance-level call, because it fills the
    // pointers used from here on.
    ASSERT_TRUE(Vulkan::BindInstanceFunctions(instance));
    std::uint32_t n = 1;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    // With n at 1, a machine with several devices returns VK_INCOMPLETE, which is positive. Vulkan
    // errors are negative, so the test accepts zero and above instead of demanding VK_SUCCESS.
    ASSERT_GE(Vulkan::vkEnumeratePhysicalDevices(instance, &n, &pd), 0);
    const float priority = 1.0f;
    // The members not named in the braces are zeroed, so the single queue comes from family 0.
    VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    // The extension list stays empty, which the swap-chain expectation further down depends on.
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &q;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(Vulkan::vkCreateDevice(pd, &dci, nullptr, &device), VK_SUCCESS);
    EXPECT_TRUE(Vulkan::BindDeviceFunctions(device));
    vxvk::KeepVulkanLibrariesLoaded();
    for (const Vulkan::EntryPointInfo* e = Vulkan::EntryPoints(); e->name; ++e) {
        if (e->required) {
            // Non-fatal, so one run lists every unresolved entry by name. Optional entries are not
            // examined, as they may be null.
            EXPECT_NE(*e->slot, nullptr) << e->name;
        }
    }
    // This also means the entry has to stay optional in the table: were it required, the loop
    // above would demand the opposite.
    EXPECT_EQ(Vulkan::vkCreateSwapchainKHR, nullptr) << "no swap chain extension was enabled";
    // The order matters: the device goes before its instance, and both go before the library is
    // released, because releasing nulls the very pointers used for these two calls.
    Vulkan::vkDestroyDevice(device, nullptr);
    Vulkan::vkDestroyInstance(instance, nullptr);
    Vulkan::ReleaseVulkanLibrary();
    for (const Vulkan::EntryPointInfo* e = Vulkan::EntryPoints(); e->name; ++e)
        EXPECT_EQ(*e->slot, nullptr) << e->name;
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
}

TEST(OrvexVkDeviceLoader, ALibraryLackingAModuleFunctionIsRefusedWithTheTableCleared) {
    // The first name cannot be opened, so the loader falls through to the second, a library that
    // opens but lacks vkEnumerateInstanceVersion.
    Vulkan::SetLibraryNamesForTesting("/nonexistent/libvulkan.so.1", VX_FAKE_VULKAN_LIBRARY);
    vxvk::ClearLog();
    Error error;
    EXPECT_FALSE(Vulkan::LoadVulkanLibrary(&error));
    EXPECT_EQ(vxvk::LogCount("Vulkan: Failed to load required module function"), 1u);
    EXPECT_TRUE(vxvk::LogHas("function vkEnumerateInstanceVersion"));
    // A refused load must leave no slot filled, including those of functions the library did
    // provide; otherwise callers could reach into a library that is no longer held.
    for (const Vulkan::EntryPointInfo* e = Vulkan::EntryPoints(); e->name; ++e)
        EXPECT_EQ(*e->slot, nullptr) << e->name;
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
    // Neither name loads: the error describes the second failure.
    Vulkan::SetLibraryNamesForTesting("/nonexistent/a.so", "/nonexistent/b.so");
    EXPECT_FALSE(Vulkan::LoadVulkanLibrary(&error));
    EXPECT_NE(error.message.find("/nonexistent/b.so"), std::string::npos) << error.message;
    // The names outlive this test, so the usual ones are put back for whatever runs next. The load
    // that follows also shows that two failed attempts do not block a later good one.
    Vulkan::SetLibraryNamesForTesting("libvulkan.so.1", "libvulkan.so");
    EXPECT_TRUE(Vulkan::LoadVulkanLibrary(&error));
    Vulkan::ReleaseVulkanLibrary();
}

TEST(OrvexVkDeviceLoader, ResultNamesMatchTheHeaderEnum) {
// Pairs the enumerator with its own spelling, so the expected text cannot drift from the value.
#define NAMED(x)                                                                                   \
    { x, #x }
    const std::pair<VkResult, const char*> named[] = {NAMED(VK_SUCCESS),
                                                      NAMED(VK_NOT_READY),
                                                      NAMED(VK_TIMEOUT),
                                                      NAMED(VK_EVENT_SET),
                                                      NAMED(VK_EVENT_RESET),
                                                      NAMED(VK_INCOMPLETE),
                                                      NAMED(VK_ERROR_OUT_OF_HOST_MEMORY),
                                                      NAMED(VK_ERROR_OUT_OF_DEVICE_MEMORY),
                                                      NAMED(VK_ERROR_INITIALIZATION_FAILED),
                                                      NAMED(VK_ERROR_DEVICE_LOST),
                                                      NAMED(VK_ERROR_MEMORY_MAP_FAILED),
                                                      NAMED(VK_ERROR_LAYER_NOT_PRESENT),
                                                      NAMED(VK_ERROR_EXTENSION_NOT_PRESENT),
                                                      NAMED(VK_ERROR_FEATURE_NOT_PRESENT),
                                                      NAMED(VK_ERROR_INCOMPATIBLE_DRIVER),
                                                      NAMED(VK_ERROR_TOO_MANY_OBJECTS),
                                                      NAMED(VK_ERROR_FORMAT_NOT_SUPPORTED),
                                                      NAMED(VK_ERROR_SURFACE_LOST_KHR),
                                                      NAMED(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR),
                                                      NAMED(VK_SUBOPTIMAL_KHR),
                                                      NAMED(VK_ERROR_OUT_OF_DATE_KHR),
                                                      NAMED(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR),
                                                      NAMED(VK_ERROR_VALIDATION_FAILED_EXT),
                                                      NAMED(VK_ERROR_INVALID_SHADER_NV)};
#undef NAMED
    for (const auto& [value, name] : named)
        EXPECT_STREQ(Vulkan::ResultName(value), name);
    // A genuine Vulkan result that has no name of its own here, next to a number that is no
    // enumerator: both take the fallback text, so the caller never gets a null string.
    EXPECT_STREQ(Vulkan::ResultName(VK_ERROR_FRAGMENTED_POOL), "UNKNOWN_VK_RESULT");
    EXPECT_STREQ(Vulkan::ResultName(static_cast<VkResult>(12345)), "UNKNOWN_VK_RESULT");
    vxvk::ClearLog();
    // The message ends in a space and the formatter adds another, hence the two spaces before the
    // bracket in the expected text.
    Vulkan::ReportResult("Create", VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkCreateFramebuffer() failed: ");
    EXPECT_TRUE(vxvk::LogHas(
        "(Create) vkCreateFramebuffer() failed:  (-2: VK_ERROR_OUT_OF_DEVICE_MEMORY)"));
}

TEST(OrvexVkDeviceBuilders, DescriptionsKeepTheirCountsAndChains) {
    OrvexGs::VKGraphicsPipelineDesc gp;
    // The handles are made-up integers, used only for comparison. A second shader for the same
    // stage replaces the first, so the count stays at 1 and module 2 remains.
    gp.PutShader(VK_SHADER_STAGE_VERTEX_BIT, reinterpret_cast<VkShaderModule>(1), "main");
    gp.PutShader(VK_SHADER_STAGE_VERTEX_BIT, reinterpret_cast<VkShaderModule>(2), "main");
    EXPECT_EQ(gp.Info().stageCount, 1u);
    EXPECT_EQ(gp.Info().pStages[0].module, reinterpret_cast<VkShaderModule>(2));
    // Setting attachment 1 first makes the count 2 and leaves attachment 0 at its defaults:
    // blending off, but all four channels written. A zero mask there would silently discard that
    // attachment's output.
    gp.PutBlend(1, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD,
                VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
    EXPECT_EQ(gp.Blend().attachmentCount, 2u);
    EXPECT_EQ(gp.Blend().pAttachments[0].blendEnable, VK_FALSE);
    EXPECT_EQ(gp.Blend().pAttachments[0].colorWriteMask, 0xFu);
    gp.UseProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    // Repeating the call must not link the same structure again, which would make the pNext chain
    // point back into itself.
    gp.UseProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    gp.UseLineMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
    int links = 0;
    // The bound of 3 is fatal so that a looping chain ends the test instead of hanging it. The
    // expected two links are the provoking-vertex and line-mode structures.
    for (auto* p = static_cast<const VkBaseInStructure*>(gp.Raster().pNext); p; p = p->pNext)
        ASSERT_LT(++links, 3);
    EXPECT_EQ(links, 2);
    gp.Reset();
    EXPECT_EQ(gp.Info().stageCount, 0u);
    EXPECT_EQ(gp.Raster().pNext, nullptr);
    // Dynamic state is absent until asked for; the request below adds two states, viewport and
    // scissor.
    EXPECT_EQ(gp.Info().pDynamicState, nullptr);
    gp.UseDynamicViewportScissor();
    EXPECT_EQ(gp.Info().pDynamicState->dynamicStateCount, 2u);

    OrvexGs::VKDescriptorWriter w;
    w.WriteBuffer(VK_NULL_HANDLE, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                  reinterpret_cast<VkBuffer>(1), 16, 48);
    w.WriteImage(VK_NULL_HANDLE, 1, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, true);
    EXPECT_EQ(w.WriteCount(), 2u);
}

// ---- The spin predictor. ----

using OrvexGs::ReadbackSpinPredictor;
using OrvexGs::SpinEntry;

TEST(OrvexVkDeviceSpinPredictor, PredictionCases) {
    struct Case {
        const char* name;
        // Spin cycles per unit of timestamp; 0 means nothing has been measured yet.
        double rate;
        // Reference record (previous frame), cursor, new submission size.
        std::vector<SpinEntry> reference;
        // Index into the reference record of the entry the new submission is compared with.
        std::uint32_t cursor;
        std::int64_t size;
        // Worked through for the second case: the work ran 1000 to 1800, so an eighth is 100; the
        // gap to the next start is 3000 - 1800 = 1200; less 100 leaves 1100, and at rate 2.0 that
        // gives 2200. In the "no gap" case the gap is 100 but an eighth of 1900 is over 237, so
        // the result must stop at 0 and not wrap around in the unsigned type.
        std::uint32_t cycles;
    } const cases[] = {
        {"unmeasured rate asks for 128", 0.0, {}, 0, 3, 128},
        {"gap minus an eighth of the work",
         2.0,
         {{4, 1000, 1800}, {4, 3000, 3500}},
         0,
         4,
         static_cast<std::uint32_t>((3000 - 1800 - 100) * 2.0)},
        {"sizes outside a factor of two", 2.0, {{4, 1000, 1800}, {4, 3000, 3500}}, 0, 10, 0},
        {"half the size still counts",
         2.0,
         {{4, 1000, 1800}, {4, 3000, 3500}},
         0,
         2,
         static_cast<std::uint32_t>((3000 - 1800 - 100) * 2.0)},
        {"no gap", 2.0, {{4, 1000, 2900}, {4, 3000, 3500}}, 0, 4, 0},
        {"unmeasured entries", 2.0, {{4, 0, 0}, {4, 3000, 3500}}, 0, 4, 0},
        {"marker under the cursor", 2.0, {{-1, 0, 0}, {4, 3000, 3500}}, 0, 4, 0},
        {"next work skips markers",
         1.0,
         {{4, 1000, 1800}, {-1, 0, 0}, {4, 5000, 5100}},
         0,
         4,
         5000 - 1800 - 100},
    };
    for (const Case& c : cases) {
        ReadbackSpinPredictor p;
        // Current frame 1, reference frame 0 (the frame before).
        p.EndFrame();
        p.MutableRecord(0) = c.reference;
        p.SetCursorForTesting(0, c.cursor);
        p.SetRateForTesting(c.rate);
        const auto req = p.NoteSubmit(c.size);
        EXPECT_EQ(req.cycles, c.cycles) << c.name;
        // The id carries the frame number from bit 28 up and the entry's index below it. It is
        // issued even when no spin is requested, so that timings can later be matched to their
        // entry.
        EXPECT_EQ(req.id, (1u << 28) | 0u) << c.name;
    }
}

TEST(OrvexVkDeviceSpinPredictor, FramesRotateToTheMostSimilarReference) {
    ReadbackSpinPredictor p;
    p.NoteSubmit(4);
    p.NoteReadback();
    p.EndFrame();
    EXPECT_EQ(p.CurrentFrame(), 1u);
    EXPECT_EQ(p.ReferenceFrame(), 0u);
    EXPECT_TRUE(p.Record(1).empty());
    // Equal records score the most.
    p.MutableRecord(1) = {{4, 0, 0}, {-1, 0, 0}};
    EXPECT_EQ(p.FrameSimilarity(0, 1), 16 + 0x10000 + 256 + 4096 + 4096);
    // Frame 0 has already ended, yet its timing still lands in its record: the id, not the current
    // frame, selects the entry.
    p.NoteSubmitTiming((0u << 28) | 0, 10, 20);
    EXPECT_EQ(p.Record(0)[0].start, 10u);
    p.NoteSubmitTiming((3u << 28) | 0, 10, 20); // ignored
    // 1000 cycles over 500 units gives a rate of 2.0, and an identical second sample must leave it
    // unchanged.
    p.NoteSpinTiming(1000, 0, 500);
    EXPECT_DOUBLE_EQ(p.Rate(), 2.0);
    p.NoteSpinTiming(1000, 0, 500);
    EXPECT_DOUBLE_EQ(p.Rate(), 2.0);
}

} // namespace
