/*
 * Checks the IOP CD drive against a temporary host folder that it presents as a virtual ISO disc,
 * and against a real disc image. Tests write their files below `root` first, then use the drive
 * directly, through its numbered imports, or through a module loaded in a whole emulator. Sector
 * data lands in guest memory at `buffer` and is compared with bytes regenerated by `pattern`, with
 * the host files or with what external tools produce. The commands xorriso and dd must be
 * installed for the tests that run them. Expected sector numbers follow from the files a test
 * writes, so adding a file can shift them.
 */
#include "iop_cd_drive.h"
#include "iop_emulator_impl.h"
#include "irx_fixture.h"
#include "runtime/iop/disc_read_hook.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using iop_test::FileHost;
using iop_test::readFile;
using iop_test::TemporaryFolder;
using iop_test::writeFile;
using plexo::iop::IopMemory;
using plexo::iop::detail::IopCdDrive;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopThreadman;

// The same seed gives the same bytes each time, so tests regenerate the expected content instead
// of keeping it. A shorter pattern is a prefix of a longer one with the same seed, and size 0
// gives an empty file.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// Returns the status of the shell, 0 on success; a tool that is not installed gives a nonzero
// status. Callers put paths in single quotes because the shell splits the command.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The member order matters: threads and drive are built from host and memory, which must be
// constructed before them and outlive them. The constructor body sets cdromRoot after the drive
// exists, so the drive has to look at the host's settings later than its own construction.
class CdDriveTest : public testing::Test {
protected:
    CdDriveTest() {
        root = folder.path / "disc";
        fs::create_directories(root);
        host.cdromRoot = root.string();
        // 256 KiB: the largest read of the tests, 64 sectors or 0x20000 bytes, ends well below the
        // path string that putString keeps at offset 0x3F000.
        buffer = memory.allocate(0x40000, 16);
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
    // read the caller gets whatever is in `out`, which starts as zeros.
    std::array<uint8_t, 2048> sector(uint32_t n) {
        std::array<uint8_t, 2048> out{};
        EXPECT_TRUE(drive.readVirtualSector(n, out.data())) << n;
        return out;
    }
    // The records of one directory extent: name and first sector.
    std::vector<std::pair<std::string, uint32_t>> records(uint32_t first, uint32_t sectors) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (uint32_t s = 0; s < sectors; ++s) {
            const auto bytes = sector(first + s);
            // A directory record starts with its own length, and a record never crosses a sector
            // boundary. A zero length therefore means the rest of this sector is padding, and the
            // walk goes on with the next sector.
            for (size_t at = 0; at < 2048 && bytes[at] != 0; at += bytes[at]) {
                std::string name(reinterpret_cast<const char*>(&bytes[at + 33]), bytes[at + 32]);
                uint32_t lsn;
                // The sector number is at offset 2 of the record in little-endian order and need
                // not be aligned, hence the copy.
                std::memcpy(&lsn, &bytes[at + 2], 4);
                out.emplace_back(name, lsn);
            }
        }
        return out;
    }
    // There is one slot only: each call overwrites the string of the call before, so use the
    // address before calling again.
    uint32_t putString(const std::string& text) {
        const uint32_t at = buffer + 0x3F000;
        memory.writeBlock(at, text.c_str(), text.size() + 1);
        return at;
    }

    TemporaryFolder folder;
    fs::path root;
    FileHost host;
    IopMemory memory;
    IopThreadman threads{memory};
    IopCdDrive drive{host, memory, threads};
    uint32_t buffer = 0;
};

TEST_F(CdDriveTest, VirtualDiscLayout) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    writeFile(root / "DATA" / "B.BIN", pattern(5000, 2));
    writeFile(root / "readme.txt", pattern(10, 3));
    // The accented letter is two bytes in UTF-8, and each becomes an underscore in the ISO name.
    writeFile(root / "caf\xc3\xa9.txt", pattern(1, 4));
    ASSERT_TRUE(drive.buildVirtualDisc());
    const auto& e = drive.entries();
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].firstSector, 20u);
    EXPECT_EQ(e[1].isoName, "A.BIN;1");
    EXPECT_EQ(e[2].isoName, "CAF__.TXT;1");
    EXPECT_EQ(e[3].isoName, "DATA");
    EXPECT_EQ(e[4].isoName, "B.BIN;1");
    EXPECT_EQ(e[5].isoName, "README.TXT;1");
    EXPECT_EQ(e[3].firstSector, 21u);
    EXPECT_EQ(e[1].firstSector, 22u);
    EXPECT_EQ(e[1].sectors, 2u);
    EXPECT_EQ(e[2].firstSector, 24u);
    EXPECT_EQ(e[4].firstSector, 25u);
    EXPECT_EQ(e[5].firstSector, 28u);
    // The last file ends in sector 28, yet the volume counts 32 sectors: 31 must still read and 32
    // must fail, as checked at the end.
    EXPECT_EQ(drive.volumeSectors(), 32u);
    // Six records: the directory itself (name byte 0), its parent (name byte 1, for the root again
    // sector 20) and four children. B.BIN belongs to the extent of DATA.
    const auto rootRecords = records(20, 1);
    ASSERT_EQ(rootRecords.size(), 6u);
    EXPECT_EQ(rootRecords[0], (std::pair<std::string, uint32_t>{std::string(1, '\0'), 20}));
    EXPECT_EQ(rootRecords[1], (std::pair<std::string, uint32_t>{std::string(1, '\1'), 20}));
    EXPECT_EQ(rootRecords[2].first, "A.BIN;1");
    EXPECT_EQ(rootRecords[4].first, "DATA");
    const auto pvd = sector(16);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pvd[1]), 5), "CD001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pvd[40]), 18), "PLEXO VIRTUAL DISC");
    EXPECT_EQ(sector(17)[0], 255);
    const auto empty = sector(18);
    EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](uint8_t b) { return b == 0; }));
    // Sector 23 is the second one of A.BIN: it holds the file's bytes 2048 to 2999, then zeros
    // from offset 952 on.
    const auto data = sector(23);
    const auto a = pattern(3000, 1);
    EXPECT_TRUE(std::equal(a.begin() + 2048, a.end(), data.begin()));
    EXPECT_EQ(data[3000 - 2048], 0);
    std::array<uint8_t, 2048> beyond{};
    EXPECT_TRUE(drive.readVirtualSector(31, beyond.data()));
    EXPECT_FALSE(drive.readVirtualSector(32, beyond.data()));
}

// Paths need the cdrom0: prefix and forward slashes; letter case, a version suffix, doubled
// slashes and "." do not matter, while ".." is refused. The bare device name finds the root
// directory with a size of one sector.
TEST_F(CdDriveTest, SearchRules) {
    writeFile(root / "DATA" / "B.BIN", pattern(5000, 2));
    writeFile(root / "CASE" / "a.bin", pattern(7, 5));
    writeFile(root / "CASE" / "A.BIN", pattern(9, 6));
    struct Case {
        const char* path;
        bool found;
        uint32_t size;
        const char* name;
    };
    const Case cases[] = {
        {"cdrom0:/data/b.bin", true, 5000, "B.BIN"},
        {"cdrom0:/DATA/B.BIN;1", true, 5000, "B.BIN"},
        {"cdrom0:DATA//./B.BIN", true, 5000, "B.BIN"},
        {"cdrom0:", true, 2048, ""},
        {"cdrom0:\\DATA\\B.BIN", false, 0, ""},
        {"/DATA/B.BIN", false, 0, ""},
        {"host0:/DATA/B.BIN", false, 0, ""},
        {"cdrom0:/DATA/../DATA/B.BIN", false, 0, ""},
        {"cdrom0:/DATA/C.BIN", false, 0, ""},
        // Two host names become one ISO name; the first listed wins.
        {"cdrom0:/CASE/A.BIN", true, 9, "A.BIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const uint32_t record = buffer;
        // Clears the previous case's result, so that a search which writes nothing cannot pass on
        // old data. The size is then read at offset 4 and the name at offset 8.
        memory.zeroBlock(record, 32);
        EXPECT_EQ(drive.searchFile(record, putString(c.path)), c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(memory.read32(record + 4), c.size);
        EXPECT_EQ(memory.readCString(record + 8, 16), c.name);
    }
    // Both case forms are listed in the directory.
    const auto& e = drive.entries();
    int named = 0;
    for (const auto& entry : e)
        named += entry.isoName == "A.BIN;1";
    EXPECT_EQ(named, 2);
}

TEST_F(CdDriveTest, ReadsRefuseBadDestinationsAndSizes) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    // With no subfolder A.BIN occupies sectors 21 and 22, so 22 is its second sector. A count of 0
    // succeeds without the destination having been allocated.
    EXPECT_TRUE(drive.read(22, 0, 0x100));
    EXPECT_FALSE(drive.read(22, 1, 0x180000)); // never allocated
    EXPECT_EQ(drive.lastError(), 0x30u);
    EXPECT_TRUE(drive.read(22, 1, buffer));
    // A successful read clears the error that the refused one left.
    EXPECT_EQ(drive.lastError(), 0u);
    // 1025 sectors are 2,099,200 bytes, 2,048 more than the 2 MiB of IOP RAM.
    EXPECT_FALSE(drive.read(22, 1025, buffer));
    EXPECT_FALSE(drive.read(100, 1, buffer));
}

TEST_F(CdDriveTest, ClockIsBinaryCodedDecimal) {
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(drive.readClock(buffer));
    std::tm local{};
    localtime_r(&before, &local);
    uint8_t c[8];
    memory.readBlock(buffer, c, 8);
    // One decimal digit per nibble: 0x25 gives 2 * 10 + 5 = 25.
    auto decimal = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
    for (int i : {1, 2, 3, 5, 6, 7})
        EXPECT_TRUE((c[i] >> 4) <= 9 && (c[i] & 15) <= 9) << i;
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[4], 0);
    // tm_year counts from 1900, so 125 becomes 25; tm_mon counts from 0, hence the + 1 below.
    EXPECT_EQ(decimal(c[7]), local.tm_year % 100);
    EXPECT_EQ(decimal(c[6]), local.tm_mon + 1);
    EXPECT_LT(decimal(c[1]), 60);
}

// Imports are called as a guest would: arguments in gpr[4] to gpr[6], result in gpr[2]. Import 37
// sets the callback, import 50 returns an event flag id, and import 6 reads gpr[5] sectors from
// sector gpr[4] to address gpr[6].
TEST_F(CdDriveTest, CallbackAndEventFlagAfterARead) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    IopCpuState cpu;
    cpu.gpr[4] = 0x12340;
    // The gp register at registration time is kept with the callback and must come back from
    // takeCallback below.
    cpu.gpr[28] = 0x5550;
    ASSERT_TRUE(drive.dispatchImport(37, cpu));
    EXPECT_EQ(cpu.gpr[2], 0u);
    cpu.gpr[4] = static_cast<uint32_t>(-11);
    ASSERT_TRUE(drive.dispatchImport(50, cpu));
    const int32_t flag = static_cast<int32_t>(cpu.gpr[2]);
    ASSERT_GT(flag, 0);
    cpu.gpr[4] = 22;
    cpu.gpr[5] = 1;
    cpu.gpr[6] = buffer;
    ASSERT_TRUE(drive.dispatchImport(6, cpu));
    EXPECT_EQ(cpu.gpr[2], 1u);
    const auto callback = drive.takeCallback();
    EXPECT_TRUE(callback.pending);
    EXPECT_EQ(callback.function, 0x12340u);
    EXPECT_EQ(callback.gp, 0x5550u);
    EXPECT_EQ(callback.reason, 1u);
    // Taking the callback clears it, so one read gives one callback.
    EXPECT_FALSE(drive.takeCallback().pending);
    // The mask demands bits 0x01, 0x08 and 0x20 together and ignores the others.
    EXPECT_EQ(threads.findEventFlag(flag)->bits & 0x29, 0x29u);
}

TEST_F(CdDriveTest, DiscImageSectorsEqualTheImage) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    writeFile(root / "DATA" / "B.BIN", pattern(70000, 2));
    const fs::path iso = folder.path / "disc.iso";
    ASSERT_EQ(run("xorriso -as mkisofs -o '" + iso.string() + "' '" + root.string() + "'"), 0);
    // cdromRoot is still set, so this also shows that a disc image takes precedence over the
    // folder.
    host.discImage = iso.string();
    for (const auto& [first, count] :
         std::vector<std::pair<uint32_t, uint32_t>>{{16, 1}, {0, 20}, {20, 40}}) {
        SCOPED_TRACE(first);
        ASSERT_TRUE(drive.read(first, count, buffer));
        const fs::path piece = folder.path / "piece.bin";
        // With bs=2048, skip and count are in sectors, so dd cuts out exactly the range that the
        // drive was asked for.
        ASSERT_EQ(run("dd if='" + iso.string() + "' of='" + piece.string() + "' bs=2048 skip=" +
                      std::to_string(first) + " count=" + std::to_string(count)),
                  0);
        const std::vector<uint8_t> expected = readFile(piece);
        // Sized by what dd delivered, which is less than count sectors if the image ends inside
        // the range.
        std::vector<uint8_t> got(expected.size());
        ASSERT_TRUE(memory.readBlock(buffer, got.data(), got.size()));
        EXPECT_EQ(got, expected);
    }
}

TEST_F(CdDriveTest, VirtualDiscReadsAsAnIsoThatXorrisoAccepts) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    writeFile(root / "EMPTY.DAT", {});
    writeFile(root / "DATA" / "B.BIN", pattern(70000, 2));
    writeFile(root / "DATA" / "DEEP" / "C.TXT", pattern(2048, 3));
    // A name such as FILE10.BIN;1 needs a record of 33 + 12 bytes, padded to 46, so at most 44 fit
    // in a sector and 90 files need several. The sizes run from 0 to 89 bytes, so FILE0.BIN is
    // empty.
    for (int i = 0; i < 90; ++i) // a directory of more than one sector
        writeFile(root / "MANY" / ("FILE" + std::to_string(i) + ".BIN"), pattern(i, i));
    ASSERT_TRUE(drive.buildVirtualDisc());
    const fs::path image = folder.path / "virtual.iso";
    {
        std::FILE* out = std::fopen(image.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // Copies the volume in pieces of 64 sectors (131,072 bytes), which fit in the guest
        // buffer; the last piece may be shorter.
        for (uint32_t s = 0; s < drive.volumeSectors(); s += 64) {
            const uint32_t n = std::min<uint32_t>(64, drive.volumeSectors() - s);
            ASSERT_TRUE(drive.read(s, n, buffer));
            std::vector<uint8_t> bytes(n * 2048);
            memory.readBlock(buffer, bytes.data(), bytes.size());
            std::fwrite(bytes.data(), 1, bytes.size(), out);
        }
        std::fclose(out);
    }
    const fs::path listing = folder.path / "listing.txt";
    // Does not use run(), which would throw away the listing on standard output.
    ASSERT_EQ(
        std::system(("xorriso -indev '" + image.string() + "' -find / -type f -exec lsdl -- > '" +
                     listing.string() + "' 2>/dev/null")
                        .c_str()),
        0);
    // Both temporaries live until the end of this declaration, so the pointer stays valid while
    // the string is built.
    const std::string text(reinterpret_cast<const char*>(readFile(listing).data()),
                           readFile(listing).size());
    int listed = 0;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file())
            continue;
        const std::string relative = fs::relative(item.path(), root).string();
        const std::string size = std::to_string(fs::file_size(item.path()));
        EXPECT_NE(text.find(" " + size + " "), std::string::npos) << relative;
        // The quoted path starts at the root and ends at the closing quote, so a name that is only
        // part of another one does not match.
        EXPECT_NE(text.find("'/" + relative + "'"), std::string::npos) << relative << "\n" << text;
        ++listed;
    }
    // 90 files in MANY plus A.BIN, EMPTY.DAT, B.BIN and C.TXT.
    EXPECT_EQ(listed, 94);
    const fs::path extracted = folder.path / "out";
    ASSERT_EQ(run("xorriso -osirrox on -indev '" + image.string() + "' -extract / '" +
                  extracted.string() + "'"),
              0);
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file())
            continue;
        const fs::path relative = fs::relative(item.path(), root);
        EXPECT_EQ(readFile(extracted / relative), readFile(item.path())) << relative;
    }
}

// Has 1000 files on the disc while the process may hold only 256 descriptors, so the drive cannot
// keep every file open.
TEST_F(CdDriveTest, FolderOfMoreFilesThanDescriptorsReadsThrough) {
    constexpr int files = 1000;
    for (int i = 0; i < files; ++i) {
        std::string name = "F";
        name += std::to_string(i);
        name += ".BIN";
        writeFile(root / name, pattern(100, static_cast<uint32_t>(i)));
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered; the hard limit stays, which allows raising it again without
    // privileges.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int good = 0;
    ASSERT_TRUE(drive.buildVirtualDisc());
    for (const auto& entry : drive.entries()) {
        // The number parsed below exists only in file names: F12.BIN;1 loses its F and std::stoi
        // stops at the dot, giving 12, the seed of that file. Entries are not in numeric order, so
        // a running index would not do.
        if (entry.directory)
            continue;
        if (drive.read(entry.firstSector, 1, buffer) &&
            memory.read8(buffer) ==
                pattern(100, static_cast<uint32_t>(std::stoi(entry.isoName.substr(1))))[0])
            ++good;
    }
    EXPECT_LE(drive.openFileCount(), IopCdDrive::openFileLimit);
    // The limit belongs to the whole process and would otherwise hold for the tests that run after
    // this one.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(good, files);
}

// The module itself is loaded from the virtual disc, then finds and reads B.BIN and prints a
// checksum. Sector 22 follows from the root at 20 and DATA at 21.
TEST_F(CdDriveTest, KitModuleFindsAndReadsAFile) {
    const std::vector<uint8_t> data = pattern(70000, 9);
    writeFile(root / "DATA" / "B.BIN", data);
    writeFile(root / "KITCD.IRX", iop_test::kitFile("kitcd.irx"));
    plexo::iop::detail::IopEmulator emulator(host);
    const char argument[] = "cdrom0:/data/b.bin";
    // sizeof counts the terminating zero, so the argument block holds a complete C string.
    const auto result = emulator.loadModule("cdrom0:\\KITCD.IRX;1", argument, sizeof argument);
    EXPECT_EQ(result.startResult, 1);
    // Must stay the same formula as the module's, in 32-bit arithmetic that wraps.
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum = sum * 31 + b;
    char line[96];
    std::snprintf(line, sizeof line, "[IOP printf] kitcd B.BIN sector=22 size=70000 sum=%08x\n",
                  sum);
    EXPECT_TRUE(host.logged(line)) << line;
}

} // namespace

namespace {

// The hook is a plain function pointer without a context argument, so it reports through these
// globals. They keep the values of the last call only.
uint32_t hookedSector = 0;
uint64_t hookedBytes = 0;

void markFirstByte(uint32_t sector, uint8_t* bytes, uint64_t byteCount, uint32_t source) {
    hookedSector = sector;
    hookedBytes = byteCount;
    bytes[0] = static_cast<uint8_t>(0xA0 + source);
}

TEST_F(CdDriveTest, DiscReadHookSeesAndMayChangeEverySectorRead) {
    writeFile(root / "A.BIN", pattern(3000, 1));
    plexo::iop::setDiscReadHook(&markFirstByte);
    const bool read = drive.read(21, 2, buffer); // A.BIN, after the root at 20
    // Removed before the first ASSERT, which would leave the test early and keep the hook active
    // for later tests.
    plexo::iop::setDiscReadHook(nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(hookedSector, 21u);
    // Two whole sectors: the 3000 bytes of the file and its padding.
    EXPECT_EQ(hookedBytes, 4096u);
    // 0xA0 plus source 1. Finding it in guest memory shows that the hook ran before the data was
    // copied there.
    EXPECT_EQ(memory.read8(buffer), 0xA1);
    EXPECT_EQ(memory.read8(buffer + 1), pattern(3000, 1)[1]);
}

} // namespace
