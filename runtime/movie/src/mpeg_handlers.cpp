// The libmpeg handlers: demux calls with back-pressure and the game's stream
// callbacks (which may refuse a packet), the paced picture fetch with its
// waits and no-data callback, the strip layout of pictures in the game's
// buffer, the few words of the game's decoder records, and the end rule.

#include "runtime/movie/mpeg.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace veskar2 {
namespace mpeg_detail {
// The generation and PTS from which updatePictureStamp counts picture numbers.
extern int64_t stampBaseGeneration;
extern int64_t stampBasePts;
void setPictureStamp(uint64_t stamp, int32_t height);
void countGetPictureCall();
} // namespace mpeg_detail

namespace {

// Marks the invocations of the no-data callback, so that noDataOnStack can recognise one that is
// still pending.
constexpr uint64_t noDataKey = 0x4D50454E4F444154ull;
constexpr uint32_t wrapBytes = 0x2000000;
// Together with the handle this forms the wait key. wakeHandle and the wait in getMpegPicture must
// use the same pair, or a sleeping fetch is not woken.
constexpr int32_t waitObjectMovie = 1;
constexpr uint32_t blankWord = 0x80000000u;

// The state of one demux call. The call may be spread over several guest callbacks, so the
// continuations share it through a shared_ptr after the C++ function that made it has returned.
struct MpegDemuxCall {
    uint32_t handle = 0;
    uint32_t buffer = 0;
    uint32_t ringStart = 0;
    uint32_t size = 0;
    bool ring = false;
    // Bytes taken from the game, including those dropped because the stream had already ended.
    uint64_t copied = 0;
    // Bytes really stored in the demux buffer. If this differs from `copied`, stream positions
    // can't be turned into a count of accepted bytes.
    uint64_t appendedByCall = 0;
    // The handle's `appended` count before this call, so the stream position of the call's first
    // byte.
    uint64_t appendBase = 0;
    // The picture count on entry; a different count at the end wakes a waiting fetch.
    size_t queuedAtStart = 0;
    uint32_t sequence = 0;
    uint32_t callbacksRun = 0;
    uint32_t refusals = 0;
};
using DemuxCallPtr = std::shared_ptr<MpegDemuxCall>;
using PacketPtr = std::shared_ptr<MpegPendingPacket>;

// Takes the low 32 bits of the register.
uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}
void setV0(R5900Context* ctx, int32_t value) {
    setGprS32(*ctx, PS2_V0, value);
}
// Sign-extends the value to 64 bits, the form in which the EE keeps 32-bit values: 0x80000000
// becomes 0xFFFFFFFF80000000.
void setSigned(R5900Context& ctx, int reg, uint32_t value) {
    ctx.gpr[reg].s64[0] = static_cast<int32_t>(value);
}

// Returns a pointer only if the whole range lies in one host block, so callers may copy `bytes`
// bytes without a further check.
uint8_t* mapped(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (host == nullptr || guestBytesToRegionEnd(rdram, address) < bytes)
        return nullptr;
    return host;
}
// On an unmapped address `value` keeps what the caller put there; sceMpegCreate depends on that
// for its return value.
bool readWord(uint8_t* rdram, uint32_t address, uint32_t& value) {
    const uint8_t* host = mapped(rdram, address, 4);
    if (host == nullptr)
        return false;
    std::memcpy(&value, host, 4);
    return true;
}
// A write to an unmapped address is silently dropped.
void writeWord(uint8_t* rdram, uint32_t address, uint32_t value) {
    if (uint8_t* host = mapped(rdram, address, 4))
        std::memcpy(host, &value, 4);
}
void writeDword(uint8_t* rdram, uint32_t address, uint64_t value) {
    if (uint8_t* host = mapped(rdram, address, 8))
        std::memcpy(host, &value, 8);
}

// The fifth argument: t0, or the stack word at sp + 16 when t0 is 0.
uint32_t fifthArgument(uint8_t* rdram, const R5900Context* ctx) {
    const uint32_t t0 = arg(ctx, PS2_T0);
    if (t0 != 0 || rdram == nullptr)
        return t0;
    // Byte by byte, so that a word at the end of RDRAM wraps to its start.
    const uint32_t at = arg(ctx, PS2_SP) + 16;
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value |= uint32_t{rdram[(at + i) % wrapBytes]} << (8 * i);
    return value;
}

// sceMpegCreate stores the work record's address at handle + 64. A result of 0 means there is no
// record, and callers then skip their writes to it.
uint32_t workRecord(uint8_t* rdram, uint32_t handle) {
    uint32_t w = 0;
    return readWord(rdram, handle + 64, w) ? w : 0;
}

// Non-null only while a guest thread is current. Blocking or transferring to a guest callback
// needs such a thread, so callers take another path on null.
EeScheduler* runningScheduler(PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    return scheduler != nullptr && scheduler->currentThread() != nullptr ? scheduler : nullptr;
}

// With this switch on, a stream callback that returns 0 counts as having accepted its packet.
bool ignoreCallbackResult() {
    static const bool on = veskar2::env::on("PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT");
    return on;
}

// Wakes the fetches that sleep on this handle. The callers pass 0 for news and sceMpegDelete
// passes an error code.
void wakeHandle(PS2Runtime* runtime, uint32_t handle, int32_t result) {
    if (EeScheduler* scheduler = eeScheduler(runtime))
        scheduler->wakeWaiters(waitObjectMovie, handle, result);
}

// Time in 32.32 fixed point: whole vblanks in the high half, the fraction in the low half. Without
// a scheduler it is 0.
uint64_t vblankNow(PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    return scheduler != nullptr ? scheduler->vblankCount() << 32 : 0;
}

// ---- Picture layout ------------------------------------------------------------------

// One 64-byte line of a strip. A line that would run past its host block
// (the end of RDRAM or of the scratchpad) goes byte by byte.
void writeLine(uint8_t* rdram, uint32_t address, const uint8_t (&line)[64]) {
    if (uint8_t* host = mapped(rdram, address, 64)) {
        std::memcpy(host, line, 64);
        return;
    }
    for (uint32_t i = 0; i < 64; ++i)
        if (uint8_t* byte = ps2AddrToHostPtr(rdram, address + i))
            *byte = line[i];
}

// pixels null: the blank word everywhere. limit > 0: at most that many whole
// macroblocks, in layout order.
void writePictureLayout(uint8_t* rdram, uint32_t buffer, const uint8_t* pixels, int32_t width,
                        int32_t height, int32_t stripsOverride, int32_t linesOverride,
                        int32_t limit) {
    // Sizes are rounded up to whole macroblocks: a width of 650 gives 41 strips and a height of
    // 500 gives 512 lines. An override above 0 replaces the derived value.
    const uint32_t strips = stripsOverride > 0 ? static_cast<uint32_t>(stripsOverride)
                                               : (static_cast<uint32_t>(width) + 15) / 16;
    const uint32_t lines = linesOverride > 0 ? static_cast<uint32_t>(linesOverride)
                                             : (static_cast<uint32_t>(height) + 15) / 16 * 16;
    const uint32_t blocksPerStrip = lines / 16;
    // The buffer holds vertical strips 16 pixels wide, one after another, and each strip is stored
    // from top to bottom. This is not the row order of the source pixels, so every line is
    // gathered separately.
    for (uint32_t i = 0; i < strips; ++i) {
        for (uint32_t j = 0; j < lines; ++j) {
            if (limit > 0 && uint64_t{i} * blocksPerStrip + j / 16 >= static_cast<uint32_t>(limit))
                return;
            uint8_t line[64];
            for (uint32_t x = 0; x < 16; ++x) {
                uint8_t* out = line + 4 * x;
                const uint32_t column = 16 * i + x;
                // Padding columns and lines beyond the picture become black; reading the source
                // there would leave its row or its end.
                if (pixels != nullptr && column < static_cast<uint32_t>(width) &&
                    j < static_cast<uint32_t>(height)) {
                    const uint8_t* in =
                        pixels + (size_t{j} * static_cast<uint32_t>(width) + column) * 4;
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
                // The source's fourth byte is ignored; the buffer gets a constant 0x80 there.
                out[3] = 0x80;
                if (pixels == nullptr)
                    std::memcpy(out, &blankWord, 4);
            }
            // One line takes 64 bytes. With 240 lines per strip, strip 1 therefore begins 15360
            // bytes into the buffer.
            writeLine(rdram, buffer + (lines * i + j) * 64, line);
        }
    }
}

// ---- Demux calls ---------------------------------------------------------------------

void finishMpegDemuxCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                         const DemuxCallPtr& call, uint64_t n) {
    // The handles are collected under the lock and woken after it has been released.
    std::vector<uint32_t> listed;
    bool endRan = false;
    size_t queued = 0;
    {
        auto lock = lockMovieState();
        MovieState& m = movieState();
        // Counts accepted bytes only. Bytes handed back to the game are counted when a later call
        // accepts them, so the total can be compared with producedBytes.
        m.demuxedBytes += n;
        // The producer's end takes effect only once the game has passed on everything produced.
        // Before that, marking the end would cut off data still in the game's buffer.
        if (m.producerEndPending && m.demuxedBytes >= m.producedBytes) {
            bool processed = false;
            markMpegProducerEnd(listed, processed);
            endRan = true;
        }
        // Read after the end handling, because its flush can add pictures.
        queued = m.handle(call->handle).pictures.size();
    }
    if (queued > 0) {
        const uint32_t w = workRecord(rdram, call->handle);
        // The word at w + 4 tells the game that pictures are queued; getMpegPicture rewrites it
        // after each fetch that gets that far.
        if (w != 0)
            writeWord(rdram, w + 4, 1);
    }
    if (queued != call->queuedAtStart || endRan)
        wakeHandle(runtime, call->handle, 0);
    // The producer's end concerns the other handles too, so fetches sleeping on them must look
    // again.
    for (uint32_t other : listed)
        if (other != call->handle)
            wakeHandle(runtime, other, 0);
    // The game reads the number of accepted bytes from V0 and keeps the rest.
    setV0(ctx, static_cast<int32_t>(static_cast<uint32_t>(n)));
}

// Prepares a guest call with a 32-byte data block but does not start it. On false nothing is left
// allocated and the callback is passed over. On true the block belongs to the invocation, whose
// continuation frees it; a caller that drops the invocation must free the block itself.
bool buildGuestStreamCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                              const MpegStreamCallbackEvent& event,
                              const MpegRegisteredCallback& callback, GuestInvocation& invocation,
                              uint32_t& block) {
    static std::atomic<uint32_t> droppedLogs{0};
    if (rdram == nullptr || ctx == nullptr || runtime == nullptr || callback.function == 0 ||
        !runtime->hasFunction(callback.function))
        return false;
    block = runtime->guestArenaAlloc(32, 16);
    if (block == 0) {
        // At most eight of these messages are printed per run, across all handles.
        if (droppedLogs.fetch_add(1) < 8)
            log::print(log::blocks::mpeg,
                       "stream callback dropped: no guest memory for its data block "
                       "(type=%d func=0x%x)\n",
                       event.streamType, callback.function);
        return false;
    }
    uint8_t* host = mapped(rdram, block, 32);
    if (host == nullptr) {
        runtime->guestArenaFree(block);
        return false;
    }
    const auto type = static_cast<uint32_t>(event.streamType);
    // Layout of the block: type at 0, packet address at 4, payload address at 8, payload length at
    // 12, PTS at 16 and DTS at 24. The game's callback reads it by these offsets.
    std::memcpy(host, &type, 4);
    std::memcpy(host + 4, &event.packetAddress, 4);
    std::memcpy(host + 8, &event.payloadAddress, 4);
    std::memcpy(host + 12, &event.payloadLength, 4);
    std::memcpy(host + 16, &event.pts, 8);
    std::memcpy(host + 24, &event.dts, 8);
    invocation.kind = eeInvocationKind::rpcCallback;
    invocation.id = 0;
    invocation.key = 0;
    // Starts from the caller's registers and then replaces the arguments: the handle in A0, the
    // block in A1 and the registered data in A2.
    invocation.context = *ctx;
    setSigned(invocation.context, PS2_A0, event.handle);
    setSigned(invocation.context, PS2_A1, block);
    setSigned(invocation.context, PS2_A2, callback.data);
    invocation.context.gpr[PS2_A3].u64[0] = 0;
    invocation.context.gpr[PS2_SP].u64[0] = 0;
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    invocation.context.pc = callback.function;
    // Frees the block once the callback is done and ignores its result. runMpegPacketCallbacks
    // puts its own continuation in place of this one.
    invocation.continuation = [runtime, block](const R5900Context&, R5900Context&) {
        runtime->guestArenaFree(block);
    };
    return true;
}

// Declared ahead because it and runMpegPacketCallbacks call each other: one finds a packet, the
// other runs its callbacks and comes back for the next.
void demuxWithStreamCallbacks(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                              const DemuxCallPtr& call);

// The call's bytes from stream byte `position` on leave the demux buffer, and
// the call accepts only those before them: the game keeps the rest in its
// buffer and hands it again. Bytes of earlier calls stay. Returns the bytes
// accepted.
uint64_t handBackFrom(MpegHandleState& s, const MpegDemuxCall& call, uint64_t position) {
    // Some bytes were dropped instead of stored, or the state was replaced since the append.
    // Positions then don't match the call's bytes, so the call accepts everything it copied.
    if (call.copied != call.appendedByCall || s.appended < call.appendBase)
        return call.copied;
    // The cut can't go below the call's first byte, which would take bytes of earlier calls, nor
    // below what is already consumed. With appendBase 1000, 500 bytes copied and a packet at 1300,
    // the cut is 1300 and 300 bytes are accepted.
    const uint64_t cut = std::max({position, call.appendBase, s.consumed});
    if (cut < s.appended) {
        // The buffer starts at stream byte s.consumed, so the bytes that remain are the cut minus
        // that position. The address list is shortened with it to stay in step.
        s.demuxBuffer.resize(cut - s.consumed);
        s.byteAddresses.resize(std::min<uint64_t>(s.byteAddresses.size(), cut - s.consumed));
        s.appended = cut;
    }
    return std::min(call.copied, cut - call.appendBase);
}

// A packet that the call's bytes leave incomplete is handed back rather than
// kept: the stream callbacks read its payload in the game's own buffer once
// it is whole, and the game refills whatever a call accepted. Once the
// producer has ended, or this call holds its last bytes, no more bytes come:
// the call takes everything and the producer end handles what is left.
uint64_t acceptedBeforeIncompletePacket(MovieState& m, MpegHandleState& s,
                                        const MpegDemuxCall& call) {
    // demuxedBytes grows only in finishMpegDemuxCall, so this call's bytes must be added here to
    // see whether it completes the produced total.
    if (m.producerEnded ||
        (m.producerEndPending && m.demuxedBytes + call.copied >= m.producedBytes))
        return call.copied;
    // After demultiplexing, s.consumed is the start of the packet that could not be completed.
    return handBackFrom(s, call, s.consumed);
}

// Ends the call at a packet the game refused. The packet and what follows it are handed back as
// far as this call brought them, and the game offers them again later.
void refuseMpegPacket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                      const DemuxCallPtr& call, const PacketPtr& packet, size_t eventIndex) {
    ++call->refusals;
    uint64_t accepted = call->copied;
    {
        auto lock = lockMovieState();
        MovieState& m = movieState();
        if (mpegEndLogEnabled()) {
            const uint64_t number = ++m.refusalCount;
            // Logs the first 20 refusals and then one in 200, since a game that is waiting may
            // refuse the same packet many times.
            if (number <= 20 || number % 200 == 0) {
                const MpegStreamCallbackEvent& event = packet->events[eventIndex];
                log::print(log::blocks::mpegEnd,
                           "refusal #%llu stream type %d len=%u at stream byte %llu\n",
                           static_cast<unsigned long long>(number), event.streamType,
                           event.payloadLength,
                           static_cast<unsigned long long>(packet->streamPosition));
            }
        }
        MpegHandleState& s = m.handle(call->handle);
        // If the front of the buffer has moved while the callback ran, the position is no longer
        // valid and the whole call counts as accepted.
        if (s.consumed == packet->streamPosition)
            accepted = handBackFrom(s, *call, packet->streamPosition);
    }
    // Called outside the locked scope, because finishMpegDemuxCall takes the movie lock itself.
    finishMpegDemuxCall(rdram, ctx, runtime, call, accepted);
}

// A loop that can be resumed: the two indices say which callback comes next. It is entered with 0,
// 0 for a new packet and again from each accepted callback's continuation. The movie lock must not
// be held, since guest code runs and the end of the function locks.
void runMpegPacketCallbacks(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                            const DemuxCallPtr& call, const PacketPtr& packet, size_t eventIndex,
                            size_t callbackIndex) {
    // callbackIndex is reset only when moving to the next event, so a resumed walk begins in the
    // middle of the current one.
    for (; eventIndex < packet->events.size(); ++eventIndex, callbackIndex = 0) {
        const MpegStreamCallbackEvent& event = packet->events[eventIndex];
        for (; callbackIndex < event.callbacks.size(); ++callbackIndex) {
            GuestInvocation invocation;
            uint32_t block = 0;
            if (!buildGuestStreamCallback(rdram, ctx, runtime, event,
                                          event.callbacks[callbackIndex], invocation, block))
                continue;
            EeScheduler* scheduler = runningScheduler(runtime);
            if (scheduler == nullptr) {
                // With no thread to run the callback the invocation is dropped, and its
                // continuation would not get to free the block.
                runtime->guestArenaFree(block);
                continue;
            }
            // Captures by value: the shared pointers keep the call and the packet alive until the
            // guest callback returns. `event` is a reference and is left out; the index finds it
            // again.
            invocation.continuation = [rdram, runtime, call, packet, eventIndex, callbackIndex,
                                       block](const R5900Context& done, R5900Context& caller) {
                runtime->guestArenaFree(block);
                ++call->callbacksRun;
                // A zero in V0 means that the game has no room for the packet, so the remaining
                // callbacks are not run.
                if (done.gpr[PS2_V0].u32[0] == 0 && !ignoreCallbackResult()) {
                    refuseMpegPacket(rdram, &caller, runtime, call, packet, eventIndex);
                    return;
                }
                runMpegPacketCallbacks(rdram, &caller, runtime, call, packet, eventIndex,
                                       callbackIndex + 1);
            };
            scheduler->transferToInvocation(std::move(invocation));
        }
    }
    {
        auto lock = lockMovieState();
        MpegHandleState& s = movieState().handle(call->handle);
        // The callbacks ran without the lock and may have reset or deleted the handle. The packet
        // is used only if it is still whole at the front of the buffer.
        if (s.consumed == packet->streamPosition && s.demuxBuffer.size() >= packet->packetEnd) {
            // Video reaches the decoder only after the callbacks have let the packet pass. Feeding
            // it earlier would decode a refused packet a second time when the game offers it
            // again.
            if (packet->video)
                feedMpegVideo(s, s.demuxBuffer.data() + packet->payloadOffset,
                              packet->packetEnd - packet->payloadOffset, packet->pts, packet->dts);
            s.consume(packet->packetEnd);
        }
    }
    // Goes on with the next packet; the call finishes when a round leaves none pending.
    demuxWithStreamCallbacks(rdram, ctx, runtime, call);
}

// One round: demultiplexes up to the next packet that has callbacks. If there is one, its
// callbacks run and lead back here; if not, the call is finished.
void demuxWithStreamCallbacks(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                              const DemuxCallPtr& call) {
    auto packet = std::make_shared<MpegPendingPacket>();
    uint64_t accepted = call->copied;
    {
        auto lock = lockMovieState();
        // Stays empty here, because a pending packet is passed and takes the events instead.
        std::vector<MpegStreamCallbackEvent> events;
        MpegHandleState& s = movieState().handle(call->handle);
        demuxMpegProgramStream(call->handle, s, events, false, packet.get());
        if (!packet->pending)
            accepted = acceptedBeforeIncompletePacket(movieState(), s, *call);
    }
    if (packet->pending) {
        // Runs after the lock has been released, as the callbacks may call these handlers again.
        runMpegPacketCallbacks(rdram, ctx, runtime, call, packet, 0, 0);
        return;
    }
    finishMpegDemuxCall(rdram, ctx, runtime, call, accepted);
}

// The common body of the linear and the ring call. With a guest thread running, bytes are appended
// first and then demultiplexed packet by packet, so that callbacks can refuse. Without one, the
// bytes are demultiplexed while they are appended and the callbacks are queued afterwards.
void demuxPss(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t handle,
              uint32_t buffer, uint32_t size, bool ring, uint32_t ringStart, uint32_t ringSize) {
    auto call = std::make_shared<MpegDemuxCall>();
    call->handle = handle;
    call->buffer = buffer;
    call->ringStart = ringStart;
    call->size = size;
    call->ring = ring;
    EeScheduler* scheduler = runningScheduler(runtime);
    const bool threadRunning = scheduler != nullptr;
    std::vector<MpegStreamCallbackEvent> events;
    uint64_t accepted = 0;
    {
        auto lock = lockMovieState();
        MovieState& m = movieState();
        MpegHandleState& s = m.handle(handle);
        call->queuedAtStart = s.pictures.size();
        // Back-pressure: with eight pictures queued the call accepts 0 bytes and the game must try
        // again. Once the producer has ended the limit is lifted, so that the remaining bytes can
        // get through.
        if (!m.producerEnded && s.pictures.size() >= 8) {
            call->sequence = ring ? ++m.ringCalls : ++m.linearCalls;
            setV0(ctx, 0);
            return;
        }
        uint64_t appendedByCall = 0;
        // Demultiplexes at once only without a running thread; otherwise the packets must wait for
        // their callbacks.
        auto append = [&](uint32_t address, uint32_t bytes) {
            return appendMpegStreamBytes(handle, m.handle(handle), rdram, address, bytes, events,
                                         !threadRunning, appendedByCall);
        };
        uint64_t copied = 0;
        bool done = false;
        if (ring && ringStart != 0 && ringSize >= 1 && ringSize <= wrapBytes) {
            const uint32_t offset = (buffer - ringStart) % wrapBytes;
            if (offset < ringSize) {
                // For a ring of 0x8000 bytes at 0x100000, a read of 0x2000 at 0x107000 takes
                // 0x1000 up to the ring's end and the other 0x1000 from its start.
                const uint32_t first = std::min(size, ringSize - offset);
                const uint32_t got = first > 0 ? append(buffer, first) : 0;
                copied = got;
                // The second part follows only if the first was taken in full; otherwise the
                // stream would have a gap.
                if (got == first && size > first)
                    copied += append(ringStart, size - first);
                done = true;
            }
        }
        // Also reached by a ring call whose ring is unusable or does not contain the buffer; the
        // bytes are then read in a straight line.
        if (!done && size > 0)
            copied = append(buffer, size);
        call->copied = copied;
        call->appendedByCall = appendedByCall;
        const uint64_t total = m.handle(handle).appended;
        // Taken after the append, because appending can replace the state and restart its count.
        // The comparison keeps the subtraction from wrapping.
        call->appendBase = total >= appendedByCall ? total - appendedByCall : 0;
        call->sequence = ring ? ++m.ringCalls : ++m.linearCalls;
        // Without a running thread the appending has already demultiplexed.
        if (!threadRunning)
            accepted = acceptedBeforeIncompletePacket(m, m.handle(handle), *call);
    }
    if (threadRunning) {
        demuxWithStreamCallbacks(rdram, ctx, runtime, call);
        return;
    }
    call->callbacksRun = static_cast<uint32_t>(events.size());
    finishMpegDemuxCall(rdram, ctx, runtime, call, accepted);
    EeScheduler* queue = eeScheduler(runtime);
    if (queue == nullptr)
        return;
    // These callbacks run after the call has returned, so their results can't refuse a packet.
    for (const MpegStreamCallbackEvent& event : events) {
        for (const MpegRegisteredCallback& callback : event.callbacks) {
            GuestInvocation invocation;
            uint32_t block = 0;
            if (buildGuestStreamCallback(rdram, ctx, runtime, event, callback, invocation, block))
                queue->queueInvocation(std::move(invocation));
        }
    }
}

// ---- Picture fetch -------------------------------------------------------------------

const MpegRegisteredCallback* findNoDataCallback(uint32_t handle) {
    // The pointer leads into the movie state and is valid only under the lock. Callers copy the
    // record before they unlock.
    const auto it = movieState().callbacks.find(handle);
    if (it == movieState().callbacks.end())
        return nullptr;
    // The search does not stop at the first match, so the callback registered last wins.
    const MpegRegisteredCallback* found = nullptr;
    for (const MpegRegisteredCallback& callback : it->second)
        if (!callback.isStream && callback.type == 1)
            found = &callback;
    return found;
}

// True while a no-data callback is still pending. That callback may fetch a picture itself, and
// without this test the fetch would start another one inside it.
bool noDataOnStack(PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    return scheduler != nullptr &&
           scheduler->hasPendingInvocation(eeInvocationKind::movieCallback, noDataKey);
}

// Builds a stamp with the stream generation in the high half and a picture number in the low half,
// so pictures of different streams differ even at the same number.
void updatePictureStamp(MovieState& m, const MpegHandleState& s, const MpegFrame& picture,
                        uint32_t servedBefore) {
    using namespace mpeg_detail;
    // A new generation, or the handle's first picture, sets a new base.
    if (!(stampBaseGeneration == m.streamGeneration && servedBefore > 0)) {
        stampBaseGeneration = m.streamGeneration;
        stampBasePts = picture.pts;
    }
    int64_t index = servedBefore;
    // Divides 90 kHz ticks by 3000, a thirtieth of a second, and rounds to the nearest: 6006 ticks
    // after the base give picture 2. Without usable time stamps the count of pictures served is
    // used.
    if (picture.pts >= 0 && stampBasePts >= 0 && picture.pts >= stampBasePts)
        index = (picture.pts - stampBasePts + 1500) / 3000;
    const uint64_t stamp =
        (static_cast<uint64_t>(m.streamGeneration) << 32) | static_cast<uint32_t>(index);
    setPictureStamp(stamp, picture.height);
    (void)s;
}

} // namespace
} // namespace veskar2

namespace ps2_stubs {
using namespace veskar2;

// If the callback can't be started, this returns and the caller goes on without it. Otherwise the
// fetch is run again from the continuation, in the caller's context. Must be called without the
// movie lock.
void invokeMpegNoDataCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                              uint32_t handle, const MpegRegisteredCallback& callback,
                              bool retryWaits) {
    static std::atomic<bool> allocationLogged{false};
    EeScheduler* scheduler = runningScheduler(runtime);
    if (scheduler == nullptr || callback.function == 0 || !runtime->hasFunction(callback.function))
        return;
    const uint32_t block = runtime->guestArenaAlloc(32, 16);
    if (block == 0) {
        // Logged once per run, since a waiting game would repeat it on each fetch.
        if (!allocationLogged.exchange(true))
            log::print(log::blocks::mpegGetPicture, "NoData callback data allocation failed; "
                                                    "waiting for frames instead\n");
        return;
    }
    uint8_t* host = mapped(rdram, block, 32);
    if (host == nullptr) {
        runtime->guestArenaFree(block);
        return;
    }
    std::memset(host, 0, 32);
    // The block is zeroed first, so this byte makes its first little-endian word 1, the callback
    // type that findNoDataCallback looks for.
    host[0] = 1;
    GuestInvocation invocation;
    invocation.kind = eeInvocationKind::movieCallback;
    invocation.key = noDataKey;
    invocation.context = *ctx;
    setSigned(invocation.context, PS2_A0, handle);
    setSigned(invocation.context, PS2_A1, block);
    setSigned(invocation.context, PS2_A2, callback.data);
    invocation.context.gpr[PS2_A3].u64[0] = 0;
    invocation.context.gpr[PS2_SP].u64[0] = 0;
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    invocation.context.pc = callback.function;
    invocation.continuation = [rdram, runtime, block, retryWaits](const R5900Context& done,
                                                                  R5900Context& caller) {
        runtime->guestArenaFree(block);
        // A non-zero result asks to wait for a picture. With retryWaits false and a result of 0
        // the fetch finishes without waiting, even if nothing is queued. Passing false for
        // tryNoData keeps it from starting with the same callback again.
        const bool wait = done.gpr[PS2_V0].u32[0] != 0 || retryWaits;
        getMpegPicture(rdram, &caller, runtime, wait, false);
    };
    scheduler->transferToInvocation(std::move(invocation));
}

// Fetches one picture in stages: no-data callback, wait for data, wait for the picture's time,
// then the writes to guest memory. A stage that waits starts the whole function again on wake-up
// and reads the arguments from the resumed context, so nothing may be written to the game before
// the waits are over.
void getMpegPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool waitIfEmpty,
                    bool tryNoData) {
    const uint32_t handle = arg(ctx, PS2_A0);
    const uint32_t buffer = arg(ctx, PS2_A1);
    const auto limit = static_cast<int32_t>(arg(ctx, PS2_A2));
    auto lock = lockMovieState();
    MovieState& m = movieState();

    if (tryNoData && runtime != nullptr) {
        MpegHandleState& s = m.handle(handle);
        // Runs the callback first when there is something to serve or nothing more will come. The
        // empty case is handled by the wait below.
        if (!s.pictures.empty() || s.streamEnded || m.producerEnded) {
            const MpegRegisteredCallback* found = findNoDataCallback(handle);
            if (found != nullptr && !noDataOnStack(runtime)) {
                // Copied because `found` points into a list that may change once the lock is
                // released.
                const MpegRegisteredCallback callback = *found;
                lock.unlock();
                invokeMpegNoDataCallback(rdram, ctx, runtime, handle, callback, true);
                lock.lock();
            }
        }
    }

    MpegHandleState* s = &m.handle(handle);
    // Waits only if more data can still come. After the producer's or the stream's end, or with
    // the last picture pending, waiting could last forever, so the fetch goes on with an empty
    // queue.
    if (waitIfEmpty && s->pictures.empty() && !m.producerEnded && !s->streamEnded &&
        !s->lastPicturePending) {
        const MpegRegisteredCallback* found = findNoDataCallback(handle);
        const bool noData = found != nullptr && !noDataOnStack(runtime);
        if (mpegEndLogEnabled()) {
            // Logs the first five empty fetches and then one in 500.
            const uint64_t number = ++m.emptyFetchCount;
            if (number <= 5 || number % 500 == 0)
                log::print(log::blocks::mpegEnd,
                           "picture fetch #%llu found nothing: served=%u seqEnd=%d "
                           "buffered=%zu appended=%llu noData=%d produced=%llu demuxed=%llu\n",
                           static_cast<unsigned long long>(number), s->served,
                           s->sequenceEndSeen ? 1 : 0, s->demuxBuffer.size(),
                           static_cast<unsigned long long>(s->appended), noData ? 1 : 0,
                           static_cast<unsigned long long>(m.producedBytes),
                           static_cast<unsigned long long>(m.demuxedBytes));
        }
        // Copied while the lock is held, for the same reason as above.
        const MpegRegisteredCallback callback =
            found != nullptr ? *found : MpegRegisteredCallback{};
        lock.unlock();
        if (noData)
            invokeMpegNoDataCallback(rdram, ctx, runtime, handle, callback, false);
        if (EeScheduler* scheduler = runningScheduler(runtime)) {
            // Sleeps until wakeHandle is called for this handle. A negative V0 on wake-up, as
            // after a deletion, ends the fetch without touching the state.
            scheduler->blockCurrentThread(EeWaitKind::HostKeyOther, waitObjectMovie, handle,
                                          [rdram, runtime](R5900Context& resumed) {
                                              if (static_cast<int32_t>(resumed.gpr[PS2_V0].u32[0]) <
                                                  0)
                                                  return;
                                              mpeg_detail::countGetPictureCall();
                                              getMpegPicture(rdram, &resumed, runtime, true, true);
                                          });
        }
        lock.lock();
        // Looked up again, since the handle may have been replaced while the lock was released.
        s = &m.handle(handle);
    }

    // Read before serving, so the first picture reports 0.
    const uint32_t servedBefore = s->served;
    bool served = false;
    MpegFrame picture;
    if (!s->pictures.empty()) {
        EeScheduler* scheduler = runningScheduler(runtime);
        const uint64_t now = vblankNow(runtime);
        const MpegPaceDecision decision = mpegPaceFront(*s, now);
        if (!decision.due && scheduler != nullptr) {
            // Rounds the due time up to a whole vblank: a due time of 5.5 gives 6, so the picture
            // does not come out early.
            const uint64_t whole =
                (decision.dueTime >> 32) + ((decision.dueTime & 0xFFFFFFFFu) != 0);
            lock.unlock();
            scheduler->waitVblankThen(whole - 1, -1, [rdram, runtime](R5900Context& resumed) {
                if (static_cast<int32_t>(resumed.gpr[PS2_V0].u32[0]) < 0)
                    return;
                mpeg_detail::countGetPictureCall();
                getMpegPicture(rdram, &resumed, runtime, true, true);
            });
        }
        // Also reached without a running thread for a picture that is not yet due, because nothing
        // could sleep until its time.
        picture = mpegServeFront(*s, decision);
        served = true;
        s->width = picture.width;
        s->height = picture.height;
        ++s->served;
        updatePictureStamp(m, *s, picture, servedBefore);
    }
    // Evaluated after the picture has left the queue, so it is true in the same fetch that hands
    // out the final one.
    const bool lastPicture = s->lastPicturePending && s->pictures.empty();
    if (lastPicture && mpegEndLogEnabled())
        log::print(log::blocks::mpegEnd,
                   "last picture of the video sequence served (%u pictures): end word "
                   "set\n",
                   s->served);
    // Copied so that the guest writes below need no lock.
    const int32_t width = s->width;
    const int32_t height = s->height;
    const bool remaining = !s->pictures.empty();
    lock.unlock();

    writeWord(rdram, handle + 0, static_cast<uint32_t>(width));
    writeWord(rdram, handle + 4, static_cast<uint32_t>(height));
    writeWord(rdram, handle + 8, servedBefore);
    const uint32_t w = workRecord(rdram, handle);
    if (w != 0 && mapped(rdram, w, 4) != nullptr) {
        writeWord(rdram, w + 176, 1);
        // Stores the buffer address in the EE's uncached segment: 0x00345600 becomes 0x20345600.
        writeWord(rdram, w + 216, (buffer & 0x0FFFFFFFu) | 0x20000000u);
        writeDword(rdram, w + 220, 0);
        writeWord(rdram, w + 228, static_cast<uint32_t>(limit));
        // Corrects the flag that finishMpegDemuxCall set, once the queue has run empty.
        writeWord(rdram, w + 4, remaining ? 1 : 0);
        // Written only at the end of the video sequence and not cleared here; sceMpegCreate and
        // sceMpegReset set it back to 0.
        if (lastPicture)
            writeWord(rdram, w + 0, 1);
    }
    // A served picture is laid out in the buffer. If nothing has ever been served, the buffer is
    // blanked, as 20 strips by 240 lines while the size is unknown. Later empty fetches leave the
    // previous picture in place.
    if (buffer != 0) {
        if (served && !picture.pixels.empty() && picture.width > 0 && picture.height > 0)
            writePictureLayout(rdram, buffer, picture.pixels.data(), picture.width, picture.height,
                               0, 0, limit);
        else if (!served && servedBefore == 0)
            writePictureLayout(rdram, buffer, nullptr, width, height, width == 0 ? 20 : 0,
                               height == 0 ? 240 : 0, limit);
    }
    setV0(ctx, 0);
}

// ---- The table's handlers ------------------------------------------------------------

void sceMpegFlush(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // Moves the pictures the decoder holds back into the queue, and wakes a waiting fetch if that
    // added some or if the stream has ended.
    const uint32_t handle = arg(ctx, PS2_A0);
    bool wake = false;
    {
        auto lock = lockMovieState();
        MpegHandleState& s = movieState().handle(handle);
        const size_t before = s.pictures.size();
        if (s.decoder)
            s.decoder->flush(s.pictures);
        wake = s.pictures.size() != before || s.streamEnded;
    }
    if (wake)
        wakeHandle(runtime, handle, 0);
    setV0(ctx, 0);
}

// Feeds raw video bytes straight to the decoder, past the demultiplexer: no stream callbacks run
// and the demux byte counts don't change. Returns the bytes fed, which is less than asked if the
// range leaves mapped memory.
void sceMpegAddBs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = arg(ctx, PS2_A0);
    const uint32_t address = arg(ctx, PS2_A1);
    const uint32_t size = arg(ctx, PS2_A2);
    uint32_t fed = 0;
    bool wake = false;
    {
        auto lock = lockMovieState();
        MpegHandleState& s = movieState().handle(handle);
        const size_t before = s.pictures.size();
        while (fed < size && rdram != nullptr) {
            const uint32_t at = address + fed;
            const uint32_t piece = std::min(size - fed, wrapBytes - (at % wrapBytes));
            const uint8_t* host = mapped(rdram, at, piece);
            if (host == nullptr)
                break;
            // Raw bytes have no PES header, so no time stamps are known.
            feedMpegVideo(s, host, piece, -1, -1);
            fed += piece;
        }
        wake = s.pictures.size() != before || s.streamEnded;
    }
    if (wake)
        wakeHandle(runtime, handle, 0);
    setV0(ctx, static_cast<int32_t>(fed));
}

// Registers a callback that is not tied to a stream; type 1 is the one used for no data. Returns
// its id.
void sceMpegAddCallback(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = arg(ctx, PS2_A0);
    auto lock = lockMovieState();
    MovieState& m = movieState();
    m.handle(handle);
    const int32_t id = m.nextCallbackId++;
    m.callbacks[handle].push_back(
        {static_cast<int32_t>(arg(ctx, PS2_A1)), 0, arg(ctx, PS2_A2), arg(ctx, PS2_A3), id, false});
    setV0(ctx, id);
}

// Registers a stream callback, which collectStreamCallbacks later matches by type. Takes an id
// from the same counter as sceMpegAddCallback but returns 0. The data word is read from guest
// memory before the lock is taken.
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = arg(ctx, PS2_A0);
    const uint32_t data = fifthArgument(rdram, ctx);
    auto lock = lockMovieState();
    MovieState& m = movieState();
    const int32_t id = m.nextCallbackId++;
    m.callbacks[handle].push_back({static_cast<int32_t>(arg(ctx, PS2_A1)),
                                   static_cast<int32_t>(arg(ctx, PS2_A2)), arg(ctx, PS2_A3), data,
                                   id, true});
    setV0(ctx, 0);
}

void sceMpegClearRefBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Six of the nine table words that sceMpegCreate writes from 0x171800 on: entries 0, 3, 6, 1,
    // 4 and 7.
    static constexpr uint32_t pointers[6] = {0x171800, 0x17180C, 0x171818,
                                             0x171804, 0x171810, 0x17181C};
    for (uint32_t address : pointers) {
        uint32_t target = 0;
        // Entries that are 0 or unreadable are skipped, so it is harmless to call this before the
        // table exists.
        if (readWord(rdram, address, target) && target != 0)
            writeWord(rdram, target + 40, 0);
    }
    setV0(ctx, 1);
}

// Lays out a work record in the game's area, replaces the host state of the handle and returns the
// address where the free part of the area starts. Returns 0 if the area is too small.
void sceMpegCreate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    static std::mutex blockLock;
    // Keeps one arena block for each work record address, so creating again in the same area
    // reuses the block instead of allocating another.
    static std::map<uint32_t, uint32_t> blocks;
    const uint32_t handle = arg(ctx, PS2_A0);
    const uint32_t area = arg(ctx, PS2_A1);
    const uint32_t areaSize = arg(ctx, PS2_A2);
    if (runtime != nullptr)
        runtime->memory().setIpuBypass(true);
    // Rounds up to a word boundary, and the bytes skipped are taken off the space left: an area of
    // 0x1000 bytes at 0x1001 starts at 0x1004 with 0xFFD left.
    const uint32_t w = (area + 3) & ~3u;
    const int64_t left = int64_t{area} + areaSize - w;
    // The record needs 280 bytes. The test comes before the state is replaced, so a failed call
    // leaves an existing handle as it was.
    if (left < 280) {
        setV0(ctx, 0);
        return;
    }
    {
        auto lock = lockMovieState();
        MovieState& m = movieState();
        // Erased first, because emplace would keep an existing entry with its old stream.
        m.handles.erase(handle);
        m.handles.emplace(handle, m.freshState());
    }
    writeWord(rdram, handle + 64, w);
    writeWord(rdram, w + 0, 0);
    writeWord(rdram, w + 4, 0);
    writeWord(rdram, w + 8, 0);
    // The area behind the 280-byte record: its start at 264, its size at 268, and two positions
    // that begin at the start.
    writeWord(rdram, w + 264, w + 280);
    writeWord(rdram, w + 268, static_cast<uint32_t>(left - 280));
    writeWord(rdram, w + 272, w + 280);
    writeWord(rdram, w + 276, w + 280);
    uint32_t block = w + 512;
    if (runtime != nullptr) {
        std::lock_guard<std::mutex> lock(blockLock);
        auto it = blocks.find(w);
        if (it == blocks.end()) {
            const uint32_t taken = runtime->guestArenaAlloc(1536, 8);
            it = blocks.emplace(w, taken).first;
        }
        block = it->second;
    }
    writeWord(rdram, w + 68, block);
    writeWord(rdram, handle + 0, 0);
    writeWord(rdram, handle + 4, 0);
    writeWord(rdram, handle + 8, 0);
    const uint64_t minusOne = ~uint64_t{0};
    // These fill handle + 16 to handle + 63 and end just before the record pointer at handle + 64.
    const uint64_t words64[6] = {minusOne, minusOne, 0, minusOne, minusOne, 0};
    for (uint32_t i = 0; i < 6; ++i)
        writeDword(rdram, handle + 16 + 8 * i, words64[i]);
    // Cleared one by one, because the game's area may hold old data and the words in between get
    // other values.
    static constexpr uint32_t zeroWords[] = {
        0x0C, 0x14, 0x2C, 0x34, 0x3C, 0x48, 0x70, 0x90, 0xAC, 0xB4, 0xB8, 0xBC,  0xC0, 0xC4,
        0xC8, 0xCC, 0xD0, 0xD4, 0xD8, 0xDC, 0xE0, 0xE4, 0xE8, 0xF8, 0xFC, 0x100, 0x104};
    static_assert(sizeof zeroWords / sizeof zeroWords[0] == 27);
    for (uint32_t offset : zeroWords)
        writeWord(rdram, w + offset, 0);
    writeDword(rdram, w + 120, 0);
    writeDword(rdram, w + 136, 0);
    writeDword(rdram, w + 240, minusOne);
    writeWord(rdram, w + 28, 0x1209F8);
    writeWord(rdram, w + 36, 0x120A08);
    writeWord(rdram, w + 176, 1);
    for (uint32_t offset : {156u, 128u, 148u, 152u})
        writeWord(rdram, w + offset, 0xFFFFFFFFu);
    writeWord(rdram, 0x1717BC, handle);
    static constexpr uint32_t tables[9] = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90,
                                           0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
    for (uint32_t i = 0; i < 9; ++i)
        writeWord(rdram, 0x171800 + 4 * i, tables[i]);
    // Read back from guest memory. If the record lies in unmapped memory the writes were dropped,
    // the value stays 0 and the game sees a failed creation.
    uint32_t bitstream = 0;
    readWord(rdram, w + 272, bitstream);
    writeWord(rdram, w + 276, bitstream);
    setV0(ctx, static_cast<int32_t>(bitstream));
}

// Removes the callbacks and the state before waking the waiters. The error code makes a sleeping
// fetch give up instead of running again on a deleted handle.
void sceMpegDelete(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = arg(ctx, PS2_A0);
    {
        auto lock = lockMovieState();
        movieState().callbacks.erase(handle);
        movieState().handles.erase(handle);
    }
    wakeHandle(runtime, handle, eeError::deletedWhileWaiting);
    setV0(ctx, 0);
}

void sceMpegDemuxPss(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    demuxPss(rdram, ctx, runtime, arg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A2), false, 0,
             0);
}

// The ring's start comes in A3 and its size as the fifth argument.
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    demuxPss(rdram, ctx, runtime, arg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A2), true,
             arg(ctx, PS2_A3), fifthArgument(rdram, ctx));
}

void sceMpegDispCenterOffX(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}
void sceMpegDispCenterOffY(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}

// The height of the last picture served, not of one still in the queue.
void sceMpegDispHeight(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    setV0(ctx, movieState().handle(arg(ctx, PS2_A0)).height);
}
void sceMpegDispWidth(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    setV0(ctx, movieState().handle(arg(ctx, PS2_A0)).width);
}
void sceMpegGetDecodeMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    setV0(ctx, movieState().handle(arg(ctx, PS2_A0)).decodeMode);
}

// A fetch by the game may wait and may start the no-data callback; the continuations call
// getMpegPicture directly with other settings.
void sceMpegGetPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    mpeg_detail::countGetPictureCall();
    getMpegPicture(rdram, ctx, runtime, true, true);
}

// Clears handles and callbacks but carries the producer's counters, flags and generation over.
// They describe data already on its way; if producedBytes were lost, finishMpegDemuxCall would
// compare against a wrong total.
void sceMpegInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    MovieState& m = movieState();
    const int64_t generation = m.streamGeneration;
    const uint64_t produced = m.producedBytes;
    const uint64_t demuxed = m.demuxedBytes;
    const bool endPending = m.producerEndPending;
    const bool ended = m.producerEnded;
    clearMpegState();
    m.streamGeneration = generation;
    m.producedBytes = produced;
    m.demuxedBytes = demuxed;
    m.producerEndPending = endPending;
    m.producerEnded = ended;
    setV0(ctx, 0);
}

// Reports the end only when the producer has ended, this handle's stream of the current generation
// has ended, its queue is empty and its end time, if set, has been reached. The last condition
// gives the final picture its time on screen.
void sceMpegIsEnd(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = arg(ctx, PS2_A0);
    const uint64_t now = eeScheduler(runtime) != nullptr ? vblankNow(runtime) : mpegTimeUnset;
    auto lock = lockMovieState();
    MovieState& m = movieState();
    const MpegHandleState& s = m.handle(handle);
    const bool end = m.producerEnded && s.generation == m.streamGeneration && s.streamEnded &&
                     s.pictures.empty() && (s.endDue == mpegTimeUnset || now >= s.endDue);
    setV0(ctx, end ? 1 : 0);
}

// Looks at the queue of decoded pictures; the decoder may still hold some that a flush would bring
// out.
void sceMpegIsRefBuffEmpty(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    setV0(ctx, movieState().handle(arg(ctx, PS2_A0)).pictures.empty() ? 1 : 0);
}

void sceMpegReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = arg(ctx, PS2_A0);
    {
        auto lock = lockMovieState();
        MovieState& m = movieState();
        MpegHandleState& old = m.handle(handle);
        MpegHandleState next = m.keptState(old);
        // A stream that has ended stays ended through a reset. Otherwise its late bytes would be
        // taken for the start of a new stream, and sceMpegIsEnd would stop reporting the end.
        if (old.streamEnded) {
            next.active = true;
            next.streamEnded = true;
            next.generation = old.generation;
        }
        old = std::move(next);
    }
    uint32_t w = 0;
    // Without a work record the guest memory is left alone; the host state has been reset by then.
    if (!readWord(rdram, handle + 64, w) || w == 0)
        return;
    writeWord(rdram, handle + 0, 0);
    writeWord(rdram, handle + 4, 0);
    writeWord(rdram, handle + 8, 0);
    writeWord(rdram, w + 0, 0);
    writeWord(rdram, w + 4, 0);
    writeWord(rdram, w + 8, 0);
    writeWord(rdram, handle + 8, 0);
    // Restores only part of what sceMpegCreate set up; the area pointers and the arena block stay
    // as they are.
    writeWord(rdram, w + 128, 0xFFFFFFFFu);
    writeWord(rdram, w + 172, 0);
    writeWord(rdram, 0x171904, 0);
}

void sceMpegResetDefaultPtsGap(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}
void sceMpegSetDefaultPtsGap(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}

// Stores the mode for sceMpegGetDecodeMode to return; nothing is woken or decoded again.
void sceMpegSetDecodeMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    movieState().handle(arg(ctx, PS2_A0)).decodeMode = static_cast<int32_t>(arg(ctx, PS2_A1));
    setV0(ctx, 0);
}

void sceMpegSetImageBuff(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    auto lock = lockMovieState();
    movieState().handle(arg(ctx, PS2_A0)).imageBuffer = arg(ctx, PS2_A1);
    setV0(ctx, 0);
}

} // namespace ps2_stubs
