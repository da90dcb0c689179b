/*
 * Connects the IOP's SPU2 traffic to the qnspu2 engine, or leaves the toolkit's own SPU2 in place.
 * Installing opens the engine with one set of callbacks and then gives the IOP a table of
 * forwarding functions: register accesses, DMA starts and time steps go in through that table,
 * while interrupts, DMA completions and samples come back through the IOP's pending flags and
 * pending output. Shutdown takes the table away before it closes the engine. The installed flag
 * links the two and also decides what the statistics text reports.
 */
#include "veskar2/spu2_engine.h"

#include "platform/log.h"

#include <algorithm>
#include <sstream>

namespace veskar2 {

namespace {

using plexo::iop::IopSpu2Callbacks;

// The largest 64-bit value, so std::min prefers a real cycle to it, and a result still equal to it
// means nothing is scheduled.
constexpr uint64_t noEvent = ~uint64_t{0};
constexpr uint64_t runSlice = 0x6000;

// Written on the main thread before the game thread starts and after it ends.
bool g_installed = false;

void onInterrupt(void*) {
    plexo::iop::iopSpu2PendingFlags().fetch_or(1, std::memory_order_acq_rel);
}

// Core 0 sets the value 2 and another core the value 4, beside the interrupt's 1; fetch_or lets
// all three be pending in the same word at once.
void onDmaDone(void*, int core) {
    plexo::iop::iopSpu2PendingFlags().fetch_or(core != 0 ? 4 : 2, std::memory_order_acq_rel);
}

void onOutput(void*, const int16_t* samples, uint32_t frames) {
    if (samples == nullptr || frames == 0) {
        return;
    }
    // A frame is two samples, so 1024 frames append 2048 values. The count is widened to size_t
    // before it is doubled, which keeps a large one from wrapping at 32 bits.
    std::vector<int16_t>& pending = plexo::iop::iopSpu2PendingOutput();
    pending.insert(pending.end(), samples, samples + 2 * size_t{frames});
}

void onLog(void*, int level, const char* text) {
    printQnspu2Log(level, text);
}

uint16_t readRegister(void*, uint32_t address, uint64_t cycle) {
    return qnspu2_read(address, cycle);
}

void writeRegister(void*, uint32_t address, uint16_t value, uint64_t cycle) {
    qnspu2_write(address, value, cycle);
}

// The engine takes length before address and cycle before direction, unlike this callback. Length
// and address have the same type, so swapping them would still compile.
void dmaStart(void*, int core, uint16_t* ram, uint32_t address, uint32_t length, uint8_t direction,
              uint64_t cycle) {
    qnspu2_dma(core, ram, length, address, cycle, direction);
}

uint32_t dmaAddress(void*, int core, uint32_t, uint32_t) {
    return qnspu2_dma_madr(core != 0 ? 1 : 0);
}

void advance(void*, uint64_t cycle) {
    qnspu2_advance(cycle);
}

uint64_t nextEvent(void*) {
    return spu2NextEvent();
}

// The engine is told the caller's cycle first, so the reset already runs at that time.
void reset(void*, uint64_t cycle) {
    qnspu2_raise_cycle(cycle);
    qnspu2_reset();
}

// Only runSlice is set, to the same value as in the engine's table; shutdown installs this so that
// the IOP no longer holds the forwarding functions.
IopSpu2Callbacks ownSpu2() {
    IopSpu2Callbacks callbacks{};
    callbacks.runSlice = runSlice;
    return callbacks;
}

} // namespace

Spu2HostCallbacks spu2HostCallbacks() {
    Spu2HostCallbacks callbacks{};
    callbacks.context = nullptr;
    callbacks.onInterrupt = onInterrupt;
    callbacks.onDmaDone = onDmaDone;
    callbacks.onOutput = onOutput;
    callbacks.onLog = onLog;
    callbacks.blockFrames = 1024;
    callbacks.dcFilter = 1;
    return callbacks;
}

IopSpu2Callbacks orvexIopSpu2Callbacks() {
    IopSpu2Callbacks callbacks{};
    callbacks.context = nullptr;
    callbacks.readRegister = readRegister;
    callbacks.writeRegister = writeRegister;
    callbacks.dmaStart = dmaStart;
    callbacks.dmaAddress = dmaAddress;
    callbacks.advance = advance;
    callbacks.nextEvent = nextEvent;
    callbacks.reset = reset;
    callbacks.runSlice = runSlice;
    return callbacks;
}

// Takes the earlier DMA end of the two cores, each being its last update plus the cycles left.
// With core 0 updated at 1000 and 200 left, and core 1 updated at 1100 and 50 left, the result is
// min(1200, 1150) = 1150. A countdown of zero or less counts as no transfer.
uint64_t spu2NextEvent() {
    if (!qnspu2_is_open()) {
        return noEvent;
    }
    uint64_t next = noEvent;
    for (int core = 0; core < 2; ++core) {
        const int32_t countdown = qnspu2_dma_countdown(core);
        if (countdown > 0) {
            next = std::min(next, qnspu2_dma_last_update(core) + static_cast<uint64_t>(countdown));
        }
    }
    return next;
}

// False means only that the engine was wanted and did not open. Choosing the toolkit returns true
// but leaves g_installed false, so a later shutdown has nothing to do.
bool installSpu2Engine(bool useOrvex) {
    if (!useOrvex) {
        log::put(log::blocks::spu2Out, "engine: toolkit\n");
        return true;
    }
    if (!qnspu2_open(spu2HostCallbacks())) {
        log::put(log::blocks::spu2Err, "Orvex SPU2 could not start: keeping the toolkit's SPU2\n");
        return false;
    }
    // Done only after the open succeeded, because these functions call straight into the engine.
    plexo::iop::iopSetSpu2Callbacks(orvexIopSpu2Callbacks());
    g_installed = true;
    log::put(log::blocks::spu2Out, "engine: Orvex SPU2 (qnspu2)\n");
    return true;
}

void shutdownSpu2Engine() {
    if (!g_installed) {
        return;
    }
    // The table is replaced before the close, so the IOP has no way left to call into a closed
    // engine.
    plexo::iop::iopSetSpu2Callbacks(ownSpu2());
    qnspu2_close();
    g_installed = false;
}

bool spu2OrvexInstalled() {
    return g_installed;
}

std::string spu2StatsLine(const Qnspu2Stats& stats) {
    std::ostringstream line;
    line << log::blocks::spu2Out.tag << "orvex frames=" << stats.framesDelivered
         << " irqs=" << stats.interrupts << " dma0=" << stats.dmaCompletions0
         << " dma1=" << stats.dmaCompletions1 << " voices_on=" << stats.voicesOn0 << "/"
         << stats.voicesOn1 << " peak=" << static_cast<uint16_t>(stats.peakLeft) << "/"
         << static_cast<uint16_t>(stats.peakRight);
    return line.str();
}

std::string spu2StatsText() {
    if (!g_installed) {
        return std::string(log::blocks::spu2Out.tag) + "toolkit";
    }
    Qnspu2Stats stats;
    qnspu2_stats(stats, 0);
    return spu2StatsLine(stats);
}

// Levels of 0 and below are dropped, 2 is an error and every other positive level a warning. A
// null text still prints the prefix.
void printQnspu2Log(int level, const char* text) {
    if (level <= 0) {
        return;
    }
    std::string line = level == 2 ? "error: " : "warning: ";
    line += text != nullptr ? text : "";
    line += "\n";
    log::put(log::blocks::qnspu2, line);
    log::flush(log::Stream::err);
}

} // namespace veskar2
