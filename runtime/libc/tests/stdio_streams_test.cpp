// Guest stdio streams: fopen rooted at the host0: folder with only the C
// standard's modes, and the stream routines on the handles it gives.

#include "libc_fixture.h"
#include "temp_folder.h"

#include "runtime/core/runtime_paths.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace libc_test {
namespace {

namespace s = ps2_stubs;
namespace fs = std::filesystem;

// Runs the guest stdio routines against a throwaway folder tree and compares return values,
// printed text and the files left on disk. The fixture builds a host root with other files beside
// it, so a test can show both that work inside the root took effect and that nothing outside it
// moved. Path and mode strings go into guest memory, open() passes their addresses to fopen, and
// the 32-bit handle it answers is then fed to the other routines. The runtime paths are shared by
// the whole process, so they are saved before each test and put back after it.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every regular file under a folder with its contents.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder with forward slashes, such as "host0/new.dat", so a
    // prefix test on the key tells which side of the root a file is on.
    std::map<std::string, std::string> files;
    // The iterator does not walk into linked directories by default, and directories themselves
    // leave no key.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files[fs::relative(e.path(), folder).generic_string()] = fileText(e.path());
    return files;
}

class StdioStreams : public LibcFixture {
protected:
    // The paths are saved before anything changes them. The process id in the folder name keeps
    // test processes that run at the same time apart, and a tree left under the same name is
    // removed first.
    void SetUp() override {
        LibcFixture::SetUp();
        saved = veskar2::getRuntimePaths();
        top = vxtest::scratchBase() / ("vx_libc_stdio_" + std::to_string(::getpid()));
        fs::remove_all(top);
        root = top / "host0";
        fs::create_directories(root / "sub");
        fs::create_directories(top / "game" / "code");
        // This file, built.txt and the game library lie outside host0 and have known contents, so
        // a write that escapes the root shows up as changed text.
        std::ofstream(top / "veskar2.ini") << "[settings]\n";
        std::ofstream(top / "built.txt") << "built\n";
        std::ofstream(top / "game" / "code" / "veskar2_game.so") << "code";
        // Sixteen distinct digits: the bytes a read returns also tell which position they came
        // from.
        std::ofstream(root / "existing.txt") << "0123456789abcdef";
        // Starting from the saved paths leaves every path but the host root as it was.
        veskar2::RuntimePaths paths = saved;
        paths.hostRoot = root;
        veskar2::setRuntimePaths(paths);
    }
    void TearDown() override {
        veskar2::getRuntimePaths() = saved;
        fs::remove_all(top);
        LibcFixture::TearDown();
    }

    // Returns 0 when fopen refuses. The path has 0x800 bytes before the mode string begins at
    // 0x1800, so a longer path would be overwritten by the mode.
    uint32_t open(const std::string& path, const std::string& mode) {
        putString(0x1000, path);
        putString(0x1800, mode);
        return static_cast<uint32_t>(call(s::fopen, {0x1000, 0x1800}));
    }

    veskar2::RuntimePaths saved;
    fs::path top, root;
};

// Three outcomes are told apart: the file opens, the host or the mode check fails with an error
// line, or the path is refused with only the trace line printed.
TEST_F(StdioStreams, FopenStaysInsideTheHostRootAndTakesOnlyStandardModes) {
    struct Case {
        std::string path;
        const char* mode;
        bool opens;
        const char* error; // the host's text in the error line, or null for none
    };
    // An absolute host path to a file that really exists, so a refusal cannot be put down to a
    // missing file.
    const std::string outside = (top / "veskar2.ini").string();
    const Case cases[] = {
        {"new.dat", "w", true, nullptr},
        {"sub/made.bin", "wb+", true, nullptr},
        {"existing.txt", "r", true, nullptr},
        {"sub/../existing.txt", "rb", true, nullptr},
        {"existing.txt", "a+", true, nullptr},
        {"existing.txt", "r+b", true, nullptr},
        {"existing.txt", "rb+", true, nullptr},
        {"missing.txt", "r", false, "No such file or directory"},
        {"../veskar2.ini", "w", false, nullptr},
        {"..\\veskar2.ini", "w", false, nullptr},
        {"sub/../../built.txt", "a", false, nullptr},
        {"../game/code/veskar2_game.so", "wb", false, nullptr},
        {outside, "w", false, nullptr},
        {"C:x", "w", false, nullptr},
        {"//server/x", "w", false, nullptr},
        {"x", "w+e", false, "Invalid argument"},
        {"x", "wx", false, "Invalid argument"},
        {"x", "we", false, "Invalid argument"},
        {"x", "rm", false, "Invalid argument"},
        {"x", "w,ccs=UTF-8", false, "Invalid argument"},
        {"x", "r++", false, "Invalid argument"},
        {"x", "wbb", false, "Invalid argument"},
        {"x", "b", false, "Invalid argument"},
        {"x", "", false, "Invalid argument"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const uint32_t handle = open(c.path, c.mode);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.path + " mode " + c.mode);
        EXPECT_EQ(handle != 0, c.opens);
        const std::string trace = "ps2_stub fopen: path='" + c.path + "', mode='" + c.mode + "'";
        EXPECT_EQ(out.rfind(trace, 0), 0u) << out;
        if (c.opens) {
            char tail[32];
            // Only a successful open adds the handle to the trace; a refused one ends right after
            // the mode.
            std::snprintf(tail, sizeof tail, "  -> handle=0x%x", handle);
            EXPECT_EQ(out, trace + tail);
            // Closing at once matters because existing.txt is opened again by later cases.
            EXPECT_EQ(call(s::fclose, {handle}), 0);
        } else {
            EXPECT_EQ(out, trace);
        }
        if (c.error) {
            EXPECT_EQ(err, "ps2_stub fopen error: Failed to open '" + c.path + "' with mode '" +
                               c.mode + "'. Error: " + c.error + "\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // None of the refused modes may create the file before the mode is turned down.
    EXPECT_FALSE(fs::exists(root / "x"));
    // Only the root's files changed.
    EXPECT_EQ(fileText(top / "veskar2.ini"), "[settings]\n");
    EXPECT_EQ(fileText(top / "built.txt"), "built\n");
    EXPECT_EQ(fileText(top / "game" / "code" / "veskar2_game.so"), "code");
    const auto files = snapshot(top);
    for (const auto& [name, text] : files) {
        (void)text;
        // rfind with start 0 can match only at the beginning, so this is a prefix test.
        const bool inRoot = name.rfind("host0/", 0) == 0;
        EXPECT_TRUE(inRoot || name == "veskar2.ini" || name == "built.txt" ||
                    name == "game/code/veskar2_game.so")
            << name;
    }
    EXPECT_TRUE(fs::exists(root / "new.dat"));
    EXPECT_TRUE(fs::exists(root / "sub" / "made.bin"));
}

// Neither string has a terminator, so reading must stop where its memory block ends.
TEST_F(StdioStreams, PathAndModeEndAtTheirBlocksEnd) {
    // The scratchpad is 0x4000 bytes long, so the three letters fill offsets 0x3FFD to 0x3FFF.
    std::memcpy(scratch + 0x4000 - 3, "abc", 3); // no zero byte before the end
    std::memcpy(rdram + rdramEnd - 1, "w", 1);
    // Wrapping round to offset 0 would turn the mode into one beginning "wZ", which is not a
    // standard mode.
    rdram[0] = 'Z'; // what reading on at offset 0 would take
    testing::internal::CaptureStdout();
    const auto handle = static_cast<uint32_t>(call(s::fopen, {scratchEnd - 3, rdramEnd - 1}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ps2_stub fopen: path='abc', mode='w'", 0), 0u) << out;
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(call(s::fclose, {handle}), 0);
    EXPECT_TRUE(fs::exists(root / "abc"));
}

// With no root there is nothing to resolve a name against, so even a plain new name must fail and
// create nothing.
TEST_F(StdioStreams, AnEmptyHostRootOpensNothing) {
    veskar2::RuntimePaths paths = veskar2::getRuntimePaths();
    paths.hostRoot.clear();
    veskar2::getRuntimePaths() = paths;
    testing::internal::CaptureStdout();
    EXPECT_EQ(open("new.dat", "w"), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(root / "new.dat"));
}

// The steps depend on each other: both files stay open throughout, and each expected position or
// file text follows from the reads, writes and seeks before it.
TEST_F(StdioStreams, StreamRoutinesWorkOnTheHandlesAndMoveOnlyWholeItemsThatFit) {
    testing::internal::CaptureStdout();
    const uint32_t h = open("existing.txt", "r+b");
    const uint32_t h2 = open("other.bin", "w+b");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(h, 0u);
    // Handles go up by one with each successful open.
    EXPECT_EQ(h2, h + 1);
    EXPECT_EQ(call(s::fread, {0x2000, 4, 2, h}), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host(0x2000)), 8), "01234567");
    EXPECT_EQ(call(s::ftell, {h}), 8);
    // Ten 4-byte items asked for 10 bytes before the scratchpad's end: two fit.
    std::memset(rdram, 0x55, 16);
    EXPECT_EQ(call(s::fseek, {h, 0, 0}), 0);
    EXPECT_EQ(call(s::fread, {scratchEnd - 10, 4, 10, h}), 2);
    // 0x4000 - 10 is 0x3FF6. Two items fill 8 of the 10 bytes, and the check on rdram[0] shows
    // that the read did not run on into RDRAM.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(scratch + 0x3FF6), 8), "01234567");
    EXPECT_EQ(rdram[0], 0x55);
    // size x count past 32 bits counts in 64 bits: nothing fits, nothing moves.
    EXPECT_EQ(call(s::fread, {0x3000, 0x10000, 0x10001, h2}), 0);
    // The room is 0x8000 bytes, half of one item, so no whole item fits. The product is exactly
    // 2^32, which would be 0 in 32 bits.
    EXPECT_EQ(call(s::fread, {rdramEnd - 0x8000, 0x10000, 0x10000, h}), 0);
    // fwrite from 6 bytes before RDRAM's end: one 4-byte item of three.
    std::memcpy(rdram + rdramEnd - 6, "WXYZuv", 6);
    // Six bytes hold one whole item, "WXYZ"; the "uv" after it is not written.
    EXPECT_EQ(call(s::fwrite, {rdramEnd - 6, 4, 3, h2}), 1);
    // The offset travels as an unsigned register value and must be read as signed: 4 bytes back
    // from the end of a 4-byte file is position 0.
    EXPECT_EQ(call(s::fseek, {h2, uint32_t(-4), 2}), 0);
    EXPECT_EQ(call(s::ftell, {h2}), 0);
    // fileText opens the file separately, so it sees only what has left this stream's buffer.
    EXPECT_EQ(call(s::fflush, {h2}), 0);
    EXPECT_EQ(fileText(root / "other.bin"), "WXYZ");

    // The last seek left the position at 0, where the next write would replace "WXYZ".
    EXPECT_EQ(call(s::fseek, {h2, 0, 2}), 0);
    putString(0x4000, "%s=%d;");
    putString(0x4100, "key");
    // "key=42;" is 7 characters; the return value counts the bytes written.
    EXPECT_EQ(call(s::fprintf, {h2, 0x4000, 0x4100, 42}), 7);
    // The argument list holds one 8-byte cell per argument, whether string address or number, so
    // "key=7;" gives 6.
    const uint64_t cells[2] = {0x4100, 7};
    put(0x4200, cells, sizeof cells);
    EXPECT_EQ(call(s::vfprintf, {h2, 0x4000, 0x4200}), 6);
    // Handle 0 flushes the open streams, which is why the text just written to h2 can be read back
    // below.
    EXPECT_EQ(call(s::fflush, {0}), 0);
    EXPECT_EQ(fileText(root / "other.bin"), "WXYZkey=42;key=7;");

    testing::internal::CaptureStderr();
    EXPECT_EQ(call(s::fseek, {h, 0, 3}), -1);
    EXPECT_EQ(call(s::fseek, {h, 0, 0xFFFFFFFF}), -1);
    EXPECT_EQ(call(s::fread, {0x2000, 0, 5, h}), 0);
    EXPECT_EQ(call(s::fwrite, {0x2000, 1, 1, 0x999}), 0);
    // Handle 0 closes without an error, whereas the second close of h below gives -1.
    EXPECT_EQ(call(s::fclose, {0}), 0);
    EXPECT_EQ(call(s::fclose, {h}), 0);
    EXPECT_EQ(call(s::fclose, {h}), -1);
    EXPECT_EQ(call(s::ftell, {h}), -1);
    EXPECT_EQ(call(s::fflush, {h}), -1);
    // The format string at 0x4000 is still valid, so the failure comes from the closed handle
    // alone.
    EXPECT_EQ(call(s::fprintf, {h, 0x4000}), -1);
    EXPECT_EQ(call(s::fclose, {h2}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    char handleText[16];
    std::snprintf(handleText, sizeof handleText, "0x%x", h);
    const std::string lines[] = {
        "fseek error: Invalid whence value: 3\n",
        "fseek error: Invalid whence value: -1\n",
        "fread error: Invalid arguments. Ptr: 0x2000 (host ptr valid: 1), Handle: " +
            std::string(handleText) + " (file valid: 1), Size: 0, Count: 5\n",
        "fwrite error: Invalid arguments. Ptr: 0x2000 (host ptr valid: 1), Handle: 0x999 (file "
        "valid: 0), Size: 1, Count: 1\n",
        "ps2_stub fclose error: Invalid file handle " + std::string(handleText) + "\n",
        "ftell error: Invalid file handle " + std::string(handleText) + "\n",
        "fflush error: Invalid file handle " + std::string(handleText) + "\n",
        "fprintf error: Invalid file handle or format address. Handle: " + std::string(handleText) +
            " (file valid: 0), Format: 0x4000\n",
    };
    // Searching for each line leaves their order and any other error output out of the test.
    for (const std::string& line : lines)
        EXPECT_NE(err.find(line), std::string::npos) << line;
}

} // namespace
// Folders fail with the host's own reason, while names that are links or pass through one are
// refused without an error line.
TEST_F(StdioStreams, FoldersAndLinksOpenNothing) {
    fs::create_symlink(top / "veskar2.ini", root / "settings");
    fs::create_directory_symlink(top / "game", root / "game");
    // The target does not exist, so following this link with "w" or "a+" would create new.txt
    // outside the root.
    fs::create_symlink(top / "new.txt", root / "dangling");
    struct Case {
        const char* path;
        const char* mode;
        const char* error; // null: refused without the error line
    };
    // An empty path names the host root itself and therefore counts as a folder.
    const Case cases[] = {
        {"", "r", "Is a directory"},     {"", "rb+", "Is a directory"},
        {"sub", "rb", "Is a directory"}, {"sub/", "r", "Is a directory"},
        {"sub", "w", "Is a directory"},  {"settings", "r", nullptr},
        {"settings", "w", nullptr},      {"game/code/veskar2_game.so", "r+b", nullptr},
        {"game", "r", nullptr},          {"dangling", "w", nullptr},
        {"dangling", "a+", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " mode " + c.mode);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(c.path, c.mode), 0u);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_EQ(err, std::string("ps2_stub fopen error: Failed to open '") + c.path +
                               "' with mode '" + c.mode + "'. Error: " + c.error + "\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_EQ(fileText(top / "veskar2.ini"), "[settings]\n");
    EXPECT_EQ(fileText(top / "game" / "code" / "veskar2_game.so"), "code");
    EXPECT_FALSE(fs::exists(top / "new.txt"));
}

// The guest gets a signed 32-bit position. The first size, 2^31, is one past the largest it can
// hold; the second, 2^32 + 5, would look like a valid 5 if merely cut to 32 bits.
TEST_F(StdioStreams, PositionsPast2GiBTellAsMinusOne) {
    // Sparse files: only their sizes count.
    for (const uint64_t size : {uint64_t{0x80000000}, uint64_t{0x100000005}}) {
        { std::ofstream(root / "big.bin", std::ios::binary); }
        fs::resize_file(root / "big.bin", size);
        testing::internal::CaptureStdout();
        const uint32_t handle = open("big.bin", "rb");
        testing::internal::GetCapturedStdout();
        ASSERT_NE(handle, 0u);
        // 0x7FFFFFFF is the last position that can still be told.
        EXPECT_EQ(call(s::fseek, {handle, 0x7FFFFFFF, 0}), 0);
        EXPECT_EQ(call(s::ftell, {handle}), 0x7FFFFFFF);
        EXPECT_EQ(call(s::fseek, {handle, 0, 2}), 0);
        EXPECT_EQ(call(s::ftell, {handle}), -1) << size;
        EXPECT_EQ(call(s::fclose, {handle}), 0);
    }
}

} // namespace libc_test
