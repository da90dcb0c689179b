// RAM snapshots (PLEXO_RAM_DUMP_AT): the whole of RDRAM copied at chosen
// game-frame starts and written to a file each by a writer thread, with a
// line per snapshot in the folder's index.

#include "patch_state.h"

#include "platform/log.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veskar2 {
namespace {

// Arming parses the setting, creates one queue and starts its writer thread. On later calls, the
// frame step compares the vsync count with the next target, copies memory, appends an index line
// and queues the copy; the writer takes jobs in order and does the slow disk work outside the
// lock. The queue's mutex and single condition variable coordinate both sides, and finishing waits
// on them until nothing is queued or being written. Without arming, stepping and finishing return
// at once.
constexpr size_t rdramBytes = 0x2000000;
// Each job holds 32 MiB until it is on disk: a few are queued, then the game
// thread waits for the writer.
constexpr size_t queuedJobs = 4;

struct RamSnapshotJob {
    std::string path;
    std::vector<uint8_t> rdram;
};

struct RamSnapshotQueue {
    // The folder, schedule and start time are set before the writer starts and are used without
    // the lock; the lock guards jobs, writing and failureSaid.
    std::string folder;
    uint64_t nextTarget = 0;
    uint64_t step = 1;
    int32_t left = 0;
    std::chrono::steady_clock::time_point armed;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<RamSnapshotJob> jobs;
    bool writing = false;
    bool failureSaid = false;
};

// Lives until the process ends: its writer thread is detached.
RamSnapshotQueue* queue = nullptr;

void ramSnapshotWriter(RamSnapshotQueue* q) {
    for (;;) {
        RamSnapshotJob job;
        {
            std::unique_lock<std::mutex> guard(q->lock);
            q->changed.wait(guard, [q] { return !q->jobs.empty(); });
            job = std::move(q->jobs.front());
            q->jobs.pop_front();
            // Set under the same lock as the pop, so a finishing thread can't see an empty queue
            // while this job is still unwritten.
            q->writing = true;
        }
        // A stepping thread may be waiting for room and a finishing one for the end, on the same
        // condition variable, so all are woken to recheck their own condition.
        q->changed.notify_all();
        bool written = false;
        if (std::FILE* file = std::fopen(job.path.c_str(), "wb")) {
            written = std::fwrite(job.rdram.data(), 1, job.rdram.size(), file) == job.rdram.size();
            // fclose comes first in the expression so the file is closed even after a short write;
            // a failed final flush also counts as a failure.
            written = std::fclose(file) == 0 && written;
        }
        {
            std::lock_guard<std::mutex> guard(q->lock);
            q->writing = false;
            if (!written && !q->failureSaid) {
                q->failureSaid = true;
                log::print(log::blocks::veskar2Err, "ram snapshots: could not write %s\n",
                           job.path.c_str());
            }
        }
        q->changed.notify_all();
    }
}

} // namespace

namespace patch_state {

// For example, "dumps|600:60:3" gives the folder "dumps" and targets 600, 660 and 720. The first
// bar ends the folder, so its path can't contain one.
void armRamSnapshots(const char* text) {
    const char* bar = std::strchr(text, '|');
    unsigned long long first = 0;
    unsigned long long step = 0;
    int count = 0;
    if (bar == nullptr || std::sscanf(bar + 1, "%llu:%llu:%d", &first, &step, &count) != 3 ||
        step == 0 || count <= 0) {
        log::put(log::blocks::veskar2Out,
                 "PLEXO_RAM_DUMP_AT takes <dir>|<first>:<step>:<count>: ignored\n");
        return;
    }
    const std::string folder(text, bar);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        log::print(log::blocks::veskar2Out, "PLEXO_RAM_DUMP_AT folder %s does not exist: ignored\n",
                   folder.c_str());
        return;
    }
    auto* q = new RamSnapshotQueue;
    q->folder = folder;
    q->nextTarget = first;
    q->step = step;
    q->left = count;
    q->armed = std::chrono::steady_clock::now();
    std::thread(ramSnapshotWriter, q).detach();
    queue = q;
    log::print(log::blocks::veskar2Out,
               "ram snapshots armed: %d from vsync %llu every %llu into %s\n", count, first, step,
               folder.c_str());
}

void dropRamSnapshotsForTest() {
    finishRamSnapshots();
    queue = nullptr;
}

} // namespace patch_state

void ramSnapshotStep(uint8_t* rdram, uint64_t v) {
    RamSnapshotQueue* q = queue;
    if (q == nullptr || rdram == nullptr || q->left <= 0 || v < q->nextTarget)
        return;
    RamSnapshotJob job;
    // Copied before waiting for room, so the snapshot shows memory as it was on entry. With four
    // jobs queued and one being written, this copy is a sixth 32 MiB buffer.
    job.rdram.assign(rdram, rdram + rdramBytes);
    const double hostMs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - q->armed)
                                                  .count()) /
                          1e6;
    job.path = q->folder + "/v" + std::to_string(v) + ".bin";
    if (std::FILE* index = std::fopen((q->folder + "/index.txt").c_str(), "a")) {
        std::fprintf(index, "target=%llu vsync=%llu frames=%llu host_ms=%.1f\n",
                     static_cast<unsigned long long>(q->nextTarget),
                     static_cast<unsigned long long>(v),
                     static_cast<unsigned long long>(framePacingStats().frames), hostMs);
        std::fclose(index);
    }
    {
        std::unique_lock<std::mutex> guard(q->lock);
        q->changed.wait(guard, [q] { return q->jobs.size() < queuedJobs; });
        q->jobs.push_back(std::move(job));
    }
    q->changed.notify_all();
    // Advances from the old target, not from v: with step 60, a snapshot for 600 taken at 603 is
    // still followed by target 660.
    q->nextTarget += q->step;
    q->left -= 1;
    if (q->left == 0)
        log::print(log::blocks::veskar2Out, "ram snapshots: last one taken at vsync %" PRIu64 "\n",
                   v);
}

void finishRamSnapshots() {
    RamSnapshotQueue* q = queue;
    if (q == nullptr)
        return;
    std::unique_lock<std::mutex> guard(q->lock);
    // The detached writer would die with the process, so this wait is what gets queued snapshots
    // onto disk. The writer keeps running afterwards.
    q->changed.wait(guard, [q] { return q->jobs.empty() && !q->writing; });
}

} // namespace veskar2
