/*
 * Computes the reverb one 48 kHz tick at a time. DoReverb puts the saturated wet input into a
 * 64-entry history, filters it down to half rate, runs reflections, combs and two all-pass stages
 * over a work area in sound RAM, and filters the result back up for both channels. A tick handles
 * one side: left on even tickCounter values, right on odd ones. The filters are called through
 * pointers, and ReverbFilterScalar repeats their arithmetic for comparison.
 */
#include "Spu2Internal.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace OrvexSpu2 {

// The half-rate resampling filters, padded to three groups of 16 taps.
alignas(32) const int16_t DownsampleTaps[48] = {
    -1,    0, 2,     0,     -10,   0, 35,    0, -103, 0, 266,  0, -616, 0, 1332, 0,
    -2960, 0, 10246, 16384, 10246, 0, -2960, 0, 1332, 0, -616, 0, 266,  0, -103, 0,
    35,    0, -10,   0,     2,     0, -1,    0, 0,    0, 0,    0, 0,    0, 0,    0,
};
// Each tap is twice its DownsampleTaps partner, making up for the 0 that DoReverb stores on the
// ticks when a side is not handled. The centre would be 32768, which int16_t can't hold, so it is
// 32767.
alignas(32) const int16_t UpsampleTaps[48] = {
    -2,    0, 4,     0,     -20,   0, 70,    0, -206, 0, 532,   0, -1232, 0, 2664, 0,
    -5920, 0, 20492, 32767, 20492, 0, -5920, 0, 2664, 0, -1232, 0, 532,   0, -206, 0,
    70,    0, -20,   0,     4,     0, -2,    0, 0,    0, 0,     0, 0,     0, 0,    0,
};

namespace {

int16_t saturate(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

// taps must be 32-byte aligned for the aligned loads; history + start need not be. The read covers
// 48 entries, so a start of 63 reaches entry 110 of 128.
int16_t filter(const int16_t* history, uint32_t start, const int16_t* taps) {
    const int16_t* x = history + start;
    const __m256i p0 =
        _mm256_mulhrs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(taps)));
    const __m256i p1 =
        _mm256_mulhrs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(taps + 16)));
    const __m256i p2 =
        _mm256_mulhrs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(taps + 32)));
    // Saturating sums depend on their order: 30000 + 10000 - 10000 gives 22767. ReverbFilterScalar
    // adds in this same order and has to change with it.
    const __m256i lanes = _mm256_adds_epi16(_mm256_adds_epi16(p0, p1), p2);
    __m128i v = _mm_adds_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    v = _mm_adds_epi16(v, _mm_srli_si128(v, 8));
    v = _mm_adds_epi16(v, _mm_srli_si128(v, 4));
    v = _mm_adds_epi16(v, _mm_srli_si128(v, 2));
    return static_cast<int16_t>(_mm_extract_epi16(v, 0));
}

// x mod size for any 32-bit x without a division per tap: with
// m = floor((2^64 - 1) / size) + 1, the low 64 bits of m x times size,
// shifted down by 64, are exactly x mod size (Lemire, Kaser and Kurz).
struct Modulus {
    uint32_t size = 0;
    uint64_t m = 0;
    uint32_t of(uint32_t x) const {
        return static_cast<uint32_t>((static_cast<unsigned __int128>(m * x) * size) >> 64);
    }
};

// Keeps one Modulus per core, so the division runs only when that core's size changes. size must
// not be 0; DoReverb returns earlier in that case.
const Modulus& modulusFor(int core, uint32_t size) {
    static Modulus cached[2];
    Modulus& mod = cached[core & 1];
    if (mod.size != size) {
        mod.size = size;
        mod.m = ~uint64_t{0} / size + 1;
    }
    return mod;
}

// With start 0xE0000, size 0x20000, base 0x1F000 and offset 0x2000, the sum 0x21000 wraps to
// 0x1000 and the address is 0xE1000.
uint32_t offsetAddress(uint32_t start, const Modulus& size, uint32_t base, uint32_t offset) {
    return (start + size.of(base + offset)) & AddressMask;
}

} // namespace

// The same arithmetic, one value at a time: rounded products, then the
// lanes of three 16-tap groups summed with saturation and folded in halves.
int16_t ReverbFilterScalar(const int16_t* history, uint32_t start, const int16_t* taps48) {
    int16_t lanes[16];
    for (int j = 0; j < 16; ++j) {
        int16_t sum = 0;
        for (int g = 0; g < 3; ++g) {
            const int32_t product =
                (int32_t{history[start + 16 * g + j]} * taps48[16 * g + j] + 0x4000) >> 15;
            sum = g == 0 ? static_cast<int16_t>(product) : saturate(sum + product);
        }
        lanes[j] = sum;
    }
    for (int width = 8; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j)
            lanes[j] = saturate(lanes[j] + lanes[j + width]);
    return lanes[0];
}

int16_t ReverbDownsample(const int16_t* history, uint32_t start) {
    return filter(history, start, DownsampleTaps);
}

void ReverbUpsample(const int16_t* left, const int16_t* right, uint32_t start, int16_t& outL,
                    int16_t& outR) {
    outL = filter(left, start, UpsampleTaps);
    outR = filter(right, start, UpsampleTaps);
}

void (*MixStep)() = Mix;
int16_t (*DownsampleFilter)(const int16_t*, uint32_t) = ReverbDownsample;
void (*UpsampleFilter)(const int16_t*, const int16_t*, uint32_t, int16_t&,
                       int16_t&) = ReverbUpsample;

void SelectImplementations() {
    MixStep = Mix;
    DownsampleFilter = ReverbDownsample;
    UpsampleFilter = ReverbUpsample;
}

// historyPosition may stay where it is: with the entries all 0, every window gives the same
// silence.
void ResetReverbHistory(Core& c) {
    std::memset(c.reverbIn, 0, sizeof c.reverbIn);
    std::memset(c.reverbOut, 0, sizeof c.reverbOut);
}

void DoReverb(int core, int32_t wetL, int32_t wetR, int32_t& left, int32_t& right) {
    Engine& e = engine();
    Core& c = e.cores[core];
    left = right = 0;
    if (c.esa >= c.eea)
        return;
    const uint32_t start = c.esa & 0x3FFFFF;
    // The end keeps its high half and has its low half forced to 0xFFFF: ESA 0xE0000 with EEA
    // 0xFFFFF gives 0x20000 words.
    const uint32_t size = ((c.eea & 0x3F0000) | 0xFFFF) - start + 1;
    // An end high half below the start's 64 Ki page leaves no work area at
    // all; it is as silent as a start at or past the end.
    if (size == 0)
        return;
    const uint32_t pos = c.historyPosition;
    const int16_t inL = saturate(wetL), inR = saturate(wetR);
    // Stored twice, 64 entries apart, so that a 48-entry window from any start below 64 is
    // contiguous.
    c.reverbIn[0][pos] = c.reverbIn[0][pos + 64] = inL;
    c.reverbIn[1][pos] = c.reverbIn[1][pos + 64] = inR;
    const uint32_t R = e.tickCounter & 1;
    // The base moves one word every two ticks: ticks 10 and 11 both use 5, the first for left, the
    // second for right.
    const uint32_t base = e.tickCounter >> 1;
    const Modulus& modulus = modulusFor(core, size);
    auto at = [&](uint32_t offset) { return offsetAddress(start, modulus, base, offset); };
    const bool rightSide = R != 0;
    const uint32_t sameSrc = at(rightSide ? c.dRSAME : c.dLSAME);
    const uint32_t sameDst = at(rightSide ? c.mRSAME : c.mLSAME);
    // One word before the destination is where this side wrote on its last turn, two ticks ago:
    // the reflection filter's previous value.
    const uint32_t samePrev = at((rightSide ? c.mRSAME : c.mLSAME) - 1);
    // This reflection crosses over: left reads through dRDIFF and right through dLDIFF.
    const uint32_t diffSrc = at(rightSide ? c.dLDIFF : c.dRDIFF);
    const uint32_t diffDst = at(rightSide ? c.mRDIFF : c.mLDIFF);
    const uint32_t diffPrev = at((rightSide ? c.mRDIFF : c.mLDIFF) - 1);
    const uint32_t comb1 = at(rightSide ? c.mRCOMB1 : c.mLCOMB1);
    const uint32_t comb2 = at(rightSide ? c.mRCOMB2 : c.mLCOMB2);
    const uint32_t comb3 = at(rightSide ? c.mRCOMB3 : c.mLCOMB3);
    const uint32_t comb4 = at(rightSide ? c.mRCOMB4 : c.mLCOMB4);
    const uint32_t apf1Dst = at(rightSide ? c.mRAPF1 : c.mLAPF1);
    const uint32_t apf1Src = at((rightSide ? c.mRAPF1 : c.mLAPF1) - c.dAPF1);
    const uint32_t apf2Dst = at(rightSide ? c.mRAPF2 : c.mLAPF2);
    const uint32_t apf2Src = at((rightSide ? c.mRAPF2 : c.mLAPF2) - c.dAPF2);
    const uint32_t taps[14] = {sameSrc, sameDst, samePrev, diffSrc, diffDst, diffPrev, comb1,
                               comb2,   comb3,   comb4,    apf1Dst, apf1Src, apf2Dst,  apf2Src};
    for (int k = 0; k < 2; ++k) {
        // Either core's IRQA can be hit by this core's work area, at read and write addresses
        // alike. A core is raised once, however many taps match.
        const Core& other = e.cores[k];
        if (!c.effectsEnable || !other.irqEnable || other.irqa < c.esa || other.irqa > c.eea)
            continue;
        if (std::find(std::begin(taps), std::end(taps), other.irqa) != std::end(taps))
            RaiseIrq(k);
    }
    auto mem = [&](uint32_t address) { return int32_t{e.soundRam[address]}; };
    auto mul = [](int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 15); };
    // The last nonzero tap, 38, falls on the entry before pos. The sample just written lies under
    // tap 39, which is 0.
    const int32_t down = DownsampleFilter(c.reverbIn[R], (pos - 39) & 63);
    const int32_t in = mul(down, R ? c.vRIN : c.vLIN);
    // Moves from the previous value towards the target by vIIR: from 1000 towards 3000 with vIIR
    // 0x4000 gives 2000.
    const int32_t same =
        mul(in + mul(mem(sameSrc), c.vWALL) - mem(samePrev), c.vIIR) + mem(samePrev);
    const int32_t diff =
        mul(in + mul(mem(diffSrc), c.vWALL) - mem(diffPrev), c.vIIR) + mem(diffPrev);
    int32_t out = mul(mem(comb1), c.vCOMB1) + mul(mem(comb2), c.vCOMB2) +
                  mul(mem(comb3), c.vCOMB3) + mul(mem(comb4), c.vCOMB4);
    // Sound RAM is written only further down, so both stages read older words. With a coefficient
    // of 0 a stage is a plain delay.
    const int32_t apf1 = out - mul(mem(apf1Src), c.vAPF1);
    out = mem(apf1Src) + mul(apf1, c.vAPF1);
    const int32_t apf2 = out - mul(mem(apf2Src), c.vAPF2);
    out = mem(apf2Src) + mul(apf2, c.vAPF2);
    // With effects off the work area stays as it is, but the output is still computed from what it
    // holds.
    if (c.effectsEnable) {
        e.soundRam[sameDst] = saturate(same);
        e.soundRam[diffDst] = saturate(diff);
        e.soundRam[apf1Dst] = saturate(apf1);
        e.soundRam[apf2Dst] = saturate(apf2);
    }
    const int16_t clamped = saturate(out);
    c.reverbOut[R][pos] = c.reverbOut[R][pos + 64] = clamped;
    c.reverbOut[1 - R][pos] = c.reverbOut[1 - R][pos + 64] = 0;
    c.historyPosition = (pos + 1) & 63;
    int16_t upL, upR;
    // historyPosition has moved on by now, so this window does include the entry just written,
    // under tap 38.
    UpsampleFilter(c.reverbOut[0], c.reverbOut[1], (c.historyPosition - 39) & 63, upL, upR);
    left = upL;
    right = upR;
}

} // namespace OrvexSpu2
