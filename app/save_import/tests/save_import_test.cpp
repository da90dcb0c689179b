// importSave from source file to card folder: the choice of the one save,
// the name rules, the writer's lock and its repair of what an interrupted
// import left, and the backup.
#include "veskar2/import_writer_seam.h"
#include "veskar2/save_import.h"

#include "save_test_support.h"
#include "std_regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include <sys/file.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using cardmaker::Bytes;
using cardmaker::DirSpec;
using savetest::pattern;
using savetest::tree;
using savetest::treeOf;

// Has the BASLUS-29713 prefix that the importer looks for, plus a tail of its own.
constexpr const char* kGame = "BASLUS-29713GAME0";
// Ends the errors for files that are taken as PSU exports; errors from the card reader come
// without it.
const std::string kHint = " (a card image, or a PSU export; convert .max, .cbs and .xps files to "
                          "PSU first)";
// Compared byte for byte by the importer: the tests below show that a line break behind it or one
// changed byte makes a folder count as foreign.
const std::string kMarker = "veskar2 import folder; safe to delete when empty of saves";

// Makes a complete save, as its first file has the directory's own name. The seed changes sizes as
// well as contents: save(kGame, 2) holds 1502, 702 and 1402 bytes. Tests call it again with the
// same arguments to get the tree they expect.
DirSpec save(const std::string& name, std::uint32_t seed, int files = 3) {
    DirSpec dir{name, {}, cardmaker::stamp(2005, 6, 7, 8, 9, 10), {}};
    // One second later than the directory's own stamp, so a test can tell which of the two times
    // was applied.
    dir.files.push_back({name, pattern(1500 + seed, seed), cardmaker::stamp(2005, 6, 7, 8, 9, 11)});
    for (int i = 1; i < files; ++i) {
        dir.files.push_back({"part" + std::to_string(i) + ".dat", pattern(700 * i + seed, seed + i),
                             cardmaker::stamp(2005, 6, 7, 8, 9, 12)});
    }
    return dir;
}

// The plain image with 512 bytes per page; the importer tells it from a PSU by its contents, not
// by its name.
Bytes cardOf(const std::vector<DirSpec>& dirs) {
    cardmaker::Card card;
    card.build(dirs);
    return card.image();
}

// Gives each test its own folder with the card, the backups and the importer's working places in
// it. The card folder is not created here, so tests can also see whether an import made it.
class SaveImport : public testing::Test {
protected:
    // The seam is shared by the whole process, so one left set would make moves fail in the tests
    // that follow.
    void TearDown() override { veskar2::setImportWriterSeam({}); }

    // Sources lie under "src", apart from "game" and "backups", so writing one cannot upset a
    // check that those are absent.
    fs::path source(const Bytes& bytes, const std::string& name = "in.psu") {
        const fs::path path = tmp_.path() / "src" / name;
        savetest::writeBytes(path, bytes);
        return path;
    }
    bool import(const fs::path& from, bool overwrite = false) {
        veskar2::ImportOptions options;
        options.overwrite = overwrite;
        options.backupFolder = backups_;
        // Both texts are emptied first, so a check cannot pass on what an earlier import in the
        // same test left.
        result_.clear();
        error_.clear();
        return veskar2::importSave(from, card_, options, result_, error_);
    }
    std::string importError(const Bytes& bytes, bool overwrite = false) {
        // The "ok: " in front keeps an unexpected success from matching an error text, and puts
        // the result line into the failure message.
        return import(source(bytes), overwrite) ? "ok: " + result_ : error_;
    }
    // A save put straight into the card folder, as the game would have it.
    void place(const DirSpec& dir) {
        for (const auto& f : dir.files) {
            savetest::writeBytes(card_ / dir.name / f.name, f.data);
        }
    }

    // Must stay the first member: the paths below are initialised from it in order of declaration.
    savetest::TempDir tmp_;
    fs::path card_ = tmp_.path() / "game" / "disc" / "mc0";
    fs::path backups_ = tmp_.path() / "backups";
    // The lock, the staging folder and the old-save folder are siblings of the card folder, named
    // after it. Comparing the card's tree therefore does not see them.
    fs::path lock_ = tmp_.path() / "game" / "disc" / "mc0.import-lock";
    fs::path staging_ = tmp_.path() / "game" / "disc" / "mc0.import-tmp";
    fs::path old_ = tmp_.path() / "game" / "disc" / "mc0.import-old";
    std::string result_;
    std::string error_;
};

// Refusals of the source: each leaves the disk as it was, without even the
// card folder.
struct SourceRow {
    // Becomes part of the test's name, so it has to be letters and digits without blanks.
    const char* name;
    // Called inside the test, so the bytes are built there and not while the tests are being
    // registered.
    std::function<Bytes()> make;
    std::string error;
};

// Each row pairs a source with the whole error text it must give. The rows run from the choice of
// a save, through damaged containers, to names that may not be written to disk.
std::vector<SourceRow> sourceRows() {
    const auto incomplete = [] {
        DirSpec d = save("BASLUS-29713B", 2);
        // Drops the file that has the directory's own name, which is what makes a save count as
        // complete.
        d.files.erase(d.files.begin());
        return d;
    };
    return {
        {"TwoGameSavesOneIncomplete",
         [=] {
             // The incomplete save counts as a second one, so the importer refuses to choose even
             // though just one could be imported. BESLES-1 has another prefix and is not listed.
             return cardOf({save("BASLUS-29713A", 1), save("BESLES-1", 3), incomplete()});
         },
         "this file holds more than one Veskar II save directory ( BASLUS-29713A BASLUS-29713B ); "
         "import them one at a time from separate PSU exports"},
        {"OnlyAnIncompleteSave",
         [=] {
             // With a single matching directory the choice is clear, and the missing file is now
             // what gets reported.
             return cardOf({save("BESLES-1", 3), incomplete()});
         },
         "the save directory BASLUS-29713B has no save file of that name inside; it is not a "
         "complete save"},
        {"NoGameSave",
         [] {
             // BASLUS-2971 is one digit short of the prefix, so it is listed among the other
             // saves.
             return cardOf({save("BESLES-1", 3), save("BASLUS-2971", 4)});
         },
         "no Veskar II save (US release, BASLUS-29713) was found in this file; it holds: BESLES-1 "
         "BASLUS-2971"},
        {"EmptyCard", [] { return cardOf({}); },
         "no Veskar II save (US release, BASLUS-29713) was found in this file"},
        {"CardErrorWithoutHint",
         [] {
             cardmaker::Card card;
             card.build({save(kGame, 1)});
             // Card's constructor stores the number of the indirect FAT cluster at 0x50. With 0
             // there the magic still marks the file as a card, but the root's chain can no longer
             // be followed.
             card.setU32(0x50, 0);
             return card.image();
         },
         "root directory: the FAT is incomplete"},
        {"TwentySevenBytes", [] { return Bytes(27, 'S'); }, "the PSU is too short" + kHint},
        {"MagicWithoutItsBlank",
         [] {
             Bytes b = cardOf({save(kGame, 1)});
             // Byte 27 is the blank after "Sony PS2 Memory Card Format". Without it the file is
             // not taken as a card and ends at the PSU reader, hence the hint.
             b[27] = 'x';
             return b;
         },
         "not a PSU save" + kHint},
        {"DuplicateFileNamesByCase",
         [] {
             DirSpec d = save(kGame, 1);
             // save() has already made "part1.dat"; the two names would be one file on a file
             // system that ignores case.
             d.files.push_back({"PART1.dat", {1}, {}});
             return cardmaker::makePsu(d);
         },
         std::string("unsafe or duplicate file name in ") + kGame},
        {"DeviceFileName",
         [] {
             DirSpec d = save(kGame, 1);
             // A device name stays refused with an extension behind it and in mixed case.
             d.files.push_back({"Com7.txt", {1}, {}});
             return cardmaker::makePsu(d);
         },
         std::string("unsafe or duplicate file name in ") + kGame},
        {"DotDotFileName",
         [] {
             DirSpec d = save(kGame, 1);
             // Joined to the save folder's path, this name would lead out of it.
             d.files.push_back({"..", {1}, {}});
             return cardmaker::makePsu(d);
         },
         std::string("unsafe or duplicate file name in ") + kGame},
        {"ThirtyTwoByteSaveName",
         [] { return cardmaker::makePsu(save("BASLUS-29713" + std::string(20, 'X'), 1)); },
         "unsafe save directory name"},
    };
}

// Reuses the fixture's paths and import helpers for the table of bad sources.
class SourceRefusal : public SaveImport, public testing::WithParamInterface<SourceRow> {};

TEST_P(SourceRefusal, LeavesTheDiskAlone) {
    EXPECT_EQ(importError(GetParam().make()), GetParam().error);
    // Looks at the parent, not just the card folder, as the lock and the staging folder would
    // appear there too. A source must be judged before anything is created.
    EXPECT_FALSE(fs::exists(card_.parent_path()));
    EXPECT_FALSE(fs::exists(backups_));
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceRefusal, testing::ValuesIn(sourceRows()),
                         [](const testing::TestParamInfo<SourceRow>& info) {
                             // Shows the row's name in the test list in place of a bare index.
                             return std::string(info.param.name);
                         });

TEST_F(SaveImport, MissingSourceIsNamed) {
    EXPECT_FALSE(import(tmp_.path() / "none.ps2"));
    EXPECT_EQ(error_, "the file was not found: " + (tmp_.path() / "none.ps2").string());
    // A folder given as the source gets the same answer as a missing file.
    EXPECT_FALSE(import(tmp_.path()));
    EXPECT_EQ(error_, "the file was not found: " + tmp_.path().string());
}

TEST_F(SaveImport, SourceOfSixtyFourMebibytesIsReadAndOneByteMoreIsNot) {
    const fs::path path = tmp_.path() / "big.bin";
    savetest::writeText(path, "");
    // Growing the file this way fills it with zeros. 64 * 1024 * 1024 is 67108864, and that size
    // is still read: the complaint is about the contents. One byte more is refused for its size,
    // without the hint.
    fs::resize_file(path, 67108864);
    EXPECT_FALSE(import(path));
    EXPECT_EQ(error_, "not a PSU save" + kHint);
    fs::resize_file(path, 67108865);
    EXPECT_FALSE(import(path));
    EXPECT_EQ(error_, "the file could not be read, or is larger than 64 MB");
}

TEST(SaveNames, SafeNames) {
    struct Row {
        std::string name;
        bool safe;
    };
    // The rows sit on both sides of each limit. 31 bytes pass and 32 do not; COM and LPT are
    // refused with one digit, 0 included, but COM10 and a bare LPT pass. A device name is judged
    // by what stands before the first dot, less any blank at its end, so "con .txt" is refused
    // while "console" passes. Control bytes, 0x7F and bytes beyond ASCII are refused too.
    const Row rows[] = {
        {"BASLUS-29713GAME", true},
        {"icon.sys", true},
        {"a", true},
        {std::string(31, 'a'), true},
        {std::string(32, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"name.", false},
        {"name ", false},
        {"con", false},
        {"CON.txt", false},
        {"con .txt", false},
        {"Com7", false},
        {"com7.dat", false},
        {"LPT0", false},
        {"lpt9.x", false},
        {"COM10", true},
        {"LPT", true},
        {"conin$", false},
        {"CONOUT$.log", false},
        {"prn", false},
        {"aux.a.b", false},
        {"Nul", false},
        {"console", true},
        {"a<b", false},
        {"a>b", false},
        {"a:b", false},
        {"a\"b", false},
        {"a/b", false},
        {"a\\b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"tab\tname", false},
        {"del\x7f", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {".hidden", true},
        {"a b", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(veskar2::isSafeSaveName(row.name), row.safe) << '"' << row.name << '"';
    }
}

// Both conditions are needed: entry 1 lacks the file of its own name and entry 2 the prefix. Entry
// 3 shows that this file need not come first. The result holds indexes into `dirs`, in order.
TEST(SaveNames, CompleteSavesCarryThePrefixAndTheirOwnFile) {
    std::vector<veskar2::SaveDirectory> dirs(4);
    dirs[0] = {"BASLUS-29713A", 0, {{"BASLUS-29713A", {}, 0}}};
    dirs[1] = {"BASLUS-29713B", 0, {{"other", {}, 0}}};
    dirs[2] = {"BESLES-1", 0, {{"BESLES-1", {}, 0}}};
    dirs[3] = {"BASLUS-29713D", 0, {{"x", {}, 0}, {"BASLUS-29713D", {}, 0}}};
    EXPECT_EQ(veskar2::findCompleteSaves(dirs), (std::vector<std::size_t>{0, 3}));
}

// Runs the same save through a PSU and through a card that also holds a foreign save; both must
// give the same files, times and result line.
TEST_F(SaveImport, ImportsTheSaveWithItsTimes) {
    DirSpec dir = save(kGame, 5, 4);
    // An empty file has no clusters on the card and no data in the PSU, yet must still be created.
    dir.files.push_back({"zero.bin", {}, cardmaker::stamp(2006, 1, 1)});
    dir.files.push_back({"untimed.bin", {1, 2, 3}, {}});
    // Whole seconds, as st_mtime below is, so a file written within the same second still passes.
    const auto before = std::time(nullptr);
    for (const bool card : {false, true}) {
        SCOPED_TRACE(card);
        // The first round leaves the save in place, and without overwrite the second would be
        // refused because of it.
        fs::remove_all(card_);
        const fs::path from =
            source(card ? cardOf({save("BESLES-1", 1), dir}) : cardmaker::makePsu(dir),
                   card ? "in.ps2" : "in.psu");
        ASSERT_TRUE(import(from)) << error_;
        std::uint64_t total = 0;
        for (const auto& f : dir.files) {
            total += f.data.size();
        }
        EXPECT_EQ(result_, std::string("Imported ") + kGame + " (6 files, " +
                               std::to_string(total) + " bytes) into " + card_.string());
        EXPECT_EQ(tree(card_ / kGame), treeOf(dir));
        // The one extra entry is the save's own folder.
        EXPECT_EQ(tree(card_).size(), dir.files.size() + 1); // nothing else in the card folder
        struct stat info {};
        ASSERT_EQ(::stat((card_ / kGame / kGame).c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, 1118131751); // 2005-06-07 08:09:11, no time-zone shift
        ASSERT_EQ(::stat((card_ / kGame).c_str(), &info), 0);
        // Making files in a folder moves its time on, so the folder's own stamp holds only if it
        // is set after its files are written.
        EXPECT_EQ(info.st_mtime, 1118131750);
        ASSERT_EQ(::stat((card_ / kGame / "untimed.bin").c_str(), &info), 0);
        // An all-zero stamp is not applied, so the file keeps the time at which it was written.
        EXPECT_GE(info.st_mtime, before);
        // The working places beside the card folder are gone; the lock stays.
        EXPECT_FALSE(fs::exists(staging_));
        EXPECT_FALSE(fs::exists(old_));
        EXPECT_TRUE(fs::is_regular_file(lock_));
    }
}

TEST_F(SaveImport, OverwriteReplacesAfterABackup) {
    const DirSpec oldSave = save(kGame, 1, 5);
    // Two files against the old save's five: if the import merged instead of replacing, the extra
    // old parts would show up in the tree.
    const DirSpec newSave = save(kGame, 2, 2);
    place(oldSave);
    place(save("BESLES-1", 3));
    const fs::path from = source(cardmaker::makePsu(newSave));
    // Without overwrite the import must stop before it touches the save or takes a backup; the
    // single backup counted below comes from the second call.
    EXPECT_FALSE(import(from));
    EXPECT_EQ(error_,
              std::string("the memory card already holds ") + kGame +
                  ". Nothing was changed; --overwrite replaces it (a backup is taken first)");
    EXPECT_EQ(tree(card_ / kGame), treeOf(oldSave));
    // Taken with both saves in place, since the backup has to hold the entire card and not just
    // the save being replaced.
    const auto cardBefore = tree(card_);
    ASSERT_TRUE(import(from, true)) << error_;
    EXPECT_EQ(tree(card_ / kGame), treeOf(newSave));
    EXPECT_EQ(tree(card_ / "BESLES-1"), treeOf(save("BESLES-1", 3)));
    const std::vector<fs::path> made{fs::directory_iterator(backups_), fs::directory_iterator()};
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(made[0].filename().string(), std::regex("import-mc0-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(tree(made[0]), cardBefore);
    EXPECT_EQ(result_,
              std::string("Imported ") + kGame + " (2 files, " +
                  std::to_string(newSave.files[0].data.size() + newSave.files[1].data.size()) +
                  " bytes) into " + card_.string() + ". The old memory card was backed up to " +
                  made[0].string());
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_FALSE(fs::exists(old_));
}

// With the exchange off, the old save is moved aside and the staged one moved in. The old-save
// folder must be gone once both renames are done.
TEST_F(SaveImport, ExchangeRefusedByTheFileSystemTakesTheTwoRenames) {
    place(save(kGame, 1, 5));
    veskar2::ImportWriterSeam seam;
    seam.exchange = false;
    veskar2::setImportWriterSeam(seam);
    ASSERT_TRUE(import(source(cardmaker::makePsu(save(kGame, 2))), true)) << error_;
    EXPECT_EQ(tree(card_ / kGame), treeOf(save(kGame, 2)));
    EXPECT_FALSE(fs::exists(old_));
}

TEST_F(SaveImport, ALinkedTargetOrCardFolderIsRefused) {
    fs::create_directories(card_);
    fs::create_directories(tmp_.path() / "elsewhere");
    // Replacing the save through this link would change a folder outside the card, so even
    // overwrite does not allow it.
    fs::create_directory_symlink(tmp_.path() / "elsewhere", card_ / kGame);
    const fs::path from = source(cardmaker::makePsu(save(kGame, 2)));
    EXPECT_FALSE(import(from, true));
    EXPECT_EQ(error_, std::string(kGame) + " in the memory card folder is a link");
    // Removes the link itself, not the folder it points to.
    fs::remove(card_ / kGame);
    // The same folder with its contents, now reached through a link: the card folder must be a
    // real one.
    fs::rename(card_, tmp_.path() / "real");
    fs::create_directory_symlink(tmp_.path() / "real", card_);
    EXPECT_FALSE(import(from));
    EXPECT_EQ(error_, "the memory card folder is missing or is a link: " + card_.string());
}

// The link lies inside another save. It still stops the import, because the backup copies the
// whole card folder.
TEST_F(SaveImport, BackupRefusesACardFolderHoldingALink) {
    place(save(kGame, 1));
    fs::create_directories(card_ / "BESLES-1");
    fs::create_symlink("/etc/hostname", card_ / "BESLES-1" / "link");
    const auto before = tree(card_);
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
    EXPECT_EQ(error_, "the memory card folder holds something unexpected (unexpected object in " +
                          card_.string() + ": BESLES-1/link); nothing was changed");
    EXPECT_EQ(tree(card_), before);
    // The backup folder itself may have been made, but no half-finished copy may stay in it.
    EXPECT_TRUE(fs::is_empty(backups_));
    EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(SaveImport, BackupRefusesAFifo) {
    place(save(kGame, 1));
    // Opening a FIFO for reading waits until a writer comes, so the kind of object has to be
    // checked before it is opened, or the import would hang here.
    ASSERT_EQ(::mkfifo((card_ / "pipe").c_str(), 0644), 0);
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
    EXPECT_EQ(error_, "the memory card folder holds something unexpected (unexpected object in " +
                          card_.string() + ": pipe); nothing was changed");
}

TEST_F(SaveImport, LockHeldByAnotherProcessRefusesAtOnce) {
    // The lock lies beside the card folder, so its parent must exist before the child can create
    // it.
    fs::create_directories(card_);
    // Two pipes order the processes: a byte on `ready` says that the lock is held, and a byte on
    // `release` lets the child end.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    // The child makes system calls alone and leaves through _exit, so it does not go on with the
    // tests or run the destructors that belong to the parent.
    if (child == 0) {
        const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT, 0644);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Waits until the child holds the lock; without this the import could get there first and
    // succeed.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The holder lets go only once the import has returned, so an import
    // that waited for the lock would never return.
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2)))));
    EXPECT_EQ(error_, "another import is running");
    EXPECT_FALSE(fs::exists(card_ / kGame));
    EXPECT_FALSE(fs::exists(staging_));
    (void)!::write(release[1], &c, 1);
    ::waitpid(child, nullptr, 0);
    // A lock file whose holder has gone blocks nothing.
    EXPECT_TRUE(import(source(cardmaker::makePsu(save(kGame, 2))))) << error_;
}

TEST_F(SaveImport, LockPathThatIsALinkOrAFolderIsRefused) {
    fs::create_directories(card_);
    savetest::writeText(tmp_.path() / "target", "");
    // The target exists and could be locked, but a link in the lock's place is refused whatever it
    // points to.
    fs::create_symlink(tmp_.path() / "target", lock_);
    const fs::path from = source(cardmaker::makePsu(save(kGame, 2)));
    EXPECT_FALSE(import(from));
    EXPECT_EQ(error_, "the import lock is a link");
    fs::remove(lock_);
    // Here the target is missing: opening through the link with creation allowed would make
    // "nowhere", which is checked below.
    fs::create_symlink(tmp_.path() / "nowhere", lock_);
    EXPECT_FALSE(import(from));
    EXPECT_EQ(error_, "the import lock is a link");
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
    fs::remove(lock_);
    // A folder is no link, so it gets a message of its own with the path in it.
    fs::create_directory(lock_);
    EXPECT_FALSE(import(from));
    EXPECT_EQ(error_, "could not take the import lock " + lock_.string() +
                          " (a file of that name is in the way)");
}

// Staging folders left behind, each with what the next import makes of it.
TEST_F(SaveImport, StagingFolderLeftBehind) {
    // `make` adds the marker, or none, to a staging folder that already holds half a save;
    // `proceeds` says whether the next import may clear it away.
    struct Row {
        const char* name;
        std::function<void(const fs::path& staging)> make;
        bool proceeds;
    };
    const fs::path markerFile = staging_ / ".vx-import-staging";
    const Row rows[] = {
        {"RightMarker", [&](const fs::path&) { savetest::writeText(markerFile, kMarker); }, true},
        {"OneByteOff",
         [&](const fs::path&) {
             std::string text = kMarker;
             // Same length, one byte different, so comparing sizes alone would not be enough.
             text[3] = 'X';
             savetest::writeText(markerFile, text);
         },
         false},
        {"TrailingLineBreak",
         [&](const fs::path&) { savetest::writeText(markerFile, kMarker + "\n"); }, false},
        {"MarkerIsALink",
         [&](const fs::path&) {
             savetest::writeText(tmp_.path() / "marker", kMarker);
             // The linked text is right, yet the marker has to be a regular file inside the folder
             // to prove where the folder came from.
             fs::create_symlink(tmp_.path() / "marker", markerFile);
         },
         false},
        {"NoMarker", [&](const fs::path&) {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row ends with an imported save, which would get the later rows refused for
        // another reason.
        fs::remove_all(card_);
        fs::remove_all(staging_);
        fs::create_directories(staging_ / kGame);
        savetest::writeText(staging_ / kGame / kGame, "half");
        row.make(staging_);
        const bool ok = import(source(cardmaker::makePsu(save(kGame, 2))));
        EXPECT_EQ(ok, row.proceeds) << error_;
        if (row.proceeds) {
            EXPECT_EQ(tree(card_ / kGame), treeOf(save(kGame, 2)));
            EXPECT_FALSE(fs::exists(staging_));
        } else {
            EXPECT_EQ(error_, staging_.string() +
                                  " exists and was not made by this program; move it away and try "
                                  "again");
            // A folder not recognised as the importer's own has to keep its contents, down to the
            // half-written file.
            EXPECT_EQ(savetest::readText(staging_ / kGame / kGame), "half");
            EXPECT_FALSE(fs::exists(card_ / kGame));
        }
    }
    fs::remove_all(staging_);
    // The link leads to the test's whole folder, so clearing up through it would delete far more
    // than a staging folder. It is refused with its own message, before any marker matters.
    fs::create_directory_symlink(tmp_.path(), staging_);
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2)))));
    EXPECT_EQ(error_, "an earlier import left a link at " + staging_.string() +
                          "; move it away and try again");
}

// A killed import leaves its backup unfinished; the next import removes it,
// and only it: finished backups, other cards' and a link of that name stay.
TEST_F(SaveImport, UnfinishedBackupsOfKilledImportsAreRemoved) {
    // The name is built from the card folder's name, ".partial-" and a time; the one below has the
    // "-2" that a second backup within the same second gets.
    const fs::path partial = backups_ / "import-mc0.partial-20250101-101010";
    const fs::path second = backups_ / "import-mc0.partial-20250101-101010-2";
    savetest::writeText(partial / kGame / kGame, "half a copy");
    fs::create_directories(second);
    savetest::writeText(backups_ / "import-mc0-20250101-101010" / "kept", "a finished backup");
    savetest::writeText(backups_ / "import-mc1.partial-20250101-101010" / "x", "another card's");
    // The beginning matches, but it is a plain file and not a folder, so it stays.
    savetest::writeText(backups_ / "import-mc0.partial-notes.txt", "a file");
    savetest::writeText(tmp_.path() / "elsewhere" / "x", "not below the backups");
    // The name is right in full, so the link is kept for what it is and not for how it is called.
    fs::create_directory_symlink(tmp_.path() / "elsewhere",
                                 backups_ / "import-mc0.partial-20250101-111111");
    // The card is empty and no overwrite is asked for, so this import takes no backup of its own;
    // the clearing up happens regardless.
    ASSERT_TRUE(import(source(cardmaker::makePsu(save(kGame, 2))))) << error_;
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(savetest::readText(backups_ / "import-mc0-20250101-101010" / "kept"),
              "a finished backup");
    EXPECT_TRUE(fs::exists(backups_ / "import-mc1.partial-20250101-101010" / "x"));
    EXPECT_TRUE(fs::exists(backups_ / "import-mc0.partial-notes.txt"));
    EXPECT_TRUE(fs::is_symlink(backups_ / "import-mc0.partial-20250101-111111"));
    EXPECT_EQ(savetest::readText(tmp_.path() / "elsewhere" / "x"), "not below the backups");
}

// Goes through the states in which the next import can find the old-save folder: put back, moved
// to a recovery folder, or refused.
TEST_F(SaveImport, OldSaveFolderLeftBehind) {
    const DirSpec oldSave = save("BASLUS-29713OLD", 7);
    // Rebuilds the folder as a stopped two-rename swap leaves it: the old save whole, beside a
    // marker file whose text the caller chooses.
    const auto leaveOldSave = [&](const std::string& marker) {
        fs::remove_all(old_);
        for (const auto& f : oldSave.files) {
            savetest::writeBytes(old_ / oldSave.name / f.name, f.data);
        }
        savetest::writeText(old_ / ".vx-import-old", marker);
    };
    // Back into the card folder, and then the import goes on.
    leaveOldSave(kMarker);
    ASSERT_TRUE(import(source(cardmaker::makePsu(save(kGame, 2))))) << error_;
    EXPECT_EQ(tree(card_ / oldSave.name), treeOf(oldSave));
    EXPECT_EQ(tree(card_ / kGame), treeOf(save(kGame, 2)));
    EXPECT_FALSE(fs::exists(old_));
    // The card holds that name again: the old save goes to a recovery folder.
    leaveOldSave(kMarker);
    // Just the imported save is removed, so that the next import is not refused. BASLUS-29713OLD
    // stays in the card from the step before and is the name now taken.
    fs::remove_all(card_ / kGame);
    ASSERT_TRUE(import(source(cardmaker::makePsu(save(kGame, 2))))) << error_;
    std::vector<fs::path> recovered;
    for (const auto& e : fs::directory_iterator(backups_)) {
        recovered.push_back(e.path());
    }
    // Importing without overwrite makes no backup, so the recovery folder is the one thing to be
    // found here.
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(std::regex_match(recovered[0].filename().string(),
                                 std::regex("import-recovered-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(tree(recovered[0] / oldSave.name), treeOf(oldSave));
    EXPECT_FALSE(fs::exists(old_));
    // Not ours: refused, and left as it was.
    for (const std::string& marker : {kMarker + "\n", kMarker.substr(1)}) {
        leaveOldSave(marker);
        const auto before = tree(old_);
        EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
        EXPECT_EQ(error_, "an earlier import left an unexpected object at " + old_.string() +
                              "; move it away and try again");
        EXPECT_EQ(tree(old_), before);
    }
    fs::remove_all(old_);
    // A plain file at this path is refused too, even with the marker's text as its contents.
    savetest::writeText(old_, kMarker);
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
    EXPECT_EQ(error_, "an earlier import left an unexpected object at " + old_.string() +
                          "; move it away and try again");
    fs::remove(old_);
    fs::create_directories(old_ / oldSave.name);
    savetest::writeText(tmp_.path() / "marker", kMarker);
    // As with the staging folder, a marker reached through a link does not count.
    fs::create_symlink(tmp_.path() / "marker", old_ / ".vx-import-old");
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
    EXPECT_EQ(error_, "an earlier import left an unexpected object at " + old_.string() +
                          "; move it away and try again");
}

// Moves that fail: each leaves the card as it was, or says where the old save is.
TEST_F(SaveImport, FailedMovesLeaveTheCardAsItWas) {
    struct Row {
        const char* name;
        bool exchange;
        // Names of the moves that the seam makes fail: "exchange" for the swap in one step,
        // "move-aside" and "swap" for the two renames, and "move-back" for undoing the first.
        std::vector<std::string> failing;
        std::string error; // "$M" stands for the system's text, "$A" for the old save's place
    };
    // A move failed through the seam is reported as EIO. The text is asked from the library, as
    // its wording depends on the system.
    const std::string eio = std::generic_category().message(EIO);
    // When "move-aside" fails nothing has moved yet. When "swap" fails the old save is already
    // aside, so the importer has to bring it back before it can say that the card is as it was.
    const Row rows[] = {
        {"Exchange",
         true,
         {"exchange"},
         "could not move the imported save into place (" + eio + "); the memory card is as it was"},
        {"MoveAside",
         false,
         {"move-aside"},
         "could not move the old save aside (" + eio + "); nothing was changed"},
        {"Swap",
         false,
         {"swap"},
         "could not move the imported save into place (" + eio + "); the memory card is as it was"},
    };
    const DirSpec oldSave = save(kGame, 1, 4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(card_);
        place(oldSave);
        veskar2::ImportWriterSeam seam;
        seam.exchange = row.exchange;
        // Returning true makes the named move fail. `row` is captured by reference, which holds
        // because the seam is replaced after the loop, while `rows` still exists.
        seam.failMove = [&](std::string_view move) {
            return std::find(row.failing.begin(), row.failing.end(), move) != row.failing.end();
        };
        veskar2::setImportWriterSeam(seam);
        EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
        EXPECT_EQ(error_, row.error);
        EXPECT_EQ(tree(card_ / kGame), treeOf(oldSave));
        EXPECT_FALSE(fs::exists(staging_));
        EXPECT_FALSE(fs::exists(old_));
    }
    // Neither the new save in nor the old one back: the text says where it is,
    // and the next import puts it back.
    fs::remove_all(card_);
    // Clears the backups of the rows above, so that the first folder found below is the one this
    // import made.
    fs::remove_all(backups_);
    place(oldSave);
    veskar2::ImportWriterSeam seam;
    seam.exchange = false;
    // With "move-back" failing as well, the importer cannot restore the card and has to leave the
    // old save where it is.
    seam.failMove = [](std::string_view move) { return move == "swap" || move == "move-back"; };
    veskar2::setImportWriterSeam(seam);
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2))), true));
    const fs::path backup = *fs::directory_iterator(backups_);
    EXPECT_EQ(error_, "could not put the imported save in place (" + eio +
                          ") and could not put the old one back; the old save is in " +
                          (old_ / kGame).string() + " and a backup is in " + backup.string());
    // The card is without the save for now, but the old-save folder holds it whole, as the message
    // says.
    EXPECT_FALSE(fs::exists(card_ / kGame));
    EXPECT_EQ(tree(old_ / kGame), treeOf(oldSave));
    EXPECT_FALSE(fs::exists(staging_));
    veskar2::setImportWriterSeam({});
    // The repair runs before the check for an existing save, so this import puts the old one back
    // and then refuses because of it.
    EXPECT_FALSE(import(source(cardmaker::makePsu(save(kGame, 2)))));
    EXPECT_EQ(error_,
              std::string("the memory card already holds ") + kGame +
                  ". Nothing was changed; --overwrite replaces it (a backup is taken first)");
    EXPECT_EQ(tree(card_ / kGame), treeOf(oldSave));
    EXPECT_FALSE(fs::exists(old_));
}

// Backup names go by the second, so a name already taken gets "-2" behind it; the test provokes
// that twice, first with two backups and then with a folder made by hand.
TEST(CardBackup, EmptyFolderAndNamesTakenWithinOneSecond) {
    savetest::TempDir tmp;
    const fs::path card = tmp.path() / "mc0";
    const fs::path backups = tmp.path() / "backups";
    fs::create_directories(card);
    std::string error;
    std::string first;
    std::string second;
    // Two backups in one second; retried when the second turns between them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(backups);
        ASSERT_TRUE(veskar2::backupCardFolder(card, backups, first, error)) << error;
        ASSERT_TRUE(veskar2::backupCardFolder(card, backups, second, error)) << error;
        // The second name is two characters longer just when both backups fell into one second.
        // Otherwise both have plain names of equal length, and the round starts again with an
        // empty folder.
        if (second.size() == first.size() + 2) {
            break;
        }
    }
    EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(),
                                 std::regex("import-mc0-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(second, first + "-2");
    // An empty card folder still gives a backup, itself empty.
    EXPECT_TRUE(fs::is_empty(first));
    // A final name made by hand is passed over.
    fs::remove_all(backups);
    // The same race: if the second turns after the stamp is taken, the backup gets a free name
    // without "-2" and another attempt is made.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(backups);
        fs::create_directories(backups);
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        // Backup names use local time, so the stamp made here must as well, or the two names would
        // not meet.
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        fs::create_directory(backups / ("import-mc0-" + std::string(stamp)));
        ASSERT_TRUE(veskar2::backupCardFolder(card, backups, first, error)) << error;
        if (first == (backups / ("import-mc0-" + std::string(stamp) + "-2")).string()) {
            break;
        }
    }
    EXPECT_TRUE(first.ends_with("-2")) << first;
    // An empty path is refused with an error, not taken as the current folder.
    EXPECT_FALSE(veskar2::backupCardFolder(card, {}, first, error));
    EXPECT_EQ(error, "no backup folder was given");
}

TEST(CardBackup, SameFileContents) {
    savetest::TempDir tmp;
    const auto file = [&](const std::string& name, const cardmaker::Bytes& bytes) {
        savetest::writeBytes(tmp.path() / name, bytes);
        return tmp.path() / name;
    };
    // Longer than two runs of 65536 bytes, so a comparison that stopped after the first part would
    // miss the changes below.
    const auto big = pattern(65536 * 2 + 5, 1);
    auto changed = big;
    // A single bit differs, at byte 65539, while the size stays the same.
    changed[65536 + 3] ^= 1;
    auto longer = big;
    // Equal up to the end of the shorter file, then one byte more.
    longer.push_back(0);
    EXPECT_TRUE(veskar2::sameFileContents(file("a", big), file("b", big)));
    EXPECT_FALSE(veskar2::sameFileContents(file("a", big), file("c", changed)));
    EXPECT_FALSE(veskar2::sameFileContents(file("a", big), file("d", longer)));
    EXPECT_TRUE(veskar2::sameFileContents(file("e", {}), file("f", {})));
    // A file that cannot be opened counts as different, not as equal to anything.
    EXPECT_FALSE(veskar2::sameFileContents(file("a", big), tmp.path() / "none"));
    // Exactly 65536 bytes, so the end of the file falls on a round block; below, the first file
    // has one byte more than the second.
    auto exact = pattern(65536, 3);
    EXPECT_TRUE(veskar2::sameFileContents(file("g", exact), file("h", exact)));
    exact.push_back(1);
    EXPECT_FALSE(veskar2::sameFileContents(file("g", exact), file("h2", pattern(65536, 3))));
}

// Checks that writing refuses any name already taken, links included, and that setting a time
// ignores values that stand for none.
TEST(ImportFiles, WriteNewFileMakesOnlyNewFiles) {
    savetest::TempDir tmp;
    const fs::path path = tmp.path() / "f";
    // Over three mebibytes with an odd rest, so the whole content must arrive even if the system
    // takes it in several writes.
    const auto bytes = pattern(3 * 1048576 + 17, 4);
    ASSERT_TRUE(veskar2::writeNewFile(path, bytes));
    EXPECT_EQ(savetest::readText(path), std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(veskar2::writeNewFile(path, bytes));
    // The target does not exist, so following the link would create it. The link itself already
    // counts as a taken name.
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "link");
    EXPECT_FALSE(veskar2::writeNewFile(tmp.path() / "link", bytes));
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    ASSERT_TRUE(veskar2::writeNewFile(tmp.path() / "empty", {}));
    EXPECT_EQ(fs::file_size(tmp.path() / "empty"), 0u);
    // 946684800 is 2000-01-01 00:00:00 UTC, turned into the file clock below because its epoch
    // need not be that of the system clock.
    veskar2::setFileTime(path, 946684800);
    EXPECT_EQ(fs::last_write_time(path).time_since_epoch(),
              (fs::file_time_type::clock::from_sys(
                   std::chrono::sys_seconds(std::chrono::seconds(946684800))))
                  .time_since_epoch());
    const auto kept = fs::last_write_time(path);
    // Zero and negative seconds leave the time alone; the file must still have the value read just
    // before.
    veskar2::setFileTime(path, 0);
    veskar2::setFileTime(path, -5);
    EXPECT_EQ(fs::last_write_time(path), kept);
}

} // namespace
