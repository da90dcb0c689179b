#pragma once

// The Orvex SPU2 engine as the host sees it: one process-wide, cycle-driven
// SPU2 (two cores, 2 MiB of sound RAM) behind plain functions. Every entry
// point first brings the engine's clock up to the IOP cycle it is given,
// then does its work, then hands the frames it produced to onOutput.
// Cycles are IOP cycles (36.864 MHz); one 48 kHz frame is 768 of them.

#include <cstdint>

struct Spu2HostCallbacks {
    void* context = nullptr;
    void (*onInterrupt)(void* context) = nullptr;
    void (*onDmaDone)(void* context, int core) = nullptr;
    // Interleaved left, right frames at 48 kHz.
    void (*onOutput)(void* context, const int16_t* samples, uint32_t frames) = nullptr;
    // Level 1 warnings, level 2 errors; at most 1023 characters.
    void (*onLog)(void* context, int level, const char* text) = nullptr;
    uint32_t blockFrames = 0;
    uint8_t dcFilter = 0;
};

struct Qnspu2Stats {
    uint64_t cycle = 0;
    uint64_t framesDelivered = 0;
    uint64_t framesDropped = 0;
    uint32_t interrupts = 0;
    uint32_t dmaCompletions0 = 0;
    uint32_t dmaCompletions1 = 0;
    uint32_t voicesOn0 = 0;
    uint32_t voicesOn1 = 0;
    uint32_t attr0 = 0;
    uint32_t attr1 = 0;
    int16_t peakLeft = 0;
    int16_t peakRight = 0;
};

bool qnspu2_open(const Spu2HostCallbacks& callbacks);
void qnspu2_close();
bool qnspu2_is_open();
void qnspu2_reset();
uint16_t qnspu2_read(uint32_t address, uint64_t cycle);
void qnspu2_write(uint32_t address, uint16_t value, uint64_t cycle);
// length in halfwords; direction 1 moves IOP memory into sound RAM. A null
// buffer uses the engine's own scratch area at memoryAddress.
void qnspu2_dma(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress, uint64_t cycle,
                uint8_t direction);
void qnspu2_dma_read(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress,
                     uint64_t cycle);
void qnspu2_dma_write(int core, uint16_t* buffer, uint32_t length, uint32_t memoryAddress,
                      uint64_t cycle);
void qnspu2_advance(uint64_t cycle);
// Raises the engine cycle without running the clock (the IOP reset uses it
// before qnspu2_reset).
void qnspu2_raise_cycle(uint64_t cycle);
Qnspu2Stats qnspu2_stats(Qnspu2Stats& out, int resetPeak);

// The host's DMA bookkeeping, per core: the transfer address (MADR), the
// DMA interrupt countdown in IOP cycles and the cycle it was last updated.
uint32_t qnspu2_dma_madr(int core);
int32_t qnspu2_dma_countdown(int core);
uint64_t qnspu2_dma_last_update(int core);
