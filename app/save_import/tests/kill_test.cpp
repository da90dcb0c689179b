// The import killed with SIGKILL at delays spread over the length of a whole
// run: veskar2 itself (the exchange swap) and the import tool with the
// exchange turned off (the two-rename swap). After each kill the card folder
// holds the old save or the new one, complete and byte-equal (or, between
// the two renames, the old one lies whole in the marked old-save folder),
// and the next import puts things right and succeeds.
#include "save_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using cardmaker::DirSpec;
using savetest::pattern;
using savetest::tree;
using savetest::treeOf;

constexpr const char* kGame = "BASLUS-29713KILL";
constexpr int kKills = 10;

DirSpec bigSave(std::uint32_t seed, int files, std::size_t bytesEach) {
    DirSpec dir{kGame, {}, cardmaker::stamp(2005, 1, 1), {}};
    for (int i = 0; i < files; ++i) {
        const std::string name = i == 0 ? std::string(kGame) : "slot" + std::to_string(i) + ".bin";
        dir.files.push_back({name, pattern(bytesEach + (i * 337) % 4096, seed * 1000 + i), {}});
    }
    return dir;
}

class ImportKill : public testing::Test {
protected:
    static void SetUpTestSuite() {
        newSave_ = new DirSpec(bigSave(2, 240, 88 * 1024));
        oldSave_ = new DirSpec(bigSave(1, 150, 80 * 1024));
    }
    static void TearDownTestSuite() {
        delete newSave_;
        delete oldSave_;
    }
    void SetUp() override {
        savetest::writeBytes(psu_, cardmaker::makePsu(*newSave_));
        fs::create_directories(bin_);
        fs::copy_file(VX_VESKAR2_PROGRAM, bin_ / "veskar2");
        savetest::writeText(tmp_.path() / "disc" / "SLUS_297.13", "boot program");
    }

    void reset() {
        for (const char* name : {"mc0", "mc0.import-tmp", "mc0.import-old"}) {
            fs::remove_all(tmp_.path() / "disc" / name);
        }
        fs::remove_all(backups());
        for (const auto& f : oldSave_->files) {
            savetest::writeBytes(card_ / kGame / f.name, f.data);
        }
    }

    fs::path backups() const { return exchange_ ? bin_ / "backups" : tmp_.path() / "backups"; }

    std::vector<std::string> command(bool overwrite) const {
        std::vector<std::string> args;
        if (exchange_) {
            args = {(bin_ / "veskar2").string(), "--import-card", psu_.string(), "--elf",
                    (tmp_.path() / "disc" / "SLUS_297.13").string()};
        } else {
            args = {VX_IMPORT_TOOL, psu_.string(), card_.string(), backups().string(),
                    "--no-exchange"};
        }
        if (overwrite) {
            args.push_back("--overwrite");
        }
        return args;
    }

    void killAtSpreadDelays() {
        reset();
        const auto start = std::chrono::steady_clock::now();
        const savetest::Run whole = savetest::run(command(true), out_);
        // The length of a whole run, renewed after every run that replaces
        // the save, as the machine's load changes.
        auto length = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(whole.code, 0) << whole.out;
        ASSERT_EQ(tree(card_ / kGame), treeOf(*newSave_));
        int killedWhileRunning = 0;
        int leftOld = 0;
        int leftNew = 0;
        int leftAside = 0;
        for (int i = 0; i < kKills; ++i) {
            SCOPED_TRACE("kill " + std::to_string(i));
            reset();
            const pid_t pid = savetest::start(command(true), out_);
            // Up to a little past the end, so the last kills meet the swap
            // and the clearing up even in a slower run.
            std::this_thread::sleep_for(length * (2 * i + 1) * 6 / (2 * kKills * 5));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            killedWhileRunning += WIFSIGNALED(status) ? 1 : 0;

            const auto inCard = tree(card_ / kGame);
            if (inCard == treeOf(*oldSave_)) {
                ++leftOld;
            } else if (inCard == treeOf(*newSave_)) {
                ++leftNew;
            } else {
                ASSERT_TRUE(inCard.empty()) << "the card folder holds a mix";
                ASSERT_FALSE(exchange_) << "the exchange left the card without the save";
                ASSERT_EQ(tree(card_.parent_path() / "mc0.import-old" / kGame), treeOf(*oldSave_));
                ++leftAside;
            }
            // Without overwrite the next import repairs what was left and
            // then refuses to replace the save it finds.
            const savetest::Run refused = savetest::run(command(false), out_);
            EXPECT_EQ(refused.code, 1) << refused.out;
            EXPECT_NE(refused.out.find("the memory card already holds"), std::string::npos)
                << refused.out;
            EXPECT_EQ(tree(card_ / kGame), inCard.empty() ? treeOf(*oldSave_) : inCard);
            const auto nextStart = std::chrono::steady_clock::now();
            const savetest::Run next = savetest::run(command(true), out_);
            length = std::chrono::steady_clock::now() - nextStart;
            ASSERT_EQ(next.code, 0) << next.out;
            EXPECT_EQ(tree(card_ / kGame), treeOf(*newSave_));
            EXPECT_FALSE(fs::exists(card_.parent_path() / "mc0.import-tmp"));
            EXPECT_FALSE(fs::exists(card_.parent_path() / "mc0.import-old"));
        }
        std::cout << "[ kills ] the last whole run took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(length).count()
                  << " ms; " << killedWhileRunning << " of " << kKills
                  << " kills hit a running import; left the old save " << leftOld << ", the new "
                  << leftNew << ", the old one aside " << leftAside << '\n';
        EXPECT_GT(killedWhileRunning, 0);
    }

    savetest::TempDir tmp_;
    fs::path bin_ = tmp_.path() / "bin";
    fs::path psu_ = tmp_.path() / "src" / "big.psu";
    fs::path card_ = tmp_.path() / "disc" / "mc0";
    fs::path out_ = tmp_.path() / "out.txt";
    bool exchange_ = true;
    static inline DirSpec* newSave_ = nullptr;
    static inline DirSpec* oldSave_ = nullptr;
};

TEST_F(ImportKill, Veskar2WithTheExchange) {
    exchange_ = true;
    killAtSpreadDelays();
}

TEST_F(ImportKill, TwoRenamesWithoutTheExchange) {
    exchange_ = false;
    killAtSpreadDelays();
}

// The whole command line once: the card folder beside the boot program, the
// backups beside veskar2, and the result line.
TEST_F(ImportKill, Veskar2ImportsBesideTheBootProgram) {
    reset();
    const savetest::Run r = savetest::run(command(true), out_);
    ASSERT_EQ(r.code, 0) << r.out;
    std::uint64_t total = 0;
    for (const auto& f : newSave_->files) {
        total += f.data.size();
    }
    const std::vector<fs::path> made{fs::directory_iterator(bin_ / "backups"),
                                     fs::directory_iterator()};
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(r.out, std::string("Imported ") + kGame + " (240 files, " + std::to_string(total) +
                         " bytes) into " + card_.string() +
                         ". The old memory card was backed up to " + made[0].string() + "\n");
    EXPECT_EQ(tree(made[0] / kGame), treeOf(*oldSave_));
    const savetest::Run again = savetest::run(command(false), out_);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, std::string("Import failed: the memory card already holds ") + kGame +
                             ". Nothing was changed; --overwrite replaces it (a backup is taken "
                             "first)\n");
}

} // namespace

namespace {

// Without a boot program on disk the card folder is game/disc/mc0 beside
// veskar2.
TEST(Veskar2Import, IntoTheProgramsGameFolder) {
    savetest::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(VX_VESKAR2_PROGRAM, bin / "veskar2");
    DirSpec save{
        "BASLUS-29713", {{"BASLUS-29713", pattern(3000, 1), {}}, {"icon.sys", {}, {}}}, {}, {}};
    cardmaker::Card card;
    card.build({{"BESLES-1", {}, {}, {}}, save});
    savetest::writeBytes(tmp.path() / "card.ps2", card.image(528));
    const fs::path out = tmp.path() / "out.txt";
    const savetest::Run r = savetest::run({(bin / "veskar2").string(), "--import-card",
                                           (tmp.path() / "card.ps2").string(), "--elf",
                                           (tmp.path() / "none" / "SLUS_297.13").string()},
                                          out);
    EXPECT_EQ(r.code, 0) << r.out;
    const fs::path cardFolder = bin / "game" / "disc" / "mc0";
    EXPECT_EQ(r.out,
              "Imported BASLUS-29713 (2 files, 3000 bytes) into " + cardFolder.string() + "\n");
    EXPECT_EQ(tree(cardFolder / "BASLUS-29713"), treeOf(save));
    savetest::writeBytes(tmp.path() / "bad.psu", cardmaker::Bytes(27, 0));
    const savetest::Run bad = savetest::run(
        {(bin / "veskar2").string(), "--import-card", (tmp.path() / "bad.psu").string()}, out);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out,
              "Import failed: the PSU is too short (a card image, or a PSU export; convert "
              ".max, .cbs and .xps files to PSU first)\n");
}

} // namespace
