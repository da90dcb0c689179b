/*
 * Checks the small table B handlers: the two families of file calls, stubs with a fixed result,
 * the stat and ioctl buffer limits, and the stubs that print, stop the runtime or throw. Most
 * tests go through callB; FixedEffects sets the registers itself because callB would sign-extend
 * the arguments and hide what the handler does. The bounds cases place a buffer so that it just
 * fits, or misses by a few bytes, at the end of RDRAM or the scratchpad.
 */
#include "fio_fixture.h"

#include <vector>

namespace {

using namespace fio_test;

// Table B slots.
enum : int {
    bClose = 22,
    bExit = 24,
    bFstat = 35,
    bGetpid = 38,
    bLseek = 41,
    bOpen = 50,
    bRead = 55,
    bStat = 62,
    bWrite = 77,
    bDmaAddr = 79,
    bSetImask = 80,
    bVif0Reset = 83,
    bVu0Reset = 84,
    bIdc = 90,
    bSdc = 95,
    bSceClose = 184,
    bDeci2Open = 191,
    bFsInit = 214,
    bFsReset = 215,
    bIoctl = 272,
    bSceLseek = 277,
    bSceOpen = 323,
    bSceRead = 361,
    bSceWrite = 553,
};

// The path and the buffer lie 1 MiB apart, so filling one never touches the other.
constexpr uint32_t pathAddress = 0x100000;
constexpr uint32_t bufferAddress = 0x200000;

using SmallStubs = FioFixture;

TEST_F(SmallStubs, FileForwardersKeepTheGuestsRegisters) {
    writeFile(base / "host" / "a.txt", "abcdef");
    struct Family {
        int open, read, write, lseek, close;
    };
    // Both families run the same steps on the same file, so a difference in behaviour between the
    // two sets of slots shows up here.
    const Family families[] = {{bOpen, bRead, bWrite, bLseek, bClose},
                               {bSceOpen, bSceRead, bSceWrite, bSceLseek, bSceClose}};
    // Descriptors count up from 3 and a closed one is not handed out again at once: the first
    // family gets 3, the second 4, and b.txt below gets 5.
    uint32_t fd = 3;
    for (const Family& f : families) {
        putString(pathAddress, "host0:a.txt");
        // The C library's O_RDONLY is 0: the write bit is clear, so "rb".
        EXPECT_EQ(callB(f.open, {pathAddress, 0}), fd);
        // Offset 2 from the start of "abcdef" makes the next three bytes "cde"; the write after it
        // must fail because the file was opened for reading.
        EXPECT_EQ(callB(f.lseek, {fd, 2, 0}), 2);
        EXPECT_EQ(callB(f.read, {fd, bufferAddress, 3}), 3);
        EXPECT_EQ(bytesAt(bufferAddress, 3), "cde");
        EXPECT_EQ(callB(f.write, {fd, bufferAddress, 3}), -1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(callB(f.lseek, {fd, 0, 3}), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "fioLseek error: Invalid whence value 3 for fd " + std::to_string(fd) + "\n");
        EXPECT_EQ(callB(f.close, {fd}), 0);
        // A second close of the same descriptor must report failure rather than succeed quietly.
        EXPECT_EQ(callB(f.close, {fd}), -1);
        ++fd;
    }
    putString(pathAddress, "host0:b.txt");
    EXPECT_EQ(callB(bSceOpen, {pathAddress, 0x0602}), fd);
    putString(bufferAddress, "xyz");
    EXPECT_EQ(callB(bSceWrite, {fd, bufferAddress, 3}), 3);
    EXPECT_EQ(callB(bSceClose, {fd}), 0);
    EXPECT_EQ(readFile(base / "host" / "b.txt"), "xyz");
}

TEST_F(SmallStubs, FixedEffects) {
    struct Case {
        const char* what;
        int slot;
        std::vector<uint32_t> args;
        int64_t result;
    };
    // DmaAddr receives 0x80001234 zero-extended and must return it sign-extended, as
    // 0xFFFFFFFF80001234, so the widening is the handler's own work.
    const Case cases[] = {
        {"getpid", bGetpid, {7}, 1},
        {"getpid again", bGetpid, {}, 1},
        {"DmaAddr", bDmaAddr, {0x80001234}, int32_t(0x80001234)},
        {"sceDevVif0Reset", bVif0Reset, {}, 0},
        {"sceDevVu0Reset", bVu0Reset, {}, 0},
        {"sceIDC", bIdc, {}, 0},
        {"sceSDC", bSdc, {}, 0},
        {"sceFsInit", bFsInit, {}, 0},
        {"sceFsReset", bFsReset, {}, 0},
    };
    for (const Case& c : cases) {
        // Clears the argument left by the case before, so the second getpid does not see the 7 of
        // the first.
        ctx.gpr[PS2_A0].u64[0] = 0;
        int reg = PS2_A0;
        for (uint32_t a : c.args)
            ctx.gpr[reg++].u64[0] = a;
        // A nonzero upper half shows whether the handler really clears it; a handler that wrote
        // only the low 64 bits would leave the 99.
        ctx.gpr[PS2_V0].u64[1] = 99;
        veskar2::hostApi.stubTable[c.slot](rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], c.result) << c.what;
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u) << c.what;
    }
}

// Both calls succeed even for a path that does not exist, and zero exactly 128 bytes: byte 128
// must keep its 0xEE.
TEST_F(SmallStubs, StatBuffersAndIoctlStayInTheirBlock) {
    for (const int slot : {bStat, bFstat}) {
        std::memset(host(bufferAddress), 0xEE, 200);
        putString(pathAddress, "host0:does-not-exist");
        EXPECT_EQ(callB(slot, {pathAddress, bufferAddress}), 0);
        EXPECT_EQ(std::vector<uint8_t>(host(bufferAddress), host(bufferAddress) + 128),
                  std::vector<uint8_t>(128, 0));
        EXPECT_EQ(host(bufferAddress)[128], 0xEE);
        // From rdramEnd - 127 only 127 bytes remain, one too few; rdramEnd - 128 fits exactly. The
        // scratchpad address leaves 100 bytes, so it fails too.
        EXPECT_EQ(callB(slot, {pathAddress, rdramEnd - 127}), -1);
        EXPECT_EQ(callB(slot, {pathAddress, rdramEnd - 128}), 0);
        EXPECT_EQ(callB(slot, {pathAddress, scratchEnd - 100}), -1);
    }

    struct IoctlCase {
        uint32_t request, address;
        int64_t result;
        bool cleared;
    };
    // Request 1 clears a four-byte word, and request 2 leaves it alone. Address 0 succeeds without
    // a write, rdramEnd - 3 is one byte short, and scratchEnd - 4 just fits. The cleared flag
    // speaks of the word at bufferAddress, whatever address the case passes.
    const IoctlCase cases[] = {
        {1, bufferAddress, 0, true},   {1, 0, 0, false},
        {2, bufferAddress, 0, false},  {1, rdramEnd - 3, -1, false},
        {1, scratchEnd - 4, 0, false},
    };
    for (const IoctlCase& c : cases) {
        const uint32_t marker = 0xDEADBEEF;
        std::memcpy(host(bufferAddress), &marker, 4);
        EXPECT_EQ(callB(bIoctl, {5, c.request, c.address}), c.result) << c.request;
        uint32_t word;
        std::memcpy(&word, host(bufferAddress), 4);
        EXPECT_EQ(word, c.cleared ? 0u : marker) << c.request << " " << c.address;
    }
}

// The ninth call still returns 0 but prints nothing. The eight copies follow each other with no
// newline or separator.
TEST_F(SmallStubs, SetImaskWritesItsTextEightTimes) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(callB(bSetImask, {}), 0);
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += "ps2_stub builtin_set_imask";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// The handler must come back to its caller with the stop flag set; ending the process here would
// end the test run as well.
TEST_F(SmallStubs, ExitRequestsTheStopAndReturns) {
    EXPECT_FALSE(runtime->stopRequested());
    EXPECT_EQ(callB(bExit, {3}), 0);
    EXPECT_TRUE(runtime->stopRequested());
}

// The captured text is dropped: capturing only keeps the message out of the test log, and the
// exception is what counts.
TEST_F(SmallStubs, Deci2OpenIsReportedAsUnimplemented) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(callB(bDeci2Open, {}), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

} // namespace
