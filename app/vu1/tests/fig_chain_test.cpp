// Smooth 60 through its whole chain on the host: the demo figure's 30 fps
// sends go to the VU1 engine as the game makes them, with delay mode, the
// figure helper, the null sink and figure present on, and a recorder in
// place of the GS hand-over. The picture injected at each middle vertical
// blank must be the demo's own 60 fps send of that moment, replayed from the
// state the live run had before it. The chain runs once with the VU1 worker
// drawing the in-betweens and once with engine2, whose pictures must equal
// the worker's bit for bit. Both run in child processes: the options are
// read once a process.

#include "fig_chain_driver.h"

#include "child_run.h"
#include "file_contents.h"
#include "temp_folder.h"

#include "qnvu/Qnvu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using fig_chain::demoFigureSend;

constexpr int kSends = 10;

void writePackets(std::ostream& out, const std::vector<vu1_test::Packet>& packets) {
    for (const vu1_test::Packet& p : packets) {
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(p.kind),
                                       static_cast<std::uint32_t>(p.bytes.size())};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(p.bytes.data()),
                  static_cast<std::streamsize>(p.bytes.size()));
    }
}

std::int32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The chain itself, in the child. Writes the pictures it saw to
// VX_CHAIN_OUT and checks each against the 60 fps send.
TEST(FigureChainChild, DISABLED_Run) {
    const char* outPath = std::getenv("VX_CHAIN_OUT");
    ASSERT_NE(outPath, nullptr);
    testing::internal::CaptureStderr();
    const fig_chain::Result chain = fig_chain::run({kSends, false});
    const std::string report = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chain.error, "") << report;
    EXPECT_EQ(report.find("[engine2] fallback"), std::string::npos) << report;
    const char* engine2 = std::getenv("VX_FIG_ENGINE2");
    if (engine2 != nullptr && engine2[0] == '1') {
        EXPECT_NE(report.find("[engine2] on: "), std::string::npos) << report;
        EXPECT_NE(report.find(", drawn " + std::to_string(kSends - 1) + ","), std::string::npos)
            << report;
    }
    // Every frame from the second on shows its in-between.
    EXPECT_EQ(chain.pictures.size(), std::size_t(kSends - 1)) << chain.events;
    // The 60 fps sends replayed on qnvu's interpreter from the state the
    // live run had before the earlier send.
    KickCapture capture;
    Vu1State empty;
    std::string error;
    ASSERT_TRUE(vu1_test::startCapturing(capture, empty, &error)) << error;
    auto replay = [&](const Vu1State& from, const std::vector<std::uint8_t>& send) {
        EXPECT_TRUE(capture.loadState(from));
        capture.clear();
        EXPECT_TRUE(capture.replaySend(send.data(), static_cast<std::uint32_t>(send.size())));
        return vu1_test::capturedPackets(capture);
    };
    std::ofstream out(outPath, std::ios::binary);
    for (const auto& [from, got] : chain.pictures) {
        SCOPED_TRACE("the in-between after send " + std::to_string(from));
        ASSERT_GE(from, 0) << "a picture of no send";
        Vu1State before = empty;
        if (from > 0) {
            replay(empty, demoFigureSend(float(from - 1)));
            capture.saveState(before);
        }
        const std::vector<vu1_test::Packet> want =
            replay(before, demoFigureSend(float(from) + 0.5f));
        ASSERT_EQ(got.packets.size(), want.size());
        int far = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::vector<std::uint8_t>& g = got.packets[i].bytes;
            const std::vector<std::uint8_t>& w = want[i].bytes;
            ASSERT_EQ(got.packets[i].kind, want[i].kind);
            ASSERT_EQ(g.size(), 16u + DEMO_FIG_VERTICES * 32u);
            ASSERT_EQ(w.size(), g.size());
            far += std::memcmp(g.data(), w.data(), 16) != 0;
            for (std::size_t v = 0; v < DEMO_FIG_VERTICES; ++v) {
                const std::size_t colour = 16 + v * 32, xyz = colour + 16;
                far += std::memcmp(g.data() + colour, w.data() + colour, 16) != 0;
                // 12.4 fixed point: one unit is 1/16 pixel.
                far += std::abs(word(g, xyz) - word(w, xyz)) > 1;
                far += std::abs(word(g, xyz + 4) - word(w, xyz + 4)) > 1;
                far += std::memcmp(g.data() + xyz + 8, w.data() + xyz + 8, 8) != 0;
            }
        }
        EXPECT_EQ(far, 0) << "words off the 60 fps send's";
        writePackets(out, got.packets);
    }
    std::printf("[chain] pictures %zu\n", chain.pictures.size());
}

TEST(FigureChain, TheInBetweenAtEachMiddleVsyncIsTheSixtyFpsFrameWithEitherDrawer) {
    vxtest::TempFolder folder;
    // What a player's run sets for smooth 60: figure present without a word
    // of the null sink, which it implies.
    const std::string common =
        "-u VX_FIG_EVENTS -u VX_FIG_NULLSINK VX_FIG_INTERP=replay-shadow PLEXO_VU1_THREAD=1 "
        "VX_FIG_SHADOW_EVERY=1 VX_FIG_SHADOW_DELAY=1 VX_FIG_HELPER=1 VX_FIG_PRESENT=1 ";
    const struct {
        const char* drawer;
        const char* environment;
    } runs[] = {
        {"the VU1 worker draws", "VX_FIG_ENGINE2=0"},
        {"the VU1 worker draws, the null sink named", "VX_FIG_ENGINE2=0 VX_FIG_NULLSINK=1"},
        {"engine2 draws", "VX_FIG_ENGINE2=1"},
    };
    std::vector<std::string> pictures;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.drawer);
        const std::string path =
            (folder.path() / ("pictures" + std::to_string(pictures.size()))).string();
        const ChildResult child =
            runChildTest("FigureChainChild.DISABLED_Run",
                         common + run.environment + " VX_CHAIN_OUT='" + path + "'");
        ASSERT_EQ(child.status, 0) << child.output;
        EXPECT_NE(child.output.find("[chain] pictures " + std::to_string(kSends - 1)),
                  std::string::npos)
            << child.output;
        pictures.push_back(vxtest::readFile(path));
        EXPECT_FALSE(pictures.back().empty());
    }
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == pictures[0])
            << "the pictures when " << runs[i].drawer << " differ from the first run's";
    }
}

} // namespace
