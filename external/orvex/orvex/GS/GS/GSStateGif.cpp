// The GIF paths into the GS state and the register handlers they call.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "GSStateInternal.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

namespace {

// ---- Dirty bits ----

inline void setDirty(GSState& s, std::uint32_t bit, std::uint64_t now, std::uint64_t drawn,
                     std::uint64_t mask) {
    // A difference outside the mask does not count. Equality clears the bit again, so a register
    // that is changed and then set back to the pending draw's value no longer counts as changed.
    if (((now ^ drawn) & mask) != 0) {
        s.dirtyRegs |= bit;
    } else {
        s.dirtyRegs &= ~bit;
    }
}

// Context registers count only for the context the pending draw uses.
inline void setDirtyContext(GSState& s, int c, std::uint32_t bit, std::uint64_t now,
                            std::uint64_t drawn, std::uint64_t mask) {
    // The context comes from drawEnv, the registers the pending draw was started with, not from
    // the newest PRIM. Handlers store the value in curEnv either way.
    if (static_cast<int>(s.drawEnv.PRIM.CTXT) == c) {
        setDirty(s, bit, now, drawn, mask);
    }
}

bool isDepthPsm(std::uint32_t psm) {
    // Both bits 4 and 5 must be set: 0x30, 0x31, 0x32 and 0x3A pass, while 0x1B and 0x2C do not.
    return (psm & 0x30) == 0x30;
}

// ---- Register handlers (64-bit form) ----

struct Regs {
    // Fills table slots that have no register behind them, so dispatch can call through the table
    // without a null test.
    static void Empty(GSState&, const std::uint64_t*) {}

    static void PRIM(GSState& s, const std::uint64_t* v) { s.WritePRIM(*v); }

    static void RGBAQ(GSState& s, const std::uint64_t* v) {
        const std::uint64_t x = *v;
        std::uint32_t q = static_cast<std::uint32_t>(x >> 32);
        // A Q of zero becomes 1.0, as texture coordinates are later divided by Q.
        if (q == 0) {
            q = 0x3F800000u;
        }
        // A magnitude above the pattern of infinity is a NaN; it is replaced by the largest finite
        // float. Infinity itself passes unchanged.
        if ((q & 0x7FFFFFFFu) > 0x7F800000u) {
            q = 0x7F7FFFFFu;
        }
        // The front half of the vertex being built holds S, T, colour and Q. It is read first so
        // that S and T survive the write of the other two lanes.
        const __m128i f = _mm_load_si128(vertexHalf(s, 0));
        setFront(s, lane(f, 0), lane(f, 1), static_cast<std::uint32_t>(x), q);
    }

    static void ST(GSState& s, const std::uint64_t* v) {
        // The counterpart of RGBAQ: S and T are replaced, and lanes 2 and 3 keep the colour and Q
        // already set.
        const __m128i f = _mm_load_si128(vertexHalf(s, 0));
        setFront(s, static_cast<std::uint32_t>(*v), static_cast<std::uint32_t>(*v >> 32),
                 lane(f, 2), lane(f, 3));
    }

    static void UV(GSState& s, const std::uint64_t* v) {
        const __m128i b = _mm_load_si128(vertexHalf(s, 1));
        // The mask keeps 14 bits each of U and V. The other lanes, among them fog in lane 3, are
        // written back as they were.
        setBack(s, lane(b, 0), lane(b, 1), static_cast<std::uint32_t>(*v & 0x3FFF3FFF), lane(b, 3));
    }

    static void FOG(GSState& s, const std::uint64_t* v) {
        const __m128i b = _mm_load_si128(vertexHalf(s, 1));
        // Fog is the top byte of the 64-bit form; the packed form has it elsewhere.
        setBack(s, lane(b, 0), lane(b, 1), lane(b, 2), static_cast<std::uint32_t>(*v >> 56));
    }

    template <int C> static void TEX0(GSState& s, const std::uint64_t* v) {
        GIFRegTEX0 t(*v);
        GSDrawContextRegs& x = s.curEnv.CTXT[C];
        const std::uint32_t bpp = GSPsmTable[t.PSM].bitsPerPixel;
        const auto tw = static_cast<std::uint32_t>(t.TW);
        // With MTBA set, the addresses of mip levels 1 to 3 are derived from the base texture.
        // This applies to widths of 32 up to 1024 texels, or up to 512 from 32 bits per pixel on,
        // and not to depth formats.
        if (x.TEX1.MTBA && tw >= 5 && tw <= (bpp < 32 ? 10u : 9u) &&
            !isDepthPsm(static_cast<std::uint32_t>(t.PSM))) {
            const std::uint32_t w = 1u << tw;
            // Size in 256-byte blocks, with the width used for both sides. For 256 texels at 32
            // bits: 8 × 256 × 256 / 512 = 1024 blocks. The next levels take 256 and 64, so they
            // start 1024, 1280 and 1344 blocks after TBP0.
            const std::uint32_t size0 = (bpp / 4) * w * w / 512;
            const std::uint32_t width0 = std::max(w / 64, 1u);
            // Each level halves the buffer width but never goes below 1: a 256-texel texture has
            // width 4, then 2, 1 and 1.
            const std::uint32_t tbw1 = std::max(width0 / 2, 1u);
            const std::uint32_t tbw2 = std::max(tbw1 / 2, 1u);
            const std::uint32_t tbw3 = std::max(tbw2 / 2, 1u);
            const std::uint32_t tbp1 = static_cast<std::uint32_t>(t.TBP0) + size0;
            // Small textures would round down to zero blocks and two levels would share an
            // address, hence the minimum of one block.
            const std::uint32_t size1 = std::max(size0 / 4, 1u);
            const std::uint32_t tbp2 = tbp1 + size1;
            const std::uint32_t size2 = std::max(size1 / 4, 1u);
            const std::uint32_t tbp3 = tbp2 + size2;
            GIFRegMIPTBP1& m = x.MIPTBP1;
            // Block addresses wrap at 14 bits, and widths are cut to their 6-bit fields.
            m.TBP1 = tbp1 & 0x3FFF;
            m.TBW1 = tbw1 & 0x3F;
            m.TBP2 = tbp2 & 0x3FFF;
            m.TBW2 = tbw2 & 0x3F;
            m.TBP3 = tbp3 & 0x3FFF;
            m.TBW3 = tbw3 & 0x3F;
            // MIPTBP1 changes here without a write to its own register, so its dirty bit has to be
            // settled here too.
            setDirtyContext(s, C, GSDirtyMIPTBP1, m.U64, s.drawEnv.CTXT[C].MIPTBP1.U64,
                            0x0FFFFFFFFFFFFFFFull);
        }
        s.ApplyTEX0(C, t);
    }

    template <int C> static void TEX2(GSState& s, const std::uint64_t* v) {
        // TEX2 replaces only part of TEX0: the pixel format in bits 20 to 25 and the palette
        // fields from bit 37 up. Address, width, size and texture function stay as they are in the
        // current register.
        constexpr std::uint64_t kTaken = (0x3Full << 20) | (~0ull << 37);
        const std::uint64_t t = (s.curEnv.CTXT[C].TEX0.U64 & ~kTaken) | (*v & kTaken);
        s.ApplyTEX0(C, GIFRegTEX0(t));
    }

    template <int C> static void CLAMP(GSState& s, const std::uint64_t* v) {
        // The full value is stored, but only the low 44 bits decide whether the register counts as
        // changed.
        s.curEnv.CTXT[C].CLAMP.U64 = *v;
        setDirtyContext(s, C, GSDirtyCLAMP, *v, s.drawEnv.CTXT[C].CLAMP.U64, 0xFFFFFFFFFFFull);
    }

    template <int C> static void TEX1(GSState& s, const std::uint64_t* v) {
        s.curEnv.CTXT[C].TEX1.U64 = *v;
        setDirtyContext(s, C, GSDirtyTEX1, *v, s.drawEnv.CTXT[C].TEX1.U64, 0xFFF001803FDull);
    }

    template <int C> static void XYOFFSET(GSState& s, const std::uint64_t* v) {
        // Unused bits are dropped before the comparison, so garbage in them cannot trigger a new
        // scissor computation.
        const std::uint64_t x = *v & 0xFFFF0000FFFFull;
        setDirtyContext(s, C, GSDirtyXYOFFSET, x, s.drawEnv.CTXT[C].XYOFFSET.U64,
                        0xFFFF0000FFFFull);
        GSDrawContextRegs& c = s.curEnv.CTXT[C];
        // The derived scissor depends on the offset, so it is recomputed after the new value is
        // stored, and the active context is refreshed from the result.
        if (c.XYOFFSET.U64 != x) {
            c.XYOFFSET.U64 = x;
            c.ComputeScissor();
            s.RefreshActiveContext();
        }
    }

    static void PRMODECONT(GSState& s, const std::uint64_t* v) {
        s.curEnv.PRMODECONT.U64 = (s.curEnv.PRMODECONT.U64 & ~1ull) | (*v & 1);
    }

    static void PRMODE(GSState& s, const std::uint64_t* v) {
        // While AC is set the drawing attributes come from PRIM, so the whole write is ignored.
        if (s.curEnv.PRMODECONT.AC) {
            return;
        }
        const std::uint64_t p = s.curEnv.PRIM.U64;
        // The low three bits, the primitive type, belong to PRIM and are kept. As the type cannot
        // change here, the kick handlers need not be selected again.
        s.curEnv.PRIM.U64 = (*v & ~7ull) | (p & 7);
        setDirty(s, GSDirtyPRIM, s.curEnv.PRIM.U64, s.drawEnv.PRIM.U64, 0x7FF);
        s.RefreshActiveContext();
    }

    // No dirty bit is kept for TEXCLUT: ApplyTEX0 reads it when a palette load is decided and
    // carried out.
    static void TEXCLUT(GSState& s, const std::uint64_t* v) { s.curEnv.TEXCLUT.U64 = *v; }

    static void SCANMSK(GSState& s, const std::uint64_t* v) {
        s.curEnv.SCANMSK.U64 = *v;
        // Bit 1 is set for the values 2 and 3, the two modes that mask every other line.
        if (*v & 2) {
            s.scanMaskFrames = 2;
        }
        setDirty(s, GSDirtySCANMSK, *v, s.drawEnv.SCANMSK.U64, 0x3);
    }

    template <int C> static void MIPTBP1(GSState& s, const std::uint64_t* v) {
        s.curEnv.CTXT[C].MIPTBP1.U64 = *v;
        setDirtyContext(s, C, GSDirtyMIPTBP1, *v, s.drawEnv.CTXT[C].MIPTBP1.U64,
                        0x0FFFFFFFFFFFFFFFull);
    }

    template <int C> static void MIPTBP2(GSState& s, const std::uint64_t* v) {
        s.curEnv.CTXT[C].MIPTBP2.U64 = *v;
        setDirtyContext(s, C, GSDirtyMIPTBP2, *v, s.drawEnv.CTXT[C].MIPTBP2.U64,
                        0x0FFFFFFFFFFFFFFFull);
    }

    static void TEXA(GSState& s, const std::uint64_t* v) {
        s.curEnv.TEXA.U64 = *v;
        // The mask covers TA0 in bits 0 to 7, AEM in bit 15 and TA1 in bits 32 to 39.
        setDirty(s, GSDirtyTEXA, *v, s.drawEnv.TEXA.U64, 0xFF000080FFull);
    }

    static void FOGCOL(GSState& s, const std::uint64_t* v) {
        s.curEnv.FOGCOL.U64 = *v;
        setDirty(s, GSDirtyFOGCOL, *v, s.drawEnv.FOGCOL.U64, 0xFFFFFF);
    }

    static void TEXFLUSH(GSState& s, const std::uint64_t*) {
        // The flush is noted only while TEX0 still matches the pending draw. ApplyTEX0 takes the
        // note back when the texture base moves.
        if ((s.dirtyRegs & GSDirtyTEX0) == 0) {
            s.texFlushSeen = true;
        }
    }

    template <int C> static void SCISSOR(GSState& s, const std::uint64_t* v) {
        setDirtyContext(s, C, GSDirtySCISSOR, *v, s.drawEnv.CTXT[C].SCISSOR.U64,
                        0x07FF07FF07FF07FFull);
        GSDrawContextRegs& c = s.curEnv.CTXT[C];
        // Two comparisons with different partners: the dirty bit looks at the pending draw's
        // value, while the derived scissor depends on the last value written.
        if (c.SCISSOR.U64 != *v) {
            c.SCISSOR.U64 = *v;
            c.ComputeScissor();
            s.RefreshActiveContext();
        }
    }

    template <int C> static void ALPHA(GSState& s, const std::uint64_t* v) {
        std::uint64_t a = *v;
        // Bits 0 to 7 hold four 2-bit selectors. The reserved value 3 becomes 2 by clearing its
        // low bit, so 0xFF turns into 0xAA, and both spellings compare as equal in the dirty test.
        for (int i = 0; i < 4; ++i) {
            if (((a >> (2 * i)) & 3) == 3) {
                a &= ~(1ull << (2 * i));
            }
        }
        s.curEnv.CTXT[C].ALPHA.U64 = a;
        setDirtyContext(s, C, GSDirtyALPHA, a, s.drawEnv.CTXT[C].ALPHA.U64, 0xFF000000FFull);
    }

    static void DIMX(GSState& s, const std::uint64_t* v) {
        s.curEnv.DIMX.U64 = *v;
        // DIMX holds sixteen 4-bit entries of which three bits are used, so the top bit of each is
        // left out.
        setDirty(s, GSDirtyDIMX, *v, s.drawEnv.DIMX.U64, 0x7777777777777777ull);
    }

    static void DTHE(GSState& s, const std::uint64_t* v) {
        s.curEnv.DTHE.U64 = *v;
        setDirty(s, GSDirtyDTHE, *v, s.drawEnv.DTHE.U64, 1);
    }

    static void COLCLAMP(GSState& s, const std::uint64_t* v) {
        s.curEnv.COLCLAMP.U64 = *v;
        setDirty(s, GSDirtyCOLCLAMP, *v, s.drawEnv.COLCLAMP.U64, 1);
    }

    template <int C> static void TEST(GSState& s, const std::uint64_t* v) {
        s.curEnv.CTXT[C].TEST.U64 = *v;
        setDirtyContext(s, C, GSDirtyTEST, *v, s.drawEnv.CTXT[C].TEST.U64, 0x7FFFF);
    }

    static void PABE(GSState& s, const std::uint64_t* v) {
        s.curEnv.PABE.U64 = *v;
        setDirty(s, GSDirtyPABE, *v, s.drawEnv.PABE.U64, 1);
    }

    template <int C> static void FBA(GSState& s, const std::uint64_t* v) {
        s.curEnv.CTXT[C].FBA.U64 = *v;
        setDirtyContext(s, C, GSDirtyFBA, *v, s.drawEnv.CTXT[C].FBA.U64, 1);
    }

    template <int C> static void FRAME(GSState& s, const std::uint64_t* v) {
        GSDrawContextRegs& x = s.curEnv.CTXT[C];
        GIFRegFRAME f(*v);
        // The buffer width is capped at 32, that is 2048 pixels, before anything is derived from
        // it.
        f.FBW = std::min<std::uint64_t>(f.FBW, 32);
        // Frame and Z formats are kept in matching families: a depth format in FRAME strips the
        // 0x30 bits from the Z format, any other sets them. The ZBUF handler applies the same
        // rule, so the order of the two writes does not matter.
        if (isDepthPsm(static_cast<std::uint32_t>(f.PSM))) {
            x.ZBUF.PSM = x.ZBUF.PSM & 0x0F;
        } else {
            x.ZBUF.PSM = x.ZBUF.PSM | 0x30;
        }
        // Only base, width and format affect the address tables; a change of FBMSK alone needs no
        // new binding.
        const bool moved = ((f.U64 ^ x.FRAME.U64) & 0x3F3F01FFull) != 0;
        // The new frame has to be in place before bindFrameZ, which gets the context and not the
        // new value.
        x.FRAME = f;
        if (moved) {
            bindFrameZ(s, x);
        }
        // These formats occupy only the top byte of a 32-bit pixel. They are turned into a 32-bit
        // frame whose FBMSK protects the other bits: 0x1B leaves bits 24 to 31 writable, 0x24 bits
        // 24 to 27 and 0x2C bits 28 to 31.
        switch (f.PSM) {
        case 0x1B:
            x.FRAME.PSM = 0;
            x.FRAME.FBMSK = 0x00FFFFFF;
            break;
        case 0x24:
            x.FRAME.PSM = 0;
            x.FRAME.FBMSK = 0xF0FFFFFF;
            break;
        case 0x2C:
            x.FRAME.PSM = 0;
            x.FRAME.FBMSK = 0x0FFFFFFF;
            break;
        default:
            break;
        }
        // Runs after the rewrite, so the comparison sees the format and mask the draw will really
        // use.
        setDirtyContext(s, C, GSDirtyFRAME, x.FRAME.U64, s.drawEnv.CTXT[C].FRAME.U64,
                        0xFFFFFFFF3F3F01FFull);
    }

    template <int C> static void ZBUF(GSState& s, const std::uint64_t* v) {
        GSDrawContextRegs& x = s.curEnv.CTXT[C];
        GIFRegZBUF z(*v);
        if (isDepthPsm(static_cast<std::uint32_t>(x.FRAME.PSM))) {
            z.PSM = z.PSM & 0x0F;
        } else {
            z.PSM = z.PSM | 0x30;
        }
        // Covers base and format. The Z write mask in bit 32 is left out because it does not move
        // any address, though it does count for the dirty bit below.
        const bool moved = ((z.U64 ^ x.ZBUF.U64) & 0x3F0001FFull) != 0;
        x.ZBUF = z;
        if (moved) {
            const auto zpsm = static_cast<std::uint32_t>(z.PSM);
            // ZBP counts pages of 32 blocks, so ZBP = 2 means block 64. ZBUF has no width of its
            // own and borrows the one in FRAME.
            x.zTable = GSPsmTable[zpsm].Bind(static_cast<std::uint32_t>(z.ZBP) * 32,
                                             static_cast<std::uint32_t>(x.FRAME.FBW), zpsm);
            // The combined table depends on both registers, so it is fetched only after the new
            // ZBUF is stored.
            x.frameZTable = s.mem.GetFrameZAddressTable(x.FRAME, x.ZBUF);
        }
        setDirtyContext(s, C, GSDirtyZBUF, z.U64, s.drawEnv.CTXT[C].ZBUF.U64, 0x10F0001FFull);
    }

    // A transfer register that changes ends what the open transfer has
    // buffered under the old value.
    static void BITBLTBUF(GSState& s, const std::uint64_t* v) {
        // Writing the same value again leaves the open transfer running.
        if (*v != s.curEnv.BITBLTBUF.U64) {
            s.CompleteImageWrite();
        }
        s.curEnv.BITBLTBUF.U64 = *v;
    }
    static void TRXPOS(GSState& s, const std::uint64_t* v) {
        if (*v != s.curEnv.TRXPOS.U64) {
            s.CompleteImageWrite();
        }
        s.curEnv.TRXPOS.U64 = *v;
    }
    static void TRXREG(GSState& s, const std::uint64_t* v) {
        if (*v != s.curEnv.TRXREG.U64) {
            s.CompleteImageWrite();
        }
        s.curEnv.TRXREG.U64 = *v;
    }

    static void TRXDIR(GSState& s, const std::uint64_t* v) { s.WriteTRXDIR(*v); }

    static void HWREG(GSState& s, const std::uint64_t* v);
};

// ---- Packed forms ----

struct Packed {
    static void Empty(GSState&, const std::uint8_t*) {}
    static void PRIM(GSState& s, const std::uint8_t* q) { s.WritePRIM(load64(q)); }
    static void RGBAQ(GSState& s, const std::uint8_t* q) { packedRGBAQ(s, q); }
    static void ST(GSState& s, const std::uint8_t* q) { packedST(s, q); }
    static void UV(GSState& s, const std::uint8_t* q) {
        const __m128i b = _mm_load_si128(vertexHalf(s, 1));
        // U comes from the first word and V from the second; they are joined into the layout of
        // the 64-bit form. U = 16 and V = 32 give 0x00200010.
        setBack(s, lane(b, 0), lane(b, 1), (load32(q) & 0x3FFF) | (load32(q + 4) & 0x3FFF) << 16,
                lane(b, 3));
    }
    static void FOG(GSState& s, const std::uint8_t* q) {
        const __m128i b = _mm_load_si128(vertexHalf(s, 1));
        // In the packed form fog sits at bits 4 to 11 of the last word.
        setBack(s, lane(b, 0), lane(b, 1), lane(b, 2), (load32(q + 12) >> 4) & 0xFF);
    }
    // For registers whose packed form is simply the 64-bit value in the low half of the quadword.
    // The handler is a template argument, so each instance calls its target directly.
    template <GSRegHandler H> static void Forward(GSState& s, const std::uint8_t* q) {
        const std::uint64_t v = load64(q);
        H(s, &v);
    }
    static void AD(GSState& s, const std::uint8_t* q) {
        const std::uint64_t v = load64(q);
        // The value is in the low half and the register number in byte 8. The mask limits the
        // index to 0 to 127, and numbers without a register reach Empty.
        s.regHandlers[q[8] & 0x7F](s, &v);
    }
};

} // namespace

void Regs::HWREG(GSState& s, const std::uint64_t* v) {
    // Only direction 0, host to local, takes image data; otherwise the eight bytes are dropped.
    if (s.curEnv.TRXDIR.XDIR == 0) {
        std::uint8_t b[8];
        std::memcpy(b, v, 8);
        s.WriteImageData(b, 8);
    }
}

// ---- Tables ----

void GSState::ResetHandlers() {
    // The whole table is filled first, so ids that are not assigned below do nothing when a tag
    // names them.
    for (GSPackedRegHandler& h : packedHandlers) {
        h = &Packed::Empty;
    }
    packedHandlers[0x0] = &Packed::PRIM;
    packedHandlers[0x1] = &Packed::RGBAQ;
    packedHandlers[0x2] = &Packed::ST;
    packedHandlers[0x3] = &Packed::UV;
    packedHandlers[0x6] = &Packed::Forward<&Regs::TEX0<0>>;
    packedHandlers[0x7] = &Packed::Forward<&Regs::TEX0<1>>;
    packedHandlers[0x8] = &Packed::Forward<&Regs::CLAMP<0>>;
    packedHandlers[0x9] = &Packed::Forward<&Regs::CLAMP<1>>;
    packedHandlers[0xA] = &Packed::FOG;
    packedHandlers[0xE] = &Packed::AD;
    packedHandlers[0xF] = &Packed::Empty;

    // The hardware renderer goes by a level and the software one by a switch. The settings are
    // read at this point, so a later change shows no effect until the handlers are installed
    // again.
    const bool autoFlush =
        GSUsesHardwareRenderer() ? GSConfig.OverlapFlushLevel != 0 : GSConfig.OverlapFlushSoftware;
    if (autoFlush) {
        InstallKickHandlersSet1();
    } else {
        InstallKickHandlersSet2();
    }

    for (GSRegHandler& h : regHandlers) {
        h = &Regs::Empty;
    }
    regHandlers[0x00] = &Regs::PRIM;
    regHandlers[0x01] = &Regs::RGBAQ;
    regHandlers[0x02] = &Regs::ST;
    regHandlers[0x03] = &Regs::UV;
    regHandlers[0x06] = &Regs::TEX0<0>;
    regHandlers[0x07] = &Regs::TEX0<1>;
    regHandlers[0x08] = &Regs::CLAMP<0>;
    regHandlers[0x09] = &Regs::CLAMP<1>;
    regHandlers[0x0A] = &Regs::FOG;
    // Register 0x11 acts as a second address of RGBAQ.
    regHandlers[0x11] = &Regs::RGBAQ;
    regHandlers[0x14] = &Regs::TEX1<0>;
    regHandlers[0x15] = &Regs::TEX1<1>;
    regHandlers[0x16] = &Regs::TEX2<0>;
    regHandlers[0x17] = &Regs::TEX2<1>;
    regHandlers[0x18] = &Regs::XYOFFSET<0>;
    regHandlers[0x19] = &Regs::XYOFFSET<1>;
    regHandlers[0x1A] = &Regs::PRMODECONT;
    regHandlers[0x1B] = &Regs::PRMODE;
    regHandlers[0x1C] = &Regs::TEXCLUT;
    regHandlers[0x22] = &Regs::SCANMSK;
    regHandlers[0x34] = &Regs::MIPTBP1<0>;
    regHandlers[0x35] = &Regs::MIPTBP1<1>;
    regHandlers[0x36] = &Regs::MIPTBP2<0>;
    regHandlers[0x37] = &Regs::MIPTBP2<1>;
    regHandlers[0x3B] = &Regs::TEXA;
    regHandlers[0x3D] = &Regs::FOGCOL;
    regHandlers[0x3F] = &Regs::TEXFLUSH;
    regHandlers[0x40] = &Regs::SCISSOR<0>;
    regHandlers[0x41] = &Regs::SCISSOR<1>;
    regHandlers[0x42] = &Regs::ALPHA<0>;
    regHandlers[0x43] = &Regs::ALPHA<1>;
    regHandlers[0x44] = &Regs::DIMX;
    regHandlers[0x45] = &Regs::DTHE;
    regHandlers[0x46] = &Regs::COLCLAMP;
    regHandlers[0x47] = &Regs::TEST<0>;
    regHandlers[0x48] = &Regs::TEST<1>;
    regHandlers[0x49] = &Regs::PABE;
    regHandlers[0x4A] = &Regs::FBA<0>;
    regHandlers[0x4B] = &Regs::FBA<1>;
    regHandlers[0x4C] = &Regs::FRAME<0>;
    regHandlers[0x4D] = &Regs::FRAME<1>;
    regHandlers[0x4E] = &Regs::ZBUF<0>;
    regHandlers[0x4F] = &Regs::ZBUF<1>;
    regHandlers[0x50] = &Regs::BITBLTBUF;
    regHandlers[0x51] = &Regs::TRXPOS;
    regHandlers[0x52] = &Regs::TRXREG;
    regHandlers[0x53] = &Regs::TRXDIR;
    regHandlers[0x54] = &Regs::HWREG;

    // Has to come last: it fills the vertex kick slots from the sets installed above, and the
    // loops before would overwrite them with Empty.
    SelectKickHandlers();
}

// The kick handlers are chosen once per primitive type, so no vertex has to test the type. This
// must run again whenever the type changes, as WritePRIM does.
void GSState::SelectKickHandlers() {
    const auto p = static_cast<int>(activeEnv->PRIM.PRIM & 7);
    packedHandlers[0x4] = kickPackedHandlers[p][0];
    packedHandlers[0xC] = kickPackedHandlers[p][1];
    packedHandlers[0x5] = kickPackedHandlers[p][2];
    packedHandlers[0xD] = kickPackedHandlers[p][3];
    regHandlers[0x04] = kickRegHandlers[p][0];
    regHandlers[0x0C] = kickRegHandlers[p][1];
    regHandlers[0x05] = kickRegHandlers[p][2];
    regHandlers[0x0D] = kickRegHandlers[p][3];
    stqRgbaXyzf2Handler = stqRgbaXyzf2Handlers[p];
    stqRgbaXyz2Handler = stqRgbaXyz2Handlers[p];
}

void GSState::WritePRIM(std::uint64_t value) {
    if (curEnv.PRMODECONT.AC) {
        // With AC set, PRIM supplies type and attributes. Otherwise only the three type bits are
        // taken and the attributes stay as PRMODE set them.
        curEnv.PRIM.U64 = (curEnv.PRIM.U64 & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
        RefreshActiveContext();
    } else {
        curEnv.PRIM.U64 = (curEnv.PRIM.U64 & ~7ull) | (value & 7);
    }
    setDirty(*this, GSDirtyPRIM, curEnv.PRIM.U64, drawEnv.PRIM.U64, 0x7FF);
    SelectKickHandlers();
    GSVertexQueue& q = *curQueue;
    // With no indices waiting, nothing refers to the queued vertices, so filling can start again
    // at the front.
    if (curIndexList->count == 0) {
        q.next = 0;
    }
    // A PRIM write begins a new primitive: head and tail both return to next, which discards
    // vertices queued beyond it that did not complete one.
    q.tail = q.next;
    q.head = q.tail;
}

void GSState::ApplyTEX0(int c, GIFRegTEX0 v) {
    GSClut& clut = mem.clut();
    // Holds for the palette formats 0x13, 0x14, 0x1B, 0x24 and 0x2C, whose low three bits are 3 or
    // 4.
    const bool indexed = (v.PSM & 7) >= 3;
    if (indexed && clut.CheckCLD(v, false)) {
        clut.SettleDirty();
        clut.StoreTEX0(v);
        clut.WatchRow(v, curEnv.TEXCLUT);
        MarkClutSourceOverwrites();
    }
    const bool load = clut.WriteTest(v, curEnv.TEXCLUT);
    if (load) {
        // Draws may be waiting in several slots. The registers of the current slot are in drawEnv
        // and those of the others in their records. A textured draw with a palette format has to
        // be flushed before the load below replaces the palette it uses.
        for (int i = 0; i < slotCount; ++i) {
            const GSDrawEnvRegs& e = i == curSlot ? drawEnv : records[i].env;
            const GSDrawContextRegs& x = e.CTXT[e.PRIM.CTXT];
            if ((e.PRIM.TME && GSPsmTable[x.TEX0.PSM].paletteSize != 0) ||
                (clut.StateFlags() & 2)) {
                Flush(GSFlushClutChange);
            }
        }
        // An open upload may still hold palette data, which must reach memory before the palette
        // is read from there.
        CompleteImageWrite();
        // Compared ahead of clut.Write, while LoadedCBP can still refer to the previous load.
        if (clut.LoadedCBP() != static_cast<std::uint32_t>(v.CBP)) {
            clutBaseChanged = true;
        }
    }
    GSDrawContextRegs& x = curEnv.CTXT[c];
    x.TEX0 = v;
    // Clearing bits 0 and 2 folds the palette format onto the basic ones: 0, 2 and 0x0A stay, and
    // 1 becomes 0.
    x.TEX0.CPSM = x.TEX0.CPSM & ~5u;
    if (load) {
        const GIFRegTEX0 t = x.TEX0;
        const auto cpsm = static_cast<std::uint32_t>(t.CPSM);
        const GSPsmInfo& ci = GSPsmTable[cpsm];
        if (t.CSM == 0) {
            GIFRegBITBLTBUF area;
            area.SBP = t.CBP;
            area.SBW = 1;
            area.SPSM = cpsm;
            const GSVector4i rect{0, 0, static_cast<int>(ci.blockSize[0]),
                                  static_cast<int>(ci.blockSize[1])};
            // Number of 256-byte blocks: 256 entries of 4 bytes are 1024 bytes, so 4 blocks, and 2
            // with 16-bit entries. A 4-bit texture needs half of that.
            int n = ci.transferBitsPerPixel == 16 ? 2 : 4;
            if (GSPsmTable[t.PSM].transferBitsPerPixel == 4) {
                n /= 2;
            }
            for (int i = 0; i < n; ++i) {
                PrepareLocalMemoryRead(area, rect, true);
                // The block address wraps at 14 bits, so a palette near the end of memory
                // continues at block 0.
                area.SBP = (area.SBP + 1) & 0x3FFF;
            }
        } else {
            // The row the load reads: one entry per palette index of the
            // texture's format, from COU × 16 on line COV.
            const GIFRegTEXCLUT tc = curEnv.TEXCLUT;
            GIFRegBITBLTBUF area;
            area.SBP = t.CBP;
            area.SBW = tc.CBW;
            area.SPSM = cpsm;
            // COU counts steps of 16 pixels: COU = 2 with a 256-entry palette reads x from 32 up
            // to, but not including, 288.
            const int x0 = static_cast<int>(tc.COU) * 16;
            const int y0 = static_cast<int>(tc.COV);
            const GSVector4i rect{x0, y0, x0 + static_cast<int>(GSPsmTable[t.PSM].paletteSize),
                                  y0 + 1};
            PrepareLocalMemoryRead(area, rect, true);
        }
        // The source areas were prepared above, so the load comes only now; LoadClutFromTarget
        // then follows with the same TEX0.
        clut.Write(t, curEnv.TEXCLUT);
        LoadClutFromTarget(t);
    }
    if (static_cast<int>(drawEnv.PRIM.CTXT) == c) {
        const GIFRegTEX0 d = drawEnv.CTXT[c].TEX0;
        // A noted texture flush applied to the old base address, so it is forgotten when the base
        // changes.
        if (x.TEX0.TBP0 != d.TBP0) {
            texFlushSeen = false;
        }
        // For formats without a palette only the low 37 bits count, so palette fields may change
        // without breaking up draws. Palette formats add CPSM and CSA; CBP, CSM and CLD are left
        // out.
        const std::uint64_t mask = (x.TEX0.PSM & 7) >= 3 ? 0x1F78001FFFFFFFFFull : 0x1FFFFFFFFFull;
        setDirty(*this, GSDirtyTEX0, x.TEX0.U64, d.U64, mask);
    }
}

// ---- Paths ----

void GSState::SoftResetPaths(std::uint8_t mask) {
    m_lastSoftResetMask = mask;
    // Bit 0 resets two states, index 0 and index 3; bits 1 and 2 reset one each.
    if (mask & 1) {
        paths[0] = GifPathState{};
        paths[3] = GifPathState{};
    }
    if (mask & 2) {
        paths[1] = GifPathState{};
    }
    if (mask & 4) {
        paths[2] = GifPathState{};
    }
    // Direction 3 means no transfer: image data arriving now is consumed but dropped until TRXDIR
    // is written again.
    curEnv.TRXDIR.XDIR = 3;
    pendingQ = 1.0f;
}

void GSState::DecodePathTag(GifPathState& path, std::uint64_t lo, std::uint64_t hi) {
    path.tag[0] = lo;
    path.tag[1] = hi;
    const auto nloop = static_cast<std::uint32_t>(lo & 0x7FFF);
    path.loopsLeft = nloop;
    const auto flg = static_cast<std::uint32_t>((lo >> 58) & 3);
    // An empty tag only stores itself and a loop count of zero; the register list of the tag
    // before it stays in place.
    if (nloop != 0) {
        const auto nreg = static_cast<std::uint32_t>(lo >> 60);
        // Four bits cannot hold 16, so a register count of 0 stands for it.
        path.regCount = nreg == 0 ? 16 : nreg;
        std::memset(path.regIds, 0, sizeof(path.regIds));
        for (std::uint32_t i = 0; i < path.regCount; ++i) {
            // The ids are read from the lowest nibble up: 0x412 gives ST, RGBAQ, XYZF2.
            path.regIds[i] = static_cast<std::uint8_t>((hi >> (4 * i)) & 0xF);
        }
        path.regIndex = 0;
        path.loopKind = GifLoopGeneric;
        // The shortcuts apply to packed data only. They name the register patterns for which
        // Transfer can hand a whole run to one loop or handler.
        if (flg == 0) {
            const std::uint8_t* ids = path.regIds;
            const std::uint32_t rc = path.regCount;
            if (std::all_of(ids, ids + rc, [](std::uint8_t id) { return id == 0x0E; })) {
                path.loopKind = GifLoopAdOnly;
            } else if (rc == 3 && ids[0] == 2 && ids[1] == 1 && ids[2] == 4) {
                path.loopKind = GifLoopStqRgbaXyzf2;
            } else if (rc == 3 && ids[0] == 2 && ids[1] == 1 && ids[2] == 5) {
                path.loopKind = GifLoopStqRgbaXyz2;
            } else if (rc == 9 || rc == 12) {
                bool repeated = true;
                for (std::uint32_t i = 0; i < rc; i += 3) {
                    repeated = repeated && ids[i] == 2 && ids[i + 1] == 1 && ids[i + 2] == 4;
                }
                if (repeated) {
                    path.loopKind = GifLoopStqRgbaXyzf2;
                    path.loopsLeft = nloop * (rc / 3);
                    path.regCount = 3;
                    std::memset(path.regIds + 3, 0, sizeof(path.regIds) - 3);
                }
            }
        }
    }
}

// Count is in quadwords of 16 bytes. The state in paths lets a packet be split over several calls:
// loopsLeft and regIndex tell where the next call goes on.
template <int Path> void GSState::Transfer(const std::uint8_t* data, std::uint32_t count) {
    GifPathState& path = paths[Path];
    const std::uint8_t* p = data;
    std::uint32_t n = count;
    while (n > 0) {
        if (path.loopsLeft == 0) {
            const std::uint64_t lo = load64(p);
            const std::uint64_t hi = load64(p + 8);
            DecodePathTag(path, lo, hi);
            const auto flg = static_cast<std::uint32_t>((lo >> 58) & 3);
            p += 16;
            --n;
            if (path.loopsLeft > 0) {
                // Each tag with data starts with Q at 1.0, in case its registers set none.
                pendingQ = 1.0f;
                // The tag can carry a PRIM value of its own, valid only with bit 46 set and packed
                // data. It is written before the first register of the packet.
                if (((lo >> 46) & 1) && flg == 0) {
                    WritePRIM((lo >> 47) & 0x7FF);
                }
            }
        } else {
            const auto flg = static_cast<std::uint32_t>((path.tag[0] >> 58) & 3);
            if (flg == 0) {
                // Finishes a loop that an earlier call left half done. The whole-run handlers
                // below start at the first register, so regIndex must be 0 before they are used.
                while (path.regIndex != 0 && n > 0) {
                    packedHandlers[path.regIds[path.regIndex]](*this, p);
                    p += 16;
                    --n;
                    if (++path.regIndex == path.regCount) {
                        path.regIndex = 0;
                        --path.loopsLeft;
                    }
                }
                if (n != 0 && path.loopsLeft != 0) {
                    const std::uint32_t total = path.loopsLeft * path.regCount;
                    // Too little data for the rest of the packet: registers are handled singly so
                    // that the position stays exact for the next call.
                    if (n < total) {
                        while (n > 0 && path.loopsLeft > 0) {
                            packedHandlers[path.regIds[path.regIndex]](*this, p);
                            p += 16;
                            --n;
                            if (++path.regIndex == path.regCount) {
                                path.regIndex = 0;
                                --path.loopsLeft;
                            }
                        }
                    } else {
                        // All remaining data is present, so the packet is used up in this step and
                        // regIndex stays 0.
                        path.loopsLeft = 0;
                        switch (path.loopKind) {
                        case GifLoopAdOnly:
                            for (std::uint32_t i = 0; i < total; ++i) {
                                const std::uint64_t v = load64(p + 16 * i);
                                // Does directly what the packed A+D handler would do, saving one
                                // indirect call per register.
                                regHandlers[p[16 * i + 8] & 0x7F](*this, &v);
                            }
                            break;
                        case GifLoopStqRgbaXyzf2:
                            stqRgbaXyzf2Handler(*this, p, total);
                            break;
                        case GifLoopStqRgbaXyz2:
                            stqRgbaXyz2Handler(*this, p, total);
                            break;
                        default: {
                            // The general case steps through the register list and starts over
                            // after regCount entries.
                            std::uint32_t r = 0;
                            for (std::uint32_t i = 0; i < total; ++i) {
                                packedHandlers[path.regIds[r]](*this, p + 16 * i);
                                if (++r == path.regCount) {
                                    r = 0;
                                }
                            }
                            break;
                        }
                        }
                        p += 16 * std::size_t{total};
                        n -= total;
                    }
                }
            } else if (flg == 1) {
                // In this format each quadword carries two 64-bit registers and no padding between
                // them.
                const std::uint32_t words = 2 * n;
                std::uint32_t w = 0;
                while (w < words && path.loopsLeft > 0) {
                    const std::uint64_t v = load64(p + 8 * w);
                    regHandlers[path.regIds[path.regIndex]](*this, &v);
                    ++w;
                    if (++path.regIndex == path.regCount) {
                        path.regIndex = 0;
                        --path.loopsLeft;
                    }
                }
                std::uint32_t left = words - w;
                // A packet with an odd number of registers leaves half a quadword, which is
                // skipped. Three registers out of 4 quadwords: 8 words, 5 left, cut to 4, so 2
                // quadwords are used and 2 remain.
                if (left & 1) {
                    --left;
                }
                const std::uint32_t used = n - left / 2;
                p += 16 * std::size_t{used};
                n = left / 2;
            } else {
                // For image data, formats 2 and 3, the loop count is a number of quadwords.
                const std::uint32_t k = std::min(path.loopsLeft, n);
                switch (curEnv.TRXDIR.XDIR) {
                case 0:
                    WriteImageData(p, 16 * k);
                    break;
                case 2:
                    Move();
                    break;
                // With another direction nothing is written, but the data is still counted below
                // so that the next tag is found in the right place.
                default:
                    break;
                }
                path.loopsLeft -= k;
                p += 16 * std::size_t{k};
                n -= k;
            }
        }
        // The first path stops after the packet whose tag has the end bit set and leaves the rest
        // of the data unread. The other paths carry on until the data runs out.
        if (Path == 0 && ((path.tag[0] >> 15) & 1) && path.loopsLeft == 0) {
            break;
        }
    }
    // Only the bytes consumed are recorded, which can be fewer than were passed in after the early
    // stop above.
    if (dumpWriter != nullptr && p != data) {
        dumpWriter->Transfer(Path, data, static_cast<std::size_t>(p - data));
    }
    // The first path does not carry an unfinished packet over: its remaining loops are dropped, so
    // the next call begins with a tag.
    if (Path == 0 && n == 0 && path.loopsLeft != 0) {
        path.loopsLeft = 0;
    }
}

// Paths are numbered from 1 here and from 0 in the state array and in the dump.
void GSState::TransferPath1(const std::uint8_t* data, std::uint32_t count) {
    Transfer<0>(data, count);
}

void GSState::TransferPath2(const std::uint8_t* data, std::uint32_t count) {
    Transfer<1>(data, count);
}

void GSState::TransferPath3(const std::uint8_t* data, std::uint32_t count) {
    Transfer<2>(data, count);
}

} // namespace OrvexGs
