#pragma once

// The Vulkan entry-point table. Nothing links against Vulkan: the library is
// opened at run time and every call of the device goes through the process-
// wide pointers below, filled in three stages (module, instance, device).
// Only one Vulkan device can exist at a time, since the table is global.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

class Error;

namespace Vulkan {

// The Win32 entries keep a plain function type here: their signatures use
// Windows handle types; SDL makes the surface instead.
using PFN_vkCreateWin32SurfaceKHR = PFN_vkVoidFunction;
using PFN_vkGetPhysicalDeviceWin32PresentationSupportKHR = PFN_vkVoidFunction;
using PFN_vkAcquireFullScreenExclusiveModeEXT = PFN_vkVoidFunction;
using PFN_vkReleaseFullScreenExclusiveModeEXT = PFN_vkVoidFunction;
// The KHR form of swap-chain image release has the EXT form's signature.
using PFN_vkReleaseSwapchainImagesKHR = PFN_vkReleaseSwapchainImagesEXT;

#define VK_MODULE(name) extern PFN_##name name;
#define VK_INSTANCE(name, req) extern PFN_##name name;
#define VK_DEVICE(name, req) extern PFN_##name name;
#include "VKEntryPoints.inl"
#undef VK_MODULE
#undef VK_INSTANCE
#undef VK_DEVICE

inline constexpr unsigned kEntryPointCount = 185;

// Opens libvulkan.so.1 (else libvulkan.so) and fills the module group.
bool LoadVulkanLibrary(Error* error);
bool BindInstanceFunctions(VkInstance instance);
bool BindDeviceFunctions(VkDevice device);
void ClearFunctionTable();
void ReleaseVulkanLibrary();
bool IsVulkanLibraryLoaded();

// The table as name and slot, for checks over all entries.
struct EntryPointInfo {
    const char* name;
    void** slot;
    unsigned char group; // 0 module, 1 instance, 2 device
    bool required;
};
const EntryPointInfo* EntryPoints();

// The library names tried, in order; tests point them at stand-in libraries.
void SetLibraryNamesForTesting(const char* first, const char* second);

} // namespace Vulkan
