// The movie lock and the state behind it, the stream hooks that CD streaming
// calls, the run-start reset and the read-outs other threads use.

#include "runtime/movie/mpeg.h"

#include "runtime/movie/ipu_core.h"
#include "runtime/movie/movie_pictures.h"

#include "runtime/cdvd/cd_host.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/kernel/runtime_kernel.h"

#include <atomic>

namespace veskar2 {
namespace {

// Guards everything in MovieState. It is not recursive, so code already holding it must not call
// the functions below that take it, such as mpegResetState.
std::mutex movieLock;

// Atomics let the read-outs skip the movie lock. Relaxed order ties none of them together: a
// reader may see a new stamp with the previous height.
std::atomic<uint64_t> pictureStamp{0};
std::atomic<uint64_t> getPictureCalls{0};
std::atomic<int32_t> lastPictureHeight{0};

} // namespace

namespace mpeg_detail {
// The stamp's base generation and PTS (movie lock held).
int64_t stampBaseGeneration = -1;
int64_t stampBasePts = -1;

void setPictureStamp(uint64_t stamp, int32_t height) {
    pictureStamp.store(stamp, std::memory_order_relaxed);
    lastPictureHeight.store(height, std::memory_order_relaxed);
}
void countGetPictureCall() {
    noteMoviePictureFlips();
    getPictureCalls.fetch_add(1, std::memory_order_relaxed);
}
} // namespace mpeg_detail

MovieState& movieState() {
    static MovieState state;
    return state;
}

// The caller must keep the returned lock in a variable; a discarded result unlocks at once.
std::unique_lock<std::mutex> lockMovieState() {
    return std::unique_lock<std::mutex>(movieLock);
}

MpegHandleState MovieState::freshState() const {
    MpegHandleState s;
    s.generation = streamGeneration;
    return s;
}

// Only the picture size, decode mode and image buffer outlive a stream change; the rest goes back
// to defaults under the current generation.
MpegHandleState MovieState::keptState(const MpegHandleState& old) const {
    MpegHandleState s = freshState();
    s.width = old.width;
    s.height = old.height;
    s.decodeMode = old.decodeMode;
    s.imageBuffer = old.imageBuffer;
    return s;
}

// An unknown address gets a fresh entry instead of an error, so a mere lookup can add a handle.
MpegHandleState& MovieState::handle(uint32_t address) {
    auto it = handles.find(address);
    if (it == handles.end())
        it = handles.emplace(address, freshState()).first;
    return it->second;
}

// Takes no lock itself, so the caller must hold it.
void clearMpegState() {
    MovieState& m = movieState();
    m.handles.clear();
    m.callbacks.clear();
    m.streamGeneration = 0;
    m.producedBytes = 0;
    m.demuxedBytes = 0;
    m.producerEndPending = false;
    m.producerEnded = false;
    m.nextCallbackId = 1;
    m.ringCalls = 0;
    m.linearCalls = 0;
    m.refusalCount = 0;
    m.emptyFetchCount = 0;
}

void mpegResetState() {
    std::lock_guard<std::mutex> lock(movieLock);
    clearMpegState();
}

// The end is only noted as pending here; mpegWakeStreamWaiters passes it on through
// markMpegProducerEnd.
void mpegNoteStreamBytes(uint32_t bytes, bool reachedEnd) {
    std::lock_guard<std::mutex> lock(movieLock);
    MovieState& m = movieState();
    m.producedBytes += bytes;
    if (reachedEnd)
        m.producerEndPending = true;
}

void mpegWakeStreamWaiters(PS2Runtime* runtime) {
    std::vector<uint32_t> handles;
    {
        // The handles are gathered under the lock and woken after its release, so the scheduler is
        // not entered with the lock held.
        std::lock_guard<std::mutex> lock(movieLock);
        bool processed = false;
        markMpegProducerEnd(handles, processed);
    }
    EeScheduler* scheduler = eeScheduler(runtime);
    if (scheduler == nullptr)
        return;
    for (uint32_t handle : handles)
        scheduler->wakeWaiters(1, handle, 0);
}

void mpegResetForNewStream(PS2Runtime*) {
    std::lock_guard<std::mutex> lock(movieLock);
    MovieState& m = movieState();
    // Must come before the loop below, since keptState reads the generation: going from 4 to 5,
    // every kept handle is stamped 5. Unlike clearMpegState, this leaves handles and callbacks
    // registered.
    ++m.streamGeneration;
    m.producedBytes = 0;
    m.demuxedBytes = 0;
    m.producerEndPending = false;
    m.producerEnded = false;
    m.ringCalls = 0;
    m.linearCalls = 0;
    m.refusalCount = 0;
    m.emptyFetchCount = 0;
    for (auto& [handle, s] : m.handles)
        s = m.keptState(s);
}

uint64_t mpegPictureStamp() {
    return pictureStamp.load(std::memory_order_relaxed);
}
uint64_t mpegGetPictureCallCount() {
    return getPictureCalls.load(std::memory_order_relaxed);
}
int32_t mpegLastPictureHeight() {
    return lastPictureHeight.load(std::memory_order_relaxed);
}

void installMovieLibrary() {
    // The static's initialiser runs once, so repeated calls do not add the reset a second time.
    static const bool installed = [] {
        addRunStartReset(mpegResetState);
        setCdMovieHooks({&mpegResetForNewStream, &mpegNoteStreamBytes, &mpegWakeStreamWaiters});
        setIpuFactory(&makeIpuCore);
        return true;
    }();
    (void)installed;
}

} // namespace veskar2
