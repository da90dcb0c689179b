#pragma once

// The wait split: every VU1 worker job's time taken apart (execution, GIF
// hand-over, capture, hashing, code compilation), grouped by whether its send
// was captured and by how many jobs it came after the last shadow replay,
// with the game thread's blocked waits and how much of them a job covered.
// The job accounting runs on the worker thread only.

#include <atomic>
#include <cstdint>
#include <string>

namespace veskar2 {

class WaitSplit {
public:
    // What the worker reads before and after a job.
    struct Reading {
        std::uint64_t codeBytes = 0, created = 0, execNs = 0, gifNs = 0, programs = 0;
        std::uint64_t kicks = 0, hashBytes = 0;
    };
    struct Job {
        std::uint64_t bytes = 0;
        bool captured = false;
        std::uint64_t captureNs = 0, snapNs = 0;
    };
    static constexpr int kBuckets = 6;
    static constexpr int kFields = 14;
    enum Field {
        jobs,
        bytes,
        programs,
        kicks,
        jobNs,
        execNs,
        gifNs,
        captureNs,
        hashBytes,
        created,
        codeBytes,
        blockedNs,
        blockedJobs,
        snapNs
    };
    using Table = std::uint64_t[2][kBuckets][kFields];

    void beforeJob(std::uint64_t now, const Reading& reading);
    void afterJob(std::uint64_t now, const Reading& reading, const Job& job);
    // Each shadow replay starts a period at position 1.
    void noteReplay() { resetRequested_ = true; }
    // The game thread's side: where a blocking wait stores its start.
    std::atomic<std::uint64_t>* blockedSince() { return &blockedSince_; }
    std::uint64_t blockedTotal() const { return blockedTotal_.load(std::memory_order_acquire); }
    // A wait that blocked: whether a replay ran and a request was pending at
    // its start, its time and the growth of the blocked total meanwhile.
    void noteWait(bool replayRunning, bool candidateReady, std::uint64_t waitNs,
                  std::uint64_t overlapNs);

    const Table& cells() const { return cells_; }
    const Table& crit() const { return crit_; }
    std::uint64_t periods() const { return periods_; }
    std::uint64_t critBanks() const { return critBanks_; }
    std::uint64_t codeResets() const { return codeResets_; }
    // The kick-hash timing's chunk: the captured jobs' hashed bytes per kick
    // less the 4-byte length, or 4096 without hashed kicks.
    std::uint64_t kickHashChunk() const;
    // Times the kick hash over 64 MiB in chunks; the report's first line.
    static std::string kickHashLine(std::uint64_t chunk);
    // The cell, crit, period and wait lines of the report.
    std::string reportLines() const;

    // A shadow replay's part: its own sums, with the code compiled during
    // it (programs and bytes; a cache reset meanwhile counts as nothing).
    struct ReplaySide {
        bool touched = false;
        std::uint64_t kickBytesCopied = 0, hashBytes = 0;
        std::uint64_t preNs = 0, sendNs = 0, exitNs = 0;
    };
    void addReplaySide(const ReplaySide& side, const Reading& before, const Reading& after);
    std::string replaySideLine() const;
    struct Memo {
        std::uint64_t switches = 0, hits = 0, stale = 0, fresh = 0, restored = 0, cycles = 0;
        std::uint64_t programsCreated = 0, cacheBytes = 0;
    };
    static std::string memoLine(const Memo& memo);

private:
    static int bucketOf(std::uint32_t position);

    Table cells_{};
    Table periodBank_{};
    Table crit_{};
    std::uint64_t periods_ = 0, critBanks_ = 0, codeResets_ = 0;
    std::uint64_t lastJobEnd_ = 0, jobStart_ = 0;
    bool resetRequested_ = false;
    std::uint32_t position_ = 0;
    Reading before_;
    std::atomic<std::uint64_t> blockedSince_{0};
    std::atomic<std::uint64_t> blockedTotal_{0};
    std::uint64_t waits_[2][4] = {};
    // touched, kick_bytes_copied, hash_bytes, created, code_bytes, pre_ns,
    // send_ns, exit_ns
    std::uint64_t replaySide_[8] = {};
};

} // namespace veskar2
