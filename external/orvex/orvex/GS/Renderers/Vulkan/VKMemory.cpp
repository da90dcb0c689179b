#include "VKMemory.h"

#include <algorithm>
#include <bit>

struct VmaAllocator_T {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    VkDeviceSize heapLimit[VK_MAX_MEMORY_HEAPS];
    VkDeviceSize atom = 1;
    std::uint32_t live = 0;
    std::uint32_t frame = 0;
};

struct VmaAllocation_T {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    std::uint32_t type = 0;
};

using namespace Vulkan;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator) {
    auto* a = new VmaAllocator_T;
    a->device = info->device;
    vkGetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->memory);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(info->physicalDevice, &props);
    a->atom = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
    for (std::uint32_t i = 0; i < VK_MAX_MEMORY_HEAPS; ++i)
        a->heapLimit[i] = info->pHeapSizeLimit && i < a->memory.memoryHeapCount
                              ? info->pHeapSizeLimit[i]
                              : VK_WHOLE_SIZE;
    *allocator = a;
    return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) {
    delete allocator;
}

void vmaSetCurrentFrameIndex(VmaAllocator allocator, std::uint32_t frameIndex) {
    if (allocator)
        allocator->frame = frameIndex;
}

namespace {

void usageFlags(VmaMemoryUsage usage, VkMemoryPropertyFlags& required,
                VkMemoryPropertyFlags& preferred) {
    switch (usage) {
    case VMA_MEMORY_USAGE_GPU_ONLY:
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case VMA_MEMORY_USAGE_CPU_ONLY:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case VMA_MEMORY_USAGE_CPU_TO_GPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case VMA_MEMORY_USAGE_GPU_TO_CPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    default:
        break;
    }
}

// The type with every required bit and the most preferred ones; -1 if none.
int chooseType(VmaAllocator a, std::uint32_t typeBits, const VmaAllocationCreateInfo& info) {
    VkMemoryPropertyFlags required = info.requiredFlags;
    VkMemoryPropertyFlags preferred = info.preferredFlags;
    usageFlags(info.usage, required, preferred);
    int best = -1;
    int bestScore = -1;
    for (std::uint32_t i = 0; i < a->memory.memoryTypeCount; ++i) {
        if (!(typeBits & (1u << i)))
            continue;
        const VkMemoryType& t = a->memory.memoryTypes[i];
        if ((t.propertyFlags & required) != required || a->heapLimit[t.heapIndex] == 0)
            continue;
        const int score = std::popcount(t.propertyFlags & preferred);
        if (score > bestScore) {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

VkResult allocate(VmaAllocator a, const VkMemoryRequirements& req,
                  const VmaAllocationCreateInfo& info, VmaAllocation* out) {
    const int type = chooseType(a, req.memoryTypeBits, info);
    if (type < 0)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult res = vkAllocateMemory(a->device, &ai, nullptr, &memory);
    if (res != VK_SUCCESS)
        return res;
    auto* alloc = new VmaAllocation_T;
    alloc->memory = memory;
    alloc->size = req.size;
    alloc->type = ai.memoryTypeIndex;
    if (a->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        res = vkMapMemory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &alloc->mapped);
        if (res != VK_SUCCESS) {
            vkFreeMemory(a->device, memory, nullptr);
            delete alloc;
            return res;
        }
    }
    ++a->live;
    *out = alloc;
    return VK_SUCCESS;
}

void release(VmaAllocator a, VmaAllocation alloc) {
    if (!alloc)
        return;
    if (alloc->mapped)
        vkUnmapMemory(a->device, alloc->memory);
    vkFreeMemory(a->device, alloc->memory, nullptr);
    delete alloc;
    --a->live;
}

void fillInfo(VmaAllocation alloc, VmaAllocationInfo* info) {
    if (!info)
        return;
    info->memoryType = alloc->type;
    info->deviceMemory = alloc->memory;
    info->offset = 0;
    info->size = alloc->size;
    info->pMappedData = alloc->mapped;
}

VkMappedMemoryRange atomRange(VmaAllocator a, VmaAllocation alloc, VkDeviceSize offset,
                              VkDeviceSize size) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = alloc->memory;
    const VkDeviceSize start = offset / a->atom * a->atom;
    const VkDeviceSize end = size == VK_WHOLE_SIZE ? alloc->size : offset + size;
    range.offset = start;
    if (end >= alloc->size)
        range.size = VK_WHOLE_SIZE;
    else
        range.size = std::min((end - start + a->atom - 1) / a->atom * a->atom,
                              alloc->size - start);
    return range;
}

} // namespace

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocInfo, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* info) {
    VkBuffer b = VK_NULL_HANDLE;
    VkResult res = vkCreateBuffer(allocator->device, bufferInfo, nullptr, &b);
    if (res != VK_SUCCESS)
        return res;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(allocator->device, b, &req);
    VmaAllocation alloc = nullptr;
    res = allocate(allocator, req, *allocInfo, &alloc);
    if (res == VK_SUCCESS) {
        res = vkBindBufferMemory(allocator->device, b, alloc->memory, 0);
        if (res != VK_SUCCESS)
            release(allocator, alloc);
    }
    if (res != VK_SUCCESS) {
        vkDestroyBuffer(allocator->device, b, nullptr);
        return res;
    }
    fillInfo(alloc, info);
    *buffer = b;
    *allocation = alloc;
    return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer)
        vkDestroyBuffer(allocator->device, buffer, nullptr);
    release(allocator, allocation);
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* allocInfo, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* info) {
    VkImage img = VK_NULL_HANDLE;
    VkResult res = vkCreateImage(allocator->device, imageInfo, nullptr, &img);
    if (res != VK_SUCCESS)
        return res;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(allocator->device, img, &req);
    VmaAllocation alloc = nullptr;
    res = allocate(allocator, req, *allocInfo, &alloc);
    if (res == VK_SUCCESS) {
        res = vkBindImageMemory(allocator->device, img, alloc->memory, 0);
        if (res != VK_SUCCESS)
            release(allocator, alloc);
    }
    if (res != VK_SUCCESS) {
        vkDestroyImage(allocator->device, img, nullptr);
        return res;
    }
    fillInfo(alloc, info);
    *image = img;
    *allocation = alloc;
    return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (image)
        vkDestroyImage(allocator->device, image, nullptr);
    release(allocator, allocation);
}

VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    if (!allocation->mapped || size == 0)
        return VK_SUCCESS;
    const VkMappedMemoryRange range = atomRange(allocator, allocation, offset, size);
    return vkFlushMappedMemoryRanges(allocator->device, 1, &range);
}

VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size) {
    if (!allocation->mapped || size == 0)
        return VK_SUCCESS;
    const VkMappedMemoryRange range = atomRange(allocator, allocation, offset, size);
    return vkInvalidateMappedMemoryRanges(allocator->device, 1, &range);
}

std::uint32_t vmaLiveAllocationCount(VmaAllocator allocator) {
    return allocator ? allocator->live : 0;
}
