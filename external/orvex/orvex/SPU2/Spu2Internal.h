#pragma once

// The engine's state and the functions its parts share. All of it is
// process-wide and unsynchronised: the host calls in from one thread.

#include "orvex/SPU2/qnspu2.h"

#include <cstddef>
#include <cstdint>

namespace OrvexSpu2 {

inline constexpr uint32_t SoundRamWords = 0x100000;
inline constexpr uint32_t AddressMask = 0xFFFFF;
inline constexpr uint32_t CyclesPerSample = 768;
inline constexpr uint32_t ScratchBytes = 8u << 20;

struct VolumeSlide {
    uint16_t reg = 0;
    uint32_t counter = 0;
    int32_t level = 0;
};

struct EnvelopePhase {
    uint8_t decreasing = 0;
    uint8_t exponential = 0;
    uint8_t shift = 0;
    int8_t step = 0;
    int32_t target = 0;
    // From shift and step, kept by RebuildPhases for the per-sample step.
    uint32_t increment = 0;
    int32_t shiftedStep = 0;
};

struct Envelope {
    uint16_t adsr1 = 0;
    uint16_t adsr2 = 0;
    EnvelopePhase phases[5];
    uint32_t counter = 0;
    int32_t level = 0;
    uint8_t phase = 0;
};

// The decode cache: one entry per 16-byte block of sound RAM.
struct AdpcmCache {
    struct Entry {
        uint8_t valid = 0;
        int16_t samples[28] = {};
        int32_t pred1 = 0;
        int32_t pred2 = 0;
    };
    Entry entries[SoundRamWords / 8];
    uint64_t hits = 0;
    uint64_t decodes = 0;
};

struct Voice {
    VolumeSlide volL, volR;
    Envelope env;
    uint16_t pitch = 0;
    uint32_t loopStart = 0, start = 0, next = 0;
    int32_t pred1 = 0, pred2 = 0;
    uint8_t pitchMod = 0, noise = 0, loopWritten = 0, blockFlags = 0;
    uint32_t pitchCounter = 0;
    int32_t outX = 0;
    const AdpcmCache::Entry* block = nullptr;
    int32_t queue[32] = {};
    uint32_t queueWrite = 0, queueRead = 0;
    int32_t gateDryL = -1, gateDryR = -1, gateWetL = -1, gateWetR = -1;
};

// A DMA buffer: the host's memory, or the engine's scratch area from a byte
// offset on (every scratch access wraps inside the area).
struct DmaBuffer {
    uint16_t* host = nullptr;
    bool scratch = false;
    uint32_t scratchOffset = 0;
    bool present() const { return host != nullptr || scratch; }
};

struct Core {
    uint32_t index = 0;
    Voice voices[24];
    int32_t dryInpL = -1, dryInpR = -1, drySndL = -1, drySndR = -1, dryExtL = 0, dryExtR = 0;
    int32_t wetInpL = -1, wetInpR = -1, wetSndL = -1, wetSndR = -1, wetExtL = 0, wetExtR = 0;
    VolumeSlide masterL, masterR;
    int32_t inputVolL = 0, inputVolR = 0, extVolL = 0, extVolR = 0, effectVolL = 0, effectVolR = 0;
    uint32_t irqa = 0, tsa = 0, activeAddress = 0;
    uint8_t irqEnable = 0, effectsEnable = 0, mute = 0, autoDmaInProgress = 0;
    uint8_t dmaBits = 0, noiseClock = 0;
    uint32_t noiseCounter = 0;
    int32_t noiseValue = 0;
    uint16_t admas = 0;
    // DMA
    DmaBuffer dmaBuffer;
    DmaBuffer readBuffer;
    uint32_t readProgress = 0;
    uint32_t remaining = 0;
    uint8_t transferIsWrite = 0;
    int32_t dmaCountdown = 0;
    uint64_t lastUpdate = 0;
    uint32_t madr = 0, bcr = 0, chcr = 0, tadr = 0;
    // auto-DMA input
    uint32_t dataLeft = 0, dataTransferred = 0, progress = 0, inputWriteHalf = 0x100;
    uint32_t autoLength = 0;
    // reverb
    uint32_t esa = 0, eea = 0;
    uint32_t dAPF1 = 0, dAPF2 = 0, mLSAME = 0, mRSAME = 0, mLCOMB1 = 0, mRCOMB1 = 0, mLCOMB2 = 0,
             mRCOMB2 = 0, dLSAME = 0, dRSAME = 0, mLDIFF = 0, mRDIFF = 0, mLCOMB3 = 0, mRCOMB3 = 0,
             mLCOMB4 = 0, mRCOMB4 = 0, dLDIFF = 0, dRDIFF = 0, mLAPF1 = 0, mRAPF1 = 0, mLAPF2 = 0,
             mRAPF2 = 0;
    int16_t vIIR = 0, vCOMB1 = 0, vCOMB2 = 0, vCOMB3 = 0, vCOMB4 = 0, vWALL = 0, vAPF1 = 0,
            vAPF2 = 0, vLIN = 0, vRIN = 0;
    alignas(32) int16_t reverbIn[2][128] = {};
    alignas(32) int16_t reverbOut[2][128] = {};
    uint32_t historyPosition = 0;
    // register copies
    uint32_t pmon = 0, non = 0, vmixl = 0, vmixr = 0, vmixel = 0, vmixer = 0, endx = 0;
    uint16_t mmix = 0, statx = 0, attr = 0;
    uint8_t attrBit0 = 0, dmaMode = 0;
    uint32_t keyOnLatch = 0, keyOffLatch = 0;
    uint16_t ps1TransferControl = 0;
};

struct Engine {
    Core cores[2];
    alignas(32) int16_t soundRam[SoundRamWords];
    uint16_t plain[0x8000];
    AdpcmCache cache;
    uint16_t spdifOut = 0, irqInfo = 0, spdifMode = 0, spdifMedia = 0, word7C4 = 0, word7CA = 0,
             word7CC = 0;
    uint32_t playMode = 0;
    uint16_t samplePosition = 0;
    uint8_t ps1Mode = 0;
    uint64_t tickClock = 0;
    uint32_t tickCounter = 0;
    uint8_t queuedIrq[2] = {0, 0};
};

extern Engine* const EngineState;
inline Engine& engine() {
    return *EngineState;
}

// Host adapter
void OutputFrame(int32_t left, int32_t right);
void FlushOutput();
void DeliverIrq();
void DmaDoneToHost(int core);
void Log(int level, const char* format, ...);
uint64_t EngineCycle();

// Registers
void InitRegTable();
uint16_t ReadRegister(uint32_t offset);
void WriteRegister(uint32_t offset, uint16_t value);
uint16_t ReadRegPS1(uint32_t address);
void WriteRegPS1(uint32_t address, uint16_t value);
void CoreInit(int core);
void RebuildPhases(Envelope& env);
void VolumeSlideWrite(VolumeSlide& slide, uint16_t value);

// Voices and mix
extern const int16_t GaussianTable[512];
extern const int16_t GaussianRows[256][4];
void DecodeAdpcmBlock(const int16_t* block, int32_t& pred1, int32_t& pred2, int16_t* samples);
void Mix();
void KeyOn(int core, uint32_t mask);
void KeyOff(Voice& voice);
void StopVoice(Voice& voice);
bool EnvelopeStep(Envelope& env);
void VolumeSlideStep(VolumeSlide& slide);
void InvalidateBlock(uint32_t address);
void InvalidateAll();
void WriteSoundRam(uint32_t address, int16_t value);

// Clock, DMA, interrupts, reverb
void TimeUpdate(uint64_t cycle);
void DoDmaRead(int core, uint16_t* buffer, uint32_t size);
void DoDmaWrite(int core, uint16_t* buffer, uint32_t size);
void AutoDmaReadBuffer(int core);
void ReadInput(int core, int32_t& left, int32_t& right);
void ReadInputHiFi(int core, int32_t& left, int32_t& right);
void DoReverb(int core, int32_t wetL, int32_t wetR, int32_t& left, int32_t& right);
void RaiseIrq(int core);
void QueueIrq(int core);
void DmaCompleteCore0();
void DmaCompleteCore1();
void ResetReverbHistory(Core& core);
int16_t* ScratchPointer();

// The mix step and the reverb's filters as the engine reaches them; the
// reset selects them (one implementation of each exists).
extern void (*MixStep)();
extern int16_t (*DownsampleFilter)(const int16_t* history, uint32_t start);
extern void (*UpsampleFilter)(const int16_t* left, const int16_t* right, uint32_t start,
                              int16_t& outL, int16_t& outR);
void SelectImplementations();

// The reverb's resampling filters: 39 taps over the history entries that
// start at `start` (the window of 48 entries from there is contiguous).
int16_t ReverbDownsample(const int16_t* history, uint32_t start);
void ReverbUpsample(const int16_t* left, const int16_t* right, uint32_t start, int16_t& outL,
                    int16_t& outR);
int16_t ReverbFilterScalar(const int16_t* history, uint32_t start, const int16_t* taps48);
extern const int16_t DownsampleTaps[48];
extern const int16_t UpsampleTaps[48];

} // namespace OrvexSpu2
