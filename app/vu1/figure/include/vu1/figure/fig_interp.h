#pragma once

// How figure interpolation works (VX_FIG_INTERP): off, "scan" (measure how
// well figure parts pair from frame to frame, drawing nothing) or
// "replay-shadow" (build in-between pictures).

#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_scan.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veskar2 {

// 0 off, 1 scan, 2 replay-shadow; read once.
std::uint8_t figInterpMode();
// The same for a given value (null: unset); an unknown name is reported on
// standard error and gives 0.
std::uint8_t parseFigInterpMode(const char* value);

// Scan mode: every send scanned, parts grouped into frames (a send of at
// least 100000 bytes starts a frame) and each frame matched against the one
// before; a statistics line every 5 s.
class FigInterpScanState {
public:
    using Clock = std::function<std::uint64_t()>; // steady ns
    explicit FigInterpScanState(Clock clock = {});

    void scanSend(const std::uint8_t* send, std::size_t bytes, const std::uint8_t* microMemory);
    std::string statisticsLine() const;

    std::uint64_t frames() const { return frames_; }
    std::uint64_t sends() const { return sends_; }
    std::uint64_t framesTimed() const { return framesTimed_; }
    const MatchStats& matchStats() const { return stats_; }

private:
    void closeFrame();
    std::uint64_t now() const;

    Clock clock_;
    std::vector<FigurePart> current_;
    std::vector<FigurePart> previous_;
    bool hasPrevious_ = false;
    bool seenSend_ = false;
    MatchStats stats_;
    std::map<std::uint64_t, std::uint64_t> programs_;
    std::uint64_t frames_ = 0, sends_ = 0, unknownCodes_ = 0, truncated_ = 0, framesTimed_ = 0;
    double scanTotal_ = 0, scanMax_ = 0, frameScan_ = 0, pairTotal_ = 0, pairMax_ = 0;
    double frameTotal_ = 0, frameMax_ = 0;
    mutable double frameMax5s_ = 0;
    std::uint64_t lastLine_ = 0;
    FigureScan scan_;
};

// Once per VU1 worker job, with the job's send and the VU1 micro memory;
// does nothing unless the mode is scan and both are given.
void figInterpScanSend(const std::uint8_t* send, std::size_t bytes,
                       const std::uint8_t* microMemory);
// The run's scan state behind figInterpScanSend (VU1 worker thread only).
FigInterpScanState& figInterpScanState();

} // namespace veskar2
