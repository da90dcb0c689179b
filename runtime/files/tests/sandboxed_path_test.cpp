/*
 * Puts a table of relative paths through isSandboxedRelativePath and checks both its verdict and
 * the normal form it hands back.
 */
#include "runtime/files/sandboxed_path.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* rest;
    bool accepted;
    const char* normal;
};

TEST(SandboxedPath, AcceptsOnlyPathsThatStayInsideTheirRoot) {
    // "a/.." ends exactly at the root and gives an empty path, while "a/../../x" climbs one step
    // above it and is refused.
    const Case cases[] = {
        {"save.dat", true, "save.dat"},
        {"dir/./file", true, "dir/file"},
        {"dir\\sub\\file", true, "dir/sub/file"},
        {"a/../b", true, "b"},
        {"a//b", true, "a/b"},
        {"", true, ""},
        {".", true, ""},
        {"a/..", true, ""},
        {"../x", false, ""},
        {"..\\x", false, ""},
        {"a/../../x", false, ""},
        {"..", false, ""},
        {"/etc/passwd", false, ""},
        {"\\x", false, ""},
        {"//server/share", false, ""},
        {"\\\\server\\share", false, ""},
        {"C:x", false, ""},
        {"c:/x", false, ""},
        {"C:", false, ""},
    };
    for (const Case& c : cases) {
        // No row expects this value, so a refused path has to clear the output.
        std::filesystem::path normal = "untouched";
        EXPECT_EQ(veskar2::isSandboxedRelativePath(c.rest, normal), c.accepted) << c.rest;
        EXPECT_EQ(normal.generic_string(), c.normal) << c.rest;
    }
}

} // namespace
