#pragma once

// The figure shadow: the VU1 state saved in front of chosen sends, replayed
// when the worker is idle with the packets collected instead of drawn, the
// replay's kicks compared with the live ones and the live state put back.
// Everything runs on the VU1 worker thread.

#include "fig_frame_log.h"
#include "veskar2/fig_present.h"
#include "veskar2/vu1/kick_capture.h"
#include "vu1/figure/fig_helper_worker.h"
#include "vu1_worker.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace veskar2 {

class PS2Memory;

struct FigShadowOptions {
    std::uint64_t every = 8;
    std::uint32_t stopPercent = 0;
    std::uint32_t unit = 2048;
    bool replay = true;
    bool delay = false;
    std::uint64_t hashEvery = 1;
    // The figure helper (delay mode only) and its control replays.
    bool helper = false;
    bool helperReplay = false;
    // The helper's in-between copy replayed instead of the send itself, and
    // how long a finished one may wait for a stop.
    bool nullSink = false;
    std::uint64_t nullSinkWaitNs = 0;
    // With the null sink: the published candidates recorded for off-line
    // replays, while the trigger file exists when one is named.
    std::string sendDump;
    std::string sendDumpTrigger;
    std::uint64_t sendDumpMin = 10000000;
    // With the null sink: now and then, the replays of a frame pair's four
    // sends (the earlier, the helper's in-between, a local patch toward the
    // later, the later) with their packets.
    std::string kickDump;
    std::string frameLog;
};
// The VX_FIG_SHADOW_ and helper options as they stand now; `err` hears of a
// helper asked for without delay mode.
FigShadowOptions readFigShadowOptions(std::ostream* err = nullptr);
std::string figShadowSummaryLine(const FigShadowOptions& options);

std::uint64_t vu1StateHash(const Vu1State& state);

// A finished replay's GIF packets, XGKICK and DIRECT in the order they were
// made, as figure present takes a picture.
std::unique_ptr<InBetweenPackets> figHelperBuildInBetween(const KickCapture& capture,
                                                          std::uint64_t frame);

class FigShadow {
public:
    // `frameLog` is set up already when a path was given.
    void start(const FigShadowOptions& options, Vu1Worker* worker, FigFrameLog* frameLog = nullptr);
    // After the VU1 worker has stopped.
    void stopHelper();
    FigHelperWorker* helper() { return helper_.get(); }
    // Closes the records still open (status 0) before the log is written.
    void closeOpenRecords();
    // The helper's report lines, empty without the helper.
    std::string helperReportLines() const;
    // Writes the send dump when it is armed; its report lines.
    std::string writeSendDump() const;
    std::uint32_t sendDumpRecords() const { return sendDumpRecords_; }
    // Writes the kick dump when a path is set; no report.
    void writeKickDump() const;
    // Tests only: how long a claim may wait for the helper's pair (the
    // figure helper's poll window).
    void setClaimWindowForTest(std::uint64_t ns) { claimWindowNs_ = ns; }
    // The runtime memory whose VIF1 registers and GIF paths a capture reads.
    void bindMemory(PS2Memory* memory) { memory_ = memory; }
    bool on() const { return on_; }
    bool off() const { return shadowOff_; }

    // Before the job's VIF1 processing: true when the send became the
    // current candidate.
    bool capture(const Vu1Job& job);
    void captureDone();
    // Replays one candidate; true when it was stopped before its end.
    bool replay(std::uint8_t* stopByte, std::uint64_t& returnNs);
    void publishCandidate(std::uint64_t displayedFrame, bool captured);

    // The XGKICK sink's part: true when a replay took the packet; otherwise
    // the live kick is hashed when that send's kicks are.
    bool onKick(const std::uint8_t* packet, std::uint32_t bytes, std::uint32_t offset);

    std::uint64_t replayCycles() const { return replayCycles_; }
    // The live sends' hashed kicks and bytes so far, and the last capture's
    // state-save time.
    std::uint64_t liveKicksHashed() const { return liveKicksTotal_; }
    std::uint64_t liveBytesHashed() const { return liveBytesTotal_; }
    std::uint64_t lastSnapNs() const { return lastSnapNs_; }
    // What the last replay did on the worker, for the wait split: whether it
    // put a candidate's state into the engine, the packet bytes it copied
    // and hashed, and its time before, in and after the send.
    struct ReplaySide {
        bool touched = false;
        std::uint64_t kickBytesCopied = 0, hashBytes = 0;
        std::uint64_t preNs = 0, sendNs = 0, exitNs = 0;
    };
    const ReplaySide& lastReplaySide() const { return lastReplaySide_; }
    std::string reportLine(const Vu1Worker::Stats& worker, std::uint64_t syncsDuringReplay) const;
    KickCapture& kickCapture() { return capture_; }
    // Send buffers made so far; a run recycles the few it needs.
    std::uint64_t sendBuffersMade() const { return sendPool_->created(); }

    struct Counters {
        std::uint64_t checks, captured, refusedImage, refusedPath3, refusedRunning;
        std::uint64_t entries, noCandidate, liveRunning, done, stopped, stoppedInjected;
        std::uint64_t kicksEqual, kicksDiffer, notSampled, hashEqual, hashDiffer, loadsRefused;
        std::uint64_t published, heldMultiSend, gap, refusedPublish, lost;
        std::uint64_t replayNs, replayMaxNs, injectedDrawn, replayKicks, longestUnits;
        std::uint64_t stopAfterAsk, stopAfterAskSum, stopAfterAskMax;
        std::uint64_t restoreSum, restoreMax, hashSum, hashMax, notRestored;
        // Stop requests before, during and after the send: count, longest.
        std::uint64_t phaseCount[3], phaseMax[3];
        // The helper's pairs: claimed, late, stale, margin sum and least,
        // claimed but cut or unpatched.
        std::uint64_t claimed, late, stale, marginSum, marginMin, skipped;
        // Control replays of the full step (t=1) and the in-between (t=0.5).
        std::uint64_t control1, control1Done, control1Stopped, countDiffers, sizeDiffers;
        std::uint64_t control05, control05Done, control05Stopped, countDrift, sizeDrift;
        std::uint64_t extraNs, extraMaxNs;
        std::uint64_t patchedReplays, noBlend, helperLateOrStale, kickDumpFrames;
    };
    const Counters& counters() const { return c_; }

private:
    ReplaySide lastReplaySide_;
    struct Candidate {
        Vu1State state;
        fighelper::Buffer send;
        std::uint64_t id = 0;
        std::uint32_t fbrst = 0;
        std::uint64_t liveHash = 0;
        std::uint64_t liveCount = 0;
        bool hashed = false;
        std::uint64_t displayedFrame = 0;
        FigReplayRecord record;
        bool recordOpen = false;
    };
    void restoreLive(const Vu1State& live, std::uint64_t liveHash);
    void closeRecord(Candidate& c, FigRecordStatus status);
    void postToHelper(const Candidate& c);
    std::unique_ptr<FramePair> claim(const Candidate& c, std::uint8_t* stopByte);
    void controlReplays(const Candidate& c, const FramePair& pair, std::uint8_t* stopByte);
    void recordSend(const Candidate& c);
    void kickDumpReplays(const Candidate& c, const FramePair& pair);

    static constexpr std::uint32_t kSendDumpRecords = 60;
    static constexpr std::size_t kSendDumpReserve = 780000000;
    static constexpr std::uint64_t kKickDumpFrames = 12;
    void vifWordsFromRuntime(Vu1State& state) const;

    FigShadowOptions options_;
    bool on_ = false;
    // The null sink's pictures go to figure present.
    bool present_ = false;
    PS2Memory* memory_ = nullptr;
    Vu1Worker* worker_ = nullptr;
    KickCapture capture_;
    // Shared with the figure helper, which may hold a send past the shadow.
    // Held apart so that a shadow can be replaced by a fresh one.
    std::unique_ptr<fighelper::BufPool> sendPool_ = std::make_unique<fighelper::BufPool>();
    Candidate current_;
    Candidate published_;
    Vu1State live_;
    Vu1State check_;
    bool fresh_ = false;
    bool publishedPending_ = false;
    bool liveHashing_ = false;
    bool shadowOff_ = false;
    std::uint64_t captureId_ = 0;
    std::uint64_t liveHash_ = 0;
    std::uint64_t liveCount_ = 0;
    std::uint64_t replayHash_ = 0;
    std::uint64_t replayCount_ = 0;
    bool replayHashed_ = false;
    // Delay mode.
    bool started_ = false;
    std::uint64_t lastFrame_ = 0;
    std::uint64_t framesSends_ = 0;
    bool frameAllCaptured_ = false;
    std::uint64_t xorshift_ = 0x9E3779B97F4A7C15ull;
    std::uint64_t replayCycles_ = 0;
    std::uint64_t liveKicksTotal_ = 0, liveBytesTotal_ = 0, lastSnapNs_ = 0;
    Counters c_{};
    FigFrameLog* frameLog_ = nullptr;
    std::unique_ptr<FigHelperWorker> helper_;
    std::uint64_t claimWindowNs_ = 0;
    bool sendDumpArmed_ = false;
    std::vector<std::uint8_t> sendDump_;
    std::uint32_t sendDumpRecords_ = 0;
    std::vector<std::uint8_t> kickDump_;
};

// Test hook: called after each load of the live state back (attempt 1, and 2
// when the first did not restore it), e.g. to damage it.
void setFigShadowLoadBackHookForTest(void (*hook)(int attempt));

} // namespace veskar2
