/*
 * Charges each job with the growth of running counters between beforeJob and afterJob, which must
 * be called in pairs. The sums go into a cell chosen by capture and by position since the last
 * replay, and into a bank for the current period. When a job ends while the game thread is
 * waiting, the bank moves to the critical table, so that table shows the work that led up to
 * waits. Only the blocked start and total are atomic; the other sums have no lock of their own.
 * The remaining methods time the kick hash and turn the sums into report text.
 */
#include "wait_split.h"

#include "veskar2/vu1/kick_capture.h"
#include "vu1_worker.h"

#include "platform/log.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace veskar2 {

namespace {

// Jobs more than 50 microseconds apart belong to different periods.
constexpr std::uint64_t kPeriodGapNs = 50000;
constexpr const char* kBucketNames[WaitSplit::kBuckets] = {"none", "1", "2", "3", "4-7", "8+"};
// Indexed by Field, so the order must follow that enum, as must the add array in afterJob.
constexpr const char* kFieldNames[WaitSplit::kFields] = {
    "jobs",       "bytes",      "programs", "kicks",      "job_ns",     "exec_ns",      "gif_ns",
    "capture_ns", "hash_bytes", "created",  "code_bytes", "blocked_ns", "blocked_jobs", "snap_ns"};

// A counter that fell back gives 0 instead of a huge unsigned difference.
std::uint64_t delta(std::uint64_t after, std::uint64_t before) {
    return after > before ? after - before : 0;
}

} // namespace

// Positions 0 to 3 have their own bucket, 4 to 7 share bucket 4 and 8 or more go to 5. Position 0
// means that no replay has been noted yet.
int WaitSplit::bucketOf(std::uint32_t position) {
    return position <= 3 ? static_cast<int>(position) : position <= 7 ? 4 : 5;
}

void WaitSplit::beforeJob(std::uint64_t now, const Reading& reading) {
    const bool newPeriod = resetRequested_ || now - lastJobEnd_ > kPeriodGapNs;
    if (newPeriod) {
        // What the last period banked without meeting a wait is dropped here; cells_ still has it.
        std::memset(periodBank_, 0, sizeof periodBank_);
        periods_ += 1;
        if (resetRequested_) {
            position_ = 1;
            resetRequested_ = false;
        } else if (position_ != 0) {
            // The position counts jobs since the replay, not since the gap, so a new period does
            // not restart it.
            position_ += 1;
        }
    } else if (position_ != 0) {
        position_ += 1;
    }
    before_ = reading;
    jobStart_ = now;
}

void WaitSplit::afterJob(std::uint64_t now, const Reading& r, const Job& job) {
    const int bucket = bucketOf(position_);
    const std::uint64_t gif = delta(r.gifNs, before_.gifNs);
    const std::uint64_t execTotal = delta(r.execNs, before_.execNs);
    // GIF time is taken out of the execution time that contains it: 900 ns with 200 ns of GIF
    // leaves 700.
    const std::uint64_t exec = gif < execTotal ? execTotal - gif : 0;
    std::uint64_t created = 0, code = 0;
    // If either code counter fell, the cache was reset in between and neither difference means
    // anything, so both stay 0.
    if (r.created < before_.created || r.codeBytes < before_.codeBytes) {
        codeResets_ += 1;
    } else {
        created = r.created - before_.created;
        code = r.codeBytes - before_.codeBytes;
    }
    std::uint64_t blocked = 0;
    const std::uint64_t since = blockedSince_.load(std::memory_order_acquire);
    if (since != 0 && since < now) {
        // Only the part of the wait inside this job counts. For a job from 100 to 400, a wait
        // since 250 gives 150 and one since 50 gives 300.
        const std::uint64_t from = std::max(since, jobStart_);
        blocked = now > from ? now - from : 0;
        blockedTotal_.fetch_add(blocked, std::memory_order_acq_rel);
    }
    const bool wasBlocked = since != 0 && since < now;
    const std::uint64_t add[kFields] = {1,
                                        job.bytes,
                                        delta(r.programs, before_.programs),
                                        delta(r.kicks, before_.kicks),
                                        now - jobStart_,
                                        exec,
                                        gif,
                                        job.captured ? job.captureNs : 0,
                                        delta(r.hashBytes, before_.hashBytes),
                                        created,
                                        code,
                                        blocked,
                                        wasBlocked ? 1u : 0u,
                                        job.captured ? job.snapNs : 0};
    const int c = job.captured ? 1 : 0;
    for (int f = 0; f < kFields; ++f) {
        cells_[c][bucket][f] += add[f];
        periodBank_[c][bucket][f] += add[f];
    }
    // The whole bank counts as critical, not just this job: if the wait shows at the third job,
    // all three are added. Clearing the bank keeps a later blocked job of the same period from
    // adding them again.
    if (wasBlocked) {
        for (int cc = 0; cc < 2; ++cc)
            for (int b = 0; b < kBuckets; ++b)
                for (int f = 0; f < kFields; ++f)
                    crit_[cc][b][f] += periodBank_[cc][b][f];
        std::memset(periodBank_, 0, sizeof periodBank_);
        critBanks_ += 1;
    }
    lastJobEnd_ = now;
}

void WaitSplit::noteWait(bool replayRunning, bool candidateReady, std::uint64_t waitNs,
                         std::uint64_t overlapNs) {
    std::uint64_t* w = waits_[replayRunning ? 1 : 0];
    w[0] += 1;
    w[1] += waitNs;
    w[2] += overlapNs;
    w[3] += candidateReady ? 1 : 0;
}

std::uint64_t WaitSplit::kickHashChunk() const {
    std::uint64_t hashed = 0, kicked = 0;
    for (int b = 0; b < kBuckets; ++b) {
        hashed += cells_[1][b][hashBytes];
        kicked += cells_[1][b][kicks];
    }
    // Each kick also hashes its 4 length bytes: 10,400 bytes over 100 kicks give 104, so the chunk
    // is 100. Averages below 20 fall back to 4096, so the result is never 0.
    const std::uint64_t chunk = kicked == 0 ? 0 : hashed / kicked;
    return chunk >= 20 ? chunk - 4 : 4096;
}

// The chunk must be from 1 byte to 64 MiB: with 0 the inner loop would not advance, and a larger
// one would hash nothing.
std::string WaitSplit::kickHashLine(std::uint64_t chunk) {
    constexpr std::size_t kBytes = 64u << 20;
    std::vector<std::uint8_t> buffer(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i)
        buffer[i] = static_cast<std::uint8_t>(i * 0x83);
    std::uint64_t check = 0;
    std::uint64_t times[9];
    for (std::uint64_t& t : times) {
        const std::uint64_t t0 = steadyNowNs();
        for (std::size_t at = 0; at + chunk <= kBytes; at += chunk) {
            const auto size = static_cast<std::uint32_t>(chunk);
            std::uint64_t h = kKickHashSeed;
            // Folds the length in first, low byte first, so that a chunk costs what a kick of that
            // size costs.
            for (int i = 0; i < 4; ++i) {
                h ^= (size >> (8 * i)) & 0xFF;
                h *= 0x100000001B3ull;
            }
            // The result is printed in part, so the timed hashing cannot be optimised away.
            check ^= vu1Hash64(h, buffer.data() + at, chunk);
        }
        t = steadyNowNs() - t0;
    }
    std::sort(times, times + 9);
    // Counts the length bytes too: chunks of 4096 give 16,384 times 4100, or 67,174,400 bytes.
    // With nine sorted times, index 4 is the median and 8 the maximum.
    const double bytes = double(kBytes / chunk) * double(chunk + 4);
    std::ostringstream s;
    s << log::blocks::waitSplitErr.tag << "fnv chunk " << chunk << " ps/byte median "
      << double(times[4]) * 1000 / bytes << " max " << double(times[8]) * 1000 / bytes << " (check "
      << check % 16 << ")\n";
    return s.str();
}

std::string WaitSplit::reportLines() const {
    std::ostringstream s;
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < kBuckets; ++b) {
            if (cells_[c][b][jobs] == 0)
                continue;
            s << log::blocks::waitSplitErr.tag << "cell captured " << c << " pos "
              << kBucketNames[b] << ":";
            for (int f = 0; f < kFields; ++f)
                s << ' ' << kFieldNames[f] << ' ' << cells_[c][b][f];
            s << '\n';
        }
    // The critical lines leave out the code and blocked fields, although crit_ sums them as well.
    const int critFields[] = {jobs,   bytes, programs,  kicks,     jobNs,
                              execNs, gifNs, captureNs, hashBytes, snapNs};
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < kBuckets; ++b) {
            if (crit_[c][b][jobs] == 0)
                continue;
            s << log::blocks::waitSplitErr.tag << "crit captured " << c << " pos "
              << kBucketNames[b] << ":";
            for (int f : critFields)
                s << ' ' << kFieldNames[f] << ' ' << crit_[c][b][f];
            s << '\n';
        }
    s << log::blocks::waitSplitErr.tag << "periods " << periods_ << " crit_banks " << critBanks_
      << " code_resets " << codeResets_ << '\n';
    for (int e = 0; e < 2; ++e)
        s << log::blocks::waitSplitErr.tag << "waits entry_replay " << e << ": n " << waits_[e][0]
          << " wait_ns " << waits_[e][1] << " overlap_ns " << waits_[e][2] << " candidate_ready "
          << waits_[e][3] << '\n';
    return s.str();
}

void WaitSplit::addReplaySide(const ReplaySide& side, const Reading& before, const Reading& after) {
    std::uint64_t created = 0, codeBytes = 0;
    if (after.created >= before.created && after.codeBytes >= before.codeBytes) {
        created = after.created - before.created;
        codeBytes = after.codeBytes - before.codeBytes;
    }
    // The order must match kNames in replaySideLine, which prints the sums by index.
    const std::uint64_t add[8] = {side.touched ? 1u : 0u,
                                  side.kickBytesCopied,
                                  side.hashBytes,
                                  created,
                                  codeBytes,
                                  side.preNs,
                                  side.sendNs,
                                  side.exitNs};
    for (int i = 0; i < 8; ++i)
        replaySide_[i] += add[i];
}

std::string WaitSplit::replaySideLine() const {
    static constexpr const char* kNames[8] = {
        "touched", "kick_bytes_copied", "hash_bytes", "created", "code_bytes",
        "pre_ns",  "send_ns",           "exit_ns"};
    std::ostringstream s;
    s << log::blocks::waitSplitErr.tag << "replay side:";
    for (int i = 0; i < 8; ++i)
        s << ' ' << kNames[i] << ' ' << replaySide_[i];
    s << '\n';
    return s.str();
}

std::string WaitSplit::memoLine(const Memo& m) {
    std::ostringstream s;
    s << log::blocks::waitSplitErr.tag << "jit memo: switches " << m.switches << " hits " << m.hits
      << " stale " << m.stale << " new " << m.fresh << " restored " << m.restored << " cycles "
      << m.cycles << "; programs created " << m.programsCreated << " cache bytes " << m.cacheBytes
      << '\n';
    return s.str();
}

} // namespace veskar2
