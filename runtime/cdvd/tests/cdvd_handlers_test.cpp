// The libcdvd handlers on guest memory: sceCdRead with its alternate
// argument orders, the guest records the handlers write, and the disc-read
// hook's view of image reads.

#include "cd_fixture.h"

#include "runtime/core/sdk_traces.h"

#include <vector>

using namespace veskar2;
using namespace cd_test;

namespace {

struct HookCall {
    uint32_t sector;
    uint64_t bytes;
    uint32_t source;
};
std::vector<HookCall> hookCalls;
void recordHook(uint32_t sector, uint8_t*, uint64_t bytes, uint32_t source) {
    hookCalls.push_back({sector, bytes, source});
}

class CdRead : public CdFixture {
protected:
    // The standard image's bytes at an LBN.
    const uint8_t* imageAt(uint32_t lbn) {
        if (imageBytes.empty())
            imageBytes = readFile(getRuntimePaths().discImagePath);
        return imageBytes.data() + size_t{lbn} * 2048;
    }
    std::vector<uint8_t> imageBytes;
};

TEST_F(CdRead, PlainZeroCountAndEndOfRdram) {
    useStandardImage();
    struct Case {
        const char* name;
        uint32_t lbn, sectors, buffer;
        uint32_t bytesExpected;
    };
    const Case cases[] = {
        {"plain", 16, 3, 0x300000, 3 * 2048},
        {"count 0", 20, 0, 0x300000, 0},
        {"2048 bytes before the end of RDRAM", 17, 4, rdramEnd - 2048, 2048},
        {"uncached mirror", 18, 1, 0x20300000, 2048},
    };
    for (const Case& c : cases) {
        std::memset(rdram, 0x77, 0x400000);
        EXPECT_EQ(call(ps2_stubs::sceCdRead, {c.lbn, c.sectors, c.buffer, 0}), 1) << c.name;
        if (c.bytesExpected > 0) {
            EXPECT_EQ(std::memcmp(host(c.buffer), imageAt(c.lbn), c.bytesExpected), 0) << c.name;
        }
        EXPECT_EQ(cdHostState().readPosition, c.lbn + c.sectors) << c.name;
    }
    EXPECT_EQ(rdram[0], 0x77); // the read at the end did not wrap
}

TEST_F(CdRead, AlternateOrdersAreRecovered) {
    // Loose block numbers (from 0x100000) cannot be mistaken for counts.
    const std::vector<uint8_t> bytes = patternBytes(4 * 2048, 11);
    writeFile(folder / "loose" / "DATA.BIN", bytes);
    const uint32_t lbn = resolveCdFile("DATA.BIN")->firstLbn;
    const uint32_t buffer = 0x400000;
    struct Case {
        const char* name;
        uint32_t a0, a1, a2;
    };
    const Case cases[] = {
        {"a2/a1/a0", buffer, 2, lbn},
        {"a1/a0/a2", 2, lbn, buffer},
        {"a1/a2/a0", buffer, lbn, 2},
        {"a2/a0/a1", 2, buffer, lbn},
    };
    for (const Case& c : cases) {
        std::memset(host(buffer), 0, 4 * 2048);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int64_t v0 = call(ps2_stubs::sceCdRead, {c.a0, c.a1, c.a2, 0});
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(v0, 1) << c.name;
        EXPECT_NE(out.find(std::string("recovered with alternate args ") + c.name),
                  std::string::npos)
            << out;
        EXPECT_EQ(std::memcmp(host(buffer), bytes.data(), 2 * 2048), 0) << c.name;
        EXPECT_EQ(host(buffer)[2 * 2048], 0) << c.name;
        EXPECT_EQ(cdHostState().readPosition, lbn + 2) << c.name;
    }
}

// A try whose buffer register holds a count or a block number would pour
// disc data over low memory; it is not believed.
TEST_F(CdRead, TriesWithImplausibleBuffersAreNotUsed) {
    useStandardImage();
    struct Case {
        const char* name;
        uint32_t a0, a1, a2;
        uint32_t zeroFrom, zeroBytes; // the first try's destination
    };
    const Case cases[] = {
        // Try 1 would read 4 sectors of LBN 0x20 to 0x1000.
        {"count as buffer", 0x1000, 4, 0x20, 0x20, 4 * 2048},
    };
    for (const Case& c : cases) {
        std::memset(rdram, 0x5A, 0x200000);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int64_t v0 = call(ps2_stubs::sceCdRead, {c.a0, c.a1, c.a2, 0});
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v0, 0) << c.name;
        EXPECT_NE(err.find("[sceCdRead] unresolved request"), std::string::npos) << c.name;
        size_t changed = 0;
        for (uint32_t at = 0; at < 0x200000; ++at) {
            const bool zeroed = at >= c.zeroFrom && at < c.zeroFrom + c.zeroBytes;
            if (rdram[at] != (zeroed ? 0 : 0x5A))
                ++changed;
        }
        EXPECT_EQ(changed, 0u) << c.name;
        EXPECT_EQ(cdHostState().readPosition, 0u) << c.name;
    }
}

TEST_F(CdRead, ATryWhoseBufferIsABlockNumberIsNotUsed) {
    writeFile(folder / "loose" / "A.BIN", patternBytes(2048, 14));
    writeFile(folder / "loose" / "B.BIN", patternBytes(2048, 15));
    writeFile(folder / "loose" / "C.BIN", patternBytes(2048, 16));
    const uint32_t b = resolveCdFile("B.BIN")->firstLbn;
    const uint32_t c = resolveCdFile("C.BIN")->firstLbn;
    const uint32_t d = resolveCdFile("A.BIN")->firstLbn;
    ASSERT_EQ(b, 0x100000u);
    ASSERT_EQ(c, 0x100002u);
    ASSERT_EQ(d, 0x100004u);
    // Try 3 ("a1/a0/a2") would read 2 sectors of C over the boot program at
    // 0x100004 (A's block number in a2), try 5 ("a2/a0/a1") A at 0x100002.
    std::memset(rdram, 0x5A, 0x100004);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int64_t v0 = call(ps2_stubs::sceCdRead, {2, c, d});
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v0, 0);
    EXPECT_NE(err.find("[sceCdRead] unresolved request"), std::string::npos) << err;
    for (uint32_t at = 0; at < 0x100004; ++at)
        ASSERT_EQ(rdram[at], 0x5A) << at;
}

TEST_F(CdRead, ScratchpadBuffersLandInTheScratchpad) {
    useStandardImage();
    ASSERT_NE(scratch, nullptr);
    std::memset(rdram, 0x33, 0x10000);
    std::memset(scratch, 0, 0x4000);
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {16, 2, scratchBase + 0x3000, 0}), 1);
    EXPECT_EQ(std::memcmp(scratch + 0x3000, imageAt(16), 4096), 0);
    // Cut at the scratchpad's end.
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {17, 4, scratchBase + 0x3800, 0}), 1);
    EXPECT_EQ(std::memcmp(scratch + 0x3800, imageAt(17), 2048), 0);
    for (uint32_t at = 0; at < 0x10000; ++at)
        ASSERT_EQ(rdram[at], 0x33) << at;
}

TEST_F(CdRead, TheDiscReadHookSeesImageReadsOnly) {
    useStandardImage();
    writeFile(folder / "loose" / "LOOSE.BIN", patternBytes(100, 12));
    const uint32_t looseLbn = resolveCdFile("LOOSE.BIN")->firstLbn;
    const uint32_t bigLbn = resolveCdFile("DATA/SUB/DEEP/BIG.BIN")->firstLbn;
    hookCalls.clear();
    plexo::iop::setDiscReadHook(&recordHook);
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {16, 1, 0x300000, 0}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {bigLbn + 1, 2, 0x300000, 0}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdRead, {looseLbn, 1, 0x300000, 0}), 1);
    EXPECT_EQ(call(ps2_stubs::sceCdReadIOPm, {18, 2, 0x10000, 0}), 1);
    std::vector<uint8_t> iop(2 * 2048);
    ASSERT_TRUE(runtime->iopRead(0x10000, iop.data(), static_cast<uint32_t>(iop.size())));
    EXPECT_EQ(std::memcmp(iop.data(), imageAt(18), iop.size()), 0);
    EXPECT_EQ(cdHostState().readPosition, 20u);
    ASSERT_EQ(hookCalls.size(), 3u);
    EXPECT_EQ(hookCalls[0].sector, 16u);
    EXPECT_EQ(hookCalls[0].source, 0u);
    EXPECT_EQ(hookCalls[1].sector, bigLbn + 1);
    EXPECT_EQ(hookCalls[1].bytes, 4096u);
    EXPECT_EQ(hookCalls[2].sector, 18u);
    EXPECT_EQ(hookCalls[2].source, 1u);
}

TEST_F(CdRead, IopReadsRefuseWhatIopMemoryCannotTake) {
    useStandardImage();
    struct Case {
        uint32_t lbn, sectors, iopBuffer;
    };
    const Case cases[] = {{16, 0, 0x10000}, {16, 1025, 0x10000}, {16, 2, 0x1FF800}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(ps2_stubs::sceCdReadIOPm, {c.lbn, c.sectors, c.iopBuffer}), 0);
        char line[128];
        std::snprintf(line, sizeof line,
                      "[sceCdReadIOPm] failed lbn=0x%x sectors=0x%x iopBuffer=0x%x\n", c.lbn,
                      c.sectors, c.iopBuffer);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(cdHostState().readPosition, 0u);
}

TEST_F(CdRead, ChainReadsEachEntry) {
    useStandardImage();
    const uint32_t chain = 0x200000;
    const uint32_t entries[] = {16, 1, 0x300000, 0, 20, 2, 0x310000, 0, 0xFFFFFFFF, 0, 0, 0};
    std::memcpy(host(chain), entries, sizeof entries);
    EXPECT_EQ(call(ps2_stubs::sceCdReadChain, {chain}), 1);
    EXPECT_EQ(std::memcmp(host(0x300000), imageAt(16), 2048), 0);
    EXPECT_EQ(std::memcmp(host(0x310000), imageAt(20), 4096), 0);
    EXPECT_EQ(cdHostState().readPosition, 22u);
    EXPECT_EQ(call(ps2_stubs::sceCdReadChain, {rdramEnd - 8}), 0); // entry cut by the block end
}

TEST_F(CdFixture, PositionsRoundTripThroughMsf) {
    const uint32_t at = 0x100000;
    EXPECT_EQ(call(ps2_stubs::sceCdIntToPos, {0, at}), 1);
    EXPECT_EQ(word(at), 0x00000200u); // 00 02 00 00
    for (uint32_t lsn : {0u, 1u, 74u, 75u, 4349u, 4350u, 123456u, 333000u}) {
        ASSERT_EQ(call(ps2_stubs::sceCdIntToPos, {lsn, at}), 1);
        const uint32_t n = lsn + 150;
        EXPECT_EQ(host(at)[2], ((n % 75) / 10) << 4 | (n % 75) % 10) << lsn;
        EXPECT_EQ(call(ps2_stubs::sceCdPosToInt, {at}), lsn) << lsn;
    }
    // A record must lie wholly in its block.
    EXPECT_EQ(call(ps2_stubs::sceCdIntToPos, {0, rdramEnd - 2}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdPosToInt, {rdramEnd - 3}), -1);
    EXPECT_EQ(call(ps2_stubs::sceCdReadClock, {rdramEnd - 4}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdReadClock, {at}), 1);
    EXPECT_EQ(host(at)[6] != 0 && host(at)[6] <= 0x12, true);
}

TEST_F(CdFixture, SearchFileWritesItsRecord) {
    writeFile(folder / "loose" / "Movie" / "A_Very_Long_Name01.PSS", patternBytes(5000, 13));
    const uint32_t record = 0x100000;
    std::memset(host(record), 0xFF, 32);
    putString(0x200000, "cdrom0:\\MOVIE\\A_VERY_LONG_NAME1.PSS;1");
    // Without the SDK call traces the call writes its record and no line.
    {
        const veskar2::SdkCallTracesScope off(false);
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {record, 0x200000}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(word(record + 4), 5000u);
        std::memset(host(record), 0xFF, 32);
    }
    const veskar2::SdkCallTracesScope traces(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {record, 0x200000}), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[sceCdSearchFile:ok] path=\"cdrom0:\\MOVIE\\A_VERY_LONG_NAME1.PSS;1\" "
                       "lsn=0x100000 size=0x1388 sectors=0x3"),
              std::string::npos)
        << out;
    EXPECT_EQ(word(record), 0x100000u);
    EXPECT_EQ(word(record + 4), 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host(record + 8))), "A_VERY_LONG_NAM");
    for (uint32_t i = 23; i < 32; ++i)
        EXPECT_EQ(host(record)[i], 0) << i;
    EXPECT_EQ(cdHostState().readPosition, 0x100000u);
    EXPECT_EQ(cdHostState().stream.endLbn, 0x100003u);

    // A record that runs past the end of RDRAM is a bad pointer.
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {rdramEnd - 16, 0x200000}), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cdHostState().errorWord, -1);

    // A path at the very end of RDRAM is read to the block's end, not past it.
    std::memcpy(host(rdramEnd - 4), "A.BI", 4);
    std::memcpy(rdram, "N\0", 2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {record, rdramEnd - 4}), 0);
    const std::string shown = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("path=\"A.BI\""), std::string::npos) << shown;
    EXPECT_NE(err.find("sceCdSearchFile failed: A.BI (root: "), std::string::npos) << err;
}

TEST_F(CdFixture, EmptyPathsAndRecordsAtBlockEnds) {
    host(0x200000)[0] = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {0x100000, 0x200000}), 0);
    EXPECT_EQ(call(ps2_stubs::sceCdSearchFile, {0x100000, rdramEnd - 1}), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sceCdSearchFile] empty path at 0x200000 preview=00 "), std::string::npos)
        << err;
    // One byte backs the preview at the end of RDRAM.
    EXPECT_NE(err.find("preview=00 ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??"),
              std::string::npos)
        << err;

    std::memset(host(rdramEnd - 4096), 0x44, 4096);
    std::memset(rdram, 0x44, 16);
    EXPECT_EQ(call(ps2_stubs::sceCdGetToc, {rdramEnd - 256}), 1);
    EXPECT_EQ(host(rdramEnd - 256)[255], 0);
    EXPECT_EQ(host(rdramEnd - 257)[0], 0x44);
    EXPECT_EQ(rdram[0], 0x44);
    std::memset(host(rdramEnd - 4), 0x44, 4);
    EXPECT_EQ(call(ps2_stubs::sceCdTrayReq, {0, rdramEnd - 2}), 1);
    EXPECT_EQ(host(rdramEnd - 2)[0], 0x44);
    EXPECT_EQ(rdram[0], 0x44);
}

TEST_F(CdFixture, FixedAnswers) {
    struct Case {
        Handler fn;
        int64_t v0;
    };
    const Case cases[] = {
        {ps2_stubs::sceCdApplyNCmd, 1},
        {ps2_stubs::sceCdBreak, 1},
        {ps2_stubs::sceCdChangeThreadPriority, 1},
        {ps2_stubs::sceCdDelayThread, 0},
        {ps2_stubs::sceCdDiskReady, 2},
        {ps2_stubs::sceCdGetDiskType, 0x14},
        {ps2_stubs::sceCdInitEeCB, 1},
        {ps2_stubs::sceCdMmode, 1},
        {ps2_stubs::sceCdNcmdDiskReady, 2},
        {ps2_stubs::sceCdPause, 1},
        {ps2_stubs::sceCdStandby, 1},
        {ps2_stubs::sceCdStop, 1},
        {ps2_stubs::sceCdStream, 1},
        {ps2_stubs::sceCdSyncS, 0},
        {ps2_stubs::sceCdStatus, 0},
        {ps2_stubs::sceCdInit, 1},
        {ps2_stubs::sceCdStatus, 6},
        {ps2_stubs::sceCdSync, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.fn, {0, 0, 0, 0}), c.v0);
    // Without the callback switch the previous callback is not reported.
    EXPECT_EQ(call(ps2_stubs::sceCdCallback, {0x100100}), 0);
    EXPECT_EQ(cdHostState().callbackAddress, 0x100100u);
}

TEST_F(CdFixture, SearchPathsThatHideARootStayInTheLooseFolder) {
    // A file outside the loose folder, named by an absolute path behind white
    // space, and paths that normalise to the root alone or to nothing on a
    // second normalisation.
    const std::string secret = (folder / "secret.txt").string();
    writeFile(secret, {'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(secret[0], '/');
    const std::string paths[] = {
        " " + secret, "\t" + secret, "cdrom0:\\ " + secret, "cdrom0:/\t " + secret, " /", "\t/",
        "cdrom0: /",  " //",         "cdrom0:cdrom0:",      "cdrom0:cdrom:",
    };
    for (const bool withImage : {false, true}) {
        if (withImage)
            useStandardImage();
        for (const std::string& path : paths) {
            putString(0x200000, path);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            int64_t v0 = 1;
            EXPECT_NO_THROW(v0 = call(ps2_stubs::sceCdSearchFile, {0x100000, 0x200000})) << path;
            testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(v0, 0) << path;
            EXPECT_EQ(cdHostState().errorWord, -1) << path;
            EXPECT_NE(err.find("sceCdSearchFile failed: "), std::string::npos) << path << err;
        }
    }
    EXPECT_TRUE(cdHostState().lbnMap.empty());
}

} // namespace
