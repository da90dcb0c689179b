// Image transfers into local memory, the check that flushes the pending
// draws a transfer would disturb, the list of recent writes, and the
// local-to-local move with its copy loops.

#include "orvex/GS/GSState.h"

#include "GSStateInternal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSConfig.h"

namespace OrvexGs {

// Moves pixel rectangles from the host into the 4 MiB of GS local memory and from one place in
// that memory to another. A TRXDIR write first lands any upload bytes still buffered, then either
// latches the registers into imageTransfer for the data that follows or runs a local move at once.
// Uploads and moves both flush the pending draws they would disturb before memory changes, and
// both add to the transfers list. An upload that arrives whole is written straight from its
// packet, while pieces collect in transferBuffer until CompleteImageWrite passes them on. A
// finished transfer leaves XDIR at 3, and data or moves are ignored until TRXDIR is written again.
std::uint64_t GSLastTransferDraw = 0;

namespace {

// The result also covers the gap between two separate rectangles, so a merged record can span
// pixels that no transfer wrote.
GSVector4i unionRect(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Records a write of `kind` (0 host to local, 1 local to local): a write to
// the base the last entry of the same kind names extends that entry.
void recordTransfer(std::vector<GSTransferRecord>& list, GIFRegBITBLTBUF bitbltbuf,
                    const GSVector4i& rect, std::uint32_t kind) {
    if (!list.empty()) {
        GSTransferRecord& last = list.back();
        if (last.bitbltbuf.DBP == bitbltbuf.DBP && last.localMove == kind) {
            last.drawNumber = g_gs_draw_counter;
            // The comparison has to come before the union. Were last.rect grown first, a new
            // rectangle that contains the old one would equal the union and the join would go
            // unnoticed.
            last.joined = last.joined || !(last.rect == rect);
            last.rect = unionRect(last.rect, rect);
            last.flag = 0;
            return;
        }
    }
    GSTransferRecord r;
    r.bitbltbuf = bitbltbuf;
    r.drawNumber = g_gs_draw_counter;
    r.rect = rect;
    r.localMove = kind;
    r.flag = 0;
    list.push_back(r);
}

// s ÷ q scaled to texels, to the nearest integer with halves away from
// zero; what does not fit an i32 counts as its most negative value.
std::int32_t texelOf(float stq, float scale) {
    // Only the upper side is capped: 1.5 counts as 1, so a scale of 256 gives 256, while -0.25
    // gives -64. When q and s are both 0 the quotient is NaN, and std::min then keeps its first
    // argument, which also gives the full scale.
    const float v = std::round(std::min(1.0f, stq) * scale);
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(v);
}

} // namespace

// ---- Host to local ----

void GSState::WriteTRXDIR(std::uint64_t value) {
    // Bytes still buffered belong to the previous rectangle, so they must be written before
    // imageTransfer is refilled below.
    CompleteImageWrite();
    curEnv.TRXDIR.U64 = value;
    GSImageTransfer& t = imageTransfer;
    const GIFRegTRXPOS pos = curEnv.TRXPOS;
    const GIFRegTRXREG reg = curEnv.TRXREG;
    // The low two bits choose the direction: 0 is host to local, 1 local to host, 2 local to
    // local, and 3 starts nothing.
    switch (value & 3) {
    case 0:
    case 1: {
        const bool write = (value & 3) == 0;
        t.x = static_cast<std::int32_t>(write ? pos.DSAX : pos.SSAX);
        t.y = static_cast<std::int32_t>(write ? pos.DSAY : pos.SSAY);
        t.w = static_cast<std::int32_t>(reg.RRW);
        t.h = static_cast<std::int32_t>(reg.RRH);
        t.rect = {t.x, t.y, t.x + t.w, t.y + t.h};
        // A total of 0 marks the size as not yet worked out; the first call of WriteImageData
        // fills it in.
        t.start = t.end = t.total = 0;
        // Later pieces are written with these copies, so they keep the layout the transfer started
        // with even if the registers change in between.
        t.bitbltbuf = curEnv.BITBLTBUF;
        t.trxpos = pos;
        t.trxreg = reg;
        t.writing = write;
        if (!write) {
            // The host reads what local memory holds once every earlier
            // draw is done; a renderer keeping newer pixels elsewhere
            // writes them back first.
            for (int i = 0; i < slotCount; ++i) {
                if (indexLists[i].count != 0) {
                    Flush(GSFlushDownload);
                    break;
                }
            }
            PrepareLocalMemoryRead(t.bitbltbuf, t.rect, false);
        }
        break;
    }
    case 2:
        // Draws that use the source or the destination must run before Move changes memory, so the
        // check comes first.
        CheckTransferOverlap(true);
        Move();
        break;
    default:
        break;
    }
}

// Takes the next piece of an upload, of whatever size the packet has. Bytes past the end of the
// rectangle are dropped, and nothing is accepted once XDIR is 3.
void GSState::WriteImageData(const std::uint8_t* data, std::uint32_t bytes) {
    if (curEnv.TRXDIR.XDIR == 3) {
        return;
    }
    // Runs for every piece and not just the first, because it judges the draws pending at this
    // moment.
    CheckTransferOverlap(false);
    GSImageTransfer& t = imageTransfer;
    if (t.total == 0) {
        // The size in bytes, rounded up: 5 by 5 pixels of 4 bits are 100 bits and need 13 bytes.
        // The cap bounds t.end and with it the memcpy into transferBuffer below.
        const std::uint64_t bits =
            std::uint64_t{GSPsmTable[t.bitbltbuf.DPSM].transferBitsPerPixel} * t.trxreg.RRH *
            t.trxreg.RRW;
        t.total = static_cast<std::int32_t>(
            std::min<std::uint64_t>((bits + 7) / 8, kTransferBufferBytes));
    }
    // Worked out in 64 bits so that a large unsigned byte count cannot turn negative before the
    // minimum is taken. A rectangle without width or height has a total of 0 and ends here, before
    // anything is recorded.
    const std::int64_t n = std::min<std::int64_t>(bytes, std::int64_t{t.total} - t.end);
    if (n <= 0) {
        curEnv.TRXDIR.XDIR = 3;
        return;
    }
    const GSPsmInfo& f = GSPsmTable[t.bitbltbuf.DPSM];
    // t.end is 0 only for the first piece, so a transfer split over many packets is recorded once.
    if (t.end == 0) {
        GSLastTransferDraw = g_gs_draw_counter;
        recordTransfer(transfers, t.bitbltbuf, t.rect, 0);
        if (n >= t.total) {
            // The whole transfer is here: written straight from the packet.
            NotifyLocalMemoryWrite(t.bitbltbuf, t.rect);
            f.WriteImage(mem, t.x, t.y, data, t.total, t.bitbltbuf, t.trxpos, t.trxreg);
            // With start equal to end, a later CompleteImageWrite finds nothing left to write.
            t.start = t.end = t.total;
            ++g_gs_transfer_counter;
            curEnv.TRXDIR.XDIR = 3;
            return;
        }
    }
    std::memcpy(transferBuffer + t.end, data, static_cast<std::size_t>(n));
    t.end += static_cast<std::int32_t>(n);
    if (t.end >= t.total) {
        CompleteImageWrite();
    }
}

// Writes the bytes between t.start and t.end, which are received but not yet in local memory. It
// may be called at any time: with nothing buffered, or for a transfer towards the host, it returns
// without effect.
void GSState::CompleteImageWrite() {
    GSImageTransfer& t = imageTransfer;
    std::int32_t k = t.end - t.start;
    if (!t.writing || k <= 0) {
        return;
    }
    const GSPsmInfo& f = GSPsmTable[t.bitbltbuf.DPSM];
    if (t.end < t.total && f.transferBitsPerPixel == 24) {
        // The writer takes whole pixels: the one or two bytes of a pixel the
        // data has not finished stay buffered for the next piece.
        k -= k % 3;
        if (k == 0) {
            return;
        }
    }
    GSVector4i r = t.rect;
    if (t.end < t.total && GSUsesHardwareRenderer()) {
        // Only the rows the received bytes reach.
        const int bpp4 = std::max(1, f.transferBitsPerPixel / 4);
        const std::int64_t pixels = (2 * std::int64_t{k} + bpp4 - 1) / bpp4;
        const std::int64_t width = r.right - r.left;
        if (width > 0 && pixels < std::int64_t{r.bottom - r.top} * width) {
            const std::int64_t rows = (pixels + width - 1) / width;
            r.bottom = std::max(static_cast<int>(r.top + rows), static_cast<int>(f.blockSize[1]));
            if (!transfers.empty() && transfers.back().bitbltbuf.DBP == t.bitbltbuf.DBP) {
                transfers.back().rect = unionRect(transfers.back().rect, r);
            }
        }
    }
    NotifyLocalMemoryWrite(t.bitbltbuf, r);
    f.WriteImage(mem, t.x, t.y, transferBuffer + t.start, k, t.bitbltbuf, t.trxpos, t.trxreg);
    // Advances by what was written and not to t.end, so that the held-back bytes of a 24-bit pixel
    // start the next piece.
    t.start += k;
    ++g_gs_transfer_counter;
    if (t.start >= t.total) {
        curEnv.TRXDIR.XDIR = 3;
    }
}

// ---- Pending draws a transfer disturbs ----

void GSState::CheckTransferOverlap(bool localMove) {
    const GIFRegBITBLTBUF b = curEnv.BITBLTBUF;
    const GIFRegTRXPOS pos = curEnv.TRXPOS;
    const GIFRegTRXREG reg = curEnv.TRXREG;
    const auto w = static_cast<int>(reg.RRW);
    const auto h = static_cast<int>(reg.RRH);
    // Both rectangles are half-open: right and bottom are one past the last pixel.
    const GSVector4i d{static_cast<int>(pos.DSAX), static_cast<int>(pos.DSAY),
                       static_cast<int>(pos.DSAX) + w, static_cast<int>(pos.DSAY) + h};
    const GSVector4i s{static_cast<int>(pos.SSAX), static_cast<int>(pos.SSAY),
                       static_cast<int>(pos.SSAX) + w, static_cast<int>(pos.SSAY) + h};
    const auto dbp = static_cast<std::uint32_t>(b.DBP);
    const auto dbw = static_cast<std::uint32_t>(b.DBW);
    const auto dpsm = static_cast<std::uint32_t>(b.DPSM);
    const auto sbp = static_cast<std::uint32_t>(b.SBP);
    const auto sbw = static_cast<std::uint32_t>(b.SBW);
    const auto spsm = static_cast<std::uint32_t>(b.SPSM);
    auto touchesDest = [&](std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                           const GSVector4i& r) {
        return GSLocalMemory::BlockRangesOverlap(dbp, dbw, dpsm, d, bp, bw, psm, r);
    };
    auto touchesSource = [&](std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                             const GSVector4i& r) {
        return GSLocalMemory::BlockRangesOverlap(sbp, sbw, spsm, s, bp, bw, psm, r);
    };

    for (int i = 0; i < slotCount; ++i) {
        if (indexLists[i].count == 0) {
            continue;
        }
        // The slot being filled has its state in drawEnv, drawContext and drawRect; the other
        // slots have theirs saved in records.
        const bool current = i == curSlot;
        const GSDrawEnvRegs& e = current ? drawEnv : records[i].env;
        int ci = current ? drawContext : records[i].contextIndex;
        // A negative index means that no context was fixed, so the one named by PRIM applies.
        if (ci < 0) {
            ci = static_cast<int>(e.PRIM.CTXT);
        }
        const GSDrawContextRegs& x = e.CTXT[ci & 1];
        const GSVector4i g = current
                                 ? GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]}
                                 : GSVector4i{records[i].rect[0], records[i].rect[1],
                                              records[i].rect[2], records[i].rect[3]};
        std::uint32_t reason = 0;

        if (e.PRIM.TME) {
            const GIFRegTEX0 t0 = x.TEX0;
            const GIFRegCLAMP c = x.CLAMP;
            int r[4];
            auto axis = [&](std::uint32_t wm, std::uint32_t size, std::uint32_t lo,
                            std::uint32_t hi, int& a, int& z) {
                // The range of texels an axis can reach. Mode 2 clamps to lo through hi. Mode 3
                // keeps the bits of lo and sets those of hi, so a mask of 0x0F with 0x40 reaches
                // 0x40 to 0x4F. The other modes can reach the whole texture, 1 << size texels.
                if (wm == 2) {
                    a = static_cast<int>(lo);
                    z = static_cast<int>(hi);
                } else if (wm == 3) {
                    a = static_cast<int>(hi);
                    z = static_cast<int>(lo | hi);
                } else {
                    a = 0;
                    z = 1 << size;
                }
            };
            axis(static_cast<std::uint32_t>(c.WMS), static_cast<std::uint32_t>(t0.TW),
                 static_cast<std::uint32_t>(c.MINU), static_cast<std::uint32_t>(c.MAXU), r[0],
                 r[2]);
            axis(static_cast<std::uint32_t>(c.WMT), static_cast<std::uint32_t>(t0.TH),
                 static_cast<std::uint32_t>(c.MINV), static_cast<std::uint32_t>(c.MAXV), r[1],
                 r[3]);
            // FBW counts units of 64 pixels. With TBW 1 and a range of 256 texels, 64 is less than
            // 256, so the range is wider than the texture buffer and is narrowed to what the
            // vertices use.
            if (x.FRAME.FBW == 1 && static_cast<int>(t0.TBW) * 64 < r[2] - r[0]) {
                // A narrow target: only the texels the vertices name.
                int box[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
                const bool fst = activeEnv->PRIM.FST != 0;
                const GSKickVertex* vs = queues[i].vertices;
                const float sw = std::ldexp(1.0f, static_cast<int>(t0.TW));
                const float sh = std::ldexp(1.0f, static_cast<int>(t0.TH));
                for (std::uint32_t k = 0; k < indexLists[i].count; ++k) {
                    const GSKickVertex& v = vs[indexLists[i].indices[k]];
                    int u, vv;
                    if (fst) {
                        // These coordinates carry four fraction bits: 72 is 4.5 texels and becomes
                        // 4.
                        u = v.u >> 4;
                        vv = v.v >> 4;
                    } else {
                        u = texelOf(v.s / v.q, sw);
                        vv = texelOf(v.t / v.q, sh);
                    }
                    box[0] = std::min(box[0], u);
                    box[1] = std::min(box[1], vv);
                    box[2] = std::max(box[2], u);
                    box[3] = std::max(box[3], vv);
                }
                for (int k = 0; k < 4; ++k) {
                    // Clamps each side into the box, with k & 1 choosing the axis. A range of 0 to
                    // 256 with vertices from 10 to 40 becomes 10 to 40.
                    r[k] = std::min(box[2 + (k & 1)], std::max(box[k & 1], r[k]));
                }
            }
            const GSVector4i tr{r[0], r[1], r[2], r[3]};
            const auto tpsm = static_cast<std::uint32_t>(t0.PSM);
            // Only the destination matters for a texture: a move that merely reads the same texels
            // does not change what the draw samples.
            bool hit = touchesDest(static_cast<std::uint32_t>(t0.TBP0),
                                   static_cast<std::uint32_t>(t0.TBW), tpsm, tr);
            const auto mmin = static_cast<std::uint32_t>(x.TEX1.MMIN);
            const auto mxl = static_cast<int>(x.TEX1.MXL);
            // Filters 2 to 5 are the ones that read mipmaps, so only then can the smaller levels
            // be touched.
            if (!hit && mmin >= 2 && mmin <= 5 && mxl >= 1 && mxl <= 6) {
                for (int level = mxl; level >= 1 && !hit; --level) {
                    const std::uint64_t m = level <= 3 ? x.MIPTBP1.U64 : x.MIPTBP2.U64;
                    // Each register holds three levels of 20 bits: 14 for the base and 6 for the
                    // width. Level 5 is the second of MIPTBP2, at shift 20.
                    const int shift = 20 * ((level - 1) % 3);
                    const auto tbp = static_cast<std::uint32_t>((m >> shift) & 0x3FFF);
                    const auto tbw = static_cast<std::uint32_t>((m >> (shift + 14)) & 0x3F);
                    // Every level halves the rectangle, so a right edge of 256 is 64 at level 2.
                    const GSVector4i lr{tr.left >> level, tr.top >> level, tr.right >> level,
                                        tr.bottom >> level};
                    hit = touchesDest(tbp, tbw, tpsm, lr);
                }
            }
            if (hit) {
                reason = GSFlushUploadTexture;
            }
        }

        const GIFRegTEST test = x.TEST;
        // FBP counts pages of 32 blocks while DBP and SBP count blocks, so it is scaled before the
        // two are compared.
        const auto fbp = static_cast<std::uint32_t>(x.FRAME.FBP) * 32;
        const auto fbw = static_cast<std::uint32_t>(x.FRAME.FBW);
        if (reason == 0) {
            // The alpha test never passes and its failure action leaves the frame alone: 0 keeps
            // everything and 2 writes depth only.
            const bool alphaKills =
                test.ATE == 1 && test.ATST == 0 && (test.AFAIL == 0 || test.AFAIL == 2);
            // True when FBMSK protects every bit that the frame format stores.
            const bool masked = (GSPsmTable[x.FRAME.PSM].pixelMask &
                                 ~static_cast<std::uint32_t>(x.FRAME.FBMSK)) == 0;
            // A draw that cannot write the frame still reads it when the destination alpha test is
            // on, so DATE keeps the overlap test alive.
            if (!((alphaKills || masked) && test.DATE == 0)) {
                const auto fpsm = static_cast<std::uint32_t>(x.FRAME.PSM);
                // An equal base counts as a hit even when the two rectangles lie apart.
                bool hit = dbp == fbp || touchesDest(fbp, fbw, fpsm, g);
                if (localMove && !hit) {
                    hit = sbp == fbp || touchesSource(fbp, fbw, fpsm, g);
                }
                if (hit) {
                    reason = localMove ? GSFlushLocalToLocal : GSFlushUploadFrame;
                }
            }
        }
        if (reason == 0) {
            // Depth is out of play only if it is neither written nor read. Failure action 2 still
            // writes depth, so it does not count as unwritten here, and depth tests 0 (never) and
            // 1 (always) pass or fail without looking at the stored value.
            const bool noZ =
                ((test.ATE == 1 && test.ATST == 0 && test.AFAIL != 2) || x.ZBUF.ZMSK != 0) &&
                (test.ZTE == 0 || test.ZTST == 0 || test.ZTST == 1);
            if (!noZ) {
                const auto zbp = static_cast<std::uint32_t>(x.ZBUF.ZBP) * 32;
                const auto zpsm = static_cast<std::uint32_t>(x.ZBUF.PSM);
                // The depth buffer has no width register of its own and is laid out with the
                // frame's.
                bool hit = dbp == zbp || touchesDest(zbp, fbw, zpsm, g);
                if (localMove && !hit) {
                    hit = sbp == zbp || touchesSource(zbp, fbw, zpsm, g);
                }
                if (hit) {
                    reason = localMove ? GSFlushLocalToLocal : GSFlushUploadZ;
                }
            }
        }
        if (reason != 0) {
            Flush(reason);
        }
    }

    // Palette data may have been loaded from the blocks about to change. The end is rounded up to
    // the page boundary above the last block: 31 gives 32, and 32 gives 64.
    const std::uint32_t start = GSLocalMemory::RectStartBlock(dbp, dbw, dpsm, d);
    const std::uint32_t last = GSLocalMemory::RectLastBlock(dbp, dbw, dpsm, d);
    mem.clut().InvalidateRange(start, (last + 32) & ~31u, 0);
}

// ---- Local to local ----

namespace {

// The unit address of pixel x of a row.
inline std::uint32_t unitAt(const GSAddressTable&, const GSAddressTable::Row& r, int x) {
    return (r.row + static_cast<std::uint32_t>(r.column[static_cast<std::uint32_t>(x) & 2047])) ^
           r.pixelXor;
}

inline GSAddressTable::Row rowStart(const GSAddressTable& t, int y) {
    return t.RowAddress(0, y);
}

// The copy of one element. Unit addresses may pass the end of the 4 MiB by
// less than a quarter of it, where the mirrored mapping of local memory
// shows its start again, so they are used unmasked.
struct Copy32 {
    static void pixel(std::uint8_t* m, std::uint32_t s, std::uint32_t d) {
        std::memcpy(m + std::size_t{d} * 4, m + std::size_t{s} * 4, 4);
    }
};
// The top byte of the destination word is not part of a 24-bit pixel and must survive: 0x11223344
// copied over 0xAABBCCDD gives 0xAA223344.
struct Copy24 {
    static void pixel(std::uint8_t* m, std::uint32_t s, std::uint32_t d) {
        std::uint32_t a, b;
        std::memcpy(&a, m + std::size_t{s} * 4, 4);
        std::memcpy(&b, m + std::size_t{d} * 4, 4);
        b = (b & 0xFF000000u) | (a & 0x00FFFFFFu);
        std::memcpy(m + std::size_t{d} * 4, &b, 4);
    }
};
struct Copy16 {
    static void pixel(std::uint8_t* m, std::uint32_t s, std::uint32_t d) {
        std::memcpy(m + std::size_t{d} * 2, m + std::size_t{s} * 2, 2);
    }
};
struct Copy8 {
    static void pixel(std::uint8_t* m, std::uint32_t s, std::uint32_t d) { m[d] = m[s]; }
};
// Addresses count nibbles and odd ones are the high half of a byte: 5 is the high nibble of byte
// 2, 4 its low one. The neighbouring nibble is kept.
struct Copy4 {
    static void pixel(std::uint8_t* m, std::uint32_t s, std::uint32_t d) {
        const std::uint32_t v = (m[s >> 1] >> ((s & 1) * 4)) & 0xF;
        std::uint8_t& o = m[d >> 1];
        o = static_cast<std::uint8_t>((d & 1) ? (o & 0x0F) | (v << 4) : (o & 0xF0) | v);
    }
};

// One row from (sx, sy) to (dx, dy), `w` pixels stepping by `step`
// (+1 or −1) from the first or from the last.
template <class C>
void copyRow(std::uint8_t* m, const GSAddressTable& st, const GSAddressTable& dt, int sx, int sy,
             int dx, int dy, int w, int step) {
    const GSAddressTable::Row sr = rowStart(st, sy);
    const GSAddressTable::Row dr = rowStart(dt, dy);
    // For a backward row sx is the rightmost pixel, so the lowest column is found first: sx = 9
    // with w = 10 starts at 0. Both rows must lie within 0 to 2047 for the unmasked table access.
    const int sLo = step > 0 ? sx : sx - (w - 1);
    const int dLo = step > 0 ? dx : dx - (w - 1);
    if (sLo >= 0 && dLo >= 0 && sLo + w <= 2048 && dLo + w <= 2048) {
        // No column wraps: straight through both column tables.
        const std::int32_t* sc = sr.column + sx;
        const std::int32_t* dc = dr.column + dx;
        if (step > 0) {
            for (int j = 0; j < w; ++j) {
                C::pixel(m, (sr.row + static_cast<std::uint32_t>(sc[j])) ^ sr.pixelXor,
                         (dr.row + static_cast<std::uint32_t>(dc[j])) ^ dr.pixelXor);
            }
        } else {
            for (int j = 0; j < w; ++j) {
                C::pixel(m, (sr.row + static_cast<std::uint32_t>(sc[-j])) ^ sr.pixelXor,
                         (dr.row + static_cast<std::uint32_t>(dc[-j])) ^ dr.pixelXor);
            }
        }
        return;
    }
    for (int j = 0; j < w; ++j) {
        C::pixel(m, unitAt(st, sr, sx + j * step), unitAt(dt, dr, dx + j * step));
    }
}

// Serves the format pairs that none of the Copy types covers, such as 32 to 16 bits. Each pixel
// passes through the reader of the source format and the writer of the destination format.
void copyRowGeneric(GSLocalMemory& mem, const GSPsmInfo& sf, const GSPsmInfo& df,
                    const GSAddressTable& st, const GSAddressTable& dt, int sx, int sy, int dx,
                    int dy, int w, int step) {
    const GSAddressTable::Row sr = rowStart(st, sy);
    const GSAddressTable::Row dr = rowStart(dt, dy);
    for (int j = 0; j < w; ++j) {
        const std::uint32_t v = sf.ReadPixelAt(mem, unitAt(st, sr, sx + j * step));
        df.WritePixelAt(mem, unitAt(dt, dr, dx + j * step), v);
    }
}

// While set, Move skips the block copy. Relaxed access is enough because no other data is
// published through the flag.
std::atomic<bool> g_movesByPixel{false};

// Whether a same-format move may copy its block-aligned middle block by
// block: source and destination sit alike in their blocks, no row crosses
// column 2048, the two rectangles share no page, and no two destination
// pixels share an address (rows wider than the buffer reach the next page
// row; a rectangle over more pages than memory holds reaches its own start).
// The order of the copies then cannot change what is written.
bool blocksMoveWhole(const GSPsmInfo& f, std::uint32_t psm, std::uint32_t sbp, std::uint32_t sbw,
                     std::uint32_t dbp, std::uint32_t dbw, int sx, int sy, int dx, int dy, int w,
                     int h) {
    const int bw = static_cast<int>(f.blockMaskX) + 1;
    const int bh = static_cast<int>(f.blockMaskY) + 1;
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    // The XOR leaves the low bits at 0 only if both positions are equally far into their blocks: 3
    // and 11 match for a block width of 8, 3 and 12 do not.
    if (((sx ^ dx) & (bw - 1)) != 0 || ((sy ^ dy) & (bh - 1)) != 0 || sx + w > 2048 ||
        dx + w > 2048 || sy + h > 2048 || dy + h > 2048 || dbw == 0 || sbw == 0) {
        return false;
    }
    // The division rounds down: a buffer width of 1 with pages of 128 pixels gives 0 pages, and
    // the next test then refuses the move.
    const std::int64_t pagesPerRow = dbw * 64 / static_cast<std::uint32_t>(pw);
    if (dx + w > pagesPerRow * pw) {
        return false;
    }
    // Local memory holds 512 pages of 8 KiB. Rows 0 to 447 with pages 32 high and 10 pages per row
    // take 14 * 10 = 140, which is allowed.
    const std::int64_t pages = (std::int64_t{(dy + h - 1) / ph} - dy / ph + 1) * pagesPerRow;
    if (pages > 512) {
        return false;
    }
    const GSVector4i s{sx, sy, sx + w, sy + h};
    const GSVector4i d{dx, dy, dx + w, dy + h};
    return !GSLocalMemory::BlockRangesOverlap(sbp, sbw, psm, s, dbp, dbw, psm, d);
}

// A move that blocksMoveWhole allows: the middle's blocks by memcpy, the
// rows above and below it and its left and right edges pixel by pixel.
template <class C>
void moveWholeBlocks(std::uint8_t* m, const GSPsmInfo& f, const GSAddressTable& st,
                     const GSAddressTable& dt, std::uint32_t sbp, std::uint32_t sbw,
                     std::uint32_t dbp, std::uint32_t dbw, int sx, int sy, int dx, int dy, int w,
                     int h) {
    const int bw = static_cast<int>(f.blockMaskX) + 1;
    const int bh = static_cast<int>(f.blockMaskY) + 1;
    // The left edge is rounded up and the right one down to whole blocks: dx = 5 and w = 20 with
    // 8-pixel blocks give 8 to 24, leaving pixels 5 to 7 and 24 for copyRow.
    const int xa = (dx + bw - 1) & ~(bw - 1);
    const int xb = (dx + w) & ~(bw - 1);
    int ya = (dy + bh - 1) & ~(bh - 1);
    int yb = (dy + h) & ~(bh - 1);
    // No whole block fits inside, so every row is sent through the pixel copy and the block loop
    // below does not run.
    if (xa >= xb || ya >= yb) {
        ya = yb = dy + h;
    }
    for (int y = dy; y < dy + h; ++y) {
        const int srcY = y - dy + sy;
        if (y < ya || y >= yb) {
            copyRow<C>(m, st, dt, sx, srcY, dx, y, w, 1);
            continue;
        }
        if (xa > dx) {
            copyRow<C>(m, st, dt, sx, srcY, dx, y, xa - dx, 1);
        }
        if (dx + w > xb) {
            copyRow<C>(m, st, dt, sx + (xb - dx), srcY, xb, y, dx + w - xb, 1);
        }
    }
    for (int by = ya; by < yb; by += bh) {
        for (int bx = xa; bx < xb; bx += bw) {
            // The mask wraps at 16384 blocks of 256 bytes, the full 4 MiB. The source position is
            // a block corner too, because blocksMoveWhole accepts only equal offsets.
            const std::uint32_t d = f.BlockIndex(bx, by, dbp, dbw) & 0x3FFF;
            const std::uint32_t s = f.BlockIndex(bx - dx + sx, by - dy + sy, sbp, sbw) & 0x3FFF;
            std::memcpy(m + std::size_t{d} * 256, m + std::size_t{s} * 256, 256);
        }
    }
}

// The row order of every loop; `row` copies one row of w pixels from
// (sx, sy) to (dx, dy) with the column step it is given.
template <class RowFn> void runMove(const GSMoveJob& j, const GSPsmInfo& df, RowFn&& row) {
    int sx = j.sx, sy = j.sy, dx = j.dx, dy = j.dy;
    int rowStep = j.rowStep;
    const int pw = static_cast<int>(df.pageSize[0]);
    const int ph = static_cast<int>(df.pageSize[1]);
    if (j.columnStep == 1 && j.overlap && j.sbp == j.dbp) {
        // True when the destination starts lower but still in the source's page row. With pages 32
        // high, sy = 40 lies in rows 32 to 63, so dy = 50 qualifies and dy = 70 does not.
        const bool belowInPageRow = sy < dy && dy < (sy & ~(ph - 1)) + ph;
        const bool rightInPageColumn = sx < dx && dx < (sx & ~(pw - 1)) + pw;
        if (belowInPageRow || rightInPageColumn) {
            // An order that never overwrites a source pixel before it is read.
            if (belowInPageRow && rowStep == 1) {
                rowStep = -1;
                sy += j.h - 1;
                dy += j.h - 1;
            }
            for (int k = 0; k < j.h; ++k) {
                if (rightInPageColumn) {
                    // Begins at the last pixel and goes left, so that the pixels to the right are
                    // read before the copy reaches them.
                    row(sx + j.w - 1, sy + k * rowStep, dx + j.w - 1, dy + k * rowStep, -1);
                } else {
                    row(sx, sy + k * rowStep, dx, dy + k * rowStep, 1);
                }
            }
            return;
        }
    }
    for (int k = 0; k < j.h; ++k) {
        row(sx, sy, dx, dy, j.columnStep);
        sy += rowStep;
        dy += rowStep;
    }
}

} // namespace

// Read at each Move, so a change applies from the next move on.
void GSSetMovesByPixelForTest(bool byPixel) {
    g_movesByPixel.store(byPixel, std::memory_order_relaxed);
}

// Runs the whole local-to-local transfer from the current registers. Callers must have dealt with
// overlapping pending draws first, as WriteTRXDIR does.
void GSState::Move() {
    ++g_gs_transfer_counter;
    if (curEnv.TRXDIR.XDIR == 3) {
        return;
    }
    const GIFRegBITBLTBUF b = curEnv.BITBLTBUF;
    const GIFRegTRXPOS pos = curEnv.TRXPOS;
    const auto w = static_cast<int>(curEnv.TRXREG.RRW);
    const auto h = static_cast<int>(curEnv.TRXREG.RRH);
    int sx = static_cast<int>(pos.SSAX);
    int sy = static_cast<int>(pos.SSAY);
    int dx = static_cast<int>(pos.DSAX);
    int dy = static_cast<int>(pos.DSAY);
    const GSVector4i srcRect{sx, sy, sx + w, sy + h};
    const GSVector4i dstRect{dx, dy, dx + w, dy + h};
    // The source must be up to date in local memory before any of it is copied, so this comes
    // ahead of the copy loops.
    PrepareLocalMemoryRead(b, srcRect, false);
    NotifyLocalMemoryWrite(b, dstRect);

    GSMoveJob j;
    j.state = this;
    j.sbp = static_cast<std::uint32_t>(b.SBP);
    j.dbp = static_cast<std::uint32_t>(b.DBP);
    j.w = w;
    j.h = h;
    // The comparisons are strict, so rectangles that only share an edge do not overlap.
    j.overlap = j.sbp == j.dbp &&
                std::min(srcRect.right, dstRect.right) > std::max(srcRect.left, dstRect.left) &&
                std::min(srcRect.bottom, dstRect.bottom) > std::max(srcRect.top, dstRect.top);
    // A backward direction is followed unless the rectangles overlap with the destination at or
    // left of the source, where running backward would overwrite pixels not yet read. For sx = 0,
    // dx = 4 and w = 8 the copy starts at 7 and 11 and steps by -1.
    if (pos.DIRX && (!j.overlap || sx < dx)) {
        j.columnStep = -1;
        sx += w - 1;
        dx += w - 1;
    }
    // The same rule for rows: overlapping moves go bottom up only when the destination lies lower.
    if (pos.DIRY && (!j.overlap || sy < dy)) {
        j.rowStep = -1;
        sy += h - 1;
        dy += h - 1;
    }
    j.sx = sx;
    j.sy = sy;
    j.dx = dx;
    j.dy = dy;

    GSLastTransferDraw = g_gs_draw_counter;
    recordTransfer(transfers, b, dstRect, 1);

    const auto spsm = static_cast<std::uint32_t>(b.SPSM);
    const auto dpsm = static_cast<std::uint32_t>(b.DPSM);
    const GSPsmInfo& sf = GSPsmTable[spsm];
    const GSPsmInfo& df = GSPsmTable[dpsm];
    const GSAddressTable st = sf.Bind(j.sbp, static_cast<std::uint32_t>(b.SBW), spsm);
    const GSAddressTable dt = df.Bind(j.dbp, static_cast<std::uint32_t>(b.DBW), dpsm);
    std::uint8_t* m = mem.data();
    const auto sbits = sf.transferBitsPerPixel;
    // Whole words, halfwords, bytes or nibbles: the formats that own every
    // bit of their units.
    const bool ownsUnits = sbits == 32 || sbits == 16 || spsm == 0x13 || spsm == 0x14;
    const auto sbw = static_cast<std::uint32_t>(b.SBW);
    const auto dbw = static_cast<std::uint32_t>(b.DBW);
    // sx, sy, dx and dy may by now point at the far corner, while the block copy needs the top
    // left ones, so they are read again.
    const int ssx = static_cast<int>(pos.SSAX);
    const int ssy = static_cast<int>(pos.SSAY);
    const int sdx = static_cast<int>(pos.DSAX);
    const int sdy = static_cast<int>(pos.DSAY);
    // The direction bits play no part on this path, since the accepted rectangles have no memory
    // in common.
    if (w > 0 && h > 0 && spsm == dpsm && ownsUnits &&
        !g_movesByPixel.load(std::memory_order_relaxed) &&
        blocksMoveWhole(sf, spsm, j.sbp, sbw, j.dbp, dbw, ssx, ssy, sdx, sdy, w, h)) {
        if (sbits == 32) {
            moveWholeBlocks<Copy32>(m, sf, st, dt, j.sbp, sbw, j.dbp, dbw, ssx, ssy, sdx, sdy, w,
                                    h);
        } else if (sbits == 16) {
            moveWholeBlocks<Copy16>(m, sf, st, dt, j.sbp, sbw, j.dbp, dbw, ssx, ssy, sdx, sdy, w,
                                    h);
        } else if (spsm == 0x13) {
            moveWholeBlocks<Copy8>(m, sf, st, dt, j.sbp, sbw, j.dbp, dbw, ssx, ssy, sdx, sdy, w, h);
        } else {
            moveWholeBlocks<Copy4>(m, sf, st, dt, j.sbp, sbw, j.dbp, dbw, ssx, ssy, sdx, sdy, w, h);
        }
        curEnv.TRXDIR.XDIR = 3;
        return;
    }
    if (w > 0 && h > 0) {
        // The argument serves only to name the copy type; the row callback then goes through
        // runMove for the ordering.
        auto loop = [&]<class C>(C) {
            runMove(j, df, [&](int a, int bb, int c, int d, int step) {
                copyRow<C>(m, st, dt, a, bb, c, d, w, step);
            });
        };
        // Formats of equal width can share a copy loop even if they arrange their pixels
        // differently, because each side is addressed through its own table.
        const bool sameWidth = sbits == df.transferBitsPerPixel;
        if (sameWidth && sbits == 32) {
            loop(Copy32{});
        } else if (sameWidth && sbits == 24) {
            loop(Copy24{});
        } else if (sameWidth && sbits == 16) {
            loop(Copy16{});
        } else if (spsm == 0x13 && dpsm == 0x13) {
            loop(Copy8{});
        } else if (spsm == 0x14 && dpsm == 0x14) {
            loop(Copy4{});
        } else {
            runMove(j, df, [&](int a, int bb, int c, int d, int step) {
                copyRowGeneric(mem, sf, df, st, dt, a, bb, c, d, w, step);
            });
        }
    }
    // Marks the move as done, also when the rectangle was empty, so that image data arriving now
    // is ignored.
    curEnv.TRXDIR.XDIR = 3;
}

} // namespace OrvexGs
