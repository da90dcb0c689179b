/*
 * Tests two steps of reading a disc image: listing its root directory and splitting the overlays
 * out of LINKDATA.BNS. The split tests put an archive into a string and make its directory entry
 * by hand, so that the entry can disagree with the bytes. The listing tests let xorriso build an
 * image, compare the result with xorriso's own listing, then damage copies of it. The two steps
 * meet where a listed entry is passed on to the split, which finds the archive by that entry's
 * extent.
 */
#include "veskar2/disc_reading.h"

#include "build_fixture.h"
#include "overlay_fixture.h"
#include "veskar2/iso9660.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vxtest::ArchiveBuilder;
using vxtest::OverlaySpec;

// Not zero, so a split that ignored the entry's extent would read padding instead of the archive,
// which starts at byte 3 * 2048 = 6144.
constexpr std::uint32_t archiveSector = 3;

// An image stream with the archive at sector 3, and its directory entry.
struct Archive {
    std::string image;
    veskar2::IsoDirEntry entry;
};

// The entry's size is the exact byte count of the archive. Tests that need entry and image to
// disagree change one of them afterwards.
Archive archiveOf(const std::string& bytes, std::uint8_t flags = 0) {
    Archive a;
    a.image = std::string(archiveSector * 2048, 'x') + bytes;
    a.entry.name = "LINKDATA.BNS";
    a.entry.extentLba = archiveSector;
    a.entry.size = static_cast<std::uint32_t>(bytes.size());
    a.entry.flags = flags;
    return a;
}

// Folds the outcome into one string: the error text on a refusal, otherwise "ok: " and the file
// names in the order found, with a space between them. No overlays at all gives "ok: " with its
// trailing space. `out` receives the vector on a refusal too.
std::string split(const Archive& a, const veskar2::JsonValue& digests,
                  std::vector<veskar2::OverlayFile>* out = nullptr) {
    std::istringstream image(a.image);
    veskar2::BuildStopFlag stop{0};
    std::vector<veskar2::OverlayFile> overlays;
    std::string error;
    const bool ok = veskar2::splitOverlayArchive(image, a.entry, digests, stop, overlays, error);
    if (out != nullptr) {
        *out = overlays;
    }
    if (!ok) {
        return error;
    }
    std::string names;
    for (const veskar2::OverlayFile& o : overlays) {
        names += (names.empty() ? "" : " ") + o.fileName;
    }
    return "ok: " + names;
}

// The number, name and load address stay at the defaults of the spec: 1, "app.bin" and 0x800000. A
// body of 5000 bytes takes more than two sectors, which lets a test cut the overlay in the middle.
OverlaySpec app() {
    OverlaySpec s;
    s.body = vxtest::patternBody(5000, 1);
    return s;
}

OverlaySpec two() {
    OverlaySpec s;
    s.number = 2;
    s.loadAddress = 0x900000;
    s.name = "two.bin";
    s.body = vxtest::patternBody(3000, 2);
    // With a second length the file's size is the sum of two fields, so a split that used the
    // first alone would come out 64 bytes short.
    s.secondLength = 64;
    return s;
}

TEST(OverlaySplit, FindsTheOverlaysAtSectorStartsAndChecksThem) {
    const std::string a = vxtest::overlayBytes(app());
    const std::string b = vxtest::overlayBytes(two());
    // Filler before, between and after the overlays makes the scan pass over sectors without a
    // header and go on after a find.
    const std::string archive =
        ArchiveBuilder().filler(2).overlay(a).filler(3).overlay(b).filler(1).bytes();
    std::vector<veskar2::OverlayFile> found;
    EXPECT_EQ(split(archiveOf(archive), vxtest::digestsOf({{"001_app.bin", a}, {"002_two.bin", b}}),
                    &found),
              "ok: 001_app.bin 002_two.bin");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].contents, a);
    EXPECT_EQ(found[0].number, 1u);
    EXPECT_EQ(found[0].loadAddress, 0x800000u);
    EXPECT_EQ(found[0].name, "app.bin");
    EXPECT_EQ(found[0].firstLength, a.size());
    EXPECT_EQ(found[1].contents, b);
    EXPECT_EQ(found[1].secondLength, 64u);
    EXPECT_EQ(found[1].firstLength + found[1].secondLength, b.size());
}

// Each case: the archive, the digests, what the split says.
TEST(OverlaySplit, Refusals) {
    const std::string a = vxtest::overlayBytes(app());
    const auto digestsA = vxtest::digestsOf({{"001_app.bin", a}});
    // Shifts the two end address fields of the header by e1 and e2, so they can be wrong together
    // or differ from each other.
    const auto withSkew = [](std::int32_t e1, std::int32_t e2) {
        OverlaySpec s = app();
        s.endSkew = e1;
        s.end2Skew = e2;
        return vxtest::overlayBytes(s);
    };
    const auto named = [](const std::string& name) {
        OverlaySpec s = app();
        s.name = name;
        return vxtest::overlayBytes(s);
    };
    // Overwrites the two length fields, at bytes 12 and 16. The end addresses stay as they were
    // built, so lengths that pass the size check still fail the layout check.
    const auto lengths = [&a](std::uint32_t first, std::uint32_t second) {
        std::string bytes = a;
        vxtest::putLe32(bytes, 12, first);
        vxtest::putLe32(bytes, 16, second);
        return bytes;
    };
    OverlaySpec big = app();
    big.number = 1234;
    big.name = "x.bin";
    const std::string bigBytes = vxtest::overlayBytes(big);
    veskar2::JsonValue notString;
    // The name is present but its value is a number, so finding the key is not enough to accept
    // the overlay.
    veskar2::parseJsonObjectText("{\"001_app.bin\": 7}", notString);

    struct Case {
        const char* what;
        Archive archive;
        veskar2::JsonValue digests;
        std::string said;
    };
    Archive headerUnreadable = archiveOf(ArchiveBuilder().overlay(a).bytes());
    // The entry now claims four sectors more than the image holds, so a header read beyond the
    // image's end fails.
    headerUnreadable.entry.size += 4 * 2048;
    Archive shortRead = archiveOf(ArchiveBuilder().overlay(a).bytes());
    // One sector of the overlay is left: enough for its header, too little for its body.
    shortRead.image.resize(archiveSector * 2048 + 2048);
    Archive cut = archiveOf(ArchiveBuilder().overlay(a).bytes());
    // Here the image is whole and the entry is short, so the bound has to come from the entry and
    // not from the end of the stream.
    cut.entry.size = 2048;
    // The two lengths are judged by their sum. 100 + 27 = 127 is refused, while 100 + 28 = 128
    // gets as far as the layout check. 0x1000000 + 1 is one byte over 16 MiB; the 8200 filler
    // sectors add 16,793,600 bytes, so the archive is long enough and the limit itself must refuse
    // it. 0xFFFFFF80 + 0x100 leaves 0x80 = 128 in 32 bits, which would pass, so the sum must be
    // taken in a wider type.
    const std::vector<Case> cases = {
        {"multi-extent", archiveOf(ArchiveBuilder().overlay(a).bytes(), 0x80), digestsA,
         "LINKDATA.BNS is a multi-extent file"},
        {"header unreadable", headerUnreadable, digestsA, "LINKDATA.BNS could not be read"},
        {"past the end", cut, digestsA, "overlay 1 runs past the end of LINKDATA.BNS"},
        {"under 128 bytes", archiveOf(ArchiveBuilder().overlay(lengths(100, 27)).bytes()), digestsA,
         "overlay 1 runs past the end of LINKDATA.BNS"},
        {"128 bytes is enough for the size check",
         archiveOf(ArchiveBuilder().overlay(lengths(100, 28)).bytes()), digestsA,
         "overlay 1: unexpected header layout"},
        {"over 16 MiB",
         archiveOf(ArchiveBuilder().overlay(lengths(0x1000000, 1)).filler(8200).bytes()), digestsA,
         "overlay 1 runs past the end of LINKDATA.BNS"},
        {"lengths whose 32-bit sum wraps",
         archiveOf(ArchiveBuilder().overlay(lengths(0xFFFFFF80u, 0x100u)).bytes()), digestsA,
         "overlay 1 runs past the end of LINKDATA.BNS"},
        {"end addresses equal but one off",
         archiveOf(ArchiveBuilder().overlay(withSkew(1, 1)).bytes()), digestsA,
         "overlay 1: unexpected header layout"},
        {"end addresses differ", archiveOf(ArchiveBuilder().overlay(withSkew(0, 128)).bytes()),
         digestsA, "overlay 1: unexpected header layout"},
        {"hyphen", archiveOf(ArchiveBuilder().overlay(named("my-app.bin")).bytes()), digestsA,
         "overlay 1: odd file name"},
        {"space", archiveOf(ArchiveBuilder().overlay(named("my app.bin")).bytes()), digestsA,
         "overlay 1: odd file name"},
        {"empty name", archiveOf(ArchiveBuilder().overlay(named("")).bytes()), digestsA,
         "overlay 1: odd file name"},
        {"32 characters without a NUL",
         archiveOf(ArchiveBuilder().overlay(named(std::string(28, 'a') + ".bin")).bytes()),
         vxtest::digestsOf(
             {{"001_" + std::string(28, 'a') + ".bin", named(std::string(28, 'a') + ".bin")}}),
         "ok: 001_" + std::string(28, 'a') + ".bin"},
        {"not listed", archiveOf(ArchiveBuilder().overlay(a).bytes()),
         vxtest::digestsOf({{"002_app.bin", a}}), "001_app.bin is not one of this game's overlays"},
        {"listed value not a string", archiveOf(ArchiveBuilder().overlay(a).bytes()), notString,
         "001_app.bin is not one of this game's overlays"},
        {"stored twice", archiveOf(ArchiveBuilder().overlay(a).filler(1).overlay(a).bytes()),
         digestsA, "001_app.bin is not one of this game's overlays"},
        {"short read", shortRead, digestsA, "overlay 1: short read"},
        {"differs", archiveOf(ArchiveBuilder().overlay(a).bytes()),
         vxtest::digestsOf({{"001_app.bin", a + "x"}}), "001_app.bin differs"},
        {"one listed overlay more", archiveOf(ArchiveBuilder().overlay(a).bytes()),
         vxtest::digestsOf({{"001_app.bin", a}, {"002_two.bin", "x"}}), "overlays missing"},
        {"number of four digits", archiveOf(ArchiveBuilder().filler(1).overlay(bigBytes).bytes()),
         vxtest::digestsOf({{"1234_x.bin", bigBytes}}), "ok: 1234_x.bin"},
        {"under one sector holds nothing", archiveOf(std::string(2047, 'M')), vxtest::digestsOf({}),
         "ok: "},
        {"under one sector, one listed", archiveOf(std::string(2047, 'M')), digestsA,
         "overlays missing"},
    };
    // A listed name is good for one overlay: the second copy in "stored twice" is refused although
    // its bytes match. Listed names still unused at the end give "overlays missing". Numbers are
    // padded to three digits but not cut, so 1234 stays whole. 28 letters and ".bin" make 32
    // characters with no NUL after them, so the name has to be bounded by its field's length.
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.archive, c.digests), c.said) << c.what;
    }
}

// A stream that raises the stop flag once the split has read past sector 0,
// and counts the header reads.
class StoppingBuffer : public std::stringbuf {
public:
    // Holds a reference to the flag, so the flag must outlive the buffer; the test declares it
    // first.
    StoppingBuffer(const std::string& bytes, veskar2::BuildStopFlag& stop)
        : std::stringbuf(bytes, std::ios::in), stop_(stop) {}
    int seeks = 0;

protected:
    pos_type seekpos(pos_type pos, std::ios::openmode which) override {
        ++seeks;
        // The comparison is strict: the seek to the archive's first sector, at 6144, leaves the
        // flag down, and the one to the next sector, at 8192, raises it.
        if (pos > static_cast<pos_type>(archiveSector * 2048)) {
            stop_.exchange(1);
        }
        return std::stringbuf::seekpos(pos, which);
    }
    // An istream can seek by position or by offset and direction, and the second form arrives
    // here. Passing seeks from the beginning on to seekpos counts both forms alike and lets both
    // raise the flag.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
        if (dir == std::ios::beg) {
            return seekpos(off, which);
        }
        return std::stringbuf::seekoff(off, dir, which);
    }

private:
    veskar2::BuildStopFlag& stop_;
};

TEST(OverlaySplit, AStopIsSeenAtTheNext4096SectorStepOrAtAHeader) {
    const std::string a = vxtest::overlayBytes(app());
    struct Case {
        const char* what;
        std::string archive;
        int headerReads;
    };
    // The filler must exceed 4096 sectors or the scan would end before the step that looks at the
    // flag; sectors 0 to 4095 make 4096 seeks. In the second case sectors 0 to 8 are filler and
    // sector 9 holds the header, so the count is 10, and the long filler behind it shows that the
    // scan did not run on.
    const std::vector<Case> cases = {
        // Raised at sector 1's read: sectors 1 to 4095 are still read.
        {"filler", ArchiveBuilder().filler(5000).bytes(), 4096},
        // A header after the stop ends it at once.
        {"header", ArchiveBuilder().filler(9).overlay(a).filler(5000).bytes(), 10},
    };
    for (const Case& c : cases) {
        const Archive arch = archiveOf(c.archive);
        veskar2::BuildStopFlag stop{0};
        StoppingBuffer buffer(arch.image, stop);
        std::istream image(&buffer);
        std::vector<veskar2::OverlayFile> overlays;
        std::string error;
        EXPECT_FALSE(veskar2::splitOverlayArchive(
            image, arch.entry, vxtest::digestsOf({{"001_app.bin", a}}), stop, overlays, error))
            << c.what;
        EXPECT_EQ(error, "stopped") << c.what;
        EXPECT_EQ(buffer.seeks, c.headerReads) << c.what;
    }
    // Set before the start: nothing is read.
    const Archive arch = archiveOf(ArchiveBuilder().overlay(a).bytes());
    veskar2::BuildStopFlag stop{1};
    std::istringstream image(arch.image);
    std::vector<veskar2::OverlayFile> overlays;
    std::string error;
    EXPECT_FALSE(veskar2::splitOverlayArchive(
        image, arch.entry, vxtest::digestsOf({{"001_app.bin", a}}), stop, overlays, error));
    EXPECT_EQ(error, "stopped");
}

// ---- the root listing, on images made by xorriso

class RootListing : public testing::Test {
protected:
    // Builds a small disc tree and turns it into an image; `options` go before the output and the
    // source folder. The result of xorriso is checked with EXPECT because ASSERT works only in
    // functions returning void, so the path is returned even after a failure.
    fs::path makeIso(const std::string& name, const std::vector<std::string>& options,
                     const std::string& bootName = "SLUS_297.13") {
        const fs::path staging = dir_.path() / (name + ".staging");
        vxtest::writeFile(staging / bootName, std::string(5000, 'B'));
        vxtest::writeFile(staging / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_297.13;1\n");
        vxtest::writeFile(staging / "MODULES" / "PADMAN.IRX", "module");
        vxtest::writeFile(staging / "LINKDATA.BNS", archive());
        const fs::path image = dir_.path() / name;
        std::vector<std::string> args = {VX_XORRISO, "-as", "mkisofs", "-quiet"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-o", image.string(), staging.string()});
        EXPECT_EQ(vxtest::runProgram(args), 0);
        return image;
    }

    std::string archive() const {
        return ArchiveBuilder().filler(1).overlay(vxtest::overlayBytes(app())).filler(2).bytes();
    }

    static bool list(const fs::path& image, std::vector<veskar2::IsoDirEntry>& entries,
                     std::uint64_t* size = nullptr) {
        std::ifstream in(image, std::ios::binary);
        std::uint64_t imageSize = 0;
        const bool ok = veskar2::readIsoRootDirectory(in, imageSize, entries);
        if (size != nullptr) {
            *size = imageSize;
        }
        return ok;
    }

    // xorriso's own listing of the root: ISO 9660 names, no ";1".
    static std::vector<std::string> xorrisoNames(const fs::path& image) {
        std::string out;
        vxtest::runProgram({VX_XORRISO, "-read_fs", "norock", "-indev", image.string(), "-ls"},
                           &out);
        std::vector<std::string> names;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Names come as lines in single quotes, and other output is skipped. Without the size
            // test a lone quote would count as both ends, and size() - 2 would wrap around.
            if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') {
                names.push_back(line.substr(1, line.size() - 2));
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<std::string> namesOf(const std::vector<veskar2::IsoDirEntry>& entries) {
        std::vector<std::string> names;
        for (const veskar2::IsoDirEntry& e : entries) {
            // The records for the directory itself and for its parent have the one-byte names 0
            // and 1, which are absent from xorriso's listing.
            if (e.name != std::string(1, '\0') && e.name != std::string(1, '\1')) {
                names.push_back(e.name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Where each root record lies in the image, by name.
    static std::vector<std::pair<std::uint64_t, std::string>> rootRecords(const fs::path& image) {
        const std::string bytes = vxtest::readFile(image);
        const auto le = [&bytes](std::uint64_t at) {
            // Without the step through unsigned char, a byte of 0x80 or more could be
            // sign-extended and set the bits above it.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
        };
        // The primary volume descriptor is sector 16, at 0x8000, and the root's record starts 156
        // bytes into it. Extent and length lie 2 and 10 bytes into a record, hence 158 and 166.
        // The extent is widened before the multiplication so that the byte offset cannot wrap.
        const std::uint64_t start = static_cast<std::uint64_t>(le(0x8000 + 158)) * 2048;
        const std::uint32_t length = le(0x8000 + 166);
        std::vector<std::pair<std::uint64_t, std::string>> records;
        // 34 bytes is the shortest record: 33 fixed bytes and a name of one.
        for (std::uint64_t o = 0; o + 34 <= length;) {
            const auto n = static_cast<unsigned char>(bytes[start + o]);
            if (n == 0) {
                // A record does not cross a sector boundary, so a zero length byte means that the
                // rest of the sector is padding. From o = 300 the walk goes on at 2048.
                o = (o / 2048 + 1) * 2048;
                continue;
            }
            const auto nameLength = static_cast<unsigned char>(bytes[start + o + 32]);
            records.emplace_back(start + o, bytes.substr(start + o + 33, nameLength));
            o += n;
        }
        return records;
    }

    // Names are compared up to the version, so "SYSTEM.CNF;1" matches "SYSTEM.CNF"; without a
    // semicolon the whole name counts. If nothing matches, the test is marked as failed but keeps
    // running, with 0 as the offset.
    static std::uint64_t recordOf(const fs::path& image, const std::string& name) {
        for (const auto& [at, id] : rootRecords(image)) {
            if (id.substr(0, id.find(';')) == name) {
                return at;
            }
        }
        ADD_FAILURE() << "no record " << name;
        return 0;
    }

    static void patch(const fs::path& image, std::uint64_t offset, int width, std::uint64_t value) {
        EXPECT_EQ(vxtest::runProgram({VX_PYTHON, VX_ISO_TOOL, "patch", image.string(),
                                      std::to_string(offset), std::to_string(width),
                                      std::to_string(value)}),
                  0);
    }

    // Overwriting lets one file name serve for case after case.
    fs::path copyOf(const fs::path& image, const std::string& name) {
        const fs::path copy = dir_.path() / name;
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    vxtest::TempFolder dir_;
};

TEST_F(RootListing, ListsWhatXorrisoListsWithItsOwnRecordsFirst) {
    for (const bool lower : {false, true}) {
        // The lower-case run checks that the listing keeps names as stored, while isoNameEquals
        // finds the boot file in either case.
        const fs::path image = lower ? makeIso("lower.iso", {"-allow-lowercase"}, "slus_297.13")
                                     : makeIso("upper.iso", {});
        std::vector<veskar2::IsoDirEntry> entries;
        std::uint64_t size = 0;
        ASSERT_TRUE(list(image, entries, &size)) << lower;
        EXPECT_EQ(size, fs::file_size(image));
        // The names from xorriso carry no version, so this also proves that the reader drops the
        // ";1". Both lists are sorted, so disc order plays no part here.
        EXPECT_EQ(namesOf(entries), xorrisoNames(image)) << lower;
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, std::string(1, '\0'));
        EXPECT_EQ(entries[1].name, std::string(1, '\1'));
        EXPECT_TRUE(entries[0].isDirectory && entries[1].isDirectory);
        const auto boot = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
            return veskar2::isoNameEquals(e.name, "SLUS_297.13");
        });
        ASSERT_NE(boot, entries.end());
        EXPECT_EQ(boot->name, lower ? "slus_297.13" : "SLUS_297.13");
        EXPECT_EQ(boot->size, 5000u);
        const auto modules = std::find_if(entries.begin(), entries.end(),
                                          [](const auto& e) { return e.name == "MODULES"; });
        ASSERT_NE(modules, entries.end());
        EXPECT_TRUE(modules->isDirectory);

        // The archive splits straight from the image.
        const auto bns = std::find_if(entries.begin(), entries.end(),
                                      [](const auto& e) { return e.name == "LINKDATA.BNS"; });
        ASSERT_NE(bns, entries.end());
        // The extent in the entry counts sectors from the start of the image, so the split gets a
        // stream over the whole image.
        std::ifstream in(image, std::ios::binary);
        veskar2::BuildStopFlag stop{0};
        std::vector<veskar2::OverlayFile> overlays;
        std::string error;
        const std::string a = vxtest::overlayBytes(app());
        EXPECT_TRUE(veskar2::splitOverlayArchive(in, *bns, vxtest::digestsOf({{"001_app.bin", a}}),
                                                 stop, overlays, error))
            << error;
        ASSERT_EQ(overlays.size(), 1u);
        EXPECT_EQ(overlays[0].contents, a);
    }
}

TEST_F(RootListing, CutAndHostileImages) {
    const fs::path good = makeIso("good.iso", {});
    const std::uint64_t pvd = 0x8000;
    const std::uint64_t rootRecord = pvd + 156;
    const auto records = rootRecords(good);
    // The first two records are the directory and its parent; the cases below patch records 2 and
    // 3, which must be named entries.
    ASSERT_GE(records.size(), 4u);
    const std::uint64_t rootStart = records[0].first;
    const std::uint64_t linkdata = recordOf(good, "LINKDATA.BNS");
    const std::uint64_t system = recordOf(good, "SYSTEM.CNF");
    std::vector<veskar2::IsoDirEntry> goodEntries;
    ASSERT_TRUE(list(good, goodEntries));
    const auto bnsEntry = std::find_if(goodEntries.begin(), goodEntries.end(),
                                       [](const auto& e) { return e.name == "LINKDATA.BNS"; });
    ASSERT_NE(bnsEntry, goodEntries.end());
    // This is the offset just after the archive's last byte. The extent is widened first, as the
    // product may not fit 32 bits.
    const std::uint64_t bnsEnd =
        static_cast<std::uint64_t>(bnsEntry->extentLba) * 2048 + bnsEntry->size;

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool listed;
        std::vector<std::string> missing; // names left out of a listing
        std::uint64_t cutTo = 0;          // and every file that ends past this
    };
    // Two outcomes are kept apart. A broken descriptor, root or record makes the listing fail as a
    // whole, while a sound record whose file reaches past the image's end is just left out. The
    // patches use record offsets: 0 for the record's length, 2 for the extent, 10 for the size and
    // 32 for the name's length.
    const std::vector<Case> cases = {
        {"root length 0", [&](const fs::path& i) { patch(i, rootRecord + 10, 4, 0); }, false, {}},
        {"root length 1 MiB + 1",
         [&](const fs::path& i) { patch(i, rootRecord + 10, 4, 1048577); },
         false,
         {}},
        {"root extent 0", [&](const fs::path& i) { patch(i, rootRecord + 2, 4, 0); }, false, {}},
        // 0x200000 sectors are 4 GiB: in 32 bits the extent would wrap back
        // to the real root, pass the end check and be read there.
        {"root extent 4 GiB past the real one",
         [&](const fs::path& i) { patch(i, rootRecord + 2, 4, 0x200000 + rootStart / 2048); },
         false,
         {}},
        {"no CD001", [&](const fs::path& i) { patch(i, pvd + 1, 1, 'X'); }, false, {}},
        {"cut before the descriptor",
         [&](const fs::path& i) {
             // The descriptor starts at 0x8000 = 32768, so 32000 bytes end before it.
             vxtest::runProgram({"truncate", "-s", "32000", i.string()});
         },
         false,
         {}},
        {"a record under 34 bytes",
         [&](const fs::path& i) { patch(i, records[2].first, 1, 33); },
         false,
         {}},
        {"a record past the directory",
         [&](const fs::path& i) {
             // Leaves 34 bytes for the fourth record. That satisfies the minimum, but with a name
             // of more than one character the record is longer than that and runs over the
             // directory's end.
             patch(i, rootRecord + 10, 4, records[3].first - rootStart + 34);
         },
         false,
         {}},
        {"a record too short for its name",
         [&](const fs::path& i) { patch(i, records[2].first + 32, 1, 200); },
         false,
         {}},
        {"an extent past the image end",
         [&](const fs::path& i) { patch(i, system + 2, 4, 0x7FFFFFF0); },
         true,
         {"SYSTEM.CNF"}},
        {"cut inside LINKDATA.BNS",
         [&](const fs::path& i) {
             // One byte short is enough to drop the archive. Files stored behind it are lost as
             // well, which cutTo accounts for.
             vxtest::runProgram({"truncate", "-s", std::to_string(bnsEnd - 1), i.string()});
         },
         true,
         {"LINKDATA.BNS"},
         bnsEnd - 1},
        {"cut at LINKDATA.BNS's end",
         [&](const fs::path& i) {
             // A file that ends exactly where the image ends is still complete, so the archive
             // stays listed.
             vxtest::runProgram({"truncate", "-s", std::to_string(bnsEnd), i.string()});
         },
         true,
         {},
         bnsEnd},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so damage does not add up.
        const fs::path image = copyOf(good, "case.iso");
        c.change(image);
        std::vector<veskar2::IsoDirEntry> entries;
        EXPECT_EQ(list(image, entries), c.listed) << c.what;
        if (!c.listed) {
            // A refused listing must not leave the records read before the bad one.
            EXPECT_TRUE(entries.empty()) << c.what;
            continue;
        }
        std::vector<std::string> expected;
        for (const veskar2::IsoDirEntry& e : goodEntries) {
            const std::uint64_t end = static_cast<std::uint64_t>(e.extentLba) * 2048 + e.size;
            // The expected names come from the good listing, less the ones named by the case,
            // those ending past the cut and the two one-byte names.
            if (std::find(c.missing.begin(), c.missing.end(), e.name) == c.missing.end() &&
                (c.cutTo == 0 || end <= c.cutTo) && e.name.size() > 1) {
                expected.push_back(e.name);
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesOf(entries), expected) << c.what;
    }

    // The multi-extent bit on the archive stops the split.
    const fs::path image = copyOf(good, "multi.iso");
    // Byte 25 of a directory record holds the flags, and 0x80 marks a file continued in another
    // extent. The listing still succeeds and passes the flag on; refusing is left to the split. No
    // digests are given, so the refusal must come before an overlay's name is looked up.
    patch(image, linkdata + 25, 1, 0x80);
    std::vector<veskar2::IsoDirEntry> entries;
    ASSERT_TRUE(list(image, entries));
    const auto bns = std::find_if(entries.begin(), entries.end(),
                                  [](const auto& e) { return e.name == "LINKDATA.BNS"; });
    ASSERT_NE(bns, entries.end());
    EXPECT_EQ(bns->flags, 0x80);
    std::ifstream in(image, std::ios::binary);
    veskar2::BuildStopFlag stop{0};
    std::vector<veskar2::OverlayFile> overlays;
    std::string error;
    EXPECT_FALSE(
        veskar2::splitOverlayArchive(in, *bns, vxtest::digestsOf({}), stop, overlays, error));
    EXPECT_EQ(error, "LINKDATA.BNS is a multi-extent file");
}

} // namespace
