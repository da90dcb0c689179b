#pragma once

// Per-page counts of the draws the rasterizer still holds (frame writers,
// depth writers, texture readers) and the checks that decide when the GS
// thread must wait for the rasterizer before a draw or a transfer.

#include <atomic>
#include <bitset>
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"

namespace isa_native {

// Calls f(page) for every page of the range once per row walk, pages taken
// modulo 512; a range that wraps local memory visits each page once.
template <class F> void ForEachPage(const OrvexGs::GSPageRange& r, F&& f) {
    std::bitset<512> seen, previous, current;
    int base = r.firstPage;
    for (int row = 0; row < r.rows; row++) {
        const int start = row == 0 ? r.firstStart : row == r.rows - 1 ? r.lastStart : r.middleStart;
        const int end = row == 0 ? r.firstEnd : row == r.rows - 1 ? r.lastEnd : r.middleEnd;
        current.reset();
        for (int p = start; p < end; p++) {
            const int page = (base + p) & 511;
            if (previous[page] || current[page])
                continue;
            current[page] = true;
            if (r.coversAll) {
                if (seen[page])
                    continue;
                seen[page] = true;
            }
            f(page);
        }
        previous = current;
        base += r.stride;
    }
}

// Whether the two ranges have a page in common.
inline bool RangesSharePage(const OrvexGs::GSPageRange& a, const OrvexGs::GSPageRange& b) {
    std::bitset<512> pages;
    ForEachPage(a, [&](int p) { pages[p] = true; });
    bool shared = false;
    ForEachPage(b, [&](int p) { shared = shared || pages[p]; });
    return shared;
}

// Whether two rows of rect in the buffer of `table` (whose page range for
// rect is `range`) can hold the same pixel in memory: columns past the
// buffer width lie in the pages of the next page row down, and a range past
// 512 pages wraps around local memory onto its own first rows.
inline bool RowsMeetInMemory(const OrvexGs::GSAddressTable& table, const OrvexGs::GSVector4i& rect,
                             const OrvexGs::GSPageRange& range) {
    const auto width = static_cast<std::int64_t>(table.widthPages) << table.pageShiftX;
    return rect.right > width || range.coversAll;
}

class GSPageTracker {
public:
    enum class Role { Frame, Depth, Texture };
    static constexpr int kPages = 512;

    GSPageTracker();

    void UsePages(const OrvexGs::GSPageRange& range, Role role);
    void ReleasePages(const OrvexGs::GSPageRange& range, Role role);

    // frame / depth: the draw's ranges, or null when it does not use that
    // buffer. targetTable identifies the frame and depth combination.
    bool CheckTargetPages(bool idle, const void* targetTable, const OrvexGs::GSPageRange* frame,
                          const OrvexGs::GSPageRange* depth, const OrvexGs::GSVector4i& rect);
    // A texture the draw will read: true when queued draws still write it.
    bool SourceNeedsWait(bool idle, const OrvexGs::GSPageRange& texture) const;
    // Before a transfer writes the range: queued draws write or read it.
    bool WriteNeedsWait(bool idle, const OrvexGs::GSPageRange& range) const;
    // Before a transfer reads the range: queued draws write it.
    bool ReadNeedsWait(bool idle, const OrvexGs::GSPageRange& range) const;

    std::uint32_t Writers(int page) const {
        return m_writers[page].load(std::memory_order_relaxed);
    }
    std::uint16_t Readers(int page) const {
        return m_readers[page].load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint32_t> m_writers[kPages];
    std::atomic<std::uint16_t> m_readers[kPages];
    const void* m_targetTable = nullptr;
    OrvexGs::GSVector4i m_targetRect{};
    std::bitset<kPages> m_targetPages;
};

} // namespace isa_native
