#pragma once

// The figure frame log: the time of every vsync, one record per shadow
// capture with its live and replay times, the figure helper's rows and the
// game thread's waits for the VU1 worker in blocks of 1000 vsyncs. Kept in
// memory during the run and written once at its end.

#include "vu1/figure/fig_helper_worker.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace veskar2 {

// How a capture's record ended.
enum class FigRecordStatus : std::uint8_t {
    open = 0,        // still open at the end, or replaced before its replay
    done = 1,        // replayed to the end
    stopped = 2,     // replay stopped
    notReplayed = 3, // a live program was running, or the state load was refused
    notPublished = 4,
    noBlend = 5,
    helperLate = 6,
    kickDump = 7,
    engine2 = 8,
};

struct FigReplayRecord {
    std::uint64_t push = 0;
    std::uint64_t liveStart = 0;
    std::uint64_t liveEnd = 0;
    std::uint64_t replayStart = 0;
    std::uint64_t replayEnd = 0;
    std::uint32_t bytes = 0;
    std::uint64_t id = 0;
    std::uint8_t status = 0;
    std::uint8_t hashed = 0;
};

class FigFrameLog {
public:
    static constexpr std::size_t kStamps = 60000;
    static constexpr std::size_t kRecords = 100000;
    static constexpr std::size_t kBlocks = 60;
    static constexpr std::uint64_t kVsyncsPerBlock = 1000;

    // `feature`: the figure shadow is on and keeps replay records.
    void setUp(std::string path, bool feature);
    void reset();
    bool on() const { return on_; }
    bool feature() const { return feature_; }
    const std::string& path() const { return path_; }

    // The vsync thread.
    void stampVsync(std::uint64_t now);
    std::size_t stamps() const { return stampCount_.load(std::memory_order_acquire); }
    // The game thread's waits: every call past the reason filter, and the
    // time of each that really blocked.
    void countCall();
    void addBlockedWait(std::uint64_t ns);

    // The worker thread.
    void close(const FigReplayRecord& record, FigRecordStatus status);
    const std::vector<FigReplayRecord>& records() const { return records_; }

    // The file's text; `helperRows` is null without the helper.
    std::string text(const std::vector<FigFrameLogEntry>* helperRows) const;
    // The standard-error line on the waits, empty when no wait was counted.
    std::string syncLine() const;
    // Writes the file whole or not at all: false (and `err` says so) when
    // it cannot be written.
    bool write(const std::vector<FigFrameLogEntry>* helperRows, std::ostream& err) const;

private:
    struct Block {
        std::uint64_t calls = 0;
        std::vector<std::uint32_t> waits;
    };
    struct Spread {
        std::uint64_t calls = 0;
        std::size_t blocked = 0;
        std::uint64_t p50 = 0, p99 = 0, max = 0;
    };
    static Spread spread(std::uint64_t calls, std::vector<std::uint32_t> waits);
    Block* currentBlock();

    bool on_ = false;
    bool feature_ = false;
    std::string path_;
    std::vector<std::uint64_t> stamps_;
    std::atomic<std::size_t> stampCount_{0};
    mutable std::mutex blocksMutex_;
    std::vector<Block> blocks_;
    std::vector<FigReplayRecord> records_;
};

} // namespace veskar2
