// An in-between send checked by replay: two frames of a figure whose
// microprogram kicks its bone matrix, the earlier send patched halfway
// toward the later one and replayed from the VU1 state the earlier send
// started from, against the send of the pose halfway between.

#include "veskar2/vu1/kick_capture.h"
#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include "figure_kick_send.h"
#include "vif_streams.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using vxtest::figureSend;

FigureScan scanned(const std::vector<std::uint8_t>& send, const std::uint8_t* micro) {
    FigureScan s = makeFigureScan(send.data(), send.size(), micro);
    for (FigurePart& p : s.parts)
        p.computeCentroid();
    return s;
}

TEST(PatchedSendReplay, TheHalfwayPatchKicksTheHalfwayPose) {
    KickCapture capture;
    QnvuConfig config;
    config.vu1Recompiler = 0;
    config.vu0Recompiler = 0;
    config.sink = KickCapture::collectSink;
    config.sinkContext = &capture;
    std::string error;
    ASSERT_TRUE(qnvuInit(config, &error)) << error;
    capture.dataMemory = qnvuVu1DataMemory();
    capture.microMemory = qnvuVu1MicroMemory();
    capture.timing = 0;
    std::memset(qnvuVu1DataMemory(), 0, kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    Vu1State start;
    capture.saveState(start);

    const std::vector<std::uint8_t> earlier = figureSend(10, 0), later = figureSend(16, 40),
                                    halfway = figureSend(13, 20);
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
    const std::vector<std::int32_t> pairs = matchFigureParts(L.parts, E.parts, 100.0f, 2.0f, match);
    ASSERT_EQ(match.matched, 1u);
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
        ASSERT_EQ(got[i].bytes.size(), 80u);
        ASSERT_EQ(want[i].bytes.size(), 80u);
        EXPECT_EQ(0, std::memcmp(got[i].bytes.data(), want[i].bytes.data(), 16)) << "the tag";
        float g[16], w[16];
        std::memcpy(g, got[i].bytes.data() + 16, 64);
        std::memcpy(w, want[i].bytes.data() + 16, 64);
        for (int j = 0; j < 16; ++j)
            EXPECT_NEAR(g[j], w[j], 1e-4) << "element " << j;
    }
    // The patch is what moved the kicked pose.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_NE(own[1].bytes, got[1].bytes);
    EXPECT_EQ(own[0].bytes, got[0].bytes) << "before the part's matrix arrives";
}

} // namespace
