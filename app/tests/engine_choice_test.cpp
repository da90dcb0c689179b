/*
 * Tests the choice between the toolkit's own GS and SPU2 engines and the Orvex ones. The Orvex GS
 * cannot open here for want of shaders, so its tests cover the configuration, the fallback to the
 * CPU backend, the logging and the hand-over callbacks; the Orvex SPU2 does open and is driven
 * through the IOP's callback record and through IopMemory. Hand-over counters, log counts and
 * pending SPU2 output and flags are shared by the whole process, so tests reset them, compare with
 * earlier values or use a child process.
 */
#include "orvex/GS/GSHost.h"
#include "platform/log.h"
#include "spu2_oracles.h"
#include "veskar2/gs_engine.h"
#include "veskar2/gs_handover.h"
#include "veskar2/spu2_engine.h"

#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace {

// A variable that gsConfigFromEnvironment starts to read has to be added here too, or a value in
// the developer's shell could change the results.
const char* const gsVariables[] = {
    "VX_GS_UPSCALE", "VX_GS_HPO",      "VX_GS_NATIVE",   "VX_GS_ROUND_SPRITE", "VX_GS_TRACE",
    "VX_GS_FILTER",  "VX_GS_ANISO",    "VX_GS_AA",       "VX_GS_SHARPEN",      "VX_GS_HD_TEXTURES",
    "VX_GS_EDGEAA",  "VX_GS_RENDERER", "VX_GS_KEEP_CPU",
};

// Each case starts with none of the variables set.
class GsEnvironment : public testing::Test {
private:
    vxtest::ClearedVariables cleared_{gsVariables};
};

TEST_F(GsEnvironment, StartValuesWithoutVariables) {
    const QngsConfig c = veskar2::gsConfigFromEnvironment();
    EXPECT_EQ(c.renderer, 0);
    EXPECT_EQ(c.upscale, 1);
    EXPECT_EQ(c.textureFiltering, 2);
    EXPECT_EQ(c.anisotropy, 0);
    EXPECT_FALSE(c.fxaa || c.smaa || c.hdTextures || c.edgeAntiAliasing || c.sharpenOnReadback);
    EXPECT_EQ(c.sharpen, 0);
    EXPECT_EQ(c.halfPixelOffset, 0);
    EXPECT_EQ(c.nativeScaling, 0);
    // Unset gives 1, whereas a VX_GS_ROUND_SPRITE that is set but empty gives 0, as the next test
    // shows.
    EXPECT_EQ(c.spriteRounding, 1);
    EXPECT_EQ(c.framesInFlight, 2);
    EXPECT_TRUE(c.resourcesDir.empty());
    EXPECT_TRUE(c.resetPathAtTransferEnd);
    EXPECT_FALSE(c.vsync) << "the shell's GS runs without device sync";
    EXPECT_FALSE(c.vertexShaderExpand);
    EXPECT_FALSE(c.dumpTextures);
    EXPECT_TRUE(c.presentFilter);
    EXPECT_TRUE(c.pcrtcAntiBlur);
}

// Numbers are read from the front of the text and then brought into range: 4x gives 4, 12 is cut
// to the top upscale of 8, and x3 has no leading digits and ends at 1. Anisotropy is different, as
// 3 becomes 0 and not a neighbouring step. Names must match in case, so Vulkan falls back to
// renderer 0.
TEST_F(GsEnvironment, VariablesAndTheirRules) {
    struct Case {
        const char* name;
        const char* value;
        // Packs the fields under test into one int. For anti-aliasing fxaa is the tens digit and
        // smaa the units, so 10 means FXAA alone. For sharpening the strength is multiplied by ten
        // and the readback flag added: 250 is cut to 100 and gives 1001, while 0 gives 1 because
        // setting the variable turns the flag on.
        std::function<int(const QngsConfig&)> field;
        int expected;
    };
    using C = QngsConfig;
    const Case cases[] = {
        {"VX_GS_UPSCALE", "0", [](const C& c) { return c.upscale; }, 1},
        {"VX_GS_UPSCALE", "x3", [](const C& c) { return c.upscale; }, 1},
        {"VX_GS_UPSCALE", "12", [](const C& c) { return c.upscale; }, 8},
        {"VX_GS_UPSCALE", "4x", [](const C& c) { return c.upscale; }, 4},
        {"VX_GS_HPO", "9", [](const C& c) { return c.halfPixelOffset; }, 5},
        {"VX_GS_NATIVE", "-3", [](const C& c) { return c.nativeScaling; }, 0},
        {"VX_GS_ROUND_SPRITE", "2", [](const C& c) { return c.spriteRounding; }, 2},
        {"VX_GS_ROUND_SPRITE", "", [](const C& c) { return c.spriteRounding; }, 0},
        {"VX_GS_FILTER", "nearest", [](const C& c) { return c.textureFiltering; }, 0},
        {"VX_GS_FILTER", "forced", [](const C& c) { return c.textureFiltering; }, 1},
        {"VX_GS_FILTER", "forced_sprites", [](const C& c) { return c.textureFiltering; }, 3},
        {"VX_GS_FILTER", "ps2", [](const C& c) { return c.textureFiltering; }, 2},
        {"VX_GS_ANISO", "3", [](const C& c) { return c.anisotropy; }, 0},
        {"VX_GS_ANISO", "16", [](const C& c) { return c.anisotropy; }, 16},
        {"VX_GS_AA", "fxaa", [](const C& c) { return c.fxaa * 10 + c.smaa; }, 10},
        {"VX_GS_AA", "smaa", [](const C& c) { return c.fxaa * 10 + c.smaa; }, 1},
        {"VX_GS_AA", "FXAA", [](const C& c) { return c.fxaa * 10 + c.smaa; }, 0},
        {"VX_GS_SHARPEN", "250", [](const C& c) { return c.sharpen * 10 + c.sharpenOnReadback; },
         1001},
        {"VX_GS_SHARPEN", "0", [](const C& c) { return c.sharpen * 10 + c.sharpenOnReadback; }, 1},
        {"VX_GS_HD_TEXTURES", "2", [](const C& c) { return int(c.hdTextures); }, 1},
        {"VX_GS_EDGEAA", "0", [](const C& c) { return int(c.edgeAntiAliasing); }, 0},
        {"VX_GS_EDGEAA", "1", [](const C& c) { return int(c.edgeAntiAliasing); }, 1},
        {"VX_GS_RENDERER", "d3d12", [](const C& c) { return c.renderer; }, 1},
        {"VX_GS_RENDERER", "vulkan", [](const C& c) { return c.renderer; }, 2},
        {"VX_GS_RENDERER", "sw", [](const C& c) { return c.renderer; }, 3},
        {"VX_GS_RENDERER", "Vulkan", [](const C& c) { return c.renderer; }, 0},
        {"VX_GS_RENDERER", "d3d11", [](const C& c) { return c.renderer; }, 0},
    };
    for (const Case& c : cases) {
        ::setenv(c.name, c.value, 1);
        EXPECT_EQ(c.field(veskar2::gsConfigFromEnvironment()), c.expected)
            << c.name << "=" << c.value;
        ::unsetenv(c.name);
    }
}

TEST(GsEngine, OpenedRendererAndNames) {
    // 0 and 1 are the Direct3D renderers, which end up as Vulkan (2) on this platform; software
    // (3) is kept.
    EXPECT_EQ(veskar2::gsOpenedRenderer(0), 2) << "no Direct3D here";
    EXPECT_EQ(veskar2::gsOpenedRenderer(1), 2);
    EXPECT_EQ(veskar2::gsOpenedRenderer(2), 2);
    EXPECT_EQ(veskar2::gsOpenedRenderer(3), 3);
    EXPECT_STREQ(veskar2::gsRendererName(0), "D3D11");
    EXPECT_STREQ(veskar2::gsRendererName(1), "D3D12");
    EXPECT_STREQ(veskar2::gsRendererName(2), "Vulkan");
    EXPECT_STREQ(veskar2::gsRendererName(3), "software");
    EXPECT_STREQ(veskar2::gsRendererName(7), "D3D11");
}

TEST(GsEngine, StartLine) {
    QngsConfig config;
    config.renderer = 3;
    config.upscale = 4;
    config.anisotropy = 8;
    config.fxaa = true;
    // With both filters on, the line names smaa alone; fxaa shows up once smaa is cleared below.
    config.smaa = true;
    config.sharpen = 40;
    config.edgeAntiAliasing = true;
    // The second argument picks the last words, exclusive for true and CPU GS kept for false.
    // Filter 2 is the default of QngsConfig.
    EXPECT_EQ(veskar2::gsStartLine(config, true),
              "[gs] renderer: Orvex hardware GS (qngs, software, upscale 4, filter 2, aniso 8, aa "
              "smaa, sharpen 40, edge_aa 1, exclusive)");
    config.smaa = false;
    config.renderer = 2;
    EXPECT_EQ(veskar2::gsStartLine(config, false),
              "[gs] renderer: Orvex hardware GS (qngs, Vulkan, upscale 4, filter 2, aniso 8, aa "
              "fxaa, sharpen 40, edge_aa 1, CPU GS kept)");
}

TEST(GsEngine, CpuBackend) {
    vxtest::StreamGrab out(std::cout);
    EXPECT_TRUE(veskar2::installGsEngine(nullptr, false));
    EXPECT_EQ(out.text(), "[gs] renderer: toolkit CPU backend\n");
    EXPECT_FALSE(veskar2::gsOrvexChosen());
    EXPECT_EQ(veskar2::gsStatsText(), "[gs] CPU backend");
    EXPECT_EQ(veskar2::setGsInternalResolution(4), 0);
    veskar2::shutdownGsEngine();
}

TEST_F(GsEnvironment, OrvexThatCannotOpenKeepsTheCpuBackend) {
    vxtest::TempFolder dir;
    const std::string trace = (dir.path() / "gs.trace").string();
    ::setenv("VX_GS_TRACE", trace.c_str(), 1);
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
    vxtest::StreamGrab out(std::cout);
    vxtest::StreamGrab err(std::cerr);
    // A failed open returns false but leaves the shell on its CPU backend. The checks below make
    // sure that nothing of the attempt remains, neither an open trace nor a packet hook.
    EXPECT_FALSE(veskar2::installGsEngine(&memory, true));
    // The test program has no GS shaders beside it: the front says where it
    // looked, and the shell keeps its CPU GS.
    EXPECT_NE(err.text().find("[gs] Orvex GS could not open (GS shaders not found (expected "),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("/resources/shaders/vulkan/tfx.glsl)."), std::string::npos);
    EXPECT_NE(err.text().find("): keeping the CPU backend\n"), std::string::npos);
    EXPECT_FALSE(qngs_is_open());
    // No renderer variable is the default, d3d11: it opens Vulkan.
    EXPECT_EQ(out.text(), "[gs] trace recording to " + trace +
                              "\n[gs] renderer d3d11: Direct3D is not available on Linux, "
                              "using Vulkan\n");
    EXPECT_FALSE(veskar2::gsOrvexChosen());
    EXPECT_FALSE(veskar2::gsTraceOpen()) << "no trace without the Orvex GS";
    EXPECT_EQ(veskar2::gsStatsText(), "[gs] CPU backend");
    EXPECT_EQ(veskar2::setGsInternalResolution(0), 0);
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr) << "no hand-over installed";
    veskar2::shutdownGsEngine();
}

TEST(GsEngine, PrivilegedRegisterBlock) {
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
    // slots has one entry per register, while block is indexed by byte offset divided by 8. For
    // the registers checked below from gsPmode on, the offset is 16 times the slot: slot 6 goes to
    // 0x0060, which is block[12].
    uint64_t* slots = memory.gsPrivRegisters();
    const uint64_t* block = veskar2::gsPrivilegedBlock();
    veskar2::copyGsPrivilegedRegisters(memory);
    EXPECT_EQ(block[0x0010 / 8], 0x740834504ull) << "SMODE1 left at 0 reads as NTSC";
    EXPECT_EQ(block[0x0060 / 8], 0xC7800601A01802ull)
        << "SYNCV likewise, for the progressive scan SMODE2 0 asks for";
    // An interlaced scan has an odd vertical front porch, a progressive one
    // an even one: with an odd one the display reads a progressive frame as
    // two fields and shows it at twice its height.
    for (const auto& [smode2, syncv] :
         {std::pair{0x1ull, 0xC7800601A01801ull}, std::pair{0x3ull, 0xC7800601A01801ull},
          std::pair{0x2ull, 0xC7800601A01802ull}}) {
        // Bit 0 of SMODE2 is the interlace flag: 1 and 3 have it and get a SYNCV ending in 01, 2
        // lacks it and gets one ending in 02. SYNCV itself is still 0 in the slots, which is why a
        // value is filled in.
        slots[veskar2::gsSmode2] = smode2;
        veskar2::copyGsPrivilegedRegisters(memory);
        EXPECT_EQ(block[0x0060 / 8], syncv) << "SMODE2 " << smode2;
    }

    for (int slot = veskar2::gsPmode; slot <= veskar2::gsBgcolor; ++slot) {
        // Values made from the slot number show which slot landed at which offset. They are not 0,
        // so SMODE1 and SYNCV must now come through as written, with no NTSC value put in.
        slots[slot] = 0x1000 + slot;
    }
    slots[veskar2::gsImr] = 0x7F00;
    slots[veskar2::gsBusdir] = 1;
    slots[veskar2::gsSiglblid] = 0xABCD;
    veskar2::copyGsPrivilegedRegisters(memory);
    const struct {
        uint32_t offset;
        uint64_t value;
    } expected[] = {
        {0x0000, 0x1000}, {0x0010, 0x1001},       {0x0060, 0x1006}, {0x0070, 0x1007},
        {0x0090, 0x1009}, {0x00E0, 0x100E},       {0x1010, 0x7F00}, {0x1040, 1},
        {0x1080, 0xABCD}, {0x1000, memory.csr()},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(block[e.offset / 8], e.value) << std::hex << e.offset;
    }
}

TEST(GsEngine, QngsLogLines) {
    vxtest::StreamGrab err(std::cerr);
    veskar2::printQngsLog(0, "bad");
    veskar2::printQngsLog(1, "odd");
    EXPECT_EQ(err.text(), "[qngs] error: bad\n[qngs] warning: odd\n");
    for (int i = 0; i < 250; ++i) {
        veskar2::printQngsLog(2, "info");
    }
    veskar2::printQngsLog(0, "still");
    const std::string text = err.text();
    std::size_t infos = 0;
    for (std::size_t at = text.find("[qngs] info\n"); at != std::string::npos;
         at = text.find("[qngs] info\n", at + 1)) {
        ++infos;
    }
    EXPECT_EQ(infos, 200u);
    EXPECT_EQ(text.substr(text.size() - 20), "[qngs] error: still\n");
}

// The GS core's failures reach the shell as errors, however many
// information lines came before them. In a fresh process: the shell counts
// its information lines once per run.
TEST_F(GsEnvironment, GsCoreErrorsAfterManyInformationLinesStillShow) {
    // The threadsafe style starts the test program again for the child, so the count of
    // information lines begins afresh, and the lines spent there do not use up the 200 that
    // QngsLogLines expects in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Returns 0 for success or a different number per failed step, which becomes the child's exit
    // code and so tells the steps apart.
    auto run = [] {
        veskar2::PS2Memory memory;
        if (!memory.initialize(veskar2::PS2Memory::rdramSize)) {
            return 1;
        }
        {
            vxtest::StreamGrab out(std::cout);
            vxtest::StreamGrab err(std::cerr);
            if (veskar2::installGsEngine(&memory, true)) {
                return 2; // the log route is installed by the failed open
            }
        }
        vxtest::StreamGrab err(std::cerr);
        // 300 is beyond the limit of 200 lines, so detail 299 must be missing from the text while
        // both errors are in it.
        for (int i = 0; i < 300; ++i) {
            logInfo("GS detail %d", i);
        }
        logError("GS failure after the details");
        qngsReportError("Error", "reported after them");
        const std::string text = err.text();
        veskar2::shutdownGsEngine();
        if (text.find("[qngs] error: GS failure after the details\n") == std::string::npos) {
            return 3;
        }
        if (text.find("[qngs] error: Error: reported after them\n") == std::string::npos) {
            return 4;
        }
        return text.find("GS detail 299") == std::string::npos ? 0 : 5;
    };
    EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
}

TEST(GsHandover, ReadbackIsBlackBeforeTheFirstPresent) {
    veskar2::resetGsHandover();
    // Starts with the wrong size and non-zero bytes to prove that the callback resizes and clears
    // the buffer: 640 x 448 pixels of 4 bytes are 1146880 zeros.
    std::vector<uint8_t> pixels(3, 7);
    int32_t w = 0;
    int32_t h = 0;
    ASSERT_TRUE(veskar2::gsReadbackCallback(0, &pixels, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 448);
    ASSERT_EQ(pixels.size(), 640u * 448u * 4u);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));
    EXPECT_FALSE(veskar2::gsReadbackCallback(0, nullptr, &w, &h));
}

TEST(GsHandover, PacketsOutsideThePathsOrShorterThanAQuadwordAreIgnored) {
    veskar2::GsHandoverCounters& counters = veskar2::gsHandoverCounters();
    // Counters are compared with their earlier values because other tests in the process may have
    // raised them.
    const uint64_t before[4] = {counters.pathPackets[0], counters.pathPackets[1],
                                counters.pathPackets[2], counters.pathPackets[3]};
    const uint8_t packet[40] = {};
    // Paths 0 and 4 lie outside 1 to 3, and 15 bytes are one short of a quadword, so these calls
    // change no packet counter, not even pathPackets[0].
    veskar2::gsPacketCallback(0, 0, packet, 32);
    veskar2::gsPacketCallback(0, 4, packet, 32);
    veskar2::gsPacketCallback(0, 2, packet, 15);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(counters.pathPackets[p], before[p]) << p;
    }
    const uint64_t quadwords = counters.pathQuadwords[3];
    veskar2::gsPacketCallback(0, 3, packet, 40);
    EXPECT_EQ(counters.pathPackets[3], before[3] + 1);
    EXPECT_EQ(counters.pathQuadwords[3], quadwords + 2) << "40 bytes are two whole quadwords";
}

TEST(GsHandover, BusyFrontDropsTheVerticalBlank) {
    veskar2::resetGsHandover();
    veskar2::GsHandoverCounters& counters = veskar2::gsHandoverCounters();
    const uint64_t busy = counters.skippedBusy;
    const uint64_t vsyncs = counters.vsyncs;
    // The vertical blank is counted even though its frame is dropped, so vsyncs and skippedBusy
    // rise together while nothing is presented.
    veskar2::gsVsyncCallback(0, 0, 1);
    EXPECT_EQ(counters.vsyncs, vsyncs + 1);
    EXPECT_EQ(counters.skippedBusy, busy + 1) << "the closed front refuses every frame";
    EXPECT_EQ(veskar2::gsPresentedCount(), 0u);
}

TEST(Spu2Engine, Toolkit) {
    vxtest::StreamGrab out(std::cout);
    EXPECT_TRUE(veskar2::installSpu2Engine(false));
    EXPECT_EQ(out.text(), "[spu2] engine: toolkit\n");
    EXPECT_FALSE(veskar2::spu2OrvexInstalled());
    veskar2::shutdownSpu2Engine();
    EXPECT_EQ(veskar2::spu2StatsText(), "[spu2] toolkit");
}

TEST(Spu2Engine, OrvexInstallsAndDetaches) {
    vxtest::StreamGrab out(std::cout);
    ASSERT_TRUE(veskar2::installSpu2Engine(true));
    EXPECT_EQ(out.text(), "[spu2] engine: Orvex SPU2 (qnspu2)\n");
    EXPECT_TRUE(veskar2::spu2OrvexInstalled());
    EXPECT_TRUE(plexo::iop::spu2EngineActive());
    // A register written through the IOP's record reads back through it.
    const plexo::iop::IopSpu2Callbacks iop = plexo::iop::iopSpu2Callbacks();
    iop.writeRegister(iop.context, 0x1F9001A8, 0x0002, 0);
    EXPECT_EQ(iop.readRegister(iop.context, 0x1F9001A8, 0), 0x0002);
    // 768 cycles make one output frame, so 768 * 300 cycles must show up as frames=300 in the
    // status text.
    iop.advance(iop.context, 768 * 300);
    EXPECT_EQ(veskar2::spu2StatsText().rfind("[spu2] orvex frames=300 irqs=0 dma0=0 dma1=0 "
                                             "voices_on=0/0 peak=",
                                             0),
              0u);
    // A DMA's countdown is the next event; the IOP reset raises the cycle
    // before the engine resets.
    uint16_t word = 0;
    // The last argument is the current cycle. The transfer is due 24 cycles after it, and
    // nextEvent gives that as an absolute cycle count, not as a distance.
    iop.dmaStart(iop.context, 1, &word, 0x100, 1, 1, 768 * 300);
    EXPECT_EQ(iop.nextEvent(iop.context), 768 * 300 + 24u);
    EXPECT_EQ(iop.dmaAddress(iop.context, 1, 0x1F801508, 0), 0x100u);
    iop.writeRegister(iop.context, 0x1F90019E, 0x1234, 768 * 300);
    // The engine was last used at cycle 768 * 300; the reset at 768 * 400 has to move it there
    // first, which the cycle in the statistics confirms.
    iop.reset(iop.context, 768 * 400);
    Qnspu2Stats stats;
    EXPECT_EQ(qnspu2_stats(stats, 0).cycle, 768u * 400);
    EXPECT_EQ(iop.readRegister(iop.context, 0x1F90019E, 768 * 400), 0x800) << "IRQA reset";
    EXPECT_EQ(iop.nextEvent(iop.context), ~uint64_t{0}) << "no DMA runs after the reset";
    // Output and flags pending for the IOP outlive the engine. Left behind, they would break
    // Records, which expects an empty output and flags of exactly 5.
    plexo::iop::iopSpu2PendingOutput().clear();
    plexo::iop::iopSpu2PendingFlags().store(0);
    veskar2::shutdownSpu2Engine();
    EXPECT_FALSE(veskar2::spu2OrvexInstalled());
    EXPECT_FALSE(plexo::iop::spu2EngineActive());
    EXPECT_EQ(plexo::iop::iopSpu2Callbacks().runSlice, 0x6000u);
    EXPECT_EQ(veskar2::spu2StatsText(), "[spu2] toolkit");
}

// The road an IRX takes: sound data DMAed through channel 4 into sound
// memory, a voice keyed on by register writes, the frames collected by the
// IOP memory; with the Orvex engine switched in.
TEST(Spu2Engine, OrvexPlaysAToneThroughTheIopMemory) {
    vxtest::StreamGrab out(std::cout);
    ASSERT_TRUE(veskar2::installSpu2Engine(true));
    plexo::iop::IopMemory memory;
    uint64_t now = 0, base = 0;
    // The memory reads the cycle through these pointers, so raising now is what moves time forward
    // in the loops below.
    memory.setCycleCounters(&now, &base);
    const std::vector<uint8_t> bytes =
        spu2test::blockBytes(spu2test::encodeLoop(spu2test::sineLoop(336, 7, 8000)));
    // The DMA below counts blocks of 16 words, 64 bytes, so a size with a remainder would lose its
    // end. 192 bytes, for example, would be 3 blocks and a count register of 0x00030010.
    ASSERT_EQ(bytes.size() % 64, 0u);
    memory.writeBlock(0x40000, bytes.data(), bytes.size());
    memory.write16(0x1F9001A8, 0x0000); // TSA 0x3000
    memory.write16(0x1F9001AA, 0x3000);
    memory.write32(0x1F8010C0, 0x40000);
    memory.write32(0x1F8010C4, static_cast<uint32_t>(bytes.size() / 64) << 16 | 16);
    // Writing the control register starts the transfer, so address and block count must already be
    // in place. Bit 24, 0x01000000, reads as set until it is done.
    memory.write32(0x1F8010C8, 0x01000201);
    std::vector<int16_t> frames;
    // Bounded at 8 steps of 16 frames, so a transfer that hangs fails the check after the loop and
    // does not run for ever.
    for (int i = 0; i < 8 && (memory.read32(0x1F8010C8) & 0x01000000); ++i) {
        now += 768 * 16;
        memory.syncSpu2Engine(frames);
    }
    EXPECT_EQ(memory.read32(0x1F8010C8) & 0x01000000, 0u) << "the transfer finished";
    std::optional<plexo::iop::IopInterruptEvent> event = memory.takeInterrupt();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->number, 36u);
    const uint32_t voice = 0x1F900400; // core 1, voice 0
    memory.write16(voice + 0x1C2, 0x3000);
    memory.write16(voice + 0x0, 0x3FFF);
    memory.write16(voice + 0x2, 0x3FFF);
    memory.write16(voice + 0x4, 0x1000);
    memory.write16(voice + 0x6, 0x000F);
    memory.write16(0x1F900788, 0x3FFF);
    memory.write16(0x1F90078A, 0x3FFF);
    // Key-on comes last, with bit 0 for voice 0, after address, volumes, pitch and envelope are
    // set.
    memory.write16(voice + 0x1A0, 1);
    // Drops the frames collected during the transfer, so the level is measured over the tone
    // alone: 100 steps of 480 frames, two samples per frame, make 96000.
    frames.clear();
    for (int i = 0; i < 100; ++i) {
        now += 768 * 480;
        memory.syncSpu2Engine(frames);
    }
    EXPECT_EQ(frames.size(), 2u * 48000);
    // A sine with a peak of 8000 has an RMS of 8000 / sqrt(2), about 5657; the 300 allows for
    // small deviations on the way.
    EXPECT_NEAR(spu2test::rms(frames), 8000 / std::sqrt(2.0), 300);
    EXPECT_EQ(veskar2::spu2StatsText().rfind("[spu2] orvex frames=", 0), 0u);
    EXPECT_NE(veskar2::spu2StatsText().find(" dma0=1 dma1=0 voices_on=0/1 "), std::string::npos)
        << veskar2::spu2StatsText();
    plexo::iop::iopSpu2PendingFlags().store(0);
    veskar2::shutdownSpu2Engine();
}

TEST(Spu2Engine, StatsLine) {
    Qnspu2Stats stats;
    stats.framesDelivered = 48000;
    stats.interrupts = 3;
    stats.dmaCompletions0 = 10;
    stats.dmaCompletions1 = 11;
    stats.voicesOn0 = 4;
    stats.voicesOn1 = 5;
    stats.peakLeft = 32767;
    stats.peakRight = 12;
    EXPECT_EQ(veskar2::spu2StatsLine(stats),
              "[spu2] orvex frames=48000 irqs=3 dma0=10 dma1=11 voices_on=4/5 peak=32767/12");
}

TEST(Spu2Engine, Records) {
    const Spu2HostCallbacks host = veskar2::spu2HostCallbacks();
    EXPECT_EQ(host.context, nullptr);
    EXPECT_EQ(host.blockFrames, 1024u);
    EXPECT_EQ(host.dcFilter, 1);
    EXPECT_NE(host.onInterrupt, nullptr);
    EXPECT_NE(host.onDmaDone, nullptr);
    EXPECT_NE(host.onOutput, nullptr);
    EXPECT_NE(host.onLog, nullptr);
    host.onOutput(nullptr, nullptr, 16); // a null buffer is ignored
    EXPECT_TRUE(plexo::iop::iopSpu2PendingOutput().empty());
    host.onDmaDone(nullptr, 1);
    host.onInterrupt(nullptr);
    // Both calls leave their mark in one shared word, which then reads 5; exchange(0) also clears
    // it for later tests.
    EXPECT_EQ(plexo::iop::iopSpu2PendingFlags().exchange(0), 5u);
    const plexo::iop::IopSpu2Callbacks iop = veskar2::orvexIopSpu2Callbacks();
    EXPECT_EQ(iop.runSlice, 0x6000u);
    EXPECT_NE(iop.readRegister, nullptr);
    EXPECT_NE(iop.dmaAddress, nullptr);
    EXPECT_NE(iop.reset, nullptr);
    // ~0 is the largest cycle count, so a caller looking for the earliest event passes it over.
    EXPECT_EQ(iop.nextEvent(nullptr), ~uint64_t{0}) << "no event while the engine is not open";
}

TEST(Spu2Engine, LogLines) {
    vxtest::StreamGrab err(std::cerr);
    // The numbering differs from printQngsLog: here 0 prints nothing and 2 is the error, while for
    // the GS 0 is the error and 2 information. 1 and the unlisted 5 both print as warnings.
    veskar2::printQnspu2Log(0, "dropped");
    veskar2::printQnspu2Log(2, "broken");
    veskar2::printQnspu2Log(1, "odd");
    veskar2::printQnspu2Log(5, "other");
    EXPECT_EQ(err.text(),
              "[qnspu2] error: broken\n[qnspu2] warning: odd\n[qnspu2] warning: other\n");
}

} // namespace
