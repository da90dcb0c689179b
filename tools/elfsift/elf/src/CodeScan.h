#pragma once

// The steps of the ELF reader's function extraction, and the instruction
// classes its code scans share. Internal to the ELF reader and its tests.

#include "elfsift_elf/ProgramRecords.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace mipforge::scan {

using AddressSet = std::unordered_set<std::uint32_t>;

// --- instruction classes on raw words -------------------------------------

inline std::uint32_t opcodeOf(std::uint32_t w) {
    return w >> 26;
}
inline std::uint32_t rsOf(std::uint32_t w) {
    return (w >> 21) & 31;
}
inline std::uint32_t rtOf(std::uint32_t w) {
    return (w >> 16) & 31;
}
inline std::uint32_t rdOf(std::uint32_t w) {
    return (w >> 11) & 31;
}
inline std::uint32_t saOf(std::uint32_t w) {
    return (w >> 6) & 31;
}
inline std::uint32_t functionOf(std::uint32_t w) {
    return w & 63;
}
inline std::uint32_t immOf(std::uint32_t w) {
    return w & 0xFFFF;
}
inline std::int32_t simmOf(std::uint32_t w) {
    return static_cast<std::int16_t>(w & 0xFFFF);
}
inline std::uint32_t bit(std::uint32_t reg) {
    return 1u << (reg & 31);
}

inline bool isConditionalBranch(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    if ((op >= 4 && op <= 7) || (op >= 20 && op <= 23)) {
        return true;
    }
    const std::uint32_t rt = rtOf(w);
    return op == 1 && (rt <= 3 || (rt >= 16 && rt <= 19));
}

inline bool isLikelyBranch(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    if (op >= 20 && op <= 23) {
        return true;
    }
    const std::uint32_t rt = rtOf(w);
    return op == 1 && (rt == 2 || rt == 3 || rt == 18 || rt == 19);
}

inline bool isJumpOrBranch(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    if ((op >= 1 && op <= 7) || (op >= 20 && op <= 23)) {
        return true;
    }
    return op == 0 && (functionOf(w) == 8 || functionOf(w) == 9);
}

inline bool isJr(std::uint32_t w) {
    return opcodeOf(w) == 0 && functionOf(w) == 8;
}
inline bool isJalr(std::uint32_t w) {
    return opcodeOf(w) == 0 && functionOf(w) == 9;
}
inline bool isJrRa(std::uint32_t w) {
    return isJr(w) && rsOf(w) == 31;
}
inline bool isJ(std::uint32_t w) {
    return opcodeOf(w) == 2;
}
inline bool isJal(std::uint32_t w) {
    return opcodeOf(w) == 3;
}
inline bool isUnconditionalB(std::uint32_t w) {
    return opcodeOf(w) == 4 && rsOf(w) == 0 && rtOf(w) == 0;
}
inline bool isUnconditionalTransfer(std::uint32_t w) {
    return isUnconditionalB(w) || isJ(w) || isJr(w);
}
inline bool isStackFrameAllocation(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    return (op == 9 || op == 25) && rsOf(w) == 29 && rtOf(w) == 29 && (w & 0x8000) != 0;
}
inline bool isReturnAddressSave(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    return (op == 31 || op == 43 || op == 63) && rsOf(w) == 29 && rtOf(w) == 31;
}
inline bool isAddressLowPart(std::uint32_t w) {
    const std::uint32_t op = opcodeOf(w);
    return op == 9 || op == 13 || op == 25; // ADDIU, ORI, DADDIU
}

// Guest address of a PC-relative branch at `address`.
inline std::uint64_t branchTargetOf(std::uint32_t address, std::uint32_t w) {
    return std::uint64_t{address} + 4 + (static_cast<std::int64_t>(simmOf(w)) * 4);
}
// Guest address of J or JAL at `address`.
inline std::uint32_t jumpTargetOf(std::uint32_t address, std::uint32_t w) {
    return ((address + 4u) & 0xF0000000u) | ((w << 2) & 0x0FFFFFFFu);
}

// --- section lookups ------------------------------------------------------------

// First code section holding the address.
const Section* codeSectionHolding(const std::vector<Section>& sections, std::uint32_t address);
// First code section with contents holding the address.
const Section* codeSectionWithDataHolding(const std::vector<Section>& sections,
                                          std::uint32_t address);
bool inCodeSection(const std::vector<Section>& sections, std::uint32_t address);
// The word at a guest address from the first section (of any kind) whose
// contents hold all four bytes.
bool readAnyWord(const std::vector<Section>& sections, std::uint32_t address, std::uint32_t& out);

// --- the register-following walks ----------------------------------------------

std::uint32_t propagateMask(std::uint32_t word, std::uint32_t mask);
bool valueEscapes(const Section& section, std::uint32_t start, std::uint32_t mask,
                  std::uint32_t low, std::uint32_t high);
bool reachesReturn(const Section& section, std::uint32_t start);
bool looksLikeFunctionStart(const std::vector<Section>& sections, std::uint32_t address,
                            bool accept, bool walk, bool strictJump);

// --- the steps of function extraction -----------------------------------------

AddressSet findJumpTableWords(const std::vector<Section>& sections, const AddressSet& candidates);
void addDataPointerCandidates(const std::vector<Section>& sections,
                              const AddressSet& jumpTableWords, AddressSet& candidates);
// Candidate function starts found in the code, ascending (before the
// code-section filter of the output step).
std::vector<std::uint32_t> discoverCandidates(const std::vector<Section>& sections,
                                              std::uint32_t entry);
// The discovered functions: every candidate inside a code section, named
// "sub_%08X", end 0.
std::vector<Function> discoverFunctions(const std::vector<Section>& sections, std::uint32_t entry);

std::vector<Function> extractDwarfFunctions(const std::string& path,
                                            const std::vector<Section>& sections);

// Merges function symbols and extracted functions into the final list.
std::vector<Function> assembleFunctionList(const std::vector<Section>& sections,
                                           const std::vector<Symbol>& symbols,
                                           const std::vector<Function>& extracted);
// Sorts and de-duplicates the extracted list (DWARF records, then
// discovered ones) by start.
void sortExtractedFunctions(std::vector<Function>& functions);

std::string generatedName(std::uint32_t start);

} // namespace mipforge::scan
