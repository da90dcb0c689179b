#pragma once

// The launcher: the settings screen shown before the game. runLauncher (in
// player_services.h) owns its window; everything here is a function of the
// settings, the launcher's state, the pass's input and the clock, so that it
// runs without a window too. Every edit saves veskar2.ini at once.

#include "platform/display.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veskar2 {

struct Settings;
class DialogHost;

enum LauncherPage : int {
    kPageMain = 0,
    kPageKeyboard = 1,
    kPageController = 2,
    kPageGraphics = 3,
    kPageMouse = 4,
};

// Main-page rows the loop itself looks at.
enum MainRow : int {
    kRowStartGame = 0,
    kRowResolution = 4,
    kRowGraphics = 5,
    kRowSharperMovies = 7,
    kRowHdTextures = 8,
    kRowVolume = 15,
    kRowKeyboardBindings = 17,
    kRowControllerBindings = 18,
    kRowMouse = 19,
    kRowBattleHud = 22,
    kRowImportSave = 25,
    kRowUiScale = 27,
    kRowOpenLogs = 28,
    kRowOpenScreenshots = 29,
    kRowResetSettings = 30,
    kRowQuit = 31,
};

inline constexpr int kKeyboardBindingRows = 24;
inline constexpr int kControllerBindingRows = 16;

struct LauncherState {
    int page = kPageMain;
    int selected = 0;  // row on the current page
    int scroll = 0;    // first row shown
    int captured = -1; // binding being captured on a binding page, -1 none
    double captureStart = 0.0;
    bool resetArmed = false;
    std::string message; // shown instead of the help line until messageUntil
    double messageUntil = 0.0;
    // Why the last save failed; shown on the note line until a save works.
    std::string saveFailure;
    int frames = 0;                        // passes counted for VX_LAUNCHER_SHOT
    bool selectionFromEnvironment = false; // VX_LAUNCHER_SEL: hovering does not select
    double now = 0.0;                      // the clock of the current pass, in seconds
    std::vector<DisplayMode> resolutions;
    DialogHost* dialogs = nullptr; // null: the desktop's dialogs

    // Page and row change together: a page always opens on the given row.
    void openPage(int newPage, int row);
    bool messageShowing() const { return !message.empty() && now < messageUntil; }
};

int launcherPageRows(int page);

// The resolution list: the display modes plus the `resolution` setting when
// it is set and missing, ascending by width then height.
std::vector<DisplayMode> launcherResolutionList(std::vector<DisplayMode> modes,
                                                const Settings& settings);

// --- Rows -------------------------------------------------------------------

std::string resolutionText(int width, int height);

std::string mainRowLabel(int row);
std::string mainRowValue(const Settings& settings, int row);
std::string mainRowHelp(const Settings& settings, int row, const LauncherState& state);
// The Resolution row while the display mode is borderless.
bool mainRowGreyed(const Settings& settings, int row);

std::string graphicsRowLabel(int row);
std::string graphicsRowValue(const Settings& settings, int row);
std::string graphicsRowHelp(const Settings& settings, int row);
void applyGraphicsRow(Settings& settings, LauncherState& state, int row, int direction);

std::string mouseRowLabel(int row);
std::string mouseRowValue(const Settings& settings, int row);
std::string mouseRowHelp(int row);
void applyMouseRow(Settings& settings, LauncherState& state, int row, int direction);

// Binding pages: labels, values (with the capture's prompt) and help.
std::string bindingRowLabel(int page, int row);
std::string bindingRowValue(const Settings& settings, const LauncherState& state, int row);
std::string bindingPageHelp(const LauncherState& state);

// The label, value and help of any row of the current page.
std::string launcherRowLabel(const LauncherState& state, int row);
std::string launcherRowValue(const Settings& settings, const LauncherState& state, int row);
std::string launcherHelpLine(const Settings& settings, const LauncherState& state);

// --- Actions ----------------------------------------------------------------

// Every edit's save: a failure stays on the note line, with its reason, until
// a save succeeds.
void saveLauncherSettings(const Settings& settings, LauncherState& state);

// A main-page row got a direction (-1 or +1) or a confirm (with +1): 1 starts
// the game, -1 quits, 0 stays.
int applyMainRow(Settings& settings, LauncherState& state, int row, int direction, bool confirm);

// Confirm on a binding-page row: starts its capture, restores the page's
// default bindings, or (on Back) returns to the main page. True when the page
// changed.
bool confirmBindingRow(Settings& settings, LauncherState& state, int row);

// What one pass saw while a binding is being captured.
struct CaptureInput {
    bool escape = false;
    bool clear = false; // Backspace or Delete
    int key = 0;        // the next key of the pressed-key queue, 0 none
    bool padPresent = false;
    std::uint32_t padPressed = 0; // bit n: controller button n pressed this pass
};

// One pass of the capture, at state.now.
void captureStep(Settings& settings, LauncherState& state, const CaptureInput& input);

// Once per pass: a tool step that has just finished well turns its setting on.
void watchAssetTools(Settings& settings, LauncherState& state);
// Forgets what the watch saw (the start of a launcher run).
void resetAssetToolWatch();

} // namespace veskar2
