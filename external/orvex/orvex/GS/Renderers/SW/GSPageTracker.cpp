/*
 * Packs both writer counts of a page into one 32-bit word, frame draws in the low half and depth
 * draws in the high half, with texture readers in a separate counter. UsePages and ReleasePages
 * must be given the same range and role for a draw, or the page stays busy or its count wraps
 * below zero. The wait checks change no counts, but CheckTargetPages keeps the table, rectangle
 * and pages of the current target between calls, so the order of its calls matters.
 */
#include "GSPageTracker.h"

#include <algorithm>

namespace isa_native {

GSPageTracker::GSPageTracker() {
    for (int i = 0; i < kPages; i++) {
        m_writers[i].store(0, std::memory_order_relaxed);
        m_readers[i].store(0, std::memory_order_relaxed);
    }
}

void GSPageTracker::UsePages(const OrvexGs::GSPageRange& range, Role role) {
    ForEachPage(range, [&](int p) {
        // One frame draw and two depth draws on a page make 0x00020001, so a single load shows
        // either kind of writer.
        if (role == Role::Texture)
            m_readers[p].fetch_add(1, std::memory_order_acq_rel);
        else
            m_writers[p].fetch_add(role == Role::Frame ? 1u : 0x10000u, std::memory_order_acq_rel);
    });
}

void GSPageTracker::ReleasePages(const OrvexGs::GSPageRange& range, Role role) {
    ForEachPage(range, [&](int p) {
        if (role == Role::Texture)
            m_readers[p].fetch_sub(1, std::memory_order_acq_rel);
        else
            m_writers[p].fetch_sub(role == Role::Frame ? 1u : 0x10000u, std::memory_order_acq_rel);
    });
}

bool GSPageTracker::CheckTargetPages(bool idle, const void* targetTable,
                                     const OrvexGs::GSPageRange* frame,
                                     const OrvexGs::GSPageRange* depth,
                                     const OrvexGs::GSVector4i& rect) {
    std::uint32_t used = 0;
    // A new target starts the record over. The record is filled even when idle is true, because
    // later draws to the same table are judged against it. Readers count here too, as queued draws
    // may still sample these pages.
    if (targetTable != m_targetTable) {
        m_targetTable = targetTable;
        m_targetRect = rect;
        m_targetPages.reset();
        const auto visit = [&](int p) {
            m_targetPages[p] = true;
            used |= m_writers[p].load(std::memory_order_relaxed) |
                    m_readers[p].load(std::memory_order_relaxed);
        };
        if (frame != nullptr)
            ForEachPage(*frame, visit);
        if (depth != nullptr)
            ForEachPage(*depth, visit);
        return !idle && used != 0;
    }
    const OrvexGs::GSVector4i u{
        std::min(m_targetRect.left, rect.left), std::min(m_targetRect.top, rect.top),
        std::max(m_targetRect.right, rect.right), std::max(m_targetRect.bottom, rect.bottom)};
    if (u.left != m_targetRect.left || u.top != m_targetRect.top || u.right != m_targetRect.right ||
        u.bottom != m_targetRect.bottom) {
        m_targetRect = u;
        const auto visit = [&](int p) {
            // Pages already recorded are left to the role check below; here just the pages the
            // grown rectangle brings in are tested for queued writers.
            if (m_targetPages[p])
                return;
            m_targetPages[p] = true;
            used |= m_writers[p].load(std::memory_order_relaxed);
        };
        if (frame != nullptr)
            ForEachPage(*frame, visit);
        if (depth != nullptr)
            ForEachPage(*depth, visit);
        if (idle)
            return false;
        if (used != 0)
            return true;
    } else if (idle) {
        return false;
    }
    bool conflict = false;
    // A page written in the other role by a queued draw.
    if (frame != nullptr)
        ForEachPage(*frame, [&](int p) {
            // Writers in the same role do not conflict: 0x00000003 on a frame page passes, while
            // 0x00010000 makes the draw wait.
            conflict |= (m_writers[p].load(std::memory_order_relaxed) & 0xFFFF0000u) != 0;
        });
    if (!conflict && depth != nullptr)
        ForEachPage(*depth, [&](int p) {
            conflict |= (m_writers[p].load(std::memory_order_relaxed) & 0xFFFFu) != 0;
        });
    return conflict;
}

bool GSPageTracker::SourceNeedsWait(bool idle, const OrvexGs::GSPageRange& texture) const {
    if (idle)
        return false;
    bool busy = false;
    ForEachPage(texture, [&](int p) { busy |= m_writers[p].load(std::memory_order_relaxed) != 0; });
    return busy;
}

bool GSPageTracker::WriteNeedsWait(bool idle, const OrvexGs::GSPageRange& range) const {
    if (idle)
        return false;
    bool busy = false;
    ForEachPage(range, [&](int p) {
        busy |= m_writers[p].load(std::memory_order_relaxed) != 0 ||
                m_readers[p].load(std::memory_order_relaxed) != 0;
    });
    return busy;
}

bool GSPageTracker::ReadNeedsWait(bool idle, const OrvexGs::GSPageRange& range) const {
    return SourceNeedsWait(idle, range);
}

} // namespace isa_native
