/*
 * Tests the host's audio ring without a sound device. Submit queues stereo frames, and fill,
 * called here in place of the device callback, plays them through an interpolating reader whose
 * rate shifts by 5 % to steer the queue towards its target. Playback is silent until the start
 * threshold is queued, and an underrun brings that state back. Further tests cover the ring sizes,
 * the settings text and the size limit of a capture.
 */
#include "runtime/core/host_audio_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using veskar2::AudioRingSizes;
using veskar2::HostAudioOutput;

// Frames whose left sample is their index and right its negation.
std::vector<int16_t> ramp(uint64_t count, int start = 0) {
    std::vector<int16_t> frames(count * 2);
    for (uint64_t i = 0; i < count; ++i) {
        // With the index as the value, an output sample shows which source position it was read
        // from, and the negated right side shows up swapped channels.
        frames[i * 2] = static_cast<int16_t>(start + static_cast<int>(i));
        frames[i * 2 + 1] = static_cast<int16_t>(-(start + static_cast<int>(i)));
    }
    return frames;
}

// Capacity 12000, start threshold 1920, maximum fill 9600 and target 4800 frames; the fill tests
// rest on these numbers.
AudioRingSizes defaults() {
    return veskar2::audioRingSizes(false, 0, 0);
}

TEST(HostAudioSizes, FromTheSettings) {
    struct Case {
        bool noDrop;
        uint64_t extra;
        uint64_t runAhead;
        AudioRingSizes expected;
    };
    // Run-ahead is added to the capacity, the maximum and the target; the extra frames leave the
    // target alone. Without dropping, the maximum equals the capacity of 60000, so the queue can
    // never exceed it. The ring is one frame larger than the capacity in each case.
    const Case cases[] = {
        {false, 0, 0, {12000, 12001, 1920, 9600, 4800}},
        {false, 0, 4800, {16800, 16801, 1920, 14400, 9600}},
        {false, 96000, 0, {108000, 108001, 1920, 105600, 4800}},
        {true, 0, 0, {60000, 60001, 1920, 60000, 4800}},
    };
    for (const Case& c : cases) {
        const AudioRingSizes s = veskar2::audioRingSizes(c.noDrop, c.extra, c.runAhead);
        EXPECT_EQ(s.capacity, c.expected.capacity);
        EXPECT_EQ(s.ringSize, c.expected.ringSize);
        EXPECT_EQ(s.startThreshold, c.expected.startThreshold);
        EXPECT_EQ(s.maximumFill, c.expected.maximumFill);
        EXPECT_EQ(s.targetFill, c.expected.targetFill);
    }
    // Milliseconds times 48, held between 0 and 96000 frames: "5000" is cut to 2000 ms, and "7x"
    // is read as 7, giving 336.
    const std::pair<const char*, uint64_t> ms[] = {{"100", 4800}, {"5000", 96000}, {"-3", 0},
                                                   {"", 0},       {nullptr, 0},    {"2000", 96000},
                                                   {"7x", 336}};
    for (const auto& [text, frames] : ms)
        EXPECT_EQ(veskar2::audioSettingFrames(text), frames) << (text ? text : "(unset)");
    EXPECT_TRUE(veskar2::audioNoDropSetting("1"));
    EXPECT_FALSE(veskar2::audioNoDropSetting("true"));
    EXPECT_FALSE(veskar2::audioNoDropSetting("yes"));
    EXPECT_FALSE(veskar2::audioNoDropSetting(nullptr));
}

// Submit queues nothing on a closed output, so the constructor opens it in the form that needs no
// device.
class HostAudioFill : public testing::Test {
protected:
    HostAudioFill() : output(defaults()) { output.openWithoutDeviceForTest(); }
    std::vector<int16_t> pull(uint64_t frames) {
        // Prefilled with a non-zero value, so silence counts only if fill wrote it.
        std::vector<int16_t> buffer(frames * 2, 0x55);
        output.fill(buffer.data(), frames);
        return buffer;
    }
    static bool silent(const std::vector<int16_t>& buffer, size_t fromFrame = 0) {
        for (size_t i = fromFrame * 2; i < buffer.size(); ++i)
            if (buffer[i] != 0)
                return false;
        return true;
    }
    HostAudioOutput output;
};

// 1919 frames are one short of the threshold, and the single frame added later ends the priming.
TEST_F(HostAudioFill, PrimingPlaysSilenceAndConsumesNothing) {
    const auto frames = ramp(1919);
    output.submit(frames.data(), 1919);
    EXPECT_TRUE(silent(pull(256)));
    EXPECT_EQ(output.queuedFrames(), 1919u);
    EXPECT_TRUE(output.priming());
    const auto one = ramp(1, 1919);
    output.submit(one.data(), 1);
    const auto played = pull(256);
    EXPECT_FALSE(output.priming());
    // 1920 is far below the target: the reader slows down by 5 %.
    EXPECT_EQ(played[0], 0);
    EXPECT_EQ(played[2], 1); // round(0.95)
    EXPECT_EQ(played[3], -1);
}

TEST_F(HostAudioFill, AFullRingRefusesTheNewestFrames) {
    const auto frames = ramp(13000);
    output.submit(frames.data(), 13000);
    // The limit here is the capacity. The lower maximum fill is applied by fill, which has not run
    // yet.
    EXPECT_EQ(output.queuedFrames(), 12000u);
    EXPECT_EQ(output.droppedFrames(), 1000u);
}

TEST_F(HostAudioFill, AboveTheMaximumTheOldestFramesGo) {
    const auto frames = ramp(10000);
    output.submit(frames.data(), 10000);
    // Fill first trims the queue from 10000 to the maximum of 9600, taking the oldest 400.
    const auto played = pull(100);
    EXPECT_EQ(output.droppedFrames(), 400u);
    EXPECT_EQ(played[0], 400) << "the first 400 frames were dropped";
    // The deviation is (9600 - 4800) / 4800 = 1: rate 1.05.
    EXPECT_EQ(played[2], 401);  // 400 + round(1.05)
    EXPECT_EQ(played[40], 421); // 400 + round(21.0)
    // 100 steps of 1.05 reach just below 105 in doubles: 104 frames are
    // consumed and the fraction is carried into the next callback.
    const double consumed = static_cast<double>(9600u - output.queuedFrames());
    EXPECT_NEAR(consumed + output.carriedPosition(), 105.0, 1e-6);
    EXPECT_LT(output.carriedPosition(), 1.0);
}

// 5000 is 200 above the target, about 4 %, which is close enough to leave the rate at exactly 1.
// Samples then come out unchanged and no fraction is carried.
TEST_F(HostAudioFill, NearTheTargetTheRateIsOne) {
    const auto frames = ramp(5000);
    output.submit(frames.data(), 5000);
    const auto played = pull(100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(played[i * 2], i);
    EXPECT_EQ(output.queuedFrames(), 4900u);
    EXPECT_EQ(output.carriedPosition(), 0.0);
    EXPECT_EQ(output.droppedFrames(), 0u);
}

TEST_F(HostAudioFill, AnUnderrunSilencesTheRestAndPrimesAgain) {
    const auto frames = ramp(2000);
    output.submit(frames.data(), 2000);
    // At a rate of 0.95 this asks for about 2375 frames, more than the 2000 queued.
    const auto played = pull(2500);
    EXPECT_EQ(output.underruns(), 1u);
    EXPECT_TRUE(output.priming());
    EXPECT_EQ(output.carriedPosition(), 0.0);
    // Between two frames the last one cannot be interpolated, so it may stay.
    const uint64_t left = output.queuedFrames();
    EXPECT_LE(left, 1u);
    // At 0.95 the 2000 frames give about 2105 output frames.
    size_t firstSilent = 0;
    // Frame 0 of the ramp is itself zero, so the search for silence has to skip it.
    for (size_t i = 0; i < 2500; ++i)
        if (played[i * 2] == 0 && played[i * 2 + 1] == 0 && i > 0) {
            firstSilent = i;
            break;
        }
    EXPECT_GT(firstSilent, 2000u);
    EXPECT_TRUE(silent(played, firstSilent));
    const auto some = ramp(1000, 100);
    output.submit(some.data(), 1000);
    // At most 1001 frames are queued, still below the threshold, so the output stays silent and
    // keeps them.
    EXPECT_TRUE(silent(pull(64)));
    EXPECT_EQ(output.queuedFrames(), left + 1000u);
    output.submit(some.data(), 920);
    // 920 more reach the threshold. A frame left over from before the underrun, value 1999, is
    // played first; otherwise the new ramp starts at 100.
    EXPECT_EQ(pull(64)[0], left ? 1999 : 100);
}

TEST(HostAudioRing, WrapsInTwoPieces) {
    // No target: the rate stays 1, so every frame is played as it came.
    HostAudioOutput output(AudioRingSizes{100, 101, 1, 100, 0});
    output.openWithoutDeviceForTest();
    std::vector<int16_t> buffer(160);
    // The second round starts at slot 80 of 101, so 21 frames fit before the end and 59 continue
    // at the front.
    for (int round = 0; round < 4; ++round) {
        const auto frames = ramp(80, 1000 * round);
        output.submit(frames.data(), 80);
        output.fill(buffer.data(), 80);
        for (int i = 0; i < 80; ++i)
            ASSERT_EQ(buffer[i * 2], 1000 * round + i) << round << " " << i;
        EXPECT_EQ(output.queuedFrames(), 0u);
    }
    // Taking exactly what is queued empties the ring without counting as an underrun.
    EXPECT_EQ(output.underruns(), 0u);
}

TEST(HostAudioCapture, StopsBeforeTheHeaderSizesWrap) {
    // The RIFF size field holds data + 36 bytes in 32 bits.
    const std::pair<uint32_t, uint64_t> cases[] = {
        {0, (0xFFFFFFFFull - 36) / 4}, {0xFFFFFFFFu - 36 - 8, 2}, {0xFFFFFFFFu - 36 - 7, 1},
        {0xFFFFFFFFu - 36 - 3, 0},     {0xFFFFFFFCu, 0},
    };
    // Room is counted in whole frames of 4 bytes: 8 bytes left give 2, 7 give 1 and 3 give 0. A
    // size already past the limit gives 0 rather than a wrapped difference.
    for (const auto& [bytes, room] : cases)
        EXPECT_EQ(veskar2::audioCaptureRoom(bytes), room) << bytes;
}

TEST(HostAudioOutputClosed, WithoutADeviceFramesAreCountedButNotQueued) {
    HostAudioOutput output(defaults());
    const auto frames = ramp(600);
    // Read beforehand because the count does not belong to this output; a submit to a closed
    // output must leave it unchanged.
    const uint64_t before = veskar2::audioSubmittedFrameCount();
    output.submit(frames.data(), 600);
    EXPECT_FALSE(output.streamOpen());
    EXPECT_EQ(output.queuedFrames(), 0u);
    EXPECT_EQ(veskar2::audioSubmittedFrameCount(), before);
    EXPECT_EQ(veskar2::audioUnderrunCount(), 0u);
}

} // namespace
