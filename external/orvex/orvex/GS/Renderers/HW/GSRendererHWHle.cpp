/*
 * Sets up and issues draws of one rectangle that do not come from the GS's own vertex queue.
 * PrepareHLEHardwareDraw fills the shared setup with a quad, targets, scales and plain defaults
 * and returns it, so the caller can adjust it before EndHLEHardwareDraw finishes the shader
 * selectors and runs it. The two must be called in that order with no other use of the setup in
 * between. The second step also deals with a source that is one of the draw's own targets.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSRendererHW.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {
constexpr std::uint32_t kFramebufferFetch = 1u << 11;
constexpr std::uint32_t kDepthReadOnlyTarget = 1u << 14;
} // namespace

GSHardwareDrawSetup& GSRendererHW::PrepareHLEHardwareDraw(GSTexture* colour, GSTexture* depth,
                                                          float scale, GSTexture* source,
                                                          float sourceScale,
                                                          const GSVector4i& rect) {
    GSHardwareDrawSetupClearDrawFields(setup);
    std::memset(&setup.cb_vs, 0, sizeof(setup.cb_vs));
    std::memset(&setup.cb_ps, 0, sizeof(setup.cb_ps));

    const auto l = static_cast<std::uint16_t>(rect.left * 16);
    // Positions are in sixteenths of a pixel and held in 16 bits, so the rectangle's edges have to
    // stay within 0 to 4095; 4096 * 16 would wrap to 0.
    const auto t = static_cast<std::uint16_t>(rect.top * 16);
    const auto r = static_cast<std::uint16_t>(rect.right * 16);
    const auto b = static_cast<std::uint16_t>(rect.bottom * 16);
    const std::uint16_t corners[4][2] = {{l, t}, {r, t}, {l, b}, {r, b}};
    for (int i = 0; i < 4; ++i) {
        m_hleQuad[i] = GSKickVertex{};
        // Texture coordinates equal positions, so the source is read at the native pixel that is
        // drawn.
        m_hleQuad[i].x = m_hleQuad[i].u = corners[i][0];
        m_hleQuad[i].y = m_hleQuad[i].v = corners[i][1];
    }
    // The setup only points at the member quad, which the next prepare call overwrites.
    setup.vertices = m_hleQuad;
    setup.indices = m_hleIndices;
    setup.vertex_count = 4;
    setup.index_count = 6;
    setup.primitive_index_count = 3;
    setup.topology = 2;
    setup.color_target = colour;
    setup.depth_target = depth;
    setup.source_texture = source;

    // At least one target has to be given, as its size divides the scales below.
    const GSVector2i size = colour != nullptr  ? colour->GetSize()
                            : depth != nullptr ? depth->GetSize()
                                               : GSVector2i{};
    setup.scissor_rect = {0, 0, size.x, size.y};
    setup.drawarea = setup.scissor_rect;
    setup.colormask = 0xF;
    setup.depth.set_ztst(1);

    setup.vs.key = static_cast<std::uint8_t>(1u | 4u | (source != nullptr ? 2u : 0u));
    setup.ps.Set(PixelField::FST, 1);
    setup.ps.Set(PixelField::IIP, 1);
    setup.ps.Set(PixelField::TFX, source != nullptr ? 1u : 4u);

    const auto w = static_cast<float>(size.x);
    const auto h = static_cast<float>(size.y);
    // A target 1280 wide at scale 2 gives 4 / 20480, so native x = 640, stored as 10240, spans 2,
    // the full width of clip space.
    setup.cb_vs.vertex_scale[0] = 2.0f * scale / (w * 16.0f);
    setup.cb_vs.vertex_scale[1] = 2.0f * scale / (h * 16.0f);
    setup.cb_vs.vertex_offset[0] = 1.0f - 1.0f / w;
    setup.cb_vs.vertex_offset[1] = 1.0f - 1.0f / h;
    if (source != nullptr) {
        const auto tw = static_cast<float>(source->GetWidth());
        const auto th = static_cast<float>(source->GetSize().y);
        setup.cb_ps.STScale[0] = 1.0f;
        setup.cb_ps.STScale[1] = 1.0f;
        // Likewise a source 1280 wide at scale 2 gives 1 / 10240, which takes u = 10240 to 1.0.
        setup.cb_vs.texture_scale[0] = 1.0f / (16.0f * tw / sourceScale);
        setup.cb_vs.texture_scale[1] = 1.0f / (16.0f * th / sourceScale);
        setup.cb_ps.WH[0] = tw / sourceScale;
        setup.cb_ps.WH[1] = th / sourceScale;
        setup.cb_ps.WH[2] = tw;
        setup.cb_ps.WH[3] = th;
    }
    return setup;
}

void GSRendererHW::EndHLEHardwareDraw() {
    GSTexture* copy = nullptr;
    const std::uint32_t features = g_gs_device->Features().bits;
    GSTexture* hazard = nullptr;
    // A source that is also the colour target is read as the frame itself and unbound as a
    // texture. Without framebuffer fetch that read needs a barrier.
    if (setup.source_texture != nullptr && setup.source_texture == setup.color_target) {
        setup.ps.Set(PixelField::TEX_IS_FB, 1);
        setup.source_texture = nullptr;
        setup.require_one_barrier = (features & kFramebufferFetch) == 0;
    } else if (setup.source_texture != nullptr && setup.source_texture == setup.depth_target &&
               (setup.depth.zwe() || (features & kDepthReadOnlyTarget) == 0)) {
        hazard = setup.depth_target;
    }
    if (hazard != nullptr) {
        copy = g_gs_device->CreateSampledTexture(hazard->GetWidth(), hazard->GetSize().y, 1,
                                                 hazard->GetFormat(), true);
        if (copy == nullptr) {
            logError("HW: Texture allocation failure in EndHLEHardwareDraw()");
            // The draw is dropped here, since the source would still be the depth target in use.
            return;
        }
        const GSVector2i size = hazard->GetSize();
        const GSVector4i area{std::max(setup.drawarea.left, 0), std::max(setup.drawarea.top, 0),
                              std::min(setup.drawarea.right, size.x),
                              std::min(setup.drawarea.bottom, size.y)};
        // The area lands at its own coordinates in a copy of the full size, so the texture
        // coordinates set earlier still fit.
        g_gs_device->CopyRectangle(hazard, copy, area, static_cast<std::uint32_t>(area.left),
                                   static_cast<std::uint32_t>(area.top));
        setup.source_texture = copy;
    }
    setup.ps.Set(PixelField::NO_COLOR, setup.color_target == nullptr ? 1u : 0u);
    const auto dualSource = [](unsigned f) { return f == 4 || f == 5 || f == 10 || f == 11; };
    const bool usesSecondColour =
        setup.color_target != nullptr && setup.blend.enable() &&
        (dualSource(setup.blend.src_factor()) || dualSource(setup.blend.dst_factor()));
    setup.ps.Set(PixelField::NO_COLOR1, usesSecondColour ? 0u : 1u);
    g_gs_device->ExecuteHardwareDraw(setup);
    if (copy != nullptr) {
        // The copy goes back to the pool only after the draw that samples it has been issued.
        g_gs_device->ReturnToPool(copy);
    }
}

} // namespace OrvexGs
