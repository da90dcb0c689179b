/*
 * Decodes facts from a function's instruction list without running it: register values, jump
 * tables, stores into code, basic blocks, warning signs and recursion. Two register models work in
 * opposite directions. The constant tracker moves forward, one update per instruction, while the
 * resolver answers a single question by walking back and remembers what it found. Section tests
 * decide which addresses count as code, and both the jump-table search and the store checks lean
 * on them. Matching goes by instruction patterns within short windows, so the instruction lists
 * must be in program order.
 */
#include "elfsift_analyzer/AnalysisPasses.h"

#include <algorithm>
#include <map>
#include <set>

namespace mipforge {
namespace {

constexpr std::uint32_t opSpecial = 0, opJ = 2, opJal = 3, opBeq = 4, opBne = 5, opAddiu = 9,
                        opSltiu = 11, opAndi = 12, opOri = 13, opXori = 14, opLui = 15, opBeql = 20,
                        opBgtzl = 23, opMmi = 28, opSq = 31, opSb = 40, opSh = 41, opLw = 35,
                        opSw = 43, opLd = 55;
constexpr std::uint32_t fnJr = 8, fnAddu = 0x21, fnOr = 0x25, fnDaddu = 0x2D;

} // namespace

// --- RegisterConstantTracker ----------------------------------------------------

void RegisterConstantTracker::reset() {
    // MIPS register 0 reads as zero, so it is the one register known from the start. This lets an
    // ADDIU from register 0 yield a plain constant in update().
    known.fill(false);
    values.fill(0);
    known[0] = true;
}

void RegisterConstantTracker::set(std::uint32_t reg, bool isKnown, std::uint32_t value) {
    // Writes to register 0 have no effect on the hardware, and dropping them here keeps its known
    // zero intact. Numbers from 32 up would run past the arrays.
    if (reg == 0 || reg >= 32) {
        return;
    }
    known[reg] = isKnown;
    // An unknown register holds 0 as a filler, so a value means something only together with its
    // known flag.
    values[reg] = isKnown ? value : 0;
}

bool RegisterConstantTracker::effectiveAddress(const Instruction& insn,
                                               std::uint32_t& address) const {
    // Only the loads and stores listed here yield an address. For other opcodes, or an unknown
    // base, the result is false and the caller's address is left untouched.
    switch (insn.opcode) {
    case 30:
    case 31:
    case 32:
    case 33:
    case 35:
    case 36:
    case 37:
    case 39:
    case 40:
    case 41:
    case 43:
    case 49:
    case 54:
    case 55:
    case 57:
    case 62:
    case 63:
        break;
    default:
        return false;
    }
    if (!isKnown(insn.rs)) {
        return false;
    }
    // The signed offset is added modulo 2^32, so negative offsets work: a base of 0x10010000 with
    // offset -16 gives 0x1000FFF0.
    address = values[insn.rs] + static_cast<std::uint32_t>(insn.simmediate);
    return true;
}

void RegisterConstantTracker::update(const Instruction& insn) {
    // The new value is computed from rs before rt is written, so an instruction that uses one
    // register for both, such as ADDIU r4, r4, 8, still sees the old value. An unknown source
    // makes the target unknown.
    const auto fromRs = [&](auto op) {
        if (isKnown(insn.rs)) {
            set(insn.rt, true, op(values[insn.rs]));
        } else {
            set(insn.rt, false, 0);
        }
    };
    switch (insn.opcode) {
    case opSpecial:
        // With register 0 as one operand these three act as register moves, and the constant is
        // carried over. Only the low 32 bits of a DADDU sum are kept.
        if (insn.function == fnAddu || insn.function == fnDaddu || insn.function == fnOr) {
            if (isKnown(insn.rs) && isKnown(insn.rt)) {
                set(insn.rd, true,
                    insn.function == fnOr ? values[insn.rs] | values[insn.rt]
                                          : values[insn.rs] + values[insn.rt]);
            } else {
                set(insn.rd, false, 0);
            }
        } else if (insn.modifiesRegister || insn.modifiesControl) {
            // The result of any other register-changing operation is not modelled, so every
            // constant is dropped rather than risk keeping a stale one.
            reset();
        }
        return;
    case opAddiu:
        fromRs([&](std::uint32_t v) { return v + static_cast<std::uint32_t>(insn.simmediate); });
        return;
    case opAndi:
        fromRs([&](std::uint32_t v) { return v & insn.immediate; });
        return;
    case opOri:
        fromRs([&](std::uint32_t v) { return v | insn.immediate; });
        return;
    case opXori:
        fromRs([&](std::uint32_t v) { return v ^ insn.immediate; });
        return;
    case opLui:
        set(insn.rt, true, insn.immediate << 16);
        return;
    // The value these put in rt cannot be known here, but the other registers keep their
    // constants, which is why this is not a full reset.
    case 26:
    case 27:
    case 30:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 48:
    case 55:
    case 56:
        set(insn.rt, false, 0);
        return;
    default:
        if (insn.modifiesRegister || insn.modifiesControl) {
            reset();
        }
        return;
    }
}

// --- RegisterValueResolver --------------------------------------------------------

bool RegisterValueResolver::resolve(std::size_t index, std::uint32_t reg, std::uint32_t& value) {
    // Searches back from the instruction before index, so the answer is the value the register
    // holds on reaching index. Given LUI r4, 0x0012 at 0 and ADDIU r4, r4, 0x340 at 1, a query for
    // r4 at index 2 links the ADDIU, ends at the LUI with 0x00120000, and unwinds to 0x00120340.
    // On failure value stays 0.
    value = 0;
    // One step of the chain: an ADDIU or ORI that defines the register from
    // another one further back.
    struct Step {
        std::uint64_t key;
        const Instruction* insn;
    };
    std::vector<Step> chain;
    std::optional<std::uint32_t> result;
    std::size_t k = index;
    std::uint32_t r = reg;
    for (;;) {
        // The register number takes the low six bits and the instruction index the rest, so no two
        // queries share a key.
        const std::uint64_t key = (std::uint64_t{k} << 6) | r;
        // A remembered failure is an empty optional and ends the walk just as a remembered value
        // does.
        if (const auto it = memo.find(key); it != memo.end()) {
            result = it->second;
            break;
        }
        const Instruction* link = nullptr;
        bool decided = false;
        // At most eight instructions are searched per link. The window starts afresh at each link,
        // so a whole chain can reach further back, and since k shrinks with every link the loop
        // must end.
        const std::size_t stop = k >= 8 ? k - 8 : 0;
        for (std::size_t j = k; j-- > stop;) {
            const Instruction& insn = instructions[j];
            if ((insn.opcode == opAddiu || insn.opcode == opOri) && insn.rt == r) {
                link = &insn;
                chain.push_back({key, link});
                k = j;
                r = insn.rs;
                break;
            }
            if (insn.opcode == opLui && insn.rt == r) {
                memo[key] = insn.immediate << 16;
                result = insn.immediate << 16;
                decided = true;
                break;
            }
            // Any other mention of the register in either field ends the search as unknown, even
            // when the instruction merely reads it, as a store does with rt. A needless stop costs
            // an answer but does not produce a wrong one.
            if (insn.rt == r || insn.rd == r) {
                memo[key] = std::nullopt;
                decided = true;
                break;
            }
        }
        if (decided) {
            break;
        }
        if (!link) {
            memo[key] = std::nullopt;
            break;
        }
    }
    // Unwind the chain from its far end, remembering every step.
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        // An unknown far end passes through unchanged, so every step of the chain is remembered as
        // unknown too.
        if (result) {
            const Instruction& insn = *step->insn;
            result = insn.opcode == opAddiu ? *result + static_cast<std::uint32_t>(insn.simmediate)
                                            : *result | insn.immediate;
        }
        memo[step->key] = result;
    }
    if (!result) {
        return false;
    }
    value = *result;
    return true;
}

// --- jump tables ----------------------------------------------------------------

bool AnalysisPasses::isCodeAddress(const std::vector<Section>& sections, std::uint32_t address) {
    // Without section information every address passes, which lets jump tables be found in bare
    // code. inCodeSection() gives false in that case, so the self-modification checks report
    // nothing.
    return sections.empty() || inCodeSection(sections, address);
}

bool AnalysisPasses::inCodeSection(const std::vector<Section>& sections, std::uint32_t address) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const Section& s) { return s.isCode && sectionHolds(s, address); });
}

std::optional<JumpTable>
AnalysisPasses::readJumpTable(const std::vector<Section>& sections, const WordReader& readWord,
                              std::uint32_t address, std::uint32_t baseRegister,
                              std::uint32_t count, std::uint32_t stride, bool wide) {
    JumpTable table;
    table.address = address;
    table.baseRegister = baseRegister;
    std::uint32_t read = 0, valid = 0;
    // A zero word is never a target, even when there are no sections to check against.
    const auto isCode = [&](std::uint32_t w) { return w != 0 && isCodeAddress(sections, w); };
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t at = address + j * stride;
        std::uint32_t target = 0;
        // Unreadable words are skipped, not fatal. Each entry carries its own index j, so a gap
        // does not shift the entries after it.
        if (!readWord(at, target)) {
            continue;
        }
        std::uint32_t upper = 0;
        // In an eight-byte entry the low word is preferred, and the upper one replaces it only
        // when the low word is not code and the upper one is.
        if (wide && readWord(at + 4, upper) && !isCode(target) && isCode(upper)) {
            target = upper;
        }
        ++read;
        if (isCode(target)) {
            ++valid;
        }
        // Targets outside code are recorded as well; they count against the table in the
        // acceptance test below.
        table.entries.push_back({j, target});
    }
    if (table.entries.empty()) {
        return std::nullopt;
    }
    // With sections, at least two entries and at least half of those read must point to code: 4 of
    // 8 passes, 3 of 8 fails, and 2 of 5 fails. Without sections there is nothing to compare with,
    // so two readable words are enough.
    const bool accepted =
        sections.empty() ? read >= 2 : valid >= 2 && read >= 2 && 2 * valid >= read;
    if (!accepted) {
        return std::nullopt;
    }
    return table;
}

std::vector<JumpTable> AnalysisPasses::findJumpTables(const std::vector<Instruction>& insns,
                                                      const std::vector<Section>& sections,
                                                      const WordReader& readWord) {
    std::vector<JumpTable> tables;
    const std::size_t n = insns.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A switch starts with a bounds check: SLTIU compares the case index with the number of
        // cases, and the branch right after it leaves for the default case.
        if (insns[i].opcode != opSltiu || i + 2 >= n ||
            (insns[i + 1].opcode != opBeq && insns[i + 1].opcode != opBne)) {
            continue;
        }
        std::size_t k = i + 2;
        // The table load may sit at any of the eight positions from i + 2 to i + 9, and must be
        // directly followed by a JR through the register it loaded.
        const std::size_t loadEnd = std::min(i + 10, n);
        for (; k < loadEnd; ++k) {
            const Instruction& load = insns[k];
            if ((load.opcode == opLw || load.opcode == opLd) && k + 1 < n &&
                insns[k + 1].opcode == opSpecial && insns[k + 1].function == fnJr &&
                insns[k + 1].rs == load.rt) {
                break;
            }
        }
        if (k >= loadEnd) {
            continue;
        }
        const Instruction& load = insns[k];
        // SLTIU tests index < immediate, so the immediate is itself the number of entries. The
        // upper limit also turns away negative bounds, which appear as large unsigned values.
        const std::uint32_t count = insns[i].immediate;
        if (count == 0 || count >= 1000) {
            continue;
        }
        std::optional<std::uint32_t> address;
        // Walks back from the load so that the LUI nearest to it which fits is the one used.
        for (std::size_t j = k; j-- > i;) {
            const Instruction& lui = insns[j];
            if (lui.opcode != opLui) {
                continue;
            }
            if (j + 1 < n) {
                const Instruction& low = insns[j + 1];
                if ((low.opcode == opAddiu || low.opcode == opOri) && low.rs == lui.rt &&
                    low.rt == load.rs) {
                    // ADDIU sign-extends its low half and ORI does not, hence two formulas. LUI
                    // 0x0031 with ADDIU -0x7F00 gives 0x00308100.
                    address = low.opcode == opAddiu ? (lui.immediate << 16) +
                                                          static_cast<std::uint32_t>(low.simmediate)
                                                    : (lui.immediate << 16) | low.immediate;
                    break;
                }
            }
            // Here the low half of the address sits in the load's own offset instead of in a
            // separate instruction.
            if (lui.rt == load.rs) {
                address = (lui.immediate << 16) + static_cast<std::uint32_t>(load.simmediate);
                break;
            }
        }
        if (!address || *address == 0) {
            continue;
        }
        const bool wide = load.opcode == opLd;
        auto table =
            readJumpTable(sections, readWord, *address, load.rs, count, wide ? 8 : 4, wide);
        // A table read by LD is first taken as eight-byte entries; if that reading is rejected, it
        // is tried again with entries four bytes apart.
        if (!table && wide) {
            table = readJumpTable(sections, readWord, *address, load.rs, count, 4, true);
        }
        if (table) {
            tables.push_back(std::move(*table));
        }
    }
    return tables;
}

// --- self-modifying stores ------------------------------------------------------

bool AnalysisPasses::resolveRegisterValue(const std::vector<Instruction>& instructions,
                                          std::size_t index, std::uint32_t reg,
                                          std::uint32_t& value) {
    // This resolver's memo lasts for one call. For many queries over the same list, share one
    // resolver, as findSelfModifyingStore() does through its parameter.
    RegisterValueResolver resolver(instructions);
    return resolver.resolve(index, reg, value);
}

bool AnalysisPasses::findSelfModifyingStore(const std::vector<Instruction>& insns, std::size_t i,
                                            const std::vector<Section>& sections,
                                            RegisterValueResolver& resolver, std::uint32_t& written,
                                            std::uint32_t& jumpTarget) {
    // Looks for an SW directly followed by J or JAL, with both the stored-to address and the jump
    // target in code. The outputs may already be set when the result is false, so read them only
    // on true. The resolver must have been built over this same instruction list, because i
    // indexes both.
    if (i + 1 >= insns.size() || insns[i].opcode != opSw ||
        (insns[i + 1].opcode != opJ && insns[i + 1].opcode != opJal)) {
        return false;
    }
    std::uint32_t base = 0;
    if (!resolver.resolve(i, insns[i].rs, base)) {
        return false;
    }
    written = base + static_cast<std::uint32_t>(insns[i].simmediate);
    if (!inCodeSection(sections, written)) {
        return false;
    }
    // The qualifier is needed because the output parameter hides the function of the same name.
    jumpTarget = mipforge::jumpTarget(insns[i + 1]);
    return inCodeSection(sections, jumpTarget);
}

// --- control flow -----------------------------------------------------------------

ControlFlowGraph AnalysisPasses::buildControlFlowGraph(const Function& function,
                                                       const std::vector<Instruction>& insns) {
    const std::size_t n = insns.size();
    // Collects the addresses where a block must begin. Targets outside the function may land in
    // the set too; they do no harm, since it is only asked about addresses of instructions at
    // hand.
    std::set<std::uint32_t> leaders{function.start};
    for (std::size_t i = 0; i < n; ++i) {
        const Instruction& insn = insns[i];
        if (!insn.isBranch && !insn.isJump) {
            continue;
        }
        // A delay slot belongs to the block of its branch, so the next block starts after it: a
        // branch at 0x1000 with its slot at 0x1004 makes 0x1008 a leader.
        const std::size_t next = i + (insn.hasDelaySlot ? 2 : 1);
        if (next < n) {
            leaders.insert(insns[next].address);
        }
        if (insn.isBranch) {
            leaders.insert(branchTarget(insn));
        }
        if (insn.opcode == opJ || (insn.opcode == opJal && !insn.isCall)) {
            leaders.insert(jumpTarget(insn));
        }
    }

    ControlFlowGraph graph;
    std::map<std::uint32_t, std::uint32_t> ranges; // start -> end (inclusive)
    BasicBlock open;
    bool isOpen = false;
    // Moves the finished block into the graph and starts an empty one. The end is the address of
    // the block's last instruction, not the one past it.
    const auto close = [&](std::uint32_t end) {
        open.endAddress = end;
        ranges[open.startAddress] = end;
        const std::uint32_t start = open.startAddress;
        graph[start] = std::move(open);
        open = BasicBlock{};
    };
    for (std::size_t i = 0; i < n; ++i) {
        // The first instruction opens a block even if it is not a leader, so each instruction
        // lands in exactly one block. An empty list gives an empty graph.
        if (!isOpen || leaders.count(insns[i].address) != 0) {
            if (isOpen) {
                close(insns[i - 1].address);
            }
            open.startAddress = insns[i].address;
            isOpen = true;
        }
        open.instructions.push_back(insns[i]);
    }
    if (isOpen) {
        close(insns[n - 1].address);
    }

    // Both addresses must be starts of existing blocks, because indexing the graph with another
    // one would quietly add an empty block. Hence the lookups in ranges before each call.
    const auto link = [&](std::uint32_t from, std::uint32_t to) {
        graph[from].successors.push_back(to);
        graph[to].predecessors.push_back(from);
    };
    // Blocks in address order, so the edge lists come out the same on every
    // run.
    for (const auto& [start, end] : ranges) {
        const BasicBlock& block = graph.at(start);
        const Instruction& last = block.instructions.back();
        // The instruction that decides where control goes is the last one, or the one before it
        // when the last is its delay slot. The address check makes sure the two are really
        // adjacent.
        const Instruction* decider = &last;
        if (block.instructions.size() >= 2) {
            const Instruction& before = block.instructions[block.instructions.size() - 2];
            if (before.hasDelaySlot && (before.isBranch || before.isJump) &&
                before.address + 4 == last.address) {
                decider = &before;
            }
        }
        const Instruction& d = *decider;
        if (d.isBranch) {
            const std::uint32_t target = branchTarget(d);
            if (ranges.count(target) != 0) {
                link(start, target);
            }
            if (d.opcode < opBeql || d.opcode > opBgtzl) {
                // Computed in 64 bits so that the top of the address space does not wrap:
                // 0xFFFFFFFC + 8 stays above 0xFFFFFFFF and is refused below, where 32 bits would
                // give 4.
                const std::uint64_t fall = std::uint64_t{d.address} + (d.hasDelaySlot ? 8 : 4);
                if (fall <= function.end) {
                    // Finds the last block starting at or before the address, then checks that it
                    // reaches that far, so a block merely containing the address is accepted too.
                    auto it = ranges.upper_bound(static_cast<std::uint32_t>(fall));
                    if (fall <= 0xFFFFFFFFu && it != ranges.begin()) {
                        --it;
                        if (it->second >= fall) {
                            link(start, it->first);
                        }
                    }
                }
            }
        } else if (d.isJump) {
            if (d.opcode == opJ || d.opcode == opJal) {
                const std::uint32_t target = jumpTarget(d);
                // A jump that leaves the function, or does not hit the start of a block, gets no
                // edge. Other kinds of jump add none either, as their target is not in the
                // instruction.
                if (target >= function.start && target < function.end &&
                    ranges.count(target) != 0) {
                    link(start, target);
                }
            }
        } else if (!last.isReturn) {
            // The block ended only because the next instruction is a leader, so control runs on
            // into it: a block ending at 0x2008 links to 0x200C.
            const std::uint64_t next = std::uint64_t{last.address} + 4;
            if (next <= function.end && ranges.count(static_cast<std::uint32_t>(next)) != 0) {
                link(start, static_cast<std::uint32_t>(next));
            }
        }
    }
    return graph;
}

// --- function diagnostics ---------------------------------------------------------

bool AnalysisPasses::hasHardwareIoSignal(const std::vector<Instruction>& insns) {
    // A LUI that loads the upper half of a hardware address is signal enough; no load or store
    // through it is required. The low 16 bits are zero here, so the ranges amount to immediates
    // 0x1000 to 0x13FF and 0x1F80 to 0x1F8F.
    return std::any_of(insns.begin(), insns.end(), [](const Instruction& insn) {
        if (insn.opcode != opLui) {
            return false;
        }
        const std::uint32_t high = insn.immediate << 16;
        return (high >= 0x10000000u && high <= 0x13FFFFFFu) ||
               (high >= 0x1F800000u && high <= 0x1F8FFFFFu);
    });
}

bool AnalysisPasses::isLargeWithComplexMmi(const std::vector<Instruction>& insns,
                                           std::size_t limit) {
    // Exactly limit instructions is not yet large. The cheap size test comes first and spares
    // small functions the scan.
    return insns.size() > limit &&
           std::any_of(insns.begin(), insns.end(), [](const Instruction& insn) {
               return insn.isMMI && insn.opcode == opMmi &&
                      (insn.function == 8 || insn.function == 9 || insn.function == 40 ||
                       insn.function == 41);
           });
}

bool AnalysisPasses::hasSelfModifyingStore(const std::vector<Instruction>& insns,
                                           const std::vector<Section>& sections) {
    for (std::size_t i = 0; i < insns.size(); ++i) {
        const Instruction& store = insns[i];
        if (store.opcode != opSw && store.opcode != opSb && store.opcode != opSh &&
            store.opcode != opSq) {
            continue;
        }
        // The LUI that set the store's base register is looked for among the five instructions
        // before the store.
        const std::size_t stop = i >= 5 ? i - 5 : 0;
        for (std::size_t j = i; j-- > stop;) {
            const Instruction& lui = insns[j];
            if (lui.opcode != opLui || lui.rt != store.rs) {
                continue;
            }
            // LUI 0x0010 followed by SW at offset 0x20 gives 0x00100020, which is then tested
            // against the code sections. A zero upper half is not taken as an address.
            if (lui.immediate != 0 &&
                inCodeSection(sections, (lui.immediate << 16) +
                                            static_cast<std::uint32_t>(store.simmediate))) {
                return true;
            }
            // The nearest LUI of the base register settles the matter; an older one has been
            // overwritten.
            break;
        }
    }
    return false;
}

std::size_t AnalysisPasses::countBackwardBranches(const std::vector<Instruction>& insns) {
    // Branch offsets count from the instruction after the branch, so -1 is a branch to itself and
    // is counted as backward.
    return static_cast<std::size_t>(
        std::count_if(insns.begin(), insns.end(),
                      [](const Instruction& i) { return i.isBranch && i.simmediate < 0; }));
}

// A function is recursive when it calls itself or shares a strongly connected component of the
// call graph with another function. With A calling B, B calling A and C calling A, the result
// holds A and B but not C.
std::unordered_set<std::string> AnalysisPasses::findRecursiveFunctions(const CallGraph& callGraph) {
    // Number the names: every caller and every callee is a node.
    std::unordered_map<std::string, std::size_t> ids;
    std::vector<const std::string*> names;
    const auto idOf = [&](const std::string& name) {
        const auto [it, added] = ids.emplace(name, names.size());
        if (added) {
            // Pointers to the map's keys stay valid when an unordered_map rehashes, so the names
            // need not be copied; ids must outlive them.
            names.push_back(&it->first);
        }
        return it->second;
    };
    for (const auto& [caller, callees] : callGraph) {
        idOf(caller);
        for (const std::string& callee : callees) {
            idOf(callee);
        }
    }
    const std::size_t count = names.size();
    std::vector<std::vector<std::size_t>> edges(count);
    // A component of one node looks the same whether or not the node calls itself, so self-calls
    // are noted separately.
    std::vector<bool> callsItself(count, false);
    for (const auto& [caller, callees] : callGraph) {
        const std::size_t v = ids.at(caller);
        for (const std::string& callee : callees) {
            const std::size_t w = ids.at(callee);
            edges[v].push_back(w);
            if (w == v) {
                callsItself[v] = true;
            }
        }
    }

    // Tarjan's search with an explicit stack of (node, next edge) frames.
    constexpr std::size_t unvisited = static_cast<std::size_t>(-1);
    std::vector<std::size_t> index(count, unvisited), low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<std::size_t> componentStack;
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t nextIndex = 0;
    std::unordered_set<std::string> recursive;

    for (std::size_t root = 0; root < count; ++root) {
        if (index[root] != unvisited) {
            continue;
        }
        frames.push_back({root, 0});
        index[root] = low[root] = nextIndex++;
        componentStack.push_back(root);
        onStack[root] = true;
        while (!frames.empty()) {
            // These are references into the top frame. Pushing a frame can move the vector's
            // storage, so next is advanced before the push and neither is used after it.
            auto& [v, next] = frames.back();
            if (next < edges[v].size()) {
                const std::size_t w = edges[v][next++];
                if (index[w] == unvisited) {
                    index[w] = low[w] = nextIndex++;
                    componentStack.push_back(w);
                    onStack[w] = true;
                    frames.push_back({w, 0});
                } else if (onStack[w]) {
                    // Nodes no longer on the stack belong to a finished component and must not
                    // lower this node's value, or separate components would merge.
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            // Copied because pop_back() ends the life of the frame that v refers to.
            const std::size_t done = v;
            frames.pop_back();
            if (!frames.empty()) {
                const std::size_t parent = frames.back().first;
                low[parent] = std::min(low[parent], low[done]);
            }
            // This node can reach an older one still on the stack, so it stays there until that
            // component's root is done.
            if (low[done] != index[done]) {
                continue;
            }
            std::vector<std::size_t> component;
            std::size_t w = 0;
            do {
                // All nodes above the root on the stack belong to its component. For A and B
                // calling each other, with A visited first, B's value drops to A's index 0, so B
                // waits and both are popped when A finishes.
                w = componentStack.back();
                componentStack.pop_back();
                onStack[w] = false;
                component.push_back(w);
            } while (w != done);
            if (component.size() >= 2 || callsItself[done]) {
                for (std::size_t c : component) {
                    recursive.insert(*names[c]);
                }
            }
        }
    }
    return recursive;
}

} // namespace mipforge
