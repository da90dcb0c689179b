// The Vulkan device's buffers and textures: the stream buffers and the
// GPU buffers filled at creation, and the textures and download textures
// the GS core asks for.

#include "GSDeviceVK.h"

#include "GSTextureVK.h"
#include "orvex/GS/GSHost.h"

namespace OrvexGs {

using namespace Vulkan;

// Creates the memory the renderer streams through and reads from: six host-written stream buffers,
// one device-local index buffer filled a single time, and textures on request. Fixed contents
// travel through a staging buffer whose copy is recorded into the current frame slot's prologue,
// so a frame slot must be open before the stream buffers are allocated. The staging buffer is then
// handed to that slot's deferred list and lives until its fence retires. Texture creation leans on
// the same mechanism, flushing and waiting so that deferred destructions run before a second try.
bool GSDeviceVK::AllocateStreamBuffers() {
    const bool expand = m_featureFlags.Has(GSDeviceFeatureFlags::vs_expand);
    const bool indexFetch = m_featureFlags.Has(GSDeviceFeatureFlags::vertex_index_buffer);
    // The position in this table is the index into m_streamBuffers; BindVertexStream, for one,
    // takes entry 0 as the vertex buffer, so reordering entries breaks users elsewhere.
    struct Spec {
        VkBufferUsageFlags usage;
        std::uint32_t size;
        const char* failure;
    } const specs[6] = {
        {VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
             (expand ? VkBufferUsageFlags(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)
                     : VkBufferUsageFlags(0)),
         kVertexBufferSize, "Failed to allocate vertex buffer"},
        {VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kIndexBufferSize, "Failed to allocate index buffer"},
        {VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, indexFetch ? kIndexBufferSize : 4u,
         "Failed to allocate expansion index buffer (VS resource)"},
        {VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformBufferSize,
         "Failed to allocate vertex uniform buffer"},
        {VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformBufferSize,
         "Failed to allocate fragment uniform buffer"},
        {VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kTextureUploadBufferSize,
         "Failed to allocate texture upload buffer"},
    };
    for (unsigned i = 0; i < 6; ++i) {
        if (!m_streamBuffers[i].Create(specs[i].usage, specs[i].size)) {
            qngsReportError("GS", specs[i].failure);
            return false;
        }
    }
    // Quad indices are 16 bits wide, so the byte size is twice kQuadIndexCount, and the fill
    // callback must write exactly that many entries.
    if (!AllocatePreinitializedGPUBuffer(
            kQuadIndexCount * sizeof(std::uint16_t), &m_expandIndexBuffer, &m_expandIndexAllocation,
            VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
            [](void* p) { FillQuadIndexBuffer(static_cast<std::uint16_t*>(p)); })) {
        qngsReportError("GS", "Failed to allocate expansion index buffer");
        return false;
    }
    return true;
}

// Adds the transfer-destination usage itself, so callers pass only the final usage. The fill
// callback runs once, before this returns, and must stay within size bytes.
bool GSDeviceVK::AllocatePreinitializedGPUBuffer(std::uint32_t size, VkBuffer* buffer,
                                                 VmaAllocation* allocation,
                                                 VkBufferUsageFlags usage,
                                                 const std::function<void(void*)>& fill) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    aci.usage = VMA_MEMORY_USAGE_CPU_ONLY;
    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation stagingAlloc = nullptr;
    VmaAllocationInfo info;
    VkResult res = vmaCreateBuffer(m_allocator, &bci, &aci, &staging, &stagingAlloc, &info);
    if (res != VK_SUCCESS) {
        ReportResult("AllocatePreinitializedGPUBuffer", res,
                     "vmaCreateBuffer() for CPU expand buffer failed: ");
        return false;
    }
    bci.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo gci;
    gci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    gci.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    res = vmaCreateBuffer(m_allocator, &bci, &gci, buffer, allocation, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("AllocatePreinitializedGPUBuffer", res,
                     "vmaCreateBuffer() for expand buffer failed: ");
        vmaDestroyBuffer(m_allocator, staging, stagingAlloc);
        return false;
    }
    fill(info.pMappedData);
    // Host writes to memory that is not coherent stay invisible to the GPU until flushed, so this
    // has to follow the fill and precede the submission.
    vmaFlushAllocation(m_allocator, stagingAlloc, 0, size);
    const VkBufferCopy region{0, 0, size};
    vkCmdCopyBuffer(OpenPrologueCommandBuffer(), staging, *buffer, 1, &region);
    // The copy has only been recorded at this point; destroying the staging buffer now would leave
    // the command buffer reading freed memory.
    DeferBufferDestruction(staging, stagingAlloc);
    return true;
}

// Tries at most twice and returns null if the second attempt also fails, so callers must check the
// result.
GSTexture* GSDeviceVK::AllocateSurface(int type, int width, int height, int levels,
                                       GSTexture::Format format) {
    GSTextureVK* tex = GSTextureVK::Create(type, format, width, height, levels);
    if (tex)
        return tex;
    ClearTexturePool();
    // Waiting here retires the submitted slot, which runs its queued image destructions and gives
    // their memory back before the retry.
    FlushKeepingRenderPass(true, "Couldn't allocate texture.");
    return GSTextureVK::Create(type, format, width, height, levels);
}

GSDownloadTexture* GSDeviceVK::CreateDownloadTexture(std::uint32_t width, std::uint32_t height,
                                                     GSTexture::Format format) {
    return GSDownloadTextureVK::Create(width, height, format);
}

} // namespace OrvexGs
