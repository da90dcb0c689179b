// The colour sections: the texture function (alpha first, so that the alpha
// test can end the group before the colour work), the coverage of
// anti-aliased primitives, the alpha and destination-alpha tests, fog and the
// blend equation. Colours are 16 words a register: ymm5 r/b and ymm6 g/a.

#include <cstddef>

#include "GSDrawScanlineCodeGenerator.h"

namespace isa_native {

#define LD(field) static_cast<int>(offsetof(GSScanlineLocalData, field))
#define DP(field) DrawParamsOffset(&ScanlineDrawParams::field)

namespace {
// Word 1 and word 3 of every 64 bits: the alpha of a g/a lane in both halves.
constexpr std::uint8_t kAlphaBothHalves = 0xF5;
} // namespace

// Leaves the group's final alpha in the alpha words of ymm6 before any colour work, because
// EmitAlphaCompare may skip the rest of the group. A vertex word used with a texel carries 7
// fraction bits, so the high half of (texel << 2) × word is texel × vertex / 128: 128 with 128
// gives 512 × 16384 >> 16 = 128.
void GSDrawScanlineCodeGenerator::EmitCombineAlpha() {
    auto& c = X();
    if (!Textured()) {
        // With iip the colour keeps its 7 fraction bits here; EmitCombineColour shifts them out
        // later, if the frame is written at all.
        c.vmovdqa(ymm5, ymm13);
        if (m_key.iip)
            c.vpsrlw(ymm6, ymm14, 7);
        else
            c.vmovdqa(ymm6, ymm14);
    } else {
        // ymm5/ymm6 hold the texel; the vertex alpha Av is ymm14's alpha >> 7.
        switch (m_key.tfx) {
        case 0:
            // One multiply shades g and a together, so for tfx 0 EmitCombineColour has just r/b
            // left to do. 255 × 255 / 128 reaches 508, hence the saturation.
            c.vpsllw(ymm0, ymm6, 2);
            c.vpmulhw(ymm0, ymm0, ymm14);
            EmitSaturateWordsToBytes(ymm0, ymm1);
            if (m_key.tcc) {
                c.vmovdqa(ymm6, ymm0);
            } else {
                c.vpsrlw(ymm1, ymm14, 7);
                c.vpblendw(ymm6, ymm0, ymm1, 0xAA);
            }
            break;
        case 2:
            c.vpsrlw(ymm1, ymm14, 7);
            if (m_key.tcc) {
                // min(At + Av, 255) in the alpha words only.
                c.vpaddw(ymm0, ymm6, ymm1);
                EmitSaturateWordsToBytes(ymm0, ymm1);
                // The g words stay the bare texel, since EmitCombineColour still has to shade
                // them.
                c.vpblendw(ymm6, ymm6, ymm0, 0xAA);
            } else {
                c.vpblendw(ymm6, ymm6, ymm1, 0xAA);
            }
            break;
        default:
            if (!m_key.tcc) {
                c.vpsrlw(ymm1, ymm14, 7);
                c.vpblendw(ymm6, ymm6, ymm1, 0xAA);
            }
            break;
        }
    }
    if (m_key.aa1) {
        EmitDwordConstant(ymm1, 0x00800080u);
        if (m_key.edge)
            c.vmovdqa(ymm0, ptr[r10 + LD(edgeCoverage)]);
        else
            c.vmovdqa(ymm0, ymm1);
        if (!m_key.abe) {
            c.vpblendw(ymm6, ymm6, ymm0, 0xAA);
        } else {
            // With blending on, a lane takes the coverage where its alpha is exactly 0x80. The
            // shift pair clears the g word's compare result, so a green of 0x80 is left alone.
            c.vpcmpeqw(ymm1, ymm1, ymm6);
            c.vpsrld(ymm1, ymm1, 16);
            c.vpslld(ymm1, ymm1, 16);
            c.vpblendvb(ymm6, ymm6, ymm0, ymm1);
        }
    }
}

// Builds in ymm0 a mask of the lanes that fail and ORs it into whatever afail protects.
// EmitLoadWriteMasks must have run for this group, as ymm3 and ymm4 are added to and not set here.
void GSDrawScanlineCodeGenerator::EmitAlphaCompare() {
    if (m_key.atst == 1)
        return;
    // The test is dropped when the mask it would protect belongs to a buffer that is not written;
    // for afail 3 that means no depth write and a frame format whose top byte the store preserves.
    const bool pointless = (m_key.afail == 1 && !m_key.zw) || (m_key.afail == 2 && !m_key.fwrite) ||
                           (m_key.afail == 3 && !m_key.zw && m_key.fpsm == 1);
    // Without a fail mask nothing is skipped, as in the reference path.
    if (pointless || (m_key.afail == 0 && m_key.notest))
        return;
    auto& c = X();
    if (m_key.atst == 0) {
        c.vpcmpeqd(ymm0, ymm0, ymm0);
    } else {
        c.vpsrld(ymm0, ymm6, 16);
        c.vpbroadcastd(ymm1, dword[r12 + DP(alphaRef)]);
        // The compares look for failure, not success: atst 5 with alpha 100 and reference 128
        // finds 128 > 100 and fails the lane. Pairs 2/3 and 5/6 share one compare, so any
        // difference between them has to be in alphaRef already.
        switch (m_key.atst) {
        case 2:
        case 3:
            c.vpcmpgtd(ymm0, ymm0, ymm1);
            break;
        case 4:
            c.vpcmpeqd(ymm0, ymm0, ymm1);
            c.vpcmpeqd(ymm1, ymm1, ymm1);
            c.vpxor(ymm0, ymm0, ymm1);
            break;
        case 5:
        case 6:
            c.vpcmpgtd(ymm0, ymm1, ymm0);
            break;
        default:
            c.vpcmpeqd(ymm0, ymm0, ymm1);
            break;
        }
    }
    switch (m_key.afail) {
    case 0:
        c.vpor(ymm15, ymm15, ymm0);
        EmitJumpStepIfAllFailed(ymm15);
        break;
    case 1:
        c.vpor(ymm4, ymm4, ymm0);
        break;
    case 2:
        c.vpor(ymm3, ymm3, ymm0);
        break;
    default:
        c.vpor(ymm4, ymm4, ymm0);
        // The shift leaves 0xFF000000 in a failed lane, which protects the frame's alpha byte
        // while the colour is still written.
        c.vpslld(ymm0, ymm0, 24);
        c.vpor(ymm3, ymm3, ymm0);
        break;
    }
}

// Finishes r/b in ymm5 and, for tfx 2 and 3, g in ymm6. The alpha words of ymm6 were settled by
// EmitCombineAlpha and already tested, so they must not change here.
void GSDrawScanlineCodeGenerator::EmitCombineColour() {
    auto& c = X();
    if (!Textured()) {
        if (m_key.iip)
            c.vpsrlw(ymm5, ymm5, 7);
        return;
    }
    switch (m_key.tfx) {
    case 0:
        c.vpsllw(ymm5, ymm5, 2);
        c.vpmulhw(ymm5, ymm5, ymm13);
        EmitSaturateWordsToBytes(ymm5, ymm0);
        break;
    case 1:
        break;
    default: {
        // Av in both halves of every lane.
        c.vpsrlw(ymm1, ymm14, 7);
        c.vpshuflw(ymm1, ymm1, kAlphaBothHalves);
        c.vpshufhw(ymm1, ymm1, kAlphaBothHalves);
        // Texel × vertex / 128 + Av, clamped once after the sum: texel 100, vertex 64 and Av 30
        // give 50 + 30 = 80. The largest sum, 508 + 255, still fits a word.
        c.vpsllw(ymm5, ymm5, 2);
        c.vpmulhw(ymm5, ymm5, ymm13);
        c.vpaddw(ymm5, ymm5, ymm1);
        EmitSaturateWordsToBytes(ymm5, ymm0);
        c.vpsllw(ymm0, ymm6, 2);
        c.vpmulhw(ymm0, ymm0, ymm14);
        c.vpaddw(ymm0, ymm0, ymm1);
        EmitSaturateWordsToBytes(ymm0, ymm1);
        c.vpblendw(ymm6, ymm6, ymm0, 0x55);
        break;
    }
    }
}

void GSDrawScanlineCodeGenerator::EmitFogMix() {
    auto& c = X();
    // x = F + mulhi((x - F) << 1, f)
    c.vpbroadcastd(ymm0, dword[r12 + DP(fogRB)]);
    EmitInterpolateWords(ymm5, ymm0, ymm9, 0);
    c.vpbroadcastd(ymm0, dword[r12 + DP(fogGA)]);
    // Works on a copy so that the blend below can take the fogged g and leave the alpha as it was.
    c.vmovdqa(ymm1, ymm6);
    EmitInterpolateWords(ymm1, ymm0, ymm9, 0);
    c.vpblendw(ymm6, ymm6, ymm1, 0x55);
}

// Fails lanes by the top bit of the destination alpha: bit 31 of a 32-bit pixel, bit 15 of a
// 16-bit one. It needs ymm2 from EmitFrameFetch and has to precede EmitWriteMaskBits, so that a
// failed lane loses its depth write too.
void GSDrawScanlineCodeGenerator::EmitDestAlphaCompare() {
    if (!m_key.date || (m_key.fpsm != 0 && m_key.fpsm != 2) || m_key.notest)
        return;
    auto& c = X();
    if (m_key.fpsm == 0) {
        c.vpsrad(ymm0, ymm2, 31);
    } else {
        c.vpslld(ymm0, ymm2, 16);
        c.vpsrad(ymm0, ymm0, 31);
    }
    // With datm clear a set bit fails the lane; the inversion makes a clear bit fail instead.
    if (m_key.datm) {
        c.vpcmpeqd(ymm1, ymm1, ymm1);
        c.vpxor(ymm0, ymm0, ymm1);
    }
    c.vpor(ymm15, ymm15, ymm0);
    EmitJumpStepIfAllFailed(ymm15);
}

// Computes ((A - B) × C >> 7) + D for r/b and then g. Selectors 0 and 1 of A, B and D mean source
// and destination; C is source alpha, destination alpha or blendFix. The results are signed words
// that may lie outside 0 to 255, and EmitFrameStore clamps or wraps them.
void GSDrawScanlineCodeGenerator::EmitBlendEquation() {
    auto& c = X();
    const unsigned a = m_key.abea, b = m_key.abeb, cc = m_key.abec, d = m_key.abed;
    const bool needCd = d == 1 || (a != b && (a == 1 || b == 1 || cc == 1));
    // Free here: ymm0/1 (the destination colour), ymm4, ymm7, ymm15.
    if (needCd) {
        if (m_key.fpsm == 2) {
            // r at bits 3-7, b at 19-23, g at 3-7, alpha 0x80 at 23.
            c.vpslld(ymm0, ymm2, 27);
            c.vpsrld(ymm0, ymm0, 24);
            // The shift by 17 brings b from bits 10-14 to the top and pushes out the alpha bit and
            // the unused upper half. The low three bits of each expanded channel stay 0, so 31
            // becomes 248.
            c.vpslld(ymm7, ymm2, 17);
            c.vpsrld(ymm7, ymm7, 27);
            c.vpslld(ymm7, ymm7, 19);
            c.vpor(ymm0, ymm0, ymm7);
            c.vpslld(ymm1, ymm2, 22);
            c.vpsrld(ymm1, ymm1, 27);
            c.vpslld(ymm1, ymm1, 3);
            c.vpslld(ymm7, ymm2, 16);
            c.vpsrld(ymm7, ymm7, 31);
            c.vpslld(ymm7, ymm7, 23);
            c.vpor(ymm1, ymm1, ymm7);
        } else {
            c.vpsllw(ymm0, ymm2, 8);
            c.vpsrlw(ymm0, ymm0, 8);
            c.vpsrlw(ymm1, ymm2, 8);
        }
    }
    if (m_key.pabe) {
        // Moves bit 7 of the source alpha to the sign and spreads it, so lanes with alpha of 0x80
        // or more are blended and the others keep the source colour.
        c.vpslld(ymm15, ymm6, 8);
        c.vpsrad(ymm15, ymm15, 31);
    }
    // A 24-bit frame has no alpha of its own, so its destination alpha counts as 0x80, a factor of
    // one, and the multiply is left out.
    const bool multiply = a != b && !(m_key.fpsm == 1 && cc == 1);
    if (multiply) {
        if (cc == 2) {
            c.vpbroadcastw(ymm4, word[r12 + DP(blendFix)]);
        } else {
            const Ymm& alpha = cc == 1 ? ymm1 : ymm6;
            c.vpshuflw(ymm4, alpha, kAlphaBothHalves);
            c.vpshufhw(ymm4, ymm4, kAlphaBothHalves);
            // Alpha 0x80 becomes 0x4000, and (difference << 2) × 0x4000 >> 16 is the difference
            // itself. blendFix is used without this shift, so it has to arrive scaled.
            c.vpsllw(ymm4, ymm4, 7);
        }
    }
    // One channel pair: src the source colour, dst the destination's; the
    // result in ymm7.
    const auto channel = [&](const Ymm& src, const Ymm& dst) {
        const auto operand = [&](unsigned sel) -> const Ymm* {
            return sel == 0 ? &src : sel == 1 ? &dst : nullptr;
        };
        const Ymm* opD = operand(d);
        if (a == b) {
            if (opD != nullptr)
                c.vmovdqa(ymm7, *opD);
            else
                c.vpxor(ymm7, ymm7, ymm7);
            return;
        }
        const Ymm* opA = operand(a);
        const Ymm* opB = operand(b);
        if (opB == nullptr) {
            c.vmovdqa(ymm7, *opA);
        } else if (opA == nullptr) {
            c.vpxor(ymm7, ymm7, ymm7);
            c.vpsubw(ymm7, ymm7, *opB);
        } else {
            c.vpsubw(ymm7, *opA, *opB);
        }
        if (multiply) {
            c.vpsllw(ymm7, ymm7, 2);
            // The high half rounds down, also below zero: a difference of -1 at alpha 0x40 gives
            // -1, not 0.
            c.vpmulhw(ymm7, ymm7, ymm4);
        }
        if (opD != nullptr)
            c.vpaddw(ymm7, ymm7, *opD);
    };
    channel(ymm5, ymm0);
    if (m_key.pabe)
        c.vpblendvb(ymm5, ymm5, ymm7, ymm15);
    else
        c.vmovdqa(ymm5, ymm7);
    channel(ymm6, ymm1);
    if (m_key.pabe)
        c.vpblendvb(ymm7, ymm6, ymm7, ymm15);
    // The source alpha stays.
    c.vpblendw(ymm6, ymm7, ymm6, 0xAA);
}

#undef LD
#undef DP

} // namespace isa_native
