/*
 * Measures how well the parts of a figure pair up from one frame to the next, and only counts and
 * logs. In scan mode figInterpScanSend hands each send to one shared state, whose scanSend
 * collects parts into the current frame. A large send closes that frame: its parts are matched
 * against the frame before, and then take that frame's place. Counts and timings add up across
 * frames and go out as one log line at intervals.
 */
#include "vu1/figure/fig_interp.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "vu1/figure/fig_helper_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veskar2 {

// Matching is exact, so "Scan" is reported as unknown and gives 0, while null, empty and "0" give
// 0 silently.
std::uint8_t parseFigInterpMode(const char* value) {
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) {
        return 0;
    }
    if (std::strcmp(value, "scan") == 0) {
        return 1;
    }
    if (std::strcmp(value, "replay-shadow") == 0) {
        return 2;
    }
    log::print(log::blocks::figInterp,
               "unknown VX_FIG_INTERP=%s (known: scan, replay-shadow): off\n", value);
    return 0;
}

std::uint8_t figInterpMode() {
    // The static reads the variable once, so later changes have no effect and an unknown value is
    // logged a single time.
    static const std::uint8_t mode = parseFigInterpMode(veskar2::env::text("VX_FIG_INTERP"));
    return mode;
}

FigInterpScanState::FigInterpScanState(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t FigInterpScanState::now() const {
    return clock_ ? clock_() : steadyNowNs();
}

void FigInterpScanState::closeFrame() {
    const std::uint64_t t0 = now();
    const bool had = hasPrevious_;
    if (had) {
        matchFigurePartsFast(previous_, current_, 100.0f, 2.0f, stats_);
    }
    frames_ += 1;
    // The swap makes the finished frame the next candidates; clearing the older vector afterwards
    // keeps its capacity for the new frame.
    std::swap(previous_, current_);
    current_.clear();
    hasPrevious_ = true;
    if (had) {
        const double p = double(now() - t0) / 1e6;
        pairTotal_ += p;
        framesTimed_ += 1;
        pairMax_ = std::max(pairMax_, p);
        const double f = p + frameScan_;
        frameTotal_ += f;
        frameMax_ = std::max(frameMax_, f);
        frameMax5s_ = std::max(frameMax5s_, f);
    }
    // Cleared even when nothing was paired, or the first frame's scan time would count towards the
    // second.
    frameScan_ = 0;
}

void FigInterpScanState::scanSend(const std::uint8_t* send, std::size_t bytes,
                                  const std::uint8_t* microMemory) {
    // A send of 100000 bytes or more starts a frame, so closing comes before its own parts are
    // added. With sends of 120000, 4000 and 110000 bytes, the third closes a frame made of the
    // first two.
    if (bytes >= 100000 && seenSend_) {
        closeFrame();
    }
    seenSend_ = true;
    const std::uint64_t t0 = now();
    scan_.scan(send, bytes, microMemory);
    for (FigurePart& p : scan_.parts) {
        // Matching places parts by centroid, so it must be set before they are copied into
        // current_.
        p.computeCentroid();
        programs_[p.programKey] += 1;
    }
    sends_ += 1;
    unknownCodes_ += scan_.unknownCodes;
    truncated_ += scan_.truncated ? 1 : 0;
    current_.insert(current_.end(), scan_.parts.begin(), scan_.parts.end());
    const std::uint64_t t1 = now();
    const double ms = double(t1 - t0) / 1e6;
    scanTotal_ += ms;
    frameScan_ += ms;
    scanMax_ = std::max(scanMax_, ms);
    // Zero means no interval has begun. Times are nanoseconds, so the limit is five seconds,
    // tested only when a send arrives.
    if (lastLine_ == 0) {
        lastLine_ = t1;
    } else if (t1 - lastLine_ >= 5000000000ull) {
        lastLine_ = t1;
        log::write(log::Stream::err, statisticsLine() + "\n");
        frameMax5s_ = 0;
    }
}

std::string FigInterpScanState::statisticsLine() const {
    // With 200 parts, 50 without vertices and 120 matched, the rate is 120 of 150, or 80.0%.
    const std::uint32_t withVertices =
        stats_.parts > stats_.noVertices ? stats_.parts - stats_.noVertices : 0;
    const double divisor = stats_.parts <= stats_.noVertices ? 1.0 : double(withVertices);
    const std::string_view tag = log::blocks::figInterp.tag;
    char line[768];
    std::snprintf(
        line, sizeof line,
        "%.*sframes=%llu sends=%llu parts=%u matched=%.1f%% (of parts with vertices) "
        "no_vertices=%u no_candidate=%u ambiguous=%u claimed_twice=%u mirror=%u "
        "unknown_codes=%llu truncated=%llu programs=%zu scan_ms_avg=%.2f max=%.2f "
        "pair_ms_avg=%.2f max=%.2f | matched_n=%u with_vertices=%u frames_timed=%llu "
        "frame_ms_sum=%.3f frame_ms_max=%.3f frame_ms_max_5s=%.3f",
        static_cast<int>(tag.size()), tag.data(), static_cast<unsigned long long>(frames_),
        static_cast<unsigned long long>(sends_), stats_.parts, stats_.matched * 100.0 / divisor,
        stats_.noVertices, stats_.noCandidate, stats_.ambiguous, stats_.claimedTwice, stats_.mirror,
        static_cast<unsigned long long>(unknownCodes_), static_cast<unsigned long long>(truncated_),
        programs_.size(), frames_ == 0 ? 0.0 : scanTotal_ / double(frames_), scanMax_,
        frames_ <= 1 ? 0.0 : pairTotal_ / double(frames_ - 1), pairMax_, stats_.matched,
        withVertices, static_cast<unsigned long long>(framesTimed_), frameTotal_, frameMax_,
        frameMax5s_);
    return line;
}

void figInterpScanSend(const std::uint8_t* send, std::size_t bytes,
                       const std::uint8_t* microMemory) {
    if (figInterpMode() != 1 || send == nullptr || microMemory == nullptr) {
        return;
    }
    figInterpScanState().scanSend(send, bytes, microMemory);
}

FigInterpScanState& figInterpScanState() {
    static FigInterpScanState state;
    return state;
}

} // namespace veskar2
