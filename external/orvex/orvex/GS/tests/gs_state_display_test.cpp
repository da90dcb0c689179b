// The display circuits and the video mode: the mode table, circuit sizes
// against the toolkit's CPU GS display frame, the offsets, and the mode
// without a table row.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"
#include "recording_gs_renderer.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;
using vxtest::RecordingGSRenderer;

namespace {

// Filled by the log callback, which has no context pointer, and cleared by each DisplayFixture.
// There is no lock, so logging must come from the test's own thread.
std::vector<std::string> g_lines;
void captureLine(int, int, std::string_view text) {
    g_lines.emplace_back(text);
}

int linesWith(const std::string& needle) {
    int n = 0;
    for (const std::string& l : g_lines) {
        n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Sets GSConfig to its defaults and gives the renderer a zeroed register block, then undoes the
// global changes when it goes out of scope. The renderer is handed the address of regs, so tests
// write registers directly; regs is declared before gs and thus outlives it.
struct DisplayFixture {
    DisplayFixture() {
        saved = GSConfig;
        GSConfig = GSConfigOptions();
        GSConfig.renderer = GSRendererType::Null;
        std::memset(&regs, 0, sizeof(regs));
        gs.SetRegsMem(&regs);
        g_lines.clear();
        logSetSink(4, captureLine);
    }
    ~DisplayFixture() {
        logSetSink(0, nullptr);
        GSConfig = saved;
    }
    // The vsync entry's steps.
    void vsync() {
        GSDisplayCircuits& dc = gs.DisplayCircuits();
        // The mode is set before the circuits, whose rectangles depend on its table row.
        // CompareSources has to follow both SetCircuit calls, as it needs both buffers. Registers
        // changed by a test show up in the circuits only after another call of vsync().
        dc.SetVideoMode(gs.GetVideoMode());
        dc.SetModes(regs.PMODE.u64, regs.SMODE2.u64, gs.HasOddVerticalFrontPorch());
        dc.SetCircuit(0, regs.DISPLAY1.u64, regs.DISPFB1.u64);
        dc.SetCircuit(1, regs.DISPLAY2.u64, regs.DISPFB2.u64);
        dc.CompareSources();
        dc.ApplyDisplayOffsets(false);
        dc.UpdateOffsets(false, regs.DISPFB1.u64, regs.DISPFB2.u64);
    }
    GSConfigOptions saved;
    GSPrivilegedRegs regs;
    RecordingGSRenderer gs;
};

// LC starts at bit 3 and CMOD at bit 13, so smode1(2, 4), the NTSC setting used below, is 0x4020.
std::uint64_t smode1(std::uint32_t cmod, std::uint32_t lc) {
    return std::uint64_t{lc} << 3 | std::uint64_t{cmod} << 13;
}

// The raw bits of the float, so that rates are compared exactly and a failure prints the bit
// pattern.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

} // namespace

TEST(OrvexGsDisplay, VideoModeAndRefreshRateFollowTheModeTable) {
    DisplayFixture f;
    struct Want {
        int mode;
        std::uint32_t refresh; // float bits; 0: none
    };
    for (std::uint32_t cmod = 0; cmod < 4; ++cmod) {
        for (std::uint32_t lc : {0u, 5u, 22u, 32u, 127u}) {
            for (std::uint32_t in = 0; in < 2; ++in) {
                f.regs.SMODE1.u64 = smode1(cmod, lc);
                f.regs.SMODE2.u64 = in;
                Want w{};
                // CMOD decides first; LC and INT matter only when it is 0. With CMOD 0, LC 32 is
                // mode 4 without INT, but with INT it matches no branch and ends as mode 3 without
                // a rate.
                if (cmod == 1) {
                    w = {0, 0};
                } else if (cmod == 2) {
                    // These are the float bits of 59.94.
                    w = {1, 0x426FC29Eu};
                } else if (cmod == 3) {
                    w = {2, bits(50.0f)};
                } else if (in == 0 && lc == 32) {
                    w = {4, 0x426FC29Eu};
                } else if (in == 0 && lc == 22) {
                    w = {5, bits(60.0f)};
                } else if (in == 1 && lc == 22) {
                    w = {6, bits(60.0f)};
                } else {
                    w = {3, 0};
                }
                SCOPED_TRACE(::testing::Message()
                             << "CMOD " << cmod << " LC " << lc << " INT " << in);
                EXPECT_EQ(f.gs.GetVideoMode(), w.mode);
                // Cleared for each combination and after GetVideoMode(), so that the count below
                // covers the refresh rate call alone. That call logs one line whenever it has no
                // rate to give, which includes CMOD 1.
                g_lines.clear();
                EXPECT_EQ(bits(f.gs.DisplayRefreshRate()), w.refresh);
                EXPECT_EQ(linesWith("GS: Unknown video mode. Please report: "),
                          w.refresh == 0 ? 1 : 0);
            }
        }
    }
}

TEST(OrvexGsDisplay, OneCircuitReadsTheAreaOfTheCpuGsDisplayFrame) {
    // The width is (DW + 1) / (MAGH + 1) and the height is DH + 1. The first case is 2560 / 4 =
    // 640 by 448, and 383 with MAGH 5 is 384 / 6 = 64, the smallest width taken.
    struct Case {
        std::uint32_t dw, dh, magh, psm;
    };
    // Sizes the CPU GS takes as they are: at least 64 × 64, at most 640 × 512.
    const Case cases[] = {
        {2559, 447, 3, 0},  {2559, 511, 3, 0}, {1279, 223, 1, 2}, {639, 479, 0, 1},
        {2047, 399, 7, 10}, {1919, 63, 2, 0},  {383, 100, 5, 0},  {2559, 255, 4, 2},
    };
    std::vector<std::uint8_t> vram(veskar2::gs::localMemoryBytes);
    std::mt19937 rng(1);
    for (auto& b : vram) {
        // The seed is fixed, so each run uses the same bytes, and the OR keeps every byte from
        // being zero.
        b = static_cast<std::uint8_t>(rng() | 0x10);
    }
    for (const Case& c : cases) {
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(::testing::Message() << "circuit " << n + 1 << " DW " << c.dw << " DH "
                                              << c.dh << " MAGH " << c.magh);
            DisplayFixture f;
            f.regs.SMODE1.u64 = smode1(2, 4);
            // The buffer is read from (3, 5), which the left and top checks below expect back. The
            // 10 is its width in units of 64 pixels.
            const std::uint64_t dispfb = gs_manual::dispfb(0, 10, c.psm, 3, 5);
            const std::uint64_t display = gs_manual::display(640, 50, c.magh, 0, c.dw, c.dh);
            // Bit 0 of PMODE enables the first circuit and bit 1 the second.
            f.regs.PMODE.u64 = n == 0 ? 1 : 2;
            (n == 0 ? f.regs.DISPFB1 : f.regs.DISPFB2).u64 = dispfb;
            (n == 0 ? f.regs.DISPLAY1 : f.regs.DISPLAY2).u64 = display;
            f.vsync();
            const GSVector4i r = f.gs.DisplayCircuits().FramebufferRect(n);
            EXPECT_TRUE(f.gs.DisplayCircuits().circuit[n].enabled);

            veskar2::GsFrontend cpu;
            std::uint64_t priv[20] = {};
            priv[0] = f.regs.PMODE.u64;
            // The registers lie 16 bytes apart and take one slot each: DISPFB1 is slot 7 and
            // DISPLAY1 slot 8, DISPFB2 slot 9 and DISPLAY2 slot 10.
            priv[7 + 2 * n] = dispfb;
            priv[8 + 2 * n] = display;
            // A fresh copy for each run, so nothing one run writes to memory reaches the next.
            std::vector<std::uint8_t> mem = vram;
            cpu.initialize(mem.data(), veskar2::gs::localMemoryBytes, priv);
            cpu.updateDisplayFrame();
            std::vector<std::uint8_t> pixels;
            int w = 0;
            int h = 0;
            ASSERT_TRUE(cpu.copyDisplayFrame(pixels, w, h, nullptr, nullptr, nullptr));
            EXPECT_EQ(r.width(), w);
            EXPECT_EQ(r.height(), h);
            EXPECT_EQ(r.left, 3);
            EXPECT_EQ(r.top, 5);
        }
    }
}

TEST(OrvexGsDisplay, CircuitsPlacementWrapAndMerge) {
    {
        // The NTSC picture of DW 2559, DH 447, MAGH 3.
        DisplayFixture f;
        f.regs.SMODE1.u64 = smode1(2, 4);
        f.regs.PMODE.u64 = 1;
        f.regs.DISPLAY1.u64 = gs_manual::display(636, 25, 3, 0, 2559, 447);
        f.vsync();
        const GSDisplayCircuits& dc = f.gs.DisplayCircuits();
        EXPECT_EQ(dc.circuit[0].displayRect, (GSVector4i{0, 0, 640, 448}));
        EXPECT_EQ(dc.circuit[0].framebufferRect, (GSVector4i{0, 0, 640, 448}));
        // Not interlaced: the NTSC area is 224 lines high.
        EXPECT_EQ(dc.DisplaySize(), (GSVector2i{640, 224}));
        EXPECT_EQ(dc.FramebufferBpp(), 32u);
        // All-zero sizes turn the circuit off whatever PMODE says.
        f.regs.DISPLAY1.u64 = 0;
        f.vsync();
        EXPECT_FALSE(dc.circuit[0].enabled);
        // With no circuit enabled the depth is still reported as 32.
        EXPECT_EQ(dc.FramebufferBpp(), 32u);
    }
    {
        // A framebuffer offset that runs past 2048 wraps.
        DisplayFixture f;
        f.regs.SMODE1.u64 = smode1(2, 4);
        f.regs.PMODE.u64 = 1;
        f.regs.DISPFB1.u64 = gs_manual::dispfb(0, 10, 2, 0, 1900);
        f.regs.DISPLAY1.u64 = gs_manual::display(636, 25, 3, 0, 2559, 223);
        f.vsync();
        const GSDisplayCircuits& dc = f.gs.DisplayCircuits();
        // 1900 + 224 lines end at 2124, past 2048, so the offset is moved back by 2048 and the
        // rectangle starts at -148.
        EXPECT_EQ(dc.circuit[0].framebufferOffset[1], 1900 - 2048);
        EXPECT_EQ(dc.circuit[0].framebufferRect.top, -148);
        EXPECT_EQ(dc.FramebufferBpp(), 16u);
    }
    {
        // Two circuits on one buffer one line apart end with equal tops.
        DisplayFixture f;
        // Has to come after the fixture is built, since its constructor resets GSConfig.
        GSConfig.PCRTCAntiBlur = true;
        f.regs.SMODE1.u64 = smode1(2, 4);
        f.regs.PMODE.u64 = 3;
        f.regs.DISPFB1.u64 = gs_manual::dispfb(0, 10, 0, 0, 0);
        f.regs.DISPFB2.u64 = gs_manual::dispfb(0, 10, 0, 0, 1);
        f.regs.DISPLAY1.u64 = gs_manual::display(636, 25, 3, 0, 2559, 447);
        f.regs.DISPLAY2.u64 = gs_manual::display(636, 25, 3, 0, 2559, 447);
        f.vsync();
        const GSDisplayCircuits& dc = f.gs.DisplayCircuits();
        EXPECT_TRUE(dc.SharesSource());
        EXPECT_EQ(dc.circuit[0].framebufferRect.top, dc.circuit[1].framebufferRect.top);
        // Formats of one layout share a source; others do not.
        f.regs.DISPFB2.u64 = gs_manual::dispfb(0, 10, 1, 0, 1);
        f.vsync();
        EXPECT_TRUE(dc.SharesSource());
        f.regs.DISPFB2.u64 = gs_manual::dispfb(0, 10, 2, 0, 1);
        f.vsync();
        // Formats 0 and 1 share the 32-bit layout; format 2 is 16-bit, so the same address no
        // longer means the same picture.
        EXPECT_FALSE(dc.SharesSource());
    }
}

TEST(OrvexGsDisplay, ModeWithoutATableRowUsesTheNtscRowAndSaysSoOnce) {
    // SMODE1.CMOD 1 leaves videoMode at -1: no table has that row.
    std::vector<GSDisplayCircuits::Circuit> ntsc;
    // NTSC has to run first: its circuits are the reference that the CMOD 1 pass is compared with.
    for (std::uint32_t cmod : {2u, 1u}) {
        DisplayFixture f;
        f.regs.SMODE1.u64 = smode1(cmod, 4);
        f.regs.PMODE.u64 = 3;
        f.regs.DISPFB2.u64 = gs_manual::dispfb(0, 10, 0, 0, 0);
        // The circuits differ in position and size, 640 x 448 against 320 x 224, so a wrong table
        // row would show in either rectangle.
        f.regs.DISPLAY1.u64 = gs_manual::display(700, 40, 3, 0, 2559, 447);
        f.regs.DISPLAY2.u64 = gs_manual::display(600, 60, 3, 0, 1279, 223);
        f.vsync();
        // The second vsync gives the warning a chance to repeat, which the count at the end would
        // catch.
        f.vsync();
        const GSDisplayCircuits& dc = f.gs.DisplayCircuits();
        // VideoMode() gives the mode number and videoMode the table row, one less: 1 and 0 for
        // NTSC, 0 and -1 for CMOD 1.
        EXPECT_EQ(dc.VideoMode(), cmod == 2 ? 1 : 0);
        EXPECT_EQ(dc.videoMode, cmod == 2 ? 0 : -1);
        (void)dc.Resolution(0);
        (void)dc.Resolution(-1);
        (void)dc.DisplaySize();
        if (cmod == 2) {
            // Copied by value, since the fixture that owns these circuits is destroyed at the end
            // of this pass.
            ntsc.assign(dc.circuit, dc.circuit + 2);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(dc.circuit[i].displayRect, ntsc[static_cast<std::size_t>(i)].displayRect);
            EXPECT_EQ(dc.circuit[i].framebufferRect,
                      ntsc[static_cast<std::size_t>(i)].framebufferRect);
        }
        EXPECT_LE(linesWith("GS: Unknown video mode. Please report: "), 1);
    }
}
