// The ISO 9660 reader against images made by xorriso and images it cannot
// make, with xorriso's own reading as the oracle.
#include "veskar2/iso9660.h"

#include "disc_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

using namespace disc_test;

// Every read goes through the one stream, so a failed read can affect the next one. The size is
// taken once, when the image is opened, so patch or resize the file before constructing this.
struct Image {
    std::ifstream in;
    std::uint64_t size = 0;
    veskar2::IsoVolume volume;
    explicit Image(const fs::path& path) : in(path, std::ios::binary) {
        size = veskar2::isoImageSize(in);
        EXPECT_TRUE(veskar2::readIsoVolume(in, volume));
    }
    // `ok` tells a directory that was read and is empty from one that was refused, as both give an
    // empty listing.
    std::vector<veskar2::IsoDirEntry> root(bool& ok) {
        std::vector<veskar2::IsoDirEntry> listing;
        ok = veskar2::readIsoDirectory(in, size, volume.rootExtentLba, volume.rootSize, listing);
        return listing;
    }
};

// The slash keeps a folder apart from a file of the same name. A set drops order and duplicates,
// so tests that care about those check the listing itself.
std::set<std::string> names(const std::vector<veskar2::IsoDirEntry>& listing) {
    std::set<std::string> out;
    for (const auto& e : listing) {
        out.insert(e.name + (e.isDirectory ? "/" : ""));
    }
    return out;
}

TEST(IsoReader, RootListingMatchesXorrisoOverSeveralSectors) {
    TempFolder t;
    Files files = usDiscFiles();
    // Enough records to fill more than one sector of the root directory, so
    // the walk crosses the zero padding at a sector's end.
    for (int i = 0; i < 90; ++i) {
        // File i holds i bytes, so FILE0.BIN is empty and no two of them share a digest. An entry
        // paired with the wrong extent or size then shows up in the comparison below.
        files["FILE" + std::to_string(i) + ".BIN"] = std::string(static_cast<std::size_t>(i), 'x');
    }
    const fs::path iso = makeIso(t.path(), "many.iso", files);
    Image image(iso);
    // Guards the test's own premise: 93 root entries at 34 bytes or more each need over 3000
    // bytes, so the records must run into a second sector.
    ASSERT_GT(image.volume.rootSize, 2048u);
    bool ok = false;
    const auto listing = image.root(ok);
    ASSERT_TRUE(ok);

    const auto oracle = oracleFiles(iso, t.path() / "oracle");
    std::set<std::string> expected;
    for (const auto& [relative, digest] : oracle) {
        // The oracle lists files at every depth, the reader only the root. "MODULES/PADMAN.IRX" is
        // cut after its slash to "MODULES/", and the two module files become one expected name.
        const std::size_t slash = relative.find('/');
        expected.insert(slash == std::string::npos ? relative : relative.substr(0, slash + 1));
    }
    EXPECT_EQ(names(listing), expected);
    EXPECT_EQ(listing.size(), expected.size()) << "an entry listed twice, or . and ..";

    // Every file reads back as xorriso extracts it.
    for (const auto& entry : listing) {
        if (entry.isDirectory) {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(veskar2::readIsoFile(image.in, entry, bytes)) << entry.name;
        // A root file's name is also its relative path in the oracle's map; at() throws if xorriso
        // did not extract it.
        EXPECT_EQ(veskar2::sha256Hex(bytes), oracle.at(entry.name)) << entry.name;
    }
}

TEST(IsoReader, NamesLoseTheirVersionAndKeepTheirCase) {
    TempFolder t;
    // The trailing slash makes makeIso create an empty folder instead of writing a file.
    const fs::path iso = makeIso(t.path(), "lower.iso", {{"slus_297.13", "b"}, {"MODULES/", ""}},
                                 {"-allow-lowercase"});
    Image image(iso);
    bool ok = false;
    const auto listing = image.root(ok);
    ASSERT_TRUE(ok);
    // Exactly two entries means that . and .. are left out. The indexes below rely on the order on
    // disc, where 'M' (0x4D) sorts before 's' (0x73).
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].name, "MODULES");
    EXPECT_TRUE(listing[0].isDirectory);
    // Bit 1 of a record's file flags marks a directory in ISO 9660; isDirectory has to agree with
    // the raw byte.
    EXPECT_EQ(listing[0].flags & 2, 2);
    EXPECT_EQ(listing[1].name, "slus_297.13");
    EXPECT_FALSE(listing[1].isDirectory);
    EXPECT_EQ(listing[1].size, 1u);
}

TEST(IsoReader, ZeroPaddingBetweenRecordsIsNeverARecord) {
    TempFolder t;
    const fs::path iso = writeIso(t.path(), "padded.iso", R"({"root": [
        {"name": "A.BIN;1", "data": "a"},
        {"break": true},
        {"name": "B.BIN;1", "data": "bb"},
        {"break": true},
        {"name": "C.BIN;1", "data": "ccc"}]})");
    Image image(iso);
    // Each break moves the next record to a new sector, so three short records take up three
    // sectors. A reader that took the first zero length byte for the end of the directory would
    // list A.BIN alone.
    EXPECT_EQ(image.volume.rootSize, 3u * 2048u);
    bool ok = false;
    const auto listing = image.root(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(names(listing), (std::set<std::string>{"A.BIN", "B.BIN", "C.BIN"}));
    EXPECT_EQ(oracleFiles(iso, t.path() / "oracle").size(), 3u);
}

// The directory extent's own bounds: block 0, an empty or oversized extent,
// and one that ends past the image (also where 32-bit arithmetic would wrap).
TEST(IsoReader, RefusesDirectoryExtentsOutOfBounds) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "good.iso", usDiscFiles());
    Image image(iso);
    const std::uint32_t blocks = static_cast<std::uint32_t>(image.size / 2048);
    // Worked bounds: the last block starts at size - 2048, so 2049 bytes from there end at size +
    // 1. Block 0x200000 times 2048 is 0x100000000, which 32 bits cut to 0, making the extent look
    // as if it lay at the image's start.
    struct Case {
        const char* what;
        std::uint32_t block;
        std::uint32_t length;
    } cases[] = {
        {"block 0", 0, 2048},
        {"length 0", image.volume.rootExtentLba, 0},
        {"length 1048577", 1, 1048577},
        {"ends one byte past the image", blocks - 1, 2049},
        {"block 0x200000 (wraps to 0 in 32 bits)", 0x200000, 2048},
    };
    for (const Case& c : cases) {
        std::vector<veskar2::IsoDirEntry> listing;
        EXPECT_FALSE(veskar2::readIsoDirectory(image.in, image.size, c.block, c.length, listing))
            << c.what;
        // A refusal must not leave entries behind that a caller could take for a listing.
        EXPECT_TRUE(listing.empty()) << c.what;
    }
    // An extent shorter than one record lists nothing and is no failure.
    std::vector<veskar2::IsoDirEntry> listing;
    // A record has 33 fixed bytes and a name of at least one, so 33 bytes cannot hold even the
    // shortest.
    EXPECT_TRUE(
        veskar2::readIsoDirectory(image.in, image.size, image.volume.rootExtentLba, 33, listing));
    EXPECT_TRUE(listing.empty());
    // The stream serves the next read after the failures.
    bool ok = false;
    // A stream left with its fail bit set would refuse this read. The three entries are MODULES,
    // SLUS_297.13 and SYSTEM.CNF.
    EXPECT_EQ(image.root(ok).size(), 3u);
    EXPECT_TRUE(ok);
}

TEST(IsoReader, RecordEndingPastTheImageIsLeftOut) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "past.iso", usDiscFiles());
    // The new extent starts at byte 4 GiB, far past the end. With a 32-bit product it would start
    // at byte 0 and the record would stay listed.
    ASSERT_EQ(isoTool({"patch-record", iso.string(), "SYSTEM.CNF", "extent", "0x200000"}), 0);
    Image image(iso);
    bool ok = false;
    // One bad record costs only its own entry: the others are kept and the read still succeeds.
    EXPECT_EQ(names(image.root(ok)), (std::set<std::string>{"MODULES/", "SLUS_297.13"}));
    EXPECT_TRUE(ok);
}

// The bounds are inclusive of the image's last byte: an extent that ends
// exactly there is used, one byte more is not.
TEST(IsoReader, ExtentsEndingExactlyAtTheImageEndAreUsed) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "edge.iso", usDiscFiles());
    const std::uintmax_t size = fs::file_size(iso);
    // Extents start on block boundaries, so one can end exactly at the image's end with 2048 bytes
    // only if the size is a multiple of 2048.
    ASSERT_EQ(size % 2048, 0u);
    const std::string lastBlock = std::to_string(size / 2048 - 1);
    ASSERT_EQ(isoTool({"patch-record", iso.string(), "SYSTEM.CNF", "extent", lastBlock}), 0);
    for (const std::uint32_t length : {2048u, 2049u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(
            isoTool({"patch-record", iso.string(), "SYSTEM.CNF", "size", std::to_string(length)}),
            0);
        // Opened anew in each pass, after the patch, so that no bytes buffered from the earlier
        // record are used.
        Image image(iso);
        bool ok = false;
        const auto listing = image.root(ok);
        EXPECT_TRUE(ok);
        const auto cnf = std::find_if(listing.begin(), listing.end(),
                                      [](const auto& e) { return e.name == "SYSTEM.CNF"; });
        // Listed exactly when the length is 2048; at 2049 the record ends one byte past the image
        // and is dropped.
        EXPECT_EQ(cnf != listing.end(), length == 2048);
        if (cnf != listing.end()) {
            std::vector<std::uint8_t> bytes;
            EXPECT_TRUE(veskar2::readIsoFile(image.in, *cnf, bytes));
            EXPECT_EQ(bytes.size(), 2048u);
        }
        std::vector<veskar2::IsoDirEntry> directory;
        // The same edge for a directory extent, passed in directly instead of through a record.
        // Only the verdict matters here, not what the block lists.
        EXPECT_EQ(veskar2::readIsoDirectory(image.in, image.size,
                                            static_cast<std::uint32_t>(size / 2048 - 1), length,
                                            directory),
                  length == 2048);
    }
}

TEST(IsoReader, FileOverTheLimitOrPastTheEndCannotBeRead) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "big.iso", usDiscFiles());
    // The image is made long enough (sparse) that the larger record still
    // ends inside it.
    fs::resize_file(iso, 70u * 1024 * 1024);
    Image image(iso);
    bool ok = false;
    auto listing = image.root(ok);
    auto boot = std::find_if(listing.begin(), listing.end(),
                             [](const auto& e) { return e.name == "SLUS_297.13"; });
    ASSERT_NE(boot, listing.end());
    std::vector<std::uint8_t> bytes;
    // The changes go to a copy, so *boot still describes the real file for the last read.
    veskar2::IsoDirEntry entry = *boot;
    // The limit itself is allowed; one byte more is refused, though the image has room for it.
    entry.size = veskar2::kIsoMaxFileBytes;
    EXPECT_TRUE(veskar2::readIsoFile(image.in, entry, bytes));
    EXPECT_EQ(bytes.size(), veskar2::kIsoMaxFileBytes);
    entry.size = veskar2::kIsoMaxFileBytes + 1;
    EXPECT_FALSE(veskar2::readIsoFile(image.in, entry, bytes));
    entry = *boot;
    // Blocks count from 0, so a 70 MiB image ends with block 35839 and this is 35840, the first
    // one outside.
    entry.extentLba = static_cast<std::uint32_t>(image.size / 2048);
    EXPECT_FALSE(veskar2::readIsoFile(image.in, entry, bytes));
    // The same stream and vector serve again after two refusals, and the result must be the boot
    // file alone, with nothing left from the large read.
    EXPECT_TRUE(veskar2::readIsoFile(image.in, *boot, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), fixtureBoot());
}

TEST(IsoReader, VolumeDescriptorNeedsItsStandardIdentifier) {
    TempFolder t;
    const fs::path iso = makeIso(t.path(), "id.iso", usDiscFiles());
    {
        // The scope closes this stream before the file is patched.
        Image image(iso);
        EXPECT_EQ(image.volume.rootSize, 2048u);
        // Widened before multiplying, so the byte count cannot wrap at 4 GiB.
        EXPECT_EQ(static_cast<std::uint64_t>(image.volume.volumeBlocks) * 2048, image.size);
    }
    // The primary volume descriptor is in sector 16, at byte 32768. Its first byte is the type, so
    // the identifier "CD001" starts at 32769.
    ASSERT_EQ(isoTool({"patch", iso.string(), "32769", "1", "0x44"}), 0); // "DD001"
    std::ifstream in(iso, std::ios::binary);
    veskar2::IsoVolume volume;
    EXPECT_FALSE(veskar2::readIsoVolume(in, volume));
}

// Fixed digests for the empty input and "abc" check sha256Hex on its own; the listing test only
// compares it with the program's own file digest.
TEST(IsoReader, Sha256HexOfBytes) {
    EXPECT_EQ(veskar2::sha256Hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(veskar2::sha256Hex({'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
