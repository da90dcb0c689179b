/*
 * Fills a solid rectangle in random local memory and checks the result against a second image
 * built one pixel at a time. The test copies the memory before FillSolidRect changes the original,
 * then makes the same writes in the copy, placing each through gs_manual::locate. The two images
 * are compared whole, so a stray write outside the rectangle fails just as a wrong pixel does.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "GSDrawScanline.h"
#include "gs_manual.h"
#include "orvex/GS/GSLocalMemory.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSDrawScanline;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;

struct FillCase {
    const char* name;
    // Left, top, right, bottom, the last two exclusive: {3, 1, 8, 101} is 5 wide and 100 high.
    int rect[4];
    std::uint32_t fpsm, zpsm; // GS PSM values
    // A set bit keeps the old memory bit. A written 24-bit format needs 0xFF in the top byte,
    // since the model stores 32 bits there and nothing else protects that byte.
    std::uint32_t frameMask, depthMask;
    bool fwrite, fba;
};

// 0x30 gives 0, 0x31 gives 1 and 0x3A gives 2; any other low digit also counts as 16-bit.
std::uint32_t ClassOf(std::uint32_t psm) {
    switch (psm & 0xF) {
    case 0:
        return 0;
    case 1:
        return 1;
    default:
        return 2;
    }
}

class FillRectTest : public ::testing::TestWithParam<FillCase> {
protected:
    static OrvexGs::GSLocalMemory& Memory() { return SharedLocalMemory(); }
};

// The fill against the GS manual's pixel placement, pixel by pixel, on a
// seeded local memory: every byte must agree.
TEST_P(FillRectTest, MatchesThePixelModel) {
    const FillCase& c = GetParam();
    OrvexGs::GSLocalMemory& mem = Memory();
    std::mt19937 rng(3);
    // The memory is shared, so each case refills it; the fixed seed makes a failure repeatable.
    for (std::uint32_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize; i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(mem.data() + i, &v, 4);
    }
    std::vector<std::uint8_t> model(mem.data(), mem.data() + OrvexGs::GSLocalMemory::kMemorySize);

    const std::uint32_t fbp = 0x40, zbp = 0x1000, bw = 10; // blocks; 64-pixel units
    alignas(32) ScanlineDrawParams params;
    params.key.fpsm = ClassOf(c.fpsm);
    params.key.zpsm = ClassOf(c.zpsm);
    params.key.fwrite = c.fwrite;
    params.key.fba = c.fba;
    params.key.prim = 3;
    params.key.tfx = 4;
    params.localMem = mem.data();
    // Bind takes the full PSM because 0x02 and 0x0A share a class but place pixels differently.
    params.frameAddress = OrvexGs::GSPsmTable[c.fpsm].Bind(fbp, bw, c.fpsm);
    params.depthAddress = OrvexGs::GSPsmTable[c.zpsm].Bind(zbp, bw, c.zpsm);
    params.frameMask = c.frameMask;
    params.depthMask = c.depthMask;
    alignas(32) GSScanlineLocalData local;
    local.draw = &params;
    alignas(32) GSVertexSW v{};
    // Colours carry 7 fraction bits. 0x80 * 128 + 127 must truncate to 0x80; rounding would give
    // 0x81.
    v.rgba[0] = 0x12 * 128.0f + 5;
    v.rgba[1] = 0xF3 * 128.0f;
    v.rgba[2] = 0x80 * 128.0f + 127;
    v.rgba[3] = 0x40 * 128.0f;
    // Depth travels as an integer, as a float could not hold these 32 bits exactly.
    v.texU[3] = 0x89ABCDEFu;
    GSDrawScanline::FillSolidRect(c.rect, v, local);

    const auto put = [&](std::uint32_t psm, std::uint32_t bp, int x, int y, std::uint32_t value,
                         std::uint32_t mask) {
        const gs_manual::Location at =
            gs_manual::locate(static_cast<std::uint8_t>(psm), bp, bw, static_cast<std::uint32_t>(x),
                              static_cast<std::uint32_t>(y));
        const bool wide = ClassOf(psm) != 2;
        std::uint32_t old = 0;
        std::memcpy(&old, model.data() + at.byte, wide ? 4 : 2);
        const std::uint32_t merged = (old & mask) | (value & ~mask);
        std::memcpy(model.data() + at.byte, &merged, wide ? 4 : 2);
    };
    std::uint32_t color = 0x12 | 0xF3 << 8 | 0x80 << 16 | 0x40u << 24;
    if (c.fba)
        color |= 0x80000000u;
    // Without FBA, 0x40F380 style channels keep their top 5 bits: red 2, green 0x1E, blue 0x10
    // give 0x43C2. FBA sets bit 15 too, giving 0xC3C2.
    const std::uint32_t c16 = ((color >> 3) & 0x1F) | ((color >> 11) & 0x1F) << 5 |
                              ((color >> 19) & 0x1F) << 10 | (color >> 31) << 15;
    // Keep the raster order: in the 640x448 case the frame runs past zbp, and its late rows
    // overwrite early depth rows.
    for (int y = c.rect[1]; y < c.rect[3]; y++) {
        for (int x = c.rect[0]; x < c.rect[2]; x++) {
            if (c.depthMask != 0xFFFFFFFFu) {
                // Only the mask's low half applies: 0xFFFF00FF becomes 0x00FF, so just the high
                // byte, 0xCD, is stored.
                if (ClassOf(c.zpsm) == 2)
                    put(c.zpsm, zbp, x, y, 0xCDEF, c.depthMask & 0xFFFF);
                else
                    put(c.zpsm, zbp, x, y, 0x89ABCDEFu, c.depthMask);
            }
            if (c.fwrite && c.frameMask != 0xFFFFFFFFu) {
                if (ClassOf(c.fpsm) == 2)
                    put(c.fpsm, fbp, x, y, c16, c.frameMask & 0xFFFF);
                else
                    put(c.fpsm, fbp, x, y, color, c.frameMask);
            }
        }
    }
    EXPECT_EQ(std::memcmp(model.data(), mem.data(), model.size()), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillRectTest,
    ::testing::Values(
        FillCase{"narrow 5x100", {3, 1, 8, 101}, 0x00, 0x30, 0, 0, true, false},
        FillCase{"16-bit strips and a block", {8, 0, 40, 8}, 0x02, 0x32, 0, 0, true, false},
        FillCase{
            "frame only, plain stores", {0, 0, 64, 32}, 0x00, 0x30, 0, 0xFFFFFFFFu, true, false},
        FillCase{"frame not written",
                 {1, 1, 70, 40},
                 0x01,
                 0x31,
                 0xFF000000u,
                 0xFF000000u,
                 false,
                 false},
        FillCase{
            "24-bit keeps the top byte", {5, 3, 77, 29}, 0x01, 0x30, 0xFF000000u, 0, true, false},
        FillCase{
            "masked merge", {9, 9, 120, 50}, 0x00, 0x31, 0x0F0F00FFu, 0xFF00F00Fu, true, false},
        FillCase{"fba on 32-bit", {0, 0, 16, 16}, 0x00, 0x30, 0, 0xFFFFFFFFu, true, true},
        FillCase{"fba on 16-bit", {0, 0, 17, 9}, 0x0A, 0x3A, 0xFFFF0000u, 0xFFFF00FFu, true, true},
        FillCase{"empty", {10, 10, 10, 20}, 0x00, 0x30, 0, 0, true, false},
        FillCase{
            "whole 640x448 screen", {0, 0, 640, 448}, 0x00, 0x31, 0, 0xFF000000u, true, false}),
    [](const ::testing::TestParamInfo<FillCase>& info) {
        // Test names allow no spaces or punctuation, and must stay unique after the replacement.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

} // namespace
