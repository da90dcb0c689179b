#pragma once

// Scenes whose pixels the software renderer and the CPU GS define alike:
// sprites at whole-pixel corners with flat colour, constant depth and one
// texel per pixel, in every frame and depth format, with masks, depth and
// alpha tests, destination alpha, blending and the texture functions.

#include <cstdint>
#include <string>
#include <vector>

#include "raster_scenes.h"

namespace sw_test {

using raster_scenes::Stream;

inline std::uint64_t DepthMax(std::uint32_t zpsm) {
    return zpsm == veskar2::gs::PSMZ32   ? 0xFFFFFFFFu
           : zpsm == veskar2::gs::PSMZ24 ? 0xFFFFFFu
                                         : 0xFFFFu;
}

// Scenes whose pixels both engines define alike: sprites at whole-pixel
// corners with flat colour, constant depth and one texel per pixel.
inline std::vector<raster_scenes::Scene> AgreeingScenes() {
    using raster_scenes::ztest;
    std::vector<raster_scenes::Scene> out;
    // Sprites of many sizes, corners in either order, at odd and block-aligned
    // places (the rectangle fill and the span path both).
    const auto sprites = [](Stream& s, std::uint32_t seed, bool varyAlpha,
                            std::uint64_t zmax = 0xFFFFFFFF, bool abe = false) {
        for (int i = 0; i < 24; i++) {
            const auto x0 = static_cast<float>(raster_scenes::lcg(seed) % 240);
            const auto y0 = static_cast<float>(raster_scenes::lcg(seed) % 240);
            const auto w =
                static_cast<float>(1 + raster_scenes::lcg(seed) % (i % 3 == 0 ? 64 : 13));
            const auto h = static_cast<float>(1 + raster_scenes::lcg(seed) % 40);
            const std::uint32_t z = raster_scenes::lcg(seed) * 977u % (zmax + 1);
            const std::uint32_t c = raster_scenes::lcg(seed);
            // Alphas around the alpha tests' reference 0x60, and any other.
            std::uint32_t a = raster_scenes::lcg(seed) % 256;
            if (a < 96)
                a = 0x5F + a % 3;
            if (!varyAlpha)
                a = 0x80;
            s.prim(6, false, false, false, abe)
                .rgba(1, 2, 3, 4)
                .xyz(i & 1 ? x0 + w : x0, y0, z ^ 0x55);
            s.rgba(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, a);
            s.xyz(i & 1 ? x0 : x0 + w, y0 + h, z);
        }
    };
    const std::uint32_t framePsms[] = {veskar2::gs::PSMCT32, veskar2::gs::PSMCT24,
                                       veskar2::gs::PSMCT16, veskar2::gs::PSMCT16S};
    const std::uint32_t depthPsms[] = {veskar2::gs::PSMZ32, veskar2::gs::PSMZ24,
                                       veskar2::gs::PSMZ16, veskar2::gs::PSMZ16S};
    for (std::uint32_t fpsm : framePsms)
        for (std::uint32_t zpsm : depthPsms)
            out.push_back(
                {"Solid" + std::to_string(fpsm) + "Z" + std::to_string(zpsm), [=](Stream& s) {
                     s.frame(fpsm).zbuf(zpsm);
                     sprites(s, fpsm * 7 + zpsm, false, DepthMax(zpsm));
                 }});
    for (std::uint32_t fpsm : framePsms)
        out.push_back({"Masked" + std::to_string(fpsm), [=](Stream& s) {
                           s.frame(fpsm, 0x0F00F0F8).zbuf(veskar2::gs::PSMZ32, true).reg(0x4A, 1);
                           sprites(s, 3, false);
                           s.frame(fpsm, 0xFFFFFFFF).zbuf(veskar2::gs::PSMZ24);
                           sprites(s, 4, false, 0xFFFFFF);
                       }});
    // Depth tests against the random background's depth.
    for (std::uint32_t zpsm : depthPsms)
        for (std::uint32_t ztst = 2; ztst < 4; ztst++)
            out.push_back(
                {"Ztst" + std::to_string(ztst) + "Z" + std::to_string(zpsm), [=](Stream& s) {
                     s.zbuf(zpsm).test(ztest(ztst));
                     sprites(s, 11 + ztst, false, DepthMax(zpsm));
                 }});
    // The depth test off (ZTE 0): every pixel passes whatever ZTST says and
    // none stores its depth.
    for (std::uint32_t zpsm : depthPsms)
        for (std::uint32_t ztst = 0; ztst < 4; ztst++)
            out.push_back(
                {"DepthOff" + std::to_string(ztst) + "Z" + std::to_string(zpsm), [=](Stream& s) {
                     s.zbuf(zpsm).test(std::uint64_t{ztst} << 17);
                     sprites(s, 21 + ztst, false, DepthMax(zpsm));
                 }});
    // Blending: every operand choice, the fixed alpha and PABE, clamped by
    // COLCLAMP, then a seventh of the choices without it, where sums past
    // 255 or below 0 keep their low 8 bits.
    const auto blend = [&](const std::string& name, std::uint32_t fpsm, std::uint32_t sel,
                           std::uint64_t fix, std::uint64_t pabe, std::uint64_t colclamp,
                           std::uint32_t seed) {
        out.push_back({name + std::to_string(sel) + "Psm" + std::to_string(fpsm), [=](Stream& s) {
                           const std::uint64_t a = sel % 3, b = sel / 3 % 3, c = sel / 9 % 3,
                                               d = sel / 27 % 3;
                           s.frame(fpsm)
                               .reg(0x42, a | b << 2 | c << 4 | d << 6 | fix << 32)
                               .reg(0x49, pabe)
                               .reg(0x46, colclamp);
                           sprites(s, seed, true, 0xFFFFFFFF, true);
                       }});
    };
    for (std::uint32_t fpsm : {veskar2::gs::PSMCT32, veskar2::gs::PSMCT24, veskar2::gs::PSMCT16})
        for (std::uint32_t sel = 0; sel < 81; sel += fpsm == 0 ? 2 : 5)
            blend("Blend", fpsm, sel, 0x5A, sel & 1, 1, sel);
    for (std::uint32_t fpsm : {veskar2::gs::PSMCT32, veskar2::gs::PSMCT24, veskar2::gs::PSMCT16})
        for (std::uint32_t sel = 1; sel < 81; sel += 7)
            blend("BlendWrap", fpsm, sel, 0xA0, sel & 2, 0, sel + 100);
    // Alpha tests with every failure action.
    for (std::uint32_t fpsm : {veskar2::gs::PSMCT32, veskar2::gs::PSMCT24, veskar2::gs::PSMCT16})
        for (std::uint32_t atst = 0; atst < 8; atst++)
            for (std::uint32_t afail = 0; afail < 4; afail++)
                out.push_back({"Atst" + std::to_string(atst) + "Afail" + std::to_string(afail) +
                                   "Psm" + std::to_string(fpsm),
                               [=](Stream& s) {
                                   s.frame(fpsm).test(1 | atst << 1 | 0x60 << 4 | afail << 12 |
                                                      ztest(1));
                                   sprites(s, atst * 4 + afail, true);
                               }});
    // Destination alpha.
    for (std::uint32_t fpsm : {veskar2::gs::PSMCT32, veskar2::gs::PSMCT16})
        for (std::uint32_t datm = 0; datm < 2; datm++)
            out.push_back(
                {"Date" + std::to_string(datm) + "Psm" + std::to_string(fpsm), [=](Stream& s) {
                     s.frame(fpsm).test(1u << 14 | datm << 15 | ztest(1));
                     sprites(s, 40 + datm, false);
                 }});
    // One texel per pixel: the texture functions and every wrap mode.
    struct Tex {
        std::uint32_t tbp, tbw, psm, cbp;
    };
    const Tex textures[] = {{raster_scenes::texCT32, 1, veskar2::gs::PSMCT32, 0},
                            {raster_scenes::texT8, 2, veskar2::gs::PSMT8, raster_scenes::clut32}};
    for (const Tex& t : textures)
        for (std::uint32_t tfx = 0; tfx < 4; tfx++)
            for (std::uint32_t tcc = 0; tcc < 2; tcc++)
                for (std::uint32_t wrap = 0; wrap < 4; wrap++)
                    out.push_back(
                        {"Texture" + std::to_string(t.psm) + "Tfx" + std::to_string(tfx) + "Tcc" +
                             std::to_string(tcc) + "Wrap" + std::to_string(wrap),
                         [=](Stream& s) {
                             s.tex0(t.tbp, t.tbw, t.psm, 6, 6, tfx, tcc, t.cbp, 0, 0)
                                 .clamp(wrap, wrap, wrap == 3 ? 0x2F : 5, wrap == 3 ? 0x10 : 50,
                                        wrap == 3 ? 0x1C : 9, wrap == 3 ? 0x21 : 40);
                             std::uint32_t seed = tfx * 8 + tcc * 4 + wrap;
                             for (int i = 0; i < 6; i++) {
                                 const auto x0 = static_cast<float>(raster_scenes::lcg(seed) % 150);
                                 const auto y0 = static_cast<float>(raster_scenes::lcg(seed) % 150);
                                 const std::uint32_t u0 = raster_scenes::lcg(seed) % 200,
                                                     v0 = raster_scenes::lcg(seed) % 200;
                                 const std::uint32_t c = raster_scenes::lcg(seed);
                                 s.prim(6, false, true, false, false, true);
                                 s.rgba(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0x7F, c >> 24);
                                 s.uv(u0 * 16, v0 * 16).xyz(x0, y0, 0);
                                 s.uv((u0 + 100) * 16, (v0 + 90) * 16).xyz(x0 + 100, y0 + 90, 0);
                             }
                         }});
    // A depth ramp across a 640 x 448 frame, drawn as two triangles with
    // the depth test ALWAYS: the GS takes a pixel's depth at its integer
    // position and drops the fraction. The ramp rises by whole units a
    // column (0 to 0xFFFF00 over 640), so every pixel's depth is a whole
    // number that no rounding of either engine's arithmetic moves.
    out.push_back({"DepthRampAcrossA640By448Frame", [](Stream& s) {
                       s.reg(0x4C, gs_manual::frame(0, 10, veskar2::gs::PSMCT32))
                           .reg(0x4E, 256 | std::uint64_t{veskar2::gs::PSMZ24 & 0xF} << 24)
                           .reg(0x40, gs_manual::scissor(0, 639, 0, 447))
                           .test(raster_scenes::ztest(1));
                       s.prim(3).rgba(90, 120, 200, 0x80);
                       s.xyz(0, 0, 0).xyz(640, 0, 0xFFFF00).xyz(640, 448, 0xFFFF00);
                       s.xyz(0, 0, 0).xyz(640, 448, 0xFFFF00).xyz(0, 448, 0);
                   }});
    return out;
}

} // namespace sw_test
