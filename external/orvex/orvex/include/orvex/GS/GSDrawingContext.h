#pragma once

// The drawing environment: the shared drawing registers and the two drawing
// contexts with what each derives from its registers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRegs.h"

namespace OrvexGs {

struct alignas(32) GSDrawContextRegs {
    GIFRegXYOFFSET XYOFFSET;
    GIFRegTEX0 TEX0;
    GIFRegTEX1 TEX1;
    GIFRegCLAMP CLAMP;
    GIFRegMIPTBP1 MIPTBP1;
    GIFRegMIPTBP2 MIPTBP2;
    GIFRegSCISSOR SCISSOR;
    GIFRegALPHA ALPHA;
    GIFRegTEST TEST;
    GIFRegFBA FBA;
    GIFRegFRAME FRAME;
    GIFRegZBUF ZBUF;

    std::int32_t scissorRect[4] = {};
    std::int32_t scissorBox[4] = {};
    std::uint32_t offsetPair[4] = {};
    GSAddressTable frameTable;
    GSAddressTable zTable;
    const GSFrameZAddressTable* frameZTable = nullptr;

    void Reset();
    void ComputeScissor();
    // TEX0 with TW and TH fitted to the coordinates a draw uses (st: minimum
    // s, minimum t, maximum s, maximum t in texels); a mipmapped draw keeps
    // the register's size, limited as LimitTextureSize does.
    GIFRegTEX0 FitTextureSize(const float st[4], bool linear, bool mipmap) const;
    // tex0 with TW and TH above 10 lowered to 10: the GS has no texture
    // larger than 1024 texels a side, and the register's 4 bits would
    // otherwise ask a texel buffer of up to 32768 x 32768.
    static GIFRegTEX0 LimitTextureSize(GIFRegTEX0 tex0);
    void DumpText(const char* path) const;
};

struct GSDrawEnvRegs {
    GIFRegPRIM PRIM;
    GIFRegPRMODECONT PRMODECONT;
    GIFRegTEXCLUT TEXCLUT;
    GIFRegSCANMSK SCANMSK;
    GIFRegTEXA TEXA;
    GIFRegFOGCOL FOGCOL;
    GIFRegDIMX DIMX;
    GIFRegDTHE DTHE;
    GIFRegCOLCLAMP COLCLAMP;
    GIFRegPABE PABE;
    GIFRegBITBLTBUF BITBLTBUF;
    GIFRegTRXDIR TRXDIR;
    GIFRegTRXPOS TRXPOS;
    GIFRegTRXREG TRXREG;
    GSDrawContextRegs CTXT[2];

    void Reset();
    void DumpText(const char* path) const;
};

static_assert(sizeof(GSDrawContextRegs) == 320);
static_assert(sizeof(GSDrawEnvRegs) == 768);

// Areas of local memory written in one format that a cached surface must
// refresh, and their conversions into another format's coordinates.
struct GSDirtyArea {
    GSVector4i rect;
    std::uint32_t psm = 0;
    std::uint32_t bw = 0;
    std::uint32_t channels = 0;
    std::uint32_t wideTransfer = 0;

    GSDirtyArea(const GSVector4i& r, std::uint32_t p, std::uint32_t w, std::uint32_t c, bool wide)
        : rect(r), psm(p), bw(w), channels(c), wideTransfer(wide ? 1 : 0) {}

    // The target PSM comes as a TEX0-shaped word (bits 20-25).
    GSVector4i ScaledRect(GIFRegTEX0 target, bool align) const;
};

struct GSDirtyAreaList {
    std::vector<GSDirtyArea> areas;

    std::uint32_t ChannelMask() const;
    GSVector4i ScaledRectClamped(std::size_t index, GIFRegTEX0 target, const GSVector4i& clamp,
                                 bool align) const;
    GSVector4i TotalRect(GIFRegTEX0 target, const GSVector2i& size) const;
};

} // namespace OrvexGs
