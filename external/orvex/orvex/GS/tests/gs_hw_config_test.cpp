// The blend configuration of hardware draws against the GS manual's blend
// arithmetic: for every ALPHA equation and a spread of draw states on each
// device profile, the configuration chosen is carried out on the CPU (the
// host blend factors and operation, the shader's terms, the split between
// them, the second host draw) and compared with an independent evaluator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "fake_gs_device.h"
#include "hw_config_sequence.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

std::uint32_t ProfileFeatures(FakeGSDevice::Profile p) {
    return vxtest::HwProfileFeatures(p);
}

const FakeGSDevice::Profile kProfiles[] = {
    FakeGSDevice::Profile::Vulkan, FakeGSDevice::Profile::D3D11, FakeGSDevice::Profile::D3D12};
const char* ProfileName(FakeGSDevice::Profile p) {
    switch (p) {
    case FakeGSDevice::Profile::Vulkan:
        return "Vulkan";
    case FakeGSDevice::Profile::D3D11:
        return "D3D11";
    default:
        return "D3D12";
    }
}

// ---- The GS manual's blend ----

struct Pixel {
    int cs, cd, as, ad, fix;
};

int Operand(unsigned sel, const Pixel& p) {
    return sel == 0 ? p.cs : sel == 1 ? p.cd : 0;
}
int AlphaOperand(unsigned sel, const Pixel& p) {
    return sel == 0 ? p.as : sel == 1 ? p.ad : p.fix;
}

// One colour channel: ((A - B) * C >> 7) + D, clamped by COLCLAMP, else
// wrapped; with PABE a source alpha below 128 writes Cs unblended.
int GsBlend(unsigned a, unsigned b, unsigned c, unsigned d, bool colclamp, bool pabe,
            const Pixel& p) {
    if (pabe && (p.as & 0x80) == 0) {
        return p.cs;
    }
    const int prod = (Operand(a, p) - Operand(b, p)) * AlphaOperand(c, p);
    const int v = (prod >> 7) + Operand(d, p); // arithmetic shift, as the GS
    return colclamp ? std::clamp(v, 0, 255) : (v & 0xFF);
}

// ---- The configuration carried out ----

enum class Path { Off, Cd, Shader, Host, TwoPasses, Mix, NotModelled };

struct Outcome {
    Path path = Path::NotModelled;
    int value = 0;
    bool approximate = false; // a host factor out of the unorm range
};

int Finish(double v, bool wrap, bool colclamp) {
    const int r = static_cast<int>(std::floor(v + 0.5));
    if (wrap && !colclamp) {
        return r & 0xFF;
    }
    return std::clamp(r, 0, 255);
}

// The shader's own blend with its terms, as integer GS arithmetic.
int ShaderBlend(const GSHardwareDrawSetup& s, const Pixel& p, int fixFromAf) {
    using PF = PixelField;
    Pixel q = p;
    q.fix = fixFromAf;
    const int prod = (Operand(s.ps.Get(PF::BLEND_A), q) - Operand(s.ps.Get(PF::BLEND_B), q)) *
                     AlphaOperand(s.ps.Get(PF::BLEND_C), q);
    return (prod >> 7) + Operand(s.ps.Get(PF::BLEND_D), q);
}

// `splitAtOne`: the shader hands the part of the factor above one over in
// the colour, so the host's clamp of the constant to 1 is meant.
double HostFactor(unsigned f, double cs, double cs1, double cd, const Pixel& p, bool rta,
                  std::uint8_t constant, bool splitAtOne, bool& approximate) {
    auto unit = [&approximate](double v) {
        if (v > 1.0 + 1e-9) {
            approximate = true;
        }
        return std::min(v, 1.0);
    };
    const double ad = rta ? unit(p.ad / 128.0) : p.ad / 255.0;
    if (!rta && f >= 8 && f <= 9) {
        approximate = true;
    }
    switch (f) {
    case 0:
        return cs;
    case 1:
        return 1.0 - cs;
    case 2:
        return cd;
    case 3:
        return 1.0 - cd;
    case 4:
        return cs1;
    case 5:
        return 1.0 - cs1;
    case 8:
        return ad;
    case 9:
        return 1.0 - ad;
    case 12:
        return splitAtOne ? std::min(constant / 128.0, 1.0) : unit(constant / 128.0);
    case 13:
        return 1.0 - unit(constant / 128.0);
    case 14:
        return 1.0;
    case 15:
        return 0.0;
    default:
        approximate = true;
        return 0.0;
    }
}

// One host draw: what the shader hands the blender for `blend_hw` (the
// colour and the second output, as the tfx shader makes them without the
// blend mix) through the host factors and operation, over destination `cd`;
// unclamped, in GS units.
double HostPass(const GSHardwareBlendState& b, unsigned hw, const GSHardwareDrawSetup& s,
                const Pixel& p, int cd, int afFix, bool rta, bool& approximate) {
    using PF = PixelField;
    const double factor = s.ps.Get(PF::BLEND_C) == 2 ? afFix : p.as;
    const double above = std::max(factor - 128.0, 0.0);
    double colour = p.cs;
    double second = factor / 128.0;
    switch (hw) {
    case 1:
        colour = 255.0;
        break;
    case 2:
        colour = std::floor(above * 255.0 / 128.0);
        second = std::min(factor, 128.0) / 128.0;
        break;
    case 3:
        colour = 2.0 * p.cs;
        break;
    case 4:
        colour = 127.0;
        second = factor / 256.0;
        break;
    case 5:
        colour = p.cs * factor / 256.0;
        second = above / 256.0;
        break;
    case 6:
        colour = p.cs * above / 256.0;
        second = factor / 256.0;
        break;
    default:
        break;
    }
    // The host clamps the colour and its factors to the unorm range.
    const double cs = std::min(colour, 255.0) / 255.0;
    const auto readsSecond = [](unsigned f) { return f == 4 || f == 5; };
    if (second > 1.0 + 1e-9 && (readsSecond(b.src_factor()) || readsSecond(b.dst_factor()))) {
        approximate = true;
    }
    const double cs1 = std::min(second, 1.0);
    Pixel q = p;
    q.cd = cd;
    const double cdn = cd / 255.0;
    const bool split = hw == 2;
    const double fs =
        HostFactor(b.src_factor(), cs, cs1, cdn, q, rta, b.constant(), split, approximate);
    const double fd =
        HostFactor(b.dst_factor(), cs, cs1, cdn, q, rta, b.constant(), split, approximate);
    const double src = cs * fs, dst = cdn * fd;
    const unsigned op = b.op();
    return (op == 0 ? src + dst : op == 1 ? src - dst : dst - src) * 255.0;
}

Outcome Carry(const GSHardwareDrawSetup& s, const GSBlendOutcome& o, const GSBlendDrawInputs& in,
              const Pixel& p) {
    using PF = PixelField;
    Outcome r;
    if (o.blendingOff) {
        r.path = Path::Off;
        r.value = p.cs;
        return r;
    }
    if (o.resultIsCd) {
        r.path = Path::Cd;
        r.value = (s.colormask & 7) == 0 ? p.cd : -1;
        return r;
    }
    const int afFix = static_cast<int>(std::lround(s.cb_ps.TA_MaxDepth_Af[3] * 128.0f));
    const bool wrap = s.ps.Get(PF::COLCLIP) != 0 || s.ps.Get(PF::COLCLIP_HW) != 0;
    const bool pabeInShader = s.ps.Get(PF::PABE) != 0;
    if (!s.blend.enable()) {
        r.path = Path::Shader;
        if (pabeInShader && (p.as & 0x80) == 0) {
            r.value = p.cs;
            return r;
        }
        const int v = ShaderBlend(s, p, afFix);
        r.value = in.colclamp ? std::clamp(v, 0, 255) : wrap ? (v & 0xFF) : std::clamp(v, 0, 255);
        return r;
    }
    if (s.ps.Get(PF::BLEND_MIX) != 0) {
        // Shader part plus the host's Cd; blend_hw variants are not modelled.
        if (s.ps.Get(PF::BLEND_HW) != 0 || pabeInShader || s.blend.dst_factor() != 14 ||
            s.blend.src_factor() != 14) {
            return r;
        }
        r.path = Path::Mix;
        int sh = ShaderBlend(s, p, afFix);
        if (!s.ps.Get(PF::COLCLIP_HW)) {
            sh = std::clamp(sh, 0, 255);
        }
        const int op = static_cast<int>(s.blend.op());
        const double v = op == 0 ? sh + p.cd : op == 1 ? sh - p.cd : p.cd - sh;
        r.value = Finish(v, s.ps.Get(PF::COLCLIP_HW) != 0, in.colclamp);
        return r;
    }
    // Host blending: the shader's colour and its second output, once or in
    // two draws, the second reading what the first wrote.
    if (pabeInShader && (p.as & 0x80) == 0) {
        r.path = Path::Host;
        r.value = p.cs;
        return r;
    }
    r.path = Path::Host;
    const bool rta = s.ps.Get(PF::RTA_CORRECTION) != 0;
    const bool clip = s.ps.Get(PF::COLCLIP_HW) != 0;
    const GSHardwareBlendMultiPass& mp = s.blend_multi_pass;
    const double first =
        HostPass(s.blend, s.ps.Get(PF::BLEND_HW), s, p, p.cd, afFix, rta, r.approximate);
    if (!mp.enable()) {
        r.value = Finish(first, clip, in.colclamp);
        return r;
    }
    r.path = Path::TwoPasses;
    const int between = Finish(first, clip, in.colclamp);
    r.value = Finish(HostPass(mp.blend, mp.blend_hw(), s, p, between, afFix, rta, r.approximate),
                     clip, in.colclamp);
    return r;
}

struct AlphaSpan {
    int lo, hi;
};

struct Tally {
    long exact = 0, approximate = 0, notModelled = 0, checked = 0, twoPasses = 0;
};

// Every ALPHA equation, on each profile, over draw states that reach the
// table's rows from every side; each pixel's result is the GS manual's.
TEST(HwBlend, EveryEquationReproducesTheManualOnEachProfile) {
    const AlphaSpan srcSpans[] = {{0, 255}, {0, 128}, {128, 128}, {0, 0}, {130, 255}, {40, 40}};
    const AlphaSpan dstSpans[] = {{0, 255}, {64, 64}, {0, 128}};
    std::mt19937 rng(74);
    Tally tally;
    for (FakeGSDevice::Profile profile : kProfiles) {
        const std::uint32_t features = ProfileFeatures(profile);
        for (unsigned eq = 0; eq < 81; ++eq) {
            for (const AlphaSpan& sa : srcSpans) {
                for (const AlphaSpan& da : dstSpans) {
                    for (int mode = 0; mode < 16; ++mode) {
                        GSBlendDrawInputs in;
                        in.a = static_cast<std::uint8_t>(eq / 27);
                        in.b = static_cast<std::uint8_t>(eq / 9 % 3);
                        in.c = static_cast<std::uint8_t>(eq / 3 % 3);
                        in.d = static_cast<std::uint8_t>(eq % 3);
                        in.fix = static_cast<std::uint8_t>(rng() & 0xFF);
                        in.abe = true;
                        in.colclamp = (mode & 1) != 0;
                        in.pabe = (mode & 2) != 0;
                        in.overlapFree = (mode & 4) != 0;
                        in.rtaAllowed = (mode & 8) != 0;
                        in.srcAlphaMin = sa.lo;
                        in.srcAlphaMax = sa.hi;
                        in.dstAlphaLow = da.lo;
                        in.dstAlphaHigh = da.hi;
                        GSHardwareDrawSetup s{};
                        s.colormask = 15;
                        s.ps.Set(PixelField::NO_COLOR1, 1);
                        GSBlendOutcome out;
                        GSSetupBlending(in, features, false, s, out);
                        const std::string where =
                            std::string(ProfileName(profile)) + " eq " + std::to_string(eq) +
                            " mode " + std::to_string(mode) + " As " + std::to_string(sa.lo) +
                            ".." + std::to_string(sa.hi) + " Ad " + std::to_string(da.lo) + ".." +
                            std::to_string(da.hi);
                        // A host blend that reads Ad gets it corrected or
                        // from a second pass.
                        for (int k = 0; k < 24; ++k) {
                            Pixel p;
                            p.cs = static_cast<int>(rng() & 0xFF);
                            p.cd = static_cast<int>(rng() & 0xFF);
                            p.as = sa.lo + static_cast<int>(rng() % (sa.hi - sa.lo + 1));
                            p.ad = da.lo + static_cast<int>(rng() % (da.hi - da.lo + 1));
                            p.fix = in.fix;
                            const int want =
                                GsBlend(in.a, in.b, in.c, in.d, in.colclamp, in.pabe, p);
                            const Outcome got = Carry(s, out, in, p);
                            ++tally.checked;
                            if (got.path == Path::NotModelled) {
                                ++tally.notModelled;
                                continue;
                            }
                            if (got.approximate) {
                                ++tally.approximate;
                                continue;
                            }
                            ++tally.exact;
                            // Host arithmetic rounds where the GS truncates;
                            // two host draws round twice, and a subtracting
                            // second draw turns the first's truncation
                            // around. Without COLCLAMP the distance is taken
                            // modulo 256, as results wrap.
                            const int tolerance = got.path == Path::TwoPasses ? 2
                                                  : got.path == Path::Host || got.path == Path::Mix
                                                      ? 1
                                                      : 0;
                            int distance = std::abs(got.value - want);
                            if (!in.colclamp) {
                                distance = std::min(distance, 256 - distance);
                            }
                            tally.twoPasses += got.path == Path::TwoPasses;
                            ASSERT_LE(distance, tolerance)
                                << where << " Cs " << p.cs << " Cd " << p.cd << " As " << p.as
                                << " Ad " << p.ad << " FIX " << p.fix << " path "
                                << static_cast<int>(got.path);
                        }
                    }
                }
            }
        }
    }
    // The split of the run, for the record.
    RecordProperty("exact", std::to_string(tally.exact));
    RecordProperty("approximate", std::to_string(tally.approximate));
    RecordProperty("not_modelled", std::to_string(tally.notModelled));
    RecordProperty("two_passes", std::to_string(tally.twoPasses));
    std::printf("blend pixels: %ld checked, %ld exact (%ld in two draws), %ld approximate, %ld "
                "not modelled\n",
                tally.checked, tally.exact, tally.twoPasses, tally.approximate, tally.notModelled);
    EXPECT_GT(tally.exact, tally.checked / 2);
    // The devices without texture barriers split factors above one into two
    // host draws.
    EXPECT_GT(tally.twoPasses, 0);
}

} // namespace

namespace {

// A guest ALPHA with the reserved operand 3 stays inside the blend table
// and gives terms in range.
TEST(HwBlend, ReservedOperandsStayInRange) {
    for (unsigned v = 0; v < 256; ++v) {
        GSBlendDrawInputs in;
        in.a = static_cast<std::uint8_t>(v & 3);
        in.b = static_cast<std::uint8_t>(v >> 2 & 3);
        in.c = static_cast<std::uint8_t>(v >> 4 & 3);
        in.d = static_cast<std::uint8_t>(v >> 6 & 3);
        in.abe = true;
        in.fix = 0x40;
        GSHardwareDrawSetup s{};
        s.colormask = 15;
        GSBlendOutcome out;
        GSSetupBlending(in, ProfileFeatures(FakeGSDevice::Profile::Vulkan), false, s, out);
        EXPECT_LE(s.ps.Get(PixelField::BLEND_A), 2u) << v;
        EXPECT_LE(s.ps.Get(PixelField::BLEND_B), 2u) << v;
        EXPECT_LE(s.ps.Get(PixelField::BLEND_C), 2u) << v;
        EXPECT_LE(s.ps.Get(PixelField::BLEND_D), 2u) << v;
    }
}

} // namespace
