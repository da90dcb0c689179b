/*
 * Tests the helpers that split text into lines, read and write whole files and derive the build's
 * folders from the program's root. The splitting cases run from one table of texts and expected
 * lines. Tests that touch the disk each work in a TempFolder of their own, so they share no state
 * and can run in any order.
 */
#include "veskar2/build_files.h"

#include "build_fixture.h"

#include <gtest/gtest.h>

namespace {

using veskar2::splitLines;
using Lines = std::vector<std::string>;

TEST(SplitLines, EveryTerminatorForm) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // A terminator ends a line and does not open another, so "a\n" is one line and "\n" is one
    // empty line. CR LF counts as one terminator but LF CR as two, hence the empty line in
    // "a\n\rb". The last case passes its length because a zero byte would end the literal early.
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {" x \t\n", {" x \t"}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitLines(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(StartsWith, PrefixesAndLongerPrefixes) {
    EXPECT_TRUE(veskar2::startsWith("dll=x", "dll="));
    EXPECT_TRUE(veskar2::startsWith("abc", ""));
    // A text shorter than the prefix is a plain mismatch.
    EXPECT_FALSE(veskar2::startsWith("dl", "dll="));
    EXPECT_FALSE(veskar2::startsWith("Dll=x", "dll="));
}

TEST(WholeFiles, RoundTripKeepsBytesAndLineEnds) {
    vxtest::TempFolder dir;
    const std::string bytes("a\nb\r\n\0c", 7);
    ASSERT_TRUE(veskar2::writeWholeFile(dir.path() / "f", bytes));
    // Starts out filled, to show that reading replaces the string and does not append to it.
    std::string read = "old";
    ASSERT_TRUE(veskar2::readWholeFile(dir.path() / "f", read));
    EXPECT_EQ(read, bytes);
    // One byte over seven: without truncation the six old bytes after the first would still be
    // there.
    ASSERT_TRUE(veskar2::writeWholeFile(dir.path() / "f", "x"));
    ASSERT_TRUE(veskar2::readWholeFile(dir.path() / "f", read));
    EXPECT_EQ(read, "x") << "writing truncates";
}

TEST(WholeFiles, FailuresLeaveTheTargetAlone) {
    vxtest::TempFolder dir;
    std::string read = "kept";
    EXPECT_FALSE(veskar2::readWholeFile(dir.path() / "missing", read));
    EXPECT_FALSE(veskar2::readWholeFile(dir.path(), read)) << "a folder";
    EXPECT_EQ(read, "kept");
    // Writing does not create a missing parent folder, so callers have to make it first.
    EXPECT_FALSE(veskar2::writeWholeFile(dir.path() / "no" / "f", "x"));
}

TEST(WholeFiles, BackslashPaths) {
    vxtest::TempFolder dir;
    vxtest::writeFile(dir.path() / "sub" / "f", "abc");
    std::string read;
    // On Linux a backslash is an ordinary character in a file name, so this passes only if the
    // reader turns it into a separator.
    ASSERT_TRUE(veskar2::readWholeFile(dir.path().string() + "\\sub\\f", read));
    EXPECT_EQ(read, "abc");
}

TEST(BuildPaths, FoldersBesideTheProgram) {
    const veskar2::BuildPaths paths = veskar2::buildPathsFor("/opt/vx");
    EXPECT_EQ(paths.compilerFolder, "/opt/vx/compiler");
    EXPECT_EQ(paths.gameCodeFolder, "/opt/vx/game/code");
    EXPECT_EQ(paths.workFolder, "/opt/vx/game/code/build.tmp");
    EXPECT_EQ(veskar2::clangResourceFolder(paths.compilerFolder), "/opt/vx/compiler/lib/clang/23");

    const veskar2::BuildPaths own = veskar2::buildPaths();
    EXPECT_TRUE(own.compilerFolder.is_absolute());
    // The compiler folder is one level below the root and the game code folder two, so both climbs
    // must meet.
    EXPECT_EQ(own.compilerFolder.parent_path(), own.gameCodeFolder.parent_path().parent_path());
}

} // namespace
