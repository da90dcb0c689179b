/*
 * Owns a window surface, the swapchain on it, the textures that wrap its images and a ring of
 * semaphore pairs. The static helpers choose a present mode and format and create the surface
 * through SDL; Make then builds the chain. AcquireImage remembers its result in m_pendingAcquire,
 * so repeated calls share one acquired image until that value is reset. Resize, ChangePresentMode
 * and RecreateSurface all drop the images first and then run CreateSwapChain, which expects the
 * image list and semaphores to be empty. When it fails they clear what was half built, and the
 * object stays usable for another attempt.
 */
#include "VKSwapChain.h"

#include <algorithm>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKBuilders.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/VKSwapChain";

const char* presentModeName(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "VK_PRESENT_MODE_IMMEDIATE_KHR";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "VK_PRESENT_MODE_MAILBOX_KHR";
    case VK_PRESENT_MODE_FIFO_KHR:
        return "VK_PRESENT_MODE_FIFO_KHR";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return "VK_PRESENT_MODE_FIFO_RELAXED_KHR";
    case VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR:
        return "VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR";
    case VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR:
        return "VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR";
    default:
        return "UNKNOWN_VK_PRESENT_MODE";
    }
}

// With an sRGB format the hardware would encode colors on each write; the UNORM twin has the same
// layout and stores values as they are. An undefined format becomes RGBA8, and formats without a
// case pass through unchanged.
VkFormat unormTwin(VkFormat f) {
    switch (f) {
    case VK_FORMAT_UNDEFINED:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8_SRGB:
        return VK_FORMAT_R8_UNORM;
    case VK_FORMAT_R8G8_SRGB:
        return VK_FORMAT_R8G8_UNORM;
    case VK_FORMAT_R8G8B8_SRGB:
        return VK_FORMAT_R8G8B8_UNORM;
    case VK_FORMAT_B8G8R8_SRGB:
        return VK_FORMAT_B8G8R8_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB:
        return VK_FORMAT_B8G8R8A8_UNORM;
    default:
        return f;
    }
}

} // namespace

// Both references are outputs: when the wish cannot be met, vsync is lowered to match the mode
// actually chosen, so the caller should keep the returned value. Disabled falls back from
// immediate to mailbox to FIFO. False is returned only for an empty list, and then neither
// reference is touched.
bool VKSwapChain::ChoosePresentMode(const std::vector<VkPresentModeKHR>& modes,
                                    PresentSyncMode& vsync, VkPresentModeKHR& mode) {
    if (modes.empty())
        return false;
    auto listed = [&](VkPresentModeKHR m) {
        return std::find(modes.begin(), modes.end(), m) != modes.end();
    };
    switch (vsync) {
    case PresentSyncMode::FIFO:
        // FIFO is not looked up in the list because Vulkan requires every presentable surface to
        // support it.
        mode = VK_PRESENT_MODE_FIFO_KHR;
        break;
    case PresentSyncMode::Mailbox:
        if (listed(VK_PRESENT_MODE_MAILBOX_KHR)) {
            mode = VK_PRESENT_MODE_MAILBOX_KHR;
        } else {
            logWrite(2, 16, "Mailbox not supported for vsync-mailbox, using FIFO.");
            mode = VK_PRESENT_MODE_FIFO_KHR;
            vsync = PresentSyncMode::FIFO;
        }
        break;
    case PresentSyncMode::Disabled:
        if (listed(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
            mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
        } else if (listed(VK_PRESENT_MODE_MAILBOX_KHR)) {
            logWrite(2, 16, "Immediate not supported for vsync-disabled, using mailbox.");
            mode = VK_PRESENT_MODE_MAILBOX_KHR;
            vsync = PresentSyncMode::Mailbox;
        } else {
            logWrite(2, 16, "Mailbox not supported for vsync-disabled, using FIFO.");
            mode = VK_PRESENT_MODE_FIFO_KHR;
            vsync = PresentSyncMode::FIFO;
        }
        break;
    }
    return true;
}

// Asks for the count first and then for the entries. Any result other than success, VK_INCOMPLETE
// included, gives an empty list, so callers who must tell an error from a surface without modes
// need the optional result.
std::vector<VkPresentModeKHR> VKSwapChain::ListPresentModes(VkSurfaceKHR surface,
                                                            VkResult* result) {
    const VkPhysicalDevice gpu = GSDeviceVK::Current()->PhysicalDevice();
    std::uint32_t n = 0;
    VkResult res = vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    if (res == VK_SUCCESS && n)
        res = vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &n, modes.data());
    if (result)
        *result = res;
    if (res != VK_SUCCESS)
        return {};
    // The second call may write fewer entries than the first one announced, so the unused tail is
    // cut off.
    modes.resize(n);
    return modes;
}

bool VKSwapChain::SelectPresentMode(VkSurfaceKHR surface, PresentSyncMode& vsync,
                                    VkPresentModeKHR& mode) {
    VkResult res = VK_SUCCESS;
    const std::vector<VkPresentModeKHR> modes = ListPresentModes(surface, &res);
    if (modes.empty()) {
        // An empty list is reported with the success it came with.
        ReportResult("SelectPresentMode", res,
                     "vkGetPhysicalDeviceSurfacePresentModesKHR failed: ");
        return false;
    }
    return ChoosePresentMode(modes, vsync, mode);
}

// Only the first format the surface reports is considered. For example a first entry of
// B8G8R8A8_SRGB yields B8G8R8A8_UNORM. No value comes back when the query fails or lists nothing.
std::optional<VkSurfaceFormatKHR> VKSwapChain::SelectSurfaceFormat(VkSurfaceKHR surface) {
    const VkPhysicalDevice gpu = GSDeviceVK::Current()->PhysicalDevice();
    std::uint32_t n = 0;
    VkResult res = vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    if (res == VK_SUCCESS && n)
        res = vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &n, formats.data());
    if (res != VK_SUCCESS || n == 0) {
        ReportResult("SelectSurfaceFormat", res, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
        return std::nullopt;
    }
    return VkSurfaceFormatKHR{unormTwin(formats[0].format), VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

// The surface belongs to the caller, who releases it with DestroySurfaceHandle or hands it to a
// chain. A null window gives a null handle without a log line.
VkSurfaceKHR VKSwapChain::CreateVulkanSurface(VkInstance instance, SDL_Window* window) {
    if (!window)
        return VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
        logError("(CreateVulkanSurface) SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
        return VK_NULL_HANDLE;
    }
    return surface;
}

// The returned pointers refer to strings held by SDL, so the caller must not free them. The list
// is empty when there is no window or SDL cannot answer.
std::vector<const char*> VKSwapChain::SdlInstanceExtensions(const HostWindowDesc& window) {
    auto* w = static_cast<SDL_Window*>(window.windowHandle);
    unsigned n = 0;
    if (!w || !SDL_Vulkan_GetInstanceExtensions(w, &n, nullptr))
        return {};
    std::vector<const char*> names(n);
    SDL_Vulkan_GetInstanceExtensions(w, &n, names.data());
    names.resize(n);
    return names;
}

void VKSwapChain::DestroySurfaceHandle(VkInstance instance, VkSurfaceKHR surface) {
    if (surface)
        vkDestroySurfaceKHR(instance, surface, nullptr);
}

std::unique_ptr<VKSwapChain> VKSwapChain::Make(const HostWindowDesc& window, VkSurfaceKHR surface,
                                               VkPresentModeKHR mode) {
    std::unique_ptr<VKSwapChain> chain(new VKSwapChain(window, surface, mode));
    // On failure the unique_ptr runs the destructor, which clears whatever part of the chain was
    // already made.
    if (!chain->CreateSwapChain())
        return nullptr;
    return chain;
}

// The order matters: the textures wrap images owned by the swapchain, and Vulkan requires a
// surface to outlive the swapchains made on it.
VKSwapChain::~VKSwapChain() {
    DropImages();
    DestroySwapChain();
    DestroySurfaceHandle(GSDeviceVK::Current()->Instance(), m_surface);
}

void VKSwapChain::DestroySwapChain() {
    if (m_swapChain)
        vkDestroySwapchainKHR(GSDeviceVK::Current()->Device(), m_swapChain, nullptr);
    m_swapChain = VK_NULL_HANDLE;
    // The size is cleared with the chain, so code that wants to set a new size must do so after
    // this call.
    m_window.surfaceWidth = m_window.surfaceHeight = 0;
}

// Nothing here waits for the GPU, and Vulkan forbids destroying a semaphore that submitted work
// still uses, so that work must have finished before the call. The handles are nulled, which makes
// a repeated call do nothing.
void VKSwapChain::DropImages() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    for (GSTextureVK* t : m_images) {
        t->FreeObjects(false);
        delete t;
    }
    m_images.clear();
    for (auto& pair : m_semaphores)
        for (VkSemaphore& s : pair) {
            if (s)
                vkDestroySemaphore(dev->Device(), s, nullptr);
            s = VK_NULL_HANDLE;
        }
    // The remembered result refers to an image that is gone now; keeping it would make
    // AcquireImage return without acquiring from the new chain.
    m_pendingAcquire.reset();
}

// Builds chain, textures and semaphores from m_surface, m_presentMode and the size in m_window. A
// false return can leave an old chain, some textures or some semaphores behind, so callers follow
// it with DropImages and DestroySwapChain, or destroy the object.
bool VKSwapChain::CreateSwapChain() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    const std::optional<VkSurfaceFormatKHR> format = SelectSurfaceFormat(m_surface);
    if (!format)
        return false;
    VkSurfaceCapabilitiesKHR caps;
    VkResult res =
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(dev->PhysicalDevice(), m_surface, &caps);
    if (res != VK_SUCCESS) {
        ReportResult("CreateSwapChain", res, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed: ");
        return false;
    }
    // Mailbox asks for three images so that one can be drawn while another is shown and a third
    // waits. The surface limits win: a minimum of 4 raises the count to 4, a maximum of 2 lowers
    // it to 2, and a maximum of 0 means no limit.
    std::uint32_t count = m_presentMode == VK_PRESENT_MODE_MAILBOX_KHR ? 3 : 2;
    count = std::max(count, caps.minImageCount);
    if (caps.maxImageCount != 0 && caps.maxImageCount < count)
        count = caps.maxImageCount;
    if (logMaxLevel() >= 4)
        logWriteFmt(4, 17, "Creating a swap chain with {} images in present mode {}", count,
                    presentModeName(m_presentMode));
    VkExtent2D extent = caps.currentExtent;
    // Vulkan reports this special width when the surface takes its size from the swapchain. Only
    // then is the stored window size used, with negative values raised to 0 before the unsigned
    // cast.
    if (extent.width == 0xFFFFFFFFu)
        extent = {static_cast<std::uint32_t>(std::max(0, m_window.surfaceWidth)),
                  static_cast<std::uint32_t>(std::max(0, m_window.surfaceHeight))};
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height =
        std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    const VkSurfaceTransformFlagBitsKHR transform =
        (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
            : caps.currentTransform;
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Opaque is preferred, so the window's alpha is ignored when blending with the desktop.
    // Inherit is used only if the surface lacks opaque and offers inherit.
    if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) &&
        (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR))
        alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if ((caps.supportedUsageFlags & usage) != usage) {
        logError("Vulkan: Swap chain does not support usage as color attachment");
        return false;
    }
    const bool maintenance = dev->Extensions().Has(VkExtensionSet::kSwapChainMaintenance);
    VkSwapchainKHR old = m_swapChain;
    // For this vendor id, with the maintenance extension, the old chain is destroyed before the
    // new one is created, and oldSwapchain stays null. Other devices get the old chain handed over
    // and destroyed after the call.
    if (old && dev->DeviceProperties().vendorID == 0x1002 && maintenance) {
        vkDestroySwapchainKHR(dev->Device(), old, nullptr);
        m_swapChain = old = VK_NULL_HANDLE;
    }
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = m_surface;
    ci.minImageCount = count;
    ci.imageFormat = format->format;
    ci.imageColorSpace = format->colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = usage;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = transform;
    ci.compositeAlpha = alpha;
    ci.presentMode = m_presentMode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    // Declared outside the condition because the create info keeps a pointer to it, so it must
    // live until vkCreateSwapchainKHR has returned.
    VkSwapchainPresentModesCreateInfoEXT modes{
        VK_STRUCTURE_TYPE_SWAPCHAIN_PRESENT_MODES_CREATE_INFO_EXT};
    if (maintenance) {
        modes.presentModeCount = 1;
        modes.pPresentModes = &m_presentMode;
        LinkStructure(&ci, &modes);
    }
    VkSwapchainKHR made = VK_NULL_HANDLE;
    res = vkCreateSwapchainKHR(dev->Device(), &ci, nullptr, &made);
    // The old chain goes whether or not creation worked, since passing it as oldSwapchain retires
    // it even on failure. m_swapChain is replaced right after, so it never keeps the destroyed
    // handle.
    if (old)
        vkDestroySwapchainKHR(dev->Device(), old, nullptr);
    m_swapChain = made;
    if (res != VK_SUCCESS) {
        m_swapChain = VK_NULL_HANDLE;
        ReportResult("CreateSwapChain", res, "vkCreateSwapchainKHR failed: ");
        return false;
    }
    // The size actually used is written back, which may differ from the one asked for: a request
    // of 1280x720 on a surface that reports 1920x1080 stores 1920x1080.
    m_window.surfaceWidth = static_cast<std::int32_t>(std::max(1u, extent.width));
    m_window.surfaceHeight = static_cast<std::int32_t>(std::max(1u, extent.height));
    std::uint32_t n = 0;
    res = vkGetSwapchainImagesKHR(dev->Device(), m_swapChain, &n, nullptr);
    std::vector<VkImage> images(n);
    if (res == VK_SUCCESS)
        res = vkGetSwapchainImagesKHR(dev->Device(), m_swapChain, &n, images.data());
    if (res != VK_SUCCESS) {
        ReportResult("CreateSwapChain", res, "vkGetSwapchainImagesKHR failed: ");
        return false;
    }
    m_currentImage = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        GSTextureVK* t = GSTextureVK::Adopt(
            images[i], GSTexture::TypeTarget, GSTexture::Format::Rgba8,
            static_cast<int>(extent.width), static_cast<int>(extent.height), 1, format->format);
        // Textures adopted so far stay in m_images, where the caller's DropImages or the
        // destructor finds them.
        if (!t)
            return false;
        m_images.push_back(t);
    }
    m_currentSemaphore = 0;
    for (auto& pair : m_semaphores) {
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        for (VkSemaphore& s : pair) {
            res = vkCreateSemaphore(dev->Device(), &si, nullptr, &s);
            if (res != VK_SUCCESS) {
                ReportResult("CreateSwapChain", res, "vkCreateSemaphore failed: ");
                // If the second semaphore of a pair fails, the first is destroyed here, so no pair
                // stays half filled. Complete earlier pairs are left for DropImages.
                if (&s == &pair[1] && pair[0]) {
                    vkDestroySemaphore(dev->Device(), pair[0], nullptr);
                    pair[0] = VK_NULL_HANDLE;
                }
                s = VK_NULL_HANDLE;
                return false;
            }
        }
    }
    return true;
}

// Any result is remembered, errors included, so a second call before the reset neither blocks nor
// takes another image. The missing-chain error is not stored, and a call made after a successful
// rebuild acquires normally.
VkResult VKSwapChain::AcquireImage() {
    if (m_pendingAcquire)
        return *m_pendingAcquire;
    if (!m_swapChain)
        return VK_ERROR_SURFACE_LOST_KHR;
    // Moves to the next pair before each acquire, so the semaphore signalled now is not the one
    // used by the previous image. The first acquire after a rebuild therefore uses index 1 %
    // kSemaphorePairs.
    m_currentSemaphore = (m_currentSemaphore + 1) % kSemaphorePairs;
    const VkResult res =
        vkAcquireNextImageKHR(GSDeviceVK::Current()->Device(), m_swapChain, ~0ull,
                              m_semaphores[m_currentSemaphore][0], VK_NULL_HANDLE, &m_currentImage);
    m_pendingAcquire = res;
    return res;
}

// Gives back an image that was acquired but not presented. Without the maintenance extension there
// is no call for this, so only the remembered result is forgotten.
void VKSwapChain::ReleaseCurrentImage() {
    if (!m_pendingAcquire)
        return;
    GSDeviceVK* dev = GSDeviceVK::Current();
    const VkResult pending = *m_pendingAcquire;
    // A suboptimal acquire still delivers an image, so it has to be released as well. Other
    // results hold none.
    if ((pending == VK_SUCCESS || pending == VK_SUBOPTIMAL_KHR) &&
        dev->Extensions().Has(VkExtensionSet::kSwapChainMaintenance)) {
        // Vulkan allows the release only once all work that uses the image has completed, hence
        // the full wait.
        vkDeviceWaitIdle(dev->Device());
        VkReleaseSwapchainImagesInfoEXT ri{VK_STRUCTURE_TYPE_RELEASE_SWAPCHAIN_IMAGES_INFO_EXT};
        ri.swapchain = m_swapChain;
        ri.imageIndexCount = 1;
        ri.pImageIndices = &m_currentImage;
        // The KHR function is used when that variant is enabled and its pointer is loaded;
        // otherwise the EXT one takes the same structure.
        const bool khr = dev->Extensions().Has(VkExtensionSet::kSwapChainMaintenanceKHR);
        const VkResult res = khr && vkReleaseSwapchainImagesKHR
                                 ? vkReleaseSwapchainImagesKHR(dev->Device(), &ri)
                                 : vkReleaseSwapchainImagesEXT(dev->Device(), &ri);
        if (res != VK_SUCCESS)
            ReportResult("ReleaseCurrentImage", res, "vkReleaseSwapchainImages() failed: ");
    }
    m_pendingAcquire.reset();
}

// The release must come first, because DropImages resets the pending result that
// ReleaseCurrentImage depends on. A zero width or height keeps the stored size, and the new scale
// is taken in either case.
bool VKSwapChain::Resize(std::uint32_t width, std::uint32_t height, float scale) {
    ReleaseCurrentImage();
    DropImages();
    if (width && height) {
        m_window.surfaceWidth = static_cast<std::int32_t>(width);
        m_window.surfaceHeight = static_cast<std::int32_t>(height);
    }
    m_window.surfaceScale = scale;
    if (!CreateSwapChain()) {
        DropImages();
        DestroySwapChain();
        return false;
    }
    return true;
}

bool VKSwapChain::ChangePresentMode(VkPresentModeKHR mode) {
    if (mode == m_presentMode)
        return true;
    // Must be set before the rebuild: CreateSwapChain reads it for the image count as well as for
    // the present mode. The surface and the stored window size are reused.
    m_presentMode = mode;
    logWrite(3, 10, "Recreating swap chain to change present mode.");
    ReleaseCurrentImage();
    DropImages();
    if (!CreateSwapChain()) {
        DropImages();
        DestroySwapChain();
        return false;
    }
    return true;
}

// Used when the window's surface itself has to be replaced. The old swapchain is destroyed
// outright, because it belongs to the old surface and could not be passed on to a chain on the new
// one.
bool VKSwapChain::RecreateSurface(const HostWindowDesc& window) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    DropImages();
    DestroySwapChain();
    DestroySurfaceHandle(dev->Instance(), m_surface);
    // Nulled before the early returns, so that neither the destructor nor a later call destroys
    // the same surface twice.
    m_surface = VK_NULL_HANDLE;
    // Has to follow DestroySwapChain, which would otherwise zero the size that arrives with the
    // new window.
    m_window = window;
    if (m_window.type != kSdlWindowType)
        return false;
    m_surface =
        CreateVulkanSurface(dev->Instance(), static_cast<SDL_Window*>(m_window.windowHandle));
    if (!m_surface)
        return false;
    // Support for presenting is a property of each surface and queue family, so it is asked again
    // for the new one. If this fails the new surface stays in m_surface and is released by the
    // next call or the destructor.
    VkBool32 supported = VK_FALSE;
    const VkResult res = vkGetPhysicalDeviceSurfaceSupportKHR(
        dev->PhysicalDevice(), dev->GraphicsQueueFamily(), m_surface, &supported);
    if (res != VK_SUCCESS) {
        ReportResult("RecreateSurface", res, "vkGetPhysicalDeviceSurfaceSupportKHR failed: ");
        return false;
    }
    if (!supported) {
        assertionFailed(kSourceUnit, __LINE__, "VKSwapChain::RecreateSurface",
                        "Recreated surface does not support presenting.");
        return false;
    }
    if (!CreateSwapChain()) {
        DropImages();
        DestroySwapChain();
        return false;
    }
    return true;
}

// Reads the format from the current image's texture. With no images, as after a failed rebuild,
// the result is undefined format, and callers have to expect that.
VkFormat VKSwapChain::ImageFormat() const {
    return m_images.empty() ? VK_FORMAT_UNDEFINED : m_images[m_currentImage]->VulkanFormat();
}

} // namespace OrvexGs
