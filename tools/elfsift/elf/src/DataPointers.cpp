// The two discovery steps that look at data: switch tables (whose words are
// jump targets inside a function, never entries) and code pointers stored
// in data sections (constructor lists, callback tables, handler records).

#include "CodeScan.h"

#include <algorithm>
#include <map>
#include <optional>

namespace mipforge::scan {
namespace {

// A half-open span, low included and high excluded, that stands for the function around a table
// jump. Table words count only while they point into it.
struct CodeRange {
    std::uint32_t low;
    std::uint32_t high;
};

// Looks at sections of every kind, so callers still have to check what they got. Where sections
// overlap, the first in list order wins.
const Section* firstSectionHolding(const std::vector<Section>& sections, std::uint32_t address) {
    for (const Section& s : sections) {
        if (sectionHolds(s, address)) {
            return &s;
        }
    }
    return nullptr;
}

// The table address a `jr r` at word index i jumps through, when the code
// before it has the shape of a compiled switch.
std::optional<std::uint32_t> switchTableAddress(const Section& section, std::uint32_t i) {
    // Reads by word index. A failed read gives 0, which matches none of the patterns searched for
    // below.
    const auto word = [&](std::uint32_t index) {
        std::uint32_t w = 0;
        readSectionWord(section, std::uint64_t{index} * 4, w);
        return w;
    };
    const std::uint32_t r = rsOf(word(i));

    // Three backward searches rebuild the sequence LUI, ADDIU or ORI, ADDU, LW, JR from its end,
    // each taking the nearest match in a limited window. For i = 50 this one tests words 49 down
    // to 30. The decrement follows the comparison, so the unsigned index starts at i - 1 and
    // cannot pass below 0.
    std::optional<std::uint32_t> loadIndex;
    for (std::uint32_t j = i; j-- > (i >= 20 ? i - 20 : 0);) {
        const std::uint32_t w = word(j);
        if ((opcodeOf(w) == 35 || opcodeOf(w) == 39) && rtOf(w) == r) {
            loadIndex = j;
            break;
        }
    }
    if (!loadIndex) {
        return std::nullopt;
    }
    const std::uint32_t load = word(*loadIndex);
    const std::uint32_t base = rsOf(load);

    // The load's base register must be the result of an ADDU or DADDU, the step that adds the
    // scaled case index to the table base.
    std::optional<std::uint32_t> addIndex;
    for (std::uint32_t j = *loadIndex; j-- > (*loadIndex >= 10 ? *loadIndex - 10 : 0);) {
        const std::uint32_t w = word(j);
        if (opcodeOf(w) == 0 && (functionOf(w) == 0x21 || functionOf(w) == 0x2D) &&
            rdOf(w) == base) {
            addIndex = j;
            break;
        }
    }
    if (!addIndex) {
        return std::nullopt;
    }
    const std::uint32_t add = word(*addIndex);

    std::optional<std::uint32_t> luiIndex;
    for (std::uint32_t j = *addIndex; j-- > (*addIndex >= 20 ? *addIndex - 20 : 0);) {
        const std::uint32_t w = word(j);
        // Either operand of the addition may hold the table base, so both are compared. Register 0
        // is excluded because it reads as zero whatever is written to it.
        if (opcodeOf(w) == 15 && rtOf(w) != 0 && (rtOf(w) == rsOf(add) || rtOf(w) == rtOf(add))) {
            luiIndex = j;
            break;
        }
    }
    if (!luiIndex) {
        return std::nullopt;
    }
    const std::uint32_t lui = word(*luiIndex);
    const std::uint32_t reg = rtOf(lui);
    std::uint32_t lowPart = 0;
    // The low half comes from an ADDIU or ORI that updates the LUI register in place. ADDIU
    // sign-extends its immediate and ORI does not, hence the two decodings. With neither present
    // lowPart stays 0 and the load's displacement alone supplies the low half; with several, the
    // last one counts.
    for (std::uint32_t j = *luiIndex + 1; j < *addIndex; ++j) {
        const std::uint32_t w = word(j);
        if (rsOf(w) == reg && rtOf(w) == reg) {
            if (opcodeOf(w) == 9) {
                lowPart = static_cast<std::uint32_t>(simmOf(w));
            } else if (opcodeOf(w) == 13) {
                lowPart = immOf(w);
            }
        }
    }
    const std::uint32_t tableOffset = lowPart + static_cast<std::uint32_t>(simmOf(load));
    if (tableOffset % 4 != 0) {
        return std::nullopt;
    }
    // Unsigned wraparound makes negative low parts work: LUI 0x0035, ADDIU 0x8100 and a load
    // displacement of 0 give 0x00350000 + 0xFFFF8100 = 0x00348100.
    return (immOf(lui) << 16) + tableOffset;
}

} // namespace

// Works in two passes: the first pairs each table address with the code range of the jumps that
// use it, the second reads the tables against those ranges. The candidates serve only as function
// boundaries here, and the set is not changed.
AddressSet findJumpTableWords(const std::vector<Section>& sections, const AddressSet& candidates) {
    std::map<std::uint32_t, CodeRange> tables;
    for (const Section& section : sections) {
        if (!section.isCode || !section.data || section.size <= 3) {
            continue;
        }
        std::vector<std::uint32_t> inside;
        for (std::uint32_t c : candidates) {
            if (sectionHolds(section, c)) {
                inside.push_back(c);
            }
        }
        std::sort(inside.begin(), inside.end());
        const std::uint32_t words = section.size / 4;
        const std::uint32_t sectionEnd = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{section.address} + section.size, 0xFFFFFFFFu));
        for (std::uint32_t i = 1; i < words; ++i) {
            std::uint32_t w = 0;
            readSectionWord(section, std::uint64_t{i} * 4, w);
            // A jump through register 31 is a return, not a switch.
            if (!isJr(w) || rsOf(w) == 31) {
                continue;
            }
            const std::optional<std::uint32_t> table = switchTableAddress(section, i);
            if (!table) {
                continue;
            }
            const Section* holder = firstSectionHolding(sections, *table);
            if (!holder || holder->isCode) {
                continue;
            }
            const std::uint32_t jr = section.address + i * 4;
            // The nearest candidate at or below the jump and the first one above it bound the
            // function. With candidates 0x100000 and 0x100200, a jump at 0x100080 gets [0x100000,
            // 0x100200). Without a candidate on one side, the section's own edge is used.
            const auto above = std::upper_bound(inside.begin(), inside.end(), jr);
            const CodeRange range{above == inside.begin() ? section.address : *(above - 1),
                                  above == inside.end() ? sectionEnd : *above};
            // Several jumps may share one table. Their ranges are merged, which is why no table is
            // read until every code section has been scanned.
            const auto [it, added] = tables.emplace(*table, range);
            if (!added) {
                it->second.low = std::min(it->second.low, range.low);
                it->second.high = std::max(it->second.high, range.high);
            }
        }
    }

    AddressSet words;
    for (const auto& [address, range] : tables) {
        const Section* holder = firstSectionHolding(sections, address);
        if (!holder || !holder->data) {
            continue;
        }
        // No length is known for a table, so it ends at the first word that is unaligned or leaves
        // the range. For the range [0x100000, 0x100200), the words 0x100040, 0x100060, 0x100200
        // yield two table words. The 64-bit counter keeps the bound from wrapping at the top of
        // the address space.
        for (std::uint64_t at = address; at + 4 <= std::uint64_t{holder->address} + holder->size;
             at += 4) {
            std::uint32_t target = 0;
            if (!readSectionWord(*holder, at - holder->address, target) || target % 4 != 0 ||
                target < range.low || target >= range.high) {
                break;
            }
            words.insert(static_cast<std::uint32_t>(at));
        }
    }
    return words;
}

namespace {

// A data word that holds an aligned code address. The offset is relative to the section, and
// plausible is the result of the start test with its walk turned off.
struct DataPointer {
    std::uint32_t offset;
    std::uint32_t target;
    bool plausible;
};

// Judges the pointers of one data section by their surroundings, since a word that happens to
// equal a code address proves little alone. Entries must be in ascending offset order: the
// distance checks subtract offsets as unsigned numbers. The scan keeps references to the section
// list and the section, so both must outlive it.
class DataSectionScan {
public:
    DataSectionScan(const std::vector<Section>& sections, const Section& section,
                    std::vector<DataPointer> entries)
        : sections_(sections), section_(section), entries_(std::move(entries)),
          validity_(entries_.size(), Validity::Unknown) {}

    bool isConstructorTable() const {
        const std::string& n = section_.name;
        return n == ".ctors" || n == ".dtors" || n == ".init_array" || n == ".fini_array";
    }

    // The evidence asked for depends on the place. In a constructor table one passing test is
    // enough. Elsewhere a plausible target still needs a plausible neighbour or a regular triple,
    // and an implausible one needs a known record shape plus the full start test, or a triple.
    bool accepts(std::size_t i) {
        const DataPointer& entry = entries_[i];
        if (isConstructorTable()) {
            return entry.plausible || fullStartTest(entry.target) || tripleTest(i);
        }
        if (entry.plausible) {
            return hasPlausibleNeighbour(i) || tripleTest(i);
        }
        return ((recordHeadTest(entry.offset) || pairTest(i)) && fullStartTest(entry.target)) ||
               tripleTest(i);
    }

    const DataPointer& entry(std::size_t i) const { return entries_[i]; }
    std::size_t size() const { return entries_.size(); }

private:
    enum class Validity : std::uint8_t { Unknown, Valid, Invalid };

    // Same test as the one behind the plausible flag, but with the walk turned on.
    bool fullStartTest(std::uint32_t target) const {
        return looksLikeFunctionStart(sections_, target, true, true, false);
    }

    bool word(std::int64_t offset, std::uint32_t& out) const {
        return offset >= 0 && readSectionWord(section_, static_cast<std::uint64_t>(offset), out);
    }

    // Searches both ways for a plausible entry at most 32 bytes off. Sorted offsets let each loop
    // stop at the first entry beyond that distance.
    bool hasPlausibleNeighbour(std::size_t i) const {
        const std::uint32_t at = entries_[i].offset;
        for (std::size_t j = i; j-- > 0 && at - entries_[j].offset <= 32;) {
            if (entries_[j].plausible) {
                return true;
            }
        }
        for (std::size_t j = i + 1; j < entries_.size() && entries_[j].offset - at <= 32; ++j) {
            if (entries_[j].plausible) {
                return true;
            }
        }
        return false;
    }

    // Caches the verdict, because overlapping triples ask about the same entry repeatedly and
    // computeValid may run the full start test each time.
    bool isValid(std::size_t i) {
        if (validity_[i] == Validity::Unknown) {
            validity_[i] = computeValid(entries_[i].target) ? Validity::Valid : Validity::Invalid;
        }
        return validity_[i] == Validity::Valid;
    }

    bool computeValid(std::uint32_t target) const {
        const Section* code = codeSectionHolding(sections_, target);
        std::uint32_t w = 0;
        if (!code || !readSectionWord(*code, target - code->address, w) || w == 0) {
            return false;
        }
        // Code that follows another function has that function's final jump two words earlier,
        // with the delay slot between: for a target of 0x100208 the jump sits at 0x100200. A
        // target in the first 8 bytes of its section has no such word and skips this check.
        if (target - code->address >= 8) {
            std::uint32_t back = 0;
            if (!readSectionWord(*code, target - code->address - 8, back) ||
                !isUnconditionalTransfer(back)) {
                return false;
            }
        }
        return fullStartTest(target);
    }

    // Accepts an entry that belongs to three consecutive entries with equal spacing, such as
    // offsets 0x10, 0x1C and 0x28, as in an array of records. All three must be valid, and the
    // cheap spacing checks run before that.
    bool tripleTest(std::size_t i) {
        const auto window = [&](std::size_t first) {
            const DataPointer &x = entries_[first], &y = entries_[first + 1],
                              &z = entries_[first + 2];
            const std::uint32_t stride = y.offset - x.offset;
            if (stride < 4 || stride > 64 || z.offset - y.offset != stride) {
                return false;
            }
            // Three copies of one address look more like a repeated fill value than a table of
            // functions.
            if (x.target == y.target && y.target == z.target) {
                return false;
            }
            return isValid(first) && isValid(first + 1) && isValid(first + 2);
        };
        // Tries the entry as the third, second and first member of a triple. The bounds checks
        // come before window, which indexes entries without checking.
        for (std::size_t back = 3; back-- > 0;) {
            if (i >= back && i - back + 2 < entries_.size() && window(i - back)) {
                return true;
            }
        }
        return false;
    }

    // Recognises a pointer at offset a by the four words before it: a data address, a plausible
    // function start, then two zeros. For a = 0x40 these lie at 0x30, 0x34, 0x38 and 0x3C.
    bool recordHeadTest(std::uint32_t a) const {
        if (a < 16) {
            return false;
        }
        std::uint32_t w16 = 0, w12 = 0, w8 = 0, w4 = 0;
        if (!word(a - 16, w16) || !word(a - 12, w12) || !word(a - 8, w8) || !word(a - 4, w4)) {
            return false;
        }
        if (w8 != 0 || w4 != 0) {
            return false;
        }
        const Section* holder = firstSectionHolding(sections_, w16);
        if (!holder || !holder->isData || holder->isCode) {
            return false;
        }
        return looksLikeFunctionStart(sections_, w12, true, false, false);
    }

    // Recognises 8-byte pairs of a pointer and a value up to 0xFFFF. An entry at 0x28 needs its
    // value at 0x2C, plus a plausible pointer at 0x20 with a small value at 0x24, or one at 0x30
    // with a small value at 0x34.
    bool pairTest(std::size_t i) const {
        const std::uint32_t a = entries_[i].offset;
        std::uint32_t value = 0;
        if (!word(std::int64_t{a} + 4, value) || value > 0xFFFF) {
            return false;
        }
        if (i > 0) {
            const DataPointer& previous = entries_[i - 1];
            std::uint32_t after = 0;
            if (previous.plausible && std::int64_t{previous.offset} == std::int64_t{a} - 8 &&
                word(std::int64_t{a} - 4, after) && after < 0x10000) {
                return true;
            }
        }
        if (i + 1 < entries_.size()) {
            const DataPointer& next = entries_[i + 1];
            std::uint32_t after = 0;
            if (next.plausible && std::uint64_t{next.offset} == std::uint64_t{a} + 8 &&
                word(std::int64_t{a} + 12, after) && after <= 0xFFFF) {
                return true;
            }
        }
        return false;
    }

    const std::vector<Section>& sections_;
    const Section& section_;
    // Must stay declared before validity_, whose initial size is taken from this member after the
    // constructor has moved the list into it.
    std::vector<DataPointer> entries_;
    std::vector<Validity> validity_;
};

} // namespace

// Needs the result of findJumpTableWords first: a switch table is a run of evenly spaced code
// addresses, so its case labels could otherwise pass for function starts.
void addDataPointerCandidates(const std::vector<Section>& sections,
                              const AddressSet& jumpTableWords, AddressSet& candidates) {
    for (const Section& section : sections) {
        if (!section.isData || section.isCode || section.isBSS || !section.data ||
            section.size <= 3) {
            continue;
        }
        std::vector<DataPointer> entries;
        // Only word-aligned offsets from the section start are read; one to three trailing bytes
        // are ignored.
        for (std::uint64_t at = 0; at + 4 <= section.size; at += 4) {
            const std::uint32_t address = section.address + static_cast<std::uint32_t>(at);
            if (jumpTableWords.count(address) != 0) {
                continue;
            }
            std::uint32_t value = 0;
            readSectionWord(section, at, value);
            if (value % 4 != 0 || !inCodeSection(sections, value)) {
                continue;
            }
            entries.push_back({static_cast<std::uint32_t>(at), value,
                               looksLikeFunctionStart(sections, value, true, false, false)});
        }
        // Judging starts once the whole section is collected, because the tests look at entries on
        // both sides.
        DataSectionScan scan(sections, section, std::move(entries));
        for (std::size_t i = 0; i < scan.size(); ++i) {
            if (scan.accepts(i)) {
                candidates.insert(scan.entry(i).target);
            }
        }
    }
}

} // namespace mipforge::scan
