// The card-image and PSU readers over images made by the card maker: good
// cards read back whole, and each hostile image is refused with its text.
#include "veskar2/card_image.h"
#include "veskar2/save_import.h"

#include "card_maker.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using cardmaker::Bytes;
using cardmaker::Card;
using cardmaker::DirSpec;
using cardmaker::FileSpec;

// The game save's directory name and also the name of its main file, so this text appears twice in
// the error texts for that file. It starts with the prefix that `hasSavePrefix` accepts, and that
// makes the reader load the directory's files.
constexpr const char* kGame = "BASLUS-29713GAME0";

// Byte i is `seed + i * 31 + (i >> 9)`, cut to eight bits. `i * 31` alone repeats every 256 bytes
// and would make all 512-byte pages equal. The last term adds one per page, so with seed 1 byte 0
// is 1 and byte 512 is 2, and pages read in the wrong order are noticed.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
    }
    return b;
}

// The order and sizes here are relied on by the hostile rows. The save file is entry 2 and
// icon.sys entry 3. In clusters of 1024 bytes, 3000 bytes take three, 964 take one, the empty file
// needs no data, and 2048 fill exactly two. The 1989 stamp is there to be read back as 0.
DirSpec gameSave() {
    return {kGame,
            {{kGame, pattern(3000, 1), cardmaker::stamp(2004, 3, 1, 12, 30, 15)},
             {"icon.sys", pattern(964, 2), cardmaker::stamp(2004, 3, 1)},
             {"empty.bin", {}, {}},
             {"view.ico", pattern(2048, 3), cardmaker::stamp(1989, 1, 1)}},
            cardmaker::stamp(2004, 3, 1, 12, 30, 16),
            {}};
}

// A save whose name lacks the game's prefix. It is put before the game save, which makes the
// latter the second directory found and entry 3 of the root.
DirSpec otherSave() {
    return {"BESLES-50001OTHER", {{"data", pattern(5000, 9), {}}}, {}, {}};
}

std::string numbered(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

// Folds the result into one string, so a row that is accepted by mistake shows up as "ok" against
// the expected refusal.
std::string readError(const Bytes& image) {
    std::vector<veskar2::SaveDirectory> dirs;
    std::string error;
    return veskar2::readCardImage(image, dirs, error) ? "ok" : error;
}

TEST(CardImage, GoodCardsReadBackWhole) {
    // The same card is written once as bare 512-byte pages and once with 16 spare bytes after each
    // page. Both must give the same directories and file data.
    for (const std::uint32_t stride : {512u, 528u}) {
        SCOPED_TRACE(stride);
        Card card;
        card.build({otherSave(), gameSave()});
        std::vector<veskar2::SaveDirectory> dirs;
        std::string error;
        ASSERT_TRUE(veskar2::readCardImage(card.image(stride), dirs, error)) << error;
        ASSERT_EQ(dirs.size(), 2u);
        EXPECT_EQ(dirs[0].name, "BESLES-50001OTHER");
        EXPECT_TRUE(dirs[0].files.empty()); // not this game's: never read
        EXPECT_EQ(dirs[1].name, kGame);
        // 2004-03-01 12:30:16 counted as UTC. The directory's stamp is one second later than its
        // first file's, so mixing up the two fails here or at the file check below.
        EXPECT_EQ(dirs[1].modified, 1078144216);
        const DirSpec want = gameSave();
        ASSERT_EQ(dirs[1].files.size(), want.files.size());
        for (std::size_t i = 0; i < want.files.size(); ++i) {
            EXPECT_EQ(dirs[1].files[i].name, want.files[i].name);
            EXPECT_EQ(dirs[1].files[i].data, want.files[i].data);
        }
        EXPECT_EQ(dirs[1].files[0].modified, 1078144215);
        // The year 1989 is before the accepted range, so the time becomes 0 while the file itself
        // is still read.
        EXPECT_EQ(dirs[1].files[3].modified, 0);
    }
}

TEST(CardImage, EmptyCardHasNoDirectories) {
    Card card;
    card.build({});
    // Starts with three leftover entries, so the test also shows that a successful read replaces
    // what the caller's vector held.
    std::vector<veskar2::SaveDirectory> dirs(3);
    std::string error;
    ASSERT_TRUE(veskar2::readCardImage(card.image(), dirs, error)) << error;
    EXPECT_TRUE(dirs.empty());
}

TEST(CardImage, FileOfEightMebibytesIsRead) {
    // 8388608 bytes are 8192 clusters, far more than the 1024 that `sound` uses by default. This
    // is the largest file length accepted; the hostile row with one byte more is refused.
    Card card(16384);
    DirSpec save{kGame, {{kGame, pattern(8388608, 5), {}}}, {}, {}};
    card.build({save});
    std::vector<veskar2::SaveDirectory> dirs;
    std::string error;
    ASSERT_TRUE(veskar2::readCardImage(card.image(), dirs, error)) << error;
    EXPECT_EQ(dirs.at(0).files.at(0).data, save.files[0].data);
}

// One hostile image per row: the maker builds a sound card, the row breaks
// one thing in it.
struct Hostile {
    // Becomes the last part of the test's name, where gtest takes only letters, digits and
    // underscores and needs each name to be unique.
    const char* name;
    // A function, not the bytes, so an image is built when its own test runs and the list of rows
    // stays small.
    std::function<Bytes()> make;
    std::string error;
};

// Builds first and breaks afterwards, because `breakIt` looks up clusters and entry offsets that
// exist only once the directories are placed. An empty `dirs` stands for the default pair,
// otherSave then gameSave, and so does not give an empty card.
Bytes sound(const std::function<void(Card&)>& breakIt, std::vector<DirSpec> dirs = {},
            std::uint32_t clusters = 1024) {
    Card card(clusters);
    card.build(dirs.empty() ? std::vector<DirSpec>{otherSave(), gameSave()} : dirs);
    breakIt(card);
    return card.image();
}

// The key under which the maker records a file's first cluster, for example
// "BASLUS-29713GAME0/icon.sys". `placed.at` throws for a key that was not placed, so a misspelt
// name fails its row.
std::string fileKey(const char* file) {
    return std::string(kGame) + "/" + file;
}

// The entry of `name` in the game save's directory (0 ".", 1 "..", then the
// files in order).
std::size_t gameEntry(const Card& card, std::uint32_t index) {
    // The rows add 4 to reach the length field. Changing the save file's 3000 to 3073 asks for a
    // fourth cluster that its chain lacks, and 2048 asks for only two of its three.
    return card.entryOffset(card.placed.at(kGame), index);
}
std::size_t rootEntry(const Card& card, std::uint32_t index) {
    // On the default card entry 2 is otherSave and entry 3 the game save. For a directory the
    // field at +4 counts entries, +0x10 holds the first cluster and +0x40 the name. Two 512-byte
    // entries fit a cluster, so the root's four entries take two clusters, and a count of 6 asks
    // for a missing third.
    return card.entryOffset(card.placed.at(""), index);
}

std::vector<Hostile> hostileImages() {
    // These prefixes tell where the reader was when it gave up. Texts are compared whole, so a
    // change of wording in the reader must be repeated here.
    const std::string saveFile = std::string("save file ") + kGame + "/" + kGame + ": ";
    const std::string saveDir = std::string("save directory ") + kGame;
    // The low offsets are superblock fields: 0x28 page size, 0x2A pages per cluster, 0x30 clusters
    // on the card, 0x34 start of the allocatable area, 0x38 its end counted from that start, 0x3C
    // root cluster, 0x50 the list of indirect FAT clusters. Changing 0x30 also makes the file size
    // disagree, yet the geometry text is expected, so geometry has to be checked before size. An
    // end of 0xFFFFFFF0 plus the start would wrap in 32 bits and look small.
    std::vector<Hostile> rows = {
        {"Short",
         [] {
             // One byte less than the first page, which holds the superblock.
             Bytes b = sound([](Card&) {});
             b.resize(511);
             return b;
         },
         "not a PS2 memory card image"},
        {"NoMagic",
         [] {
             Bytes b = sound([](Card&) {});
             b[5] = 'x';
             return b;
         },
         "not a PS2 memory card image"},
        {"Pages1024", [] { return sound([](Card& c) { c.setU16(0x28, 1024); }); },
         "this card's page layout is not supported (only 512-byte pages, 2 per cluster)"},
        {"OnePagePerCluster", [] { return sound([](Card& c) { c.setU16(0x2A, 1); }); },
         "this card's page layout is not supported (only 512-byte pages, 2 per cluster)"},
        {"TooFewClusters", [] { return sound([](Card& c) { c.setU32(0x30, 63); }); },
         "the card's geometry is not plausible"},
        {"TooManyClusters", [] { return sound([](Card& c) { c.setU32(0x30, 262145); }); },
         "the card's geometry is not plausible"},
        {"AllocOffsetPastCard", [] { return sound([](Card& c) { c.setU32(0x34, 1024); }); },
         "the card's geometry is not plausible"},
        {"NoAllocArea", [] { return sound([](Card& c) { c.setU32(0x38, 0); }); },
         "the card's geometry is not plausible"},
        {"AllocAreaPastCard",
         [] { return sound([](Card& c) { c.setU32(0x38, 1024 - c.allocOffset() + 1); }); },
         "the card's geometry is not plausible"},
        {"AllocEndWraps", [] { return sound([](Card& c) { c.setU32(0x38, 0xFFFFFFF0u); }); },
         "the card's geometry is not plausible"},
        {"RootPastAllocArea", [] { return sound([](Card& c) { c.setU32(0x3C, c.allocEnd()); }); },
         "the card's geometry is not plausible"},
        {"OneByteLong",
         [] {
             // The size must match exactly. A card of 1024 clusters is 1048576 bytes with 512-byte
             // pages and 1081344 with 528-byte pages, and one byte more than either fits neither.
             Bytes b = sound([](Card&) {});
             b.push_back(0);
             return b;
         },
         "the file size does not match the card's geometry (truncated or an unsupported dump)"},
        {"OneByteShort",
         [] {
             Bytes b = sound([](Card&) {});
             b.pop_back();
             return b;
         },
         "the file size does not match the card's geometry (truncated or an unsupported dump)"},
        {"SpareLayoutOneByteShort",
         [] {
             // Builds its own card because `sound` does not pass a stride on to `image`.
             Card c;
             c.build({gameSave()});
             Bytes b = c.image(528);
             b.pop_back();
             return b;
         },
         "the file size does not match the card's geometry (truncated or an unsupported dump)"},
        {"ChainLoops",
         [] {
             return sound([](Card& c) {
                 // A FAT value with the top bit set names the next cluster in its lower bits,
                 // 0xFFFFFFFF ends a chain, and a value without the top bit, such as the 5 used
                 // further down, marks a free cluster. Numbers count from the start of the
                 // allocatable area.
                 const std::uint32_t first = c.placed.at(fileKey(kGame));
                 // The file needs three clusters. Its second now leads back to its first, so the
                 // third step reaches a cluster already taken.
                 c.setFat(first + 1, 0x80000000u | first);
             });
         },
         saveFile + "a chain loops or is shared with another file"},
        {"ChainsShareACluster",
         [] {
             return sound([](Card& c) {
                 // icon.sys's one cluster now goes on into the save file's
                 // second, which is read first.
                 const std::uint32_t icon = c.placed.at(fileKey("icon.sys"));
                 c.setFat(icon, 0x80000000u | (c.placed.at(fileKey(kGame)) + 1));
                 // The length must grow to two clusters as well. With the old 964 bytes the chain
                 // would be refused for not ending after one cluster, before the shared one
                 // mattered.
                 c.setU32(gameEntry(c, 3) + 4, 2048);
             });
         },
         std::string("save file ") + kGame +
             "/icon.sys: a chain loops or is shared with another "
             "file"},
        {"ChainEndsEarly",
         [] {
             // Ends the chain after two clusters, while 3000 bytes need three.
             return sound([](Card& c) { c.setFat(c.placed.at(fileKey(kGame)) + 1, 0xFFFFFFFF); });
         },
         saveFile + "a chain ends early"},
        {"ChainOneClusterLong",
         [] {
             return sound([](Card& c) {
                 // Takes a cluster that is really allocated, so the only thing wrong is that the
                 // chain goes on after its third and last cluster.
                 const std::uint32_t spare = c.allocate(1);
                 c.setFat(c.placed.at(fileKey(kGame)) + 2, 0x80000000u | spare);
             });
         },
         saveFile + "a chain does not end where its file or directory does"},
        {"ChainRunsIntoFreeCluster",
         [] { return sound([](Card& c) { c.setFat(c.placed.at(fileKey(kGame)), 0x00000005); }); },
         saveFile + "a chain runs into a free cluster"},
        {"ChainLeavesAllocArea",
         [] {
             return sound([](Card& c) {
                 // `allocEnd` is the first number past the area; the last usable one is one lower.
                 c.setFat(c.placed.at(fileKey(kGame)), 0x80000000u | c.allocEnd());
             });
         },
         saveFile + "a chain leaves the allocatable area"},
        {"FileLengthOneByteOver",
         [] { return sound([](Card& c) { c.setU32(gameEntry(c, 2) + 4, 3073); }); },
         saveFile + "a chain ends early"},
        {"FileLengthOneClusterUnder",
         [] { return sound([](Card& c) { c.setU32(gameEntry(c, 2) + 4, 2048); }); },
         saveFile + "a chain does not end where its file or directory does"},
        {"NoFatAtAll", [] { return sound([](Card& c) { c.setU32(0x50, 0); }); },
         "root directory: the FAT is incomplete"},
        {"IndirectListAllOnes", [] { return sound([](Card& c) { c.setU32(0x50, 0xFFFFFFFF); }); },
         "root directory: the FAT is incomplete"},
        {"IndirectClusterOutsideCard", [] { return sound([](Card& c) { c.setU32(0x50, 5000); }); },
         "root directory: a cluster number is outside the card"},
        {"HoleInTheFat",
         [] {
             // The game save lies past relative cluster 256, whose FAT
             // cluster the indirect cluster no longer names.
             return sound(
                 [](Card& c) { c.setU32(std::size_t{c.indirectCluster()} * 1024 + 4, 0); },
                 {{"BESLES-50002BIG", {{"big", pattern(300 * 1024, 4), {}}}, {}, {}}, gameSave()});
         },
         saveDir + ": the FAT is incomplete"},
        {"RootCountOne", [] { return sound([](Card& c) { c.setU32(rootEntry(c, 0) + 4, 1); }); },
         "root directory: a directory entry count is not plausible"},
        {"RootCount4097",
         [] { return sound([](Card& c) { c.setU32(rootEntry(c, 0) + 4, 4097); }); },
         "root directory: a directory entry count is not plausible"},
        {"RootWithoutDot", [] { return sound([](Card& c) { c.setU16(rootEntry(c, 0), 0x0427); }); },
         "root directory: a directory has no \".\" entry"},
        {"RootDotDotRenamed",
         [] { return sound([](Card& c) { c.setU16(rootEntry(c, 1) + 0x40, 'x'); }); },
         "root directory: a directory lacks its \".\" and \"..\" entries"},
        {"RootCountPastItsChain",
         [] { return sound([](Card& c) { c.setU32(rootEntry(c, 0) + 4, 6); }); },
         "root directory: a chain ends early"},
        {"SaveCountOne", [] { return sound([](Card& c) { c.setU32(rootEntry(c, 3) + 4, 1); }); },
         saveDir + ": a directory entry count is not plausible"},
        {"SaveDirectoryOutsideArea",
         [] { return sound([](Card& c) { c.setU32(rootEntry(c, 3) + 0x10, c.allocEnd()); }); },
         saveDir + ": a directory starts outside the allocatable area"},
        {"SubDirectoryInGameSave",
         [] {
             // Only the game save is refused for this. A sub-directory in another save is accepted
             // in a test below.
             DirSpec save = gameSave();
             save.subdirs.push_back({"extra", {}, {}, {}});
             return sound([](Card&) {}, {save});
         },
         saveDir + " holds a sub-directory (extra), which this importer does not read"},
        {"FileOfEightMebibytesAndOne",
         [] { return sound([](Card& c) { c.setU32(gameEntry(c, 2) + 4, 8388609); }); },
         saveDir + " is too large"},
        {"TwoHundredFiftySevenFiles",
         [] {
             DirSpec save{kGame, {}, {}, {}};
             // One file more than the 256 that are accepted below, each with a single byte of
             // data.
             for (int i = 0; i < 257; ++i) {
                 save.files.push_back({numbered("f", i), {1}, {}});
             }
             return sound([](Card&) {}, {save});
         },
         saveDir + " is too large"},
        {"FiveHundredThirteenDirectories",
         [] {
             std::vector<DirSpec> dirs;
             // None of these names has the game's prefix, so the limit counts all directories on
             // the card and not just the ones whose files are read. The root's count of 515 stays
             // below the 4097 that is refused as implausible.
             for (int i = 0; i < 513; ++i) {
                 dirs.push_back({numbered("D", i), {}, {}, {}});
             }
             return sound([](Card&) {}, dirs, 2048);
         },
         "too many save directories on the card"},
    };
    return rows;
}

// Gives each row a test of its own, so one failure does not hide the rows after it.
class HostileCard : public testing::TestWithParam<Hostile> {};

TEST_P(HostileCard, IsRefusedWithItsText) {
    EXPECT_EQ(readError(GetParam().make()), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Images, HostileCard, testing::ValuesIn(hostileImages()),
                         [](const testing::TestParamInfo<Hostile>& info) {
                             return std::string(info.param.name);
                         });

// The accepting side of two refusals: exactly 256 files, and a sub-directory inside a save that is
// not this game's. The foreign save comes first, so the game save is at index 1.
TEST(CardImage, TwoHundredFiftySixFilesAndOtherDirectoriesAreRead) {
    DirSpec save{kGame, {}, {}, {}};
    for (int i = 0; i < 256; ++i) {
        save.files.push_back({numbered("f", i), {static_cast<std::uint8_t>(i)}, {}});
    }
    DirSpec foreign{"BESLES-1", {}, {}, {{"deep", {{"x", {1, 2}, {}}}, {}, {}}}};
    Card card;
    card.build({foreign, save});
    std::vector<veskar2::SaveDirectory> dirs;
    std::string error;
    ASSERT_TRUE(veskar2::readCardImage(card.image(), dirs, error)) << error;
    EXPECT_EQ(dirs.at(1).files.size(), 256u);
}

TEST(CardImage, TimesOutOfRangeGiveZero) {
    struct Row {
        cardmaker::Stamp time;
        // 64 bits are needed because the end of 2100 is 4133980799, above the signed 32-bit
        // maximum of 2147483647. 0 means that the time was out of range.
        std::int64_t seconds;
    };
    // Years 1990 to 2100 are accepted, and each field is tried just outside its range. The day is
    // checked only against 1 to 31, not against the month's length.
    const Row rows[] = {
        {cardmaker::stamp(2000, 1, 1), 946684800},
        {cardmaker::stamp(2000, 13, 1), 0},
        {cardmaker::stamp(1989, 12, 31, 23, 59, 59), 0},
        {cardmaker::stamp(1990, 1, 1), 631152000},
        {cardmaker::stamp(2100, 12, 31, 23, 59, 59), 4133980799},
        {cardmaker::stamp(2101, 1, 1), 0},
        {cardmaker::stamp(2000, 0, 1), 0},
        {cardmaker::stamp(2000, 1, 0), 0},
        {cardmaker::stamp(2000, 1, 32), 0},
        {cardmaker::stamp(2000, 1, 1, 24), 0},
        {cardmaker::stamp(2000, 1, 1, 0, 60), 0},
        {cardmaker::stamp(2000, 1, 1, 0, 0, 60), 0},
        // Day 31 of April runs into May 1st.
        {cardmaker::stamp(2004, 4, 31), 1083369600},
        {cardmaker::stamp(2004, 2, 29, 13, 14, 15), 1078060455},
    };
    for (const Row& row : rows) {
        // Prints the date of a failing row. The year is stored low byte first, so 2000 is 0xD0
        // then 0x07.
        EXPECT_EQ(veskar2::ps2TimeToUnix(row.time, 0), row.seconds)
            << int(row.time[6] | row.time[7] << 8) << "-" << int(row.time[5]) << "-"
            << int(row.time[4]);
    }
}

TEST(CardImage, NamesEndAtTheFirstZeroOrAfterThirtyTwoBytes) {
    Bytes entry(512, 0);
    // Fills the whole name field, 0x40 to 0x5F, leaving no zero inside it to end the name.
    std::fill(entry.begin() + 0x40, entry.begin() + 0x60, 'A');
    EXPECT_EQ(veskar2::entryName(entry, 0), std::string(32, 'A'));
    // The sixth byte of the name, so five letters remain although more follow the zero.
    entry[0x45] = 0;
    EXPECT_EQ(veskar2::entryName(entry, 0), "AAAAA");
    EXPECT_TRUE(veskar2::hasSavePrefix("BASLUS-29713"));
    EXPECT_TRUE(veskar2::hasSavePrefix("BASLUS-29713X"));
    // The prefix must be there in full and in the same case; the bare prefix with nothing after it
    // is enough.
    EXPECT_FALSE(veskar2::hasSavePrefix("BASLUS-2971"));
    EXPECT_FALSE(veskar2::hasSavePrefix("baslus-29713X"));
}

// PSU exports: one row per refusal and per accepted layout.
struct PsuRow {
    const char* name;
    std::function<Bytes()> make;
    std::string error; // "ok" when it reads
    // Compared only when the image reads, so rows that expect a refusal leave it at 0.
    std::size_t files = 0;
};

// Every image gets the same name and time, which `ReadsOrRefuses` relies on. With `pad` false the
// last file's data ends the image, so cutting one byte off removes data and not filler.
Bytes psuOf(std::vector<FileSpec> files, bool pad = true) {
    return cardmaker::makePsu({kGame, std::move(files), cardmaker::stamp(2004, 1, 1), {}}, pad);
}

// Writes low byte first into bytes that must already exist; the vector is not extended.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A PSU starts with three 512-byte entries: the directory at 0, "." at 512 and ".." at 1024. The
// first file's entry is at 1536, followed by its data. The count at offset 4 includes "." and
// "..", so an empty save has 2 and the largest accepted save 258.
std::vector<PsuRow> psuRows() {
    return {
        {"Bytes1535",
         [] {
             // One byte less than the three entries that even an empty save must have.
             Bytes b = psuOf({});
             b.resize(1535);
             return b;
         },
         "the PSU is too short"},
        {"Bytes1536", [] { return psuOf({}); }, "ok", 0},
        {"HeaderIsAFile",
         [] {
             Bytes b = psuOf({});
             put16(b, 0, 0x8437);
             return b;
         },
         "not a PSU save"},
        {"CountOne",
         [] {
             Bytes b = psuOf({});
             put32(b, 4, 1);
             return b;
         },
         "not a PSU save"},
        {"Count259",
         [] {
             Bytes b = psuOf({});
             // Stands for 257 files. The image has no file entries at all, but the count itself is
             // to be refused before the entry list is walked.
             put32(b, 4, 259);
             return b;
         },
         "not a PSU save"},
        {"CountPastEntries",
         [] {
             Bytes b = psuOf({});
             // Promises one file entry at 1536, which is exactly where the image ends.
             put32(b, 4, 3);
             return b;
         },
         "the PSU ends inside its entry list"},
        {"DotMissing",
         [] {
             Bytes b = psuOf({});
             // The first name byte of the second entry, turning "." into "x".
             b[512 + 0x40] = 'x';
             return b;
         },
         "the PSU lacks its \".\" and \"..\" entries"},
        {"DotDotIsAFile",
         [] {
             Bytes b = psuOf({});
             put16(b, 1024, 0x8497);
             return b;
         },
         "the PSU lacks its \".\" and \"..\" entries"},
        {"PaddingAfterOneByte",
         [] {
             // Data is filled up to a multiple of 1024. The first entry ends at 2048, its one byte
             // takes up 1024, and the second entry is found at 3072.
             return psuOf({{"a", {7}, {}}, {"b", {8, 9}, {}}});
         },
         "ok", 2},
        {"PaddingAfter1025Bytes",
         [] {
             // 1025 bytes take up 2048, so the second entry is at 4096. Rounding down would look
             // for it in the middle of the data.
             return psuOf({{"a", pattern(1025, 1), {}}, {"b", {8, 9}, {}}});
         },
         "ok", 2},
        {"LastFileWithoutPadding",
         [] {
             return psuOf({{"a", pattern(100, 1), {}}, {"b", pattern(1500, 2), {}}}, false);
         },
         "ok", 2},
        {"ZeroByteFiles",
         [] {
             // Empty files have no data and no filler, so the second entry directly follows the
             // first, at 2048.
             return psuOf({{"a", {}, {}}, {"b", {}, {}}});
         },
         "ok", 2},
        {"LastFileOneByteShort",
         [] {
             Bytes b = psuOf({{"a", pattern(1500, 2), {}}}, false);
             b.pop_back();
             return b;
         },
         "the PSU is truncated or a file length is wrong (a)"},
        {"FileOfEightMebibytesAndOne",
         [] {
             Bytes b = psuOf({{"a", {1}, {}}});
             put32(b, 1536 + 4, 8388609);
             return b;
         },
         "the PSU is truncated or a file length is wrong (a)"},
        {"HugeLengthDoesNotWrap",
         [] {
             Bytes b = psuOf({{"a", {1}, {}}});
             // Rounding 0xFFFFFFFF up to 1024 in 32-bit arithmetic would give 0 and make the file
             // seem to fit.
             put32(b, 1536 + 4, 0xFFFFFFFF);
             return b;
         },
         "the PSU is truncated or a file length is wrong (a)"},
        {"DirectoryInPlaceOfAFile",
         [] {
             return cardmaker::makePsu({kGame, {}, {}, {{"inner", {}, {}, {}}}});
         },
         "the PSU holds a sub-directory (inner), which this importer does not read"},
    };
}

class Psu : public testing::TestWithParam<PsuRow> {};

TEST_P(Psu, ReadsOrRefuses) {
    std::vector<veskar2::SaveDirectory> dirs;
    std::string error;
    const Bytes bytes = GetParam().make();
    const bool ok = veskar2::readPsu(bytes, dirs, error);
    // On a refusal this is the last check that matters, since `dirs` is looked at only after a
    // successful read.
    EXPECT_EQ(ok ? "ok" : error, GetParam().error);
    if (ok) {
        // Has to stop the test, because the lines below index the first directory.
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_EQ(dirs[0].name, kGame);
        EXPECT_EQ(dirs[0].modified, 1072915200);
        EXPECT_EQ(dirs[0].files.size(), GetParam().files);
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, Psu, testing::ValuesIn(psuRows()),
                         [](const testing::TestParamInfo<PsuRow>& info) {
                             return std::string(info.param.name);
                         });

// The rows count files only; this test compares their contents. Lengths 1 and 1025 put the later
// entries at 3072 and 5632, and the different seeds reveal data taken from the wrong place.
TEST(Psu, FilesFollowTheirPaddedData) {
    const Bytes one = pattern(1, 1);
    const Bytes big = pattern(1025, 2);
    const Bytes last = pattern(10, 3);
    std::vector<veskar2::SaveDirectory> dirs;
    std::string error;
    ASSERT_TRUE(veskar2::readPsu(psuOf({{"one", one, {}}, {"big", big, {}}, {"last", last, {}}}),
                                 dirs, error))
        << error;
    ASSERT_EQ(dirs.at(0).files.size(), 3u);
    EXPECT_EQ(dirs[0].files[0].data, one);
    EXPECT_EQ(dirs[0].files[1].data, big);
    EXPECT_EQ(dirs[0].files[2].data, last);
}

} // namespace
