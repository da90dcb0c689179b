#pragma once

#include "elfsift_decoder/Instruction.h"

#include <cstdint>

namespace mipforge {

// Decodes EE core instruction words: MIPS III with the R5900's own
// instructions, the MMI tables, COP0, COP1, the COP2 moves and branches and
// the VU0 macro instructions. Stateless: the same word at the same address
// always gives the same record, so one decoder may be shared freely.
class R5900Decoder {
public:
    // Never fails. An MMI word with a function number that names no
    // instruction is reported on standard error ("Unknown MMI function: "
    // and the number in hexadecimal); its record is still returned.
    Instruction decodeInstruction(std::uint32_t address, std::uint32_t word, bool withText) const;

    // The identity alone, without the record.
    static InstructionId identify(std::uint32_t word);
};

} // namespace mipforge
