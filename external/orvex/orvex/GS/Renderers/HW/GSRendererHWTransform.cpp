/*
 * Turns GS vertex and rectangle coordinates into the scales, offsets and pixel areas that a
 * hardware draw works with. The vertex transform stores its result in the shared draw setup for
 * the vertex shader and also returns the two scales. The draw and sample areas go through one
 * helper that scales each edge, cuts off the fraction and clamps it to the texture, after the
 * rectangle has been widened in unscaled pixels.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

GSRendererHW::ScaleFactors GSRendererHW::SetupVertexTransform(const GSTextureCache::Target* ct,
                                                              float upscale,
                                                              const GSVector2i& deviceSize,
                                                              const GSVector2i& nativeSize) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    // Only the low three key bits are replaced; a textured draw with FST set and flat colour gives
    // 3 there.
    setup.vs.key =
        static_cast<std::uint8_t>((setup.vs.key & ~0x07u) | (prim.FST ? 1u : 0u) |
                                  (textureUsed ? 2u : 0u) | (PrimitivesHaveFlatColor() ? 0u : 4u));
    const GSDrawContextRegs& ctx = *activeContext;
    const auto ofx = static_cast<float>(ctx.XYOFFSET.OFX);
    const auto ofy = static_cast<float>(ctx.XYOFFSET.OFY);
    const std::uint8_t mode = GSConfig.halfPixelOffset;
    float sx, sy, ox, oy;
    if ((mode < 4 || shuffleKind != 0) && upscale > 1.0f) {
        const auto dw = static_cast<float>(deviceSize.x);
        const auto dh = static_cast<float>(deviceSize.y);
        // Vertex coordinates count sixteenths of a pixel, hence the 16. With dw 1280 and upscale
        // 2, 640 pixels are 10240 units and scale to 2.0, the full width of clip space.
        sx = 2.0f * upscale / (dw * 16.0f);
        sy = 2.0f * upscale / (dh * 16.0f);
        ox = -1.0f / dw;
        oy = -1.0f / dh;
        const float bias = ct != nullptr ? ct->readBias : GSState::UpscaleOffsetBias(*this);
        if (bias > 1.0f) {
            ox *= bias;
            oy *= bias;
        }
    } else {
        const auto nw = static_cast<float>(nativeSize.x);
        const auto nh = static_cast<float>(nativeSize.y);
        sx = 2.0f / (nw * 16.0f);
        sy = 2.0f / (nh * 16.0f);
        if (mode == 5) {
            ox = -1.0f / (nw * upscale);
            oy = -1.0f / (nh * upscale);
            if (GSPrimClassFromPrim(prim.PRIM) == 3 && upscale > 1.0f && textureUsed && prim.FST &&
                curIndexList->count >= 2) {
                const GSKickVertex& v = curQueue->vertices[1];
                const int dx = (static_cast<int>(v.x) - static_cast<int>(ctx.XYOFFSET.OFX)) & 15;
                const int dy = (static_cast<int>(v.y) - static_cast<int>(ctx.XYOFFSET.OFY)) & 15;
                // A fraction of half a pixel or more enlarges the offset: dx 12 at upscale 2 gives
                // 4 * 0.125 * 2 + 1, so ox doubles.
                if (dx & 8) {
                    ox *= static_cast<float>(16 - dx) * 0.125f * upscale + 1.0f;
                }
                if (dy & 8) {
                    oy *= static_cast<float>(16 - dy) * 0.125f * upscale + 1.0f;
                }
            }
        } else {
            ox = -1.0f / nw;
            oy = -1.0f / nh;
        }
    }
    setup.cb_vs.vertex_scale[0] = sx;
    setup.cb_vs.vertex_scale[1] = sy;
    // XYOFFSET itself scales to sx * ofx, and the added 1 accounts for clip space beginning at -1.
    setup.cb_vs.vertex_offset[0] = sx * ofx + ox + 1.0f;
    setup.cb_vs.vertex_offset[1] = sy * ofy + oy + 1.0f;
    return {sx, sy};
}

namespace {

GSVector4i scaledClamped(float l, float t, float r, float b, float upscale, int w, int h) {
    auto edge = [&](float v, int limit) {
        // 100.7 at upscale 1.5 becomes 151, and a negative edge becomes 0.
        return std::clamp(static_cast<int>(std::trunc(v * upscale)), 0, limit);
    };
    return {edge(l, w), edge(t, h), edge(r, w), edge(b, h)};
}

} // namespace

GSVector4i GSRendererHW::ComputeDrawArea(const GSVector2i& deviceSize, float upscale) {
    // The margin is added before scaling, so one pixel is two texels at upscale 2 and makes up for
    // the fraction cut off at the right and bottom.
    const float e = IsCoverageAlphaSupported() ? 2.0f : 1.0f;
    const GSVertexBounds& b = vertexTrace;
    return scaledClamped(b.minPos[0] - e, b.minPos[1] - e, b.maxPos[0] + e, b.maxPos[1] + e,
                         upscale, deviceSize.x, deviceSize.y);
}

GSVector4i GSRendererHW::ComputeSampleArea(const GSVector2i& textureSize, const GSVector4i& read,
                                           const GSVector2i& offset, float upscale) {
    const float e = IsCoverageAlphaSupported() ? 2.0f : 1.0f;
    const auto ox = static_cast<float>(offset.x);
    const auto oy = static_cast<float>(offset.y);
    return scaledClamped(
        ox - e + static_cast<float>(read.left), oy - e + static_cast<float>(read.top),
        ox + e + static_cast<float>(read.right), oy + e + static_cast<float>(read.bottom), upscale,
        textureSize.x, textureSize.y);
}

} // namespace OrvexGs
