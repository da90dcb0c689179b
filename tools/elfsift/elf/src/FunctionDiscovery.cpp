// Function discovery: candidate entry addresses from the traces that R5900
// code and its data leave behind, since boot programs are usually stripped.

#include "CodeScan.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <utility>

namespace mipforge::scan {
namespace {

// A walk item: a section offset and the registers that hold the followed
// value. Packed into one key for the handled-items set.
struct Item {
    std::uint32_t offset;
    std::uint32_t mask;
};

std::uint64_t keyOf(const Item& item) {
    return (std::uint64_t{item.offset} << 32) | item.mask;
}

class ItemWalk {
public:
    ItemWalk(std::uint32_t low, std::uint32_t high) : low_(low), high_(high) {}

    // Queues an item that lies in [low, high - 4], holds a value and was not
    // handled before.
    void push(std::int64_t offset, std::uint32_t mask) {
        if (mask == 0 || offset < low_ || offset + 4 > std::int64_t{high_}) {
            return;
        }
        const Item item{static_cast<std::uint32_t>(offset), mask};
        if (seen_.insert(keyOf(item)).second) {
            pending_.push_back(item);
        }
    }
    bool next(Item& item) {
        if (pending_.empty()) {
            return false;
        }
        item = pending_.back();
        pending_.pop_back();
        return true;
    }

private:
    std::uint32_t low_, high_;
    std::unordered_set<std::uint64_t> seen_;
    std::vector<Item> pending_;
};

constexpr std::uint32_t argumentRegisters = 0x00000FF0u; // $4-$11
constexpr std::uint32_t calleeSaved = 0x70FF0000u;       // $16-$23, $28-$30

bool sectionHoldsOffset(const Section& s, std::int64_t offset) {
    return offset >= 0 && offset < std::int64_t{s.size};
}

} // namespace

const Section* codeSectionHolding(const std::vector<Section>& sections, std::uint32_t address) {
    for (const Section& s : sections) {
        if (s.isCode && sectionHolds(s, address)) {
            return &s;
        }
    }
    return nullptr;
}

const Section* codeSectionWithDataHolding(const std::vector<Section>& sections,
                                          std::uint32_t address) {
    for (const Section& s : sections) {
        if (s.isCode && s.data && sectionHolds(s, address)) {
            return &s;
        }
    }
    return nullptr;
}

bool inCodeSection(const std::vector<Section>& sections, std::uint32_t address) {
    return codeSectionHolding(sections, address) != nullptr;
}

bool readAnyWord(const std::vector<Section>& sections, std::uint32_t address, std::uint32_t& out) {
    for (const Section& s : sections) {
        if (s.data && sectionHolds(s, address, 4)) {
            return readSectionWord(s, address - s.address, out);
        }
    }
    return false;
}

std::uint32_t propagateMask(std::uint32_t word, std::uint32_t mask) {
    const std::uint32_t op = opcodeOf(word);
    const std::uint32_t fn = functionOf(word);
    const std::uint32_t rs = rsOf(word), rt = rtOf(word), rd = rdOf(word);
    int source = -1, destination = -1;
    if (op == 0 && (fn == 0x21 || fn == 0x25 || fn == 0x2D) && rd != 0 &&
        ((rs == 0) != (rt == 0))) {
        source = static_cast<int>(rs != 0 ? rs : rt);
        destination = static_cast<int>(rd);
    } else if (op == 0 && fn == 0 && saOf(word) == 0 && rd != 0 && rt != 0) {
        source = static_cast<int>(rt);
        destination = static_cast<int>(rd);
    } else if ((op == 9 || op == 13 || op == 25) && immOf(word) == 0 && rs != 0 && rt != 0) {
        source = static_cast<int>(rs);
        destination = static_cast<int>(rt);
    }

    std::uint32_t out = mask;
    if (op == 0 || op == 28) {
        out &= ~bit(rd);
    } else if (op == 3) {
        out &= ~bit(31);
    } else if ((op >= 8 && op <= 15) || (op >= 24 && op <= 27) || op == 30 ||
               (op >= 32 && op <= 39) || op == 48 || op == 52 || op == 55) {
        out &= ~bit(rt);
    }
    if (source >= 0 && (mask & bit(static_cast<std::uint32_t>(source))) != 0) {
        out |= bit(static_cast<std::uint32_t>(destination));
    }
    return out;
}

bool valueEscapes(const Section& section, std::uint32_t start, std::uint32_t mask,
                  std::uint32_t low, std::uint32_t high) {
    ItemWalk walk(low, high);
    walk.push(start, mask);
    Item item{};
    while (walk.next(item)) {
        const std::uint32_t e = item.offset, h = item.mask;
        std::uint32_t g = 0;
        if (!readSectionWord(section, e, g)) {
            continue;
        }
        const std::uint32_t op = opcodeOf(g);
        if ((op == 43 || op == 31 || op == 63) && (h & bit(rtOf(g))) != 0) {
            return true;
        }
        std::uint32_t slot = 0;
        const std::uint32_t delayMask =
            readSectionWord(section, std::uint64_t{e} + 4, slot) ? propagateMask(slot, h) : h;
        const bool nextOutside = std::uint64_t{high} < std::uint64_t{e} + 12;
        const std::uint32_t address = section.address + e;

        if (isConditionalBranch(g)) {
            walk.push(std::int64_t(branchTargetOf(address, g)) - section.address, delayMask);
            const std::uint32_t fallMask = isLikelyBranch(g) ? h : delayMask;
            if (!nextOutside) {
                walk.push(std::int64_t{e} + 8, fallMask);
            }
            continue;
        }
        if (isJ(g)) {
            const std::uint32_t target = jumpTargetOf(address, g);
            if (sectionHolds(section, target)) {
                walk.push(std::int64_t{target} - section.address, delayMask);
            } else if ((delayMask & argumentRegisters) != 0) {
                return true;
            }
            continue;
        }
        if (isJal(g) || (isJalr(g) && (h & bit(rsOf(g))) == 0)) {
            if ((delayMask & argumentRegisters) != 0) {
                return true;
            }
            if (!nextOutside) {
                walk.push(std::int64_t{e} + 8, delayMask & calleeSaved);
            }
            continue;
        }
        if (isJalr(g) || isJr(g)) {
            if ((h & bit(rsOf(g))) != 0) {
                return true;
            }
            continue;
        }
        if (!isJumpOrBranch(g) && std::uint64_t{e} + 8 <= high) {
            walk.push(std::int64_t{e} + 4, propagateMask(g, h));
        }
    }
    return false;
}

bool reachesReturn(const Section& section, std::uint32_t start) {
    constexpr std::size_t limit = 4096;
    std::unordered_set<std::uint32_t> handled;
    handled.reserve(256);
    std::vector<std::int64_t> paths{std::int64_t{start}};
    while (!paths.empty()) {
        std::int64_t d = paths.back();
        paths.pop_back();
        std::uint32_t w = 0;
        while (d >= 0 && d % 4 == 0 && readSectionWord(section, static_cast<std::uint64_t>(d), w)) {
            if (handled.count(static_cast<std::uint32_t>(d)) != 0) {
                break;
            }
            if (handled.size() >= limit) {
                return false;
            }
            handled.insert(static_cast<std::uint32_t>(d));
            const std::uint32_t address = section.address + static_cast<std::uint32_t>(d);
            if (isJr(w)) {
                if (rsOf(w) == 31) {
                    return true;
                }
                break;
            }
            if (isConditionalBranch(w)) {
                const std::int64_t target =
                    std::int64_t(branchTargetOf(address, w)) - section.address;
                if (isUnconditionalB(w)) {
                    if (!sectionHoldsOffset(section, target)) {
                        break;
                    }
                    d = target;
                    continue;
                }
                if (target % 4 == 0 && sectionHoldsOffset(section, target)) {
                    paths.push_back(target);
                }
                d += 8;
                continue;
            }
            if (isJ(w)) {
                const std::uint32_t target = jumpTargetOf(address, w);
                if (!sectionHolds(section, target)) {
                    break;
                }
                d = std::int64_t{target} - section.address;
                continue;
            }
            if (isJal(w) || isJalr(w)) {
                d += 8;
                continue;
            }
            d += 4;
        }
    }
    return false;
}

bool looksLikeFunctionStart(const std::vector<Section>& sections, std::uint32_t address,
                            bool accept, bool walk, bool strictJump) {
    if (address % 4 != 0) {
        return false;
    }
    const Section* section = codeSectionWithDataHolding(sections, address);
    if (!section) {
        return false;
    }
    const std::uint32_t offset = address - section->address;
    bool onlyLuiSoFar = true;
    for (std::uint32_t i = 0; i < 12; ++i) {
        std::uint32_t w = 0;
        if (!readSectionWord(*section, std::uint64_t{offset} + 4 * i, w)) {
            break;
        }
        if (isStackFrameAllocation(w) && (i < 4 || onlyLuiSoFar)) {
            return true;
        }
        if (i <= 7 && isReturnAddressSave(w)) {
            return true;
        }
        if (accept && ((isJrRa(w) && i <= 7) || (isJ(w) && i < (strictJump ? 4u : 8u)))) {
            return true;
        }
        if (opcodeOf(w) != 15) {
            onlyLuiSoFar = false;
        }
    }
    return accept && walk && reachesReturn(*section, offset);
}

namespace {

// The word at a guest address for a pointer load: sections whose names do
// not begin "LOAD" first, then the segment sections; bss never answers.
bool readPointerWord(const std::vector<Section>& sections, std::uint32_t address,
                     std::uint32_t& out) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Section& s : sections) {
            const bool segment = s.name.rfind("LOAD", 0) == 0;
            if (segment != (pass == 1) || s.isBSS || !s.data) {
                continue;
            }
            if (sectionHolds(s, address, 4)) {
                return readSectionWord(s, address - s.address, out);
            }
        }
    }
    return false;
}

// A loaded value that may be a code pointer: 4-aligned, inside a code
// section, and not the delay slot of a branch or jump.
bool plausibleLoadedPointer(const std::vector<Section>& sections, std::uint32_t value) {
    if (value % 4 != 0) {
        return false;
    }
    const Section* code = codeSectionHolding(sections, value);
    if (!code) {
        return false;
    }
    if (value - code->address < 4) {
        return true;
    }
    std::uint32_t before = 0;
    return !(readSectionWord(*code, value - code->address - 4, before) && isJumpOrBranch(before));
}

std::uint32_t lowPartAddress(std::uint32_t upper, std::uint32_t w) {
    return opcodeOf(w) == 13 ? (upper | immOf(w)) : upper + static_cast<std::uint32_t>(simmOf(w));
}

// Follows the value of one LUI through the code of its region and adds the
// addresses built from it that look like function entries.
void followLui(const std::vector<Section>& sections, const Section& section, std::uint32_t i,
               std::uint32_t o, std::uint32_t t, AddressSet& candidates) {
    std::uint32_t lui = 0;
    readSectionWord(section, i, lui);
    const std::uint32_t upper = immOf(lui) << 16;
    const std::uint32_t startMask = bit(rtOf(lui));
    ItemWalk walk(o, t);

    // Where execution goes after the LUI, which may sit in a delay slot.
    std::uint32_t before = 0;
    if (i >= 4 && readSectionWord(section, i - 4, before)) {
        const std::uint32_t beforeAddress = section.address + i - 4;
        if (isConditionalBranch(before)) {
            walk.push(std::int64_t(branchTargetOf(beforeAddress, before)) - section.address,
                      startMask);
            if (!isLikelyBranch(before)) {
                walk.push(std::int64_t{i} + 4, startMask);
            }
        } else if (isJ(before)) {
            const std::uint32_t target = jumpTargetOf(beforeAddress, before);
            if (sectionHolds(section, target)) {
                walk.push(std::int64_t{target} - section.address, startMask);
            }
        } else if (!isJal(before) && !isJr(before) && !isJalr(before)) {
            walk.push(std::int64_t{i} + 4, startMask);
        }
    } else {
        walk.push(std::int64_t{i} + 4, startMask);
    }

    const auto consider = [&](std::uint32_t address, bool switches) {
        if (looksLikeFunctionStart(sections, address, switches, switches, switches)) {
            candidates.insert(address);
        }
    };

    Item item{};
    while (walk.next(item)) {
        const std::uint32_t at = item.offset, live = item.mask;
        std::uint32_t k = 0;
        if (!readSectionWord(section, at, k)) {
            continue;
        }
        const std::uint32_t op = opcodeOf(k);
        const std::uint32_t address = section.address + at;
        const bool fitsNext = std::uint64_t{at} + 8 <= t;

        if ((op == 35 || op == 39) && (live & bit(rsOf(k))) != 0) {
            std::uint32_t value = 0;
            const std::uint32_t from = upper + static_cast<std::uint32_t>(simmOf(k));
            if (readPointerWord(sections, from, value) && plausibleLoadedPointer(sections, value) &&
                rtOf(k) != 0) {
                consider(value, valueEscapes(section, at + 4, bit(rtOf(k)), o, t));
            }
            if (fitsNext) {
                walk.push(std::int64_t{at} + 4, propagateMask(k, live));
            }
            continue;
        }
        if (isAddressLowPart(k) && (live & bit(rsOf(k))) != 0) {
            consider(lowPartAddress(upper, k), valueEscapes(section, at + 4, bit(rtOf(k)), o, t));
            continue;
        }
        if (isJumpOrBranch(k)) {
            std::uint32_t m = 0;
            const bool slotReadable = readSectionWord(section, std::uint64_t{at} + 4, m);
            if (slotReadable && isAddressLowPart(m) && (live & bit(rsOf(m))) != 0) {
                const std::uint32_t rtM = rtOf(m);
                const bool passedAsArgument = (isJal(k) || isJalr(k)) && rtM >= 4 && rtM <= 7;
                consider(lowPartAddress(upper, m),
                         passedAsArgument || valueEscapes(section, at + 8, bit(rtM), o, t));
                continue;
            }
            const std::uint32_t q = slotReadable ? propagateMask(m, live) : live;
            const bool fitsAfterSlot = std::uint64_t{at} + 12 <= t;
            if (isConditionalBranch(k)) {
                walk.push(std::int64_t(branchTargetOf(address, k)) - section.address, q);
                if (fitsAfterSlot) {
                    walk.push(std::int64_t{at} + 8, isLikelyBranch(k) ? live : q);
                }
            } else if (isJ(k)) {
                const std::uint32_t target = jumpTargetOf(address, k);
                if (sectionHolds(section, target)) {
                    walk.push(std::int64_t{target} - section.address, q);
                }
            } else if ((isJal(k) || isJalr(k)) && fitsAfterSlot) {
                walk.push(std::int64_t{at} + 8, q & calleeSaved);
            }
            continue;
        }
        if (fitsNext) {
            walk.push(std::int64_t{at} + 4, propagateMask(k, live));
        }
    }
}

void addLuiCandidates(const std::vector<Section>& sections, AddressSet& candidates) {
    for (const Section& section : sections) {
        if (!section.isCode || !section.data || section.size <= 7) {
            continue;
        }
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t c : candidates) {
            if (sectionHolds(section, c)) {
                offsets.push_back(c - section.address);
            }
        }
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

        for (std::uint32_t i = 0; std::uint64_t{i} + 4 <= section.size; i += 4) {
            std::uint32_t w = 0;
            readSectionWord(section, i, w);
            if (opcodeOf(w) != 15 || rtOf(w) == 0) {
                continue;
            }
            const auto above = std::upper_bound(offsets.begin(), offsets.end(), i);
            const std::uint32_t t = above == offsets.end() ? section.size : *above;
            const std::uint32_t o = above == offsets.begin() ? 0 : *(above - 1);
            followLui(sections, section, i, o, t, candidates);
        }
    }
}

void addStubChains(const std::vector<Section>& sections, AddressSet& candidates) {
    for (const Section& section : sections) {
        if (!section.isCode || !section.data) {
            continue;
        }
        for (std::uint64_t x = 0; x + 16 <= section.size; x += 4) {
            const std::uint32_t address = section.address + static_cast<std::uint32_t>(x);
            if (candidates.count(address) == 0) {
                continue;
            }
            std::uint32_t first = 0, second = 0;
            if (readSectionWord(section, x, first) && readSectionWord(section, x + 8, second) &&
                isJrRa(first) && isJrRa(second)) {
                candidates.insert(address + 8);
            }
        }
    }
}

} // namespace

std::vector<std::uint32_t> discoverCandidates(const std::vector<Section>& sections,
                                              std::uint32_t entry) {
    AddressSet candidates;
    candidates.reserve(4096);
    if (inCodeSection(sections, entry)) {
        candidates.insert(entry);
    }
    for (const Section& section : sections) {
        if (!section.isCode || !section.data) {
            continue;
        }
        for (std::uint64_t at = 0; at + 4 <= section.size; at += 4) {
            std::uint32_t w = 0;
            readSectionWord(section, at, w);
            if (w < 0x0C000000u || w > 0x0FFFFFFFu) {
                continue;
            }
            const std::uint32_t target =
                jumpTargetOf(section.address + static_cast<std::uint32_t>(at), w);
            if (inCodeSection(sections, target)) {
                candidates.insert(target);
            }
        }
    }
    const AddressSet jumpTableWords = findJumpTableWords(sections, candidates);
    addLuiCandidates(sections, candidates);
    addDataPointerCandidates(sections, jumpTableWords, candidates);
    addStubChains(sections, candidates);

    std::vector<std::uint32_t> sorted(candidates.begin(), candidates.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::string generatedName(std::uint32_t start) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "sub_%08X", start);
    return buf;
}

std::vector<Function> discoverFunctions(const std::vector<Section>& sections, std::uint32_t entry) {
    std::vector<Function> functions;
    for (std::uint32_t start : discoverCandidates(sections, entry)) {
        if (inCodeSection(sections, start)) {
            Function f;
            f.name = generatedName(start);
            f.start = start;
            functions.push_back(std::move(f));
        }
    }
    return functions;
}

} // namespace mipforge::scan
