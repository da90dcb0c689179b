/*
 * Checks the folder taken from a given program path, then the running test program's own path and
 * folder.
 */
#include "platform/program_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramPaths, FolderOfProgram) {
    struct Case {
        const char* program;
        const char* folder;
    };
    // A program directly under the root keeps "/" as its folder; an empty path gives an empty
    // folder.
    const Case cases[] = {
        {"/veskar2", "/"},
        {"/games/veskar2/veskar2", "/games/veskar2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::folderOfProgram(c.program), std::filesystem::path(c.folder))
            << c.program;
    }
}

TEST(ProgramPaths, ExeFolderHoldsTheTestProgram) {
    const std::filesystem::path program = veskar2::modulePath();
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(std::filesystem::exists(program));
    EXPECT_EQ(veskar2::exeFolder(), program.parent_path());
    // Equal addresses show that repeated calls return a reference to one same object.
    EXPECT_EQ(&veskar2::exeFolder(), &veskar2::exeFolder());
}

} // namespace
