// An in-between send checked by replay: two frames of a figure whose
// microprogram kicks its bone matrix, the earlier send patched halfway
// toward the later one and replayed from the VU1 state the earlier send
// started from, against the send of the pose halfway between.

#include "veskar2/vu1/kick_capture.h"
#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include "demo_figure_data.h"
#include "figure_kick_send.h"
#include "qnvu_capture.h"
#include "vif_streams.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using vxtest::figureSend;

// Checks a patched send by what it makes the VU1 kick and not by its bytes. The sends of two
// neighbouring frames are scanned for their parts, the parts are matched, and a copy of the
// earlier send is patched halfway toward the later one. The patched send and one built directly
// for the halfway moment are then replayed from the same saved VU1 state, and their packets are
// compared. The unpatched send is replayed as well, to show that the patch made the difference.
// The first test uses a small figure whose kick is its matrix; the second uses the demo's full
// figure and its finished vertices.
FigureScan scanned(const std::vector<std::uint8_t>& send, const std::uint8_t* micro) {
    FigureScan s = makeFigureScan(send.data(), send.size(), micro);
    for (FigurePart& p : s.parts)
        p.computeCentroid();
    return s;
}

// A fatal assertion leaves only the function it is in, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void startCapturing(KickCapture& capture, Vu1State& empty) {
    std::string error;
    ASSERT_TRUE(vu1_test::startCapturing(capture, empty, &error)) << error;
}

TEST(PatchedSendReplay, TheHalfwayPatchKicksTheHalfwayPose) {
    KickCapture capture;
    Vu1State start;
    ASSERT_NO_FATAL_FAILURE(startCapturing(capture, start));

    // The third send is the midpoint of the other two: (10 + 16) / 2 = 13 degrees and (0 + 40) / 2
    // = 20 along x.
    const std::vector<std::uint8_t> earlier = figureSend(10, 0), later = figureSend(16, 40),
                                    halfway = figureSend(13, 20);
    // Every replay starts from the one saved state, so the order of the replays below does not
    // affect the results.
    auto replay = [&](const std::vector<std::uint8_t>& send) {
        // Whatever ran in between is undone by the load.
        std::memset(qnvuVu1DataMemory(), 0x5A, kVu1MemoryBytes);
        EXPECT_TRUE(capture.loadState(start));
        capture.clear();
        EXPECT_TRUE(capture.replaySend(send.data(), static_cast<std::uint32_t>(send.size())));
        return vu1_test::capturedPackets(capture);
    };

    const FigureScan E = scanned(earlier, start.micro.data());
    const FigureScan L = scanned(later, start.micro.data());
    ASSERT_EQ(E.parts.size(), 1u);
    ASSERT_EQ(L.parts.size(), 1u);
    MatchStats match;
    // The later parts come first here, while patchInBetweenSend takes the earlier scan first.
    // Swapping either pair still compiles.
    const std::vector<std::int32_t> pairs = matchFigureParts(L.parts, E.parts, 100.0f, 2.0f, match);
    ASSERT_EQ(match.matched, 1u);
    // The patch works on a copy, because the untouched earlier send is replayed below for
    // comparison.
    std::vector<std::uint8_t> patched = earlier;
    PatchStats stats;
    EXPECT_EQ(patchInBetweenSend(patched, E, L, pairs, 0.5f, stats), 1u);
    EXPECT_EQ(stats.cut, 0);
    EXPECT_EQ(stats.partMatricesWritten, 1u);

    const std::vector<vu1_test::Packet> own = replay(earlier), want = replay(halfway),
                                        got = replay(patched);
    // The camera's MSCAL and the part's: one kick each, in the same order.
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        // 16 bytes of tag and four matrix rows of 16 bytes make 80.
        ASSERT_EQ(got[i].bytes.size(), 80u);
        ASSERT_EQ(want[i].bytes.size(), 80u);
        EXPECT_EQ(0, std::memcmp(got[i].bytes.data(), want[i].bytes.data(), 16)) << "the tag";
        float g[16], w[16];
        std::memcpy(g, got[i].bytes.data() + 16, 64);
        std::memcpy(w, want[i].bytes.data() + 16, 64);
        // The tolerance is tight enough to tell a turned matrix from an averaged one: the mean of
        // cos 10 and cos 16 is about 0.97304, while cos 13 is about 0.97437, a difference of
        // 0.0013.
        for (int j = 0; j < 16; ++j)
            EXPECT_NEAR(g[j], w[j], 1e-4) << "element " << j;
    }
    // The patch is what moved the kicked pose.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_NE(own[1].bytes, got[1].bytes);
    EXPECT_EQ(own[0].bytes, got[0].bytes) << "before the part's matrix arrives";
}

std::vector<std::uint8_t> demoFigureSend(float phase) {
    std::vector<std::uint8_t> bytes = vu1_test::demoFigureSend(phase);
    EXPECT_EQ(bytes.size(), DEMO_FIG_WORDS * 4u);
    return bytes;
}

// Reads a signed word at a byte offset, so that two screen coordinates can be subtracted and
// compared with a tolerance.
std::int32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The demo's 30 fps sends k and k + 1, the earlier patched halfway and
// replayed from the state the live run had before it, against the demo's
// own 60 fps send of the same moment.
TEST(PatchedSendReplay, TheDemoFiguresInBetweenIsItsSixtyFpsFrame) {
    KickCapture capture;
    Vu1State empty;
    ASSERT_NO_FATAL_FAILURE(startCapturing(capture, empty));
    auto replay = [&](const Vu1State& from, const std::vector<std::uint8_t>& send) {
        EXPECT_TRUE(capture.loadState(from));
        capture.clear();
        EXPECT_TRUE(capture.replaySend(send.data(), static_cast<std::uint32_t>(send.size())));
        return vu1_test::capturedPackets(capture);
    };

    // Frame 0 starts from the empty state and has no frame before it. The others cover an early, a
    // middle and a late point of the motion.
    for (int k : {0, 1, 57, 178}) {
        SCOPED_TRACE(k);
        const std::vector<std::uint8_t> earlier = demoFigureSend(float(k)),
                                        later = demoFigureSend(float(k + 1)),
                                        sixty = demoFigureSend(float(k) + 0.5f);
        EXPECT_GE(earlier.size(), 100000u) << "a frame's first send, as scan mode takes it";
        Vu1State before = empty;
        // Only the single frame before k is replayed, on the empty state: for k = 57 that is phase
        // 56, not all the frames up to it.
        if (k > 0) {
            replay(empty, demoFigureSend(float(k - 1)));
            capture.saveState(before);
        }
        const FigureScan E = scanned(earlier, before.micro.data());
        const FigureScan L = scanned(later, before.micro.data());
        ASSERT_EQ(E.parts.size(), DEMO_FIG_PARTS);
        ASSERT_EQ(E.cameraBlocks.size(), 1u);
        ASSERT_EQ(E.objectMatrices.size(), 1u);
        MatchStats match;
        const std::vector<std::int32_t> pairs =
            matchFigureParts(L.parts, E.parts, 100.0f, 2.0f, match);
        EXPECT_EQ(match.matched, DEMO_FIG_PARTS);
        std::vector<std::uint8_t> patched = earlier;
        PatchStats stats;
        EXPECT_GT(patchInBetweenSend(patched, E, L, pairs, 0.5f, stats), 0u);
        EXPECT_EQ(stats.cut, 0);
        EXPECT_EQ(stats.partMatricesWritten, DEMO_FIG_PARTS);
        EXPECT_EQ(stats.cameraBlocksWritten, 1u);

        // All three start from the same state, so the packets differ only through the sends
        // themselves.
        const std::vector<vu1_test::Packet> own = replay(before, earlier),
                                            want = replay(before, sixty),
                                            got = replay(before, patched);
        ASSERT_EQ(want.size(), DEMO_FIG_PARTS) << "one kick a part";
        ASSERT_EQ(got.size(), want.size());
        std::size_t moved = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const std::vector<std::uint8_t>& g = got[i].bytes;
            const std::vector<std::uint8_t>& w = want[i].bytes;
            // After the 16-byte tag each vertex takes 32 bytes, a colour quadword and then a
            // position quadword. Vertex 1 therefore has its colour at 48 and its position at 64.
            ASSERT_EQ(g.size(), 16u + DEMO_FIG_VERTICES * 32u);
            ASSERT_EQ(w.size(), g.size());
            EXPECT_EQ(0, std::memcmp(g.data(), w.data(), 16)) << "the tag";
            int far = 0;
            for (std::size_t v = 0; v < DEMO_FIG_VERTICES; ++v) {
                const std::size_t colour = 16 + v * 32, xyz = colour + 16;
                // Colours must match bit for bit, as must the last 8 bytes of the position
                // quadword. Only x and y may be off, by one unit.
                far += std::memcmp(g.data() + colour, w.data() + colour, 16) != 0;
                // 12.4 fixed point: one unit is 1/16 pixel.
                far += std::abs(word(g, xyz) - word(w, xyz)) > 1;
                far += std::abs(word(g, xyz + 4) - word(w, xyz + 4)) > 1;
                far += std::memcmp(g.data() + xyz + 8, w.data() + xyz + 8, 8) != 0;
            }
            // The mismatches are counted and checked once for each part, so a bad patch gives one
            // failure and not thousands.
            EXPECT_EQ(far, 0);
            // Counts the parts whose unpatched packet differs from the halfway frame. If they were
            // equal, the comparison above would pass without any patch.
            moved += own[i].bytes != w;
        }
        EXPECT_EQ(moved, DEMO_FIG_PARTS) << "every part moves between the frames";
    }
}

} // namespace
