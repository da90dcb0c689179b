#pragma once

// The picture queue of the GS hand-over: with a run-ahead the game makes its
// pictures ahead of time, so the GS thread keeps the latest of them in a
// ring and the present loop shows each one only when its due time has come.
// Also the presentation's timing diagnostics.

#include "veskar2/gs_handover.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace veskar2 {

// What the queue needs of the GS thread front, the present-time ring and
// the clock.
class PictureQueueHost {
public:
    virtual ~PictureQueueHost() = default;
    virtual void setPictureQueue(int32_t slots, int32_t width, int32_t height) = 0;
    virtual void pictureQueueState(int64_t& first, int64_t& next) = 0;
    virtual int32_t readPicture(int64_t id, std::vector<uint8_t>& rgba, int& width,
                                int& height) = 0;
    virtual void pictureQueueCounts(uint64_t& captured, uint64_t& overwritten) = 0;
    virtual uint64_t presentsRecorded() = 0;
    virtual bool presentDue(uint64_t n, int64_t& dueNanoseconds) = 0;
    // Steady clock, nanoseconds.
    virtual int64_t nowNanoseconds() = 0;
};

// The picture the window shows, shared by the queue and the direct
// readback: the pixels, their size, and the present serial and box of the
// last direct readback (serial 0 makes the next one read again).
struct ShownFrame {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t serial = 0;
    ReadbackBox box;
};

// PLEXO_PICQ_BUDGET_MS's rule: how early a picture may be shown, in
// milliseconds; 12 when unset, empty or not finite, else clamped to 0..100.
double pictureQueueBudgetMsFor(const char* value);

class PictureQueue {
public:
    // The queue's lines go to `log`, or to standard error when it is null.
    PictureQueue(PictureQueueHost& host, int64_t runAheadMs, double budgetMs,
                 std::FILE* log = nullptr);

    // Under the readback lock. True with the picture to present in
    // `pixels`; false when the caller should read the current picture
    // directly (queue off, not configured, nothing due after a stall, the
    // watchdog).
    bool take(ReadbackBox box, ShownFrame& shown, std::vector<uint8_t>& pixels, int32_t& width,
              int32_t& height);

    bool offForGood() const { return m_offForGood; }

private:
    struct Figures {
        uint64_t calls = 0;
        uint64_t fresh = 0;
        uint64_t repeat = 0;
        uint64_t noneDue = 0;
        uint64_t skippedSlots = 0;
        uint64_t missing = 0;
        uint64_t evicted = 0;
        uint64_t watchdog = 0;
        uint64_t over25 = 0;
        uint64_t over50 = 0;
        double intervalMaxMs = -1e9;
        double ageBeforeMinMs = 1e9;
        double ageBeforeMaxMs = -1e9;
        double ageBeforeSumMs = 0;
        double ageAfterMaxMs = -1e9;
        double readbackSumMs = 0;
        double readbackMaxMs = -1e9;
        double depthMin = 1e9;
        double depthSum = 0;
    };

    // The watchdog and the statistics line, then the picture out.
    bool finish(int64_t now, uint64_t recorded, ReadbackBox box, ShownFrame& shown,
                std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, bool watch);
    void writeStatistics(int64_t now);

    PictureQueueHost& m_host;
    int64_t m_runAheadMs;
    double m_budgetMs;
    std::FILE* m_log;

    bool m_offForGood = false;
    bool m_configured = false;
    ReadbackBox m_box;
    int64_t m_lastShownId = -1;
    int64_t m_lastReadbackEnd = 0;
    bool m_haveReadback = false;
    int64_t m_statisticsSince = 0;
    bool m_statisticsStarted = false;
    std::vector<uint8_t> m_readback;
    Figures m_figures;
};

// Every 300 vertical blanks that had a due time, with PLEXO_PERF_LOG: how
// early the accepted ones reached the GS thread front and how many it was
// too busy for.
class PresentPacingStats {
public:
    std::optional<std::string> record(bool presented, int64_t dueNanoseconds,
                                      int64_t nowNanoseconds);

private:
    uint32_t m_attempts = 0;
    uint32_t m_presents = 0;
    uint32_t m_busy = 0;
    uint32_t m_late = 0;
    int64_t m_leadMinMicroseconds = 0;
    int64_t m_leadSumMicroseconds = 0;
};

// With VX_FRAME_TIMING: the average readback, alpha fix and copy-out times
// of the present loop over windows of 5 s.
class FrameTimingStats {
public:
    // index 0 readback, 1 alpha fix, 2 copy out.
    std::optional<std::string> record(int index, int64_t startNanoseconds, int64_t endNanoseconds);

private:
    double m_sumMs[3] = {};
    uint64_t m_count[3] = {};
    int64_t m_windowStart = 0;
    bool m_started = false;
};

// The process's queue, over the GS thread front and the present-time ring;
// under the readback lock.
bool takeQueuedPicture(ShownFrame& shown, std::vector<uint8_t>& pixels, int32_t& width,
                       int32_t& height);
// With PLEXO_PERF_LOG, when the run-ahead pacing has a due time; from the
// vertical-blank thread.
void recordPresentPacing(bool presented);
// The GS's output carries the frame buffer's alpha, which the window must
// not blend with: a displayed picture is opaque.
void makePictureOpaque(std::vector<uint8_t>& rgba);
// The picture copied into out, made opaque on the way: one pass over the
// bytes, where making it opaque and then copying it took two.
void copyPictureOpaque(const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out);
// With VX_FRAME_TIMING; from the present loop.
void recordFrameTiming(int index, int64_t startNanoseconds, int64_t endNanoseconds);

} // namespace veskar2
