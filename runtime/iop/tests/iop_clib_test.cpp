/*
 * Tests the emulated C library of the IOP: string formatting, printing, number parsing, and string
 * and memory routines. Format tests call the formatter directly with a list of argument words; the
 * others load guest registers and call an import by number, as guest code would. Strings are first
 * placed in guest memory by `put`, because the routines take guest addresses. The expected values
 * are those of a 32-bit C library, whatever the word size of the host.
 */
#include "iop_clib.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plexo::iop::IopMemory;
using plexo::iop::detail::formatIopString;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopStdio;
using plexo::iop::detail::IopSysclib;
using plexo::iop::detail::IopSysmem;

class IopClibTest : public testing::Test {
protected:
    IopClibTest() {
        // The fixed addresses used here need the block to start at 0x10000: it then reaches to
        // 0x2FFFF and holds both the strings from 0x12000 up and the stack at 0x1F000.
        block = memory.allocate(0x20000, 16, 0x10000);
        cpu.gpr[29] = 0x1F000; // sp, inside the block
    }
    // Each string gets fresh space, so earlier addresses stay valid. Text and terminator are
    // rounded up to 16 bytes: 15 characters take 16 bytes, 16 characters take 32.
    uint32_t put(const std::string& text) {
        const uint32_t at = next;
        memory.writeBlock(at, text.c_str(), text.size() + 1);
        next += static_cast<uint32_t>(text.size() + 16) & ~15u;
        return at;
    }
    // The formatter pulls one 32-bit word per argument it needs; once the list is used up it gets
    // 0.
    std::string format(const std::string& fmt, std::vector<uint32_t> arguments) {
        size_t k = 0;
        return formatIopString(fmt, memory,
                               [&] { return k < arguments.size() ? arguments[k++] : 0u; });
    }
    // Sets a0 to a2 and returns v0. Omitted arguments are written as 0, so nothing is left over
    // from an earlier call.
    uint32_t sysclib(uint32_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        EXPECT_TRUE(lib.dispatchImport(index, cpu)) << index;
        return cpu.gpr[2];
    }

    iop_test::RecordingHost host;
    IopMemory memory;
    IopSysclib lib{memory};
    IopCpuState cpu;
    uint32_t block = 0;
    uint32_t next = 0x12000;
};

TEST_F(IopClibTest, FormatterConversions) {
    const uint32_t abc = put("abc");
    struct Case {
        const char* format;
        std::vector<uint32_t> arguments;
        std::string expected;
    };
    // Less obvious rows: ll takes a single word and h does not shorten (0x12345 prints in full);
    // %f is copied out and takes no argument, so the 7 goes to %d; a star width of -4 means
    // left-aligned in 4 columns; a negative star precision counts as none.
    const std::vector<Case> cases = {
        {"%5.2s|%d", {abc, 0xFFFFFFFF}, "   ab|-1"},
        {"%lld %hx", {5, 0x12345}, "5 12345"},
        {"%f %d", {7}, "%f 7"},
        {"%*d|", {0xFFFFFFFC, 7}, "7   |"},
        {"%p %X %o %u %c%%", {0xBEEF, 0xABC, 8, 0xFFFFFFFF, 'Q'}, "beef ABC 10 4294967295 Q%"},
        {"%i %+d %05d", {0xFFFFFFF9, 3, 42}, "-7 +3 00042"},
        {"%s", {0}, "(null)"},
        {"tail %", {}, "tail %"},
        {"%-3c|", {'x'}, "x  |"},
        {"%.*d", {0xFFFFFFFF, 5}, "5"},
        {"%n%S", {}, "%n%S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(format(c.format, c.arguments), c.expected);
    }
}

TEST_F(IopClibTest, GuestWidthsAndPrecisionsAreCapped) {
    const uint32_t abc = put("abc");
    // A star width of 2 GiB asks for a 2 GiB string; it gets 4,096 columns.
    EXPECT_EQ(format("%*s", {0x7FFFFFFF, abc}).size(), 4096u);
    // 0x80000000 is the one negative width whose negation does not fit in 32 bits. It is capped at
    // 4096 columns as well, and the bar makes 4097.
    EXPECT_EQ(format("%-*s|", {0x80000000, abc}).size(), 4097u);
    EXPECT_EQ(format("%999999999999s", {abc}).size(), 4096u);
    // The precision is only an upper limit; the text still ends at its zero byte.
    EXPECT_EQ(format("%.999999s", {abc}), "abc");
    // Numbers go through a 128-byte buffer.
    EXPECT_EQ(format("%*d", {100000, 1}).size(), 127u);
}

TEST_F(IopClibTest, StdioPrintsThroughTheHost) {
    IopStdio stdio(host, memory);
    cpu.gpr[4] = put("%d-%d-%d-%d-%d-%d");
    cpu.gpr[5] = 1;
    cpu.gpr[6] = 2;
    cpu.gpr[7] = 3;
    memory.write32(cpu.gpr[29] + 16, 4);
    memory.write32(cpu.gpr[29] + 20, 5);
    memory.write32(cpu.gpr[29] + 24, 6);
    ASSERT_TRUE(stdio.dispatchImport(4, cpu));
    ASSERT_EQ(host.logs.size(), 1u);
    // The format is a0, its first argument a1, its fourth at sp + 16.
    EXPECT_EQ(host.logs[0].second, "[IOP printf] 1-2-3-4-5-6");
    // Counts the characters of "1-2-3-4-5-6" without the prefix in the log.
    EXPECT_EQ(cpu.gpr[2], 11u);

    IopSysmem sysmem(host, memory);
    // This import logs its string unformatted: %d stays as it is although a1 still holds 1, and
    // the result is the 3 characters of the string.
    cpu.gpr[4] = put("%d\n");
    ASSERT_TRUE(sysmem.dispatchImport(14, cpu));
    EXPECT_EQ(host.logs.back().second, "[IOP Kprintf] %d\n");
    EXPECT_EQ(cpu.gpr[2], 3u);
    ASSERT_TRUE(sysmem.dispatchImport(7, cpu));
    // Saved because the next call overwrites gpr[2].
    const uint32_t largest = cpu.gpr[2];
    ASSERT_TRUE(sysmem.dispatchImport(8, cpu));
    EXPECT_EQ(cpu.gpr[2], largest);
}

// Values out of range are clamped, not wrapped, and all their digits are still consumed. The clamp
// comes before the sign: unsigned "-4294967296" gives 0xFFFFFFFF, and "-1" gives the same by
// negating 1. Without digits, as in "- 5", the value is 0 and the end pointer is the start of the
// text.
TEST_F(IopClibTest, NumberParsingAsA32BitCLibrary) {
    struct Case {
        const char* text;
        int base;
        bool isSigned;
        uint32_t value;
        uint32_t consumed;
    };
    const Case cases[] = {
        {"0xFFFFFFFF", 16, false, 0xFFFFFFFF, 10},
        {"0xFFFFFFFF", 0, false, 0xFFFFFFFF, 10},
        {"4294967296", 10, false, 0xFFFFFFFF, 10},
        {"-1", 10, false, 0xFFFFFFFF, 2},
        {"-4294967296", 10, false, 0xFFFFFFFF, 11},
        {"2147483647", 10, true, 0x7FFFFFFF, 10},
        {"2147483648", 10, true, 0x7FFFFFFF, 10},
        {"-2147483648", 10, true, 0x80000000, 11},
        {"-2147483649", 10, true, 0x80000000, 11},
        {"  -12xyz", 10, true, 0xFFFFFFF4, 5},
        {"xyz", 10, true, 0, 0},
        {"- 5", 10, true, 0, 0},
        {"0777", 0, true, 511, 4},
        {"99999999999999999999", 10, true, 0x7FFFFFFF, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const uint32_t s = put(c.text);
        // Only reserves an aligned guest word, into which the routine writes the address where
        // parsing stopped.
        const uint32_t end = put("....");
        EXPECT_EQ(sysclib(c.isSigned ? 36 : 38, s, end, static_cast<uint32_t>(c.base)), c.value);
        EXPECT_EQ(memory.read32(end), s + c.consumed);
    }
}

TEST_F(IopClibTest, StringAndCharacterRoutines) {
    const uint32_t hello = put("hello world");
    EXPECT_EQ(sysclib(27, hello), 11u);
    EXPECT_EQ(sysclib(21, hello, 'o'), hello + 4);
    // The terminator counts as part of the string, so a search for 0 finds offset 11.
    EXPECT_EQ(sysclib(21, hello, 0), hello + 11);
    EXPECT_EQ(sysclib(32, hello, 'o'), hello + 7);
    EXPECT_EQ(sysclib(34, hello, put("wor")), hello + 6);
    EXPECT_EQ(sysclib(34, hello, put("")), hello);
    EXPECT_EQ(sysclib(24, hello, put("ole")), 1u);
    // With no match the result is the length of the whole string.
    EXPECT_EQ(sysclib(24, hello, put("xyz")), 11u);
    EXPECT_EQ(sysclib(33, hello, put("ehl")), 4u);
    EXPECT_EQ(sysclib(22, put("abc"), put("abd")), static_cast<uint32_t>(-1));
    EXPECT_EQ(sysclib(29, put("abc"), put("abd"), 2), 0u);
    EXPECT_EQ(sysclib(6, 'q'), static_cast<uint32_t>('Q'));
    EXPECT_EQ(sysclib(7, 0xC9), 0xC9u); // C locale: bytes above 0x7F stay
    EXPECT_EQ(sysclib(6, 0xE9), 0xE9u);
    // The rows show the bits adding up: 'B' is 0x01 (upper case) plus 0x40 (hex letter), 'c' is
    // 0x02 plus 0x40, while 'Z' and 'q' lack 0x40. Tab is 0x08 (space) plus 0x20 (control).
    const std::pair<uint8_t, uint32_t> classes[] = {
        {'5', 4},     {'B', 0x41}, {'Z', 1},    {'c', 0x42},  {'q', 2}, {' ', 0x88},
        {'\t', 0x28}, {1, 0x20},   {'!', 0x10}, {0x7F, 0x20}, {0xA0, 0}};
    for (const auto& [c, bits] : classes)
        EXPECT_EQ(sysclib(8, c), bits) << int(c);

    // Copying "ab" with a count of 6 fills bytes 2 to 5 with zeros and must leave the X at byte 6.
    const uint32_t destination = put("XXXXXXXXXX");
    EXPECT_EQ(sysclib(30, destination, put("ab"), 6), destination);
    EXPECT_EQ(memory.readCString(destination, 16), "ab");
    EXPECT_EQ(memory.read8(destination + 5), 0);
    EXPECT_EQ(memory.read8(destination + 6), 'X');

    // Filled with dashes so that the zero found at its start can only come from the call.
    const uint32_t buffer = put(std::string(32, '-'));
    cpu.gpr[4] = buffer;
    cpu.gpr[5] = put("");
    ASSERT_TRUE(lib.dispatchImport(19, cpu));
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(memory.read8(buffer), 0);
}

TEST_F(IopClibTest, GuestLengthsAreCutAtIopRam) {
    // A length of 4 GiB - 1 would take minutes and fill the register map
    // with entries for bytes outside RAM; it stops at 2 MiB.
    const uint32_t fill = 0x1F0000;
    // From 0x1F0000 only 0x10000 bytes remain below 2 MiB, so 0x1FFFFF is the last byte that may
    // be written.
    EXPECT_EQ(sysclib(14, fill, 0xAB, 0xFFFFFFFF), fill);
    EXPECT_EQ(memory.read8(0x1FFFFF), 0xAB);
    // The call before left 0xAB there, so the zero read back proves that this one also reached the
    // end.
    EXPECT_EQ(sysclib(17, fill, 0xFFFFFFFF), 0u);
    EXPECT_EQ(memory.read8(0x1FFFFF), 0);
    EXPECT_EQ(sysclib(12, 0x100000, 0x180000, 0xFFFFFFFF), 0x100000u);
    EXPECT_EQ(sysclib(13, 0x100000, 0x180000, 0xFFFFFFFF), 0x100000u);
    EXPECT_EQ(sysclib(10, 0x100000, 0x77, 0xFFFFFFFF), 0u);
    EXPECT_EQ(sysclib(41, 0x1F0000, 0x12345678, 0xFFFFFFFF), 0x1F0000u);
    // The last whole word of RAM: the fill by words must reach it and stop there.
    EXPECT_EQ(memory.read32(0x1FFFFC), 0x12345678u);
    EXPECT_EQ(sysclib(40, 0x1F0000, 0x1E0000, 0xFFFFFFFF), 0x1F0000u);
}

} // namespace
