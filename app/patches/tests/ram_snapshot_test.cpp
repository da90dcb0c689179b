// RAM snapshots at frame starts: files equal to RDRAM at the frame start they
// were taken at, the index lines, the forms that are refused, and a queue
// that holds a few jobs while the writer catches up.

#include "patches_fixture.h"
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace patches_test;
using testing::HasSubstr;
namespace fs = std::filesystem;

const char* const ignoredLine =
    "[veskar2] PLEXO_RAM_DUMP_AT takes <dir>|<first>:<step>:<count>: ignored\n";

// A file that cannot be opened gives an empty string, which then fails the comparison or size
// check in the test.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RamSnapshotTest : public FrameBusyGetterTest {
protected:
    void SetUp() override {
        FrameBusyGetterTest::SetUp();
        veskar2::setIdleSkip(false);
        folder = vxtest::scratchBase() / "vx_ram_snapshots";
        // The folder name is fixed, so files left by an interrupted run would otherwise be counted
        // by snapshotFiles().
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        // The writer runs on its own thread, so it has to finish before its folder is deleted.
        veskar2::finishRamSnapshots();
        fs::remove_all(folder);
        FrameBusyGetterTest::TearDown();
    }
    // The variable is read when the patches are applied, so it is set first. The base TearDown
    // unsets it again.
    std::string arm(const std::string& value) {
        setenv("PLEXO_RAM_DUMP_AT", value.c_str(), 1);
        return apply();
    }
    // A frame start at vsync v with RDRAM stamped with v at both ends.
    std::string frameAt(uint64_t v) {
        putWord(0x100, static_cast<uint32_t>(v));
        // The top stamp is the inverse of the bottom one, so the two cannot be mistaken for each
        // other: 600 gives 0x258 below and 0xFFFFFDA7 here.
        putWord(0x1FFFFF0, static_cast<uint32_t>(v) ^ 0xFFFFFFFFu);
        testing::internal::CaptureStdout();
        poll(0, v);
        return testing::internal::GetCapturedStdout();
    }
    // A full copy, so that the stamps of later frames do not change what a test expects.
    std::string rdramNow() { return {reinterpret_cast<const char*>(rdram), 0x2000000}; }
    std::vector<std::string> snapshotFiles() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

TEST_F(RamSnapshotTest, ThreeSnapshotsEqualRdramAtTheirFrameStarts) {
    EXPECT_THAT(arm(folder.string() + "|600:60:3"),
                HasSubstr("[veskar2] ram snapshots armed: 3 from vsync 600 every 60 into " +
                          folder.string() + "\n"));
    std::map<uint64_t, std::string> expected;
    std::string out;
    // The targets are 600, 660 and 720. No frame starts at 660, so the first one after it, 661,
    // takes that snapshot. The index counts all frame starts, also those without a snapshot: 600
    // is the 2nd, 661 the 4th and 720 the 6th.
    for (uint64_t v : {590, 600, 630, 661, 700, 720, 780, 840}) {
        out += frameAt(v);
        if (v == 600 || v == 661 || v == 720)
            expected[v] = rdramNow();
    }
    veskar2::finishRamSnapshots();
    EXPECT_EQ(out, "[veskar2] ram snapshots: last one taken at vsync 720\n");
    EXPECT_EQ(snapshotFiles(),
              (std::vector<std::string>{"index.txt", "v600.bin", "v661.bin", "v720.bin"}));
    for (const auto& [v, bytes] : expected) {
        const std::string name = std::string("v").append(std::to_string(v)).append(".bin");
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 32 MB strings.
        EXPECT_TRUE(readFile(folder / name) == bytes) << v;
    }

    std::istringstream index(readFile(folder / "index.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(index, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::StartsWith("target=600 vsync=600 frames=2 host_ms="));
    EXPECT_THAT(lines[1], testing::StartsWith("target=660 vsync=661 frames=4 host_ms="));
    EXPECT_THAT(lines[2], testing::StartsWith("target=720 vsync=720 frames=6 host_ms="));
}

// At 730 the targets 600, 660 and 720 have all passed, yet one frame start takes one snapshot. The
// next target, 660, is already due at 731. Skipping ahead to 780 would leave no v731.bin.
TEST_F(RamSnapshotTest, ALateFrameStartTakesTheMissedTargetNext) {
    arm(folder.string() + "|600:60:5");
    frameAt(730);
    frameAt(731);
    veskar2::finishRamSnapshots();
    EXPECT_EQ(snapshotFiles(), (std::vector<std::string>{"index.txt", "v730.bin", "v731.bin"}));
}

TEST_F(RamSnapshotTest, BadFormsAreIgnored) {
    // In order: zero step, zero count, no separator after the folder, no count, and no numbers.
    for (const std::string tail : {"|600:0:3", "|600:60:0", "600:60:3", "|600:60", "|a:b:c"}) {
        veskar2::resetGamePatchesForTest();
        EXPECT_THAT(arm(folder.string() + tail), HasSubstr(ignoredLine)) << tail;
        // Vsync 700 is past the first target 600, so a form that had been armed by mistake would
        // leave a file here.
        frameAt(700);
    }
    veskar2::finishRamSnapshots();
    EXPECT_EQ(snapshotFiles(), std::vector<std::string>{});
}

TEST_F(RamSnapshotTest, AMissingFolderIsIgnoredWhenArming) {
    const fs::path missing = folder / "missing";
    const std::string out = arm(missing.string() + "|600:60:3");
    EXPECT_THAT(out, HasSubstr("[veskar2] PLEXO_RAM_DUMP_AT folder " + missing.string() +
                               " does not exist: ignored\n"));
    EXPECT_THAT(out, testing::Not(HasSubstr("armed")));
}

TEST_F(RamSnapshotTest, TheWriterSaysItsFirstFailedWrite) {
    arm(folder.string() + "|600:1:3");
    // A directory already holding the name makes the open fail. Both 600 and 601 fail this way,
    // but only the first may be reported.
    fs::create_directory(folder / "v600.bin"); // a file that cannot be opened for writing
    fs::create_directory(folder / "v601.bin");
    // The writer speaks on standard error from its own thread.
    testing::internal::CaptureStderr();
    frameAt(600);
    frameAt(601);
    // Waits until both failures have happened. The snapshot at 602 then shows that the writer
    // still works after a failed write and after a finish.
    veskar2::finishRamSnapshots();
    frameAt(602);
    veskar2::finishRamSnapshots();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "[veskar2] ram snapshots: could not write " + (folder / "v600.bin").string() + "\n");
    EXPECT_EQ(readFile(folder / "v602.bin").size(), 0x2000000u);
}

TEST_F(RamSnapshotTest, ManySnapshotsInARowAllReachTheDisk) {
    arm(folder.string() + "|100:1:12");
    for (uint64_t v = 100; v < 112; ++v)
        frameAt(v);
    veskar2::finishRamSnapshots();
    // Twelve snapshots, v100 to v111, and the index.
    EXPECT_EQ(snapshotFiles().size(), 13u);
    EXPECT_EQ(fs::file_size(folder / "v111.bin"), 0x2000000u);
}

} // namespace
