// The picture queue from vertical blank to the window, over a GS thread
// front that captures each accepted picture into its ring.
#include "fake_gs_thread_front.h"

#include "veskar2/gs_engine.h"
#include "veskar2/gs_handover.h"

#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using vxfake::front;

// The switches are read once, at first use: set before any test runs.
[[maybe_unused]] const bool switches = [] {
    ::setenv("PLEXO_PICTURE_QUEUE", "1", 1);
    ::setenv("PLEXO_RUN_AHEAD_MS", "100", 1);
    ::setenv("VX_READBACK_SIZE", "64x32", 1);
    return true;
}();

struct Picture {
    bool shown;
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
};

Picture readback() {
    Picture p{};
    p.shown = veskar2::gsReadbackCallback(0, &p.pixels, &p.width, &p.height);
    return p;
}

// The packet is what makes the blank count as new: with unchanged registers and no packet, it
// would not be passed on to the front.
void newPicture() {
    const uint8_t packet[16] = {};
    veskar2::gsPacketCallback(0, 1, packet, sizeof packet);
    veskar2::gsVsyncCallback(0, 0, 0);
}

// Runs as one sequence because each stage needs the state left by the one before: no ring, a ring
// that delivers, then a ring that is gone. The front is not reset here, so the picture numbers
// below count from a front that has seen no blanks.
TEST(PictureQueueHandover, QueuedPicturesThenTheScaledReadbackWhenTheRingGoes) {
    ASSERT_TRUE(veskar2::pictureQueueEnabled());
    auto memory = std::make_unique<veskar2::PS2Memory>();
    ASSERT_TRUE(memory->initialize(veskar2::PS2Memory::rdramSize));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(veskar2::installGsEngine(memory.get(), true));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();

    newPicture();
    EXPECT_EQ(veskar2::presentTimesRecorded(), 1u);
    // The first readback configures the ring; the GS has not applied it yet.
    Picture p = readback();
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 32);
    EXPECT_EQ(p.pixels, std::vector<uint8_t>(64u * 32u * 4u, 0));
    EXPECT_EQ(front().configurations, std::vector<int32_t>({14}));

    newPicture(); // captured as picture 1
    p = readback();
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(front().pictureReads, std::vector<int64_t>({1}));
    ASSERT_EQ(p.pixels.size(), 64u * 32u * 4u);
    EXPECT_EQ(p.pixels[0], 2) << "the ring's picture 1";
    // Picture 1 would have the byte 2 on a direct read as well, so these counts are what prove it
    // came from the ring.
    EXPECT_EQ(front().ownSizeReads + front().scaledReads, 0);

    // Picture reads now answer -2, and the same readback call has to fall back to a scaled read.
    front().noRing = true;
    newPicture();
    p = readback();
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(front().scaledReads, 1);
    EXPECT_EQ(front().ownSizeReads, 0);
    EXPECT_EQ(p.pixels[0], 3) << "the current frame";
    // The front draws alpha as 0x80, so the 255 is set on the engine's side.
    EXPECT_EQ(p.pixels[3], 255) << "a scaled picture is as opaque as one at its own size";
    newPicture();
    readback();
    // The two are the read of picture 1 and the one refused with -2. The front notes an id before
    // it refuses, so another attempt would show up here.
    EXPECT_EQ(front().pictureReads.size(), 2u) << "the queue stays off";

    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[picq1] ring 14 slots, box 64x32, run-ahead 100 ms, budget 12.0 ms\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[picq1] ring unavailable: picture queue off, showing the current frame\n"),
              std::string::npos);
    veskar2::shutdownGsEngine();
}

} // namespace
