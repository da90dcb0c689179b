// Operand reduction, the REX rules and the ModRM/SIB/displacement encoder.

#include "EmitterInternal.h"

namespace x86Emitter {

namespace detail {
thread_local constinit std::uint8_t* codeCursor = nullptr;
thread_local constinit const void* rbxBase = nullptr;
} // namespace detail


MemOperand ReduceAddress(const AddressExpr& e) {
    MemOperand m;
    m.displacement = e.displacement;
    m.base = e.base;
    m.index = e.index;
    if (e.index.id == 4) {
        m.base = e.index;
        return m;
    }
    if (e.index.isEmpty()) {
        m.index = e.base;
        m.base = e.base.id == 4 ? e.base : noReg;
        return m;
    }
    switch (e.factor) {
    case 0:
    case 1:
        m.scale = 0;
        break;
    case 2:
        m.scale = 1;
        break;
    case 4:
        m.scale = 2;
        break;
    case 8:
        m.scale = 3;
        break;
    case 3:
        m.scale = 1;
        m.base = e.index;
        break;
    case 5:
        m.scale = 2;
        m.base = e.index;
        break;
    case 9:
        m.scale = 3;
        m.base = e.index;
        break;
    default:
        // Factors 6, 7 and above 9 have no encoding; callers never build them.
        m.scale = 0;
        break;
    }
    return m;
}

void WriteRexPrefix(RegOperand reg, RegOperand rm) {
    detail::Out o;
    detail::rexRegReg(o, reg, rm);
}

void WriteRexPrefix(RegOperand reg, const MemOperand& m) {
    detail::Out o;
    detail::rexRegMem(o, reg, m);
}

void WriteRexPrefix(int, const MemOperand& m) {
    detail::Out o;
    detail::rexDigitMem(o, m);
}

void WriteRexPrefix(int, RegOperand rm) {
    detail::Out o;
    detail::rexDigitReg(o, rm);
}

void detail::absoluteAddress(Out& o, int r, std::int64_t address, int trailing) {
    const int reg = (r & 7) << 3;
    const auto base = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(rbxBase));
    const bool haveBase = rbxBase != nullptr;
    if (haveBase && fitsInt8(address - base)) {
        o.b(0x43 | reg);
        o.b(static_cast<int>(address - base));
        return;
    }
    const std::int64_t next = o.at() + 5 + trailing;
    if (fitsInt32(address - next)) {
        o.b(0x05 | reg);
        o.d(static_cast<std::uint32_t>(address - next));
        return;
    }
    if (haveBase && fitsInt32(address - base)) {
        o.b(0x83 | reg);
        o.d(static_cast<std::uint32_t>(address - base));
        return;
    }
    o.b(0x04 | reg);
    o.b(0x25);
    o.d(static_cast<std::uint32_t>(address));
}

void EmitAbsoluteAddress(int r, std::int64_t address, int trailing) {
    detail::Out o;
    detail::absoluteAddress(o, r, address, trailing);
}

void EmitAddress(int r, const MemOperand& m, int trailing) {
    detail::Out o;
    detail::address(o, r, m, trailing);
}

} // namespace x86Emitter
