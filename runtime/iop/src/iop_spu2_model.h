#pragma once

// The IOP's own compact SPU2: two cores of 24 PS-ADPCM voices with pitch,
// ADSR envelopes and volumes, a dry mix per core with the external-input and
// core-to-core paths, auto-DMA input, register and DMA transfers and the
// interrupt on an address match. It has no reverb. The IOP memory drives it
// sample by sample while no outside SPU2 engine is switched in.

#include <cstdint>
#include <vector>

namespace plexo::iop::detail {

// One 16-byte PS-ADPCM block into 28 samples. history[0] is the newest
// decoded sample, history[1] the one before; both carry on to the next block.
void decodeAdpcmBlock(const uint8_t* block, int32_t history[2], int16_t* samples);

class IopSpu2Model {
public:
    IopSpu2Model(uint8_t* ram, uint32_t ramSize);

    void reset();
    uint16_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint16_t value);
    // Completion flag in the low byte; direction 1 from IOP RAM to the SPU2.
    uint32_t dma(int core, uint32_t transferAddress, uint32_t bytes, int direction);
    void stopAutoDma(int core);
    // Appends `samples` stereo frames; callers ask for at most 256 - the
    // sample counter, so an auto-DMA refill falls on the first frame.
    void mix(uint32_t samples, std::vector<int16_t>& output);
    uint32_t currentTransferAddress(int core) const;
    // Bit 0 interrupt raised, bit 1 / bit 2 core 0 / core 1 DMA finished.
    uint32_t takeEvents();
    // True when mixing any number of frames raises no event: none is
    // pending, no auto-DMA runs and no armed interrupt address can be met by
    // a playing voice. Then frames mixed in one call or in many leave the
    // same state behind.
    bool mixRaisesNothing() const;

    const uint16_t* soundMemory() const { return sound_.data(); }

private:
    struct Voice {
        uint16_t volL = 0, volR = 0;
        int32_t effL = 0, effR = 0;
        uint16_t pitch = 0;
        uint16_t adsr1 = 0, adsr2 = 0;
        int32_t level = 0;
        uint32_t stepCounter = 0;
        uint8_t phase = 0;
        uint32_t ssa = 0, lsax = 0, nax = 0, block = 0;
        uint8_t loopSet = 0;
        uint8_t naxWritten = 0;
        uint8_t flags = 0;
        uint32_t pitchCounter = 0;
        uint32_t index = 0;
        int16_t decoded[28] = {};
        int32_t history[2] = {0, 0};
        int32_t previous = 0, current = 0;
    };
    struct Core {
        Voice voices[24];
        uint16_t raw[512] = {};
        uint32_t irqa = 0, tsa = 0, endx = 0;
        uint16_t attr = 0, admas = 0, statx = 0;
        uint8_t autoActive = 0;
        uint32_t autoSource = 0;
        uint32_t autoRemaining = 0;
        int16_t inputL[256] = {};
        int16_t inputR[256] = {};
        uint32_t autoHalf = 0;
    };

    void keyOnVoices(Core& core, int first, uint16_t bits);
    void keyOffVoices(Core& core, int first, uint16_t bits);
    void checkIrq(int core, uint32_t address, uint32_t count);
    void checkIrqBoth(uint32_t address, uint32_t count);
    void fetchBlock(int core, int voice);
    void stepEnvelope(Voice& v);
    void refillAutoDma(int core);
    uint16_t common(uint32_t offset) const { return common_[(offset - 0x760) / 2]; }

    uint8_t* ram_;
    uint32_t ramSize_;
    std::vector<uint16_t> sound_;
    Core cores_[2];
    uint16_t common_[80] = {};
    uint16_t irqInfo_ = 0;
    uint32_t sampleCounter_ = 0;
    uint32_t events_ = 0;
};

} // namespace plexo::iop::detail
