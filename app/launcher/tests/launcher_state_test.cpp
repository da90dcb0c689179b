// The launcher's rows, actions and binding capture without a window: each is
// a function of the settings, the state, the pass's input and the clock.
// The program runs in a folder of its own, where veskar2.ini lands.

#include "file_contents.h"
#include "launcher_fakes.h"
#include "small_disk.h"
#include "temp_folder.h"

#include "platform/dialogs.h"
#include "platform/program_paths.h"
#include "platform/shell_helpers.h"
#include "veskar2/launcher.h"
#include "veskar2/launcher_screen.h"
#include "veskar2/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veskar2::LauncherState;
using veskar2::Settings;

// Reads the file anew at each call, so comparing with it checks what reached the disk and not what
// is in memory.
Settings savedSettings() {
    return Settings::loadFrom(veskar2::exeFolder() / "veskar2.ini");
}

// Clears the three things that outlive a test in this process or folder: the fakes' record, the
// asset watch and the settings file. A fixture that overrides SetUp must call this one first.
class Launcher : public testing::Test {
protected:
    void SetUp() override {
        vxtest::resetFakes();
        // The watch remembers from one call to the next which tools were running; without this, a
        // tool left running in one test could seem to finish in another.
        veskar2::resetAssetToolWatch();
        // Does nothing if the file is absent, and also removes an empty directory of that name,
        // which one test below creates on purpose.
        fs::remove(veskar2::exeFolder() / "veskar2.ini");
    }
};

// --- Rows -------------------------------------------------------------------------

struct RowCase {
    // Printed when the case fails, since all cases run inside one test.
    const char* what;
    int page;
    int row;
    // Runs on default settings, so it sets just the fields that its case depends on.
    std::function<void(Settings&)> prepare;
    std::vector<int> directions; // each applied in turn
    const char* value;           // the row's value text afterwards
    const char* help;            // the help line afterwards, or null
};

// Steps a row the way Left and Right do. The binding pages have no branch here, so a case for them
// would end up on the main page.
void applyOnPage(Settings& s, LauncherState& state, int page, int row, int direction) {
    switch (page) {
    case veskar2::kPageGraphics:
        veskar2::applyGraphicsRow(s, state, row, direction);
        break;
    case veskar2::kPageMouse:
        veskar2::applyMouseRow(s, state, row, direction);
        break;
    default:
        // The false means that Enter was not pressed, so rows that act on Enter alone stay idle in
        // these cases.
        veskar2::applyMainRow(s, state, row, direction, false);
        break;
    }
}

// The first start on a device that draws on the CPU took 1x: the
// resolution row says why until the player picks more.
TEST_F(Launcher, ResolutionRowTellsWhyACpuDeviceStartedAtOneTimes) {
    // Set before the settings are loaded, because the probe's answer decides the resolution that
    // the first start stores.
    veskar2::setFirstStartCpuDeviceProbe([](std::string& name) {
        name = "llvmpipe";
        return true;
    });
    // SetUp removed the settings file, so this load counts as a first start and takes 1x from the
    // probe.
    Settings s = savedSettings();
    ASSERT_EQ(s.internalResolution, 1);
    LauncherState state;
    state.page = veskar2::kPageGraphics;
    state.selected = 0;
    EXPECT_EQ(launcherHelpLine(s, state),
              "Set to 1x at the first start: the Vulkan device (llvmpipe) draws on the CPU and "
              "cannot draw more in time.");
    // The note depends on the multiplier still being 1, so moving to 2 must bring back the
    // ordinary help.
    s.internalResolution = 2;
    // Default settings are not at 1x, so their help for this row is the plain text to compare
    // with.
    EXPECT_EQ(launcherHelpLine(s, state), veskar2::graphicsRowHelp(Settings(), 0));
    // The probe belongs to the whole process and would otherwise answer for later tests too.
    veskar2::setFirstStartCpuDeviceProbe(nullptr);
}

TEST_F(Launcher, RowEdgeCases) {
    using namespace veskar2;
    // Each case prepares settings, applies its steps and compares the row's value text. The cases
    // cover the ends of the ranges: clamped rows must stop, cyclic rows must wrap, and stored
    // values outside the launcher's list must still show and step.
    const RowCase cases[] = {
        {"an aspect outside the list shows as it is",
         kPageMain,
         1,
         [](Settings& s) { s.aspect = "1.85"; },
         {},
         "1.85",
         nullptr},
        {"an aspect outside the list steps from the first entry",
         kPageMain,
         1,
         [](Settings& s) { s.aspect = "1.85"; },
         {+1},
         "4:3 (original)",
         nullptr},
        {"aspect wraps back to auto, which follows the resolution",
         kPageMain,
         1,
         [](Settings& s) {
             // The widest entry is the last in the list, so one step right returns to auto. The
             // windowed 1920 x 1080 below then makes auto come out as 16:9, whatever screen the
             // test runs on.
             s.aspect = "32:9";
             s.display = 2;
             s.resolutionWidth = 1920;
             s.resolutionHeight = 1080;
         },
         {+1},
         "Auto  (16:9)",
         nullptr},
        {"volume stops at 100",
         kPageMain,
         15,
         [](Settings& s) { s.volume = 95; },
         {+1, +1},
         "100%",
         nullptr},
        {"volume stops at 0",
         kPageMain,
         15,
         [](Settings& s) { s.volume = 5; },
         {-1},
         "0%",
         nullptr},
        {"text size between entries steps from the one below",
         kPageMain,
         27,
         [](Settings& s) { s.uiScale = 130; },
         {+1},
         "150%",
         nullptr},
        {"text size wraps from 100 to 200",
         kPageMain,
         27,
         [](Settings& s) { s.uiScale = 100; },
         {-1},
         "200%",
         nullptr},
        {"display mode wraps",
         kPageMain,
         3,
         [](Settings& s) { s.display = 0; },
         {-1},
         "Windowed",
         nullptr},
        {"a toggle flips on Left too",
         kPageMain,
         2,
         [](Settings& s) { s.wide2d = false; },
         {-1},
         "On",
         nullptr},
        {"battle HUD cycles on Right without Enter",
         kPageMain,
         22,
         [](Settings& s) { s.battleHud = "ai"; },
         {+1},
         "Sharp",
         nullptr},
        {"internal resolution stops at 8",
         kPageGraphics,
         0,
         [](Settings& s) { s.internalResolution = 8; },
         {+1},
         "8x  (5120 x 3584)",
         nullptr},
        {"internal resolution stops at 1",
         kPageGraphics,
         0,
         [](Settings& s) { s.internalResolution = 1; },
         {-1},
         "1x  (640 x 448)",
         nullptr},
        {"SMAA with Vulkan has no warning: every value opens Vulkan",
         kPageGraphics,
         2,
         [](Settings& s) {
             // Combined with the Vulkan renderer to show that the help text does not depend on the
             // renderer.
             s.antiAliasing = "smaa";
             s.renderer = "vulkan";
         },
         {},
         "SMAA",
         "Smooths jagged edges. SMAA is sharper, FXAA is cheaper."},
        {"the renderer row shows what opens, the stored value steps on",
         kPageGraphics,
         1,
         [](Settings& s) { s.renderer = "d3d11"; },
         {+1},
         "Vulkan",
         "The game draws with Vulkan. Linux has no Direct3D, so every choice here opens Vulkan."},
        {"SMAA with Direct3D 11 does not",
         kPageGraphics,
         2,
         [](Settings& s) {
             // The step from FXAA must reach SMAA with the same plain help, here with another
             // stored renderer.
             s.antiAliasing = "fxaa";
             s.renderer = "d3d11";
         },
         {+1},
         "SMAA",
         "Smooths jagged edges. SMAA is sharper, FXAA is cheaper."},
        {"anisotropy wraps to off",
         kPageGraphics,
         4,
         [](Settings& s) { s.anisotropicFiltering = 16; },
         {+1},
         "Off",
         nullptr},
        {"a wheel row at none goes left to R3",
         kPageMouse,
         8,
         [](Settings& s) { s.mouseBindings[5] = -1; },
         {-1},
         "R3",
         nullptr},
        {"a wheel row holding other stick counts as none",
         kPageMouse,
         9,
         [](Settings& s) { s.mouseBindings[6] = -2; },
         {+1},
         "D-pad up",
         nullptr},
        {"the middle button at none goes left to other stick",
         kPageMouse,
         5,
         [](Settings& s) { s.mouseBindings[2] = -1; },
         {-1},
         "Other stick",
         nullptr},
        {"a button at R3 wraps right to other stick",
         kPageMouse,
         3,
         [](Settings& s) { s.mouseBindings[0] = 15; },
         {+1},
         "Other stick",
         nullptr},
        {"sensitivity stops at 10",
         kPageMouse,
         2,
         [](Settings& s) { s.mouseSensitivity = 10; },
         {+1},
         "10",
         nullptr},
    };
    for (const RowCase& c : cases) {
        // New settings and a new state for each case, so no case can lean on an earlier one.
        Settings s;
        c.prepare(s);
        LauncherState state;
        state.page = c.page;
        state.selected = c.row;
        // Steps run one after another on the same settings: volume 95 with two steps right checks
        // that the second one stays at 100.
        for (const int direction : c.directions) {
            applyOnPage(s, state, c.page, c.row, direction);
        }
        EXPECT_EQ(launcherRowValue(s, state, c.row), c.value) << c.what;
        // Cases without a help text skip this check; their help is not their subject.
        if (c.help != nullptr) {
            EXPECT_EQ(launcherHelpLine(s, state), c.help) << c.what;
        }
        // A case without steps never saves, so there would be no file to compare with.
        if (!c.directions.empty()) {
            // Compares the complete settings, so a save that lost or changed another field would
            // fail too.
            EXPECT_EQ(savedSettings(), s) << c.what << ": saved at once";
        }
    }
}

// A change on a full disk: the file keeps the old value and the help line
// says the settings were not saved, and why.
TEST_F(Launcher, AChangeOnAFullDiskSaysItWasNotSaved) {
    using namespace veskar2;
    const fs::path program = exeFolder();
    // The report has to lie outside the program folder, since that is where the disk is full and a
    // write there would fail as well.
    vxtest::TempFolder outside;
    const fs::path report = outside.path() / "report.txt";
    // The first callback stores default settings while there is still room; the second makes its
    // change with the disk full. What it sees is written to the report and compared after the run.
    const int code = vxtest::runOnSmallDisk(
        program, {.bytes = 256 * 1024, .full = true, .readOnly = false},
        [&] { ASSERT_TRUE(Settings().saveTo(program / "veskar2.ini")); },
        [&] {
            Settings s = savedSettings();
            LauncherState state;
            state.page = kPageGraphics;
            state.selected = 0;
            // One step left from the default 6 makes 5 in memory, while the save behind it fails.
            applyGraphicsRow(s, state, 0, -1);
            // Three lines: the value in memory, the value in the file and the help line.
            vxtest::writeFile(report, std::to_string(s.internalResolution) + "\n" +
                                          std::to_string(savedSettings().internalResolution) +
                                          "\n" + launcherHelpLine(s, state) + "\n");
            return 0;
        });
    if (code == vxtest::kSmallDiskUnavailable) {
        // Needs a mount that some machines do not allow; there the test is skipped and does not
        // count as failed.
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    ASSERT_EQ(code, 0);
    // Memory keeps the player's 5 and the file still has the whole old 6, so the failed save did
    // not damage it.
    EXPECT_EQ(vxtest::readFile(report),
              "5\n6\nSettings NOT saved: veskar2.ini cannot be written (No space left on "
              "device)\n");
}

TEST_F(Launcher, BorderlessGreysTheResolutionRowAndMakesItInert) {
    using namespace veskar2;
    Settings s;
    s.display = 0;
    s.resolutionWidth = 1920;
    s.resolutionHeight = 1080;
    LauncherState state;
    // 1920 x 1080 is not among the two modes given, so the list becomes 1280 x 720, 1920 x 1080,
    // 2560 x 1440. The steps further down rely on this order.
    state.resolutions = launcherResolutionList({{1280, 720}, {2560, 1440}}, s);
    ASSERT_EQ(state.resolutions.size(), 3u) << "the setting joins the list";
    EXPECT_TRUE(mainRowGreyed(s, kRowResolution));
    // Covers Left without Enter and then Enter, since confirm is true for the second direction
    // alone.
    for (const int direction : {-1, +1}) {
        applyMainRow(s, state, kRowResolution, direction, direction > 0);
        EXPECT_EQ(s.resolutionWidth, 1920);
    }
    // SetUp deleted the file, so its absence proves that no save was made.
    EXPECT_FALSE(fs::exists(exeFolder() / "veskar2.ini")) << "nothing changed, nothing saved";
    EXPECT_EQ(mainRowHelp(s, kRowResolution, state),
              "Borderless always uses the desktop resolution.");

    // Windowed uses the stored size, so the same row must now be active.
    s.display = 2;
    EXPECT_FALSE(mainRowGreyed(s, kRowResolution));
    // The first step goes from the middle entry to the last, and the next one from the last to the
    // first.
    applyMainRow(s, state, kRowResolution, +1, false);
    EXPECT_EQ(mainRowValue(s, kRowResolution), "2560 x 1440  (16:9)");
    applyMainRow(s, state, kRowResolution, +1, false);
    EXPECT_EQ(mainRowValue(s, kRowResolution), "1280 x 720  (16:9)") << "wraps";
    EXPECT_EQ(resolutionText(2560, 1440), "2560 x 1440  (16:9)");
    // Only the width is cleared and the height stays at 720, which must be enough to mean the
    // desktop size.
    s.resolutionWidth = 0;
    int w = 0;
    int h = 0;
    // Asks the same function as the row does, so the expected text fits the machine that runs the
    // test.
    desktopResolution(w, h);
    EXPECT_EQ(mainRowValue(s, kRowResolution),
              "Desktop  (" + std::to_string(w) + " x " + std::to_string(h) + ")");
}

// --- Main-page actions -------------------------------------------------------------

TEST_F(Launcher, ResetTakesTwoEntersAndOnlyAnotherRowsActionDisarmsIt) {
    using namespace veskar2;
    // Touches one field of several kinds, including a binding of each input device, so that a
    // reset that missed a group would show up in the comparison below.
    Settings s;
    s.iso = "/games/Veskar II (USA).iso";
    s.volume = 40;
    s.keyBindings[0] = 75;
    s.padBindings[3] = 9;
    s.mouseBindings[1] = 12;
    s.uiScale = 175;
    s.eeLoopCycles = 8;
    LauncherState state;
    // The test owns the clock: message times are judged against state.now, so no real waiting is
    // needed.
    state.now = 100.0;

    // Enter, Down, Up, Enter: moving the selection does not disarm.
    state.selected = kRowResetSettings;
    // The first Enter does no more than arm the reset and change the help text.
    applyMainRow(s, state, kRowResetSettings, +1, true);
    EXPECT_TRUE(state.resetArmed);
    EXPECT_EQ(mainRowHelp(s, kRowResetSettings, state),
              "Press again to put every setting back to its default.");
    // Stands for the Down and Up keys, which move the selection without calling applyMainRow.
    state.selected = kRowResetSettings + 1;
    state.selected = kRowResetSettings;
    applyMainRow(s, state, kRowResetSettings, +1, true);
    EXPECT_FALSE(state.resetArmed);
    // The disc image is the one setting that must survive, so it is put back into otherwise
    // default settings.
    Settings expected;
    expected.iso = "/games/Veskar II (USA).iso";
    EXPECT_EQ(s, expected) << "every setting but the disc image, bindings included";
    EXPECT_EQ(savedSettings(), expected);
    EXPECT_EQ(launcherHelpLine(s, state), "Settings reset");
    // 2.5 seconds after the reset at 100.0, past the 2 seconds a message lasts, so the row's own
    // help is back and no longer in its armed wording.
    state.now = 102.5;
    EXPECT_EQ(launcherHelpLine(s, state), "Put every setting back to its default.")
        << "the message lasts 2 seconds";

    // Enter, Right on Volume, Enter: the second Enter only arms again.
    applyMainRow(s, state, kRowResetSettings, +1, true);
    // An action on another row must cancel the armed state, or a much later Enter on the reset row
    // would wipe the settings at once.
    applyMainRow(s, state, kRowVolume, -1, false);
    EXPECT_FALSE(state.resetArmed);
    applyMainRow(s, state, kRowResetSettings, +1, true);
    EXPECT_TRUE(state.resetArmed);
    // Shows the one step left on Volume. A reset by the last Enter would have put the default
    // back.
    EXPECT_EQ(s.volume, 90) << "not reset";
}

TEST_F(Launcher, PagesOpenOnTheirFirstRowAndStartAndQuitOnlyOnEnter) {
    using namespace veskar2;
    // page is the page expected afterwards. result is what applyMainRow returns: 1 starts the
    // game, -1 quits and 0 stays in the launcher.
    struct Case {
        int row;
        int direction;
        bool confirm;
        int page;
        int result;
    };
    // Page rows open on Enter and on Right but not on Left. Start Game and Quit need confirm, so
    // an arrow key cannot leave the launcher by accident.
    const Case cases[] = {
        {kRowGraphics, +1, true, kPageGraphics, 0},
        {kRowGraphics, +1, false, kPageGraphics, 0},
        {kRowGraphics, -1, false, kPageMain, 0},
        {kRowKeyboardBindings, +1, false, kPageKeyboard, 0},
        {kRowControllerBindings, +1, true, kPageController, 0},
        {kRowMouse, +1, true, kPageMouse, 0},
        {kRowStartGame, +1, true, kPageMain, 1},
        {kRowStartGame, +1, false, kPageMain, 0},
        {kRowQuit, +1, true, kPageMain, -1},
        {kRowQuit, -1, false, kPageMain, 0},
    };
    for (const Case& c : cases) {
        Settings s;
        LauncherState state;
        state.selected = c.row;
        EXPECT_EQ(applyMainRow(s, state, c.row, c.direction, c.confirm), c.result) << c.row;
        EXPECT_EQ(state.page, c.page) << c.row;
        // A newly opened page begins at row 0; where no page opened, the selection must stay on
        // the row that was used.
        EXPECT_EQ(state.selected, c.page == kPageMain ? c.row : 0) << c.row;
        // Opening a page, starting and quitting are not edits, so the settings must still be the
        // defaults.
        EXPECT_EQ(s, Settings{}) << c.row;
    }
}

// A dialog host that answers from the test.
class ScriptedDialogs : public veskar2::DialogHost {
public:
    // One record for each box shown, in order, so a test can check the wording as well as how many
    // boxes there were.
    struct Box {
        std::string text;
        veskar2::BoxIcon icon;
        veskar2::BoxButtons buttons;
    };
    // What the file picker returns. An empty path stands for a cancelled picker.
    fs::path picked;
    bool answerYes = false;
    std::vector<Box> boxes;

    bool canAsk() override { return true; }
    // answerYes counts for yes/no boxes alone; a plain message box returns false whatever it is
    // set to.
    bool showBox(std::string_view, std::string_view text, veskar2::BoxIcon icon,
                 veskar2::BoxButtons buttons) override {
        // Makes a string of its own from the view, because the caller's text may be gone by the
        // time the test reads it.
        boxes.push_back({std::string(text), icon, buttons});
        return buttons == veskar2::BoxButtons::yesNo && answerYes;
    }
    fs::path pickFile(std::string_view, const fs::path&,
                      const std::vector<veskar2::FileFilter>&) override {
        return picked;
    }
};

class ImportSave : public Launcher {
protected:
    void SetUp() override {
        Launcher::SetUp();
        ::unsetenv("VX_NO_MESSAGE_BOX");
        // Held outside the fixture, so TearDown sets it back to empty; otherwise later tests would
        // import into this folder.
        veskar2::setLauncherCardFolder("/run/disc/mc0");
        // The state keeps a pointer to the fixture's member, so both last for the whole test.
        state_.dialogs = &dialogs_;
        dialogs_.picked = "/saves/veskar.psu";
    }
    void TearDown() override { veskar2::setLauncherCardFolder({}); }

    // Presses Enter on the import row. The result must be 0 whatever the import's outcome, as an
    // import does not close the launcher.
    void importNow() {
        state_.selected = veskar2::kRowImportSave;
        EXPECT_EQ(veskar2::applyMainRow(settings_, state_, veskar2::kRowImportSave, +1, true), 0);
    }

    Settings settings_;
    LauncherState state_;
    ScriptedDialogs dialogs_;
    // The text matters: this failure makes the launcher ask about replacing, while the
    // file-not-found failure below does not.
    const std::string held_ = "the memory card already holds BASLUS-29713VESKAR";
};

// Compared word for word with the box that is shown, so a change of wording in the launcher needs
// the same change here.
constexpr const char* kReplaceQuestion =
    "Your memory card already holds this save. Replace it with the one from the file?\n\nThe "
    "memory card is backed up to the backups folder first.";

TEST_F(ImportSave, AnAlreadyHeldSaveAsksOnceAndNoShowsTheFirstError) {
    // A single answer, which would repeat if the launcher tried again. The count of one call below
    // therefore shows that No stops the import.
    vxtest::fakes().import.answers = {{false, "", held_}};
    dialogs_.answerYes = false;
    importNow();
    const auto& calls = vxtest::fakes().import.calls;
    // An assertion that ends the test, because the lines below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, "/saves/veskar.psu");
    EXPECT_EQ(calls[0].cardFolder, "/run/disc/mc0");
    // The first try must not replace anything: overwriting needs the player's Yes.
    EXPECT_FALSE(calls[0].options.overwrite);
    EXPECT_EQ(calls[0].options.backupFolder, veskar2::exeFolder() / "backups");
    // The question and then the result. Answering No still tells the player why nothing was
    // imported.
    ASSERT_EQ(dialogs_.boxes.size(), 2u);
    EXPECT_EQ(dialogs_.boxes[0].text, kReplaceQuestion);
    EXPECT_EQ(dialogs_.boxes[0].buttons, veskar2::BoxButtons::yesNo);
    EXPECT_EQ(dialogs_.boxes[1].text, "The save was not imported: " + held_);
    EXPECT_EQ(dialogs_.boxes[1].icon, veskar2::BoxIcon::error);
    EXPECT_EQ(settings_, Settings{}) << "nothing else of the launcher changes";
}

TEST_F(ImportSave, YesImportsAgainWithReplaceOnAndTheBackupsFolder) {
    // The first try is refused and the second succeeds, so the outcome depends on the launcher
    // calling twice.
    vxtest::fakes().import.answers = {{false, "", held_},
                                      {true, "Imported BASLUS-29713VESKAR (2 files, 9 bytes)", ""}};
    dialogs_.answerYes = true;
    importNow();
    const auto& calls = vxtest::fakes().import.calls;
    ASSERT_EQ(calls.size(), 2u);
    // The second call differs by the replace option. The backups folder must be passed here above
    // all, as this is the call that may overwrite a save.
    EXPECT_TRUE(calls[1].options.overwrite);
    EXPECT_EQ(calls[1].options.backupFolder, veskar2::exeFolder() / "backups");
    // One question and one result; a second question after the retry would make three.
    ASSERT_EQ(dialogs_.boxes.size(), 2u) << "asked once";
    EXPECT_EQ(dialogs_.boxes[1].text, "Imported BASLUS-29713VESKAR (2 files, 9 bytes)");
    EXPECT_EQ(dialogs_.boxes[1].icon, veskar2::BoxIcon::information);
}

TEST_F(ImportSave, OtherFailuresAskNothingAndACancelledPickerImportsNothing) {
    vxtest::fakes().import.answers = {{false, "", "the file was not found: /saves/veskar.psu"}};
    importNow();
    // A single box, the error itself: replacing would not help against a missing file, so no
    // question is asked.
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].text,
              "The save was not imported: the file was not found: /saves/veskar.psu");

    // Emptied so that the next check sees the boxes of the second attempt alone.
    dialogs_.boxes.clear();
    // An empty path is what a cancelled picker gives back.
    dialogs_.picked.clear();
    importNow();
    // Still the one call from before the cancel, so the cancelled attempt never reached the
    // import.
    EXPECT_EQ(vxtest::fakes().import.calls.size(), 1u);
    EXPECT_TRUE(dialogs_.boxes.empty());

    // Without a folder from main the card is the program's own game/disc/mc0.
    veskar2::setLauncherCardFolder({});
    dialogs_.picked = "/saves/card.ps2";
    importNow();
    ASSERT_EQ(vxtest::fakes().import.calls.size(), 2u);
    // The fallback is built from the program's folder, so the expected path follows wherever the
    // test program lies.
    EXPECT_EQ(vxtest::fakes().import.calls[1].cardFolder,
              veskar2::exeFolder() / "game" / "disc" / "mc0");
}

// --- Asset tools ------------------------------------------------------------------

TEST_F(Launcher, ToolRowsStartStopToggleAndReport) {
    using namespace veskar2;
    // A reference into the fakes' record: assignments to it below change at once what the launcher
    // is told.
    auto& hd = vxtest::fakes().hd;
    Settings s;
    LauncherState state;

    EXPECT_EQ(mainRowValue(s, kRowHdTextures), "Not made");
    // Right on a row whose textures are not made must not start work that takes minutes.
    applyMainRow(s, state, kRowHdTextures, +1, false);
    EXPECT_EQ(hd.starts, 0) << "only Enter starts it";
    applyMainRow(s, state, kRowHdTextures, +1, true);
    EXPECT_EQ(hd.starts, 1);

    // The fake's start only counts, so the test itself sets the step running.
    hd.running = true;
    // 42.7 percent, chosen to show that the decimals are cut: rounding would give 43.
    hd.progress = 0.427f;
    hd.status = "Upscaling 120 of 281";
    EXPECT_EQ(mainRowValue(s, kRowHdTextures), "Making 42%");
    EXPECT_EQ(mainRowHelp(s, kRowHdTextures, state),
              "Upscaling 120 of 281. Enter stops (made textures are kept).");
    // The same Enter that starts the step stops it while it runs; the fake then clears running.
    applyMainRow(s, state, kRowHdTextures, +1, true);
    EXPECT_EQ(hd.stops, 1);

    hd.running = false;
    // With the step ended and failed, its status stands alone, without the text about stopping.
    hd.failed = true;
    hd.status = "Could not start the HD texture step.";
    EXPECT_EQ(mainRowHelp(s, kRowHdTextures, state), "Could not start the HD texture step.");

    hd.failed = false;
    hd.done = true;
    // Once made, the row shows the stored switch, which is off by default.
    EXPECT_EQ(mainRowValue(s, kRowHdTextures), "Off");
    // Left without Enter, the opposite of how the step was started: a made row behaves like an
    // ordinary On/Off row.
    applyMainRow(s, state, kRowHdTextures, -1, false);
    EXPECT_TRUE(s.hdTextures) << "made: any direction toggles";
    EXPECT_TRUE(savedSettings().hdTextures);

    // Battle HUD at rest on ai without the upscaler: Enter gets it, where
    // the build names its address; a build that names none says so.
    auto& upscaler = vxtest::fakes().upscaler;
    s.battleHud = "ai";
    EXPECT_EQ(mainRowHelp(s, kRowBattleHud, state),
              "Redrawn names and numbers. Enter downloads the AI upscaler to sharpen the frames "
              "too.");
    // The same row in a build without a download must not promise one.
    upscaler.downloadable = false;
    EXPECT_EQ(mainRowHelp(s, kRowBattleHud, state),
              "Redrawn names and numbers. This build cannot download the AI upscaler.");
    upscaler.downloadable = true;
    // Enter on ai without the upscaler gets it and changes nothing.
    applyMainRow(s, state, kRowBattleHud, +1, true);
    EXPECT_EQ(upscaler.starts, 1);
    // The style must not move on: Enter on this row means download for as long as the upscaler is
    // not there.
    EXPECT_EQ(s.battleHud, "ai");
    upscaler.running = true;
    EXPECT_EQ(mainRowValue(s, kRowBattleHud), "Downloading");
    // The status is still empty here, so the fixed text fills in for it.
    EXPECT_EQ(mainRowHelp(s, kRowBattleHud, state), "Getting the AI upscaler.");
    upscaler.status = "Downloading Real-ESRGAN (8 of 41 MB)";
    EXPECT_EQ(mainRowHelp(s, kRowBattleHud, state), "Downloading Real-ESRGAN (8 of 41 MB).")
        << "the size is the download's own";
    upscaler.status.clear();
    upscaler.running = false;
    upscaler.installed = true;
    // With the upscaler installed, Enter has nothing left to fetch and steps the style, from the
    // last entry around to sharp.
    applyMainRow(s, state, kRowBattleHud, +1, true);
    EXPECT_EQ(s.battleHud, "sharp") << "installed: Enter cycles";
}

TEST_F(Launcher, AToolThatFinishesWellTurnsItsRowOn) {
    using namespace veskar2;
    auto& hd = vxtest::fakes().hd;
    auto& movie = vxtest::fakes().movie;
    Settings s;
    LauncherState state;
    hd.running = true;
    movie.running = true;
    // The first look notes that both tools are running. A tool counts as finished only when a
    // later look finds it stopped.
    watchAssetTools(s, state);
    hd.running = false;
    hd.done = true;
    movie.running = false;
    movie.failed = true; // ended with an error: its setting stays
    // Done and failed together: earlier movies may exist, but a run that ended in an error must
    // not turn the setting on.
    movie.done = true;
    watchAssetTools(s, state);
    EXPECT_TRUE(s.hdTextures);
    EXPECT_FALSE(s.aiMovies);
    EXPECT_TRUE(savedSettings().hdTextures);

    // Done without having run while the launcher watched: nothing turns on.
    Settings other;
    // Both tools had already stopped at the previous look, so their end must not be reported a
    // second time to these new settings.
    watchAssetTools(other, state);
    EXPECT_FALSE(other.hdTextures);
}

// A settings file that cannot be replaced: every edit's failure stays on the
// note line, over the passing messages, until a save works again.
TEST_F(Launcher, ASaveThatFailsStaysOnTheNoteLineUntilOneWorks) {
    using namespace veskar2;
    const fs::path ini = exeFolder() / "veskar2.ini";
    // A directory at the file's path makes replacing it fail even where the user may write
    // anywhere, so the test does not depend on permissions.
    fs::create_directory(ini);
    Settings s;
    LauncherState state;
    state.now = 10.0;
    applyMainRow(s, state, kRowVolume, -1, false);
    const std::string failure =
        "Settings NOT saved: veskar2.ini cannot be replaced (Is a directory)";
    EXPECT_EQ(launcherHelpLine(s, state), failure);
    // 90 seconds on: a passing message would be long gone, but the failure has to stay.
    state.now = 100.0;
    state.openPage(kPageKeyboard, kKeyboardBindingRows);
    // Restoring defaults also has a message of its own. The save behind it fails again, and the
    // failure must be shown instead of that message.
    confirmBindingRow(s, state, kKeyboardBindingRows);
    EXPECT_EQ(launcherHelpLine(s, state), failure);
    state.openPage(kPageMouse, 2);
    applyMouseRow(s, state, 2, +1);
    EXPECT_EQ(launcherHelpLine(s, state), failure);
    // The temporary file written before the replacement must not be left behind after a failure.
    EXPECT_FALSE(fs::exists(exeFolder() / "veskar2.ini.tmp"));

    // With the directory gone, the next edit can save, and that success clears the failure.
    fs::remove(ini);
    // Far enough past the restore at 100 that its message has run out as well, leaving the row's
    // own help.
    state.now = 200.0;
    applyMouseRow(s, state, 2, +1);
    EXPECT_EQ(launcherHelpLine(s, state), mouseRowHelp(2));
    EXPECT_EQ(savedSettings().mouseSensitivity, s.mouseSensitivity);
}

// Without a desktop to show them, the folder rows say where the folder is.
TEST_F(Launcher, FolderRowsNameTheFolderWhenItCannotBeShown) {
    using namespace veskar2;
    const char* path = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may not stay valid once the variable is
    // changed.
    const std::string saved = path != nullptr ? path : "";
    // An empty folder as the whole search path means that no program for opening folders can be
    // found.
    const fs::path empty = exeFolder() / "no-programs";
    fs::create_directory(empty);
    ::setenv("PATH", empty.c_str(), 1);
    Settings s;
    LauncherState state;
    state.now = 5.0;
    // Pairs each row with the folder name its message must contain; both folders lie beside the
    // program.
    for (const auto& [row, folder] :
         {std::pair{kRowOpenLogs, "logs"}, std::pair{kRowOpenScreenshots, "Screenshots"}}) {
        state.selected = row;
        applyMainRow(s, state, row, +1, true);
        EXPECT_EQ(launcherHelpLine(s, state),
                  "The folder cannot be opened here: it is " + (exeFolder() / folder).string());
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// --- Binding pages ----------------------------------------------------------------

TEST_F(Launcher, RestoreDefaultsLeavesTheOtherPageAndTheMouseAsTheyWere) {
    using namespace veskar2;
    const Settings defaults;
    for (const int page : {kPageKeyboard, kPageController}) {
        Settings s;
        // One changed entry in each of the three binding sets, so a restore that reached too far
        // would show.
        s.keyBindings[2] = 75;
        s.padBindings[2] = 9;
        s.mouseBindings[2] = 11;
        LauncherState state;
        state.page = page;
        state.now = 50.0;
        // The row just after the last button is Restore Defaults, and n + 1 is Back.
        const int n = page == kPageKeyboard ? kKeyboardBindingRows : kControllerBindingRows;
        EXPECT_EQ(bindingRowLabel(page, n), "Restore Defaults");
        // False means that the page stays open; Back below returns true.
        EXPECT_FALSE(confirmBindingRow(s, state, n));
        // Just the open page's set goes back to its default: on the keyboard page the key is
        // restored and button 9 stays, and the other way round.
        EXPECT_EQ(s.keyBindings[2], page == kPageKeyboard ? defaults.keyBindings[2] : 75) << page;
        EXPECT_EQ(s.padBindings[2], page == kPageController ? defaults.padBindings[2] : 9) << page;
        EXPECT_EQ(s.mouseBindings[2], 11) << page;
        // The file must hold the mix of restored and kept bindings, not plain defaults.
        EXPECT_EQ(savedSettings(), s) << page;
        EXPECT_EQ(launcherHelpLine(s, state), "Default bindings restored");

        // Back returns to the page's own row of the main page.
        EXPECT_TRUE(confirmBindingRow(s, state, n + 1));
        EXPECT_EQ(state.page, kPageMain);
        EXPECT_EQ(state.selected,
                  page == kPageKeyboard ? kRowKeyboardBindings : kRowControllerBindings);
    }
}

struct CaptureCase {
    const char* what;
    int page;
    // The input of one pass; the capture was begun in an earlier call.
    veskar2::CaptureInput input;
    double seconds; // since the capture began
    int binding;    // afterwards; -99: as it was
    // Whether the capture is over after that pass. A pass can end it without binding anything, as
    // Escape and the time limit do.
    bool ends;
};

TEST_F(Launcher, CapturePasses) {
    using namespace veskar2;
    // Cannot be 0, because 0 is the result of clearing a binding.
    constexpr int kAsItWas = -99;
    // Sets one bit for each button number, so {11, 3} gives 2048 + 8 = 2056. The order in the list
    // is lost, and the lowest bit is the one that must win.
    const auto pad = [](std::initializer_list<int> buttons) {
        CaptureInput in;
        in.padPresent = true;
        for (const int b : buttons) {
            in.padPressed |= 1u << b;
        }
        return in;
    };
    const auto key = [](int code) {
        CaptureInput in;
        in.key = code;
        return in;
    };
    // The flag and the key code are both set. The flag must be looked at first, or Escape itself
    // would be bound as key 256; Backspace below is the same with 259.
    CaptureInput escape;
    escape.escape = true;
    escape.key = 256;
    CaptureInput clear;
    clear.clear = true;
    clear.key = 259;
    // Button 8 is marked as pressed but no controller is there, so the press must be ignored.
    CaptureInput absentPad = pad({8});
    absentPad.padPresent = false;
    // The limit includes its end: at 8.0 seconds a key is still taken and at 8.01 it is not,
    // though the capture ends. On the controller page, button 14 is skipped both alone and
    // together with 15.
    const CaptureCase cases[] = {
        {"K binds 75", kPageKeyboard, key(75), 1.0, 75, true},
        {"Enter too, once the capture runs", kPageKeyboard, key(257), 1.0, 257, true},
        {"Backspace clears", kPageKeyboard, clear, 1.0, 0, true},
        {"Backspace clears a button", kPageController, clear, 1.0, 0, true},
        {"Escape keeps the old key", kPageKeyboard, escape, 1.0, kAsItWas, true},
        {"Escape keeps the old button", kPageController, escape, 1.0, kAsItWas, true},
        {"past 8 seconds the key is not taken", kPageKeyboard, key(75), 8.01, kAsItWas, true},
        {"at 8 seconds it still is", kPageKeyboard, key(75), 8.0, 75, true},
        {"nothing pressed: the capture goes on", kPageKeyboard, CaptureInput{}, 3.0, kAsItWas,
         false},
        {"X / Square binds 8", kPageController, pad({8}), 1.0, 8, true},
        {"the lowest button wins", kPageController, pad({11, 3}), 1.0, 3, true},
        {"Guide never binds", kPageController, pad({14}), 1.0, kAsItWas, false},
        {"Guide is passed over for the next", kPageController, pad({14, 15}), 1.0, 15, true},
        {"no controller, no button", kPageController, absentPad, 1.0, kAsItWas, false},
        {"a key does nothing on the controller page", kPageController, key(75), 1.0, kAsItWas,
         false},
    };
    for (const CaptureCase& c : cases) {
        Settings s;
        // Start values that no binding case produces, so an unchanged binding cannot be mistaken
        // for a new one.
        s.keyBindings[4] = 88;
        s.padBindings[4] = 7;
        const int before = c.page == kPageKeyboard ? 88 : 7;
        LauncherState state;
        state.page = c.page;
        state.now = 20.0;
        state.selected = 4;
        // Enter on a button row starts the capture and stays on the page. Both checks end the
        // test, since the pass below makes no sense without a capture.
        ASSERT_FALSE(confirmBindingRow(s, state, 4));
        ASSERT_EQ(state.captured, 4);
        EXPECT_EQ(bindingRowValue(s, state, 4),
                  c.page == kPageKeyboard ? "press a key..." : "press a button...");
        EXPECT_EQ(launcherHelpLine(s, state), "Esc cancels, Backspace clears this binding.");
        // The capture began at 20, so the 8.01 case runs at 28.01.
        state.now = 20.0 + c.seconds;
        captureStep(s, state, c.input);
        const int now = c.page == kPageKeyboard ? s.keyBindings[4] : s.padBindings[4];
        EXPECT_EQ(now, c.binding == kAsItWas ? before : c.binding) << c.what;
        // A negative captured row means that no capture is running.
        EXPECT_EQ(state.captured < 0, c.ends) << c.what;
        // A case that keeps the old binding has nothing new to store, so the file is not looked at
        // there.
        if (c.binding != kAsItWas) {
            EXPECT_EQ(savedSettings(), s) << c.what;
        }
    }

    // Backspace shows "-" on the controller page.
    Settings s;
    LauncherState state;
    state.page = kPageController;
    confirmBindingRow(s, state, 0);
    // No time has passed since the capture began, so the limit plays no part here.
    captureStep(s, state, clear);
    EXPECT_EQ(bindingRowValue(s, state, 0), "-");
    state.page = kPageKeyboard;
    // Clearing controller button 0 must not touch the key in the same row of the keyboard page.
    EXPECT_EQ(bindingRowValue(s, state, 0), keyName(s.keyBindings[0]));
}

} // namespace

namespace veskar2 {
namespace {

// Left alone, the background turns at a fortieth of its speed, so an idle
// launcher draws a frame every few seconds (about 3.4 s at 1280 x 800)
// instead of one a ring pixel (12 a second); any input or change on the
// page brings the full speed back (the caller restarts the idle time).
TEST(LauncherBackground, TurnsSlowlyOnceLeftAlone) {
    EXPECT_EQ(launcherBackgroundSpeed(0.0), 1.0);
    EXPECT_EQ(launcherBackgroundSpeed(4.9), 1.0);
    // The slow speed begins at exactly 5 seconds, while 4.9 is still full speed.
    EXPECT_EQ(launcherBackgroundSpeed(5.0), 1.0 / 40.0);
    EXPECT_EQ(launcherBackgroundSpeed(3600.0), 1.0 / 40.0);
    const double step = launcherBackgroundStepSeconds(1280.0f, 800.0f);
    // Dividing by a fortieth multiplies the step by 40, so the step at full speed must be longer
    // than 0.075 seconds for this to hold.
    EXPECT_GT(step / launcherBackgroundSpeed(60.0), 3.0) << "seconds between idle frames";
}

} // namespace
} // namespace veskar2

// Every row's help on every page lies inside the window, between the panel
// and the key line, at each of the launcher's text sizes, measured with the
// launcher's own italic font: wrapped or made smaller where one line at the
// help's size would be wider than the window, never cut.
TEST_F(Launcher, EveryHelpLiesInsideTheWindowAtEveryTextSize) {
    using namespace veskar2;
    const LauncherFonts fonts = loadLauncherFonts();
    // The widths below are measured with this font, so there is no use in going on without it.
    ASSERT_TRUE(fonts.italic.valid());
    Settings shipped;
    // Chosen for help texts that the default settings do not show, such as the resolution row's
    // text for a window and the battle HUD's for sharp.
    Settings other;
    other.display = 2;
    other.antiAliasing = "smaa";
    other.renderer = "vulkan";
    other.battleHud = "sharp";
    // The design size, a small window and a larger one of another shape.
    const struct { float width, height; } windows[] = {{1280, 800}, {800, 560}, {1920, 1080}};
    for (const auto& window : windows) {
        // The tighter side sets the scale: 800 x 560 gives min(0.625, 0.7) = 0.625, and 1920 x
        // 1080 gives min(1.5, 1.35) = 1.35.
        const float s = std::min(window.width / 1280.0f, window.height / 800.0f);
        const float keyLine = launcherKeyLineTop(window.width, window.height);
        for (const Settings* settings : {&shipped, &other}) {
            for (const int page :
                 {kPageMain, kPageGraphics, kPageMouse, kPageKeyboard, kPageController}) {
                const int rows = launcherPageRows(page);
                for (const int percent : {100, 125, 150, 175, 200}) {
                    // The panel's lower edge depends on the text size and on how many rows the
                    // page has, so the space left for the help differs from page to page.
                    const float bottom = launcherPanelBottom(
                        window.width, window.height, static_cast<float>(percent) / 100.0f, rows);
                    LauncherState state;
                    state.openPage(page, 0);
                    for (int row = 0; row < rows; ++row) {
                        state.selected = row;
                        // The new state has no message and no failed save, so this is the row's
                        // own help.
                        const std::string text = launcherHelpLine(*settings, state);
                        const LauncherHelpLines help = layoutLauncherHelp(
                            fonts.italic, text, window.width, window.height, bottom);
                        // Names the window, page, row, text size and text, because a failure deep
                        // in these loops would otherwise not say which combination broke.
                        SCOPED_TRACE(std::to_string(static_cast<int>(window.width)) + "x" +
                                     std::to_string(static_cast<int>(window.height)) + " page " +
                                     std::to_string(page) + " row " + std::to_string(row) + " at " +
                                     std::to_string(percent) + " %: " + text);
                        std::string shown;
                        for (const std::string& line : help.lines) {
                            // Joins the lines with single spaces. This equals the original text as
                            // long as lines are broken at spaces and no word is lost, repeated or
                            // split.
                            shown += (shown.empty() ? "" : " ") + line;
                            const float w = fonts.italic.measure(line, help.size, help.spacing);
                            // A line is centred, so half its width goes to each side of the
                            // middle; these two checks keep both ends inside the window.
                            EXPECT_GE(window.width / 2.0f - w / 2.0f, 0.0f) << line;
                            EXPECT_LE(window.width / 2.0f + w / 2.0f, window.width) << line;
                        }
                        EXPECT_EQ(shown, text) << "every word shown, in order";
                        // The top of the last line: with three lines it lies two line heights
                        // below the first.
                        const float last =
                            help.top + static_cast<float>(help.lines.size() - 1) * help.lineHeight;
                        EXPECT_GE(help.top, bottom);
                        // Adds the text's own height, so the bottom of the last line is what must
                        // stay above the key line.
                        EXPECT_LE(last + help.size, keyLine) << "above the key line";
                        // Text may shrink to fit, but not below 60 percent of 21 units at this
                        // scale: 12.6 at 1280 x 800 and about 7.9 at 800 x 560.
                        EXPECT_GE(help.size, 0.6f * 21.0f * s) << "still readable";
                    }
                }
            }
        }
    }
}
