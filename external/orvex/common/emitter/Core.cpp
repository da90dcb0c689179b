// Operand reduction, the REX rules and the ModRM/SIB/displacement encoder.

#include "EmitterInternal.h"

#include "orvex/common/ExecutableMemory.h"

namespace x86Emitter {

namespace detail {
thread_local constinit std::uint8_t* codeCursor = nullptr;
thread_local constinit std::intptr_t codeWriteOffset = 0;

std::intptr_t writeOffsetAt(const void* at) {
    return ExecutableWriteOffset(at);
}
thread_local constinit const void* rbxBase = nullptr;
} // namespace detail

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
