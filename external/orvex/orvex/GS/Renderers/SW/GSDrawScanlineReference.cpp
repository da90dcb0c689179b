// The draw-scanline pipeline in ordinary code: one function for every
// selector, reading the selector at run time. It works on groups of 8
// horizontally adjacent pixels whose first column is a multiple of 8, as the
// generated code does, so the two can be compared pixel for pixel.

#include <cmath>
#include <cstring>

#include "GSDrawScanline.h"

namespace isa_native {

namespace {

constexpr int kSlotOffset[8] = {0, 4, 16, 20, 32, 36, 48, 52};

// x86 conversions: out of range or NaN gives 0x80000000.
inline std::int32_t TruncI32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}
inline std::int32_t NearestI32(double v) {
    const double r = std::nearbyint(v);
    if (!(r >= -2147483648.0 && r < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(r);
}
inline std::int32_t TruncF(float v) {
    return TruncI32(static_cast<double>(v));
}

inline std::uint16_t MulHi(std::uint16_t a, std::uint16_t b) {
    const std::int32_t p =
        std::int32_t{static_cast<std::int16_t>(a)} * static_cast<std::int16_t>(b);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(p) >> 16);
}
inline std::uint16_t Sat8(std::uint16_t v) {
    const std::int16_t s = static_cast<std::int16_t>(v);
    return static_cast<std::uint16_t>(s < 0 ? 0 : s > 255 ? 255 : s);
}

struct Memory {
    std::uint8_t* base;
    std::uint32_t* Slot(std::uint32_t addr, int lane) const {
        // Group reads may run up to 56 bytes past the last halfword; the
        // local memory's mirrored view shows the start there, and wrapping
        // keeps the same bytes.
        const std::uint32_t byte =
            (addr * 2 + static_cast<std::uint32_t>(kSlotOffset[lane])) & 0x3FFFFFu;
        return reinterpret_cast<std::uint32_t*>(base + byte);
    }
};

inline std::uint32_t Load(const std::uint32_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store(std::uint32_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

inline std::uint32_t MergeBytes(std::uint32_t stored, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t out = 0;
    for (int b = 0; b < 4; b++) {
        const std::uint32_t sh = 8u * static_cast<std::uint32_t>(b);
        const std::uint32_t src = ((mask >> sh) & 0x80) ? stored : value;
        out |= src & (0xFFu << sh);
    }
    return out;
}

inline void StoreLaneForm(std::uint32_t* slot, std::uint32_t value, unsigned psm) {
    switch (psm) {
    case 0:
        Store(slot, value);
        break;
    case 1:
        Store(slot, (Load(slot) & 0xFF000000u) | (value & 0x00FFFFFFu));
        break;
    case 2:
        Store(slot, (Load(slot) & 0xFFFF0000u) | (value & 0xFFFFu));
        break;
    default:
        break;
    }
}

} // namespace

void __attribute__((ms_abi))
GSDrawScanline::ReferenceDrawScanline(int pixels, int left, int top, const GSVertexSW& span,
                                      GSScanlineLocalData& local) {
    const ScanlineDrawParams& g = *local.draw;
    const ScanlineKey key = g.key;
    const bool fb = key.fb() != 0;
    const bool zb = key.zb() != 0;
    const bool sprite = key.prim == 3;
    // Texel sampling is not part of this path yet: textured selectors draw
    // nothing rather than a wrong colour.
    if (fb && key.tfx != 4)
        return;
    if (pixels < 1)
        return;
    const bool notest = key.notest;
    int k = 0;
    int steps;
    bool skip[8] = {};
    if (!notest) {
        k = left & 7;
        left -= k;
        steps = pixels + k - 8;
        for (int j = 0; j < 8; j++)
            skip[j] = j < k || (steps < 0 && j >= 8 + steps);
    } else {
        steps = pixels - 8;
    }
    const int row = top & 2047;
    const std::uint32_t* rowPair = g.rowOffsets + 2 * row;
    const std::uint32_t* col = g.columnOffsets + 2 * ((left >> 2) & 511);
    const Memory mem{g.localMem};
    const ScanlineStartSteps& st = local.startSteps[k];

    std::uint16_t fog[8] = {};
    double z[8] = {};
    std::uint32_t zConst = 0;
    std::uint16_t r[8] = {}, gr[8] = {}, b[8] = {}, a[8] = {};
    const bool colourNeeded = fb && !(key.tfx == 1 && key.tcc);
    const bool fogOn = key.fwrite && key.fge;
    if (!sprite) {
        if (fogOn) {
            const auto f0 = static_cast<std::uint16_t>(TruncF(span.tex[3]));
            for (int j = 0; j < 8; j++)
                fog[j] = static_cast<std::uint16_t>(f0 + st.f[2 * j]);
        }
        if (zb) {
            if (key.zequal)
                zConst = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                    std::isfinite(span.p.zd) && std::fabs(span.p.zd) < 9.2e18
                        ? static_cast<std::int64_t>(span.p.zd)
                        : INT64_MIN));
            else
                for (int j = 0; j < 8; j++)
                    z[j] = span.p.zd + static_cast<double>(st.z[j]);
        }
    } else {
        for (std::uint16_t& f : fog)
            f = static_cast<std::uint16_t>(local.spriteF);
    }
    if (colourNeeded) {
        if (key.iip) {
            const auto r0 = static_cast<std::uint16_t>(TruncF(span.rgba[0]));
            const auto g0 = static_cast<std::uint16_t>(TruncF(span.rgba[1]));
            const auto b0 = static_cast<std::uint16_t>(TruncF(span.rgba[2]));
            const auto a0 = static_cast<std::uint16_t>(TruncF(span.rgba[3]));
            for (int j = 0; j < 8; j++) {
                r[j] = static_cast<std::uint16_t>(r0 + st.rb[2 * j]);
                b[j] = static_cast<std::uint16_t>(b0 + st.rb[2 * j + 1]);
                gr[j] = static_cast<std::uint16_t>(g0 + st.ga[2 * j]);
                a[j] = static_cast<std::uint16_t>(a0 + st.ga[2 * j + 1]);
            }
        } else {
            for (int j = 0; j < 8; j++) {
                r[j] = local.flatRB[2 * j];
                b[j] = local.flatRB[2 * j + 1];
                gr[j] = local.flatGA[2 * j];
                a[j] = local.flatGA[2 * j + 1];
            }
        }
    }
    std::uint32_t firstWord;
    std::memcpy(&firstWord, &span.pos[0], 4);
    const std::uint16_t spanCoverage = static_cast<std::uint16_t>((firstWord & 0xFFFF) >> 9);

    for (;;) {
        bool abandoned = false;
        const auto allSkipped = [&] {
            if (notest)
                return false;
            for (bool s : skip)
                if (!s)
                    return false;
            return true;
        };
        std::uint32_t newDepth[8] = {}, oldDepth[8] = {};
        std::uint32_t depthAddr = 0, frameAddr = 0;
        std::uint32_t lfm[8], ldm[8];
        for (int j = 0; j < 8; j++) {
            lfm[j] = g.frameMask;
            ldm[j] = g.depthMask;
        }
        std::uint16_t cr[8], cg[8], cb[8], ca[8];
        std::uint32_t oldFrame[8] = {};

        // 1. Depth.
        if (zb) {
            depthAddr = (col[1] + rowPair[1]) & 0x1FFFFFu;
            for (int j = 0; j < 8; j++) {
                if (sprite)
                    newDepth[j] = local.spriteZ;
                else if (key.zequal)
                    newDepth[j] = zConst;
                else if (key.zoverflow)
                    newDepth[j] =
                        static_cast<std::uint32_t>(NearestI32(z[j] - 2147483648.4999995)) +
                        0x80000000u;
                else
                    newDepth[j] = static_cast<std::uint32_t>(TruncI32(z[j]));
                if (!sprite && key.zclamp) {
                    const std::uint32_t zmax = 0xFFFFFFFFu >> (8 * key.zpsm);
                    newDepth[j] = newDepth[j] < zmax ? newDepth[j] : zmax;
                }
            }
            if (key.ztest) {
                for (int j = 0; j < 8; j++) {
                    std::uint32_t old = Load(mem.Slot(depthAddr, j));
                    bool fail;
                    if (key.zpsm == 0) {
                        fail = key.ztst == 2   ? old > newDepth[j]
                               : key.ztst == 3 ? old >= newDepth[j]
                                               : false;
                    } else {
                        old &= key.zpsm == 1 ? 0x00FFFFFFu : 0x0000FFFFu;
                        const auto so = static_cast<std::int32_t>(old);
                        const auto sn = static_cast<std::int32_t>(newDepth[j]);
                        fail = key.ztst == 2 ? so > sn : key.ztst == 3 ? so >= sn : false;
                    }
                    oldDepth[j] = Load(mem.Slot(depthAddr, j));
                    if (fail && !notest)
                        skip[j] = true;
                }
                if (allSkipped())
                    abandoned = true;
            }
        }

        if (!abandoned && fb) {
            // 2. Texture function on alpha (no texture), then coverage.
            for (int j = 0; j < 8; j++) {
                cr[j] = r[j];
                cb[j] = b[j];
                if (key.iip) {
                    cg[j] = static_cast<std::uint16_t>(gr[j] >> 7);
                    ca[j] = static_cast<std::uint16_t>(a[j] >> 7);
                } else {
                    cg[j] = gr[j];
                    ca[j] = a[j];
                }
            }
            if (key.aa1) {
                const std::uint16_t cov = key.edge ? spanCoverage : 128;
                for (int j = 0; j < 8; j++)
                    if (!key.abe || ca[j] == 128)
                        ca[j] = cov;
            }
        }
        // 3. Write masks are the draw's masks (set above).
        // 4. Alpha test.
        if (!abandoned && fb && key.atst != 1) {
            const bool pointless = (key.afail == 1 && !key.zw) || (key.afail == 2 && !key.fwrite) ||
                                   (key.afail == 3 && !key.zw && key.fpsm == 1);
            if (!pointless) {
                const auto ref = static_cast<std::int32_t>(g.alphaRef[0]);
                for (int j = 0; j < 8; j++) {
                    const std::int32_t av = ca[j];
                    bool fail = false;
                    switch (key.atst) {
                    case 0:
                        fail = true;
                        break;
                    case 2:
                    case 3:
                        fail = av > ref;
                        break;
                    case 4:
                        fail = av != ref;
                        break;
                    case 5:
                    case 6:
                        fail = av < ref;
                        break;
                    case 7:
                        fail = av == ref;
                        break;
                    default:
                        break;
                    }
                    if (!fail)
                        continue;
                    switch (key.afail) {
                    case 0:
                        if (!notest)
                            skip[j] = true;
                        break;
                    case 1:
                        ldm[j] = 0xFFFFFFFFu;
                        break;
                    case 2:
                        lfm[j] = 0xFFFFFFFFu;
                        break;
                    default:
                        ldm[j] = 0xFFFFFFFFu;
                        lfm[j] |= 0xFF000000u;
                        break;
                    }
                }
                if (key.afail == 0 && allSkipped())
                    abandoned = true;
            }
        }
        // 5. Texture function on colour (no texture) and fog.
        if (!abandoned && key.fwrite) {
            if (key.iip) {
                for (int j = 0; j < 8; j++) {
                    cr[j] = static_cast<std::uint16_t>(cr[j] >> 7);
                    cb[j] = static_cast<std::uint16_t>(cb[j] >> 7);
                }
            }
            if (key.fge) {
                const auto fogOf = [](std::uint16_t x, std::uint16_t F, std::uint16_t f) {
                    const auto d2 = static_cast<std::uint16_t>((x - F) * 2);
                    return static_cast<std::uint16_t>(F + MulHi(d2, f));
                };
                const auto fr = static_cast<std::uint16_t>(g.fogRB & 0xFFFF);
                const auto fbv = static_cast<std::uint16_t>(g.fogRB >> 16);
                const auto fgv = static_cast<std::uint16_t>(g.fogGA & 0xFFFF);
                for (int j = 0; j < 8; j++) {
                    cr[j] = fogOf(cr[j], fr, fog[j]);
                    cb[j] = fogOf(cb[j], fbv, fog[j]);
                    cg[j] = fogOf(cg[j], fgv, fog[j]);
                }
            }
        }
        // 6. Frame read and destination-alpha test.
        if (!abandoned && fb) {
            frameAddr = (col[0] + rowPair[0]) & 0x1FFFFFu;
            if (key.rfb)
                for (int j = 0; j < 8; j++)
                    oldFrame[j] = Load(mem.Slot(frameAddr, j));
            if (key.date && (key.fpsm == 0 || key.fpsm == 2)) {
                for (int j = 0; j < 8; j++) {
                    const std::uint32_t bit =
                        key.fpsm == 0 ? oldFrame[j] >> 31 : (oldFrame[j] >> 15) & 1;
                    const bool fail = key.datm ? bit == 0 : bit == 1;
                    if (fail && !notest)
                        skip[j] = true;
                }
                if (allSkipped())
                    abandoned = true;
            }
        }
        if (!abandoned) {
            // 7. Write bits.
            bool fwb[8], zwb[8];
            for (int j = 0; j < 8; j++) {
                if (!notest) {
                    if (key.fwrite && skip[j])
                        lfm[j] = 0xFFFFFFFFu;
                    if (key.zw && skip[j])
                        ldm[j] = 0xFFFFFFFFu;
                }
                fwb[j] = notest || lfm[j] != 0xFFFFFFFFu;
                zwb[j] = notest || ldm[j] != 0xFFFFFFFFu;
            }
            // 8. Depth write.
            if (key.zw) {
                if (key.ztest && key.zpsm < 2) {
                    std::uint32_t merged[8];
                    for (int j = 0; j < 8; j++)
                        merged[j] = MergeBytes(oldDepth[j], newDepth[j], ldm[j]);
                    for (int p = 0; p < 8; p += 2)
                        if (zwb[p] || zwb[p + 1]) {
                            Store(mem.Slot(depthAddr, p), merged[p]);
                            Store(mem.Slot(depthAddr, p + 1), merged[p + 1]);
                        }
                } else if (notest && key.zpsm == 0 && !key.ztest) {
                    for (int j = 0; j < 8; j++)
                        Store(mem.Slot(depthAddr, j), newDepth[j]);
                } else {
                    for (int j = 0; j < 8; j++)
                        if (zwb[j])
                            StoreLaneForm(mem.Slot(depthAddr, j), newDepth[j], key.zpsm);
                }
            }
            // 9. Colour output.
            if (key.fwrite) {
                std::uint32_t out[8];
                const bool needCd =
                    key.abed == 1 ||
                    (key.abea != key.abeb && (key.abea == 1 || key.abeb == 1 || key.abec == 1));
                for (int j = 0; j < 8; j++) {
                    std::uint16_t sr = cr[j], sg = cg[j], sb = cb[j];
                    const std::uint16_t sa = ca[j];
                    if (key.abe || key.aa1) {
                        std::uint16_t dr = 0, dg = 0, db = 0, da = 0;
                        if (needCd) {
                            const std::uint32_t s = oldFrame[j];
                            if (key.fpsm == 2) {
                                dr = static_cast<std::uint16_t>((s & 0x1F) << 3);
                                dg = static_cast<std::uint16_t>(((s >> 5) & 0x1F) << 3);
                                db = static_cast<std::uint16_t>(((s >> 10) & 0x1F) << 3);
                                da = (s & 0x8000) ? 128 : 0;
                            } else {
                                dr = static_cast<std::uint16_t>(s & 0xFF);
                                dg = static_cast<std::uint16_t>((s >> 8) & 0xFF);
                                db = static_cast<std::uint16_t>((s >> 16) & 0xFF);
                                da = static_cast<std::uint16_t>((s >> 24) & 0xFF);
                            }
                        }
                        std::uint16_t alpha;
                        if (key.abec == 1)
                            alpha = static_cast<std::uint16_t>(da << 7);
                        else if (key.abec == 2)
                            alpha = g.blendFix[0];
                        else
                            alpha = static_cast<std::uint16_t>(sa << 7);
                        const auto blend = [&](std::uint16_t cs,
                                               std::uint16_t cd) -> std::uint16_t {
                            const auto pick = [&](unsigned sel, bool threeIsCs) -> std::uint16_t {
                                if (sel == 0 || (sel == 3 && threeIsCs))
                                    return cs;
                                if (sel == 1)
                                    return cd;
                                return 0;
                            };
                            if (key.abea == key.abeb)
                                return key.abed == 1 ? cd : key.abed == 2 ? 0 : cs;
                            std::uint16_t x = static_cast<std::uint16_t>(pick(key.abea, true) -
                                                                         pick(key.abeb, false));
                            if (!(key.fpsm == 1 && key.abec == 1))
                                x = MulHi(static_cast<std::uint16_t>(x * 4), alpha);
                            return static_cast<std::uint16_t>(x + pick(key.abed, false));
                        };
                        const std::uint16_t br = blend(sr, dr), bg = blend(sg, dg),
                                            bb = blend(sb, db);
                        if (!(key.pabe && !(sa & 0x80))) {
                            sr = br;
                            sg = bg;
                            sb = bb;
                        }
                    }
                    std::uint16_t oa = sa;
                    if (key.dthe && key.fpsm == 2) {
                        const int x4 = j & 3;
                        sr = static_cast<std::uint16_t>(sr + g.ditherRows[top & 3][0][2 * x4]);
                        sb = static_cast<std::uint16_t>(sb + g.ditherRows[top & 3][0][2 * x4 + 1]);
                        sg = static_cast<std::uint16_t>(sg + g.ditherRows[top & 3][1][2 * x4]);
                        oa = static_cast<std::uint16_t>(oa + g.ditherRows[top & 3][1][2 * x4 + 1]);
                    }
                    if (!key.cclamp) {
                        sr &= 0xFF;
                        sg &= 0xFF;
                        sb &= 0xFF;
                        oa &= 0xFF;
                    }
                    std::uint32_t c = Sat8(sr) | std::uint32_t{Sat8(sg)} << 8 |
                                      std::uint32_t{Sat8(sb)} << 16 | std::uint32_t{Sat8(oa)} << 24;
                    if (key.fba && key.fpsm != 1)
                        c |= 0x80000000u;
                    if (key.fpsm == 2)
                        c = ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 |
                            ((c >> 31) & 1) << 15;
                    if (key.rfb)
                        c = (oldFrame[j] & lfm[j]) | (c & ~lfm[j]);
                    out[j] = c;
                }
                // 10. Frame write.
                if (notest) {
                    if ((key.rfb && key.fpsm < 2) || (!key.rfb && key.fpsm == 0)) {
                        for (int j = 0; j < 8; j++)
                            Store(mem.Slot(frameAddr, j), out[j]);
                    } else {
                        for (int j = 0; j < 8; j++)
                            StoreLaneForm(mem.Slot(frameAddr, j), out[j], key.fpsm);
                    }
                } else if (key.rfb && key.fpsm < 2) {
                    for (int p = 0; p < 8; p += 2)
                        if (fwb[p] || fwb[p + 1]) {
                            Store(mem.Slot(frameAddr, p), out[p]);
                            Store(mem.Slot(frameAddr, p + 1), out[p + 1]);
                        }
                } else {
                    for (int j = 0; j < 8; j++)
                        if (fwb[j])
                            StoreLaneForm(mem.Slot(frameAddr, j), out[j], key.fpsm);
                }
            }
        }
        // 11. Next group.
        if (key.edge || steps <= 0)
            return;
        steps -= 8;
        col += 4;
        if (!sprite) {
            if (zb && !key.zequal)
                for (double& v : z)
                    v += local.groupStep.z;
            if (fogOn)
                for (std::uint16_t& f : fog)
                    f = static_cast<std::uint16_t>(f + (local.groupStep.f & 0xFFFF));
        }
        if (colourNeeded && key.iip) {
            const auto step = [](std::uint16_t v, std::uint32_t d) {
                const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(v + d));
                return static_cast<std::uint16_t>(s < 0 ? 0 : s);
            };
            for (int j = 0; j < 8; j++) {
                r[j] = step(r[j], local.groupStep.rb & 0xFFFF);
                b[j] = step(b[j], local.groupStep.rb >> 16);
                gr[j] = step(gr[j], local.groupStep.ga & 0xFFFF);
                a[j] = step(a[j], local.groupStep.ga >> 16);
            }
        }
        if (!notest)
            for (int j = 0; j < 8; j++)
                skip[j] = steps < 0 && j >= 8 + steps;
    }
}

} // namespace isa_native
