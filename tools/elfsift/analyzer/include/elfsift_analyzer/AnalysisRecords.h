#pragma once

// Records the analysis passes produce.

#include "elfsift_decoder/Instruction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mipforge {

struct JumpTableEntry {
    std::uint32_t index = 0;  // the case number
    std::uint32_t target = 0; // the code address read from the table
};

struct JumpTable {
    std::uint32_t address = 0;      // the table's first entry
    std::uint32_t baseRegister = 0; // the register the table load uses as its base
    std::vector<JumpTableEntry> entries;
};

struct BasicBlock {
    std::uint32_t startAddress = 0;
    std::uint32_t endAddress = 0; // the last instruction, inclusive
    std::vector<Instruction> instructions;
    std::vector<std::uint32_t> predecessors;
    std::vector<std::uint32_t> successors;
};

struct CallSite {
    std::uint32_t address = 0;
    std::uint32_t target = 0;
    std::string callee;
};

} // namespace mipforge
