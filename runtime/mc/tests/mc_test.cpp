// Card folders, staged writes, the libmc handlers, the IOP service numbers and
// the save-screen routines.

#include "mc_fixture.h"
#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/sdk_traces.h"
#include "small_disk.h"
#include "temp_folder.h"

#include "platform/program_paths.h"
#include "runtime/files/guest_files.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace mc_test {
namespace {

using veskar2::mcHostState;

// ---- Folders and paths ---------------------------------------------------------

TEST(McFolders, PortOneBesidePortZero) {
    // The last component of port 0's folder decides: mc0 in either case becomes mc1, another name
    // gains _slot1, and a trailing separator puts mc1 inside the folder. The path is normalised
    // first, so /saves/a/../mc0 counts as /saves/mc0.
    const struct {
        const char* folder;
        const char* port1;
    } cases[] = {
        {"/saves/mc0", "/saves/mc1"},      {"/saves/Card", "/saves/Card_slot1"},
        {"/saves/MC0", "/saves/mc1"},      {"/saves/", "/saves/mc1"}, // inside port 0's folder
        {"/saves/a/../mc0", "/saves/mc1"},
    };
    // The runtime paths are global and this test has no fixture to set them again, so they are put
    // back at the end.
    const veskar2::RuntimePaths saved = veskar2::getRuntimePaths();
    for (const auto& c : cases) {
        veskar2::getRuntimePaths().memoryCardRoot = c.folder;
        EXPECT_EQ(veskar2::mcPortFolder(1), fs::path(c.port1)) << c.folder;
        EXPECT_EQ(veskar2::mcPortFolder(0), fs::path(c.folder).lexically_normal()) << c.folder;
    }
    veskar2::getRuntimePaths() = saved;
}

// A leading slash after the device prefix discards the working directory, a backslash separates
// like a slash, and ".." stops at the root. For "/A/B" with "..//./z", ".." drops B, the empty
// part and "." vanish, and z is appended, giving "/A/z".
TEST(McFolders, GuestPathNormalisation) {
    const struct {
        const char* cwd;
        const char* path;
        const char* normal;
    } cases[] = {
        {"/", "mc0:/A/../B/./c", "/B/c"},
        {"/", "../..", "/"},
        {"/A", "C\\D", "/A/C/D"},
        {"/A", "mc1:/x", "/x"},
        {"/A", "MC0:y", "/A/y"},
        {"/A/B", "..//./z", "/A/z"},
        {"/", "", "/"},
        {"/Q", "/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veskar2::mcNormalizeGuestPathFrom(c.cwd, c.path), c.normal)
            << c.cwd << " + " << c.path;
}

// The marker counts only in the last component, in lower case and with a name in front of it. A
// file inside a folder that carries such a name is therefore an ordinary file.
TEST(McFolders, StagingNames) {
    EXPECT_TRUE(veskar2::isMcStagingName("/c/SAVE.mcwrite1"));
    EXPECT_TRUE(veskar2::isMcStagingName("/c/SAVE.dat.mcwrite12f"));
    EXPECT_FALSE(veskar2::isMcStagingName("/c/.mcwrite1"));
    EXPECT_FALSE(veskar2::isMcStagingName("/c/SAVE.MCWRITE1"));
    EXPECT_FALSE(veskar2::isMcStagingName("/c/SAVE.mcwrite1/x"));
}

// ---- Staged writes ---------------------------------------------------------------

TEST_F(McFixture, OverwriteIsStagedUntilClose) {
    writeFile(card / "SAVE", "old");
    const int32_t fd = open("/SAVE", modeWrite);
    ASSERT_GT(fd, 0);
    // The staging file appears at open, before a byte is written, and sits in the card folder
    // beside its target.
    const auto staging = stagingFilesIn(card);
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(staging[0].rfind("SAVE.mcwrite", 0), 0u);
    EXPECT_EQ(write(fd, "NEW!"), 4);
    // Until the close, both the card file and the guest's listing must look as if no write were
    // under way.
    EXPECT_EQ(readFile(card / "SAVE"), "old");
    EXPECT_EQ(listNames("/*"), (std::vector<std::string>{".", "..", "SAVE"}));
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "NEW!");
    EXPECT_TRUE(stagingFilesIn(card).empty());
}

TEST_F(McFixture, NewFileAppearsWholeAtTheCommit) {
    const int32_t fd = open("/NEWSAVE", modeWrite | modeCreate);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(write(fd, "abc"), 3);
    EXPECT_FALSE(fs::exists(card / "NEWSAVE"));
    EXPECT_EQ(listNames("/*"), (std::vector<std::string>{".", ".."}));
    // A flush commits without ending the write: the descriptor stays usable and later bytes are
    // staged again. The final "abcdef" shows that the staged copy keeps the bytes already
    // committed; if it started empty after the flush, the close would leave only "def".
    EXPECT_EQ(flush(fd), 0);
    EXPECT_EQ(readFile(card / "NEWSAVE"), "abc");
    EXPECT_EQ(write(fd, "def"), 3);
    EXPECT_EQ(readFile(card / "NEWSAVE"), "abc");
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readFile(card / "NEWSAVE"), "abcdef");
    EXPECT_TRUE(stagingFilesIn(card).empty());
}

TEST_F(McFixture, TwoWritersTheLastCloseWins) {
    writeFile(card / "SAVE", "old");
    const int32_t a = open("/SAVE", modeWrite | modeTruncate);
    const int32_t b = open("/SAVE", modeWrite | modeTruncate);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    // Each open has a staging file of its own, so the writers never mix their bytes. The order of
    // the closes decides the outcome, not the order of the opens or writes: b closes first and is
    // then replaced by a.
    EXPECT_EQ(stagingFilesIn(card).size(), 2u);
    write(a, "from a");
    write(b, "from b");
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "from b");
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "from a");
}

TEST_F(McFixture, InitAbandonsAnOpenWrite) {
    writeFile(card / "SAVE", "old");
    const int32_t fd = open("/SAVE", modeReadWrite);
    ASSERT_GT(fd, 0);
    write(fd, "lost");
    // Init drops the open descriptor together with its staging file and commits nothing, so the
    // later close finds an unknown descriptor and answers -4.
    callB(slotInit, {});
    EXPECT_EQ(readFile(card / "SAVE"), "old");
    EXPECT_TRUE(stagingFilesIn(card).empty());
    EXPECT_EQ(close(fd), -4);
}

TEST_F(McFixture, ThirtyThirdOpenLeavesNothingBehind) {
    writeFile(card / "SAVE", "old");
    for (int i = 0; i < 32; ++i)
        ASSERT_GT(open("/SAVE", modeWrite), 0) << i;
    EXPECT_EQ(stagingFilesIn(card).size(), 32u);
    // With 32 descriptors in use the next open answers -7, for an existing file and for a new one.
    // The staging count must stay at 32: a refused open may not leave a file that no descriptor
    // would ever commit or remove.
    EXPECT_EQ(open("/SAVE", modeWrite), -7);
    EXPECT_EQ(open("/OTHER", modeWrite | modeCreate), -7);
    EXPECT_EQ(stagingFilesIn(card).size(), 32u);
    callB(slotInit, {});
    EXPECT_TRUE(stagingFilesIn(card).empty());
}

TEST_F(McFixture, ColonComponentIsRefused) {
    EXPECT_EQ(open("/C:/x", modeWrite | modeCreate), -4);
    EXPECT_EQ(open("C:", modeWrite | modeCreate), -4);
    EXPECT_EQ(simple(slotMkdir, 11, "/D:"), -4);
    // The refusals must come before any folder or staging file is made, so the card is still
    // empty.
    EXPECT_EQ(std::distance(fs::directory_iterator(card), fs::directory_iterator()), 0);
}

// CI runs as root, so permission bits would not stop the rename: a non-empty
// folder where the card file was does.
TEST_F(McFixture, FailedCommitKeepsTheStagingFile) {
    writeFile(card / "SAVE", "old");
    const int32_t fd = open("/SAVE", modeWrite | modeTruncate);
    ASSERT_GT(fd, 0);
    write(fd, "precious");
    // Swapping the file for a folder after the open lets the staging succeed and makes only the
    // final rename fail. The new bytes then exist nowhere but in the staging file, which is why it
    // must survive and why the message has to name it.
    fs::remove(card / "SAVE");
    writeFile(card / "SAVE" / "inside", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(close(fd), -4);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto staging = stagingFilesIn(card);
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_NE(err.find("[mc] could not write the save; the new data is kept in "),
              std::string::npos);
    EXPECT_NE(err.find(staging[0]), std::string::npos) << err;
    EXPECT_EQ(readFile(card / staging[0]), "precious");
}

TEST_F(McFixture, ReadAndWriteStopAtTheBlockEnd) {
    writeFile(card / "SAVE", std::string(64, 'x'));
    const int32_t fd = open("/SAVE", modeRead);
    ASSERT_GT(fd, 0);
    // The buffer starts 10 bytes before the end of guest memory, so a request for 64 bytes is cut
    // to 10 and reported as 10, not refused.
    callB(slotRead, {uint32_t(fd), 0x2000000 - 10, 64});
    EXPECT_EQ(result(5), 10);
    // A zero-length read on an open descriptor is a success, while an unknown descriptor such as
    // 77 answers -4.
    callB(slotRead, {uint32_t(fd), kBuffer, 0});
    EXPECT_EQ(result(5), 0);
    callB(slotRead, {77, kBuffer, 16});
    EXPECT_EQ(result(5), -4);
    callB(slotSeek, {uint32_t(fd), 4, 7}); // an unknown origin is the start
    EXPECT_EQ(result(4), 4);
    // Origin 2 is the end of the file, so offset 0 gives its size, 64.
    callB(slotSeek, {uint32_t(fd), 0, 2});
    EXPECT_EQ(result(4), 64);
    EXPECT_EQ(close(fd), 0);
}

// Opens through the runtime's own file table instead of the libmc handlers, so the descriptor is
// used with fileTable() and never with the helpers of the fixture. The flags carry the same bits
// as the mode constants: 0x2 writes, 0x200 creates and 0x400 truncates.
int32_t fioOpen(PS2Runtime& runtime, const std::string& path, uint32_t flags) {
    const veskar2::RuntimePaths& paths = veskar2::getRuntimePaths();
    return veskar2::openGuestFile(runtime.fileTable(), path, flags,
                                  {paths.hostRoot, paths.cdromRoot, paths.memoryCardRoot},
                                  runtime.romProfiles());
}

// fio's mc0: device writes through the same staging: the card file changes
// only when the guest closes it.
TEST_F(McFixture, FioWritesToTheCardAreStaged) {
    writeFile(card / "SAVE", "old");
    const int32_t fd = fioOpen(*runtime, "mc0:/SAVE", 0x2 | 0x400);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime->fileTable().write(fd, "fio!", 4), 4);
    EXPECT_EQ(readFile(card / "SAVE"), "old");
    EXPECT_EQ(stagingFilesIn(card).size(), 1u);
    EXPECT_EQ(runtime->fileTable().close(fd), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "fio!");
    EXPECT_TRUE(stagingFilesIn(card).empty());

    const int32_t created = fioOpen(*runtime, "mc0:/NEW", 0x3 | 0x200);
    ASSERT_GE(created, 3);
    EXPECT_EQ(runtime->fileTable().write(created, "n", 1), 1);
    // A created file, too, stays out of the card until the close, here without a flush.
    EXPECT_FALSE(fs::exists(card / "NEW"));
    EXPECT_EQ(runtime->fileTable().close(created), 0);
    EXPECT_EQ(readFile(card / "NEW"), "n");
    // A missing file without the create bit is still refused.
    EXPECT_EQ(fioOpen(*runtime, "mc0:/MISSING", 0x3), -1);
    EXPECT_TRUE(stagingFilesIn(card).empty());
}

// A staged fio card file seeks as any other fio host file: the same offset
// range, the same whence values and the same 32-bit positions.
TEST_F(McFixture, FioStagedCardFileSeeksAsAHostFile) {
    writeFile(card / "SAVE", "0123456789");
    writeFile(card / "PLAIN", "0123456789");
    const int32_t staged = fioOpen(*runtime, "mc0:/SAVE", 0x3);
    ASSERT_GE(staged, 3);
    ASSERT_EQ(stagingFilesIn(card).size(), 1u);
    veskar2::HostOpenFile plain(std::fopen((card / "PLAIN").c_str(), "rb"));
    // The rows build on each other: 4 from the start, then 2 further to 6, then 3 back from the
    // end of ten bytes to 7. The same holds for the row after INT32_MAX, which steps one past the
    // largest position and is refused. Both files must get the same rows in the same order.
    const struct {
        int64_t offset;
        int whence;
        int64_t expected;
    } rows[] = {
        {4, 0, 4},
        {2, 1, 6},
        {-3, 2, 7},
        {-1, 0, -1},
        {int64_t(1) << 32, 0, -1},
        {int64_t(INT32_MIN) - 1, 1, -1},
        {0, 3, -1},
        {0, -1, -1},
        {INT32_MAX, 0, INT32_MAX},
        {1, 1, -1}, // a position past the 32-bit range
        {0, 0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(runtime->fileTable().seek(staged, r.offset, r.whence), r.expected)
            << r.offset << " whence " << r.whence;
        EXPECT_EQ(plain.seek(r.offset, r.whence), r.expected)
            << "host file: " << r.offset << " whence " << r.whence;
    }
    EXPECT_EQ(runtime->fileTable().close(staged), 0);
    // Seeking to INT32_MAX without writing must not lengthen the file, so the close commits the
    // ten original bytes.
    EXPECT_EQ(readFile(card / "SAVE"), "0123456789");
}

// A save as the game makes it: a folder, an icon file and a data file, which
// land as plain files in the card folder.
TEST_F(McFixture, SaveLandsAsPlainFiles) {
    EXPECT_EQ(simple(slotMkdir, 11, "/BESLES-50000"), 0);
    // The lengths 964 and 2104 are the ones that mcGetIconCapacitySize and
    // mcGetSaveFileCapacitySize answer.
    const struct {
        const char* name;
        std::string data;
    } files[] = {{"/BESLES-50000/icon.sys", std::string(964, 'i')},
                 {"/BESLES-50000/BESLES-50000", std::string(2104, 'd')}};
    for (const auto& f : files) {
        const int32_t fd = open(f.name, modeWrite | modeCreate);
        ASSERT_GT(fd, 0) << f.name;
        EXPECT_EQ(write(fd, f.data), int32_t(f.data.size()));
        EXPECT_EQ(close(fd), 0);
        // The leading slash is cut off because joining an absolute path with / would replace the
        // card folder instead of extending it.
        EXPECT_EQ(readFile(card / std::string(f.name).substr(1)), f.data);
    }
    EXPECT_EQ(listNames("/BESLES-50000/*"),
              (std::vector<std::string>{".", "..", "BESLES-50000", "icon.sys"}));
    EXPECT_TRUE(stagingFilesIn(card).empty());
}

// ---- The libmc handlers ----------------------------------------------------------------

TEST_F(McFixture, SyncPairs) {
    EXPECT_EQ(callB(slotSync, {0, kOut, kOut + 4}), -1); // right after init
    writeFile(card / "A", "a");
    open("/A", modeRead); // result() synced it
    // Sync hands over a command once. The open was already collected by result(), so nothing is
    // pending and the answer is -1.
    EXPECT_EQ(callB(slotSync, {0, kOut, kOut + 4}), -1);
    // The order matters: the delete removes the folder that the mkdir row made. The file-info row
    // needs an existing file, hence the switch to "/A" below.
    const struct {
        int slot;
        int command;
        int32_t expected;
    } rows[] = {
        {slotGetEntSpace, 18, 1024},
        {slotSetFileInfo, 14, 0},
        {slotMkdir, 11, 0},
        {slotDelete, 15, 0},
    };
    for (const auto& r : rows) {
        putString(kName, "/DIR");
        if (r.slot == slotSetFileInfo)
            putString(kName, "/A");
        callB(r.slot, {0, 0, kName});
        // The second out address is 0, so only the command word is asked for; sync still answers 1
        // and uses up the command.
        EXPECT_EQ(callB(slotSync, {0, kOut, 0}), 1);
        int32_t words[2];
        std::memcpy(words, host(kOut), 8);
        EXPECT_EQ(words[0], r.command);
        EXPECT_EQ(callB(slotSync, {0, kOut, kOut + 4}), -1);
    }
    // Out words past the end of RDRAM are skipped.
    callB(slotGetEntSpace, {});
    // Only two and three bytes are left at these addresses and a word needs four. The sync itself
    // still succeeds.
    EXPECT_EQ(callB(slotSync, {0, 0x2000000 - 2, 0x2000000 - 3}), 1);
}

// The calls' trace lines, each on a line of its own, come only with the
// SDK call traces on.
TEST_F(McFixture, TraceLinesAreWholeLinesBehindTheSdkCallTraces) {
    writeFile(card / "A", "a");
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "traces on" : "traces off");
        // A named object, so that the setting lasts for the whole pass of the loop; an unnamed
        // temporary would end at once.
        const veskar2::SdkCallTracesScope traces(on);
        testing::internal::CaptureStdout();
        const int32_t fd = open("/A", modeRead);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!on) {
            EXPECT_EQ(out, "");
            continue;
        }
        // The helpers sync after each command, so one open and one close give three lines in this
        // order: the open, its sync with the descriptor as result, and the sync of the close.
        EXPECT_NE(out.find("[mc:open] /A flags=0x1 existed=1\n[MC] Sync cmd=2 result=" +
                           std::to_string(fd) + "\n[MC] Sync cmd=3 result=0\n"),
                  std::string::npos)
            << out;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n') << out;
        // The first "[MC]" after the start must come straight after a line break, which fails if a
        // trace line is glued to the one before it.
        EXPECT_EQ(out.find("[MC]", 1), out.find("\n[MC]") + 1) << out;
    }
}

TEST_F(McFixture, GetInfoTable) {
    // Port 2 and slot 1 do not exist here and answer -4 with zeroed words. An unformatted card is
    // still reported as type 2, but with no free space, format 0 and result -2.
    const struct {
        uint32_t port, slot;
        bool unformat;
        int32_t type, free, format, result;
    } rows[] = {
        {0, 0, false, 2, 8192, 1, 0}, {1, 0, false, 2, 8192, 1, 0}, {2, 0, false, 0, 0, 0, -4},
        {0, 1, false, 0, 0, 0, -4},   {0, 0, true, 2, 0, 0, -2},
    };
    for (const auto& r : rows) {
        callB(slotInit, {});
        if (r.unformat) {
            callB(slotUnformat, {r.port, 0});
            // Collects the unformat command, so that the sync further down belongs to GetInfo.
            result(17);
        }
        // The fill differs from every expected value, so a word that the handler leaves alone
        // cannot pass as a written zero.
        std::memset(host(kOut), 0xAA, 16);
        callB(slotGetInfo, {r.port, r.slot, kOut, kOut + 4, kOut + 8});
        int32_t words[3];
        // The words have to be copied before result(1) runs, because that sync writes its command
        // and result over the same addresses.
        std::memcpy(words, host(kOut), 12);
        EXPECT_EQ(words[0], r.type);
        EXPECT_EQ(words[1], r.free);
        EXPECT_EQ(words[2], r.format);
        EXPECT_EQ(result(1), r.result);
    }
}

TEST_F(McFixture, GetDirOrderAttributesAndRecords) {
    fs::create_directories(card / "B");
    fs::create_directories(card / "a");
    writeFile(card / "c.mcwrite3", "staging");
    writeFile(card / "data.bin", "12345");
    const std::time_t stamp = 1700000000; // 2023-11-14 22:13:20 UTC
    fs::last_write_time(card / "data.bin", std::chrono::file_clock::from_sys(
                                               std::chrono::system_clock::from_time_t(stamp)));
    // Sorted without regard to case, so "a" comes before "B", and the staging file is left out.
    // The records are still in kBuffer after listNames returns and are read from there next.
    EXPECT_EQ(listNames("/*"), (std::vector<std::string>{".", "..", "a", "B", "data.bin"}));
    veskar2::McDirEntry e[5];
    std::memcpy(e, host(kBuffer), sizeof e);
    // Records 0 to 3 are the folders ".", "..", "a" and "B", which report size 0; record 4 is the
    // file, whose attributes differ and whose size is its five bytes.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(e[i].attributes, 0x80A3);
        EXPECT_EQ(e[i].size, 0u);
    }
    EXPECT_EQ(e[4].attributes, 0x8093);
    EXPECT_EQ(e[4].size, 5u);
    // One zero byte, then second, minute, hour, day and month, and the year in two bytes with the
    // low one first: 2023 is 0x07E7, stored as 0xE7, 0x07.
    const uint8_t expectedTime[8] = {0, 20, 13, 22, 14, 11, 2023 & 0xFF, 2023 >> 8};
    EXPECT_EQ(std::memcmp(e[4].created, expectedTime, 8), 0);
    EXPECT_EQ(std::memcmp(e[4].modified, expectedTime, 8), 0);
    EXPECT_EQ(e[4].reserved0 | e[4].reserved1 | e[4].reserved2, 0u);

    // A directory's own path lists its contents; a file's only itself.
    writeFile(card / "a" / "x", "1");
    EXPECT_EQ(listNames("/a"), (std::vector<std::string>{".", "..", "x"}));
    EXPECT_EQ(listNames("/data.bin"), (std::vector<std::string>{"data.bin"}));
    // Sorting ignores case but matching does not, so the upper-case name finds nothing.
    EXPECT_EQ(listNames("/DATA.BIN"), (std::vector<std::string>{}));
    EXPECT_EQ(listNames("/d*"), (std::vector<std::string>{"data.bin"}));

    // A 40-byte name keeps its first 31 bytes.
    const std::string longName(40, 'n');
    writeFile(card / "a" / longName, "");
    // The record's name is cut, yet the pattern still finds the file.
    EXPECT_EQ(listNames("/a/n*"), (std::vector<std::string>{std::string(31, 'n')}));

    // t0 = 0 answers 0; t1 = 0 counts and writes nothing.
    putString(kName, "/*");
    callB(slotGetDir, {0, 0, kName, 0, 0, kBuffer});
    EXPECT_EQ(result(13), 0);
    std::memset(host(kBuffer), 0xCC, 64);
    callB(slotGetDir, {0, 0, kName, 0, 64, 0});
    EXPECT_EQ(result(13), 5);
    EXPECT_EQ(*host(kBuffer), 0xCC);
    // n records that do not fit answer -5.
    callB(slotGetDir, {0, 0, kName, 0, 3, 0x2000000 - 64 * 3 + 1});
    EXPECT_EQ(result(13), -5);
    // Three records take 192 bytes. Starting exactly 192 before the end they fit, and the limit of
    // 3 cuts the five matches to 3; one byte later the whole request is refused.
    callB(slotGetDir, {0, 0, kName, 0, 3, 0x2000000 - 64 * 3});
    EXPECT_EQ(result(13), 3);
}

TEST_F(McFixture, ChdirKeepsTheCwdOnFailure) {
    fs::create_directories(card / "A");
    putString(kName, "/A");
    callB(slotChdir, {0, 0, kName, (kOut + 64)});
    EXPECT_EQ(result(12), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(host((kOut + 64))), "/A");
    putString(kName, "missing");
    // The name is relative and so is looked up in /A. After the failure the relative open of "f"
    // further down still works, which shows that the working directory is unchanged.
    callB(slotChdir, {0, 0, kName, (kOut + 64)});
    EXPECT_EQ(result(12), -4);
    EXPECT_STREQ(reinterpret_cast<const char*>(host((kOut + 64))), "/A");
    writeFile(card / "A" / "f", "rel");
    EXPECT_GT(open("f", modeRead), 0);
    // A copy that does not fit is not written.
    std::memset(host(0x2000000 - 2), 0x55, 2);
    // A zero name address leaves the directory as it is and only asks for its name. "/A" needs
    // three bytes with its terminator and two are left, so nothing is copied, though the command
    // still answers 0.
    callB(slotChdir, {0, 0, 0, 0x2000000 - 2});
    EXPECT_EQ(result(12), 0);
    EXPECT_EQ(*host(0x2000000 - 2), 0x55);
}

TEST_F(McFixture, OpenMkdirDeleteRows) {
    fs::create_directories(card / "DIR");
    writeFile(card / "FILE", "f");
    EXPECT_EQ(open("/", modeRead), -5);
    EXPECT_EQ(open("/DIR", modeRead), -5);
    EXPECT_EQ(open("/MISSING", modeRead), -4);
    // Creating a file does not create its parent folder, so a missing one answers -4.
    EXPECT_EQ(open("/NODIR/NEW", modeWrite | modeCreate), -4);
    // Making a folder that already exists counts as success, while a file of that name answers -5.
    EXPECT_EQ(simple(slotMkdir, 11, "/DIR"), 0);
    EXPECT_EQ(simple(slotMkdir, 11, "/FILE"), -5);
    writeFile(card / "DIR" / "one", "1");
    EXPECT_EQ(simple(slotDelete, 15, "/DIR"), -6);
    fs::remove(card / "DIR" / "one");
    writeFile(card / "DIR" / "one.mcwrite9", "s");
    // A staging file does not make a folder count as full: the guest cannot see it, so it would
    // otherwise be told that an apparently empty folder cannot be deleted. It goes with the
    // folder.
    EXPECT_EQ(simple(slotDelete, 15, "/DIR"), 0);
    EXPECT_FALSE(fs::exists(card / "DIR"));
    EXPECT_EQ(simple(slotDelete, 15, "/"), -4);
    putString(kName, "/FILE");
    // The second name needs an address of its own, because rename reads both in one call.
    putString(kName2, "/RENAMED");
    callB(slotRename, {0, 0, kName, kName2});
    EXPECT_EQ(result(19), 0);
    EXPECT_EQ(readFile(card / "RENAMED"), "f");
}

TEST_F(McFixture, FormatEmptiesTheFolderInPlace) {
    writeFile(card / "SAVE" / "data", "d");
    fs::create_symlink(base / "game", card / "link");
    writeFile(base / "game" / "keep.txt", "k");
    // Unformat empties the card as format does but also leaves it unformatted: opening for a new
    // file answers -2 until the format call below.
    callB(slotUnformat, {0, 0});
    EXPECT_EQ(result(17), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(card), fs::directory_iterator()), 0);
    EXPECT_EQ(readFile(base / "game" / "keep.txt"), "k"); // the link went as a link
    EXPECT_EQ(open("/X", modeWrite | modeCreate), -2);
    callB(slotFormat, {0, 0});
    EXPECT_EQ(result(16), 0);
    EXPECT_GT(open("/X", modeWrite | modeCreate), 0);
}

TEST_F(McFixture, FormatRefusesProgramFoldersAndKeepsANestedPortOne) {
    struct Row {
        fs::path folder;
        int32_t expected;
    };
    writeFile(base / "game" / "SLUS_297.13", "elf");
    // Each folder is a place where emptying the card would delete program files. The second row
    // covers a parent of the boot program's folder, which is found only if the check looks further
    // than for equal paths.
    const Row rows[] = {
        {base / "game", -4},        // the boot program's folder
        {base, -4},                 // holds it
        {veskar2::exeFolder(), -4}, // the program's own folder
    };
    for (const Row& r : rows) {
        veskar2::getRuntimePaths().memoryCardRoot = r.folder;
        callB(slotFormat, {0, 0});
        EXPECT_EQ(result(16), r.expected) << r.folder;
    }
    EXPECT_EQ(readFile(base / "game" / "SLUS_297.13"), "elf");

    // A port-0 folder ending in a separator holds port 1's card.
    fs::path saves = base / "saves";
    writeFile(saves / "mc1" / "P1SAVE", "port 1");
    writeFile(saves / "P0SAVE", "port 0");
    // The separator is added as text because it decides where port 1 lies: with it port 1 is
    // saves/mc1, inside the folder being formatted, and must be spared while the rest goes.
    veskar2::getRuntimePaths().memoryCardRoot = saves.string() + "/";
    callB(slotFormat, {0, 0});
    EXPECT_EQ(result(16), 0);
    EXPECT_FALSE(fs::exists(saves / "P0SAVE"));
    EXPECT_EQ(readFile(saves / "mc1" / "P1SAVE"), "port 1");
}

// Patterns without "[" against fnmatch.fnmatchcase on names without "*?[".
TEST(McWildcard, AgreesWithFnmatch) {
    // A fixed seed gives the same 3000 cases on every run, so a mismatch can be repeated. Names
    // have 0 to 6 characters and patterns 0 to 5, so empty ones occur as well.
    std::mt19937 random(20261227);
    const std::string nameBytes = "ab.A_1";
    const std::string patternBytes = "ab.A_1*?";
    std::vector<std::pair<std::string, std::string>> cases;
    for (int i = 0; i < 3000; ++i) {
        std::string name, pattern;
        for (int n = random() % 7; n > 0; --n)
            name += nameBytes[random() % nameBytes.size()];
        for (int n = random() % 6; n > 0; --n)
            pattern += patternBytes[random() % patternBytes.size()];
        cases.emplace_back(pattern, name);
    }
    const fs::path input = vxtest::scratchBase() / ("vx_mc_fnmatch_" + std::to_string(getpid()));
    {
        // The inner block closes the stream, and so writes out its buffer, before the other
        // process opens the file. Tab and line break can separate the fields because neither
        // alphabet contains them.
        std::ofstream out(input);
        for (const auto& [p, n] : cases)
            out << p << '\t' << n << '\n';
    }
    // Only the line break is stripped, so an empty pattern or name survives as an empty field and
    // the split still gives two parts.
    const std::string command =
        "python3 -c \"import sys,fnmatch\nfor l in open(sys.argv[1]):\n p,n=l.rstrip('\\n')"
        ".split('\\t')\n print(int(fnmatch.fnmatchcase(n,p)))\" " +
        input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answers;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        answers.append(buffer, got);
    // The pipe is read to its end first; a zero status then shows that the script ran through and
    // that the answers are complete.
    ASSERT_EQ(::pclose(pipe), 0);
    fs::remove(input);
    // Each answer is one digit and a line break, so the answer to case i stands at index 2 * i.
    ASSERT_EQ(answers.size(), cases.size() * 2);
    int mismatches = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool expected = answers[2 * i] == '1';
        // The count goes up on each mismatch but only the first nine are printed, so a broken
        // matcher does not flood the log; the check after the loop still fails for any number of
        // them.
        if (veskar2::matchMcWildcard(cases[i].first, cases[i].second) != expected &&
            ++mismatches < 10)
            ADD_FAILURE() << "pattern '" << cases[i].first << "' name '" << cases[i].second << "'";
    }
    EXPECT_EQ(mismatches, 0);
}

// ---- IOP service numbers ----------------------------------------------------------------

TEST_F(McFixture, ServiceNumbersReachTheirHandlers) {
    fs::create_directories(card / "D");
    writeFile(card / "D" / "F", "x");
    putString(kName, "/D/F");
    putString(kName2, "/D");
    // The rows form one session and keep their order. Open answers descriptor 1, which the seek
    // and the close then use; the seek to the end of "x" gives 1, and the delete comes after the
    // close. The service number is not the libmc command number: 8 is recorded as command 12.
    const struct {
        uint32_t number;
        uint32_t args[5];
        int32_t lastCommand;
        int32_t result;
    } rows[] = {
        {1, {1, 0, kOut, kOut + 4, kOut + 8}, 1, 0}, // GetInfo
        {10, {0, 0, kName, 0, 0}, 14, 0},            // SetFileInfo
        {8, {0, 0, kName2, kOut, 0}, 12, 0},         // Chdir
        {9, {0, 0, kName2, 0, 10}, 13, 3},           // GetDir: ., .., F
        {14, {0, 0, kName2, 0, 0}, 11, 0},           // Mkdir of an existing directory
        {2, {0, 0, kName, modeRead, 0}, 2, 1},       // Open
        {4, {1, 0, 2, 0, 0}, 4, 1},                  // Seek to the end
        {3, {1, 0, 0, 0, 0}, 3, 0},                  // Close
        {11, {0, 0, kName, 0, 0}, 15, 0},            // Delete
    };
    for (const auto& r : rows) {
        // A context of its own, separate from the fixture's ctx, holding just the five arguments.
        R5900Context call{};
        for (int i = 0; i < 5; ++i)
            call.gpr[PS2_A0 + i].s64[0] = static_cast<int32_t>(r.args[i]);
        EXPECT_EQ(veskar2::runMcServiceCall(rdram, runtime.get(), r.number, call), r.result)
            << r.number;
        EXPECT_EQ(veskar2::snapshotMcState().lastCommand, r.lastCommand) << r.number;
    }
    // The game's next sceMcSync sees the IOP side's command.
    EXPECT_EQ(callB(slotSync, {0, kOut, kOut + 4}), 1);
    R5900Context call{};
    // An unsupported number answers -1. The next check compares the same value as unsigned bits,
    // which is how it looks in a 32-bit register.
    EXPECT_EQ(veskar2::runMcServiceCall(rdram, runtime.get(), 15, call), -1);
    EXPECT_EQ(static_cast<uint32_t>(veskar2::runMcServiceCall(rdram, runtime.get(), 99, call)),
              0xFFFFFFFFu);
    EXPECT_EQ(veskar2::runMcServiceCall(rdram, runtime.get(), 0, call), 0); // Init
}

TEST_F(McFixture, TheIopCardServiceReachesTheHandlers) {
    fs::create_directories(card / "D");
    putString(kName2, "/D");
    veskar2::PS2IopHostAdapter adapter(runtime.get());
    plexo::iop::McHostRequest request;
    request.type = 9; // GetDir: ., ..
    // The arguments have the libmc order, with the name third and the record limit fifth. An empty
    // folder still counts "." and "..", so the call itself answers 2 without a sync.
    request.arguments[2] = kName2;
    request.arguments[4] = 10;
    EXPECT_EQ(adapter.memoryCardCall(request), 2);
    EXPECT_EQ(veskar2::snapshotMcState().lastCommand, 13);
}

// ---- Save-screen routines ----------------------------------------------------------------

TEST_F(McFixture, SaveScreenRoutines) {
    // The cursor is carried from row to row. Slot 134 sets it, 125 moves it by a1, 118 reads it,
    // and 132 and 135 reset it to 0. So 3 moved by 100 stops at 15, and 7 moved by 0x7FFFFFFF
    // wraps to a negative number and stops at -1, whereas the last row makes the same move from 0
    // and stops at 15.
    const struct {
        int slot;
        uint32_t a1;
        int64_t v0;
        int32_t cursorAfter; // -99: not checked
    } rows[] = {
        {101, 0, 0, -99},
        {102, 0, 1, -99},
        {117, 0, 52, -99},
        {119, 0, 103, -99},
        {120, 0, 964, -99},
        {121, 0, 46072, -99},
        {123, 0, 2104, -99},
        {143, 0, 0, -99},
        {134, 3, 0, 3},
        {125, 100, 0, 15},
        {134, 3, 0, 3},
        {125, uint32_t(-100), 0, -1},
        {134, uint32_t(-5), 0, -1},
        {134, 7, 0, 7},
        {118, 0, 7, 7},
        {125, 0x7FFFFFFF, 0, -1},
        {134, 15, 0, 15},
        {125, 0x80000000u, 0, -1},
        {132, 0, 1, 0},
        {134, 9, 0, 9},
        {135, 0, 0, 0},
        {125, 0x7FFFFFFF, 0, 15},
    };
    for (const auto& r : rows) {
        ctx = R5900Context{};
        // Sign-extended from 32 bits, so that a negative step reaches the register as a negative
        // number.
        ctx.gpr[PS2_A1].s64[0] = static_cast<int32_t>(r.a1);
        veskar2::hostApi.stubTable[r.slot](rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], r.v0) << "slot " << r.slot;
        if (r.cursorAfter != -99) {
            EXPECT_EQ(mcHostState().saveScreenCursor.load(), r.cursorAfter)
                << "slot " << r.slot << " a1 " << r.a1;
        }
    }
    putString(kName, "hello");
    ctx = R5900Context{};
    ctx.gpr[PS2_A0].s64[0] = kName;
    veskar2::hostApi.stubTable[124](rdram, &ctx, runtime.get());
    // Five characters after the start, so the result points at the terminator.
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], kName + 5);
    ctx.gpr[PS2_A0].s64[0] = 0;
    veskar2::hostApi.stubTable[124](rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0);
}

// ---- Crash safety ----------------------------------------------------------------------

// A child overwrites a save, creates another, flushes and closes, over and
// over; it is killed at random moments. The card must always hold the old
// save or the new one whole, a new file absent or whole, and no listing may
// show a staging name.
TEST_F(McFixture, KillDuringWritesLeavesWholeSaves) {
    const std::string oldSave(128 * 1024, 'o');
    const std::string newSave(128 * 1024, 'n');
    const std::string created(64 * 1024, 'c');
    std::mt19937 random(42);
    // Every round starts from the same card with only the old save on it, so a leftover of one
    // kill cannot decide the next round.
    for (int round = 0; round < 50; ++round) {
        callB(slotInit, {});
        fs::remove_all(card);
        writeFile(card / "SAVE" / "DATA", oldSave);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit: the child ends only by being killed, so it never returns into
            // the test framework or removes the folder that the parent still reads.
            for (int i = 0;; ++i) {
                const int32_t fd = open("/SAVE/DATA", modeWrite | modeTruncate);
                // The save goes out in eight pieces of 16 KiB, so a kill can fall between them.
                // Even passes write the new content and odd ones the old, so successive commits
                // keep changing the file and a mixture would be noticed.
                for (size_t at = 0; at < newSave.size(); at += 16384)
                    write(fd, (i % 2 ? oldSave : newSave).substr(at, 16384));
                // Every third pass commits twice, at the flush and at the close, so that the flush
                // path is interrupted as well.
                if (i % 3 == 0)
                    flush(fd);
                close(fd);
                const int32_t nfd = open("/SAVE/NEW", modeWrite | modeCreate | modeTruncate);
                for (size_t at = 0; at < created.size(); at += 4096)
                    write(nfd, created.substr(at, 4096));
                close(nfd);
                simple(slotDelete, 15, "/SAVE/NEW");
                // The same overwrite through the fio path, which reaches the card without the
                // libmc handlers.
                const int32_t ffd = fioOpen(*runtime, "mc0:/SAVE/FIO", 0x2 | 0x200 | 0x400);
                for (size_t at = 0; at < newSave.size(); at += 16384)
                    runtime->fileTable().write(ffd, (i % 2 ? oldSave : newSave).data() + at, 16384);
                runtime->fileTable().close(ffd);
            }
        }
        // Up to 60 milliseconds, so that the kill falls at different steps of the child's loop, or
        // even before its first write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        ::kill(child, SIGKILL);
        // Waiting until the child has really ended matters: the checks below must not read a card
        // that is still being written.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Both versions have the same length, so the content is compared as a whole; a size check
        // would miss a half-replaced file.
        const std::string now = readFile(card / "SAVE" / "DATA");
        EXPECT_TRUE(now == oldSave || now == newSave)
            << "round " << round << " size " << now.size();
        if (fs::exists(card / "SAVE" / "FIO")) {
            const std::string fio = readFile(card / "SAVE" / "FIO");
            EXPECT_TRUE(fio == oldSave || fio == newSave) << "round " << round;
        }
        if (fs::exists(card / "SAVE" / "NEW")) {
            EXPECT_EQ(readFile(card / "SAVE" / "NEW"), created) << "round " << round;
        }
        // The kill may well leave staging files in the folder. That is allowed as long as the
        // guest's listing hides them.
        for (const std::string& name : listNames("/SAVE/*"))
            EXPECT_FALSE(veskar2::isMcStagingName(name)) << name;
    }
}

TEST_F(McFixture, OverwritingPartOfASaveKeepsTheRest) {
    writeFile(card / "SAVE", "0123456789");
    // Opened without truncation, so the staging file has to start as a copy of the save. Writing
    // "ab" at offset 3 replaces "34" and leaves the other eight bytes as they were.
    const int32_t fd = open("/SAVE", modeWrite);
    ASSERT_GT(fd, 0);
    callB(slotSeek, {uint32_t(fd), 3, 0});
    EXPECT_EQ(result(4), 3);
    EXPECT_EQ(write(fd, "ab"), 2);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "012ab56789");

    const int32_t both = open("/SAVE", modeReadWrite);
    ASSERT_GT(both, 0);
    EXPECT_EQ(write(both, "X"), 1);
    EXPECT_EQ(flush(both), 0);
    // The descriptor is still open here, so this sees the commit made by the flush; the close then
    // has nothing further to change.
    EXPECT_EQ(readFile(card / "SAVE"), "X12ab56789");
    EXPECT_EQ(close(both), 0);

    const int32_t fio = fioOpen(*runtime, "mc0:/SAVE", 0x2);
    ASSERT_GE(fio, 3);
    // One back from the end of ten bytes is position 9, so the single byte written next replaces
    // the last one.
    EXPECT_EQ(runtime->fileTable().seek(fio, -1, 2), 9);
    EXPECT_EQ(runtime->fileTable().write(fio, "!", 1), 1);
    EXPECT_EQ(runtime->fileTable().close(fio), 0);
    EXPECT_EQ(readFile(card / "SAVE"), "X12ab5678!");
}

TEST_F(McFixture, InitRemovesStagingFilesOfEndedRuns) {
    // Port 1's folder, which follows from port 0's being named mc0. Init has to clean both cards.
    const fs::path other = base / "mc1";
    writeFile(card / "SAVE" / "DATA", "intact");
    writeFile(card / "SAVE" / "DATA.mcwrite3", "partial");
    writeFile(card / "SAVE" / "DATA.mcwrite4f", "flush copy");
    writeFile(card / "TOP.mcwrite1", "partial");
    writeFile(other / "P1" / "DATA.mcwrite2", "partial");
    // Given the same old time as the staging files, it shows that age alone does not get a file
    // removed: the name has to match too.
    writeFile(card / "SAVE" / "OLD.BIN", "an old save");
    writeFile(base / "outside", "outside");
    fs::create_symlink(base / "outside", card / "LINK.mcwrite5");
    // Last written an hour before this program started.
    const auto before = std::chrono::file_clock::now() - std::chrono::hours(1);
    for (const fs::path& p :
         {card / "SAVE" / "DATA.mcwrite3", card / "SAVE" / "DATA.mcwrite4f", card / "TOP.mcwrite1",
          other / "P1" / "DATA.mcwrite2", card / "SAVE" / "OLD.BIN"})
        fs::last_write_time(p, before);
    // A live fio write holds a staging file of this run.
    const int32_t live = fioOpen(*runtime, "mc0:/SAVE/LIVE", 0x2 | 0x200);
    ASSERT_GE(live, 3);
    EXPECT_EQ(runtime->fileTable().write(live, "live", 4), 4);

    EXPECT_EQ(callB(slotInit, {}), 0);
    EXPECT_EQ(stagingFilesIn(other), std::vector<std::string>{});
    std::vector<std::string> left = stagingFilesIn(card);
    // Directory iteration has no fixed order, so the names are sorted before they are compared by
    // position.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "LINK.mcwrite5"); // a link is no staging file of ours
    // Only the start of the name is compared, as the number after the marker depends on the run.
    EXPECT_EQ(left[1].rfind("LIVE.mcwrite", 0), 0u);
    EXPECT_EQ(readFile(card / "SAVE" / "DATA"), "intact");
    EXPECT_EQ(readFile(card / "SAVE" / "OLD.BIN"), "an old save");
    EXPECT_EQ(readFile(base / "outside"), "outside");
    EXPECT_EQ(runtime->fileTable().close(live), 0);
    EXPECT_EQ(readFile(card / "SAVE" / "LIVE"), "live");
}

TEST_F(McFixture, FormatNeverWalksThroughALink) {
    // A link in the card to a folder that holds the other card and more.
    writeFile(base / "precious", "keep me");
    writeFile(base / "mc1" / "P1SAVE", "port 1");
    writeFile(card / "SAVE" / "DATA", "d");
    // The link leads to base, the parent of the card itself. Following it would delete the other
    // card, the game folder and the file beside them; format may only remove the link.
    fs::create_directory_symlink(base, card / "L");
    callB(slotFormat, {0, 0});
    EXPECT_EQ(result(16), 0);
    EXPECT_EQ(readFile(base / "precious"), "keep me");
    EXPECT_EQ(readFile(base / "mc1" / "P1SAVE"), "port 1");
    EXPECT_TRUE(fs::is_directory(base / "game"));
    EXPECT_TRUE(fs::is_empty(card));

    // The other card linked into this one, beside a link that loops: the
    // walk around it reads no link's target.
    fs::remove_all(base / "mc1");
    writeFile(card / "save" / "deep" / "P1SAVE", "port 1");
    writeFile(card / "save" / "gone", "g");
    // Port 1's folder is now itself a link to a folder inside port 0's card. Format must spare the
    // real folder and its parents, yet still remove the neighbours "gone" and "loop".
    fs::create_directory_symlink(card / "save" / "deep", base / "mc1");
    // The link names itself, so any attempt to resolve it fails; a walk that asked for its target
    // could throw.
    fs::create_symlink("loop", card / "save" / "loop");
    EXPECT_NO_THROW(callB(slotFormat, {0, 0}));
    EXPECT_EQ(result(16), 0);
    EXPECT_EQ(readFile(card / "save" / "deep" / "P1SAVE"), "port 1");
    EXPECT_FALSE(fs::exists(card / "save" / "gone"));
    // symlink_status looks at the link itself, while a plain exists would try to follow the loop.
    EXPECT_FALSE(fs::exists(fs::symlink_status(card / "save" / "loop")));
}

TEST_F(McFixture, LinksInTheCardLeadNowhere) {
    writeFile(base / "outside" / "secret", "secret");
    fs::create_directories(card);
    fs::create_directory_symlink(base / "outside", card / "SAVE");
    fs::create_symlink(base / "outside" / "secret", card / "FILE");
    // The target does not exist. Creating a file through this name would make base/new outside the
    // card, which the check further down rules out.
    fs::create_symlink(base / "new", card / "DANGLE");
    writeFile(card / "REAL", "r");
    // A link is refused wherever it stands, as a folder on the way or as the file itself, and with
    // the same -4 that a missing file gets.
    EXPECT_EQ(open("/SAVE/secret", modeRead), -4);
    EXPECT_EQ(open("/SAVE/secret", modeWrite | modeTruncate), -4);
    EXPECT_EQ(open("/FILE", modeRead), -4);
    EXPECT_EQ(open("/FILE", modeWrite), -4);
    EXPECT_EQ(open("/DANGLE", modeWrite | modeCreate), -4);
    EXPECT_EQ(open("/SAVE/NEW", modeWrite | modeCreate), -4);
    EXPECT_EQ(simple(slotMkdir, 11, "/SAVE/DIR"), -4);
    EXPECT_EQ(simple(slotSetFileInfo, 14, "/SAVE/secret"), -4);
    EXPECT_EQ(simple(slotDelete, 15, "/SAVE/secret"), -4);
    putString(kName, "/SAVE");
    callB(slotChdir, {0, 0, kName, 0});
    EXPECT_EQ(result(12), -4);
    int32_t count = 0;
    EXPECT_EQ(listNames("/SAVE/*", &count), std::vector<std::string>{});
    // The count tells the refusal from a folder without matches, since the returned list is empty
    // in both cases.
    EXPECT_EQ(count, -4);
    EXPECT_EQ(listNames("/*"), (std::vector<std::string>{".", "..", "REAL"}));
    // The first pair has the link in the source path and the second in the target path, so both
    // names of a rename have to be checked.
    for (const auto& [from, to] : {std::pair{"/SAVE/secret", "/STOLEN"}, {"/REAL", "/SAVE/REAL"}}) {
        putString(kName, from);
        putString(kName2, to);
        callB(slotRename, {0, 0, kName, kName2});
        EXPECT_EQ(result(19), -4) << from;
    }
    EXPECT_EQ(readFile(base / "outside" / "secret"), "secret");
    EXPECT_FALSE(fs::exists(base / "outside" / "REAL"));
    EXPECT_FALSE(fs::exists(base / "new"));
    // A link itself may be deleted; what it names stays.
    EXPECT_EQ(simple(slotDelete, 15, "/FILE"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(card / "FILE")));
    EXPECT_EQ(readFile(base / "outside" / "secret"), "secret");
}

} // namespace
} // namespace mc_test

namespace mc_test {

namespace {

// Global, because the handler is a plain function and has no object of its own to collect in.
std::vector<std::string> toldFailures;

void recordFailure(const fs::path& folder, const std::string& reason) {
    toldFailures.push_back(folder.string() + ": " + reason);
}

} // namespace

// A save on a full disk or a read-only one fails: the first failure of the
// run is told, with the card's folder and the system's reason, and no later
// one. The card file stays as it was.
TEST_F(McFixture, AFailedSaveIsToldOncePerRunWithItsReason) {
    // The third result separates the cases: a full disk still takes a new folder, while a
    // read-only one refuses that as well with -5.
    const struct {
        const char* what;
        vxtest::SmallDisk disk;
        const char* reason;
        const char* results; // the two opens and a new folder (which needs no space)
    } cases[] = {
        {"full",
         {.bytes = 64 * 1024, .full = true, .readOnly = false},
         "No space left on device",
         "results -5 -5 0\n"},
        {"read-only",
         {.bytes = 64 * 1024, .full = false, .readOnly = true},
         "Read-only file system",
         "results -5 -5 -5\n"},
    };
    for (const auto& c : cases) {
        // Kept in base and not in the card folder, where the small disk under test is full or
        // read-only.
        const fs::path report = base / "report.txt";
        const int code = vxtest::runOnSmallDisk(
            card, c.disk, [&] { writeFile(card / "SAVE", std::string(8192, 'o')); },
            [&] {
                // Starts each case with an empty list, so that an entry recorded earlier is not
                // counted as this case's.
                toldFailures.clear();
                veskar2::setMcSaveFailureHandler(&recordFailure);
                testing::internal::CaptureStdout();
                // Both opens must fail, since a second failure is needed to show that only the
                // first is told. They fail at the open itself, before any write call.
                const int32_t first = open("/SAVE", modeWrite | modeTruncate);
                const int32_t second = open("/SAVE", modeWrite);
                const int32_t folder = simple(slotMkdir, 11, "/NEWDIR");
                std::string out = testing::internal::GetCapturedStdout();
                out += "results " + std::to_string(first) + " " + std::to_string(second) + " " +
                       std::to_string(folder) + "\n";
                for (const std::string& told : toldFailures) {
                    out += "told " + told + "\n";
                }
                // Still 8192 bytes although the first open asked to truncate: the truncation never
                // reached the card file.
                out += "card " + std::to_string(readFile(card / "SAVE").size()) + "\n";
                veskar2::setMcSaveFailureHandler(nullptr);
                writeFile(report, out);
                return 0;
            });
        // Mounting may not be possible on the machine, which says nothing about the card code, so
        // the test is skipped and not failed.
        if (code == vxtest::kSmallDiskUnavailable) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        ASSERT_EQ(code, 0) << c.what;
        const std::string out = readFile(report);
        EXPECT_NE(out.find(c.results), std::string::npos) << c.what << "\n" << out;
        const std::string told = "told " + card.string() + ": " + c.reason + "\n";
        EXPECT_NE(out.find(told), std::string::npos) << c.what << "\n" << out;
        // The search starts again just after the expected line; a second "told" line with any
        // folder or reason would be found there.
        EXPECT_EQ(out.find("told ", out.find(told) + told.size()), std::string::npos)
            << "once: " << out;
        EXPECT_NE(out.find("[mc] saving to the memory card FAILED in " + card.string() + " (" +
                           c.reason + ")\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("card 8192\n"), std::string::npos) << c.what << "\n" << out;
    }
}

} // namespace mc_test
