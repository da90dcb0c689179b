// The hardware draw's clears: frame widths guessed for large clears, a
// 32-bit clear of 16-bit memory, and page-aligned clears done in local
// memory.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

// Prepares a clear draw for the hardware and does as much of it as it can straight in local
// memory. The draw is first reshaped to the buffer it clears, by relayout and
// ClearSixteenBitAsThirtyTwo, because the block ranges and coverage tests that follow are worked
// out from the frame width, format and d.rect those steps leave behind. ClearInLocalMemory then
// takes the buffers that qualify, and their idle flags in d are raised so the rest of the draw
// skips them. A false return means DrawEnded has already been called; true means the draw goes on
// with d and the working registers as changed here.
bool GSRendererHW::DrawClearHandling(DrawPass& d) {
    if (StartCollectedClear()) {
        DrawEnded(DrawEnd::ClearCollected, false);
        return false;
    }
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSPsmInfo& fi = GSPsmTable[fpsm];
    const int ph = static_cast<int>(fi.pageSize[1]);
    const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
    bool large = d.rect.bottom >= 1024;

    // A clear drawn one page wide, or narrower than the buffer the next
    // draws use, is widened to the buffer it clears.
    auto relayout = [&](std::uint32_t fbw, std::uint32_t pages) {
        // FBP counts in steps of 32 blocks, so FBP 0x46 is block 0x8C0.
        const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
        SetWorkingFrame(base, fbw, static_cast<std::uint32_t>(drawFRAME.PSM));
        const GSVector4i r = PageCountRect(fbw, static_cast<std::uint32_t>(drawFRAME.PSM), pages);
        ReplaceDrawBySprite(r, r, {1, 1}, r);
        // d.rect has to follow the replaced draw, or the alignment and coverage tests below would
        // still judge the narrow rectangle.
        d.rect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    };
    // Page rows are rounded up, so a bottom of 1030 with 32-line pages gives 33 rows.
    const std::uint32_t rows = static_cast<std::uint32_t>((d.rect.bottom + ph - 1) / ph);
    GIFRegFRAME guess = drawFRAME;
    // The guess works on a copy, so a failed guess leaves drawFRAME as the draw set it. A frame at
    // most one page wide covers one page per row, which is why rows is passed on as the page
    // count.
    if (large && drawFRAME.FBW <= 1 && GuessClearFrameWidth(guess, true)) {
        drawFRAME.PSM = guess.PSM;
        relayout(static_cast<std::uint32_t>(guess.FBW), rows);
        large = false;
    } else if (selected.FRAME.FBP == drawFRAME.FBP && selected.FRAME.PSM == drawFRAME.PSM &&
               selected.FRAME.FBW > drawFRAME.FBW) {
        // The page count is kept while the shape changes: 8 rows of a frame 2 pages wide are 16
        // pages, which become 4 rows when the selected frame is 4 wide.
        relayout(static_cast<std::uint32_t>(selected.FRAME.FBW),
                 rows * static_cast<std::uint32_t>(drawFRAME.FBW));
    }

    ClearSixteenBitAsThirtyTwo(d);

    // These are read only now because both steps above can change the frame's width and format.
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    // ZBUF holds the low bits of the depth format, and 0x30 completes the number: 0 becomes 0x30,
    // 2 becomes 0x32.
    const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    const int pageH = static_cast<int>(GSPsmTable[drawFRAME.PSM].pageSize[1]);
    // A bottom one line short of a page also counts as aligned: with 32-line pages both 448 and
    // 447 pass.
    const bool aligned = d.rect.bottom % pageH == 0 || (d.rect.bottom + 1) % pageH == 0;
    const bool colourCandidate = !d.keepColour && !d.keepAlpha && aligned;
    const bool depthCandidate = !d.keepDepth && aligned;
    // A buffer the draw leaves alone is not cleared by it: without this a
    // colour clear with masked depth would be written to memory as well as
    // drawn.
    const bool colourClearable = !d.colourIdle && colourCandidate && DrawConstantColour() == 0;
    const bool depthClearable = !d.depthIdle && depthCandidate && DrawConstantDepth() == 0;
    if (colourClearable || depthClearable || large) {
        const std::uint32_t cpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
        std::uint32_t fLast = lastBlockUnwrapped(fbp, fbw, cpsm, d.rect);
        const std::uint32_t zLast = lastBlockUnwrapped(zbp, fbw, zpsm, d.rect);
        // When depth starts on the block right after the frame and both have the same pixel size,
        // the two form one run, so the colour range is stretched to the end of depth. A frame
        // ending at block 0x8BF with depth at 0x8C0 is such a pair.
        if (!d.depthIdle && zbp == fLast + 1 &&
            GSPsmTable[cpsm].bitsPerPixel == GSPsmTable[zpsm].bitsPerPixel) {
            fLast = zLast;
        }
        // Tells whether the clear covers everything valid in the target at this base. A target
        // with valid pixels outside the rectangle still holds content that the clear must not
        // replace.
        auto covered = [&](bool idle, std::uint32_t base, int kind, std::uint32_t last) {
            if (idle || large) {
                return true;
            }
            const GSTextureCache::Target* t =
                g_texture_cache->FindTargetAtBase(base, static_cast<int>(fbw), kind, last);
            if (t == nullptr) {
                return true;
            }
            const GSVector4i& v = t->validRect;
            // Clamping the clear to the valid area gives that area back only if the clear contains
            // it. A clear 448 lines high contains a valid area of 224 lines, but against one of
            // 512 lines the bottom stays at 448 and the test fails.
            const GSVector4i c{std::clamp(d.rect.left, v.left, v.right),
                               std::clamp(d.rect.top, v.top, v.bottom),
                               std::clamp(d.rect.right, v.left, v.right),
                               std::clamp(d.rect.bottom, v.top, v.bottom)};
            return c == v;
        };
        const bool frameCovered = covered(d.colourIdle, fbp, kColourKind, fLast);
        const bool depthCovered = covered(d.depthIdle, zbp, kDepthKind, zLast);
        if (g_texture_cache->GetDepthCopy() != nullptr) {
            GSTextureCache::DepthCopyInfo info;
            g_texture_cache->GetDepthCopyInfo(info);
            // The depth copy is dropped if this draw writes to the memory it was taken from,
            // through the frame or through depth, since it would no longer match.
            if ((info.base == fbp && drawFRAME.FBMSK != 0xFFFFFFFFu) ||
                (info.base == zbp && !drawZBUF.ZMSK)) {
                g_texture_cache->ReleaseDepthCopy();
            }
        }
        if (frameCovered && depthCovered) {
            const bool wasColourIdle = d.colourIdle;
            const bool wasDepthIdle = d.depthIdle;
            if (ClearInLocalMemory(d.colourIdle, d.keepColour || d.keepAlpha, colourCandidate,
                                   fLast, d.depthIdle, d.keepDepth, depthCandidate, zLast)) {
                if (!large) {
                    const GSVector2i size = GetValidSize(nullptr, false);
                    if (!wasColourIdle && colourClearable) {
                        g_texture_cache->LookupTargetSize(fbp, fbw, cpsm, size.x, size.y, true);
                    }
                    if (!wasDepthIdle && depthClearable) {
                        g_texture_cache->LookupTargetSize(zbp, fbw, zpsm, size.x, size.y, true);
                    }
                }
                // A buffer cleared in memory becomes idle. If the other one still needs drawing,
                // the draw goes on for that one alone and skips the extra memory write at the end.
                d.colourIdle = d.colourIdle || colourClearable;
                d.depthIdle = d.depthIdle || depthClearable;
                if (d.colourIdle && d.depthIdle) {
                    DrawEnded(DrawEnd::ClearedInMemory, false);
                    return false;
                }
                return true;
            }
            if (!(wasColourIdle && wasDepthIdle)) {
                return true;
            }
        }
    }

    // A clear of buffers the next draws do not use is also written to
    // memory, where those draws' textures will look for it.
    if ((!d.colourIdle && selected.FRAME.FBP != drawFRAME.FBP) ||
        (!d.depthIdle && selected.ZBUF.ZBP != drawZBUF.ZBP)) {
        const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        // All channels count as written if no stored bit is masked, or if a 32-bit frame (format
        // 0) masks just its alpha byte.
        const bool allChannels = (fbmsk & GSPsmTable[drawFRAME.PSM].pixelMask) == 0 ||
                                 (drawFRAME.PSM == 0 && fbmsk == 0xFF000000u);
        const bool colourSkip =
            !(!d.colourIdle && BlendKeepsSourceColour() && DrawChangesFrame() && allChannels);
        const bool depthSkip = d.depthIdle || drawZBUF.ZMSK;
        // The result is not used: the draw goes on whether or not memory could be written.
        ClearInLocalMemory(colourSkip, false, false, 0, depthSkip, false, false, 0);
    }
    return true;
}

// Rewrites a 32-bit clear as a 16-bit one over twice the area. Bit 1 of the format number is set
// in the 16-bit colour formats, so those return at once; every other early return also leaves the
// draw as it was.
void GSRendererHW::ClearSixteenBitAsThirtyTwo(DrawPass& d) {
    if ((activeContext->FRAME.PSM & 2) != 0) {
        return;
    }
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const GSTextureCache::Target* t =
        g_texture_cache->FindTargetAtBase(fbp, static_cast<int>(fbw), kColourKind, fbp + 1);
    const GSVector2i display = DisplayCircuits().Resolution(-1);
    // A target at the base settles the question by its own format. Without one, the clear must
    // look like half a screen: on a 640x448 display, a frame up to 5 pages (320 pixels) wide or a
    // rectangle up to 224 lines high.
    if (t != nullptr
            ? (t->Psm() & 2) == 0
            : !(static_cast<int>(fbw) * 64 <= display.x / 2 || d.rect.height() <= display.y / 2)) {
        return;
    }
    // A 16-bit buffer cleared through a 32-bit frame: each 32-bit pixel
    // holds two 16-bit pixels of the same colour.
    GSKickVertex& v = curQueue->vertices[curIndexList->indices[vertexTrace.primClass == 2 ? 2 : 1]];
    const std::uint32_t c = static_cast<std::uint32_t>(v.r) | static_cast<std::uint32_t>(v.g) << 8 |
                            static_cast<std::uint32_t>(v.b) << 16 |
                            static_cast<std::uint32_t>(v.a) << 24;
    // True if both 16-bit halves are equal and the two bytes within a half differ. 0x80108010
    // passes; 0x80808080 does not, as it reads just as well as a plain 32-bit value.
    auto pair = [](std::uint32_t x) {
        return x != 0 && (x >> 16) == (x & 0xFFFF) && (x & 0xFF) != ((x >> 8) & 0xFF);
    };
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if (!pair(c) && !pair(fbmsk)) {
        return;
    }
    GSVector4i r = d.rect;
    const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
    // Twice as many 16-bit pixels fill the same memory. A 320x448 clear of a 5-page frame becomes
    // 640x448 if the selected frame is 10 pages wide, else 320x896.
    if (selected.FRAME.FBW == 2 * fbw) {
        r.right *= 2;
        drawFRAME.FBW = 2 * fbw;
    } else {
        r.bottom *= 2;
    }
    drawFRAME.FBMSK = GSUnpackRgb5a1(fbmsk & 0xFFFF);
    const std::uint32_t wide = GSUnpackRgb5a1(c & 0xFFFF);
    GSKickVertex& carrier = curQueue->vertices[1];
    // v may be this same vertex; the colour is already held in c, so overwriting it here loses
    // nothing.
    carrier = v;
    carrier.r = static_cast<std::uint8_t>(wide);
    carrier.g = static_cast<std::uint8_t>(wide >> 8);
    carrier.b = static_cast<std::uint8_t>(wide >> 16);
    carrier.a = static_cast<std::uint8_t>(wide >> 24);
    // With these values a 16-bit pixel's alpha bit reads as 0 or 0x80, and black pixels get no
    // special treatment.
    drawTEXA.AEM = 0;
    drawTEXA.TA0 = 0;
    drawTEXA.TA1 = 0x80;
    SetWorkingFrame(fbp, static_cast<std::uint32_t>(drawFRAME.FBW), 2);
    ReplaceDrawBySprite(r, r, {1, 1}, r);
    d.rect = r;
    // d keeps its own copy of the mask, which has to match the one just put into drawFRAME.
    d.frameMask = static_cast<std::uint32_t>(drawFRAME.FBMSK);
}

} // namespace OrvexGs
