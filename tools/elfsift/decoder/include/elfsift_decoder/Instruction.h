#pragma once

// One decoded R5900 (EE core) instruction word: the raw bit fields, the flags
// the analysis passes test, and the identity of the instruction.

#include "elfsift_decoder/InstructionIds.h"

#include <cstdint>
#include <string>

namespace mipforge {

enum class InstructionId : std::uint16_t {
    Invalid,
#define ELFSIFT_ID(id, text, form, props) id,
    ELFSIFT_R5900_INSTRUCTIONS(ELFSIFT_ID)
#undef ELFSIFT_ID
        Count
};

struct Instruction {
    std::uint32_t address = 0;
    std::uint32_t opcode = 0;   // bits 31-26
    std::uint32_t rs = 0;       // bits 25-21
    std::uint32_t rt = 0;       // bits 20-16
    std::uint32_t rd = 0;       // bits 15-11
    std::uint32_t sa = 0;       // bits 10-6
    std::uint32_t function = 0; // bits 5-0
    std::uint32_t immediate = 0;
    std::int32_t simmediate = 0;
    std::uint32_t target = 0; // bits 25-0
    std::uint32_t raw = 0;

    bool isMMI = false;
    bool isVU = false;
    bool isBranch = false;
    bool isJump = false;
    bool isCall = false;
    bool isReturn = false;
    bool hasDelaySlot = false;
    bool isMultimedia = false;
    bool isStore = false;
    bool isLoad = false;
    std::uint8_t mmiType = 0;
    std::uint8_t mmiFunction = 0;
    std::uint8_t pmfhlVariant = 0;
    std::string disassembly;
    bool vuWritesQ = false;
    std::uint8_t vuDest = 15;
    std::uint8_t vuFsf = 0;
    std::uint8_t vuFtf = 0;
    bool modifiesRegister = false;
    bool modifiesFpr = false;
    bool vuWritesFloat = false;
    bool vuWritesInteger = false;
    bool vuMovesToInteger = false;
    bool writesMemory = false;
    bool modifiesControl = false;

    // The instruction the word encodes on the EE core; Invalid for a word
    // that is no R5900 instruction (the flags above still follow the
    // opcode rules for such words).
    InstructionId id = InstructionId::Invalid;
};

// Base mnemonic of an instruction ("addiu", "vadd", "pmfhl"), without the
// suffixes the disassembly takes from the word; "invalid" for Invalid.
const char* mnemonicOf(InstructionId id);

// Destination of a PC-relative branch: the delay slot's address plus the
// sign-extended offset in words.
inline std::uint32_t branchTarget(const Instruction& insn) {
    return insn.address + 4u + (static_cast<std::uint32_t>(insn.simmediate) << 2);
}

// Destination of J or JAL: the 256 MiB region of the delay slot.
inline std::uint32_t jumpTarget(const Instruction& insn) {
    return ((insn.address + 4u) & 0xF0000000u) | (insn.target << 2);
}

// True for the branch-likely forms, whose delay slot runs only when the
// branch is taken.
bool isLikelyBranch(InstructionId id);

} // namespace mipforge
