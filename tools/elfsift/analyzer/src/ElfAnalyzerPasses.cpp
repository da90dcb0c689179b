// The analysis passes that run after the function list is final: function
// heuristics, data usage and MMIO, self-modifying stores, control flow, jump
// tables, performance, recursion, register usage and signatures.

#include "HexText.h"
#include "elfsift_analyzer/ElfAnalyzer.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

namespace mipforge {
namespace {

constexpr std::uint32_t opSpecial = 0, opRegimm = 1, opJal = 3, opAddiu = 9, opOri = 13, opLui = 15,
                        opCop1 = 17, opCop2 = 18, opMmi = 28, opSq = 31, opLb = 32, opLh = 33,
                        opLw = 35, opSb = 40, opSh = 41, opSw = 43, opLd = 55, opSd = 63;

bool isDataSymbol(const Symbol& s) {
    return !s.isFunction;
}
bool symbolContains(const Symbol& s, std::uint32_t address) {
    return s.address <= address && std::uint64_t{address} < std::uint64_t{s.address} + s.size;
}

// Finds the first data symbol (in list order) at or around an address. The
// same addresses are asked for again and again, so answers are kept.
class DataSymbolLookup {
public:
    explicit DataSymbolLookup(const std::vector<Symbol>& symbols) : symbols(symbols) {
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (isDataSymbol(symbols[i])) {
                atAddress.emplace(symbols[i].address, i); // keeps the first
            }
        }
    }
    const Symbol* startingAt(std::uint32_t address) const {
        const auto it = atAddress.find(address);
        return it == atAddress.end() ? nullptr : &symbols[it->second];
    }
    const Symbol* containing(std::uint32_t address) {
        const auto [it, added] = around.emplace(address, nullptr);
        if (added) {
            for (const Symbol& s : symbols) {
                if (isDataSymbol(s) && symbolContains(s, address)) {
                    it->second = &s;
                    break;
                }
            }
        }
        return it->second;
    }

private:
    const std::vector<Symbol>& symbols;
    std::unordered_map<std::uint32_t, std::size_t> atAddress;
    std::unordered_map<std::uint32_t, const Symbol*> around;
};

} // namespace

void ElfAnalyzer::applyFunctionHeuristics(const Function& function) {
    const std::vector<Instruction>& insns = getInstructions(function);
    const std::string& name = function.name;
    if (!hasSdkPrefix(name)) {
        if (AnalysisPasses::hasHardwareIoSignal(insns)) {
            std::cout << "Function " << name << " has a hardware I/O signal\n";
        }
        if (AnalysisPasses::isLargeWithComplexMmi(insns, 500)) {
            std::cout << "Function " << name << " is large and uses complex MMI\n";
        }
    }
    if (AnalysisPasses::hasSelfModifyingStore(insns, program.sections)) {
        std::cout << "Function " << name << " contains self-modifying code\n";
    }
    if (AnalysisPasses::countBackwardBranches(insns) > 5) {
        std::cout << "Function " << name << " is loop-heavy, may need optimization\n";
    }
}

void ElfAnalyzer::analyzeDataUsage() {
    std::cout << "Analyzing data usage patterns...\n";
    std::uint32_t gpBase = 0;
    for (const Section& s : program.sections) {
        if (s.name == ".got" || s.name == ".data" || s.name == ".sdata" || s.name == ".sbss") {
            gpBase = s.address;
            break;
        }
    }
    DataSymbolLookup lookup(program.symbols);
    std::map<std::uint32_t, std::set<std::string>> accessors;
    const auto noteSymbol = [&](const Function& f, const Symbol& s) {
        dataSymbolsByFunction[f.name].insert(s.name);
    };
    RegisterConstantTracker tracker;
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        tracker.reset();
        for (const Instruction& insn : getInstructions(f)) {
            std::uint32_t address = 0;
            const bool known = tracker.effectiveAddress(insn, address);
            switch (insn.opcode) {
            case opSq:
            case 30:
            case opLb:
            case opLh:
            case opLw:
            case 36:
            case 37:
            case opSb:
            case opSh:
            case opSw:
                break;
            default:
                tracker.update(insn);
                continue;
            }
            if (insn.rs == 28) {
                if (gpBase != 0) {
                    const std::uint32_t target =
                        gpBase + static_cast<std::uint32_t>(insn.simmediate);
                    accessors[target].insert(f.name);
                    if (const Symbol* s = lookup.startingAt(target)) {
                        std::cout << "Function " << f.name << " accesses data symbol " << s->name
                                  << " at 0x" << hexText(target) << "\n";
                        noteSymbol(f, *s);
                    } else if (const Symbol* c = lookup.containing(target)) {
                        std::cout << "Function " << f.name << " accesses data within symbol "
                                  << c->name << " at offset 0x" << hexText(target - c->address)
                                  << "\n";
                        noteSymbol(f, *c);
                    }
                }
            } else if ((insn.opcode == opLw || insn.opcode == opSw) && known) {
                if ((address >= 0x10000000u && address <= 0x13FFFFFFu) ||
                    (address >= 0x70000000u && address <= 0x70003FFFu)) {
                    mmioAccesses[insn.address] = address;
                    std::cout << "Detected MMIO access at " << hexText(insn.address) << " -> "
                              << hexText(address) << "\n";
                }
                const bool inSection =
                    std::any_of(program.sections.begin(), program.sections.end(),
                                [&](const Section& s) { return sectionHolds(s, address); });
                if (inSection) {
                    if (const Symbol* c = lookup.containing(address)) {
                        std::cout << "Function " << f.name << " directly "
                                  << (insn.opcode == opLw ? "reads from" : "writes to")
                                  << " data symbol " << c->name << " at 0x" << hexText(address)
                                  << "\n";
                        noteSymbol(f, *c);
                    }
                }
            }
            tracker.update(insn);
        }
    }
    for (const auto& [target, names] : accessors) {
        if (names.size() < 4) {
            continue;
        }
        const Symbol* s = lookup.startingAt(target);
        const std::string label = s ? s->name : formatAddress(target);
        std::cout << "Common data: " << label << " at 0x" << hexText(target) << " accessed by "
                  << names.size() << " functions\n";
        commonData[target] = label;
    }
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        const std::vector<Instruction>& insns = getInstructions(f);
        const std::size_t n = insns.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Instruction& shift = insns[i];
            if (shift.opcode != opSpecial ||
                (shift.function != 0 && shift.function != 4 && shift.function != 0x18)) {
                continue;
            }
            for (std::size_t j = i + 1; j < std::min(n, i + 5); ++j) {
                if ((insns[j].opcode == opLw || insns[j].opcode == opSw) &&
                    insns[j].rs == shift.rd) {
                    std::cout << "Found possible array access in function " << f.name << " at 0x"
                              << hexText(insns[j].address) << "\n";
                    break;
                }
            }
        }
    }
}

bool ElfAnalyzer::checkSelfModifyingStore(const Function& function,
                                          const std::vector<Instruction>& instructions,
                                          std::size_t index, RegisterValueResolver& resolver) {
    std::uint32_t written = 0;
    std::uint32_t target = 0;
    if (!AnalysisPasses::findSelfModifyingStore(instructions, index, program.sections, resolver,
                                                written, target)) {
        return false;
    }
    const std::uint32_t store = instructions[index].address;
    std::cout << "Potential self-modifying code at " << formatAddress(store) << " writing to "
              << formatAddress(written) << " then jumping to " << formatAddress(target)
              << " in function " << function.name << "\n";
    patches[store] = 0;
    patchReasons[store] = "Potential self-modifying code";
    return true;
}

ControlFlowGraph ElfAnalyzer::buildControlFlowGraph(const Function& function) {
    return AnalysisPasses::buildControlFlowGraph(function, getInstructions(function));
}

void ElfAnalyzer::analyzeControlFlow() {
    std::cout << "Analyzing control flow of functions...\n";
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        controlFlowGraphs[f.start] = buildControlFlowGraph(f);
        for (const Instruction& insn : getInstructions(f)) {
            if (insn.opcode != opJal) {
                continue;
            }
            const std::uint32_t target = jumpTarget(insn);
            if (const Function* callee = program.findFunctionByStart(target)) {
                callSites[f.start].push_back({insn.address, target, callee->name});
                std::cout << "Function " << f.name << " calls " << callee->name << " at "
                          << formatAddress(insn.address) << "\n";
            }
        }
    }
}

void ElfAnalyzer::detectJumpTables() {
    std::cout << "Detecting jump tables...\n";
    const WordReader reader = [this](std::uint32_t address, std::uint32_t& word) {
        return tryReadWord(address, word);
    };
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        for (JumpTable& table :
             AnalysisPasses::findJumpTables(getInstructions(f), program.sections, reader)) {
            std::cout << "Detected jump table in function " << f.name << " at "
                      << formatAddress(table.address) << "\n";
            for (const JumpTableEntry& e : table.entries) {
                std::cout << "  - Jump table entry " << e.index << ": 0x" << hexText(e.target)
                          << "\n";
            }
            jumpTables.push_back(std::move(table));
        }
    }
}

void ElfAnalyzer::analyzePerformance() {
    std::cout << "Analyzing performance-critical paths...\n";
    performanceCritical.clear();
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        const std::vector<Instruction>& insns = getInstructions(f);
        const bool simd = std::any_of(insns.begin(), insns.end(), [](const Instruction& i) {
            return i.isMMI || i.opcode == opMmi || i.isVU || i.opcode == opCop2;
        });
        if (simd) {
            performanceCritical[f.start] = "Uses SIMD instructions";
        } else if (AnalysisPasses::countBackwardBranches(insns) > 5) {
            performanceCritical[f.start] = "Contains heavy loops";
        }
        for (std::size_t b = 0; b < insns.size(); ++b) {
            const Instruction& branch = insns[b];
            if (!branch.isBranch) {
                continue;
            }
            const std::uint32_t target = branchTarget(branch);
            if (target >= branch.address) {
                continue;
            }
            const std::uint32_t size = (branch.address - target) / 4 + 1;
            if (size >= 20) {
                continue;
            }
            std::cout << "Found tight loop in function " << f.name << " from "
                      << formatAddress(target) << " to " << formatAddress(branch.address)
                      << " (size: " << size << " instructions)\n";
            // The list is in address order: the loop's instructions are the
            // ones just before the branch.
            for (std::size_t j = b + 1; j-- > 0 && insns[j].address >= target;) {
                if (insns[j].isMultimedia) {
                    std::cout << "  - Loop contains multimedia instructions\n";
                    break;
                }
            }
        }
    }
}

void ElfAnalyzer::reportRecursion() {
    std::cout << "Identifying recursive functions...\n";
    std::unordered_set<std::string> collected;
    for (const Function& f : program.functions) {
        if (!isStubFunction(f)) {
            collected.insert(f.name);
        }
    }
    CallGraph graph;
    for (const Function& f : program.functions) {
        if (collected.count(f.name) == 0) {
            continue;
        }
        const auto sites = callSites.find(f.start);
        if (sites == callSites.end()) {
            continue;
        }
        std::vector<std::string>& callees = graph[f.name];
        for (const CallSite& site : sites->second) {
            if (collected.count(site.callee) != 0) {
                callees.push_back(site.callee);
            }
        }
    }
    const std::unordered_set<std::string> found = AnalysisPasses::findRecursiveFunctions(graph);
    // Reported in name order, so runs compare line by line.
    const std::set<std::string> names(found.begin(), found.end());
    for (const std::string& name : names) {
        const auto own = graph.find(name);
        const bool direct = own != graph.end() && std::find(own->second.begin(), own->second.end(),
                                                            name) != own->second.end();
        std::cout << "Function " << name
                  << (direct ? " is directly recursive\n"
                             : " is part of a mutually recursive cycle\n");
    }
}

void ElfAnalyzer::analyzeRegisterUsage() {
    std::cout << "Analyzing register usage patterns...\n";
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        const std::vector<Instruction>& insns = getInstructions(f);
        std::set<std::uint32_t> read, written;
        for (const Instruction& i : insns) {
            if (i.rs != 0) {
                read.insert(i.rs);
            }
            if (i.rt != 0 && i.opcode != opSq && i.opcode != opSb && i.opcode != opSh &&
                i.opcode != opSw) {
                read.insert(i.rt);
            }
            switch (i.opcode) {
            case opSpecial:
            case opRegimm:
            case opCop1:
            case opCop2:
                if (i.rd != 0) {
                    written.insert(i.rd);
                }
                break;
            case opJal:
                written.insert(31);
                break;
            case opAddiu:
            case opOri:
            case opLui:
            case opLb:
            case opLh:
            case opLw:
                if (i.rt != 0) {
                    written.insert(i.rt);
                }
                break;
            default:
                break;
            }
        }
        bool allocates = false, savesFp = false, savesRa = false;
        for (std::size_t k = 0; k < std::min<std::size_t>(10, insns.size()); ++k) {
            const Instruction& i = insns[k];
            if (i.opcode == opAddiu && i.rs == 29 && i.rt == 29 && i.simmediate < 0) {
                allocates = true;
            }
            if (i.opcode == opSw && i.rs == 29 && i.rt == 30) {
                savesFp = true;
            }
            if (i.opcode == opSw && i.rs == 29 && i.rt == 31) {
                savesRa = true;
            }
        }
        if (allocates) {
            std::cout << "Function " << f.name << " allocates a stack frame\n";
            if (savesFp) {
                std::cout << "  - Saves frame pointer ($fp)\n";
            }
            if (savesRa) {
                std::cout << "  - Saves return address ($ra)\n";
            }
        }
        if (read.count(4) || read.count(5) || read.count(6) || read.count(7)) {
            std::cout << "  - Uses argument registers (a0-a3)\n";
        }
        if (written.count(2) || written.count(3)) {
            std::cout << "  - Sets return values (v0-v1)\n";
        }
    }
}

void ElfAnalyzer::analyzeSignatures() {
    std::cout << "Analyzing function signatures...\n";
    for (const Function& f : program.functions) {
        if (isStubFunction(f)) {
            continue;
        }
        const std::vector<Instruction>& insns = getInstructions(f);
        if (insns.empty()) {
            continue;
        }
        std::uint32_t parameters = 0;
        bool floatingPoint = false, wide = false, returnsValue = false;
        for (const Instruction& i : insns) {
            for (const std::uint32_t reg : {i.rs, i.rt}) {
                if (reg >= 4 && reg <= 7) {
                    parameters = std::max(parameters, reg - 3);
                }
            }
            if (i.opcode == opCop1) {
                floatingPoint = true;
                continue;
            }
            if (i.opcode == opLd || i.opcode == opSd ||
                (i.opcode == opSpecial &&
                 (i.function == 20 || i.function == 22 || i.function == 23 || i.function == 56 ||
                  i.function == 58 || i.function == 59))) {
                wide = true;
            }
            if (((i.opcode == opAddiu || i.opcode == opOri || i.opcode == opLw) &&
                 (i.rt == 2 || i.rt == 3)) ||
                (i.opcode == opSpecial && i.function >= 32 && i.function <= 39 &&
                 (i.rd == 2 || i.rd == 3))) {
                returnsValue = true;
            }
        }
        if (parameters == 0 && !floatingPoint && !wide && !returnsValue) {
            continue;
        }
        std::cout << "Function " << f.name << " signature analysis:\n";
        if (parameters > 0) {
            std::cout << "  - Uses approximately " << parameters << " parameter(s)\n";
        }
        if (floatingPoint) {
            std::cout << "  - Uses floating point operations\n";
        }
        if (wide) {
            std::cout << "  - Uses 64-bit operations\n";
        }
        if (returnsValue) {
            std::cout << "  - Returns a value\n";
        }
    }
}

void ElfAnalyzer::reviewPatches() {
    std::cout << "Optimizing patches...\n";
    std::map<std::uint32_t, std::vector<std::uint32_t>> byFunction;
    for (const auto& [address, value] : patches) {
        if (const Function* f = program.findFunctionContaining(address)) {
            byFunction[f->start].push_back(address);
        }
    }
    for (const auto& [start, addresses] : byFunction) {
        const Function* f = program.findFunctionByStart(start);
        if (!f || entryFunctionStarts.count(start) != 0) {
            continue;
        }
        if (addresses.size() >= 4) {
            std::cout << "Function " << f->name << " has " << addresses.size()
                      << " patches. Manual review may be needed.\n";
        }
    }
    for (auto it = patches.begin(); it != patches.end(); ++it) {
        const auto next = std::next(it);
        if (next == patches.end()) {
            break;
        }
        if (std::uint64_t{it->first} + 4 == next->first) {
            std::cout << "Sequential patches at " << formatAddress(it->first) << " and "
                      << formatAddress(next->first) << "\n";
            if (it->second == 0 && next->second == 0) {
                std::cout << "  - Both are NOPs, could be combined in recompilation\n";
            }
        }
    }
}

} // namespace mipforge
