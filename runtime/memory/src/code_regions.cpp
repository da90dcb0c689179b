// Guest ranges that hold translated code, and the marks of words the guest
// overwrote in them.

#include "internal.h"
#include "platform/log.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace veskar2 {

using namespace detail;

// Keeps a list of guest address ranges that hold code, with one flag for each 4-byte word that has
// been overwritten. registerCodeRegion adds a range once and widens the codeLow_ to codeHigh_ span
// around all ranges. isCodeAddress and markCodeModified test that span first, so an address
// outside it costs two comparisons instead of a walk through the list. Ranges are half-open, so
// the end address is not part of the region.
void PS2Memory::registerCodeRegion(uint32_t start, uint32_t end) {
    if (start >= end) {
        log::print(log::blocks::err, "Ignoring invalid code region: start=0x%s end=0x%s\n",
                   hexText(start).c_str(), hexText(end).c_str());
        return;
    }
    if (end - start > rdramSize) {
        log::print(log::blocks::err, "Ignoring oversized code region: start=0x%s end=0x%s\n",
                   hexText(start).c_str(), hexText(end).c_str());
        return;
    }
    for (const CodeRegion& r : codeRegions_) {
        if (r.start == start && r.end == end) {
            return;
        }
    }
    CodeRegion region;
    region.start = start;
    region.end = end;
    // Rounded up so a partial last word gets a flag too: a 10-byte region has (10 + 3) / 4 = 3
    // flags, all starting clear.
    region.modified.assign((uint64_t{end} - start + 3) / 4, false);
    codeRegions_.push_back(std::move(region));
    codeLow_ = std::min(codeLow_, start);
    codeHigh_ = std::max(codeHigh_, end);
    log::print(log::blocks::out, "Registered code region: %s - %s\n", hexText(start).c_str(),
               hexText(end).c_str());
}

bool PS2Memory::isCodeAddress(uint32_t address) const {
    if (address < codeLow_ || address >= codeHigh_) {
        return false;
    }
    for (const CodeRegion& r : codeRegions_) {
        if (r.start <= address && address < r.end) {
            return true;
        }
    }
    return false;
}

void PS2Memory::markCodeModified(uint32_t address, uint32_t byteCount) {
    // Summed in 64 bits, because a write reaching the top of the address space would otherwise
    // wrap to a small end and match no region.
    const uint64_t end = uint64_t{address} + byteCount;
    if (byteCount == 0 || end <= codeLow_ || address >= codeHigh_) {
        return;
    }
    for (CodeRegion& r : codeRegions_) {
        if (!(r.start < end && address < r.end)) {
            continue;
        }
        const uint64_t limit = std::min<uint64_t>(r.end, end);
        for (uint64_t w = std::max<uint64_t>(address, r.start); w < limit; w += 4) {
            const uint64_t bit = (w - r.start) / 4;
            if (bit < r.modified.size()) {
                r.modified[bit] = true;
                log::print(log::blocks::out, "Marked code at %s as modified\n", hexText(w).c_str());
            }
        }
    }
}

} // namespace veskar2
