/*
 * Places Vulkan buffers and images in device memory, sharing large blocks between small resources
 * and giving big ones an object of their own. A create call makes the resource, asks for its
 * memory requirements, picks a memory type, takes a range from a block or a dedicated object, and
 * binds the two. Destroy calls return the range, and blocks merge their free space for reuse. The
 * allocator holds the block lists and the counters for heap use, memory objects and live
 * allocations; no lock guards them, so calls on one allocator must not overlap.
 */
#include "VKMemory.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

namespace {

// One device-memory object shared by many resources. Free space is kept as
// offset -> size, neighbours merged on release.
struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    // Ordered by offset, which lets a released range find both neighbours with one lookup. Ranges
    // never touch each other, since touching ones are merged.
    std::map<VkDeviceSize, VkDeviceSize> free;
    std::uint32_t allocations = 0;
};

// Buffers and linear images in one list, optimal images in the other.
constexpr std::uint32_t kBlockLists = VK_MAX_MEMORY_TYPES * 2;

} // namespace

// State shared by all calls. heapUsed and memoryObjects count device-memory objects, whole blocks
// included, while live counts the allocations handed out from them.
struct VmaAllocator_T {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    VkDeviceSize heapLimit[VK_MAX_MEMORY_HEAPS];
    VkDeviceSize heapUsed[VK_MAX_MEMORY_HEAPS] = {};
    VkDeviceSize atom = 1;
    std::uint32_t maxMemoryObjects = 0;
    std::uint32_t memoryObjects = 0;
    std::uint32_t live = 0;
    std::uint32_t frame = 0;
    // Held by pointer so that a MemoryBlock keeps its address when the vector grows; allocations
    // store that address.
    std::vector<std::unique_ptr<MemoryBlock>> blocks[kBlockLists];
};

struct VmaAllocation_T {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Size of the whole device-memory object, for flush ranges at its end.
    VkDeviceSize memorySize = 0;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    // Already includes the offset, so it points at the first byte of this allocation; null when
    // the memory is not host visible.
    void* mapped = nullptr;
    std::uint32_t type = 0;
    // Null for memory of its own.
    MemoryBlock* block = nullptr;
    std::uint32_t list = 0;
};

using namespace Vulkan;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator) {
    auto* a = new VmaAllocator_T;
    a->device = info->device;
    vkGetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->memory);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(info->physicalDevice, &props);
    // At least 1, because the atom is used as a divisor when ranges are rounded.
    a->atom = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
    a->maxMemoryObjects = props.limits.maxMemoryAllocationCount;
    // VK_WHOLE_SIZE stands for a heap without a limit. It also fills entries past the device's
    // heap count, so pHeapSizeLimit is read only for heaps that exist.
    for (std::uint32_t i = 0; i < VK_MAX_MEMORY_HEAPS; ++i)
        a->heapLimit[i] = info->pHeapSizeLimit && i < a->memory.memoryHeapCount
                              ? info->pHeapSizeLimit[i]
                              : VK_WHOLE_SIZE;
    *allocator = a;
    return VK_SUCCESS;
}

namespace {

// The size must be the one charged in allocateDeviceMemory, or heapUsed drifts and later limit
// checks go wrong.
void freeDeviceMemory(VmaAllocator a, std::uint32_t type, VkDeviceMemory memory, VkDeviceSize size,
                      void* mapped) {
    if (mapped)
        vkUnmapMemory(a->device, memory);
    vkFreeMemory(a->device, memory, nullptr);
    a->heapUsed[a->memory.memoryTypes[type].heapIndex] -= size;
    --a->memoryObjects;
}

} // namespace

// Frees the shared blocks only. Dedicated memory is in no list, so its owners must release it
// before this call, and block allocations must not be used after it. Null is accepted.
void vmaDestroyAllocator(VmaAllocator allocator) {
    if (!allocator)
        return;
    // List numbers are type * 2 plus 0 or 1, so list / 2 gives back the memory type: lists 6 and 7
    // both belong to type 3.
    for (std::uint32_t list = 0; list < kBlockLists; ++list)
        for (const auto& block : allocator->blocks[list])
            freeDeviceMemory(allocator, list / 2, block->memory, block->size, block->mapped);
    delete allocator;
}

void vmaSetCurrentFrameIndex(VmaAllocator allocator, std::uint32_t frameIndex) {
    if (allocator)
        allocator->frame = frameIndex;
}

namespace {

constexpr VkDeviceSize kLargeHeapBlockSize = VkDeviceSize{256} << 20;
constexpr VkDeviceSize kSmallHeapSize = VkDeviceSize{1} << 30;

// Division instead of a bit mask, so the alignment need not be a power of two, but it must not be
// 0. For example, 100 aligned to 64 gives 163 / 64 * 64 = 128.
VkDeviceSize alignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Adds to the caller's own flags and never clears any. Only CPU_ONLY demands coherent memory; the
// other two host-visible usages may land in non-coherent memory, where writes need a flush and
// reads an invalidate.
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
    // Starts below zero so that a type with no preferred bit can still be chosen. The strict
    // comparison below keeps the lowest index on a tie: with scores 0, 1, 1 for types 0 to 2, type
    // 1 wins.
    int bestScore = -1;
    for (std::uint32_t i = 0; i < a->memory.memoryTypeCount; ++i) {
        if (!(typeBits & (1u << i)))
            continue;
        const VkMemoryType& t = a->memory.memoryTypes[i];
        // A heap limit of 0 takes all types of that heap out of the choice.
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

bool hostVisible(VmaAllocator a, std::uint32_t type) {
    return (a->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
}

// Resources in non-coherent memory are kept a whole atom apart, so that a
// flush or an invalidate of one never reaches a neighbour.
bool needsAtomSpacing(VmaAllocator a, std::uint32_t type) {
    const VkMemoryPropertyFlags f = a->memory.memoryTypes[type].propertyFlags;
    return (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Heaps up to 1 GiB use an eighth of their size, rounded up to 32 bytes, so that one block cannot
// take most of a small heap: 512 MiB gives 64 MiB blocks. Larger heaps use 256 MiB.
VkDeviceSize preferredBlockSize(VmaAllocator a, std::uint32_t type) {
    const VkDeviceSize heap = a->memory.memoryHeaps[a->memory.memoryTypes[type].heapIndex].size;
    return heap <= kSmallHeapSize ? alignUp(std::max<VkDeviceSize>(heap / 8, 1), 32)
                                  : kLargeHeapBlockSize;
}

// A new device-memory object; the driver's object count and the heap limit
// are kept here rather than left for the driver to refuse or to exceed.
VkResult allocateDeviceMemory(VmaAllocator a, std::uint32_t type, VkDeviceSize size,
                              VkDeviceMemory* memory, void** mapped) {
    if (a->memoryObjects >= a->maxMemoryObjects)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const std::uint32_t heap = a->memory.memoryTypes[type].heapIndex;
    // The size is compared with the limit first, since the subtraction is unsigned and would wrap.
    // With a limit of 100 and 70 in use, a request for 40 is refused because 70 > 60.
    if (a->heapLimit[heap] != VK_WHOLE_SIZE &&
        (size > a->heapLimit[heap] || a->heapUsed[heap] > a->heapLimit[heap] - size))
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    VkResult res = vkAllocateMemory(a->device, &ai, nullptr, memory);
    if (res != VK_SUCCESS)
        return res;
    *mapped = nullptr;
    // Host-visible memory is mapped once, as a whole, and stays mapped until it is freed. Vulkan
    // does not allow a second mapping of the same object, so resources sharing a block derive
    // their pointers from this one.
    if (hostVisible(a, type)) {
        res = vkMapMemory(a->device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
        if (res != VK_SUCCESS) {
            vkFreeMemory(a->device, *memory, nullptr);
            *memory = VK_NULL_HANDLE;
            return res;
        }
    }
    // Charged only after both allocation and mapping succeed, so the failure paths above have no
    // counters to undo.
    a->heapUsed[heap] += size;
    ++a->memoryObjects;
    return VK_SUCCESS;
}

// First fit in one block; false when no free range holds the request.
bool placeInBlock(MemoryBlock& block, VkDeviceSize size, VkDeviceSize alignment,
                  VkDeviceSize* offset) {
    for (auto it = block.free.begin(); it != block.free.end(); ++it) {
        const VkDeviceSize start = it->first;
        const VkDeviceSize end = it->first + it->second;
        const VkDeviceSize aligned = alignUp(start, alignment);
        // The first test guards the unsigned subtraction in the second, as alignment can push the
        // start past the end of a short range.
        if (aligned > end || end - aligned < size)
            continue;
        // Splits the range into what lies before and after the request. Free bytes 100 to 1000
        // with size 512 and alignment 256 give offset 256 and leave 100 -> 156 and 768 -> 232. The
        // bounds were copied above because erasing invalidates the iterator.
        block.free.erase(it);
        if (aligned > start)
            block.free.emplace(start, aligned - start);
        if (aligned + size < end)
            block.free.emplace(aligned + size, end - aligned - size);
        ++block.allocations;
        *offset = aligned;
        return true;
    }
    return false;
}

// Offset and size must be exactly those that placeInBlock handed out. Joins the range to the free
// one ending at its start and the one starting at its end: with 0 -> 64 and 128 -> 128 free,
// returning 64 -> 64 leaves the single entry 0 -> 256.
void returnToBlock(MemoryBlock& block, VkDeviceSize offset, VkDeviceSize size) {
    auto next = block.free.lower_bound(offset);
    if (next != block.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            offset = prev->first;
            size += prev->second;
            // Erasing from a std::map leaves other iterators valid, so next can still be used
            // below.
            block.free.erase(prev);
        }
    }
    if (next != block.free.end() && offset + size == next->first) {
        size += next->second;
        block.free.erase(next);
    }
    block.free.emplace(offset, size);
    --block.allocations;
}

// Gives the resource a device-memory object of its own. Offset stays 0 and block stays null, and
// the null block is what tells release to free the object directly.
VkResult allocateDedicated(VmaAllocator a, std::uint32_t type, const VkMemoryRequirements& req,
                           VmaAllocation* out) {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    const VkResult res = allocateDeviceMemory(a, type, req.size, &memory, &mapped);
    if (res != VK_SUCCESS)
        return res;
    auto* alloc = new VmaAllocation_T;
    alloc->memory = memory;
    alloc->memorySize = req.size;
    alloc->size = req.size;
    alloc->mapped = mapped;
    alloc->type = type;
    *out = alloc;
    return VK_SUCCESS;
}

VkResult allocateInBlock(VmaAllocator a, std::uint32_t type, bool optimalImage,
                         const VkMemoryRequirements& req, VmaAllocation* out) {
    // Buffers and optimal images never share a block, so the device's bufferImageGranularity need
    // not be checked between neighbours.
    const std::uint32_t list = type * 2 + (optimalImage ? 1 : 0);
    VkDeviceSize alignment = std::max<VkDeviceSize>(req.alignment, 1);
    VkDeviceSize size = req.size;
    // Both start and length become whole atoms: with an atom of 64, a request for 100 bytes
    // occupies 128. The rounded size is also the one stored and later returned to the block.
    if (needsAtomSpacing(a, type)) {
        alignment = std::max(alignment, a->atom);
        size = alignUp(size, a->atom);
    }
    auto& blocks = a->blocks[list];
    MemoryBlock* block = nullptr;
    VkDeviceSize offset = 0;
    for (const auto& b : blocks)
        if (placeInBlock(*b, size, alignment, &offset)) {
            block = b.get();
            break;
        }
    if (!block) {
        // Small blocks first while little is in use, as the allocator this
        // one follows does: up to three halvings of the preferred size.
        VkDeviceSize largest = 0;
        for (const auto& b : blocks)
            largest = std::max(largest, b->size);
        VkDeviceSize blockSize = preferredBlockSize(a, type);
        // A smaller size is taken only if it still exceeds every existing block and holds the
        // request twice. From 256 MiB, small requests thus get blocks of 32, 64, 128 and then 256
        // MiB as each fills up, while a first request of 20 MiB stops at 64 because 32 is less
        // than 40.
        for (int i = 0; i < 3; ++i) {
            const VkDeviceSize half = blockSize / 2;
            if (half <= largest || half < size * 2)
                break;
            blockSize = half;
        }
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        VkResult res = allocateDeviceMemory(a, type, blockSize, &memory, &mapped);
        // When memory is short, tries ever smaller blocks as long as the request fits. For 40 MiB,
        // 256 is followed by 128 and 64, but not 32. At the object limit a smaller size would not
        // help, so the loop ends there.
        while (res == VK_ERROR_OUT_OF_DEVICE_MEMORY && blockSize / 2 >= size &&
               a->memoryObjects < a->maxMemoryObjects) {
            blockSize /= 2;
            res = allocateDeviceMemory(a, type, blockSize, &memory, &mapped);
        }
        if (res != VK_SUCCESS)
            return res;
        auto fresh = std::make_unique<MemoryBlock>();
        fresh->memory = memory;
        fresh->size = blockSize;
        fresh->mapped = mapped;
        fresh->free.emplace(0, blockSize);
        block = fresh.get();
        blocks.push_back(std::move(fresh));
        // Offset 0 of an empty block meets any alignment, so the request goes to its start.
        placeInBlock(*block, size, alignment, &offset);
    }
    auto* alloc = new VmaAllocation_T;
    alloc->memory = block->memory;
    alloc->memorySize = block->size;
    alloc->offset = offset;
    alloc->size = size;
    alloc->mapped = block->mapped ? static_cast<char*>(block->mapped) + offset : nullptr;
    alloc->type = type;
    alloc->block = block;
    alloc->list = list;
    *out = alloc;
    return VK_SUCCESS;
}

// The common path for buffers and images. A request above half the preferred block size gets its
// own memory, since it would leave little of a block for others: with 256 MiB blocks, 128 MiB is
// still shared and anything larger is not.
VkResult allocate(VmaAllocator a, const VkMemoryRequirements& req,
                  const VmaAllocationCreateInfo& info, bool optimalImage, VmaAllocation* out) {
    const int chosen = chooseType(a, req.memoryTypeBits, info);
    if (chosen < 0)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    const auto type = static_cast<std::uint32_t>(chosen);
    const bool dedicated = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                           req.size > preferredBlockSize(a, type) / 2;
    const VkResult res = dedicated ? allocateDedicated(a, type, req, out)
                                   : allocateInBlock(a, type, optimalImage, req, out);
    if (res == VK_SUCCESS)
        ++a->live;
    return res;
}

// Gives back the memory and deletes the record, so the handle is dead afterwards. Null does
// nothing. The Vulkan resource itself is the caller's to destroy.
void release(VmaAllocator a, VmaAllocation alloc) {
    if (!alloc)
        return;
    if (MemoryBlock* block = alloc->block) {
        returnToBlock(*block, alloc->offset, alloc->size);
        auto& blocks = a->blocks[alloc->list];
        // One empty block is kept for the next resources; a second one goes.
        if (block->allocations == 0 &&
            std::count_if(blocks.begin(), blocks.end(),
                          [](const auto& b) { return b->allocations == 0; }) > 1) {
            // The block's fields are read here before the erase below destroys the MemoryBlock
            // that holds them.
            freeDeviceMemory(a, alloc->type, block->memory, block->size, block->mapped);
            blocks.erase(std::find_if(blocks.begin(), blocks.end(),
                                      [block](const auto& b) { return b.get() == block; }));
        }
    } else {
        freeDeviceMemory(a, alloc->type, alloc->memory, alloc->size, alloc->mapped);
    }
    delete alloc;
    --a->live;
}

// The offset counts from the start of the device-memory object, whereas pMappedData already has it
// added. The size may be larger than requested after rounding to atoms.
void fillInfo(VmaAllocation alloc, VmaAllocationInfo* info) {
    if (!info)
        return;
    info->memoryType = alloc->type;
    info->deviceMemory = alloc->memory;
    info->offset = alloc->offset;
    info->size = alloc->size;
    info->pMappedData = alloc->mapped;
}

// The range in the device-memory object: its start on an atom, its end on an
// atom or at the end of the object.
VkMappedMemoryRange atomRange(VmaAllocator a, VmaAllocation alloc, VkDeviceSize offset,
                              VkDeviceSize size) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = alloc->memory;
    // Clamped first so that alloc->size - offset cannot wrap; an oversized length then ends at the
    // allocation's end.
    offset = std::min(offset, alloc->size);
    const VkDeviceSize localEnd =
        size == VK_WHOLE_SIZE || size > alloc->size - offset ? alloc->size : offset + size;
    // With an atom of 64 and an allocation at 128, flushing 20 bytes at offset 70 covers bytes 198
    // to 218, which widens to offset 192 and size 64.
    const VkDeviceSize start = (alloc->offset + offset) / a->atom * a->atom;
    const VkDeviceSize end = alignUp(alloc->offset + localEnd, a->atom);
    range.offset = start;
    // Rounding up can pass the end of an object whose size is not a multiple of the atom. For an
    // object of 1000 bytes, a range from 960 gets size 40, not 64.
    range.size = end >= alloc->memorySize ? alloc->memorySize - start : end - start;
    return range;
}

} // namespace

// The outputs are written only on success. On failure, whatever was made so far is undone and the
// Vulkan error returned; allocInfo must not be null, but info may be.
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
    res = allocate(allocator, req, *allocInfo, false, &alloc);
    if (res == VK_SUCCESS) {
        // The offset is relative to the memory object, so a buffer in a shared block binds to its
        // own part of it.
        res = vkBindBufferMemory(allocator->device, b, alloc->memory, alloc->offset);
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

// The buffer goes before its memory, so that it is never left bound to a range already given to
// another resource. Either handle may be null.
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
    // The tiling decides the block list: linear images go with the buffers.
    res =
        allocate(allocator, req, *allocInfo, imageInfo->tiling == VK_IMAGE_TILING_OPTIMAL, &alloc);
    if (res == VK_SUCCESS) {
        res = vkBindImageMemory(allocator->device, img, alloc->memory, alloc->offset);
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

// Call after writing through the mapped pointer and before the device reads. The offset is
// relative to the allocation, and VK_WHOLE_SIZE means up to its end. Unmapped memory or a size of
// 0 succeeds without a Vulkan call.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    if (!allocation->mapped || size == 0)
        return VK_SUCCESS;
    const VkMappedMemoryRange range = atomRange(allocator, allocation, offset, size);
    return vkFlushMappedMemoryRanges(allocator->device, 1, &range);
}

// The counterpart for reading: call it once the device has finished writing and before the host
// reads the mapped data.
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

// Counts blocks and dedicated objects alike. It can stay above zero with no live allocation,
// because release keeps one empty block per list.
std::uint32_t vmaDeviceMemoryCount(VmaAllocator allocator) {
    return allocator ? allocator->memoryObjects : 0;
}
