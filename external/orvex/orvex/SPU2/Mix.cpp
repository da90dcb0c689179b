/*
 * Produces one stereo frame per Mix call out of the shared Engine state. Each of core 0's 24
 * voices, then core 1's, decodes, interpolates, shapes and gates one sample into a Sums. coreMix
 * joins those sums with the input and the reverb, and core 0's result enters core 1 as its
 * external input before core 1's goes to OutputFrame. The order matters: pitch modulation reads
 * the output the voice before has just stored, and samplePosition moves last because the frame's
 * area writes share it.
 */
#include "Spu2Internal.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "platform/log.h"

namespace OrvexSpu2 {
namespace {

namespace log = veskar2::log;

int32_t clamp16(int32_t value) {
    return std::clamp(value, -32768, 32767);
}

// The 64-bit product lets operands wider than 16 bits through without overflow. The shift rounds
// down, so -1 times 1 gives -1, not 0.
int32_t mul15(int32_t a, int32_t b) {
    return static_cast<int32_t>((int64_t{a} * b) >> 15);
}

// For the voice path, whose products fit in 32 bits: a Gaussian weight
// (under 2^15) by a decoded sample, a sum of four such terms (under 2^16) by
// an envelope level or a volume (at most 2^15 in magnitude).
int32_t mul15Narrow(int32_t a, int32_t b) {
    return (a * b) >> 15;
}

// The interpolated sample: four queued samples, each weighted by its
// Gaussian weight and shifted down alone, then summed (in any order, as the
// 32-bit sums wrap alike). Four in a row of the ring at once, else one by one.
[[gnu::always_inline]] inline int32_t gaussian(const int16_t* g, const int32_t* queue,
                                               uint32_t read) {
    const uint32_t r = read & 31;
    // At r = 28 a four-wide load ends on slot 31, the last one. From 29 it would run past the
    // ring, so these indices wrap singly.
    if (r > 28)
        return mul15Narrow(g[0], queue[r]) + mul15Narrow(g[1], queue[(r + 1) & 31]) +
               mul15Narrow(g[2], queue[(r + 2) & 31]) + mul15Narrow(g[3], queue[(r + 3) & 31]);
    const __m128i weights =
        _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g)));
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(queue + r));
    __m128i terms = _mm_srai_epi32(_mm_mullo_epi32(weights, samples), 15);
    // Adds the swapped 64-bit halves, then the swapped neighbours, which leaves the full sum in
    // each lane.
    terms = _mm_add_epi32(terms, _mm_shuffle_epi32(terms, _MM_SHUFFLE(1, 0, 3, 2)));
    terms = _mm_add_epi32(terms, _mm_shuffle_epi32(terms, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(terms);
}

// Below shift 11 the step grows: 7 at shift 2 becomes 7 * 512 = 3584. From 11 up it stays as it is
// and the callers shrink their counter increment instead. Multiplying keeps negative steps well
// defined.
int32_t shiftedStep(int32_t step, int shift) {
    return step * (1 << std::max(0, 11 - shift));
}

// Phases 1 to 4 run in turn and 0 means stopped. A false result tells voiceStep to stop the voice.
// Phase 3 does not advance by itself; KeyOff moves it to 4.
inline bool envelopeStep(Envelope& env) {
    int p = env.phase;
    if (p < 1 || p > 4)
        return false;
    const EnvelopePhase& ph = env.phases[p];
    uint32_t increment = ph.increment;
    int32_t step = ph.shiftedStep;
    if (ph.exponential) {
        // An exponential rise runs at a quarter of the rate above 0x6000.
        if (!ph.decreasing && env.level > 0x6000)
            increment >>= 2;
        // The fall is proportional to the level: -16384 at level 0x4000 gives -8192. Rounding down
        // makes it at least -1 for any level above 0, so the fall does reach 0.
        if (ph.decreasing)
            step = static_cast<int16_t>((step * env.level) >> 15);
    }
    // The level moves once per 0x8000 counted: an increment of 0x2000 acts on every fourth call.
    // The floor of 1 keeps phases moving whose large shift has reduced the increment to 0.
    env.counter += std::max<uint32_t>(increment, 1);
    if (env.counter >= 0x8000) {
        env.counter = 0;
        env.level = std::clamp(env.level + step, 0, 0x7FFF);
    }
    if (p == 3)
        return env.level != 0;
    // Checked on each call, even when the level did not move. A phase 2 target of 0x8000 lies
    // above the highest level, so that phase ends on its first call.
    if ((ph.decreasing && env.level <= ph.target) || (!ph.decreasing && env.level >= ph.target))
        ++p;
    env.phase = static_cast<uint8_t>(p <= 4 ? p : 0);
    return p <= 4;
}

void volumeSlide(VolumeSlide& s) {
    const bool exponential = (s.reg >> 14) & 1;
    const bool decreasing = (s.reg >> 13) & 1;
    const bool phase = (s.reg >> 12) & 1;
    const int shift = (s.reg >> 2) & 0x1F;
    const int stepField = s.reg & 3;
    uint32_t increment = 0x8000u >> std::max(0, shift - 11);
    int32_t step = shiftedStep(decreasing ? stepField - 8 : 7 - stepField, shift);
    if (exponential) {
        if (decreasing)
            step = static_cast<int16_t>((step * s.level) >> 15);
        else if (s.level > 0x6000)
            increment >>= 2;
    }
    // An increment of 0 freezes the slide, as at shift 27, where 0x8000 >> 16 is 0. The floor of 1
    // prevents that except at shift 31 or with step field 3.
    if (shift != 31 && stepField != 3)
        increment = std::max<uint32_t>(increment, 1);
    s.counter += increment;
    // An exponential fall takes its sign from the level it is multiplied by, so the phase bit does
    // not flip it.
    if (phase && !(exponential && decreasing))
        step = -step;
    if (s.counter >= 0x8000) {
        s.counter = 0;
        if (!decreasing) {
            s.level = std::clamp(s.level + step, -32768, 32767);
        } else {
            // A linear fall stays on one side of zero: with the phase bit it climbs from the
            // negative side up to 0, without it it sinks from the positive side down to 0.
            const int32_t lowest = exponential ? 0 : phase ? -32768 : 0;
            const int32_t highest = exponential ? 32767 : phase ? 0 : 32767;
            s.level = std::clamp(s.level + step, lowest, highest);
        }
    }
}

// Most volumes are fixed: only a slide takes the call.
inline void volumeSlideStep(VolumeSlide& s) {
    if (s.reg & 0x8000)
        volumeSlide(s);
}

// Every mix write into sound RAM checks both cores' interrupt address first.
void mixWrite(uint32_t address, int32_t value) {
    Engine& e = engine();
    address &= AddressMask;
    for (int k = 0; k < 2; ++k)
        if (e.cores[k].irqEnable && e.cores[k].irqa == address)
            RaiseIrq(k);
    e.soundRam[address] = static_cast<int16_t>(value);
}

void irqAt(uint32_t address) {
    Engine& e = engine();
    for (int k = 0; k < 2; ++k)
        if (e.cores[k].irqEnable && e.cores[k].irqa == address)
            RaiseIrq(k);
}

void noiseStep(Core& c) {
    static constexpr uint32_t add[4] = {0, 84, 140, 180};
    // writeAttr limits noiseClock to 6 bits, so the shift is at most 15 and the level at least
    // 0x10000. A level of 0 would make the loop below endless.
    const uint32_t level = (0x8000u >> (c.noiseClock >> 2)) << 16;
    const uint32_t old = c.noiseCounter;
    uint32_t counter = old + 0x10000 + add[c.noiseClock & 3];
    // The lower 16 bits hold a fraction. With an add of 84 it goes 84, 168, and would then be 252;
    // instead it stays at 168 and the counter advances by 0x20000.
    if ((counter & 0xFFFF) >= 210)
        counter = old + 0x20000;
    if (counter >= level) {
        while (counter >= level)
            counter -= level;
        const uint32_t v = static_cast<uint32_t>(c.noiseValue);
        // The leading 1 inverts the feedback, so the register also gets going from the 0 that
        // CoreInit stores.
        const uint32_t feedback =
            1 ^ ((v >> 15) & 1) ^ ((v >> 12) & 1) ^ ((v >> 11) & 1) ^ ((v >> 10) & 1);
        c.noiseValue = static_cast<int32_t>((v << 1) | feedback);
    }
    c.noiseCounter = counter;
}

// The same block decodes differently after different samples, so an entry only counts as a hit
// when both predictors match. A hit must still advance the voice's predictors to the block's last
// two samples, as a decode would.
const AdpcmCache::Entry& fetchBlock(Voice& v, uint32_t blockAddress) {
    Engine& e = engine();
    AdpcmCache::Entry& entry = e.cache.entries[(blockAddress >> 3) & 0x1FFFF];
    if (entry.valid && entry.pred1 == v.pred1 && entry.pred2 == v.pred2) {
        ++e.cache.hits;
        v.pred1 = entry.samples[27];
        v.pred2 = entry.samples[26];
        return entry;
    }
    ++e.cache.decodes;
    // Blocks below 0x2800 are decoded on each fetch. The mix areas, which end at 0x1FFF, can
    // therefore be written without invalidating anything.
    if (blockAddress >= 0x2800) {
        // Stored before the decode, which overwrites the voice's predictors.
        entry.pred1 = v.pred1;
        entry.pred2 = v.pred2;
        entry.valid = 1;
    }
    DecodeAdpcmBlock(e.soundRam + blockAddress, v.pred1, v.pred2, entry.samples);
    return entry;
}

struct Sums {
    int32_t dryL = 0, dryR = 0, wetL = 0, wetR = 0;
};

[[gnu::always_inline]] inline void voiceStep(Core& c, int vi, Sums& sums, bool irqs) {
    Engine& e = engine();
    Voice& v = c.voices[vi];
    volumeSlideStep(v.volL);
    volumeSlideStep(v.volR);
    // The first word of each 8-word block is its header. In its upper byte, bit 2 marks the loop
    // start, bit 0 the end, and bit 1 lets the voice play on after the end.
    const uint32_t header = v.next & 0xFFFF8;
    if (irqs)
        irqAt(header);
    v.blockFlags = static_cast<uint8_t>(static_cast<uint16_t>(e.soundRam[header]) >> 8);
    if ((v.blockFlags & 4) && !v.loopWritten)
        v.loopStart = header;
    // The unsigned difference stays right when the counters wrap. One frame uses up at most four
    // samples ((0x3FFF + 0xFFF) >> 12), so adding four here always leaves gaussian its four, and
    // the ring never holds more than 16.
    if (v.queueWrite - v.queueRead <= 12) {
        // A stopped voice queues no samples but still walks through memory, so its interrupts,
        // loop flags and endx bits go on.
        if (v.env.phase != 0) {
            if (v.block == nullptr)
                v.block = &fetchBlock(v, header);
            // A loop address off the block grid can leave the group at -1;
            // it then repeats the first group.
            const uint32_t group = std::min<uint32_t>((v.next & 7) - 1, 6);
            const int16_t* samples = v.block->samples + 4 * group;
            for (uint32_t k = 0; k < 4; ++k)
                v.queue[(v.queueWrite + k) & 31] = samples[k];
        }
        v.queueWrite += 4;
        if (irqs)
            irqAt(v.next);
        const uint32_t old = v.next;
        v.next = (v.next + 1) & AddressMask;
        // That was the block's last word, and next now names a header, either the following one or
        // the loop's. The header address is checked for an interrupt before it is stepped over.
        // Clearing block forces a new fetch.
        if ((old & 7) == 7) {
            if (v.blockFlags & 1) {
                c.endx |= 1u << vi;
                v.next = v.loopStart;
                if (!(v.blockFlags & 2))
                    StopVoice(v);
            }
            if (irqs)
                irqAt(v.next);
            v.next = (v.next + 1) & AddressMask;
            v.block = nullptr;
        }
    }
    int32_t left = 0, right = 0, value = 0;
    if (v.env.phase != 0) {
        if (v.noise) {
            value = static_cast<int16_t>(c.noiseValue);
        } else {
            // The upper 8 of the 12 fraction bits choose the row: a counter of 0x800 takes row
            // 0x80.
            value = gaussian(GaussianRows[(v.pitchCounter >> 4) & 0xFF], v.queue, v.queueRead);
        }
        // StopVoice zeroes the level, so the multiplication below already silences this frame.
        if (!envelopeStep(v.env))
            StopVoice(v);
        value = mul15Narrow(value, v.env.level);
        v.outX = value;
        left = mul15Narrow(value, v.volL.level);
        right = mul15Narrow(value, v.volR.level);
    }
    uint32_t step = v.pitch;
    if (v.pitchMod && vi != 0) {
        // The previous voice's output scales the pitch from 0 to nearly 2: an output of 0 leaves
        // it unchanged and 0x4000 gives 1.5 times. Voice 0 has no predecessor.
        const int32_t modulated = ((c.voices[vi - 1].outX + 0x8000) * int32_t{v.pitch}) >> 15;
        step = static_cast<uint32_t>(std::clamp(modulated, 0, 0x3FFF));
    }
    step = std::min<uint32_t>(step, 0x3FFF);
    v.pitchCounter += step;
    // A pitch of 0x1000 is one sample per frame. At 0x1800 the first frame moves one sample and
    // keeps 0x800, the second moves two.
    v.queueRead += v.pitchCounter >> 12;
    v.pitchCounter &= 0xFFF;
    if (vi == 1 || vi == 3) {
        const uint32_t area = (vi == 1 ? 0x400 : 0x600) + 0x800 * c.index;
        mixWrite(area + e.samplePosition, v.env.phase != 0 ? value : 0);
    }
    // Gates are 0 or -1, so the AND drops or passes a value without a branch.
    sums.dryL += left & v.gateDryL;
    sums.dryR += right & v.gateDryR;
    sums.wetL += left & v.gateWetL;
    sums.wetR += right & v.gateWetR;
}

// The sums are clamped before they are stored and gated, but the outputs are not: Mix clamps them.
// The master slides step here, so Mix must read their levels after this call.
void coreMix(Core& c, const Sums& sums, int32_t inL, int32_t inR, int32_t extL, int32_t extR,
             int32_t& outL, int32_t& outR) {
    Engine& e = engine();
    volumeSlideStep(c.masterL);
    volumeSlideStep(c.masterR);
    noiseStep(c);
    const int32_t dryL = clamp16(sums.dryL), dryR = clamp16(sums.dryR);
    const int32_t wetL = clamp16(sums.wetL), wetR = clamp16(sums.wetR);
    const uint32_t dryArea = c.index == 0 ? 0x1000 : 0x1800;
    const uint32_t wetArea = c.index == 0 ? 0x1400 : 0x1C00;
    mixWrite(dryArea + e.samplePosition, dryL);
    mixWrite(dryArea + 0x200 + e.samplePosition, dryR);
    mixWrite(wetArea + e.samplePosition, wetL);
    mixWrite(wetArea + 0x200 + e.samplePosition, wetR);
    const int32_t dL = (inL & c.dryInpL) + (dryL & c.drySndL) + (extL & c.dryExtL);
    const int32_t dR = (inR & c.dryInpR) + (dryR & c.drySndR) + (extR & c.dryExtR);
    const int32_t wL = (inL & c.wetInpL) + (wetL & c.wetSndL) + (extL & c.wetExtL);
    const int32_t wR = (inR & c.wetInpR) + (wetR & c.wetSndR) + (extR & c.wetExtR);
    int32_t revL, revR;
    DoReverb(static_cast<int>(c.index), wL, wR, revL, revR);
    outL = dL + mul15(revL, c.effectVolL);
    outR = dR + mul15(revR, c.effectVolR);
}

} // namespace

void DecodeAdpcmBlock(const int16_t* block, int32_t& pred1, int32_t& pred2, int16_t* samples) {
    static constexpr int32_t positive[16] = {0, 60, 115, 98, 122};
    static constexpr int32_t negative[16] = {0, 0, -52, -55, -60};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block);
    const int shift = bytes[0] & 0xF;
    // Filters 5 to 15 have zero weights and so add no prediction.
    const int filter = bytes[0] >> 4;
    const int32_t k0 = positive[filter], k1 = negative[filter];
    for (int i = 0; i < 28; ++i) {
        const uint8_t byte = bytes[2 + i / 2];
        const uint32_t nibble = (i & 1) ? byte >> 4 : byte & 0xF;
        // The nibble goes to the top bits so that the right shift extends its sign: 0xF gives
        // -4096 at shift 0 and -1 at shift 12.
        const int32_t raw = static_cast<int32_t>(nibble << 28) >> (shift + 16);
        // The weights have 6 fraction bits and 32 rounds: filter 1 after a sample of 100 adds
        // (6000 + 32) >> 6 = 94. Clamping first keeps the predictors within 16 bits.
        const int32_t sample = clamp16(raw + ((k0 * pred1 + k1 * pred2 + 32) >> 6));
        pred2 = pred1;
        pred1 = sample;
        samples[i] = static_cast<int16_t>(sample);
    }
}

void InvalidateBlock(uint32_t address) {
    engine().cache.entries[(address >> 3) & 0x1FFFF].valid = 0;
}

void InvalidateAll() {
    for (AdpcmCache::Entry& entry : engine().cache.entries)
        entry.valid = 0;
}

void WriteSoundRam(uint32_t address, int16_t value) {
    mixWrite(address, value);
}

void StopVoice(Voice& v) {
    v.env.level = 0;
    v.env.phase = 0;
}

void KeyOn(int core, uint32_t mask) {
    Core& c = engine().cores[core];
    c.endx &= ~mask;
    for (int vi = 0; vi < 24; ++vi) {
        if (!((mask >> vi) & 1))
            continue;
        Voice& v = c.voices[vi];
        if (v.start & 7) {
            log::print(log::blocks::err, " *** Misaligned StartA %05x!\n", v.start);
            v.start += 0x100000;
        }
        v.env.phase = 1;
        v.env.counter = 0;
        v.env.level = 0;
        // Word 0 of the block is the header, so playing starts at word 1. Clearing loopWritten
        // lets the block flags set the loop start again.
        v.next = v.start | 1;
        v.loopWritten = 0;
        v.blockFlags = 0;
        v.pitchCounter = 0;
        v.pred1 = v.pred2 = 0;
        v.block = nullptr;
        v.queueWrite = v.queueRead = 0;
    }
}

void KeyOff(Voice& v) {
    // A stopped voice stays stopped. A running one releases from its present level, whichever
    // phase it was in.
    if (v.env.phase != 0) {
        v.env.phase = 4;
        v.env.counter = 0;
    }
}

bool EnvelopeStep(Envelope& env) {
    return envelopeStep(env);
}

void VolumeSlideStep(VolumeSlide& s) {
    volumeSlideStep(s);
}

void Mix() {
    Engine& e = engine();
    Core& c0 = e.cores[0];
    Core& c1 = e.cores[1];
    int32_t in0L, in0R, in1L = 0, in1R = 0;
    ReadInput(0, in0L, in0R);
    in0L = mul15(in0L, c0.inputVolL);
    in0R = mul15(in0R, c0.inputVolR);
    // With PlayMode bit 3 the final output comes straight from core 1's
    // input buffer; its mix then only feeds its reverb work area, and its
    // input path carries silence.
    if (!(e.playMode & 8)) {
        ReadInput(1, in1L, in1R);
        in1L = mul15(in1L, c1.inputVolL);
        in1R = mul15(in1R, c1.inputVolR);
    }
    Sums sums0, sums1;
    // Read once per frame, so voices skip the address comparisons while neither core has its
    // interrupt enabled. mixWrite makes its own check.
    const bool irqs = c0.irqEnable || c1.irqEnable;
    for (int vi = 0; vi < 24; ++vi)
        voiceStep(c0, vi, sums0, irqs);
    for (int vi = 0; vi < 24; ++vi)
        voiceStep(c1, vi, sums1, irqs);
    int32_t out0L, out0R;
    coreMix(c0, sums0, in0L, in0R, 0, 0, out0L, out0R);
    int32_t extL = 0, extR = 0;
    if (!(e.playMode & 4) && !c0.mute) {
        extL = mul15(clamp16(out0L), c0.masterL.level);
        extR = mul15(clamp16(out0R), c0.masterR.level);
    }
    // Stored before core 1's external volume is applied, so the RAM copy does not depend on it.
    mixWrite(0x800 + e.samplePosition, extL);
    mixWrite(0xA00 + e.samplePosition, extR);
    extL = mul15(extL, c1.extVolL);
    extR = mul15(extR, c1.extVolR);
    int32_t out1L, out1R;
    coreMix(c1, sums1, in1L, in1R, extL, extR, out1L, out1R);
    int32_t finalL, finalR;
    if (e.playMode & 8) {
        ReadInputHiFi(1, finalL, finalR);
    } else {
        finalL = mul15(clamp16(out1L), c1.masterL.level);
        finalR = mul15(clamp16(out1R), c1.masterR.level);
    }
    OutputFrame(finalL, finalR);
    e.samplePosition = static_cast<uint16_t>((e.samplePosition + 1) & 511);
}

} // namespace OrvexSpu2
