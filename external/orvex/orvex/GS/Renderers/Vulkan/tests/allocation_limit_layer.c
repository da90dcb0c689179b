/* A Vulkan layer for the device tests: it reports maxMemoryAllocationCount
   as 4,096, as many GPUs do, and refuses a device-memory allocation past
   that count with VK_ERROR_TOO_MANY_OBJECTS, as such a driver may, so that
   lavapipe behaves like a device with that limit. One instance and one device
   at a time, as the tests make them. */

#include <stdint.h>
#include <string.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#define LIMIT 4096u

#define EXPORT __attribute__((visibility("default")))

static PFN_vkGetInstanceProcAddr nextInstanceProcAddr;
static PFN_vkGetDeviceProcAddr nextDeviceProcAddr;
static PFN_vkDestroyInstance nextDestroyInstance;
static PFN_vkGetPhysicalDeviceProperties nextProperties;
static PFN_vkGetPhysicalDeviceProperties2 nextProperties2;
static PFN_vkGetPhysicalDeviceProperties2 nextProperties2KHR;
static PFN_vkDestroyDevice nextDestroyDevice;
static PFN_vkAllocateMemory nextAllocateMemory;
static PFN_vkFreeMemory nextFreeMemory;

static uint32_t liveCount;
static uint32_t peakCount;
static uint32_t refusedCount;

/* For the tests, found with dlsym. */
EXPORT uint32_t vxAllocationLimitLive(void) {
    return liveCount;
}
EXPORT uint32_t vxAllocationLimitPeak(void) {
    return peakCount;
}
EXPORT uint32_t vxAllocationLimitRefused(void) {
    return refusedCount;
}
EXPORT void vxAllocationLimitResetPeak(void) {
    peakCount = liveCount;
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties(VkPhysicalDevice gpu,
                                                        VkPhysicalDeviceProperties* props) {
    nextProperties(gpu, props);
    props->limits.maxMemoryAllocationCount = LIMIT;
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties2(VkPhysicalDevice gpu,
                                                         VkPhysicalDeviceProperties2* props) {
    nextProperties2(gpu, props);
    props->properties.limits.maxMemoryAllocationCount = LIMIT;
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties2KHR(VkPhysicalDevice gpu,
                                                            VkPhysicalDeviceProperties2* props) {
    nextProperties2KHR(gpu, props);
    props->properties.limits.maxMemoryAllocationCount = LIMIT;
}

static VkResult VKAPI_CALL layerAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks* callbacks,
                                               VkDeviceMemory* memory) {
    if (liveCount >= LIMIT) {
        ++refusedCount;
        return VK_ERROR_TOO_MANY_OBJECTS;
    }
    VkResult res = nextAllocateMemory(device, info, callbacks, memory);
    if (res == VK_SUCCESS && ++liveCount > peakCount)
        peakCount = liveCount;
    return res;
}

static void VKAPI_CALL layerFreeMemory(VkDevice device, VkDeviceMemory memory,
                                       const VkAllocationCallbacks* callbacks) {
    if (memory != VK_NULL_HANDLE && liveCount > 0)
        --liveCount;
    nextFreeMemory(device, memory, callbacks);
}

static PFN_vkVoidFunction VKAPI_CALL layerGetDeviceProcAddr(VkDevice device, const char* name);

static void VKAPI_CALL layerDestroyDevice(VkDevice device, const VkAllocationCallbacks* callbacks) {
    nextDestroyDevice(device, callbacks);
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
    VkResult res = create(gpu, info, callbacks, device);
    if (res != VK_SUCCESS)
        return res;
    nextDeviceProcAddr = gdpa;
    nextDestroyDevice = (PFN_vkDestroyDevice)gdpa(*device, "vkDestroyDevice");
    nextAllocateMemory = (PFN_vkAllocateMemory)gdpa(*device, "vkAllocateMemory");
    nextFreeMemory = (PFN_vkFreeMemory)gdpa(*device, "vkFreeMemory");
    liveCount = 0;
    peakCount = 0;
    return VK_SUCCESS;
}

static void VKAPI_CALL layerDestroyInstance(VkInstance instance,
                                            const VkAllocationCallbacks* callbacks) {
    nextDestroyInstance(instance, callbacks);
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
    VkResult res = create(info, callbacks, instance);
    if (res != VK_SUCCESS)
        return res;
    nextInstanceProcAddr = gipa;
    nextDestroyInstance = (PFN_vkDestroyInstance)gipa(*instance, "vkDestroyInstance");
    nextProperties =
        (PFN_vkGetPhysicalDeviceProperties)gipa(*instance, "vkGetPhysicalDeviceProperties");
    nextProperties2 =
        (PFN_vkGetPhysicalDeviceProperties2)gipa(*instance, "vkGetPhysicalDeviceProperties2");
    nextProperties2KHR =
        (PFN_vkGetPhysicalDeviceProperties2)gipa(*instance, "vkGetPhysicalDeviceProperties2KHR");
    return VK_SUCCESS;
}

static PFN_vkVoidFunction VKAPI_CALL layerGetDeviceProcAddr(VkDevice device, const char* name) {
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)layerGetDeviceProcAddr;
    if (!strcmp(name, "vkDestroyDevice"))
        return (PFN_vkVoidFunction)layerDestroyDevice;
    if (!strcmp(name, "vkAllocateMemory"))
        return (PFN_vkVoidFunction)layerAllocateMemory;
    if (!strcmp(name, "vkFreeMemory"))
        return (PFN_vkVoidFunction)layerFreeMemory;
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : NULL;
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vxAllocationLimitGetInstanceProcAddr(VkInstance instance,
                                                                          const char* name) {
    if (!strcmp(name, "vkGetInstanceProcAddr"))
        return (PFN_vkVoidFunction)vxAllocationLimitGetInstanceProcAddr;
    if (!strcmp(name, "vkCreateInstance"))
        return (PFN_vkVoidFunction)layerCreateInstance;
    if (!strcmp(name, "vkDestroyInstance"))
        return (PFN_vkVoidFunction)layerDestroyInstance;
    if (!strcmp(name, "vkCreateDevice"))
        return (PFN_vkVoidFunction)layerCreateDevice;
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)layerGetDeviceProcAddr;
    if (!strcmp(name, "vkDestroyDevice"))
        return (PFN_vkVoidFunction)layerDestroyDevice;
    if (!strcmp(name, "vkAllocateMemory"))
        return (PFN_vkVoidFunction)layerAllocateMemory;
    if (!strcmp(name, "vkFreeMemory"))
        return (PFN_vkVoidFunction)layerFreeMemory;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties2"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties2;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties2KHR"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties2KHR;
    return nextInstanceProcAddr ? nextInstanceProcAddr(instance, name) : NULL;
}

EXPORT PFN_vkVoidFunction VKAPI_CALL vxAllocationLimitGetDeviceProcAddr(VkDevice device,
                                                                        const char* name) {
    return layerGetDeviceProcAddr(device, name);
}
