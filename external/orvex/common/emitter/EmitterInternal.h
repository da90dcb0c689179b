#pragma once

// Helpers the emitter's sources share. An instruction is written through an
// Out, which keeps the write position (in the writable view) in a register
// and stores it back to the thread's cursor once, when the instruction is
// complete: a byte store through the cursor could alias the cursor itself,
// so writing through it byte by byte reloads it after every byte.

#include "orvex/emitter/Emitter.h"

namespace x86Emitter::detail {

struct Out {
    std::uint8_t* p;
    const std::intptr_t offset;
    Out() : p(codeCursor + codeWriteOffset), offset(codeWriteOffset) {}
    ~Out() { codeCursor = p - offset; }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    void b(int v) { *p++ = static_cast<std::uint8_t>(v); }
    void w(std::uint16_t v) {
        std::memcpy(p, &v, 2);
        p += 2;
    }
    void d(std::uint32_t v) {
        std::memcpy(p, &v, 4);
        p += 4;
    }
    void q(std::uint64_t v) {
        std::memcpy(p, &v, 8);
        p += 8;
    }
    // The running address of the next byte.
    std::int64_t at() const {
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p - offset));
    }
};

// The X and B bits a memory operand contributes to a REX or VEX prefix.
inline int memoryX(const MemOperand& m) {
    return m.hasSib() && m.index.isExtended() ? 1 : 0;
}
inline int memoryB(const MemOperand& m) {
    if (m.hasSib() || m.index.isEmpty())
        return m.base.isExtended() ? 1 : 0;
    return m.index.isExtended() ? 1 : 0;
}

inline bool isRexOnlyByte(RegOperand r) {
    return r.width == 1 && r.id >= 16;
}

// Writes 0x40 | bits when that differs from 0x40 or `force` is set.
inline void rex(Out& o, int bits, bool force) {
    if (bits != 0 || force)
        o.b(0x40 | bits);
}
inline void rexRegReg(Out& o, RegOperand reg, RegOperand rm) {
    const int w = (reg.width == 8 || rm.width == 8) ? 8 : 0;
    rex(o, w | (reg.isExtended() ? 4 : 0) | (rm.isExtended() ? 1 : 0),
        isRexOnlyByte(reg) || isRexOnlyByte(rm));
}
inline void rexRegMem(Out& o, RegOperand reg, const MemOperand& m) {
    const int w = (reg.width == 8 || m.width == 8) ? 8 : 0;
    rex(o, w | (reg.isExtended() ? 4 : 0) | memoryX(m) << 1 | memoryB(m), isRexOnlyByte(reg));
}
inline void rexDigitMem(Out& o, const MemOperand& m) {
    rex(o, (m.width == 8 ? 8 : 0) | memoryX(m) << 1 | memoryB(m), false);
}
inline void rexDigitReg(Out& o, RegOperand rm) {
    rex(o, (rm.width == 8 ? 8 : 0) | (rm.isExtended() ? 1 : 0), isRexOnlyByte(rm));
}

inline void sizePrefix(Out& o, int width) {
    if (width == 2)
        o.b(0x66);
}

inline void modRmReg(Out& o, int regField, RegOperand rm) {
    o.b(0xC0 | (regField & 7) << 3 | (rm.id & 7));
}

void absoluteAddress(Out& o, int regField, std::int64_t address, int trailing);

// ModRM, SIB and displacement.
inline void address(Out& o, int r, const MemOperand& m, int trailing) {
    if (m.isAbsolute()) {
        absoluteAddress(o, r, m.displacement, trailing);
        return;
    }
    const int reg = (r & 7) << 3;
    const auto disp = static_cast<std::int32_t>(m.displacement);
    int size = disp == 0 ? 0 : fitsInt8(disp) ? 1 : 4;
    if (m.base.isEmpty() && m.scale == 0) {
        // One register, in ModRM.rm; rsp and r12 need a SIB byte to be a base.
        const int low = m.index.low();
        if (low == 5 && size == 0)
            size = 1;
        const int mod = size == 0 ? 0x00 : size == 1 ? 0x40 : 0x80;
        if (low == 4) {
            o.b(mod | reg | 4);
            o.b(0x24);
        } else {
            o.b(mod | reg | low);
        }
    } else {
        const int indexField = m.index.isEmpty() ? 4 : m.index.low();
        if (m.base.isEmpty()) {
            o.b(reg | 4);
            o.b(m.scale << 6 | indexField << 3 | 5);
            o.d(static_cast<std::uint32_t>(disp));
            return;
        }
        if (m.base.low() == 5 && size == 0)
            size = 1;
        const int mod = size == 0 ? 0x00 : size == 1 ? 0x40 : 0x80;
        o.b(mod | reg | 4);
        o.b(m.scale << 6 | indexField << 3 | m.base.low());
    }
    if (size == 1)
        o.b(disp);
    else if (size == 4)
        o.d(static_cast<std::uint32_t>(disp));
}

} // namespace x86Emitter::detail
