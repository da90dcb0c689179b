#pragma once

// The swap chain of a windowed device: the surface, the VkSwapchainKHR made
// on it, one texture per image and the semaphores that order acquire,
// rendering and present.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VKLoader.h"
#include "orvex/GS/GSDevice.h"

struct SDL_Window;

namespace OrvexGs {

class GSTextureVK;

// The window description type of an SDL window on this platform: the
// handle is the SDL_Window, made with SDL_WINDOW_VULKAN.
constexpr std::uint32_t kSdlWindowType = 2;

class VKSwapChain {
public:
    static constexpr std::uint32_t kSemaphorePairs = 4;

    // The present mode for a vsync choice from the modes a surface lists;
    // the vsync choice falls back where the mode is missing. False for an
    // empty list.
    static bool ChoosePresentMode(const std::vector<VkPresentModeKHR>& modes,
                                  PresentSyncMode& vsync, VkPresentModeKHR& mode);
    // The present modes a surface lists; empty when the query fails.
    static std::vector<VkPresentModeKHR> ListPresentModes(VkSurfaceKHR surface,
                                                          VkResult* result = nullptr);
    static bool SelectPresentMode(VkSurfaceKHR surface, PresentSyncMode& vsync,
                                  VkPresentModeKHR& mode);
    static std::optional<VkSurfaceFormatKHR> SelectSurfaceFormat(VkSurfaceKHR surface);
    // A surface for an SDL window made with SDL_WINDOW_VULKAN; null without.
    static VkSurfaceKHR CreateVulkanSurface(VkInstance instance, SDL_Window* window);
    static void DestroySurfaceHandle(VkInstance instance, VkSurfaceKHR surface);
    // The instance extensions SDL needs for the window's surface.
    static std::vector<const char*> SdlInstanceExtensions(const HostWindowDesc& window);
    static std::unique_ptr<VKSwapChain> Make(const HostWindowDesc& window, VkSurfaceKHR surface,
                                             VkPresentModeKHR mode);

    ~VKSwapChain();
    VKSwapChain(const VKSwapChain&) = delete;
    VKSwapChain& operator=(const VKSwapChain&) = delete;

    VkResult AcquireImage();
    void ForgetAcquireResult() { m_pendingAcquire.reset(); }
    void ReleaseCurrentImage();
    bool Resize(std::uint32_t width, std::uint32_t height, float scale);
    bool ChangePresentMode(VkPresentModeKHR mode);
    // A new surface for the window and a swap chain on it, after the old
    // surface was lost; the old surface and swap chain go first. False
    // leaves no swap chain.
    bool RecreateSurface(const HostWindowDesc& window);
    VkFormat ImageFormat() const;

    VkSwapchainKHR Handle() const { return m_swapChain; }
    GSTextureVK* CurrentImage() const {
        return m_images.empty() ? nullptr : m_images[m_currentImage];
    }
    std::uint32_t CurrentImageIndex() const { return m_currentImage; }
    std::uint32_t ImageCount() const { return static_cast<std::uint32_t>(m_images.size()); }
    VkSemaphore ImageAvailable() const { return m_semaphores[m_currentSemaphore][0]; }
    VkSemaphore RenderingFinished() const { return m_semaphores[m_currentSemaphore][1]; }
    VkPresentModeKHR PresentMode() const { return m_presentMode; }
    const HostWindowDesc& Window() const { return m_window; }

private:
    VKSwapChain(const HostWindowDesc& window, VkSurfaceKHR surface, VkPresentModeKHR mode)
        : m_window(window), m_surface(surface), m_presentMode(mode) {}
    bool CreateSwapChain();
    void DropImages();
    void DestroySwapChain();

    HostWindowDesc m_window;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkSwapchainKHR m_swapChain = VK_NULL_HANDLE;
    std::vector<GSTextureVK*> m_images;
    VkSemaphore m_semaphores[kSemaphorePairs][2] = {};
    std::uint32_t m_currentImage = 0;
    std::uint32_t m_currentSemaphore = 0;
    VkPresentModeKHR m_presentMode = VK_PRESENT_MODE_FIFO_KHR;
    std::optional<VkResult> m_pendingAcquire;
};

} // namespace OrvexGs
