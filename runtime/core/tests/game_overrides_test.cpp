/*
 * Registers override descriptors in a table shared by the whole process and checks which callbacks
 * run for a given boot file, and in what order. A test registers descriptors, applies them to an
 * invented path, entry point and CRC, then compares two records: the list the callbacks append to
 * and the text printed on stdout. The table and the list both outlive a test, so the fixture
 * empties them.
 */
#include "runtime/core/game_overrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veskar2::GameOverrideDescriptor;

std::vector<std::string> applied;

void applyFirst(PS2Runtime*) {
    applied.push_back("first");
}
void applySecond(PS2Runtime*) {
    applied.push_back("second");
}

// Grows the table while it is being walked, which is the case the nested test needs.
void registerNested(PS2Runtime*) {
    applied.push_back("nested");
    veskar2::registerGameOverride({"late", nullptr, 0, 0, &applySecond});
}

class GameOverrides : public testing::Test {
protected:
    void SetUp() override {
        veskar2::clearGameOverridesForTest();
        applied.clear();
    }
    void TearDown() override { veskar2::clearGameOverridesForTest(); }

    // The runtime is passed as null, which works because the callbacks here ignore their argument.
    std::string apply(const std::string& path, uint32_t entry, uint32_t crc, bool crcComputed) {
        testing::internal::CaptureStdout();
        veskar2::applyGameOverrides(nullptr, path, entry, crc, crcComputed);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(GameOverrides, MatchesByFileNameEntryAndCrc) {
    veskar2::registerGameOverride(
        {"Veskar II (SLUS-29713)", "SLUS_297.13", 0x100008, 0x12345678, &applyFirst});
    struct Case {
        const char* path;
        uint32_t entry;
        uint32_t crc;
        bool crcComputed;
        bool matches;
    };
    // The first three match: letter case, backslashes and a missing folder do not matter. Each of
    // the others breaks one condition: a longer name, another entry, a CRC off by one, and a CRC
    // that was not computed although the descriptor asks for one.
    const Case cases[] = {
        {"/games/disc/slus_297.13", 0x100008, 0x12345678, true, true},
        {"C:\\games\\SLUS_297.13", 0x100008, 0x12345678, true, true},
        {"SLUS_297.13", 0x100008, 0x12345678, true, true},
        {"/games/SLUS_297.134", 0x100008, 0x12345678, true, false},
        {"/games/SLUS_297.13", 0x100000, 0x12345678, true, false},
        {"/games/SLUS_297.13", 0x100008, 0x12345679, true, false},
        {"/games/SLUS_297.13", 0x100008, 0x12345678, false, false},
    };
    for (const Case& c : cases) {
        applied.clear();
        const std::string out = apply(c.path, c.entry, c.crc, c.crcComputed);
        EXPECT_EQ(applied.size(), c.matches ? 1u : 0u) << c.path;
        if (c.matches)
            EXPECT_EQ(out, "[game_overrides] applying 'Veskar II (SLUS-29713)'\n"
                           "[game_overrides] applied 1 matching override(s).\n");
        else
            EXPECT_EQ(out, "") << c.path;
    }
}

TEST_F(GameOverrides, ZeroFieldsMatchAnyAndOrderIsKept) {
    veskar2::registerGameOverride({"", "SLUS_297.13", 0, 0, &applyFirst});
    veskar2::registerGameOverride({nullptr, nullptr, 0, 0, &applySecond});
    // A descriptor CRC of 0 asks for no CRC, so one that was not computed does not prevent the
    // match.
    const std::string out = apply("/x/SLUS_297.13", 0x1234, 0, false);
    EXPECT_EQ(applied, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(out, "[game_overrides] applying 'unnamed'\n"
                   "[game_overrides] applying 'unnamed'\n"
                   "[game_overrides] applied 2 matching override(s).\n");
}

TEST_F(GameOverrides, DescriptorWithoutCallbackIsRefused) {
    testing::internal::CaptureStderr();
    veskar2::registerGameOverride({"broken", nullptr, 0, 0, nullptr});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[game_overrides] ignoring descriptor with null apply callback.\n");
    // Its null and zero fields would match this file, so the empty output shows the descriptor was
    // never stored.
    EXPECT_EQ(apply("/x/anything", 0, 0, false), "");
}

TEST_F(GameOverrides, DescriptorsRegisteredWhileApplyingWaitForTheNextLoad) {
    veskar2::registerGameOverride({"outer", nullptr, 0, 0, &registerNested});
    apply("/x/a", 0, 0, false);
    EXPECT_EQ(applied, (std::vector<std::string>{"nested"}));
    applied.clear();
    apply("/x/a", 0, 0, false);
    // The second pass registers "late" once more, but that copy waits too, so "second" appears
    // once.
    EXPECT_EQ(applied, (std::vector<std::string>{"nested", "second"}));
}

TEST(BootFileName, TakesTheLastComponent) {
    EXPECT_EQ(veskar2::bootFileName("/a/b/SLUS_297.13"), "SLUS_297.13");
    EXPECT_EQ(veskar2::bootFileName("a\\b\\c.elf"), "c.elf");
    EXPECT_EQ(veskar2::bootFileName("D:game.elf"), "game.elf");
    EXPECT_EQ(veskar2::bootFileName("plain"), "plain");
    // Nothing follows the last separator, so the whole string comes back instead of an empty name.
    EXPECT_EQ(veskar2::bootFileName("/a/b/"), "/a/b/");
}

} // namespace
