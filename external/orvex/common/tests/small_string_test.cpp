/*
 * Checks a string that starts in a buffer inside the object, or with none at all, and moves to the
 * heap when it outgrows that. The tests share three rules: the text is always followed by a
 * terminator, bufferSize counts that terminator, and growing keeps the text. Asking for an
 * impossible size ends in the assertion handler, which one test replaces for a moment.
 */
#include "orvex/common/SmallString.h"

#include "../AssertionsInternal.h"
#include "death_test_style.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(SmallStringTest, InlineBufferHoldsItsSizeThenMovesToTheHeapIntact) {
    // The template size counts characters, so 64 of them plus the terminator fit in 65 inline
    // bytes.
    InlineSmallString<64> text;
    const std::string sixtyFour(64, 'a');
    text.append(sixtyFour);
    EXPECT_FALSE(text.onHeap());
    EXPECT_EQ(text.view(), sixtyFour);
    EXPECT_EQ(text.data()[64], '\0');

    text.push_back('b');
    EXPECT_TRUE(text.onHeap());
    EXPECT_EQ(text.view(), sixtyFour + "b");
    EXPECT_EQ(text.data()[65], '\0');
    EXPECT_EQ(text.bufferSize(), 131u); // twice the inline 65 bytes, plus the terminator
}

TEST(SmallStringTest, EmptyAppendOnAnEmptyStringLeavesNoBuffer) {
    SmallStringBase text;
    text.append("");
    EXPECT_EQ(text.data(), nullptr);
    EXPECT_EQ(text.view().data(), nullptr);
    EXPECT_EQ(text.view().size(), 0u);
    InlineSmallString<8> inlineText;
    // The view of an empty string has null data even when an inline buffer exists, so it must not
    // be used as a C string.
    EXPECT_EQ(inlineText.view().data(), nullptr);
}

TEST(SmallStringTest, PushBackOnAnEmptyStringReservesTwo) {
    SmallStringBase text;
    text.push_back('x');
    EXPECT_EQ(text.bufferSize(), 3u);
    EXPECT_EQ(text.length(), 1u);
    EXPECT_STREQ(text.data(), "x");
}

TEST(SmallStringTest, GrowthAtLeastDoublesAndKeepsTheText) {
    SmallStringBase text;
    std::string expected;
    std::uint32_t lastSize = 0;
    for (int i = 0; i < 2000; ++i) {
        // The piece has no terminator, hence the explicit length of 2 below. Its letters cycle by
        // 26 and its digits by 10, so text copied to the wrong place shows up.
        const char piece[] = {static_cast<char>('a' + i % 26), static_cast<char>('0' + i % 10)};
        text.append(std::string_view(piece, 2));
        expected.append(piece, 2);
        if (text.bufferSize() != lastSize) {
            // Doubling keeps the number of moves small over the 4000 characters. The first growth
            // is compared with 0 and passes trivially.
            EXPECT_GE(text.bufferSize(), 2 * lastSize);
            lastSize = text.bufferSize();
        }
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(std::strlen(text.data()), expected.size());
}

TEST(SmallStringTest, ReserveKeepsTextAndTerminator) {
    InlineSmallString<4> text;
    text.append("abc");
    text.reserve(3);
    EXPECT_FALSE(text.onHeap());
    text.reserve(100);
    EXPECT_TRUE(text.onHeap());
    // An explicit reserve allocates what was asked for, 100 characters plus the terminator.
    EXPECT_EQ(text.bufferSize(), 101u);
    EXPECT_STREQ(text.data(), "abc");
}

TEST(SmallStringTest, AnImpossibleSizeIsAFailedAllocation) {
    useThreadsafeDeathTests();
    SmallStringBase text;
    text.append("abc");
    // One more byte for the terminator would wrap a 32-bit size to 0, so this request must be
    // refused rather than computed. The pattern leaves the source line number open.
    EXPECT_EXIT(text.reserve(UINT32_MAX), ::testing::ExitedWithCode(222),
                "SmallString:[0-9]+: assertion failed in function SmallStringBase::reserve: "
                "Memory allocation failed.");

    // When the user goes on past the assertion the string stays as it was.
    orvex_assert_detail::setBoxForTest(
        [](const char*) { return orvex_assert_detail::Choice::Ignore; });
    text.reserve(UINT32_MAX);
    // The replacement has to be removed, or later assertions would be ignored too.
    orvex_assert_detail::setBoxForTest(nullptr);
    EXPECT_EQ(text.view(), "abc");
    EXPECT_EQ(text.bufferSize(), 5u);
}

TEST(SmallStringTest, AppendingItsOwnTextDoublesIt) {
    struct Case {
        const char* name;
        std::size_t length; // of the text before it is appended to itself
        bool inlineStart;
    };
    const Case cases[] = {
        {"inline buffer moving to the heap", 8, true},
        {"heap buffer that must move", 100, false},
        {"heap buffer with room", 10, false},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (std::size_t i = 0; i < c.length; ++i) {
            expected.push_back(static_cast<char>('a' + i % 26));
        }
        InlineSmallString<8> inlineText;
        SmallStringBase heapText;
        SmallStringBase& text =
            c.inlineStart ? static_cast<SmallStringBase&>(inlineText) : heapText;
        // Only the third case has length 10. Room for 64 characters covers all it will hold, 10 +
        // 10 + 3 = 23, so its buffer never has to move.
        if (!c.inlineStart && c.length == 10) {
            text.reserve(64);
        }
        text.append(expected);
        // Something right behind the buffer, so that growing moves it.
        std::string blocker(100, 'z');
        // The view points into the very buffer that append may replace, so the old text must be
        // copied before that buffer is released.
        text.append(text.view());
        EXPECT_EQ(text.view(), expected + expected) << c.name;
        EXPECT_EQ(text.data()[2 * c.length], '\0') << c.name;
        // And a part of itself.
        text.append(text.view().substr(1, 3));
        EXPECT_EQ(text.view(), expected + expected + expected.substr(1, 3)) << c.name;
        // A write past the end of the string's buffer could have damaged this neighbour.
        EXPECT_EQ(blocker, std::string(100, 'z'));
    }
}
