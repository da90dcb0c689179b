#pragma once

// The Orvex SPU2 engine (qnspu2) and the IOP's switch to it, as the program
// shell uses them. Until they are built, starting the engine fails (said
// once), so every run keeps the IOP's own SPU2 model.

#include <cstdint>

namespace veskar2 {

struct Spu2HostCallbacks {
    uint64_t context;
    void (*interrupt)(uint64_t context);
    void (*dmaDone)(uint64_t context, int flag);
    void (*output)(uint64_t context, const int16_t* samples, uint32_t frames);
    void (*log)(uint64_t context, int level, const char* text);
    uint32_t blockFrames;
    uint8_t flag;
};

struct Qnspu2Stats {
    uint64_t frames = 0;
    uint32_t interrupts = 0;
    uint32_t dmaBlocks0 = 0;
    uint32_t dmaBlocks1 = 0;
    uint32_t voicesOn0 = 0;
    uint32_t voicesOn1 = 0;
    uint16_t peak0 = 0;
    uint16_t peak1 = 0;
};

bool qnspu2_open(const Spu2HostCallbacks& callbacks);
void qnspu2_close();
Qnspu2Stats qnspu2_stats(Qnspu2Stats& out, bool resetPeaks);

// The engine's operations behind the IOP's callbacks.
uint16_t qnspu2_read(uint32_t address, uint64_t cycle);
void qnspu2_write(uint32_t address, uint16_t value, uint64_t cycle);
void qnspu2_dma_write(int core, uint32_t buffer, uint32_t size0, uint32_t size1, uint64_t cycle);
void qnspu2_dma_read(int core, uint32_t buffer, uint32_t size0, uint32_t size1, uint64_t cycle);
uint32_t qnspu2_dma_word(int core);
void qnspu2_run(uint64_t cycle);
uint64_t qnspu2_next_event();
void qnspu2_advance(uint64_t cycle);

struct IopSpu2Callbacks {
    uint64_t context;
    uint16_t (*readRegister)(uint64_t context, uint32_t address, uint64_t cycle);
    void (*writeRegister)(uint64_t context, uint32_t address, uint16_t value, uint64_t cycle);
    void (*dmaBlock)(uint64_t context, int core, uint32_t buffer, uint32_t size0, uint32_t size1,
                     int intoSpu2, uint64_t cycle);
    uint32_t (*dmaWord)(uint64_t context, int core1);
    void (*run)(uint64_t context, uint64_t cycle);
    uint64_t (*nextEvent)(uint64_t context);
    void (*advance)(uint64_t context, uint64_t cycle);
    uint32_t word;
};

// A record whose callbacks are all null puts the IOP's own SPU2 back.
void iopSetSpu2Callbacks(const IopSpu2Callbacks& callbacks);

// The IOP's pending SPU2 events: 1 interrupt, 2 and 4 the two DMA completions.
void iopRaiseSpu2Pending(uint32_t bits);

// Appends stereo frames to the IOP host adapter's audio output.
void iopAudioOutput(const int16_t* samples, uint32_t frames);

} // namespace veskar2
