/*
 * Checks three disk-related behaviours of the player: copying the memory card folder to a dated
 * backup while thinning out old ones, choosing a bug capture name that is still free, and
 * reporting a failed card write. The card tests share a fixture that builds a small card in a
 * scratch folder, runs the backup at a fixed time, and compares the printed line and the names
 * left behind. Two of them run on a small tmpfs, one full and one read-only, and bring the output
 * back through a report file. The last test changes process-wide paths, then resets them and the
 * failure handler.
 */
#include "temp_folder.h"
#include "veskar2/player_services.h"

#include "file_contents.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/mc/mc_host_state.h"
#include "small_disk.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

// 2031-06-15 in local time, later than every "old" backup below.
std::time_t stampTime() {
    // Built from local calendar fields, so it reads 12:30:45 in whatever time zone the test runs;
    // a fixed epoch value would shift with the zone and stop matching kStamp. Months count from 0,
    // hence 5 for June, and -1 in tm_isdst leaves daylight saving for mktime to work out.
    std::tm t{};
    t.tm_year = 2031 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_min = 30;
    t.tm_sec = 45;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The folder name expected for a backup made at stampTime(): the card folder's own name, then the
// local date and time. The two must change together.
constexpr const char* kStamp = "mc0-20310615-123045";

class CardBackup : public ::testing::Test {
protected:
    // Clears what an interrupted run may have left. The backups folder is not made here: tests
    // that need old backups create it themselves, and in the others the backup has to.
    void SetUp() override {
        root_ = vxtest::scratchBase() / "vx_card_backup";
        fs::remove_all(root_);
        fs::create_directories(card() / "slot");
        std::ofstream(card() / "slot" / "save.bin") << "saved game";
        std::ofstream(card() / "icon.sys") << "icon";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path card() const { return root_ / "mc0"; }
    fs::path backups() const { return root_ / "backups"; }

    // Uses the same time on every call, so a second run() within a test asks for a name that is
    // already taken.
    std::string run() {
        ::testing::internal::CaptureStdout();
        backupMemoryCardAt(card(), backups(), stampTime());
        return ::testing::internal::GetCapturedStdout();
    }

    // Lists plain files as well as folders, in sorted order. The iterator throws when the backups
    // folder does not exist, so call it only once there is one.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(backups())) {
            found.insert(e.path().filename().string());
        }
        return found;
    }

    fs::path root_;
};

TEST_F(CardBackup, CopiesTheCardRecursively) {
    const std::string out = run();
    EXPECT_EQ(out, "[player] memory card backup to " + (backups() / kStamp).string() + "\n");
    std::ifstream saved(backups() / kStamp / "slot" / "save.bin");
    std::string text;
    std::getline(saved, text);
    EXPECT_EQ(text, "saved game");
    EXPECT_TRUE(fs::exists(backups() / kStamp / "icon.sys"));
}

TEST_F(CardBackup, SameSecondGivesTheNextName) {
    run();
    const std::string out = run();
    EXPECT_NE(out.find(std::string(kStamp) + "-2\n"), std::string::npos) << out;
    EXPECT_EQ(names(), (std::set<std::string>{kStamp, std::string(kStamp) + "-2"}));
    EXPECT_TRUE(fs::exists(backups() / (std::string(kStamp) + "-2") / "slot" / "save.bin"));
}

// Six old backups and the new one make seven, so the two oldest, 20200101 and 20200102, must go.
// The other card's folder, "mc0x" and the plain file neither count towards the five nor get
// deleted, although the file's name has the right form and the oldest date.
TEST_F(CardBackup, KeepsTheFiveNewestAndLeavesOtherNames) {
    fs::create_directories(backups());
    for (int day = 1; day <= 6; ++day) {
        fs::create_directory(backups() / ("mc0-2020010" + std::to_string(day) + "-000000"));
    }
    fs::create_directory(backups() / "other-20190101-000000");
    fs::create_directory(backups() / "mc0x");
    std::ofstream(backups() / "mc0-20000101-000000") << "a file, not a backup";
    run();
    EXPECT_EQ(names(),
              (std::set<std::string>{"mc0-20200103-000000", "mc0-20200104-000000",
                                     "mc0-20200105-000000", "mc0-20200106-000000", kStamp,
                                     "other-20190101-000000", "mc0x", "mc0-20000101-000000"}));
}

// The plain name and the suffixes 2 to 99 fill all 99 names. The run must then report failure
// rather than reuse a folder, and the 99 are still cut down to five.
TEST_F(CardBackup, AllNamesTakenCopiesNothing) {
    fs::create_directories(backups() / kStamp);
    for (int n = 2; n <= 99; ++n) {
        fs::create_directory(backups() / (std::string(kStamp) + "-" + std::to_string(n)));
    }
    const std::string out = run();
    EXPECT_EQ(out, "[player] memory card backup FAILED (no free backup name)\n");
    // Nothing merged into the last name; retention still ran.
    EXPECT_FALSE(fs::exists(backups() / (std::string(kStamp) + "-99") / "icon.sys"));
    EXPECT_EQ(names().size(), 5u);
}

TEST_F(CardBackup, MissingOrEmptyCardDoesNothing) {
    fs::remove_all(card());
    EXPECT_EQ(run(), "");
    fs::create_directories(card());
    EXPECT_EQ(run(), "");
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(CardBackup, BackupsAFileIsLoggedNotThrown) {
    std::ofstream(backups()) << "in the way";
    std::string out;
    EXPECT_NO_THROW(out = run());
    EXPECT_NE(out.find("[player] memory card backup FAILED ("), std::string::npos) << out;
    EXPECT_TRUE(fs::is_regular_file(backups()));
}

// Starts on a full disk: every backup fails part-way. Each failure takes
// its partial folder away, so the good backups stay however often it fails.
TEST_F(CardBackup, FailedBackupsOnAFullDiskKeepTheGoodOnes) {
    // At 256 KiB the save is larger than the whole 128 KiB disk, so the copy could not succeed
    // even without the filler.
    vxtest::writeFile(card() / "slot" / "save.bin", std::string(256 * 1024, 's'));
    fs::create_directories(backups());
    // Lies outside the small disk, so writing it needs no room there.
    const fs::path report = root_ / "report.txt";
    const int code = vxtest::runOnSmallDisk(
        backups(), {.bytes = 128 * 1024, .full = true, .readOnly = false},
        [&] {
            for (const char* good : {"mc0-20200101-000000", "mc0-20200102-000000"}) {
                vxtest::writeFile(backups() / good / "icon.sys", "icon");
            }
        },
        [&] {
            std::string out;
            for (int start = 0; start < 5; ++start) {
                ::testing::internal::CaptureStdout();
                // One minute apart, so each start gets a name of its own. If partial folders
                // stayed, five of them plus the two good backups would exceed the limit of five,
                // and the older, good ones would be removed first.
                backupMemoryCardAt(card(), backups(), stampTime() + 60 * start);
                out += ::testing::internal::GetCapturedStdout();
            }
            for (const std::string& name : names()) {
                out += "kept " + name + "\n";
            }
            vxtest::writeFile(report, out);
            return 0;
        });
    if (code == vxtest::kSmallDiskUnavailable) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    ASSERT_EQ(code, 0);
    const std::string out = vxtest::readFile(report);
    const std::string failed = "[player] memory card backup FAILED (No space left on device)\n";
    // Searching backwards from position 0 can only match at the very start, so this asks that the
    // output begin with five failure lines in a row.
    EXPECT_EQ(out.rfind(failed + failed + failed + failed + failed, 0), 0u) << out;
    // The names come out sorted, so the filler and both good backups stand on adjoining lines and
    // one search covers all three.
    EXPECT_NE(out.find("kept filler.bin\nkept mc0-20200101-000000\nkept mc0-20200102-000000\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("kept mc0-2031"), std::string::npos) << "a partial backup stayed: " << out;
}

// A read-only disk: the line names the backups folder's own failure, not
// what making a folder inside the missing one answers.
TEST_F(CardBackup, ReadOnlyDiskGivesTheRealReason) {
    const fs::path disk = root_ / "disk";
    fs::create_directories(disk);
    const fs::path report = root_ / "report.txt";
    const int code = vxtest::runOnSmallDisk(
        disk, {.bytes = 64 * 1024, .full = false, .readOnly = true}, nullptr, [&] {
            ::testing::internal::CaptureStdout();
            backupMemoryCardAt(card(), disk / "backups", stampTime());
            vxtest::writeFile(report, ::testing::internal::GetCapturedStdout());
            return 0;
        });
    if (code == vxtest::kSmallDiskUnavailable) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(vxtest::readFile(report),
              "[player] memory card backup FAILED (Read-only file system)\n");
}

} // namespace
} // namespace veskar2

namespace veskar2 {
namespace {

// A base counts as taken when a file with any of these extensions has it. The files pile up from
// case to case, so the order of the table matters: with the .ram file alone the answer is -2, and
// once -2 has a .gstrace file it becomes -3. The next second starts again without a suffix.
TEST(BugCaptureBase, ASecondCaptureInOneSecondTakesAFreeBase) {
    namespace fs = std::filesystem;
    const fs::path folder = vxtest::scratchBase() / "vx_bug_base";
    fs::remove_all(folder);
    fs::create_directories(folder);
    EXPECT_EQ(freeCaptureBase(folder, 1700000000), folder / "1700000000");
    const struct {
        const char* file;
        const char* base;
    } cases[] = {
        {"1700000000.ram", "1700000000-2"},
        {"1700000000-2.gstrace", "1700000000-3"},
        {"1700000000-3.spr", "1700000000-4"},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.file) << "taken";
        EXPECT_EQ(freeCaptureBase(folder, 1700000000), folder / c.base) << c.file;
    }
    EXPECT_EQ(freeCaptureBase(folder, 1700000001), folder / "1700000001");
    fs::remove_all(folder);
}

} // namespace
} // namespace veskar2

namespace veskar2 {
namespace {

// A card write that fails shows on screen once per run, with the card's
// folder and the system's reason, from whichever thread it failed on.
TEST(SaveFailureNote, ShownOncePerRunWithTheFolderAndTheReason) {
    namespace fs = std::filesystem;
    RuntimePaths paths;
    paths.memoryCardRoot = "/games/veskar/mc0";
    setRuntimePaths(paths);
    Player::install(16.0f / 9.0f);
    ::testing::internal::CaptureStdout();
    // Joined before the note is read, so the report has finished by then. The later report, for
    // another card and another error, must add no line to the output.
    std::thread([] { reportMcSaveFailure(0, ENOSPC); }).join();
    EXPECT_EQ(Player::noteText(), "Saving FAILED in /games/veskar/mc0 (No space left on device)");
    std::thread([] { reportMcSaveFailure(1, EROFS); }).join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[mc] saving to the memory card FAILED in /games/veskar/mc0 (No space left on "
                   "device)\n")
        << "once per run";
    Player::showNote("");
    EXPECT_EQ(Player::noteText(), "") << "no second note";
    // Handler and paths belong to the process, so they are reset for the tests that run after this
    // one.
    setMcSaveFailureHandler(nullptr);
    setRuntimePaths(RuntimePaths{});
}

} // namespace
} // namespace veskar2
