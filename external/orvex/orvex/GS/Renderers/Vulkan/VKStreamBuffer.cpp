/*
 * Manages a ring in one mapped Vulkan buffer, with a write offset chasing the position up to which
 * the GPU has finished reading. A writer calls ReserveMemory, writes at the current host pointer
 * and then calls Commit, which moves the offset and records it under the device's current fence
 * counter. Later reservations drop the records whose counter has completed and so win space back;
 * if that is not enough, WaitForRoom blocks on the oldest record that frees a large enough piece.
 * A reservation alone does not advance the offset by the bytes asked for, so each one must be
 * committed before the next.
 */
#include "VKStreamBuffer.h"

#include "GSDeviceVK.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Division rather than a bit mask, so the alignment need not be a power of two, but it must not be
// zero. For example 10 with alignment 16 gives 25 / 16 * 16 = 16.
std::uint32_t alignUp(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

bool VKStreamBuffer::Create(VkBufferUsageFlags usage, std::uint32_t size) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    aci.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
    aci.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info;
    VkResult res = vmaCreateBuffer(dev->Allocator(), &bci, &aci, &buffer, &allocation, &info);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreateBuffer failed: ");
        return false;
    }
    // The old buffer is given up only after the new one exists, so a failed Create leaves the
    // stream as it was. Destruction is deferred because submitted commands may still read the old
    // buffer.
    if (m_buffer)
        dev->DeferBufferDestruction(m_buffer, m_allocation);
    m_size = size;
    m_currentOffset = 0;
    m_currentSpace = size;
    m_gpuPosition = 0;
    m_fences.clear();
    m_allocation = allocation;
    m_buffer = buffer;
    m_hostPointer = static_cast<std::uint8_t*>(info.pMappedData);
    return true;
}

bool VKStreamBuffer::ReserveMemory(std::uint32_t bytes, std::uint32_t alignment) {
    // 64 bits: bytes plus alignment must not wrap past the size check.
    const std::uint64_t needed64 = static_cast<std::uint64_t>(bytes) + alignment;
    if (needed64 > m_size) {
        logError("Attempting to allocate %u bytes from a %u byte stream buffer", bytes, m_size);
        assertionFailed("external/orvex/orvex/GS/Renderers/Vulkan/VKStreamBuffer", __LINE__,
                        "VKStreamBuffer::ReserveMemory", "Stream buffer overflow");
        return false;
    }
    const std::uint32_t needed = static_cast<std::uint32_t>(needed64);

    const std::uint64_t completed = GSDeviceVK::Current()->CompletedFenceCounter();
    bool dropped = false;
    // Counters are stored in rising order, so the loop can stop at the first one that has not
    // completed.
    while (!m_fences.empty() && completed >= m_fences.front().counter) {
        m_gpuPosition = m_fences.front().offset;
        m_fences.pop_front();
        dropped = true;
    }
    // The GPU has caught up with the writer, so the ring is empty and can restart at zero with its
    // whole size in one piece.
    if (dropped && m_gpuPosition == m_currentOffset) {
        m_currentOffset = 0;
        m_gpuPosition = 0;
        m_currentSpace = m_size;
    }

    // The writer is ahead of the GPU: free space is the tail, then the start up to the GPU
    // position. With size 1000, offset 950, GPU position 400 and 116 needed, the tail of 50 is too
    // short, so writing restarts at 0 with a space of 399.
    if (m_currentOffset >= m_gpuPosition) {
        if (m_size - m_currentOffset >= needed) {
            m_currentOffset = alignUp(m_currentOffset, alignment);
            m_currentSpace = m_size - m_currentOffset;
            return true;
        }
        if (needed < m_gpuPosition) {
            m_currentOffset = 0;
            // One byte stays unused so that the offset cannot catch up with the GPU position.
            // Equal values would be taken for the writer being ahead, and unread data would be
            // overwritten.
            m_currentSpace = m_gpuPosition - 1;
            return true;
        }
    } else if (needed < m_gpuPosition - m_currentOffset) {
        m_currentOffset = alignUp(m_currentOffset, alignment);
        m_currentSpace = m_gpuPosition - m_currentOffset - 1;
        return true;
    }

    if (!WaitForRoom(needed))
        return false;
    // The wait may leave the offset unaligned. The padding always fits, because needed already
    // includes a full alignment.
    const std::uint32_t aligned = alignUp(m_currentOffset, alignment);
    m_currentSpace -= aligned - m_currentOffset;
    m_currentOffset = aligned;
    return true;
}

// Tries the fences from oldest to newest as if each had completed. With size 1000, offset 300,
// fences at 900, 200 and 300, and 650 needed, the fence at 900 offers only 600; the one at 200
// frees the tail of 700, so that one is waited for. State changes only after the wait.
bool VKStreamBuffer::WaitForRoom(std::uint32_t needed) {
    const std::uint32_t w = m_currentOffset;
    std::uint32_t newOffset = 0, newSpace = 0, newGpu = 0;
    std::size_t taken = m_fences.size();
    for (std::size_t i = 0; i < m_fences.size(); ++i) {
        const std::uint32_t e = m_fences[i].offset;
        if (e == w) {
            newOffset = 0;
            newSpace = m_size;
            newGpu = 0;
            taken = i;
            break;
        }
        if (e < w) {
            if (m_size - w >= needed) {
                newOffset = w;
                newSpace = m_size - w;
                newGpu = e;
                taken = i;
                break;
            }
            if (needed < e) {
                newOffset = 0;
                newSpace = e - 1;
                newGpu = e;
                taken = i;
                break;
            }
        } else if (needed < e - w) {
            newOffset = w;
            newSpace = e - w - 1;
            newGpu = e;
            taken = i;
            break;
        }
    }
    if (taken == m_fences.size())
        return false;
    GSDeviceVK* dev = GSDeviceVK::Current();
    const TrackedFence fence = m_fences[taken];
    // The current counter belongs to commands still being recorded, so waiting for it here could
    // not end. The caller gets false and has to submit its work before trying again.
    if (fence.counter == dev->CurrentFenceCounter())
        return false;
    dev->WaitUntilCompleted(fence.counter);
    if (fence.offset == w)
        m_fences.clear();
    else
        m_fences.erase(m_fences.begin(), m_fences.begin() + static_cast<std::ptrdiff_t>(taken) + 1);
    m_currentOffset = newOffset;
    m_currentSpace = newSpace;
    m_gpuPosition = newGpu;
    return true;
}

void VKStreamBuffer::Commit(std::uint32_t bytes) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    // The flush must come before the offset moves, since it starts at the offset where the data
    // was written.
    vmaFlushAllocation(dev->Allocator(), m_allocation, m_currentOffset, bytes);
    m_currentSpace -= bytes;
    m_currentOffset += bytes;
    const std::uint64_t f = dev->CurrentFenceCounter();
    // One record per counter is enough: everything written under it is released together, so only
    // the last end offset matters.
    if (!m_fences.empty() && m_fences.back().counter == f)
        m_fences.back().offset = m_currentOffset;
    else
        m_fences.push_back({f, m_currentOffset});
}

void VKStreamBuffer::Release(bool defer) {
    if (m_buffer) {
        GSDeviceVK* dev = GSDeviceVK::Current();
        // Without deferral the buffer is destroyed at once, so the GPU must be done with it.
        // Clearing the handle below makes a second Release harmless.
        if (defer && dev)
            dev->DeferBufferDestruction(m_buffer, m_allocation);
        else if (dev)
            vmaDestroyBuffer(dev->Allocator(), m_buffer, m_allocation);
    }
    m_size = m_currentOffset = m_currentSpace = m_gpuPosition = 0;
    m_fences.clear();
    m_buffer = VK_NULL_HANDLE;
    m_allocation = nullptr;
    m_hostPointer = nullptr;
}

} // namespace OrvexGs
