/* A Vulkan layer for the windowed device tests: on request it reports the
   next present as out of date, as a driver does whose window changed in a
   way its swap chain can no longer follow. The present itself goes through
   unchanged, so the image and its semaphore are used as the driver used
   them. Everything else passes straight through. One instance and one
   device at a time, as the tests make them. */

#include <stdint.h>
#include <string.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#define EXPORT __attribute__((visibility("default")))

static PFN_vkGetInstanceProcAddr nextInstanceProcAddr;
static PFN_vkGetDeviceProcAddr nextDeviceProcAddr;
static PFN_vkQueuePresentKHR nextQueuePresent;

static uint32_t outOfDateLeft;
static uint32_t outOfDateGiven;

/* For the tests, found with dlsym. */
EXPORT void vxPresentResultOutOfDateNext(void) {
    ++outOfDateLeft;
}
EXPORT uint32_t vxPresentResultOutOfDateGiven(void) {
    return outOfDateGiven;
}

static VkResult VKAPI_CALL layerQueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    const VkResult res = nextQueuePresent(queue, info);
    if (outOfDateLeft == 0 || (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR))
        return res;
    --outOfDateLeft;
    ++outOfDateGiven;
    return VK_ERROR_OUT_OF_DATE_KHR;
}

static VkResult VKAPI_CALL layerCreateInstance(const VkInstanceCreateInfo* info,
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
    if (res == VK_SUCCESS)
        nextInstanceProcAddr = gipa;
    return res;
}

static VkResult VKAPI_CALL layerCreateDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info,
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
    nextQueuePresent = (PFN_vkQueuePresentKHR)gdpa(*device, "vkQueuePresentKHR");
    outOfDateLeft = 0;
    return VK_SUCCESS;
}

static PFN_vkVoidFunction VKAPI_CALL layerGetDeviceProcAddr(VkDevice device, const char* name) {
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)layerGetDeviceProcAddr;
    if (!strcmp(name, "vkQueuePresentKHR") && nextQueuePresent)
        return (PFN_vkVoidFunction)layerQueuePresent;
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : NULL;
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vxPresentResultGetInstanceProcAddr(VkInstance instance,
                                                                        const char* name) {
    if (!strcmp(name, "vkGetInstanceProcAddr"))
        return (PFN_vkVoidFunction)vxPresentResultGetInstanceProcAddr;
    if (!strcmp(name, "vkCreateInstance"))
        return (PFN_vkVoidFunction)layerCreateInstance;
    if (!strcmp(name, "vkCreateDevice"))
        return (PFN_vkVoidFunction)layerCreateDevice;
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)layerGetDeviceProcAddr;
    return nextInstanceProcAddr ? nextInstanceProcAddr(instance, name) : NULL;
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vxPresentResultGetDeviceProcAddr(VkDevice device,
                                                                      const char* name) {
    return layerGetDeviceProcAddr(device, name);
}
