/*
 * Supplies the small instruction sequences from which a scanline function is built: jumps, mask
 * selects and 16-bit lane arithmetic. Most come in two forms: AVX has a separate destination,
 * while SSE overwrites its first operand and so needs extra copies or a fixed order. Several
 * helpers clobber a scratch or source register, which callers must allow for.
 */
#include "GSDrawScanlineCodeGenerator.h"

#include "GSDrawScanline.h"

namespace isa_native {

// m_useMipmap is computed from m_key, so m_key must stay declared before it.
GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator(std::uint64_t key, void* code,
                                                         std::size_t maxSize,
                                                         const VectorIsaChoice& isa)
    : GSNewCodeGenerator(code, maxSize, isa), m_key(key), m_useMipmap(m_key.mmin != 0) {}

void GSDrawScanlineCodeGenerator::EmitJumpTo(const void* target) {
    if (!Live())
        return;
    // A rel32 displacement counts from the end of the 5-byte jump: from 0x1000 to 0x2000 it is
    // 0x2000 - 0x1005 = 0xFFB.
    const auto from = RunningAddress(getCurr()) + 5;
    const std::intptr_t distance = reinterpret_cast<std::intptr_t>(target) - from;
    if (distance >= INT32_MIN && distance <= INT32_MAX) {
        db(0xE9);
        dd(static_cast<std::uint32_t>(static_cast<std::int32_t>(distance)));
    } else {
        // rax carries no argument in the ms_abi convention, so the target still receives the
        // caller's arguments.
        mov(rax, reinterpret_cast<std::uint64_t>(target));
        jmp(rax);
    }
}

void GSDrawScanlineCodeGenerator::EmitJumpStepIfAllFailed(const Xmm& mask) {
    vpmovmskb(eax, mask);
    if (!Live())
        return;
    // The mask has one bit per byte, 32 for a ymm and 16 for an xmm register. A single passing
    // pixel leaves zero bits, so the jump is not taken. eax is overwritten either way.
    cmp(eax, mask.isYMM() ? 0xFFFFFFFF : 0xFFFF);
    je("step", T_NEAR);
}

void GSDrawScanlineCodeGenerator::EmitSelectByMask(const Xmm& d, const Xmm& s) {
    vpblendvb(d, s);
}

void GSDrawScanlineCodeGenerator::EmitSelectByMaskKeep(const Xmm& d, const Xmm& s) {
    if (hasAVX) {
        const Xmm& mask = d.isYMM() ? static_cast<const Xmm&>(ymm0) : xmm0;
        // d keeps its bytes where the mask in register 0 is set and takes those of s elsewhere.
        // The SSE form below blends into s and copies back, so s must not be needed afterwards.
        vpblendvb(d, s, d, mask);
    } else {
        vpblendvb(s, d);
        vmovdqa(d, s);
    }
}

void GSDrawScanlineCodeGenerator::EmitBroadcastDword(const Xmm& d, const Operand& s) {
    vmovd(Xmm(d.getIdx()), s);
    vpbroadcastd(d, Xmm(d.getIdx()));
}

void GSDrawScanlineCodeGenerator::EmitSaturateWordsToBytes(const Xmm& d, const Xmm& t) {
    // Packing clamps signed words to 0..255 and unpacking with zero widens them again: 300 becomes
    // 255 and -5 becomes 0. Both work within 128-bit halves, so lane order survives. t ends up
    // zero and must not be d.
    vpackuswb(d, d);
    if (!Live())
        return;
    if (hasAVX) {
        vpxor(t, t, t);
        vpunpcklbw(d, d, t);
    } else {
        pxor(t, t);
        punpcklbw(d, t);
    }
}

void GSDrawScanlineCodeGenerator::Psllw(const Xmm& d, const Xmm& s, int i) {
    if (!Live())
        return;
    if (hasAVX) {
        vpsllw(d, s, static_cast<std::uint8_t>(i));
    } else {
        if (d.getIdx() != s.getIdx())
            movdqa(d, s);
        psllw(d, i);
    }
}

void GSDrawScanlineCodeGenerator::Psrlw(const Xmm& d, const Xmm& s, int i) {
    if (hasAVX) {
        GSNewCodeGenerator::vpsrlw(d, s, i);
    } else if (Live()) {
        if (d.getIdx() != s.getIdx())
            movdqa(d, s);
        psrlw(d, i);
    }
}

void GSDrawScanlineCodeGenerator::EmitScaleWordsHigh(const Xmm& a, const Xmm& f, int shift) {
    // The high multiply drops 16 bits, so the result is a * f >> (15 - shift). With shift 0, a 100
    // and f 0x4000, 200 * 16384 >> 16 gives 50. The shifted a must still fit a signed word.
    Psllw(a, a, shift + 1);
    if (!Live())
        return;
    if (hasAVX)
        vpmulhw(a, a, f);
    else
        pmulhw(a, f);
}

void GSDrawScanlineCodeGenerator::EmitInterpolateWords(const Xmm& a, const Xmm& b, const Xmm& f,
                                                       int shift) {
    vpsubw(a, b);
    EmitScaleWordsHigh(a, f, shift);
    if (!Live())
        return;
    if (hasAVX)
        vpaddw(a, a, b);
    else
        paddw(a, b);
}

void GSDrawScanlineCodeGenerator::EmitInterpolateWordsQ4(const Xmm& a, const Xmm& b, const Xmm& f) {
    // Computes b + ((a - b) * f >> 4), so f 16 gives a and f 0 gives b. For a 32, b 16 and f 4 the
    // result is 16 + 4 = 20. The arithmetic shift keeps negative differences negative.
    vpsubw(a, b);
    if (!Live())
        return;
    if (hasAVX) {
        vpmullw(a, a, f);
        vpsraw(a, a, 4);
        vpaddw(a, a, b);
    } else {
        pmullw(a, f);
        psraw(a, 4);
        paddw(a, b);
    }
}

void GSDrawScanlineCodeGenerator::EmitSplitWordBytes(const Xmm& lo, const Xmm& hi, const Xmm& src) {
    if (hasAVX) {
        // When src is lo, the high bytes must be taken before lo is shifted.
        if (src.getIdx() == lo.getIdx()) {
            Psrlw(hi, src, 8);
            Psllw(lo, src, 8);
        } else {
            Psllw(lo, src, 8);
            Psrlw(hi, src, 8);
        }
        Psrlw(lo, lo, 8);
        return;
    }
    // lo and hi must be different registers, and in SSE src must be one of them. Whichever holds
    // src is shifted last, after the other has its copy: 0xAB12 splits into lo 0x0012 and hi
    // 0x00AB.
    if (src.getIdx() == lo.getIdx()) {
        Psrlw(hi, src, 8); // copies src into hi first
        Psllw(lo, lo, 8);
        Psrlw(lo, lo, 8);
    } else if (src.getIdx() == hi.getIdx()) {
        Psllw(lo, src, 8); // copies src into lo first
        Psrlw(lo, lo, 8);
        Psrlw(hi, hi, 8);
    } else {
        GSNewCodeGenerator::vpsrlw(hi, src, 8); // raises the assertion
    }
}

} // namespace isa_native
