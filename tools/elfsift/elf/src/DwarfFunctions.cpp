// Function names and exact ranges from DWARF subprogram entries.

#include "CodeScan.h"

#include <dwarf.h>
#include <libdwarf.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace mipforge::scan {
namespace {

// Guest addresses have 32 bits while libdwarf delivers 64-bit values, so ranges are checked
// against this limit before being narrowed.
constexpr std::uint64_t maxAddress = 0xFFFFFFFFull;

// Half-open: high is the first address after the function, as in Function::end.
struct AddressRange {
    std::uint32_t low;
    std::uint32_t high;
};

// One libdwarf session over an open file; every error record libdwarf hands
// out is released at once, so a hostile file cannot pile them up.
class DwarfReader {
public:
    // The session is borrowed; extractDwarfFunctions opens it and finishes it.
    explicit DwarfReader(Dwarf_Debug dbg) : dbg_(dbg) {}

    // Each header call moves the session on to the next unit, and the sibling call with a null DIE
    // then fetches that unit's root, so the two must stay in this order. The end of the units and
    // a header error both stop the loop, and functions already collected are kept. A unit whose
    // root cannot be read is skipped alone.
    void walkUnits(const std::vector<Section>& sections, std::vector<Function>& out) {
        for (;;) {
            Dwarf_Unsigned nextHeader = 0;
            Dwarf_Half unitType = 0;
            Dwarf_Error err = nullptr;
            const int res =
                dwarf_next_cu_header_d(dbg_, true, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, &nextHeader, &unitType, &err);
            if (res != DW_DLV_OK) {
                release(err);
                return;
            }
            Dwarf_Die unit = nullptr;
            if (dwarf_siblingof_b(dbg_, nullptr, true, &unit, &err) != DW_DLV_OK) {
                release(err);
                continue;
            }
            walkChain(unit, sections, out);
        }
    }

private:
    void release(Dwarf_Error err) {
        if (err) {
            dwarf_dealloc_error(dbg_, err);
        }
    }

    // Walks a DIE, its descendants (depth first) and its siblings with an
    // explicit stack, so deeply nested input cannot exhaust the call stack.
    // Each DIE is walked once: a damaged sibling or child reference that
    // leads back to a DIE already seen would otherwise loop for ever.
    void walkChain(Dwarf_Die first, const std::vector<Section>& sections,
                   std::vector<Function>& out) {
        // Every DIE on this stack is owned by the loop and released exactly once after it is
        // popped, on whichever path the iteration ends.
        std::vector<Dwarf_Die> pending{first};
        std::unordered_set<Dwarf_Off> seen;
        while (!pending.empty()) {
            Dwarf_Die die = pending.back();
            pending.pop_back();
            Dwarf_Off offset = 0;
            Dwarf_Error offsetErr = nullptr;
            // Without an offset a repeat could not be detected, so such a DIE is dropped and its
            // children and siblings are not followed.
            if (dwarf_dieoffset(die, &offset, &offsetErr) != DW_DLV_OK) {
                release(offsetErr);
                dwarf_dealloc_die(die);
                continue;
            }
            if (!seen.insert(offset).second) {
                dwarf_dealloc_die(die);
                continue;
            }
            visit(die, sections, out);
            Dwarf_Error err = nullptr;
            Dwarf_Die sibling = nullptr;
            // The sibling is pushed before the child, so the child is popped first and a subtree
            // is finished before the walk moves along the chain.
            if (dwarf_siblingof_b(dbg_, die, true, &sibling, &err) == DW_DLV_OK) {
                pending.push_back(sibling);
            } else {
                release(err);
            }
            Dwarf_Die child = nullptr;
            // A call that finds no entry leaves err untouched. Without this reset, the record just
            // released for the sibling could be released a second time.
            err = nullptr;
            if (dwarf_child(die, &child, &err) == DW_DLV_OK) {
                pending.push_back(child);
            } else {
                release(err);
            }
            // Released only now, because both the sibling and the child lookups start from this
            // DIE.
            dwarf_dealloc_die(die);
        }
    }

    // Adds a function for a subprogram DIE that has a usable range. The walk continues into the
    // children whatever happens here, so nested subprograms are still found.
    void visit(Dwarf_Die die, const std::vector<Section>& sections, std::vector<Function>& out) {
        Dwarf_Half tag = 0;
        Dwarf_Error err = nullptr;
        if (dwarf_tag(die, &tag, &err) != DW_DLV_OK) {
            release(err);
            return;
        }
        if (tag != DW_TAG_subprogram) {
            return;
        }
        const std::optional<AddressRange> range = rangeOf(die);
        if (!range) {
            return;
        }
        // Only the start has to lie in a code section; the end is not compared with the section's
        // bounds.
        bool inCode = false;
        for (const Section& s : sections) {
            if (s.isCode && sectionHolds(s, range->low)) {
                inCode = true;
                break;
            }
        }
        if (!inCode) {
            return;
        }
        Function f;
        f.start = range->low;
        f.end = range->high;
        f.name = nameOf(die);
        // Keeps the name non-empty for entries that carry no name of their own.
        if (f.name.empty()) {
            f.name = generatedName(f.start);
        }
        out.push_back(std::move(f));
    }

    bool hasAttribute(Dwarf_Die die, Dwarf_Half attribute) {
        Dwarf_Bool present = false;
        Dwarf_Error err = nullptr;
        if (dwarf_hasattr(die, attribute, &present, &err) != DW_DLV_OK) {
            release(err);
            return false;
        }
        return present;
    }

    // Prefers low and high PC, then a range list, then a 4-byte range for a DIE that gives only
    // its start. Without a low PC there is no result, which is the normal case for declarations.
    std::optional<AddressRange> rangeOf(Dwarf_Die die) {
        Dwarf_Addr low = 0;
        Dwarf_Error err = nullptr;
        int res = dwarf_lowpc(die, &low, &err);
        if (res != DW_DLV_OK) {
            release(err);
            return std::nullopt;
        }
        Dwarf_Addr highValue = 0;
        Dwarf_Half form = 0;
        enum Dwarf_Form_Class formClass = DW_FORM_CLASS_UNKNOWN;
        res = dwarf_highpc_b(die, &highValue, &form, &formClass, &err);
        if (res == DW_DLV_ERROR) {
            release(err);
            return std::nullopt;
        }
        // The high PC is either an end address or, in the constant class, a length: low 0x100000
        // with constant 0x40 ends at 0x100040. The last comparison rejects a length so large that
        // the 64-bit sum wrapped round.
        if (res == DW_DLV_OK) {
            const std::uint64_t high =
                formClass == DW_FORM_CLASS_CONSTANT ? low + highValue : highValue;
            if (low > maxAddress || high > maxAddress || low >= high || high < highValue) {
                return std::nullopt;
            }
            return AddressRange{static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)};
        }
        if (!hasAttribute(die, DW_AT_ranges)) {
            // Leaves room for the addition, so low + 4 still fits in 32 bits.
            if (low > maxAddress - 4) {
                return std::nullopt;
            }
            return AddressRange{static_cast<std::uint32_t>(low),
                                static_cast<std::uint32_t>(low + 4)};
        }
        return rangeListOf(die, low);
    }

    // Reduces a list of fragments to one range from the lowest start to the highest end. Gaps
    // between fragments are therefore counted as part of the function.
    std::optional<AddressRange> rangeListOf(Dwarf_Die die, Dwarf_Addr low) {
        Dwarf_Attribute attribute = nullptr;
        Dwarf_Error err = nullptr;
        if (dwarf_attr(die, DW_AT_ranges, &attribute, &err) != DW_DLV_OK) {
            release(err);
            return std::nullopt;
        }
        Dwarf_Off listOffset = 0;
        // The list offset may be stored as a section offset or as a plain constant, depending on
        // the producer, so the constant reading is tried when the first one fails.
        int res = dwarf_global_formref(attribute, &listOffset, &err);
        if (res != DW_DLV_OK) {
            release(err);
            err = nullptr;
            Dwarf_Unsigned value = 0;
            res = dwarf_formudata(attribute, &value, &err);
            listOffset = value;
        }
        // Released before the result is checked, so success and failure both free it.
        dwarf_dealloc_attribute(attribute);
        if (res != DW_DLV_OK) {
            release(err);
            return std::nullopt;
        }
        Dwarf_Ranges* entries = nullptr;
        Dwarf_Signed count = 0;
        Dwarf_Unsigned bytes = 0;
        Dwarf_Off realOffset = 0;
        err = nullptr;
        if (dwarf_get_ranges_b(dbg_, listOffset, die, &realOffset, &entries, &count, &bytes,
                               &err) != DW_DLV_OK) {
            release(err);
            return std::nullopt;
        }
        std::uint64_t base = low;
        std::uint64_t lowest = UINT64_MAX, highest = 0;
        bool counted = false;
        for (Dwarf_Signed i = 0; i < count; ++i) {
            const Dwarf_Ranges& r = entries[i];
            if (r.dwr_type == DW_RANGES_END) {
                break;
            }
            // A selection entry contributes no code; it sets the base for the pairs after it. With
            // base 0x100000, the pairs (0x20, 0x60) and (0x200, 0x240) give 0x100020 to 0x100240.
            // Empty or reversed pairs are ignored.
            if (r.dwr_type == DW_RANGES_ADDRESS_SELECTION) {
                base = r.dwr_addr2;
                continue;
            }
            const std::uint64_t start = base + r.dwr_addr1, end = base + r.dwr_addr2;
            if (start < end) {
                counted = true;
                lowest = std::min(lowest, start);
                highest = std::max(highest, end);
            }
        }
        // The results are already in local variables, so the list can be freed ahead of both
        // exits.
        dwarf_ranges_dealloc(dbg_, entries, count);
        if (!counted || lowest > maxAddress || highest > maxAddress || lowest >= highest) {
            return std::nullopt;
        }
        return AddressRange{static_cast<std::uint32_t>(lowest),
                            static_cast<std::uint32_t>(highest)};
    }

    // Linkage names come first because they tell overloaded functions apart;
    // DW_AT_MIPS_linkage_name is the older vendor spelling. The text is copied into the returned
    // string, so it does not depend on the session.
    std::string nameOf(Dwarf_Die die) {
        for (Dwarf_Half attribute : {Dwarf_Half{DW_AT_linkage_name},
                                     Dwarf_Half{DW_AT_MIPS_linkage_name}, Dwarf_Half{DW_AT_name}}) {
            char* text = nullptr;
            Dwarf_Error err = nullptr;
            const int res = dwarf_die_text(die, attribute, &text, &err);
            if (res == DW_DLV_OK && text) {
                return text;
            }
            release(err);
        }
        return {};
    }

    Dwarf_Debug dbg_;
};

} // namespace

// Functions come back in the order of the DIE walk, unsorted and possibly with repeated starts;
// sortExtractedFunctions deals with both. A file that libdwarf cannot open gives an empty list
// rather than an error.
std::vector<Function> extractDwarfFunctions(const std::string& path,
                                            const std::vector<Section>& sections) {
    std::vector<Function> functions;
    // libdwarf opens and closes the file itself.
    Dwarf_Debug dbg = nullptr;
    Dwarf_Error err = nullptr;
    if (dwarf_init_path(path.c_str(), nullptr, 0, DW_DLC_READ, DW_GROUPNUMBER_BASE, nullptr,
                        nullptr, &dbg, nullptr, 0, nullptr, &err) != DW_DLV_OK) {
        if (err) {
            dwarf_dealloc_error(dbg, err);
        }
        return functions;
    }
    DwarfReader(dbg).walkUnits(sections, functions);
    err = nullptr;
    // Ends the session only after the walk, since the DIEs and attributes used there belong to it.
    // The collected functions hold copies and stay valid.
    dwarf_finish(dbg, &err);
    return functions;
}

} // namespace mipforge::scan
