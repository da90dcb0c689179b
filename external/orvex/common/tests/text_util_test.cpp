/*
 * Checks the conversions between UTF-8, code points and UTF-16, along with formatting, replacing
 * and wildcard matching. The single-character functions are lenient, while the wide conversions
 * and IsValidUtf8 also refuse overlong forms and surrogates. Bad input does not stop a conversion;
 * it turns into U+FFFD in the output.
 */
#include "orvex/common/TextUtil.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(TextUtilTest, DecodeLooksOnlyAtTheLeadByteAndTheRemainingCount) {
    struct Case {
        std::string_view bytes;
        char32_t codePoint;
        std::size_t used;
    };
    // An invalid lead or a sequence cut short uses one byte, so a loop over the text always moves
    // on. F0 9F 98 promises four bytes with three left and therefore uses 1. F5 would start a
    // value above 0x10FFFF and is refused by its lead byte alone.
    const Case cases[] = {
        {"A"sv, U'A', 1},
        {"\xE2"sv, TextUtil::kInvalidCodePoint, 1}, // cut short
        {"\xE2\x82\xAC"sv, 0x20AC, 3},              // euro sign
        {"\xF5\x80\x80\x80"sv, TextUtil::kInvalidCodePoint, 1},
        {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4},
        {"\xC3\xA9"sv, 0xE9, 2},
        {"\x80"sv, TextUtil::kInvalidCodePoint, 1},         // lone continuation
        {"\xF0\x9F\x98"sv, TextUtil::kInvalidCodePoint, 1}, // 4-byte lead, 3 bytes left
        {"\xFF"sv, TextUtil::kInvalidCodePoint, 1},
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(TextUtil::DecodeUtf8(c.bytes.data(), c.bytes.size(), &cp), c.used);
        EXPECT_EQ(cp, c.codePoint);
    }
}

TEST(TextUtilTest, AppendEncodesEachLengthAndReplacesOutOfRange) {
    struct Case {
        char32_t codePoint;
        std::string_view bytes;
    };
    // The rows sit on the limits: 0x7FF is the last two-byte value and 0x10FFFF the last valid
    // one, so 0x110000 becomes the three bytes of U+FFFD.
    const Case cases[] = {
        {0x41, "A"sv},
        {0x7FF, "\xDF\xBF"sv},
        {0x20AC, "\xE2\x82\xAC"sv},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
        {0x110000, "\xEF\xBF\xBD"sv},
        {TextUtil::kInvalidCodePoint, "\xEF\xBF\xBD"sv},
        {0xD800, "\xED\xA0\x80"sv}, // surrogates are encoded like any other
    };
    for (const Case& c : cases) {
        // The leading "x" shows that the function appends and keeps what was there.
        std::string out = "x";
        TextUtil::AppendUtf8(out, c.codePoint);
        std::string expected = "x";
        expected.append(c.bytes);
        EXPECT_EQ(out, expected) << std::hex << static_cast<std::uint32_t>(c.codePoint);
    }
}

// A malformed form is replaced byte by byte, but a valid beginning that is cut short counts once:
// C0 AF gives two U+FFFD, ED A0 80 three, and E2 82 one.
TEST(TextUtilTest, WideConversionsRoundTripAndReplaceBadInput) {
    // One character of each UTF-8 length. The last needs a surrogate pair, so 10 bytes become 5
    // wide units.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string wide = TextUtil::Utf8ToWide(text);
    EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(TextUtil::WideToUtf8(wide), text);

    // Overlong forms, surrogates and cut sequences become U+FFFD each.
    EXPECT_EQ(TextUtil::Utf8ToWide("\xC0\xAF|\xED\xA0\x80|\xE2\x82"),
              u"\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD");
    // The high surrogate is followed by an ordinary letter, which must survive the replacement.
    const char16_t loneHigh[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(TextUtil::WideToUtf8(loneHigh), "x\xEF\xBF\xBDy");

    std::u16string into = u"old";
    // Empty input is a success that clears the old output, not a failure.
    EXPECT_TRUE(TextUtil::Utf8ToWideInto(into, ""));
    EXPECT_TRUE(into.empty());
    std::string narrow = "old";
    EXPECT_TRUE(TextUtil::WideToUtf8Into(narrow, u""));
    EXPECT_TRUE(narrow.empty());
}

TEST(TextUtilTest, ValidUtf8) {
    EXPECT_TRUE(TextUtil::IsValidUtf8("plain \xE2\x82\xAC"));
    EXPECT_FALSE(TextUtil::IsValidUtf8("\xC0\x80"));
    // These bytes encode the surrogate U+DC00. AppendUtf8 will write such a sequence, so its
    // output is not necessarily valid by this check.
    EXPECT_FALSE(TextUtil::IsValidUtf8("\xED\xB0\x80"));
    EXPECT_FALSE(TextUtil::IsValidUtf8("\xE2\x82"));
}

TEST(TextUtilTest, FormatToStringHandlesShortLongAndEmpty) {
    EXPECT_EQ(TextUtil::FormatToString("%s-%d", "gs", 7), "gs-7");
    // Long enough to show that the result is not cut to some fixed buffer size.
    const std::string big(10000, 'z');
    EXPECT_EQ(TextUtil::FormatToString("%s", big.c_str()), big);
    EXPECT_EQ(TextUtil::FormatToString("%s", ""), "");
}

TEST(TextUtilTest, ReplaceAllDoesNotRescanReplacements) {
    std::string text = "abab";
    // The replacement contains the search text, so the scan must go on behind what it inserted or
    // it would never end.
    TextUtil::ReplaceAll(text, "ab", "abab");
    EXPECT_EQ(text, "abababab");
    text = "aaa";
    TextUtil::ReplaceAll(text, "a", "");
    EXPECT_EQ(text, "");
    text = "keep";
    // An empty search text would match at every position, so it changes nothing.
    TextUtil::ReplaceAll(text, "", "x");
    EXPECT_EQ(text, "keep");
}

TEST(TextUtilTest, WildcardMatch) {
    struct Case {
        std::string_view text;
        std::string_view pattern;
        bool ignoreCase;
        bool match;
    };
    // The pattern must cover the whole text. With "*abd" on "abcabd" the first "ab" fails at "c",
    // so the matcher has to return to the star, let it take more, and match again at index 3.
    const Case cases[] = {
        {"a.dds", "*.dds", false, true},
        {".dds", "*.dds", false, true},
        {"a.dds.png", "*.dds", false, false},
        {"", "?", false, false},
        {"", "*", false, true},
        {"", "", false, true},
        {"x", "", false, false},
        {"abc", "A*", false, false},
        {"abc", "A*", true, true},
        {"abc", "a?c", false, true},
        {"abc", "a??c", false, false},
        {"mississippi", "m*iss*ppi", false, true},
        {"mississippi", "m*iss*x", false, false},
        {"abcabd", "*abd", false, true},
        {"ab", "ab**", false, true},
        {"TEX\xC9.DDS", "tex\xE9.dds", true, false}, // only ASCII letters fold
        {"tex\xE9.dds", "TEX\xE9.DDS", true, true},  // bytes above 0x7F compare as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextUtil::WildcardMatch(c.text, c.pattern, c.ignoreCase), c.match)
            << "'" << c.text << "' ~ '" << c.pattern << "'";
    }
}
