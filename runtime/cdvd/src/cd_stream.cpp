// The CD stream: a ring model that earns sectors as vblanks pass at the
// spindle's rate and loses them as the game reads; a read copies straight
// from the disc source. A blocking read that finds nothing buffered parks
// its guest thread on the scheduler's vblank wait and resumes itself.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

namespace veskar2 {
namespace {

constexpr uint64_t noLimit = std::numeric_limits<uint64_t>::max();
constexpr uint32_t scratchpadWindow = 0x70000000;

// ---- The movie library's side --------------------------------------------

std::atomic<bool> defaultLogged{false};
void logDefaultOnce(const char* what) {
    if (!defaultLogged.exchange(true))
        log::print(log::blocks::cdvd,
                   "movie stream hooks not installed (%s and the rest do nothing)\n", what);
}
void defaultReset(PS2Runtime*) {
    logDefaultOnce("mpegResetForNewStream");
}
void defaultNote(uint32_t, bool) {
    logDefaultOnce("mpegNoteStreamBytes");
}
void defaultWake(PS2Runtime*) {
    logDefaultOnce("mpegWakeStreamWaiters");
}

CdMovieHooks& movieHooks() {
    static CdMovieHooks hooks{&defaultReset, &defaultNote, &defaultWake};
    return hooks;
}

// ---- Stream arithmetic -----------------------------------------------------

uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}
void setV0(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

bool endSet(const CdStreamState& s) {
    return s.endLbn != cdNoEndLbn;
}

// Consumed count at which the end LBN is reached, or noLimit.
uint64_t endLimit(const CdStreamState& s, uint32_t position) {
    // With consumed 10, position 100 and end 130 the limit is 40. A position equal to the end
    // gives consumed itself, so nothing more is earned. An end behind the position counts as no
    // limit, which also keeps the unsigned subtraction below from wrapping.
    if (!endSet(s) || s.endLbn < position)
        return noLimit;
    return s.consumed + (s.endLbn - position);
}

uint64_t rawBuffered(const CdStreamState& s) {
    return s.produced - s.consumed;
}

uint32_t clampedBuffered(const CdStreamState& s) {
    const uint64_t buffered = rawBuffered(s);
    return buffered > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(buffered);
}

void writeErrorWord(uint8_t* rdram, uint32_t address, int32_t value) {
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (host != nullptr && guestBytesToRegionEnd(rdram, address) >= 4)
        storeLe32(host, static_cast<uint32_t>(value));
}

bool inScratchpadWindow(uint32_t address) {
    return (address & 0x7FFFC000u) == scratchpadWindow;
}

// The host bytes for one chunk and how many whole sectors fit before the end
// of the buffer's block. RDRAM wraps to offset 0 for the next chunk; a
// scratchpad buffer ends with the scratchpad.
uint32_t chunkRoom(uint8_t* rdram, uint32_t buffer, uint32_t address, uint8_t*& host) {
    // A return of 0 makes the caller end the read with error -1. That covers an unmapped address,
    // a buffer that crossed the edge of the scratchpad window, and a block with less than one
    // sector left, which the division rounds down to 0.
    host = nullptr;
    if (inScratchpadWindow(buffer) != inScratchpadWindow(address))
        return 0;
    host = ps2AddrToHostPtr(rdram, address);
    if (host == nullptr)
        return 0;
    return guestBytesToRegionEnd(rdram, address) / cdSectorBytes;
}

// v0 carries the delivered count even when the error is nonzero, so a read that fails partway
// still tells the guest how many sectors arrived.
void finish(uint8_t* rdram, R5900Context* ctx, const CdStReadContinuation& state, int32_t error) {
    writeErrorWord(rdram, state.errorAddress, error);
    setV0(ctx, static_cast<int32_t>(state.delivered));
}

} // namespace

void setCdMovieHooks(const CdMovieHooks& hooks) {
    CdMovieHooks& installed = movieHooks();
    installed.resetForNewStream = hooks.resetForNewStream ? hooks.resetForNewStream : &defaultReset;
    installed.noteStreamBytes = hooks.noteStreamBytes ? hooks.noteStreamBytes : &defaultNote;
    installed.wakeStreamWaiters = hooks.wakeStreamWaiters ? hooks.wakeStreamWaiters : &defaultWake;
}

void movieResetForNewStream(PS2Runtime* runtime) {
    movieHooks().resetForNewStream(runtime);
}
void movieNoteStreamBytes(uint32_t bytes, bool reachedEnd) {
    movieHooks().noteStreamBytes(bytes, reachedEnd);
}
void movieWakeStreamWaiters(PS2Runtime* runtime) {
    movieHooks().wakeStreamWaiters(runtime);
}

uint64_t cdVblankNow(PS2Runtime* runtime) {
    if (runtime == nullptr || runtime->scheduler() == nullptr)
        return 0;
    return runtime->scheduler()->vblankCount();
}

void cdResetStream(CdStreamState& stream) {
    const uint32_t startLbn = stream.startLbn;
    const uint32_t endLbn = stream.endLbn;
    stream = CdStreamState{};
    stream.startLbn = startLbn;
    stream.endLbn = endLbn;
}

// Moves the shared read position and takes the end from the mapped file that holds the LBN, or
// sets none if no file does. Activity, pause and rate are left alone, so a running stream keeps
// running.
void cdSeekStream(uint32_t lbn, PS2Runtime* runtime) {
    CdHostState& state = cdHostState();
    state.readPosition = lbn;
    state.stream.endLbn = cdNoEndLbn;
    for (const auto& [key, entry] : state.lbnMap) {
        // The range is half open, so the sector just after a file isn't part of it. The sum is
        // made in 64 bits so that it can't wrap and fail the test.
        if (lbn >= entry.firstLbn && uint64_t{lbn} < uint64_t{entry.firstLbn} + entry.sectors) {
            state.stream.endLbn = entry.firstLbn + entry.sectors;
            break;
        }
    }
    // Sectors earned for the old position are no use at the new one. The fraction goes with them,
    // and the clock restarts so that earlier vblanks earn nothing here.
    state.stream.produced = 0;
    state.stream.consumed = 0;
    state.stream.remainder = 0;
    state.stream.lastVblank = cdVblankNow(runtime);
}

// Turns elapsed vblanks into whole sectors. A vblank lasts 1001/60000 s, so at 2700 sectors/s each
// one adds 2702700 units of 1/60000 sector: 45 sectors, with 2700 units kept for the next call.
void cdStreamProduce(PS2Runtime* runtime) {
    CdHostState& state = cdHostState();
    CdStreamState& s = state.stream;
    // A paused or stopped stream leaves lastVblank where it was, so whoever restarts it must move
    // lastVblank up first, or the idle time would be earned.
    if (!s.active || s.paused || runtime == nullptr)
        return;
    const uint64_t now = cdVblankNow(runtime);
    if (now <= s.lastVblank)
        return;
    const uint64_t earned = (now - s.lastVblank) * s.rate * 1001 + s.remainder;
    // The clock moves on even when no whole sector was earned, since the fraction is already in
    // remainder; leaving it would count these vblanks twice.
    s.lastVblank = now;
    s.remainder = earned % 60000;
    const uint64_t n = earned / 60000;
    if (n == 0)
        return;
    const uint64_t capacity = std::max<uint32_t>(s.bufmax, 1);
    const uint64_t buffered = rawBuffered(s);
    const uint64_t room = buffered < capacity ? capacity - buffered : 0;
    uint64_t add = std::min(n, room);
    const uint64_t limit = endLimit(s, state.readPosition);
    if (limit != noLimit)
        add = std::min(add, limit > s.produced ? limit - s.produced : 0);
    s.produced += add;
    // A full ring or the end of the file cut the gain. The drive counts as idle for that time, so
    // the leftover fraction is dropped as well.
    if (add < n)
        s.remainder = 0;
}

// Hands out whole banks: with a bank of 16 and 45 buffered, 32 are readable.
uint32_t cdStreamReadable(PS2Runtime* runtime) {
    cdStreamProduce(runtime);
    const CdHostState& state = cdHostState();
    const CdStreamState& s = state.stream;
    const uint32_t buffered = clampedBuffered(s);
    if (buffered == 0)
        return 0;
    const uint64_t limit = endLimit(s, state.readPosition);
    // Once the file's last sector is in the ring no further bank will fill, so the tail is
    // released whole instead of being held back.
    if (limit != noLimit && s.produced >= limit)
        return buffered;
    const uint32_t bank = std::max<uint32_t>(s.bank, 1);
    return buffered / bank * bank;
}

namespace {
// The AI movie player reads the stream's start on the presenting thread
// while the game thread starts streams: a copy of its own, read and written
// as one word.
std::atomic<uint32_t> publishedStreamStart{0};
} // namespace

// Relaxed order is enough because the word stands alone: no other data is published through it.
void cdPublishStreamStart(uint32_t lbn) {
    publishedStreamStart.store(lbn, std::memory_order_relaxed);
}

uint32_t cdStreamStartLbn() {
    return publishedStreamStart.load(std::memory_order_relaxed);
}

} // namespace veskar2

using namespace veskar2;

namespace ps2_stubs {

// Blocking and non-blocking reads both end up here. Each turn of the loop works out what is left,
// copies one chunk, then finishes, goes round or parks. The state is passed by value so that a
// parked read owns its progress.
void continueCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                      CdStReadContinuation state) {
    CdHostState& cd = cdHostState();
    CdStreamState& s = cd.stream;
    for (;;) {
        uint32_t remaining = state.requested - state.delivered;
        bool endLimited = false;
        if (endSet(s)) {
            // Reaching the end is not an error: the guest gets the sectors delivered so far,
            // possibly 0, with an error word of 0, and the movie's waiters are woken because the
            // file has no more data.
            if (cd.readPosition >= s.endLbn) {
                movieWakeStreamWaiters(runtime);
                finish(rdram, ctx, state, 0);
                return;
            }
            if (s.endLbn - cd.readPosition < remaining) {
                remaining = s.endLbn - cd.readPosition;
                endLimited = true;
            }
        }
        if (remaining == 0) {
            if (endLimited)
                movieWakeStreamWaiters(runtime);
            finish(rdram, ctx, state, 0);
            return;
        }
        const uint32_t available = runtime != nullptr ? cdStreamReadable(runtime) : remaining;
        if (available > 0) {
            const uint32_t address = state.buffer + state.delivered * cdSectorBytes;
            uint8_t* host = nullptr;
            // chunkRoom fills host while the minimum is taken, so host may be used only after this
            // statement, and only if chunk is nonzero.
            const uint32_t chunk =
                std::min({remaining, available, chunkRoom(rdram, state.buffer, address, host)});
            if (chunk == 0) {
                cd.errorWord = -1;
                finish(rdram, ctx, state, -1);
                return;
            }
            const uint32_t before = cd.readPosition;
            if (!readCdSectors(cd.readPosition, chunk, host, chunk * cdSectorBytes, 0)) {
                finish(rdram, ctx, state, cd.errorWord);
                return;
            }
            // Position and consumed advance by the same amount, which keeps the limit from
            // endLimit unchanged as the game reads.
            cd.readPosition += chunk;
            // Nothing was earned without a runtime, so the chunk is credited here to keep produced
            // from falling behind consumed.
            if (runtime == nullptr)
                s.produced += chunk;
            s.consumed += chunk;
            state.delivered += chunk;
            const bool reachedEnd = endSet(s) && cd.readPosition >= s.endLbn;
            movieNoteStreamBytes(chunk * cdSectorBytes, reachedEnd);
            if (s.readBudget > 0 && sdkCallTraces()) {
                --s.readBudget;
                log::print(log::blocks::sceCdStRead,
                           "requested=%u accumulated=%u chunk=%u buffered=%u lbn=0x%x end=0x%x\n",
                           state.requested, state.delivered, chunk,
                           runtime != nullptr ? cdStreamReadable(runtime) : clampedBuffered(s),
                           before, s.endLbn);
            }
            if (state.delivered < state.requested && !reachedEnd)
                continue;
            finish(rdram, ctx, state, 0);
            return;
        }
        if (runtime == nullptr || runtime->scheduler() == nullptr) {
            finish(rdram, ctx, state, 0);
            return;
        }
        // Nothing buffered: wait for the vblank that earns what is missing.
        const uint32_t need = std::min(remaining, std::max<uint32_t>(1, s.bank));
        // Nothing readable doesn't mean nothing buffered. With a bank of 16, 10 buffered and 5
        // still wanted, need is already met but no bank is complete, so the wait is for one more
        // sector at a time.
        const uint64_t buffered = rawBuffered(s);
        const uint64_t missing = need > buffered ? need - buffered : 1;
        const uint64_t now = cdVblankNow(runtime);
        uint64_t target = now;
        if (s.rate != 0) {
            // Rounds up to the vblank in which the credit suffices. At 675 sectors/s a vblank is
            // worth 675675 units; 16 missing sectors owe 960000, so with no remainder the target
            // is two vblanks ahead.
            const uint64_t owed = missing * 60000 > s.remainder ? missing * 60000 - s.remainder : 0;
            const uint64_t perVblank = uint64_t{s.rate} * 1001;
            target = now + std::max<uint64_t>(1, (owed + perVblank - 1) / perVblank);
        }
        cdPerfAdd(cdPerfStWaits, 1);
        cdPerfAdd(cdPerfStWaitVblanks, target - now);
        // The lambda copies the pointers and state, delivered count included, and writes its
        // result to the resumed context instead of ctx.
        runtime->scheduler()->waitVblankThen(
            target - 1, -1, [rdram, runtime, state](R5900Context& resumed) {
                // A negative v0 on resumption ends the read at once: it stays as the return value
                // and no count replaces it.
                if (static_cast<int32_t>(resumed.gpr[PS2_V0].u32[0]) < 0)
                    return;
                continueCdStRead(rdram, &resumed, runtime, state);
            });
    }
}

void sceCdStInit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdStreamState& s = cdHostState().stream;
    const uint32_t bufmax = arg(ctx, PS2_A0);
    const uint32_t bankmax = arg(ctx, PS2_A1);
    // The quotient is below 1 when there are more banks than sectors. Such a request changes
    // nothing in the stream; a valid 80 sectors in 5 banks gives a bank of 16.
    if (bufmax == 0 || bankmax == 0 || arg(ctx, PS2_A2) == 0 || bufmax / bankmax < 1) {
        setV0(ctx, 0);
        return;
    }
    s.bufmax = bufmax;
    s.bankmax = bankmax;
    s.bank = bufmax / bankmax;
    s.active = false;
    s.paused = false;
    s.produced = 0;
    s.consumed = 0;
    s.remainder = 0;
    s.lastVblank = cdVblankNow(runtime);
    setV0(ctx, 1);
}

void sceCdStStart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    CdHostState& cd = cdHostState();
    CdStreamState& s = cd.stream;
    const uint32_t lbn = arg(ctx, PS2_A0);
    const uint32_t mode = arg(ctx, PS2_A1);
    uint8_t spindle = 0;
    if (const uint8_t* record = ps2AddrToHostPtr(rdram, mode);
        record != nullptr && guestBytesToRegionEnd(rdram, mode) >= 2)
        spindle = record[1];
    cdSeekStream(lbn, runtime);
    s.startLbn = lbn;
    cdPublishStreamStart(lbn);
    s.active = true;
    s.paused = false;
    // Rates are in sectors per second. An unmapped mode record leaves spindle at 0 and so takes
    // the default, the fastest rate.
    switch (spindle) {
    case 2:
        s.rate = 675;
        break;
    case 3:
        s.rate = 1350;
        break;
    case 11:
        s.rate = 1080;
        break;
    default:
        s.rate = 2700;
        break;
    }
    s.readBudget = 32;
    movieResetForNewStream(runtime);
    if (sdkCallTraces())
        log::print(log::blocks::sceCdStStart,
                   "lbn=0x%x endLbn=0x%x rate=%u sectors/s buffer=%u sectors bank=%u sectors\n",
                   cd.readPosition, s.endLbn, s.rate, s.bufmax, s.bank);
    setV0(ctx, 1);
}

void sceCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    CdHostState& cd = cdHostState();
    CdStreamState& s = cd.stream;
    cdPerfAdd(cdPerfStReads, 1);
    CdStReadContinuation state{arg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A3), 0};
    writeErrorWord(rdram, state.errorAddress, 0);
    if (!s.active || state.requested == 0) {
        setV0(ctx, 0);
        return;
    }
    // A blocking read may park this guest thread.
    if (EeScheduler* scheduler = eeScheduler(runtime))
        scheduler->bindCallerContext(*ctx, rdram);
    if (arg(ctx, PS2_A2) == 1) {
        continueCdStRead(rdram, ctx, runtime, state);
        return;
    }
    uint32_t request = state.requested;
    if (endSet(s))
        request = cd.readPosition >= s.endLbn ? 0 : std::min(request, s.endLbn - cd.readPosition);
    // A non-blocking read asks for no more than is readable now: 40 requested with 16 readable
    // becomes 16.
    if (runtime != nullptr)
        request = std::min(request, cdStreamReadable(runtime));
    if (request == 0) {
        if (endSet(s) && cd.readPosition >= s.endLbn)
            movieWakeStreamWaiters(runtime);
        setV0(ctx, 0);
        return;
    }
    state.requested = request;
    continueCdStRead(rdram, ctx, runtime, state);
}

void sceCdStStop(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdStreamState& s = cdHostState().stream;
    // Settled before the flag drops, because cdStreamProduce does nothing for an inactive stream
    // and the last vblanks would go uncounted.
    cdStreamProduce(runtime);
    s.active = false;
    s.paused = false;
    movieWakeStreamWaiters(runtime);
    setV0(ctx, 1);
}

void sceCdStPause(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cdStreamProduce(runtime);
    cdHostState().stream.paused = true;
    setV0(ctx, 1);
}

void sceCdStResume(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdStreamState& s = cdHostState().stream;
    s.paused = false;
    // Restarting the clock keeps the pause from being earned: 10 paused vblanks at 2700 sectors/s
    // would otherwise add up to 450 sectors.
    s.lastVblank = cdVblankNow(runtime);
    setV0(ctx, 1);
}

void sceCdStSeek(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cdSeekStream(arg(ctx, PS2_A0), runtime);
    setV0(ctx, 1);
}
void sceCdStSeekF(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cdSeekStream(arg(ctx, PS2_A0), runtime);
    setV0(ctx, 1);
}
void sceCdSeek(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cdSeekStream(arg(ctx, PS2_A0), runtime);
    setV0(ctx, 1);
}

void sceCdStStat(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cdStreamProduce(runtime);
    const CdStreamState& s = cdHostState().stream;
    const uint32_t bank = std::max<uint32_t>(s.bank, 1);
    // Rounds down to whole banks even at the end of the file, so a tail of 7 sectors with a bank
    // of 16 shows as 0 here while a read can still take it.
    setV0(ctx, static_cast<int32_t>(clampedBuffered(s) / bank * bank));
}

} // namespace ps2_stubs
