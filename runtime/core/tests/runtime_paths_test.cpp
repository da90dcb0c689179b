/*
 * Checks how the process-wide runtime paths default, how missing ones are derived from the ELF
 * path and how paths are normalised. The tests share that state in order: the first expects it
 * before a later one sets it.
 */
#include "runtime/core/runtime_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using veskar2::RuntimePaths;

TEST(RuntimePaths, DefaultsToTheCurrentFolder) {
    const RuntimePaths& paths = veskar2::getRuntimePaths();
    EXPECT_TRUE(paths.elfPath.empty());
    EXPECT_FALSE(paths.elfDirectory.empty());
    EXPECT_EQ(paths.hostRoot, paths.elfDirectory);
    EXPECT_EQ(paths.memoryCardRoot, paths.elfDirectory / "mc0");
}

TEST(RuntimePaths, AnElfPathAloneFillsTheRoots) {
    RuntimePaths given;
    given.elfPath = "/games/disc/./SLUS_297.13";
    veskar2::setRuntimePaths(given);
    const RuntimePaths& paths = veskar2::getRuntimePaths();
    EXPECT_EQ(paths.elfPath, fs::path("/games/disc/SLUS_297.13"));
    EXPECT_EQ(paths.elfDirectory, fs::path("/games/disc"));
    EXPECT_EQ(paths.hostRoot, fs::path("/games/disc"));
    EXPECT_EQ(paths.cdromRoot, fs::path("/games/disc"));
    EXPECT_EQ(paths.memoryCardRoot, fs::path("/games/disc/mc0"));
}

TEST(RuntimePaths, FromElfKeepsTheDiscImageAndTurnsBackslashes) {
    RuntimePaths given;
    given.discImagePath = "/isos/game.iso";
    // Setting from an ELF path replaces this root but leaves the disc image alone.
    given.hostRoot = "/elsewhere";
    veskar2::setRuntimePaths(given);
    // Backslashes become slashes first, so b/.. cancels out and /a/c/boot.elf remains.
    veskar2::setRuntimePathsFromElf("/a/b\\..\\c/boot.elf");
    const RuntimePaths& paths = veskar2::getRuntimePaths();
    EXPECT_EQ(paths.elfPath, fs::path("/a/c/boot.elf"));
    EXPECT_EQ(paths.hostRoot, fs::path("/a/c"));
    EXPECT_EQ(paths.memoryCardRoot, fs::path("/a/c/mc0"));
    EXPECT_EQ(paths.discImagePath, fs::path("/isos/game.iso"));
}

TEST(RuntimePaths, NormalizeMakesRelativePathsAbsolute) {
    EXPECT_TRUE(veskar2::normalizePath({}).empty());
    // Resolved against the current folder, with x/.. removed.
    const fs::path p = veskar2::normalizePath("x/../y");
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.filename(), "y");
}

} // namespace
