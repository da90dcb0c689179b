// The CD layer on the landed EE kernel: a guest thread from a kit code set
// calls the libcdvd routines through the stub table, blocking stream reads
// park it until the scheduler's vblanks have earned their sectors, and the
// CD callback runs as a queued invocation. The callback, busy and pacing
// switches are on in this program.

#include "guest/cd_guest_layout.h"
#include "resident_code_set.h"

#include "abi/function_table.h"
#include "abi_names/abi_names.h"
#include "runtime/cdvd/cd_host.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/kernel/runtime_kernel.h"

#include "cd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace veskar2;
using namespace cd_test;

namespace {

// The switches are read at their first use, which comes after this.
const bool callbackSwitchSet = ::setenv("PLEXO_CD_CALLBACK", "1", 1) == 0 &&
                               ::setenv("PLEXO_CD_SYNC_BUSY", "1", 1) == 0 &&
                               ::setenv("PLEXO_CD_READ_US_PER_SECTOR", "100", 1) == 0;

bool dispatchForTest(int32_t number, uint8_t* rdram, R5900Context*, PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    if (scheduler == nullptr)
        return false;
    switch (static_cast<uint32_t>(number)) {
    case cdguest::sysStop:
        scheduler->requestStop();
        return true;
    case cdguest::sysNoteVblank: {
        uint32_t count;
        std::memcpy(&count, rdram + cdguest::logCount, 4);
        const auto vblanks = static_cast<uint32_t>(scheduler->vblankCount());
        std::memcpy(rdram + cdguest::logBase + 4 * count, &vblanks, 4);
        ++count;
        std::memcpy(rdram + cdguest::logCount, &count, 4);
        return true;
    }
    default:
        return false;
    }
}

void installOnce() {
    static const bool installed = [] {
        installEeKernel();
        SyscallHooks hooks;
        hooks.dispatchNumbered = &dispatchForTest;
        setSyscallHooks(hooks);
        const std::string error =
            veskar2::test_support::registerResidentLibrary(VX_CD_GUEST_LIBRARY);
        if (!error.empty())
            ADD_FAILURE() << error;
        return error.empty();
    }();
    ASSERT_TRUE(installed);
}

uint32_t slotOf(const char* name) {
    const std::optional<std::size_t> index = stubHandlerIndex(name);
    EXPECT_TRUE(index.has_value()) << name;
    return index ? static_cast<uint32_t>(*index) : 0;
}

class CdOnTheKernel : public CdFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(callbackSwitchSet);
        installOnce();
        CdFixture::SetUp();
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        scheduler = eeScheduler(*runtime);
        ASSERT_NE(scheduler, nullptr);
        useStandardImage();
        setCdPerfCountingForTest(true);
    }
    void TearDown() override {
        setCdPerfCountingForTest(false);
        CdFixture::TearDown();
    }

    void op(uint32_t kind, const char* routine = nullptr,
            std::initializer_list<uint32_t> args = {}) {
        uint32_t words[6] = {kind, routine ? slotOf(routine) : 0, 0, 0, 0, 0};
        int i = 2;
        for (uint32_t a : args)
            words[i++] = a;
        std::memcpy(host(cdguest::ops + 24 * opCount++), words, sizeof words);
    }
    void run(uint32_t gp = 0) {
        op(cdguest::opStop);
        runtime->mainContext().pc = cdguest::interpreter;
        runtime->mainContext().gpr[PS2_SP].u64[0] = 0x1FFFFF0;
        runtime->mainContext().gpr[PS2_GP].u64[0] = gp;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        scheduler->attachGameThread(rdram, runtime->mainContext());
        scheduler->run();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    std::vector<uint32_t> notes() {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < word(cdguest::logCount); ++i)
            values.push_back(word(cdguest::logBase + 4 * i));
        return values;
    }

    EeScheduler* scheduler = nullptr;
    uint32_t opCount = 0;
};

TEST_F(CdOnTheKernel, BlockingReadsWaitForTheDiscsPace) {
    // Spindle byte 0: 2700 sectors/s, one vblank for 16; byte 2: 675, two.
    const uint32_t modes[2] = {0x1A0000, 0x1A0004};
    host(modes[0])[1] = 0;
    host(modes[1])[1] = 2;
    for (uint32_t mode : modes) {
        op(cdguest::opNoteVblank);
        op(cdguest::opSdk, "sceCdStStart", {16, mode});
        op(cdguest::opSdk, "sceCdStRead", {16, 0x300000, 1, 0x1A0010});
        op(cdguest::opNoteVblank);
    }
    run();
    const std::vector<uint32_t> n = notes();
    ASSERT_EQ(n.size(), 8u);
    EXPECT_EQ(n[1], 1u);
    EXPECT_EQ(n[2], 16u);
    EXPECT_GE(n[3] - n[0], 1u);
    EXPECT_EQ(n[5], 1u);
    EXPECT_EQ(n[6], 16u);
    EXPECT_GE(n[7] - n[4], 2u);
    uint64_t perf[5];
    cdPerfCounters(perf);
    EXPECT_EQ(perf[2], 2u); // st_reads
    EXPECT_EQ(perf[3], 2u); // st_waits
    EXPECT_EQ(perf[4], 3u); // st_wait_vblanks: 1 + 2
    const std::vector<uint8_t> image = readFile(getRuntimePaths().discImagePath);
    EXPECT_EQ(std::memcmp(host(0x300000), image.data() + 16 * 2048, 16 * 2048), 0);
    EXPECT_EQ(word(0x1A0010), 0u);
}

TEST_F(CdOnTheKernel, AStreamedFileArrivesWholeAndEnds) {
    const std::vector<uint8_t> movie = readFile(folder / "tree" / "MOVIE" / "OP.PSS");
    putString(0x1A0100, "cdrom0:\\MOVIE\\OP.PSS;1");
    op(cdguest::opSdk, "sceCdSearchFile", {0x1A0200, 0x1A0100});
    op(cdguest::opSdk, "sceCdStStart", {0, 0x1A0000}); // overwritten below
    for (int i = 0; i < 4; ++i)
        op(cdguest::opSdk, "sceCdStRead",
           {16, 0x300000 + 16 * 2048 * static_cast<uint32_t>(i), 1, 0x1A0010});
    // The LBN for the start comes from the search, run first on the host.
    const auto entry = resolveCdFile("MOVIE/OP.PSS");
    ASSERT_TRUE(entry);
    const uint32_t lbn = entry->firstLbn;
    std::memcpy(host(cdguest::ops + 24 + 8), &lbn, 4);
    run();
    const std::vector<uint32_t> n = notes();
    ASSERT_EQ(n.size(), 6u);
    EXPECT_EQ(n[0], 1u);
    EXPECT_EQ(n[1], 1u);
    EXPECT_EQ(n[2], 16u);
    EXPECT_EQ(n[3], 16u);
    EXPECT_EQ(n[4], 8u); // the rest of the 40 sectors
    EXPECT_EQ(n[5], 0u); // at the end
    EXPECT_EQ(std::memcmp(host(0x300000), movie.data(), movie.size()), 0);
    EXPECT_EQ(word(0x1A0010), 0u);
}

TEST_F(CdOnTheKernel, TheCallbackRunsAsAQueuedInvocation) {
    op(cdguest::opSdk, "sceCdCallback", {cdguest::callback});
    op(cdguest::opSdk, "sceCdRead", {16, 1, 0x300000, 0});
    // A blocking stream read lets the scheduler run what was queued.
    op(cdguest::opSdk, "sceCdStStart", {16, 0x1A0000});
    op(cdguest::opSdk, "sceCdStRead", {16, 0x300000, 1, 0x1A0010});
    run(0x00123450);
    const std::vector<uint32_t> n = notes();
    const auto marker = std::find(n.begin(), n.end(), cdguest::callbackMarker | 1);
    ASSERT_NE(marker, n.end()) << n.size();
    ASSERT_NE(marker + 1, n.end());
    EXPECT_EQ(*(marker + 1), 0x00123450u);
    EXPECT_EQ(n.front(), 0u); // no previous callback
}

TEST_F(CdOnTheKernel, FinishedReadsArePacedAndReportBusyOnce) {
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(ps2_stubs::sceCdCallback, {0x100100}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdCallback, {0x100200}), 0x100100);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[sceCdCallback] func=0x100200 previous=0x100100 ra=0x0"),
              std::string::npos);
    cdHostState().callbackAddress = 0; // nothing to queue here
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {16, 16, 0x300000, 0}), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::microseconds(1600));
    EXPECT_EQ(call(ps2_stubs::sceCdSync, {1}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdSync, {1}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {16, 1, 0x300000, 0}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdSync, {0}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdSync, {1}), 0);
    uint64_t perf[5];
    cdPerfCounters(perf);
    EXPECT_EQ(perf[0], 2u);
    EXPECT_EQ(perf[1], 17u);
}

TEST_F(CdOnTheKernel, GuestCodeFindsAndReadsImageAndLooseFiles) {
    const std::vector<uint8_t> big =
        readFile(folder / "tree" / "DATA" / "SUB" / "DEEP" / "BIG.BIN");
    const std::vector<uint8_t> loose = patternBytes(5000, 21);
    writeFile(folder / "loose" / "extra" / "voice01.vag", loose);
    // isoFindFile leaves no trace: the guest's search is the first lookup.
    const uint32_t bigLbn =
        isoFindFile(getRuntimePaths().discImagePath, "DATA/SUB/DEEP/BIG.BIN")->lbn;
    putString(0x1A0100, "cdrom0:\\DATA\\SUB\\DEEP\\BIG.BIN;1");
    putString(0x1A0180, "cdrom0:\\EXTRA\\VOICE1.VAG;1");
    op(cdguest::opSdk, "sceCdSearchFile", {0x1A0200, 0x1A0100});
    op(cdguest::opSdk, "sceCdRead", {bigLbn, 6, 0x300000, 0});
    op(cdguest::opSdk, "sceCdSearchFile", {0x1A0220, 0x1A0180});
    op(cdguest::opSdk, "sceCdRead", {0x100000, 3, 0x400000, 0});
    op(cdguest::opSdk, "sceCdGetError");
    run();
    EXPECT_EQ(notes(), (std::vector<uint32_t>{1, 1, 1, 1, 0}));
    EXPECT_EQ(word(0x1A0200), bigLbn);
    EXPECT_EQ(word(0x1A0204), big.size());
    EXPECT_EQ(word(0x1A0220), 0x100000u);
    EXPECT_EQ(word(0x1A0224), loose.size());
    EXPECT_EQ(std::memcmp(host(0x300000), big.data(), big.size()), 0);
    EXPECT_EQ(std::memcmp(host(0x400000), loose.data(), loose.size()), 0);
}

} // namespace
