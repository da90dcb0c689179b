#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

constexpr std::uint8_t kTopologyPoint = 0;
constexpr std::uint8_t kTopologyLine = 1;
constexpr std::uint8_t kTopologyTriangle = 2;

std::uint32_t deviceFeatures() {
    return g_gs_device != nullptr ? g_gs_device->Features().bits : 0;
}

void setExpand(GSHardwareDrawSetup& setup, GSHardwareExpand e) {
    setup.vs.key = GSBitsSet<std::uint8_t>(setup.vs.key, 4, 3, static_cast<unsigned>(e));
}

std::uint32_t rgbaWord(const GSKickVertex& v) {
    return v.r | (v.g << 8) | (v.b << 16) | (static_cast<std::uint32_t>(v.a) << 24);
}

} // namespace

void GSRendererHW::SetupPrimitiveTopology(float upscale, const ScaleFactors& scale, bool deferred,
                                          bool noColour) {
    (void)deferred; // no caller defers the draw
    const std::uint32_t features = deviceFeatures();
    const bool vsExpand = (features & GSHWFeature::kVsExpand) != 0;
    const float px = 16.0f * scale.x;
    const float py = 16.0f * scale.y;
    const bool upscaled = !GSConfig.UserHacks_DisableSafeFeatures && upscale != 1.0f;
    const bool aa1Expand = !noColour && activeEnv->PRIM.AA1 && IsCoverageAlphaSupported();
    GSKickVertex* v = curQueue->vertices;

    auto expandedByShader = [&](GSHardwareExpand e, std::uint32_t indexCount) {
        setExpand(setup, e);
        setup.topology = kTopologyTriangle;
        setup.vertices = curQueue->vertices;
        setup.vertex_count = curQueue->tail;
        setup.index_count = indexCount;
        setup.primitive_index_count = 6;
    };

    switch (GSPrimClassFromPrim(activeEnv->PRIM.PRIM)) {
    case 0:
        setup.topology = kTopologyPoint;
        setup.primitive_index_count = 1;
        if (!upscaled || (features & GSHWFeature::kPointExpand) != 0) {
            setup.vs.key = GSBitsSet<std::uint8_t>(setup.vs.key, 3, 1, 1);
            setup.cb_vs.point_size[0] = upscale;
            setup.cb_vs.point_size[1] = upscale;
        } else if (vsExpand) {
            setup.cb_vs.point_size[0] = px;
            setup.cb_vs.point_size[1] = py;
            // The device draws each point from its own quad index list.
            expandedByShader(GSHardwareExpand::Point, 6 * curIndexList->count);
            return;
        }
        break;
    case 1: {
        setup.topology = kTopologyLine;
        setup.primitive_index_count = 2;
        // Widened indices are 4 x vertex + corner in 16 bits: past 16384
        // vertices they would wrap onto other vertices, so such a draw keeps
        // its plain lines.
        const bool widenable = curQueue->tail <= 0x4000;
        if (aa1Expand && widenable) {
            setExpand(setup, GSHardwareExpand::LineAA1);
            setup.cb_vs.point_size[0] = px;
            setup.cb_vs.point_size[1] = py;
            if (upscale == 1.0f) {
                setup.cb_vs.line_aa1_width = 1.0f;
                setup.cb_ps.LineCovScale = 1.0f;
            } else {
                const float width = 1.0f / upscale + 0.5f;
                setup.cb_vs.line_aa1_width = width;
                setup.cb_ps.LineCovScale = width / (2.0f / upscale);
            }
            setup.topology = kTopologyTriangle;
            setup.primitive_index_count = 6;
            WidenLineIndices();
        } else if (upscaled) {
            // The shader's quad lights the pixels the GS lights, and the
            // GS's choice of the two at a pixel centre halfway between them;
            // the device's own wide lines follow the device's line rule,
            // which Vulkan leaves to it (columns or rectangles, either pixel
            // at a halfway centre). So the shader goes first, and the
            // device's lines serve only where it cannot expand.
            if (vsExpand && widenable) {
                setExpand(setup, GSHardwareExpand::Line);
                setup.cb_vs.point_size[0] = px;
                setup.cb_vs.point_size[1] = py;
                setup.topology = kTopologyTriangle;
                setup.primitive_index_count = 6;
                WidenLineIndices();
                // The quad's corners are in GS pixels, and a GS pixel
                // spans upscale host pixels from its edge, whatever the
                // half-pixel options do to other primitives. The frame
                // written back takes a pixel's middle host pixel, at an even
                // upscale the later of the two middle ones: there the quad
                // moves half a host pixel on, so that the one it takes
                // stands where the GS pixel's centre stands.
                const bool even = upscale == std::floor(upscale) && std::lround(upscale) % 2 == 0;
                const float onward = even ? 0.5f / upscale : 0.0f;
                setup.cb_vs.vertex_offset[0] =
                    scale.x * static_cast<float>(activeContext->XYOFFSET.OFX) + 1.0f - px * onward;
                setup.cb_vs.vertex_offset[1] =
                    scale.y * static_cast<float>(activeContext->XYOFFSET.OFY) + 1.0f - py * onward;
            } else if ((features & GSHWFeature::kLineExpand) != 0) {
                setup.line_expand = true;
                // A line as wide as the upscale is centred on its vertices,
                // which sit half a host pixel into the GS pixel: moved on to
                // the GS pixel's centre it covers that pixel's host pixels
                // alone instead of half of them and half of its neighbour's.
                // (The native half-pixel mode puts vertices there already.)
                // The device's own wide lines are columns of host pixels
                // about the host pixel the line runs through, an even width
                // reaching one pixel further back than forth: at an even
                // upscale the GS pixel's centre is an edge between two host
                // pixels, so the line runs through the later one, half a
                // host pixel on.
                if (GSConfig.halfPixelOffset != 4 || shuffleKind != 0) {
                    float toCentre = 0.5f - 0.5f / upscale;
                    if (std::lround(upscale) % 2 == 0) {
                        toCentre += 0.5f / upscale;
                    }
                    setup.cb_vs.vertex_offset[0] -= px * toCentre;
                    setup.cb_vs.vertex_offset[1] -= py * toCentre;
                }
            }
        }
        break;
    }
    case 2:
        if (aa1Expand) {
            setExpand(setup, GSHardwareExpand::TriangleAA1);
            setup.cb_vs.point_size[0] = px;
            setup.cb_vs.point_size[1] = py;
        }
        setup.topology = kTopologyTriangle;
        setup.primitive_index_count = 3;
        // Huge S, T and Q lose precision on the device; scaling all of them
        // by one Q keeps every S/Q and T/Q.
        if (vertexTrace.overflowReported && (vertexTrace.equal & 0xF00000u) != 0 &&
            curQueue->tail != 0) {
            const float q0 = v[0].q;
            for (std::uint32_t i = 0; i < curQueue->tail; ++i) {
                v[i].s /= q0;
                v[i].t /= q0;
                v[i].q /= q0;
            }
        }
        break;
    case 3:
        if (vsExpand && !vertexTrace.overflowReported) {
            setup.indices = curIndexList->indices;
            expandedByShader(GSHardwareExpand::Sprite, 3 * curIndexList->count);
            return;
        }
        ExpandSpritesToTriangles();
        setup.topology = kTopologyTriangle;
        setup.primitive_index_count = 6;
        break;
    default:
        break;
    }
    setup.vertices = curQueue->vertices;
    setup.indices = curIndexList->indices;
    setup.vertex_count = curQueue->tail;
    setup.index_count = curIndexList->count;
}

void GSRendererHW::ApplyFlatShadingColour() {
    if (setup.vs.iip() != 0) {
        return;
    }
    if ((deviceFeatures() & GSHWFeature::kProvokingVertexLast) != 0 &&
        !IsCoverageAlphaSupported()) {
        return;
    }
    const int cls = GSPrimClassFromPrim(activeEnv->PRIM.PRIM);
    if (cls != 1 && cls != 2) {
        return;
    }
    const std::uint32_t n = cls == 1 ? 2 : 3;
    const std::uint32_t count = curIndexList->count / n * n;
    const GSKickVertex* v = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    bool differs = false;
    for (std::uint32_t p = 0; p < count && !differs; p += n) {
        const std::uint32_t last = rgbaWord(v[idx[p + n - 1]]);
        for (std::uint32_t k = 0; k + 1 < n; ++k) {
            if (rgbaWord(v[idx[p + k]]) != last) {
                differs = true;
                break;
            }
        }
    }
    if (!differs) {
        return;
    }
    // Shared vertices would carry one primitive's colour into the next: each
    // index gets a vertex of its own first.
    const std::uint32_t total = curIndexList->count;
    while (vertexCapacity < total) {
        GrowVertexBuffer();
    }
    GSVertexQueue& q = *curQueue;
    std::uint16_t* ix = curIndexList->indices;
    for (std::uint32_t j = total; j-- > 0;) {
        q.vertexScratch[j] = q.vertices[ix[j]];
        ix[j] = static_cast<std::uint16_t>(j);
    }
    std::swap(q.vertices, q.vertexScratch);
    q.tail = q.next = total;
    GSKickVertex* w = q.vertices;
    for (std::uint32_t p = 0; p + n <= total; p += n) {
        const GSKickVertex& last = w[p + n - 1];
        for (std::uint32_t k = 0; k + 1 < n; ++k) {
            w[p + k].r = last.r;
            w[p + k].g = last.g;
            w[p + k].b = last.b;
            w[p + k].a = last.a;
        }
    }
}

void GSRendererHW::MergePostProcessingSprites(const GSTextureCache::Source* src) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    constexpr std::uint32_t kConstant = 0xFFFFu | (1u << 18) | (1u << 19);
    if (!GSConfig.UserHacks_MergePPSprite || !IsUpscaled() || src == nullptr ||
        !src->targetDerived || GSPrimClassFromPrim(prim.PRIM) != 3 || !prim.FST ||
        GSPsmTable[src->Psm()].formatClass > 1 || (vertexTrace.equal & kConstant) != kConstant) {
        return;
    }
    GSKickVertex* v = curQueue->vertices;
    const std::uint32_t count = curQueue->tail & ~1u;
    if (count < 2) {
        return;
    }
    const int xSpan = v[1].x - v[0].x, uSpan = v[1].u - v[0].u;
    const int ySpan = v[1].y - v[0].y, vSpan = v[1].v - v[0].v;
    bool sameWidth = true, sameHeight = true;
    for (std::uint32_t i = 2; i < count; i += 2) {
        sameWidth = sameWidth && v[i + 1].x - v[i].x == xSpan && v[i + 1].u - v[i].u == uSpan;
        sameHeight = sameHeight && v[i + 1].y - v[i].y == ySpan && v[i + 1].v - v[i].v == vSpan;
    }
    if (!sameWidth && !sameHeight) {
        return;
    }
    const GSDrawContextRegs& ctx = *activeContext;
    const float ofx = static_cast<float>(ctx.XYOFFSET.OFX);
    const float ofy = static_cast<float>(ctx.XYOFFSET.OFY);
    const GSVertexBounds& tr = vertexTrace;
    const auto fullX0 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.minPos[0] + ofx));
    const auto fullX1 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.maxPos[0] + ofx));
    const auto fullU0 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.minTex[0]));
    const auto fullU1 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.maxTex[0]));
    const auto fullY0 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.minPos[1] + ofy));
    const auto fullY1 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.maxPos[1] + ofy));
    const auto fullV0 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.minTex[1]));
    const auto fullV1 = static_cast<std::uint16_t>(std::trunc(16.0f * tr.maxTex[1]));

    struct Axis {
        std::uint16_t GSKickVertex::*pos;
        std::uint16_t GSKickVertex::*tex;
        std::uint16_t p0, p1, t0, t1;
    };
    const Axis ax{&GSKickVertex::x, &GSKickVertex::u, fullX0, fullX1, fullU0, fullU1};
    const Axis ay{&GSKickVertex::y, &GSKickVertex::v, fullY0, fullY1, fullV0, fullV1};
    auto widen = [](GSKickVertex& a, GSKickVertex& b, const Axis& s) {
        a.*s.pos = s.p0;
        b.*s.pos = s.p1;
        a.*s.tex = s.t0;
        b.*s.tex = s.t1;
    };
    std::uint32_t out = 1;
    // Sprites starting where the first one starts along `key` repeat it;
    // every other one becomes a sprite spanning the whole draw along `full`.
    auto strips = [&](const Axis& key, std::uint16_t first, const Axis& full) {
        for (std::uint32_t i = 2; i < count; i += 2) {
            if (v[i].*key.pos == first) {
                continue;
            }
            GSKickVertex a = v[i], b = v[i + 1];
            widen(a, b, full);
            v[2 * out] = a;
            v[2 * out + 1] = b;
            ++out;
        }
    };
    const std::uint16_t firstX = v[0].x, firstY = v[0].y;
    if (sameWidth) {
        widen(v[0], v[1], ax);
    } else {
        strips(ax, firstX, ay); // columns
    }
    if (sameHeight) {
        widen(v[0], v[1], ay);
    } else {
        strips(ay, firstY, ax); // rows
    }
    curQueue->tail = curQueue->next = 2 * out;
    curIndexList->count = 2 * out;
}

GSVector4 GSRendererHW::HalfPixelTextureOffset(const GSTextureCache::Target* t) {
    const std::uint8_t option = GSConfig.halfPixelOffset;
    if ((option != 2 && option != 3) || UpscaleMultiplier() == 1.0f || sourceScaled ||
        t == nullptr || t->upscale == 1.0f || shuffleKind != 0 || curQueue->tail == 0) {
        return {};
    }
    const GSKickVertex& v0 = curQueue->vertices[0];
    const bool linear = (vertexTrace.filter & 4) != 0;
    if (!activeEnv->PRIM.FST) {
        if ((vertexTrace.equal & (1u << 22)) == 0) {
            return {};
        }
        return {0.5f * v0.q / std::ldexp(1.0f, static_cast<int>(drawTEX0.TW)),
                0.5f * v0.q / std::ldexp(1.0f, static_cast<int>(drawTEX0.TH)), 0.0f, 0.0f};
    }
    auto both = [](float o) { return GSVector4{o, o, 0.0f, 0.0f}; };
    const float s = t->upscale;
    if (linear && v0.u == 16) {
        return both(option == 3 ? 16.0f : 16.0f - 16.0f / s);
    }
    if (!linear && v0.u == 8) {
        return both(option == 3 ? 8.0f : 8.0f - 8.0f / s);
    }
    return both(vertexTrace.minPos[0] == -0.5f ? 8.0f : 0.0f);
}

bool GSRendererHW::SpritesFormScreenStrips() {
    if (GSPrimClassFromPrim(activeEnv->PRIM.PRIM) != 3) {
        return false;
    }
    const std::uint32_t count = curQueue->tail & ~1u;
    if (count <= 2) {
        return count == 2;
    }
    const GSKickVertex* v = curQueue->vertices;
    const int xSpan = v[1].x - v[0].x, ySpan = v[1].y - v[0].y;
    const int uSpan = v[1].u - v[0].u, vSpan = v[1].v - v[0].v;
    auto within = [](int d) { return std::abs(d) >= 1 && std::abs(d) <= 15; };
    if ((xSpan >> 4) == drawRect[2]) {
        for (std::uint32_t i = 2; i < count; i += 2) {
            if (std::abs((v[i + 1].v - v[i].v) - vSpan) >= 16 || !within(v[i].y - v[i - 1].v)) {
                return false;
            }
        }
        return true;
    }
    if ((ySpan >> 4) == drawRect[3]) {
        for (std::uint32_t i = 2; i < count; i += 2) {
            const int span = v[i + 1].u - v[i].u;
            if (v[i].u < v[i - 2].u) {
                if (std::abs(span - v[i - 2].u) >= 16 || v[i].u >= 16) {
                    return false;
                }
            } else if (std::abs(span - uSpan) >= 16 || !within(v[i].u - v[i - 1].u)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

} // namespace OrvexGs
