/*
 * Replaces the queued primitives of a texture shuffle by one rectangle that fits the target's
 * pixel layout. The traced bounds and the scissor are snapped to 16-pixel pairs of columns, then
 * buffer widths, valid areas and the live registers decide whether x, y or neither is halved. The
 * result overwrites vertexTrace, the active scissor and the vertex and index queues, so a second
 * run on the same draw would start from converted values. A separate pass rounds sprite texture
 * coordinates to the whole texels their pixels sample.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

namespace {

struct Rect {
    int x0, y0, x1, y1;
};

// An edge snapped to the nearest 8-pixel column boundary (ties to even
// columns); y keeps its distance from that boundary, truncated.
int snapX(float e) {
    return 8 * static_cast<int>(std::nearbyint(e / 8.0f));
}
// Fractions are cut towards the boundary, not always down: 13.5 lies 2.5 before 16 and gives 14,
// while 10.5 lies 2.5 after 8 and gives 10.
int snapY(float e) {
    const int n = snapX(e);
    return n + static_cast<int>(std::trunc(e - static_cast<float>(n)));
}

Rect snapRect(float x0, float y0, float x1, float y1, bool tinyKind8) {
    Rect r;
    // Snapping could collapse so narrow a rectangle to zero width, so it takes whole pixels
    // instead: 3.2 to 6.7 gives 3 to 7.
    if (tinyKind8 && x1 - x0 < 8.0f) {
        r = {static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
             static_cast<int>(std::floor(x1)) + 1, static_cast<int>(std::floor(y1)) + 1};
    } else {
        r = {snapX(x0), snapY(y0), snapX(x1), snapY(y1)};
    }
    // A shuffle moves whole 16-pixel pairs of columns: an odd number of
    // columns widens to pairs, a rectangle off by one column moves over.
    const int w = r.x1 - r.x0;
    // Edges 0 and 24 are three columns and become 0 and 32; edges 8 and 24 are already a pair in
    // width and only move, to 0 and 16.
    if (w >= 8 && (w & 8) != 0) {
        r.x0 &= ~15;
        r.x1 = (r.x1 + 15) & ~15;
    } else if ((r.x0 & 8) != 0) {
        r.x0 -= 8;
        r.x1 -= 8;
    } else if ((r.x1 & 8) != 0) {
        r.x0 += 8;
        r.x1 += 8;
    }
    return r;
}

void halveX(Rect& r) {
    r.x0 /= 2;
    r.x1 /= 2;
}
void halveY(Rect& r) {
    r.y0 /= 2;
    r.y1 /= 2;
}
void doubleX(Rect& r) {
    r.x0 *= 2;
    r.x1 *= 2;
}

// 12.4 texel coordinate of a texture edge.
std::uint16_t fixedUV(float e) {
    return static_cast<std::uint16_t>(static_cast<int>(e * 16.0f));
}

} // namespace

void GSRendererHW::ConvertTextureShuffle(const GSTextureCache::Target* rt,
                                         const GSTextureCache::Source* src) {
    // Only texture shuffles come here, and they always read a source into a
    // colour target.
    if (shuffleKind == 0 || rt == nullptr || src == nullptr || curIndexList->count < 2) {
        return;
    }
    GSDrawContextRegs& ctx = *activeContext;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const bool sprite = GSPrimClassFromPrim(prim.PRIM) == 3;
    if (!sprite && curIndexList->count < 3) {
        return;
    }
    // Taken as a copy because the new corners overwrite the vertices from slot 0 on. What `corner`
    // does not set, such as the colour, comes from this last vertex of the first primitive.
    const GSKickVertex tmpl = curQueue->vertices[curIndexList->indices[sprite ? 1 : 2]];
    const bool kind8 = shuffleKind == 8;
    GSVertexBounds& tr = vertexTrace;

    Rect draw = snapRect(tr.minPos[0], tr.minPos[1], tr.maxPos[0], tr.maxPos[1], kind8);
    // drawRect keeps the snapped rectangle from before any halving; vertexTrace and the scissor
    // receive the final one.
    drawRect[0] = draw.x0;
    drawRect[1] = draw.y0;
    drawRect[2] = draw.x1;
    drawRect[3] = draw.y1;
    Rect tex = snapRect(tr.minTex[0], tr.minTex[1], tr.maxTex[0], tr.maxTex[1], kind8);
    if (shuffleKind == 4) {
        // REGION_REPEAT of 16 columns (MSK 15) at the fix: the sprite's u
        // read the texels from MAXU on, which the plain repeat the draw
        // samples with does not know.
        const int fix = static_cast<int>(ctx.CLAMP.MAXU);
        // x1 goes first because it needs the old x0. With MAXU 32, texels 0 to 16 become 32 to 48.
        tex.x1 = fix + (tex.x1 - tex.x0);
        tex.x0 = fix;
    }
    Rect sc = snapRect(
        static_cast<float>(ctx.scissorRect[0]), static_cast<float>(ctx.scissorRect[1]),
        static_cast<float>(ctx.scissorRect[2]), static_cast<float>(ctx.scissorRect[3]), kind8);
    // With shuffleSpecial set, draw and scissor are still halved but the texture rectangle keeps
    // its size.
    const bool halveU = !shuffleSpecial;
    const bool halveV = !shuffleSpecial;

    const auto fbw = static_cast<int>(drawFRAME.FBW);
    const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP);
    const int rtTbw = static_cast<int>(rt->regTex0.TBW);
    const int texTbw = static_cast<int>(drawTEX0.TBW);
    const GSPsmInfo& frameInfo = GSPsmTable[drawFRAME.PSM];
    const int pageW = static_cast<int>(frameInfo.pageSize[0]);
    const int pageH = static_cast<int>(frameInfo.pageSize[1]);
    const GSTextureCache::Target* origin = src->originTarget;

    // None remains for split draws, for kinds that set their rectangles directly, and where no
    // layout test below holds.
    enum class Halve { None, X, Y } halve = Halve::None;
    if (splitPages == 0 && shuffleKind == 10) {
        // Whole 16-bit words copied between two 32-bit buffers: a 16-bit page
        // is 64 x 64 words over the 64 x 32 pixels of a 32-bit page, so the
        // copy covers half as many 32-bit rows, texel for pixel.
        halve = Halve::Y;
    } else if (splitPages == 0 && shuffleKind != 8 && shuffleKind != 10) {
        if (shuffleKind == 9) {
            sc = {0, 0, rt->nativeSize.x, rt->nativeSize.y};
            draw = sc;
            tex = {0, 0, src->nativeSize.x, src->nativeSize.y};
        } else if (shuffleKind == 6 || shuffleKind == 7) {
            // Halved here rather than through `halve`, so that the texture rectangle stays as it
            // is. FBW 20 over a target TBW of 10 halves x.
            if (fbw == 2 * rtTbw) {
                halveX(draw);
                halveX(sc);
            } else {
                halveY(draw);
                halveY(sc);
            }
        } else if (drawTEX0.TBP0 == fbp * 32) {
            // The texture starts at the frame's own address, FBP counting pages of 32 blocks. X is
            // halved only if the draw stays within the target's valid rows and either passes the
            // frame's width or has a frame wider than the target.
            const bool onePageWide = (draw.x1 - draw.x0) / pageW == 1;
            halve = !onePageWide && draw.y1 <= rt->validRect.bottom &&
                            (fbw * 64 < draw.x1 || rtTbw < fbw)
                        ? Halve::X
                        : Halve::Y;
        } else {
            // True when the origin's valid area is more than twice its buffer width: with TBW 5,
            // from a right edge of 642 on.
            const bool wideOrigin = src->targetDerived && origin != nullptr &&
                                    origin->validRect.right / 2 >
                                        static_cast<int>(GIFRegTEX0(src->originTex0).TBW) * 64;
            // Never 0, as it divides rtTbw below. A draw up to x 640 counts 10 pages and matches a
            // TBW of 10 or 20.
            const int pages = std::max(draw.x1 / 64, 1);
            const bool fitsOnePage = draw.x1 - draw.x0 <= pageW && draw.y1 - draw.y0 <= pageH;
            // Either the draw passes the target's valid area on exactly one axis, or it fits one
            // page but is taller than the 32 rows of a 32-bit page.
            const bool mismatch =
                ((rt->validRect.bottom < draw.y1) != (rt->validRect.right < draw.x1)) ||
                (fitsOnePage && draw.y1 - draw.y0 > 32);
            if (wideOrigin || rtTbw % pages == 0 || mismatch) {
                int limit =
                    std::min(1 << std::min<int>(static_cast<int>(drawTEX0.TW), 30), draw.x1);
                // Region repeat computes (u & MINU) | MAXU, so its highest texel is MINU | MAXU:
                // 63 and 64 give 127.
                if (ctx.CLAMP.WMS == 2) {
                    limit = std::min(static_cast<int>(ctx.CLAMP.MAXU), limit);
                } else if (ctx.CLAMP.WMS == 3) {
                    limit = std::min(static_cast<int>(ctx.CLAMP.MINU | ctx.CLAMP.MAXU), limit);
                }
                // If the live registers read this frame as a 32-bit texture, their TBW hints at
                // its real width. FBW 10 with a TBW of 5 gives d 0 and halves x, provided 640 is
                // within `limit`; a TBW of 10 gives d 5 and halves y, unless a mismatched draw
                // reaches twice the target's valid width.
                const GIFRegPRIM livePrim = curEnv.PRIM;
                const GIFRegTEX0 next = curEnv.CTXT[livePrim.CTXT].TEX0;
                const int d = static_cast<int>(next.TBW) - (fbw + 1) / 2;
                if (livePrim.TME && next.TBP0 == fbp * 32 &&
                    GSPsmTable[next.PSM].bitsPerPixel == 32 && d >= 0) {
                    halve = (d == 0 && fbw != 1 && fbw * 64 <= limit) ||
                                    (mismatch && draw.x1 >= 2 * rt->validRect.right)
                                ? Halve::X
                                : Halve::Y;
                } else {
                    // Otherwise the source's width decides. For a texture TBW of 10, an origin TBW
                    // of 5 gives limit 320 and halves x, as 2 * 320 <= 640; an origin TBW of 10
                    // gives 640 and halves y.
                    GIFRegTEX0 w = src->regTex0;
                    if (wideOrigin) {
                        limit = origin->validRect.right;
                        w = GIFRegTEX0(src->originTex0);
                    } else if (src->targetDerived) {
                        w = GIFRegTEX0(src->originTex0);
                        limit = static_cast<int>(w.TBW) * 64;
                    }
                    halve = 2 * limit <= texTbw * 64 && static_cast<int>(w.TBW) != texTbw
                                ? Halve::X
                                : Halve::Y;
                }
            }
        }
    }
    if (halve == Halve::X) {
        halveX(draw);
        halveX(sc);
        if (halveU) {
            halveX(tex);
        }
    } else if (halve == Halve::Y) {
        halveY(draw);
        halveY(sc);
        if (halveV) {
            halveY(tex);
        }
        // The test sees y1 already halved. A 640 x 448 draw is 640 x 224 by now and becomes 1280 x
        // 112 if the origin's valid rows end before 224.
        if (halveV && shuffleKind != 10) {
            // A texture twice as wide as the frame read at half height: the
            // 32-bit pixels sit side by side in two rows of the origin.
            if (origin != nullptr && texTbw == fbw &&
                static_cast<int>(origin->regTex0.TBW) == 2 * texTbw && texTbw * 64 == draw.x1 &&
                origin->validRect.bottom < draw.y1) {
                doubleX(tex);
                doubleX(draw);
                doubleX(sc);
                halveY(tex);
                halveY(draw);
                halveY(sc);
            }
        }
    }

    // Later readers of the bounds and scissor, such as IsChannelShuffleDraw and GetValidSize, must
    // see the converted rectangle.
    tr.minPos[0] = static_cast<float>(draw.x0);
    tr.minPos[1] = static_cast<float>(draw.y0);
    tr.maxPos[0] = static_cast<float>(draw.x1);
    tr.maxPos[1] = static_cast<float>(draw.y1);
    tr.minTex[0] = static_cast<float>(tex.x0);
    tr.minTex[1] = static_cast<float>(tex.y0);
    tr.maxTex[0] = static_cast<float>(tex.x1);
    tr.maxTex[1] = static_cast<float>(tex.y1);
    ctx.scissorRect[0] = sc.x0;
    ctx.scissorRect[1] = sc.y0;
    ctx.scissorRect[2] = sc.x1;
    ctx.scissorRect[3] = sc.y1;

    float tx0 = static_cast<float>(tex.x0), ty0 = static_cast<float>(tex.y0);
    float tx1 = static_cast<float>(tex.x1), ty1 = static_cast<float>(tex.y1);
    // With linear filtering the coordinates move by half a host pixel, 0.25 texel at upscale 2,
    // which fixedUV stores as 4. vertexTrace keeps the unshifted values.
    if ((tr.filter & 4) != 0) {
        const float half = 0.5f / rt->upscale;
        tx0 += half;
        ty0 += half;
        tx1 += half;
        ty1 += half;
    }

    const auto ofx = static_cast<int>(ctx.XYOFFSET.OFX);
    const auto ofy = static_cast<int>(ctx.XYOFFSET.OFY);
    const bool fst = prim.FST != 0;
    const float tw = std::ldexp(1.0f, static_cast<int>(drawTEX0.TW));
    const float th = std::ldexp(1.0f, static_cast<int>(drawTEX0.TH));
    auto corner = [&](int x, int y, float u, float v) {
        GSKickVertex out = tmpl;
        // Positions are 12.4 fixed point with the drawing offset added: x 320 with OFX 27648 gives
        // 5120 + 27648 = 32768.
        out.x = static_cast<std::uint16_t>(x * 16 + ofx);
        out.y = static_cast<std::uint16_t>(y * 16 + ofy);
        if (fst) {
            out.u = fixedUV(u);
            out.v = fixedUV(v);
        } else {
            // S and T are fractions of the texture size: texel 256 with TW 9 gives 0.5, and q 1
            // makes the division by q harmless.
            out.s = u / tw;
            out.t = v / th;
            out.q = 1.0f;
        }
        return out;
    };
    GSKickVertex* vo = curQueue->vertices;
    std::uint16_t* io = curIndexList->indices;
    std::uint32_t nv;
    if (sprite) {
        vo[0] = corner(draw.x0, draw.y0, tx0, ty0);
        vo[1] = corner(draw.x1, draw.y1, tx1, ty1);
        io[0] = 0;
        io[1] = 1;
        nv = 2;
        curIndexList->count = 2;
    } else {
        vo[0] = corner(draw.x0, draw.y0, tx0, ty0);
        vo[1] = corner(draw.x1, draw.y0, tx1, ty0);
        vo[2] = corner(draw.x0, draw.y1, tx0, ty1);
        vo[3] = corner(draw.x1, draw.y1, tx1, ty1);
        const std::uint16_t quad[6] = {0, 1, 2, 1, 2, 3};
        std::copy(std::begin(quad), std::end(quad), io);
        nv = 4;
        curIndexList->count = 6;
    }
    // Without this reset the old vertices would still count as part of the draw.
    curQueue->head = 0;
    curQueue->tail = nv;
    curQueue->next = nv;
}

// Walks consecutive vertex pairs, not the index list, so the vertices must lie in sprite order.
// Only u and v change, not s, t and q.
void GSRendererHW::RoundSpriteTexCoords() {
    GSKickVertex* v = curQueue->vertices;
    const GSDrawContextRegs& ctx = *activeContext;
    const auto ofx = static_cast<int>(ctx.XYOFFSET.OFX);
    const auto ofy = static_cast<int>(ctx.XYOFFSET.OFY);
    // One axis of one sprite: the texels its first and last covered pixel
    // sample, as whole texels that then cover those pixels inclusively.
    auto roundAxis = [](int p0, int p1, int offset, std::uint16_t& t0, std::uint16_t& t1) {
        if (p1 == p0) {
            return; // draws no pixel; nothing to round, and no span to divide by
        }
        const int x0 = p0 - offset;
        const int x1 = p1 - offset;
        const auto span = static_cast<float>(p1 - p0);
        // fs and fe place the first and last covered pixel as fractions of the sprite. Positions 0
        // to 160 with u 8 to 168 give fs 0 and fe 144 / 160 = 0.9, so a is 8 cut to 0 and b is 152
        // cut to 144.
        const float fs = static_cast<float>(((x0 + 15) & ~15) - x0) / span;
        const float fe = static_cast<float>(((x1 - 1) & ~15) - x0) / span;
        const auto u0 = static_cast<float>(t0);
        const auto u1 = static_cast<float>(t1);
        const auto a =
            static_cast<std::uint16_t>(static_cast<int>(u0 * (1.0f - fs) + u1 * fs) & ~15);
        const auto b =
            static_cast<std::uint16_t>(static_cast<int>(u0 * (1.0f - fe) + u1 * fe) & ~15);
        // The rising example ends as 0 to 160, ten texels for ten pixels. Mirrored, 168 to 8 gives
        // a 160 and b 16, stored as 175 to 16 so that sampling starts at the far end of texel 10.
        if (a > b) {
            t0 = static_cast<std::uint16_t>(a + 15);
            t1 = b;
        } else {
            t0 = a;
            t1 = static_cast<std::uint16_t>(b + 16);
        }
    };
    const std::uint32_t count = curQueue->tail & ~1u;
    for (std::uint32_t i = 0; i < count; i += 2) {
        GSKickVertex& a = v[i];
        GSKickVertex& b = v[i + 1];
        roundAxis(a.x, b.x, ofx, a.u, b.u);
        roundAxis(a.y, b.y, ofy, a.v, b.v);
    }
}

} // namespace OrvexGs
