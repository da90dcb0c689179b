/*
 * Exercises guest path translation, the descriptor table, stat and folder changes against real
 * files in a scratch folder. Each test gets three device roots with a file beside them that guest
 * paths must not reach, and most tests run a table of guest paths with expected results. Opens go
 * through the fixture's one table, so descriptor numbers carry on from case to case within a test.
 * Host files are then read back directly, to check what really happened on disk.
 */
#include "runtime/files/guest_files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using veskar2::GuestFileTable;
using veskar2::GuestPathRoots;
using veskar2::GuestStat;
using veskar2::RomProfiles;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so tests that care about absence check fs::exists
// instead.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder name holds the process id and the test name, which keeps parallel runs apart. The
// default-constructed rom already contains ROMVER.
class GuestFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = vxtest::scratchBase() /
               ("vx_guest_files_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        roots = {base / "host", base / "cdrom", base / "mc"};
        // This file lies beside the roots and shares its name with host/x and mc/x but not its
        // text, so a path that climbs out would show up as "outside" instead of "host x" or "card
        // x".
        writeFile(base / "x", "outside");
        writeFile(base / "host" / "x", "host x");
        writeFile(base / "host" / "b", "host b");
        writeFile(base / "host" / "Save.Dat", "save");
        writeFile(base / "host" / "ünï.txt", "utf8");
        fs::create_directories(base / "host" / "dir");
        writeFile(base / "cdrom" / "DATA" / "ITEM.BIN", "item");
        writeFile(base / "mc" / "x", "card x");
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    GuestPathRoots roots;
    RomProfiles rom;
    GuestFileTable table;
};

TEST_F(GuestFilesTest, TranslatesOnlyPathsThatStayInsideTheirRoot) {
    struct Case {
        const char* guest;
        const char* host; // relative to the test folder; null: refused
    };
    // The refusals cover climbing out with either separator, unknown devices, drive letters with
    // or without a device, ROM names, which have no host path, and the empty string. "a/../b" is
    // accepted because it ends up inside the root, and translation does not require the target to
    // exist.
    const Case cases[] = {
        {"host0:../x", nullptr},
        {"host0:a/../../x", nullptr},
        {"mc0:..\\x", nullptr},
        {"host0:..\\..\\x", nullptr},
        {"host0:a/../b", "host/b"},
        {"host0:", "host"},
        {"HOST0:Save.Dat", "host/Save.Dat"},
        {"host:a\\b\\c", "host/a/b/c"},
        {"DATA/ITEM.BIN;1", "cdrom/DATA/ITEM.BIN"},
        {"cdrom0:\\DATA\\ITEM.BIN;1", "cdrom/DATA/ITEM.BIN"},
        {"cdrom:DATA//./ITEM.BIN", "cdrom/DATA/ITEM.BIN"},
        {"mc0:/BASLUS/icon.sys", "mc/BASLUS/icon.sys"},
        {"host0:ünï.txt", "host/ünï.txt"},
        {"abc:def", nullptr},
        {"mc1:x", nullptr},
        {"C:/dir/file", nullptr},
        {"C:\\dir\\file", nullptr},
        {"C:x", nullptr},
        {"host0:C:x", nullptr},
        // Without a device a leading separator is dropped: the name stays
        // under the cdrom0: root rather than naming a server.
        {"//srv/x", "cdrom/srv/x"},
        {"\\\\srv\\x", "cdrom/srv/x"},
        {"host0://srv/x", "host/srv/x"},
        {"rom0:ROMVER", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty path shows that a refusal clears the output rather than
        // leaving the old value in it.
        fs::path out = "untouched";
        const bool ok = veskar2::translateGuestPath(nullptr, c.guest, roots, out);
        EXPECT_EQ(ok, c.host != nullptr) << c.guest;
        EXPECT_EQ(out, c.host ? (base / c.host).lexically_normal() : fs::path()) << c.guest;
    }
    // A device whose root is not configured is refused, even for a name that is fine otherwise.
    GuestPathRoots noHost = roots;
    noHost.hostRoot.clear();
    fs::path out;
    EXPECT_FALSE(veskar2::translateGuestPath(nullptr, "host0:b", noHost, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(GuestFilesTest, OpensReadsAndRefusesAsTheDevicesSay) {
    struct Case {
        const char* guest;
        uint32_t flags;
        const char* content; // what a read gives; null: the open fails
    };
    // The same name can open or fail depending on the flags: ROMVER opens with 0x0001 but not with
    // 0x0000, 0x0002 or 0x0003, while host0:b does open with 0x0000. Folders fail in both modes
    // tried. 0x0A03 fails on host0:b because the file exists; the next test opens a missing file
    // with the same flags.
    const Case cases[] = {
        {"host0:a/../b", 0x0001, "host b"},
        {"host0:../x", 0x0001, nullptr},
        {"mc0:..\\x", 0x0001, nullptr},
        {"C:/x", 0x0001, nullptr},
        {"host0:", 0x0001, nullptr},
        {"host0:dir", 0x0001, nullptr},
        {"host0:dir", 0x0003, nullptr},
        {"HOST0:Save.Dat", 0x0001, "save"},
        {"DATA/ITEM.BIN;1", 0x0001, "item"},
        {"cdrom0:\\DATA\\ITEM.BIN;1", 0x0001, "item"},
        {"host0:ünï.txt", 0x0001, "utf8"},
        {"abc:def", 0x0001, nullptr},
        {"mc1:x", 0x0001, nullptr},
        {"rom0:ROMVER", 0x0001, "0200AC20040614"},
        {"ROM0:/romver", 0x0001, "0200AC20040614"},
        {"rom0:ROMVER", 0x0000, nullptr},
        {"rom0:ROMVER", 0x0002, nullptr},
        {"rom0:ROMVER", 0x0003, nullptr},
        {"rom0:ROMVER", 0x0201, nullptr},
        {"rom0:ROMVER", 0x0401, nullptr},
        {"rom0:NOPE", 0x0001, nullptr},
        {"host0:missing", 0x0002, nullptr},
        {"host0:missing", 0x0001, nullptr},
        {"host0:b", 0x0A03, nullptr},
        {"host0:b", 0x0000, "host b"},
    };
    // Descriptors start at 3 and go up by one for each successful open. Failed opens use up no
    // number and closed numbers are not handed out again, so the eight successes here leave
    // nextDescriptor at 11.
    int32_t expected = 3;
    for (const Case& c : cases) {
        const int32_t fd = veskar2::openGuestFile(table, c.guest, c.flags, roots, rom);
        if (!c.content) {
            EXPECT_EQ(fd, -1) << c.guest << " " << c.flags;
            continue;
        }
        ASSERT_EQ(fd, expected) << c.guest << " " << c.flags;
        ++expected;
        char buffer[64] = {};
        const int64_t n = table.read(fd, buffer, sizeof buffer);
        // A failed read returns -1, which would become a huge length if it were converted to
        // size_t unchecked.
        EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), c.content) << c.guest;
        EXPECT_EQ(table.close(fd), 0);
        EXPECT_EQ(table.close(fd), -1);
    }
    EXPECT_EQ(table.nextDescriptor(), expected);
    EXPECT_EQ(readFile(base / "x"), "outside");
}

TEST_F(GuestFilesTest, CreatesFilesThroughTheOpenModes) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool opens;
        const char* before; // content before, null: missing
        const char* written;
        const char* after; // content after the write and close
    };
    // Each row starts from a missing file or from the given text. Writing "NEW" over "old text"
    // with 0x0002 gives "NEW text", since nothing is truncated, while 0x0402 leaves just "new" and
    // 0x0102 adds to the end. 0x0002 alone does not create a missing file, but 0x0202 does.
    const Case cases[] = {
        {"rwcreate", 0x0203, true, nullptr, "new", "new"},
        {"wcreate", 0x0202, true, nullptr, "new", "new"},
        {"wonly", 0x0002, false, nullptr, "", nullptr},
        {"trunc", 0x0402, true, "old text", "new", "new"},
        {"rwtrunc", 0x0403, true, "old text", "new", "new"},
        {"append", 0x0102, true, "old", "+", "old+"},
        {"rwappend", 0x0103, true, "old", "+", "old+"},
        {"overwrite", 0x0002, true, "old text", "NEW", "NEW text"},
        {"excl", 0x0A03, true, nullptr, "x", "x"},
    };
    for (const Case& c : cases) {
        const fs::path host = base / "host" / c.name;
        if (c.before)
            writeFile(host, c.before);
        const int32_t fd =
            veskar2::openGuestFile(table, std::string("host0:") + c.name, c.flags, roots, rom);
        // Compares both ways, so a row that should fail is also caught if it opens.
        EXPECT_EQ(fd >= 3, c.opens) << c.name;
        if (fd >= 3) {
            const size_t length = std::strlen(c.written);
            EXPECT_EQ(table.write(fd, c.written, length), int64_t(length)) << c.name;
            EXPECT_EQ(table.close(fd), 0);
        }
        if (c.after)
            EXPECT_EQ(readFile(host), c.after) << c.name;
        else
            EXPECT_FALSE(fs::exists(host)) << c.name;
    }
}

TEST_F(GuestFilesTest, SeeksHostAndMemoryFiles) {
    const int32_t rom0 = veskar2::openGuestFile(table, "rom0:ROMVER", 1, roots, rom);
    ASSERT_GE(rom0, 3);
    char byte = 0;
    // ROMVER has 14 bytes. Position 14, the end, is allowed and reads 0 bytes, but 15 is refused.
    EXPECT_EQ(table.seek(rom0, 14, 0), 14);
    EXPECT_EQ(table.read(rom0, &byte, 1), 0);
    EXPECT_EQ(table.seek(rom0, 15, 0), -1);
    // The refused seek left the position at 14, so one back from there is 13.
    EXPECT_EQ(table.seek(rom0, -1, 1), 13);
    // Fifteen back from the end would be -1, before the start; four back is 10, where the byte is
    // '0'. The seek with origin 3 is refused and leaves the position at 10 for the read.
    EXPECT_EQ(table.seek(rom0, -15, 2), -1);
    EXPECT_EQ(table.seek(rom0, -4, 2), 10);
    EXPECT_EQ(table.seek(rom0, 0, 3), -1);
    EXPECT_EQ(table.read(rom0, &byte, 1), 1);
    EXPECT_EQ(byte, '0');
    EXPECT_EQ(table.write(rom0, "x", 1), -1);

    const int32_t host = veskar2::openGuestFile(table, "host0:b", 1, roots, rom);
    // The ROM file is still open, so the host file gets the next number: both kinds share one
    // table.
    ASSERT_EQ(host, rom0 + 1);
    // "host b" has 6 bytes. After the seek to 2, both refused seeks must leave the position there,
    // so the next read gives 's'.
    EXPECT_EQ(table.seek(host, 0, 2), 6);
    EXPECT_EQ(table.seek(host, 2, 0), 2);
    EXPECT_EQ(table.seek(host, -3, 0), -1);
    // Cut to 32 bits this offset would be 0, and the seek would seem to work.
    EXPECT_EQ(table.seek(host, int64_t(1) << 32, 0), -1);
    EXPECT_EQ(table.read(host, &byte, 1), 1);
    EXPECT_EQ(byte, 's');
    // A read-only stream refuses the write and stays usable.
    EXPECT_EQ(table.write(host, "x", 1), -1);
    EXPECT_EQ(table.read(host, &byte, 1), 1);
    EXPECT_EQ(byte, 't');
    EXPECT_EQ(table.read(host, nullptr, 1), -1);
    EXPECT_EQ(table.read(99, &byte, 1), -1);
    EXPECT_EQ(table.seek(99, 0, 0), -1);
}

TEST_F(GuestFilesTest, StatsHostEntriesAndRomFiles) {
    writeFile(base / "host" / "ro.bin", "12345");
    ::chmod((base / "host" / "ro.bin").c_str(), 0444);
    ::utimes((base / "host" / "b").c_str(), nullptr);
    // The first entry is the access time and the second the modification time. They differ so that
    // the checks below can tell which one is reported: all three guest times must be 1100000000.
    const struct timeval times[2] = {{1000000000, 0}, {1100000000, 0}};
    ::utimes((base / "host" / "b").c_str(), times);
    struct Case {
        const char* guest;
        bool ok;
        bool directory;
        bool readOnly;
        uint64_t size;
        int64_t time; // -1: any non-zero time
    };
    // ROM files report time 0 and read-only. "host0:b/below" goes through a regular file and so
    // names nothing.
    const Case cases[] = {
        {"rom0:ROMVER", true, false, true, 14, 0},
        {"rom0:NOPE", false, false, false, 0, 0},
        {"host0:", true, true, false, 0, -1},
        {"host0:dir", true, true, false, 0, -1},
        {"host0:b", true, false, false, 6, 1100000000},
        {"host0:ro.bin", true, false, true, 5, -1},
        {"host0:missing", false, false, false, 0, 0},
        {"host0:b/below", false, false, false, 0, 0},
        {"host0:../x", false, false, false, 0, 0},
        {"C:/dir/file", false, false, false, 0, 0},
        {"abc:def", false, false, false, 0, 0},
        {"mc1:x", false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        GuestStat stat;
        // The junk size shows that a failed stat resets the result instead of leaving old values
        // in it.
        stat.size = 77;
        EXPECT_EQ(veskar2::statGuestPath(c.guest, roots, rom, stat), c.ok) << c.guest;
        EXPECT_EQ(stat.isDirectory, c.directory) << c.guest;
        EXPECT_EQ(stat.readOnly, c.readOnly) << c.guest;
        EXPECT_EQ(stat.size, c.size) << c.guest;
        if (c.time >= 0)
            EXPECT_EQ(stat.modificationTime, c.time) << c.guest;
        else
            EXPECT_NE(stat.modificationTime, 0) << c.guest;
        EXPECT_EQ(stat.creationTime, stat.modificationTime) << c.guest;
        EXPECT_EQ(stat.accessTime, stat.modificationTime) << c.guest;
    }
}

TEST_F(GuestFilesTest, LinksOutOfARootLeadNowhere) {
    // Links inside each root to what lies beside it.
    fs::create_symlink(base / "x", base / "host" / "out");
    fs::create_directory_symlink(base, base / "host" / "updir");
    fs::create_symlink(base / "new.txt", base / "host" / "dangling");
    fs::create_directory_symlink(base, base / "cdrom" / "up");
    fs::create_symlink(base / "x", base / "mc" / "card");
    // The list covers links to files and folders, a link without a target, and a name without a
    // device, which falls under the cdrom root.
    const char* paths[] = {"host0:out",   "host0:updir/x", "host0:dangling", "host0:updir",
                           "cdrom0:up/x", "up/x",          "mc0:card"};
    // Modes that create or truncate matter most here: opened through "dangling" they could make
    // new.txt outside the root, and through "out" they could empty the outside file.
    const uint32_t modes[] = {0x0001, 0x0003, 0x0602, 0x0603, 0x0102, 0x0203, 0x0A03};
    for (const char* path : paths) {
        // The unqualified calls in this test are found through their veskar2 argument types,
        // although only the types are named in using declarations.
        for (const uint32_t mode : modes)
            EXPECT_EQ(openGuestFile(table, path, mode, roots, rom), -1) << path << " " << mode;
        GuestStat stat;
        EXPECT_FALSE(statGuestPath(path, roots, rom, stat)) << path;
    }
    EXPECT_EQ(table.openCount(), 0u);
    EXPECT_EQ(readFile(base / "x"), "outside");
    EXPECT_FALSE(fs::exists(base / "new.txt"));

    // Folders are made and removed below the root only.
    EXPECT_FALSE(makeGuestFolder("host0:updir/made", roots, 0755).translated);
    EXPECT_FALSE(makeGuestFolder("host0:dangling", roots, 0755).translated);
    EXPECT_FALSE(fs::exists(base / "made"));
    EXPECT_FALSE(removeGuestEntry("host0:updir/x", roots).translated);
    EXPECT_FALSE(removeGuestEntry("cdrom0:up/x", roots).translated);
    EXPECT_TRUE(fs::exists(base / "x"));
    // A link itself may go; what it names stays.
    const veskar2::GuestEntryChange removed = removeGuestEntry("host0:out", roots);
    EXPECT_TRUE(removed.translated);
    EXPECT_FALSE(removed.error);
    // symlink_status looks at the link itself; a plain exists would follow it and report false for
    // a link whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "host" / "out")));
    EXPECT_EQ(readFile(base / "x"), "outside");

    // Plain names still work.
    const veskar2::GuestEntryChange made = makeGuestFolder("host0:dir/inner", roots, 0755);
    EXPECT_TRUE(made.translated);
    EXPECT_FALSE(made.error);
    EXPECT_EQ(made.hostPath, base / "host" / "dir" / "inner");
    EXPECT_FALSE(makeGuestFolder("host0:dir/inner", roots, 0755).error); // already a folder
    // The path translates, but a regular file already has the name, so the refusal comes back as
    // an error code rather than as a failed translation.
    EXPECT_EQ(makeGuestFolder("host0:x", roots, 0755).error, std::errc::file_exists);
    // 0x0602 was refused through the links above; here it creates a file in a real folder below
    // the root.
    const int32_t fd = openGuestFile(table, "host0:dir/inner/new.bin", 0x0602, roots, rom);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(table.close(fd), 0);
    EXPECT_TRUE(fs::is_regular_file(base / "host" / "dir" / "inner" / "new.bin"));
}

TEST_F(GuestFilesTest, PositionsPast2GiBHaveNo32BitForm) {
    // Sparse files: only their sizes count.
    for (const uint64_t size : {uint64_t{0x80000000}, uint64_t{0x100000005}}) {
        const fs::path big = base / "host" / "big.bin";
        { std::ofstream(big, std::ios::binary); }
        // resize_file needs an existing file, which the block above creates and closes.
        fs::resize_file(big, size);
        const int32_t fd = openGuestFile(table, "host0:big.bin", 0x0001, roots, rom);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(table.seek(fd, 0, 2), -1) << size;
        // 0x7FFFFFFF is the last position that can be reported; one step further is refused, even
        // though it lies within the file or at its end.
        EXPECT_EQ(table.seek(fd, 0x7FFFFFFF, 0), 0x7FFFFFFF);
        EXPECT_EQ(table.seek(fd, 1, 1), -1) << size;
        EXPECT_EQ(table.close(fd), 0);
        fs::remove(big);
    }
}

} // namespace
