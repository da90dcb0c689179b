/*
 * Connects the 16-bit register windows to the Engine fields that the mixer reads. Two parallel
 * tables, indexed by half the byte offset, give each register its storage and its write handler: a
 * read follows the pointer, while a write runs a handler that may also update derived state such
 * as gates, envelope phases or the play mode. InitRegTable fills the tables on first use. The PS1
 * window bypasses them with switches over core 0, converting addresses and borrowing some of the
 * same handlers, and CoreInit sets reset values directly.
 */
#include "Spu2Internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace OrvexSpu2 {
namespace {

using WriteHandler = void (*)(uint32_t offset, uint16_t value);

// These pointers lead into the Engine and are set up once, so the Engine must stay where it is.
// Reads through them see live values, such as a level that the mixer has just moved.
uint16_t* regTable[1024];
WriteHandler RegisterWriteTable[1024];
bool tablesBuilt = false;

// Relies on little-endian order, where the lower half of a 32-bit word comes first in memory.
uint16_t* low(uint32_t& word) {
    return reinterpret_cast<uint16_t*>(&word);
}
uint16_t* high(uint32_t& word) {
    return reinterpret_cast<uint16_t*>(&word) + 1;
}
uint16_t* low(int32_t& word) {
    return reinterpret_cast<uint16_t*>(&word);
}
// Backing store for offsets that have no field of their own. The mask keeps the index below 4096.
uint16_t* plainWord(uint32_t offset) {
    return &engine().plain[(offset & 0x1FFF) / 2];
}

// Where an offset of the SPU2 window lives: a core's volume block, the
// common block, or a core's own range.
int volumeBlockCore(uint32_t offset) {
    if (offset >= 0x760 && offset < 0x788)
        return 0;
    if (offset >= 0x788 && offset < 0x7B0)
        return 1;
    return -1;
}

// Bit 2 of spdifOut wins over bit 8, and bit 8 over bit 5. Mix tests two of the results: 8 takes
// the final output from core 1's input buffer, and 4 keeps core 0's output out of core 1. For
// example, spdifOut 0x100 with spdifMode 0 gives 4.
void recomputePlayMode() {
    Engine& e = engine();
    if (e.spdifOut & 4)
        e.playMode = 8;
    else if (e.spdifOut & 0x100)
        e.playMode = (e.spdifMode & 2) ? 2 : 4;
    else
        e.playMode = (e.spdifOut & 0x20) ? 1 : 0;
}

// Default handler, for registers whose value is used just as stored. Handlers with a side effect
// can call it first.
void plainStore(uint32_t offset, uint16_t value) {
    *regTable[(offset >> 1) & 0x3FF] = value;
}

// For registers that can be read but not set here: the current voice volumes and the lower half of
// eea.
void ignoreWrite(uint32_t, uint16_t) {}

// Bit 10 selects the core, since core 1's range starts at 0x400. This does not work for the core
// volume blocks from 0x760, where the bit is set for both cores; those use volumeBlockCore.
Core& coreOf(uint32_t offset) {
    return engine().cores[(offset >> 10) & 1];
}

// Voices are 16 bytes apart, so offset 0x25 >> 4 is voice 2. The remainder keeps the index within
// the 24 voices.
Voice& voiceOf(uint32_t offset) {
    return coreOf(offset).voices[((offset & 0x3FF) >> 4) % 24];
}

void writeVolL(uint32_t offset, uint16_t value) {
    VolumeSlideWrite(voiceOf(offset).volL, value);
}
void writeVolR(uint32_t offset, uint16_t value) {
    VolumeSlideWrite(voiceOf(offset).volR, value);
}
void writeAdsr1(uint32_t offset, uint16_t value) {
    Voice& v = voiceOf(offset);
    v.env.adsr1 = value;
    RebuildPhases(v.env);
}
void writeAdsr2(uint32_t offset, uint16_t value) {
    Voice& v = voiceOf(offset);
    v.env.adsr2 = value;
    RebuildPhases(v.env);
}
void writeEnvx(uint32_t offset, uint16_t value) {
    // Assigns the whole 32-bit level, which clears its upper half; a store through the table
    // pointer would leave that half as it was. The phase is not touched.
    voiceOf(offset).env.level = value;
}

// Per-voice bit masks: voices 0-15 in the lower half, 16-23 in the upper.
void maskWrite(uint32_t offset, uint16_t value, uint32_t& reg, bool& changed, int& first,
               uint32_t& bits) {
    // Bit 1 of the offset marks the upper half. Writing 3 there gives first = 16, so bits 0 and 1
    // stand for voices 16 and 17. Callers stop at voice 23, though the register keeps all 16
    // written bits.
    const bool upper = (offset & 2) != 0;
    const uint32_t old = reg;
    if (upper)
        reg = (reg & 0xFFFF) | uint32_t{value} << 16;
    else
        reg = (reg & 0xFFFF0000u) | value;
    changed = reg != old;
    first = upper ? 16 : 0;
    bits = value;
}

void writePmon(uint32_t offset, uint16_t value) {
    Core& c = coreOf(offset);
    bool changed;
    int first;
    uint32_t bits;
    maskWrite(offset, value, c.pmon, changed, first, bits);
    for (int i = 0; i < 16 && first + i < 24; ++i)
        if (first + i != 0)
            c.voices[first + i].pitchMod = (bits >> i) & 1;
}
void writeNon(uint32_t offset, uint16_t value) {
    Core& c = coreOf(offset);
    bool changed;
    int first;
    uint32_t bits;
    maskWrite(offset, value, c.non, changed, first, bits);
    for (int i = 0; i < 16 && first + i < 24; ++i)
        c.voices[first + i].noise = (bits >> i) & 1;
}

// Gate picks one of the four mask registers and the matching gate in each voice: 0 dry left, 1 wet
// left, 2 dry right, 3 wet right.
template <int Gate> void writeVmix(uint32_t offset, uint16_t value) {
    Core& c = coreOf(offset);
    uint32_t* reg = Gate == 0 ? &c.vmixl : Gate == 1 ? &c.vmixel : Gate == 2 ? &c.vmixr : &c.vmixer;
    bool changed;
    int first;
    uint32_t bits;
    maskWrite(offset, value, *reg, changed, first, bits);
    // Leaving early relies on the gates agreeing with the register already. Code that sets one
    // directly must set the other, as CoreInit does with 0xFFFFFF and -1.
    if (!changed)
        return;
    for (int i = 0; i < 16 && first + i < 24; ++i) {
        Voice& v = c.voices[first + i];
        int32_t& gate = Gate == 0   ? v.gateDryL
                        : Gate == 1 ? v.gateWetL
                        : Gate == 2 ? v.gateDryR
                                    : v.gateWetR;
        // All ones or zero, because voiceStep ANDs it with the sample.
        gate = ((bits >> i) & 1) ? -1 : 0;
    }
}

void writeMmix(uint32_t offset, uint16_t value) {
    Core& c = coreOf(offset);
    c.mmix = value;
    auto gate = [&](int bit) { return ((value >> bit) & 1) ? -1 : 0; };
    c.drySndL = gate(11);
    c.drySndR = gate(10);
    c.wetSndL = gate(9);
    c.wetSndR = gate(8);
    c.dryInpL = gate(7);
    c.dryInpR = gate(6);
    c.wetInpL = gate(5);
    c.wetInpR = gate(4);
    // Core 0 has no external input: Mix passes it zeros, and bits 3 to 0 do not open its gates.
    // They stay readable in mmix.
    if (c.index == 0) {
        c.dryExtL = c.dryExtR = c.wetExtL = c.wetExtR = 0;
    } else {
        c.dryExtL = gate(3);
        c.dryExtR = gate(2);
        c.wetExtL = gate(1);
        c.wetExtR = gate(0);
    }
}

void writeAttr(uint32_t offset, uint16_t value) {
    Engine& e = engine();
    Core& c = coreOf(offset);
    // The old values are needed below, where only a change of the interrupt enable or of the DMA
    // mode has an effect.
    const uint8_t oldIrq = c.irqEnable;
    const uint8_t oldMode = c.dmaMode;
    c.attrBit0 = value & 1;
    c.dmaBits = (value >> 1) & 7;
    c.dmaMode = (value >> 4) & 3;
    c.irqEnable = (value >> 6) & 1;
    c.effectsEnable = (value >> 7) & 1;
    c.noiseClock = (value >> 8) & 0x3F;
    c.mute = 0;
    c.attr = value;
    // Mode 0 clears bit 0x80 of statx unless 0x400 is set, and going from 0 to another mode sets
    // it. A change between two nonzero modes leaves it alone.
    if (c.dmaMode == 0 && !(c.statx & 0x400))
        c.statx &= ~0x80;
    else if (oldMode == 0 && c.dmaMode != 0)
        c.statx |= 0x80;
    // Any write to this register restarts the active address from tsa.
    c.activeAddress = c.tsa;
    if (oldIrq != c.irqEnable) {
        // Switching the interrupt off also clears the core's bit in irqInfo, 4 for core 0 and 8
        // for core 1. While that bit is set, dataPortWrite delivers no further interrupt for the
        // core.
        if (!c.irqEnable)
            e.irqInfo &= static_cast<uint16_t>(~(4u << c.index));
        else if (c.irqa & 0xFFF00000u)
            Log(1, "SPU2: Core %d IRQA Outside of SPU2 memory, Addr %x", c.index, c.irqa);
    }
}

void dataPortWrite(Core& c, uint16_t value) {
    Engine& e = engine();
    c.activeAddress = c.tsa;
    // A write through either core's port can hit the interrupt address of both, so both are
    // checked, and before the word is stored.
    for (int k = 0; k < 2; ++k) {
        Core& other = e.cores[k];
        if (other.irqEnable && other.irqa == c.activeAddress && !(e.irqInfo & (4u << k))) {
            e.irqInfo |= static_cast<uint16_t>(4u << k);
            DeliverIrq();
        }
    }
    const uint32_t a = c.activeAddress & AddressMask;
    // A cached decode of this block would be stale after the store. Below 0x2800 fetchBlock keeps
    // nothing, so there is nothing to drop.
    if (a >= 0x2800)
        InvalidateBlock(a);
    e.soundRam[a] = static_cast<int16_t>(value);
    // Moves on by one word and wraps at the end, so repeated writes to the port fill consecutive
    // words.
    c.tsa = c.activeAddress = (c.activeAddress + 1) & AddressMask;
}

void writeDataPort(uint32_t offset, uint16_t value) {
    dataPortWrite(coreOf(offset), value);
}

void writeAdmas(uint32_t offset, uint16_t value) {
    Engine& e = engine();
    Core& c = coreOf(offset);
    // This value is a mode switch, not a setting: it returns before admas is stored. Core 1 loses
    // its effects, its reverb range moves to 0x7FFF8 to 0x7FFFF, and its voices are silenced with
    // pitch 0.
    if (value == 0x7FFF) {
        e.ps1Mode = 1;
        Core& c1 = e.cores[1];
        c1.effectsEnable = 0;
        c1.esa = 0x7FFF8;
        c1.eea = 0x7FFFF;
        for (Voice& v : c1.voices) {
            v.volL = VolumeSlide{};
            v.volR = VolumeSlide{};
            v.env.level = 0;
            v.env.phase = 0;
            v.pitch = 0;
            v.start = v.loopStart = v.next = 0x6FFFF;
            v.pitchMod = 0;
        }
        return;
    }
    c.admas = value;
    // Clearing both low bits ends a running automatic transfer. The two 0x200-word halves of the
    // core's buffer are zeroed, from 0x2000 for core 0 and 0x2400 for core 1. Both end below
    // 0x2800, so no cached block is affected.
    if (!(value & 3) && c.autoDmaInProgress) {
        c.autoDmaInProgress = 0;
        c.dataLeft = c.dataTransferred = 0;
        c.dmaCountdown = 0;
        std::memset(e.soundRam + 0x2000 + 0x400 * c.index, 0, 0x200 * sizeof(int16_t));
        std::memset(e.soundRam + 0x2200 + 0x400 * c.index, 0, 0x200 * sizeof(int16_t));
    }
}

// Voice address registers: the high half holds bits 16-19, the low half is
// block-aligned.
uint32_t addressHalf(uint32_t address, uint32_t field, uint16_t value) {
    // Each write replaces one half and keeps the other. With 0x12340 stored, a high write of 5
    // gives 0x52340, while a low write of 0x1237 gives 0x11230.
    if ((field & 2) == 0)
        return (uint32_t{value} & 0xF) << 16 | (address & 0xFFF8);
    return (address & 0xF0000) | (value & 0xFFF8);
}

void writeVoiceAddress(uint32_t offset, uint16_t value) {
    Core& c = coreOf(offset);
    // Each voice has 12 bytes from 0x1C0: start, loop start, next, each with its high half first.
    // Offset 0x1D2 gives r = 18, so voice 1 and field 6, the low half of its loop start.
    const uint32_t r = (offset & 0x3FF) - 0x1C0;
    Voice& v = c.voices[r / 12];
    const uint32_t field = r % 12;
    if (field < 4) {
        v.start = addressHalf(v.start, field, value);
    } else if (field < 8) {
        v.loopStart = addressHalf(v.loopStart, field, value);
        // From now until the next KeyOn the loop flag in a block header no longer replaces this
        // address.
        v.loopWritten = 1;
    } else {
        // Word 0 of a block is its header, so the position is set to word 1, as KeyOn does.
        v.next = addressHalf(v.next, field, value) | 1;
    }
}

void writeEndx(uint32_t offset, uint16_t) {
    Core& c = coreOf(offset);
    // The written value does not matter: a write clears its own half of the bits and leaves the
    // other.
    c.endx &= (offset & 2) ? 0x0000FFFFu : 0xFFFF0000u;
}

template <int Which> void writeCoreVolume(uint32_t offset, uint16_t value) {
    // The index must not be -1, so this handler may only be installed for offsets inside the two
    // volume blocks.
    Core& c = engine().cores[volumeBlockCore(offset & 0x7FF)];
    // Sign-extended into the 32-bit field. A plain store would change only the lower half and lose
    // the sign, so 0x8000 would not become -32768.
    const int32_t v = static_cast<int16_t>(value);
    const bool right = (offset & 2) != 0;
    switch (Which) {
    case 0:
        VolumeSlideWrite(right ? c.masterR : c.masterL, value);
        break;
    case 1:
        (right ? c.effectVolR : c.effectVolL) = v;
        break;
    case 2:
        (right ? c.extVolR : c.extVolL) = v;
        break;
    default:
        (right ? c.inputVolR : c.inputVolL) = v;
        break;
    }
}

// The store comes first because recomputePlayMode reads the stored fields.
void writeCommonPlayMode(uint32_t offset, uint16_t value) {
    plainStore(offset, value);
    recomputePlayMode();
}

void buildTables() {
    Engine& e = engine();
    // Every slot first gets plain storage, so no lookup meets a null pointer. The calls to set
    // below then replace the slots that have a field, and for a slot set twice the last call
    // counts.
    for (uint32_t i = 0; i < 1024; ++i) {
        regTable[i] = plainWord(i * 2);
        RegisterWriteTable[i] = plainStore;
    }
    auto set = [](uint32_t offset, uint16_t* pointer, WriteHandler handler = plainStore) {
        regTable[offset >> 1] = pointer;
        RegisterWriteTable[offset >> 1] = handler;
    };
    for (int ci = 0; ci < 2; ++ci) {
        Core& c = e.cores[ci];
        const uint32_t base = 0x400 * ci;
        for (int vi = 0; vi < 24; ++vi) {
            Voice& v = c.voices[vi];
            const uint32_t vb = base + 0x10 * vi;
            set(vb + 0x0, &v.volL.reg, writeVolL);
            set(vb + 0x2, &v.volR.reg, writeVolR);
            set(vb + 0x4, &v.pitch);
            set(vb + 0x6, &v.env.adsr1, writeAdsr1);
            set(vb + 0x8, &v.env.adsr2, writeAdsr2);
            set(vb + 0xA, low(v.env.level), writeEnvx);
            set(vb + 0xC, low(v.volL.level), ignoreWrite);
            set(vb + 0xE, low(v.volR.level), ignoreWrite);
            // 24 voices of 12 bytes fill 0x1C0 to 0x2DF, right up to esa at 0x2E0.
            const uint32_t ab = base + 0x1C0 + 0xC * vi;
            set(ab + 0x0, high(v.start), writeVoiceAddress);
            set(ab + 0x2, low(v.start), writeVoiceAddress);
            set(ab + 0x4, high(v.loopStart), writeVoiceAddress);
            set(ab + 0x6, low(v.loopStart), writeVoiceAddress);
            set(ab + 0x8, high(v.next), writeVoiceAddress);
            set(ab + 0xA, low(v.next), writeVoiceAddress);
        }
        set(base + 0x180, low(c.pmon), writePmon);
        set(base + 0x182, high(c.pmon), writePmon);
        set(base + 0x184, low(c.non), writeNon);
        set(base + 0x186, high(c.non), writeNon);
        set(base + 0x188, low(c.vmixl), writeVmix<0>);
        set(base + 0x18A, high(c.vmixl), writeVmix<0>);
        set(base + 0x18C, low(c.vmixel), writeVmix<1>);
        set(base + 0x18E, high(c.vmixel), writeVmix<1>);
        set(base + 0x190, low(c.vmixr), writeVmix<2>);
        set(base + 0x192, high(c.vmixr), writeVmix<2>);
        set(base + 0x194, low(c.vmixer), writeVmix<3>);
        set(base + 0x196, high(c.vmixer), writeVmix<3>);
        set(base + 0x198, &c.mmix, writeMmix);
        set(base + 0x19A, &c.attr, writeAttr);
        set(base + 0x19C, high(c.irqa));
        set(base + 0x19E, low(c.irqa));
        set(base + 0x1A0, low(c.keyOnLatch));
        set(base + 0x1A2, high(c.keyOnLatch));
        set(base + 0x1A4, low(c.keyOffLatch));
        set(base + 0x1A6, high(c.keyOffLatch));
        set(base + 0x1A8, high(c.tsa));
        set(base + 0x1AA, low(c.tsa));
        set(base + 0x1AC, plainWord(base + 0x1AC), writeDataPort);
        set(base + 0x1B0, &c.admas, writeAdmas);
        set(base + 0x2E0, high(c.esa));
        set(base + 0x2E2, low(c.esa));
        // The order here is the register order. The 22 pairs of halves run from 0x2E4 up to eea at
        // 0x33C, so moving an entry would change which offset reaches it.
        uint32_t* reverb[22] = {&c.dAPF1,   &c.dAPF2,   &c.mLSAME,  &c.mRSAME,  &c.mLCOMB1,
                                &c.mRCOMB1, &c.mLCOMB2, &c.mRCOMB2, &c.dLSAME,  &c.dRSAME,
                                &c.mLDIFF,  &c.mRDIFF,  &c.mLCOMB3, &c.mRCOMB3, &c.mLCOMB4,
                                &c.mRCOMB4, &c.dLDIFF,  &c.dRDIFF,  &c.mLAPF1,  &c.mRAPF1,
                                &c.mLAPF2,  &c.mRAPF2};
        for (int k = 0; k < 22; ++k) {
            set(base + 0x2E4 + 4 * k, high(*reverb[k]));
            set(base + 0x2E6 + 4 * k, low(*reverb[k]));
        }
        set(base + 0x33C, high(c.eea));
        set(base + 0x33E, low(c.eea), ignoreWrite);
        set(base + 0x340, low(c.endx), writeEndx);
        set(base + 0x342, high(c.endx), writeEndx);
        set(base + 0x344, &c.statx);
        // The core volume block sits at the top of core 1's range.
        const uint32_t vol = 0x760 + 0x28 * ci;
        set(vol + 0x00, &c.masterL.reg, writeCoreVolume<0>);
        set(vol + 0x02, &c.masterR.reg, writeCoreVolume<0>);
        set(vol + 0x04, low(c.effectVolL), writeCoreVolume<1>);
        set(vol + 0x06, low(c.effectVolR), writeCoreVolume<1>);
        set(vol + 0x08, low(c.extVolL), writeCoreVolume<2>);
        set(vol + 0x0A, low(c.extVolR), writeCoreVolume<2>);
        set(vol + 0x0C, low(c.inputVolL), writeCoreVolume<3>);
        set(vol + 0x0E, low(c.inputVolR), writeCoreVolume<3>);
        set(vol + 0x10, low(c.masterL.level));
        set(vol + 0x12, low(c.masterR.level));
        // Also in register order: ten words from 0x14 fill the 0x28-byte block exactly.
        int16_t* coefficients[10] = {&c.vIIR,  &c.vCOMB1, &c.vCOMB2, &c.vCOMB3, &c.vCOMB4,
                                     &c.vWALL, &c.vAPF1,  &c.vAPF2,  &c.vLIN,   &c.vRIN};
        for (int k = 0; k < 10; ++k)
            set(vol + 0x14 + 2 * k, reinterpret_cast<uint16_t*>(coefficients[k]));
    }
    set(0x7C0, &e.spdifOut, writeCommonPlayMode);
    set(0x7C2, &e.irqInfo, writeCommonPlayMode);
    set(0x7C4, &e.word7C4);
    set(0x7C6, &e.spdifMode, writeCommonPlayMode);
    set(0x7C8, &e.spdifMedia, writeCommonPlayMode);
    set(0x7CA, &e.word7CA);
    set(0x7CC, &e.word7CC, writeCommonPlayMode);
    tablesBuilt = true;
}

// PS1 window: addresses in 8-byte units.
uint32_t ps1Address(uint16_t value) {
    // Sound RAM is counted in 16-bit words, hence times 4. From 0x200 on the address moves up by
    // 0xC0000: 0x1FF gives 0x7FC, 0x200 gives 0xC0800, and 0xFFFF gives 0xFFFFC, still within 20
    // bits.
    return uint32_t{value} * 4 + (value >= 0x200 ? 0xC0000 : 0);
}

} // namespace

void InitRegTable() {
    if (!tablesBuilt)
        buildTables();
}

uint16_t ReadRegister(uint32_t offset) {
    InitRegTable();
    // The table covers only offsets below 0x800; higher ones are read from the plain words.
    if (offset < 0x800)
        return *regTable[offset >> 1];
    return *plainWord(offset);
}

void WriteRegister(uint32_t offset, uint16_t value) {
    InitRegTable();
    RegisterWriteTable[(offset >> 1) & 0x3FF](offset & 0x7FF, value);
}

void VolumeSlideWrite(VolumeSlide& slide, uint16_t value) {
    slide.reg = value;
    // With bit 15 clear the value is a fixed volume in 15 bits: 0x3FFF becomes 0x7FFE and 0x4000
    // becomes -32768. With it set the level is kept, and the slide starts from there.
    if (!(value & 0x8000))
        slide.level = static_cast<int16_t>(static_cast<uint16_t>(value << 1));
}

// Unpacks both envelope registers into one entry per phase, so that envelopeStep decodes nothing
// per sample. It must run after each change to adsr1 or adsr2. The level, counter and current
// phase are kept, so a sounding voice goes on with the new rates.
void RebuildPhases(Envelope& env) {
    const uint32_t w = env.adsr1 | uint32_t{env.adsr2} << 16;
    auto bits = [w](int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); };
    env.phases[0] = EnvelopePhase{};
    env.phases[1] = {0, static_cast<uint8_t>(bits(15, 15)), static_cast<uint8_t>(bits(14, 10)),
                     static_cast<int8_t>(7 - static_cast<int>(bits(9, 8))), 0x7FFF};
    // The decay always falls exponentially. Its target comes from the low four bits: 7 gives 8 *
    // 0x800 = 0x4000.
    env.phases[2] = {1, 1, static_cast<uint8_t>(bits(7, 4)), -8,
                     static_cast<int32_t>((bits(3, 0) + 1) * 0x800)};
    const bool sustainDown = bits(30, 30) != 0;
    // The target of 0 here has no effect, because envelopeStep leaves phase 3 before it compares
    // targets.
    env.phases[3] = {static_cast<uint8_t>(sustainDown), static_cast<uint8_t>(bits(31, 31)),
                     static_cast<uint8_t>(bits(28, 24)),
                     static_cast<int8_t>(sustainDown ? static_cast<int>(bits(23, 22)) - 8
                                                     : 7 - static_cast<int>(bits(23, 22))),
                     0};
    env.phases[4] = {1, static_cast<uint8_t>(bits(21, 21)), static_cast<uint8_t>(bits(20, 16)), -8,
                     0};
    for (EnvelopePhase& ph : env.phases) {
        // Only one of the two scales at a time. Shift 13 gives an increment of 0x2000 with the
        // plain step; shift 5 keeps 0x8000 and multiplies the step by 64.
        ph.increment = 0x8000u >> std::max(0, ph.shift - 11);
        ph.shiftedStep = ph.step * (1 << std::max(0, 11 - ph.shift));
    }
}

void CoreInit(int ci) {
    Engine& e = engine();
    Core& c = e.cores[ci];
    c.index = static_cast<uint32_t>(ci);
    c.mute = 0;
    c.noiseCounter = 0;
    c.noiseValue = 0;
    c.admas = 0;
    c.dmaBits = 0;
    c.noiseClock = 0;
    c.attr = 0;
    c.attrBit0 = 0;
    c.dmaMode = 0;
    c.keyOnLatch = 0;
    c.keyOffLatch = 0;
    c.ps1TransferControl = 0;
    c.dmaBuffer = DmaBuffer{};
    c.readBuffer = DmaBuffer{};
    c.readProgress = 0;
    c.dataLeft = c.dataTransferred = c.progress = 0;
    c.autoLength = 0;
    c.inputWriteHalf = 0x100;
    // These two belong to the whole engine, so resetting either core clears them for both.
    e.samplePosition = 0;
    e.ps1Mode = 0;
    c.inputVolL = c.inputVolR = 32767;
    c.extVolL = c.extVolR = 32767;
    c.effectVolL = c.effectVolR = 0;
    c.masterL = VolumeSlide{};
    c.masterR = VolumeSlide{};
    c.dryInpL = c.dryInpR = c.drySndL = c.drySndR = -1;
    c.wetInpL = c.wetInpR = c.wetSndL = c.wetSndR = -1;
    c.dryExtL = c.dryExtR = 0;
    c.wetExtL = c.wetExtR = ci == 1 ? -1 : 0;
    // Matches the voice gates set to -1 below, which writeVmix depends on.
    c.vmixl = c.vmixr = c.vmixel = c.vmixer = 0xFFFFFF;
    // The reset clears every register, so no voice keeps a noise or
    // pitch-modulation flag whose NON or PMON bit now reads 0.
    c.pmon = c.non = 0;
    c.mmix = ci == 1 ? 0xFFC : 0xFF0;
    c.irqEnable = 0;
    c.effectsEnable = 0;
    c.irqa = 0x800;
    c.esa = ci == 1 ? 0xFFFF8 : 0xEFFF8;
    c.eea = ci == 1 ? 0xFFFFF : 0xEFFFF;
    for (Voice& v : c.voices) {
        v.gateDryL = v.gateDryR = v.gateWetL = v.gateWetR = -1;
        v.env.counter = 0;
        v.env.level = 0;
        v.env.phase = 0;
        v.pitch = 0x3FFF;
        v.noise = v.pitchMod = 0;
        v.loopStart = v.start = 0x2800;
        // Word 1 of the block at 0x2800. Voices keep walking through memory while stopped, so they
        // need a valid position even before the first KeyOn.
        v.next = 0x2801;
        v.volL = VolumeSlide{};
        v.volR = VolumeSlide{};
        std::memset(v.queue, 0, sizeof v.queue);
        v.queueWrite = v.queueRead = 0;
    }
    // A reset also ends a transfer that was still running.
    c.remaining = 0;
    c.transferIsWrite = 0;
    c.readProgress = 0;
    c.lastUpdate = 0;
    c.dmaCountdown = 0;
    c.autoDmaInProgress = 0;
    c.historyPosition = 0;
    c.endx = 0xFFFFFF;
    ResetReverbHistory(c);
    c.statx = 0x80;
}

// Reads core 0 only. Unlike ReadRegister it can change state: a read of 0x1DA8 moves the transfer
// address.
uint16_t ReadRegPS1(uint32_t address) {
    Engine& e = engine();
    Core& c = e.cores[0];
    const uint32_t offset = address & 0xFFFF;
    if (offset >= 0x1C00 && offset < 0x1C00 + 0x10 * 24) {
        Voice& v = c.voices[(offset - 0x1C00) >> 4];
        switch (offset & 0xF) {
        case 0x0:
            return v.volL.reg;
        case 0x2:
            return v.volR.reg;
        case 0x4:
            return v.pitch;
        case 0x6:
            // Undoes ps1Address. The cast drops what is left of the 0xC0000 offset: 0xC0800 >> 2
            // is 0x30200, which returns as 0x0200.
            return static_cast<uint16_t>(v.start >> 2);
        case 0x8:
            return v.env.adsr1;
        case 0xA:
            return v.env.adsr2;
        case 0xC:
            return static_cast<uint16_t>(v.env.level);
        default:
            return static_cast<uint16_t>(v.loopStart >> 2);
        }
    }
    switch (offset) {
    case 0x1D80:
        // Returns the current level and not the register word, so a fixed volume written as 0x1000
        // reads back as 0x2000.
        return static_cast<uint16_t>(c.masterL.level);
    case 0x1D82:
        return static_cast<uint16_t>(c.masterR.level);
    case 0x1D84:
        return static_cast<uint16_t>(c.effectVolL);
    case 0x1D86:
        return static_cast<uint16_t>(c.effectVolR);
    case 0x1D88:
    case 0x1D8A:
    case 0x1D8C:
    case 0x1D8E:
        // The key latches can be written but read as 0 here.
        return 0;
    case 0x1D90:
        return static_cast<uint16_t>(c.pmon);
    case 0x1D92:
        return static_cast<uint16_t>(c.pmon >> 16);
    case 0x1D94:
        return static_cast<uint16_t>(c.non);
    case 0x1D96:
        return static_cast<uint16_t>(c.non >> 16);
    case 0x1D98:
        // Either wet mask would do for writes made through this window, since WriteRegPS1 puts the
        // same value into vmixel and vmixer.
        return static_cast<uint16_t>(c.vmixel);
    case 0x1D9A:
        return static_cast<uint16_t>(c.vmixel >> 16);
    case 0x1D9C:
        return static_cast<uint16_t>(c.endx);
    case 0x1D9E:
        return static_cast<uint16_t>(c.endx >> 16);
    case 0x1DA2:
        return static_cast<uint16_t>(c.esa >> 2);
    case 0x1DA4:
        return static_cast<uint16_t>(c.irqa >> 2);
    case 0x1DA6:
        return static_cast<uint16_t>(c.tsa >> 2);
    case 0x1DA8: {
        // Each read takes one word and advances tsa, so two reads in a row return neighbouring
        // words.
        c.activeAddress = c.tsa;
        const uint16_t value = static_cast<uint16_t>(e.soundRam[c.tsa & AddressMask]);
        c.tsa = c.activeAddress = (c.tsa + 1) & AddressMask;
        return value;
    }
    case 0x1DAA:
        return c.attr;
    case 0x1DAC:
        return c.ps1TransferControl;
    case 0x1DAE:
        return c.statx;
    default:
        // Returns the word as last stored by WriteRegPS1, for example for the reverb registers
        // from 0x1DC0.
        return *plainWord(offset);
    }
}

void WriteRegPS1(uint32_t address, uint16_t value) {
    Engine& e = engine();
    Core& c = e.cores[0];
    // Every write is also kept as a plain word, since the default case of ReadRegPS1 has nowhere
    // else to look.
    const uint32_t offset = address & 0xFFFF;
    *plainWord(offset) = value;
    if (offset >= 0x1C00 && offset < 0x1C00 + 0x10 * 24) {
        Voice& v = c.voices[(offset - 0x1C00) >> 4];
        switch (offset & 0xF) {
        case 0x0:
            VolumeSlideWrite(v.volL, value);
            break;
        case 0x2:
            VolumeSlideWrite(v.volR, value);
            break;
        case 0x4:
            v.pitch = value;
            break;
        case 0x6:
            v.start = ps1Address(value);
            break;
        case 0x8:
            v.env.adsr1 = value;
            RebuildPhases(v.env);
            break;
        case 0xA:
            v.env.adsr2 = value;
            RebuildPhases(v.env);
            break;
        case 0xC:
            v.env.level = value;
            break;
        default:
            v.loopStart = ps1Address(value);
            break;
        }
        return;
    }
    // Replaces the half that bit 1 of the offset selects and keeps the other: 0x1D88 sets the
    // lower 16 voices, 0x1D8A the upper ones.
    auto half = [&](uint32_t& reg) {
        reg = (offset & 2) ? (reg & 0xFFFF) | uint32_t{value} << 16 : (reg & 0xFFFF0000u) | value;
    };
    switch (offset) {
    case 0x1D80:
        VolumeSlideWrite(c.masterL, value);
        break;
    case 0x1D82:
        VolumeSlideWrite(c.masterR, value);
        break;
    case 0x1D84:
        c.effectVolL = static_cast<int16_t>(value);
        break;
    case 0x1D86:
        c.effectVolR = static_cast<int16_t>(value);
        break;
    case 0x1D88:
    case 0x1D8A:
        half(c.keyOnLatch);
        break;
    case 0x1D8C:
    case 0x1D8E:
        half(c.keyOffLatch);
        break;
    case 0x1D90:
    case 0x1D92:
        // The handler expects an offset in the SPU2 window. 0x180 has bit 10 clear and so means
        // core 0, and bit 1 carries the half over.
        writePmon(0x180 | (offset & 2), value);
        break;
    case 0x1D94:
    case 0x1D96:
        writeNon(0x184 | (offset & 2), value);
        break;
    case 0x1D98:
    case 0x1D9A:
        // This window has one wet mask for both sides, so it sets the left and the right gates
        // alike.
        writeVmix<1>(0x18C | (offset & 2), value);
        writeVmix<3>(0x194 | (offset & 2), value);
        break;
    case 0x1DA2:
        c.esa = ps1Address(value);
        break;
    case 0x1DA4:
        c.irqa = ps1Address(value);
        break;
    case 0x1DA6:
        c.tsa = ps1Address(value);
        break;
    case 0x1DA8:
        c.activeAddress = c.tsa;
        if (c.irqEnable && c.irqa <= c.activeAddress) {
            if (!(e.irqInfo & 4)) {
                e.irqInfo |= 4;
                DeliverIrq();
            }
            DeliverIrq();
        }
        {
            const uint32_t a = c.activeAddress & AddressMask;
            // As in dataPortWrite, a cached block must be dropped before its words change.
            if (a >= 0x2800)
                InvalidateBlock(a);
            e.soundRam[a] = static_cast<int16_t>(value);
            c.tsa = c.activeAddress = (c.activeAddress + 1) & AddressMask;
        }
        break;
    case 0x1DAA:
        writeAttr(0x19A, value);
        break;
    case 0x1DAC:
        c.ps1TransferControl = value;
        break;
    case 0x1DC0:
        c.dAPF1 = uint32_t{value} * 4;
        break;
    case 0x1DC2:
        c.dAPF2 = uint32_t{value} * 4;
        break;
    default:
        // The eight coefficients lie in register order, so 0x1DC4 is index 0 and 0x1DD2 index 7.
        // vLIN and vRIN come only after the addresses, at 0x1DFC and 0x1DFE.
        if (offset >= 0x1DC4 && offset <= 0x1DD2) {
            int16_t* coefficients[8] = {&c.vIIR,   &c.vCOMB1, &c.vCOMB2, &c.vCOMB3,
                                        &c.vCOMB4, &c.vWALL,  &c.vAPF1,  &c.vAPF2};
            *coefficients[(offset - 0x1DC4) / 2] = static_cast<int16_t>(value);
        } else if (offset >= 0x1DD4 && offset <= 0x1DFA) {
            // Twenty words from 0x1DD4 to 0x1DFA; dAPF1 and dAPF2 have their own cases above. The
            // values are scaled by 4 but do not get the 0xC0000 that ps1Address adds.
            uint32_t* addresses[20] = {&c.mLSAME,  &c.mRSAME,  &c.mLCOMB1, &c.mRCOMB1, &c.mLCOMB2,
                                       &c.mRCOMB2, &c.dLSAME,  &c.dRSAME,  &c.mLDIFF,  &c.mRDIFF,
                                       &c.mLCOMB3, &c.mRCOMB3, &c.mLCOMB4, &c.mRCOMB4, &c.dLDIFF,
                                       &c.dRDIFF,  &c.mLAPF1,  &c.mRAPF1,  &c.mLAPF2,  &c.mRAPF2};
            *addresses[(offset - 0x1DD4) / 2] = uint32_t{value} * 4;
        } else if (offset == 0x1DFC) {
            c.vLIN = static_cast<int16_t>(value);
        } else if (offset == 0x1DFE) {
            c.vRIN = static_cast<int16_t>(value);
        }
        break;
    }
}

} // namespace OrvexSpu2
