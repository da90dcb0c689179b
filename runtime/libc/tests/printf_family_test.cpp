// The printf family's output limits and sinks, and puts.

#include "libc_fixture.h"

#include "runtime/core/runtime_paths.h"

#include <filesystem>
#include <fstream>

namespace libc_test {
namespace {

namespace s = ps2_stubs;

// Checks where the printf handlers send their text, how much of it they store and what they
// return. Formats and strings are planted in guest memory, a handler runs through call, and the
// test reads back the destination, v0 and the captured host output. The sinks are a guest buffer,
// a guest stream structure and the host's standard output. Failures return -1 with an exact
// message on standard error, except in scePrintf, which leaves v0 alone.
class PrintfFamily : public LibcFixture {};

TEST_F(PrintfFamily, SprintfStoresAtMost255CharactersAndSnprintfItsSize) {
    const std::string long300(300, 'w');
    putString(0x1000, "%s");
    putString(0x1100, long300);
    // The filler makes the first byte after the stored text and its terminator checkable.
    std::memset(host(0x2000), 0x7F, 400);
    // sprintf returns the cut length, 255. The terminator takes byte 255, so byte 256 must keep
    // its filler.
    EXPECT_EQ(call(s::sprintf, {0x2000, 0x1000, 0x1100}), 255);
    EXPECT_EQ(getString(0x2000), std::string(255, 'w'));
    EXPECT_EQ(host(0x2000)[256], 0x7F);

    putString(0x1200, "hello");
    std::memset(host(0x3000), 0x7F, 8);
    // snprintf returns the full length, 5, whatever the size. Size 0 stores nothing, not even a
    // terminator, while size 4 stores "hel" and a zero.
    EXPECT_EQ(call(s::snprintf, {0x3000, 0, 0x1200}), 5);
    EXPECT_EQ(host(0x3000)[0], 0x7F);
    EXPECT_EQ(call(s::snprintf, {0x3000, 4, 0x1200}), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host(0x3000)), 4), std::string("hel\0", 4));
    EXPECT_EQ(host(0x3000)[4], 0x7F);

    putString(0x1300, "%d-%s");
    putString(0x1400, "x");
    EXPECT_EQ(call(s::snprintf, {0x3100, 64, 0x1300, 42, 0x1400}), 4);
    EXPECT_EQ(getString(0x3100), "42-x");

    testing::internal::CaptureStderr();
    // The message speaks of the size too, but here the null format alone causes the failure.
    EXPECT_EQ(call(s::snprintf, {0x3000, 8, 0}), -1);
    EXPECT_EQ(call(s::sprintf, {0x3000, 0}), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("snprintf error: Invalid address provided or size is zero. Dest: 0x3000, "
                       "Format: 0x0, Size: 8\n"),
              std::string::npos);
    EXPECT_NE(err.find("sprintf error: Invalid format address provided. Dest: 0x3000, Format: "
                       "0x0\n"),
              std::string::npos);
}

TEST_F(PrintfFamily, SprintfIntoTheWatchWindowWritesAWatchLineFirst) {
    putString(0x1000, "v=%d %s\x01");
    putString(0x1100, "ok");
    testing::internal::CaptureStdout();
    // 0x81EFFFA0 and 0x1EFFFA0 reach the same RDRAM byte, so the window must be matched after the
    // segment is removed, while the log shows the address as passed. The control byte 0x01 is
    // logged as a dot but stored unchanged.
    EXPECT_EQ(call(s::sprintf, {0x81EFFFA0, 0x1000, 7, 0x1100}), 7);
    EXPECT_EQ(call(s::sprintf, {0x1F001A0, 0x1000, 7, 0x1100}), 7); // just past the window
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[watch:sprintf] dest=0x81efffa0 fmt@0x1000 arg0=0x7 arg1=0x1100 fmt=\"v=%d %s.\" "
              "s0=\"\" s1=\"ok\"\n");
    EXPECT_EQ(getString(0x1EFFFA0), "v=7 ok\x01");
}

TEST_F(PrintfFamily, VsprintfTakesItsArgumentsFromAGuestVaList) {
    putString(0x1000, "%d %lld %s %.2f");
    putString(0x1100, "str");
    // A 32-bit argument still fills 8 bytes. -7 sits zero-extended in its cell, and %d must read
    // just the low word to print it as negative.
    const uint64_t cells[4] = {uint64_t(uint32_t(-7)), uint64_t(-123456789012LL), 0x1100,
                               0x400C000000000000ull}; // 3.5
    put(0x1200, cells, sizeof cells);
    // The 25 characters are 2 + 13 + 3 + 4 for the values and 3 for the spaces.
    EXPECT_EQ(call(s::vsprintf, {0x2000, 0x1000, 0x1200}), 25);
    EXPECT_EQ(getString(0x2000), "-7 -123456789012 str 3.50");
}

TEST_F(PrintfFamily, ConsolePrintingFormatsButPrintsNothing) {
    putString(0x1000, std::string(3000, 'p'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(s::printf, {0x1000}), 1024); // the format is read up to 1024 bytes
    putString(0x1100, "%s%s%s");
    putString(0x10000, std::string(500, 'a'));
    call(s::printf, {0x1100, 0x10000, 0x10000, 0x10000});
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 1500);
    putString(0x1300, "%s%s%s%s%s");
    // Five strings of 500 would make 2500, but both text and result stop at 2048. The 1500 above
    // shows that the limit is not the format's 1024.
    EXPECT_EQ(call(s::printf, {0x1300, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000}), 2048);
    EXPECT_EQ(call(s::printf_r, {0, 0x1100, 0x10000, 0x10000, 0x10000}), 1500);
    // The marker shows that scePrintf returns nothing in v0, even for a null format.
    ctx.gpr[PS2_V0].u64[0] = 0x1234;
    call(s::scePrintf, {0x1100, 0x10000, 0x10000});
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x1234u);
    call(s::scePrintf, {0});
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x1234u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(s::printf, {0}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "printf error: Invalid format string address provided: 0x0\n");
}

TEST_F(PrintfFamily, VfprintfWritesIntoAGuestStringStream) {
    putString(0x1000, "hello");
    const uint32_t stream = 0x5000, buffer = 0x6000;
    // Word 0 is the write position and the word at 8 the room left. Of the two flag values, 0x208
    // is accepted as a string stream and 0x8 is not.
    setWord(stream + 0, buffer);
    setWord(stream + 8, 3);
    setWord(stream + 12, 0x208);
    std::memset(host(buffer), 0x7F, 8);
    // The result is the full length although just three characters fit. No terminator follows
    // them, so the fourth byte keeps its filler.
    EXPECT_EQ(call(s::vfprintf, {stream, 0x1000, 0x1200}), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host(buffer)), 4), "hel\x7F");
    // The stream is updated by what was stored, 3, not by the returned 5, so a further write would
    // find no room.
    EXPECT_EQ(word(stream + 0), buffer + 3);
    EXPECT_EQ(word(stream + 8), 0u);

    setWord(stream + 12, 0x8); // not a string stream
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(s::vfprintf, {stream, 0x1000, 0x1200}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vfprintf error: Invalid file handle or format address. Handle: 0x5000 (file valid: "
              "0), Format: 0x1000\n");
}

TEST_F(PrintfFamily, PutsStopsAtTheEndOfItsBlock) {
    std::memcpy(scratch + 0x4000 - 4, "tail", 4);
    // A read that wrapped to offset 0 would print this letter after "tail".
    rdram[0] = 'X';
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(s::puts, {scratchEnd - 4}), 0);
    putString(0x1000, "line");
    EXPECT_EQ(call(s::puts, {0x1000}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tail\nline\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(s::puts, {0}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "puts error: Invalid address provided: 0x0\n");
}

} // namespace
} // namespace libc_test
