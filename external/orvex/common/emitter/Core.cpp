// Operand reduction, the REX rules and the ModRM/SIB/displacement encoder.

#include "EmitterInternal.h"

namespace x86Emitter {

namespace detail {
thread_local constinit std::uint8_t* codeCursor = nullptr;
thread_local constinit const void* rbxBase = nullptr;
} // namespace detail

using detail::isRexOnlyByte;
using detail::memoryB;
using detail::memoryX;
using detail::writeRex;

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
    const int w = (reg.width == 8 || rm.width == 8) ? 8 : 0;
    const int bits = w | (reg.isExtended() ? 4 : 0) | (rm.isExtended() ? 1 : 0);
    writeRex(bits, isRexOnlyByte(reg) || isRexOnlyByte(rm));
}

void WriteRexPrefix(RegOperand reg, const MemOperand& m) {
    const int w = (reg.width == 8 || m.width == 8) ? 8 : 0;
    const int bits = w | (reg.isExtended() ? 4 : 0) | memoryX(m) << 1 | memoryB(m);
    writeRex(bits, isRexOnlyByte(reg));
}

void WriteRexPrefix(int, const MemOperand& m) {
    const int bits = (m.width == 8 ? 8 : 0) | memoryX(m) << 1 | memoryB(m);
    writeRex(bits, false);
}

void WriteRexPrefix(int, RegOperand rm) {
    const int bits = (rm.width == 8 ? 8 : 0) | (rm.isExtended() ? 1 : 0);
    writeRex(bits, isRexOnlyByte(rm));
}

namespace {

// 0 none, 1 one byte, 4 four bytes; only the low 32 bits are ever encoded.
int displacementSize(std::int64_t displacement) {
    const auto d = static_cast<std::int32_t>(displacement);
    if (d == 0)
        return 0;
    return fitsInt8(d) ? 1 : 4;
}

void writeDisplacement(std::int64_t displacement, int size) {
    if (size == 1)
        Write8(static_cast<std::uint8_t>(displacement));
    else if (size == 4)
        Write32(static_cast<std::uint32_t>(displacement));
}

std::uint8_t modFor(int size) {
    return size == 0 ? 0x00 : size == 1 ? 0x40 : 0x80;
}

} // namespace

void EmitAbsoluteAddress(int r, std::int64_t address, int trailing) {
    const int reg = (r & 7) << 3;
    const auto base = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(detail::rbxBase));
    const bool haveBase = detail::rbxBase != nullptr;
    if (haveBase && fitsInt8(address - base)) {
        Write8(static_cast<std::uint8_t>(0x43 | reg));
        Write8(static_cast<std::uint8_t>(address - base));
        return;
    }
    const auto next =
        static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(detail::codeCursor)) + 5 +
        trailing;
    if (fitsInt32(address - next)) {
        Write8(static_cast<std::uint8_t>(0x05 | reg));
        Write32(static_cast<std::uint32_t>(address - next));
        return;
    }
    if (haveBase && fitsInt32(address - base)) {
        Write8(static_cast<std::uint8_t>(0x83 | reg));
        Write32(static_cast<std::uint32_t>(address - base));
        return;
    }
    Write8(static_cast<std::uint8_t>(0x04 | reg));
    Write8(0x25);
    Write32(static_cast<std::uint32_t>(address));
}

void EmitAddress(int r, const MemOperand& m, int trailing) {
    const int reg = (r & 7) << 3;
    if (m.isAbsolute()) {
        EmitAbsoluteAddress(r, m.displacement, trailing);
        return;
    }
    int size = displacementSize(m.displacement);
    if (m.base.isEmpty() && m.scale == 0) {
        // One register, in ModRM.rm; rsp and r12 need a SIB byte to be a base.
        const int low = m.index.low();
        if (low == 5 && size == 0)
            size = 1;
        if (low == 4) {
            Write8(static_cast<std::uint8_t>(modFor(size) | reg | 4));
            Write8(0x24);
        } else {
            Write8(static_cast<std::uint8_t>(modFor(size) | reg | low));
        }
        writeDisplacement(m.displacement, size);
        return;
    }
    const int indexField = m.index.isEmpty() ? 4 : m.index.low();
    if (m.base.isEmpty()) {
        Write8(static_cast<std::uint8_t>(reg | 4));
        Write8(static_cast<std::uint8_t>(m.scale << 6 | indexField << 3 | 5));
        Write32(static_cast<std::uint32_t>(m.displacement));
        return;
    }
    if (m.base.low() == 5 && size == 0)
        size = 1;
    Write8(static_cast<std::uint8_t>(modFor(size) | reg | 4));
    Write8(static_cast<std::uint8_t>(m.scale << 6 | indexField << 3 | m.base.low()));
    writeDisplacement(m.displacement, size);
}

} // namespace x86Emitter
