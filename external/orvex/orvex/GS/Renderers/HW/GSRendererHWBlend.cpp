// Blend emulation of hardware draws: how much of the GS blend equation
// (A - B) * C + D the host blender does, how much the pixel shader does, and
// what second draw, barriers and colour-clip handling that takes.

#include <algorithm>

#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

constexpr std::uint8_t kAdd = GSBlendOpAdd, kSub = GSBlendOpSubtract, kRev = GSBlendOpRevSubtract;
constexpr std::uint8_t kOne = GSBlendOne, kZero = GSBlendZero, kCs1 = GSBlendSrc1Color,
                       kInvCs1 = GSBlendInvSrc1Color, kAd = GSBlendDstAlpha,
                       kInvAd = GSBlendInvDstAlpha, kCf = GSBlendConstColor,
                       kInvCf = GSBlendInvConstColor, kCd = GSBlendDstColor;

bool IsDualSource(unsigned factor) {
    return factor == GSBlendSrc1Color || factor == GSBlendInvSrc1Color ||
           factor == GSBlendSrc1Alpha || factor == GSBlendInvSrc1Alpha;
}

GSHardwareBlendState MakeBlend(bool constant, unsigned op, unsigned src, unsigned dst,
                               unsigned asrc, unsigned adst, std::uint8_t value) {
    GSHardwareBlendState b;
    b.set_enable(true);
    b.set_constant_enable(constant);
    b.set_op(op);
    b.set_factors(src, dst);
    b.set_alpha_factors(asrc, adst);
    b.set_constant(value);
    return b;
}

GSHardwareBlendState BlendFromWord(std::uint32_t w) {
    GSHardwareBlendState b;
    for (int i = 0; i < 4; ++i) {
        b.bytes[i] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    return b;
}

// Enable, add, Cd * 1 into the destination, alpha kept from the source.
constexpr std::uint32_t kAddCdPass = 0x00FEE201u;
// Enable, reverse subtract, Ad * 1.
constexpr std::uint32_t kRevAdPass = 0x00FEE809u;

} // namespace

const GSBlendTableRow kGSBlendTable[81] = {
    {0x4000, kAdd, kOne, kZero},    // 0 (Cs - Cs) * As + Cs
    {0x0001, kAdd, kZero, kOne},    // 1 (Cs - Cs) * As + Cd
    {0x4000, kAdd, kZero, kZero},   // 2 (Cs - Cs) * As + 0
    {0x4000, kAdd, kOne, kZero},    // 3 (Cs - Cs) * Ad + Cs
    {0x0001, kAdd, kZero, kOne},    // 4 (Cs - Cs) * Ad + Cd
    {0x4000, kAdd, kZero, kZero},   // 5 (Cs - Cs) * Ad + 0
    {0x4000, kAdd, kOne, kZero},    // 6 (Cs - Cs) * FIX + Cs
    {0x0001, kAdd, kZero, kOne},    // 7 (Cs - Cs) * FIX + Cd
    {0x4000, kAdd, kZero, kZero},   // 8 (Cs - Cs) * FIX + 0
    {0x8800, kSub, kOne, kCs1},     // 9 (Cs - Cd) * As + Cs
    {0x0400, kAdd, kCs1, kInvCs1},  // 10 (Cs - Cd) * As + Cd
    {0x0400, kSub, kCs1, kCs1},     // 11 (Cs - Cd) * As + 0
    {0x8000, kSub, kOne, kAd},      // 12 (Cs - Cd) * Ad + Cs
    {0x0000, kAdd, kAd, kInvAd},    // 13 (Cs - Cd) * Ad + Cd
    {0x0020, kSub, kAd, kAd},       // 14 (Cs - Cd) * Ad + 0
    {0x8800, kSub, kOne, kCf},      // 15 (Cs - Cd) * FIX + Cs
    {0x0400, kAdd, kCf, kInvCf},    // 16 (Cs - Cd) * FIX + Cd
    {0x0400, kSub, kCf, kCf},       // 17 (Cs - Cd) * FIX + 0
    {0x4000, kAdd, kOne, kZero},    // 18 (Cs - 0) * As + Cs
    {0x2000, kAdd, kCs1, kOne},     // 19 (Cs - 0) * As + Cd
    {0x4000, kAdd, kCs1, kZero},    // 20 (Cs - 0) * As + 0
    {0x8100, kAdd, kOne, kZero},    // 21 (Cs - 0) * Ad + Cs
    {0x0008, kAdd, kAd, kOne},      // 22 (Cs - 0) * Ad + Cd
    {0x0008, kAdd, kAd, kZero},     // 23 (Cs - 0) * Ad + 0
    {0x4000, kAdd, kOne, kZero},    // 24 (Cs - 0) * FIX + Cs
    {0x2000, kAdd, kCf, kOne},      // 25 (Cs - 0) * FIX + Cd
    {0x4000, kAdd, kCf, kZero},     // 26 (Cs - 0) * FIX + 0
    {0x1000, kAdd, kInvCs1, kCs1},  // 27 (Cd - Cs) * As + Cs
    {0x8400, kRev, kCs1, kOne},     // 28 (Cd - Cs) * As + Cd
    {0x0400, kRev, kCs1, kCs1},     // 29 (Cd - Cs) * As + 0
    {0x0000, kAdd, kInvAd, kAd},    // 30 (Cd - Cs) * Ad + Cs
    {0x8000, kRev, kAd, kOne},      // 31 (Cd - Cs) * Ad + Cd
    {0x0020, kRev, kAd, kAd},       // 32 (Cd - Cs) * Ad + 0
    {0x1000, kAdd, kInvCf, kCf},    // 33 (Cd - Cs) * FIX + Cs
    {0x8400, kRev, kCf, kOne},      // 34 (Cd - Cs) * FIX + Cd
    {0x0400, kRev, kCf, kCf},       // 35 (Cd - Cs) * FIX + 0
    {0x4000, kAdd, kOne, kZero},    // 36 (Cd - Cd) * As + Cs
    {0x0001, kAdd, kZero, kOne},    // 37 (Cd - Cd) * As + Cd
    {0x4000, kAdd, kZero, kZero},   // 38 (Cd - Cd) * As + 0
    {0x4000, kAdd, kOne, kZero},    // 39 (Cd - Cd) * Ad + Cs
    {0x0001, kAdd, kZero, kOne},    // 40 (Cd - Cd) * Ad + Cd
    {0x4000, kAdd, kZero, kZero},   // 41 (Cd - Cd) * Ad + 0
    {0x4000, kAdd, kOne, kZero},    // 42 (Cd - Cd) * FIX + Cs
    {0x0001, kAdd, kZero, kOne},    // 43 (Cd - Cd) * FIX + Cd
    {0x4000, kAdd, kZero, kZero},   // 44 (Cd - Cd) * FIX + 0
    {0x0010, kAdd, kOne, kCs1},     // 45 (Cd - 0) * As + Cs
    {0x0002, kAdd, kCd, kCs1},      // 46 (Cd - 0) * As + Cd
    {0x0004, kAdd, kCd, kCs1},      // 47 (Cd - 0) * As + 0
    {0x0040, kAdd, kOne, kAd},      // 48 (Cd - 0) * Ad + Cs
    {0x0002, kAdd, kCd, kAd},       // 49 (Cd - 0) * Ad + Cd
    {0x0020, kAdd, kZero, kAd},     // 50 (Cd - 0) * Ad + 0
    {0x0010, kAdd, kOne, kCf},      // 51 (Cd - 0) * FIX + Cs
    {0x0002, kAdd, kCd, kCf},       // 52 (Cd - 0) * FIX + Cd
    {0x0004, kAdd, kCd, kCf},       // 53 (Cd - 0) * FIX + 0
    {0x4000, kAdd, kInvCs1, kZero}, // 54 (0 - Cs) * As + Cs
    {0x2000, kRev, kCs1, kOne},     // 55 (0 - Cs) * As + Cd
    {0x4000, kRev, kCs1, kZero},    // 56 (0 - Cs) * As + 0
    {0x0200, kAdd, kInvAd, kZero},  // 57 (0 - Cs) * Ad + Cs
    {0x0008, kRev, kAd, kOne},      // 58 (0 - Cs) * Ad + Cd
    {0x0000, kRev, kAd, kZero},     // 59 (0 - Cs) * Ad + 0
    {0x4000, kAdd, kInvCf, kZero},  // 60 (0 - Cs) * FIX + Cs
    {0x2000, kRev, kCf, kOne},      // 61 (0 - Cs) * FIX + Cd
    {0x4000, kRev, kCf, kZero},     // 62 (0 - Cs) * FIX + 0
    {0x0010, kSub, kOne, kCs1},     // 63 (0 - Cd) * As + Cs
    {0x0000, kAdd, kZero, kInvCs1}, // 64 (0 - Cd) * As + Cd
    {0x0000, kSub, kZero, kCs1},    // 65 (0 - Cd) * As + 0
    {0x0040, kSub, kOne, kAd},      // 66 (0 - Cd) * Ad + Cs
    {0x0080, kAdd, kZero, kInvAd},  // 67 (0 - Cd) * Ad + Cd
    {0x0000, kSub, kZero, kAd},     // 68 (0 - Cd) * Ad + 0
    {0x0010, kSub, kOne, kCf},      // 69 (0 - Cd) * FIX + Cs
    {0x0000, kAdd, kZero, kInvCf},  // 70 (0 - Cd) * FIX + Cd
    {0x0000, kSub, kZero, kCf},     // 71 (0 - Cd) * FIX + 0
    {0x4000, kAdd, kOne, kZero},    // 72 (0 - 0) * As + Cs
    {0x0001, kAdd, kZero, kOne},    // 73 (0 - 0) * As + Cd
    {0x4000, kAdd, kZero, kZero},   // 74 (0 - 0) * As + 0
    {0x4000, kAdd, kOne, kZero},    // 75 (0 - 0) * Ad + Cs
    {0x0001, kAdd, kZero, kOne},    // 76 (0 - 0) * Ad + Cd
    {0x4000, kAdd, kZero, kZero},   // 77 (0 - 0) * Ad + 0
    {0x4000, kAdd, kOne, kZero},    // 78 (0 - 0) * FIX + Cs
    {0x0001, kAdd, kZero, kOne},    // 79 (0 - 0) * FIX + Cd
    {0x4000, kAdd, kZero, kZero},   // 80 (0 - 0) * FIX + 0
};

namespace {

using PF = PixelField;

// What the blend steps work out for one draw, carried from each step to the
// next.
struct BlendWork {
    // The device's features.
    bool barrierSupport = false, firstBarrier = false, fetch = false, ordered = false;
    bool mayOverlap = false;
    // The equation (A - B) * C + D as it is simplified.
    unsigned A = 0, B = 0, C = 0, D = 0, fix = 0;
    // What the factor C is known to be over the draw, as read before the
    // cancelling operands are dropped.
    bool isAs = false, isAd = false, isFix = false;
    bool asZero = false, alphaOne = false, factorAboveOne = false, someAboveOne = false;
    bool fixAbove = false, factorAtMostOne = false, fixZero = false;
    bool dstAbove = false, dstAtMostOne = false, adUncorrected = false;
    bool rtaCorrected = false;
    // The factor the blend table is read with, and whether the shader reads Ad.
    unsigned lookupC = 0;
    bool adFromShader = false;
    // The host's row of the blend table.
    std::uint16_t flags = 0;
    unsigned op = 0, src = 0, dst = 0;
    // Who blends.
    bool resultIsCd = false, pabeActive = false, hwClampA = false, hwClampB = false;
    bool blendMix = false, noDestination = false, accumulate = false, hwHelp = false;
    unsigned dither = 0;
    bool multiPass = false, mpA = false, mpB = false, mpC = false, mpPattern = false;
    bool readsTarget = false, barrierRequired = false, shaderBlend = false;
    bool held = false, toShader = false;

    bool flag(std::uint16_t f) const { return (flags & f) != 0; }
};

// Draws that blend no pixel at all.
bool BlendsNoPixel(const GSBlendDrawInputs& in) {
    const std::uint32_t colourBits = in.frame16 ? 0xF8F8F8u : 0xFFFFFFu;
    return (in.pabe && in.srcAlphaMax < 128) ||
           (in.pabe && in.srcAlphaMax == 128 && in.a == GSBlendCs && in.b == GSBlendCd &&
            in.c == GSBlendAs && in.d == GSBlendCd) ||
           ((!in.abe || (in.fbmsk & colourBits) == colourBits) && !in.aa1LineOrTriangle);
}

void ReadFeatures(std::uint32_t features, const GSBlendDrawInputs& in, BlendWork& w) {
    w.barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    w.firstBarrier = (features & GSHWFeature::kTextureBarrier) != 0;
    w.fetch = (features & GSHWFeature::kFramebufferFetch) != 0;
    w.ordered = (features & GSHWFeature::kOrderedAccess) != 0;
    w.mayOverlap = !in.overlapFree;
}

// The reserved operand value 3 counts as the third operand, so a guest's
// ALPHA never indexes past the blend table.
void ClampReservedOperands(const GSBlendDrawInputs& in, BlendWork& w) {
    w.A = std::min<unsigned>(in.a, 2);
    w.B = std::min<unsigned>(in.b, 2);
    w.C = std::min<unsigned>(in.c, 2);
    w.D = std::min<unsigned>(in.d, 2);
    w.fix = in.fix;
}

// A source colour that is black everywhere is the zero operand.
void ZeroBlackSource(const GSBlendDrawInputs& in, BlendWork& w) {
    const bool decal = in.tme && in.tfx == 1;
    if (!decal && (!in.fge || in.fogcolZero) && in.vertexRgbZero &&
        (!in.tme || in.tfx == 0 || in.vertexAlphaZero)) {
        w.A = w.A == GSBlendCs ? GSBlendZeroTerm : w.A;
        w.B = w.B == GSBlendCs ? GSBlendZeroTerm : w.B;
        w.D = w.D == GSBlendCs ? GSBlendZeroTerm : w.D;
    }
}

// Alphas known for the whole draw become the constant.
void FoldKnownAlpha(const GSBlendDrawInputs& in, const GSHardwarePixelSelector& ps, BlendWork& w) {
    if (w.C == GSBlendAd) {
        if (in.dstAlphaLow == in.dstAlphaHigh) {
            w.C = GSBlendFix;
            w.fix = static_cast<unsigned>(in.dstAlphaLow);
        } else if (ps.Get(PF::DST_FMT) == 1) {
            w.C = GSBlendFix;
            w.fix = 128;
        }
    } else if (w.C == GSBlendAs && in.srcAlphaMin == in.srcAlphaMax) {
        w.C = GSBlendFix;
        w.fix = static_cast<unsigned>(in.srcAlphaMax);
    }
}

// What the factor is over the draw: zero, one, above one or at most one.
void ClassifyFactor(const GSBlendDrawInputs& in, BlendWork& w) {
    w.isAs = w.C == GSBlendAs;
    w.isAd = w.C == GSBlendAd;
    w.isFix = w.C == GSBlendFix;
    w.asZero = w.isAs && in.srcAlphaMax == 0;
    w.alphaOne =
        (w.isAs && in.srcAlphaMin == 128 && in.srcAlphaMax == 128) || (w.isFix && w.fix == 128);
    w.factorAboveOne = (w.isAs && in.srcAlphaMin > 128) || (w.isFix && w.fix > 128);
    w.someAboveOne = w.isAs && in.srcAlphaMax > 128;
    w.fixAbove = w.isFix && w.fix > 128;
    w.factorAtMostOne = (w.isAs && in.srcAlphaMax <= 128) || (w.isFix && w.fix <= 128);
    w.fixZero = w.isFix && w.fix == 0;
    w.dstAbove = w.isAd && in.dstAlphaLow > 128;
    w.dstAtMostOne = w.isAd && in.dstAlphaHigh <= 128;
    w.adUncorrected = w.isAd && !w.rtaCorrected && !in.rtaAllowed;
}

// Equations whose result does not depend on some operands.
void DropCancellingOperands(const GSBlendDrawInputs& in, BlendWork& w) {
    if (w.A == w.B || (w.B == w.D && w.alphaOne)) {
        if (w.A != w.B) {
            w.D = w.A;
        }
        w.A = w.B = GSBlendCs;
        w.C = GSBlendAs;
    } else if (w.asZero || w.fixZero) {
        w.A = w.B = GSBlendCs;
    } else if (in.colclamp && w.A == GSBlendZeroTerm &&
               (w.D == GSBlendZeroTerm || (w.B == w.D && (w.factorAboveOne || w.dstAbove)))) {
        // The result never rises above 0 and clamps to it.
        w.A = GSBlendCs;
        w.B = GSBlendCs;
        w.C = GSBlendAs;
        w.D = GSBlendZeroTerm;
    }
}

void RecordEquation(const BlendWork& w, GSBlendOutcome& out) {
    out.a = static_cast<std::uint8_t>(w.A);
    out.b = static_cast<std::uint8_t>(w.B);
    out.c = static_cast<std::uint8_t>(w.C);
    out.d = static_cast<std::uint8_t>(w.D);
    out.fix = static_cast<std::uint8_t>(w.fix);
}

// Without alpha writes the shader reads Ad from the target itself.
void GiveShaderTheEquation(GSHardwareDrawSetup& setup, BlendWork& w) {
    GSHardwarePixelSelector& ps = setup.ps;
    w.lookupC = w.C;
    if (w.C == GSBlendAd && (setup.colormask & 8) == 0) {
        ps.Set(PF::A_MASKED, 1);
        w.lookupC = GSBlendAs;
        setup.require_one_barrier = true;
        w.adFromShader = true;
    }
    ps.Set(PF::BLEND_A, w.A);
    ps.Set(PF::BLEND_B, w.B);
    ps.Set(PF::BLEND_C, w.C);
    ps.Set(PF::BLEND_D, w.D);
}

void ReadBlendTable(const GSBlendDrawInputs& in, BlendWork& w) {
    const GSBlendTableRow& row = kGSBlendTable[w.A * 27 + w.B * 9 + w.lookupC * 3 + w.D];
    w.flags = row.flags;
    w.op = row.op;
    w.src = row.src;
    w.dst = row.dst;
    w.resultIsCd = w.flag(GSBlendFlag::kResultIsCd);
    // Pixels that PABE leaves unblended write Cs whatever the equation, so
    // neither a Cd result nor the host blender alone holds for all of them:
    // the shader makes the choice per pixel.
    w.pabeActive = in.pabe && in.srcAlphaMin < 128;
    if (w.pabeActive) {
        w.resultIsCd = false;
    }
}

// Where the factor stays at or below one the host's clamp to 255 can do the
// shader's.
void ChooseHostClamps(BlendWork& w) {
    if (w.pabeActive) {
        return;
    }
    const bool lowFactor = w.factorAtMostOne || (w.dstAtMostOne && w.rtaCorrected);
    w.hwClampA = ((w.A == GSBlendCd && w.B == GSBlendZeroTerm && w.D == GSBlendZeroTerm) ||
                  (w.A == GSBlendZeroTerm && w.B == GSBlendCd && w.D == GSBlendCd)) &&
                 lowFactor;
    w.hwClampB = ((w.A == GSBlendCs && w.B == GSBlendCd && w.D == GSBlendCd) ||
                  w.flag(GSBlendFlag::kHwHelpInvert)) &&
                 lowFactor;
}

// What part the host can take beside the shader.
void ChooseHostShare(const GSBlendDrawInputs& in, BlendWork& w) {
    w.blendMix = w.flag(GSBlendFlag::kBlendMix) || (w.alphaOne && w.A != w.D && w.dst != kZero);
    w.noDestination = w.flag(GSBlendFlag::kNoDestination);
    w.accumulate = w.flag(GSBlendFlag::kAccumulate) && !(w.B == w.D && w.factorAboveOne);
    w.hwHelp =
        (w.accumulate || w.flag(GSBlendFlag::kHwHelpCs) || w.flag(GSBlendFlag::kHwHelpInvert)) &&
        in.colclamp;
}

// Without the first barrier, a clamped draw that covers no pixel twice can
// take a second host pass for the factors above one.
void ChooseMultiPass(const GSBlendDrawInputs& in, const GSHardwarePixelSelector& ps, BlendWork& w) {
    w.dither = ps.Get(PF::DITHER);
    w.multiPass = !w.firstBarrier && in.overlapFree && in.colclamp;
    if (w.multiPass) {
        w.mpA = w.accumulate && (w.someAboveOne || w.fixAbove) && w.D == GSBlendZeroTerm;
        w.mpB = w.flag(GSBlendFlag::kAccumulate) && w.B != w.D && w.dither == 0 && w.factorAboveOne;
        w.mpC = w.flag(GSBlendFlag::kHwHelpInvert) && w.dither == 0 && w.factorAboveOne;
        if (w.mpA || w.mpB || w.mpC) {
            w.hwHelp = false;
        }
    }
    w.mpPattern = w.multiPass && (w.mpA || w.mpB || w.mpC || (w.flags & 0x03F8u) != 0);
}

void ChooseShaderBlend(const GSBlendDrawInputs& in, const GSHardwareDrawSetup& setup,
                       BlendWork& w) {
    w.readsTarget = (w.barrierSupport && setup.require_full_barrier) ||
                    (setup.require_one_barrier && (in.overlapFree || in.channelShuffle)) ||
                    setup.ps.Get(PF::SHUFFLE) != 0 ||
                    (in.overlapFree && setup.source_texture != nullptr &&
                     setup.source_texture == setup.color_target);

    w.barrierRequired = setup.require_one_barrier || setup.require_full_barrier;
    // X * (1 + C) - Y * C: the host's factors stop at one, so its form of
    // these rows drops X * C and is wrong wherever C is not 0. Without
    // barriers the shader still reads one copy of the target taken before
    // the draw, which is right wherever the draw does not cover a pixel
    // twice; the host form is right nowhere.
    const bool hostFormInexact = w.flag(GSBlendFlag::kRtaSensitive);
    const bool forcedShader = !((w.mayOverlap && !w.barrierSupport && !hostFormInexact) ||
                                (!w.flag(GSBlendFlag::kRtaSensitive) &&
                                 (!w.barrierRequired || (w.mayOverlap && !w.fetch)) &&
                                 (w.flag(GSBlendFlag::kSrcAlphaDstFactor) || w.mpPattern ||
                                  (!w.fixAbove && !w.someAboveOne) || w.mayOverlap) &&
                                 (!w.isAd || w.mpPattern || w.mayOverlap || w.rtaCorrected)));

    w.shaderBlend = w.noDestination || w.blendMix || forcedShader || w.readsTarget || w.pabeActive;
    if (w.dither != 0) {
        w.resultIsCd = false;
    }
    if (w.readsTarget || w.dither != 0) {
        w.hwClampA = w.hwClampB = false;
        if (w.readsTarget) {
            w.blendMix = false;
        }
    }
    w.hwHelp = w.hwHelp && !w.shaderBlend;
    w.shaderBlend = w.shaderBlend || w.hwHelp || w.noDestination;
}

// A framebuffer fetch that needs a barrier, or depth tests, AA1 coverage and
// alpha-fail writes done in the shader on a device that does not order its
// pixel accesses, leave the whole blend to the shader.
void LeaveUnorderedTestsToShader(const GSHardwarePixelSelector& ps, BlendWork& w) {
    const unsigned afail = ps.Get(PF::AFAIL);
    const unsigned ztst = ps.Get(PF::ZTST);
    if ((w.fetch && w.barrierRequired) || ((afail == GSAfailFbOnly || afail == GSAfailRgbOnlySwZ ||
                                            ztst == 2 || ztst == 3 || ps.Get(PF::AA1) == 3) &&
                                           !w.ordered)) {
        w.blendMix = w.resultIsCd = w.hwClampA = w.hwClampB = w.hwHelp = false;
        w.shaderBlend = true;
    }
}

// Sums above 255 wrap: keep them where the wrap can still be applied.
void KeepColourWrap(const GSBlendDrawInputs& in, GSHardwareDrawSetup& setup, BlendWork& w,
                    GSBlendOutcome& out) {
    GSHardwarePixelSelector& ps = setup.ps;
    w.held = in.colclipHeld;
    if (in.colclamp) {
        return;
    }
    if (w.held && in.colclipSizeDiffers) {
        out.resolveColclipFirst = true;
        w.held = false;
    }
    const bool displayed = in.nextDrawSharesFrame;
    const std::uint8_t keepOrResolve =
        w.held && !displayed ? GSColclipResolveOnly : GSColclipNoModify;
    if (w.resultIsCd || w.hwClampA || w.hwClampB) {
        w.shaderBlend = false;
        setup.colclip_mode = keepOrResolve;
    } else if (w.fetch || in.overlapFree || w.noDestination) {
        w.blendMix = false;
        ps.Set(PF::COLCLIP, 1);
        w.shaderBlend = true;
        w.hwHelp = false;
        setup.colclip_mode = keepOrResolve;
    } else if (!w.blendMix && w.shaderBlend) {
        ps.Set(PF::COLCLIP, 1);
        setup.colclip_mode = keepOrResolve;
    } else {
        ps.Set(PF::COLCLIP_HW, 1);
        if (w.blendMix) {
            w.shaderBlend = true;
        }
        if (w.held) {
            setup.colclip_mode = keepOrResolve;
        } else {
            setup.colclip_mode = displayed ? GSColclipConvertOnly : GSColclipConvertAndResolve;
        }
    }
    setup.colclip_frame = in.frame;
}

// Where PABE leaves some pixels unblended the shader chooses per pixel;
// with barriers it takes the whole blend.
void PlacePabe(GSHardwareDrawSetup& setup, BlendWork& w) {
    GSHardwarePixelSelector& ps = setup.ps;
    if (!w.pabeActive || !w.shaderBlend) {
        return;
    }
    if (w.blendMix && w.op != kRev) {
        ps.Set(PF::PABE, 1);
    } else if (!w.barrierSupport) {
        if (!w.blendMix && !w.hwHelp) {
            ps.Set(PF::PABE, 1);
        }
    } else {
        ps.Set(PF::PABE, 1);
        w.blendMix = false;
        w.hwHelp = false;
        if (ps.Get(PF::COLCLIP_HW) != 0) {
            ps.Set(PF::COLCLIP_HW, 0);
            ps.Set(PF::COLCLIP, 1);
            setup.colclip_mode = w.held ? GSColclipEarlyResolve : GSColclipNoModify;
        }
        w.toShader = true;
    }
}

void SetAlphaFix(GSHardwareDrawSetup& setup, unsigned f) {
    setup.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(f) * 0.0078125f;
}

// The colour written is the destination's own: nothing blends, only the
// alpha channel may still be written.
void KeepDestinationColour(const GSBlendDrawInputs& in, GSHardwareDrawSetup& setup, BlendWork& w,
                           GSBlendOutcome& out) {
    GSHardwarePixelSelector& ps = setup.ps;
    out.resultIsCd = true;
    setup.blend = {};
    ps.Set(PF::BLEND_A, 0);
    ps.Set(PF::BLEND_B, 0);
    ps.Set(PF::BLEND_C, 0);
    ps.Set(PF::BLEND_D, 0);
    setup.colormask &= 8;
    if (in.rtaAllowed && !w.rtaCorrected && (setup.colormask & 8) != 0) {
        w.rtaCorrected = in.coversValidRect && in.afailFbOnly && !in.dateOn && in.depthAlwaysPasses;
    }
    out.rtaCorrected = w.rtaCorrected;
}

// The host reads Ad as one at 255, not 128: the target is kept with its
// alpha corrected, converted first unless the draw rewrites all of it.
void CorrectTargetAlpha(const GSBlendDrawInputs& in, GSHardwarePixelSelector& ps, BlendWork& w,
                        GSBlendOutcome& out) {
    if (in.rtaAllowed && !w.adFromShader && w.isAd && !w.flag(GSBlendFlag::kRtaSensitive)) {
        const bool wholeRewrite = in.coversValidRect && !in.dateReadsTarget &&
                                  in.alphaTestKeepsNoAlpha && in.depthAlwaysPasses;
        out.applyRtaCorrection = !wholeRewrite && !in.targetCorrected;
        w.rtaCorrected = true;
        ps.Set(PF::RTA_CORRECTION, (in.targetCorrected || out.applyRtaCorrection) ? 1 : 0);
    }
}

// A factor above one, or an uncorrected Ad, split between the first pass
// and a second one; false where no split fits.
bool SplitFactorAboveOne(const GSBlendDrawInputs& in, GSHardwarePixelSelector& ps,
                         GSHardwareBlendMultiPass& mp, BlendWork& w, unsigned& blendHw) {
    if (w.flag(GSBlendFlag::kSrcOneDstFactor)) {
        blendHw = 4;
        w.dst = w.isAd ? kAd : kCs1;
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = MakeBlend(false, w.op, w.src, kOne, kOne, kZero, 0);
    } else if (w.adUncorrected && w.flag(GSBlendFlag::kSrcDouble)) {
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = MakeBlend(false, w.op, w.src, kOne, kOne, kZero, 0);
    } else if (w.flag(GSBlendFlag::kHwHelpDoubleSrc) && (w.someAboveOne || w.fixAbove)) {
        const unsigned oldDither = ps.Get(PF::DITHER);
        ps.Set(PF::DITHER, 0);
        blendHw = 2;
        mp.set_enable(true);
        mp.set_dither((oldDither * in.ditherLevel) % 4);
        mp.blend = MakeBlend(false, w.op, w.src, kOne, kOne, kZero, 0);
        w.src = kCd;
        w.dst = w.isFix ? kCf : kCs1;
        w.op = kAdd;
    } else if (w.adUncorrected && w.flag(GSBlendFlag::kAdOnlyHalf)) {
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = BlendFromWord(kAddCdPass);
    } else if (w.adUncorrected && w.flag(GSBlendFlag::kAdHalfFix)) {
        w.fix = 64;
        w.C = GSBlendFix;
        w.src = kCf;
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = BlendFromWord(kAddCdPass);
    } else if (w.adUncorrected && w.flag(GSBlendFlag::kAdSubtract)) {
        w.src = kCd;
        w.dst = kAd;
        w.op = kSub;
        blendHw = 4;
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = BlendFromWord(kAddCdPass);
    } else {
        return false;
    }
    return true;
}

// The second host pass of a draw that covers no pixel twice.
void PlanSecondPass(const GSBlendDrawInputs& in, GSHardwareDrawSetup& setup, BlendWork& w,
                    unsigned& blendHw) {
    GSHardwareBlendMultiPass& mp = setup.blend_multi_pass;
    bool matched = true;
    if (w.mpA) {
        mp.set_enable(true);
        mp.set_blend_hw(2);
        w.src = kOne;
        w.dst = kOne;
        mp.blend = MakeBlend(w.isFix, kAdd, kCd, w.isFix ? kCf : kCs1, kOne, kZero,
                             static_cast<std::uint8_t>(w.fix));
    } else if (w.mpB || w.mpC) {
        mp.set_enable(true);
        mp.set_blend_hw(1);
        mp.blend = MakeBlend(false, w.op, kCd, kOne, kOne, kZero, 0);
        w.op = w.mpB ? kSub : kRev;
        w.src = kOne;
        w.dst = kCs1;
        blendHw = w.mpB ? 5 : 6;
    } else if (w.someAboveOne || w.adUncorrected || w.fixAbove) {
        matched = SplitFactorAboveOne(in, setup.ps, mp, w, blendHw);
    } else {
        matched = false;
    }
    if (!matched) {
        if (w.flag(GSBlendFlag::kSrcAdPass)) {
            mp.set_enable(true);
            mp.set_blend_hw(3);
            mp.blend = MakeBlend(false, w.op, kAd, kOne, kOne, kZero, 0);
        } else if (w.adUncorrected && w.flag(GSBlendFlag::kAdRevSubtract)) {
            mp.set_enable(true);
            mp.blend = BlendFromWord(kRevAdPass);
        }
    }
    if (mp.enable()) {
        const GSHardwareBlendState& b = mp.blend;
        mp.set_no_color1(!(IsDualSource(b.src_factor()) || IsDualSource(b.dst_factor())));
    } else {
        mp.set_no_color1(true);
    }
}

// The host blends alone, in one pass or two.
void BlendOnHost(const GSBlendDrawInputs& in, GSHardwareDrawSetup& setup, BlendWork& w,
                 GSBlendOutcome& out) {
    GSHardwarePixelSelector& ps = setup.ps;
    ps.Set(PF::BLEND_A, 0);
    ps.Set(PF::BLEND_B, 0);
    ps.Set(PF::BLEND_D, 0);
    CorrectTargetAlpha(in, ps, w, out);

    unsigned blendHw = ps.Get(PF::BLEND_HW);
    if (w.multiPass) {
        PlanSecondPass(in, setup, w, blendHw);
    }
    const GSHardwareBlendMultiPass& mp = setup.blend_multi_pass;
    const bool secondPass = mp.enable();
    const bool isFixNow = w.C == GSBlendFix;
    if (w.flag(GSBlendFlag::kSrcOneDstFactor) && !secondPass) {
        blendHw = 1;
    } else if (w.flag(GSBlendFlag::kSrcAlphaDstFactor)) {
        blendHw = 2;
    } else if (!secondPass && w.adUncorrected && w.flag(GSBlendFlag::kSrcDouble)) {
        blendHw = 3;
    }
    ps.Set(PF::BLEND_HW, blendHw);
    ps.Set(PF::BLEND_C, w.C);
    if (isFixNow && (blendHw == 2 || blendHw == 4 || blendHw == 5 || blendHw == 6 ||
                     (secondPass && mp.blend_hw() == 2))) {
        SetAlphaFix(setup, w.fix);
    }
    setup.blend = MakeBlend(isFixNow, w.op, w.src, w.dst, secondPass ? kZero : kOne,
                            secondPass ? kOne : kZero, static_cast<std::uint8_t>(w.fix));
    if (IsDualSource(w.src) || IsDualSource(w.dst)) {
        ps.Set(PF::NO_COLOR1, 0);
    }
}

// The shader works out its part without Cd and the host adds Cd to it.
void MixShaderAndHost(GSHardwareDrawSetup& setup, const BlendWork& w) {
    GSHardwarePixelSelector& ps = setup.ps;
    setup.blend = MakeBlend(false, w.op, kOne, kOne, kOne, kZero, 0);
    unsigned sa = w.A == GSBlendCd ? GSBlendZeroTerm : w.A;
    unsigned sb = w.B == GSBlendCd ? GSBlendZeroTerm : w.B;
    unsigned sd = w.D == GSBlendCd ? GSBlendZeroTerm : w.D;
    if (sa == GSBlendZeroTerm) {
        sa = sd;
        sd = GSBlendZeroTerm;
    }
    if (w.op == kRev) {
        if (ps.Get(PF::COLCLIP_HW) != 0) {
            setup.blend.set_op(kAdd);
        } else {
            sa = sb;
            sb = GSBlendZeroTerm;
        }
    } else if (ps.Get(PF::PABE) != 0) {
        setup.blend.set_factors(kOne, kCs1);
    }
    if (ps.Get(PF::PABE) != 0) {
        ps.Set(PF::NO_COLOR1, 0);
    }
    ps.Set(PF::BLEND_A, sa);
    ps.Set(PF::BLEND_B, sb);
    ps.Set(PF::BLEND_D, sd);
    ps.Set(PF::BLEND_MIX, w.op == kRev ? 2 : 1);
}

// The shader blends alone and reads the target through a barrier.
void BlendInShaderAlone(GSHardwareDrawSetup& setup, const BlendWork& w) {
    setup.blend = {};
    if (w.noDestination && w.adFromShader) {
        setup.require_one_barrier = true;
    } else if (!w.noDestination) {
        if (w.barrierSupport) {
            setup.require_full_barrier = true;
        } else {
            setup.require_one_barrier = true;
        }
    }
}

// The shader works out the part above the host's factors and the host
// blends the rest with Cd.
void HelpShaderOnHost(GSHardwareDrawSetup& setup, BlendWork& w) {
    GSHardwarePixelSelector& ps = setup.ps;
    if (ps.Get(PF::DITHER) != 0) {
        const bool difference =
            (w.A == GSBlendCs && w.B == GSBlendCd) || (w.A == GSBlendCd && w.B == GSBlendCs);
        ps.Set(PF::DITHER, difference ? 1 : 0);
        ps.Set(PF::DITHER_ADJUST, difference ? 1 : 0);
    }
    unsigned hop = w.op, hdst = w.dst;
    if (w.accumulate) {
        if (w.B == w.D && (w.factorAboveOne || w.dstAbove)) {
            ps.Set(PF::BLEND_HW, 1);
            ps.Set(PF::BLEND_A, GSBlendCs);
            ps.Set(PF::BLEND_B, GSBlendZeroTerm);
            ps.Set(PF::BLEND_D, GSBlendZeroTerm);
            hop = kSub;
            hdst = kCs1;
        } else if (w.A == w.D) {
            ps.Set(PF::BLEND_HW, 2);
            ps.Set(PF::BLEND_A, GSBlendCs);
            ps.Set(PF::BLEND_B, GSBlendZeroTerm);
            ps.Set(PF::BLEND_D, GSBlendZeroTerm);
        }
    } else if (w.flag(GSBlendFlag::kHwHelpCs)) {
        hdst = kCs1;
        ps.Set(PF::BLEND_A, GSBlendCs);
        ps.Set(PF::BLEND_B, GSBlendZeroTerm);
        ps.Set(PF::BLEND_D, GSBlendCs);
        ps.Set(PF::BLEND_HW, 3);
    } else if (w.flag(GSBlendFlag::kHwHelpInvert)) {
        ps.Set(PF::BLEND_A, GSBlendZeroTerm);
        ps.Set(PF::BLEND_B, GSBlendCs);
        ps.Set(PF::BLEND_D, GSBlendCs);
    }
    if (IsDualSource(hdst)) {
        ps.Set(PF::NO_COLOR1, 0);
    }
    setup.blend =
        MakeBlend(w.isFix, hop, kOne, hdst, kOne, kZero, static_cast<std::uint8_t>(w.fix));
    ps.Set(PF::BLEND_MIX, hop == kRev ? 2 : 1);
    w.op = hop;
}

// The shader blends, alone or with the host adding its part.
void BlendInShader(GSHardwareDrawSetup& setup, BlendWork& w) {
    if (w.isFix) {
        SetAlphaFix(setup, w.fix);
    }
    if (w.blendMix) {
        MixShaderAndHost(setup, w);
    } else if (!w.hwHelp) {
        BlendInShaderAlone(setup, w);
    } else {
        HelpShaderOnHost(setup, w);
    }
}

// Primitive-ID tracking cannot see the shader's own destination reads.
bool DateNeedsBarrier(std::uint32_t features, bool datePrimId, const GSHardwareDrawSetup& setup,
                      const BlendWork& w) {
    return (w.shaderBlend || w.toShader) && datePrimId && setup.require_full_barrier &&
           (w.firstBarrier || ((features & GSHWFeature::kCopyBarrier) != 0 && w.mayOverlap));
}

} // namespace

void GSSetupBlending(const GSBlendDrawInputs& in, std::uint32_t features, bool datePrimId,
                     GSHardwareDrawSetup& setup, GSBlendOutcome& out) {
    if (BlendsNoPixel(in)) {
        setup.blend = {};
        out.blendingOff = true;
        return;
    }
    BlendWork w;
    w.rtaCorrected = out.rtaCorrected;
    ReadFeatures(features, in, w);

    ClampReservedOperands(in, w);
    ZeroBlackSource(in, w);
    FoldKnownAlpha(in, setup.ps, w);
    ClassifyFactor(in, w);
    DropCancellingOperands(in, w);
    RecordEquation(w, out);
    GiveShaderTheEquation(setup, w);

    ReadBlendTable(in, w);
    ChooseHostClamps(w);
    ChooseHostShare(in, w);
    ChooseMultiPass(in, setup.ps, w);
    ChooseShaderBlend(in, setup, w);
    LeaveUnorderedTestsToShader(setup.ps, w);
    KeepColourWrap(in, setup, w, out);
    PlacePabe(setup, w);

    if (!w.toShader && w.resultIsCd) {
        KeepDestinationColour(in, setup, w, out);
        return;
    }
    if (!w.toShader && !w.shaderBlend) {
        BlendOnHost(in, setup, w, out);
    } else {
        BlendInShader(setup, w);
    }
    if (setup.blend.enable() && setup.blend.op() == kRev) {
        setup.ps.Set(PF::ROUND_INV, 1);
    }
    if (DateNeedsBarrier(features, datePrimId, setup, w)) {
        out.dateToBarrier = true;
    }
    out.rtaCorrected = w.rtaCorrected;
}

} // namespace OrvexGs
