/*
 * Collects frame timing in memory during a run and writes it as one text file at the end. Vsync
 * stamps go into a fixed array whose count also picks the block that sync calls and blocked waits
 * are added to, so those are grouped by time. setUp must come first, since the recording methods
 * do nothing while on_ is false. blocksMutex_ guards the blocks; stamps are published through an
 * atomic count, and records are appended without a lock.
 */
#include "fig_frame_log.h"

#include "platform/file_ops.h"
#include "platform/log.h"

#include <algorithm>
#include <cstdio>

namespace veskar2 {

// Must finish before any recording starts: on_ is set before the arrays have their size. The
// stamps get their full size here, so stampVsync never reallocates under a reader.
void FigFrameLog::setUp(std::string path, bool feature) {
    reset();
    path_ = std::move(path);
    feature_ = feature;
    on_ = true;
    stamps_.assign(kStamps, 0);
    blocks_.resize(kBlocks);
    if (feature)
        records_.reserve(kRecords);
}

void FigFrameLog::reset() {
    on_ = false;
    feature_ = false;
    path_.clear();
    stamps_ = {};
    stampCount_.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(blocksMutex_);
    blocks_ = {};
    records_ = {};
}

// Meant for a single writer, as the count is loaded and stored in separate steps. The stamp is
// written before the release store, so a reader that acquires the count finds it filled in. Once
// the array is full, further stamps are dropped.
void FigFrameLog::stampVsync(std::uint64_t now) {
    if (!on_)
        return;
    const std::size_t n = stampCount_.load(std::memory_order_relaxed);
    if (n >= stamps_.size())
        return;
    stamps_[n] = now;
    stampCount_.store(n + 1, std::memory_order_release);
}

// Call with blocksMutex_ held. The block changes after every kVsyncsPerBlock stamps, and past the
// last block the result is null and the event is not recorded.
FigFrameLog::Block* FigFrameLog::currentBlock() {
    const std::size_t index = stamps() / kVsyncsPerBlock;
    return index < blocks_.size() ? &blocks_[index] : nullptr;
}

void FigFrameLog::countCall() {
    if (!on_)
        return;
    std::lock_guard<std::mutex> hold(blocksMutex_);
    if (Block* b = currentBlock())
        b->calls += 1;
}

// Adds the duration only; the call itself is counted by countCall. Waits are capped at 4000000000
// ns to fit 32 bits, so one of 5 s is stored as 4 s.
void FigFrameLog::addBlockedWait(std::uint64_t ns) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> hold(blocksMutex_);
    if (Block* b = currentBlock())
        b->waits.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(ns, 4000000000ull)));
}

// The status argument replaces whatever the record carried. No lock is taken, so this must not run
// at the same time as text().
void FigFrameLog::close(const FigReplayRecord& record, FigRecordStatus status) {
    if (!on_ || !feature_)
        return;
    records_.push_back(record);
    records_.back().status = static_cast<std::uint8_t>(status);
}

// Takes the waits by value because it sorts them. With 100 calls and waits of 10, 20 and 30 there
// are 97 zeros: p50 looks at index 49 and gives 0, p99 looks at index 98 and gives waits[1], which
// is 20, and max is 30.
FigFrameLog::Spread FigFrameLog::spread(std::uint64_t calls, std::vector<std::uint32_t> waits) {
    std::sort(waits.begin(), waits.end());
    Spread s;
    s.calls = calls;
    s.blocked = waits.size();
    s.max = waits.empty() ? 0 : waits.back();
    // Calls that did not block count as waits of 0 and sort first.
    const std::uint64_t n = calls;
    const std::uint64_t b = waits.size();
    // A vsync can fall between a call and its wait and put them in different blocks, so a block
    // may hold more waits than calls. The min keeps the subtraction from wrapping.
    const std::uint64_t zeros = n - std::min(b, n);
    auto at = [&](double q) -> std::uint64_t {
        // Also keeps b - 1 below from wrapping when nothing blocked.
        if (n == 0 || b == 0)
            return 0;
        const auto k = static_cast<std::uint64_t>(static_cast<double>(n - 1) * q);
        return k < zeros ? 0 : waits[std::min(k - zeros, b - 1)];
    };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    return s;
}

std::string FigFrameLog::text(const std::vector<FigFrameLogEntry>* helperRows) const {
    std::string out = "# VX_FIG_SHADOW_FRAMELOG: V i ns | R push liveStart liveEnd replayStart "
                      "replayEnd bytes status hashed | B block calls blocked p50 p99 max (ns)\n";
    char line[256];
    // snprintf returns the length it wanted, not what fitted, so the length is capped at 255 and
    // an error adds nothing.
    auto add = [&out, &line](int n) {
        out.append(line, n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof line - 1));
    };
    const std::size_t stampCount = stamps();
    out.reserve(out.size() + stampCount * 24 + records_.size() * 96);
    for (std::size_t i = 0; i < stampCount; ++i)
        add(std::snprintf(line, sizeof line, "V %zu %llu\n", i + 1,
                          static_cast<unsigned long long>(stamps_[i])));
    // Each row ends with the record's id, a ninth value after hashed.
    for (const FigReplayRecord& r : records_)
        add(std::snprintf(
            line, sizeof line, "R %llu %llu %llu %llu %llu %u %u %u %llu\n",
            static_cast<unsigned long long>(r.push), static_cast<unsigned long long>(r.liveStart),
            static_cast<unsigned long long>(r.liveEnd),
            static_cast<unsigned long long>(r.replayStart),
            static_cast<unsigned long long>(r.replayEnd), unsigned(r.bytes), unsigned(r.status),
            unsigned(r.hashed), static_cast<unsigned long long>(r.id)));
    if (helperRows != nullptr)
        out += figHelperFrameLogRows(*helperRows);
    // Held until the return, so calls being counted meanwhile wait for the rest of the formatting.
    std::lock_guard<std::mutex> hold(blocksMutex_);
    std::uint64_t allCalls = 0;
    std::vector<std::uint32_t> all;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const Block& block = blocks_[i];
        if (block.calls == 0)
            continue;
        const Spread s = spread(block.calls, block.waits);
        add(std::snprintf(line, sizeof line, "B %zu %llu %zu %llu %llu %llu\n", i,
                          static_cast<unsigned long long>(s.calls), s.blocked,
                          static_cast<unsigned long long>(s.p50),
                          static_cast<unsigned long long>(s.p99),
                          static_cast<unsigned long long>(s.max)));
        allCalls += block.calls;
        all.insert(all.end(), block.waits.begin(), block.waits.end());
    }
    // Percentiles of blocks cannot be combined, so the total is worked out again from all the
    // collected waits.
    if (allCalls != 0) {
        const Spread s = spread(allCalls, std::move(all));
        add(std::snprintf(line, sizeof line, "B all %llu %zu %llu %llu %llu\n",
                          static_cast<unsigned long long>(s.calls), s.blocked,
                          static_cast<unsigned long long>(s.p50),
                          static_cast<unsigned long long>(s.p99),
                          static_cast<unsigned long long>(s.max)));
    }
    return out;
}

// Empty when no call was counted, which write takes as nothing to print. It locks blocksMutex_
// itself, so it must not be called with that held.
std::string FigFrameLog::syncLine() const {
    std::lock_guard<std::mutex> hold(blocksMutex_);
    std::uint64_t calls = 0;
    std::vector<std::uint32_t> all;
    for (const Block& block : blocks_) {
        calls += block.calls;
        all.insert(all.end(), block.waits.begin(), block.waits.end());
    }
    if (calls == 0)
        return {};
    const Spread s = spread(calls, std::move(all));
    return std::string(log::blocks::figShadowErr.tag) + "sync calls " + std::to_string(s.calls) +
           ", blocked " + std::to_string(s.blocked) + ", wait p50 ns " + std::to_string(s.p50) +
           " p99 ns " + std::to_string(s.p99) + " max ns " + std::to_string(s.max) +
           " (calls that did not block count as 0)";
}

bool FigFrameLog::write(const std::vector<FigFrameLogEntry>* helperRows, std::ostream& err) const {
    const std::string body = text(helperRows);
    // Written beside the file and renamed over it, so that a failed write
    // leaves no half of a log behind.
    const std::string part = path_ + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
        // fclose stands first so that the file is closed even after a short write; its result
        // counts because buffered bytes may fail only then.
        ok = std::fclose(f) == 0 && ok;
        // renamePath returns something true on failure, hence the negation. The rename is skipped
        // after a failed write, so an existing log is left as it was.
        ok = ok && !renamePath(part, path_);
        if (!ok)
            std::remove(part.c_str());
    }
    if (!ok) {
        err << log::blocks::figShadowErr.tag << "cannot write the frame log " << path_ << '\n';
        return false;
    }
    const std::string sync = syncLine();
    if (!sync.empty())
        err << sync << '\n';
    return true;
}

} // namespace veskar2
