#pragma once

// Vulkan textures (an image, its view and its tracked layout) and read-back
// textures (a host-visible buffer that textures are copied into).

#include <cstdint>
#include <vector>

#include "VKMemory.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

class GSTextureVK final : public GSTexture {
public:
    enum class TexLayout : std::uint32_t {
        Unset = 0,
        HostInit,
        ColourTarget,
        DepthTarget,
        Sampled,
        ClearTarget,
        CopySource,
        CopyDest,
        CopyWithin,
        Presentable,
        SelfRead,
        ImageStore,
        ComputeStore,
        Generic,
    };

    struct FramebufferLink {
        std::uint8_t depthFeedback = 0;
        std::uint8_t colourFeedback = 0;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        GSTextureVK* partner = nullptr;
    };

    static GSTextureVK* Create(int type, Format format, int width, int height, int levels);
    // A texture around an image someone else owns (a swap-chain image).
    static GSTextureVK* Adopt(VkImage image, int type, Format format, int width, int height,
                              int levels, VkFormat vkFormat);
    // The framebuffer of this texture with an optional depth partner,
    // made once per partner and feedback flags.
    VkFramebuffer GetLinkedFramebuffer(GSTextureVK* partner, bool colourFeedback,
                                       bool depthFeedback);
    std::size_t FramebufferLinkCount() const { return m_framebufferLinks.size(); }
    ~GSTextureVK() override;

    void* ShaderHandle() const override { return const_cast<GSTextureVK*>(this); }
    bool Update(const GSVector4i& rect, const void* data, int pitch, int level) override;
    bool Map(GSTextureMapping& mapping, const GSVector4i* rect, int level) override;
    void Unmap() override;
    void BuildMipmaps() override;
    bool IsStorage() const override { return m_layout == TexLayout::ImageStore; }

    void TransitionLevels(VkCommandBuffer cmd, std::uint32_t first, std::uint32_t count,
                          TexLayout from, TexLayout to);
    void MoveToLayout(VkCommandBuffer cmd, TexLayout layout);
    void MoveToLayoutNow(TexLayout layout);
    void AssumeLayout(TexLayout layout) { m_layout = layout; }
    VkImageLayout CurrentVkImageLayout() const;
    void CommitClear(VkCommandBuffer cmd);
    void ApplyPendingClear();
    void FreeObjects(bool defer);

    VkImage Image() const { return m_image; }
    VkImageView View() const { return m_view; }
    // The view a framebuffer attaches: both aspects of a depth-stencil image.
    VkImageView AttachmentView() const { return m_attachmentView ? m_attachmentView : m_view; }
    VkFormat VulkanFormat() const { return m_vkFormat; }
    TexLayout Layout() const { return m_layout; }
    std::uint64_t LastUseFenceCounter() const { return m_lastUseFenceCounter; }
    void SetLastUseFenceCounter(std::uint64_t counter) { m_lastUseFenceCounter = counter; }
    VkImageAspectFlags Aspect() const;

    static VkImageLayout LayoutOf(TexLayout layout, bool feedbackActive);
    // Uploads that took a staging buffer instead of the upload ring.
    static inline std::uint32_t s_stagingUploads = 0;

private:
    GSTextureVK(int type, Format format, int width, int height, int levels, VkImage image,
                VmaAllocation allocation, VkImageView view, VkFormat vkFormat);
    VkCommandBuffer CommandBufferForUpload();
    void RecordBufferCopy(VkCommandBuffer cmd, std::uint32_t level, int x, int y, int width,
                          int height, std::uint32_t rowLength, std::uint32_t imageHeight,
                          VkBuffer buffer, std::uint32_t offset);
    bool FinishUpload(VkCommandBuffer cmd, const GSVector4i& rect, std::uint32_t level,
                      std::uint32_t pitch, VkBuffer buffer, std::uint32_t offset);
    void PackRows(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t srcPitch,
                  std::uint32_t uploadPitch, std::uint32_t height) const;

    VkImage m_image = VK_NULL_HANDLE;
    VmaAllocation m_allocation = nullptr;
    VkImageView m_view = VK_NULL_HANDLE;
    VkImageView m_attachmentView = VK_NULL_HANDLE;
    VkFormat m_vkFormat = VK_FORMAT_UNDEFINED;
    TexLayout m_layout = TexLayout::Unset;
    std::uint64_t m_lastUseFenceCounter = 0;
    std::uint32_t m_mapLevel = 0x7FFFFFFF;
    GSVector4i m_mapArea;
    std::vector<FramebufferLink> m_framebufferLinks;
};

// A framebuffer without attachments of the given size.
VkFramebuffer MakeAttachmentlessFramebuffer(std::uint32_t width, std::uint32_t height);

class GSDownloadTextureVK final : public GSDownloadTexture {
public:
    static GSDownloadTextureVK* Create(std::uint32_t width, std::uint32_t height,
                                       GSTexture::Format format);
    ~GSDownloadTextureVK() override;

    void ReadFromTexture(const GSVector4i& dstRect, GSTexture* source, const GSVector4i& srcRect,
                         int srcLevel, bool useTransferPitch) override;
    bool Map(const GSVector4i& readRect) override;
    void Unmap() override {}
    void FinishCopy() override;
    void SubmitCopy() override;
    bool CopyFinished() override;

    std::uint64_t CopyFenceCounter() const { return m_copyFenceCounter; }

private:
    GSDownloadTextureVK(std::uint32_t width, std::uint32_t height, GSTexture::Format format)
        : GSDownloadTexture(width, height, format) {}

    VmaAllocation m_allocation = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    std::uint64_t m_copyFenceCounter = 0;
    std::uint32_t m_bufferSize = 0;
    bool m_needsInvalidate = false;
    bool m_copyMade = false;
    const std::uint8_t* m_mappedBase = nullptr;
};

} // namespace OrvexGs
