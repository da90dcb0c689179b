#pragma once

// The memory calls of the Vulkan device, in the form of the Vulkan Memory
// Allocator's interface, made directly on the entry-point table. Buffers and
// images are placed in large device-memory blocks, one list of blocks per
// memory type and per kind of resource (buffers and linear images apart from
// optimal images, so bufferImageGranularity never matters), because drivers
// cap the number of live device allocations (maxMemoryAllocationCount, 4,096
// on many GPUs) far below what a full texture cache holds. A resource asked
// for with DEDICATED_MEMORY, or larger than half a block, gets memory of its
// own. Host-visible blocks stay mapped for their whole life.

#include <cstdint>

#include "VKLoader.h"

struct VmaAllocator_T;
struct VmaAllocation_T;
using VmaAllocator = VmaAllocator_T*;
using VmaAllocation = VmaAllocation_T*;

enum VmaMemoryUsage : std::uint32_t {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_GPU_ONLY = 1,
    VMA_MEMORY_USAGE_CPU_ONLY = 2,
    VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
    VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
};

enum : std::uint32_t {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x100,
};

enum : std::uint32_t {
    VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x1,
    VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x8,
};

struct VmaAllocatorCreateInfo {
    std::uint32_t flags = 0;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // One entry per memory heap; VK_WHOLE_SIZE means no limit, 0 keeps the
    // heap out of use.
    const VkDeviceSize* pHeapSizeLimit = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    std::uint32_t vulkanApiVersion = 0;
};

struct VmaAllocationCreateInfo {
    std::uint32_t flags = 0;
    VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
    VkMemoryPropertyFlags requiredFlags = 0;
    VkMemoryPropertyFlags preferredFlags = 0;
};

struct VmaAllocationInfo {
    std::uint32_t memoryType = 0;
    VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* pMappedData = nullptr;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);
void vmaSetCurrentFrameIndex(VmaAllocator allocator, std::uint32_t frameIndex);
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocInfo, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* info);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* allocInfo, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* info);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);
// Allocations alive (for leak checks in tests).
std::uint32_t vmaLiveAllocationCount(VmaAllocator allocator);
// Device-memory objects the allocator holds: blocks and dedicated memory.
std::uint32_t vmaDeviceMemoryCount(VmaAllocator allocator);
