/* A Vulkan layer for the device tests: it reports maxMemoryAllocationCount
   as 4,096, as many GPUs do, and refuses a device-memory allocation past
   that count with VK_ERROR_TOO_MANY_OBJECTS, as such a driver may, so that
   lavapipe behaves like a device with that limit. With
   VX_LAYER_NONCOHERENT_ATOM set to a power of two it also reports, ahead of
   the driver's memory types, a copy of each that is not host-coherent (the
   driver's own stay, since every device has a coherent host-visible type),
   with that nonCoherentAtomSize, and
   counts the flushed and invalidated ranges that break the rules for such
   memory (offset a multiple of the atom; size a multiple of it, or reaching
   the end of the memory, or VK_WHOLE_SIZE). One instance and one device at
   a time, as the tests make them. */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "test_layer_chain.h"

/* Sits between the loader and the driver and changes what the tests see of device memory. The
   shared chain code calls layerInstanceMade and layerDeviceMade to fetch the next layer's
   functions, then asks the two lookup functions at the end which names are answered here. Most
   wrappers call the next layer first and then edit its answer; allocation and range checks act
   before the call. The memory properties must be queried before the first allocation, because that
   query records the type count by which type masks are widened and type indices mapped back. */
#define LIMIT 4096u

/* The next layer's functions, instance ones filled by layerInstanceMade and device ones by
   layerDeviceMade. The instance queries keep the core and KHR entries apart, so that each wrapper
   forwards to the name the caller asked for. */
static PFN_vkDestroyInstance nextDestroyInstance;
static PFN_vkGetPhysicalDeviceProperties nextProperties;
static PFN_vkGetPhysicalDeviceProperties2 nextProperties2;
static PFN_vkGetPhysicalDeviceProperties2 nextProperties2KHR;
static PFN_vkDestroyDevice nextDestroyDevice;
static PFN_vkAllocateMemory nextAllocateMemory;
static PFN_vkFreeMemory nextFreeMemory;

static PFN_vkGetPhysicalDeviceMemoryProperties nextMemoryProperties;
static PFN_vkGetPhysicalDeviceMemoryProperties2 nextMemoryProperties2;
static PFN_vkGetPhysicalDeviceMemoryProperties2 nextMemoryProperties2KHR;
static PFN_vkFlushMappedMemoryRanges nextFlush;
static PFN_vkGetBufferMemoryRequirements nextBufferRequirements;
static PFN_vkGetImageMemoryRequirements nextImageRequirements;
static PFN_vkGetBufferMemoryRequirements2 nextBufferRequirements2;
static PFN_vkGetImageMemoryRequirements2 nextImageRequirements2;
static PFN_vkInvalidateMappedMemoryRanges nextInvalidate;

/* Sizes of the live memory objects, for the range checks. */
struct MemorySize {
    VkDeviceMemory memory;
    VkDeviceSize size;
};
/* A null handle marks a free slot. There are as many slots as allocations the layer lets live at
   once. */
static struct MemorySize memorySizes[LIMIT];

/* These two and refusedCount are not cleared when a device is made, so they add up over all
   devices of the process; a test that wants one device's share must compare two readings. */
static uint32_t rangeCount;
static uint32_t rangeFaults;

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
    /* Falls back to the live count and not to zero, since memory still held is part of any later
       peak: with 10 live and a peak of 50, the peak becomes 10. */
    peakCount = liveCount;
}
EXPORT uint32_t vxAllocationLimitRanges(void) {
    return rangeCount;
}
EXPORT uint32_t vxAllocationLimitRangeFaults(void) {
    return rangeFaults;
}

/* Zero means the non-coherent mode is off: the variable is unset, empty or does not start with a
   number. It is read afresh on every call, so it must keep its value from the memory property
   query until the device is gone, or type indices would no longer match the types reported. */
static VkDeviceSize nonCoherentAtom(void) {
    const char* text = getenv("VX_LAYER_NONCOHERENT_ATOM");
    return text && *text ? (VkDeviceSize)strtoull(text, NULL, 10) : 0;
}

/* The driver's own number of memory types, zero until the memory properties have been queried with
   the mode on. */
static uint32_t realTypeCount;

/* Turns the driver's n types into 2n: 0 to n-1 lose the coherent flag and n to 2n-1 are the
   driver's own. A caller that takes the first type that fits thus lands on a non-coherent one
   unless it asks for coherence. Type i and type n+i keep the same heap. */
static void stripCoherence(VkPhysicalDeviceMemoryProperties* props) {
    if (nonCoherentAtom() == 0)
        return;
    const uint32_t n = props->memoryTypeCount;
    /* Stored before the size check, so that typesDoubled can repeat the check and reach the same
       answer. With 17 types, 34 would not fit in the 32 entries Vulkan allows, and both leave the
       types as they are. */
    realTypeCount = n;
    if (2 * n > VK_MAX_MEMORY_TYPES)
        return;
    for (uint32_t i = 0; i < n; ++i) {
        /* The copy must come before the flag is cleared, or the upper half would lose coherence
           too. */
        props->memoryTypes[n + i] = props->memoryTypes[i];
        props->memoryTypes[i].propertyFlags &=
            ~(VkMemoryPropertyFlags)VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    props->memoryTypeCount = 2 * n;
}

/* Must stay the same condition as in stripCoherence: masks and indices may be translated only if
   the caller was shown the doubled list. */
static int typesDoubled(void) {
    return nonCoherentAtom() != 0 && realTypeCount != 0 && 2 * realTypeCount <= VK_MAX_MEMORY_TYPES;
}

/* Allows both versions of every type the driver allows. With 3 real types, the mask 101 in binary
   becomes 101101. Without this the caller would see the coherent types at the upper indices as
   unusable for any buffer or image. */
static void doubleTypeBits(VkMemoryRequirements* req) {
    if (typesDoubled())
        req->memoryTypeBits |= req->memoryTypeBits << realTypeCount;
}

static void VKAPI_CALL layerGetBufferMemoryRequirements(VkDevice device, VkBuffer buffer,
                                                        VkMemoryRequirements* req) {
    nextBufferRequirements(device, buffer, req);
    doubleTypeBits(req);
}

static void VKAPI_CALL layerGetImageMemoryRequirements(VkDevice device, VkImage image,
                                                       VkMemoryRequirements* req) {
    nextImageRequirements(device, image, req);
    doubleTypeBits(req);
}

static void VKAPI_CALL layerGetBufferMemoryRequirements2(
    VkDevice device, const VkBufferMemoryRequirementsInfo2* info, VkMemoryRequirements2* req) {
    nextBufferRequirements2(device, info, req);
    doubleTypeBits(&req->memoryRequirements);
}

static void VKAPI_CALL layerGetImageMemoryRequirements2(VkDevice device,
                                                        const VkImageMemoryRequirementsInfo2* info,
                                                        VkMemoryRequirements2* req) {
    nextImageRequirements2(device, info, req);
    doubleTypeBits(&req->memoryRequirements);
}

static void VKAPI_CALL layerGetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* props) {
    nextMemoryProperties(gpu, props);
    stripCoherence(props);
}

static void VKAPI_CALL layerGetPhysicalDeviceMemoryProperties2(
    VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties2* props) {
    nextMemoryProperties2(gpu, props);
    stripCoherence(&props->memoryProperties);
}

static void VKAPI_CALL layerGetPhysicalDeviceMemoryProperties2KHR(
    VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties2* props) {
    nextMemoryProperties2KHR(gpu, props);
    stripCoherence(&props->memoryProperties);
}

/* Counts every range, but judges it only when an atom size is set. Faults are only recorded; the
   callers pass the ranges on unchanged either way. */
static void checkRanges(uint32_t count, const VkMappedMemoryRange* ranges) {
    const VkDeviceSize atom = nonCoherentAtom();
    for (uint32_t r = 0; r < count; ++r) {
        ++rangeCount;
        if (atom == 0)
            continue;
        /* Stays zero for memory not in the table, which makes the offset test below fail and so
           counts the range as a fault. */
        VkDeviceSize size = 0;
        for (uint32_t i = 0; i < LIMIT; ++i)
            if (memorySizes[i].memory == ranges[r].memory)
                size = memorySizes[i].size;
        const VkDeviceSize offset = ranges[r].offset;
        const VkDeviceSize length = ranges[r].size;
        /* The offset must be below the size before the length is looked at, as size - offset would
           wrap otherwise. With an atom of 64 and 1000 bytes of memory, offset 960 with length 40
           passes because it ends at 1000, while length 32 ends at 992 and is a fault. */
        int ok = offset % atom == 0 && offset < size;
        if (length != VK_WHOLE_SIZE)
            ok = ok && length > 0 && length <= size - offset &&
                 (length % atom == 0 || offset + length == size);
        rangeFaults += !ok;
    }
}

static VkResult VKAPI_CALL layerFlush(VkDevice device, uint32_t count,
                                      const VkMappedMemoryRange* ranges) {
    checkRanges(count, ranges);
    return nextFlush(device, count, ranges);
}

static VkResult VKAPI_CALL layerInvalidate(VkDevice device, uint32_t count,
                                           const VkMappedMemoryRange* ranges) {
    checkRanges(count, ranges);
    return nextInvalidate(device, count, ranges);
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties(VkPhysicalDevice gpu,
                                                        VkPhysicalDeviceProperties* props) {
    /* The driver fills the whole structure, so the limits can only be replaced after this call.
       The two wrappers below follow the same order. */
    nextProperties(gpu, props);
    props->limits.maxMemoryAllocationCount = LIMIT;
    if (nonCoherentAtom() != 0)
        props->limits.nonCoherentAtomSize = nonCoherentAtom();
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties2(VkPhysicalDevice gpu,
                                                         VkPhysicalDeviceProperties2* props) {
    nextProperties2(gpu, props);
    props->properties.limits.maxMemoryAllocationCount = LIMIT;
    if (nonCoherentAtom() != 0)
        props->properties.limits.nonCoherentAtomSize = nonCoherentAtom();
}

static void VKAPI_CALL layerGetPhysicalDeviceProperties2KHR(VkPhysicalDevice gpu,
                                                            VkPhysicalDeviceProperties2* props) {
    nextProperties2KHR(gpu, props);
    props->properties.limits.maxMemoryAllocationCount = LIMIT;
    if (nonCoherentAtom() != 0)
        props->properties.limits.nonCoherentAtomSize = nonCoherentAtom();
}

static VkResult VKAPI_CALL layerAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks* callbacks,
                                               VkDeviceMemory* memory) {
    /* With 4,096 live the next request is refused here, without reaching the driver and without
       writing the caller's handle. */
    if (liveCount >= LIMIT) {
        ++refusedCount;
        return VK_ERROR_TOO_MANY_OBJECTS;
    }
    /* The caller's structure is const, so the type index is changed in a copy. Both halves map
       back to the driver's types: with 3 real types, index 1 stays 1 and index 4 becomes 1. An
       index past the doubled list goes through unchanged. */
    VkMemoryAllocateInfo real = *info;
    if (typesDoubled() && real.memoryTypeIndex < realTypeCount * 2)
        real.memoryTypeIndex %= realTypeCount;
    VkResult res = nextAllocateMemory(device, &real, callbacks, memory);
    /* An allocation the driver refuses takes no slot and changes no counter. */
    if (res != VK_SUCCESS)
        return res;
    for (uint32_t i = 0; i < LIMIT; ++i)
        if (memorySizes[i].memory == VK_NULL_HANDLE) {
            memorySizes[i].memory = *memory;
            memorySizes[i].size = info->allocationSize;
            break;
        }
    if (++liveCount > peakCount)
        peakCount = liveCount;
    return res;
}

static void VKAPI_CALL layerFreeMemory(VkDevice device, VkDeviceMemory memory,
                                       const VkAllocationCallbacks* callbacks) {
    /* Freeing a null handle is valid and must not lower the count. The test against zero keeps the
       unsigned counter from wrapping to a huge value, after which every allocation would be
       refused. */
    if (memory != VK_NULL_HANDLE && liveCount > 0)
        --liveCount;
    /* The slot is released before the driver frees the memory, because the driver may then give
       the same handle value to a new allocation. The old size can stay, as slots are found by
       handle. */
    for (uint32_t i = 0; memory != VK_NULL_HANDLE && i < LIMIT; ++i)
        if (memorySizes[i].memory == memory)
            memorySizes[i].memory = VK_NULL_HANDLE;
    nextFreeMemory(device, memory, callbacks);
}

static void VKAPI_CALL layerDestroyDevice(VkDevice device, const VkAllocationCallbacks* callbacks) {
    /* The counters are left alone, so what a device failed to free still shows in the live count
       until the next device is made. */
    nextDestroyDevice(device, callbacks);
}

/* Called by the chain once device creation has succeeded and nextDeviceProcAddr is set. A new
   device wrapper needs its pointer fetched here and its name added to layerDeviceProc. */
static void layerDeviceMade(VkDevice device) {
    const PFN_vkGetDeviceProcAddr gdpa = nextDeviceProcAddr;
    nextDestroyDevice = (PFN_vkDestroyDevice)gdpa(device, "vkDestroyDevice");
    nextAllocateMemory = (PFN_vkAllocateMemory)gdpa(device, "vkAllocateMemory");
    nextFreeMemory = (PFN_vkFreeMemory)gdpa(device, "vkFreeMemory");
    nextFlush = (PFN_vkFlushMappedMemoryRanges)gdpa(device, "vkFlushMappedMemoryRanges");
    nextInvalidate =
        (PFN_vkInvalidateMappedMemoryRanges)gdpa(device, "vkInvalidateMappedMemoryRanges");
    nextBufferRequirements =
        (PFN_vkGetBufferMemoryRequirements)gdpa(device, "vkGetBufferMemoryRequirements");
    nextImageRequirements =
        (PFN_vkGetImageMemoryRequirements)gdpa(device, "vkGetImageMemoryRequirements");
    nextBufferRequirements2 =
        (PFN_vkGetBufferMemoryRequirements2)gdpa(device, "vkGetBufferMemoryRequirements2");
    nextImageRequirements2 =
        (PFN_vkGetImageMemoryRequirements2)gdpa(device, "vkGetImageMemoryRequirements2");
    /* Each device starts with its own full allowance, as the limit belongs to the device. */
    liveCount = 0;
    peakCount = 0;
}

static void VKAPI_CALL layerDestroyInstance(VkInstance instance,
                                            const VkAllocationCallbacks* callbacks) {
    nextDestroyInstance(instance, callbacks);
}

/* Called once instance creation has succeeded. These functions take a physical device and not a
   device, so they are fetched through the instance. */
static void layerInstanceMade(VkInstance instance) {
    const PFN_vkGetInstanceProcAddr gipa = nextInstanceProcAddr;
    nextDestroyInstance = (PFN_vkDestroyInstance)gipa(instance, "vkDestroyInstance");
    nextProperties =
        (PFN_vkGetPhysicalDeviceProperties)gipa(instance, "vkGetPhysicalDeviceProperties");
    nextProperties2 =
        (PFN_vkGetPhysicalDeviceProperties2)gipa(instance, "vkGetPhysicalDeviceProperties2");
    nextProperties2KHR =
        (PFN_vkGetPhysicalDeviceProperties2)gipa(instance, "vkGetPhysicalDeviceProperties2KHR");
    nextMemoryProperties = (PFN_vkGetPhysicalDeviceMemoryProperties)gipa(
        instance, "vkGetPhysicalDeviceMemoryProperties");
    nextMemoryProperties2 = (PFN_vkGetPhysicalDeviceMemoryProperties2)gipa(
        instance, "vkGetPhysicalDeviceMemoryProperties2");
    nextMemoryProperties2KHR = (PFN_vkGetPhysicalDeviceMemoryProperties2)gipa(
        instance, "vkGetPhysicalDeviceMemoryProperties2KHR");
}

/* NULL tells the chain to ask the next layer, so a name left out here bypasses its wrapper without
   any error. */
static PFN_vkVoidFunction layerDeviceProc(const char* name) {
    if (!strcmp(name, "vkDestroyDevice"))
        return (PFN_vkVoidFunction)layerDestroyDevice;
    if (!strcmp(name, "vkAllocateMemory"))
        return (PFN_vkVoidFunction)layerAllocateMemory;
    if (!strcmp(name, "vkFreeMemory"))
        return (PFN_vkVoidFunction)layerFreeMemory;
    if (!strcmp(name, "vkFlushMappedMemoryRanges"))
        return (PFN_vkVoidFunction)layerFlush;
    if (!strcmp(name, "vkGetBufferMemoryRequirements"))
        return (PFN_vkVoidFunction)layerGetBufferMemoryRequirements;
    if (!strcmp(name, "vkGetImageMemoryRequirements"))
        return (PFN_vkVoidFunction)layerGetImageMemoryRequirements;
    /* The core and KHR names have the same signature and meaning, so one wrapper answers both. */
    if (!strcmp(name, "vkGetBufferMemoryRequirements2") ||
        !strcmp(name, "vkGetBufferMemoryRequirements2KHR"))
        return (PFN_vkVoidFunction)layerGetBufferMemoryRequirements2;
    if (!strcmp(name, "vkGetImageMemoryRequirements2") ||
        !strcmp(name, "vkGetImageMemoryRequirements2KHR"))
        return (PFN_vkVoidFunction)layerGetImageMemoryRequirements2;
    if (!strcmp(name, "vkInvalidateMappedMemoryRanges"))
        return (PFN_vkVoidFunction)layerInvalidate;
    return NULL;
}

/* The device's functions are also answered here, as the loader may ask
   the instance for them. */
static PFN_vkVoidFunction layerInstanceProc(const char* name) {
    if (!strcmp(name, "vkDestroyInstance"))
        return (PFN_vkVoidFunction)layerDestroyInstance;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties2"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties2;
    if (!strcmp(name, "vkGetPhysicalDeviceProperties2KHR"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceProperties2KHR;
    if (!strcmp(name, "vkGetPhysicalDeviceMemoryProperties"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceMemoryProperties;
    if (!strcmp(name, "vkGetPhysicalDeviceMemoryProperties2"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceMemoryProperties2;
    if (!strcmp(name, "vkGetPhysicalDeviceMemoryProperties2KHR"))
        return (PFN_vkVoidFunction)layerGetPhysicalDeviceMemoryProperties2KHR;
    /* Ends in NULL for names neither lookup knows, which sends the query on down the chain. */
    return layerDeviceProc(name);
}

/* Defines the two exported functions. They pass queries to the chain code, which answers instance
   and device creation itself and consults the lookups above before the next layer. */
TEST_LAYER_ENTRY_POINTS(vxAllocationLimitGetInstanceProcAddr, vxAllocationLimitGetDeviceProcAddr)
