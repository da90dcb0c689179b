/*
 * Predicts how many spin cycles to request after a submission by replaying a similar earlier
 * frame. Submissions and readbacks are logged into a ring of three frames, and GPU timings are
 * filled in later by id. A cursor walks the chosen reference frame in step with the current one,
 * and the idle gap found there is converted to cycles through a measured rate. EndFrame picks the
 * next reference and recycles the oldest slot.
 */
#include "VKReadbackSpin.h"

#include <cstdlib>

namespace OrvexGs {

namespace {

bool isMarker(const SpinEntry& e) {
    return e.size < 0;
}

// Equal stamps mean no timing has arrived, so a zero-length interval also counts as unmeasured.
bool measured(const SpinEntry& e) {
    return e.start != e.end;
}

} // namespace

const SpinEntry* ReadbackSpinPredictor::NextWorkEntry(std::uint32_t frame) const {
    const std::vector<SpinEntry>& rec = m_frames[frame];
    for (std::size_t i = static_cast<std::size_t>(m_cursor) + 1; i < rec.size(); ++i)
        if (!isMarker(rec[i]))
            return &rec[i];
    // The last work of a frame is followed by the first work of the next ring slot.
    for (const SpinEntry& e : m_frames[(frame + 1) % 3])
        if (!isMarker(e))
            return &e;
    return nullptr;
}

ReadbackSpinPredictor::Request ReadbackSpinPredictor::NoteSubmit(std::int64_t size) {
    Request req;
    std::vector<SpinEntry>& current = m_frames[m_currentFrame];
    // The top four bits hold the slot, the rest the index: slot 2, entry 5 gives 0x20000005.
    req.id = (m_currentFrame << 28) | static_cast<std::uint32_t>(current.size());
    // Append before taking pointers below, since n may point into this vector and growth would
    // invalidate it.
    current.push_back({size, 0, 0});

    const SpinEntry* e = nullptr;
    const SpinEntry* n = nullptr;
    if (m_referenceFrame != m_currentFrame) {
        const std::vector<SpinEntry>& ref = m_frames[m_referenceFrame];
        if (m_cursor < ref.size() && !isMarker(ref[m_cursor])) {
            e = &ref[m_cursor];
            n = NextWorkEntry(m_referenceFrame);
            // The newest finished frame may still lack timings, so the same position in the frame
            // before it is tried.
            if ((!n || !measured(*e) || !measured(*n)) &&
                m_referenceFrame == (m_currentFrame + 2) % 3) {
                const std::uint32_t older = (m_referenceFrame + 2) % 3;
                const std::vector<SpinEntry>& rec = m_frames[older];
                if (m_cursor < rec.size() && !isMarker(rec[m_cursor])) {
                    e = &rec[m_cursor];
                    n = NextWorkEntry(older);
                }
            }
            if (n && e && measured(*e) && measured(*n) && m_rate != 0.0 && e->size / 2 <= size &&
                size / 2 <= e->size) {
                // An eighth of the work's duration is held back as margin. Work at 1000-1800 with
                // the next start at 2500 gives 700 - 100 = 600; at rate 0.5 that is 300 cycles.
                const std::int32_t gap = static_cast<std::int32_t>(n->start - e->end) -
                                         (static_cast<std::int32_t>(e->end - e->start) >> 3);
                if (gap > 0)
                    req.cycles = static_cast<std::uint32_t>(gap * m_rate);
            }
            ++m_cursor;
        }
    }
    if (m_rate == 0.0)
        req.cycles = 128;
    return req;
}

void ReadbackSpinPredictor::NoteReadback() {
    m_frames[m_currentFrame].push_back({-1, 0, 0});
    const std::vector<SpinEntry>& ref = m_frames[m_referenceFrame];
    // Resynchronises at the readback even if this frame submitted fewer items than the reference.
    while (m_cursor < ref.size() && !isMarker(ref[m_cursor]))
        ++m_cursor;
    if (m_cursor < ref.size())
        ++m_cursor;
}

void ReadbackSpinPredictor::EndFrame() {
    const std::uint32_t c = m_currentFrame;
    const std::uint32_t p = (c + 2) % 3;
    const std::uint32_t q = (c + 1) % 3;
    // With alternating frames A B A, the finished frame matches q better than p, so p (B) predicts
    // the next one.
    m_referenceFrame = FrameSimilarity(c, p) >= FrameSimilarity(c, q) ? c : p;
    m_cursor = 0;
    m_currentFrame = (c + 1) % 3;
    m_frames[m_currentFrame].clear();
}

std::int32_t ReadbackSpinPredictor::FrameSimilarity(std::uint32_t a, std::uint32_t b) const {
    const std::vector<SpinEntry>& ra = m_frames[a];
    const std::vector<SpinEntry>& rb = m_frames[b];
    std::int32_t score =
        16 - std::abs(static_cast<std::int32_t>(ra.size()) - static_cast<std::int32_t>(rb.size()));
    std::size_t markersA = 0, markersB = 0;
    for (const SpinEntry& e : ra)
        markersA += isMarker(e);
    for (const SpinEntry& e : rb)
        markersB += isMarker(e);
    // Outweighs a single entry match, so equal readback counts dominate for short frames.
    if (markersA == markersB)
        score += 0x10000;
    std::size_t i = 0, j = 0;
    while (true) {
        if (i >= ra.size()) {
            if (j >= rb.size())
                score += 4096;
            return score;
        }
        if (j >= rb.size())
            return score;
        const SpinEntry& x = ra[i];
        const SpinEntry& y = rb[j];
        if (isMarker(x)) {
            if (isMarker(y)) {
                score += 4096;
                ++i;
            }
            // When just one side is at a marker, the other side skips its surplus work until both
            // markers line up.
            ++j;
        } else if (isMarker(y)) {
            ++i;
        } else {
            if (x.size == y.size)
                score += 256;
            else if (x.size / 2 <= y.size && y.size / 2 <= x.size)
                score += 16;
            ++i;
            ++j;
        }
    }
}

void ReadbackSpinPredictor::NoteSubmitTiming(std::uint32_t id, std::uint32_t start,
                                             std::uint32_t end) {
    const std::uint32_t frame = id >> 28;
    const std::uint32_t index = id & 0x0FFFFFFF;
    // Slots are cleared on reuse, so a late id can exceed the new size and is dropped.
    if (frame >= 3 || index >= m_frames[frame].size())
        return;
    m_frames[frame][index].start = start;
    m_frames[frame][index].end = end;
}

void ReadbackSpinPredictor::NoteSpinTiming(std::uint32_t cycles, std::uint32_t start,
                                           std::uint32_t end) {
    // Both sums decay by 1/16 per sample, so the rate favours recent spins and longer ones weigh
    // more.
    m_cycleSum = 0.9375 * m_cycleSum + cycles;
    m_timeSum = 0.9375 * m_timeSum + static_cast<std::uint32_t>(end - start);
    m_rate = m_cycleSum / m_timeSum;
}

} // namespace OrvexGs
