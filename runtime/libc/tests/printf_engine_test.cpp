// The guest printf engine against the host C library's snprintf on the
// directive as written, from both argument sources, and the engine's own
// rules where it differs on purpose.

#include "libc_fixture.h"

#include <climits>
#include <vector>

namespace libc_test {
namespace {

// Feeds the same printf rows to the guest formatting engine through guest registers and through a
// guest va_list, and requires the same text from both. A row holds a format, its arguments in
// guest form and the expected text, which comes from the host's snprintf through oracle or is
// written out through differs. A guest argument is one 32-bit word, a 64-bit pair or a string that
// is placed in guest memory when the row runs. Further tests pin the slot order of register
// arguments and the rebuilding of a directive for the host.
struct GuestArg {
    enum Kind { word, pair, text } kind;
    uint64_t value = 0;
    std::string string;
};

// The bits are kept without sign extension, so -1 becomes 0x00000000FFFFFFFF and its va_list cell
// has a zero upper half.
GuestArg toGuest(int v) {
    return {GuestArg::word, static_cast<uint32_t>(v), {}};
}
GuestArg toGuest(unsigned v) {
    return {GuestArg::word, v, {}};
}
// The guest's long, size_t and ptrdiff_t are 32 bits wide.
GuestArg toGuest(long v) {
    return {GuestArg::word, static_cast<uint32_t>(v), {}};
}
GuestArg toGuest(unsigned long v) {
    return {GuestArg::word, static_cast<uint32_t>(v), {}};
}
GuestArg toGuest(long long v) {
    return {GuestArg::pair, static_cast<uint64_t>(v), {}};
}
GuestArg toGuest(unsigned long long v) {
    return {GuestArg::pair, v, {}};
}
// A double travels as its raw 64 bits in two integer slots, not in a float register.
GuestArg toGuest(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {GuestArg::pair, bits, {}};
}
// The text is kept instead of an address, because the string has no place in guest memory yet.
GuestArg toGuest(const char* s) {
    return {GuestArg::text, 0, s};
}

template <typename... A> std::string hostFormat(const char* fmt, A... a) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The first call measures the text and the second writes it. snprintf's count leaves out the
    // terminator, so the buffer is one byte longer and is cut back afterwards.
    const int n = std::snprintf(nullptr, 0, fmt, a...);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, a...);
#pragma GCC diagnostic pop
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Row {
    std::string format;
    std::vector<GuestArg> args;
    std::string expected;
};

// A row whose expected text is the host's for the directive as written.
template <typename... A> Row oracle(const char* fmt, A... a) {
    // One argument pack feeds both the guest form and the host call, so the two cannot drift
    // apart.
    return {fmt, {toGuest(a)...}, hostFormat(fmt, a...)};
}
// The expected text stands before the arguments because the variadic pack has to come last.
template <typename... A> Row differs(const char* fmt, std::string expected, A... a) {
    return {fmt, {toGuest(a)...}, std::move(expected)};
}

class PrintfEngine : public LibcFixture {
protected:
    uint32_t nextString = 0x400000;

    uint32_t placeString(const std::string& s) {
        const uint32_t at = nextString;
        putString(at, s);
        // Rounds up to 16 bytes and always leaves room for the terminator: 15 characters advance
        // by 16, and 16 characters by 32.
        nextString += static_cast<uint32_t>(s.size() + 16) & ~15u;
        return at;
    }
    void setSlot(int slot, uint32_t value) {
        // Slots 0 to 7 are the eight registers from a0 on. Later ones are stack words from sp +
        // 16, so slot 9 is at sp + 20. The stack pointer must be set before such a slot is
        // written.
        if (slot < 8)
            ctx.gpr[PS2_A0 + slot].u64[0] = value;
        else
            setWord(ctx.gpr[PS2_SP].u32[0] + 16 + (slot - 8) * 4, value);
    }

    // Lays the arguments out as a call with the format in a0 passes them.
    std::string throughRegisters(const Row& row) {
        int slot = 1;
        for (const GuestArg& a : row.args) {
            if (a.kind == GuestArg::pair) {
                // A pair starts at an even slot, so an odd one is skipped. After two ints the next
                // slot is 3, and a 64-bit value goes to 4 and 5, low word first.
                slot += slot & 1;
                setSlot(slot++, static_cast<uint32_t>(a.value));
                setSlot(slot++, static_cast<uint32_t>(a.value >> 32));
            } else {
                setSlot(slot++, a.kind == GuestArg::text ? placeString(a.string)
                                                         : static_cast<uint32_t>(a.value));
            }
        }
        // Reading starts at slot 1, since slot 0 is taken by the format.
        veskar2::GuestRegisterArgs args(rdram, &ctx, runtime.get(), 1);
        return veskar2::formatGuestPrintf(row.format, args);
    }

    // One 8-byte cell per argument.
    std::string throughVaList(const Row& row) {
        const uint32_t list = 0x500000;
        uint32_t cell = list;
        // Unlike registers, the list has no padding: words and pairs alike take 8 bytes.
        for (const GuestArg& a : row.args) {
            const uint64_t v = a.kind == GuestArg::text ? placeString(a.string) : a.value;
            put(cell, &v, 8);
            cell += 8;
        }
        veskar2::GuestVaListArgs args{rdram, runtime.get(), list};
        const std::string out = veskar2::formatGuestPrintf(row.format, args);
        // The engine must leave its cursor just past the last cell. This catches directives that
        // print nothing but still use up an argument, such as %n or a * before an unknown
        // conversion.
        EXPECT_EQ(args.address, cell) << row.format;
        return out;
    }
};

TEST_F(PrintfEngine, DirectivesFormatAsTheHostLibraryOrByTheirOwnRule) {
    // Longer than the 512 characters that %s takes from a guest string, so the result must be cut.
    const std::string big(600, 'q');
    // In the second group h and hh do not narrow: %hhd of 0x1FF prints 511. Unknown or unfinished
    // directives are echoed as written, though a * in them still uses an argument, as in "%*q%d"
    // with 5 and 7, which gives "%*q7". A negative precision from * counts as 0, so "%.*s" prints
    // nothing where the host would print the whole string. Width and precision stop at 4096, so a
    // width of INT_MAX gives 4095 spaces and the digit.
    std::vector<Row> rows = {
        // The host's snprintf on the directive as written.
        oracle("plain text"),
        oracle("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d|%8.3d|%-+8.3i", 42, -42, 42, 42, 42, 42, 42, 7, 7,
               7),
        oracle("%d %d %u %u", INT_MIN, INT_MAX, 0u, 4294967295u),
        oracle("%o|%#o|%x|%#x|%X|%#X|%08x|%-8X|%.6x", 8u, 8u, 255u, 255u, 255u, 255u, 0xbeefu,
               0xbeefu, 0xabu),
        oracle("%*d|%-*d|%*d", 6, 12, 6, 12, -6, 12),
        oracle("%.*d|%*.*d", 4, 5, 8, 3, 9),
        oracle("%c%c%3c%-3c|", 'a', 'B', 'z', 'y'),
        oracle("%s|%10s|%-10s|%.2s|%5.1s|%.*s", "abc", "abc", "abc", "abc", "abc", 2, "hello"),
        oracle("%hd %hhd %hu %hx %ld %lu %lx %zu %zd %td %jd", 300, 100, 300u, 0x1234u, -5L, 7UL,
               0xabcUL, 12UL, -12L, -3L, -9LL),
        oracle("%lld|%lli|%llu|%llx|%llX|%20lld|%-20llu|", -1234567890123LL, 9LL,
               18446744073709551615ULL, 0x123456789abcdefULL, 0xfedcba987654321ULL, -5000000000LL,
               5000000000ULL),
        oracle("%jx|%ju", 0x1122334455667788ULL, 42ULL),
        oracle("%e|%E|%.2e|%12.4e|%-12.1E|", 1234.5678, -0.000123, 3.14159, 2.5, 1e300),
        oracle("%f|%F|%.0f|%#.0f|%10.3f|%-10.2f|%+f|% f", 1.0, -2.5, 2.5, 2.5, 3.14159, 2.0, 1.0,
               1.0),
        oracle("%g|%G|%.3g|%#g|%10g|%g|%g", 100000.0, 1e-10, 3.14159, 1.0, 0.5, 1e20, 0.0001),
        oracle("%a|%A|%.2a|%20a", 1.0, -0.5, 3.0, 1e10),
        oracle("%f %f %e", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0),
        oracle("100%% %d%%", 5),
        oracle("%d %lld %d", 1, 2LL, 3),
        oracle("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
        oracle("%s and %s", "", "x"),

        // The engine's own rules.
        differs("%hx|%hhd|%hhu|%hd", "12345|511|511|70000", 0x12345u, 0x1FF, 0x1FFu, 70000),
        differs("%lx|%zx|%tx|%ld", "ffffffff|ffffffff|ffffffff|-1", 0xFFFFFFFFu, 0xFFFFFFFFu,
                0xFFFFFFFFu, -1),
        differs("%p|%20p|%-20p|%3p",
                "0000000000001234|    00000000DEADBEEF|00000000FFFFFFFF    "
                "|0000000000000001",
                0x1234u, 0xDEADBEEFu, 0xFFFFFFFFu, 1u),
        differs("%d%n%d", "12", 1, 99, 2),
        differs("%-08.3q%d", "%-08.3q7", 7),
        differs("%*q%d", "%*q7", 5, 7),
        differs("%5.*k%d", "%5.*k8", 3, 8),
        differs("abc%", "abc%"),
        differs("x%-08", "x%-08"),
        differs("%ll", "%ll"),
        differs("%.*s|", "|", -1, "hello"),
        differs("%.*d|", "7|", -1, 7),
        differs("%Lf|%Le", "1.500000|2.000000e+00", 1.5, 2.0),
        differs("%s", "(null)", 0),
        differs("%s", std::string(512, 'q'), big.c_str()),
        differs("[%c]", std::string("[\0]", 3), 0),
        differs("%*d|", std::string("5") + std::string(4095, ' ') + "|", INT_MIN, 5),
        differs("%*d|", std::string(4095, ' ') + "5|", INT_MAX, 5),
        differs("%99999d|", std::string(4095, ' ') + "5|", 5),
        differs("%.99999d|", std::string(4095, '0') + "5|", 5),
        differs("%2147483647d|", std::string(4095, ' ') + "5|", 5),
        differs("%.*f|", "1." + std::string(4096, '0') + "|", 100000, 1.0),
    };
    for (const Row& row : rows) {
        // The row's name is printed with its source, because the layouts can fail separately.
        EXPECT_EQ(throughRegisters(row), row.expected) << "registers: " << row.format;
        EXPECT_EQ(throughVaList(row), row.expected) << "va_list: " << row.format;
    }
}

TEST_F(PrintfEngine, RegisterArgumentsFollowTheGuestCallingOrder) {
    // Slots 1-7 are a1-a3, t0-t3; slot 8 is the word at sp + 16.
    for (int slot = 1; slot < 12; ++slot)
        setSlot(slot, static_cast<uint32_t>(slot * 11));
    veskar2::GuestRegisterArgs args(rdram, &ctx, runtime.get(), 1);
    EXPECT_EQ(veskar2::formatGuestPrintf("%d %d %d %d %d %d %d %d", args),
              "11 22 33 44 55 66 77 88");
    // Eight values starting at slot 1 leave the index at 9, one past the stack word that supplied
    // 88.
    EXPECT_EQ(args.index, 9);
    // A 64-bit value takes an even pair: a2/a3 after the format in a0.
    setSlot(1, 0xAAAA);
    // Slot 1 is skipped, so 0xAAAA must not appear. Slots 2 and 3 join to 0x189ABCDEF, slot 4
    // gives 0x55 = 85, and the index ends at 5.
    setSlot(2, 0x89ABCDEF);
    setSlot(3, 0x1);
    setSlot(4, 0x55);
    veskar2::GuestRegisterArgs pair(rdram, &ctx, runtime.get(), 1);
    EXPECT_EQ(veskar2::formatGuestPrintf("%llx %d", pair), "189abcdef 85");
    EXPECT_EQ(pair.index, 5);
    // A stack word just past the scratchpad is read by the rule, at RDRAM offset 0.
    ctx.gpr[PS2_SP].u64[0] = 0x70004000 - 16;
    // Starting at slot 8 makes the first read the stack word at sp + 16, which is exactly
    // 0x70004000.
    veskar2::GuestRegisterArgs far(rdram, &ctx, runtime.get(), 8);
    setWord(0, 0x77);
    EXPECT_EQ(veskar2::formatGuestPrintf("%d", far), "119");
}

TEST_F(PrintfEngine, RebuiltDirectivesCarryTheFieldsInTheirOrder) {
    // A negative width turns into a - flag and the width 12. The negative precision is written as
    // .0 rather than left out.
    const veskar2::GuestPrintfDirective negative{std::string("0+"), true, -12, true, -1};
    EXPECT_EQ(veskar2::buildHostDirective(negative, 'd', "ll"), "%-0+12.0lld");
    // INT_MIN has no positive int counterpart, yet the width must still come out as the 4096
    // limit. The flags already hold a -, so no second one is added, and a precision of 5000 is
    // limited in the same way.
    const veskar2::GuestPrintfDirective huge{std::string("-"), true, INT_MIN, true, 5000};
    EXPECT_EQ(veskar2::buildHostDirective(huge, 'f', nullptr), "%-4096.4096f");
    veskar2::GuestPrintfDirective plain;
    EXPECT_EQ(veskar2::buildHostDirective(plain, 's', nullptr), "%s");
}

} // namespace
} // namespace libc_test
