/*
 * Collects fixed-size event records in memory and appends them in raw form to the file named by
 * VX_TIMELINE. The first use constructs the one Recorder, whose open file is the switch for all
 * recording. Events gather under a lock, and a frame start hands them to the file once enough have
 * piled up; timelineFlush and the Recorder's destructor write the rest. The frame counter advanced
 * by timelineFrameStart also limits busy marks to one a frame.
 */
#include "veskar2/timeline.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace veskar2 {
namespace {

constexpr size_t bufferRecords = 8192;
// Half of bufferRecords, so a frame that starts just below this mark can add about 4096 more
// records before the vector has to grow.
constexpr size_t flushRecords = 4096;

uint64_t steadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class Recorder {
public:
    Recorder() {
        const char* path = veskar2::env::text("VX_TIMELINE");
        if (veskar2::env::on("VX_TIMELINE")) {
            file_ = std::fopen(path, "wb");
            log::print(log::blocks::timeline, "%s %s\n",
                       file_ != nullptr ? "recording to" : "could not open", path);
        }
        buffer_.reserve(bufferRecords);
    }
    ~Recorder() {
        flush();
        if (file_ != nullptr)
            std::fclose(file_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool enabled() const { return file_ != nullptr; }

    // Returns the records now buffered.
    size_t add(const TimelineEvent& event) {
        std::lock_guard<std::mutex> guard(lock_);
        buffer_.push_back(event);
        return buffer_.size();
    }

    // Swaps the filled vector out under lock_ and writes it after that lock is released, so
    // threads in add do not wait for the disk.
    void flush() {
        if (file_ == nullptr)
            return;
        std::vector<TimelineEvent> records;
        {
            std::lock_guard<std::mutex> guard(lock_);
            records.swap(buffer_);
            buffer_.reserve(bufferRecords);
        }
        std::lock_guard<std::mutex> writing(writeLock_);
        if (!records.empty())
            std::fwrite(records.data(), sizeof(TimelineEvent), records.size(), file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    std::mutex lock_;
    // Keeps blocks in order when the end of the run flushes beside a frame start.
    std::mutex writeLock_;
    std::vector<TimelineEvent> buffer_;
};

Recorder& recorder() {
    static Recorder instance;
    return instance;
}

std::atomic<uint64_t> frameNumber{0};
uint64_t lastBusyFrame = 0;

size_t record(char kind, uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t time) {
    TimelineEvent event{};
    // A time of 0 means now; any other value is stored as given.
    event.time = time != 0 ? time : steadyNs();
    event.kind = kind;
    event.a = static_cast<uint16_t>(a);
    event.b = b;
    event.c = c;
    event.d = d;
    return recorder().add(event);
}

} // namespace

bool timelineEnabled() {
    return recorder().enabled();
}

void timelineRecord(char kind, uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t time) {
    if (timelineEnabled())
        record(kind, a, b, c, d, time);
}

uint64_t timelineFrameNumber() {
    return frameNumber.load(std::memory_order_relaxed);
}

void timelineBusyFrame(uint64_t vblanks) {
    if (!timelineEnabled())
        return;
    const uint64_t frame = timelineFrameNumber();
    // lastBusyFrame starts at 0 like frameNumber, so nothing is recorded before the first frame
    // start, and repeated calls within one frame are dropped.
    if (frame == lastBusyFrame)
        return;
    lastBusyFrame = frame;
    record('Y', 0, static_cast<uint32_t>(vblanks), frame, 0, 0);
}

void timelineFrameStart(uint64_t vblanks) {
    if (!timelineEnabled())
        return;
    // fetch_add returns the old count, so the first frame is number 1.
    const uint64_t frame = frameNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    if (record('R', 0, static_cast<uint32_t>(vblanks), frame, 0, 0) >= flushRecords)
        recorder().flush();
}

void timelineFlush() {
    if (timelineEnabled())
        recorder().flush();
}

} // namespace veskar2
