/*
 * Applies what the player does on the launcher's rows to the settings and to the launcher state.
 * applyMainRow takes a main page row and either acts on it directly (opening a page, running a
 * tool step, importing a save) or passes it to editMainRow and saves if that reports an edit. On
 * the binding pages, confirmBindingRow starts a capture by setting state.captured, and captureStep
 * then waits for an input to store. watchAssetTools compares the tool steps with the previous call
 * and turns on the matching setting when one finishes. Settings are written through
 * saveLauncherSettings, which keeps the failure text in the state.
 */
#include "veskar2/launcher.h"

#include "cycle.h"

#include "platform/dialogs.h"
#include "platform/program_paths.h"
#include "platform/shell_helpers.h"
#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/dialogs.h"
#include "veskar2/save_import.h"
#include "veskar2/settings.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace veskar2 {

namespace {

constexpr double kMessageSeconds = 2.0;
// Measured against state.now from captureStart; a capture that gets no input for longer than this
// ends with the binding unchanged.
constexpr double kCaptureSeconds = 8.0;
// Long enough to read a path.
constexpr double kFolderMessageSeconds = 6.0;

// Whether each tool step ran in the previous launcher frame.
bool g_hdStepWasRunning = false;
bool g_movieStepWasRunning = false;

// A null state.dialogs means the system dialogs, so a caller can supply its own host without the
// code here changing.
DialogHost& dialogsOf(const LauncherState& state) {
    return state.dialogs != nullptr ? *state.dialogs : systemDialogs();
}

std::filesystem::path memoryCardFolder() {
    const std::filesystem::path& set = launcherCardFolder();
    return set.empty() ? exeFolder() / "game" / "disc" / "mc0" : set;
}

// Starts from the largest listed scale not above the current one, so an unlisted value still steps
// sensibly: 130 counts as 125 and goes up to 150. A value below 100 counts as 100.
void stepUiScale(Settings& s, int direction) {
    static constexpr std::array<int, 5> kScales = {100, 125, 150, 175, 200};
    int at = 0;
    for (int i = 0; i < 5; ++i) {
        if (kScales[static_cast<std::size_t>(i)] <= s.uiScale) {
            at = i;
        }
    }
    // Adding 5 keeps the index from going negative when stepping down: from 100, (0 + 5 - 1) % 5
    // is 4, which wraps to 200.
    s.uiScale = kScales[static_cast<std::size_t>((at + 5 + direction) % 5)];
}

// A size that is not in the list counts as the first entry, so stepping forward from it lands on
// the second. An empty list leaves the size alone and also avoids a modulo by zero below.
void stepResolution(Settings& s, const LauncherState& state, int direction) {
    const std::vector<DisplayMode>& list = state.resolutions;
    if (list.empty()) {
        return;
    }
    const DisplayMode current{s.resolutionWidth, s.resolutionHeight};
    const auto found = std::find(list.begin(), list.end(), current);
    const int at = found == list.end() ? 0 : static_cast<int>(found - list.begin());
    const int n = static_cast<int>(list.size());
    const DisplayMode& next = list[static_cast<std::size_t>((at + n + direction) % n)];
    s.resolutionWidth = next.width;
    s.resolutionHeight = next.height;
}

// The rows of the main page that only edit their setting; false for the others.
bool editMainRow(Settings& s, const LauncherState& state, int row, int direction) {
    static constexpr std::array<std::string_view, 6> kAspects = {"auto", "4:3",  "16:10",
                                                                 "16:9", "21:9", "32:9"};
    static constexpr std::array<std::string_view, 4> kIcons = {"auto", "playstation", "xbox",
                                                               "original"};
    static constexpr std::array<std::string_view, 3> kHuds = {"ai", "sharp", "original"};
    switch (row) {
    case 1:
        s.aspect = std::string(detail::stepCycle(kAspects, std::string_view(s.aspect), direction));
        break;
    case 2:
        s.wide2d = !s.wide2d;
        break;
    case 3:
        // Wraps within 0 to 2; stepping down from 0 gives (0 - 1 + 3) % 3 = 2.
        s.display = (s.display + direction + 3) % 3;
        break;
    case kRowResolution:
        // Returning false for a greyed row also keeps the caller from saving.
        if (mainRowGreyed(s, row)) {
            return false;
        }
        stepResolution(s, state, direction);
        break;
    case 6:
        // Toggles like this one ignore direction, and an unexpected string falls to the second
        // choice, here "zoom".
        s.movies = s.movies == "zoom" ? "4:3" : "zoom";
        break;
    case 9:
        s.voice = s.voice == "japanese" ? "english" : "japanese";
        break;
    case 10:
        s.fpsCounter = !s.fpsCounter;
        break;
    case 11:
        s.smooth60 = !s.smooth60;
        break;
    case 12:
        s.vsync = !s.vsync;
        break;
    case 13:
        s.presentNewOnly = !s.presentNewOnly;
        break;
    case 14:
        s.diagnostics = !s.diagnostics;
        break;
    case kRowVolume:
        // Volume stops at its ends instead of wrapping: 95 goes up to 100 and stays there.
        s.volume = std::clamp(s.volume + 10 * direction, 0, 100);
        break;
    case 16:
        s.soundEngine = s.soundEngine == "orvex" ? "standard" : "orvex";
        break;
    case 20:
        s.buttonIcons =
            std::string(detail::stepCycle(kIcons, std::string_view(s.buttonIcons), direction));
        break;
    case 21:
        s.menuFont = s.menuFont == "original" ? "sharp" : "original";
        break;
    case kRowBattleHud:
        s.battleHud =
            std::string(detail::stepCycle(kHuds, std::string_view(s.battleHud), direction));
        break;
    case 23:
        s.rumble = !s.rumble;
        break;
    case 24:
        s.cardBackup = !s.cardBackup;
        break;
    case 26:
        s.launcher = !s.launcher;
        break;
    case kRowUiScale:
        stepUiScale(s, direction);
        break;
    default:
        return false;
    }
    return true;
}

// Tries first without overwriting, so an existing save is replaced only after the player agrees.
// Cancelling the file dialog ends it with no message.
void importSaveFile(LauncherState& state) {
    DialogHost& host = dialogsOf(state);
    std::filesystem::path file;
    if (!browseForSaveFile(host, file)) {
        return;
    }
    ImportOptions options;
    options.overwrite = false;
    options.backupFolder = exeFolder() / "backups";
    const std::filesystem::path card = memoryCardFolder();
    std::string message;
    std::string error;
    const bool imported = importSave(file, card, options, message, error);
    // The clash is recognised by how the error text begins, so this prefix must stay in step with
    // the wording importSave uses.
    if (!imported && error.rfind("the memory card already holds ", 0) == 0) {
        if (askYesNo(host, "Your memory card already holds this save. Replace it with the one "
                           "from the file?\n\nThe memory card is backed up to the backups folder "
                           "first.")) {
            options.overwrite = true;
            // Drops the first refusal, so that the check below reports on the second try.
            error.clear();
            importSave(file, card, options, message, error);
        }
    }
    // The outcome is read from the error text. Declining the replacement leaves the first error in
    // place, so the player is told that nothing was imported.
    if (!error.empty()) {
        showMessage(host, "The save was not imported: " + error, true);
    } else {
        showMessage(host, message, false);
    }
}

// Needs two confirms: the first only arms the reset, the second carries it out. applyMainRow
// disarms it when another row is used in between.
void resetSettings(Settings& s, LauncherState& state) {
    if (!state.resetArmed) {
        state.resetArmed = true;
        return;
    }
    // The iso value is carried over the reset; the other settings return to their defaults.
    const std::string iso = s.iso;
    s = Settings{};
    s.iso = iso;
    state.resetArmed = false;
    state.message = "Settings reset";
    state.messageUntil = state.now + kMessageSeconds;
    saveLauncherSettings(s, state);
}

// The desktop shows the folder; where it cannot, the note line says where
// the folder is.
void showFolder(LauncherState& state, const std::filesystem::path& folder) {
    if (openFolder(folder)) {
        return;
    }
    state.message = "The folder cannot be opened here: it is " + folder.string();
    state.messageUntil = state.now + kFolderMessageSeconds;
}

// Rows 7 and 8: stop a running step, toggle what is made, or make it.
void toolRow(bool running, bool done, bool& setting, void (*start)(), void (*stop)(),
             const Settings& s, LauncherState& state, bool confirm) {
    if (running) {
        if (confirm) {
            stop();
        }
    } else if (done) {
        // setting refers to a field of s, so it must be flipped before s is saved.
        setting = !setting;
        saveLauncherSettings(s, state);
    } else if (confirm) {
        // Starting leaves the setting as it is; watchAssetTools turns it on once the step has
        // finished.
        start();
    }
}

} // namespace

// A failure stays in saveFailure until a later save succeeds.
void saveLauncherSettings(const Settings& settings, LauncherState& state) {
    std::string reason;
    if (settings.save(reason)) {
        state.saveFailure.clear();
    } else {
        state.saveFailure = "Settings NOT saved: " + reason;
    }
}

// Returns 1 to start the game, -1 to quit and 0 to stay in the launcher.
int applyMainRow(Settings& s, LauncherState& state, int row, int direction, bool confirm) {
    if (row != kRowResetSettings) {
        state.resetArmed = false;
    }
    switch (row) {
    case kRowStartGame:
        return confirm ? 1 : 0;
    case kRowQuit:
        return confirm ? -1 : 0;
    case kRowGraphics:
    case kRowKeyboardBindings:
    case kRowControllerBindings:
    case kRowMouse:
        // Stepping right opens the page just as confirm does; stepping left does nothing.
        if (confirm || direction > 0) {
            const int page = row == kRowGraphics             ? kPageGraphics
                             : row == kRowKeyboardBindings   ? kPageKeyboard
                             : row == kRowControllerBindings ? kPageController
                                                             : kPageMouse;
            state.openPage(page, 0);
        }
        return 0;
    case kRowSharperMovies:
        toolRow(movieStepRunning(), aiMoviesDone(), s.aiMovies, startMovieStep, stopMovieStep, s,
                state, confirm);
        return 0;
    case kRowHdTextures:
        toolRow(hdTextureStepRunning(), hdTexturesDone(), s.hdTextures, startHdTextureStep,
                stopHdTextureStep, s, state, confirm);
        return 0;
    case kRowBattleHud:
        // Confirming on "ai" without the upscaler starts fetching it and keeps the setting.
        // Stepping left or right skips this and cycles the choice as usual.
        if (confirm && s.battleHud == "ai" && !upscalerInstalled()) {
            startGetUpscaler();
            return 0;
        }
        break;
    case kRowImportSave:
        if (confirm) {
            importSaveFile(state);
        }
        return 0;
    case kRowOpenLogs:
        if (confirm) {
            showFolder(state, exeFolder() / "logs");
        }
        return 0;
    case kRowOpenScreenshots:
        if (confirm) {
            showFolder(state, exeFolder() / "Screenshots");
        }
        return 0;
    case kRowResetSettings:
        if (confirm) {
            resetSettings(s, state);
        }
        return 0;
    default:
        break;
    }
    if (editMainRow(s, state, row, direction)) {
        saveLauncherSettings(s, state);
    }
    return 0;
}

// The first n rows are bindings, row n restores the defaults and row n + 1 goes back. Returns true
// only when it goes back to the main page, where the row that led here is selected.
bool confirmBindingRow(Settings& s, LauncherState& state, int row) {
    const bool keyboard = state.page == kPageKeyboard;
    const int n = keyboard ? kKeyboardBindingRows : kControllerBindingRows;
    if (row >= 0 && row < n) {
        state.captured = row;
        state.captureStart = state.now;
        return false;
    }
    if (row == n) {
        // Only the device shown on this page is restored; the other keeps its bindings.
        const Settings defaults;
        if (keyboard) {
            s.keyBindings = defaults.keyBindings;
        } else {
            s.padBindings = defaults.padBindings;
        }
        saveLauncherSettings(s, state);
        state.message = "Default bindings restored";
        state.messageUntil = state.now + kMessageSeconds;
        return false;
    }
    if (row == n + 1) {
        state.openPage(kPageMain, keyboard ? kRowKeyboardBindings : kRowControllerBindings);
        return true;
    }
    return false;
}

// Meant to be called repeatedly while a capture is open; it does nothing when captured is
// negative. That test must come before the row is used as an index.
void captureStep(Settings& s, LauncherState& state, const CaptureInput& input) {
    const int row = state.captured;
    if (row < 0) {
        return;
    }
    const bool keyboard = state.page == kPageKeyboard;
    int* binding = keyboard ? &s.keyBindings[static_cast<std::size_t>(row)]
                            : &s.padBindings[static_cast<std::size_t>(row)];
    // Tested before the other inputs, so escape wins over a clear or a key arriving in the same
    // call.
    if (input.escape || state.now - state.captureStart > kCaptureSeconds) {
        state.captured = -1;
        return;
    }
    // -1 means nothing was chosen yet, while 0 is a real result that clears the binding.
    int chosen = -1;
    if (input.clear) {
        chosen = 0;
    } else if (keyboard) {
        if (input.key != 0) {
            chosen = input.key;
        }
    } else if (input.padPresent) {
        // Bit numbers match button numbers, and the lowest pressed one wins: with bits 3 and 5
        // set, button 3 is bound.
        for (int button = 1; button <= 17; ++button) {
            // The Guide button belongs to the system.
            if (button != 14 && ((input.padPressed >> button) & 1u) != 0) {
                chosen = button;
                break;
            }
        }
    }
    // The capture stays open, so a later call can still supply the input.
    if (chosen < 0) {
        return;
    }
    *binding = chosen;
    state.captured = -1;
    saveLauncherSettings(s, state);
}

// Acts only on the change from running to not running, and only if the step did not fail and its
// result is there. A player who later turns the setting off is therefore not overruled on the next
// call.
void watchAssetTools(Settings& s, LauncherState& state) {
    const bool hdRunning = hdTextureStepRunning();
    if (g_hdStepWasRunning && !hdRunning && !hdTextureStepFailed() && hdTexturesDone()) {
        s.hdTextures = true;
        saveLauncherSettings(s, state);
    }
    // Stored after the test above, which needs the value from the previous call.
    g_hdStepWasRunning = hdRunning;
    const bool movieRunning = movieStepRunning();
    if (g_movieStepWasRunning && !movieRunning && !movieStepFailed() && aiMoviesDone()) {
        s.aiMovies = true;
        saveLauncherSettings(s, state);
    }
    g_movieStepWasRunning = movieRunning;
}

// Forgets earlier running states, so the next watchAssetTools call cannot take a step that ended
// before it for one that has just finished.
void resetAssetToolWatch() {
    g_hdStepWasRunning = false;
    g_movieStepWasRunning = false;
}

} // namespace veskar2
