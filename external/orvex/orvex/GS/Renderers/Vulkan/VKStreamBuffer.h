#pragma once

// The upload ring of the Vulkan device: one persistently mapped buffer from
// which writers reserve aligned pieces, write and commit; space is reused
// only once the frame slot that read it has completed on the GPU.

#include <cstdint>
#include <deque>

#include "VKMemory.h"

namespace OrvexGs {

class VKStreamBuffer {
public:
    struct TrackedFence {
        std::uint64_t counter;
        std::uint32_t offset;
    };

    VKStreamBuffer() = default;
    VKStreamBuffer(const VKStreamBuffer&) = delete;
    VKStreamBuffer& operator=(const VKStreamBuffer&) = delete;
    ~VKStreamBuffer() { Release(true); }

    bool Create(VkBufferUsageFlags usage, std::uint32_t size);
    bool ReserveMemory(std::uint32_t bytes, std::uint32_t alignment);
    void Commit(std::uint32_t bytes);
    void Release(bool defer);

    std::uint32_t Size() const { return m_size; }
    std::uint32_t CurrentOffset() const { return m_currentOffset; }
    std::uint32_t CurrentSpace() const { return m_currentSpace; }
    std::uint32_t GpuPosition() const { return m_gpuPosition; }
    VkBuffer Buffer() const { return m_buffer; }
    std::uint8_t* HostPointer() const { return m_hostPointer; }
    std::uint8_t* CurrentHostPointer() const { return m_hostPointer + m_currentOffset; }
    const std::deque<TrackedFence>& TrackedFences() const { return m_fences; }

private:
    bool WaitForRoom(std::uint32_t needed);

    std::uint32_t m_size = 0;
    std::uint32_t m_currentOffset = 0;
    std::uint32_t m_currentSpace = 0;
    std::uint32_t m_gpuPosition = 0;
    VmaAllocation m_allocation = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    std::uint8_t* m_hostPointer = nullptr;
    std::deque<TrackedFence> m_fences;
};

} // namespace OrvexGs
