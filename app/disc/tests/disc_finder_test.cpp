// Finding the image in temporary program folders, and the picker's loop with
// scripted answers.
#include "veskar2/disc_finder.h"

#include "disc_test_support.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace disc_test;

// The working folder for one test.
class ScopedWorkingFolder {
public:
    // The present folder is stored before the change; taken afterwards, it would already be the
    // new folder and nothing could be restored. If the change throws, the object was never built,
    // so the destructor does not run and the process stays where it was.
    explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) {
        fs::current_path(folder);
    }
    // The working folder belongs to the whole process, so without this step later tests in the
    // same run would start in a temporary folder.
    ~ScopedWorkingFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Gives each test a program folder with a game folder in it, and a separate working folder. The
// one valid image is built beside them, outside both, so a test has to copy it to the place where
// it should be found.
class Finder : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = t_.path() / "program";
        working_ = t_.path() / "working";
        fs::create_directories(program_ / "game");
        fs::create_directories(working_);
        good_ = makeIso(t_.path(), "good.iso", usDiscFiles());
    }
    // Called without an overwrite option, copy_file throws if the target exists, so a test can put
    // a valid image at a given path once.
    void good(const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::copy_file(good_, at);
    }
    void bad(const fs::path& at) { writeAll(at, "not an image"); }
    // Clears the results first, so a test may call it twice and see what the second call alone
    // produced. The working folder is changed during the search and put back on return, before the
    // caller looks at the results.
    bool find(const std::string& remembered) {
        ScopedWorkingFolder cwd(working_);
        found_.clear();
        label_.clear();
        notes_.clear();
        return veskar2::findDiscImage(remembered, program_, found_, label_, notes_);
    }
    // Builds the whole expected note, path included. It fits files made by bad(), whose text fails
    // as an ISO 9660 image; another kind of refusal would end in another reason.
    std::string rejected(const std::string& label, const fs::path& path) const {
        return "disc candidate rejected (" + label + "): " + path.string() +
               ": it is not a disc image in .iso form (ISO 9660)";
    }

    TempFolder t_;
    fs::path program_, working_, good_;
    fs::path found_;
    std::string label_;
    std::vector<std::string> notes_;
};

// The same relative path exists in both folders, valid under the program folder and invalid under
// the working folder. Resolving it against the working folder would reject the file and leave a
// note. The backslash must also count as a separator on systems where it is an ordinary character.
TEST_F(Finder, RelativeRememberedPathIsUnderTheProgramFolder) {
    good(program_ / "discs" / "mine.iso");
    bad(working_ / "discs" / "mine.iso");
    ASSERT_TRUE(find("discs\\mine.iso"));
    EXPECT_EQ(found_, program_ / "discs" / "mine.iso");
    EXPECT_EQ(label_, "remembered");
    EXPECT_TRUE(notes_.empty());
}

TEST_F(Finder, AbsoluteRememberedPathIsTakenAsItStands) {
    good(working_ / "elsewhere.iso");
    ASSERT_TRUE(find((working_ / "elsewhere.iso").string()));
    EXPECT_EQ(found_, working_ / "elsewhere.iso");
    // The label shows that the remembered path itself was used, and not a later stage of the
    // search that happened to reach the same file.
    EXPECT_EQ(label_, "remembered");
}

TEST_F(Finder, RememberedFolderHasMovedAndTheSearchGoesOn) {
    // A folder at the remembered path is treated like a missing file: the note says moved or
    // deleted, not rejected, and quotes the remembered text as given instead of the full path.
    fs::create_directories(program_ / "discs");
    good(program_ / "game" / veskar2::kDefaultImageName);
    ASSERT_TRUE(find("discs"));
    EXPECT_EQ(notes_,
              std::vector<std::string>{"remembered disc image has moved or was deleted: discs"});
    EXPECT_EQ(label_, "game folder");
    EXPECT_EQ(found_, program_ / "game" / veskar2::kDefaultImageName);
}

TEST_F(Finder, RememberedTextThatIsNotUtf8) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The file really exists under this name, so
    // the remembered path is refused for its text and not because nothing is there. The test needs
    // a file system that accepts such names.
    const std::string text = "disc\xff\xfe.iso";
    good(program_ / text);
    ASSERT_TRUE(find(text)); // found in the program folder's listing instead
    EXPECT_EQ(notes_, std::vector<std::string>{
                          "the remembered disc image path is not valid text: " + text});
    EXPECT_EQ(label_, "beside the program");
}

TEST_F(Finder, RejectedRememberedImageLeavesItsNote) {
    // The extension matters: the listing of .iso files passes over old.bin, so the file is tried
    // once, as the remembered image, and leaves exactly one note.
    bad(program_ / "old.bin");
    EXPECT_FALSE(find("old.bin"));
    EXPECT_EQ(notes_, std::vector<std::string>{rejected("remembered", program_ / "old.bin")});
}

// Each candidate but the last is invalid, so the notes record the order of the search: the default
// name in both folders, then the other .iso files beside the program, then those in the game
// folder. Within a folder the order is by byte value, so A.ISO (65) comes before b.iso (98).
TEST_F(Finder, CandidatesInTheirOrder) {
    bad(program_ / veskar2::kDefaultImageName);
    bad(program_ / "game" / veskar2::kDefaultImageName);
    bad(program_ / "b.iso");
    bad(program_ / "A.ISO");
    bad(program_ / "veskar ii (usa).iso"); // another spelling: only the any-.iso search
    writeAll(program_ / "c.iso.bak", "not listed");
    // A folder with the right extension is no candidate and must leave no note, just as c.iso.bak
    // must not.
    fs::create_directories(program_ / "folder.iso");
    bad(program_ / "game" / "a.iso");
    // The name sorts after a.iso, so the valid image is reached when everything else has been
    // refused.
    good(program_ / "game" / "z.iso");
    ASSERT_TRUE(find(""));
    EXPECT_EQ(label_, "game folder");
    EXPECT_EQ(found_, program_ / "game" / "z.iso");
    EXPECT_EQ(notes_, (std::vector<std::string>{
                          rejected("beside the program", program_ / veskar2::kDefaultImageName),
                          rejected("game folder", program_ / "game" / veskar2::kDefaultImageName),
                          rejected("beside the program", program_ / "A.ISO"),
                          rejected("beside the program", program_ / "b.iso"),
                          rejected("beside the program", program_ / "veskar ii (usa).iso"),
                          rejected("game folder", program_ / "game" / "a.iso"),
                      }));
}

TEST_F(Finder, WorkingFolderLast) {
    good(working_ / "game" / veskar2::kDefaultImageName);
    ASSERT_TRUE(find(""));
    EXPECT_EQ(label_, "working folder");
    EXPECT_EQ(found_, working_ / "game" / veskar2::kDefaultImageName);
    // find() has already restored the old working folder, so a relative result would now point
    // somewhere else.
    EXPECT_TRUE(found_.is_absolute());

    // The same place is tried again with an invalid file. The valid copy has to go first, and the
    // single note then shows that a refusal here carries the working folder's label.
    fs::remove(working_ / "game" / veskar2::kDefaultImageName);
    bad(working_ / "game" / veskar2::kDefaultImageName);
    EXPECT_FALSE(find(""));
    EXPECT_EQ(notes_, std::vector<std::string>{rejected(
                          "working folder", working_ / "game" / veskar2::kDefaultImageName)});
}

// Empty remembered text means that nothing was remembered, so it leaves no note about a moved
// file; places without a candidate leave none either.
TEST_F(Finder, NothingFound) {
    EXPECT_FALSE(find(""));
    EXPECT_TRUE(notes_.empty());
    EXPECT_TRUE(found_.empty());
}

// The extension is matched without regard to case. A file named just .iso is left out, since
// std::filesystem sees a leading dot as part of the name and finds no extension. Having b.iso and
// B.ISO side by side needs a case-sensitive file system.
TEST(ListIsoFiles, RegularIsoFilesInPathOrder) {
    TempFolder t;
    for (const char* name : {"b.iso", "B.ISO", "a.Iso", ".iso", "x.iso.bak", "y.isox"}) {
        writeAll(t.path() / name, "x");
    }
    fs::create_directories(t.path() / "d.iso");
    // A link to a regular file is listed under the link's own path. The dangling link and the
    // folder d.iso have the extension but no regular file behind them, so they are dropped.
    fs::create_symlink(t.path() / "b.iso", t.path() / "link.iso");
    fs::create_symlink(t.path() / "missing", t.path() / "dangling.iso");
    EXPECT_EQ(veskar2::listIsoFiles(t.path()),
              (std::vector<fs::path>{t.path() / "B.ISO", t.path() / "a.Iso", t.path() / "b.iso",
                                     t.path() / "link.iso"}));
    // A folder that does not exist gives an empty list instead of an exception.
    EXPECT_TRUE(veskar2::listIsoFiles(t.path() / "none").empty());
}

// --- the picker ---

// Answers the boxes and the picks from a script, and records what was asked.
class ScriptedDialogs : public veskar2::DialogHost {
public:
    bool attended = true;
    // Used from the front, one for each box: true goes on, false cancels.
    std::deque<bool> boxAnswers;
    // Used from the front, one for each file window; an empty path stands for a cancelled window.
    std::deque<fs::path> picks;
    struct Box {
        std::string text;
        veskar2::BoxIcon icon;
        veskar2::BoxButtons buttons;
    };
    std::vector<Box> boxes;
    std::vector<fs::path> pickFolders;

    bool canAsk() override { return attended; }
    // Records the box before looking for an answer, so an unscripted box is counted too. It then
    // fails the test and answers false, which the picker takes as a cancel, so a loop that asks
    // too often still ends.
    bool showBox(std::string_view caption, std::string_view text, veskar2::BoxIcon icon,
                 veskar2::BoxButtons buttons) override {
        EXPECT_EQ(caption, "Veskar II PC");
        boxes.push_back({std::string(text), icon, buttons});
        if (boxAnswers.empty()) {
            ADD_FAILURE() << "an unscripted box: " << text;
            return false;
        }
        const bool answer = boxAnswers.front();
        boxAnswers.pop_front();
        return answer;
    }
    fs::path pickFile(std::string_view title, const fs::path& folder,
                      const std::vector<veskar2::FileFilter>& filters) override {
        EXPECT_EQ(title, "Choose your Veskar II (USA) disc image");
        EXPECT_EQ(filters.size(), 2u);
        pickFolders.push_back(folder);
        if (picks.empty()) {
            ADD_FAILURE() << "an unscripted pick";
            return {};
        }
        // Copied before pop_front, because front() gives a reference that dies with the removed
        // element.
        fs::path pick = picks.front();
        picks.pop_front();
        return pick;
    }
};

const char* const kIntro = "Veskar II PC needs a disc image (.iso) of your own US Veskar II disc "
                           "(SLUS-29713).\n\nChoose it in the next window. The program remembers "
                           "it, so this is asked once.";
const char* const kCancelled = "cancelled: no disc image was chosen";
// Serves twice: as the opening of the warning box, and as the whole reason when the picker gives
// up.
const std::string kNotUsable =
    "That file is not usable: it is not a disc image in .iso form (ISO 9660).";
const std::string kChooseAgain = "\n\nChoose the .iso of the US Veskar II disc (SLUS-29713).";

class Picker : public ::testing::Test {
protected:
    void SetUp() override {
        good_ = makeIso(t_.path(), "good.iso", usDiscFiles());
        bad_ = t_.path() / "bad.iso";
        writeAll(bad_, "not an image");
    }
    // The scripted answers are used up and the records grow across calls, so a test that calls
    // this repeatedly must reset the dialogs or expect none.
    bool pick() {
        chosen_.clear();
        reason_.clear();
        return veskar2::pickDiscImage(dialogs_, t_.path(), chosen_, reason_);
    }
    TempFolder t_;
    // The picker's behaviour depends on both variables, so a value inherited from the shell would
    // change these tests. Tests that need a value set it in an inner scope.
    ScopedEnv noBoxOff_{"VX_NO_MESSAGE_BOX", std::nullopt};
    ScopedEnv noTestPick_{"VX_TEST_PICK", std::nullopt};
    ScriptedDialogs dialogs_;
    fs::path good_, bad_, chosen_;
    std::string reason_;
};

// The path is first box, bad pick, warning box, good pick. The introduction appears once; after
// the warning the picker goes straight back to the file window, starting in the same folder.
TEST_F(Picker, OkThenAGoodPick) {
    dialogs_.boxAnswers = {true};
    dialogs_.picks = {bad_, good_};
    dialogs_.boxAnswers.push_back(true); // the warning box after the bad pick
    ASSERT_TRUE(pick()) << reason_;
    EXPECT_EQ(chosen_, good_);
    ASSERT_EQ(dialogs_.boxes.size(), 2u);
    EXPECT_EQ(dialogs_.boxes[0].text, kIntro);
    EXPECT_EQ(dialogs_.boxes[0].icon, veskar2::BoxIcon::information);
    EXPECT_EQ(dialogs_.boxes[0].buttons, veskar2::BoxButtons::okCancel);
    EXPECT_EQ(dialogs_.boxes[1].text, kNotUsable + kChooseAgain);
    EXPECT_EQ(dialogs_.boxes[1].icon, veskar2::BoxIcon::warning);
    EXPECT_EQ(dialogs_.pickFolders, (std::vector<fs::path>{t_.path(), t_.path()}));
}

TEST_F(Picker, EachCancel) {
    struct Case {
        const char* what;
        std::deque<bool> boxes;
        std::deque<fs::path> picks;
        std::size_t boxesShown;
    };
    // Cancelling at each of the three points gives the same reason. In the last case /none.iso
    // does not exist, so the pick is refused and the cancel comes from the warning box, the second
    // box shown.
    const std::vector<Case> cases = {
        {"first box", {false}, {}, 1},
        {"picker", {true}, {fs::path()}, 1},
        {"warning box", {true, false}, {fs::path("/none.iso")}, 2},
    };
    for (const Case& c : cases) {
        // A fresh object drops the previous case's records, which would otherwise add to the box
        // count.
        dialogs_ = ScriptedDialogs();
        dialogs_.boxAnswers = c.boxes;
        dialogs_.picks = c.picks;
        EXPECT_FALSE(pick()) << c.what;
        EXPECT_EQ(reason_, kCancelled) << c.what;
        EXPECT_EQ(dialogs_.boxes.size(), c.boxesShown) << c.what;
    }
}

TEST_F(Picker, ThreeRefusalsEndWithoutAFourthBox) {
    const fs::path missing = t_.path() / "gone.iso";
    // The three answers cover the introduction and the warnings after the first two refusals. The
    // third refusal returns at once, and another box would find no answer and fail the test.
    dialogs_.boxAnswers = {true, true, true};
    dialogs_.picks = {bad_, bad_, missing};
    EXPECT_FALSE(pick());
    // The reason is that of the last refused file, the missing one, without the request to choose
    // again.
    EXPECT_EQ(reason_, "That file is not usable: the file does not exist.");
    EXPECT_EQ(dialogs_.boxes.size(), 3u);
    EXPECT_TRUE(dialogs_.boxAnswers.empty());
    EXPECT_TRUE(dialogs_.picks.empty());
}

TEST_F(Picker, UnattendedWithoutBoxesOrWithoutADisplay) {
    const char* const unattended =
        "no disc image found, and no picker in an unattended run (--iso <file.iso> names it)";
    {
        // An empty value is enough to turn the boxes off: what counts is that the variable is set.
        ScopedEnv noBox("VX_NO_MESSAGE_BOX", "");
        EXPECT_FALSE(pick());
        EXPECT_EQ(reason_, unattended);
    }
    // The variable's scope has ended, so this time the refusal comes from canAsk() alone.
    dialogs_.attended = false;
    EXPECT_FALSE(pick());
    EXPECT_EQ(reason_, unattended);
    EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(Picker, TestPickNamesTheFile) {
    struct Case {
        std::string value;
        bool ok;
        std::string reason;
    };
    // The word cancel is special in exactly this spelling. With a capital it is taken as a file
    // path, and no such file exists. A refused file ends the call at once, with no second try.
    const std::vector<Case> cases = {
        {"cancel", false, kCancelled},
        {"Cancel", false, "That file is not usable: the file does not exist."},
        {good_.string(), true, ""},
        {bad_.string(), false, kNotUsable},
    };
    for (const Case& c : cases) {
        ScopedEnv pickEnv("VX_TEST_PICK", c.value);
        // Checked even in an unattended run, and never with a box.
        ScopedEnv noBox("VX_NO_MESSAGE_BOX", "1");
        EXPECT_EQ(pick(), c.ok) << c.value;
        EXPECT_EQ(reason_, c.reason) << c.value;
        if (c.ok) {
            EXPECT_EQ(chosen_, good_);
        }
    }
    EXPECT_TRUE(dialogs_.boxes.empty());
    EXPECT_TRUE(dialogs_.pickFolders.empty());
}

} // namespace
