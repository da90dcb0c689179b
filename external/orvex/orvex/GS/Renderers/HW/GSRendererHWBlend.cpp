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

void GSSetupBlending(const GSBlendDrawInputs& in, std::uint32_t features, bool datePrimId,
                     GSHardwareDrawSetup& setup, GSBlendOutcome& out) {
    using PF = PixelField;
    GSHardwarePixelSelector& ps = setup.ps;
    const bool barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    const bool firstBarrier = (features & GSHWFeature::kTextureBarrier) != 0;
    const bool fetch = (features & GSHWFeature::kFramebufferFetch) != 0;
    const bool ordered = (features & GSHWFeature::kOrderedAccess) != 0;
    const bool mayOverlap = !in.overlapFree;

    // Draws that blend no pixel at all.
    const std::uint32_t colourBits = in.frame16 ? 0xF8F8F8u : 0xFFFFFFu;
    if ((in.pabe && in.srcAlphaMax < 128) ||
        (in.pabe && in.srcAlphaMax == 128 && in.a == GSBlendCs && in.b == GSBlendCd &&
         in.c == GSBlendAs && in.d == GSBlendCd) ||
        ((!in.abe || (in.fbmsk & colourBits) == colourBits) && !in.aa1LineOrTriangle)) {
        setup.blend = {};
        out.blendingOff = true;
        return;
    }

    // The reserved operand value 3 counts as the third operand, so a guest's
    // ALPHA never indexes past the blend table.
    unsigned A = std::min<unsigned>(in.a, 2), B = std::min<unsigned>(in.b, 2),
             C = std::min<unsigned>(in.c, 2), D = std::min<unsigned>(in.d, 2);
    unsigned fix = in.fix;

    // A source colour that is black everywhere is the zero operand.
    const bool decal = in.tme && in.tfx == 1;
    if (!decal && (!in.fge || in.fogcolZero) && in.vertexRgbZero &&
        (!in.tme || in.tfx == 0 || in.vertexAlphaZero)) {
        A = A == GSBlendCs ? GSBlendZeroTerm : A;
        B = B == GSBlendCs ? GSBlendZeroTerm : B;
        D = D == GSBlendCs ? GSBlendZeroTerm : D;
    }

    // Alphas known for the whole draw become the constant.
    if (C == GSBlendAd) {
        if (in.dstAlphaLow == in.dstAlphaHigh) {
            C = GSBlendFix;
            fix = static_cast<unsigned>(in.dstAlphaLow);
        } else if (ps.Get(PF::DST_FMT) == 1) {
            C = GSBlendFix;
            fix = 128;
        }
    } else if (C == GSBlendAs && in.srcAlphaMin == in.srcAlphaMax) {
        C = GSBlendFix;
        fix = static_cast<unsigned>(in.srcAlphaMax);
    }

    const bool isAs = C == GSBlendAs, isAd = C == GSBlendAd, isFix = C == GSBlendFix;
    const bool asZero = isAs && in.srcAlphaMax == 0;
    const bool alphaOne =
        (isAs && in.srcAlphaMin == 128 && in.srcAlphaMax == 128) || (isFix && fix == 128);
    const bool factorAboveOne = (isAs && in.srcAlphaMin > 128) || (isFix && fix > 128);
    const bool someAboveOne = isAs && in.srcAlphaMax > 128;
    const bool fixAbove = isFix && fix > 128;
    const bool factorAtMostOne = (isAs && in.srcAlphaMax <= 128) || (isFix && fix <= 128);
    const bool fixZero = isFix && fix == 0;
    const bool dstAbove = isAd && in.dstAlphaLow > 128;
    const bool dstAtMostOne = isAd && in.dstAlphaHigh <= 128;
    bool rtaCorrected = out.rtaCorrected;
    const bool adUncorrected = isAd && !rtaCorrected && !in.rtaAllowed;

    // Equations whose result does not depend on some operands.
    if (A == B || (B == D && alphaOne)) {
        if (A != B) {
            D = A;
        }
        A = B = GSBlendCs;
        C = GSBlendAs;
    } else if (asZero || fixZero) {
        A = B = GSBlendCs;
    } else if (in.colclamp && A == GSBlendZeroTerm &&
               (D == GSBlendZeroTerm || (B == D && (factorAboveOne || dstAbove)))) {
        // The result never rises above 0 and clamps to it.
        A = GSBlendCs;
        B = GSBlendCs;
        C = GSBlendAs;
        D = GSBlendZeroTerm;
    }
    out.a = static_cast<std::uint8_t>(A);
    out.b = static_cast<std::uint8_t>(B);
    out.c = static_cast<std::uint8_t>(C);
    out.d = static_cast<std::uint8_t>(D);
    out.fix = static_cast<std::uint8_t>(fix);

    // Without alpha writes the shader reads Ad from the target itself.
    unsigned lookupC = C;
    bool adFromShader = false;
    if (C == GSBlendAd && (setup.colormask & 8) == 0) {
        ps.Set(PF::A_MASKED, 1);
        lookupC = GSBlendAs;
        setup.require_one_barrier = true;
        adFromShader = true;
    }
    ps.Set(PF::BLEND_A, A);
    ps.Set(PF::BLEND_B, B);
    ps.Set(PF::BLEND_C, C);
    ps.Set(PF::BLEND_D, D);

    const GSBlendTableRow& row = kGSBlendTable[A * 27 + B * 9 + lookupC * 3 + D];
    const std::uint16_t flags = row.flags;
    unsigned op = row.op, src = row.src, dst = row.dst;
    auto flag = [flags](std::uint16_t f) { return (flags & f) != 0; };
    bool resultIsCd = flag(GSBlendFlag::kResultIsCd);
    // Pixels that PABE leaves unblended write Cs whatever the equation, so
    // neither a Cd result nor the host blender alone holds for all of them:
    // the shader makes the choice per pixel.
    const bool pabeActive = in.pabe && in.srcAlphaMin < 128;
    if (pabeActive) {
        resultIsCd = false;
    }

    bool hwClampA = false, hwClampB = false;
    if (!pabeActive) {
        const bool lowFactor = factorAtMostOne || (dstAtMostOne && rtaCorrected);
        hwClampA = ((A == GSBlendCd && B == GSBlendZeroTerm && D == GSBlendZeroTerm) ||
                    (A == GSBlendZeroTerm && B == GSBlendCd && D == GSBlendCd)) &&
                   lowFactor;
        hwClampB = ((A == GSBlendCs && B == GSBlendCd && D == GSBlendCd) ||
                    flag(GSBlendFlag::kHwHelpInvert)) &&
                   lowFactor;
    }

    bool blendMix = flag(GSBlendFlag::kBlendMix) || (alphaOne && A != D && dst != kZero);
    const bool noDestination = flag(GSBlendFlag::kNoDestination);
    const bool accumulate = flag(GSBlendFlag::kAccumulate) && !(B == D && factorAboveOne);
    bool hwHelp =
        (accumulate || flag(GSBlendFlag::kHwHelpCs) || flag(GSBlendFlag::kHwHelpInvert)) &&
        in.colclamp;

    const unsigned dither = ps.Get(PF::DITHER);
    const bool multiPass = !firstBarrier && in.overlapFree && in.colclamp;
    bool mpA = false, mpB = false, mpC = false;
    if (multiPass) {
        mpA = accumulate && (someAboveOne || fixAbove) && D == GSBlendZeroTerm;
        mpB = flag(GSBlendFlag::kAccumulate) && B != D && dither == 0 && factorAboveOne;
        mpC = flag(GSBlendFlag::kHwHelpInvert) && dither == 0 && factorAboveOne;
        if (mpA || mpB || mpC) {
            hwHelp = false;
        }
    }
    const bool mpPattern = multiPass && (mpA || mpB || mpC || (flags & 0x03F8u) != 0);

    const bool readsTarget = (barrierSupport && setup.require_full_barrier) ||
                             (setup.require_one_barrier && (in.overlapFree || in.channelShuffle)) ||
                             ps.Get(PF::SHUFFLE) != 0 ||
                             (in.overlapFree && setup.source_texture != nullptr &&
                              setup.source_texture == setup.color_target);

    const bool barrierRequired = setup.require_one_barrier || setup.require_full_barrier;
    // X * (1 + C) - Y * C: the host's factors stop at one, so its form of
    // these rows drops X * C and is wrong wherever C is not 0. Without
    // barriers the shader still reads one copy of the target taken before
    // the draw, which is right wherever the draw does not cover a pixel
    // twice; the host form is right nowhere.
    const bool hostFormInexact = flag(GSBlendFlag::kRtaSensitive);
    const bool forcedShader =
        !((mayOverlap && !barrierSupport && !hostFormInexact) ||
          (!flag(GSBlendFlag::kRtaSensitive) && (!barrierRequired || (mayOverlap && !fetch)) &&
           (flag(GSBlendFlag::kSrcAlphaDstFactor) || mpPattern || (!fixAbove && !someAboveOne) ||
            mayOverlap) &&
           (!isAd || mpPattern || mayOverlap || rtaCorrected)));

    bool shaderBlend = noDestination || blendMix || forcedShader || readsTarget || pabeActive;
    if (dither != 0) {
        resultIsCd = false;
    }
    if (readsTarget || dither != 0) {
        hwClampA = hwClampB = false;
        if (readsTarget) {
            blendMix = false;
        }
    }
    hwHelp = hwHelp && !shaderBlend;
    shaderBlend = shaderBlend || hwHelp || noDestination;

    const unsigned afail = ps.Get(PF::AFAIL);
    const unsigned ztst = ps.Get(PF::ZTST);
    if ((fetch && barrierRequired) || ((afail == GSAfailFbOnly || afail == GSAfailRgbOnlySwZ ||
                                        ztst == 2 || ztst == 3 || ps.Get(PF::AA1) == 3) &&
                                       !ordered)) {
        blendMix = resultIsCd = hwClampA = hwClampB = hwHelp = false;
        shaderBlend = true;
    }

    // Sums above 255 wrap: keep them where the wrap can still be applied.
    bool held = in.colclipHeld;
    if (!in.colclamp) {
        if (held && in.colclipSizeDiffers) {
            out.resolveColclipFirst = true;
            held = false;
        }
        const bool displayed = in.nextDrawSharesFrame;
        const std::uint8_t keepOrResolve =
            held && !displayed ? GSColclipResolveOnly : GSColclipNoModify;
        if (resultIsCd || hwClampA || hwClampB) {
            shaderBlend = false;
            setup.colclip_mode = keepOrResolve;
        } else if (fetch || in.overlapFree || noDestination) {
            blendMix = false;
            ps.Set(PF::COLCLIP, 1);
            shaderBlend = true;
            hwHelp = false;
            setup.colclip_mode = keepOrResolve;
        } else if (!blendMix && shaderBlend) {
            ps.Set(PF::COLCLIP, 1);
            setup.colclip_mode = keepOrResolve;
        } else {
            ps.Set(PF::COLCLIP_HW, 1);
            if (blendMix) {
                shaderBlend = true;
            }
            if (held) {
                setup.colclip_mode = keepOrResolve;
            } else {
                setup.colclip_mode = displayed ? GSColclipConvertOnly : GSColclipConvertAndResolve;
            }
        }
        setup.colclip_frame = in.frame;
    }

    bool toShader = false;
    if (pabeActive && shaderBlend) {
        if (blendMix && op != kRev) {
            ps.Set(PF::PABE, 1);
        } else if (!barrierSupport) {
            if (!blendMix && !hwHelp) {
                ps.Set(PF::PABE, 1);
            }
        } else {
            ps.Set(PF::PABE, 1);
            blendMix = false;
            hwHelp = false;
            if (ps.Get(PF::COLCLIP_HW) != 0) {
                ps.Set(PF::COLCLIP_HW, 0);
                ps.Set(PF::COLCLIP, 1);
                setup.colclip_mode = held ? GSColclipEarlyResolve : GSColclipNoModify;
            }
            toShader = true;
        }
    }

    auto setAf = [&setup](unsigned f) {
        setup.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(f) * 0.0078125f;
    };

    if (!toShader && resultIsCd) {
        out.resultIsCd = true;
        setup.blend = {};
        ps.Set(PF::BLEND_A, 0);
        ps.Set(PF::BLEND_B, 0);
        ps.Set(PF::BLEND_C, 0);
        ps.Set(PF::BLEND_D, 0);
        setup.colormask &= 8;
        if (in.rtaAllowed && !rtaCorrected && (setup.colormask & 8) != 0) {
            rtaCorrected =
                in.coversValidRect && in.afailFbOnly && !in.dateOn && in.depthAlwaysPasses;
        }
        out.rtaCorrected = rtaCorrected;
        return;
    }

    if (!toShader && !shaderBlend) {
        ps.Set(PF::BLEND_A, 0);
        ps.Set(PF::BLEND_B, 0);
        ps.Set(PF::BLEND_D, 0);

        if (in.rtaAllowed && !adFromShader && isAd && !flag(GSBlendFlag::kRtaSensitive)) {
            const bool wholeRewrite = in.coversValidRect && !in.dateReadsTarget &&
                                      in.alphaTestKeepsNoAlpha && in.depthAlwaysPasses;
            out.applyRtaCorrection = !wholeRewrite && !in.targetCorrected;
            rtaCorrected = true;
            ps.Set(PF::RTA_CORRECTION, (in.targetCorrected || out.applyRtaCorrection) ? 1 : 0);
        }

        GSHardwareBlendMultiPass& mp = setup.blend_multi_pass;
        unsigned blendHw = ps.Get(PF::BLEND_HW);
        if (multiPass) {
            const GSHardwareBlendState passCd = MakeBlend(false, op, kCd, kOne, kOne, kZero, 0);
            bool matched = true;
            if (mpA) {
                mp.set_enable(true);
                mp.set_blend_hw(2);
                src = kOne;
                dst = kOne;
                mp.blend = MakeBlend(isFix, kAdd, kCd, isFix ? kCf : kCs1, kOne, kZero,
                                     static_cast<std::uint8_t>(fix));
            } else if (mpB || mpC) {
                mp.set_enable(true);
                mp.set_blend_hw(1);
                mp.blend = passCd;
                op = mpB ? kSub : kRev;
                src = kOne;
                dst = kCs1;
                blendHw = mpB ? 5 : 6;
            } else if (someAboveOne || adUncorrected || fixAbove) {
                if (flag(GSBlendFlag::kSrcOneDstFactor)) {
                    blendHw = 4;
                    dst = isAd ? kAd : kCs1;
                    mp.set_enable(true);
                    mp.set_blend_hw(1);
                    mp.blend = MakeBlend(false, op, src, kOne, kOne, kZero, 0);
                } else if (adUncorrected && flag(GSBlendFlag::kSrcDouble)) {
                    mp.set_enable(true);
                    mp.set_blend_hw(1);
                    mp.blend = MakeBlend(false, op, src, kOne, kOne, kZero, 0);
                } else if (flag(GSBlendFlag::kHwHelpDoubleSrc) && (someAboveOne || fixAbove)) {
                    const unsigned oldDither = ps.Get(PF::DITHER);
                    ps.Set(PF::DITHER, 0);
                    blendHw = 2;
                    mp.set_enable(true);
                    mp.set_dither((oldDither * in.ditherLevel) % 4);
                    mp.blend = MakeBlend(false, op, src, kOne, kOne, kZero, 0);
                    src = kCd;
                    dst = isFix ? kCf : kCs1;
                    op = kAdd;
                } else if (adUncorrected && flag(GSBlendFlag::kAdOnlyHalf)) {
                    mp.set_enable(true);
                    mp.set_blend_hw(1);
                    mp.blend = BlendFromWord(kAddCdPass);
                } else if (adUncorrected && flag(GSBlendFlag::kAdHalfFix)) {
                    fix = 64;
                    C = GSBlendFix;
                    src = kCf;
                    mp.set_enable(true);
                    mp.set_blend_hw(1);
                    mp.blend = BlendFromWord(kAddCdPass);
                } else if (adUncorrected && flag(GSBlendFlag::kAdSubtract)) {
                    src = kCd;
                    dst = kAd;
                    op = kSub;
                    blendHw = 4;
                    mp.set_enable(true);
                    mp.set_blend_hw(1);
                    mp.blend = BlendFromWord(kAddCdPass);
                } else {
                    matched = false;
                }
            } else {
                matched = false;
            }
            if (!matched) {
                if (flag(GSBlendFlag::kSrcAdPass)) {
                    mp.set_enable(true);
                    mp.set_blend_hw(3);
                    mp.blend = MakeBlend(false, op, kAd, kOne, kOne, kZero, 0);
                } else if (adUncorrected && flag(GSBlendFlag::kAdRevSubtract)) {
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
        const bool secondPass = mp.enable();
        const bool isFixNow = C == GSBlendFix;
        if (flag(GSBlendFlag::kSrcOneDstFactor) && !secondPass) {
            blendHw = 1;
        } else if (flag(GSBlendFlag::kSrcAlphaDstFactor)) {
            blendHw = 2;
        } else if (!secondPass && adUncorrected && flag(GSBlendFlag::kSrcDouble)) {
            blendHw = 3;
        }
        ps.Set(PF::BLEND_HW, blendHw);
        ps.Set(PF::BLEND_C, C);
        if (isFixNow && (blendHw == 2 || blendHw == 4 || blendHw == 5 || blendHw == 6 ||
                         (secondPass && mp.blend_hw() == 2))) {
            setAf(fix);
        }
        setup.blend = MakeBlend(isFixNow, op, src, dst, secondPass ? kZero : kOne,
                                secondPass ? kOne : kZero, static_cast<std::uint8_t>(fix));
        if (IsDualSource(src) || IsDualSource(dst)) {
            ps.Set(PF::NO_COLOR1, 0);
        }
    } else {
        // The shader blends, alone or with the host adding its part.
        if (isFix) {
            setAf(fix);
        }
        if (blendMix) {
            setup.blend = MakeBlend(false, op, kOne, kOne, kOne, kZero, 0);
            unsigned sa = A == GSBlendCd ? GSBlendZeroTerm : A;
            unsigned sb = B == GSBlendCd ? GSBlendZeroTerm : B;
            unsigned sd = D == GSBlendCd ? GSBlendZeroTerm : D;
            if (sa == GSBlendZeroTerm) {
                sa = sd;
                sd = GSBlendZeroTerm;
            }
            if (op == kRev) {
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
            ps.Set(PF::BLEND_MIX, op == kRev ? 2 : 1);
        } else if (!hwHelp) {
            setup.blend = {};
            if (noDestination && adFromShader) {
                setup.require_one_barrier = true;
            } else if (!noDestination) {
                if (barrierSupport) {
                    setup.require_full_barrier = true;
                } else {
                    setup.require_one_barrier = true;
                }
            }
        } else {
            if (ps.Get(PF::DITHER) != 0) {
                const bool difference =
                    (A == GSBlendCs && B == GSBlendCd) || (A == GSBlendCd && B == GSBlendCs);
                ps.Set(PF::DITHER, difference ? 1 : 0);
                ps.Set(PF::DITHER_ADJUST, difference ? 1 : 0);
            }
            unsigned hop = op, hdst = dst;
            if (accumulate) {
                if (B == D && (factorAboveOne || dstAbove)) {
                    ps.Set(PF::BLEND_HW, 1);
                    ps.Set(PF::BLEND_A, GSBlendCs);
                    ps.Set(PF::BLEND_B, GSBlendZeroTerm);
                    ps.Set(PF::BLEND_D, GSBlendZeroTerm);
                    hop = kSub;
                    hdst = kCs1;
                } else if (A == D) {
                    ps.Set(PF::BLEND_HW, 2);
                    ps.Set(PF::BLEND_A, GSBlendCs);
                    ps.Set(PF::BLEND_B, GSBlendZeroTerm);
                    ps.Set(PF::BLEND_D, GSBlendZeroTerm);
                }
            } else if (flag(GSBlendFlag::kHwHelpCs)) {
                hdst = kCs1;
                ps.Set(PF::BLEND_A, GSBlendCs);
                ps.Set(PF::BLEND_B, GSBlendZeroTerm);
                ps.Set(PF::BLEND_D, GSBlendCs);
                ps.Set(PF::BLEND_HW, 3);
            } else if (flag(GSBlendFlag::kHwHelpInvert)) {
                ps.Set(PF::BLEND_A, GSBlendZeroTerm);
                ps.Set(PF::BLEND_B, GSBlendCs);
                ps.Set(PF::BLEND_D, GSBlendCs);
            }
            if (IsDualSource(hdst)) {
                ps.Set(PF::NO_COLOR1, 0);
            }
            setup.blend =
                MakeBlend(isFix, hop, kOne, hdst, kOne, kZero, static_cast<std::uint8_t>(fix));
            ps.Set(PF::BLEND_MIX, hop == kRev ? 2 : 1);
            op = hop;
        }
    }

    if (setup.blend.enable() && setup.blend.op() == kRev) {
        ps.Set(PF::ROUND_INV, 1);
    }

    // Primitive-ID tracking cannot see the shader's own destination reads.
    if ((shaderBlend || toShader) && datePrimId && setup.require_full_barrier &&
        (firstBarrier || ((features & GSHWFeature::kCopyBarrier) != 0 && mayOverlap))) {
        out.dateToBarrier = true;
    }
    out.rtaCorrected = rtaCorrected;
}

} // namespace OrvexGs
