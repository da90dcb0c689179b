// A movie played by guest code on the EE kernel, as the game plays it: the
// guest thread reads the stream into a ring (the test's host side plays the
// CD's part through the stream hooks), demultiplexes it with
// sceMpegDemuxPssRing, takes the audio in its stream callbacks as nested
// guest calls, and fetches paced pictures until sceMpegIsEnd.

#include "guest/movie_guest_layout.h"
#include "ipu_recorder.h"
#include "movie_streams.h"
#include "resident_code_set.h"

#include "abi/function_table.h"
#include "abi/guest_context.h"
#include "abi_names/abi_names.h"
#include "movie_cd.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/movie/mpeg.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace veskar2;
using namespace movie_test;
namespace mg = movieguest;

namespace {

constexpr uint32_t handle = 0x140000;
constexpr uint32_t ring = 0x300000;
constexpr uint32_t ringSize = 0x10000;
constexpr uint32_t image = 0x400000;
constexpr uint32_t audioOut = 0x600000;
constexpr int width = 640, height = 448;
constexpr uint32_t imageBytes = width * height * 4;

struct PictureNote {
    int32_t result = 0;
    uint32_t served = 0;
    uint64_t vblank = 0;
    int largestDifference = -1; // -1: no new picture
    bool sentinelKept = true;
};

// What the host side of the run sees; one run at a time.
struct PlayerRun {
    std::vector<uint8_t> stream;
    const std::vector<uint8_t>* reference = nullptr;
    uint32_t mbLimit = 0;
    uint32_t delivered = 0;
    uint32_t servedSeen = 0;
    std::vector<PictureNote> pictures;
    std::vector<std::pair<uint32_t, uint32_t>> demuxCalls; // accepted, offered
    size_t queuedAtBackPressure = 0;
    std::vector<std::pair<uint32_t, bool>> isEnd; // result, producer ended then
} current;

uint8_t* hostOf(uint8_t* rdram, uint32_t address) {
    return ps2AddrToHostPtr(rdram, address);
}

// The picture in the buffer against ffmpeg's, by the strip layout.
void comparePicture(uint8_t* rdram, PictureNote& note) {
    const uint8_t* buffer = hostOf(rdram, image);
    const uint8_t* ref = current.reference->data() + size_t(note.served - 1) * imageBytes;
    note.largestDifference = largestStripDifference(buffer, ref, width, height, current.mbLimit);
    if (current.mbLimit != 0) {
        const uint8_t* rest = buffer + current.mbLimit * 1024;
        for (uint32_t i = 0; i < 64; ++i)
            note.sentinelKept = note.sentinelKept && rest[i] == 0xCD;
    }
}

// The kernel's own calls (threads) go to the system-call service.
SyscallHooks kernelHooks;

bool dispatchForTest(int32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    if (scheduler == nullptr)
        return false;
    const uint32_t a0 = ctx->gpr[PS2_A0].u32[0];
    const uint32_t a1 = ctx->gpr[PS2_A1].u32[0];
    switch (static_cast<uint32_t>(number)) {
    case mg::sysStop:
        scheduler->requestStop();
        return true;
    case mg::sysCdStart:
        current.delivered = 0;
        mpegResetForNewStream(runtime);
        return true;
    case mg::sysCdRead: {
        // Up to four sectors a frame, whole sectors into the free room.
        const auto size = static_cast<uint32_t>(current.stream.size());
        const uint32_t n = std::min({a0 / 2048 * 2048, 4u * 2048, size - current.delivered});
        deliverToRing(rdram, current.stream, current.delivered, ring, ringSize, n);
        setGprS32(*ctx, PS2_V0, static_cast<int32_t>(current.delivered));
        return true;
    }
    case mg::sysDemuxed: {
        current.demuxCalls.emplace_back(a0, a1);
        if (a0 == 0 && a1 > 0) {
            auto lock = lockMovieState();
            current.queuedAtBackPressure = movieState().handle(handle).pictures.size();
        }
        return true;
    }
    case mg::sysPicture: {
        PictureNote note;
        note.result = static_cast<int32_t>(a0);
        {
            auto lock = lockMovieState();
            const auto it = movieState().handles.find(handle);
            note.served = it != movieState().handles.end() ? it->second.served : 0;
        }
        note.vblank = scheduler->vblankCount();
        if (note.served != current.servedSeen && current.reference != nullptr &&
            note.served * size_t(imageBytes) <= current.reference->size())
            comparePicture(rdram, note);
        current.servedSeen = note.served;
        current.pictures.push_back(note);
        return true;
    }
    case mg::sysIsEnd: {
        auto lock = lockMovieState();
        current.isEnd.emplace_back(a0, movieState().producerEnded);
        return true;
    }
    default:
        return kernelHooks.dispatchNumbered != nullptr &&
               kernelHooks.dispatchNumbered(number, rdram, ctx, runtime);
    }
}

void installOnce() {
    static const bool installed = [] {
        installEeKernel();
        installMovieLibrary();
        ps2_syscalls::installSyscallHooks();
        kernelHooks = syscallHooks();
        SyscallHooks hooks = kernelHooks;
        hooks.dispatchNumbered = &dispatchForTest;
        setSyscallHooks(hooks);
        const std::string error =
            veskar2::test_support::registerResidentLibrary(VX_MOVIE_GUEST_LIBRARY);
        if (!error.empty())
            ADD_FAILURE() << error;
        return error.empty();
    }();
    ASSERT_TRUE(installed);
}

class MovieOnTheKernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        installOnce();
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        rdram = runtime->memory().rdram();
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        scheduler = eeScheduler(*runtime);
        ASSERT_NE(scheduler, nullptr);
        mpegResetState();
        current = PlayerRun{};
        const char* names[mg::slotCount] = {"sceMpegInit",         "sceMpegCreate",
                                            "sceMpegAddCallback",  "sceMpegAddStrCallback",
                                            "sceMpegDemuxPssRing", "sceMpegGetPicture",
                                            "sceMpegIsEnd",        "sceMpegDelete",
                                            "sceCdSearchFile",     "sceCdStInit",
                                            "sceCdStStart",        "sceCdStRead",
                                            "sceIpuInit"};
        for (uint32_t i = 0; i < mg::slotCount; ++i) {
            const std::optional<std::size_t> slot = stubHandlerIndex(names[i]);
            ASSERT_TRUE(slot.has_value()) << names[i];
            put(mg::slots + 4 * i, static_cast<uint32_t>(*slot));
        }
        put(mg::params + mg::pHandle, handle);
        put(mg::params + mg::pWork, 0x141000);
        put(mg::params + mg::pWorkSize, 0x2000);
        put(mg::params + mg::pRing, ring);
        put(mg::params + mg::pRingSize, ringSize);
        put(mg::params + mg::pImage, image);
        put(mg::params + mg::pAudioOut, audioOut);
    }
    void TearDown() override {
        ps2_syscalls::forgetRuntime(runtime.get());
        runtime.reset();
        mpegResetState();
    }

    void put(uint32_t address, uint32_t value) { std::memcpy(hostOf(rdram, address), &value, 4); }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, hostOf(rdram, address), 4);
        return v;
    }

    // The player on the game thread until it stops; however slow the
    // machine, no deadline decides (ctest's time limit catches a hang).
    void run() {
        runtime->mainContext().pc = mg::player;
        runtime->mainContext().gpr[PS2_SP].u64[0] = 0x1FF0000;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        scheduler->attachGameThread(rdram, runtime->mainContext());
        std::string failure;
        try {
            scheduler->run();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        log = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "") << log;
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    EeScheduler* scheduler = nullptr;
    std::string log;
};

TEST_F(MovieOnTheKernel, AMoviePlaysPacedWithItsAudioAndEnds) {
    const fs::path path = movieWithSequenceEnd();
    const std::vector<uint8_t> reference = referencePictures(movie("m.vob"));
    const std::vector<uint8_t> audio = extract(path, "0:a", "mp2");
    const int frames = probedFrameCount(path);
    current.stream = readBytes(path);
    appendCode(current.stream, 0xB9);
    current.reference = &reference;
    put(mg::params + mg::pRefuseFirst, 1);
    run();

    // Every picture reached the buffer as ffmpeg decodes it.
    std::vector<const PictureNote*> served;
    for (const PictureNote& note : current.pictures) {
        EXPECT_EQ(note.result, 0);
        if (note.largestDifference >= 0)
            served.push_back(&note);
    }
    ASSERT_TRUE(expectServedInOrderAndPaced(served, size_t(frames)));

    // The audio reached the callbacks byte for byte, the refused packet
    // offered again; the type-3 callback saw each packet once.
    EXPECT_EQ(word(mg::state + mg::stRefused), 1u);
    const uint32_t audioLength = word(mg::state + mg::stAudioLength);
    ASSERT_EQ(audioLength, audio.size());
    EXPECT_EQ(std::memcmp(hostOf(rdram, audioOut), audio.data(), audio.size()), 0);
    EXPECT_EQ(word(mg::state + mg::stAudio2Calls), word(mg::state + mg::stAudio3Calls) + 1);
    EXPECT_EQ(word(mg::state + mg::stBadArguments), 0u);
    EXPECT_GE(word(mg::state + mg::stNoDataCalls), uint32_t(frames));

    // The refusal: the call returned the bytes before the packet, and the
    // next call offered the rest again.
    bool partial = false;
    for (size_t i = 0; i + 1 < current.demuxCalls.size(); ++i) {
        const auto [accepted, offered] = current.demuxCalls[i];
        if (accepted > 0 && accepted < offered) {
            partial = true;
            EXPECT_GE(current.demuxCalls[i + 1].second, offered - accepted);
            break;
        }
    }
    EXPECT_TRUE(partial);
    // Back-pressure: a demux call at 8 queued pictures takes nothing.
    EXPECT_GE(current.queuedAtBackPressure, 8u);

    // sceMpegIsEnd turns 1 only after the producer end and the last span.
    ASSERT_FALSE(current.isEnd.empty());
    EXPECT_EQ(current.isEnd.back().first, 1u);
    for (size_t i = 0; i + 1 < current.isEnd.size(); ++i)
        EXPECT_EQ(current.isEnd[i].first, 0u) << i;
    EXPECT_TRUE(current.isEnd.back().second);
    const uint32_t work = word(handle + 64);
    EXPECT_EQ(word(work + 0), 1u); // the end word
    EXPECT_EQ(word(handle + 0), uint32_t(width));
    EXPECT_EQ(word(handle + 4), uint32_t(height));
    EXPECT_EQ(mpegLastPictureHeight(), height);
}

TEST_F(MovieOnTheKernel, ASmallBufferGetsItsMacroblocksOnly) {
    const fs::path path = movie("m.vob");
    const std::vector<uint8_t> reference = referencePictures(path);
    current.stream = readBytes(path);
    appendCode(current.stream, 0xB9);
    current.reference = &reference;
    current.mbLimit = 100;
    put(mg::params + mg::pMbLimit, 100);
    std::memset(hostOf(rdram, image), 0xCD, imageBytes + 0x10000);
    run();
    size_t checked = 0;
    for (const PictureNote& note : current.pictures) {
        if (note.largestDifference < 0)
            continue;
        ++checked;
        EXPECT_LE(note.largestDifference, 1);
        EXPECT_TRUE(note.sentinelKept);
    }
    EXPECT_EQ(checked, size_t(probedFrameCount(path)));
}

TEST_F(MovieOnTheKernel, DeletingTheHandleWakesAWaitingFetch) {
    // The deleting thread: entry, stack, size, gp, priority 100.
    const uint32_t record = mg::params + mg::pThreadParam;
    const uint32_t fields[9] = {0, mg::deleter, 0x1E00000, 0x4000, 0, 100, 100, 0, 0};
    for (uint32_t i = 0; i < 9; ++i)
        put(record + 4 * i, fields[i]);
    put(mg::params + mg::pMode, 1);
    run();
    ASSERT_EQ(current.pictures.size(), 1u);
    EXPECT_EQ(current.pictures[0].result, -425);
    EXPECT_EQ(current.pictures[0].served, 0u);
}

// The same player streams the movie from a disc image through sceCdSt*:
// CD streaming reports its progress through the movie library's hooks.
TEST_F(MovieOnTheKernel, AMovieStreamsFromTheDisc) {
    const fs::path path = movieWithSequenceEnd();
    const std::vector<uint8_t> reference = referencePictures(movie("m.vob"));
    const std::vector<uint8_t> audio = extract(path, "0:a", "mp2");
    const int frames = probedFrameCount(path);
    const fs::path iso = movieDiscImage(path, "disc");
    ASSERT_FALSE(iso.empty()) << "xorriso could not make the disc image";
    {
        const DiscImageInUse disc(iso);
        const std::string name = "cdrom0:\\MOVIE\\OP.PSS;1";
        std::memcpy(hostOf(rdram, mg::cdPath), name.c_str(), name.size() + 1);
        current.reference = &reference;
        put(mg::params + mg::pMode, 2);
        run();
    }

    size_t served = 0;
    for (const PictureNote& note : current.pictures) {
        if (note.largestDifference < 0)
            continue;
        ++served;
        EXPECT_LE(note.largestDifference, 1);
    }
    EXPECT_EQ(served, size_t(frames));
    const uint32_t audioLength = word(mg::state + mg::stAudioLength);
    ASSERT_EQ(audioLength, audio.size());
    EXPECT_EQ(std::memcmp(hostOf(rdram, audioOut), audio.data(), audio.size()), 0);
    ASSERT_FALSE(current.isEnd.empty());
    EXPECT_EQ(current.isEnd.back().first, 1u);
    EXPECT_TRUE(current.isEnd.back().second);
}

// The game's IPU set-up routine runs first as a nested guest call with
// a0 = 1; the register and FIFO sequence follows when it has returned.
std::vector<IpuEvent>* ipuEvents = nullptr;
size_t eventsWhenSetupRan = ~size_t{0};
uint32_t setupArgument = 0;
void gameIpuSetup(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    eventsWhenSetupRan = ipuEvents->size();
    setupArgument = ctx->gpr[PS2_A0].u32[0];
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

TEST_F(MovieOnTheKernel, IpuInitRunsTheGamesRoutineFirst) {
    std::vector<IpuEvent> events;
    ipuEvents = &events;
    runtime->memory().setIpu(std::make_unique<RecorderIpu>(events));
    fillIpuTables(rdram);
    ASSERT_TRUE(runtime->installOverride(mg::gameIpuSetup, &gameIpuSetup));
    put(mg::params + mg::pMode, 3);
    run();
    EXPECT_EQ(setupArgument, 1u);
    EXPECT_EQ(eventsWhenSetupRan, 0u);
    EXPECT_TRUE(sameEvents(events, expectedIpuInit(rdram))) << events.size() << " events";
    ASSERT_EQ(current.pictures.size(), 1u);
    EXPECT_EQ(current.pictures[0].result, 0);
    ipuEvents = nullptr;
}

// Guest memory built after the library's installation has the IPU core: a
// fixed-length decode through the registers and the FIFO port answers.
TEST_F(MovieOnTheKernel, GuestMemoryReachesTheIpuCore) {
    PS2Memory& memory = runtime->memory();
    memory.write32(0x10002010, 0x40000000);
    memory.write32(0x10002000, 0);
    Quad quad{};
    const uint8_t bytes[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    std::memcpy(quad.bytes, bytes, 8);
    memory.write128(0x10007010, quad);
    memory.write32(0x10002000, 0x40000004); // fixed length, skip 4
    EXPECT_EQ(memory.read32(0x10002000), 0xEADBEEF0u);
}

} // namespace
