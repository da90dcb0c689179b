/*
 * Holds the logic behind the GS drawing registers and the dirty areas of render targets. The
 * register part resets state, derives scissor bounds, fits the texture size to the coordinates a
 * draw uses, and writes everything out as text. The environment owns two contexts and resets both,
 * but its text dump leaves them out, so each context is dumped by its own call. The dirty-area
 * part converts rectangles between pixel formats through their block sizes, rounds them outward to
 * whole blocks and clamps them to the target.
 */
#include "orvex/GS/GSDrawingContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "orvex/GS/GSPsm.h"

namespace OrvexGs {

// Clears the registers but not scissorRect, scissorBox or offsetPair; those keep old values until
// ComputeScissor runs.
void GSDrawContextRegs::Reset() {
    XYOFFSET = {};
    TEX0 = {};
    TEX1 = {};
    CLAMP = {};
    MIPTBP1 = {};
    MIPTBP2 = {};
    SCISSOR = {};
    ALPHA = {};
    TEST = {};
    FBA = {};
    FRAME = {};
    ZBUF = {};
}

// Has to run again after SCISSOR or XYOFFSET changes, since the results are stored copies.
void GSDrawContextRegs::ComputeScissor() {
    // Signed, because the box below goes negative when a lower bound is 0.
    const auto x0 = static_cast<std::int32_t>(SCISSOR.SCAX0);
    const auto x1 = static_cast<std::int32_t>(SCISSOR.SCAX1);
    const auto y0 = static_cast<std::int32_t>(SCISSOR.SCAY0);
    const auto y1 = static_cast<std::int32_t>(SCISSOR.SCAY1);
    scissorRect[0] = x0;
    scissorRect[1] = y0;
    // SCAX1 and SCAY1 are inclusive, while this rectangle excludes its right and bottom edges: 0
    // to 639 becomes 0 to 640.
    scissorRect[2] = x1 + 1;
    scissorRect[3] = y1 + 1;
    // In sixteenths of a pixel, widened by half a pixel on each side: 0 to 639 becomes -8 to
    // 10232.
    scissorBox[0] = x0 * 16 - 8;
    scissorBox[1] = y0 * 16 - 8;
    scissorBox[2] = x1 * 16 + 8;
    scissorBox[3] = y1 * 16 + 8;
    // Repeated as x, y, x, y so the pairs line up with the minimum and maximum corners of
    // scissorBox.
    offsetPair[0] = offsetPair[2] = static_cast<std::uint32_t>(XYOFFSET.OFX);
    offsetPair[1] = offsetPair[3] = static_cast<std::uint32_t>(XYOFFSET.OFY);
}

namespace {

// Returns the highest texel coordinate the draw can reach on one axis under the given wrap mode.
// FitTextureSize compares it with power-of-two sizes.
int extent(int size, int wrap, int minCoord, int maxCoord, int regionMin, int regionMax) {
    // The last texel of the texture, 255 for size 8. Sizes above 10 give 0.
    const int m = size <= 10 ? (1 << size) - 1 : 0;
    switch (wrap) {
    case 1:
        return std::min(maxCoord, m);
    case 0:
        // Under repeat, a negative coordinate wraps to the far end, so the whole texture may be
        // read. For size 8, coordinates 0 to 100 give 100, but -1 to 100 give 255.
        return minCoord >= 0 ? std::min(maxCoord, m) : m;
    case 2:
        return std::min(std::max(maxCoord, regionMin), regionMax);
    default: {
        // In region repeat, regionMin is a bit mask and regionMax holds bits that are set in every
        // coordinate. For size 8, a mask of 31, fixed bits of 64 and a highest coordinate of 10
        // give 10 | 64 = 74.
        int k = m & regionMin;
        if (minCoord >= 0) {
            k = std::min(k, maxCoord);
        }
        return k | regionMax;
    }
    }
}

} // namespace

GIFRegTEX0 GSDrawContextRegs::LimitTextureSize(GIFRegTEX0 tex0) {
    // TW and TH are base-2 logarithms, so 10 means 1024 texels. The argument is a copy, and the
    // caller's register stays as it was.
    tex0.TW = std::min<std::uint64_t>(tex0.TW, 10);
    tex0.TH = std::min<std::uint64_t>(tex0.TH, 10);
    return tex0;
}

// Expects st as minimum s, minimum t, maximum s, maximum t, in texels. It returns a changed copy
// of TEX0 and leaves the context alone. With mipmapping, the declared size is kept apart from the
// cap.
GIFRegTEX0 GSDrawContextRegs::FitTextureSize(const float st[4], bool linear, bool mipmap) const {
    if (mipmap) {
        return LimitTextureSize(TEX0);
    }
    int tw = static_cast<int>(TEX0.TW);
    int th = static_cast<int>(TEX0.TH);
    float sMin = st[0], tMin = st[1], sMax = st[2], tMax = st[3];
    // Linear filtering also reads neighbouring texels, so the range grows by half a texel on each
    // side before being rounded outward.
    if (linear) {
        sMin -= 0.5f;
        tMin -= 0.5f;
        sMax += 0.5f;
        tMax += 0.5f;
    }
    const int uMin = static_cast<int>(std::floor(sMin));
    const int vMin = static_cast<int>(std::floor(tMin));
    const int uMax = static_cast<int>(std::ceil(sMax));
    const int vMax = static_cast<int>(std::ceil(tMax));
    const int u = extent(tw, static_cast<int>(CLAMP.WMS), uMin, uMax, static_cast<int>(CLAMP.MINU),
                         static_cast<int>(CLAMP.MAXU));
    const int v = extent(th, static_cast<int>(CLAMP.WMT), vMin, vMax, static_cast<int>(CLAMP.MINV),
                         static_cast<int>(CLAMP.MAXV));
    // Only large textures shrink, from 2^19 texels up. Each step halves an axis while the half
    // still reaches the needed coordinate: TW 10 with u = 200 goes to 9, then 8, and stops because
    // 128 is too small. No axis is shrunk below 8 texels.
    if (tw + th >= 19) {
        while (tw > 3 && (1 << (tw - 1)) >= u) {
            --tw;
        }
        while (th > 3 && (1 << (th - 1)) >= v) {
            --th;
        }
    }
    // The region modes can address texels beyond the declared size, so the size grows to cover
    // them: TW 6 with u = 200 becomes 8. Growth stops at 1024.
    if (CLAMP.WMS >= 2) {
        while (tw < 10 && (1 << tw) < u) {
            ++tw;
        }
    }
    if (CLAMP.WMT >= 2) {
        while (th < 10 && (1 << th) < v) {
            ++th;
        }
    }
    GIFRegTEX0 out = TEX0;
    out.TW = tw > 10 ? 0 : static_cast<std::uint64_t>(tw);
    out.TH = th > 10 ? 0 : static_cast<std::uint64_t>(th);
    return out;
}

void GSDrawEnvRegs::Reset() {
    PRIM = {};
    PRMODECONT = {};
    TEXCLUT = {};
    SCANMSK = {};
    TEXA = {};
    FOGCOL = {};
    DIMX = {};
    DTHE = {};
    COLCLAMP = {};
    PABE = {};
    BITBLTBUF = {};
    TRXDIR = {};
    TRXPOS = {};
    TRXREG = {};
    CTXT[0].Reset();
    CTXT[1].Reset();
}

namespace {

// Register fields are 64-bit, while %u and %x read an unsigned int from the variable arguments;
// passing the field directly would be undefined behaviour.
unsigned u(std::uint64_t v) {
    return static_cast<unsigned>(v);
}

const char* blendOperand(unsigned v) {
    static const char* const kNames[] = {"Cs", "Cd", "0", "As"};
    return v < 4 ? kNames[v] : "";
}

const char* blendFactor(unsigned v) {
    // C = 3 has no name on the GS.
    static const char* const kNames[] = {"As", "Ad", "Af", "RESERVED"};
    return v < 4 ? kNames[v] : "";
}

} // namespace

void GSDrawEnvRegs::DumpText(const char* path) const {
    // Opens for writing and discards earlier contents, whereas the context dump appends. For one
    // combined file, this call has to come first. If the file cannot be opened, nothing is written
    // or reported.
    std::FILE* f = std::fopen(path, "wt");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f,
                 "PRIM:\n    PRIM: %u # %s\n    IIP: %u\n    TME: %u\n    FGE: %u\n    ABE: %u\n   "
                 " AA1: %u\n    FST: %u\n    CTXT: %u\n    FIX: %u\n\n",
                 u(PRIM.PRIM), GSPrimName(u(PRIM.PRIM)), u(PRIM.IIP), u(PRIM.TME), u(PRIM.FGE),
                 u(PRIM.ABE), u(PRIM.AA1), u(PRIM.FST), u(PRIM.CTXT), u(PRIM.FIX));
    std::fprintf(f, "PRMODECONT:\n    AC: %u # %s\n\n", u(PRMODECONT.AC),
                 GSPrmodeContName(u(PRMODECONT.AC)));
    std::fprintf(f, "TEXCLUT:\n    CBW: %u\n    COU: %u\n    COV: %u\n\n", u(TEXCLUT.CBW),
                 u(TEXCLUT.COU), u(TEXCLUT.COV));
    std::fprintf(f, "SCANMSK:\n    MSK: %u # %s\n\n", u(SCANMSK.MSK),
                 GSScanMaskName(u(SCANMSK.MSK)));
    std::fprintf(f, "TEXA:\n    AEM: %u\n    TA0: %u\n    TA1: %u\n\n", u(TEXA.AEM), u(TEXA.TA0),
                 u(TEXA.TA1));
    std::fprintf(f, "FOGCOL:\n    FCG: %u\n    FCB: %u\n    FCR: %u\n\n", u(FOGCOL.FCG),
                 u(FOGCOL.FCB), u(FOGCOL.FCR));
    const auto dm = [&](int r, int c) {
        // Each matrix entry is a 3-bit signed number in its own 4-bit slot, with 16 bits per row.
        // Row 1, column 2 starts at bit 24, and a raw 5 becomes 5 - 8 = -3.
        const int v = static_cast<int>((DIMX.U64 >> (16 * r + 4 * c)) & 7);
        return v >= 4 ? v - 8 : v;
    };
    std::fprintf(f,
                 "DIMX:\n    DM22: %d\n    DM23: %d\n    DM31: %d\n    DM02: %d\n    DM21: %d\n    "
                 "DM12: %d\n    DM03: %d\n    DM01: %d\n    DM33: %d\n    DM30: %d\n    DM11: %d\n "
                 "   DM10: %d\n    DM20: %d\n    DM32: %d\n    DM00: %d\n    DM13: %d\n\n",
                 dm(2, 2), dm(2, 3), dm(3, 1), dm(0, 2), dm(2, 1), dm(1, 2), dm(0, 3), dm(0, 1),
                 dm(3, 3), dm(3, 0), dm(1, 1), dm(1, 0), dm(2, 0), dm(3, 2), dm(0, 0), dm(1, 3));
    std::fprintf(f, "DTHE:\n    DTHE: %u\n\n", u(DTHE.DTHE));
    std::fprintf(f, "COLCLAMP:\n    CLAMP: %u\n\n", u(COLCLAMP.CLAMP));
    std::fprintf(f, "PABE:\n    PABE: %u\n\n", u(PABE.PABE));
    std::fprintf(f,
                 "BITBLTBUF:\n    SBW: %u\n    SBP: 0x%x\n    SPSM: %u # %s\n    DBW: %u\n    "
                 "DPSM: %u # %s\n    DBP: 0x%x\n\n",
                 u(BITBLTBUF.SBW), u(BITBLTBUF.SBP), u(BITBLTBUF.SPSM),
                 GSPsmName(u(BITBLTBUF.SPSM)), u(BITBLTBUF.DBW), u(BITBLTBUF.DPSM),
                 GSPsmName(u(BITBLTBUF.DPSM)), u(BITBLTBUF.DBP));
    std::fprintf(f, "TRXDIR:\n    XDIR: %u\n\n", u(TRXDIR.XDIR));
    std::fprintf(f,
                 "TRXPOS:\n    DIRY: %u\n    SSAY: %u\n    SSAX: %u\n    DIRX: %u\n    DSAX: %u\n  "
                 "  DSAY: %u\n\n",
                 u(TRXPOS.DIRY), u(TRXPOS.SSAY), u(TRXPOS.SSAX), u(TRXPOS.DIRX), u(TRXPOS.DSAX),
                 u(TRXPOS.DSAY));
    std::fprintf(f, "TRXREG:\n    RRH: %u\n    RRW: %u\n\n", u(TRXREG.RRH), u(TRXREG.RRW));
    std::fclose(f);
}

void GSDrawContextRegs::DumpText(const char* path) const {
    std::FILE* f = std::fopen(path, "at");
    if (f == nullptr) {
        return;
    }
    // The offsets are stored in sixteenths of a pixel: 32768 prints as 2048.0000.
    std::fprintf(f, "XYOFFSET:\n    OFX: %.4f\n    OFY: %.4f\n\n",
                 static_cast<double>(XYOFFSET.OFX) / 16.0,
                 static_cast<double>(XYOFFSET.OFY) / 16.0);
    std::fprintf(f,
                 "MIPTBP1:\n    TBP1: 0x%x\n    TBW1: %u\n    TBP2: 0x%x\n    TBW2: %u\n    TBP3: "
                 "0x%x\n    TBW3: %u\n\n",
                 u(MIPTBP1.TBP1), u(MIPTBP1.TBW1), u(MIPTBP1.TBP2), u(MIPTBP1.TBW2),
                 u(MIPTBP1.TBP3), u(MIPTBP1.TBW3));
    std::fprintf(f,
                 "MIPTBP2:\n    TBP4: 0x%x\n    TBW4: %u\n    TBP5: 0x%x\n    TBW5: %u\n    TBP6: "
                 "0x%x\n    TBW6: %u\n\n",
                 u(MIPTBP2.TBP4), u(MIPTBP2.TBW4), u(MIPTBP2.TBP5), u(MIPTBP2.TBW5),
                 u(MIPTBP2.TBP6), u(MIPTBP2.TBW6));
    std::fprintf(f,
                 "TEX0:\n    TBP0: 0x%x\n    TBW: %u\n    PSM: 0x%x # %s\n    TW: %u\n    TH: %u\n "
                 "   TCC: %u # %s\n    TFX: %u # %s\n    CBP: 0x%x\n    CPSM: 0x%x # %s\n    CSM: "
                 "%u\n    CSA: %u\n    CLD: %u\n\n",
                 u(TEX0.TBP0), u(TEX0.TBW), u(TEX0.PSM), GSPsmName(u(TEX0.PSM)), u(TEX0.TW),
                 u(TEX0.TH), u(TEX0.TCC), GSTccName(u(TEX0.TCC)), u(TEX0.TFX),
                 GSTfxName(u(TEX0.TFX)), u(TEX0.CBP), u(TEX0.CPSM), GSPsmName(u(TEX0.CPSM)),
                 u(TEX0.CSM), u(TEX0.CSA), u(TEX0.CLD));
    std::fprintf(f,
                 "TEX1:\n    LCM: %u # %s\n    MXL: %u\n    MMAG: %u # %s\n    MMIN: %u # %s\n    "
                 "MTBA: %u\n    L: %u\n    K: %.4f\n\n",
                 u(TEX1.LCM), GSLcmName(u(TEX1.LCM)), u(TEX1.MXL), u(TEX1.MMAG),
                 GSFilterName(u(TEX1.MMAG)), u(TEX1.MMIN), GSMinFilterName(u(TEX1.MMIN)),
                 u(TEX1.MTBA), u(TEX1.L),
                 static_cast<double>(static_cast<std::int64_t>(TEX1.K)) / 16.0);
    std::fprintf(f,
                 "CLAMP:\n    WMS: %u # %s\n    WMT: %u # %s\n    MINU: %u\n    MAXU: %u\n    "
                 "MINV: %u\n    MAXV: %u\n\n",
                 u(CLAMP.WMS), GSWrapModeName(u(CLAMP.WMS)), u(CLAMP.WMT),
                 GSWrapModeName(u(CLAMP.WMT)), u(CLAMP.MINU), u(CLAMP.MAXU), u(CLAMP.MINV),
                 u(CLAMP.MAXV));
    std::fprintf(f, "SCISSOR:\n    SCAX0: %u\n    SCAX1: %u\n    SCAY0: %u\n    SCAY1: %u\n\n",
                 u(SCISSOR.SCAX0), u(SCISSOR.SCAX1), u(SCISSOR.SCAY0), u(SCISSOR.SCAY1));
    std::fprintf(f, "ALPHA:\n    A: %u\n    B: %u\n    C: %u\n    D: %u\n    FIX: %u\n", u(ALPHA.A),
                 u(ALPHA.B), u(ALPHA.C), u(ALPHA.D), u(ALPHA.FIX));
    // Spells out the blend equation. A = 0, B = 1, C = 0, D = 1 prints (Cs - Cd) * As + Cd.
    std::fprintf(f, "    # => (%s - %s) * %s + %s\n\n", blendOperand(u(ALPHA.A)),
                 blendOperand(u(ALPHA.B)), blendFactor(u(ALPHA.C)), blendOperand(u(ALPHA.D)));
    std::fprintf(f,
                 "TEST:\n    ATE: %u\n    ATST: %u # %s\n    AREF: %u\n    AFAIL: %u # %s\n    "
                 "DATE: %u\n    DATM: %u # %s\n    ZTE: %u\n    ZTST: %u # %s\n\n",
                 u(TEST.ATE), u(TEST.ATST), GSTestFuncName(u(TEST.ATST)), u(TEST.AREF),
                 u(TEST.AFAIL), GSAfailName(u(TEST.AFAIL)), u(TEST.DATE), u(TEST.DATM),
                 GSDatmName(u(TEST.DATM)), u(TEST.ZTE), u(TEST.ZTST),
                 GSDepthTestName(u(TEST.ZTST)));
    std::fprintf(f, "FBA:\n    FBA: %u\n\n", u(FBA.FBA));
    // FBP is printed already multiplied by 32, so a register value of 0x46 shows as 0x8c0. ZBP
    // below is treated the same way.
    std::fprintf(
        f, "FRAME:\n    FBP: 0x%x # (*32)\n    FBW: %u\n    PSM: 0x%x # %s\n    FBMSK: 0x%x\n\n",
        u(FRAME.FBP) * 32, u(FRAME.FBW), u(FRAME.PSM), GSPsmName(u(FRAME.PSM)), u(FRAME.FBMSK));
    std::fprintf(f, "ZBUF:\n    ZBP: 0x%x # (*32)\n    PSM: 0x%x # %s\n    ZMSK: %u\n\n",
                 u(ZBUF.ZBP) * 32, u(ZBUF.PSM), GSPsmName(u(ZBUF.PSM)), u(ZBUF.ZMSK));
    std::fclose(f);
}

// ---- Dirty areas.

namespace {

// Rescales a rectangle by the ratio of the two formats' block sizes, so that it covers the same
// blocks in the target format.
GSVector4i convert(const GSDirtyArea& a, std::uint32_t target) {
    if (a.psm == target) {
        return a.rect;
    }
    const GSPsmInfo& from = GSPsmTable[a.psm & 63];
    const GSPsmInfo& to = GSPsmTable[target & 63];
    const int aw = static_cast<int>(from.blockSize[0]);
    const int ah = static_cast<int>(from.blockSize[1]);
    const int tw = static_cast<int>(to.blockSize[0]);
    const int th = static_cast<int>(to.blockSize[1]);
    // Multiplies before dividing, because the ratio alone could truncate to 0. From a block height
    // of 32 to one of 64, a top of 10 becomes 64 * 10 / 32 = 20.
    return {tw * a.rect.left / aw, th * a.rect.top / ah, tw * a.rect.right / aw,
            th * a.rect.bottom / ah};
}

GSVector4i toBlocks(GSVector4i r, std::uint32_t psm) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    const int bw = static_cast<int>(f.blockSize[0]);
    const int bh = static_cast<int>(f.blockSize[1]);
    // Integer division truncates toward zero, so negative values need their own branch to round
    // down: with a unit of 64, -1 gives -64. Rounding up reuses it with the signs flipped, and 70
    // gives 128.
    auto down = [](int v, int unit) {
        return v >= 0 ? v / unit * unit : -((-v + unit - 1) / unit) * unit;
    };
    auto up = [&](int v, int unit) { return -down(-v, unit); };
    return {down(r.left, bw), down(r.top, bh), up(r.right, bw), up(r.bottom, bh)};
}

} // namespace

GSVector4i GSDirtyArea::ScaledRect(GIFRegTEX0 target, bool align) const {
    GSVector4i r = convert(*this, static_cast<std::uint32_t>(target.PSM));
    if (align) {
        // Rounds to blocks of the area's own format, although the rectangle is already in target
        // coordinates. ScaledRectClamped adds the rounding for the target format.
        r = toBlocks(r, psm);
    }
    return r;
}

// Combines the channels of all areas, giving 0 for an empty list.
std::uint32_t GSDirtyAreaList::ChannelMask() const {
    std::uint32_t mask = 0;
    for (const GSDirtyArea& a : areas) {
        mask |= a.channels;
    }
    return mask;
}

GSVector4i GSDirtyAreaList::ScaledRectClamped(std::size_t index, GIFRegTEX0 target,
                                              const GSVector4i& clamp, bool align) const {
    // The index is not checked, so it must be below the number of areas.
    GSVector4i r = areas[index].ScaledRect(target, align);
    if (align) {
        r = toBlocks(r, static_cast<std::uint32_t>(target.PSM));
    }
    // Clamping comes after rounding, so an edge may end off a block boundary but not outside
    // clamp. An area wholly outside collapses to no width: 700 to 800 within 0 to 640 becomes 640
    // to 640. std::clamp requires left <= right and top <= bottom in clamp.
    r.left = std::clamp(r.left, clamp.left, clamp.right);
    r.right = std::clamp(r.right, clamp.left, clamp.right);
    r.top = std::clamp(r.top, clamp.top, clamp.bottom);
    r.bottom = std::clamp(r.bottom, clamp.top, clamp.bottom);
    return r;
}

GSVector4i GSDirtyAreaList::TotalRect(GIFRegTEX0 target, const GSVector2i& size) const {
    // Without this return, the INT_MAX seeds below would be clamped to size and give a rectangle
    // whose left lies beyond its right.
    if (areas.empty()) {
        return {0, 0, 0, 0};
    }
    GSVector4i u{INT_MAX, INT_MAX, 0, 0};
    for (const GSDirtyArea& a : areas) {
        // Each area is rounded in its own format before joining the union, since the list may mix
        // formats. The union is then rounded once more for the target.
        const GSVector4i r = toBlocks(convert(a, static_cast<std::uint32_t>(target.PSM)), a.psm);
        u.left = std::min(u.left, r.left);
        u.top = std::min(u.top, r.top);
        u.right = std::max(u.right, r.right);
        u.bottom = std::max(u.bottom, r.bottom);
    }
    u = toBlocks(u, static_cast<std::uint32_t>(target.PSM));
    u.left = std::clamp(u.left, 0, size.x);
    u.right = std::clamp(u.right, 0, size.x);
    u.top = std::clamp(u.top, 0, size.y);
    u.bottom = std::clamp(u.bottom, 0, size.y);
    return u;
}

} // namespace OrvexGs
