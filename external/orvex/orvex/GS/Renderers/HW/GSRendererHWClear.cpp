/*
 * Performs constant-colour and constant-Z clears without running the draw, either on the device
 * textures that stand for the frame and depth buffers or directly in the emulated GS memory. Both
 * routes take the colour from DrawConstantColour and Z from the queue's second vertex. The memory
 * route turns the pixel format and FBMSK into a keep mask and a stored value, fills whole pages
 * where the rectangle allows it, and finishes the remaining rows pixel by pixel. It then tells the
 * texture cache which blocks changed. The draw's working registers and drawRect must already
 * describe the clear.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

constexpr std::uint32_t kPageBytes = 8192;

// (old & keep) | value over `count` units from `p`.
template <typename Unit> void fillUnits(Unit* p, std::size_t count, Unit keep, Unit value) {
    // The value must come in with its keep bits already zero, since the OR below would otherwise
    // set protected bits. With nothing to protect, the old contents need not be read.
    if (keep == 0) {
        std::fill_n(p, count, value);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        p[i] = static_cast<Unit>((p[i] & keep) | value);
    }
}

// Starts at y0 rather than rect.top so that a caller that has filled the upper rows by page can
// hand over the rest. Indices count Units, not bytes, so Unit must match the pixel size behind the
// address table.
template <typename Unit>
void clearPixels(std::uint8_t* memory, const GSAddressTable& frame, const GSVector4i& rect, int y0,
                 Unit keep, Unit value) {
    auto* units = reinterpret_cast<Unit*>(memory);
    for (int y = y0; y < rect.bottom; ++y) {
        // The column tables run for 2048 columns from the row's first one.
        for (int x = rect.left; x < rect.right;) {
            // A run stops at the next multiple of 2048: from x = 2000 to a right edge of 2100 it
            // takes 48 pixels, then 52 after a new row lookup.
            const int run = std::min(rect.right, (x & ~2047) + 2048) - x;
            const GSAddressTable::Row row = frame.RowAddress(x, y);
            for (int i = 0; i < run; ++i) {
                Unit& u =
                    units[(row.row + static_cast<std::uint32_t>(row.column[i])) ^ row.pixelXor];
                u = static_cast<Unit>((u & keep) | value);
            }
            x += run;
        }
    }
}

} // namespace

// Serves both buffers: FBMSK is dropped for depth formats. An empty rectangle or a format class
// above 2 leaves memory untouched.
void GSRendererHW::ClearLocalMemoryRect(const GSAddressTable& frame, const GSVector4i& rect,
                                        std::uint32_t value) {
    std::uint32_t fmt = static_cast<std::uint32_t>(frame.psm) & 63;
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    // Format 0 with its top byte masked writes the same bits as format 1.
    if (fmt == 0 && fbmsk == 0xFF000000u) {
        fmt = 1;
    }
    const GSPsmInfo& info = GSPsmTable[fmt];
    const std::uint32_t cls = info.formatClass;
    if (cls > 2 || rect.empty()) {
        return;
    }
    const std::uint32_t mask = info.isDepth ? 0 : fbmsk;
    // keep and stored must not share a bit. With a mask of 0xFF and a value of 0x11223344, keep is
    // 0xFF and stored is 0x11223300.
    std::uint32_t keep = mask;
    std::uint32_t stored = value & ~mask;
    if (cls == 1) {
        // The top byte of these 32-bit words is not part of the pixel, so it survives whatever
        // FBMSK says: 0x80123456 is stored as 0x00123456.
        keep = mask | 0xFF000000u;
        stored = value & ~keep;
    } else if (cls == 2) {
        // Mask and value go through the same packing, so the mask's bits line up with those of the
        // 16-bit pixel.
        keep = GSPackRgb5a1(mask);
        stored = GSPackRgb5a1(value) & ~keep;
    }
    const auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    std::uint8_t* memory = mem.data();

    int y = rect.top;
    const int pageW = static_cast<int>(info.pageSize[0]);
    const int pageH = static_cast<int>(info.pageSize[1]);
    // A page can be filled without regard to its inner pixel order only if the clear covers it
    // fully, hence the zero origin and the aligned right edge. A rectangle wider than FBW would
    // run into the next row's pages.
    if (rect.left == 0 && rect.top == 0 && rect.right % pageW == 0 &&
        static_cast<std::uint32_t>(rect.right / 64) <= fbw) {
        // Rounds down to full page rows: with pages 32 rows high, a bottom of 100 gives 96, and
        // rows 96 to 99 go to clearPixels.
        const int end = rect.bottom / pageH * pageH;
        const std::uint32_t pages = static_cast<std::uint32_t>(rect.right / 64);
        std::uint32_t first = frame.base / 32;
        for (; y < end; y += pageH) {
            for (std::uint32_t i = 0; i < pages; ++i) {
                // Page numbers wrap at 512, so a buffer that passes the end of the 4 MB continues
                // at page 0.
                std::uint8_t* page = memory + ((first + i) & 511) * kPageBytes;
                if (cls == 2) {
                    fillUnits(reinterpret_cast<std::uint16_t*>(page), kPageBytes / 2,
                              static_cast<std::uint16_t>(keep), static_cast<std::uint16_t>(stored));
                } else {
                    fillUnits(reinterpret_cast<std::uint32_t*>(page), kPageBytes / 4, keep, stored);
                }
            }
            // The next page row lies a full buffer width further on, even if the rectangle covers
            // fewer pages.
            first += fbw;
        }
    }
    if (y >= rect.bottom) {
        return;
    }
    if (cls == 2) {
        clearPixels<std::uint16_t>(memory, frame, rect, y, static_cast<std::uint16_t>(keep),
                                   static_cast<std::uint16_t>(stored));
    } else {
        clearPixels<std::uint32_t>(memory, frame, rect, y, keep, stored);
    }
}

namespace {

bool containsRect(const std::int32_t outer[4], const GSVector4i& inner) {
    return outer[0] <= inner.left && outer[1] <= inner.top && outer[2] >= inner.right &&
           outer[3] >= inner.bottom;
}

} // namespace

// A null target counts as done. False does not mean untouched: colour may already be cleared when
// depth is refused, and depth is still tried after colour was refused.
bool GSRendererHW::ClearTargetsDirectly(GSTextureCache::Target* ct, GSTextureCache::Target* dt,
                                        bool colourIdle, bool depthIdle) {
    if ((vertexTrace.equal & 0xFFFFu) != 0xFFFFu || (vertexTrace.equal & (1u << 18)) == 0) {
        return false;
    }
    bool colourDone = true;
    if (ct != nullptr) {
        const GSDrawEnvRegs& env = *activeEnv;
        // A nonzero dither matrix makes a 16-bit colour vary between pixels, which a single clear
        // colour cannot reproduce.
        const bool ditherBlocks =
            env.DTHE.DTHE != 0 && GSPsmTable[drawFRAME.PSM].formatClass == 2 && env.DIMX.U64 != 0;
        // The device clear is given no rectangle, so the draw must span the target's whole valid
        // area or pixels outside the draw would be lost.
        if (colourIdle || ditherBlocks || !containsRect(drawRect, ct->validRect)) {
            colourDone = false;
        } else {
            const std::uint32_t v = DrawConstantColour();
            const std::uint32_t a = v >> 24;
            const bool stores24 = GSPsmTable[ct->Psm()].formatClass == 1;
            std::uint32_t clear = v;
            if (!stores24 && v <= 0x80FFFFFFu) {
                // Alpha 0-128 is kept doubled, so the texture's 8 bits
                // reach the GS's full range.
                ct->alphaRescaled = true;
                // Alpha 64 becomes 128, but 128 becomes 255, because 256 would not fit in the
                // byte.
                clear = (v & 0xFFFFFFu) | ((a == 128 ? 255u : 2 * a) << 24);
            } else {
                ct->alphaRescaled = false;
            }
            g_gs_device->ClearRenderTarget(ct->deviceTexture, clear);
            ct->dirtyAreas.areas.clear();
            if (!stores24) {
                ct->alphaMaxSeen = static_cast<std::int32_t>(a);
                ct->alphaMinSeen = static_cast<std::int32_t>(a);
                // Without formatFlag just bit 7 is recorded: an alpha of 0x7F counts as 0, while
                // 0x80 stays.
                if (!ct->formatFlag) {
                    ct->alphaMaxSeen &= 0x80;
                    ct->alphaMinSeen &= 0x80;
                }
            }
            ct->alphaNotUniform = false;
        }
    }
    if (dt == nullptr) {
        return colourDone;
    }
    if (depthIdle || !containsRect(drawRect, dt->validRect)) {
        return false;
    }
    // Taking the minimum clamps instead of wrapping: against a limit of 0xFFFFFF, a Z of 0x1000000
    // becomes 0xFFFFFF, not 0.
    const std::uint32_t z = std::min(curQueue->vertices[1].z,
                                     GSFineDepthMask(static_cast<std::uint32_t>(drawZBUF.PSM)));
    // Depth is scaled by 2^-32, so 0x80000000 clears to 0.5. A double holds the 32-bit Z exactly,
    // which leaves a single rounding to float.
    g_gs_device->ClearDepth(dt->deviceTexture,
                            static_cast<float>(static_cast<double>(z) * 0x1p-32));
    dt->dirtyAreas.areas.clear();
    std::int32_t seen = static_cast<std::int32_t>(z >> 24);
    if (GSPsmTable[dt->Psm()].bitsPerPixel == 16) {
        seen &= 0x80;
    }
    dt->alphaMaxSeen = seen;
    dt->alphaMinSeen = seen;
    return colourDone;
}

// The result says whether both buffers are idle or candidates, not whether memory was written: a
// kept colour candidate still gives true, and false may follow a finished clear.
bool GSRendererHW::ClearInLocalMemory(bool colourIdle, bool keepColour, bool colourCandidate,
                                      std::uint32_t frameLastBlock, bool depthIdle, bool keepDepth,
                                      bool depthCandidate, std::uint32_t depthLastBlock) {
    const auto fbw = static_cast<std::int32_t>(drawFRAME.FBW);
    // With FBW 10 the draw must be at least 576 pixels wide, one 64-pixel page short of 640.
    // Refusing here comes before any write.
    if (overlapKind == 1 || drawRect[2] - drawRect[0] < fbw * 64 - 64) {
        return false;
    }
    const GSVector4i rect{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    const GSDrawContextRegs& ctx = *activeContext;
    auto record = [&](std::uint32_t base, std::uint32_t psm) {
        GSTransferRecord r;
        r.bitbltbuf.DBP = base;
        r.bitbltbuf.DBW = static_cast<std::uint32_t>(fbw);
        r.bitbltbuf.DPSM = psm;
        r.drawNumber = g_gs_draw_counter;
        r.rect = rect;
        r.localMove = 3;
        r.flag = 0;
        transfers.push_back(r);
    };
    // The wish to keep colour is overruled when the blend keeps the source colour and FBMSK is
    // nonzero.
    const bool colourKept = keepColour && !(BlendKeepsSourceColour() && drawFRAME.FBMSK != 0);
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if (!colourIdle && !colourKept) {
        ClearLocalMemoryRect(ctx.frameTable, rect, DrawConstantColour());
        // What the cache holds of the cleared blocks is older than memory now.
        const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
        const auto fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
        const std::uint32_t first =
            GSLocalMemory::RectStartBlock(fbp, static_cast<std::uint32_t>(fbw), fpsm, rect);
        GSTextureCache* tc = g_texture_cache;
        if (!colourCandidate || keepColour) {
            if (tc != nullptr) {
                tc->InvalidateTargetsInRange(first, frameLastBlock, fpsm,
                                             static_cast<std::uint32_t>(fbw), fbmsk, true);
            }
        } else {
            if (tc != nullptr) {
                tc->InvalidateWrittenArea(ctx.frameTable, rect, false);
                tc->InvalidateTargetsInRange(first, frameLastBlock, fpsm,
                                             static_cast<std::uint32_t>(fbw), fbmsk, false);
            }
            record(fbp, fpsm);
        }
    }
    if (!depthIdle && !keepDepth) {
        std::uint32_t z = curQueue->vertices[1].z;
        if (GSPsmTable[drawZBUF.PSM].formatClass == 2) {
            // The clear packs a colour into 16 bits; a 16-bit depth buffer
            // must receive Z's own low 16 bits, so Z goes in unpacked.
            z = GSUnpackRgb5a1(z & 0xFFFF);
        }
        ClearLocalMemoryRect(ctx.zTable, rect, z);
        if (depthCandidate) {
            const auto zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
            const auto zpsm = static_cast<std::uint32_t>(drawZBUF.PSM);
            if (g_texture_cache != nullptr) {
                g_texture_cache->InvalidateWrittenArea(ctx.zTable, rect, false);
                // The mask argument is 0 because FBMSK does not protect depth.
                g_texture_cache->InvalidateTargetsInRange(
                    GSLocalMemory::RectStartBlock(zbp, static_cast<std::uint32_t>(fbw), zpsm, rect),
                    depthLastBlock, zpsm, static_cast<std::uint32_t>(fbw), 0, false);
            }
            record(zbp, zpsm);
        }
    }
    return (colourCandidate || colourIdle) && (depthCandidate || depthIdle);
}

} // namespace OrvexGs
