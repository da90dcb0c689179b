/* The part every test layer shares: walking the loader's link chain when
   the instance and the device are made, and answering proc-address queries
   for what the layer does not take over by asking the next layer down. One
   instance and one device at a time, as the tests make them.

   The layer that includes this defines the four functions declared below:
   what it fetches from the next layer once the instance or the device is
   made, and which functions it takes over (NULL for those it passes on).
   TEST_LAYER_ENTRY_POINTS names its two exported entry points, those its
   manifest gives the loader. */

#ifndef VX_TEST_LAYER_CHAIN_H
#define VX_TEST_LAYER_CHAIN_H

#include <string.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#define EXPORT __attribute__((visibility("default")))

static PFN_vkGetInstanceProcAddr nextInstanceProcAddr;
static PFN_vkGetDeviceProcAddr nextDeviceProcAddr;

static void layerInstanceMade(VkInstance instance);
static void layerDeviceMade(VkDevice device);
static PFN_vkVoidFunction layerInstanceProc(const char* name);
static PFN_vkVoidFunction layerDeviceProc(const char* name);

static VkResult VKAPI_CALL chainCreateInstance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks* callbacks,
                                               VkInstance* instance) {
    VkLayerInstanceCreateInfo* chain = (VkLayerInstanceCreateInfo*)info->pNext;
    while (chain && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                      chain->function == VK_LAYER_LINK_INFO))
        chain = (VkLayerInstanceCreateInfo*)chain->pNext;
    if (!chain)
        return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    PFN_vkCreateInstance create = (PFN_vkCreateInstance)gipa(VK_NULL_HANDLE, "vkCreateInstance");
    const VkResult res = create(info, callbacks, instance);
    if (res != VK_SUCCESS)
        return res;
    nextInstanceProcAddr = gipa;
    layerInstanceMade(*instance);
    return VK_SUCCESS;
}

static VkResult VKAPI_CALL chainCreateDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks* callbacks,
                                             VkDevice* device) {
    VkLayerDeviceCreateInfo* chain = (VkLayerDeviceCreateInfo*)info->pNext;
    while (chain && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                      chain->function == VK_LAYER_LINK_INFO))
        chain = (VkLayerDeviceCreateInfo*)chain->pNext;
    if (!chain)
        return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr gdpa = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    PFN_vkCreateDevice create = (PFN_vkCreateDevice)gipa(VK_NULL_HANDLE, "vkCreateDevice");
    const VkResult res = create(gpu, info, callbacks, device);
    if (res != VK_SUCCESS)
        return res;
    nextDeviceProcAddr = gdpa;
    layerDeviceMade(*device);
    return VK_SUCCESS;
}

static PFN_vkVoidFunction VKAPI_CALL chainGetDeviceProcAddr(VkDevice device, const char* name) {
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)chainGetDeviceProcAddr;
    const PFN_vkVoidFunction own = layerDeviceProc(name);
    if (own)
        return own;
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : NULL;
}

static PFN_vkVoidFunction VKAPI_CALL chainGetInstanceProcAddr(VkInstance instance,
                                                              const char* name) {
    if (!strcmp(name, "vkGetInstanceProcAddr"))
        return (PFN_vkVoidFunction)chainGetInstanceProcAddr;
    if (!strcmp(name, "vkCreateInstance"))
        return (PFN_vkVoidFunction)chainCreateInstance;
    if (!strcmp(name, "vkCreateDevice"))
        return (PFN_vkVoidFunction)chainCreateDevice;
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)chainGetDeviceProcAddr;
    const PFN_vkVoidFunction own = layerInstanceProc(name);
    if (own)
        return own;
    return nextInstanceProcAddr ? nextInstanceProcAddr(instance, name) : NULL;
}

#define TEST_LAYER_ENTRY_POINTS(getInstanceProcAddr, getDeviceProcAddr)                            \
    EXPORT PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance,                  \
                                                             const char* name) {                   \
        return chainGetInstanceProcAddr(instance, name);                                           \
    }                                                                                              \
    EXPORT PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name) {    \
        return chainGetDeviceProcAddr(device, name);                                               \
    }

#endif
