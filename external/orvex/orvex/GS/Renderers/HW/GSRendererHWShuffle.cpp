/*
 * Detects draws that use 16-bit formats to move channels between or within the halves of 32-bit
 * pixels, and sorts them into numbered kinds. PrimitiveRects turns one sprite or triangle pair
 * into pixel and texel rectangles. ClassifyTextureShuffle compares those of the first few
 * primitives and returns a kind, 0 for no shuffle, with a mask of channels.
 * DrawTextureShuffleFixups then confirms, drops or adds a shuffle from the target and source of
 * the pass, so it needs the classification result in shuffleKind.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

// True for an unbroken run of ones from bit 0: 0x3FFF passes, 0x3FF0 does not. 0xFFFFFFFF passes
// too, as the sum wraps to 0.
bool lowBitsMask(std::uint32_t m) {
    return m != 0 && (m & (m + 1)) == 0;
}

// Nearest multiple of 64; floor keeps this right below zero, where integer division would round
// towards it: -40 gives -64 and -8 gives 0.
int roundTo64(int x) {
    return static_cast<int>(std::floor((x + 32) / 64.0)) * 64;
}

} // namespace

// Measures primitive number i. It returns false, with out untouched, if the indices run out, the
// vertices form no sprite, or the coordinates are out of range.
bool GSRendererHW::PrimitiveRects(std::uint32_t i, bool quads, PrimitiveRect& out) {
    const std::uint32_t per = quads ? 6 : 2;
    if ((i + 1) * per > curIndexList->count) {
        return false;
    }
    GSKickVertex a, b;
    if (!TrianglePairToSprite(curQueue->vertices, curIndexList->indices + i * per, a, b)) {
        return false;
    }
    const GSDrawContextRegs& ctx = *activeContext;
    const float ox = static_cast<float>(ctx.XYOFFSET.OFX);
    const float oy = static_cast<float>(ctx.XYOFFSET.OFY);
    const bool fst = activeEnv->PRIM.FST != 0;
    const float tw = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TW));
    const float th = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TH));
    auto texU = [&](const GSKickVertex& v) {
        // FST coordinates are in sixteenths of a texel; otherwise S over Q is a fraction of the
        // texture width.
        return fst ? static_cast<float>(v.u) / 16.0f : v.s / v.q * tw;
    };
    auto texV = [&](const GSKickVertex& v) {
        return fst ? static_cast<float>(v.v) / 16.0f : v.t / v.q * th;
    };
    float x0 = (static_cast<float>(a.x) - ox) / 16.0f, x1 = (static_cast<float>(b.x) - ox) / 16.0f;
    float y0 = (static_cast<float>(a.y) - oy) / 16.0f, y1 = (static_cast<float>(b.y) - oy) / 16.0f;
    float u0 = texU(a), u1 = texU(b), v0 = texV(a), v1 = texV(b);
    // The texture ends are swapped together with the positions, so a mirrored mapping stays
    // mirrored.
    if (x1 < x0) {
        std::swap(x0, x1);
        std::swap(u0, u1);
    }
    if (y1 < y0) {
        std::swap(y0, y1);
        std::swap(v0, v1);
    }
    // The pixels a sprite covers run from ceil(x0) to ceil(x1) - 1; the
    // texture edges are where those edge pixels sample, at their centres.
    const float px0 = std::ceil(x0), px1 = std::ceil(x1) - 1.0f;
    const float py0 = std::ceil(y0), py1 = std::ceil(y1) - 1.0f;
    const float du = x1 > x0 ? (u1 - u0) / (x1 - x0) : 0.0f;
    const float dv = y1 > y0 ? (v1 - v0) / (y1 - y0) : 0.0f;
    // For x 0..8 and u 8..16 the edge pixels 0 and 7 sample 8.5 and 15.5, which becomes the texel
    // range 8..16 below.
    const float su0 = u0 + (px0 + 0.5f - x0) * du, su1 = u0 + (px1 + 0.5f - x0) * du;
    const float sv0 = v0 + (py0 + 0.5f - y0) * dv, sv1 = v0 + (py1 + 0.5f - y0) * dv;
    // A shuffle copies texels one to one within the GS's 2048-texel space;
    // coordinates far outside it (a tiny or zero Q, NaN) make no shuffle and
    // would not fit the integer rectangle.
    constexpr float kTexLimit = 65536.0f;
    for (const float c : {su0, su1, sv0, sv1}) {
        // Written as a negated comparison because comparing NaN gives false; a plain "greater
        // than" test would let it through.
        if (!(std::fabs(c) < kTexLimit)) {
            return false;
        }
    }
    out.flipU = su1 < su0;
    out.flipV = sv1 < sv0;
    out.pos = {static_cast<int>(px0), static_cast<int>(py0), static_cast<int>(px1) + 1,
               static_cast<int>(py1) + 1};
    out.uv = {static_cast<int>(std::floor(std::min(su0, su1))),
              static_cast<int>(std::floor(std::min(sv0, sv1))),
              static_cast<int>(std::floor(std::max(su0, su1))) + 1,
              static_cast<int>(std::floor(std::max(sv0, sv1))) + 1};
    // A mirrored axis is stored with its edges reversed, so left is greater than right; code that
    // needs the size takes the absolute difference.
    if (out.flipU) {
        std::swap(out.uv.left, out.uv.right);
    }
    if (out.flipV) {
        std::swap(out.uv.top, out.uv.bottom);
    }
    return true;
}

// Needs a textured draw to a 16-bit frame made of whole primitives. The kind is chosen first, by
// texture size, step and clamp mode, and the channels then follow from the write mask and the
// step.
GSRendererHW::TextureShuffleResult GSRendererHW::ClassifyTextureShuffle(bool quads) {
    const TextureShuffleResult none{};
    const GIFRegPRIM prim = activeEnv->PRIM;
    const std::uint32_t per = quads ? 6 : 2;
    const std::uint32_t count = curIndexList->count;
    const GSDrawContextRegs& ctx = *activeContext;
    if (!prim.TME || count < per || count % per != 0 ||
        GSPsmTable[ctx.FRAME.PSM].bitsPerPixel != 16) {
        return none;
    }
    const std::uint32_t prims = count / per;
    std::uint32_t i = 0;
    PrimitiveRect p;
    if (!PrimitiveRects(0, quads, p)) {
        return none;
    }
    // The first primitive mirrors an 8-pixel column onto itself, such as x 0..8 from u 8..0, and
    // does not show the step of the draw, so the second one is measured.
    if (p.pos.width() == 8 && p.pos.left == p.uv.right && p.pos.right == p.uv.left) {
        i = 1;
        if (!PrimitiveRects(1, quads, p)) {
            return none;
        }
    }
    PrimitiveRect next;
    const bool hasNext = PrimitiveRects(i + 1, quads, next);
    // The next primitive lies the given gap to the right or left, in position and texture alike.
    auto adjacent = [&](int gap) {
        if (!hasNext) {
            return false;
        }
        const bool forward = std::abs(next.pos.left - p.pos.right) == gap &&
                             std::abs(next.uv.left - p.uv.right) == gap;
        const bool backward = std::abs(p.pos.left - next.pos.right) == gap &&
                              std::abs(p.uv.left - next.uv.right) == gap;
        return forward || backward;
    };
    // A step across the screen is matched by an equal step down the texture, and the reverse.
    auto transposed = [&]() {
        return hasNext &&
               std::abs(next.uv.left - p.uv.left) == std::abs(next.pos.top - p.pos.top) &&
               std::abs(next.uv.top - p.uv.top) == std::abs(next.pos.left - p.pos.left);
    };

    const int pw = p.pos.width(), ph = p.pos.height();
    const int uw = std::abs(p.uv.right - p.uv.left), uh = std::abs(p.uv.bottom - p.uv.top);
    // Column distance between target and texture within a 16-pixel group. Position 8 from texel 0
    // gives 8, a move to the other half; position 16 from texel 0 gives 0, the same half.
    const int dx = std::abs(p.pos.left - p.uv.left) % 16;
    const std::uint32_t texBits = GSPsmTable[ctx.TEX0.PSM].bitsPerPixel;
    const bool tiny = pw == 2 && ph == 2 && uw == 1 && uh == 1 && texBits == 16 && prims == 1;
    if (!tiny && (pw != uw || pw % 8 != 0)) {
        return none;
    }
    // The kind is judged by the context's mask, while the channels below use the draw's copy.
    const auto ctxFbmsk = static_cast<std::uint32_t>(ctx.FRAME.FBMSK);
    const bool frameAtTexture =
        ((static_cast<std::uint32_t>(ctx.FRAME.FBP) * 32) & 0x3FFF) == (ctx.TEX0.TBP0 & 0x3FFF);
    const bool eights = pw == 8 && ph == 8 && uw == 8 && uh == 8;

    std::uint32_t kind = 0;
    bool kind3ByMask = false;
    if (texBits == 32) {
        if (!(eights && transposed() && ctxFbmsk == 0x0000FFFFu)) {
            return none;
        }
        kind = 7;
    } else {
        if (tiny) {
            kind = 8;
        } else if (dx == 0) {
            if ((prims == 1 || adjacent(0) || adjacent(8)) && lowBitsMask(ctxFbmsk) &&
                !frameAtTexture && BlendKeepsSourceColour() && (vertexTrace.filter & 4) == 0) {
                kind = 1;
            }
        } else if (dx == 8) {
            const bool adjacentAny = adjacent(0) || adjacent(8);
            // Several primitives must be neighbours, whereas a single one is enough. WMS 3 is left
            // to the clamp tests below, since it alters u after interpolation.
            if (!(prims > 1 && !adjacentAny) && ctx.CLAMP.WMS != 3) {
                kind = 2;
            }
        }
        if (kind == 0 && ctx.CLAMP.WMS == 3) {
            const auto minu = static_cast<std::uint32_t>(ctx.CLAMP.MINU);
            const auto maxu = static_cast<std::uint32_t>(ctx.CLAMP.MAXU);
            // Region repeat computes (u & MINU) | MAXU. A MINU of 0x3F7 clears bit 3, turning u =
            // 24 into 16, and a MAXU of 8 sets it, so either one chooses an 8-pixel half.
            if (((minu & 8) == 0 && lowBitsMask(minu | 8)) || maxu == 8) {
                kind = 3;
                kind3ByMask = (minu & 8) == 0 && lowBitsMask(minu | 8);
            } else if (minu == 15 && (maxu & 15) == 0 && pw == 16 &&
                       static_cast<int>(maxu) == p.pos.left && prims == 1) {
                kind = 4;
            }
        }
        // The 16 columns are read backwards, so each half is filled from the other although the
        // rectangles line up.
        if (kind == 0 && dx == 0 && pw == 16 && uw == 16 &&
            (p.uv.left < p.uv.right) != (p.pos.left < p.pos.right)) {
            kind = 5;
        }
        if (kind == 0 && eights && transposed()) {
            PrimitiveRect third;
            if (hasNext && PrimitiveRects(i + 2, quads, third) &&
                third.pos.top == next.pos.bottom + 16) {
                kind = 9;
            } else {
                kind = 6;
            }
        }
        if (kind == 0) {
            return none;
        }
    }

    // The written channels.
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const std::uint32_t m = GSPackRgb5a1(fbmsk);
    // In the packed 16-bit mask each byte guards one 8-bit channel, and only a fully protected
    // byte turns its channel off: m = 0x00FF gives lo = 0 and hi with all bits set.
    const std::uint32_t lo = (m & 0xFF) == 0xFF ? 0 : ~0u;
    const std::uint32_t hi = ((m >> 8) & 0xFF) == 0xFF ? 0 : ~0u;
    std::uint32_t baLo = lo, rgLo = lo, baHi = hi, rgHi = hi;
    // A draw of at most 8 pixels that starts on a half's edge reaches only that half, so the other
    // half's masks are cleared.
    if (pw <= 8) {
        const int o = std::abs(p.pos.left) % 16;
        if (o == 0) {
            baLo = baHi = 0;
        } else if (o == 8) {
            rgLo = rgHi = 0;
        }
    }
    // A step of 8 or a mirrored group moves data between the halves; otherwise each half is copied
    // to itself.
    const bool across = dx != 0 || kind == 5;
    std::uint32_t channels = 0;
    if (kind == 7) {
        channels = 0x100;
    } else if (kind == 3) {
        // A fix value of 8 sets bit 3 of every u, whatever the mask clears:
        // the draw reads the blue/alpha halves.
        if (ctx.CLAMP.MAXU == 8) {
            channels = (rgHi & 0x080) | (rgLo & 0x040) | (baHi & 0x008) | (baLo & 0x002);
        } else if (kind3ByMask) {
            channels = (rgHi & 0x020) | (baLo & 0x001) | (rgLo & 0x010) | (baHi & 0x004);
        }
    } else if (across) {
        channels = (baHi & 0x004) | (baLo & 0x001) | (rgHi & 0x008) | (rgLo & 0x002);
    } else {
        channels = (baHi & 0x080) | (baLo & 0x040) | (rgHi & 0x020) | (rgLo & 0x010);
    }
    // Frame and texture share a base, so the bits for copies within a half are dropped. The
    // channels may become 0 while the kind stays set.
    if (frameAtTexture) {
        channels &= ~0xF0u;
    } else if (dx == 8 && pw >= 16 && kind != 4) {
        // Offsets from the nearest multiple of 64 tell which way a wide draw crosses. Position 0
        // with texel 8 gives a = 0 and b = 8, and channels 0x00F shrink to 0x00A.
        const int a = p.pos.left - roundTo64(p.pos.left);
        const int b = p.uv.left - roundTo64(p.uv.left);
        if ((a == 0 && b == 8) || (a == -8 && b == 0)) {
            channels &= ~(0x041u | 0x184u);
        }
        if ((a == 0 && b == -8) || (a == 8 && b == 0)) {
            channels &= ~(0x012u | 0x028u);
        }
    }
    return {kind, channels, false};
}

// Returns false only after DrawEndsInPageSequence has been called for the pass; true covers both
// ordinary draws and shuffles that extend no page sequence.
bool GSRendererHW::DrawTextureShuffleFixups(DrawPass& d) {
    const GSTextureCache::Target* ft = d.colour;
    const GSTextureCache::Source* src = d.source;
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    if (!textureUsed || ft == nullptr || src == nullptr ||
        GSPsmTable[drawFRAME.PSM].bitsPerPixel != 16) {
        shuffleKind = 0;
    } else if (shuffleKind == 0) {
        // 16-bit halves of 32-bit pixels copied between two 32-bit buffers
        // through 16-bit formats, with no 8-pixel step of their own.
        const int cls = vertexTrace.primClass;
        if ((d.texturedSprite || (cls == 2 && IsAxisAlignedQuadList(true))) &&
            GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16 && ft->formatFlag && src->formatFlag) {
            shuffleKind = 10;
            // Each 16-bit half lands in the same half of its 32-bit pixel;
            // the classification found no step, so no channels were taken
            // from it and the copy would write nothing.
            const std::uint32_t m = GSPackRgb5a1(static_cast<std::uint32_t>(drawFRAME.FBMSK));
            const std::uint32_t lo = (m & 0xFF) == 0xFF ? 0 : ~0u;
            const std::uint32_t hi = ((m >> 8) & 0xFF) == 0xFF ? 0 : ~0u;
            // With nothing protected the result is 0x0F0.
            shuffleChannels = (hi & 0x080) | (lo & 0x040) | (hi & 0x020) | (lo & 0x010);
        }
    } else if (!src->formatFlag) {
        // Read from 16-bit pixels: only a draw that writes the low bits of a
        // 32-bit target through a low mask stays a shuffle.
        const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        if (fbp != tbp && ft->formatFlag && BlendKeepsSourceColour() &&
            (vertexTrace.filter & 4) == 0 && lowBitsMask(fbmsk)) {
            shuffleSpecial = true;
        } else {
            shuffleKind = 0;
        }
    }
    // The target lookup may have taken the 16-bit view for the buffer's own
    // format; a shuffle's frame holds 32-bit pixels (it is one only over a
    // target that does) and is read back as such.
    if (shuffleKind != 0 && ft->formatFlag && GSPsmTable[ft->Psm()].bitsPerPixel == 16) {
        // Done before regTex0 is copied below, so the page sequence test sees the 32-bit format.
        // ft is const, hence the write through d.colour.
        d.colour->regTex0.PSM = PSMCT32;
    }
    // Recorded after the last change to the kind, so the next draw sees the final decision and not
    // the first classification.
    lastDraw.shuffleKind = shuffleKind;
    if (shuffleKind == 0 || ft == nullptr) {
        return true;
    }
    GIFRegTEX0 tex0 = ft->regTex0;
    if (!ExtendsPageSequence(tex0, ft->validRect)) {
        return true;
    }
    DrawEndsInPageSequence(d);
    return false;
}

} // namespace OrvexGs
