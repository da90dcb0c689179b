// The hardware draw of the Vulkan device: its pipeline key, pipelines built
// per key against the render pass the key selects, uniforms through the
// stream buffers with dynamic offsets, textures through push descriptors,
// and the device half of the common draw sequence.

#include <cstring>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GSStatistics.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

constexpr VkBlendFactor kBlendFactors[16] = {
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC1_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_SRC1_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_ZERO,
};
constexpr VkBlendOp kBlendOps[4] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT,
                                    VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN};
constexpr VkCompareOp kDepthOps[4] = {VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS,
                                      VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_GREATER};
constexpr VkPrimitiveTopology kTopologies[4] = {
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};

// Points and sprites run over the fixed quad list. Expanded lines come with
// the renderer's widened indices (4 x vertex + corner, which the shader
// decodes), drawn from the index stream with base vertex 0 as the other
// Direct3D-style devices do.
bool usesQuadList(unsigned expand) {
    return expand == static_cast<unsigned>(GSHardwareExpand::Point) ||
           expand == static_cast<unsigned>(GSHardwareExpand::Sprite);
}

unsigned loadIndexOf(const GSTexture* t) {
    if (!t)
        return GSDeviceVK::kDontCare;
    switch (t->GetState()) {
    case GSTexture::State::Written:
        return GSDeviceVK::kLoad;
    case GSTexture::State::ClearPending:
        return GSDeviceVK::kClear;
    default:
        return GSDeviceVK::kDontCare;
    }
}

} // namespace

void GSDeviceVK::BuildTfxKey(const GSHardwareDrawSetup& setup, bool textureBarrier,
                             bool framebufferFetch, TfxPipelineKey& key) {
    key = TfxPipelineKey{};
    const bool rovColour = setup.ps.Get(PixelField::ROV_COLOR) != 0;
    const bool rovDepth = setup.ps.Get(PixelField::ROV_DEPTH) != 0;
    key.ps = setup.ps;
    std::uint32_t bits = setup.topology & 3u;
    if (setup.color_target && !rovColour)
        bits |= kTfxColourBound;
    if (setup.depth_target && !rovDepth)
        bits |= kTfxDepthBound;
    if (setup.line_expand)
        bits |= kTfxLineExpand;
    // The alpha second pass draws with this key's render pass, so a read of
    // the colour or depth target by either pass needs the feedback.
    const GSHardwareAlphaSecondPass& second = setup.alpha_second_pass;
    const bool secondBarrier =
        second.enable() && (second.require_one_barrier() || second.require_full_barrier());
    const bool secondReads = second.enable();
    const bool colourRead =
        !rovColour && (HardwareNeedsColourRead(setup.ps, setup.tex_hazard) ||
                       (secondReads && HardwareNeedsColourRead(second.ps, setup.tex_hazard)));
    // Framebuffer fetch reads the colour target in rasterization order, so
    // the renderer asks no barrier for it (it clears the barrier flags of a
    // draw that only reads colour); the read still needs the target as the
    // pass's input attachment.
    if (textureBarrier && framebufferFetch && colourRead)
        bits |= kTfxColourFeedback;
    if (textureBarrier &&
        (setup.require_one_barrier || setup.require_full_barrier || secondBarrier)) {
        if (colourRead)
            bits |= kTfxColourFeedback;
        if (!rovDepth &&
            (HardwareNeedsDepthRead(setup.ps, setup.tex_hazard, true) ||
             (secondReads && HardwareNeedsDepthRead(second.ps, setup.tex_hazard, false))))
            bits |= kTfxDepthFeedback;
    }
    if ((bits & kTfxDepthBound) && !(bits & kTfxDepthFeedback) && setup.source_texture &&
        setup.source_texture == setup.depth_target)
        bits |= kTfxDepthSampled;
    key.target_bits = bits;
    if (!rovColour) {
        key.blend = setup.blend;
        key.blend.bytes[3] = 0;
    }
    VertexPermutationKey vs = setup.vs;
    if (setup.topology == 0)
        vs.key |= 1u << 3;
    key.vs = vs.key;
    key.depth = rovDepth ? 1 : setup.depth.key;
    key.colormask = rovColour ? 0xF : setup.colormask;
}

VkPipeline GSDeviceVK::BuildTfxPipeline(const TfxPipelineKey& key) {
    if (auto it = m_tfxPipelines.find(key); it != m_tfxPipelines.end())
        return it->second;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkShaderModule vs = VertexModuleFor(VertexPermutationKey{key.vs});
    const VkShaderModule fs = vs ? FragmentModuleFor(key.ps) : VK_NULL_HANDLE;
    const bool colour = (key.target_bits & kTfxColourBound) != 0;
    const bool depth = (key.target_bits & kTfxDepthBound) != 0;
    const GSHardwareDepthStencilSelector dss{key.depth};
    const unsigned date = key.ps.Get(PixelField::DATE);
    const bool primIdInit = date == 1 || date == 2;
    const VkRenderPass pass =
        primIdInit ? m_primIdPasses[depth ? 1 : 0][0]
                   : TfxPass(colour, depth, key.ps.Get(PixelField::COLCLIP_HW), dss.date() ? 1 : 0,
                             (key.target_bits & kTfxColourFeedback) != 0,
                             (key.target_bits & (kTfxDepthSampled | kTfxDepthFeedback)) != 0,
                             kDontCare, kDontCare);
    if (vs && fs && pass && vulkanShaderCache) {
        VKGraphicsPipelineDesc desc;
        desc.UseLayout(m_tfxPipelineLayout);
        desc.UseNoCull();
        desc.UseDynamicViewportScissor();
        desc.AppendDynamic(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
        desc.AppendDynamic(VK_DYNAMIC_STATE_LINE_WIDTH);
        if (m_featureFlags.Has(GSDeviceFeatureFlags::provoking_vertex_last))
            desc.UseProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
        if (VertexPermutationKey{key.vs}.expand() == 0) {
            desc.DeclareVertexStream(0, sizeof(GSKickVertex), VK_VERTEX_INPUT_RATE_VERTEX);
            desc.DeclareVertexInput(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
            desc.DeclareVertexInput(1, 0, VK_FORMAT_R8G8B8A8_UINT, 8);
            // Q is read only for perspective texture coordinates; a declared
            // input the shader compiled out is a warning of the validation
            // layer on every such draw.
            if (VertexPermutationKey{key.vs}.tme() != 0 && VertexPermutationKey{key.vs}.fst() == 0)
                desc.DeclareVertexInput(2, 0, VK_FORMAT_R32_SFLOAT, 12);
            desc.DeclareVertexInput(3, 0, VK_FORMAT_R16G16_UINT, 16);
            desc.DeclareVertexInput(4, 0, VK_FORMAT_R32_UINT, 20);
            desc.DeclareVertexInput(5, 0, VK_FORMAT_R16G16_UINT, 24);
            desc.DeclareVertexInput(6, 0, VK_FORMAT_R8G8B8A8_UNORM, 28);
        }
        // Expanded points, lines and sprites are drawn as quads.
        desc.UseTopology(VertexPermutationKey{key.vs}.expand() != 0
                             ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                             : kTopologies[key.target_bits & 3],
                         false);
        // GS lines are Bresenham lines.
        if (VertexPermutationKey{key.vs}.expand() == 0 && (key.target_bits & 3) == 1 &&
            m_extensions.Has(VkExtensionSet::kLineRasterization))
            desc.UseLineMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
        if (depth && (dss.ztst() != 1 || dss.zwe()))
            desc.UseDepth(true, dss.zwe(), kDepthOps[dss.ztst()]);
        else
            desc.UseNoDepth();
        if (depth && dss.date() && !primIdInit &&
            m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)) {
            VkStencilOpState st{};
            st.failOp = VK_STENCIL_OP_KEEP;
            st.depthFailOp = VK_STENCIL_OP_KEEP;
            st.passOp = dss.date_one() ? VK_STENCIL_OP_ZERO : VK_STENCIL_OP_KEEP;
            st.compareOp = VK_COMPARE_OP_EQUAL;
            st.compareMask = st.writeMask = 1;
            st.reference = 1;
            desc.UseStencil(true, st, st);
        } else {
            desc.UseNoStencil();
        }
        if (colour && primIdInit) {
            desc.PutBlend(0, true, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_MIN,
                          VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                          VK_COLOR_COMPONENT_R_BIT);
        } else if (colour) {
            const GSHardwareBlendState& b = key.blend;
            const VkColorComponentFlags mask = key.colormask & 0xF;
            if (BlendStateIsActive(GSBlendStateBytes{b.bytes[0], b.bytes[1], b.bytes[2]},
                                   key.colormask))
                desc.PutBlend(0, true, kBlendFactors[b.src_factor()], kBlendFactors[b.dst_factor()],
                              kBlendOps[b.op() & 3], kBlendFactors[b.src_factor_alpha()],
                              kBlendFactors[b.dst_factor_alpha()], VK_BLEND_OP_ADD, mask);
            else
                desc.PutBlend(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                              VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, mask);
        } else {
            desc.DropBlends();
        }
        desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
        desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
        // The subpass of a colour read under framebuffer fetch orders the
        // attachment's accesses; the pipeline must ask for that order too.
        if (colour && (key.target_bits & kTfxColourFeedback) &&
            m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch))
            desc.OrBlendFlags(
                VK_PIPELINE_COLOR_BLEND_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_BIT_EXT);
        desc.UseRenderPass(pass, 0);
        pipeline = desc.Build(m_device, vulkanShaderCache->PipelineCacheHandle(true), false);
    }
    m_tfxPipelines.emplace(key, pipeline);
    return pipeline;
}

// ---- The sequence. ----

void GSDeviceVK::ExecuteHardwareDraw(GSHardwareDrawSetup& setup) {
    if (!m_currentCommandBuffer || m_deviceLost)
        return;
    const unsigned expand = setup.vs.expand();
    const bool quadList = usesQuadList(expand);
    const bool byShader = m_featureFlags.Has(GSDeviceFeatureFlags::vs_expand);
    const bool expandable =
        expand == 0 ||
        ((quadList || expand == static_cast<unsigned>(GSHardwareExpand::Line) ||
          expand == static_cast<unsigned>(GSHardwareExpand::LineAA1)) &&
         byShader && (!quadList || m_expandIndexBuffer)) ||
        (expand == static_cast<unsigned>(GSHardwareExpand::TriangleAA1) && byShader &&
         m_featureFlags.Has(GSDeviceFeatureFlags::vertex_index_buffer));
    if (!expandable) {
        logWarning("VK: dropped a draw expanded by the vertex shader (mode %u) on a device "
                   "without vertex-shader expansion or its index stream",
                   expand);
        return;
    }
    if (setup.ps.Get(PixelField::ROV_COLOR) || setup.ps.Get(PixelField::ROV_DEPTH)) {
        // Raster-ordered targets are not drawn rather than drawn wrong.
        logWarning("VK: raster-ordered targets need fragment shader interlock "
                   "(VK_EXT_fragment_shader_interlock); the draw is dropped");
        return;
    }
    // The source (unless it is the colour target, which is read through the
    // feedback path or its copy) and the palette are sampled inside the
    // render pass, so their clears and layout moves happen before it opens.
    m_hwSource = m_hwPalette = nullptr;
    // The depth target as the source is sampled where it is attached, in
    // the layout its pass gives it.
    m_hwSourceIsDepth = setup.source_texture && setup.source_texture == setup.depth_target;
    if (setup.source_texture && setup.source_texture != setup.color_target && !m_hwSourceIsDepth &&
        !PrepareSampledTexture(setup.source_texture, m_hwSource))
        return;
    if (setup.palette_texture && !PrepareSampledTexture(setup.palette_texture, m_hwPalette))
        return;
    if ((m_hwSource || m_hwSourceIsDepth) &&
        (setup.sampler.key != m_drawSamplerKey || !m_drawSampler)) {
        const VkSampler sampler = GetSampler(setup.sampler);
        if (!sampler)
            return;
        m_drawSampler = sampler;
        m_drawSamplerKey = setup.sampler.key;
    }
    m_hwSetup = &setup;
    if (std::memcmp(&setup.cb_vs, &m_hwVertexConstants, sizeof(m_hwVertexConstants)) != 0) {
        m_hwVertexConstants = setup.cb_vs;
        m_hwUniformsDirty = true;
    }
    if (std::memcmp(&setup.cb_ps, &m_hwPixelConstants, sizeof(m_hwPixelConstants)) != 0) {
        m_hwPixelConstants = setup.cb_ps;
        m_hwUniformsDirty = true;
    }
    if (setup.blend.constant_enable() && setup.blend.constant() != m_blendFactor) {
        m_blendFactor = setup.blend.constant();
        m_dirtyFlags |= DirtyBlendConstant;
    }
    const float width =
        (setup.topology == 1 && setup.line_expand) ? setup.cb_ps.ScaleFactor[2] : 1.0f;
    if (width != m_lineWidth) {
        m_lineWidth = width;
        m_dirtyFlags |= DirtyLineWidth;
    }
    m_hwColourRead = nullptr;
    m_hwColourReadIsTarget = false;
    RunHardwareDrawSequence(setup, *this, "VK: ");
    if (m_hwDepthCopy) {
        ReturnToPool(m_hwDepthCopy);
        m_hwDepthCopy = nullptr;
    }
    setup.colclip_mode = GSColclipNoModify;
    m_hwColourRead = m_hwDepthRead = nullptr;
    m_hwSource = m_hwPalette = m_hwDateImage = nullptr;
    m_hwSourceIsDepth = false;
    m_hwSetup = nullptr;
}

bool GSDeviceVK::PrepareSampledTexture(GSTexture* tex, GSTextureVK*& prepared) {
    auto* t = static_cast<GSTextureVK*>(tex);
    if (t->IsDepthStencil())
        return false;
    if (t->GetState() == GSTexture::State::ClearPending)
        t->ApplyPendingClear();
    if (t->Layout() != GSTextureVK::TexLayout::Sampled) {
        CloseRenderPass();
        t->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Sampled);
    }
    t->SetLastUseFenceCounter(CurrentFenceCounter());
    prepared = t;
    return true;
}

bool GSDeviceVK::HasFeedbackBarrier() const {
    return m_featureFlags.Has(GSDeviceFeatureFlags::texture_barrier);
}

GSTexture* GSDeviceVK::CreateColclipTarget(int width, int height) {
    CloseRenderPass();
    // A colour target still to be cleared is cleared now, so that the new
    // target is filled from the clear colour instead of starting undefined.
    if (m_hwSetup && m_hwSetup->color_target &&
        m_hwSetup->color_target->GetState() == GSTexture::State::ClearPending)
        static_cast<GSTextureVK*>(m_hwSetup->color_target)->ApplyPendingClear();
    return CreateFeedbackTarget(width, height, GSTexture::Format::Rgba16, false, true);
}

GSTexture* GSDeviceVK::CreateDateImage(int width, int height) {
    return CreateRenderTarget(width, height, GSTexture::Format::PrimitiveId, false, true);
}

GSTexture* GSDeviceVK::CreateColourCopy(int width, int height, GSTexture::Format format) {
    return CreateSampledTexture(width, height, 1, format, true);
}

void GSDeviceVK::ReturnTexture(GSTexture* tex) {
    ReturnToPool(tex);
}

void GSDeviceVK::FillColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) {
    const float w = static_cast<float>(colour->GetWidth()),
                h = static_cast<float>(colour->GetHeight());
    const GSVector4 d{static_cast<float>(area.left), static_cast<float>(area.top),
                      static_cast<float>(area.right), static_cast<float>(area.bottom)};
    StretchRect(colour, GSVector4{d.left / w, d.top / h, d.right / w, d.bottom / h}, colclip, d,
                GSMakeConvertConfig(ShaderConvert::COLCLIP_INIT, 0xF, false, false), false);
}

void GSDeviceVK::ResolveColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) {
    const float w = static_cast<float>(colclip->GetWidth()),
                h = static_cast<float>(colclip->GetHeight());
    const GSVector4 d{static_cast<float>(area.left), static_cast<float>(area.top),
                      static_cast<float>(area.right), static_cast<float>(area.bottom)};
    StretchRect(colclip, GSVector4{d.left / w, d.top / h, d.right / w, d.bottom / h}, colour, d,
                GSMakeConvertConfig(ShaderConvert::COLCLIP_RESOLVE, 0xF, false, false), false);
}

namespace {

ShaderConvert datmShader(std::uint8_t datm) {
    switch (datm & 3) {
    case 0:
        return ShaderConvert::DATM_0;
    case 1:
        return ShaderConvert::DATM_1;
    case 2:
        return ShaderConvert::DATM_0_RTA_CORRECTION;
    default:
        return ShaderConvert::DATM_1_RTA_CORRECTION;
    }
}

GSVector4 sourceRectOf(const GSVector4i& area, const GSTexture* t) {
    const float w = static_cast<float>(t ? t->GetWidth() : 1);
    const float h = static_cast<float>(t ? t->GetHeight() : 1);
    return {area.left / w, area.top / h, area.right / w, area.bottom / h};
}

GSVector4 floatRect(const GSVector4i& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

} // namespace

void GSDeviceVK::StencilDateSetup(GSTexture* colour, GSTexture* depth, std::uint8_t datm,
                                  const GSVector4i& area) {
    // Stencil 1 where the target's alpha passes the destination alpha test,
    // 0 elsewhere (the pass clears it), for the draw's stencil test.
    auto* d = static_cast<GSTextureVK*>(depth);
    if (!d || !m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available))
        return;
    CloseRenderPass();
    auto* c = static_cast<GSTextureVK*>(colour);
    SetUtilityTexture(c, m_pointSampler);
    // Done here on every GPU, 0x10DE ones too: this pass loads depth, so
    // leaving the clear to a load operation would lose it.
    if (d->GetState() == GSTexture::State::ClearPending)
        d->ApplyPendingClear();
    BindTargets(nullptr, d, area, 0);
    SetPipeline(ConvertPipelineFullMask(datmShader(datm)));
    VkClearValue clear{};
    clear.depthStencil = {0.0f, 0};
    OpenRenderPassWithClear(m_dateSetupPass, {0, 0, d->GetWidth(), d->GetHeight()}, &clear, 1);
    d->SetState(GSTexture::State::Written);
    d->SetLastUseFenceCounter(CurrentFenceCounter());
    DrawStretchQuad(sourceRectOf(area, c), floatRect(area), d->GetSize());
    CloseRenderPass();
}

void GSDeviceVK::StencilOneClear(const GSVector4i& area) {
    m_hwStencilOnePending = true;
    m_hwStencilOneArea = area;
}

void GSDeviceVK::DateImageInit(GSTexture* image, GSTexture* colour, std::uint8_t datm,
                               const GSVector4i& area) {
    // The image holds, per pixel, the largest primitive id still allowed to
    // draw there: all of them where the alpha passes, none where it fails.
    // The primitive-id pass that follows lowers it in the same pass.
    auto* img = static_cast<GSTextureVK*>(image);
    auto* c = static_cast<GSTextureVK*>(colour);
    GSTextureVK* d = m_hwSetup ? static_cast<GSTextureVK*>(m_hwSetup->depth_target) : nullptr;
    if (m_hwSetup && m_hwSetup->ps.Get(PixelField::ROV_DEPTH))
        d = nullptr;
    CloseRenderPass();
    SetUtilityTexture(c, m_pointSampler);
    BindTargets(img, d, area, 0);
    const bool depthClear = d && d->GetState() == GSTexture::State::ClearPending;
    VkClearValue values[2]{};
    if (d)
        values[1].depthStencil = {d->GetClearDepth(), 0};
    OpenRenderPassWithClear(m_primIdPasses[d ? 1 : 0][depthClear ? 1 : 0],
                            {0, 0, img->GetWidth(), img->GetHeight()}, values, d ? 2 : 0);
    for (GSTextureVK* t : {img, d})
        if (t) {
            t->SetState(GSTexture::State::Written);
            t->SetLastUseFenceCounter(CurrentFenceCounter());
        }
    SetPipeline(m_primIdInitPipelines[d ? 1 : 0][datm & 3]);
    DrawStretchQuad(sourceRectOf(area, c), floatRect(area), img->GetSize());
}

bool GSDeviceVK::UploadGeometry(const GSHardwareDrawSetup& setup) {
    const unsigned expand = setup.vs.expand();
    IASetVertexBuffer(setup.vertices, sizeof(GSKickVertex), setup.vertex_count,
                      expand == static_cast<unsigned>(GSHardwareExpand::Sprite) ? 2 : 1);
    VkBuffer indexBuffer;
    if (usesQuadList(expand)) {
        // The vertex shader reads the vertices; the fixed quad list drives it.
        m_firstIndex = 0;
        m_indexCount = setup.index_count;
        indexBuffer = m_expandIndexBuffer;
    } else if (expand == static_cast<unsigned>(GSHardwareExpand::TriangleAA1)) {
        // The vertex shader reads the indices too; the draw binds none.
        UploadIndices(m_streamBuffers[2], setup.indices, setup.index_count);
        return true;
    } else {
        UploadIndices(m_streamBuffers[1], setup.indices, setup.index_count);
        indexBuffer = m_streamBuffers[1].Buffer();
    }
    if (m_boundIndexBuffer != indexBuffer) {
        m_boundIndexBuffer = indexBuffer;
        m_dirtyFlags |= DirtyIndexBuffer;
    }
    return true;
}

void GSDeviceVK::PixelConstantsChanged(const GSHardwarePixelConstants& cb) {
    m_hwPixelConstants = cb;
    m_hwUniformsDirty = true;
}

void GSDeviceVK::SelectDrawState(GSHardwarePass pass, const PixelPermutationKey& ps,
                                 GSHardwareDepthStencilSelector depth,
                                 const GSHardwareBlendState& blend, std::uint8_t colormask,
                                 GSTexture* drawnColour, GSTexture* drawnDepth,
                                 GSTexture* dateImage) {
    GSHardwareDrawSetup& s = *m_hwSetup;
    m_hwState = {pass, ps, depth, blend, colormask, drawnColour, drawnDepth, dateImage};
    TfxPipelineKey key;
    BuildTfxKey(s, HasFeedbackBarrier(),
                m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch), key);
    key.ps = ps;
    key.depth = depth.key;
    key.colormask = colormask;
    key.blend = blend;
    if (pass == GSHardwarePass::Main)
        key.blend.bytes[3] = 0;
    auto* c = static_cast<GSTextureVK*>(drawnColour);
    auto* d = static_cast<GSTextureVK*>(drawnDepth);
    if (!c)
        key.target_bits &= ~(kTfxColourBound | kTfxColourFeedback);
    const bool primId = pass == GSHardwarePass::PrimId;
    if (primId) {
        // Primitive ids into the DATE image: nothing read back, no depth
        // written, one output without a second colour, no blend bytes (the
        // pipeline keeps the minimum).
        key.target_bits &= ~(kTfxColourFeedback | kTfxDepthFeedback | kTfxDepthSampled);
        key.target_bits |= kTfxColourBound;
        key.ps.Set(PixelField::NO_COLOR, 0);
        key.ps.Set(PixelField::NO_COLOR1, 1);
        for (PixelField f :
             {PixelField::BLEND_A, PixelField::BLEND_B, PixelField::BLEND_C, PixelField::BLEND_D})
            key.ps.Set(f, 0);
        GSHardwareDepthStencilSelector dss = depth;
        dss.set_zwe(false);
        key.depth = dss.key;
        key.colormask = 1;
        key.blend = GSHardwareBlendState{};
    }
    // The DATE image is read by the main passes once the primitive-id pass
    // has written it.
    m_hwDateImage = nullptr;
    if (!primId && dateImage) {
        auto* img = static_cast<GSTextureVK*>(dateImage);
        if (img->Layout() != GSTextureVK::TexLayout::Sampled) {
            CloseRenderPass();
            img->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Sampled);
        }
        img->SetLastUseFenceCounter(CurrentFenceCounter());
        m_hwDateImage = img;
    }
    if (key.target_bits & kTfxColourFeedback) {
        m_hwColourRead = c;
        m_hwColourReadIsTarget = true;
    }
    // Without texture barriers a pass that reads depth (the shader's depth
    // test, AFAIL keeping depth, the depth target as the source) reads a
    // copy taken now, before its pass opens.
    const GSHardwareAlphaSecondPass& second = s.alpha_second_pass;
    const bool barrierAsked = pass == GSHardwarePass::AlphaSecond
                                  ? second.require_one_barrier() || second.require_full_barrier()
                                  : s.require_one_barrier || s.require_full_barrier;
    if (!HasFeedbackBarrier() && d && !primId && pass != GSHardwarePass::BlendSecond &&
        barrierAsked &&
        HardwareNeedsDepthRead(ps, s.tex_hazard, pass != GSHardwarePass::AlphaSecond)) {
        CopyDepthForRead(d);
        m_hwDepthRead = m_hwDepthCopy;
    } else if (pass != GSHardwarePass::BlendSecond) {
        m_hwDepthRead = (key.target_bits & kTfxDepthFeedback) ? d : nullptr;
    }
    // The renderer's depth read copy, made before the draw for a device that
    // cannot read the depth target it draws into, is what a pass reads
    // where it has neither the target itself nor a copy of its own. It is a
    // sampled image: where the depth read is an input attachment the device
    // reads its target and the renderer makes no copy.
    const bool sampledDepthRead = !HasFeedbackBarrier() || FeedbackLayoutActive();
    if (!m_hwDepthRead && d && m_depthFloatCopy && sampledDepthRead && !primId &&
        pass != GSHardwarePass::BlendSecond && HardwareNeedsDepthRead(ps, s.tex_hazard, false))
        PrepareSampledTexture(m_depthFloatCopy, m_hwDepthRead);
    const std::uint8_t feedback = static_cast<std::uint8_t>((key.target_bits >> 5) & 7);
    const unsigned colourLoad = loadIndexOf(c), depthLoad = loadIndexOf(d);
    BindTargets(c, d, s.scissor_rect, feedback);
    if (!m_currentRenderPass) {
        const VkRenderPass rp =
            primId ? m_primIdPasses[d ? 1 : 0][depthLoad == kClear ? 1 : 0]
                   : TfxPass(c != nullptr, d != nullptr, ps.Get(PixelField::COLCLIP_HW),
                             depth.date() ? 1 : 0, (feedback & 1) != 0, (feedback & 6) != 0,
                             colourLoad, depthLoad);
        GSTexture* sized = c ? static_cast<GSTexture*>(c) : d;
        const GSVector4i whole{0, 0, sized->GetWidth(), sized->GetHeight()};
        if (colourLoad == kClear || depthLoad == kClear) {
            VkClearValue values[2];
            std::uint32_t n = 0;
            if (c) {
                const std::uint32_t v = c->GetClearColor();
                values[n++].color = {{(v & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f,
                                      ((v >> 16) & 0xFF) / 255.0f, (v >> 24) / 255.0f}};
            }
            if (d)
                values[n++].depthStencil = {d->GetClearDepth(), 0};
            OpenRenderPassWithClear(rp, whole, values, n);
        } else {
            OpenRenderPass(rp, whole);
        }
        for (GSTexture* t : {static_cast<GSTexture*>(c), static_cast<GSTexture*>(d)})
            if (t)
                t->SetState(GSTexture::State::Written);
    }
    if (m_hwStencilOnePending && d && m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)) {
        m_hwStencilOnePending = false;
        VkClearAttachment a{};
        a.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
        a.clearValue.depthStencil = {0.0f, 1};
        const GSVector4i& r = m_hwStencilOneArea;
        const VkClearRect rect{
            {{r.left, r.top},
             {static_cast<std::uint32_t>(r.width()), static_cast<std::uint32_t>(r.height())}},
            0,
            1};
        vkCmdClearAttachments(m_currentCommandBuffer, 1, &a, 1, &rect);
    }
    for (GSTexture* t : {static_cast<GSTexture*>(c), static_cast<GSTexture*>(d)})
        if (t)
            static_cast<GSTextureVK*>(t)->SetLastUseFenceCounter(CurrentFenceCounter());
    m_hwPipeline = BuildTfxPipeline(key);
    SetPipeline(m_hwPipeline);
}

void GSDeviceVK::CopyForFeedback(GSTexture* copy, GSTexture* colour, const GSVector4i& rect) {
    CloseRenderPass();
    CopyRectangle(colour, copy, rect, static_cast<std::uint32_t>(rect.left),
                  static_cast<std::uint32_t>(rect.top));
    auto* t = static_cast<GSTextureVK*>(copy);
    if (t->Layout() != GSTextureVK::TexLayout::Sampled) {
        CloseRenderPass();
        t->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Sampled);
    }
    t->SetLastUseFenceCounter(CurrentFenceCounter());
    m_hwColourRead = t;
    m_hwColourReadIsTarget = false;
}

void GSDeviceVK::CopyDepthForRead(GSTextureVK* depth) {
    if (!m_hwDepthCopy) {
        m_hwDepthCopy = static_cast<GSTextureVK*>(
            CreateDepthStencil(depth->GetWidth(), depth->GetHeight(), false, true));
        if (!m_hwDepthCopy) {
            logWarning("VK: Failed to allocate temp texture for DS copy.");
            return;
        }
    }
    if (depth->GetState() == GSTexture::State::ClearPending)
        depth->ApplyPendingClear();
    CloseRenderPass();
    // The area the pass reads: its draw area, and the sampled area too when
    // the depth target is also the source.
    const GSHardwareDrawSetup& s = *m_hwSetup;
    GSVector4i areas[2];
    int n = 1;
    areas[0] = s.drawarea;
    if (s.tex_hazard == GSTexHazardDepth)
        n = HardwareFeedbackCopyAreas(s.samplearea, s.drawarea, areas);
    const GSVector4i whole{0, 0, depth->GetWidth(), depth->GetHeight()};
    for (int i = 0; i < n; ++i) {
        const GSVector4i r = HardwareRectClamp(areas[i], whole);
        CopyRectangle(depth, m_hwDepthCopy, r, static_cast<std::uint32_t>(r.left),
                      static_cast<std::uint32_t>(r.top));
    }
    if (m_hwDepthCopy->GetState() == GSTexture::State::ClearPending)
        m_hwDepthCopy->ApplyPendingClear();
    if (m_hwDepthCopy->Layout() != GSTextureVK::TexLayout::Sampled)
        m_hwDepthCopy->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Sampled);
    m_hwDepthCopy->SetLastUseFenceCounter(CurrentFenceCounter());
}

void GSDeviceVK::FeedbackBarrier(bool colour, bool depth) {
    // Framebuffer fetch reads the colour target in rasterization order; no
    // barrier for it. Depth reads take one either way.
    if (m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch))
        colour = false;
    const bool loop = FeedbackLayoutActive();
    VkImageMemoryBarrier barriers[2];
    VkPipelineStageFlags stages[2] = {};
    std::uint32_t n = 0;
    auto prepare = [&](GSTexture* t, VkImageAspectFlags aspect, VkAccessFlags access) {
        VkImageMemoryBarrier& b = barriers[n++];
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = access;
        // Depth may also be sampled as the draw's source.
        const VkAccessFlags sampled =
            (aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VkAccessFlags(VK_ACCESS_SHADER_READ_BIT) : 0u;
        b.dstAccessMask = loop ? VkAccessFlags(VK_ACCESS_SHADER_READ_BIT)
                               : (VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | sampled);
        b.oldLayout = b.newLayout =
            loop ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = static_cast<GSTextureVK*>(t)->Image();
        b.subresourceRange = {aspect, 0, 1, 0, 1};
    };
    // The drawn targets: the colour one may be the colour-clip target.
    if (colour && m_hwState.colour) {
        prepare(m_hwState.colour, VK_IMAGE_ASPECT_COLOR_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        stages[n - 1] = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    }
    if (depth && m_hwState.depthTarget) {
        prepare(m_hwState.depthTarget, DepthAspects(),
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        stages[n - 1] =
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    }
    if (!n)
        return;
    g_gs_statistics.Add(GSPerfCounter::Barriers, static_cast<double>(n));
    // One call each: the pass's self-dependencies cover colour and depth
    // separately, not their union.
    for (std::uint32_t i = 0; i < n; ++i)
        vkCmdPipelineBarrier(
            m_currentCommandBuffer, stages[i], VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
            VK_DEPENDENCY_BY_REGION_BIT |
                (loop ? static_cast<VkDependencyFlags>(VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT) : 0u),
            0, nullptr, 0, nullptr, 1, &barriers[i]);
}

bool GSDeviceVK::CommitTfxState() {
    VkCommandBuffer cmd = m_currentCommandBuffer;
    if (!m_hwPipeline)
        return false;
    const std::uint32_t align =
        static_cast<std::uint32_t>(m_deviceProperties.limits.minUniformBufferOffsetAlignment);
    const bool rebound = m_utilityLayoutBound || !m_hwLayoutBound;
    if (m_hwUniformsDirty || rebound) {
        VKStreamBuffer& vu = m_streamBuffers[3];
        VKStreamBuffer& pu = m_streamBuffers[4];
        if (m_hwUniformsDirty) {
            if (!vu.ReserveMemory(sizeof(m_hwVertexConstants), align) ||
                !pu.ReserveMemory(sizeof(m_hwPixelConstants), align)) {
                FlushKeepingRenderPass(false, "Ran out of uniform space");
                if (!vu.ReserveMemory(sizeof(m_hwVertexConstants), align) ||
                    !pu.ReserveMemory(sizeof(m_hwPixelConstants), align)) {
                    logError("VK: Failed to reserve uniform space");
                    return false;
                }
            }
            std::memcpy(vu.CurrentHostPointer(), &m_hwVertexConstants, sizeof(m_hwVertexConstants));
            m_hwUniformOffsets[0] = vu.CurrentOffset();
            vu.Commit(sizeof(m_hwVertexConstants));
            std::memcpy(pu.CurrentHostPointer(), &m_hwPixelConstants, sizeof(m_hwPixelConstants));
            m_hwUniformOffsets[1] = pu.CurrentOffset();
            pu.Commit(sizeof(m_hwPixelConstants));
            m_hwUniformsDirty = false;
        }
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfxPipelineLayout, 0, 1,
                                &m_persistentDescriptorSet, 2, m_hwUniformOffsets);
        m_utilityLayoutBound = false;
        // The utility layout's push constants overlap ours.
        m_hwDrawConstantsPushed = false;
        m_dirtyFlags |= DirtyPipeline | DirtyViewport | DirtyScissor | DirtyBlendConstant |
                        DirtyLineWidth | DirtyIndexBuffer;
    }
    m_hwLayoutBound = true;
    // Set 1: the source, the palette, the colour read and placeholders.
    GSTextureVK* p = m_placeholderTexture;
    const GSHardwareDrawSetup* s = m_hwSetup;
    const bool copyIsSource = s && s->source_texture && s->source_texture == s->color_target &&
                              m_hwColourRead && !m_hwColourReadIsTarget;
    GSTextureVK* source = m_hwSource ? m_hwSource : p;
    if (copyIsSource)
        source = m_hwColourRead;
    else if (m_hwSourceIsDepth && m_hwDepthCopy && m_hwDepthRead == m_hwDepthCopy)
        source = m_hwDepthCopy;
    else if (m_hwSourceIsDepth && m_hwState.depthTarget)
        source = static_cast<GSTextureVK*>(m_hwState.depthTarget);
    GSTextureVK* textures[5] = {
        source, m_hwPalette ? m_hwPalette : p, m_hwColourRead ? m_hwColourRead : p,
        m_hwDateImage ? m_hwDateImage : p, m_hwDepthRead ? m_hwDepthRead : p};
    const VkSampler sampler =
        (textures[0] != p && textures[0] != m_hwColourRead) ? m_drawSampler : m_pointSampler;
    const bool inputAttachments = HasFeedbackBarrier() && !FeedbackLayoutActive();
    const bool inputColour = m_hwColourRead && m_hwColourReadIsTarget && inputAttachments;
    const bool inputDepth = m_hwDepthRead && inputAttachments;
    HwPushed pushed;
    pushed.cmd = cmd;
    pushed.sampler = sampler;
    pushed.inputAttachment = static_cast<std::uint8_t>(inputColour | (inputDepth << 1));
    for (int i = 0; i < 5; ++i) {
        m_boundTextures[i] = textures[i];
        pushed.views[i] = textures[i]->View();
        pushed.layouts[i] = textures[i]->CurrentVkImageLayout();
    }
    if (!(pushed == m_hwPushed) || rebound) {
        m_hwPushed = pushed;
        VKDescriptorWriter w;
        w.WriteImageSampler(VK_NULL_HANDLE, 0, textures[0]->View(), sampler, pushed.layouts[0]);
        w.WriteImage(VK_NULL_HANDLE, 1, textures[1]->View(), pushed.layouts[1], false);
        w.WriteImage(VK_NULL_HANDLE, 3, textures[3]->View(), pushed.layouts[3], false);
        // Input-attachment bindings are written only when the pass reads
        // through them: an unused one may stay empty, a sampled placeholder
        // there would not match the set layout.
        if (inputColour)
            w.WriteInputAttachment(VK_NULL_HANDLE, 2, m_hwColourRead->View(),
                                   VK_IMAGE_LAYOUT_GENERAL);
        else if (m_hwColourRead || !inputAttachments)
            w.WriteImage(VK_NULL_HANDLE, 2, textures[2]->View(), pushed.layouts[2], false);
        if (inputDepth)
            w.WriteInputAttachment(VK_NULL_HANDLE, 4, m_hwDepthRead->View(),
                                   VK_IMAGE_LAYOUT_GENERAL);
        else if (m_hwDepthRead || !inputAttachments)
            w.WriteImage(VK_NULL_HANDLE, 4, textures[4]->View(), pushed.layouts[4], false);
        w.Push(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfxPipelineLayout, 1, true);
    }
    const std::uint32_t dirty = m_dirtyFlags;
    m_dirtyFlags &= ~0x7F00u;
    BindDynamicState(cmd, dirty);
    return true;
}

void GSDeviceVK::DrawIndices(std::uint32_t firstIndex, std::uint32_t count,
                             std::uint32_t vertexOffset) {
    if (!count)
        return;
    if (!m_currentRenderPass && m_hwState.colour == nullptr && m_hwState.depthTarget == nullptr)
        return;
    if (!m_currentRenderPass) {
        // A batch copy closed the pass: open it again for the next batch.
        const HwDrawState st = m_hwState;
        SelectDrawState(st.pass, st.ps, st.depth, st.blend, st.colormask, st.colour, st.depthTarget,
                        st.dateImage);
    }
    if (!CommitTfxState())
        return;
    g_gs_statistics.Add(GSPerfCounter::DrawCalls, 1.0);
    ++m_hwDrawCalls;
    const unsigned expand = m_hwSetup ? m_hwSetup->vs.expand() : 0;
    if (expand != 0) {
        // Over the quad list the vertex offset counts expanded vertices (4 a
        // quad); the shader reads one stored vertex a point and two a
        // sprite. Widened line indices name the stored vertices themselves.
        const std::uint32_t perQuad =
            expand == static_cast<unsigned>(GSHardwareExpand::Point) ? 1 : 2;
        const std::uint32_t base = usesQuadList(expand) ? vertexOffset / 4 * perQuad : vertexOffset;
        // An antialiased triangle is drawn as itself and four triangles
        // along each edge, thirteen in all, from the indices the shader
        // reads at its first index.
        const bool edges = expand == static_cast<unsigned>(GSHardwareExpand::TriangleAA1);
        const std::uint32_t constants[4] = {m_firstVertex + base,
                                            edges ? m_firstIndex + firstIndex : 0u, 0, 0};
        if (!m_hwDrawConstantsPushed || std::memcmp(constants, m_hwDrawConstants, 16) != 0) {
            std::memcpy(m_hwDrawConstants, constants, 16);
            m_hwDrawConstantsPushed = true;
            vkCmdPushConstants(m_currentCommandBuffer, m_tfxPipelineLayout,
                               VK_SHADER_STAGE_VERTEX_BIT, 0, 16, constants);
        }
        if (edges)
            vkCmdDraw(m_currentCommandBuffer, 13 * count, 1, 0, 0);
        else
            vkCmdDrawIndexed(m_currentCommandBuffer, count, 1, m_firstIndex + firstIndex, 0, 0);
        DepthReadDone();
        return;
    }
    vkCmdDrawIndexed(m_currentCommandBuffer, count, 1, m_firstIndex + firstIndex,
                     static_cast<std::int32_t>(m_firstVertex + vertexOffset), 0);
    DepthReadDone();
}

VkImageAspectFlags GSDeviceVK::DepthAspects() const {
    // Depth targets carry stencil only where the device keeps it.
    return m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)
               ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
               : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT);
}

void GSDeviceVK::DepthReadDone() {
    // The draw read the depth it is attached to; its reads come before the
    // depth writes of later draws and the pass's store.
    if (!m_hwDepthRead || m_hwDepthRead == m_hwDepthCopy || m_hwDepthRead == m_depthFloatCopy)
        return;
    const bool loop = FeedbackLayoutActive();
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = loop ? VK_ACCESS_SHADER_READ_BIT
                           : (VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT);
    b.dstAccessMask =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.oldLayout = b.newLayout =
        loop ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = m_hwDepthRead->Image();
    b.subresourceRange = {DepthAspects(), 0, 1, 0, 1};
    vkCmdPipelineBarrier(
        m_currentCommandBuffer, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
        VK_DEPENDENCY_BY_REGION_BIT |
            (loop ? static_cast<VkDependencyFlags>(VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT) : 0u),
        0, nullptr, 0, nullptr, 1, &b);
}

} // namespace OrvexGs
