// Smooth 60 through its whole chain on the host: the demo figure's 30 fps
// sends go to the VU1 engine as the game makes them, with delay mode, the
// figure helper, the null sink and figure present on, and a recorder in
// place of the GS hand-over. The picture injected at each middle vertical
// blank must be the demo's own 60 fps send of that moment, replayed from the
// state the live run had before it. The chain runs once with the VU1 worker
// drawing the in-betweens and once with engine2, whose pictures must equal
// the worker's bit for bit. Both run in child processes: the options are
// read once a process. How many in-betweens are ready by their blanks is the
// machine's speed; that each one shown is right, and that every frame is
// shown, late or not ready, is not.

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
#include <map>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using fig_chain::demoFigureSend;

constexpr int kSends = 10;

// One picture: the send it is the in-between after, its packet count, then
// each packet's kind, size and bytes.
void writePicture(std::ostream& out, std::int32_t from,
                  const std::vector<vu1_test::Packet>& packets) {
    const std::uint32_t count = static_cast<std::uint32_t>(packets.size());
    out.write(reinterpret_cast<const char*>(&from), sizeof from);
    out.write(reinterpret_cast<const char*>(&count), sizeof count);
    for (const vu1_test::Packet& p : packets) {
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(p.kind),
                                       static_cast<std::uint32_t>(p.bytes.size())};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(p.bytes.data()),
                  static_cast<std::streamsize>(p.bytes.size()));
    }
}

// A child's pictures by the send each is the in-between after; empty when
// the file is cut short.
std::map<std::int32_t, std::string> readPictures(const std::string& file) {
    std::map<std::int32_t, std::string> pictures;
    std::size_t at = 0;
    auto take = [&](void* to, std::size_t n) {
        if (file.size() - at < n)
            return false;
        std::memcpy(to, file.data() + at, n);
        at += n;
        return true;
    };
    while (at < file.size()) {
        const std::size_t start = at;
        std::int32_t from;
        std::uint32_t count;
        if (!take(&from, 4) || !take(&count, 4))
            return {};
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t head[2];
            if (!take(head, sizeof head) || file.size() - at < head[1])
                return {};
            at += head[1];
        }
        pictures[from] = file.substr(start, at - start);
    }
    return pictures;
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
    // Every frame from the second on is decided at its middle blank: its
    // in-between shown, late or not ready; one that was ready and still
    // not shown is a fault whatever the machine.
    const int shown = static_cast<int>(chain.pictures.size());
    EXPECT_EQ(chain.decided, kSends - 1);
    EXPECT_EQ(shown + chain.late + chain.notReady, chain.decided) << chain.missed << chain.events;
    EXPECT_EQ(chain.readyNotShown, 0) << chain.missed << chain.events;
    ASSERT_GT(shown, 0) << "no in-between shown at all\n" << chain.missed << chain.events;
    const char* engine2 = std::getenv("VX_FIG_ENGINE2");
    if (engine2 != nullptr && engine2[0] == '1') {
        EXPECT_NE(report.find("[engine2] on: "), std::string::npos) << report;
        // Engine2 drew every picture shown.
        const std::string drawn = "[engine2] exit: jobs ";
        const std::size_t exit = report.find(drawn);
        ASSERT_NE(exit, std::string::npos) << report;
        const std::size_t at = report.find(", drawn ", exit);
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_GE(std::atoi(report.c_str() + at + 8), shown) << report;
    }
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
        writePicture(out, from, got.packets);
    }
    std::printf("[chain] pictures %zu of %d frames\n", chain.pictures.size(), chain.decided);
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
    std::vector<std::map<std::int32_t, std::string>> pictures;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.drawer);
        const std::string path =
            (folder.path() / ("pictures" + std::to_string(pictures.size()))).string();
        const ChildResult child =
            runChildTest("FigureChainChild.DISABLED_Run",
                         common + run.environment + " VX_CHAIN_OUT='" + path + "'");
        ASSERT_EQ(child.status, 0) << child.output;
        EXPECT_NE(child.output.find("[chain] pictures "), std::string::npos) << child.output;
        pictures.push_back(readPictures(vxtest::readFile(path)));
        EXPECT_FALSE(pictures.back().empty()) << child.output;
    }
    // The frames that two runs both showed: bit for bit the same.
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        for (const auto& [from, picture] : pictures[i]) {
            const auto first = pictures[0].find(from);
            if (first != pictures[0].end()) {
                EXPECT_TRUE(picture == first->second)
                    << "the in-between after send " << from << " when " << runs[i].drawer
                    << " differs from the first run's";
            }
        }
    }
}

} // namespace
