// The SIMD encoder: legacy SSE and VEX forms from one descriptor.

#include "orvex/emitter/Simd.h"

#include "../EmitterInternal.h"
#include "orvex/common/Assertions.h"

#include <atomic>
#include <utility>

namespace x86Emitter {

bool avxEnabled = false;

namespace {

thread_local constinit std::uint32_t rejected = 0;
std::atomic<RefusalReport> refusalReport{nullptr};

constexpr std::uint8_t kPrefixByte[4] = {0, 0x66, 0xF3, 0xF2};

using detail::Out;

void writeEscape(Out& o, int map) {
    o.b(0x0F);
    if (map == 2)
        o.b(0x38);
    else if (map == 3)
        o.b(0x3A);
}

void writeLegacyPrefix(Out& o, SimdOpInfo d) {
    if (d.prefix() != 0)
        o.b(kPrefixByte[d.prefix()]);
}

int sseW(SimdOpInfo d, RegOperand dst, int sourceWidth) {
    return ((d.wFromDest() && dst.width == 8) || (d.wFromSource() && sourceWidth == 8)) ? 1 : 0;
}

int vexW(SimdOpInfo d, RegOperand dst, int sourceWidth) {
    if (d.wFromSource())
        return ((d.wFromDest() && dst.width == 8) || sourceWidth == 8) ? 1 : 0;
    if (d.wFromDest())
        return dst.width == 8 ? 1 : 0;
    return d.wOne() ? 1 : 0;
}

void writeVexPrefix(Out& o, SimdOpInfo d, int w, int r, int x, int b, int vvvv, int l) {
    const int pp = d.prefix();
    const int nv = (~vvvv & 15) << 3;
    if (w == 0 && d.map() == 1 && x == 0 && b == 0) {
        o.b(0xC5);
        o.b((r ? 0 : 0x80) | nv | l << 2 | pp);
        return;
    }
    o.b(0xC4);
    o.b((r ? 0 : 0x80) | (x ? 0 : 0x40) | (b ? 0 : 0x20) | d.map());
    o.b(w << 7 | nv | l << 2 | pp);
}

// The register-register SSE form: prefix, REX, escape, opcode, ModRM.
void sseRegReg(SimdOpInfo d, RegOperand reg, RegOperand rm, int w) {
    Out o;
    writeLegacyPrefix(o, d);
    const int bits = w << 3 | (reg.isExtended() ? 4 : 0) | (rm.isExtended() ? 1 : 0);
    if (bits != 0)
        o.b(0x40 | bits);
    writeEscape(o, d.map());
    o.b(d.opcode());
    detail::modRmReg(o, reg.id, rm);
}

void sseRegMem(SimdOpInfo d, RegOperand reg, const MemOperand& m, int w, int trailing) {
    Out o;
    writeLegacyPrefix(o, d);
    const int bits =
        w << 3 | (reg.isExtended() ? 4 : 0) | detail::memoryX(m) << 1 | detail::memoryB(m);
    if (bits != 0)
        o.b(0x40 | bits);
    writeEscape(o, d.map());
    o.b(d.opcode());
    detail::address(o, reg.id, m, trailing);
}

constexpr SimdOpInfo kCopy[3] = {ops::MOVAPS, ops::MOVDQA, ops::MOVAPD};

void copyRegister(SimdOpInfo d, RegOperand dst, RegOperand src) {
    sseRegReg(kCopy[d.copyType() < 3 ? d.copyType() : 0], dst, src, 0);
}

bool refuse() {
    ++rejected;
    constexpr const char* kMessage = "SSE4 auto mov would destroy the second source!";
    if (RefusalReport report = refusalReport.load()) {
        report(kMessage);
        return false;
    }
    assertionFailed("external/orvex/common/emitter/simd", 120, "x86Emitter::EmitSIMDImpl",
                    kMessage);
    return false;
}

bool knownAligned(const MemOperand& m, int width) {
    return m.isAbsolute() && width > 0 && m.displacement % width == 0;
}

} // namespace

std::uint32_t RejectedSimdCount() {
    return rejected;
}
void ClearRejectedSimdCount() {
    rejected = 0;
}
void SetRefusalReportForTest(RefusalReport report) {
    refusalReport.store(report);
}

void EmitVex(SimdOpInfo d, RegOperand dst, int vvvv, RegOperand rm) {
    Out o;
    const int l = (dst.width == 32 || rm.width == 32) ? 1 : 0;
    writeVexPrefix(o, d, vexW(d, dst, rm.width), dst.isExtended(), 0, rm.isExtended(), vvvv, l);
    o.b(d.opcode());
    detail::modRmReg(o, dst.id, rm);
}

void EmitVex(SimdOpInfo d, RegOperand dst, int vvvv, const MemOperand& m, int trailing) {
    Out o;
    const int l = dst.width == 32 ? 1 : 0;
    writeVexPrefix(o, d, vexW(d, dst, m.width), dst.isExtended(), detail::memoryX(m),
                   detail::memoryB(m), vvvv, l);
    o.b(d.opcode());
    detail::address(o, dst.id, m, trailing);
}

bool EmitSIMDImpl(SimdOpInfo d, RegOperand dst, RegOperand s1, RegOperand s2, int) {
    if (avxEnabled) {
        if (d.commutative() && d.map() == 1 && s2.isExtended() &&
            (s1.isEmpty() || !s1.isExtended()))
            std::swap(s1, s2);
        EmitVex(d, dst, d.singleSource() || s1.isEmpty() ? 0 : s1.id, s2);
        return true;
    }
    if (d.singleSource() || s1.isEmpty())
        s1 = dst;
    if (!sameReg(dst, s1) && sameReg(dst, s2)) {
        if (!d.commutative())
            return refuse();
        std::swap(s1, s2);
    }
    if (!sameReg(dst, s1))
        copyRegister(d, dst, s1);
    sseRegReg(d, dst, s2, sseW(d, dst, s2.width));
    return true;
}

bool EmitSimdMem(SimdOpInfo d, RegOperand dst, RegOperand s1, const MemOperand& m, int trailing) {
    if (avxEnabled) {
        EmitVex(d, dst, d.singleSource() || s1.isEmpty() ? 0 : s1.id, m, trailing);
        return true;
    }
    if (d.singleSource() || s1.isEmpty())
        s1 = dst;
    if (!sameReg(dst, s1)) {
        if (d.commutative()) {
            sseRegMem(ops::MOVAPS, dst, m, 0, 0);
            sseRegReg(d, dst, s1, sseW(d, dst, s1.width));
            return true;
        }
        copyRegister(d, dst, s1);
    }
    sseRegMem(d, dst, m, sseW(d, dst, m.width), trailing);
    return true;
}

bool EmitSimdShiftImm(SimdOpInfo d, RegOperand dst, RegOperand src, int) {
    if (avxEnabled) {
        Out o;
        const int l = src.width == 32 ? 1 : 0;
        writeVexPrefix(o, d, vexW(d, RegOperand(0, 0), 0), 0, 0, src.isExtended(), dst.id, l);
        o.b(d.opcode());
        detail::modRmReg(o, d.digit(), src);
        return true;
    }
    if (!sameReg(dst, src))
        copyRegister(d, dst, src);
    sseRegReg(d, RegOperand(0, d.digit()), dst, 0);
    return true;
}

bool SimdImm(SimdOpInfo d, RegOperand dst, RegOperand s1, RegOperand s2, std::uint8_t imm) {
    if (!EmitSIMDImpl(d, dst, s1, s2, 1))
        return false;
    Write8(imm);
    return true;
}
bool SimdImm(SimdOpInfo d, RegOperand dst, RegOperand s1, const MemOperand& m, std::uint8_t imm) {
    if (!EmitSimdMem(d, dst, s1, m, 1))
        return false;
    Write8(imm);
    return true;
}
bool SimdShift(SimdOpInfo d, RegOperand dst, RegOperand src, std::uint8_t count) {
    if (!EmitSimdShiftImm(d, dst, src, 1))
        return false;
    Write8(count);
    return true;
}
bool SimdCmp(SimdOpInfo d, SimdCompare c, RegOperand dst, RegOperand s1, RegOperand s2) {
    return SimdImm(d, dst, s1, s2, c.predicate);
}
bool SimdCmp(SimdOpInfo d, SimdCompare c, RegOperand dst, RegOperand s1, const MemOperand& m) {
    return SimdImm(d, dst, s1, m, c.predicate);
}

void MoveVector(const SimdMoveSet& s, RegOperand dst, RegOperand src) {
    if (dst.id == src.id && dst.width == src.width)
        return;
    if (avxEnabled) {
        if (src.isExtended() && !dst.isExtended())
            EmitVex(s.alignedStore, src, 0, dst);
        else
            EmitVex(s.alignedLoad, dst, 0, src);
        return;
    }
    sseRegReg(ops::MOVAPS, dst, src, 0);
}

void MoveVector(const SimdMoveSet& s, RegOperand dst, const MemOperand& m) {
    const bool aligned = knownAligned(m, dst.width);
    if (avxEnabled) {
        EmitVex(aligned ? s.alignedLoad : s.unalignedLoad, dst, 0, m, 0);
        return;
    }
    sseRegMem(s.alwaysAligned() || aligned ? ops::MOVAPS : ops::MOVUPS, dst, m, 0, 0);
}

void MoveVector(const SimdMoveSet& s, const MemOperand& m, RegOperand src) {
    const bool aligned = knownAligned(m, src.width);
    if (avxEnabled) {
        EmitVex(aligned ? s.alignedStore : s.unalignedStore, src, 0, m, 0);
        return;
    }
    sseRegMem(s.alwaysAligned() || aligned ? ops::MOVAPS_ST : ops::MOVUPS_ST, src, m, 0, 0);
}

bool MoveSS(RegOperand dst, RegOperand s1, RegOperand s2) {
    if (sameReg(s1, s2)) {
        if (dst.id == s1.id && dst.width == s1.width)
            return true;
        if (avxEnabled && s1.isExtended() && !dst.isExtended())
            EmitVex(ops::MOVAPS_ST, s1, 0, dst);
        else if (avxEnabled)
            EmitVex(ops::MOVAPS, dst, 0, s1);
        else
            sseRegReg(ops::MOVAPS, dst, s1, 0);
        return true;
    }
    if (avxEnabled && s2.isExtended() && !dst.isExtended()) {
        EmitVex(ops::MOVSS.withOpcode(0x11), s2, s1.id, dst);
        return true;
    }
    return EmitSIMDImpl(ops::MOVSS, dst, s1, s2, 0);
}

void MoveSSLoad(RegOperand dst, const MemOperand& m) {
    EmitSimdMem(ops::MOVSS_LD, dst, dst, m, 0);
}
void MoveSSStore(const MemOperand& m, RegOperand src) {
    EmitSimdMem(ops::MOVSS_ST, src, src, m, 0);
}

void MoveToXmm(RegOperand dst, RegOperand gpr) {
    EmitSIMDImpl(ops::MOVD_TO, dst, dst, gpr, 0);
}
void MoveToXmm(RegOperand dst, const MemOperand& m) {
    EmitSimdMem(ops::MOVD_TO, dst, dst, m, 0);
}
void MoveFromXmm(RegOperand gpr, RegOperand src) {
    EmitSIMDImpl(ops::MOVD_FROM, src, src, gpr, 0);
}
void MoveFromXmm(const MemOperand& m, RegOperand src) {
    EmitSimdMem(ops::MOVD_FROM, src, src, m, 0);
}

void MoveHalfStore(SimdOpInfo load, const MemOperand& m, RegOperand src) {
    const SimdOpInfo store =
        load.withOpcode(static_cast<std::uint8_t>(load.opcode() + 1)).withFlags(simd::fSingle);
    EmitSimdMem(store, src, src, m, 0);
}

bool BlendV(const SimdBlendV& b, RegOperand dst, RegOperand s1, RegOperand s2, RegOperand mask) {
    if (avxEnabled) {
        EmitVex(b.vex, dst, s1.id, s2);
        Write8(static_cast<std::uint8_t>((mask.id & 15) << 4));
        return true;
    }
    return EmitSIMDImpl(b.sse, dst, s1, s2, 0);
}

namespace {

// 0F AE /digit on a 32-bit memory operand.
void mxcsrForm(int digit, const MemOperand& m) {
    MemOperand narrow = m;
    narrow.width = 4;
    Out o;
    detail::rexDigitMem(o, narrow);
    o.b(0x0F);
    o.b(0xAE);
    detail::address(o, digit, narrow, 0);
}

} // namespace

void Ldmxcsr(const MemOperand& m) {
    mxcsrForm(2, m);
}
void Stmxcsr(const MemOperand& m) {
    mxcsrForm(3, m);
}
void Vzeroupper() {
    Write8(0xC5);
    Write8(0xF8);
    Write8(0x77);
}

} // namespace x86Emitter
