// Render passes, pipeline layouts, the fixed pipelines made at creation,
// samplers and the bound state every draw goes through.

#include <cstring>

#include <fmt/format.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Handed to assertionFailed along with __LINE__ when a stream-buffer reservation fails, so that
// the report names this source unit.
constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/VKPipelines";
// Its enum value is 37, or 0x25, which is the low byte of the literal render-pass keys further
// down, such as 0x01B00025. Changing this constant alone would leave those literals on the old
// format.
constexpr VkFormat kRgba8 = VK_FORMAT_R8G8B8A8_UNORM;
// STORE is 0 and DONT_CARE is 1 in Vulkan, so both values fit the one-bit store fields of a
// render-pass key.
constexpr std::uint32_t kStore = VK_ATTACHMENT_STORE_OP_STORE;
constexpr std::uint32_t kNoStore = VK_ATTACHMENT_STORE_OP_DONT_CARE;

// Loads a shader's text into the caller's string. When the resource can't be read, it reports the
// file name, returns false and leaves the string as it was, so callers can simply give up on
// false.
bool readShader(const char* name, std::string& out) {
    std::optional<std::string> text = readResourceText(name);
    if (!text) {
        qngsReportError("GS", fmt::format("Failed to read {}.", name));
        return false;
    }
    out = std::move(*text);
    return true;
}

// Both ends are included. The test compares enumerator values, so it depends on the declaration
// order of ShaderConvert: an enumerator inserted between two bounds used below silently joins that
// range.
bool inRange(ShaderConvert s, ShaderConvert lo, ShaderConvert hi) {
    return s >= lo && s <= hi;
}

} // namespace

// Render passes that carry depth take their format from here, so passes and the pipelines built
// against them agree. Both formats have enum values below 256 (126 and 130), as the eight-bit
// depth field of the pass key requires.
VkFormat GSDeviceVK::DepthAttachmentFormat() const {
    return m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)
               ? VK_FORMAT_D32_SFLOAT_S8_UINT
               : VK_FORMAT_D32_SFLOAT;
}

// ---- Render passes. ----

VkRenderPass GSDeviceVK::FindOrCreateRenderPass(VkFormat colour, VkFormat depth,
                                                std::uint32_t colourLoad, std::uint32_t colourStore,
                                                std::uint32_t depthLoad, std::uint32_t depthStore,
                                                std::uint32_t stencilLoad,
                                                std::uint32_t stencilStore, bool colourFeedback,
                                                bool depthFeedback) {
    // Packs the arguments into the 32-bit key that CreateCachedRenderPass unpacks. Calls with
    // equal arguments therefore share one cached pass, and the caller must not destroy the handle
    // it gets.
    return RenderPassForKey(VKRenderPassKey(colour, depth, colourLoad, colourStore, depthLoad,
                                            depthStore, stencilLoad, stencilStore, colourFeedback,
                                            depthFeedback));
}

// Takes a ready-made key, for callers that write the bits themselves. Returns null when the pass
// has to be created and creation fails, so the result needs a check before use.
VkRenderPass GSDeviceVK::RenderPassForKey(std::uint32_t key) {
    if (auto it = m_renderPassCache.find(key); it != m_renderPassCache.end())
        return it->second;
    return CreateCachedRenderPass(key);
}

// Rebuilds the whole pass description from the key: colour format in bits 0-7, depth format in
// 8-15, colour load in 16-17, colour store in 18, depth load in 19-20, depth store in 21, stencil
// load in 22-23, stencil store in 24, colour feedback in 25 and depth feedback in 26. Go through
// RenderPassForKey, which looks in the cache first: emplace keeps an existing entry, so a second
// pass made for the same key would have no owner.
VkRenderPass GSDeviceVK::CreateCachedRenderPass(std::uint32_t key) {
    // Eight bits hold the core formats used here, the largest being 130. A format with an enum
    // value of 256 or more would lose its high bits and spill into the neighbouring fields when a
    // key is composed.
    const VkFormat colourFormat = static_cast<VkFormat>(key & 0xFF);
    const VkFormat depthFormat = static_cast<VkFormat>((key >> 8) & 0xFF);
    // A feedback bit without its attachment has nothing to read back.
    const bool colourFeedback = colourFormat != VK_FORMAT_UNDEFINED && ((key >> 25) & 1);
    const bool depthFeedback = depthFormat != VK_FORMAT_UNDEFINED && ((key >> 26) & 1);
    const bool feedbackLayout = FeedbackLayoutActive();
    const bool fetch = m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch);
    const bool loopExtension = m_extensions.Has(VkExtensionSet::kFeedbackLoopLayout);

    VkAttachmentDescription attachments[2] = {};
    VkAttachmentReference colourRef{}, depthRef{}, inputRefs[2] = {};
    // Zero-initialised, so srcSubpass and dstSubpass are both 0: each entry is a self-dependency
    // of the one subpass, which Vulkan demands before a pipeline barrier may be recorded inside
    // the pass. Three entries are enough, one for colour feedback and two for depth feedback.
    VkSubpassDependency deps[3] = {};
    std::uint32_t nAttachments = 0, nInputs = 0, nDeps = 0;

    if (colourFormat != VK_FORMAT_UNDEFINED) {
        // A colour target that the shader also reads can't stay in the attachment-only layout. It
        // uses the feedback-loop layout when that is active and GENERAL otherwise.
        const VkImageLayout layout =
            colourFeedback ? (feedbackLayout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                             : VK_IMAGE_LAYOUT_GENERAL)
                           : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentDescription& a = attachments[nAttachments];
        a.format = colourFormat;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = static_cast<VkAttachmentLoadOp>((key >> 16) & 3);
        a.storeOp = static_cast<VkAttachmentStoreOp>((key >> 18) & 1);
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // With equal initial and final layouts the pass makes no transition of its own. The image
        // must already be in this layout when the pass begins, which is why BindTargets moves its
        // targets beforehand.
        a.initialLayout = a.finalLayout = layout;
        colourRef = {nAttachments, layout};
        if (colourFeedback) {
            // The shader reads colour at input index 0 and depth at 1.
            if (!feedbackLayout) {
                // Input attachments are declared only without the feedback-loop layout. With that
                // layout the shader reads the target through a sampled-image descriptor, the same
                // choice BuildPipelineLayouts makes for bindings 2 and 4.
                inputRefs[0] = {nAttachments, layout};
                nInputs = 1;
            }
            // Framebuffer fetch gets its ordering from the subpass flag set further down, so
            // colour needs no self-dependency in that case.
            if (!fetch) {
                // Makes colour written by earlier draws visible to fragment-shader reads of the
                // same pixels. BY_REGION limits the dependency to matching framebuffer regions,
                // which Vulkan requires of a self-dependency between framebuffer-space stages.
                VkSubpassDependency& d = deps[nDeps++];
                d.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
                d.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
                d.srcAccessMask =
                    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
                if (loopExtension) {
                    d.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
                    d.dependencyFlags =
                        VK_DEPENDENCY_BY_REGION_BIT | VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT;
                } else {
                    d.dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
                    d.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
                }
            }
        }
        ++nAttachments;
    }
    if (depthFormat != VK_FORMAT_UNDEFINED) {
        // The feedback-loop layout needs both the device feature for depth feedback and the layout
        // itself to be active. If either is absent, a depth target that is read back falls to
        // GENERAL.
        const bool depthLoop =
            m_featureFlags.Has(GSDeviceFeatureFlags::depth_feedback_target) && feedbackLayout;
        const VkImageLayout layout =
            depthFeedback ? (depthLoop ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                       : VK_IMAGE_LAYOUT_GENERAL)
                          : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        VkAttachmentDescription& a = attachments[nAttachments];
        a.format = depthFormat;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = static_cast<VkAttachmentLoadOp>((key >> 19) & 3);
        a.storeOp = static_cast<VkAttachmentStoreOp>((key >> 21) & 1);
        // Stencil operations come from the key for the depth attachment, while the colour
        // attachment above has them fixed to DONT_CARE because colour formats carry no stencil.
        a.stencilLoadOp = static_cast<VkAttachmentLoadOp>((key >> 22) & 3);
        a.stencilStoreOp = static_cast<VkAttachmentStoreOp>((key >> 24) & 1);
        a.initialLayout = a.finalLayout = layout;
        depthRef = {nAttachments, layout};
        if (depthFeedback) {
            if (!feedbackLayout) {
                // Without colour feedback, slot 0 is filled with an unused reference so that depth
                // still lands at input index 1. Declaring depth alone at slot 0 would shift it
                // away from the index the shader reads.
                if (nInputs == 0)
                    inputRefs[0] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
                inputRefs[1] = {nAttachments, layout};
                nInputs = 2;
            }
            // Framebuffer fetch orders colour reads only: depth reads take
            // barriers either way.
            {
                // Covers depth written by earlier draws and then read by the fragment shader.
                // Early and late fragment tests are both named because depth can be written in
                // either stage.
                VkSubpassDependency& d = deps[nDeps++];
                d.srcStageMask = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
                d.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
                d.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
                // As the draw's barriers: depth is read as an input
                // attachment or, as a source texture, sampled.
                if (feedbackLayout) {
                    d.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
                    d.dependencyFlags =
                        VK_DEPENDENCY_BY_REGION_BIT | VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT;
                } else {
                    d.dstAccessMask =
                        VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
                    d.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
                }
                // And back: the shader's depth reads before later depth
                // writes and the store.
                VkSubpassDependency& back = deps[nDeps++];
                back.srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
                back.dstStageMask = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                    VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
                // Copied from the forward dependency, so this line must stay after the branch that
                // fills in d.dstAccessMask. The reads made visible there are the ones that later
                // depth writes have to wait for.
                back.srcAccessMask = d.dstAccessMask;
                back.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
                back.dependencyFlags = d.dependencyFlags;
            }
        }
        ++nAttachments;
    }

    VkSubpassDescription subpass{};
    // Asks for colour attachment reads in rasterisation order, so overlapping fragments see one
    // another's results without barriers. This takes the place of the colour self-dependency left
    // out above.
    subpass.flags = (colourFeedback && fetch)
                        ? VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_COLOR_ACCESS_BIT_EXT
                        : 0;
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.inputAttachmentCount = nInputs;
    subpass.pInputAttachments = nInputs ? inputRefs : nullptr;
    subpass.colorAttachmentCount = colourFormat != VK_FORMAT_UNDEFINED ? 1 : 0;
    subpass.pColorAttachments = colourFormat != VK_FORMAT_UNDEFINED ? &colourRef : nullptr;
    subpass.pDepthStencilAttachment = depthFormat != VK_FORMAT_UNDEFINED ? &depthRef : nullptr;

    VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = nAttachments;
    ci.pAttachments = nAttachments ? attachments : nullptr;
    ci.subpassCount = 1;
    ci.pSubpasses = &subpass;
    ci.dependencyCount = nDeps;
    ci.pDependencies = nDeps ? deps : nullptr;
    VkRenderPass pass = VK_NULL_HANDLE;
    // A failed creation is reported and returned as null without entering the cache, so a later
    // request for the same key tries again.
    const VkResult res = vkCreateRenderPass(m_device, &ci, nullptr, &pass);
    if (res != VK_SUCCESS) {
        ReportResult("CreateCachedRenderPass", res, "vkCreateRenderPass failed: ");
        return VK_NULL_HANDLE;
    }
    m_renderPassCache.emplace(key, pass);
    return pass;
}

// Fills m_tfxPassTable, indexed by colour present, depth present, wide colour, stencil, colour
// feedback, depth feedback, colour load and depth load, then the utility passes and the stencil
// set-up pass. Run it before BuildConvertPipelines, which uses m_dateSetupPass and TfxPass. One
// failed pass makes the whole call fail; the passes already made stay in the cache for
// ReleasePipelineObjects.
bool GSDeviceVK::PrebuildRenderPasses() {
    const VkFormat depthFormat = DepthAttachmentFormat();
    const bool stencil = m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available);
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned d = 0; d < 2; ++d)
            for (unsigned w = 0; w < 2; ++w)
                for (unsigned s = 0; s < 2; ++s)
                    for (unsigned cf = 0; cf < 2; ++cf)
                        for (unsigned df = 0; df < 2; ++df)
                            for (unsigned co = 0; co < 3; ++co)
                                for (unsigned dop = 0; dop < 3; ++dop) {
                                    // The wide index matters only when colour is present. With c
                                    // at 0, both values of w and all three of co give the same
                                    // arguments, so those six slots share one cached pass.
                                    const VkFormat cfmt =
                                        c ? (w ? VK_FORMAT_R16G16B16A16_UNORM : kRgba8)
                                          : VK_FORMAT_UNDEFINED;
                                    const VkFormat dfmt = d ? depthFormat : VK_FORMAT_UNDEFINED;
                                    // Stencil contents are loaded only when the slot asks for
                                    // stencil, the device has it and a depth attachment exists.
                                    // Otherwise the old contents are dropped.
                                    const std::uint32_t sl =
                                        (s == 1 && stencil && d) ? kLoad : kDontCare;
                                    VkRenderPass& slot =
                                        m_tfxPassTable[c][d][w][s][cf][df][co][dop];
                                    // The loop counters co and dop serve directly as load
                                    // operations: 0 is LOAD, 1 is CLEAR and 2 is DONT_CARE. An
                                    // absent attachment gets fixed DONT_CARE operations in place
                                    // of the counter.
                                    slot = FindOrCreateRenderPass(
                                        cfmt, dfmt, c ? co : kDontCare, c ? kStore : kNoStore,
                                        d ? dop : kDontCare, d ? kStore : kNoStore, sl, kNoStore,
                                        cf != 0, df != 0);
                                    if (!slot)
                                        return false;
                                }
    // In 0x01B00025, 0x25 is RGBA8, bits 16-17 are 0 for LOAD and bit 18 is 0 for STORE. The 0x01B
    // part sets depth load to 2, depth store to 1, stencil load to 2 and stencil store to 1, which
    // are the DONT_CARE values. The next two keys differ only in the colour load, 1 for CLEAR and
    // 2 for DONT_CARE.
    m_utilityColourLoadPass = RenderPassForKey(0x01B00025);
    m_utilityColourClearPass = RenderPassForKey(0x01B10025);
    m_utilityColourDiscardPass = RenderPassForKey(0x01B20025);
    const std::uint32_t d8 = static_cast<std::uint32_t>(depthFormat) << 8;
    // Here the colour format is 0 and its operations are DONT_CARE, from the 6 in 0x0186. The
    // depth load sits in bits 19-20: 0x0186 gives 0 for LOAD, 0x018E gives 1 for CLEAR and 0x0196
    // gives 2 for DONT_CARE. Depth is stored in all three.
    m_utilityDepthLoadPass = RenderPassForKey(0x01860000 | d8);
    m_utilityDepthClearPass = RenderPassForKey(0x018E0000 | d8);
    m_utilityDepthDiscardPass = RenderPassForKey(0x01960000 | d8);
    // Depth is loaded and stored either way. With stencil, 0x00400000 puts 1 in bits 22-23, so
    // stencil starts cleared, and leaves bit 24 at 0, so the result is stored for the draw that
    // tests it. Without stencil, 0x01800000 selects DONT_CARE for both.
    m_dateSetupPass = RenderPassForKey(d8 | (stencil ? 0x00400000u : 0x01800000u));
    return m_utilityColourLoadPass && m_utilityColourClearPass && m_utilityColourDiscardPass &&
           m_utilityDepthLoadPass && m_utilityDepthClearPass && m_utilityDepthDiscardPass &&
           m_dateSetupPass;
}

// For passes whose load operations clear nothing, as no clear values are supplied.
void GSDeviceVK::OpenRenderPass(VkRenderPass pass, const GSVector4i& rect) {
    OpenRenderPassWithClear(pass, rect, nullptr, 0);
    ++m_renderPassesSinceSubmit;
}

// Begins a pass on m_currentFramebuffer, so the targets must be bound first and the framebuffer
// must be compatible with the pass. The rectangle becomes the render area and has to lie inside
// the framebuffer. Clear values are matched to attachments by index.
void GSDeviceVK::OpenRenderPassWithClear(VkRenderPass pass, const GSVector4i& rect,
                                         const VkClearValue* values, std::uint32_t count) {
    // Vulkan has no nested render passes, so one that is still open must end before the next
    // begins.
    CloseRenderPass();
    m_currentRenderPass = pass;
    m_renderArea = rect;
    VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = pass;
    bi.framebuffer = m_currentFramebuffer;
    bi.renderArea.offset = {rect.left, rect.top};
    bi.renderArea.extent = {static_cast<std::uint32_t>(rect.width()),
                            static_cast<std::uint32_t>(rect.height())};
    bi.clearValueCount = count;
    bi.pClearValues = values;
    vkCmdBeginRenderPass(m_currentCommandBuffer, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

namespace {

// Unpacks the clear colour from the lowest byte upwards into red, green, blue and alpha. For
// example, 0x80FF0000 gives red 0, green 0, blue 1.0 and alpha 128/255, about 0.502.
VkClearValue colourClearOf(GSTexture* t) {
    VkClearValue v{};
    const std::uint32_t c = t->GetClearColor();
    for (int i = 0; i < 4; ++i)
        v.color.float32[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
    return v;
}

} // namespace

void GSDeviceVK::OpenStretchTargetPass(GSTextureVK* t, const GSVector4i& full,
                                       const GSVector4i& dest, bool allowDiscard) {
    // Choosing the load operation also settles a pending clear. If the copy covers the whole
    // target and discarding is allowed, the old contents and even an outstanding clear don't
    // matter. Otherwise a pending clear runs as the pass's load operation, and a discardable
    // target is not loaded at all.
    std::uint32_t load = kLoad;
    if (allowDiscard && dest == full)
        load = kDontCare;
    else if (t->GetState() == GSTexture::State::ClearPending)
        load = kClear;
    else if (t->GetState() == GSTexture::State::Discardable)
        load = kDontCare;
    // Marked before the pass opens, because the load operation chosen above has already accounted
    // for the clear or the discard. Leaving the old state would let the clear be applied again
    // over the new pixels.
    t->SetState(GSTexture::State::Written);
    if (t->IsDepthStencil()) {
        if (load == kClear) {
            VkClearValue v{};
            v.depthStencil = {t->GetClearDepth(), 0};
            OpenRenderPassWithClear(m_utilityDepthClearPass, full, &v, 1);
        } else {
            OpenRenderPass(load == kDontCare ? m_utilityDepthDiscardPass : m_utilityDepthLoadPass,
                           full);
        }
        return;
    }
    VkRenderPass pass;
    if (t->GetFormat() == GSTexture::Format::Rgba8) {
        pass = load == kClear      ? m_utilityColourClearPass
               : load == kDontCare ? m_utilityColourDiscardPass
                                   : m_utilityColourLoadPass;
    } else {
        // Builds the same key as the RGBA8 utility passes with another format in the low byte.
        // With CLEAR, (1 | 0x1B0) << 16 gives 0x01B10000, and the format is then or-ed in. The
        // target's format value must therefore be below 256.
        pass = RenderPassForKey(((load | 0x1B0u) << 16) | t->VulkanFormat());
    }
    if (load == kClear) {
        const VkClearValue v = colourClearOf(t);
        OpenRenderPassWithClear(pass, full, &v, 1);
    } else {
        OpenRenderPass(pass, full);
    }
}

// ---- Layouts. ----

bool GSDeviceVK::BuildPipelineLayouts() {
    // Builds two pipeline layouts: a utility one with a single pushed texture, and the tfx one
    // with a persistent uniform set at index 0 and a pushed texture set at index 1. On failure it
    // returns at once, and what was already built stays in its member for ReleasePipelineObjects
    // to destroy.
    const bool expand = m_featureFlags.Has(GSDeviceFeatureFlags::vs_expand);
    const bool indexFetch = m_featureFlags.Has(GSDeviceFeatureFlags::vertex_index_buffer);
    VKSetLayoutDesc sl;
    sl.MarkPushDescriptor();
    sl.DeclareBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                      VK_SHADER_STAGE_FRAGMENT_BIT);
    if (!(m_utilitySetLayout = sl.Build(m_device)))
        return false;
    VKPipelineLayoutDesc pl;
    pl.AppendSetLayout(m_utilitySetLayout);
    // Both utility stages share one 96-byte push range, within the 128 bytes that Vulkan
    // guarantees.
    pl.AppendPushRange(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 96);
    if (!(m_utilityPipelineLayout = pl.Build(m_device)))
        return false;

    sl.Reset();
    VkShaderStageFlags vertexStages = VK_SHADER_STAGE_VERTEX_BIT;
    if (m_enabledFeatures.geometryShader)
        vertexStages |= VK_SHADER_STAGE_GEOMETRY_BIT;
    // The uniform buffers are dynamic, so their offsets can move for each draw without rewriting
    // the set. Vulkan doesn't allow dynamic buffers in a push-descriptor layout, which is why this
    // set is allocated and written once by CreatePersistentDescriptorSet.
    sl.DeclareBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, vertexStages);
    sl.DeclareBinding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                      VK_SHADER_STAGE_FRAGMENT_BIT);
    if (expand)
        sl.DeclareBinding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
    if (indexFetch)
        sl.DeclareBinding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
    if (!(m_tfxUniformSetLayout = sl.Build(m_device)))
        return false;

    sl.Reset();
    sl.MarkPushDescriptor();
    // Has to agree with CreateCachedRenderPass. Input attachments are declared there only when the
    // feedback-loop layout is inactive, so the descriptor type here switches on the same
    // condition, together with support for texture barriers.
    const VkDescriptorType feedbackType =
        (m_featureFlags.Has(GSDeviceFeatureFlags::texture_barrier) && !FeedbackLayoutActive())
            ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT
            : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    sl.DeclareBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                      VK_SHADER_STAGE_FRAGMENT_BIT);
    sl.DeclareBinding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    // Bindings 2 and 4 are the colour and depth feedback reads. BindTargets raises dirty bits 2
    // and 4 when those targets change layout, so the binding numbers and the dirty bits must be
    // changed together.
    sl.DeclareBinding(2, feedbackType, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    sl.DeclareBinding(3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    sl.DeclareBinding(4, feedbackType, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    sl.DeclareBinding(5, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    sl.DeclareBinding(6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    if (!(m_tfxTextureSetLayout = sl.Build(m_device)))
        return false;

    pl.Reset();
    // The order of these two calls fixes the set numbers: uniforms are set 0 and textures are set
    // 1.
    pl.AppendSetLayout(m_tfxUniformSetLayout);
    pl.AppendSetLayout(m_tfxTextureSetLayout);
    // The 16 bytes of push constants exist only with vertex expansion, the same condition that
    // adds the vertex storage buffer at binding 2.
    if (expand)
        pl.AppendPushRange(VK_SHADER_STAGE_VERTEX_BIT, 0, 16);
    return (m_tfxPipelineLayout = pl.Build(m_device)) != VK_NULL_HANDLE;
}

// Allocates the one uniform set and points it at the stream buffers. It needs the tfx uniform
// layout, the global descriptor pool and the stream buffers to exist already. The set belongs to
// the pool, so ReleasePipelineObjects just forgets the handle.
bool GSDeviceVK::CreatePersistentDescriptorSet() {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = m_globalDescriptorPool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &m_tfxUniformSetLayout;
    const VkResult res = vkAllocateDescriptorSets(m_device, &ai, &m_persistentDescriptorSet);
    if (res != VK_SUCCESS) {
        ReportResult("CreatePersistentDescriptorSets", res, "vkAllocateDescriptorSets failed: ");
        m_persistentDescriptorSet = VK_NULL_HANDLE;
        return false;
    }
    VKDescriptorWriter w;
    // The ranges 48 and 272 are the sizes of the windows a shader sees, not of the whole stream
    // buffers. The dynamic offset supplied at bind time slides each window to the current
    // constants.
    w.WriteBuffer(m_persistentDescriptorSet, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                  m_streamBuffers[3].Buffer(), 0, 48);
    w.WriteBuffer(m_persistentDescriptorSet, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                  m_streamBuffers[4].Buffer(), 0, 272);
    // These two conditions must match the ones in BuildPipelineLayouts, since writing a binding
    // that the layout doesn't declare is invalid.
    if (m_featureFlags.Has(GSDeviceFeatureFlags::vs_expand))
        w.WriteBuffer(m_persistentDescriptorSet, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                      m_streamBuffers[0].Buffer(), 0, kVertexBufferSize);
    if (m_featureFlags.Has(GSDeviceFeatureFlags::vertex_index_buffer))
        w.WriteBuffer(m_persistentDescriptorSet, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                      m_streamBuffers[2].Buffer(), 0, kIndexBufferSize);
    w.Apply(m_device, true);
    return true;
}

// ---- Fixed pipelines. ----

void GSDeviceVK::DescribeUtilityPipeline(VKGraphicsPipelineDesc& desc, bool texCoord) const {
    // Sets the state shared by the convert, present, interlace, merge and post-processing
    // pipelines. Callers add shaders and a pass afterwards, and override depth, stencil or
    // blending where they need to.
    desc.UseLayout(m_utilityPipelineLayout);
    desc.UseNoCull();
    desc.UseDynamicViewportScissor();
    // Blend constants and line width are dynamic alongside viewport and scissor, so their values
    // come from BindDynamicState and not from the pipeline.
    desc.AppendDynamic(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    desc.AppendDynamic(VK_DYNAMIC_STATE_LINE_WIDTH);
    if (m_featureFlags.Has(GSDeviceFeatureFlags::provoking_vertex_last))
        desc.UseProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    desc.DeclareVertexStream(0, sizeof(StretchVertex), VK_VERTEX_INPUT_RATE_VERTEX);
    // A StretchVertex starts with four floats of position, which take 16 bytes, so the two texture
    // coordinates follow at offset 16. Without texCoord the second input is left out, to go with
    // vertex shaders compiled with POSITION_ONLY, while the stride stays the same.
    desc.DeclareVertexInput(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
    if (texCoord)
        desc.DeclareVertexInput(1, 0, VK_FORMAT_R32G32_SFLOAT, 16);
    desc.UseTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, false);
    desc.UseNoDepth();
    desc.UseNoStencil();
    desc.UseNoBlend();
}

VkPipeline GSDeviceVK::BuildUtilityPipeline(std::string_view vertexSource, const char* vertexEntry,
                                            std::string_view fragmentSource,
                                            const char* fragmentEntry, VkRenderPass pass,
                                            bool blend, bool texCoord) {
    // Compiles both stages, builds the pipeline and drops the modules again. A failed vertex stage
    // skips the fragment compile, and a null pass skips the build. Each of these cases returns
    // null, and whichever modules were made are still destroyed.
    const VkShaderModule vs = UtilityVertexModule(vertexSource, vertexEntry);
    const VkShaderModule fs =
        vs ? UtilityFragmentModule(fragmentSource, fragmentEntry) : VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vs && fs && pass) {
        VKGraphicsPipelineDesc desc;
        DescribeUtilityPipeline(desc, texCoord);
        // The module's entry point is called main whatever names the caller passed. Those names go
        // only to the module helpers that turn the source into a module.
        desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
        desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
        desc.UseRenderPass(pass, 0);
        // Colour blends by source alpha, while the source alpha itself is written unblended.
        // Source 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5, and the stored alpha is 0.25.
        if (blend)
            desc.PutBlend(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                          VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO,
                          VK_BLEND_OP_ADD, 0xF);
        pipeline = desc.Build(m_device, vulkanShaderCache->PipelineCacheHandle(true), false);
    }
    // Vulkan lets a shader module go as soon as the pipelines that use it have been created.
    if (vs)
        vkDestroyShaderModule(m_device, vs, nullptr);
    if (fs)
        vkDestroyShaderModule(m_device, fs, nullptr);
    return pipeline;
}

// Builds one pipeline per row of the selector table, then the colour-clip variants and the
// primitive-id initialisers. It needs the utility layout and the prebuilt passes. The source stays
// in m_convertSource because BuildCASPipelines takes its vertex shader from there. On an error the
// loops stop, the shared vertex modules are still released, and pipelines already made remain in
// their members.
bool GSDeviceVK::BuildConvertPipelines() {
    if (!readShader("shaders/vulkan/convert.glsl", m_convertSource))
        return false;
    // Two vertex modules are shared by the whole table: one that passes texture coordinates on,
    // and one for the shaders that need the position alone. They live until the end of the
    // function.
    const VkShaderModule vs = UtilityVertexModule(m_convertSource, nullptr);
    const VkShaderModule positionVs =
        vs ? UtilityVertexModule("#define POSITION_ONLY 1\n" + m_convertSource, nullptr)
           : VK_NULL_HANDLE;
    if (!vs || !positionVs) {
        if (vs)
            vkDestroyShaderModule(m_device, vs, nullptr);
        return false;
    }
    const VkFormat depthFormat = DepthAttachmentFormat();
    using S = ShaderConvert;
    bool ok = true;
    VKGraphicsPipelineDesc desc;
    for (std::uint32_t i = 0; i < ConvertSelectorTableType::kRows && ok; ++i) {
        const ConvertSelector sel = ConvertSelectorTable.rows[i];
        const S s = sel.Shader();
        const bool depthOut = sel.DepthOutput();
        const bool bilinear = sel.Option();
        // The range covers the shaders that record a destination-alpha test in stencil. They use
        // the stencil set-up pass and write no colour.
        const bool datm = inRange(s, S::DATM_1, S::DATM_0_RTA_CORRECTION);
        VkRenderPass pass;
        if (datm) {
            pass = m_dateSetupPass;
        } else if (depthOut) {
            pass = FindOrCreateRenderPass(VK_FORMAT_UNDEFINED, depthFormat, kDontCare, kStore,
                                          kLoad, kStore, kDontCare, kNoStore, false, false);
        } else {
            // The colour format must suit what the shader writes: R32F for depth values held as
            // colour, unsigned integer formats for the bit-exact outputs, RGBA16 for the
            // colour-clip start and RGBA8 for the rest.
            VkFormat f = kRgba8;
            if (s == S::DEPTH_COPY || inRange(s, S::RGBA8_TO_DEPTH32, S::DEPTH32_TO_DEPTH24))
                f = VK_FORMAT_R32_SFLOAT;
            else if (s == S::RGB5A1_TO_16_BITS || s == S::DEPTH32_TO_16_BITS)
                f = VK_FORMAT_R16_UINT;
            else if (s == S::DEPTH32_TO_32_BITS)
                f = VK_FORMAT_R32_UINT;
            else if (s == S::COLCLIP_INIT)
                f = VK_FORMAT_R16G16B16A16_UNORM;
            pass = FindOrCreateRenderPass(f, VK_FORMAT_UNDEFINED, kDontCare, kStore, kLoad, kStore,
                                          kDontCare, kNoStore, false, false);
        }
        if (!pass) {
            ok = false;
            break;
        }
        const bool floatIn = s == S::DEPTH_COPY ||
                             inRange(s, S::DEPTH32_TO_16_BITS, S::DEPTH16_TO_RGB5A1) ||
                             s == S::DEPTH32_TO_DEPTH24 || s == S::PRIMID_TO_RGBA8;
        const bool floatOut =
            s == S::DEPTH_COPY || inRange(s, S::RGBA8_TO_DEPTH32, S::DEPTH32_TO_DEPTH24);
        // These are the same three shaders that got R16_UINT or R32_UINT above. Keep the two lists
        // in step, because an integer attachment needs an integer shader output.
        const bool integerOut =
            s == S::RGB5A1_TO_16_BITS || s == S::DEPTH32_TO_16_BITS || s == S::DEPTH32_TO_32_BITS;
        // These place their pixels by the fragment position alone.
        const bool positionOnly = s == S::DOWNSAMPLE_COPY || s == S::RGBA_TO_8I ||
                                  s == S::RGB5A1_TO_8I || s == S::CLUT_4 || s == S::CLUT_8;
        // The switch goes into the fragment source too, so that its inputs match the outputs of
        // the position-only vertex module. The same flag picks that module and removes the texture
        // coordinate from the vertex layout below.
        std::string source = positionOnly ? "#define POSITION_ONLY 1\n" : "";
        fmt::format_to(std::back_inserter(source),
                       "#define PRIMID_MAX {}\n#define PRIMID_MIN {}\n#define HAS_BILN {}\n"
                       "#define HAS_STENCIL_OUTPUT {}\n#define HAS_INTEGER_OUTPUT {}\n"
                       "#define HAS_DEPTH_OUTPUT {}\n#define HAS_FLOAT32_INPUT {}\n"
                       "#define HAS_FLOAT32_OUTPUT {}\n",
                       16777215, -1, bilinear ? 1 : 0, datm ? 1 : 0, integerOut ? 1 : 0,
                       depthOut ? 1 : 0, floatIn ? 1 : 0, floatOut ? 1 : 0);
        // The defines have to come before the shared text, since they are what its preprocessor
        // conditions test.
        source += m_convertSource;
        const VkShaderModule fs =
            UtilityFragmentModule(source, GSShaderConvertEntryName(static_cast<unsigned>(s)));
        if (!fs) {
            ok = false;
            break;
        }
        desc.Reset();
        DescribeUtilityPipeline(desc, !positionOnly);
        desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, positionOnly ? positionVs : vs, "main");
        desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
        desc.UseRenderPass(pass, 0);
        if (datm) {
            // The compare operation is ALWAYS with reference, compare mask and write mask 1, so a
            // fragment that passes writes 1 into stencil bit 0. A pixel whose fragment is
            // discarded keeps the value the pass began with. No depth test takes part.
            const VkStencilOpState op{VK_STENCIL_OP_KEEP,
                                      VK_STENCIL_OP_REPLACE,
                                      VK_STENCIL_OP_KEEP,
                                      VK_COMPARE_OP_ALWAYS,
                                      1,
                                      1,
                                      1};
            desc.UseNoDepth();
            desc.UseStencil(true, op, op);
        } else {
            // Shaders that output depth need the test enabled, because Vulkan performs no depth
            // writes while it is off. Comparing with ALWAYS lets each fragment's depth through.
            desc.UseDepth(depthOut, depthOut, VK_COMPARE_OP_ALWAYS);
        }
        // These passes have no colour attachment, and the number of blend entries must equal the
        // number of colour attachments in the subpass. The other rows keep their one entry and
        // take their write mask from the selector.
        if (datm || depthOut)
            desc.DropBlends();
        else
            desc.PutWriteMask(0, sel.WriteMask());
        const VkPipelineCache cache = vulkanShaderCache->PipelineCacheHandle(true);
        m_convertPipelines[i] = desc.Build(m_device, cache, false);
        ok = m_convertPipelines[i] != VK_NULL_HANDLE;
        // Colour-clip start and resolve also run inside the main draw passes, so they get extra
        // variants with and without depth and with and without colour feedback. Those passes
        // aren't compatible with the plain one used above.
        if (ok && (s == S::COLCLIP_INIT || s == S::COLCLIP_RESOLVE)) {
            auto& out =
                s == S::COLCLIP_INIT ? m_colourClipInitPipelines : m_colourClipResolvePipelines;
            // The start writes into the wide RGBA16 target and the resolve writes back to the
            // RGBA8 one, so each needs the pass with its own output format.
            const unsigned wide = s == S::COLCLIP_INIT ? 1 : 0;
            for (unsigned d = 0; d < 2 && ok; ++d)
                for (unsigned f = 0; f < 2 && ok; ++f) {
                    // The rest of the description is still in place from the build above, so
                    // switching the pass is enough.
                    desc.UseRenderPass(TfxPass(1, d, wide, 0, f, 0, kDontCare, kDontCare), 0);
                    out[d][f] = desc.Build(m_device, cache, false);
                    ok = out[d][f] != VK_NULL_HANDLE;
                }
        }
        vkDestroyShaderModule(m_device, fs, nullptr);
    }

    // The primitive-id images: R32F colour, optionally with the depth target.
    for (unsigned d = 0; d < 2 && ok; ++d)
        for (unsigned op = 0; op < 2 && ok; ++op) {
            m_primIdPasses[d][op] =
                FindOrCreateRenderPass(VK_FORMAT_R32_SFLOAT, d ? depthFormat : VK_FORMAT_UNDEFINED,
                                       kDontCare, kStore, d ? (op ? kClear : kLoad) : kDontCare,
                                       d ? kStore : kNoStore, kDontCare, kNoStore, false, false);
            ok = m_primIdPasses[d][op] != VK_NULL_HANDLE;
        }
    for (unsigned v = 0; v < 4 && ok; ++v) {
        std::string source =
            fmt::format("#define PRIMID_MAX {}\n#define PRIMID_MIN {}\n", 16777215, -1);
        source += m_convertSource;
        // Gives the entry names ps_primid_image_init_0 to ps_primid_image_init_3. The number is
        // also the second index of m_primIdInitPipelines.
        const std::string entry = fmt::format("ps_primid_image_init_{}", v);
        const VkShaderModule fs = UtilityFragmentModule(source, entry.c_str());
        if (!fs) {
            ok = false;
            break;
        }
        for (unsigned d = 0; d < 2 && ok; ++d) {
            desc.Reset();
            DescribeUtilityPipeline(desc);
            desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
            desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
            desc.UseNoDepth();
            desc.UseNoStencil();
            desc.DropBlends();
            // R32F has just a red channel, so the write mask names red alone, and blending is off
            // so that the value arrives unchanged.
            desc.PutBlend(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                          VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                          VK_COLOR_COMPONENT_R_BIT);
            // Built against the loading pass and equally usable with the clearing one in slot 1,
            // as the two differ only in a load operation.
            desc.UseRenderPass(m_primIdPasses[d][0], 0);
            m_primIdInitPipelines[d][v] =
                desc.Build(m_device, vulkanShaderCache->PipelineCacheHandle(true), false);
            ok = m_primIdInitPipelines[d][v] != VK_NULL_HANDLE;
        }
        vkDestroyShaderModule(m_device, fs, nullptr);
    }
    // The loops above leave by way of ok and not by returning, so these shared modules are
    // released on success and failure alike.
    vkDestroyShaderModule(m_device, vs, nullptr);
    vkDestroyShaderModule(m_device, positionVs, nullptr);
    return ok;
}

bool GSDeviceVK::BuildPresentPipelines() {
    // Without a swap chain, or before it knows its image format, RGBA8 stands in. The pipelines
    // are tied to this format, so a swap chain with a different one needs them built again.
    const VkFormat format = (m_swapChain && m_swapChain->ImageFormat() != VK_FORMAT_UNDEFINED)
                                ? m_swapChain->ImageFormat()
                                : kRgba8;
    // Adds LOAD and STORE for colour and DONT_CARE for stencil to the window's format.
    // BuildImGuiPipeline uses this pass as well, so it has to run after this method.
    m_windowPass = RenderPassForKey(static_cast<std::uint32_t>(format) | 0x01800000u);
    if (!m_windowPass)
        return false;
    std::string source;
    if (!readShader("shaders/vulkan/present.glsl", source))
        return false;
    // Stops at the first failure. The pipelines already built stay in the array, where
    // ReleasePipelineObjects finds them through FixedPipelines.
    for (unsigned i = 0; i < static_cast<unsigned>(PresentShader::Count); ++i) {
        m_presentPipelines[i] = BuildUtilityPipeline(
            source, nullptr, source, GSPresentShaderEntryName(i), m_windowPass, false);
        if (!m_presentPipelines[i])
            return false;
    }
    return true;
}

// Builds pipelines whose fragment entries are named ps_main0, ps_main1 and so on, from one file
// that also holds the vertex shader. The array must have room for count handles. After a failure
// the earlier entries remain valid and are released with the other fixed pipelines.
bool GSDeviceVK::BuildNumberedPipelines(const char* file, VkPipeline* out, unsigned count,
                                        bool blend) {
    std::string source;
    if (!readShader(file, source))
        return false;
    // An RGBA8 colour pass with LOAD and STORE. It is compatible with m_utilityColourLoadPass
    // although the keys differ, because the differing bits describe a depth attachment that
    // neither pass has.
    const VkRenderPass pass = RenderPassForKey(0x01800025);
    for (unsigned i = 0; i < count; ++i) {
        const std::string entry = fmt::format("ps_main{}", i);
        out[i] = BuildUtilityPipeline(source, nullptr, source, entry.c_str(), pass, blend);
        if (!out[i])
            return false;
    }
    return true;
}

bool GSDeviceVK::BuildInterlacePipelines() {
    // The count 5 must match the ps_main0 to ps_main4 entries of the shader file and the size of
    // the array.
    return BuildNumberedPipelines("shaders/vulkan/interlace.glsl", m_interlacePipelines, 5, false);
}

bool GSDeviceVK::BuildMergePipelines() {
    // Merging blends by source alpha, unlike interlacing, so a second layer can be laid over the
    // first.
    return BuildNumberedPipelines("shaders/vulkan/merge.glsl", m_mergePipelines, 2, true);
}

bool GSDeviceVK::BuildPostPipelines() {
    std::string convert, fxaa, shadeBoost;
    if (!readShader("shaders/vulkan/convert.glsl", convert) ||
        !readShader("shaders/common/fxaa.fx", fxaa))
        return false;
    const VkRenderPass pass = RenderPassForKey(0x01800025);
    // The FXAA file supplies just the fragment stage, and the vertex stage comes from the convert
    // shader. The define is put in front so that the shared file takes its Vulkan GLSL branch.
    m_fxaaPipeline = BuildUtilityPipeline(convert, nullptr, "#define FXAA_GLSL_VK 1\n" + fxaa,
                                          "ps_main", pass, false);
    if (!m_fxaaPipeline)
        return false;
    if (!readShader("shaders/vulkan/shadeboost.glsl", shadeBoost))
        return false;
    m_shadeBoostPipeline =
        BuildUtilityPipeline(shadeBoost, nullptr, shadeBoost, nullptr, pass, false);
    return m_shadeBoostPipeline != VK_NULL_HANDLE;
}

// Run it after BuildConvertPipelines, because the vertex stage is compiled from m_convertSource.
bool GSDeviceVK::BuildCASPipelines() {
    std::optional<std::string> cas = readResourceText("shaders/vulkan/cas.glsl");
    if (!cas || !GSDevice::LoadCASShaderSource(*cas))
        return false;
    // Bits 16-17 hold 2, so the previous contents of the target are not loaded. That fits a filter
    // that writes the whole image.
    const VkRenderPass pass = RenderPassForKey(0x01820025);
    for (unsigned i = 0; i < 2; ++i) {
        // Index 0 compiles the full filter and index 1 the variant that sharpens without scaling,
        // so the array index equals the value of the define.
        const std::string source = fmt::format("#define CAS_SHARPEN_ONLY {}\n", i) + *cas;
        // Sharpening places its pixels by the fragment position.
        m_casPipelines[i] = BuildUtilityPipeline("#define POSITION_ONLY 1\n" + m_convertSource,
                                                 nullptr, source, nullptr, pass, false, false);
        if (!m_casPipelines[i])
            return false;
    }
    // The feature is announced only once both variants exist, so an earlier return leaves it
    // switched off and no caller picks a null pipeline on the strength of these flags.
    m_features.bits |= GSDeviceFeatures::kCasSupported;
    m_featureFlags.Set(GSDeviceFeatureFlags::sharpening_available, true);
    return true;
}

// Like the other utility pipelines, but with ImGui's own vertex format, a triangle list and
// blending. It needs m_windowPass from BuildPresentPipelines. Each failure is logged separately,
// and a vertex module that was already compiled is released.
bool GSDeviceVK::BuildImGuiPipeline() {
    std::optional<std::string> source = readResourceText("shaders/vulkan/imgui.glsl");
    if (!source) {
        logError("VK: Failed to read imgui.glsl");
        return false;
    }
    const VkShaderModule vs = UtilityVertexModule(*source, "vs_main");
    if (!vs) {
        logError("VK: Failed to compile ImGui vertex shader");
        return false;
    }
    const VkShaderModule fs = UtilityFragmentModule(*source, "ps_main");
    if (!fs) {
        vkDestroyShaderModule(m_device, vs, nullptr);
        logError("VK: Failed to compile ImGui pixel shader");
        return false;
    }
    VKGraphicsPipelineDesc desc;
    desc.UseLayout(m_utilityPipelineLayout);
    desc.UseNoCull();
    desc.UseDynamicViewportScissor();
    desc.AppendDynamic(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    desc.AppendDynamic(VK_DYNAMIC_STATE_LINE_WIDTH);
    if (m_featureFlags.Has(GSDeviceFeatureFlags::provoking_vertex_last))
        desc.UseProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    // The 20 bytes are ImGui's default vertex: two floats of position at 0, two floats of texture
    // coordinate at 8 and four colour bytes at 16. A custom ImDrawVert would need these offsets
    // changed.
    desc.DeclareVertexStream(0, 20, VK_VERTEX_INPUT_RATE_VERTEX);
    desc.DeclareVertexInput(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
    desc.DeclareVertexInput(1, 0, VK_FORMAT_R32G32_SFLOAT, 8);
    // UNORM turns each colour byte into 0 to 1 while fetching, so 255 reaches the shader as 1.0.
    desc.DeclareVertexInput(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
    desc.UseTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false);
    desc.UseNoDepth();
    desc.UseNoStencil();
    desc.PutBlend(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                  VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
    desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
    desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
    desc.UseRenderPass(m_windowPass, 0);
    m_imguiPipeline = desc.Build(m_device, vulkanShaderCache->PipelineCacheHandle(true), false);
    vkDestroyShaderModule(m_device, vs, nullptr);
    vkDestroyShaderModule(m_device, fs, nullptr);
    if (!m_imguiPipeline) {
        logError("VK: Failed to compile ImGui pipeline");
        return false;
    }
    return true;
}

// Gathers the handles of the pipelines made at creation, null ones included, so users must test
// each entry. ReleasePipelineObjects destroys exactly what is listed here: a new fixed pipeline
// has to be added to this list and also reset there.
std::vector<VkPipeline> GSDeviceVK::FixedPipelines() const {
    std::vector<VkPipeline> all(std::begin(m_convertPipelines), std::end(m_convertPipelines));
    for (const auto& b : m_colourClipInitPipelines)
        all.insert(all.end(), std::begin(b), std::end(b));
    for (const auto& b : m_colourClipResolvePipelines)
        all.insert(all.end(), std::begin(b), std::end(b));
    for (const auto& b : m_primIdInitPipelines)
        all.insert(all.end(), std::begin(b), std::end(b));
    all.insert(all.end(), std::begin(m_presentPipelines), std::end(m_presentPipelines));
    all.insert(all.end(), std::begin(m_interlacePipelines), std::end(m_interlacePipelines));
    all.insert(all.end(), std::begin(m_mergePipelines), std::end(m_mergePipelines));
    all.push_back(m_fxaaPipeline);
    all.push_back(m_shadeBoostPipeline);
    all.insert(all.end(), std::begin(m_casPipelines), std::end(m_casPipelines));
    all.push_back(m_imguiPipeline);
    return all;
}

// Destroys the objects made in this source unit and resets the handles, so the build methods can
// run again or a second call finds nothing to free. The GPU must have finished with these objects,
// since nothing here waits for it.
void GSDeviceVK::ReleasePipelineObjects() {
    for (VkPipeline p : FixedPipelines())
        if (p)
            vkDestroyPipeline(m_device, p, nullptr);
    // Needed because the destroy loop worked on copies of the handles. Without the reset, the
    // members would still hold dead pipelines and a second release would destroy them twice.
    std::memset(m_convertPipelines, 0, sizeof(m_convertPipelines));
    std::memset(m_colourClipInitPipelines, 0, sizeof(m_colourClipInitPipelines));
    std::memset(m_colourClipResolvePipelines, 0, sizeof(m_colourClipResolvePipelines));
    std::memset(m_primIdInitPipelines, 0, sizeof(m_primIdInitPipelines));
    std::memset(m_presentPipelines, 0, sizeof(m_presentPipelines));
    std::memset(m_interlacePipelines, 0, sizeof(m_interlacePipelines));
    std::memset(m_mergePipelines, 0, sizeof(m_mergePipelines));
    std::memset(m_casPipelines, 0, sizeof(m_casPipelines));
    m_fxaaPipeline = m_shadeBoostPipeline = m_imguiPipeline = VK_NULL_HANDLE;
    for (auto& [key, module] : m_fragmentModules)
        if (module)
            vkDestroyShaderModule(m_device, module, nullptr);
    for (auto& [key, module] : m_vertexModules)
        if (module)
            vkDestroyShaderModule(m_device, module, nullptr);
    m_fragmentModules.clear();
    m_vertexModules.clear();
    for (auto& [key, pipeline] : m_tfxPipelines)
        if (pipeline)
            vkDestroyPipeline(m_device, pipeline, nullptr);
    m_tfxPipelines.clear();
    // Both refer to objects that others hold: the pipeline was destroyed with the map just above,
    // and the target is merely forgotten here.
    m_hwPipeline = VK_NULL_HANDLE;
    m_hwColclipTarget = nullptr;
    for (auto& [key, sampler] : m_samplerCache)
        if (sampler)
            vkDestroySampler(m_device, sampler, nullptr);
    m_samplerCache.clear();
    // These members are copies of handles from the cache, so they are nulled and not destroyed a
    // second time.
    m_pointSampler = m_linearSampler = m_drawSampler = m_utilitySampler = VK_NULL_HANDLE;
    if (m_dummyFramebuffer)
        vkDestroyFramebuffer(m_device, m_dummyFramebuffer, nullptr);
    m_dummyFramebuffer = VK_NULL_HANDLE;
    // The cache is the single owner of render passes. The tables and the named members below hold
    // copies of its handles, so they are just cleared.
    for (auto& [key, pass] : m_renderPassCache)
        vkDestroyRenderPass(m_device, pass, nullptr);
    m_renderPassCache.clear();
    std::memset(m_tfxPassTable, 0, sizeof(m_tfxPassTable));
    std::memset(m_primIdPasses, 0, sizeof(m_primIdPasses));
    m_utilityColourLoadPass = m_utilityColourClearPass = m_utilityColourDiscardPass =
        VK_NULL_HANDLE;
    m_utilityDepthLoadPass = m_utilityDepthClearPass = m_utilityDepthDiscardPass = VK_NULL_HANDLE;
    m_dateSetupPass = m_windowPass = VK_NULL_HANDLE;
    // Layouts go after the pipelines that were made with them, and the set layouts after the
    // pipeline layouts that refer to them.
    if (m_tfxPipelineLayout)
        vkDestroyPipelineLayout(m_device, m_tfxPipelineLayout, nullptr);
    if (m_utilityPipelineLayout)
        vkDestroyPipelineLayout(m_device, m_utilityPipelineLayout, nullptr);
    for (VkDescriptorSetLayout l :
         {m_tfxTextureSetLayout, m_tfxUniformSetLayout, m_utilitySetLayout})
        if (l)
            vkDestroyDescriptorSetLayout(m_device, l, nullptr);
    m_tfxPipelineLayout = m_utilityPipelineLayout = VK_NULL_HANDLE;
    m_tfxTextureSetLayout = m_tfxUniformSetLayout = m_utilitySetLayout = VK_NULL_HANDLE;
    m_persistentDescriptorSet = VK_NULL_HANDLE;
}

// ---- Samplers. ----

VkSampler GSDeviceVK::GetSampler(SamplerKey key) {
    if (auto it = m_samplerCache.find(key.key); it != m_samplerCache.end())
        return it->second;
    const unsigned m = key.minMode();
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = key.linearMag() ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // Modes 0 and 1 use no mipmaps, and minification follows the magnification filter. From 2 up,
    // modes 4 and above minify linearly, and 3 and 5 blend between mip levels. Mode 3, for
    // example, gives NEAREST within a level and LINEAR between levels.
    if (m < 2) {
        ci.minFilter = ci.magFilter;
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    } else {
        ci.minFilter = m >= 4 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        ci.mipmapMode =
            (m == 3 || m == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    }
    ci.addressModeU =
        key.repeatU() ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.addressModeV =
        key.repeatV() ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.mipLodBias = 0.0f;
    ci.anisotropyEnable = VK_FALSE;
    ci.maxAnisotropy = 1.0f;
    ci.compareEnable = VK_FALSE;
    ci.compareOp = VK_COMPARE_OP_ALWAYS;
    ci.minLod = 0.0f;
    // For modes 0 and 1, a maximum of 0.25 still rounds to level 0 under the nearest mipmap mode,
    // yet stays above zero so that the minification filter can be selected. 1000 is Vulkan's value
    // for no clamp.
    ci.maxLod = (key.lodClamp() || m < 2) ? 0.25f : 1000.0f;
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    ci.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult res = vkCreateSampler(m_device, &ci, nullptr, &sampler);
    if (res != VK_SUCCESS) {
        // A failure is not remembered: the next request for the key tries
        // again instead of handing every later draw a null sampler.
        ReportResult("GetSampler", res, "vkCreateSampler() failed: ");
        return VK_NULL_HANDLE;
    }
    m_samplerCache.emplace(key.key, sampler);
    return sampler;
}

// Empties the sampler cache and makes the two basic samplers afresh. The pass is closed first
// because a command buffer can't be submitted while a render pass is open in it.
void GSDeviceVK::ResetSamplerStates() {
    CloseRenderPass();
    FlushCommandBuffer(OptionChosenWait());
    for (auto& [key, sampler] : m_samplerCache)
        if (sampler)
            vkDestroySampler(m_device, sampler, nullptr);
    m_samplerCache.clear();
    m_pointSampler = GetSampler(SamplerKey{0});
    m_linearSampler = GetSampler(SamplerKey{4});
    // The four members held handles that have just been destroyed, so each must be replaced. The
    // draw sampler's key is set to 0 to agree with the point sampler it now holds, and the dirty
    // flag has the new utility sampler pushed before the next utility draw.
    m_utilitySampler = m_pointSampler;
    m_drawSampler = m_pointSampler;
    m_drawSamplerKey = 0;
    m_dirtyFlags |= DirtyUtilityTexture;
}

// ---- Bound state. ----

void GSDeviceVK::SameLayoutBarrier(VkCommandBuffer cmd, GSTextureVK* t) {
    // Orders earlier attachment writes before later attachment access to the same image without
    // changing its layout. It covers mip level 0 and layer 0. BindTargets calls it with the pass
    // already closed, so it needs no matching self-dependency.
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    const bool depth = t->IsDepthStencil();
    b.srcAccessMask =
        depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask =
        depth ? (VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                 VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)
              : (VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    b.oldLayout = b.newLayout = t->CurrentVkImageLayout();
    // No ownership passes between queue families, so both indices are set to IGNORED.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->Image();
    b.subresourceRange = {depth ? DepthAspects() : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT), 0,
                          1, 0, 1};
    const VkPipelineStageFlags stages = depth ? (VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                 VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT)
                                              : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    vkCmdPipelineBarrier(cmd, stages, stages, 0, 0, nullptr, 0, nullptr, 1, &b);
}

void GSDeviceVK::BindTargets(GSTextureVK* c, GSTextureVK* d, const GSVector4i& scissor,
                             std::uint8_t f, GSVector2i fallback) {
    // Makes c and d the current targets and brings their layouts, pending clears, viewport and
    // scissor into line. In f, bit 0 means the shader reads the colour target, bit 1 that depth is
    // read as the source texture and bit 2 that depth is read as feedback. It opens no pass: if
    // none is open on return, the caller has to begin one that matches the layouts chosen here.
    VkCommandBuffer cmd = m_currentCommandBuffer;
    // A change of target or feedback flags needs another framebuffer, so the open pass must end.
    // With everything the same, the pass can go on, and only pending clears remain to be dealt
    // with.
    if (c != m_currentColourTarget || d != m_currentDepthTarget || f != m_currentFeedbackFlags ||
        !m_currentFramebuffer) {
        CloseRenderPass();
        VkFramebuffer fb;
        if (c)
            fb = c->GetLinkedFramebuffer(d, f & 1, (f & 6) != 0);
        else if (d)
            fb = d->GetLinkedFramebuffer(nullptr, false, (f & 6) != 0);
        else
            fb = m_dummyFramebuffer;
        m_currentFramebuffer = fb;
    } else if (m_currentRenderPass) {
        // The pass is already running, so its load operation can no longer carry out a clear that
        // was requested since. The two branches are two ways of getting that clear done.
        if (VendorId() == 0x10DE) {
            // These GPUs clear faster through the next pass's load
            // operation than inside the pass: end it, and order the pass's
            // writes before that clear.
            for (GSTextureVK* t : {c, d}) {
                if (!t)
                    continue;
                if (t->GetState() == GSTexture::State::ClearPending) {
                    CloseRenderPass();
                    SameLayoutBarrier(cmd, t);
                } else if (t->GetState() == GSTexture::State::Discardable) {
                    // Discardable contents need no work in a pass that is already open, so the
                    // target is simply marked as holding data.
                    t->SetState(GSTexture::State::Written);
                }
            }
        } else {
            VkClearAttachment clears[2];
            std::uint32_t n = 0;
            if (c && c->GetState() == GSTexture::State::ClearPending) {
                VkClearAttachment& a = clears[n++];
                a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
                a.colorAttachment = 0;
                // A colour target in R32F holds depth values, so its clear value comes from the
                // clear depth and goes into the red channel.
                if (c->IsDepthStencil() || c->GetFormat() == GSTexture::Format::R32F) {
                    a.clearValue.color = {{c->GetClearDepth(), 0.0f, 0.0f, 0.0f}};
                } else {
                    a.clearValue = colourClearOf(c);
                }
            }
            if (d && d->GetState() == GSTexture::State::ClearPending) {
                VkClearAttachment& a = clears[n++];
                a.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
                // Vulkan ignores this index when the aspect is depth.
                a.colorAttachment = 1;
                a.clearValue.depthStencil = {d->GetClearDepth(), 0};
            }
            // Runs after the clear list is built, since that list is chosen by the very state that
            // is overwritten here.
            for (GSTextureVK* t : {c, d})
                if (t && t->GetState() != GSTexture::State::Written)
                    t->SetState(GSTexture::State::Written);
            if (n) {
                GSTextureVK* sized = c ? c : d;
                VkClearRect r{};
                r.rect.extent = {static_cast<std::uint32_t>(sized->GetWidth()),
                                 static_cast<std::uint32_t>(sized->GetHeight())};
                r.layerCount = 1;
                vkCmdClearAttachments(cmd, n, clears, 1, &r);
            }
        }
    }
    m_currentColourTarget = c;
    m_currentDepthTarget = d;
    m_currentFeedbackFlags = f;
    // Layouts can be changed only outside a pass. If the pass is still open, the targets and flags
    // are unchanged, and the layouts set when they were bound still hold.
    if (!m_currentRenderPass) {
        using L = GSTextureVK::TexLayout;
        // On 0x10DE GPUs a target going into the feedback-loop layout has
        // its pending clear done first, not by the pass's load operation.
        const bool clearBeforeLoop = VendorId() == 0x10DE;
        if (c) {
            if (f & 1) {
                if (clearBeforeLoop && c->GetState() == GSTexture::State::ClearPending)
                    c->ApplyPendingClear();
                if (c->Layout() != L::SelfRead) {
                    // Descriptors record the image layout, so a move to another layout makes them
                    // stale. Bit 2 refreshes the colour feedback binding, and bit 0 the source
                    // texture when the same image is bound there too.
                    m_dirtyFlags |= 1u << 2;
                    if (m_boundTextures[0] == c)
                        m_dirtyFlags |= 1u;
                }
                c->MoveToLayout(cmd, L::SelfRead);
            } else {
                c->MoveToLayout(cmd, L::ColourTarget);
            }
        }
        if (d) {
            if (f & 4) {
                if (clearBeforeLoop && d->GetState() == GSTexture::State::ClearPending)
                    d->ApplyPendingClear();
                if (d->Layout() != L::SelfRead) {
                    // The same for depth feedback, which sits at binding 4.
                    m_dirtyFlags |= 1u << 4;
                    if (m_boundTextures[0] == d)
                        m_dirtyFlags |= 1u;
                }
                d->MoveToLayout(cmd, L::SelfRead);
            } else if (f & 2) {
                // Depth read as the source texture is reached through binding 0, so that is the
                // binding marked. The layout follows the same feature that CreateCachedRenderPass
                // consults for depth feedback.
                const L want = m_featureFlags.Has(GSDeviceFeatureFlags::depth_feedback_target)
                                   ? L::SelfRead
                                   : L::Generic;
                if (d->Layout() != want)
                    m_dirtyFlags |= 1u;
                d->MoveToLayout(cmd, want);
            } else {
                d->MoveToLayout(cmd, L::DepthTarget);
            }
        }
    }
    GSVector2i size = c ? c->GetSize() : d ? d->GetSize() : fallback;
    const VkViewport vp{0.0f, 0.0f, static_cast<float>(size.x), static_cast<float>(size.y),
                        0.0f, 1.0f};
    // The comparison avoids recording a viewport command for each draw to a target of the same
    // size.
    if (std::memcmp(&vp, &m_viewport, sizeof(vp)) != 0) {
        m_viewport = vp;
        m_dirtyFlags |= DirtyViewport;
    }
    if (!(scissor == m_scissor)) {
        m_scissor = scissor;
        m_dirtyFlags |= DirtyScissor;
    }
}

// Chooses the texture and sampler for the next utility draw. The image is made ready first: a
// pending clear is carried out, then the layout is moved to Sampled, which may end the open pass.
// Set textures before opening the pass that uses them. Null selects the placeholder, so the
// descriptor always names an image.
void GSDeviceVK::SetUtilityTexture(GSTextureVK* t, VkSampler s) {
    if (t) {
        if (t->GetState() == GSTexture::State::ClearPending)
            t->ApplyPendingClear();
        if (t->Layout() != GSTextureVK::TexLayout::Sampled) {
            CloseRenderPass();
            t->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Sampled);
        }
        // Records that the current command buffer uses the texture, so its last use can be
        // compared with the GPU's progress.
        t->SetLastUseFenceCounter(CurrentFenceCounter());
    } else {
        t = m_placeholderTexture;
    }
    if (t != m_utilityTexture || s != m_utilitySampler) {
        m_utilityTexture = t;
        m_utilitySampler = s;
        m_dirtyFlags |= DirtyUtilityTexture;
    }
}

// Only notes the choice; the bind command is recorded by BindDynamicState. Setting the same
// pipeline repeatedly costs nothing.
void GSDeviceVK::SetPipeline(VkPipeline pipeline) {
    if (pipeline != m_currentPipeline) {
        m_currentPipeline = pipeline;
        m_dirtyFlags |= DirtyPipeline;
    }
}

// Records what has changed since the last draw and makes the utility layout current. Call it after
// the texture, pipeline and targets are set and just before the draw.
bool GSDeviceVK::CommitUtilityState() {
    if (m_utilityLayoutBound && m_dirtyFlags == 0)
        return true;
    const std::uint32_t dirty = m_dirtyFlags;
    // Clears bits 8 to 14 and keeps the low bits that BindTargets raises for the tfx texture
    // bindings, which this layout doesn't serve. The copy taken above still tells the code below
    // what to record.
    m_dirtyFlags &= ~0x7F00u;
    VkCommandBuffer cmd = m_currentCommandBuffer;
    if (!m_utilityLayoutBound || (dirty & DirtyUtilityTexture)) {
        m_utilityLayoutBound = true;
        // Pushing into set 0 with an incompatible layout disturbs the tfx sets, so the next tfx
        // draw has to bind its own again.
        m_hwLayoutBound = false;
        GSTextureVK* t = m_utilityTexture ? m_utilityTexture : m_placeholderTexture;
        VKDescriptorWriter w;
        w.WriteImageSampler(VK_NULL_HANDLE, 0, t->View(),
                            m_utilitySampler ? m_utilitySampler : m_pointSampler,
                            t->CurrentVkImageLayout());
        w.Push(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_utilityPipelineLayout, 0, true);
    }
    BindDynamicState(cmd, dirty);
    return true;
}

// Records commands for the state whose bits are set in dirty. It reads the copy passed in, so the
// caller is the one who clears m_dirtyFlags.
void GSDeviceVK::BindDynamicState(VkCommandBuffer cmd, std::uint32_t dirty) {
    if ((dirty & DirtyIndexBuffer) && m_boundIndexBuffer)
        vkCmdBindIndexBuffer(cmd, m_boundIndexBuffer, 0, VK_INDEX_TYPE_UINT16);
    if ((dirty & DirtyPipeline) && m_currentPipeline)
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_currentPipeline);
    if (dirty & DirtyViewport)
        vkCmdSetViewport(cmd, 0, 1, &m_viewport);
    if (dirty & DirtyScissor) {
        const VkRect2D r{{m_scissor.left, m_scissor.top},
                         {static_cast<std::uint32_t>(m_scissor.width()),
                          static_cast<std::uint32_t>(m_scissor.height())}};
        vkCmdSetScissor(cmd, 0, 1, &r);
    }
    if (dirty & DirtyBlendConstant) {
        // A blend factor of 128 stands for 1.0, so 64 gives 0.5 and 255 gives about 1.99. All four
        // channels get the same constant.
        const float v = m_blendFactor * (1.0f / 128.0f);
        const float constants[4] = {v, v, v, v};
        vkCmdSetBlendConstants(cmd, constants);
    }
    if (dirty & DirtyLineWidth)
        vkCmdSetLineWidth(cmd, m_lineWidth);
}

namespace {

void streamCopy(void* dst, const void* src, std::size_t size) {
    std::memcpy(dst, src, size);
}

} // namespace

void GSDeviceVK::IASetVertexBuffer(const void* vertices, std::uint32_t stride, std::uint32_t n,
                                   std::uint32_t k) {
    // Copies n vertices into the stream buffer and notes where they start. When space runs out, it
    // flushes the command buffer and tries once more before raising the assertion. The product is
    // 32 bits wide, so stride times n must stay below 4 GiB.
    const std::uint32_t size = stride * n;
    VKStreamBuffer& vb = m_streamBuffers[0];
    // Aligning to k whole vertices makes the division for m_firstVertex exact. With a stride of 32
    // and k of 4 the alignment is 128, so an offset of 256 gives first vertex 8, again a multiple
    // of 4.
    if (!vb.ReserveMemory(size, stride * k)) {
        FlushKeepingRenderPass(false, "Uploading bytes to vertex buffer");
        if (!vb.ReserveMemory(size, stride * k))
            assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::IASetVertexBuffer",
                            "Failed to reserve space for vertices");
    }
    streamCopy(vb.CurrentHostPointer(), vertices, size);
    // Taken before Commit, so that it names the start of this batch and not the space after it.
    m_firstVertex = vb.CurrentOffset() / stride;
    m_vertexCount = n;
    vb.Commit(size);
}

void GSDeviceVK::UploadIndices(VKStreamBuffer& buffer, const std::uint16_t* indices,
                               std::uint32_t n) {
    // Each index takes two bytes, so alignment to 2 keeps the offset even. At offset 100,
    // m_firstIndex is 50. The flush and single retry follow IASetVertexBuffer.
    const std::uint32_t size = 2 * n;
    if (!buffer.ReserveMemory(size, 2)) {
        FlushKeepingRenderPass(false, "Uploading bytes to index buffer");
        if (!buffer.ReserveMemory(size, 2))
            assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::UploadIndices",
                            "Failed to reserve space for vertices");
    }
    std::memcpy(buffer.CurrentHostPointer(), indices, size);
    m_firstIndex = buffer.CurrentOffset() / 2;
    m_indexCount = n;
    buffer.Commit(size);
}

VkPipeline GSDeviceVK::ConvertPipelineFor(ConvertSelector selector) const {
    // A selector with no row in the table yields a position past the end and so a null pipeline.
    // Callers must be ready for null, which BindDynamicState skips without binding anything.
    const std::uint32_t i = ConvertSelectorPosition(selector);
    return i < ConvertSelectorTableType::kRows ? m_convertPipelines[i] : VK_NULL_HANDLE;
}

VkPipeline GSDeviceVK::ConvertPipelineFullMask(ShaderConvert shader) const {
    return ConvertPipelineFor(ConvertSelectorFullMask(shader));
}

} // namespace OrvexGs
