// A device with an SDL window (under a private X server): the swap chain
// comes up with the device, frames drawn into it are presented, and it is
// rebuilt for a vsync change and a resize.

#include <memory>
#include <vector>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

TEST(OrvexVkPassesSwapChain, AWindowedDevicePresentsSixtyFrames) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("orvex vk", 0, 0, 64, 48, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    HostWindowDesc desc;
    desc.type = kSdlWindowType;
    desc.windowHandle = window;
    desc.surfaceWidth = 64;
    desc.surfaceHeight = 48;
    GSHostStandInSetWindow(desc);
    GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    GSConfig.debugDevice = true;
    const std::string folder = vxvk::MakeTempFolder("swapchain");
    vulkanDeviceFolders().cache = folder;
    vulkanDeviceFolders().data = folder;

    auto* dev = new GSDeviceVK();
    ASSERT_TRUE(dev->Create(PresentSyncMode::FIFO, false));
    vxvk::KeepVulkanLibrariesLoaded();
    ASSERT_TRUE(dev->HasPresentSurface());
    ASSERT_NE(dev->SwapChain(), nullptr);
    EXPECT_GE(dev->SwapChain()->ImageCount(), 2u);
    EXPECT_EQ(dev->SwapChain()->PresentMode(), VK_PRESENT_MODE_FIFO_KHR);

    std::unique_ptr<GSTexture> picture(
        dev->AllocateSurface(GSTexture::TypeSampled, 32, 24, 1, GSTexture::Format::Rgba8));
    std::vector<std::uint32_t> pixels(32 * 24, 0xFF2080C0u);
    ASSERT_TRUE(picture->Update({0, 0, 32, 24}, pixels.data(), 32 * 4, 0));
    int presented = 0;
    for (int frame = 0; frame < 60; ++frame) {
        if (frame == 30) {
            // Half way: a vsync change and a resize rebuild the swap chain.
            dev->SetVSyncMode(PresentSyncMode::Disabled, false);
            SDL_SetWindowSize(window, 80, 60);
            SDL_PumpEvents();
            dev->ResizeWindow(80, 60, 1.0f);
            ASSERT_NE(dev->SwapChain(), nullptr);
            EXPECT_NE(dev->SwapChain()->Handle(), VK_NULL_HANDLE);
        }
        if (dev->BeginPresent(false) != GSDevice::PresentResult::Ok)
            continue;
        dev->PresentTexture(picture.get(), {0, 0, 1, 1}, nullptr, {0, 0, 64, 48},
                            PresentShader::COPY, static_cast<float>(frame), false);
        dev->FinishPresent();
        ++presented;
    }
    EXPECT_EQ(presented, 60);
    picture.reset();
    dev->Destroy();
    delete dev;
    GSHostStandInSetWindow(HostWindowDesc{});
    SDL_DestroyWindow(window);
    SDL_Quit();
    EXPECT_EQ(vxvk::ValidationMessages(), 0u);
}

} // namespace
