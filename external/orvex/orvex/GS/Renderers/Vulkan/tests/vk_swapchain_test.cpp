// A device with an SDL window (under a private X server): the swap chain
// comes up with the device, frames drawn into it are presented, and it is
// rebuilt for a vsync change, a resize, a new window and a lost surface.
// The windows are read back from the X server, so what counts is what they
// show. A layer of our own stands in for a driver that reports a present out
// of date, which lavapipe never does.

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "vk_test_support.h"
#include "vk_window_picture.h"

using namespace OrvexGs;

namespace {

struct LayerSetter {
    LayerSetter() {
        setenv("VK_ADD_LAYER_PATH", VX_PRESENT_RESULT_LAYER_DIR, 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_VX_present_result", 1);
    }
} g_layerSetter;

// A function of the layer; null when the layer is not in the chain.
template <typename F> F layerFunction(const char* name) {
    void* lib = dlopen(VX_PRESENT_RESULT_LAYER, RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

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

// How the window under a presenting device changes.
enum class WindowChange {
    // The window is destroyed, another takes its place and the device is
    // told with UpdatePresentWindow.
    ReplacedAndTold,
    // The window is destroyed and another takes its place; the device finds
    // its surface lost at the next present.
    ReplacedUntold,
    // The window grows; the device finds its swap chain suboptimal.
    Resized,
    // The window stays; a present reports the swap chain out of date.
    PresentOutOfDate,
};

struct WindowChangeCase {
    const char* name;
    WindowChange change;
    PresentSyncMode vsync;
};

void PrintTo(const WindowChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class OrvexVkWindowChange : public ::testing::TestWithParam<WindowChangeCase> {
protected:
    SDL_Window* MakeWindow(int width, int height) {
        SDL_Window* window = SDL_CreateWindow("orvex vk", 0, 0, width, height, SDL_WINDOW_VULKAN);
        EXPECT_NE(window, nullptr) << SDL_GetError();
        HostWindowDesc desc;
        desc.type = kSdlWindowType;
        desc.windowHandle = window;
        desc.surfaceWidth = width;
        desc.surfaceHeight = height;
        GSHostStandInSetWindow(desc);
        m_windows.push_back(window);
        return window;
    }

    // Presents a frame of one colour over the whole window.
    GSDevice::PresentResult PresentColour(std::uint32_t rgb, int width, int height) {
        std::unique_ptr<GSTexture> picture(
            m_dev->AllocateSurface(GSTexture::TypeSampled, 8, 8, 1, GSTexture::Format::Rgba8));
        // The texture holds R, G, B, A bytes in that order.
        const std::uint32_t texel =
            0xFF000000u | ((rgb & 0xFFu) << 16) | (rgb & 0xFF00u) | ((rgb >> 16) & 0xFFu);
        std::vector<std::uint32_t> pixels(64, texel);
        EXPECT_TRUE(picture->Update({0, 0, 8, 8}, pixels.data(), 8 * 4, 0));
        const GSDevice::PresentResult result = m_dev->BeginPresent(false);
        if (result == GSDevice::PresentResult::Ok) {
            m_dev->PresentTexture(picture.get(), {0, 0, 1, 1}, nullptr,
                                  {0, 0, static_cast<float>(width), static_cast<float>(height)},
                                  PresentShader::COPY, 0.0f, false);
            m_dev->FinishPresent();
        }
        return result;
    }

    // Empty when the window shows the colour everywhere; else what is wrong.
    static std::string Wrong(const std::vector<std::uint32_t>& seen, std::uint32_t rgb) {
        if (seen.empty())
            return "the window could not be read";
        std::size_t wrong = 0;
        std::uint32_t first = 0;
        for (std::uint32_t p : seen)
            if (p != rgb && wrong++ == 0)
                first = p;
        if (wrong == 0)
            return {};
        char text[96];
        std::snprintf(text, sizeof(text), "%zu of %zu pixels wrong, the first %06x", wrong,
                      seen.size(), first);
        return text;
    }

    void TearDown() override {
        if (m_dev) {
            m_dev->Destroy();
            delete m_dev;
        }
        GSHostStandInSetWindow(HostWindowDesc{});
        for (SDL_Window* window : m_windows)
            if (window)
                SDL_DestroyWindow(window);
        SDL_Quit();
        EXPECT_EQ(vxvk::ValidationMessages(), m_messagesBefore);
    }

    GSDeviceVK* m_dev = nullptr;
    // The windows still open, for the teardown.
    std::vector<SDL_Window*> m_windows;
    std::uint32_t m_messagesBefore = 0;
};

TEST_P(OrvexVkWindowChange, TheNextFrameShowsInTheWindowThatIsThereNow) {
    const WindowChangeCase& c = GetParam();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* first = MakeWindow(64, 48);
    ASSERT_NE(first, nullptr);
    GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    GSConfig.debugDevice = true;
    const std::string folder = vxvk::MakeTempFolder("window_change");
    vulkanDeviceFolders().cache = folder;
    vulkanDeviceFolders().data = folder;
    m_messagesBefore = vxvk::ValidationMessages();
    m_dev = new GSDeviceVK();
    ASSERT_TRUE(m_dev->Create(c.vsync, false));
    vxvk::KeepVulkanLibrariesLoaded();
    ASSERT_TRUE(m_dev->HasPresentSurface());

    constexpr std::uint32_t kBefore = 0xC08020u;
    constexpr std::uint32_t kAfter = 0x30D050u;
    for (int frame = 0; frame < 3; ++frame)
        ASSERT_EQ(PresentColour(kBefore, 64, 48), GSDevice::PresentResult::Ok);
    std::vector<std::uint32_t> seen = vxvk::WaitForWindowColour(first, 64, 48, kBefore);
    ASSERT_EQ(Wrong(seen, kBefore), "") << "before the change";

    vxvk::ClearLog();
    SDL_Window* shown = first;
    SDL_Window* second = nullptr;
    int width = 80;
    int height = 60;
    const VkSwapchainKHR chainBefore = m_dev->SwapChain()->Handle();
    if (c.change == WindowChange::PresentOutOfDate) {
        using Arm = void (*)();
        using Given = std::uint32_t (*)();
        const Arm arm = layerFunction<Arm>("vxPresentResultOutOfDateNext");
        const Given given = layerFunction<Given>("vxPresentResultOutOfDateGiven");
        ASSERT_NE(arm, nullptr) << "the present result layer is not loaded";
        ASSERT_NE(given, nullptr);
        const std::uint32_t givenBefore = given();
        arm();
        ASSERT_EQ(PresentColour(kBefore, 64, 48), GSDevice::PresentResult::Ok);
        ASSERT_EQ(given(), givenBefore + 1);
        width = 64;
        height = 48;
    } else if (c.change == WindowChange::Resized) {
        SDL_SetWindowSize(first, width, height);
        SDL_PumpEvents();
    } else {
        second = MakeWindow(width, height);
        ASSERT_NE(second, nullptr);
        SDL_DestroyWindow(first);
        m_windows.front() = nullptr;
        shown = second;
        if (c.change == WindowChange::ReplacedAndTold) {
            ASSERT_TRUE(m_dev->UpdatePresentWindow());
        }
    }
    // The first present after the change finds it out and rebuilds what it
    // needs: no frame is lost.
    int presented = 0;
    for (int frame = 0; frame < 3; ++frame)
        presented += PresentColour(kAfter, width, height) == GSDevice::PresentResult::Ok;
    EXPECT_EQ(presented, 3);
    ASSERT_NE(m_dev->SwapChain(), nullptr);
    // A new window's swap chain is made after the old one is gone, and may
    // take its handle; a rebuilt one is made while the old one still exists.
    if (c.change == WindowChange::Resized || c.change == WindowChange::PresentOutOfDate) {
        EXPECT_NE(m_dev->SwapChain()->Handle(), chainBefore) << "the swap chain was not rebuilt";
    }
    EXPECT_EQ(m_dev->SwapChain()->Window().windowHandle, shown);
    EXPECT_EQ(m_dev->SwapChain()->Window().surfaceWidth, width);
    EXPECT_EQ(m_dev->SwapChain()->Window().surfaceHeight, height);
    seen = vxvk::WaitForWindowColour(shown, width, height, kAfter);
    EXPECT_EQ(Wrong(seen, kAfter), "") << "after the change";
    EXPECT_EQ(vxvk::LogHas("Surface lost, attempting to recreate"),
              c.change == WindowChange::ReplacedUntold);
    EXPECT_FALSE(vxvk::LogHas("not built yet"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OrvexVkWindowChange,
    ::testing::Values(
        WindowChangeCase{"ReplacedAndToldFifo", WindowChange::ReplacedAndTold,
                         PresentSyncMode::FIFO},
        WindowChangeCase{"ReplacedAndToldImmediate", WindowChange::ReplacedAndTold,
                         PresentSyncMode::Disabled},
        WindowChangeCase{"ReplacedUntoldFifo", WindowChange::ReplacedUntold, PresentSyncMode::FIFO},
        WindowChangeCase{"ReplacedUntoldImmediate", WindowChange::ReplacedUntold,
                         PresentSyncMode::Disabled},
        WindowChangeCase{"ResizedFifo", WindowChange::Resized, PresentSyncMode::FIFO},
        WindowChangeCase{"ResizedImmediate", WindowChange::Resized, PresentSyncMode::Disabled},
        WindowChangeCase{"PresentOutOfDateFifo", WindowChange::PresentOutOfDate,
                         PresentSyncMode::FIFO}),
    [](const ::testing::TestParamInfo<WindowChangeCase>& info) { return info.param.name; });

} // namespace
