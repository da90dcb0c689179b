// Function list assembly: function symbols, DWARF functions and discovered
// functions merged into one list with names and ends.

#include "CodeScan.h"

#include <algorithm>
#include <unordered_map>

namespace mipforge::scan {
namespace {

// Merges function symbols and extracted functions into one list, sorted by start with one entry
// per start. build() first gathers known ends, from sized symbols and from extracted functions
// with a real name, each cut to its section. It copies them into sorted ranges, and addOrMerge()
// then drops candidates that begin inside such a range. A last pass fills the ends still open, for
// which the list must already be sorted. The builder's state serves a single run, so
// assembleFunctionList() makes a new one per call. sortExtractedFunctions() stands apart and
// removes duplicate starts from a list in place.
constexpr std::uint32_t noSum = 0xFFFFFFFFu;

// Adds in 64 bits and saturates, so a range reaching the top of the address space does not wrap:
// 0xFFFFF000 + 0x1000 gives 0xFFFFFFFF instead of 0.
std::uint32_t endOf(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t sum = std::uint64_t{start} + size;
    return sum > 0xFFFFFFFFull ? noSum : static_cast<std::uint32_t>(sum);
}

bool namedForReal(const std::string& name) {
    return !name.empty() && !isGeneratedName(name);
}

class FunctionListBuilder {
public:
    explicit FunctionListBuilder(const std::vector<Section>& sections) : sections_(sections) {
        for (const Section& s : sections) {
            anyCode_ = anyCode_ || s.isCode;
        }
    }

    // The code section that places a function: the first code section
    // holding the address, or, in a file without code sections, the first
    // section of any kind that does.
    const Section* codeSectionAt(std::uint32_t address) const {
        for (const Section& s : sections_) {
            if ((s.isCode || !anyCode_) && sectionHolds(s, address)) {
                return &s;
            }
        }
        return nullptr;
    }

    // An end of 0 means unknown and becomes the section end. An end at or below the start becomes
    // start + 4, cut to the section: with a section ending at 0x1010, start 0x1008 and end 0x1004
    // give 0x100C. A start that no usable section holds keeps its end as given.
    std::uint32_t clampEnd(std::uint32_t start, std::uint32_t end) const {
        const Section* s = codeSectionAt(start);
        if (!s) {
            return end;
        }
        const std::uint32_t sectionEnd = endOf(s->address, s->size);
        if (end == 0 || end > sectionEnd) {
            end = sectionEnd;
        }
        if (start >= end) {
            end = std::uint64_t{sectionEnd} < std::uint64_t{start} + 4 ? sectionEnd : start + 4;
        }
        return end;
    }

    // Several sources may give the same start; the largest end wins, whatever order they come in.
    void recordKnownEnd(std::uint32_t start, std::uint32_t end) {
        auto [it, added] = knownEnds_.emplace(start, end);
        if (!added) {
            it->second = std::max(it->second, end);
        }
    }

    // Must follow the last recordKnownEnd() and come before the first insideKnownRange(), which
    // searches this copy and not the map.
    void buildKnownRanges() {
        knownRanges_.assign(knownEnds_.begin(), knownEnds_.end());
        std::sort(knownRanges_.begin(), knownRanges_.end());
    }

    bool insideKnownRange(std::uint32_t start) const {
        // Pairing the start with the largest end steps past a range that begins exactly here, so
        // the element before the iterator has the greatest start at or below the address. For a
        // range 0x100 to 0x200, 0x180 is inside, 0x100 and 0x200 are not.
        auto it = std::upper_bound(knownRanges_.begin(), knownRanges_.end(),
                                   std::make_pair(start, noSum));
        if (it == knownRanges_.begin()) {
            return false;
        }
        --it;
        return it->first < start && start < it->second;
    }

    void addOrMerge(const Function& f) {
        if (f.start == 0 || !codeSectionAt(f.start)) {
            return;
        }
        const auto known = knownEnds_.find(f.start);
        if (insideKnownRange(f.start) && !(known != knownEnds_.end() && namedForReal(f.name))) {
            return;
        }
        const auto existing = index_.find(f.start);
        if (existing != index_.end()) {
            Function& g = result_[existing->second];
            // A real name replaces a generated one but not the reverse, and the first real name
            // stays. As symbols are added before extracted functions, a symbol's real name wins.
            if (!f.name.empty() &&
                (g.name.empty() || (isGeneratedName(g.name) && !isGeneratedName(f.name)))) {
                g.name = f.name;
            }
            if (known != knownEnds_.end()) {
                g.end = clampEnd(g.start, known->second);
            } else {
                g.end = std::max(g.end, f.end);
            }
            return;
        }
        // The stored position holds only until build() sorts result_; index_ is not consulted
        // after that.
        index_.emplace(f.start, result_.size());
        result_.push_back(f);
        if (known != knownEnds_.end()) {
            result_.back().end = clampEnd(f.start, known->second);
        }
    }

    std::vector<Function> build(const std::vector<Symbol>& symbols,
                                const std::vector<Function>& extracted) {
        result_.reserve(symbols.size() + extracted.size());
        index_.reserve(symbols.size() + extracted.size());
        knownEnds_.reserve(symbols.size() + extracted.size());

        for (const Symbol& sym : symbols) {
            if (!sym.isFunction || sym.isImported || sym.size == 0 || !codeSectionAt(sym.address)) {
                continue;
            }
            const std::uint32_t end = clampEnd(sym.address, endOf(sym.address, sym.size));
            if (sym.address < end) {
                recordKnownEnd(sym.address, end);
            }
        }
        for (const Function& f : extracted) {
            if (f.start == 0 || f.start >= f.end || !namedForReal(f.name) ||
                !codeSectionAt(f.start)) {
                continue;
            }
            const std::uint32_t end = clampEnd(f.start, f.end);
            if (end > f.start) {
                recordKnownEnd(f.start, end);
            }
        }
        buildKnownRanges();

        for (const Symbol& sym : symbols) {
            if (!sym.isFunction || sym.isImported || !codeSectionAt(sym.address)) {
                continue;
            }
            Function f;
            f.name = sym.name;
            f.start = sym.address;
            // Zero leaves the end open for the last loop.
            f.end = sym.size != 0 ? endOf(sym.address, sym.size) : 0;
            addOrMerge(f);
        }
        for (const Function& f : extracted) {
            addOrMerge(f);
        }
        std::sort(result_.begin(), result_.end(),
                  [](const Function& a, const Function& b) { return a.start < b.start; });

        for (std::size_t i = 0; i < result_.size(); ++i) {
            Function& f = result_[i];
            const auto known = knownEnds_.find(f.start);
            if (known != knownEnds_.end()) {
                f.end = known->second;
                continue;
            }
            if (f.start < f.end) {
                continue;
            }
            // An open end reaches to the next listed function or the section end, whichever comes
            // first: start 0x1000, next 0x1040 and section end 0x2000 give 0x1040.
            const Section* s = codeSectionAt(f.start);
            std::uint32_t limit = s ? s->address + s->size : f.start + 4;
            if (s && i + 1 < result_.size()) {
                const std::uint32_t next = result_[i + 1].start;
                if (next > f.start && next < limit) {
                    limit = next;
                }
            }
            f.end = limit > f.start ? limit : f.start + 4;
        }
        // A plain return would copy a member. The move leaves result_ empty, so build() is for one
        // call.
        return std::move(result_);
    }

private:
    const std::vector<Section>& sections_;
    bool anyCode_ = false;
    std::unordered_map<std::uint32_t, std::uint32_t> knownEnds_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> knownRanges_;
    std::unordered_map<std::uint32_t, std::size_t> index_;
    std::vector<Function> result_;
};

} // namespace

std::vector<Function> assembleFunctionList(const std::vector<Section>& sections,
                                           const std::vector<Symbol>& symbols,
                                           const std::vector<Function>& extracted) {
    return FunctionListBuilder(sections).build(symbols, extracted);
}

void sortExtractedFunctions(std::vector<Function>& functions) {
    std::stable_sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        const bool aNamed = !isGeneratedName(a.name), bNamed = !isGeneratedName(b.name);
        if (aNamed != bNamed) {
            return aNamed;
        }
        // With start and kind of name equal, the longer function comes first, since unique() keeps
        // the first entry of each start.
        return a.end > b.end;
    });
    functions.erase(
        std::unique(functions.begin(), functions.end(),
                    [](const Function& a, const Function& b) { return a.start == b.start; }),
        functions.end());
}

} // namespace mipforge::scan
