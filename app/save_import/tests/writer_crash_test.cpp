// The writer stopped dead at each of its steps, in a child process that
// ends there as a crash would (no clean-up, the lock dropped by the system):
// the card folder then holds the old save or the new one, complete, and the
// next import repairs what was left and succeeds.
#include "veskar2/import_writer_seam.h"
#include "veskar2/save_import.h"

#include "save_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using cardmaker::DirSpec;
using savetest::pattern;
using savetest::tree;
using savetest::treeOf;

// Used both as the save's folder name under the card and as the name of its first file, so a
// complete save sits at card / kGame with a file kGame inside it.
constexpr const char* kGame = "BASLUS-29713GAME0";
// Must differ from 0, which the child uses when the import returns, so that a crash point which
// was never reached fails the test.
constexpr int kCrashed = 86;

// Makes `files` files: kGame with 4000 + seed bytes, then f1, f2 and so on with 1000 * i bytes.
// For seed 1 and 7 files that is 4001 bytes plus f1 to f6; for seed 2 and 6 files, 4002 bytes plus
// f1 to f5. Equally named files differ in content because the pattern seed does (101 against 201
// for f1), and the extra f6 shows up if old files stay behind in a new save.
DirSpec saveWith(std::uint32_t seed, int files) {
    DirSpec dir{kGame, {}, cardmaker::stamp(2005, 1, 1), {}};
    dir.files.push_back({kGame, pattern(4000 + seed, seed), {}});
    for (int i = 1; i < files; ++i) {
        dir.files.push_back({"f" + std::to_string(i), pattern(1000 * i, seed * 100 + i), {}});
    }
    return dir;
}

// One place to stop the writer: the step's name, which hit of that step counts (from 1), and
// whether the folders change places by exchange or by two renames.
struct CrashPoint {
    const char* point;
    int occurrence;
    bool exchange;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CrashPoint.
void PrintTo(const CrashPoint& c, std::ostream* os) {
    *os << c.point << " #" << c.occurrence << (c.exchange ? " (exchange)" : " (two renames)");
}

// GoogleTest accepts only letters, digits and underscores here and needs unique names, hence the
// replaced dashes and the mode and occurrence in the name: the fifth "file-written" without
// exchange becomes TwoRenames_file_written_5.
std::string pointName(const testing::TestParamInfo<CrashPoint>& info) {
    std::string name = std::string(info.param.exchange ? "Exchange_" : "TwoRenames_") +
                       info.param.point + "_" + std::to_string(info.param.occurrence);
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

// Gives 11 points with the exchange and 14 with the two renames, 25 in all. A point listed for a
// mode that never reaches it fails the test, as its child then exits with 0.
std::vector<CrashPoint> crashPoints() {
    std::vector<CrashPoint> points;
    for (const bool exchange : {true, false}) {
        for (const char* point : {"locked", "old-repaired", "staging-cleared", "staging-made",
                                  "staging-marked", "staged", "backed-up", "swapped", "cleared"}) {
            points.push_back({point, 1, exchange});
        }
        points.push_back({"file-written", 1, exchange});
        // The new save has six files, so stopping at the fifth leaves a partly written one.
        points.push_back({"file-written", 5, exchange});
        if (!exchange) {
            for (const char* point : {"old-made", "old-marked", "moved-aside"}) {
                points.push_back({point, 1, exchange});
            }
        }
    }
    return points;
}

class WriterCrash : public testing::TestWithParam<CrashPoint> {
protected:
    // The crash test sets the seam only in its forked child, whose copy ends with it; this covers
    // a seam set in the test process itself.
    void TearDown() override { veskar2::setImportWriterSeam({}); }

    // Called by the child and later by the parent with the same folders, so the parent's imports
    // meet whatever the child left on disk.
    bool write(const DirSpec& dir, bool overwrite, std::string& error) {
        veskar2::SaveDirectory save{dir.name, 0, {}};
        for (const auto& f : dir.files) {
            save.files.push_back({f.name, f.data, 0});
        }
        veskar2::ImportOptions options;
        options.overwrite = overwrite;
        options.backupFolder = tmp_.path() / "backups";
        veskar2::ImportWritten written;
        return veskar2::writeSave(save, card_, options, written, error);
    }

    // Must stay ahead of card_ and old_, whose initialisers call tmp_.path(); members are
    // initialised in declaration order.
    savetest::TempDir tmp_;
    fs::path card_ = tmp_.path() / "mc0";
    fs::path old_ = tmp_.path() / "mc0.import-old";
};

TEST_P(WriterCrash, CardHoldsACompleteSaveAndTheNextImportSucceeds) {
    const CrashPoint crash = GetParam();
    const DirSpec oldSave = saveWith(1, 7);
    const DirSpec newSave = saveWith(2, 6);
    for (const auto& f : oldSave.files) {
        savetest::writeBytes(card_ / kGame / f.name, f.data);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        veskar2::ImportWriterSeam seam;
        seam.exchange = crash.exchange;
        int seen = 0;
        // The count rises only when the name matches, because && stops early. For "file-written"
        // with occurrence 5, four hits return and the fifth ends the process.
        seam.at = [&](std::string_view point) {
            if (point == crash.point && ++seen == crash.occurrence) {
                ::_exit(kCrashed);
            }
        };
        veskar2::setImportWriterSeam(seam);
        std::string error;
        write(newSave, true, error);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashed) << "the import never reached " << crash.point;

    // A missing folder gives an empty map. Names and bytes are both compared, so a mix of the two
    // saves equals neither.
    const auto inCard = tree(card_ / kGame);
    const bool oldInCard = inCard == treeOf(oldSave);
    const bool newInCard = inCard == treeOf(newSave);
    if (!oldInCard && !newInCard) {
        // Only between the two renames, and only with the old save whole in
        // the marked old-save folder.
        ASSERT_TRUE(inCard.empty()) << "a mix in the card folder";
        ASSERT_FALSE(crash.exchange);
        EXPECT_EQ(tree(old_ / kGame), treeOf(oldSave));
        EXPECT_TRUE(veskar2::hasImportMarker(old_, ".vx-import-old"));
    }
    // The next import, overwrite off: whatever was left is repaired, and the
    // card holds its save again.
    std::string error;
    // The refusal is expected, since a save is back on the card by then; the checks below show
    // that the repair happened all the same.
    EXPECT_FALSE(write(newSave, false, error));
    EXPECT_EQ(error,
              std::string("the memory card already holds ") + kGame +
                  ". Nothing was changed; --overwrite replaces it (a backup is taken first)");
    EXPECT_EQ(tree(card_ / kGame), newInCard ? treeOf(newSave) : treeOf(oldSave));
    EXPECT_FALSE(fs::exists(old_));
    ASSERT_TRUE(write(newSave, true, error)) << error;
    EXPECT_EQ(tree(card_ / kGame), treeOf(newSave));
    // Six files plus the kGame folder make 7 entries; anything stray on the card raises the count.
    EXPECT_EQ(tree(card_).size(), newSave.files.size() + 1);
    EXPECT_FALSE(fs::exists(tmp_.path() / "mc0.import-tmp"));
    EXPECT_FALSE(fs::exists(old_));
}

INSTANTIATE_TEST_SUITE_P(Points, WriterCrash, testing::ValuesIn(crashPoints()), pointName);

// The marker half-written by a killed import, with nothing else in its
// folder, blocks nothing; beside a save it still does.
TEST(WriterLeftovers, MarkerCutShortInAnEmptyFolder) {
    savetest::TempDir tmp;
    const fs::path card = tmp.path() / "mc0";
    const fs::path staging = tmp.path() / "mc0.import-tmp";
    const fs::path old = tmp.path() / "mc0.import-old";
    const std::string marker = "veskar2 import folder; safe to delete when empty of saves";
    const DirSpec dir = saveWith(3, 2);
    veskar2::SaveDirectory save{dir.name, 0, {}};
    for (const auto& f : dir.files) {
        save.files.push_back({f.name, f.data, 0});
    }
    veskar2::ImportOptions options;
    options.backupFolder = tmp.path() / "backups";
    // The marker is tried with no bytes at all and with its first 20 characters, "veskar2 import
    // folde".
    for (const std::string& cut : {std::string(), marker.substr(0, 20)}) {
        // Without this the second round would meet the save written by the first.
        fs::remove_all(card);
        savetest::writeText(staging / ".vx-import-staging", cut);
        savetest::writeText(old / ".vx-import-old", cut);
        std::string error;
        veskar2::ImportWritten written;
        ASSERT_TRUE(veskar2::writeSave(save, card, options, written, error)) << error;
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(old));
    }
    // The card still holds the save from the last round, yet the error expected is the one about
    // the staging folder.
    savetest::writeText(staging / ".vx-import-staging", marker.substr(0, 20));
    savetest::writeText(staging / "other", "x");
    std::string error;
    veskar2::ImportWritten written;
    EXPECT_FALSE(veskar2::writeSave(save, card, options, written, error));
    EXPECT_EQ(error, staging.string() +
                         " exists and was not made by this program; move it away and try again");
}

} // namespace

namespace {

// At every step of a replacing import the card folder is looked at: with the
// exchange it always holds a complete save; with the two renames it lacks
// one only between them.
TEST(WriterSteps, TheCardHoldsACompleteSaveAtEveryStep) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange);
        savetest::TempDir tmp;
        const fs::path card = tmp.path() / "mc0";
        const DirSpec oldSave = saveWith(1, 7);
        const DirSpec newSave = saveWith(2, 6);
        for (const auto& f : oldSave.files) {
            savetest::writeBytes(card / kGame / f.name, f.data);
        }
        std::vector<std::string> withoutSave;
        std::vector<std::string> withNewSave;
        veskar2::ImportWriterSeam seam;
        seam.exchange = exchange;
        // Sorts each step into new save, old save or neither; a missing save and a mixed one both
        // land in withoutSave.
        seam.at = [&](std::string_view point) {
            const auto inCard = tree(card / kGame);
            if (inCard == treeOf(newSave)) {
                withNewSave.emplace_back(point);
            } else if (inCard != treeOf(oldSave)) {
                withoutSave.emplace_back(point);
            }
        };
        veskar2::setImportWriterSeam(seam);
        veskar2::SaveDirectory save{kGame, 0, {}};
        for (const auto& f : newSave.files) {
            save.files.push_back({f.name, f.data, 0});
        }
        veskar2::ImportOptions options;
        options.overwrite = true;
        options.backupFolder = tmp.path() / "backups";
        veskar2::ImportWritten written;
        std::string error;
        ASSERT_TRUE(veskar2::writeSave(save, card, options, written, error)) << error;
        // The hook refers to locals of this iteration, so it has to be gone before they are.
        veskar2::setImportWriterSeam({});
        // The lists are compared exactly, so every step before "swapped" must have shown the old
        // save or, for "moved-aside" without the exchange, none.
        EXPECT_EQ(withNewSave, (std::vector<std::string>{"swapped", "cleared"}));
        EXPECT_EQ(withoutSave,
                  exchange ? std::vector<std::string>{} : std::vector<std::string>{"moved-aside"});
    }
}

} // namespace
