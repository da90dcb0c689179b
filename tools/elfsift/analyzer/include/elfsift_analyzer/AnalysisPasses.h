#pragma once

// The instruction-level rules of the analysis passes, kept apart from the
// analyzer so they can be run on any instruction list.

#include "elfsift_analyzer/AnalysisRecords.h"
#include "elfsift_decoder/Instruction.h"
#include "elfsift_elf/ProgramRecords.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mipforge {

// Reads the word at a guest address; false when it cannot be read.
using WordReader = std::function<bool(std::uint32_t address, std::uint32_t& word)>;

// Follows the constant values that straight-line code builds in the general
// registers. Register 0 is always known as 0.
class RegisterConstantTracker {
public:
    RegisterConstantTracker() { reset(); }
    void reset();
    // The address a load or store reaches, when its base register is known.
    bool effectiveAddress(const Instruction& insn, std::uint32_t& address) const;
    void update(const Instruction& insn);

    bool isKnown(std::uint32_t reg) const { return reg < 32 && known[reg]; }
    std::uint32_t value(std::uint32_t reg) const { return reg < 32 ? values[reg] : 0; }

private:
    void set(std::uint32_t reg, bool isKnown, std::uint32_t value);

    std::array<bool, 32> known{};
    std::array<std::uint32_t, 32> values{};
};

// Works out the value a register holds just before an instruction from the
// LUI, ADDIU and ORI instructions at most eight instructions before it (and,
// for an ADDIU or ORI, the eight before that one, and so on). Results are
// remembered, so asking about every instruction of a long function stays
// linear, and a long chain of definitions never deepens the call stack.
class RegisterValueResolver {
public:
    explicit RegisterValueResolver(const std::vector<Instruction>& instructions)
        : instructions(instructions) {}
    bool resolve(std::size_t index, std::uint32_t reg, std::uint32_t& value);

private:
    const std::vector<Instruction>& instructions;
    std::unordered_map<std::uint64_t, std::optional<std::uint32_t>> memo;
};

using ControlFlowGraph = std::unordered_map<std::uint32_t, BasicBlock>;
using CallGraph = std::unordered_map<std::string, std::vector<std::string>>;

class AnalysisPasses {
public:
    // --- jump tables ---
    // True when no sections are known, or a code section holds the address.
    static bool isCodeAddress(const std::vector<Section>& sections, std::uint32_t address);
    static std::optional<JumpTable> readJumpTable(const std::vector<Section>& sections,
                                                  const WordReader& readWord, std::uint32_t address,
                                                  std::uint32_t baseRegister, std::uint32_t count,
                                                  std::uint32_t stride, bool wide);
    // Bounds check, table load and indirect jump: the tables of compiled
    // switch statements, in the order their patterns occur.
    static std::vector<JumpTable> findJumpTables(const std::vector<Instruction>& instructions,
                                                 const std::vector<Section>& sections,
                                                 const WordReader& readWord);

    // --- self-modifying stores ---
    // A code section holds the address (sections with no code never do).
    static bool inCodeSection(const std::vector<Section>& sections, std::uint32_t address);
    static bool resolveRegisterValue(const std::vector<Instruction>& instructions,
                                     std::size_t index, std::uint32_t reg, std::uint32_t& value);
    // SW of a constant code address directly followed by J or JAL into code:
    // the written and the jumped-to address.
    static bool findSelfModifyingStore(const std::vector<Instruction>& instructions,
                                       std::size_t index, const std::vector<Section>& sections,
                                       RegisterValueResolver& resolver, std::uint32_t& written,
                                       std::uint32_t& jumpTarget);

    // --- control flow ---
    static ControlFlowGraph buildControlFlowGraph(const Function& function,
                                                  const std::vector<Instruction>& instructions);

    // --- function diagnostics ---
    static bool hasHardwareIoSignal(const std::vector<Instruction>& instructions);
    static bool isLargeWithComplexMmi(const std::vector<Instruction>& instructions,
                                      std::size_t limit);
    static bool hasSelfModifyingStore(const std::vector<Instruction>& instructions,
                                      const std::vector<Section>& sections);
    static std::size_t countBackwardBranches(const std::vector<Instruction>& instructions);
    // The functions that lie on a cycle of the call graph, or call
    // themselves. Works with a stack of its own, so a call chain as long as
    // the program is fine.
    static std::unordered_set<std::string> findRecursiveFunctions(const CallGraph& callGraph);
};

} // namespace mipforge
