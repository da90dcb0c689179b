// Integer instructions, host calls and jumps.

#include "EmitterInternal.h"

namespace x86Emitter {

namespace {

using detail::Out;

std::uint8_t fullSize(int width, int opcode) {
    return static_cast<std::uint8_t>(opcode | (width != 1 ? 1 : 0));
}

int immediateSize(int width) {
    return width == 1 ? 1 : width == 2 ? 2 : 4;
}

void immediate(Out& o, std::int64_t v, int size) {
    if (size == 1)
        o.b(static_cast<int>(v));
    else if (size == 2)
        o.w(static_cast<std::uint16_t>(v));
    else
        o.d(static_cast<std::uint32_t>(v));
}

// opcode /r with ModRM.reg = reg and ModRM.rm = rm, at `width`.
void regReg(Out& o, int width, int opcode, RegOperand reg, RegOperand rm) {
    detail::sizePrefix(o, width);
    detail::rexRegReg(o, reg, rm);
    o.b(opcode);
    detail::modRmReg(o, reg.id, rm);
}

void regMem(Out& o, int width, int opcode, RegOperand reg, const MemOperand& m, int trailing = 0) {
    detail::sizePrefix(o, width);
    detail::rexRegMem(o, reg, m);
    o.b(opcode);
    detail::address(o, reg.id, m, trailing);
}

void digitReg(Out& o, int width, int opcode, int digit, RegOperand rm) {
    detail::sizePrefix(o, width);
    detail::rexDigitReg(o, rm);
    o.b(opcode);
    detail::modRmReg(o, digit, rm);
}

void digitMem(Out& o, int width, int opcode, int digit, const MemOperand& m, int trailing) {
    detail::sizePrefix(o, width);
    detail::rexDigitMem(o, m);
    o.b(opcode);
    detail::address(o, digit, m, trailing);
}

void twoByteRegReg(int width, int opcode, RegOperand reg, RegOperand rm) {
    Out o;
    detail::sizePrefix(o, width);
    detail::rexRegReg(o, reg, rm);
    o.b(0x0F);
    o.b(opcode);
    detail::modRmReg(o, reg.id, rm);
}

void twoByteRegMem(int opcode, RegOperand reg, const MemOperand& m) {
    Out o;
    detail::sizePrefix(o, reg.width);
    // The source width (16) must not set REX.W; only the destination's does.
    MemOperand source = m;
    source.width = 0;
    detail::rexRegMem(o, reg, source);
    o.b(0x0F);
    o.b(opcode);
    detail::address(o, reg.id, m, 0);
}

// A register taken at a byte destination's width: ids 4-7 become spl-dil.
RegOperand atWidth(RegOperand r, int width) {
    RegOperand out = r.as(width);
    if (width == 1 && out.id >= 4 && out.id <= 7)
        out.id += 16;
    return out;
}

std::int64_t addressOf(const void* p) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

// ---- moves ------------------------------------------------------------------

void Mov(RegOperand dst, RegOperand src) {
    if (dst.id == src.id && dst.width == src.width)
        return;
    Out o;
    regReg(o, dst.width, fullSize(dst.width, 0x88), src, dst);
}

void Mov(RegOperand dst, const MemOperand& src) {
    Out o;
    regMem(o, dst.width, fullSize(dst.width, 0x8A), dst, src);
}

void Mov(const MemOperand& dst, RegOperand src) {
    Out o;
    regMem(o, src.width, fullSize(src.width, 0x88), src, dst);
}

void Mov(const MemOperand& dst, std::int32_t imm) {
    Out o;
    const int size = immediateSize(dst.width);
    digitMem(o, dst.width, fullSize(dst.width, 0xC6), 0, dst, size);
    immediate(o, imm, size);
}

void MovImm(RegOperand dst, std::int64_t v, bool keepFlags) {
    Out o;
    if (dst.width == 8 && !fitsInt32(v) && !fitsUInt32(v)) {
        detail::rexDigitReg(o, dst);
        o.b(0xB8 | dst.low());
        o.q(static_cast<std::uint64_t>(v));
        return;
    }
    if (v == 0 && !keepFlags) {
        // XOR at the register's own width (a 64-bit one through its 32-bit
        // view), so a byte or word register keeps the rest of its register.
        const RegOperand r = dst.width == 8 ? dst.r32() : dst;
        regReg(o, r.width, fullSize(r.width, 0x30), r, r);
        return;
    }
    if (fitsUInt32(v) || dst.width != 8) {
        const RegOperand r = dst.width == 8 ? dst.r32() : dst;
        detail::sizePrefix(o, r.width);
        detail::rexDigitReg(o, r);
        if (r.width == 1) {
            o.b(0xB0 | r.low());
            o.b(static_cast<int>(v));
        } else {
            o.b(0xB8 | r.low());
            immediate(o, v, immediateSize(r.width));
        }
        return;
    }
    digitReg(o, 8, 0xC7, 0, dst);
    o.d(static_cast<std::uint32_t>(v));
}

void Movzx(RegOperand dst, RegOperand src16) {
    twoByteRegReg(dst.width == 2 ? 2 : 0, 0xB7, dst, src16);
}
void Movzx(RegOperand dst, const MemOperand& src16) {
    twoByteRegMem(0xB7, dst, src16);
}
void Movsx(RegOperand dst, RegOperand src16) {
    twoByteRegReg(dst.width == 2 ? 2 : 0, 0xBF, dst, src16);
}
void Movsx(RegOperand dst, const MemOperand& src16) {
    twoByteRegMem(0xBF, dst, src16);
}

void LoadEffectiveAddress(RegOperand d, const MemOperand& m, bool k) {
    const auto leaForm = [&] {
        MemOperand plain = m;
        plain.width = 0;
        Out o;
        detail::sizePrefix(o, d.width);
        detail::rexRegMem(o, d, plain);
        o.b(0x8D);
        detail::address(o, d.id, m, 0);
    };
    const bool disp32 = fitsInt32(m.displacement);
    const std::int32_t disp = static_cast<std::int32_t>(m.displacement);
    if (!m.hasSib() && m.base.isEmpty() && disp32) {
        if (m.index.isEmpty()) {
            MovImm(d, disp, k);
            return;
        }
        if (disp == 0) {
            Mov(d, atWidth(m.index, d.width));
            return;
        }
        if (!k) {
            Mov(d, atWidth(m.index, d.width));
            ADD(d, disp);
            return;
        }
        leaForm();
        return;
    }
    if (m.base.isEmpty() && !m.index.isEmpty() && m.scale != 0 && disp32) {
        if (!k && disp == 0) {
            Mov(d, atWidth(m.index, d.width));
            SHL(d, static_cast<std::uint8_t>(m.scale));
            return;
        }
        leaForm();
        return;
    }
    if (!m.base.isEmpty() && m.scale == 0 && disp32) {
        const bool rspForm = m.index.id == 4;
        if (!k && rspForm) {
            Mov(d, atWidth(m.base, d.width));
            if (disp != 0)
                ADD(d, disp);
            return;
        }
        if (!k && !rspForm && !m.index.isEmpty() && disp == 0 && !sameReg(d, m.index)) {
            Mov(d, atWidth(m.base, d.width));
            ADD(d, atWidth(m.index, d.width));
            return;
        }
        if (k && rspForm && disp == 0) {
            Mov(d, atWidth(m.base, d.width));
            return;
        }
    }
    leaForm();
}

// ---- groups -------------------------------------------------------------------

void AluGroup::operator()(RegOperand dst, RegOperand src) const {
    Out o;
    regReg(o, dst.width, fullSize(dst.width, group << 3), src, dst);
}
void AluGroup::operator()(const MemOperand& dst, RegOperand src) const {
    Out o;
    regMem(o, src.width, fullSize(src.width, group << 3), src, dst);
}
void AluGroup::operator()(RegOperand dst, const MemOperand& src) const {
    Out o;
    regMem(o, dst.width, fullSize(dst.width, group << 3 | 2), dst, src);
}
void AluGroup::operator()(RegOperand dst, std::int32_t v) const {
    Out o;
    const int w = dst.width;
    if (w == 1 || !fitsInt8(v)) {
        if (dst.id == 0) {
            detail::sizePrefix(o, w);
            detail::rexDigitReg(o, dst);
            o.b(fullSize(w, group << 3 | 4));
        } else {
            digitReg(o, w, fullSize(w, 0x80), group, dst);
        }
        immediate(o, v, immediateSize(w));
        return;
    }
    digitReg(o, w, 0x83, group, dst);
    o.b(v);
}
void AluGroup::operator()(const MemOperand& dst, std::int32_t v) const {
    Out o;
    const int w = dst.width;
    if (w == 1) {
        digitMem(o, w, 0x80, group, dst, 1);
        o.b(v);
    } else if (fitsInt8(v)) {
        digitMem(o, w, 0x83, group, dst, 1);
        o.b(v);
    } else {
        const int size = immediateSize(w);
        digitMem(o, w, 0x81, group, dst, size);
        immediate(o, v, size);
    }
}

void ShiftGroup::operator()(RegOperand dst, std::uint8_t count) const {
    if (count == 0)
        return;
    Out o;
    if (count == 1) {
        digitReg(o, dst.width, fullSize(dst.width, 0xD0), digit, dst);
        return;
    }
    digitReg(o, dst.width, fullSize(dst.width, 0xC0), digit, dst);
    o.b(count);
}
void ShiftGroup::operator()(RegOperand dst) const {
    Out o;
    digitReg(o, dst.width, fullSize(dst.width, 0xD2), digit, dst);
}

void UnaryGroup::operator()(RegOperand r) const {
    Out o;
    digitReg(o, r.width, fullSize(r.width, 0xF6), digit, r);
}
void UnaryGroup::operator()(const MemOperand& m) const {
    Out o;
    digitMem(o, m.width, fullSize(m.width, 0xF6), digit, m, 0);
}

void Test(RegOperand r, std::int32_t imm) {
    Out o;
    const int size = immediateSize(r.width);
    if (r.id == 0) {
        detail::sizePrefix(o, r.width);
        detail::rexDigitReg(o, r);
        o.b(fullSize(r.width, 0xA8));
    } else {
        digitReg(o, r.width, fullSize(r.width, 0xF6), 0, r);
    }
    immediate(o, imm, size);
}
void Test(const MemOperand& m, std::int32_t imm) {
    Out o;
    const int size = immediateSize(m.width);
    digitMem(o, m.width, fullSize(m.width, 0xF6), 0, m, size);
    immediate(o, imm, size);
}
void Test(RegOperand a, RegOperand b) {
    Out o;
    regReg(o, a.width, fullSize(a.width, 0x84), b, a);
}

void Inc(RegOperand r) {
    Out o;
    digitReg(o, r.width, fullSize(r.width, 0xFE), 0, r);
}
void Dec(RegOperand r) {
    Out o;
    digitReg(o, r.width, fullSize(r.width, 0xFE), 1, r);
}

void Push(RegOperand r) {
    Out o;
    if (r.isExtended())
        o.b(0x41);
    o.b(0x50 | r.low());
}
void Pop(RegOperand r) {
    Out o;
    if (r.isExtended())
        o.b(0x41);
    o.b(0x58 | r.low());
}
void Ret() {
    Write8(0xC3);
}
void Leave() {
    Write8(0xC9);
}

// ---- calls and jumps -------------------------------------------------------------

void CallKnown(const void* target) {
    Write8(0xE8);
    const std::int64_t next = addressOf(GetCursor()) + 4;
    Write32(static_cast<std::uint32_t>(addressOf(target) - next));
}
void CallReg(RegOperand r) {
    Out o;
    digitReg(o, 0, 0xFF, 2, r.r32());
}
void JmpReg(RegOperand r) {
    Out o;
    digitReg(o, 0, 0xFF, 4, r.r32());
}
void CallMem(const MemOperand& m) {
    MemOperand narrow = m;
    narrow.width = 4;
    Out o;
    digitMem(o, 0, 0xFF, 2, narrow, 0);
}
void JmpMem(const MemOperand& m) {
    MemOperand narrow = m;
    narrow.width = 4;
    Out o;
    digitMem(o, 0, 0xFF, 4, narrow, 0);
}

namespace {

void callFunction(const void* function) {
    const std::int64_t rel = addressOf(GetCursor()) + 5 - addressOf(function);
    if (fitsInt32(rel)) {
        CallKnown(function);
        return;
    }
    LoadEffectiveAddress(rax, Mem(0, function), false);
    CallReg(rax);
}

} // namespace

void EmitHostCall(const void* function, RegOperand a1, RegOperand a2) {
    if (!a1.isEmpty()) {
        const int w = a1.width == 8 ? 8 : 4;
        const RegOperand c = rcx.as(w), d = rdx.as(w);
        if (!a2.isEmpty() && a2.id == 1) {
            if (a1.id == 2) {
                Push(a1.r64());
                Mov(d, a2.as(w));
                Pop(rcx);
            } else {
                Mov(d, a2.as(w));
                Mov(c, a1.as(w));
            }
        } else {
            Mov(c, a1.as(w));
            if (!a2.isEmpty())
                Mov(d, a2.as(w));
        }
    }
    callFunction(function);
}

void EmitHostCall(const void* function, std::int32_t a1, RegOperand a2) {
    if (!a2.isEmpty())
        Mov(rdx.as(a2.width), a2);
    MovImm(rcx, a1, false);
    callFunction(function);
}

void EmitHostCall(const void* function, const MemOperand& a1) {
    MemOperand m = a1;
    m.width = 4;
    Mov(ecx, m);
    callFunction(function);
}

void JumpToKnownTarget(int c, const void* target) {
    const std::int64_t d8 = addressOf(target) - (addressOf(GetCursor()) + 2);
    if (fitsInt8(d8)) {
        Write8(c < 0 ? 0xEB : static_cast<std::uint8_t>(0x70 | c));
        Write8(static_cast<std::uint8_t>(d8));
        return;
    }
    if (c < 0) {
        Write8(0xE9);
    } else {
        Write8(0x0F);
        Write8(static_cast<std::uint8_t>(0x80 | c));
    }
    const std::int64_t next = addressOf(GetCursor()) + 4;
    Write32(static_cast<std::uint32_t>(addressOf(target) - next));
}

std::uint8_t* JumpRel32(int c, std::int32_t displacement) {
    if (c < 0) {
        Write8(0xE9);
    } else {
        Write8(0x0F);
        Write8(static_cast<std::uint8_t>(0x80 | c));
    }
    return Write32(static_cast<std::uint32_t>(displacement));
}

JumpPatch JumpPatch::Create(int size, int c) {
    if (size == 1) {
        Write8(c < 0 ? 0xEB : static_cast<std::uint8_t>(0x70 | c));
    } else if (c < 0) {
        Write8(0xE9);
    } else {
        Write8(0x0F);
        Write8(static_cast<std::uint8_t>(0x80 | c));
    }
    AdvanceCursor(size == 1 ? 1 : 4);
    return JumpPatch{GetCursor()};
}

void JumpPatch::SetTarget(int size) const {
    const std::int64_t d = GetCursor() - after;
    std::uint8_t* const written = WritableCode(after);
    if (size == 1) {
        written[-1] = static_cast<std::uint8_t>(d);
    } else {
        const auto v = static_cast<std::uint32_t>(d);
        std::memcpy(written - 4, &v, 4);
    }
}

} // namespace x86Emitter
