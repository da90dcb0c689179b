/*
 * Records guest pcs through branchTrace() and compares the text formatBranchTrace() makes of them.
 * The trace outlasts a test, so each test that reads it clears it first. The last two tests cover
 * helpers that need no trace: the branch kind names and the reader of a loop cycle count.
 */
#include "runtime/core/branch_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(BranchTrace, ListsAddressesOldestFirst) {
    veskar2::clearBranchTrace();
    EXPECT_EQ(veskar2::formatBranchTrace(), "(empty)");
    for (uint32_t pc : {0x100000u, 0x100010u, 0x100020u})
        veskar2::branchTrace().record(pc);
    EXPECT_EQ(veskar2::formatBranchTrace(), "0x100000 -> 0x100010 -> 0x100020");
}

// The loop records 0, 4, 8 and so on up to 69 * 4 = 0x114. With 64 kept, entries 0 to 5 are gone,
// and 64 entries have 63 arrows between them.
TEST(BranchTrace, KeepsTheLastSixtyFourOnceWrapped) {
    veskar2::clearBranchTrace();
    for (uint32_t i = 0; i < 70; ++i)
        veskar2::branchTrace().record(i * 4);
    const std::string text = veskar2::formatBranchTrace();
    EXPECT_EQ(text.substr(0, 13), "0x18 -> 0x1c "); // entries 6 and 7 first
    EXPECT_EQ(text.substr(text.size() - 5), "0x114");
    size_t arrows = 0;
    for (size_t at = text.find(" -> "); at != std::string::npos; at = text.find(" -> ", at + 1))
        ++arrows;
    EXPECT_EQ(arrows, 63u);
}

TEST(BranchTrace, IsPerThread) {
    veskar2::clearBranchTrace();
    veskar2::branchTrace().record(0x100000);
    std::string other;
    std::thread([&] { other = veskar2::formatBranchTrace(); }).join();
    EXPECT_EQ(other, "(empty)");
    EXPECT_EQ(veskar2::formatBranchTrace(), "0x100000");
}

TEST(BranchKindName, NamesEveryKind) {
    const char* names[] = {"DirectJump", "DirectCall", "IndirectJump", "IndirectCall", "Return"};
    for (int32_t kind = 0; kind < 5; ++kind)
        EXPECT_STREQ(veskar2::branchKindName(kind), names[kind]);
    EXPECT_STREQ(veskar2::branchKindName(5), "Unknown");
    EXPECT_STREQ(veskar2::branchKindName(-1), "Unknown");
}

// A leading blank or plus sign passes, but a blank or letter after the digits gives -1, as do
// null, empty text and a number too large for the type.
TEST(LoopCycles, AcceptsWholeDecimalTextsUpTo1024) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"1024", 1024}, {"0", 0},      {" 32", 32}, {"+7", 7},     {"1025", -1},
        {"-1", -1},     {"12abc", -1}, {"", -1},    {nullptr, -1}, {"99999999999999999999", -1},
        {"abc", -1},    {"16 ", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veskar2::parseLoopCycles(c.text), c.value) << (c.text ? c.text : "(null)");
}

} // namespace
