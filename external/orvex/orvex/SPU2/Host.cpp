/*
 * Connects the sound engine to its host: it holds the clock, the callbacks and the output buffers,
 * and provides the qnspu2 calls. A register access first brings the engine up to date through
 * TimeUpdate, then touches the register, then flushes the frames mixed on the way. Frames collect
 * in a staging buffer through OutputFrame, and FlushOutput passes them to the output callback and
 * the ring. State sits in one process-wide HostState beside the engine, so a single instance
 * exists, and qnspu2_open must come before reads, writes, transfers or advances have any effect.
 */
#include "Spu2Internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace OrvexSpu2 {
namespace {

struct HostState {
    Spu2HostCallbacks callbacks;
    uint64_t cycle = 0;
    bool open = false;
    int16_t staging[256 * 2] = {};
    uint32_t staged = 0;
    float dcPrevX[2] = {0, 0};
    float dcPrevY[2] = {0, 0};
    int16_t peak[2] = {0, 0};
    std::unique_ptr<int16_t[]> ring;
    // Running frame totals, not slot numbers: their difference is the fill level, and the
    // remainder by blockFrames gives the slot.
    std::atomic<uint64_t> ringWrite{0};
    std::atomic<uint64_t> ringRead{0};
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    uint32_t interrupts = 0;
    uint32_t dmaDone[2] = {0, 0};
};

HostState& host() {
    static HostState state;
    return state;
}

int16_t clampSample(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

int16_t dcFilter(int channel, int16_t sample) {
    HostState& h = host();
    const float x = sample;
    // Passes changes and lets a constant level die away: a steady 1000 comes out as 1000, 995, 990
    // and so on. The unrounded result is kept for the next sample, so rounding errors do not build
    // up.
    const float y = std::fma(0.995f, h.dcPrevY[channel], x - h.dcPrevX[channel]);
    h.dcPrevX[channel] = x;
    h.dcPrevY[channel] = y;
    return clampSample(static_cast<int32_t>(std::lround(y)));
}

} // namespace

// Allocated once for the process and never released, like the rest of the
// engine's state.
Engine* const EngineState = new Engine();

uint64_t EngineCycle() {
    return host().cycle;
}

void OutputFrame(int32_t left, int32_t right) {
    HostState& h = host();
    int16_t l = clampSample(left);
    int16_t r = clampSample(right);
    if (h.callbacks.dcFilter) {
        l = dcFilter(0, l);
        r = dcFilter(1, r);
    }
    h.staging[2 * h.staged] = l;
    h.staging[2 * h.staged + 1] = r;
    // A full staging buffer is flushed at once, so the next frame always finds room.
    if (++h.staged == 256)
        FlushOutput();
}

void FlushOutput() {
    HostState& h = host();
    if (h.staged == 0)
        return;
    const uint32_t count = h.staged;
    h.delivered += count;
    h.staged = 0;
    for (uint32_t i = 0; i < 2 * count; ++i) {
        // The magnitude of -32768 does not fit in 16 bits, so it is cut to 32767 before it is
        // stored as a peak.
        const int32_t magnitude = std::min(std::abs(int32_t{h.staging[i]}), 32767);
        int16_t& peak = h.peak[i & 1];
        peak = std::max<int16_t>(peak, static_cast<int16_t>(magnitude));
    }
    if (h.callbacks.onOutput)
        h.callbacks.onOutput(h.callbacks.context, h.staging, count);
    const uint32_t blockFrames = h.callbacks.blockFrames;
    if (blockFrames == 0 || !h.ring)
        return;
    const uint64_t write = h.ringWrite.load(std::memory_order_relaxed);
    const uint64_t used = write - h.ringRead.load(std::memory_order_acquire);
    // Frames that do not fit are dropped and counted, never written over unread ones. With
    // blockFrames 1024, 900 in use and 256 new, 124 are copied and 132 dropped; the output
    // callback above still received all 256.
    const uint64_t space = used >= blockFrames ? 0 : blockFrames - used;
    const uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>(count, space));
    for (uint32_t i = 0; i < copied; ++i) {
        const uint64_t slot = (write + i) % blockFrames;
        h.ring[2 * slot] = h.staging[2 * i];
        h.ring[2 * slot + 1] = h.staging[2 * i + 1];
    }
    // Published with release order after the samples are written, so a reader that loads this
    // total with acquire order sees complete frames.
    h.ringWrite.store(write + copied, std::memory_order_release);
    h.dropped += count - copied;
}

void DeliverIrq() {
    HostState& h = host();
    ++h.interrupts;
    if (h.callbacks.onInterrupt)
        h.callbacks.onInterrupt(h.callbacks.context);
}

void DmaDoneToHost(int core) {
    HostState& h = host();
    Core& c = engine().cores[core];
    // The start bit makes one transfer report at most one completion. It is cleared before the
    // callback, because clearing it afterwards would wipe the bit of a new transfer started from
    // inside the callback.
    if (!(c.chcr & 0x01000000))
        return;
    ++h.dmaDone[core];
    c.chcr &= ~0x01000000u;
    if (h.callbacks.onDmaDone)
        h.callbacks.onDmaDone(h.callbacks.context, core);
}

void Log(int level, const char* format, ...) {
    HostState& h = host();
    if (!h.callbacks.onLog)
        return;
    // Longer messages are cut to 1023 characters plus the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    h.callbacks.onLog(h.callbacks.context, level, text);
}

} // namespace OrvexSpu2

using namespace OrvexSpu2;

namespace {

// The host clock never runs backwards; an older cycle leaves it as it is.
void raiseCycle(uint64_t cycle) {
    HostState& h = host();
    h.cycle = std::max(h.cycle, cycle);
}

} // namespace

bool qnspu2_open(const Spu2HostCallbacks& callbacks) {
    HostState& h = host();
    h.callbacks = callbacks;
    h.ring = std::make_unique<int16_t[]>(size_t{callbacks.blockFrames} * 2);
    h.ringWrite.store(0);
    h.ringRead.store(0);
    h.delivered = h.dropped = 0;
    h.interrupts = 0;
    h.dmaDone[0] = h.dmaDone[1] = 0;
    // Must be cleared before the reset, which copies the clock into the engine's tickClock.
    h.cycle = 0;
    qnspu2_reset();
    h.open = true;
    return true;
}

// The frame and interrupt counters are left alone, so qnspu2_stats still reports them until the
// next open.
void qnspu2_close() {
    HostState& h = host();
    h.open = false;
    h.ring.reset();
    h.ringWrite.store(0);
    h.ringRead.store(0);
    h.callbacks.blockFrames = 0;
    h.callbacks.context = nullptr;
    h.callbacks.onInterrupt = nullptr;
    h.callbacks.onDmaDone = nullptr;
    h.callbacks.onLog = nullptr;
}

bool qnspu2_is_open() {
    return host().open;
}

void qnspu2_raise_cycle(uint64_t cycle) {
    raiseCycle(cycle);
}

void qnspu2_reset() {
    HostState& h = host();
    Engine& e = engine();
    SelectImplementations();
    InitRegTable();
    std::memset(e.plain, 0, sizeof e.plain);
    std::memset(e.soundRam, 0, sizeof e.soundRam);
    // Two blocks that loop on themselves, so a voice started there plays
    // silence for ever.
    for (uint32_t address : {0x2800u, 0xE870u})
        std::memset(reinterpret_cast<uint8_t*>(e.soundRam + address), 0x07, 16);
    // Sound RAM was just rewritten directly, so blocks decoded from the old contents must not be
    // reused.
    InvalidateAll();
    h.dcPrevX[0] = h.dcPrevX[1] = h.dcPrevY[0] = h.dcPrevY[1] = 0;
    e.irqInfo = 0;
    // The common words are registers too; PlayMode follows them back to 0.
    e.spdifOut = e.spdifMode = e.spdifMedia = e.word7C4 = e.word7CA = e.word7CC = 0;
    e.playMode = 0;
    CoreInit(0);
    CoreInit(1);
    // Starting from the current host cycle keeps the next update from mixing the time before the
    // reset. Frames still staged are discarded.
    e.tickClock = h.cycle;
    h.staged = 0;
}

uint16_t qnspu2_read(uint32_t address, uint64_t cycle) {
    HostState& h = host();
    if (!h.open)
        return 0;
    // The engine catches up before the register is read, so the value reflects the time of the
    // access. Taking the larger cycle guards against a caller whose clock lags.
    TimeUpdate(std::max(cycle, h.cycle));
    // Drops the segment bits, so mirrored addresses meet: 0xBF801DA8 becomes 0x1F801DA8 and takes
    // the PS1 path, while 0xBF900400 reaches register 0x0400.
    address &= 0x1FFFFFFF;
    uint16_t value;
    if ((address >> 16) == 0x1F80) {
        value = ReadRegPS1(address);
    } else {
        value = ReadRegister(address & 0xFFFF);
    }
    FlushOutput();
    return value;
}

void qnspu2_write(uint32_t address, uint16_t value, uint64_t cycle) {
    HostState& h = host();
    if (!h.open)
        return;
    TimeUpdate(std::max(cycle, h.cycle));
    address &= 0x1FFFFFFF;
    if ((address >> 16) == 0x1F80)
        WriteRegPS1(address, value);
    else
        WriteRegister(address & 0xFFFF, value);
    FlushOutput();
}

// The length counts halfwords, and direction 0 reads from sound RAM while any other value writes
// to it. madr has to be set before the transfer starts, since a null buffer takes its scratch
// position from it.
void qnspu2_dma(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress, uint64_t cycle,
                uint8_t direction) {
    HostState& h = host();
    if (!h.open || core < 0 || core > 1)
        return;
    raiseCycle(cycle);
    Core& c = engine().cores[core];
    c.madr = memoryAddress;
    c.bcr = (std::max<uint32_t>(1, length / 2) << 16) | 1;
    // Sets the start bit that DmaDoneToHost looks for; without it the completion would go
    // unreported.
    c.chcr = 0x01000200u | direction;
    TimeUpdate(h.cycle);
    if (direction == 0)
        DoDmaRead(core, buffer, length);
    else
        DoDmaWrite(core, buffer, length);
    FlushOutput();
}

void qnspu2_dma_read(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress,
                     uint64_t cycle) {
    qnspu2_dma(core, buffer, length, memoryAddress, cycle, 0);
}

void qnspu2_dma_write(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress,
                      uint64_t cycle) {
    qnspu2_dma(core, buffer, length, memoryAddress, cycle, 1);
}

void qnspu2_advance(uint64_t cycle) {
    HostState& h = host();
    if (!h.open || cycle <= h.cycle)
        return;
    // Set before the update because TimeUpdate measures the transfer countdowns against this
    // clock, not against its argument.
    h.cycle = cycle;
    TimeUpdate(cycle);
    FlushOutput();
}

// Voices count as on while their envelope phase is not 0. The peaks are copied out before the
// optional reset, so a caller polling with resetPeak gets the maximum since its last such call.
Qnspu2Stats qnspu2_stats(Qnspu2Stats& out, int resetPeak) {
    HostState& h = host();
    Engine& e = engine();
    out.cycle = h.cycle;
    out.framesDelivered = h.delivered;
    out.framesDropped = h.dropped;
    out.interrupts = h.interrupts;
    out.dmaCompletions0 = h.dmaDone[0];
    out.dmaCompletions1 = h.dmaDone[1];
    uint32_t on[2] = {0, 0};
    for (int c = 0; c < 2; ++c)
        for (const Voice& v : e.cores[c].voices)
            on[c] += v.env.phase != 0;
    out.voicesOn0 = on[0];
    out.voicesOn1 = on[1];
    out.attr0 = e.cores[0].attr;
    out.attr1 = e.cores[1].attr;
    out.peakLeft = h.peak[0];
    out.peakRight = h.peak[1];
    if (resetPeak)
        h.peak[0] = h.peak[1] = 0;
    return out;
}

uint32_t qnspu2_dma_madr(int core) {
    // The mask keeps the index at 0 or 1 for any argument, so 3 reads core 1.
    return engine().cores[core & 1].madr;
}

int32_t qnspu2_dma_countdown(int core) {
    return engine().cores[core & 1].dmaCountdown;
}

uint64_t qnspu2_dma_last_update(int core) {
    return engine().cores[core & 1].lastUpdate;
}
