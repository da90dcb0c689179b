/*
 * Creates Vulkan images for the renderer, tracks the layout each one is in, and moves pixels
 * between them and host memory. Uploads pass through a shared ring buffer or a one-off staging
 * buffer, are recorded by FinishUpload, and leave the texture in Sampled. One tracked layout,
 * m_layout, stands for the whole image, so code that moves a single mip level puts it back before
 * returning. Clears are held as a pending state and recorded when something needs the contents.
 * Read-back works the other way: ReadFromTexture records a copy into a mapped buffer, then
 * FinishCopy or CopyFinished establishes that the GPU is done, and then Map makes the bytes
 * readable.
 */
#include "GSTextureVK.h"

#include <algorithm>
#include <cstring>

#include "GSDeviceVK.h"
#include "VKBuilders.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/GSTextureVK";

using TexLayout = GSTextureVK::TexLayout;

// One side of a pipeline barrier: which accesses to flush or make visible, and in which stages.
struct LayoutAccess {
    VkAccessFlags access = 0;
    VkPipelineStageFlags stage = 0;
};

// Gives the barrier masks for a layout. asSource picks the side of the barrier and matters just
// for HostInit and the default case; the other layouts use the same masks on both sides. depth and
// feedback affect SelfRead alone.
LayoutAccess accessOf(TexLayout layout, bool depth, bool feedback, bool asSource) {
    switch (layout) {
    case TexLayout::HostInit:
        // Host writes have to be flushed when leaving this layout. On the destination side there
        // is nothing to make visible, so the access mask is 0.
        if (asSource)
            return {VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT};
        return {0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
    case TexLayout::ColourTarget:
        return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    // Depth and stencil may be tested or written before or after the fragment shader, so both test
    // stages are named. Leaving one out would let the GPU overlap that work with the other side of
    // the barrier.
    case TexLayout::DepthTarget:
        return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                    VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT};
    case TexLayout::Sampled:
        return {VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    case TexLayout::ClearTarget:
    case TexLayout::CopyDest:
        return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case TexLayout::CopySource:
        return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case TexLayout::CopyWithin:
        return {VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT};
    // The image is attached and read by the same draw, so the masks join the attachment accesses
    // with the shader-side read. That read is a plain shader read when the feedback-loop layout is
    // active and an input attachment read otherwise.
    case TexLayout::SelfRead: {
        const VkAccessFlags read =
            feedback ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
        if (depth)
            return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | read,
                    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                        VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT};
        return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | read,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    }
    case TexLayout::ImageStore:
        return {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    case TexLayout::ComputeStore:
        return {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT};
    // No contents exist yet, so no access needs flushing. As a source, bottom-of-pipe still orders
    // the barrier after the commands recorded before it.
    case TexLayout::Unset:
        return {0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
    case TexLayout::Generic:
        // Any use may follow (the placeholder is sampled by every draw
        // after its clear; a depth target there is attached and sampled).
        return {VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    // Presentable lands here. TransitionLevels replaces both stages itself when moving to
    // Presentable, so this result counts when an image comes back from presentation.
    default:
        return {0, asSource ? VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT
                            : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
    }
}

// Counts rows of blocks, not of texels, rounding up so that a partial block still gets a row. With
// 4-texel blocks a height of 10 gives (10 + 3) / 4 = 3 rows; with a block size of 1 the result is
// the height itself.
std::uint32_t blockRows(GSTexture::Format format, std::uint32_t height) {
    const std::uint32_t block =
        static_cast<std::uint32_t>(GSTexture::GetCompressedBlockSize(format));
    return (height + block - 1) / block;
}

} // namespace

// Several TexLayout values share one Vulkan layout. ImageStore to ComputeStore, for example, is
// GENERAL to GENERAL, where the barrier changes no layout but still orders the accesses. Unset
// becomes UNDEFINED, which Vulkan accepts as an old layout, discarding the contents, but not as a
// new one, so Unset must not be the target of a transition.
VkImageLayout GSTextureVK::LayoutOf(TexLayout layout, bool feedbackActive) {
    switch (layout) {
    case TexLayout::HostInit:
        return VK_IMAGE_LAYOUT_PREINITIALIZED;
    case TexLayout::ColourTarget:
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case TexLayout::DepthTarget:
        return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    case TexLayout::Sampled:
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case TexLayout::ClearTarget:
    case TexLayout::CopyDest:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case TexLayout::CopySource:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case TexLayout::Presentable:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // Must agree with the usage bits chosen in Create, which test the same device setting: the
    // feedback-loop layout requires the matching usage flag on the image.
    case TexLayout::SelfRead:
        return feedbackActive ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                              : VK_IMAGE_LAYOUT_GENERAL;
    case TexLayout::CopyWithin:
    case TexLayout::ImageStore:
    case TexLayout::ComputeStore:
    case TexLayout::Generic:
        return VK_IMAGE_LAYOUT_GENERAL;
    default:
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
}

// Takes over the view, and the image too if allocation is non-null. A null allocation marks an
// image owned elsewhere, which FreeObjects will not destroy.
GSTextureVK::GSTextureVK(int type, Format format, int width, int height, int levels, VkImage image,
                         VmaAllocation allocation, VkImageView view, VkFormat vkFormat)
    : m_image(image), m_allocation(allocation), m_view(view), m_vkFormat(vkFormat) {
    m_type = static_cast<std::uint8_t>(type);
    m_format = format;
    m_width = width;
    m_height = height;
    m_levels = levels;
}

// Destroys with deferral, since command buffers still running on the GPU may refer to these
// objects.
GSTextureVK::~GSTextureVK() {
    FreeObjects(true);
}

// Returns a new texture, or nullptr once whatever was already created has been destroyed again.
// type is a set of bits, and each one adds the usage flags its role needs; usage cannot be changed
// after the image exists.
GSTextureVK* GSTextureVK::Create(int type, Format format, int width, int height, int levels) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    const VkFormat vkFormat = dev->NativeFormatOf(format);
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = vkFormat;
    ici.extent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
    ici.mipLevels = static_cast<std::uint32_t>(levels);
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Copy and sampling usage is given regardless of type, because uploads, clears, mipmap blits
    // and read-backs are transfer operations on the image.
    ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                VK_IMAGE_USAGE_SAMPLED_BIT;
    if (type & TypeTarget)
        ici.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (type & TypeFeedback)
        ici.usage |= dev->FeedbackLayoutActive() ? VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT
                                                 : VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    if (type & TypeDepth) {
        // Draws that test depth in the shader read it as an input attachment.
        ici.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        ici.usage |= dev->FeedbackLayoutActive() ? VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT
                                                 : VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    }
    if (type & TypeStorage)
        ici.usage |= VK_IMAGE_USAGE_STORAGE_BIT;

    VmaAllocationCreateInfo aci;
    aci.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    aci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    aci.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // Large attachments ask for their own memory block. Both limits must be met: 512x448
    // qualifies, while 1024x400 does not.
    if ((type & (TypeTarget | TypeDepth)) && width >= 512 && height >= 448)
        aci.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;

    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VkResult res = vmaCreateImage(dev->Allocator(), &ici, &aci, &image, &allocation, nullptr);
    // The dedicated block is a preference, so a failure is retried once from shared memory. The
    // error checks below see the result of the last attempt.
    if (res != VK_SUCCESS && (aci.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT)) {
        aci.flags &= ~VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
        res = vmaCreateImage(dev->Allocator(), &ici, &aci, &image, &allocation, nullptr);
    }
    // Running out of device memory gets a log line and nullptr, apart from the other errors, which
    // go through ReportResult. Callers have to handle nullptr in both cases.
    if (res == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        logDev("Failed to allocate device memory for %ux%u texture", width, height);
        return nullptr;
    }
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vmaCreateImage failed: ");
        return nullptr;
    }

    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = vkFormat;
    // The single stored channel is red, but shaders are to find it in alpha. The view maps red to
    // alpha and reads the colour channels as 0, so a stored 255 is sampled as (0, 0, 0, 1).
    if (format == Format::U8)
        vci.components = {VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO,
                          VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_R};
    vci.subresourceRange = {(type & TypeDepth) ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                               : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                            0, static_cast<std::uint32_t>(levels), 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    res = vkCreateImageView(dev->Device(), &vci, nullptr, &view);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vkCreateImageView failed: ");
        vmaDestroyImage(dev->Allocator(), image, allocation);
        return nullptr;
    }
    // A depth-stencil attachment needs both aspects in its view (stencil
    // tests and clears); samplers and input attachments read depth alone.
    VkImageView attachmentView = VK_NULL_HANDLE;
    // The second view reuses vci with only the aspect mask changed. Other depth formats leave
    // attachmentView null.
    if ((type & TypeDepth) && vkFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        vci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        res = vkCreateImageView(dev->Device(), &vci, nullptr, &attachmentView);
        // By now the image and the first view exist and no texture object owns them, so both must
        // be released here.
        if (res != VK_SUCCESS) {
            ReportResult("Create", res, "vkCreateImageView failed: ");
            vkDestroyImageView(dev->Device(), view, nullptr);
            vmaDestroyImage(dev->Allocator(), image, allocation);
            return nullptr;
        }
    }
    auto* tex =
        new GSTextureVK(type, format, width, height, levels, image, allocation, view, vkFormat);
    tex->m_attachmentView = attachmentView;
    return tex;
}

// Wraps an image created elsewhere. Only the view made here belongs to the texture: the null
// allocation keeps FreeObjects from destroying the image, so its owner must keep it alive for as
// long as the texture is used. On failure the image is left untouched.
GSTextureVK* GSTextureVK::Adopt(VkImage image, int type, Format format, int width, int height,
                                int levels, VkFormat vkFormat) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = vkFormat;
    vci.subresourceRange = {(type & TypeDepth) ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                               : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                            0, static_cast<std::uint32_t>(levels), 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    const VkResult res = vkCreateImageView(dev->Device(), &vci, nullptr, &view);
    if (res != VK_SUCCESS) {
        ReportResult("Adopt", res, "vkCreateImageView failed: ");
        return nullptr;
    }
    return new GSTextureVK(type, format, width, height, levels, image, nullptr, view, vkFormat);
}

// Returns a framebuffer joining this texture with an optional partner, building it on first use
// and caching it afterwards. The cache key is the partner plus both feedback flags, since the
// flags go into the render pass the framebuffer is built with. VK_NULL_HANDLE means a wrong
// texture type or a failed creation, and a failure is not cached, so the next call tries again.
VkFramebuffer GSTextureVK::GetLinkedFramebuffer(GSTextureVK* partner, bool colourFeedback,
                                                bool depthFeedback) {
    if (!IsRenderTargetOrDepthStencil()) {
        assertionFailed(kSourceUnit, __LINE__, "GSTextureVK::GetLinkedFramebuffer",
                        "Texture is a render target");
        return VK_NULL_HANDLE;
    }
    for (const FramebufferLink& link : m_framebufferLinks)
        if (link.partner == partner && link.colourFeedback == colourFeedback &&
            link.depthFeedback == depthFeedback)
            return link.framebuffer;
    GSDeviceVK* dev = GSDeviceVK::Current();
    const VkFormat colour = IsDepthStencil() ? VK_FORMAT_UNDEFINED : m_vkFormat;
    const VkFormat depth =
        IsDepthStencil() ? m_vkFormat : (partner ? partner->m_vkFormat : VK_FORMAT_UNDEFINED);
    // Load and store operations play no part in Vulkan's render pass compatibility, so the
    // framebuffer also works with passes that clear or discard, as long as formats and the rest of
    // the pass structure match.
    const VkRenderPass pass = dev->FindOrCreateRenderPass(
        colour, depth, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
        VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        VK_ATTACHMENT_STORE_OP_DONT_CARE, colourFeedback, depthFeedback);
    if (!pass)
        return VK_NULL_HANDLE;
    VKFramebufferDesc desc;
    desc.AppendView(AttachmentView());
    if (partner)
        desc.AppendView(partner->AttachmentView());
    // The size comes from this texture alone. Vulkan needs each attachment to cover the
    // framebuffer, so the partner must be at least this wide and high.
    desc.UseExtent(static_cast<std::uint32_t>(m_width), static_cast<std::uint32_t>(m_height), 1);
    desc.UseRenderPass(pass);
    const VkFramebuffer fb = desc.Build(dev->Device(), true);
    if (!fb)
        return VK_NULL_HANDLE;
    const auto cf = static_cast<std::uint8_t>(colourFeedback);
    const auto df = static_cast<std::uint8_t>(depthFeedback);
    // The link is stored on both textures, each naming the other. Either one can then find the
    // framebuffer, and whichever is freed first can remove it from the other's list.
    m_framebufferLinks.push_back({df, cf, fb, partner});
    if (partner)
        partner->m_framebufferLinks.push_back({df, cf, fb, this});
    return fb;
}

// Builds a framebuffer with no views, for passes that draw without writing to an attachment. With
// nothing to take a size from, the caller has to supply it. Nothing is cached here, so the caller
// owns the result.
VkFramebuffer MakeAttachmentlessFramebuffer(std::uint32_t width, std::uint32_t height) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    const VkRenderPass pass = dev->FindOrCreateRenderPass(
        VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        VK_ATTACHMENT_STORE_OP_DONT_CARE, false, false);
    if (!pass)
        return VK_NULL_HANDLE;
    VKFramebufferDesc desc;
    desc.UseExtent(width, height, 1);
    desc.UseRenderPass(pass);
    return desc.Build(dev->Device(), true);
}

// Barriers on a combined depth-stencil image have to name both aspects, so stencil is added when
// the device reports it available. Copies choose their own single aspect and do not use this.
VkImageAspectFlags GSTextureVK::Aspect() const {
    if (!IsDepthStencil())
        return VK_IMAGE_ASPECT_COLOR_BIT;
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (dev->FeatureFlags().Has(GSDeviceFeatureFlags::stencil_available))
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_DEPTH_BIT;
}

VkImageLayout GSTextureVK::CurrentVkImageLayout() const {
    return LayoutOf(m_layout, GSDeviceVK::Current()->FeedbackLayoutActive());
}

// Records one image barrier for a range of mip levels. It does not touch m_layout: the caller must
// either update that or move the levels back, otherwise later barriers would start from a wrong
// old layout.
void GSTextureVK::TransitionLevels(VkCommandBuffer cmd, std::uint32_t first, std::uint32_t count,
                                   TexLayout from, TexLayout to) {
    if (from == TexLayout::ImageStore && to != TexLayout::ColourTarget &&
        to != TexLayout::ImageStore) {
        TransitionLevels(cmd, 0, count, TexLayout::ImageStore, TexLayout::ColourTarget);
        from = TexLayout::ColourTarget;
    }
    GSDeviceVK* dev = GSDeviceVK::Current();
    const bool feedback = dev->FeedbackLayoutActive();
    const bool depth = IsDepthStencil();
    const LayoutAccess src = accessOf(from, depth, feedback, true);
    LayoutAccess dst = accessOf(to, depth, feedback, false);
    VkPipelineStageFlags srcStage = src.stage;
    // Presentation reads the image outside the pipeline, so there is no destination access to
    // name. The source is widened to all commands so that no earlier work on the image is still
    // running when it is handed over.
    if (to == TexLayout::Presentable) {
        dst = {0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
        srcStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    }
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src.access;
    b.dstAccessMask = dst.access;
    b.oldLayout = LayoutOf(from, feedback);
    b.newLayout = LayoutOf(to, feedback);
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = m_image;
    b.subresourceRange = {Aspect(), first, count, 0, 1};
    vkCmdPipelineBarrier(cmd, srcStage, dst.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    // Counts transitions into or out of ImageStore on attachments; other transitions leave these
    // statistics alone.
    if (IsRenderTargetOrDepthStencil() &&
        (from == TexLayout::ImageStore || to == TexLayout::ImageStore)) {
        g_gs_statistics.Add(GSPerfCounter::Barriers, 1.0);
        g_gs_statistics.counters[12] += 1.0;
    }
}

// Moves the whole image and records the new layout. If the layout already matches, nothing is
// recorded, so this cannot serve as a barrier between two writes made in the same layout.
void GSTextureVK::MoveToLayout(VkCommandBuffer cmd, TexLayout layout) {
    if (m_layout == layout)
        return;
    TransitionLevels(cmd, 0, static_cast<std::uint32_t>(m_levels), m_layout, layout);
    m_layout = layout;
}

// Records into the current command buffer without closing an open render pass. Layout changes like
// these belong outside a pass, so the caller must see to that first.
void GSTextureVK::MoveToLayoutNow(TexLayout layout) {
    MoveToLayout(GSDeviceVK::Current()->CurrentCommandBuffer(), layout);
}

// Records the clear at once, whether or not one is pending, and leaves the image in ClearTarget.
// Vulkan forbids these clear commands inside a render pass, so the caller must have closed it.
// Just mip level 0 is cleared.
void GSTextureVK::CommitClear(VkCommandBuffer cmd) {
    MoveToLayout(cmd, TexLayout::ClearTarget);
    if (IsDepthStencil()) {
        const VkClearDepthStencilValue value{GetClearDepth(), 0};
        // The range names depth alone, so the stencil value of 0 above is not applied and existing
        // stencil contents stay.
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(cmd, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                    &range);
    } else if (IsRenderTarget()) {
        VkClearColorValue value{};
        // A single-channel float target shares the float clear value used for depth, so it must
        // not be unpacked as four bytes.
        if (m_format == Format::R32F) {
            value.float32[0] = GetClearDepth();
        } else {
            // The packed colour holds red in its lowest byte and alpha in its highest. For
            // 0x80FF0000 the loop gives red 0, green 0, blue 1.0 and alpha 128 / 255, about 0.5.
            const std::uint32_t c = m_clearValue;
            for (int i = 0; i < 4; ++i)
                value.float32[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
        }
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    } else {
        assertionFailed(kSourceUnit, __LINE__, "GSTextureVK::CommitClear",
                        "Illegal texture type for clear.");
    }
    m_state = State::Written;
}

// Turns a pending clear into real commands, and does nothing in the other states. The render pass
// is closed only when there is a clear to record, which avoids splitting passes for nothing.
void GSTextureVK::ApplyPendingClear() {
    if (m_state != State::ClearPending)
        return;
    GSDeviceVK* dev = GSDeviceVK::Current();
    dev->CloseRenderPass();
    CommitClear(dev->CurrentCommandBuffer());
}

// Picks the command buffer for an upload. A purely sampled texture not yet used in the current
// command buffer can go into the prologue buffer, which leaves the open render pass alone.
// Otherwise commands already recorded may depend on the old contents, so the copy must keep its
// place in the current buffer, and the pass is closed because copies are not allowed inside one.
VkCommandBuffer GSTextureVK::CommandBufferForUpload() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (m_type != TypeSampled || m_lastUseFenceCounter == dev->CurrentFenceCounter()) {
        dev->CloseRenderPass();
        return dev->CurrentCommandBuffer();
    }
    return dev->OpenPrologueCommandBuffer();
}

// Copies rows into upload memory, changing the row pitch where needed. src must hold the full
// srcPitch for each row, the last included, because both paths may read that much.
void GSTextureVK::PackRows(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t srcPitch,
                           std::uint32_t uploadPitch, std::uint32_t height) const {
    const std::uint32_t rows = blockRows(m_format, height);
    if (srcPitch == uploadPitch) {
        std::memcpy(dst, src, static_cast<std::size_t>(rows) * srcPitch);
        return;
    }
    // Taking the smaller pitch keeps the copy within both rows. With a source pitch of 100 and an
    // upload pitch of 128, 100 bytes are copied per row and the 28 bytes of padding stay
    // unwritten.
    const std::uint32_t n = std::min(srcPitch, uploadPitch);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(dst, src, n);
        dst += uploadPitch;
        src += srcPitch;
    }
}

// Records the copy from buffer to image for one mip level. rowLength and imageHeight are in
// texels, not bytes, as Vulkan expects.
void GSTextureVK::RecordBufferCopy(VkCommandBuffer cmd, std::uint32_t level, int x, int y,
                                   int width, int height, std::uint32_t rowLength,
                                   std::uint32_t imageHeight, VkBuffer buffer,
                                   std::uint32_t offset) {
    bool movedForCopy = false;
    // An Unset image has no contents to keep, so all its levels move for good. In any other layout
    // just the target level moves, and m_layout goes on describing the rest.
    if (m_layout == TexLayout::Unset) {
        MoveToLayout(cmd, TexLayout::CopyDest);
    } else if (m_layout != TexLayout::CopyDest) {
        TransitionLevels(cmd, level, 1, m_layout, TexLayout::CopyDest);
        movedForCopy = true;
    }
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.bufferRowLength = rowLength;
    region.bufferImageHeight = imageHeight;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    region.imageOffset = {x, y, 0};
    region.imageExtent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
    vkCmdCopyBufferToImage(cmd, buffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Puts the level back so that m_layout is again true for the whole image. Without this, the
    // next whole-image transition would name the wrong old layout for this level.
    if (movedForCopy)
        TransitionLevels(cmd, level, 1, TexLayout::CopyDest, m_layout);
}

// Shared last step of Update and Unmap: prepares the image, records the copy and leaves the
// texture ready for sampling. The pixels must already be in buffer at offset, laid out with the
// given pitch.
bool GSTextureVK::FinishUpload(VkCommandBuffer cmd, const GSVector4i& rect, std::uint32_t level,
                               std::uint32_t pitch, VkBuffer buffer, std::uint32_t offset) {
    // Starting from UNDEFINED discards old contents, which is fine as there are none. All levels
    // move together, and since m_layout is then CopyDest, RecordBufferCopy needs no transitions of
    // its own in the plain case.
    if (m_layout == TexLayout::Unset) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = m_image;
        b.subresourceRange = {Aspect(), 0, static_cast<std::uint32_t>(m_levels), 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        m_layout = TexLayout::CopyDest;
    }
    if (IsRenderTarget()) {
        // A rect spanning the full width and height replaces what a pending clear would have
        // written, so such an upload just sets the state to Written.
        const bool whole =
            rect.left == 0 && rect.top == 0 && rect.right == m_width && rect.bottom == m_height;
        if (!whole)
            CommitClear(cmd);
        else
            m_state = State::Written;
    }
    const std::uint32_t block = static_cast<std::uint32_t>(GetCompressedBlockSize());
    // Rounds the height up to whole blocks, as Vulkan requires of the buffer image height. With
    // 4-texel blocks a height of 10 becomes 12.
    const std::uint32_t imageHeight =
        (static_cast<std::uint32_t>(rect.height()) + block - 1) / block * block;
    RecordBufferCopy(cmd, level, rect.left, rect.top, rect.width(), rect.height(),
                     RowLengthFromPitch(pitch), imageHeight, buffer, offset);
    MoveToLayout(cmd, TexLayout::Sampled);
    // New base-level texels make the smaller levels stale. Uploads to other levels supply their
    // own contents and do not set the flag.
    if (m_type == TypeSampled && level == 0)
        m_needMipmapsGeneration = true;
    return true;
}

// Uploads caller memory into one mip level. Returns false, with no copy recorded, for a level out
// of range, a lost device or a lack of upload memory. The source data is copied before returning,
// so the caller may free it straight away.
bool GSTextureVK::Update(const GSVector4i& rect, const void* data, int pitch, int level) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (level < 0 || level >= m_levels || dev->IsDeviceLost())
        return false;
    g_gs_statistics.Add(GSPerfCounter::TextureUploads, 1.0);
    const std::uint32_t height = static_cast<std::uint32_t>(rect.height());
    const std::uint32_t align = dev->RowPitchAlignment();
    // Rounds the pitch up to the device's row alignment: a pitch of 100 with an alignment of 64
    // becomes 128. PackRows then adds the padding.
    const std::uint32_t uploadPitch =
        (static_cast<std::uint32_t>(pitch) + align - 1) / align * align;
    const std::uint32_t size = CalcMapSize(height, uploadPitch);
    VKStreamBuffer& ring = dev->TextureUploadBuffer();

    VkBuffer buffer;
    std::uint32_t offset;
    // A request above half the ring gets its own buffer, so that one big upload does not use up
    // the space shared by the others. Exactly half still goes through the ring.
    if (size > ring.Size() / 2) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bci.size = static_cast<VkDeviceSize>(blockRows(m_format, height)) * uploadPitch;
        bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VmaAllocationCreateInfo aci;
        aci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
        aci.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
        VmaAllocation allocation = nullptr;
        VmaAllocationInfo info;
        VkResult res = vmaCreateBuffer(dev->Allocator(), &bci, &aci, &buffer, &allocation, &info);
        if (res != VK_SUCCESS) {
            ReportResult("AllocateUploadStagingBuffer", res,
                         "(AllocateUploadStagingBuffer) vmaCreateBuffer() failed: ");
            return false;
        }
        // Destruction is queued as soon as the buffer exists, so no later step has to free it. It
        // is deferred because the GPU reads the buffer only after this function has returned.
        dev->DeferBufferDestruction(buffer, allocation);
        PackRows(static_cast<std::uint8_t*>(info.pMappedData),
                 static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(pitch),
                 uploadPitch, height);
        // The mapped memory may not be host-coherent, in which case the GPU would not see the
        // written bytes without this flush.
        vmaFlushAllocation(dev->Allocator(), allocation, 0, bci.size);
        offset = 0;
        ++s_stagingUploads;
    } else {
        // If the ring is full, the recorded work is flushed so that its space can be reclaimed,
        // and the request is tried once more. A present pass needs its own flush variant because
        // it is interrupted midway.
        if (!ring.ReserveMemory(size, dev->UploadAlignment())) {
            if (dev->InPresentPass())
                dev->FlushWithReasonInPresentPass(
                    false, "While waiting for %u bytes in texture upload buffer", size);
            else
                dev->FlushWithReason(false, "While waiting for %u bytes in texture upload buffer",
                                     size);
            if (!ring.ReserveMemory(size, dev->UploadAlignment())) {
                logError("Failed to reserve texture upload memory (%u bytes).", size);
                return false;
            }
        }
        PackRows(ring.CurrentHostPointer(), static_cast<const std::uint8_t*>(data),
                 static_cast<std::uint32_t>(pitch), uploadPitch, height);
        buffer = ring.Buffer();
        offset = ring.CurrentOffset();
        ring.Commit(size);
    }
    // The command buffer is fetched only now, because the flush above may have submitted the one
    // that was current on entry.
    return FinishUpload(CommandBufferForUpload(), rect, static_cast<std::uint32_t>(level),
                        uploadPitch, buffer, offset);
}

// Hands out a pointer into the upload ring for the caller to fill in place; Unmap then records the
// copy. Nothing else may use the ring in between, since Unmap reads the ring's current offset
// again instead of storing it. After a false result there is nothing to unmap.
bool GSTextureVK::Map(GSTextureMapping& mapping, const GSVector4i* rect, int level) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (level < 0 || level >= m_levels || IsCompressedFormat() || dev->IsDeviceLost())
        return false;
    // Remembered for Unmap, which works out pitch and size again from them. A null rect stands for
    // the full base size.
    m_mapArea = rect ? *rect : GSVector4i{0, 0, m_width, m_height};
    m_mapLevel = static_cast<std::uint32_t>(level);
    const std::uint32_t align = dev->RowPitchAlignment();
    const std::uint32_t pitch =
        (GetCompressedBytesPerRow(static_cast<std::uint32_t>(m_mapArea.width())) + align - 1) /
        align * align;
    const std::uint32_t size = CalcMapSize(static_cast<std::uint32_t>(m_mapArea.height()), pitch);
    VKStreamBuffer& ring = dev->TextureUploadBuffer();
    // There is no staging path here, so requests of half the ring or more are refused; Update can
    // still take those.
    if (size >= ring.Size() / 2)
        return false;
    if (!ring.ReserveMemory(size, dev->UploadAlignment())) {
        if (dev->InPresentPass())
            dev->FlushWithReasonInPresentPass(
                false, "While waiting for %u bytes in texture upload buffer", size);
        else
            dev->FlushWithReason(false, "While waiting for %u bytes in texture upload buffer",
                                 size);
        if (!ring.ReserveMemory(size, dev->UploadAlignment())) {
            assertionFailed(kSourceUnit, __LINE__, "GSTextureVK::Map",
                            "Failed to reserve texture upload memory");
            return false;
        }
    }
    mapping.bits = ring.CurrentHostPointer();
    mapping.pitch = pitch;
    return true;
}

// Commits the bytes written since Map and records their copy. It must follow a successful Map, as
// the area, the level and the ring position are taken from there.
void GSTextureVK::Unmap() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    g_gs_statistics.Add(GSPerfCounter::TextureUploads, 1.0);
    // These sums must stay identical to those in Map. A different pitch would shear the image, and
    // a different size would commit the wrong amount of the ring.
    const std::uint32_t align = dev->RowPitchAlignment();
    const std::uint32_t pitch =
        (GetCompressedBytesPerRow(static_cast<std::uint32_t>(m_mapArea.width())) + align - 1) /
        align * align;
    const std::uint32_t size = CalcMapSize(static_cast<std::uint32_t>(m_mapArea.height()), pitch);
    VKStreamBuffer& ring = dev->TextureUploadBuffer();
    const std::uint32_t offset = ring.CurrentOffset();
    ring.Commit(size);
    FinishUpload(CommandBufferForUpload(), m_mapArea, m_mapLevel, pitch, ring.Buffer(), offset);
    m_mapLevel = 0x7FFFFFFF;
}

// Fills levels 1 and up, each by a linear blit from the level above it. Level 0 must already hold
// its contents, and the order matters, since each level is the source for the next.
void GSTextureVK::BuildMipmaps() {
    VkCommandBuffer cmd = CommandBufferForUpload();
    if (m_layout == TexLayout::Unset)
        MoveToLayout(cmd, TexLayout::CopySource);
    if (m_levels < 2)
        return;
    // Levels in ImageStore first step through ColourTarget, and rest names the layout they are in
    // after that step. For other layouts rest is simply m_layout.
    const bool store = m_layout == TexLayout::ImageStore;
    const TexLayout rest = store ? TexLayout::ColourTarget : m_layout;
    for (int i = 1; i < m_levels; ++i) {
        const std::uint32_t src = static_cast<std::uint32_t>(i - 1);
        const std::uint32_t dst = static_cast<std::uint32_t>(i);
        if (store)
            TransitionLevels(cmd, src, 1, TexLayout::ImageStore, TexLayout::ColourTarget);
        TransitionLevels(cmd, src, 1, rest, TexLayout::CopySource);
        if (store)
            TransitionLevels(cmd, dst, 1, TexLayout::ImageStore, TexLayout::ColourTarget);
        TransitionLevels(cmd, dst, 1, rest, TexLayout::CopyDest);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, src, 0, 1};
        // Sizes halve per level but never drop below 1. For a 256x64 image, level 7 is 2 wide,
        // while 64 >> 7 gives 0 and is raised to 1. The first corner of each box stays at the zero
        // set by the initialiser.
        blit.srcOffsets[1] = {std::max(1, m_width >> (i - 1)), std::max(1, m_height >> (i - 1)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dst, 0, 1};
        blit.dstOffsets[1] = {std::max(1, m_width >> i), std::max(1, m_height >> i), 1};
        vkCmdBlitImage(cmd, m_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // Both levels return to the tracked layout before the next round. The level just written
        // becomes the next source, and that round expects to find it in m_layout again.
        TransitionLevels(cmd, src, 1, TexLayout::CopySource, m_layout);
        TransitionLevels(cmd, dst, 1, TexLayout::CopyDest, m_layout);
    }
}

// Releases the Vulkan objects this texture owns. With defer false they are destroyed at once, so
// the GPU must have finished with them. The handles are reset, so a second call finds nothing left
// to destroy. Without a device it does nothing.
void GSTextureVK::FreeObjects(bool defer) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (!dev)
        return;
    // Bindings are dropped first, so that the device does not keep pointing at a texture whose
    // views are about to go.
    dev->ForgetTextureBindings(this);
    if (IsRenderTargetOrDepthStencil()) {
        for (FramebufferLink& link : m_framebufferLinks) {
            if (link.partner) {
                auto& other = link.partner->m_framebufferLinks;
                // The match is on the partner alone. Two textures may share several links with
                // different feedback flags, but each pass of the outer loop removes one mirror
                // entry, so in the end none is left. The framebuffer itself is destroyed once,
                // from this side.
                auto it =
                    std::find_if(other.begin(), other.end(),
                                 [this](const FramebufferLink& l) { return l.partner == this; });
                if (it != other.end())
                    other.erase(it);
            }
            if (defer)
                dev->DeferFramebufferDestruction(link.framebuffer);
            else
                vkDestroyFramebuffer(dev->Device(), link.framebuffer, nullptr);
        }
        m_framebufferLinks.clear();
    }
    if (m_attachmentView) {
        if (defer)
            dev->DeferImageViewDestruction(m_attachmentView);
        else
            vkDestroyImageView(dev->Device(), m_attachmentView, nullptr);
        m_attachmentView = VK_NULL_HANDLE;
    }
    if (m_view) {
        if (defer)
            dev->DeferImageViewDestruction(m_view);
        else
            vkDestroyImageView(dev->Device(), m_view, nullptr);
        m_view = VK_NULL_HANDLE;
    }
    // Adopted images have no allocation and are skipped here, which leaves them to their owner.
    if (m_allocation) {
        if (defer)
            dev->DeferImageDestruction(m_image, m_allocation);
        else
            vmaDestroyImage(dev->Allocator(), m_image, m_allocation);
        m_image = VK_NULL_HANDLE;
        m_allocation = nullptr;
    }
}

// ---- Read-back textures. ----

GSDownloadTextureVK* GSDownloadTextureVK::Create(std::uint32_t width, std::uint32_t height,
                                                 GSTexture::Format format) {
    // The buffer stays mapped for its whole life, so reading it back later needs no map call.
    // Cached host memory is preferred because CPU reads from uncached memory are slow, but it is
    // not required, so creation can succeed without it.
    GSDeviceVK* dev = GSDeviceVK::Current();
    const std::uint32_t size =
        GSTexture::UploadByteSize(width, height, format, dev->RowPitchAlignment());
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    aci.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    aci.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info;
    VkResult res = vmaCreateBuffer(dev->Allocator(), &bci, &aci, &buffer, &allocation, &info);
    if (res != VK_SUCCESS) {
        ReportResult("Create", res, "vmaCreateBuffer() failed: ");
        return nullptr;
    }
    auto* tex = new GSDownloadTextureVK(width, height, format);
    tex->m_allocation = allocation;
    tex->m_buffer = buffer;
    tex->m_bufferSize = size;
    tex->m_mapPointer = static_cast<const std::uint8_t*>(info.pMappedData);
    return tex;
}

GSDownloadTextureVK::~GSDownloadTextureVK() {
    // A copy into the buffer may still be running, so destruction is deferred. If the device is
    // already gone, nothing is done.
    if (GSDeviceVK* dev = GSDeviceVK::Current(); dev && m_buffer)
        dev->DeferBufferDestruction(m_buffer, m_allocation);
}

// Records a copy from one level of source into the buffer and returns without waiting. On a lost
// device it returns early and leaves the flags as they were, so an earlier copy keeps its status.
void GSDownloadTextureVK::ReadFromTexture(const GSVector4i& dstRect, GSTexture* source,
                                          const GSVector4i& srcRect, int srcLevel,
                                          bool useTransferPitch) {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (dev->IsDeviceLost())
        return;
    auto* src = static_cast<GSTextureVK*>(source);
    // Kept as a member because Map needs the pitch of the latest copy to work out its byte range.
    m_currentPitch =
        TransferPitch(useTransferPitch ? static_cast<std::uint32_t>(dstRect.width()) : m_width,
                      dev->RowPitchAlignment());
    std::uint32_t offset, rowBytes, rows;
    TransferSize(dstRect, &offset, &rowBytes, &rows);

    g_gs_statistics.Add(GSPerfCounter::Readbacks, 1.0);
    dev->CloseRenderPass();
    VkCommandBuffer cmd = dev->CurrentCommandBuffer();
    // A pending clear exists only as a stored value, so it has to be recorded first or the copy
    // would read old contents.
    if (src->GetState() == GSTexture::State::ClearPending)
        src->CommitClear(cmd);

    using TexLayout = GSTextureVK::TexLayout;
    // Read after the clear, since CommitClear changes the layout to ClearTarget. The level is
    // returned to this layout after the copy.
    const TexLayout old = src->Layout();
    bool movedForCopy = false;
    if (old == TexLayout::Unset) {
        src->MoveToLayout(cmd, TexLayout::CopySource);
    } else if (old != TexLayout::CopySource) {
        src->TransitionLevels(cmd, static_cast<std::uint32_t>(srcLevel), 1, old,
                              TexLayout::CopySource);
        movedForCopy = true;
    }
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.bufferRowLength = GSTexture::RowLengthFromPitchForFormat(m_format, m_currentPitch);
    region.bufferImageHeight = 0;
    // A buffer copy takes a single aspect, so depth-stencil images deliver their depth alone.
    region.imageSubresource = {src->IsDepthStencil()
                                   ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                   : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                               static_cast<std::uint32_t>(srcLevel), 0, 1};
    region.imageOffset = {srcRect.left, srcRect.top, 0};
    region.imageExtent = {static_cast<std::uint32_t>(srcRect.width()),
                          static_cast<std::uint32_t>(srcRect.height()), 1};
    vkCmdCopyImageToBuffer(cmd, src->Image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_buffer, 1,
                           &region);
    // Makes the copied bytes available to the host. Waiting on a fence shows that the copy has
    // finished but does not by itself make its writes visible to CPU reads.
    VkBufferMemoryBarrier bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    bb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    bb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    bb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    bb.buffer = m_buffer;
    bb.offset = offset;
    // The last row counts without its padding: 4 rows with a pitch of 256 and 200 bytes per row
    // give 3 * 256 + 200 = 968. The rect must hold at least one row, as rows - 1 is unsigned.
    bb.size = static_cast<VkDeviceSize>(rows - 1) * m_currentPitch + rowBytes;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &bb, 0, nullptr);
    if (movedForCopy)
        src->TransitionLevels(cmd, static_cast<std::uint32_t>(srcLevel), 1, TexLayout::CopySource,
                              old);
    // Notes which submission carries the copy. The flags then say that its completion is not yet
    // known and that the CPU's view of the buffer is out of date; m_copyMade stays set from the
    // first copy on.
    m_copyFenceCounter = dev->CurrentFenceCounter();
    m_needsInvalidate = true;
    m_needsFlush = true;
    m_copyMade = true;
}

// Blocks until the latest copy is done. If its submission has already completed there is nothing
// to do, and if it was submitted earlier a wait is enough. If it still sits in the current command
// buffer, that has to be submitted first, since waiting for unsubmitted work would never end.
void GSDownloadTextureVK::FinishCopy() {
    if (!m_needsFlush)
        return;
    m_needsFlush = false;
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (dev->CompletedFenceCounter() >= m_copyFenceCounter)
        return;
    if (m_copyFenceCounter != dev->CurrentFenceCounter()) {
        dev->WaitUntilCompleted(m_copyFenceCounter);
        return;
    }
    if (dev->HasActiveRenderPass())
        dev->CloseRenderPass();
    dev->FlushForReadback();
}

// Submits the copy without waiting, so that it can progress while the CPU does other work. It acts
// only while the copy is in the current command buffer, and m_needsFlush stays set because
// completion is still unknown.
void GSDownloadTextureVK::SubmitCopy() {
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (!m_needsFlush || dev->IsDeviceLost() || m_copyFenceCounter != dev->CurrentFenceCounter())
        return;
    dev->FlushCommandBuffer(FlushWait::NoWait);
}

// Asks without blocking whether the latest copy is done, so it can be called repeatedly. The copy
// is submitted first if needed; otherwise polling could go on without the GPU ever starting it.
bool GSDownloadTextureVK::CopyFinished() {
    if (!m_copyMade)
        return false;
    if (!m_needsFlush)
        return true;
    GSDeviceVK* dev = GSDeviceVK::Current();
    if (dev->IsDeviceLost())
        return false;
    SubmitCopy();
    dev->PollCompletedFences();
    if (dev->CompletedFenceCounter() < m_copyFenceCounter)
        return false;
    // Completion is now known, so a later FinishCopy returns at once.
    m_needsFlush = false;
    return true;
}

// Prepares the buffer for CPU reads. It does not wait for the GPU, so FinishCopy must have run, or
// CopyFinished returned true, beforehand.
bool GSDownloadTextureVK::Map(const GSVector4i& readRect) {
    // Without a copy the buffer holds nothing a caller may read.
    if (!m_copyMade)
        return false;
    if (m_needsInvalidate) {
        std::uint32_t offset, rowBytes, rows;
        TransferSize(readRect, &offset, &rowBytes, &rows);
        // An empty rect gives 0 here, which avoids the unsigned wrap of rows - 1.
        const VkDeviceSize size =
            rows ? static_cast<VkDeviceSize>(rows - 1) * m_currentPitch + rowBytes : 0;
        GSDeviceVK* dev = GSDeviceVK::Current();
        // On memory that is not host-coherent the CPU cache may hold old bytes, so they are
        // discarded before reading. If this fails the flag stays set and the next Map tries again;
        // ReadFromTexture sets it anew for each copy.
        if (vmaInvalidateAllocation(dev->Allocator(), m_allocation, offset, size) != VK_SUCCESS)
            return false;
        m_needsInvalidate = false;
    }
    return true;
}

} // namespace OrvexGs
