#include "veskar2/spu2_engine.h"

#include <iostream>
#include <sstream>

namespace veskar2 {

namespace {

// Written on the main thread before the game thread starts and after it ends.
bool g_installed = false;

void onInterrupt(uint64_t) {
    iopRaiseSpu2Pending(1);
}

void onDmaDone(uint64_t, int flag) {
    iopRaiseSpu2Pending(flag != 0 ? 4 : 2);
}

void onOutput(uint64_t, const int16_t* samples, uint32_t frames) {
    if (samples == nullptr || frames == 0) {
        return;
    }
    iopAudioOutput(samples, frames);
}

void onLog(uint64_t, int level, const char* text) {
    printQnspu2Log(level, text);
}

uint16_t readRegister(uint64_t, uint32_t address, uint64_t cycle) {
    return qnspu2_read(address, cycle);
}

void writeRegister(uint64_t, uint32_t address, uint16_t value, uint64_t cycle) {
    qnspu2_write(address, value, cycle);
}

void dmaBlock(uint64_t, int core, uint32_t buffer, uint32_t size0, uint32_t size1, int intoSpu2,
              uint64_t cycle) {
    if (intoSpu2 != 0) {
        qnspu2_dma_write(core, buffer, size0, size1, cycle);
    } else {
        qnspu2_dma_read(core, buffer, size0, size1, cycle);
    }
}

uint32_t dmaWord(uint64_t, int core1) {
    return qnspu2_dma_word(core1 != 0 ? 1 : 0);
}

void run(uint64_t, uint64_t cycle) {
    qnspu2_run(cycle);
}

uint64_t nextEvent(uint64_t) {
    return qnspu2_next_event();
}

void advance(uint64_t, uint64_t cycle) {
    qnspu2_advance(cycle);
}

IopSpu2Callbacks ownSpu2() {
    IopSpu2Callbacks callbacks{};
    callbacks.word = 0x6000;
    return callbacks;
}

} // namespace

Spu2HostCallbacks spu2HostCallbacks() {
    Spu2HostCallbacks callbacks{};
    callbacks.context = 0;
    callbacks.interrupt = onInterrupt;
    callbacks.dmaDone = onDmaDone;
    callbacks.output = onOutput;
    callbacks.log = onLog;
    callbacks.blockFrames = 1024;
    callbacks.flag = 1;
    return callbacks;
}

IopSpu2Callbacks orvexIopSpu2Callbacks() {
    IopSpu2Callbacks callbacks{};
    callbacks.context = 0;
    callbacks.readRegister = readRegister;
    callbacks.writeRegister = writeRegister;
    callbacks.dmaBlock = dmaBlock;
    callbacks.dmaWord = dmaWord;
    callbacks.run = run;
    callbacks.nextEvent = nextEvent;
    callbacks.advance = advance;
    callbacks.word = 0x6000;
    return callbacks;
}

bool installSpu2Engine(bool useOrvex) {
    if (!useOrvex) {
        std::cout << "[spu2] engine: toolkit\n";
        return true;
    }
    if (!qnspu2_open(spu2HostCallbacks())) {
        std::cerr << "[spu2] Orvex SPU2 could not start: keeping the toolkit's SPU2\n";
        return false;
    }
    iopSetSpu2Callbacks(orvexIopSpu2Callbacks());
    g_installed = true;
    std::cout << "[spu2] engine: Orvex SPU2 (qnspu2)\n";
    return true;
}

void shutdownSpu2Engine() {
    if (!g_installed) {
        return;
    }
    iopSetSpu2Callbacks(ownSpu2());
    qnspu2_close();
    g_installed = false;
}

bool spu2OrvexInstalled() {
    return g_installed;
}

std::string spu2StatsLine(const Qnspu2Stats& stats) {
    std::ostringstream line;
    line << "[spu2] orvex frames=" << stats.frames << " irqs=" << stats.interrupts
         << " dma0=" << stats.dmaBlocks0 << " dma1=" << stats.dmaBlocks1
         << " voices_on=" << stats.voicesOn0 << "/" << stats.voicesOn1 << " peak=" << stats.peak0
         << "/" << stats.peak1;
    return line.str();
}

std::string spu2StatsText() {
    if (!g_installed) {
        return "[spu2] toolkit";
    }
    Qnspu2Stats stats;
    qnspu2_stats(stats, false);
    return spu2StatsLine(stats);
}

void printQnspu2Log(int level, const char* text) {
    if (level == 0) {
        return;
    }
    std::string line = "[qnspu2] ";
    line += level == 2 ? "error: " : "warning: ";
    line += text != nullptr ? text : "";
    line += "\n";
    std::cerr << line << std::flush;
}

} // namespace veskar2
