// The GS hand-over over a GS thread front that opens: what reaches it of
// the game's packets and vertical blanks, and the direct readback.
#include "fake_gs_thread_front.h"
#include "temp_folder.h"

#include "veskar2/gs_engine.h"
#include "veskar2/gs_handover.h"
#include "veskar2/timeline.h"
#include "veskar2/wide2d.h"

#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The timeline recorder opens its file at first use: named before any test.
const std::string timelinePath = [] {
    const std::string path =
        (vxtest::folderUntilExit("vx_handover_timeline") / "timeline.bin").string();
    setenv("VX_TIMELINE", path.c_str(), 1);
    return path;
}();
// Registered before the recorder exists, so it runs after the recorder's
// last flush at exit.
const int timelineRemoved = std::atexit([] { std::remove(timelinePath.c_str()); });

std::string timelineBytes() {
    veskar2::timelineFlush();
    std::ifstream in(timelinePath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using vxfake::front;

class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        front() = vxfake::Front{};
        ASSERT_TRUE(memory->initialize(veskar2::PS2Memory::rdramSize));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(veskar2::installGsEngine(memory.get(), true));
        startText = testing::internal::GetCapturedStdout();
    }
    void TearDown() override { veskar2::shutdownGsEngine(); }

    struct Picture {
        bool shown;
        std::vector<uint8_t> pixels;
        int32_t width = 0, height = 0;
    };
    static Picture readback() {
        Picture p{};
        p.shown = veskar2::gsReadbackCallback(0, &p.pixels, &p.width, &p.height);
        return p;
    }

    std::unique_ptr<veskar2::PS2Memory> memory = std::make_unique<veskar2::PS2Memory>();
    std::string startText;
    veskar2::GsHandoverCounters& counters = veskar2::gsHandoverCounters();
};

TEST_F(HandoverTest, InstallingOpensTheFrontAndShutdownClosesIt) {
    EXPECT_TRUE(front().open);
    EXPECT_TRUE(veskar2::gsOrvexChosen());
    EXPECT_NE(startText.find("[gs] renderer: Orvex hardware GS (qngs, Vulkan, upscale 1"),
              std::string::npos)
        << startText;
    veskar2::shutdownGsEngine();
    EXPECT_FALSE(front().open);
}

// The Direct3D values open the Vulkan device and say so once; "vulkan"
// opens it without a word.
TEST(HandoverRenderer, DirectThreeDValuesOpenVulkanWithOneLine) {
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"d3d11", "[gs] renderer d3d11: Direct3D is not available on Linux, using Vulkan\n"},
        {"d3d12", "[gs] renderer d3d12: Direct3D is not available on Linux, using Vulkan\n"},
        {"vulkan", nullptr},
    };
    auto memory = std::make_unique<veskar2::PS2Memory>();
    ASSERT_TRUE(memory->initialize(veskar2::PS2Memory::rdramSize));
    for (const auto& c : cases) {
        front() = vxfake::Front{};
        ::setenv("VX_GS_RENDERER", c.value, 1);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(veskar2::installGsEngine(memory.get(), true)) << c.value;
        const std::string text = testing::internal::GetCapturedStdout();
        veskar2::shutdownGsEngine();
        const std::string note = "Direct3D is not available";
        if (c.line != nullptr) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
            EXPECT_EQ(text.find(note, text.find(note) + 1), std::string::npos) << "once: " << text;
        }
        EXPECT_EQ(c.line == nullptr, text.find(note) == std::string::npos) << text;
        EXPECT_NE(text.find("[gs] renderer: Orvex hardware GS (qngs, Vulkan,"), std::string::npos)
            << text;
    }
    ::unsetenv("VX_GS_RENDERER");
}

TEST_F(HandoverTest, AVerticalBlankGoesOnOnlyWithSomethingNewToShow) {
    const uint64_t presented = counters.presented.load();
    veskar2::gsVsyncCallback(0, 0, 1);
    veskar2::gsVsyncCallback(0, 0, 0); // same registers, no packet
    ASSERT_EQ(front().vsyncs.size(), 1u);
    EXPECT_EQ(front().vsyncs[0].field, 1u);
    EXPECT_TRUE(front().vsyncs[0].registersChanged) << "the first present";

    const uint8_t packet[16] = {};
    veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
    veskar2::gsVsyncCallback(0, 0, 0);
    ASSERT_EQ(front().vsyncs.size(), 2u);
    EXPECT_FALSE(front().vsyncs[1].registersChanged);

    memory->gsPrivRegisters()[veskar2::gsDispfb1] ^= 0x1C0; // a flip to another buffer
    veskar2::gsVsyncCallback(0, 0, 1);
    ASSERT_EQ(front().vsyncs.size(), 3u);
    EXPECT_TRUE(front().vsyncs[2].registersChanged);
    EXPECT_EQ(counters.presented.load(), presented + 3);

    // Too many frames in flight: dropped, counted, and not a present.
    const uint64_t busy = counters.skippedBusy.load();
    front().busy = true;
    veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
    veskar2::gsVsyncCallback(0, 0, 0);
    EXPECT_EQ(counters.skippedBusy.load(), busy + 1);
    EXPECT_EQ(counters.presented.load(), presented + 3);
    front().busy = false;
    veskar2::gsVsyncCallback(0, 0, 0);
    EXPECT_EQ(front().vsyncs.size(), 4u) << "the dropped picture's packets still wait";
    EXPECT_EQ(veskar2::lastPicturesText(), "RRRRRRRR");
}

// A GS thread that keeps up has at most two presents in flight, the last
// one a blank old. One with two in flight, or with the last present still in
// flight two blanks on, is behind: the next picture is dropped as the busy
// front's are, before it is queued, however many the front would still
// take, and goes on once the GS thread has caught up.
TEST_F(HandoverTest, APictureIsDroppedWhileTheGsThreadIsBehind) {
    const uint8_t packet[16] = {};
    const auto frame = [&] {
        veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
        veskar2::gsVsyncCallback(0, 0, 0);
    };
    frame();
    ASSERT_EQ(front().vsyncs.size(), 1u);
    front().inFlight = 1;
    frame();
    EXPECT_EQ(front().vsyncs.size(), 2u) << "the last present one blank old";
    const uint64_t presented = counters.presented.load();
    const uint64_t busy = counters.skippedBusy.load();
    front().inFlight = 2;
    frame();
    front().inFlight = 1;
    frame(); // the last present two blanks old
    frame();
    EXPECT_EQ(front().vsyncs.size(), 2u);
    EXPECT_EQ(counters.skippedBusy.load(), busy + 3);
    EXPECT_EQ(counters.presented.load(), presented);
    EXPECT_EQ(front().gifPaths.size(), 5u) << "the draws go on";
    front().inFlight = 0;
    frame();
    EXPECT_EQ(front().vsyncs.size(), 3u);
    EXPECT_EQ(counters.presented.load(), presented + 1);
}

TEST_F(HandoverTest, OnlyWholeQuadwordsOfPathsOneToThreeGoOn) {
    const uint8_t packet[40] = {};
    const uint64_t path2 = counters.pathQuadwords[2].load();
    veskar2::gsPacketCallback(0, 0, packet, 32);
    veskar2::gsPacketCallback(0, 4, packet, 32);
    veskar2::gsPacketCallback(0, 3, packet, 15);
    EXPECT_TRUE(front().gifPaths.empty());
    veskar2::gsPacketCallback(0, 2, packet, 40);
    EXPECT_EQ(front().gifPaths, std::vector<int>({2}));
    EXPECT_EQ(front().gifQuadwords, std::vector<uint32_t>({2}));
    EXPECT_EQ(counters.pathQuadwords[2].load(), path2 + 2);
}

TEST_F(HandoverTest, WideTwoDReachesTheFrontOnPathsTwoAndThreeOnly) {
    // XYOFFSET at 0, then a REGLIST sprite from x 100 to 200: on a 16:9
    // picture the front gets it from 155 to 230.
    const uint64_t words[] = {1ull | (1ull << 60),
                              0xE,
                              0,
                              0x18, // A+D XYOFFSET_1 = 0
                              1ull | (1ull << 58) | (3ull << 60),
                              0x550,
                              6, // REGLIST PRIM XYZ2 XYZ2, sprite
                              100 * 16 | (10 * 16) << 16,
                              200 * 16 | (50 * 16) << 16,
                              0};
    uint8_t packet[sizeof words];
    std::memcpy(packet, words, sizeof packet);
    veskar2::Wide2d::setEnabled(true);
    veskar2::Wide2d::setAspect(16.0f / 9.0f);
    for (uint8_t path : {1, 2}) {
        veskar2::gsPacketCallback(0, path, packet, sizeof packet);
    }
    veskar2::Wide2d::setEnabled(false);
    veskar2::Wide2d::setAspect(4.0f / 3.0f);
    ASSERT_EQ(front().gifPackets.size(), 2u);
    EXPECT_EQ(std::memcmp(front().gifPackets[0].data(), packet, sizeof packet), 0);
    uint64_t sent[std::size(words)];
    std::memcpy(sent, front().gifPackets[1].data(), sizeof sent);
    EXPECT_EQ(sent[7], words[7] + 880);
    EXPECT_EQ(sent[8], words[8] + 480);
    EXPECT_EQ(std::memcmp(sent, words, 7 * 8), 0);
}

TEST_F(HandoverTest, TheDirectReadbackReadsEachPresentOnce) {
    Picture p = readback();
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 448);
    EXPECT_EQ(p.pixels, std::vector<uint8_t>(640u * 448u * 4u, 0)) << "black before a present";
    EXPECT_EQ(front().ownSizeReads, 0);

    front().width = 8;
    front().height = 4;
    veskar2::gsVsyncCallback(0, 0, 1);
    p = readback();
    ASSERT_TRUE(p.shown);
    ASSERT_EQ(p.width, 8);
    ASSERT_EQ(p.height, 4);
    ASSERT_EQ(p.pixels.size(), 8u * 4u * 4u);
    EXPECT_EQ(p.pixels[0], 1);
    EXPECT_EQ(p.pixels[3], 255) << "a picture at its own size is made opaque";
    readback();
    EXPECT_EQ(front().ownSizeReads, 1) << "no new present, no new read";

    const uint8_t packet[16] = {};
    veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
    veskar2::gsVsyncCallback(0, 0, 0);
    EXPECT_EQ(readback().pixels[0], 2);

    // A failed read keeps the picture the window has.
    front().failReads = true;
    veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
    veskar2::gsVsyncCallback(0, 0, 0);
    p = readback();
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(p.pixels[0], 2);
    EXPECT_EQ(p.width, 8);
    EXPECT_EQ(front().scaledReads, 0) << "no box, no scaling";
}

// A vertical blank's timeline record: PMODE's low byte, the glue's vsync
// count, DISPFB1 and DISPFB2.
TEST_F(HandoverTest, AVerticalBlankIsATimelineRecord) {
    ASSERT_TRUE(veskar2::timelineEnabled());
    uint64_t* registers = memory->gsPrivRegisters();
    registers[veskar2::gsPmode] = 0x1234;
    registers[veskar2::gsDispfb1] = 0x0000000123456789ull;
    registers[veskar2::gsDispfb2] = 0x00000ABCDEF01234ull;
    const size_t before = timelineBytes().size();
    veskar2::gsVsyncCallback(0, 0, 1);
    const std::string bytes = timelineBytes();
    ASSERT_EQ(bytes.size(), before + 32);
    const char* record = bytes.data() + before;
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    uint64_t d = 0;
    std::memcpy(&a, record + 10, 2);
    std::memcpy(&b, record + 12, 4);
    std::memcpy(&c, record + 16, 8);
    std::memcpy(&d, record + 24, 8);
    EXPECT_EQ(record[8], 'V');
    EXPECT_EQ(a, 0x34u);
    EXPECT_EQ(b, static_cast<uint32_t>(counters.vsyncs.load()));
    EXPECT_EQ(c, 0x0000000123456789ull);
    EXPECT_EQ(d, 0x00000ABCDEF01234ull);
}

} // namespace
