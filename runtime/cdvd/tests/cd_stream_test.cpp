// The stream's ring model and reads, on a scheduler whose vblank count the
// test sets: production per vblank, the ring's size, the wait a blocking read
// asks for, the end of a found file and the movie library's calls.

#include "cd_fixture.h"

#include "runtime/core/kernel_seams.h"
#include "runtime/core/sdk_traces.h"

#include <functional>

using namespace veskar2;
using namespace cd_test;

namespace {

struct WaitRequested {
    uint64_t target;
    GuestContinuation continuation;
};

class ClockScheduler final : public EeSchedulerBase {
public:
    bool chargeCycles(uint32_t) override { return false; }
    void requestStop() override {}
    uint64_t vblankCount() const override { return count; }
    [[noreturn]] void waitVblankThen(uint64_t target, int32_t, GuestContinuation c) override {
        throw WaitRequested{target, std::move(c)};
    }
    uint64_t count = 100;
};

std::unique_ptr<EeSchedulerBase> makeClock(PS2Runtime&) {
    return std::make_unique<ClockScheduler>();
}

struct MovieCall {
    char kind; // 'r' reset, 'n' note, 'w' wake
    uint32_t bytes;
    bool end;
};
std::vector<MovieCall> movieCalls;

class CdStream : public CdFixture {
protected:
    void SetUp() override {
        setSchedulerFactory(&makeClock);
        CdFixture::SetUp();
        setSchedulerFactory(nullptr);
        clock = static_cast<ClockScheduler*>(runtime->scheduler());
        movieCalls.clear();
        CdMovieHooks hooks;
        hooks.resetForNewStream = [](PS2Runtime*) { movieCalls.push_back({'r', 0, false}); };
        hooks.noteStreamBytes = [](uint32_t bytes, bool end) {
            movieCalls.push_back({'n', bytes, end});
        };
        hooks.wakeStreamWaiters = [](PS2Runtime*) { movieCalls.push_back({'w', 0, false}); };
        setCdMovieHooks(hooks);
        useStandardImage();
        const uint8_t mode[4] = {0, 0, 0, 0};
        std::memcpy(host(modeRecord), mode, 4);
        setCdPerfCountingForTest(true);
    }
    void TearDown() override {
        setCdMovieHooks(CdMovieHooks{});
        setCdPerfCountingForTest(false);
        CdFixture::TearDown();
    }

    void start(uint32_t lbn, uint8_t spindle = 0) {
        host(modeRecord)[1] = spindle;
        testing::internal::CaptureStderr();
        ASSERT_EQ(call(ps2_stubs::sceCdStStart, {lbn, modeRecord}), 1);
        startLine = testing::internal::GetCapturedStderr();
    }
    // A stream read; a wait it asks for comes back in `wait`.
    int64_t read(uint32_t sectors, uint32_t buffer, uint32_t mode,
                 std::optional<WaitRequested>* wait = nullptr) {
        testing::internal::CaptureStderr();
        int64_t v0 = -99;
        try {
            v0 = call(ps2_stubs::sceCdStRead, {sectors, buffer, mode, errorWord});
        } catch (WaitRequested& w) {
            if (wait != nullptr)
                *wait = std::move(w);
        }
        readLines = testing::internal::GetCapturedStderr();
        return v0;
    }
    const uint8_t* imageAt(uint32_t lbn) {
        if (imageBytes.empty())
            imageBytes = readFile(getRuntimePaths().discImagePath);
        return imageBytes.data() + size_t{lbn} * 2048;
    }

    static constexpr uint32_t modeRecord = 0x100000;
    static constexpr uint32_t errorWord = 0x100010;
    ClockScheduler* clock = nullptr;
    std::string startLine;
    std::string readLines;
    std::vector<uint8_t> imageBytes;
};

TEST_F(CdStream, OneVblankEarns45SectorsAndTheRingHolds64) {
    const veskar2::SdkCallTracesScope traces(true);
    start(16);
    EXPECT_EQ(startLine, "[sceCdStStart] lbn=0x10 endLbn=0xffffffff rate=2700 sectors/s "
                         "buffer=64 sectors bank=16 sectors\n");
    clock->count += 1;
    cdStreamProduce(runtime.get());
    EXPECT_EQ(cdHostState().stream.produced, 45u);
    EXPECT_EQ(cdHostState().stream.remainder, 2700u);
    EXPECT_EQ(cdStreamReadable(runtime.get()), 32u);
    clock->count += 600; // ten seconds without a read
    EXPECT_EQ(call(ps2_stubs::sceCdStStat, {}), 64);
    EXPECT_EQ(cdHostState().stream.produced, 64u);
    EXPECT_EQ(cdHostState().stream.remainder, 0u); // what did not fit is lost
}

// The start's and the reads' lines are SDK call traces: written only while
// they are on.
TEST_F(CdStream, StartAndReadLinesAreSdkCallTraces) {
    for (const bool on : {false, true}) {
        const veskar2::SdkCallTracesScope traces(on);
        start(16);
        clock->count += 1;
        cdStreamProduce(runtime.get());
        EXPECT_EQ(read(16, 0x300000, 0), 16) << "traces " << on;
        EXPECT_EQ(startLine.find("[sceCdStStart] lbn=0x10 "), on ? 0 : std::string::npos)
            << startLine;
        EXPECT_EQ(readLines.find("[sceCdStRead] requested=16 accumulated=16 "),
                  on ? 0 : std::string::npos)
            << readLines;
    }
}

TEST_F(CdStream, StatCountsWholeBanks) {
    start(16);
    struct Case {
        uint64_t produced, consumed;
        int64_t stat;
    };
    const Case cases[] = {{40, 0, 32}, {15, 0, 0}, {64, 16, 48}, {47, 0, 32}};
    for (const Case& c : cases) {
        cdHostState().stream.produced = c.produced;
        cdHostState().stream.consumed = c.consumed;
        EXPECT_EQ(call(ps2_stubs::sceCdStStat, {}), c.stat) << c.produced;
    }
}

TEST_F(CdStream, BlockingReadsWaitForTheirSectors) {
    struct Case {
        uint8_t spindle;
        uint64_t vblanks;
    };
    const Case cases[] = {{0, 1}, {2, 2}, {3, 1}, {11, 1}};
    for (const Case& c : cases) {
        start(16, c.spindle);
        EXPECT_EQ(read(16, 0x300000, 0), 0) << "non-blocking right after the start";
        std::optional<WaitRequested> wait;
        read(16, 0x300000, 1, &wait);
        ASSERT_TRUE(wait.has_value()) << int(c.spindle);
        EXPECT_EQ(wait->target + 1 - clock->count, c.vblanks) << int(c.spindle);
        // The scheduler wakes the thread when the count reaches the target.
        clock->count = wait->target + 1;
        R5900Context resumed{};
        resumed.gpr[PS2_V0].u64[0] = 0;
        testing::internal::CaptureStderr();
        wait->continuation(resumed);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(resumed.gpr[PS2_V0].s64[0], 16) << int(c.spindle);
        EXPECT_EQ(std::memcmp(host(0x300000), imageAt(16), 16 * 2048), 0);
        EXPECT_EQ(word(errorWord), 0u);
        EXPECT_EQ(cdHostState().readPosition, 32u);
    }
    uint64_t perf[5];
    cdPerfCounters(perf);
    EXPECT_EQ(perf[2], 8u); // st_reads
    EXPECT_EQ(perf[3], 4u); // st_waits
    EXPECT_EQ(perf[4], 5u); // st_wait_vblanks
}

TEST_F(CdStream, AWaitThatEndsAbnormallyDoesNothing) {
    start(16);
    std::optional<WaitRequested> wait;
    read(16, 0x300000, 1, &wait);
    ASSERT_TRUE(wait.has_value());
    R5900Context resumed{};
    resumed.gpr[PS2_V0].s64[0] = -418;
    wait->continuation(resumed);
    EXPECT_EQ(resumed.gpr[PS2_V0].s64[0], -418);
    EXPECT_EQ(cdHostState().readPosition, 16u);
}

TEST_F(CdStream, AStreamInAFoundFileEndsAtItsLastSector) {
    putString(0x200000, "\\MOVIE\\OP.PSS;1");
    testing::internal::CaptureStdout();
    ASSERT_EQ(call(ps2_stubs::sceCdSearchFile, {0x200100, 0x200000}), 1);
    testing::internal::GetCapturedStdout();
    const uint32_t first = word(0x200100);
    const uint32_t sectors = word(0x200104) / 2048; // 40
    start(first + 30);
    EXPECT_EQ(cdHostState().stream.endLbn, first + sectors);
    clock->count += 10;
    EXPECT_EQ(read(16, 0x300000, 0), 10); // only the rest
    EXPECT_EQ(word(errorWord), 0u);
    EXPECT_EQ(std::memcmp(host(0x300000), imageAt(first + 30), 10 * 2048), 0);
    EXPECT_EQ(read(16, 0x300000, 1), 0); // at the end: at once
    ASSERT_EQ(movieCalls.size(), 3u);
    EXPECT_EQ(movieCalls[0].kind, 'r');
    EXPECT_EQ(movieCalls[1].kind, 'n');
    EXPECT_EQ(movieCalls[1].bytes, 10u * 2048);
    EXPECT_TRUE(movieCalls[1].end);
    EXPECT_EQ(movieCalls[2].kind, 'w');
    EXPECT_EQ(call(ps2_stubs::sceCdStStop, {}), 1);
    EXPECT_EQ(movieCalls.back().kind, 'w');
}

TEST_F(CdStream, ABufferAtTheEndOfRdramIsServedInTwoChunks) {
    start(16);
    clock->count += 2;
    std::memset(rdram, 0, 2 * 2048);
    EXPECT_EQ(read(4, rdramEnd - 2 * 2048, 1), 4);
    EXPECT_EQ(std::memcmp(host(rdramEnd - 2 * 2048), imageAt(16), 2 * 2048), 0);
    EXPECT_EQ(std::memcmp(rdram, imageAt(18), 2 * 2048), 0);
}

TEST_F(CdStream, AScratchpadBufferEndsWithTheScratchpad) {
    start(16);
    clock->count += 2;
    std::memset(rdram, 0x11, 2048);
    EXPECT_EQ(read(4, scratchBase + 0x3000, 1), 2);
    EXPECT_EQ(word(errorWord), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(scratch + 0x3000, imageAt(16), 2 * 2048), 0);
    EXPECT_EQ(rdram[0], 0x11);
}

TEST_F(CdStream, ReadsBeforeTheStartGiveNothing) {
    std::memcpy(host(errorWord), "\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(read(16, 0x300000, 1), 0);
    EXPECT_EQ(word(errorWord), 0u);
    start(16);
    EXPECT_EQ(call(ps2_stubs::sceCdStStop, {}), 1);
    EXPECT_EQ(read(16, 0x300000, 1), 0);
    // Geometry checks.
    EXPECT_EQ(call(ps2_stubs::sceCdStInit, {64, 0, 1}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdStInit, {2, 4, 1}), 0);
    EXPECT_EQ(cdHostState().stream.bank, 16u);
    EXPECT_EQ(call(ps2_stubs::sceCdStInit, {128, 4, 1}), 1);
    EXPECT_EQ(cdHostState().stream.bank, 32u);
    EXPECT_EQ(cdStreamStartLbn(), 16u);
}

TEST_F(CdStream, PausedStreamsEarnNothing) {
    start(16);
    EXPECT_EQ(call(ps2_stubs::sceCdStPause, {}), 1);
    clock->count += 5;
    EXPECT_EQ(call(ps2_stubs::sceCdStStat, {}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdStResume, {}), 1);
    clock->count += 1;
    EXPECT_EQ(call(ps2_stubs::sceCdStStat, {}), 32);
    EXPECT_EQ(call(ps2_stubs::sceCdStSeek, {20}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdStStat, {}), 0);
    EXPECT_EQ(cdHostState().readPosition, 20u);
}

} // namespace
