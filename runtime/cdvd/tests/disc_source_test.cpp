// The disc source: path rules, the ISO 9660 walk on xorriso-made and damaged
// images, the loose folder with its invented block numbers, and sector reads.

#include "cd_fixture.h"

#include <functional>
#include <sstream>

using namespace veskar2;
using namespace cd_test;

namespace {

TEST(CdPaths, NormalisationAndKeys) {
    struct Case {
        const char* in;
        const char* normalized;
    };
    // Case is kept, and only a semicolon with digits up to the end is dropped, so "A;" and "A;1B"
    // stay whole. The "//  /X.BIN  " row fixes the order: leading slashes go first, then the
    // blanks, and the slash this uncovers stays.
    const Case cases[] = {
        {"cdrom0:\\MOVIE\\OP.PSS;1", "MOVIE/OP.PSS"},
        {"/MOVIE/OP.PSS;1", "MOVIE/OP.PSS"},
        {"movie/op.pss", "movie/op.pss"},
        {"CDROM:/A.DAT", "A.DAT"},
        {"//  /X.BIN  ", "/X.BIN"},
        {"FILE.DAT;1", "FILE.DAT"},
        {"A;", "A;"},
        {"A;1B", "A;1B"},
        {"README.;1", "README."},
        {"////", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cdNormalizePath(c.in), c.normalized) << c.in;

    struct KeyCase {
        const char* in;
        const char* key;
    };
    // Keys are lower case, and each run of digits loses its leading zeros but keeps at least one
    // digit: 007 becomes 7, 00 becomes 0, and 10 stays 10.
    const KeyCase keys[] = {
        {"MOVIE/OP1.PSS;1", "movie/op1.pss"}, {"movie/op01.pss", "movie/op1.pss"},
        {"MOV007.PSS", "mov7.pss"},           {"A00.DAT", "a0.dat"},
        {"DIR01/F1.BIN", "dir01/f1.bin"},     {"X10.BIN", "x10.bin"},
    };
    for (const KeyCase& c : keys)
        EXPECT_EQ(cdLoosePathKeyFromRelative(c.in), c.key) << c.in;
    // A path of slashes alone has nothing left to make a key from, and this throws instead of
    // giving an empty key.
    EXPECT_THROW(cdLoosePathKeyFromRelative("//"), std::runtime_error);
}

class DiscImage : public CdFixture {};

TEST_F(DiscImage, LookupsAgreeWithXorrisosReport) {
    const fs::path image = useStandardImage();
    // The 2>&1 merges xorriso's messages into the report, so the loop below has to pick out the
    // file lines by their lead.
    const std::string report =
        runCommand("xorriso -indev '" + image.string() + "' -find / -exec report_lba -- 2>&1");
    size_t files = 0;
    std::istringstream lines(report);
    for (std::string text; std::getline(lines, text);) {
        // "File data lba:  0 , <lba> , <blocks> , <size> , '<path>'"
        const std::string lead = "File data lba:";
        if (text.compare(0, lead.size(), lead) != 0)
            continue;
        std::vector<std::string> fields;
        std::istringstream row(text.substr(lead.size()));
        for (std::string field; std::getline(row, field, ',');)
            fields.push_back(field);
        // At least five fields, not exactly five, because a comma inside a path would split it
        // further. The path is therefore cut out between the first and the last quote of the line,
        // not taken from a field.
        ASSERT_GE(fields.size(), 5u) << text;
        const size_t quote = text.find('\'');
        const std::string reported = text.substr(quote + 1, text.rfind('\'') - quote - 1);
        // The fields still have blanks around them; stoul skips the leading ones and stops at the
        // trailing one.
        const unsigned long lba = std::stoul(fields[1]);
        const unsigned long length = std::stoul(fields[3]);
        ++files;
        std::string path = reported;
        // A name without an extension is recorded with a bare dot.
        if (path.substr(path.rfind('/') + 1).find('.') == std::string::npos)
            path += ".";
        const std::optional<IsoFileExtent> found = isoFindFile(image, path);
        ASSERT_TRUE(found.has_value()) << path;
        EXPECT_EQ(found->lbn, lba) << path;
        EXPECT_EQ(found->length, length) << path;
    }
    // Without this count, a report in which no line matches the lead would run no check at all and
    // still pass.
    EXPECT_EQ(files, 6u) << report;

    // Directories are not files, files are not directories; the bare dot
    // is part of the name.
    for (const char* missing : {"DATA", "FILE.BIN", "DATA/TABLE.BIN/X", "README", "NOPE.BIN"})
        EXPECT_FALSE(isoFindFile(image, missing).has_value()) << missing;
    // Prefix, backslashes, lower case and version number all at once: the names on the image are
    // matched without regard to case.
    EXPECT_TRUE(isoFindFile(image, "cdrom0:\\data\\sub\\deep\\big.bin;1").has_value());
}

TEST_F(DiscImage, SearchAndReadDeliverTheSourceFiles) {
    useStandardImage();
    const fs::path tree = folder / "tree";
    const char* files[] = {"README.",        "EMPTY.DAT",          "DATA/SUB/DEEP/BIG.BIN",
                           "DATA/TABLE.BIN", "FILE.BIN/INNER.TXT", "MOVIE/OP.PSS"};
    for (const char* name : files) {
        // On the image the extensionless name ends in a dot, but the file it was made from does
        // not, so README. is compared with tree/README.
        std::string source = name;
        if (source.back() == '.')
            source.pop_back();
        const std::vector<uint8_t> expected = readFile(tree / source);
        // The guest addresses in use are 0x200000 for the path string, 0x100000 for the search
        // result (first word the block, second word the size) and 0x400000 for the data read.
        putString(0x200000, std::string("cdrom0:\\") + name + ";1");
        ASSERT_EQ(call(ps2_stubs::sceCdSearchFile, {0x100000, 0x200000}), 1) << name;
        const uint32_t lbn = word(0x100000);
        ASSERT_EQ(word(0x100004), expected.size()) << name;
        // Rounds up to whole sectors: 2049 bytes take 2. EMPTY.DAT would give 0, so it is raised
        // to 1 and the read still has a sector to fetch.
        const uint32_t sectors = std::max<uint32_t>(1, (expected.size() + 2047) / 2048);
        // The filler keeps bytes left by the previous file from passing as the result of this
        // read.
        std::memset(host(0x400000), 0xEE, sectors * 2048);
        ASSERT_EQ(call(ps2_stubs::sceCdRead, {lbn, sectors, 0x400000, 0}), 1) << name;
        // An empty vector's data() may be null, which must not be passed to memcmp.
        if (!expected.empty()) {
            EXPECT_EQ(std::memcmp(host(0x400000), expected.data(), expected.size()), 0) << name;
        }
        EXPECT_EQ(cdHostState().readPosition, lbn + sectors);
    }
}

// Writes a patched copy of the image.
fs::path patched(const fs::path& image, const fs::path& out,
                 const std::function<void(std::vector<uint8_t>&)>& patch) {
    // The patch works on bytes in memory and the source image is never written, so every case
    // starts from the undamaged one.
    std::vector<uint8_t> bytes = readFile(image);
    patch(bytes);
    writeFile(out, bytes);
    return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened first: as a promoted int, a value of 0x80 or more shifted by 24
    // would run into the sign bit. The other bytes fit in an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
// ISO 9660 stores these numbers twice, little-endian and then big-endian. Only the first copy is
// changed here.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Byte offset of the root directory record whose name is given.
size_t rootRecord(const std::vector<uint8_t>& b, const std::string& name) {
    // The primary volume descriptor is sector 16, at 16 * 2048 = 0x8000. Its root directory record
    // starts at offset 156, with the extent's block at +2 (158) and the length in bytes at +10
    // (166).
    const size_t dir = size_t{le32(b, 0x8000 + 158)} * 2048;
    // The first byte of a record is its length and leads to the next one; a zero ends the records
    // of a sector. Only the directory's first sector is searched. The name's length is at +32 and
    // the name itself at +33.
    for (size_t at = dir; at < dir + 2048 && b[at] != 0; at += b[at]) {
        if (std::string(reinterpret_cast<const char*>(&b[at + 33]), b[at + 32]) == name)
            return at;
    }
    // ASSERT macros need a function returning void, so the failure is recorded and the directory's
    // start is returned, which gives the caller's patch an offset to work with.
    ADD_FAILURE() << name;
    return dir;
}

TEST_F(DiscImage, HostileImagesGiveNoResult) {
    const fs::path image = useStandardImage();
    // The undamaged image must give the file first, otherwise the refusals below would prove
    // nothing about the patches.
    ASSERT_TRUE(isoFindFile(image, "README.").has_value());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
    };
    // The length 34 + 34 + 10 covers two records of 34 bytes and ends ten bytes into the third;
    // 0x1000001 is one byte more than 16 MiB. Within a file's record, +2 is the block, +10 the
    // length and +25 the flags, where 0x80 says that another extent follows.
    const Case cases[] = {
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(0x8000 + 100); }},
        {"no CD001", [](std::vector<uint8_t>& b) { b[0x8001] = 'X'; }},
        {"not a primary descriptor", [](std::vector<uint8_t>& b) { b[0x8000] = 2; }},
        {"record below 34 bytes", [](std::vector<uint8_t>& b) { b[rootRecord(b, "DATA")] = 20; }},
        {"record past its directory",
         [](std::vector<uint8_t>& b) { put32(b, 0x8000 + 166, 34 + 34 + 10); }},
        {"directory over 16 MiB",
         [](std::vector<uint8_t>& b) { put32(b, 0x8000 + 166, 0x1000001); }},
        {"empty directory", [](std::vector<uint8_t>& b) { put32(b, 0x8000 + 166, 0); }},
        {"directory past the image",
         [](std::vector<uint8_t>& b) { put32(b, 0x8000 + 158, 0x00FFFFFF); }},
        {"multi-extent",
         [](std::vector<uint8_t>& b) { b[rootRecord(b, "README.;1") + 25] |= 0x80; }},
        {"extent past the image",
         [](std::vector<uint8_t>& b) { put32(b, rootRecord(b, "README.;1") + 2, 0x7FFFFF); }},
        {"length past the image",
         [](std::vector<uint8_t>& b) { put32(b, rootRecord(b, "README.;1") + 10, 0xFFFFFFF0); }},
    };
    for (const Case& c : cases) {
        const fs::path bad = patched(image, folder / "bad.iso", c.patch);
        EXPECT_FALSE(isoFindFile(bad, "README.").has_value()) << c.name;
    }
    EXPECT_FALSE(isoFindFile(folder / "absent.iso", "README.").has_value());
}

TEST_F(DiscImage, ReadsStayInsideTheImage) {
    useStandardImage();
    const uint32_t count = *discImageSectorCount();
    std::vector<uint8_t> buffer(2 * 2048);
    EXPECT_TRUE(readCdSectors(count - 1, 1, buffer.data(), 2048, 0));
    EXPECT_EQ(cdHostState().errorWord, 0);
    // The first of the two sectors exists and the second does not: the read is refused as a whole,
    // not shortened.
    EXPECT_FALSE(readCdSectors(count - 1, 2, buffer.data(), 4096, 0));
    EXPECT_EQ(cdHostState().errorWord, -1);
    EXPECT_FALSE(readCdSectors(count, 1, buffer.data(), 2048, 0));
    EXPECT_TRUE(isKnownLbn(count - 1));
    EXPECT_FALSE(isKnownLbn(count));
}

class LooseFolder : public CdFixture {
protected:
    fs::path loose() { return folder / "loose"; }
};

TEST_F(LooseFolder, BlockNumbersStartAbove0x100000WithOneFreeBetweenFiles) {
    writeFile(loose() / "A.BIN", patternBytes(5000, 4));
    writeFile(loose() / "B.BIN", patternBytes(10, 5));
    const auto a = resolveCdFile("A.BIN;1");
    const auto b = resolveCdFile("b.bin");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->firstLbn, 0x100000u);
    // 5000 bytes need three sectors, 0x100000 to 0x100002. Block 0x100003 stays free, which puts
    // B.BIN at 0x100004.
    EXPECT_EQ(a->sectors, 3u);
    EXPECT_EQ(b->firstLbn, 0x100004u);
    EXPECT_EQ(resolveCdFile("/A.BIN")->firstLbn, 0x100000u); // remembered, not renumbered
    EXPECT_TRUE(isKnownLbn(0x100002));
    EXPECT_FALSE(isKnownLbn(0x100003));
}

TEST_F(LooseFolder, BlockNumbersFollowALargeImage) {
    // Only the size counts here: a sparse file of 2,000,000 sectors.
    const fs::path image = folder / "large.iso";
    { std::ofstream(image, std::ios::binary); }
    // The size is 4,096,000,000 bytes, more than a signed 32-bit int can hold, so the product is
    // formed in 64 bits.
    fs::resize_file(image, uint64_t{2000000} * 2048);
    getRuntimePaths().discImagePath = image;
    writeFile(loose() / "ONLY_LOOSE.BIN", patternBytes(100, 6));
    const auto entry = resolveCdFile("ONLY_LOOSE.BIN");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*discImageSectorCount(), 2000000u);
    // The image holds blocks 0 to 1999999, beyond the usual start of 0x100000 (1048576). Block
    // 2000000 stays free and the loose file comes right after it, so no number means two things.
    EXPECT_EQ(entry->firstLbn, 2000001u);
    // Byte offsets past 4 GiB are 64-bit.
    std::vector<uint8_t> sector(2048, 1);
    EXPECT_TRUE(readCdSectors(1999999, 1, sector.data(), 2048, 0));
    // The buffer was filled with ones, so a zero shows that the read really delivered the sparse
    // file's content.
    EXPECT_EQ(sector[0], 0);
}

TEST_F(LooseFolder, PathKeysAndTheCaseBlindWalk) {
    writeFile(loose() / "movie" / "op01.pss", patternBytes(100, 7));
    writeFile(loose() / "a" / "x.bin", {1});
    // The two files share a name apart from case and differ in size, so the size alone tells which
    // one was found.
    writeFile(loose() / "b" / "X.BIN", {2, 2});
    const auto movie = resolveCdFile("MOVIE/OP1.PSS;1");
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->hostPath.filename(), "op01.pss");
    // The walk finds b's file by folder, whatever the name index holds.
    const auto inB = resolveCdFile("B/x.bin");
    ASSERT_TRUE(inB);
    EXPECT_EQ(inB->size, 2u);
    // A path with ".." is refused even though this one would lead back to an existing file in the
    // folder.
    EXPECT_FALSE(resolveCdFile("../loose/a/x.bin"));
    EXPECT_EQ(cdHostState().errorWord, -1);
    // Nothing is left of this path once its slashes are gone, so it names no file.
    EXPECT_FALSE(resolveCdFile("///"));
    EXPECT_FALSE(resolveCdFile("C:/a/x.bin"));
}

TEST_F(LooseFolder, ALinkToTheParentDoesNotTrapTheIndex) {
    writeFile(loose() / "deep" / "movie07.pss", patternBytes(10, 8));
    // The link's target is relative to its own folder, so deep/up is the loose folder again. A
    // walk that followed it would go round through deep/up/deep/up without end.
    fs::create_directory_symlink("..", loose() / "deep" / "up");
    const auto entry = resolveCdFile("DEEP/MOVIE7.PSS"); // only the key index finds it
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->hostPath.filename(), "movie07.pss");
}

TEST_F(LooseFolder, ReadingPastAShortFileGivesZeros) {
    const std::vector<uint8_t> bytes = patternBytes(3000, 9);
    writeFile(loose() / "SHORT.BIN", bytes);
    const auto entry = resolveCdFile("SHORT.BIN");
    ASSERT_TRUE(entry);
    std::vector<uint8_t> buffer(4 * 2048, 0xAA);
    // The file's 3000 bytes take two sectors and the read asks for four. The zeros must cover the
    // rest of the second sector and both blocks after it, and the read still succeeds.
    ASSERT_TRUE(readCdSectors(entry->firstLbn, 4, buffer.data(), 4 * 2048, 0));
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data(), 3000), 0);
    for (size_t i = 3000; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0) << i;
}

TEST_F(LooseFolder, NoSourceLogsTheUnresolvedBlock) {
    std::vector<uint8_t> buffer(2048);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readCdSectors(0x20, 1, buffer.data(), 2048, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sceCdRead unresolved LBN 0x20 sectors=1 (no mapped file and no configured CD "
              "image)\n");
    EXPECT_FALSE(readHostFileAt(loose() / "none", 0, buffer.data(), 1));
    // Reading zero bytes succeeds even though the file does not exist; a null buffer with a byte
    // to read fails.
    EXPECT_TRUE(readHostFileAt(loose() / "none", 0, buffer.data(), 0));
    EXPECT_FALSE(readHostFileAt(loose() / "none", 0, nullptr, 1));
}

TEST_F(DiscImage, ADiscChangeReopensTheImage) {
    // Different seeds give the images different bytes at the same block, so a comparison shows
    // which image a read came from.
    const std::vector<uint8_t> first = patternBytes(64 * 2048, 21);
    const std::vector<uint8_t> second = patternBytes(64 * 2048, 22);
    writeFile(folder / "first.iso", first);
    writeFile(folder / "second.iso", second);
    std::vector<uint8_t> sector(2048);
    auto readsFrom = [&](const std::vector<uint8_t>& image, uint32_t lbn) {
        EXPECT_TRUE(readCdSectors(lbn, 1, sector.data(), 2048, 0)) << lbn;
        return std::memcmp(sector.data(), image.data() + size_t{lbn} * 2048, 2048) == 0;
    };
    getRuntimePaths().discImagePath = folder / "first.iso";
    // Neighbouring blocks, a jump ahead and a jump back must all be served by the same open file.
    for (uint32_t lbn : {5u, 6u, 63u, 0u})
        EXPECT_TRUE(readsFrom(first, lbn)) << lbn;
    EXPECT_EQ(cdHostState().openImage.opens(), 1u); // one open for the run
    getRuntimePaths().discImagePath = folder / "second.iso";
    EXPECT_TRUE(readsFrom(second, 5));
    EXPECT_TRUE(readsFrom(second, 40));
    EXPECT_EQ(cdHostState().openImage.opens(), 2u);
    getRuntimePaths().discImagePath = folder / "first.iso";
    EXPECT_TRUE(readsFrom(first, 5));
    // Returning to the first image counts as a new open: only the current image is kept open, not
    // one for each path seen.
    EXPECT_EQ(cdHostState().openImage.opens(), 3u);
    // An image that cannot be opened fails the read with zeros, and a later
    // one opens again.
    getRuntimePaths().discImagePath = folder / "gone.iso";
    std::memset(sector.data(), 0xAA, sector.size());
    EXPECT_FALSE(readCdSectors(5, 1, sector.data(), 2048, 0));
    EXPECT_EQ(cdHostState().errorWord, -1);
    EXPECT_EQ(sector[0], 0);
    getRuntimePaths().discImagePath = folder / "second.iso";
    EXPECT_TRUE(readsFrom(second, 7));
}

TEST_F(LooseFolder, ReadsAfterTenThousandLookupsLandOnTheirFiles) {
    const fs::path image = useStandardImage();
    const std::vector<uint8_t> table = readFile(folder / "tree" / "DATA" / "TABLE.BIN");
    constexpr uint32_t files = 10000;
    // Files of one to three sectors, each marked with its number at its
    // start and in its last sector.
    auto content = [](uint32_t i) {
        // The sizes are 8, 2056 and 4104 bytes. Even the shortest has room for both four-byte
        // marks, and in the longer ones the four bytes at the end fall in the last sector.
        std::vector<uint8_t> bytes(8 + (i % 3) * 2048, 0);
        for (int b = 0; b < 4; ++b)
            bytes[b] = bytes[bytes.size() - 4 + b] = static_cast<uint8_t>(i >> (8 * b));
        return bytes;
    };
    auto name = [](uint32_t i) {
        return "D" + std::to_string(i / 100) + "/F" + std::to_string(i) + ".BIN";
    };
    for (uint32_t i = 0; i < files; ++i)
        writeFile(loose() / name(i), content(i));
    std::vector<CdFileEntry> entries;
    for (uint32_t i = 0; i < files; ++i) {
        const auto entry = resolveCdFile(name(i));
        ASSERT_TRUE(entry) << name(i);
        entries.push_back(*entry);
        if (i == files / 2) {
            ASSERT_TRUE(resolveCdFile("DATA/TABLE.BIN")); // an image file among them
        }
    }
    const auto tableEntry = resolveCdFile("DATA/TABLE.BIN");
    ASSERT_TRUE(tableEntry);
    std::vector<uint8_t> sector(2048);
    auto holdsNumber = [&](const uint8_t* p, uint32_t i) {
        return (p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24) == i;
    };
    // Steps of 7 still meet all three sizes, since 0, 7 and 14 leave the remainders 0, 1 and 2
    // when divided by 3.
    for (uint32_t i = 0; i < files; i += 7) {
        const CdFileEntry& e = entries[i];
        ASSERT_TRUE(readCdSectors(e.firstLbn, 1, sector.data(), 2048, 0)) << i;
        ASSERT_TRUE(holdsNumber(sector.data(), i)) << i;
        const uint32_t last = e.firstLbn + e.sectors - 1;
        ASSERT_TRUE(readCdSectors(last, 1, sector.data(), 2048, 0)) << i;
        // Where the closing mark lies within the last sector: for 2056 bytes, 2052 % 2048 = 4.
        const size_t tail = (e.size - 4) % 2048;
        ASSERT_TRUE(holdsNumber(sector.data() + tail, i)) << i;
        // The free block after each file belongs to nobody.
        ASSERT_FALSE(isKnownLbn(last + 1)) << i;
    }
    ASSERT_TRUE(readCdSectors(tableEntry->firstLbn, 1, sector.data(), 2048, 0));
    EXPECT_EQ(std::memcmp(sector.data(), table.data(), 2048), 0);
    EXPECT_EQ(cdHostState().openImage.opens(), 1u);
    // One entry for each loose file and one for TABLE.BIN, which was looked up twice but is
    // entered once.
    EXPECT_EQ(cdHostState().lbnMap.size(), files + 1);
}

TEST_F(LooseFolder, LinksInTheFolderLeadNowhere) {
    const fs::path outside = folder / "outside";
    writeFile(outside / "SECRET.BIN", {'s', 'e', 'c', 'r', 'e', 't'});
    writeFile(outside / "movie07.pss", {'m'});
    writeFile(loose() / "deep" / "REAL.BIN", {'r'});
    fs::create_symlink(outside / "SECRET.BIN", loose() / "LINKED.BIN");
    fs::create_directory_symlink(outside, loose() / "DIR");
    fs::create_symlink(outside / "movie07.pss", loose() / "deep" / "movie07.pss");
    // No other file has this name, and the request below leaves out its folder, so neither the
    // joined path nor the walk can reach it.
    fs::create_symlink(outside / "SECRET.BIN", loose() / "deep" / "only_here.bin");
    const char* refused[] = {
        "LINKED.BIN",      // the joined path
        "DIR/SECRET.BIN",  // the joined path through a folder link
        "dir/secret.bin",  // the case-blind walk through it
        "linked.bin",      // the case-blind walk's last step
        "ONLY_HERE.BIN",   // the index by name
        "DEEP/MOVIE7.PSS", // the index by key
    };
    for (const char* path : refused) {
        EXPECT_FALSE(resolveCdFile(path)) << path;
        EXPECT_EQ(cdHostState().errorWord, -1) << path;
    }
    // A real file next to the links is still found, by path and by bare name, so the refusals come
    // from the links and not from the folder.
    EXPECT_TRUE(resolveCdFile("DEEP/REAL.BIN"));
    EXPECT_TRUE(resolveCdFile("real.bin"));
}

} // namespace
