// Display readback: each pixel of the read image equals the format's own
// texel read at the wrapped position, for frames that cross row and column
// 2048, are wider than 1024 pixels or are 16-bit.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "GSDisplayReadback.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSDisplayFrame;
using isa_native::GSReadbackBuffer;
using isa_native::ReadDisplayFrame;

// Filling all of local memory with random words makes neighbouring texels differ almost surely, so
// a pixel fetched from a wrong address shows as a mismatch. The fixed seed makes a failure repeat.
void FillRandom(OrvexGs::GSLocalMemory& mem, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto* p = reinterpret_cast<std::uint32_t*>(mem.data());
    for (std::size_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize / 4; i++)
        p[i] = rng();
}

// Mismatching pixels of the image against single texel reads.
int Mismatches(const OrvexGs::GSLocalMemory& mem, const GSDisplayFrame& f,
               const GSReadbackBuffer& buf, int pitch) {
    const auto& info = OrvexGs::GSPsmTable[f.psm];
    const int bw = static_cast<int>(info.blockSize[0]), bh = static_cast<int>(info.blockSize[1]);
    // The image begins at a block corner and not at x0, y0. With blocks of 8 by 8, x0 1990 gives
    // left 1984 and y0 2030 gives top 2024. The masks need power-of-two block sizes.
    const int left = (f.x0 & 0x7FF) & ~(bw - 1), top = (f.y0 & 0x7FF) & ~(bh - 1);
    OrvexGs::GIFRegTEX0 tex0;
    // The frame base counts pages and the texture base counts blocks, 32 to a page.
    tex0.TBP0 = f.fbp * 32;
    tex0.TBW = f.fbw;
    tex0.PSM = f.psm;
    OrvexGs::GIFRegTEXA texa;
    // 24-bit texels hold no alpha, so the read supplies TA0 for them. In the 16-bit formats TA0
    // and TA1 stand for alpha bit 0 and 1, giving 0 and 0x80.
    texa.TA0 = (f.psm == 0x01 || f.psm == 0x12) ? 0x80 : 0;
    texa.TA1 = 0x80;
    int bad = 0;
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++) {
            // Coordinates wrap at 2048: with left 1984, image column 64 is read from column 0.
            const std::uint32_t want =
                info.ReadTexel(mem, (left + x) & 0x7FF, (top + y) & 0x7FF, tex0, texa);
            std::uint32_t got;
            std::memcpy(&got, buf.Data() + static_cast<std::ptrdiff_t>(y) * pitch + x * 4, 4);
            // The count goes up for each mismatch, but only the first five are printed.
            if (got != want && bad++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got << " want "
                              << want;
        }
    return bad;
}

TEST(DisplayReadback, FramesAcrossTheEdgesAndWide) {
    auto& mem = SharedLocalMemory();
    FillRandom(mem, 7);
    struct Case {
        const char* name;
        GSDisplayFrame frame;
        int pitch;
    };
    // An FBW unit is 64 pixels, so 10 means 640 and 63 means 4032. Frames up to 1024 pixels wide
    // are expected to share a pitch of 4096 bytes, wider ones to use 4 bytes per pixel of their
    // width.
    const Case cases[] = {
        {"640x448 32-bit", {0, 10, 0x00, 0, 0, 640, 448}, 4096},
        {"1024x1024 keeps the layout", {0, 16, 0x00, 0, 0, 1024, 1024}, 4096},
        {"rows wrap", {0, 10, 0x00, 0, 2000, 640, 96}, 4096},
        {"columns wrap", {0, 10, 0x00, 1990, 0, 640, 32}, 4096},
        {"both wrap", {0, 10, 0x00, 1990, 2030, 640, 40}, 4096},
        {"24-bit alpha 0x80", {0, 10, 0x01, 0, 0, 640, 16}, 4096},
        {"16-bit across column 2048", {0, 10, 0x02, 2000, 8, 640, 24}, 4096},
        {"16-bit both wrap", {0, 10, 0x0A, 1984, 2040, 256, 24}, 4096},
        {"FBW 63", {0, 63, 0x00, 0, 0, 4032, 64}, 4032 * 4},
        {"FBW 63 tall", {0, 63, 0x00, 0, 0, 4032, 1100}, 4032 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GSReadbackBuffer buf;
        int pitch = 0;
        ASSERT_TRUE(ReadDisplayFrame(mem, c.frame, buf, &pitch));
        EXPECT_EQ(pitch, c.pitch);
        EXPECT_GE(buf.Capacity(),
                  static_cast<std::size_t>(pitch) * static_cast<std::size_t>(c.frame.height));
        EXPECT_EQ(Mismatches(mem, c.frame, buf, pitch), 0);
    }
}

} // namespace
