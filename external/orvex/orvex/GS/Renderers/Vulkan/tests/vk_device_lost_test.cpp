// A command buffer that cannot begin drops the frame like a lost device.

#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

// Holds the driver's own function while the hook is installed. It must be filled before the table
// entry is replaced, because failingBegin forwards here once its failures are used up.
PFN_vkBeginCommandBuffer g_realBegin = nullptr;
int g_failures = 0;

VKAPI_ATTR VkResult VKAPI_CALL failingBegin(VkCommandBuffer cmd,
                                            const VkCommandBufferBeginInfo* info) {
    if (g_failures > 0) {
        --g_failures;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return g_realBegin(cmd, info);
}

class OrvexVkDeviceLost : public vxvk::VkDeviceTest {};

TEST_F(OrvexVkDeviceLost, AFailedActivationDropsTheFrameAndTheNextPresentSaysSo) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeSampled, 8, 8, 1, GSTexture::Format::Rgba8));
    ASSERT_NE(tex, nullptr);
    g_realBegin = Vulkan::vkBeginCommandBuffer;
    // The device begins command buffers through this table, so swapping the entry reaches it
    // without a driver fault. With g_failures at 1 the first begin fails and later ones work.
    Vulkan::vkBeginCommandBuffer = failingBegin;
    g_failures = 1;
    EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
    // Put back before the remaining checks, so the refusals below come from the device's
    // remembered lost state and not from the hook.
    Vulkan::vkBeginCommandBuffer = g_realBegin;
    EXPECT_TRUE(dev->IsDeviceLost());
    std::vector<std::uint8_t> data(8 * 8 * 4, 1);
    EXPECT_FALSE(tex->Update({0, 0, 8, 8}, data.data(), 32, 0)) << "work of a dropped frame";
    EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
}

} // namespace
