// Alpha test emulation of hardware draws: the GS test becomes a shader
// comparison, and failing pixels that must still write part of their output
// get a second draw with the inverted test, or the shader does it all behind
// barriers.

#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

// Alpha and reference are whole numbers, so moving the reference by this little turns a strict
// comparison into an inclusive one without changing which values pass.
constexpr float kAlphaEpsilon = 3.0517578125e-05f; // 2^-15

GIFRegTEST TestOf(std::uint64_t v) {
    return GIFRegTEST(v);
}

// Indexed by the test to invert, so the order of the entries is fixed by the ATST encoding. Each
// test maps to its exact complement, such as LESS to GEQUAL, so the two passes never share a
// pixel.
unsigned InvertAtst(unsigned atst) {
    static constexpr std::uint8_t kInverse[8] = {GSAtstAlways,  GSAtstNever,    GSAtstGequal,
                                                 GSAtstGreater, GSAtstNotequal, GSAtstLess,
                                                 GSAtstLequal,  GSAtstEqual};
    return kInverse[atst & 7];
}

// Meant for a pass whose depth write is off. It has to run before PassReadsNoTarget, which counts
// the software-depth AFAIL and AA1 value 3 as target reads and would keep barriers for them.
void DowngradeShaderDepth(GSHardwarePixelSelector& ps) {
    if (ps.Get(PixelField::AFAIL) == GSAfailRgbOnlySwZ) {
        ps.Set(PixelField::AFAIL, GSAfailRgbOnly);
    }
    if (ps.Get(PixelField::AA1) == 3) {
        ps.Set(PixelField::AA1, 2);
    }
    if (ps.Get(PixelField::ROV_DEPTH) == 1) {
        ps.Set(PixelField::ROV_DEPTH, 2);
    }
}

// Whether a pass with this selector can do without the first pass's
// barriers: it reads neither the colour nor the depth target.
bool PassReadsNoTarget(const GSHardwarePixelSelector& ps, std::int32_t texHazard) {
    using PF = PixelField;
    const unsigned a = ps.Get(PF::BLEND_A), b = ps.Get(PF::BLEND_B), c = ps.Get(PF::BLEND_C),
                   d = ps.Get(PF::BLEND_D);
    // An odd selector names destination colour, or destination alpha in C. With A, B and D all
    // zero the result is the source colour whatever C is, so C alone counts only when A_MASKED is
    // set.
    const bool blendReadsCd = ((a | b | d) != 0 && ((a | b | c | d) & 1) != 0) ||
                              (ps.Get(PF::A_MASKED) != 0 && (c & 1) != 0);
    const unsigned afail = ps.Get(PF::AFAIL);
    const unsigned ztst = ps.Get(PF::ZTST);
    return ps.Get(PF::TEX_IS_FB) == 0 && ps.Get(PF::FBMASK) == 0 && ps.Get(PF::DATE) < 5 &&
           !blendReadsCd && afail != GSAfailZbOnly && afail != GSAfailRgbOnly &&
           afail != GSAfailRgbOnlySwZ && texHazard != GSTexHazardRT &&
           texHazard != GSTexHazardDepth && afail != GSAfailFbOnly && ztst != 2 && ztst != 3 &&
           ps.Get(PF::AA1) != 3;
}

} // namespace

// LESS 64 becomes alpha <= 63.99997, so 63 passes and 64 fails; GREATER 64 becomes alpha >=
// 64.99997, so 65 is the first to pass. NEVER and ALWAYS both come out as no comparison, so
// callers have to handle NEVER by other means.
GSShaderAlphaTest GSAlphaTestToShader(unsigned atst, unsigned aref, bool invert) {
    if (invert) {
        atst = InvertAtst(atst);
    }
    const float r = static_cast<float>(aref);
    switch (atst & 7) {
    case GSAtstLess:
        return {GSShaderAtstLequal, r - kAlphaEpsilon};
    case GSAtstLequal:
        return {GSShaderAtstLequal, r - kAlphaEpsilon + 1.0f};
    case GSAtstEqual:
        return {GSShaderAtstEqual, r};
    case GSAtstGequal:
        return {GSShaderAtstGequal, r - kAlphaEpsilon};
    case GSAtstGreater:
        return {GSShaderAtstGequal, r - kAlphaEpsilon + 1.0f};
    case GSAtstNotequal:
        return {GSShaderAtstNotequal, r};
    default:
        return {GSShaderAtstNone, r};
    }
}

// Reduces the test to its simplest equivalent, stores that in in.test and picks alpha_test_mode.
// Mode 0 needs no test, 1 discards failing pixels, 2 handles them in the shader, 3 and 4 draw
// colour first and depth second, 5 draws passing then failing pixels, and 6 has only failing ones.
// GSEmulateAlphaTestSecondPass acts on the mode, so it must run after this.
void GSSetupAlphaTest(GSAlphaTestDrawInputs& in, std::uint32_t features, GSDateFlags& date,
                      GSHardwareDrawSetup& setup, void (*shaderDepthTest)(void*), void* context) {
    using PF = PixelField;
    GIFRegTEST test = TestOf(in.test);
    if (!test.ATE) {
        setup.alpha_test_mode = 0;
        return;
    }
    unsigned afail = static_cast<unsigned>(test.AFAIL);
    unsigned atst = static_cast<unsigned>(test.ATST);
    // RGB_ONLY has its own meaning only for 32-bit frames; the GS treats it as FB_ONLY for other
    // formats.
    if (afail == GSAfailRgbOnly && (in.framePsm & 0xF) != 0) {
        afail = GSAfailFbOnly;
    }
    // Depth counts as written only if some pixel can write it: NEVER rules that out unless failing
    // pixels keep depth, as does a depth test that never passes.
    const bool zWritten = !(atst == GSAtstNever && test.AFAIL != GSAfailZbOnly) &&
                          !(test.ZTE && test.ZTST == 0) && !in.zmsk && test.ZTE;
    const unsigned c = setup.colormask & 15;
    // With no alpha write to hold back, RGB_ONLY and FB_ONLY give the same result.
    if (afail == GSAfailRgbOnly && (c & 8) == 0) {
        afail = GSAfailFbOnly;
    }
    // Nothing can be written, so under KEEP the draw ends in mode 6 and the second-pass step can
    // reduce it to nothing. The switch below may still turn other cases into ALWAYS.
    if (!zWritten && c == 0) {
        atst = GSAtstNever;
    }
    // Failing pixels that write what passing ones write need no test.
    switch (afail) {
    case GSAfailFbOnly:
        // FB_ONLY costs a failing pixel only its depth write; if there is none to lose, passing
        // and failing pixels behave alike.
        if (!zWritten) {
            atst = GSAtstAlways;
        }
        if (c == 0) {
            afail = GSAfailKeep;
        }
        break;
    case GSAfailRgbOnly:
        if ((c & 8) == 0 && !zWritten) {
            atst = GSAtstAlways;
        }
        if ((c & 7) == 0) {
            afail = GSAfailKeep;
        }
        break;
    case GSAfailZbOnly:
        // The mirror case: ZB_ONLY takes away only colour, so with no colour write the test has no
        // effect.
        if (c == 0) {
            atst = GSAtstAlways;
        }
        if (!zWritten) {
            afail = GSAfailKeep;
        }
        break;
    default:
        break;
    }
    test.ATST = atst;
    test.AFAIL = afail;
    if (atst == GSAtstAlways) {
        test.ATE = 0;
        in.test = test.U64;
        setup.alpha_test_mode = 0;
        return;
    }
    in.test = test.U64;
    // The shader's ATST is left alone, because the comparison cannot express NEVER. The
    // second-pass step draws the failing side instead.
    if (atst == GSAtstNever) {
        setup.alpha_test_mode = 6;
        return;
    }
    const GSShaderAlphaTest shader =
        GSAlphaTestToShader(atst, static_cast<unsigned>(test.AREF), false);
    if (afail == GSAfailKeep) {
        setup.ps.Set(PF::ATST, shader.op);
        setup.cb_ps.FogColor_AREF[3] = shader.ref;
        setup.alpha_test_mode = 1;
        return;
    }

    const bool barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    // Splitting a draw changes the order in which overlapping pixels reach the depth test. These
    // are the cases where that cannot alter the outcome: an always-passing test, GEQUAL at
    // constant depth, no depth write, or no overlap.
    const bool depthSimple =
        test.ZTST == 1 || (test.ZTST == 2 && in.zConstant) || !zWritten || in.overlapFree;
    // Overlapping pixels would blend with destination alpha written earlier in the same draw, so
    // the RGB_ONLY split is ruled out.
    const bool alphaFeedback = in.alphaC == GSBlendAd && (c & 8) != 0 && !in.overlapFree;
    const bool fbPass = afail == GSAfailFbOnly && depthSimple;
    const bool rgbPass = afail == GSAfailRgbOnly && depthSimple && !alphaFeedback;
    const bool zbPass = afail == GSAfailZbOnly && depthSimple;
    const bool onePass = fbPass || rgbPass || zbPass;
    const bool shaderZ = (afail == GSAfailFbOnly || afail == GSAfailRgbOnly) && zWritten;
    const unsigned psAfail = setup.ps.Get(PF::AFAIL);
    const unsigned psZtst = setup.ps.Get(PF::ZTST);
    const bool shaderZExempt = shaderZ && psAfail != GSAfailFbOnly &&
                               psAfail != GSAfailRgbOnlySwZ && psZtst != 2 && psZtst != 3 &&
                               setup.ps.Get(PF::AA1) != 3;
    // A draw that already needs barriers can resolve failing pixels in the shader too. The
    // exemption covers draws that would have to start handling depth in the shader just for this.
    const bool barrierBusy =
        ((setup.require_one_barrier && onePass) || setup.require_full_barrier) && barrierSupport &&
        !shaderZExempt;
    // Framebuffer fetch gives the shader the colour target but not depth, so it does not help when
    // failing pixels must skip a depth write.
    const bool fetchPath = (features & GSHWFeature::kFramebufferFetch) != 0 && !shaderZ;
    const bool noBarrierZ = shaderZ && !barrierSupport;
    const bool useShader = barrierBusy || fetchPath;
    const bool takeOnePass = onePass && !barrierBusy && !fetchPath;

    if (!useShader || takeOnePass || noBarrierZ) {
        if (fbPass) {
            setup.alpha_test_mode = 3;
        } else if (rgbPass) {
            setup.ps.Set(PF::NO_COLOR1, 0);
            setup.ps.Set(PF::ATST, shader.op);
            setup.ps.Set(PF::AFAIL, GSAfailRgbOnlyDsb);
            setup.cb_ps.FogColor_AREF[3] = shader.ref;
            // Mode 4 does not keep the date.one method: where primitive ids are supported and no
            // barrier does the work, the destination alpha test switches to them.
            if (date.date && !date.barrier && (features & GSHWFeature::kPrimitiveId) != 0 &&
                date.one) {
                date.one = false;
                date.primId = true;
            }
            setup.alpha_test_mode = 4;
        } else {
            setup.ps.Set(PF::ATST, shader.op);
            setup.cb_ps.FogColor_AREF[3] = shader.ref;
            setup.alpha_test_mode = 5;
        }
        return;
    }

    setup.ps.Set(PF::ATST, shader.op);
    setup.ps.Set(PF::AFAIL, afail);
    setup.cb_ps.FogColor_AREF[3] = shader.ref;
    if (afail == GSAfailZbOnly || afail == GSAfailRgbOnly || shaderZ) {
        if (barrierSupport) {
            // One barrier is enough when the draw could have been split by pass; otherwise
            // overlapping pixels need the full barrier. Requirements set earlier are kept.
            setup.require_one_barrier = setup.require_one_barrier || onePass;
            setup.require_full_barrier = setup.require_full_barrier || !onePass;
        }
        if (shaderZ && afail == GSAfailRgbOnly) {
            setup.ps.Set(PF::AFAIL, GSAfailRgbOnlySwZ);
        }
    }
    if (shaderDepthTest != nullptr) {
        shaderDepthTest(context);
    }
    setup.alpha_test_mode = 2;
}

// Clearing the blend, mask and texture selectors also removes the target reads they imply, so
// PassReadsNoTarget can free a depth-only pass from barriers.
void GSSelectNoColourOutput(GSHardwarePixelSelector& ps) {
    using PF = PixelField;
    for (PF f : {PF::BLEND_A, PF::BLEND_B, PF::BLEND_C, PF::BLEND_D, PF::FBMASK, PF::TEX_IS_FB})
        ps.Set(f, 0);
    ps.Set(PF::NO_COLOR, 1);
    ps.Set(PF::NO_COLOR1, 1);
}

// Splits the draw for modes 3 to 6; other modes return with alpha_second_pass untouched. The
// second pass starts as a copy of the first, then each side loses the outputs it must not write.
void GSEmulateAlphaTestSecondPass(std::uint64_t testWord, GSHardwareDrawSetup& setup) {
    using PF = PixelField;
    const unsigned mode = setup.alpha_test_mode;
    if (mode < 3 || mode > 6) {
        return;
    }
    const GIFRegTEST test = TestOf(testWord);
    GSHardwareAlphaSecondPass& sp = setup.alpha_second_pass;
    sp.ps = setup.ps;
    sp.colormask = setup.colormask;
    sp.depth = setup.depth;
    sp.flags = 0;

    if (mode == 3 || mode == 4) {
        sp.colormask = 0;
        // Read before the depth write is switched off. The second pass copied the depth state
        // earlier and still has it on; without a depth write there is no second pass.
        const bool firstZwe = setup.depth.zwe();
        setup.depth.set_zwe(false);
        if (firstZwe) {
            const GSShaderAlphaTest t = GSAlphaTestToShader(
                static_cast<unsigned>(test.ATST), static_cast<unsigned>(test.AREF), false);
            sp.flags |= GSHardwareAlphaSecondPass::kEnable;
            sp.ps.Set(PF::ATST, t.op);
            // The depth pass drops failing pixels: the first pass's RGB_ONLY
            // would let them through to the depth test.
            sp.ps.Set(PF::AFAIL, GSAfailKeep);
            sp.ps_aref = t.ref;
        }
        if (mode == 4) {
            // The changed byte has to land in the blend state in use: blend_multi_pass when that
            // is enabled, otherwise the main blend, which is reset first if it was off.
            if (!setup.blend.enable()) {
                setup.blend = {};
                setup.blend.bytes[0] = 0x01;
                setup.blend.bytes[1] = 0xFE;
                setup.blend.bytes[2] = 0xBA;
            } else if (setup.blend_multi_pass.enable()) {
                setup.blend_multi_pass.blend.bytes[2] = 0xBA;
            } else {
                setup.blend.bytes[2] = 0xBA;
            }
        }
    } else {
        if (mode == 6) {
            // Every pixel fails: only the failing side draws.
            setup.colormask = 0;
            setup.depth.set_zwe(false);
        }
        // The second pass keeps only what failing pixels may write: RGB_ONLY turns a colour mask
        // of 15 into 7 and drops depth.
        switch (test.AFAIL) {
        case GSAfailFbOnly:
            sp.depth.set_zwe(false);
            break;
        case GSAfailZbOnly:
            sp.colormask = 0;
            break;
        case GSAfailRgbOnly:
            sp.colormask &= 7;
            sp.depth.set_zwe(false);
            break;
        default:
            // Failing pixels keep nothing; under NEVER every pixel fails.
            if (mode == 6) {
                sp.colormask = 0;
                sp.depth.set_zwe(false);
            }
            break;
        }
        if (sp.colormask != 0 || sp.depth.zwe()) {
            // The inverted test selects exactly the pixels the first pass rejected. NEVER inverts
            // to ALWAYS, so in mode 6 this pass draws without a comparison.
            const GSShaderAlphaTest t = GSAlphaTestToShader(static_cast<unsigned>(test.ATST),
                                                            static_cast<unsigned>(test.AREF), true);
            sp.flags |= GSHardwareAlphaSecondPass::kEnable;
            sp.ps.Set(PF::ATST, t.op);
            sp.ps_aref = t.ref;
        }
    }

    if (!setup.depth.zwe()) {
        DowngradeShaderDepth(setup.ps);
    }
    if (sp.colormask == 0) {
        GSSelectNoColourOutput(sp.ps);
    }
    if (!sp.depth.zwe()) {
        DowngradeShaderDepth(sp.ps);
    }
    // Decided after the selectors are final, since the steps above may have removed the last
    // target read.
    if (!PassReadsNoTarget(sp.ps, setup.tex_hazard)) {
        if (setup.require_one_barrier) {
            sp.flags |= GSHardwareAlphaSecondPass::kOneBarrier;
        }
        if (setup.require_full_barrier) {
            sp.flags |= GSHardwareAlphaSecondPass::kFullBarrier;
        }
    }

    if (setup.colormask != 0) {
        return;
    }
    // The first pass writes neither colour nor depth, so the second takes its place and one draw
    // remains. NEVER with FB_ONLY and mask 15 ends as a single colour draw without depth. If
    // nothing is left to write, mode 7 marks the draw as empty.
    if (!setup.depth.zwe()) {
        if (sp.enable()) {
            setup.depth = sp.depth;
            setup.ps = sp.ps;
            setup.colormask = sp.colormask;
            setup.cb_ps.FogColor_AREF[3] = sp.ps_aref;
        }
        sp.flags = 0;
        if (setup.colormask == 0 && !setup.depth.zwe()) {
            setup.alpha_test_mode = 7;
        }
    }
}

} // namespace OrvexGs
