/*
 * Tests the leveled log through a sink that records what it is given. The fixture empties the
 * record before each test and removes the sink after it, because the sink is state of the whole
 * process. The tests set a maximum level, write through the plain, printf and fmt entries, and
 * compare the recorded level, colour and text. An argument type that counts its own formatting
 * shows whether a suppressed message was formatted at all.
 */
#include "platform/log.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct Delivered {
    int level;
    int colour;
    std::string text;
    bool operator==(const Delivered&) const = default;
};

std::vector<Delivered> g_delivered;

// The text is copied because a string_view does not own its characters and the record is read
// after the write has returned.
void recordingSink(int level, int colour, std::string_view text) {
    g_delivered.push_back({level, colour, std::string(text)});
}

// Counts how often fmt formats it, to see whether a message was formatted.
struct CountedArg {};
int g_formatCount = 0;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivered.clear();
        g_formatCount = 0;
    }
    void TearDown() override { logSetSink(0, nullptr); }
};

// The attribute has the compiler check the arguments from the fourth on against the format in the
// third. It stands on a separate declaration because GCC does not accept it there on a definition.
void writeV(int level, int colour, const char* format, ...) __attribute__((format(printf, 3, 4)));
void writeV(int level, int colour, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logWriteV(level, colour, format, args);
    va_end(args);
}

} // namespace

// A specialisation must be declared in a namespace that encloses fmt, so it cannot sit in the
// unnamed one above.
template <> struct fmt::formatter<CountedArg> {
    // Consumes nothing, so only a plain {} is valid for this type.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(CountedArg, fmt::format_context& ctx) const {
        ++g_formatCount;
        return fmt::format_to(ctx.out(), "counted");
    }
};

TEST_F(LogTest, WithoutSinkNothingIsDeliveredAndMaxLevelIsZero) {
    logWrite(1, 12, "dropped");
    logWriteFmt(1, 12, "{}", CountedArg{});
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(g_formatCount, 0);
    EXPECT_EQ(logMaxLevel(), 0);
}

TEST_F(LogTest, SinkLevelGatesDeliveryAndFormatting) {
    logSetSink(3, recordingSink);
    EXPECT_EQ(logMaxLevel(), 3);
    // Level 4 is above the sink's 3: the counter staying at 0 shows that the level is checked
    // before any formatting.
    logWriteFmt(4, 0, "{}", CountedArg{});
    EXPECT_EQ(g_formatCount, 0);
    EXPECT_TRUE(g_delivered.empty());
    logWriteFmt(3, 16, "{} {:08X}", CountedArg{}, 0xBEEFu);
    EXPECT_EQ(g_formatCount, 1);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], (Delivered{3, 16, "counted 0000BEEF"}));
}

TEST_F(LogTest, RemovingTheSinkResetsBothLevels) {
    logSetSink(3, recordingSink);
    // Without a sink the level given along with it is ignored, and a negative level with a sink
    // counts as 0.
    logSetSink(5, nullptr);
    EXPECT_EQ(logMaxLevel(), 0);
    logWrite(1, 0, "dropped");
    EXPECT_TRUE(g_delivered.empty());
    logSetSink(-2, recordingSink);
    EXPECT_EQ(logMaxLevel(), 0);
}

// A text with n line feeds arrives as n + 1 pieces, empty ones included: "word\n" gives "word" and
// "".
TEST_F(LogTest, MessagesAreCutAtEveryLineFeed) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"one\ntwo", {"one", "two"}},
        {"word\n", {"word", ""}},
        {"", {""}},
        {"\n", {"", ""}},
        {"\nlead", {"", "lead"}},
        {"a\n\nb", {"a", "", "b"}},
        {"no line feed", {"no line feed"}},
    };
    logSetSink(3, recordingSink);
    for (const Case& c : cases) {
        g_delivered.clear();
        logWrite(2, 7, c.text);
        std::vector<std::string> texts;
        for (const Delivered& d : g_delivered) {
            EXPECT_EQ(d.level, 2);
            EXPECT_EQ(d.colour, 7);
            texts.push_back(d.text);
        }
        EXPECT_EQ(texts, c.pieces) << "text: '" << c.text << "'";
    }
}

TEST_F(LogTest, PrintfMessagesArriveWholeOnEitherSideOfTheStackBuffer) {
    logSetSink(4, recordingSink);
    // The result is exactly length characters, the "!" included, and its terminating null needs
    // one more. The lengths therefore lie on both sides of a 512-byte limit, and a missing "!"
    // would show a cut tail.
    for (std::size_t length : {1u, 511u, 512u, 513u, 5000u}) {
        g_delivered.clear();
        const std::string body(length - 1, 'x');
        writeV(3, 0, "%s!", body.c_str());
        ASSERT_EQ(g_delivered.size(), 1u) << length;
        EXPECT_EQ(g_delivered[0].text, body + "!");
    }
}

// Differs from logWrite, where an empty text is delivered as one empty piece.
TEST_F(LogTest, PrintfEmptyResultDeliversNothing) {
    logSetSink(4, recordingSink);
    writeV(3, 0, "%s", "");
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(LogTest, LongFmtMessagesGoPastTheInlineBuffer) {
    logSetSink(4, recordingSink);
    const std::string body(1500, 'y');
    logWriteFmt(1, 12, "<{}>", body);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].text, "<" + body + ">");
}

TEST_F(LogTest, LogDevWritesDeveloperDetail) {
    logSetSink(3, recordingSink);
    // Level 4 is needed: a sink at 3 gets nothing.
    logDev("MultiPause time: %uns", 42u);
    EXPECT_TRUE(g_delivered.empty());
    logSetSink(4, recordingSink);
    logDev("MultiPause time: %uns", 42u);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], (Delivered{4, 0, "MultiPause time: 42ns"}));
}

TEST_F(LogTest, DevWarningIsLevelFourInTheWarningColour) {
    logSetSink(3, recordingSink);
    logDevWarning("VU%d Int Reset", 1);
    EXPECT_TRUE(g_delivered.empty());
    logSetSink(4, recordingSink);
    logDevWarning("VU%d Int Reset", 1);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], (Delivered{4, 16, "VU1 Int Reset"}));
}
