#pragma once

// Helpers the emitter's sources share.

#include "orvex/emitter/Emitter.h"

namespace x86Emitter::detail {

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
inline void writeRex(int bits, bool force) {
    if (bits != 0 || force)
        Write8(static_cast<std::uint8_t>(0x40 | bits));
}

inline void writeSizePrefix(int width) {
    if (width == 2)
        Write8(0x66);
}

} // namespace x86Emitter::detail
