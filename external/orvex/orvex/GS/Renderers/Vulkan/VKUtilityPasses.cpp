// The copies, conversions, compositions and post passes of the GS core on
// the Vulkan device, all drawn as quads through the fixed pipelines, and the
// overlay draw of a presented frame.

#include <algorithm>
#include <cstring>

#include <imgui.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Turns texture copies, format conversions, merging, interlacing, post effects and the ImGui
// overlay into quads recorded in the current command buffer. A typical pass pushes its constants,
// makes sure the source can be sampled, binds a target, opens a render pass, picks a pipeline and
// ends in DrawStretchQuad, which uploads four vertices and draws them. StretchToTarget packs most
// of these steps together; the merge, interlace and whole-target passes order them by hand because
// they control when a pass opens, clears and closes. The methods share the device's bound state,
// its dirty flags and two stream buffers, so a layout change or copy must come after
// CloseRenderPass, and constants must be pushed before the draw that reads them.
constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/VKUtilityPasses";
using L = GSTextureVK::TexLayout;

// An unchecked downcast: the texture has to come from the Vulkan device. Null stays null, which
// the callers use to mean the window.
GSTextureVK* vk(GSTexture* t) {
    return static_cast<GSTextureVK*>(t);
}

// The casts cut toward zero instead of rounding, so 639.9 becomes 639 and -0.5 becomes 0.
GSVector4i truncated(const GSVector4& r) {
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
            static_cast<int>(r.bottom)};
}

// Clamps each edge on its own, so a rectangle wholly outside collapses to an empty one: with a
// width of 640, left 700 and right 800 both become 640. The size must not be negative, as
// std::clamp needs its low bound not above its high one.
GSVector4i clampedTo(const GSVector4i& r, GSVector2i size) {
    return {std::clamp(r.left, 0, size.x), std::clamp(r.top, 0, size.y),
            std::clamp(r.right, 0, size.x), std::clamp(r.bottom, 0, size.y)};
}

GSVector4i fullRect(GSTexture* t) {
    return {0, 0, t->GetWidth(), t->GetHeight()};
}

// Writes the corners in the order top left, top right, bottom left, bottom right. The target
// rectangle is in pixels and its y axis is flipped: on a 640x448 target, x 0 and 640 become -1 and
// 1, while y 0 and 448 become 1 and -1. Source coordinates pass through unscaled, so callers give
// them as fractions of the texture.
void writeQuad(StretchVertex* v, const GSVector4& s, const GSVector4& d, GSVector2i size) {
    const float sx = 2.0f / static_cast<float>(size.x);
    const float sy = 2.0f / static_cast<float>(size.y);
    const float l = d.left * sx - 1.0f, r = d.right * sx - 1.0f;
    const float t = 1.0f - d.top * sy, b = 1.0f - d.bottom * sy;
    const float xs[4] = {l, r, l, r};
    const float ys[4] = {t, t, b, b};
    const float us[4] = {s.left, s.right, s.left, s.right};
    const float vs[4] = {s.top, s.top, s.bottom, s.bottom};
    for (int i = 0; i < 4; ++i) {
        v[i] = {};
        v[i].position[0] = xs[i];
        v[i].position[1] = ys[i];
        v[i].position[2] = 0.5f;
        v[i].position[3] = 1.0f;
        v[i].texcoord[0] = us[i];
        v[i].texcoord[1] = vs[i];
    }
}

} // namespace

// A null target stands for the window. The swap chain's own size wins when there is one; otherwise
// the size comes from the stored window description.
GSVector2i GSDeviceVK::TargetSize(GSTextureVK* d) const {
    if (d)
        return d->GetSize();
    if (m_swapChain)
        return {m_swapChain->Window().surfaceWidth, m_swapChain->Window().surfaceHeight};
    return {m_windowInfo.surfaceWidth, m_windowInfo.surfaceHeight};
}

// Writes from offset 0 for both shader stages, so each push replaces the start of the one before.
// A pass that draws with different constants in turn has to push them again before each draw.
void GSDeviceVK::PushUtilityConstants(const void* data, std::uint32_t size) {
    vkCmdPushConstants(m_currentCommandBuffer, m_utilityPipelineLayout,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, data);
}

// Needs an open window pass when the target is null, because none is opened on that path. The
// source must then be in the sampled layout already, or the layout change below would close that
// pass.
void GSDeviceVK::StretchToTarget(GSTextureVK* s, const GSVector4& sRect, GSTextureVK* d,
                                 const GSVector4& dRect, VkPipeline pipeline, bool linear,
                                 bool allowDiscard) {
    // Image layout changes are recorded outside a render pass, so an open one ends first. A source
    // that can be sampled already leaves the pass running, which lets successive draws to one
    // target share it.
    if (s && s->Layout() != L::Sampled) {
        CloseRenderPass();
        s->MoveToLayout(m_currentCommandBuffer, L::Sampled);
    }
    SetUtilityTexture(s, linear ? m_linearSampler : m_pointSampler);
    SetPipeline(pipeline);
    const GSVector2i size = TargetSize(d);
    // The area is cut to whole pixels and kept inside the target, since a render area may not
    // reach past the framebuffer. The quad itself still uses the exact rectangle.
    const GSVector4i area = clampedTo(truncated(dRect), size);
    if (d) {
        if (d->IsDepthStencil())
            BindTargets(nullptr, d, area, 0);
        else
            BindTargets(d, nullptr, area, 0);
        // Load operations run when a pass begins, so a pass already under way cannot take up a
        // clear that is still pending on the target. Closing it makes the next step open a new
        // one.
        if (m_currentRenderPass && d->GetState() == GSTexture::State::ClearPending)
            CloseRenderPass();
        if (!m_currentRenderPass)
            OpenStretchTargetPass(d, {0, 0, size.x, size.y}, area, allowDiscard);
    } else {
        // No targets are bound on the window path, so the viewport and scissor marks are dropped
        // instead of being left for the coming commit.
        m_dirtyFlags &= ~(DirtyViewport | DirtyScissor);
    }
    DrawStretchQuad(sRect, dRect, size);
}

// Needs the target, texture and pipeline to be set already. The size must be that of the target
// being drawn, as it maps the pixel rectangle to clip space. The draw is skipped when the state
// cannot be committed, yet the copy is still counted.
void GSDeviceVK::DrawStretchQuad(const GSVector4& sRect, const GSVector4& dRect, GSVector2i size) {
    g_gs_statistics.Add(GSPerfCounter::TextureCopies, 1.0);
    StretchVertex v[4];
    writeQuad(v, sRect, dRect, size);
    IASetVertexBuffer(v, sizeof(StretchVertex), 4, 1);
    if (CommitUtilityState()) {
        g_gs_statistics.Add(GSPerfCounter::DrawCalls, 1.0);
        vkCmdDraw(m_currentCommandBuffer, m_vertexCount, 1, m_firstVertex, 0);
    }
}

void GSDeviceVK::StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                             const GSVector4& dRect, GSConvertConfig config, bool linear) {
    using S = ShaderConvert;
    const S s = config.Shader();
    // These conversions are sampled without filtering whatever the caller asks. A number split
    // over colour channels cannot be blended channel by channel: midway between 0x00FF and 0x0100
    // the low byte would average to about 0x7F, far from either value's neighbourhood.
    if (s == S::RGBA8_TO_DEPTH32 || s == S::RGBA8_TO_DEPTH24 || s == S::RGBA8_TO_DEPTH16 ||
        s == S::RGB5A1_TO_DEPTH16)
        linear = false;
    // Old contents may be discarded only with a full write mask. With a mask such as 0x7 the
    // fourth channel has to survive the draw.
    StretchToTarget(vk(sTex), sRect, vk(dTex), dRect, ConvertPipelineFor(config), linear,
                    config.WriteMask() == 0xF);
}

void GSDeviceVK::DoStretchRect(GSTexture* sTex, const GSVector4& sRect, const GSVector4& dRect,
                               PresentShader shader, bool linear) {
    const unsigned i = static_cast<unsigned>(shader);
    // The value indexes the pipeline array directly, so one at or past Count is logged and nothing
    // is drawn.
    if (i >= static_cast<unsigned>(PresentShader::Count)) {
        logError("VK: present shader %u is out of range", i);
        return;
    }
    StretchToTarget(vk(sTex), sRect, nullptr, dRect, m_presentPipelines[i], linear, true);
}

void GSDeviceVK::PresentTexture(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                const GSVector4& dRect, PresentShader shader, float shaderTime,
                                bool linear) {
    // Taken through TargetSize so that a null target gives the window's size. The source and
    // target sizes must be non-zero, as their reciprocals are computed below.
    const GSVector2i target = TargetSize(vk(dTex));
    const float sw = static_cast<float>(sTex->GetWidth());
    const float sh = static_cast<float>(sTex->GetHeight());
    PresentConstants c{};
    std::memcpy(c.sourceRect, &sRect, 16);
    std::memcpy(c.targetRect, &dRect, 16);
    // The source rectangle is in fractions, so it is scaled back to texels here: 0.25 to 0.75 of a
    // 640 wide texture gives 320. The target rectangle is in pixels already and needs only the
    // subtraction.
    c.sourceRegionSize[0] = (sRect.right - sRect.left) * sw;
    c.sourceRegionSize[1] = (sRect.bottom - sRect.top) * sh;
    c.targetRectSize[0] = dRect.right - dRect.left;
    c.targetRectSize[1] = dRect.bottom - dRect.top;
    c.targetSize[0] = static_cast<float>(target.x);
    c.targetSize[1] = static_cast<float>(target.y);
    c.targetSizeReciprocal[0] = 1.0f / c.targetSize[0];
    c.targetSizeReciprocal[1] = 1.0f / c.targetSize[1];
    c.sourceSize[0] = sw;
    c.sourceSize[1] = sh;
    c.sourceSizeReciprocal[0] = 1.0f / sw;
    c.sourceSizeReciprocal[1] = 1.0f / sh;
    for (float& t : c.time)
        t = shaderTime;
    PushUtilityConstants(&c, sizeof(c));
    StretchToTarget(vk(sTex), sRect, vk(dTex), dRect,
                    m_presentPipelines[static_cast<unsigned>(shader) & 7], linear, true);
}

void GSDeviceVK::DrawStretchBatch(const GSStretchRect* rects, std::uint32_t count, GSTexture* dTex,
                                  GSConvertConfig config) {
    // Sources are cleared and made ready to sample before the first draw. Doing it between runs
    // would close the render pass each time a source needed a layout change.
    for (std::uint32_t i = 0; i < count; ++i) {
        GSTextureVK* s = vk(rects[i].tex);
        if (!s)
            continue;
        if (s->GetState() == GSTexture::State::ClearPending)
            s->ApplyPendingClear();
        if (s->Layout() != L::Sampled) {
            CloseRenderPass();
            s->MoveToLayout(m_currentCommandBuffer, L::Sampled);
        }
    }
    std::uint32_t first = 0;
    // Cuts the list into runs with the same texture, filter and low four mask bits, in the order
    // given, so overlapping rectangles keep their drawing order. The extra step at i == count
    // sends the last run and is tested first, so no entry past the end is read. Textures A, A, B
    // give a draw of two at i = 2 and one of one at i = 3; a count of 0 draws nothing.
    for (std::uint32_t i = 1; i <= count; ++i) {
        if (i == count || rects[i].tex != rects[first].tex ||
            rects[i].linear != rects[first].linear ||
            (rects[i].writeMask & 0xF) != (rects[first].writeMask & 0xF)) {
            DoMultiStretchRects(rects + first, i - first, vk(dTex), config);
            first = i;
        }
    }
}

// Draws one run as a single indexed strip. The first entry decides texture, filter and mask for
// the whole run, so the caller must have split the list accordingly, and the target may not be
// null here.
void GSDeviceVK::DoMultiStretchRects(const GSStretchRect* rects, std::uint32_t n, GSTextureVK* d,
                                     ConvertSelector selector) {
    g_gs_statistics.Add(GSPerfCounter::TextureCopies, 1.0);
    VKStreamBuffer& vb = m_streamBuffers[0];
    VKStreamBuffer& ib = m_streamBuffers[1];
    // Four vertices of 32 bytes and at most six 16-bit indices per rectangle.
    const std::uint32_t vbytes = n * 128, ibytes = n * 12;
    if (!vb.ReserveMemory(vbytes, 32) || !ib.ReserveMemory(ibytes, 2)) {
        // A full buffer is answered with one flush and one more try. Both reservations are
        // repeated because either may have failed; if they fail again, the run is dropped.
        FlushKeepingRenderPass(false, "Uploading bytes to vertex buffer");
        if (!vb.ReserveMemory(vbytes, 32) || !ib.ReserveMemory(ibytes, 2)) {
            assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::DoMultiStretchRects",
                            "Failed to reserve space for vertices");
            return;
        }
    }
    const GSVector2i size = d->GetSize();
    auto* verts = reinterpret_cast<StretchVertex*>(vb.CurrentHostPointer());
    auto* idx = reinterpret_cast<std::uint16_t*>(ib.CurrentHostPointer());
    std::uint32_t ni = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        // Indices count from 0 in each run, because the draw adds m_firstVertex as its vertex
        // offset.
        const std::uint16_t j = static_cast<std::uint16_t>(4 * k);
        writeQuad(verts + j, rects[k].src, rects[k].dst, size);
        // Joins the quads into one strip by repeating the last index of a quad and the first of
        // the next. Two quads give 0 1 2 3 3 4 4 5 6 7 7: the triangles across the seam have two
        // equal corners and cover no pixels, and the winding of the second quad matches the first.
        // The first quad needs no leading repeat, hence 6n - 1 indices.
        if (k > 0)
            idx[ni++] = j;
        idx[ni++] = j;
        idx[ni++] = static_cast<std::uint16_t>(j + 1);
        idx[ni++] = static_cast<std::uint16_t>(j + 2);
        idx[ni++] = static_cast<std::uint16_t>(j + 3);
        idx[ni++] = static_cast<std::uint16_t>(j + 3);
    }
    // Offsets become element numbers, which divide evenly because the reservations were aligned to
    // 32 and 2 bytes. They are read before the commits so that they refer to the data just
    // written.
    m_firstVertex = vb.CurrentOffset() / 32;
    m_vertexCount = 4 * n;
    m_firstIndex = ib.CurrentOffset() / 2;
    m_indexCount = ni;
    vb.Commit(vbytes);
    ib.Commit(ni * 2);
    if (ib.Buffer() != m_boundIndexBuffer) {
        m_boundIndexBuffer = ib.Buffer();
        m_dirtyFlags |= DirtyIndexBuffer;
    }
    const GSVector4i full = fullRect(d);
    BindTargets(d->IsRenderTarget() ? d : nullptr, d->IsDepthStencil() ? d : nullptr, full, 0);
    // Discarding is not allowed here, since the rectangles of a run need not cover the whole
    // target.
    if (!m_currentRenderPass)
        OpenStretchTargetPass(d, full, full, false);
    SetUtilityTexture(vk(rects[0].tex), rects[0].linear == 1 ? m_linearSampler : m_pointSampler);
    // Plain copies and RTA_CORRECTION take the mask of the run, DEPTH32_TO_RGB8 leaves the fourth
    // channel alone, and the rest write all four.
    std::uint32_t mask = 15;
    if (selector.Shader() == ShaderConvert::COPY ||
        selector.Shader() == ShaderConvert::RTA_CORRECTION)
        mask = rects[0].writeMask & 0xF;
    else if (selector.Shader() == ShaderConvert::DEPTH32_TO_RGB8)
        mask = 7;
    // Replaces bits 8 to 15 of the selector with the mask: 0xF00 with a mask of 7 becomes 0x700,
    // which picks the variant of the same shader that writes three channels.
    SetPipeline(ConvertPipelineFor(ConvertSelector{(selector.word & ~0xFF00u) | (mask << 8)}));
    if (CommitUtilityState()) {
        g_gs_statistics.Add(GSPerfCounter::DrawCalls, 1.0);
        vkCmdDrawIndexed(m_currentCommandBuffer, m_indexCount, 1, m_firstIndex,
                         static_cast<std::int32_t>(m_firstVertex), 0);
    }
}

void GSDeviceVK::CopyRectangle(GSTexture* sTex, GSTexture* dTex, const GSVector4i& r,
                               std::uint32_t x, std::uint32_t y) {
    if (!(r.right > r.left && r.bottom > r.top))
        return;
    GSTextureVK* s = vk(sTex);
    GSTextureVK* d = vk(dTex);
    // Compares the source rectangle with the target's own bounds. A rectangle of that size fits
    // the target only at x = y = 0, so a match means that nothing of the old contents remains.
    const bool full = r == fullRect(d);
    const int w = r.width(), h = r.height();
    // A source that is only waiting for a clear has one value throughout, so no texels need
    // copying. Either its clear state is handed over, or that value is written to the destination
    // rectangle with an attachment clear, which must be recorded inside a render pass.
    if (s->GetState() == GSTexture::State::ClearPending && d->IsRenderTargetOrDepthStencil()) {
        if (CopyClearState(s, d, full))
            return;
        const GSVector4i dfull = fullRect(d);
        if (d->IsDepthStencil())
            BindTargets(nullptr, d, dfull, 0);
        else
            BindTargets(d, nullptr, dfull, 0);
        OpenStretchTargetPass(d, dfull,
                              {static_cast<int>(x), static_cast<int>(y), static_cast<int>(x) + w,
                               static_cast<int>(y) + h},
                              true);
        VkClearAttachment a{};
        if (d->IsDepthStencil()) {
            a.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            a.clearValue.depthStencil = {s->GetClearDepth(), 0};
        } else {
            a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            // Depth and R32F sources keep their clear value as a float, so it goes into the first
            // channel unchanged. Others hold four packed bytes, lowest first: 0x80FF0000 becomes
            // 0, 0, 1 and about 0.502.
            if (s->IsDepthStencil() ||
                (s->IsRenderTarget() && s->GetFormat() == GSTexture::Format::R32F)) {
                a.clearValue.color = {{s->GetClearDepth(), 0.0f, 0.0f, 0.0f}};
            } else {
                const std::uint32_t c = s->GetClearColor();
                for (int i = 0; i < 4; ++i)
                    a.clearValue.color.float32[i] =
                        static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
            }
        }
        VkClearRect cr{};
        cr.rect = {{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)},
                   {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
        cr.layerCount = 1;
        vkCmdClearAttachments(m_currentCommandBuffer, 1, &a, 1, &cr);
        return;
    }
    if (s->GetState() == GSTexture::State::ClearPending)
        s->ApplyPendingClear();
    g_gs_statistics.Add(GSPerfCounter::TextureCopies, 1.0);
    // A partial copy leaves pixels outside the rectangle, which must show the pending clear, so it
    // is carried out first. A full copy overwrites them anyway, and marking the texture as written
    // at the end drops the clear.
    if (d->GetState() == GSTexture::State::ClearPending && !full)
        d->ApplyPendingClear();
    // vkCmdCopyImage is not allowed inside a render pass.
    CloseRenderPass();
    VkCommandBuffer cmd = m_currentCommandBuffer;
    s->SetLastUseFenceCounter(CurrentFenceCounter());
    d->SetLastUseFenceCounter(CurrentFenceCounter());
    // One image cannot be in the source and destination layouts at once, so a copy within a
    // texture uses a layout that serves both. Vulkan also requires that the two regions do not
    // overlap in that case.
    if (s == d) {
        s->MoveToLayout(cmd, L::CopyWithin);
    } else {
        s->MoveToLayout(cmd, L::CopySource);
        d->MoveToLayout(cmd, L::CopyDest);
    }
    VkImageCopy region{};
    region.srcSubresource = {s->IsDepthStencil() ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                             0, 0, 1};
    region.dstSubresource = {d->IsDepthStencil() ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                             0, 0, 1};
    region.srcOffset = {r.left, r.top, 0};
    region.dstOffset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), 0};
    region.extent = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1};
    vkCmdCopyImage(cmd, s->Image(), s->CurrentVkImageLayout(), d->Image(),
                   d->CurrentVkImageLayout(), 1, &region);
    d->SetState(GSTexture::State::Written);
}

// Builds the output in layers: S[1] or the background first, then S[0] through a merge pipeline.
// S[2], when given, receives a converted copy of the target, taken either before S[0] is drawn
// (fw2) or after it (fw1). The two cannot both happen, as they need different values of fbin.
void GSDeviceVK::RunMergeShader(GSTexture* sTexIn[3], const GSVector4* sRect, GSTexture* dTex,
                                const GSVector4* dRect, std::uint64_t pmode, std::uint64_t extbuf,
                                std::uint32_t c, bool linear) {
    GSTextureVK* S[3] = {vk(sTexIn[0]), vk(sTexIn[1]), vk(sTexIn[2])};
    GSTextureVK* d = vk(dTex);
    const VkSampler sampler = linear ? m_linearSampler : m_pointSampler;
    const GSVector4i darea = fullRect(d);
    // Two 2-bit fields, from bits 23 and 25: an extbuf of 0x02800000 gives 1 and 1.
    const std::uint32_t yuv[4] = {static_cast<std::uint32_t>((extbuf >> 23) & 3),
                                  static_cast<std::uint32_t>((extbuf >> 25) & 3), 0, 0};
    float bg[4];
    for (int i = 0; i < 4; ++i)
        bg[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
    VkClearValue bgClear{};
    std::memcpy(bgClear.color.float32, bg, sizeof(bg));
    const bool en1 = pmode & 1, en2 = (pmode >> 1) & 1, slbg = (pmode >> 7) & 1;
    const unsigned mmod = (pmode >> 5) & 1;
    const unsigned fbin = (extbuf >> 20) & 3;
    const bool fw2 = en2 && S[2] && fbin == 1;
    const bool fw1 = en1 && S[2] && fbin == 0;
    // In this case S[1] is drawn into the target merely to feed S[2], and the target is cleared to
    // the background again afterwards. A pmode of 0x82 with an extbuf of 0x00100000 leads here
    // when S[2] is set.
    const bool fw2bg = fw2 && slbg;
    VkCommandBuffer cmd = m_currentCommandBuffer;
    // Decides which sources get their clear applied and their layout changed, while valid decides
    // which are drawn. A discardable texture is never drawn, whatever its clear colour.
    auto hasContents = [](GSTextureVK* t) {
        return t && !(t->GetState() == GSTexture::State::Discardable && t->GetClearColor() == 0);
    };
    auto valid = [](GSTextureVK* t) { return t && t->GetState() != GSTexture::State::Discardable; };

    // Sources are prepared while no pass is open, because clears and layout changes cannot be
    // recorded in the middle of the passes below.
    CloseRenderPass();
    if (hasContents(S[0])) {
        S[0]->ApplyPendingClear();
        S[0]->MoveToLayout(cmd, L::Sampled);
    }
    if ((!slbg || fw2bg) && hasContents(S[1])) {
        S[1]->ApplyPendingClear();
        S[1]->MoveToLayout(cmd, L::Sampled);
    }
    d->MoveToLayout(cmd, L::ColourTarget);
    bool dcleared = false;
    if (S[1] && (!slbg || fw2bg) && valid(S[1])) {
        S[1]->MoveToLayout(cmd, L::Sampled);
        BindTargets(d, nullptr, darea, 0);
        SetUtilityTexture(S[1], sampler);
        OpenRenderPassWithClear(m_utilityColourClearPass, darea, &bgClear, 1);
        SetPipeline(ConvertPipelineFor(ConvertSelectorFullMask(ShaderConvert::COPY)));
        // With slbg set, this image exists for the write-back alone, so it is placed at the
        // write-back's rectangle instead of its own.
        DrawStretchQuad(sRect[1], slbg ? dRect[2] : dRect[1], d->GetSize());
        d->SetState(GSTexture::State::Written);
        dcleared = true;
    }
    if (fw2) {
        CloseRenderPass();
        BindTargets(S[2], nullptr, fullRect(S[2]), 0);
        if (dcleared)
            SetUtilityTexture(d, sampler);
        OpenStretchTargetPass(S[2], fullRect(S[2]), truncated(dRect[2]), true);
        if (dcleared) {
            SetPipeline(ConvertPipelineFullMask(ShaderConvert::YUV));
            PushUtilityConstants(yuv, 16);
            DrawStretchQuad({0, 0, 1, 1}, dRect[2], S[2]->GetSize());
        }
        CloseRenderPass();
        // When the feedback texture is also the first source, it has just been a render target and
        // must be made readable again before the merge draw.
        if (S[0] == S[2])
            S[0]->MoveToLayout(m_currentCommandBuffer, L::Sampled);
    }
    // Three ways into the merge draw: start from the background when nothing is to stay
    // underneath, reopen with the contents loaded when the write-back closed the pass, or carry on
    // in the pass that drew S[1].
    if (fw2bg || !dcleared) {
        CloseRenderPass();
        BindTargets(d, nullptr, darea, 0);
        OpenRenderPassWithClear(m_utilityColourClearPass, darea, &bgClear, 1);
        d->SetState(GSTexture::State::Written);
    } else if (!m_currentRenderPass) {
        BindTargets(d, nullptr, darea, 0);
        OpenRenderPass(m_utilityColourLoadPass, darea);
    }
    if (valid(S[0])) {
        SetUtilityTexture(S[0], sampler);
        SetPipeline(m_mergePipelines[mmod]);
        PushUtilityConstants(bg, 16);
        DrawStretchQuad(sRect[0], dRect[0], d->GetSize());
    }
    // Runs after the merge draw so that S[2] gets the finished picture. The constants are pushed
    // again because the merge draw replaced them, and the load pass keeps what S[2] holds outside
    // the rectangle.
    if (fw1) {
        CloseRenderPass();
        SetPipeline(ConvertPipelineFullMask(ShaderConvert::YUV));
        SetUtilityTexture(d, sampler);
        PushUtilityConstants(yuv, 16);
        const GSVector4i farea = fullRect(S[2]);
        BindTargets(S[2], nullptr, farea, 0);
        OpenRenderPass(m_utilityColourLoadPass, farea);
        // The write-back lands in the feedback texture, so its rectangle is
        // mapped against that texture's size.
        DrawStretchQuad({0, 0, 1, 1}, dRect[2], S[2]->GetSize());
    }
    CloseRenderPass();
    d->ApplyPendingClear();
    // Leaves the result ready to be sampled by whichever pass comes next.
    d->MoveToLayout(m_currentCommandBuffer, L::Sampled);
}

void GSDeviceVK::RunInterlaceShader(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                    const GSVector4& dRect, int shader, bool linear,
                                    const float constants[4]) {
    GSTextureVK* d = vk(dTex);
    CloseRenderPass();
    const GSVector4i area = clampedTo(truncated(dRect), d->GetSize());
    BindTargets(d, nullptr, area, 0);
    SetUtilityTexture(vk(sTex), linear ? m_linearSampler : m_pointSampler);
    // The area may be just part of the target, so the earlier contents are kept instead of
    // discarded.
    OpenStretchTargetPass(d, fullRect(d), area, false);
    // The remainder keeps the index within 0 to 4; 7 would select pipeline 2.
    SetPipeline(m_interlacePipelines[static_cast<unsigned>(shader) % 5]);
    PushUtilityConstants(constants, 16);
    DrawStretchQuad(sRect, dRect, d->GetSize());
    CloseRenderPass();
    d->MoveToLayout(m_currentCommandBuffer, L::Sampled);
}

void GSDeviceVK::RunWholeTargetPass(GSTexture* sTex, GSTexture* dTex, VkSampler sampler,
                                    VkPipeline pipeline, const void* constants,
                                    std::uint32_t size) {
    GSTextureVK* d = vk(dTex);
    CloseRenderPass();
    const GSVector4i full = fullRect(d);
    BindTargets(d, nullptr, full, 0);
    SetUtilityTexture(vk(sTex), sampler);
    // The quad covers the whole target, so nothing old has to be loaded. Since this bypasses
    // OpenStretchTargetPass, the state is set to written by hand; otherwise a clear still pending
    // could later wipe the result.
    OpenRenderPass(m_utilityColourDiscardPass, full);
    d->SetState(GSTexture::State::Written);
    SetPipeline(pipeline);
    if (constants)
        PushUtilityConstants(constants, size);
    DrawStretchQuad({0, 0, 1, 1},
                    {0, 0, static_cast<float>(full.right), static_cast<float>(full.bottom)},
                    d->GetSize());
    CloseRenderPass();
    d->MoveToLayout(m_currentCommandBuffer, L::Sampled);
}

void GSDeviceVK::DoFXAA(GSTexture* sTex, GSTexture* dTex) {
    RunWholeTargetPass(sTex, dTex, m_linearSampler, m_fxaaPipeline, nullptr, 0);
}

void GSDeviceVK::RunShadeBoostShader(GSTexture* sTex, GSTexture* dTex, const float params[4]) {
    RunWholeTargetPass(sTex, dTex, m_pointSampler, m_shadeBoostPipeline, params, 16);
}

bool GSDeviceVK::RunSharpenShader(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly,
                                  const std::uint32_t constants[10]) {
    GSTextureVK* s = vk(sTex);
    GSTextureVK* d = vk(dTex);
    CloseRenderPass();
    s->MoveToLayout(m_currentCommandBuffer, L::Sampled);
    d->MoveToLayout(m_currentCommandBuffer, L::ColourTarget);
    // The ten words are padded with two zeros to a block of 48 bytes.
    std::uint32_t block[12] = {};
    std::memcpy(block, constants, 40);
    PushUtilityConstants(block, sizeof(block));
    StretchToTarget(s, {0, 0, 1, 1}, d,
                    {0, 0, static_cast<float>(d->GetWidth()), static_cast<float>(d->GetHeight())},
                    m_casPipelines[sharpenOnly ? 1 : 0], false, true);
    CloseRenderPass();
    d->MoveToLayout(m_currentCommandBuffer, L::Sampled);
    return true;
}

void GSDeviceVK::RefreshPaletteTexture(GSTexture* sTex, float scale, int offsetX, int offsetY,
                                       GSTexture* dTex, std::uint32_t firstEntry,
                                       std::uint32_t count, bool row) {
    const std::int32_t ints[4] = {offsetX, offsetY, static_cast<std::int32_t>(firstEntry),
                                  row ? 1 : 0};
    // Words 0 to 3 hold integers and word 4 the bits of a float, copied with memcpy so that the
    // scale is not converted to an integer.
    std::uint32_t block[8] = {};
    std::memcpy(block, ints, 16);
    std::memcpy(block + 4, &scale, 4);
    PushUtilityConstants(block, sizeof(block));
    // The zero source rectangle gives the shader no usable texture coordinates, so it has to find
    // its texels from the constants. The output is one row, count pixels wide.
    StretchToTarget(
        vk(sTex), {0, 0, 0, 0}, vk(dTex), {0, 0, static_cast<float>(count), 1},
        ConvertPipelineFullMask(count == 16 ? ShaderConvert::CLUT_4 : ShaderConvert::CLUT_8), false,
        true);
}

// The offsets and the last parameter are unnamed and have no effect on the result.
void GSDeviceVK::ConvertToPaletteIndices(GSTexture* sTex, float scale, int, int, std::uint32_t sbw,
                                         std::uint32_t spsm, GSTexture* dTex, std::uint32_t dbw,
                                         std::uint32_t) {
    std::uint32_t block[8] = {sbw, dbw, spsm, 0, 0, 0, 0, 0};
    std::memcpy(block + 4, &scale, 4);
    PushUtilityConstants(block, sizeof(block));
    // The shader depends on bits 1 to 3 of spsm: 0 and 1 select RGBA_TO_8I, while 2 selects
    // RGB5A1_TO_8I.
    StretchToTarget(
        vk(sTex), {0, 0, 0, 0}, vk(dTex),
        {0, 0, static_cast<float>(dTex->GetWidth()), static_cast<float>(dTex->GetHeight())},
        ConvertPipelineFullMask((spsm & 0xE) ? ShaderConvert::RGB5A1_TO_8I
                                             : ShaderConvert::RGBA_TO_8I),
        false, true);
}

void GSDeviceVK::DownsampleFiltered(GSTexture* sTex, GSTexture* dTex, std::uint32_t factor,
                                    const GSVector2i& clampMin, const GSVector4& dRect) {
    std::uint32_t block[8] = {static_cast<std::uint32_t>(clampMin.x),
                              static_cast<std::uint32_t>(clampMin.y),
                              factor,
                              0,
                              0,
                              0,
                              0,
                              0};
    // The number of source texels behind one output pixel, as a float: a factor of 2 gives 4.0.
    const float f2 = static_cast<float>(factor * factor);
    const float step = 1.0f;
    std::memcpy(block + 4, &f2, 4);
    std::memcpy(block + 5, &step, 4);
    PushUtilityConstants(block, sizeof(block));
    StretchToTarget(vk(sTex), {0, 0, 0, 0}, vk(dTex), dRect,
                    ConvertPipelineFullMask(ShaderConvert::DOWNSAMPLE_COPY), false, true);
}

// Draws into the window's pass, which must be open already. ImGui::Render ends the ImGui frame and
// has to come before GetDrawData; without a context or any draw lists, nothing is recorded.
void GSDeviceVK::DrawImGuiData() {
    if (!ImGui::GetCurrentContext())
        return;
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || data->CmdListsCount == 0)
        return;
    UpdateImGuiTextures();
    const GSVector2i size = TargetSize(nullptr);
    // A scale and an offset from pixels to clip space: on a 640 wide window, x = 320 gives 320 * 2
    // / 640 - 1 = 0.
    const float push[4] = {2.0f / static_cast<float>(size.x), 2.0f / static_cast<float>(size.y),
                           -1.0f, -1.0f};
    PushUtilityConstants(push, sizeof(push));
    SetPipeline(m_imguiPipeline);
    // The sampler is set once for the whole overlay, apart from the texture, which can change with
    // each command below.
    if (m_utilitySampler != m_linearSampler) {
        m_utilitySampler = m_linearSampler;
        m_dirtyFlags |= DirtyUtilityTexture;
    }
    m_dirtyFlags &= ~(DirtyViewport | DirtyScissor);
    VKStreamBuffer& vb = m_streamBuffers[0];
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        const std::uint32_t vbytes = static_cast<std::uint32_t>(list->VtxBuffer.Size) * 20;
        // ImGui vertices take 20 bytes, and aligning to 20 keeps the division below exact. If
        // space runs out, this list and the later ones are left out, while draws already recorded
        // stay.
        if (!vb.ReserveMemory(vbytes, 20)) {
            logWarning("VK: Skipping ImGui draw because of no vertex buffer space");
            return;
        }
        std::memcpy(vb.CurrentHostPointer(), list->VtxBuffer.Data, vbytes);
        const std::uint32_t vertexBase = vb.CurrentOffset() / 20;
        vb.Commit(vbytes);
        static_assert(sizeof(ImDrawIdx) == 2);
        UploadIndices(m_streamBuffers[1], list->IdxBuffer.Data,
                      static_cast<std::uint32_t>(list->IdxBuffer.Size));
        if (m_streamBuffers[1].Buffer() != m_boundIndexBuffer) {
            m_boundIndexBuffer = m_streamBuffers[1].Buffer();
            m_dirtyFlags |= DirtyIndexBuffer;
        }
        for (const ImDrawCmd& c : list->CmdBuffer) {
            // Written as a negated test so that a clip rectangle with NaN edges is skipped along
            // with empty and inverted ones.
            if (!(c.ClipRect.z > c.ClipRect.x && c.ClipRect.w > c.ClipRect.y))
                continue;
            // Vulkan does not accept negative scissor offsets, so an edge at -5 is moved to 0.
            const GSVector4i clip{std::max(0, static_cast<int>(c.ClipRect.x)),
                                  std::max(0, static_cast<int>(c.ClipRect.y)),
                                  std::max(0, static_cast<int>(c.ClipRect.z)),
                                  std::max(0, static_cast<int>(c.ClipRect.w))};
            if (!(clip == m_scissor)) {
                m_scissor = clip;
                m_dirtyFlags |= DirtyScissor;
            }
            // A command without a texture keeps the one set before it. The fence counter records
            // that the texture is in use by the current command buffer.
            if (GSTextureVK* t = static_cast<GSTextureVK*>(c.GetTexID())) {
                t->ApplyPendingClear();
                t->MoveToLayout(m_currentCommandBuffer, L::Sampled);
                t->SetLastUseFenceCounter(CurrentFenceCounter());
                if (t != m_utilityTexture) {
                    m_utilityTexture = t;
                    m_dirtyFlags |= DirtyUtilityTexture;
                }
            }
            // Command offsets are relative to their own list, so the places where the list's
            // vertices and indices landed in the stream buffers are added.
            if (CommitUtilityState())
                vkCmdDrawIndexed(m_currentCommandBuffer, c.ElemCount, 1, m_firstIndex + c.IdxOffset,
                                 static_cast<std::int32_t>(vertexBase + c.VtxOffset), 0);
        }
        g_gs_statistics.Add(GSPerfCounter::DrawCalls, list->CmdBuffer.Size);
    }
}

} // namespace OrvexGs
