/*
 * Checks how mode names for VX_FIG_INTERP are parsed, and how a scan state groups sends into
 * frames, matches their parts and reports on them. A helper builds sends of an exact byte length
 * around three small figures, because the length decides whether a send closes a frame. The state
 * reads time through a lambda over a local clock, so the tests choose when five seconds have
 * passed. Stderr is captured around the calls, as the messages are part of the expected result.
 */
#include "vu1/figure/fig_interp.h"

#include "figure_scene.h"

#include <gtest/gtest.h>

namespace {

using veskar2::FigInterpScanState;
using veskar2::parseFigInterpMode;

TEST(FigInterpMode, ParsesKnownNamesAndReportsOthers) {
    struct Row {
        const char* value;
        std::uint8_t mode;
        const char* message;
    };
    for (const Row& r :
         {Row{nullptr, 0, ""}, Row{"", 0, ""}, Row{"0", 0, ""}, Row{"scan", 1, ""},
          Row{"replay-shadow", 2, ""},
          Row{"Scan", 0,
              "[figinterp] unknown VX_FIG_INTERP=Scan (known: scan, replay-shadow): off\n"},
          Row{"1", 0, "[figinterp] unknown VX_FIG_INTERP=1 (known: scan, replay-shadow): off\n"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseFigInterpMode(r.value), r.mode) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

// A frame's send padded to `bytes` with a DIRECT packet after the figures.
std::vector<std::uint8_t> send(int k, std::size_t bytes) {
    vxtest::Scene s;
    s.camera = vxtest::cameraBlock(vxtest::identityMat(), vxtest::identityMat());
    for (int i = 0; i < 3; ++i) {
        vxtest::ScenePart p;
        p.firstAddress = 31;
        p.bones = {vxtest::rotationMat(0, 0, 1, k, 400.0 * i, 0, 0)};
        p.vertices = {{0, 0, float(i)}, {1, 0, 0}};
        s.parts.push_back(p);
    }
    vxtest::Vif1Encoder v;
    vxtest::encodeScene(s, v);
    while (v.bytes.size() + 20 < bytes) {
        // The 20 bytes held back leave room for more than the payload, and rounding down to 16
        // keeps the payload in whole quadwords.
        const std::size_t room = (bytes - v.bytes.size() - 20) / 16 * 16;
        // DIRECT counts its quadwords in 16 bits, hence the cap of 65535 * 16 bytes for one
        // packet.
        v.direct(std::vector<std::uint8_t>(std::min<std::size_t>(room, 65535 * 16), 0));
        if (room == 0) {
            break;
        }
    }
    while (v.bytes.size() < bytes) {
        v.nop();
    }
    // VIF codes are four bytes long, so padding to 99999 ends at 100000 and the extra byte is cut
    // off here.
    v.bytes.resize(bytes);
    return v.bytes;
}

TEST(FigInterpScan, BigSendsCloseFramesAndTheFirstCloseMatchesNothing) {
    std::uint64_t clock = 1;
    FigInterpScanState state([&] { return clock; });
    const auto micro = vxtest::sceneMicroMemory();
    const auto big = send(0, 100000);
    const auto small = send(1, 99999);
    testing::internal::CaptureStderr();
    state.scanSend(big.data(), big.size(), micro.data()); // first send: no close
    EXPECT_EQ(state.frames(), 0u);
    // One byte under 100000 keeps the frame open, so frame 1 collects the three parts of this send
    // as well as the three before.
    state.scanSend(small.data(), small.size(), micro.data());
    EXPECT_EQ(state.frames(), 0u);
    state.scanSend(big.data(), big.size(), micro.data());
    EXPECT_EQ(state.frames(), 1u);
    // Frame 1 has no earlier frame to be compared with, so closing it adds neither a timing nor
    // any parts.
    EXPECT_EQ(state.framesTimed(), 0u);
    EXPECT_EQ(state.matchStats().parts, 0u);
    const auto next = send(2, 120000);
    state.scanSend(next.data(), next.size(), micro.data());
    EXPECT_EQ(state.frames(), 2u);
    EXPECT_EQ(state.framesTimed(), 1u);
    // Frame 2 held one send's parts, matched against frame 1's six: each
    // finds its exact copy.
    EXPECT_EQ(state.matchStats().parts, 3u);
    EXPECT_EQ(state.matchStats().matched, 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // shorter than 5 s
    EXPECT_EQ(state.sends(), 4u);
}

TEST(FigInterpScan, StatisticsLineEveryFiveSeconds) {
    std::uint64_t clock = 1000;
    FigInterpScanState state([&] { return clock; });
    const auto micro = vxtest::sceneMicroMemory();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 4; ++k) {
        const auto s = send(k, 100000);
        state.scanSend(s.data(), s.size(), micro.data());
        clock += 1000000000ull;
    }
    // These sends came 0, 1, 2 and 3 seconds after the first one, too early for a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    clock += 1000000000ull;
    testing::internal::CaptureStderr();
    const auto s = send(9, 100000);
    // This send comes exactly 5 s after the first. Sends two to five each close a frame, so
    // frames=4; the first close matches nothing, which leaves 3 timed frames of 3 parts, so
    // parts=9. The clock stands still during a call, so the times are zero.
    state.scanSend(s.data(), s.size(), micro.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[figinterp] frames=4 sends=5 parts=9 matched=100.0% (of parts with "
                        "vertices) no_vertices=0 no_candidate=0 ambiguous=0 claimed_twice=0 "
                        "mirror=0 unknown_codes=0 truncated=0 programs=1 scan_ms_avg=0.00 "
                        "max=0.00 pair_ms_avg=0.00 max=0.00 | matched_n=9 with_vertices=9 "
                        "frames_timed=3 frame_ms_sum=0.000 frame_ms_max=0.000 "
                        "frame_ms_max_5s=0.000\n",
                        0),
              0u)
        << err;
}

} // namespace
