// The memory and string routines: their block edges, the bounded string
// functions, and their results against the host C library.

#include "libc_fixture.h"

#include <random>
#include <vector>

namespace libc_test {
namespace {

namespace s = ps2_stubs;

// Checks the memory and string handlers where guest memory blocks end, where pointers have no host
// memory behind them, and against the host C library on random input. The tests plant bytes
// through rdram, scratch or the put helpers, run a handler through call, then inspect the result
// and the bytes around it. Two boundary rules appear: the chunked memory routines carry on at
// RDRAM offset 0 past a block's end, while the string routines stop there. Filler bytes beside a
// destination reveal writes that go too far.
class MemoryRoutines : public LibcFixture {};

// The C library fixes just the sign of a comparison result, so signs are compared and not
// magnitudes.
int sign(int64_t v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST_F(MemoryRoutines, ChunkedRoutinesContinueAtOffsetZeroPastABlockEnd) {
    // The bytes run from 1 to 0x40, all different and none zero, so a shifted or missing part
    // cannot go unnoticed.
    std::vector<uint8_t> source(0x40);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i + 1);
    put(0x10000, source.data(), source.size());
    // The first 0x20 bytes fill the end of RDRAM and the other 0x20 land at offset 0. The result
    // is the destination as passed.
    EXPECT_EQ(call(s::memcpy, {rdramEnd - 0x20, 0x10000, 0x40}), int64_t{rdramEnd - 0x20});
    EXPECT_EQ(std::memcmp(rdram + rdramEnd - 0x20, source.data(), 0x20), 0);
    EXPECT_EQ(std::memcmp(rdram, source.data() + 0x20, 0x20), 0);

    std::memset(scratch + 0x3FF0, 0xEE, 16);
    std::memset(rdram, 0xEE, 0x40);
    // Of the 0x40 bytes, 16 clear the scratchpad's tail and the remaining 0x30 clear the start of
    // RDRAM. The 0xEE at offset 0x30 shows that the count is not overrun.
    call(s::memclr, {scratchEnd - 16, 0x40});
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(scratch[0x3FF0 + i], 0);
    for (int i = 0; i < 0x30; ++i)
        EXPECT_EQ(rdram[i], 0) << i;
    EXPECT_EQ(rdram[0x30], 0xEE);
}

TEST_F(MemoryRoutines, MemsetClampsItsLengthTo32MiBAndFillsAllOfRdram) {
    // The clamp counter lasts for the whole process, so it is compared with its earlier value. The
    // log line is required only while fewer than 16 clamps have been counted.
    const uint32_t before = veskar2::memopClampCount("memset");
    testing::internal::CaptureStderr();
    // Only the low byte of the fill value is used: 0x1A5 writes 0xA5.
    EXPECT_EQ(call(s::memset, {0, 0x1A5, 0x3000000}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (before < 16) {
        EXPECT_NE(err.find("[memset] size clamp from 0x3000000 to 0x2000000\n"), std::string::npos);
    }
    EXPECT_EQ(rdram[0], 0xA5);
    EXPECT_EQ(rdram[rdramEnd - 1], 0xA5);
    EXPECT_EQ(veskar2::memopClampCount("memset"), before + 1);
}

TEST_F(MemoryRoutines, ComparisonsAndSearchesFollowTheirMappingRules) {
    putString(0x2000, "abcdefgh");
    // The results of memchr keep the caller's segment, sign-extended.
    EXPECT_EQ(call(s::memchr, {0x80002000, 'f', 8}), int64_t{int32_t(0x80002005)});
    EXPECT_EQ(call(s::memchr, {0x2000, 'z', 8}), 0);
    // strchr gives the RDRAM offset, whatever the segment.
    EXPECT_EQ(call(s::strchr, {0x20002000, 'f'}), 0x2005);
    // Searching for zero finds the terminator itself, 8 bytes after the start.
    EXPECT_EQ(call(s::strchr, {0x2000, 0}), 0x2008);
    EXPECT_EQ(call(s::strrchr, {0x2000, 'a'}), 0x2000);
    putString(0x2100, "def");
    EXPECT_EQ(call(s::strstr, {0x2000, 0x2100}), 0x2003);
    putString(scratchBase + 0x100, "xyz");
    testing::internal::CaptureStderr();
    // The character is there, but strchr can return only RDRAM offsets, so a hit in the scratchpad
    // is logged and becomes 0.
    EXPECT_EQ(call(s::strchr, {scratchBase + 0x100, 'y'}), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("hostPtrToPs2Addr failed"),
              std::string::npos);
    putString(0x2200, "abc");
    putString(0x2300, "ABCD");
    // Without case the first string is a prefix of the second. The result is exactly -1, not a
    // byte difference.
    EXPECT_EQ(call(s::strcasecmp, {0x2200, 0x2300}), -1);
    putString(0x2200, "abd");
    putString(0x2300, "ABC");
    EXPECT_EQ(call(s::strcasecmp, {0x2200, 0x2300}), 1);
}

TEST_F(MemoryRoutines, AMissingScratchpadMakesItsPointersInvalid) {
    // The process's scratchpad goes with the memory that published it.
    runtime.reset();
    testing::internal::CaptureStderr();
    // The old rdram pointer belonged to the runtime just destroyed, so a plain buffer takes its
    // place for the calls below.
    std::vector<uint8_t> bare(rdramEnd);
    rdram = bare.data();
    std::memcpy(rdram + 0x3000, "abc", 4);
    // strcmp ranks a string it cannot reach above a valid one: 1 when it comes first, -1 when it
    // comes second.
    EXPECT_EQ(call(s::strcmp, {scratchBase, 0x3000}), 1);
    EXPECT_EQ(call(s::strcmp, {0x3000, scratchBase}), -1);
    EXPECT_EQ(call(s::strlen, {scratchBase}), 0);
    // memcmp follows another rule: 1 even when the second pointer is the invalid one, and 0 when
    // both are.
    EXPECT_EQ(call(s::memcmp, {0x3000, scratchBase, 4}), 1);
    EXPECT_EQ(call(s::memcmp, {scratchBase, scratchBase, 4}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("strcmp error: Invalid address provided. Str1: 0x70000000 (host ptr valid: "
                       "0), Str2: 0x3000 (host ptr valid: 1)\n"),
              std::string::npos);
    EXPECT_NE(err.find("strlen error: Invalid address provided: 0x70000000\n"), std::string::npos);
    // A new runtime must be in place, and rdram must point into it, before the local buffer goes
    // out of scope.
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize(rdramEnd));
    rdram = runtime->memory().rdram();
}

TEST_F(MemoryRoutines, WideCharacterConversionStoresAWholeWordOnly) {
    putString(0x4000, "A");
    setWord(0x4100, 0xFFFFFFFF);
    // With a count of 0 nothing is read or stored, so the marker word stays.
    EXPECT_EQ(call(s::mbtowc_r, {0, 0x4100, 0x4000, 0}), 0);
    EXPECT_EQ(word(0x4100), 0xFFFFFFFFu);
    EXPECT_EQ(call(s::mbtowc_r, {0, 0x4100, 0x4000, 1}), 1);
    EXPECT_EQ(word(0x4100), 0x41u);
    // 0x4001 holds the terminator, which converts with a result of 0; a null source also gives 0.
    EXPECT_EQ(call(s::mbtowc_r, {0, 0x4100, 0x4001, 1}), 0);
    EXPECT_EQ(call(s::mbtowc_r, {0, 0x4100, 0, 1}), 0);
    // A word that would straddle the scratchpad's end is not stored.
    std::memset(scratch + 0x3FFE, 0x77, 2);
    // The conversion still reports one character although its store is dropped.
    EXPECT_EQ(call(s::mbtowc_r, {0, scratchEnd - 2, 0x4000, 1}), 1);
    EXPECT_EQ(scratch[0x3FFE], 0x77);
    EXPECT_EQ(scratch[0x3FFF], 0x77);
}

// Strings with no zero byte before their block's end end there; copies
// never write past the destination's block.
TEST_F(MemoryRoutines, StringRoutinesStopAtTheEndOfTheirBlock) {
    std::memset(rdram + rdramEnd - 8, 'r', 8);
    std::memset(scratch + 0x4000 - 8, 's', 8);
    rdram[0] = 'X'; // what a wrap to offset 0 would read
    EXPECT_EQ(call(s::strlen, {rdramEnd - 8}), 8);
    EXPECT_EQ(call(s::strlen, {scratchEnd - 8}), 8);
    EXPECT_EQ(call(s::strchr, {rdramEnd - 8, 'X'}), 0);
    // Even the terminator cannot be found, since no zero byte lies before the block's end.
    EXPECT_EQ(call(s::strchr, {rdramEnd - 8, 0}), 0);
    putString(0x5000, "rrrrrrrr");
    // The block's end counts as the terminator, so eight bytes equal "rrrrrrrr". From 4 bytes
    // before the end the string is shorter and compares as less.
    EXPECT_EQ(call(s::strcmp, {rdramEnd - 8, 0x5000}), 0);
    EXPECT_LT(call(s::strcmp, {rdramEnd - 4, 0x5000}), 0);
    putString(0x5100, "ss");
    EXPECT_EQ(call(s::strstr, {scratchEnd - 8, 0x5100}), 0); // in the scratchpad: 0

    // strcpy 3 bytes before the scratchpad's end writes 3 bytes, no more.
    putString(0x5200, "abcdefgh");
    std::memset(rdram, 0x11, 16);
    // The room runs out before a terminator can be stored, so the string is left without one.
    call(s::strcpy, {scratchEnd - 3, 0x5200});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(scratch + 0x3FFD), 3), "abc");
    EXPECT_EQ(rdram[0], 0x11);
    // The count of 100 does not widen the limit: copying and padding both stop at the block's end.
    call(s::strncpy, {scratchEnd - 3, 0x5200, 100});
    EXPECT_EQ(rdram[0], 0x11);
    // strcat onto a string that fills the block appends nothing.
    call(s::strcat, {scratchEnd - 8, 0x5200});
    call(s::strncat, {scratchEnd - 8, 0x5200, 2});
    EXPECT_EQ(rdram[0], 0x11);
    // An unterminated source ends at its block's end.
    std::memset(rdram + 0x6000, 0x22, 16);
    // The copy does get its terminator here, because the destination has room; otherwise the 0x22
    // filler would follow the eight letters.
    call(s::strcpy, {0x6000, rdramEnd - 8});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rdram + 0x6000)), "rrrrrrrr");
    putString(0x6100, "ab");
    call(s::strcat, {0x6100, scratchEnd - 8});
    EXPECT_EQ(getString(0x6100), "absssssabc"); // the strcpy above wrote abc
}

TEST_F(MemoryRoutines, ResultsMatchTheHostLibraryOnRandomInputs) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(1234);
    const uint32_t a = 0x100000, b = 0x200000;
    for (int round = 0; round < 400; ++round) {
        const size_t la = rng() % 24, lb = rng() % 24;
        // A three-letter alphabet and a shared prefix make the strings agree for a while before
        // they differ. Some bytes are 0x80 or above, where signed and unsigned comparison
        // disagree. None is zero, so la and lb are the true lengths.
        std::string sa, sb;
        for (size_t i = 0; i < la; ++i)
            sa.push_back(static_cast<char>('a' + rng() % 3 + (rng() % 8 == 0 ? 0x60 : 0)));
        sb = sa.substr(0, std::min(la, lb));
        for (size_t i = sb.size(); i < lb; ++i)
            sb.push_back(static_cast<char>('a' + rng() % 3));
        if (rng() % 4 == 0 && !sb.empty())
            sb[rng() % sb.size()] = static_cast<char>(0x80 + rng() % 0x7F);
        putString(a, sa);
        putString(b, sb);
        // Counts reach 29 while strings end at 23, so both truncation and padding occur.
        const uint32_t n = rng() % 30;
        SCOPED_TRACE(sa + " / " + sb + " n=" + std::to_string(n));
        EXPECT_EQ(sign(call(s::strcmp, {a, b})), sign(std::strcmp(sa.c_str(), sb.c_str())));
        EXPECT_EQ(sign(call(s::strncmp, {a, b, n})), sign(std::strncmp(sa.c_str(), sb.c_str(), n)));
        const size_t m = std::min(la, lb);
        EXPECT_EQ(sign(call(s::memcmp, {a, b, static_cast<uint32_t>(m)})),
                  sign(std::memcmp(sa.data(), sb.data(), m)));
        EXPECT_EQ(call(s::strlen, {a}), static_cast<int64_t>(la));

        // strncpy pads with zeros up to the count.
        std::vector<char> expected(40, 0x5A), got(40);
        std::strncpy(expected.data(), sa.c_str(), n);
        std::memset(host(0x300000), 0x5A, 40);
        call(s::strncpy, {0x300000, a, n});
        std::memcpy(got.data(), host(0x300000), 40);
        EXPECT_EQ(got, expected);

        // strcat and strncat against the host's.
        std::vector<char> cat(80, 0x33);
        std::memcpy(cat.data(), sb.c_str(), sb.size() + 1);
        std::memcpy(host(0x310000), cat.data(), cat.size());
        std::strncat(cat.data(), sa.c_str(), n);
        call(s::strncat, {0x310000, a, n});
        EXPECT_EQ(std::memcmp(host(0x310000), cat.data(), cat.size()), 0);

        // memmove in both directions over an overlap.
        std::vector<uint8_t> block(64);
        for (auto& v : block)
            v = static_cast<uint8_t>(rng());
        // The furthest byte touched is 15 + 40 = 55, inside the 64-byte block. Offsets this close
        // overlap often, with the destination on either side of the source.
        const uint32_t from = rng() % 16, to = rng() % 16, len = 1 + rng() % 40;
        std::vector<uint8_t> model = block;
        std::memmove(model.data() + to, model.data() + from, len);
        put(0x320000, block.data(), block.size());
        EXPECT_EQ(call(s::memmove, {0x320000 + to, 0x320000 + from, len}), 0x320000 + to);
        EXPECT_EQ(std::memcmp(host(0x320000), model.data(), model.size()), 0);
    }
}

} // namespace
} // namespace libc_test
