// MPEG-2 decoding through FFmpeg against ffmpeg's own decode, the frame-rate
// arithmetic and the pacing rule.

#include "ipu_recorder.h"
#include "movie_streams.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/movie/ipu_core.h"
#include "runtime/movie/mpeg.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace veskar2;
using namespace movie_test;

namespace {

constexpr uint32_t handle = 0x100000;

// The fixture holds the movie state's lock for the whole test, so tests may call the unlocked
// functions directly. The mutex is not recursive: a call that takes lockMovieState itself would
// hang here.
class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        lock = lockMovieState();
        clearMpegState();
        rdram.assign(0x2000000, 0);
    }
    void TearDown() override {
        // Cleared while the lock is still held, so that no other thread sees this test's pictures.
        clearMpegState();
        lock.unlock();
    }
    // Looked up at each call; tests that clear the state in a loop take the reference again
    // afterwards instead of keeping the old one.
    MpegHandleState& state() { return movieState().handle(handle); }

    // The whole program stream through the demultiplexer, then the producer
    // end; every picture ends up queued.
    void demuxAll(const std::vector<uint8_t>& bytes) {
        // The stream must fit between 0x100000 and the end of the 32 MiB, which leaves it 31 MiB.
        std::memcpy(rdram.data() + 0x100000, bytes.data(), bytes.size());
        std::vector<MpegStreamCallbackEvent> events;
        uint64_t counter = 0;
        appendMpegStreamBytes(handle, state(), rdram.data(), 0x100000,
                              static_cast<uint32_t>(bytes.size()), events, true, counter);
        std::vector<uint32_t> listed;
        bool processed = false;
        // A decoder holds its last picture back for reordering until it learns that no more input
        // comes; the end mark releases it, so the queue can match ffprobe's count.
        markMpegProducerEnd(listed, processed);
    }

    std::unique_lock<std::mutex> lock;
    std::vector<uint8_t> rdram;
};

// Both sides must hold n bytes. Alpha is compared like the colours, as both are RGBA.
int largestDifference(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
    int largest = 0;
    for (size_t i = 0; i < n; ++i)
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

TEST_F(Decode, PicturesAreFfmpegsDecode) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    struct Stream {
        const char* name;
        fs::path path;
        uint64_t duration;
    };
    const std::vector<Stream> streams = {
        {"29.97", movie("m.vob"), 2 * mpegOneVblank},
        {"25 in the mpeg-1 system layer", movie("m1.mpg", "25", "-c:v mpeg2video -c:a mp2 -f mpeg"),
         mpegFrameDuration(3, 0, 0)},
        {"23.976", movie("m24.vob", "24000/1001"), mpegFrameDuration(1, 0, 0)},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        clearMpegState();
        const int frames = probedFrameCount(stream.path);
        // A failed probe gives 0 through atoi; this keeps it from passing as a movie without
        // pictures.
        ASSERT_GT(frames, 10);
        const std::vector<uint8_t> reference = referencePictures(stream.path);
        demuxAll(readBytes(stream.path));
        MpegHandleState& s = state();
        ASSERT_EQ(s.pictures.size(), size_t(frames));
        EXPECT_EQ(s.frameDuration, stream.duration);
        const size_t pictureBytes = 640 * 448 * 4;
        // Guards the indexing below: picture i is read at i * 1,146,880 in the reference.
        ASSERT_EQ(reference.size(), pictureBytes * frames);
        int largest = 0;
        // Starts below 0 so that a first time stamp of 0 still counts as rising.
        int64_t previousPts = -1;
        for (int i = 0; i < frames; ++i) {
            const MpegFrame& f = s.pictures[i];
            ASSERT_EQ(f.width, 640);
            ASSERT_EQ(f.height, 448);
            largest = std::max(
                largest, largestDifference(f.pixels, &reference[i * pictureBytes], pictureBytes));
            // A picture that starts after another in the same packet has no
            // time stamp of its own.
            if (f.pts >= 0) {
                // Stamps must rise strictly in queue order, which is display order. A picture
                // without one is passed over and leaves the last stamp in force.
                EXPECT_GT(f.pts, previousPts) << "picture " << i;
                previousPts = f.pts;
            }
        }
        // One step of difference per channel is allowed, for rounding in the colour conversion.
        EXPECT_LE(largest, 1);
    }
}

TEST_F(Decode, SequenceEndSplitOverTwoFeedsIsFound) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    // The elementary stream as ffmpeg copied it has no end code of its own, so the one appended
    // below is the first the feed meets.
    std::vector<uint8_t> video = extract(movie("m.vob"), "0:v", "mpeg2video");
    const int frames = probedFrameCount(movie("m.vob"));
    appendCode(video, 0xB7);
    // The feeds end after "00 00" of the end code.
    const size_t cut = video.size() - 2;
    MpegHandleState& s = state();
    // The first feed stops inside the start code prefix, so nothing may be reported yet. The
    // second brings just 01 B7, which is an end code only together with the two zero bytes
    // remembered from before.
    feedMpegVideo(s, video.data(), cut, -1, -1);
    EXPECT_FALSE(s.sequenceEndSeen);
    EXPECT_FALSE(s.lastPicturePending);
    feedMpegVideo(s, video.data() + cut, 2, -1, -1);
    EXPECT_TRUE(s.sequenceEndSeen);
    EXPECT_TRUE(s.lastPicturePending);
    // No flush is called: the end code alone brings out the picture the decoder was holding.
    EXPECT_EQ(s.pictures.size(), size_t(frames));
}

TEST_F(Decode, GarbageBeforeTheFirstSequenceHeaderWaits) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::vector<uint8_t> video = extract(movie("m.vob"), "0:v", "mpeg2video");
    const int frames = probedFrameCount(movie("m.vob"));
    // Start codes that look like headers but are not usable: zero sizes and
    // a bad frame-rate code, then a picture start code and noise.
    std::vector<uint8_t> garbage = {0,    0,    1,    0xB3, 0,    0, 0, 0x14, 0,    0,    1,
                                    0xB3, 0x28, 0x01, 0xC0, 0x1F, 0, 0, 1,    0x00, 0x12, 0x34};
    // Neighbouring bytes differ by 7 modulo 256, so two zeros never stand together and the noise
    // holds no start code by chance.
    for (int i = 0; i < 3000; ++i)
        garbage.push_back(uint8_t(i * 7 + 1));
    MpegHandleState& s = state();
    feedMpegVideo(s, garbage.data(), garbage.size(), -1, -1);
    // Without a usable sequence header no decoder is opened; the feed stays in resync instead of
    // failing.
    EXPECT_TRUE(s.resync);
    EXPECT_FALSE(s.decoder);
    feedMpegVideo(s, video.data(), video.size(), -1, -1);
    EXPECT_FALSE(s.resync);
    EXPECT_TRUE(s.resyncBuffer.empty());
    ASSERT_TRUE(s.decoder);
    // This stream has no end code, so the last picture must be flushed out before counting.
    s.decoder->flush(s.pictures);
    EXPECT_EQ(s.pictures.size(), size_t(frames));
}

// A sequence header may ask for up to 16383 x 16383; a picture above 8 Mi
// pixels is refused (the codec drops it, and a frame that still got past
// would fail the feed), no picture of it is queued, and the stream decodes
// again from the next sequence header of a usable size.
TEST_F(Decode, AFrameAboveTheLargestPictureIsRefused) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    struct Case {
        const char* size;
        size_t pictures;
    };
    const std::vector<uint8_t> normal = extract(movie("m.vob"), "0:v", "mpeg2video");
    const size_t normalFrames = size_t(probedFrameCount(movie("m.vob")));
    // The limit is 8,388,608 pixels: 4000 x 2304 is 9,216,000 and gives no picture, 3840 x 2160 is
    // 8,294,400 and gives one.
    for (const Case& c : {Case{"4000x2304", 0}, Case{"3840x2160", 1}}) {
        SCOPED_TRACE(c.size);
        clearMpegState();
        const fs::path path = folder() / (std::string("big_") + c.size + ".m2v");
        if (!fs::exists(path))
            run(std::string("-f lavfi -i color=c=blue:size=") + c.size +
                ":rate=25 -frames:v 1 -threads 1 -c:v mpeg2video -f mpeg2video " + q(path));
        std::vector<uint8_t> video = readBytes(path);
        ASSERT_GT(video.size(), 1000u);
        // Keeps messages about the refused picture out of the test's output. The capture has to be
        // ended before the next round starts another.
        testing::internal::CaptureStderr();
        std::vector<uint8_t> ended = video;
        // The end code makes the single picture come out without a flush, so an empty queue means
        // refused and not merely held back.
        appendCode(ended, 0xB7);
        feedMpegVideo(state(), ended.data(), ended.size(), -1, -1);
        ASSERT_EQ(state().pictures.size(), c.pictures);
        if (c.pictures == 1) {
            EXPECT_EQ(state().pictures.front().pixels.size(), size_t(3840) * 2160 * 4);
        }
        // What follows in the same stream still decodes.
        clearMpegState();
        // Here the large picture goes in without an end code, so the normal stream follows
        // directly, as a change of size within one stream.
        feedMpegVideo(state(), video.data(), video.size(), -1, -1);
        feedMpegVideo(state(), normal.data(), normal.size(), -1, -1);
        state().decoder->flush(state().pictures);
        testing::internal::GetCapturedStderr();
        // Counts by width, because in the accepted case the 3840-wide picture is in the queue as
        // well.
        size_t small = 0;
        for (const MpegFrame& f : state().pictures)
            small += f.width == 640;
        EXPECT_EQ(small, normalFrames);
    }
}

TEST(FrameDuration, EachCodeAndExtension) {
    struct Case {
        // n and d scale the rate by (n + 1) / (d + 1): 1, 0 doubles it and halves the duration, 0,
        // 1 does the reverse.
        uint8_t code, n, d;
        uint64_t expected;
    };
    const uint64_t one = mpegOneVblank;
    // Durations are in vblanks of 60000/1001 a second, so 25 pictures a second last 60000 / 25025,
    // about 2.398 vblanks, rounded to nearest by adding half the divisor. Codes 0 and 9 name no
    // rate and give 0.
    const std::vector<Case> cases = {
        {0, 0, 0, 0},
        {9, 0, 0, 0},
        {1, 0, 0, 2 * one + one / 2},                   // 23.976: 2.5 vblanks
        {4, 0, 0, 2 * one},                             // 29.97: exactly 2
        {7, 0, 0, one},                                 // 59.94: exactly 1
        {8, 0, 0, one},                                 // 60 is raised to 1.0
        {3, 0, 0, (60000 * (one) + 25025 / 2) / 25025}, // 25
        {4, 1, 0, one},                                 // 29.97 x 2
        {4, 0, 1, 4 * one},                             // 29.97 / 2
    };
    for (const Case& c : cases)
        EXPECT_EQ(mpegFrameDuration(c.code, c.n, c.d), c.expected)
            << int(c.code) << " " << int(c.n) << " " << int(c.d);
}

// How many whole vblanks each picture stays when the game fetches once per
// vblank.
std::vector<int> vblanksPerPicture(uint64_t duration, const std::vector<int>& repeats,
                                   int64_t quarterTicks) {
    MpegHandleState s;
    s.frameDuration = duration;
    // Time is kept in quarters of a 90 kHz tick because a 23.976 picture lasts 3753.75 ticks, or
    // 15015 quarters. The first stamp is exactly 1000; later ones are rounded down, so the
    // rounding does not push a picture past its vblank.
    int64_t quarters = 4000;
    for (int repeat : repeats) {
        MpegFrame f;
        f.repeat = repeat;
        f.pts = quarterTicks < 0 ? -1 : quarters / 4;
        // A repeat adds half a frame: with 12012 and repeat 1 the step is 18018 quarters, three
        // vblanks instead of two.
        quarters += quarterTicks * (repeat + 2) / 2;
        s.pictures.push_back(f);
    }
    std::vector<int> served;
    int last = -1;
    // The bound of 400 ends the loop even if a picture never comes due.
    for (int vblank = 0; vblank < 400 && !s.pictures.empty(); ++vblank) {
        // Times carry whole vblanks in the upper 32 bits and the fraction below.
        const MpegPaceDecision d = mpegPaceFront(s, uint64_t(vblank) << 32);
        if (!d.due)
            continue;
        mpegServeFront(s, d);
        // The first picture has no predecessor to measure from, so the result is one entry shorter
        // than the queue.
        if (last >= 0)
            served.push_back(vblank - last);
        last = vblank;
    }
    return served;
}

TEST(Pacing, PicturesStayTheirSpan) {
    struct Case {
        const char* name;
        uint64_t duration;
        std::vector<int> repeats;
        int64_t quarterTicks; // quarter ticks per frame, -1 for no PTS
        std::vector<int> expected;
    };
    // For 23.976 the pictures fall due at 0, 2.5, 5, 7.5 and 10; fetched on whole vblanks they go
    // out at 0, 3, 5, 8 and 10, which gives 3, 2, 3, 2. Without stamps the repeat still counts:
    // the second picture stays 3.
    const std::vector<Case> cases = {
        {"29.97", mpegFrameDuration(4, 0, 0), {0, 0, 0, 0}, 12012, {2, 2, 2}},
        {"29.97 repeat 1", mpegFrameDuration(4, 0, 0), {1, 0, 0}, 12012, {3, 2}},
        {"60", mpegFrameDuration(8, 0, 0), {0, 0, 0, 0}, 6006, {1, 1, 1}},
        {"23.976 alternates", mpegFrameDuration(1, 0, 0), {0, 0, 0, 0, 0}, 15015, {3, 2, 3, 2}},
        {"no PTS, one span after the other", mpegFrameDuration(4, 0, 0), {0, 1, 0}, -1, {2, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vblanksPerPicture(c.duration, c.repeats, c.quarterTicks), c.expected) << c.name;
}

TEST(Pacing, PtsWrapAndEarlierPictures) {
    // Stamps have 33 bits, so differences are taken modulo this.
    const uint64_t top = uint64_t{1} << 33;
    struct Case {
        const char* name;
        int64_t first, second;
        uint64_t base;
        uint64_t due;
    };
    // 3003 ticks are two vblanks. From top - 1500 to 1503 is +3003, so base 10 gives 12; from 6006
    // to 3003 is -3003 and gives 8. From 30030 to 0 is 20 vblanks back, which from base 2 would be
    // negative and is held at 0.
    const std::vector<Case> cases = {
        {"past the wrap is a small step", int64_t(top - 1500), 1503, 10ull << 32, 12ull << 32},
        {"earlier is before the base", 6006, 3003, 10ull << 32, 8ull << 32},
        {"never below 0", 30030, 0, 2ull << 32, 0},
    };
    for (const Case& c : cases) {
        MpegHandleState s;
        // Set by hand, as if a picture with the first stamp had already been served at the base
        // time.
        s.firstPts = c.first;
        s.ptsBase = c.base;
        MpegFrame f;
        f.pts = c.second;
        s.pictures.push_back(f);
        const MpegPaceDecision d = mpegPaceFront(s, 0);
        // Asked at time 0, a picture is due at once only if its due time is 0.
        if (c.due == 0) {
            EXPECT_TRUE(d.due) << c.name;
            EXPECT_EQ(d.dueTime, 0u) << c.name;
        } else {
            EXPECT_FALSE(d.due) << c.name;
            EXPECT_EQ(d.dueTime, c.due) << c.name;
        }
    }
}

TEST(Pacing, ALatePictureShiftsTheTimeline) {
    MpegHandleState s;
    s.frameDuration = 2 * mpegOneVblank;
    // Two vblanks apart, so on an undisturbed timeline they are due at 0, 2, 4 and 6.
    for (int64_t pts : {0, 3003, 6006, 9009}) {
        MpegFrame f;
        f.pts = pts;
        s.pictures.push_back(f);
    }
    // Takes the picture off the queue only when it is due; the decision is returned either way for
    // the checks.
    auto fetch = [&](uint64_t vblank) {
        const MpegPaceDecision d = mpegPaceFront(s, vblank << 32);
        if (d.due)
            mpegServeFront(s, d);
        return d;
    };
    EXPECT_TRUE(fetch(0).due);
    // Due at 2, fetched at 7: late by more than a span, served at once.
    const MpegPaceDecision late = fetch(7);
    EXPECT_TRUE(late.due);
    EXPECT_EQ(late.dueTime, 7ull << 32);
    // The base moves by the lateness, 7 - 2 = 5, so the remaining pictures move from 4 and 6 to 9
    // and 11.
    EXPECT_EQ(s.ptsBase, 5ull << 32);
    // The rest follow two vblanks apart from there.
    EXPECT_FALSE(fetch(8).due);
    EXPECT_TRUE(fetch(9).due);
    EXPECT_FALSE(fetch(10).due);
    EXPECT_TRUE(fetch(11).due);
    // The last picture was due at 11 and stays two vblanks.
    EXPECT_EQ(s.endDue, 13ull << 32);
}

} // namespace

namespace {

// Calls a handler as the guest would, with arguments in a0 to a2, but with no runtime. v0 is read
// as signed; a handler that leaves it alone gives back what the previous call left in ctx.
int64_t callHandler(void (*fn)(uint8_t*, R5900Context*, PS2Runtime*), uint8_t* rdram,
                    R5900Context& ctx, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
    ctx.gpr[PS2_A0].u64[0] = a0;
    ctx.gpr[PS2_A1].u64[0] = a1;
    ctx.gpr[PS2_A2].u64[0] = a2;
    fn(rdram, &ctx, nullptr);
    return ctx.gpr[PS2_V0].s64[0];
}

// The picture's last 64-byte line starts 32 bytes before the end of RDRAM:
// it is written byte by byte by the address rule, its second half at RDRAM's
// start, and nothing past the block.
TEST(PictureLayout, ALineAtTheEndOfRdramWrapsByTheAddressRule) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const fs::path path = movie("m.vob");
    const std::vector<uint8_t> reference = referencePictures(path);
    std::vector<uint8_t> bytes = readBytes(path);
    appendCode(bytes, 0xB9);
    std::vector<uint8_t> rdram(0x2000000);
    std::memcpy(rdram.data() + 0x200000, bytes.data(), bytes.size());
    R5900Context ctx{};
    // This test is outside the Decode fixture, so it resets the shared movie state itself, here
    // and at its end.
    mpegResetState();
    ASSERT_EQ(callHandler(ps2_stubs::sceMpegCreate, rdram.data(), ctx, 0x100000, 0x101000, 0x4000),
              0x101000 + 280);
    ASSERT_EQ(callHandler(ps2_stubs::sceMpegDemuxPss, rdram.data(), ctx, 0x100000, 0x200000,
                          static_cast<uint32_t>(bytes.size())),
              int64_t(bytes.size()));
    const uint32_t layoutBytes = 40 * 448 * 64;
    // 40 strips of 448 lines of 64 bytes would just fit if they started at the end minus
    // layoutBytes. Starting 32 bytes later leaves half of the last line beyond the end.
    const uint32_t buffer = 0x2000000 - layoutBytes + 32;
    ASSERT_EQ(callHandler(ps2_stubs::sceMpegGetPicture, rdram.data(), ctx, 0x100000, buffer, 0), 0);
    // The last line: strip 39, row 447, columns 624-639.
    const uint8_t* row = reference.data() + (size_t(447) * 640 + 624) * 4;
    // Pixels 0 to 7 lie in the last 32 bytes of RDRAM, pixels 8 to 15 in its first 32.
    for (int x = 0; x < 16; ++x) {
        const uint8_t* got =
            x < 8 ? rdram.data() + 0x2000000 - 32 + 4 * x : rdram.data() + 4 * (x - 8);
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(int(got[c]) - int(row[4 * x + c])), 1) << x;
        // The IPU's opaque alpha is 0x80, unlike ffmpeg's, so it is checked apart from the
        // colours.
        EXPECT_EQ(got[3], 0x80) << x;
    }
    mpegResetState();
}

} // namespace

namespace {

// Without the game's routine the sequence runs at once; without a runtime
// nothing happens and v0 stays.
TEST(IpuInit, WritesTheInitialStateThroughGuestMemory) {
    R5900Context ctx{};
    // A marker: it must survive the call without a runtime, and turn to 0 where a handler really
    // returns 0.
    ctx.gpr[PS2_V0].u64[0] = 0x1234;
    ps2_stubs::sceIpuInit(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x1234u);

    auto runtime = std::make_unique<PS2Runtime>();
    std::vector<IpuEvent> events;
    // Guest memory is set up by the call itself.
    ps2_stubs::sceIpuInit(nullptr, &ctx, runtime.get());
    ASSERT_NE(runtime->memory().rdram(), nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0);
    // Installed after the call that sets up memory, so that the list holds the writes of the next
    // call alone.
    runtime->memory().setIpu(std::make_unique<RecorderIpu>(events));
    fillIpuTables(runtime->memory().rdram());
    // v0 is already 0 from the first call; the marker makes the second result visible.
    ctx.gpr[PS2_V0].u64[0] = 0x1234;
    ps2_stubs::sceIpuInit(runtime->memory().rdram(), &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0);
    EXPECT_TRUE(sameEvents(events, expectedIpuInit(runtime->memory().rdram())))
        << events.size() << " events";
    for (auto* fn :
         {ps2_stubs::sceIpuRestartDMA, ps2_stubs::sceIpuStopDMA, ps2_stubs::sceIpuSync}) {
        ctx.gpr[PS2_V0].u64[0] = 0x1234;
        fn(runtime->memory().rdram(), &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    }
}

} // namespace

namespace {

// With the IPU core: the intra matrix from the first four quadwords, the
// non-intra matrix from four copies of the fifth, and the input empty at bit
// position 0 afterwards.
TEST(IpuInit, LeavesTheCoreWithTheGamesMatrices) {
    // The factory has to be in place while the runtime is built, and is taken away again so that
    // later runtimes do not get this core.
    setIpuFactory(&makeIpuCore);
    auto runtime = std::make_unique<PS2Runtime>();
    setIpuFactory(nullptr);
    R5900Context ctx{};
    ps2_stubs::sceIpuInit(nullptr, &ctx, runtime.get());
    uint8_t* rdram = runtime->memory().rdram();
    ASSERT_NE(rdram, nullptr);
    fillIpuTables(rdram);
    // The first call ran before the tables were filled; this one loads the matrices that are
    // checked.
    ps2_stubs::sceIpuInit(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0);
    auto* core = dynamic_cast<IpuCore*>(&runtime->memory().ipu());
    ASSERT_NE(core, nullptr);
    // Gives the raster position of the i-th byte sent: byte 2 of the intra table, 0x17, belongs at
    // position 8, the start of the second row.
    static constexpr int zigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(core->intraMatrix()[zigzag[i]], rdram[0x1721E0 + i]) << i;
        // i % 16 repeats the one quadword: byte 16 is again the value at 0x172220, 0xD1, now at
        // raster position 12.
        EXPECT_EQ(core->nonIntraMatrix()[zigzag[i]], rdram[0x172220 + i % 16]) << i;
    }
    EXPECT_EQ(core->readRegister(0x10002020), 0u); // no input, bit position 0
    EXPECT_FALSE(core->busy());
}

} // namespace
