/*
 * Turns the settings and the launcher's state into the label, value and help text of each row, and
 * applies the changes made on the Graphics and Mouse pages. launcherRowLabel, launcherRowValue and
 * launcherHelpLine pick the page's own function from state.page, and an unknown page falls to the
 * main page. A row is a bare index, so the text tables, the switch cases and launcherPageRows must
 * be changed together. The two apply functions edit Settings in place and then save at once, and
 * launcherHelpLine puts a failed save before any other text.
 */
#include "veskar2/launcher.h"

#include "cycle.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/bindings.h"
#include "veskar2/settings.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace veskar2 {

namespace {

std::string onOff(bool value) {
    return value ? "On" : "Off";
}

// The cast drops the decimals instead of rounding: 0.427 shows as "Making 42%" and 0.999 as
// "Making 99%", so 100% does not appear before the fraction reaches 1.
std::string percent(float fraction) {
    return "Making " + std::to_string(static_cast<int>(fraction * 100.0f)) + "%";
}

// The position in this list is the row number that mainRowValue, mainRowHelp and mainRowGreyed
// switch on, and its length is the 32 that launcherPageRows returns by default. One string too
// many fails to compile, but one too few compiles and leaves an empty last label.
constexpr std::array<std::string_view, 32> kMainLabels = {
    "Start Game",
    "Aspect Ratio",
    "Widescreen HUD & Menus",
    "Display Mode",
    "Resolution",
    "Graphics",
    "Movies",
    "Sharper Movies",
    "HD Textures",
    "Voices",
    "FPS Counter",
    "Smooth 60 Pictures",
    "VSync",
    "Lossless Scaling Mode",
    "Diagnostics",
    "Volume",
    "Sound Engine",
    "Keyboard Bindings",
    "Controller Bindings",
    "Mouse",
    "Button Icons",
    "Menu Text",
    "Battle HUD",
    "Rumble",
    "Memory Card Backup",
    "Import Save",
    "Show Launcher at Start",
    "Launcher Text Size",
    "Open Logs Folder",
    "Open Screenshots Folder",
    "Reset Settings",
    "Quit",
};

// Runs in step with kGraphicsHelp and with the cases of graphicsRowValue and applyGraphicsRow.
// Back, at index 9, has no case in those two and ends in their default branches.
constexpr std::array<std::string_view, 10> kGraphicsLabels = {
    "Internal Resolution",
    "Renderer",
    "Anti-Aliasing",
    "Texture Filtering",
    "Anisotropic Filtering",
    "Edge Anti-Aliasing",
    "Sharpening",
    "Fine Depth",
    "Far Soldiers",
    "Back",
};

// Indexed by the same row as kGraphicsLabels. The first entry can be replaced at run time by the
// first-start device note, see graphicsRowHelp.
constexpr std::array<std::string_view, 10> kGraphicsHelp = {
    "Draws the game at a higher resolution. Sharper, costs graphics card time. F3 / F4 in game.",
    "The game draws with Vulkan. Linux has no Direct3D, so every choice here opens Vulkan.",
    "Smooths jagged edges. SMAA is sharper, FXAA is cheaper.",
    "Smoothing of textures. As the PS2 is accurate; Forced smooths everything; Nearest is crisp.",
    "Keeps the battlefield ground sharp at low viewing angles.",
    "The PS2's own edge smoothing (AA1), where the game asks for it.",
    "A little extra crispness for the game picture. Off draws it as before.",
    "Stops armour and clothing flickering. Off draws depth as the PS2 did.",
    "More battle soldiers drawn in 3D, near and far. Off draws them as the PS2 did.",
    "Back to the main page.",
};

// The first entry is two adjacent literals that the compiler joins, so a comma between them would
// shift each later help text by one row. Entries 3 to 9 belong to the seven binding rows.
constexpr std::array<std::string_view, 11> kMouseHelp = {
    "Click in the game to use the mouse; F2 gives it back. The keyboard and a controller keep "
    "working.",
    "The stick the movement pushes. A button set to Other stick switches while held.",
    "Higher: the stick reaches full push with slower movement.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "The PS2 button this presses.",
    "Back to the main page.",
};

// Shared by the two rows whose assets are made on this PC. The order of the tests is the priority:
// work in progress, then a failure that has a text, then whether the assets exist.
std::string toolHelp(bool running, bool failed, const std::string& status, bool made,
                     const char* runningTail, const char* madeText, const char* otherText) {
    // The tail is joined on without a space, so it must bring its own punctuation: "Upscaling 120
    // of 281" plus ". Enter stops (made textures are kept)."
    if (running) {
        return status + runningTail;
    }
    // A failure with an empty status falls through to the ordinary text, so the help line is not
    // left blank.
    if (failed && !status.empty()) {
        return status;
    }
    return made ? madeText : otherText;
}

} // namespace

// Changes the page and the row together, since a row number means something else on each page. The
// row is not checked against launcherPageRows, and a running capture, an armed reset and the
// message stay as they are.
void LauncherState::openPage(int newPage, int row) {
    page = newPage;
    selected = row;
}

// The binding pages add two rows after their buttons: Restore Defaults at index n and Back at n +
// 1, as bindingRowLabel names them.
int launcherPageRows(int page) {
    switch (page) {
    case kPageKeyboard:
        return kKeyboardBindingRows + 2;
    case kPageController:
        return kControllerBindingRows + 2;
    case kPageGraphics:
        // Must equal the length of kGraphicsLabels; a larger number would give blank rows and a
        // smaller one would hide Back.
        return 10;
    case kPageMouse:
        return 11;
    default:
        return 32;
    }
}

// Works on its own copy of the modes and returns it sorted, with the stored resolution included,
// so that stepping through the list can start from the current setting even when the display does
// not report it.
std::vector<DisplayMode> launcherResolutionList(std::vector<DisplayMode> modes,
                                                const Settings& settings) {
    const DisplayMode current{settings.resolutionWidth, settings.resolutionHeight};
    // A width of 0 stands for the desktop size and must not become an entry. The search also keeps
    // a stored size that is already listed from being added twice.
    if (current.width >= 1 && std::find(modes.begin(), modes.end(), current) == modes.end()) {
        modes.push_back(current);
    }
    // Width decides first and height breaks ties, so 1920 x 1080 comes before 1920 x 1200. With
    // 1280 x 720 and 2560 x 1440 listed, a stored 1920 x 1080 lands between them.
    std::sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return modes;
}

std::string resolutionText(int width, int height) {
    // A height of 0 gives ratio 0 instead of a division by zero, whose infinite result would go to
    // formatAspect. 2560 by 1440 gives 1.78, shown as 16:9.
    const float ratio = height != 0 ? static_cast<float>(width) / static_cast<float>(height) : 0.0f;
    return std::to_string(width) + " x " + std::to_string(height) + "  (" + formatAspect(ratio) +
           ")";
}

// --- Main page ------------------------------------------------------------------

std::string mainRowLabel(int row) {
    // The range is tested while the row is still signed; a negative row cast to size_t would
    // become a huge index.
    if (row < 0 || row >= static_cast<int>(kMainLabels.size())) {
        return {};
    }
    return std::string(kMainLabels[static_cast<std::size_t>(row)]);
}

// Display 0 is Borderless, which uses the desktop size whatever resolution is stored. The stored
// size is kept and counts again in the other two modes.
bool mainRowGreyed(const Settings& settings, int row) {
    return row == kRowResolution && settings.display == 0;
}

// Rows that are plain actions, such as Start Game and Quit, have no case and get an empty value.
// Bare numbers and kRow constants share the switch, so a constant that moves onto a number already
// used here is a duplicate case and stops the build.
std::string mainRowValue(const Settings& s, int row) {
    switch (row) {
    case 1:
        // Auto shows the ratio it works out to at the moment: in a 1920 x 1080 window the text is
        // "Auto  (16:9)".
        if (s.aspect == "auto") {
            return "Auto  (" + formatAspect(s.aspectRatio()) + ")";
        }
        // A value from the settings file that is not in the launcher's list is shown as stored,
        // for example "1.85".
        return s.aspect == "4:3" ? "4:3 (original)" : s.aspect;
    case 2:
        return onOff(s.wide2d);
    case 3:
        // Values other than 1 and 2 read as Borderless.
        return s.display == 1 ? "Fullscreen" : s.display == 2 ? "Windowed" : "Borderless";
    case 4: {
        // Both sides must be positive. A width of 0 beside an old height of 720 still counts as
        // the desktop size.
        if (s.resolutionWidth > 0 && s.resolutionHeight > 0) {
            return resolutionText(s.resolutionWidth, s.resolutionHeight);
        }
        // Start at 0 so that the text is well defined even if the call below leaves them unset.
        int w = 0;
        int h = 0;
        desktopResolution(w, h);
        return "Desktop  (" + std::to_string(w) + " x " + std::to_string(h) + ")";
    }
    case kRowGraphics:
    case kRowKeyboardBindings:
    case kRowControllerBindings:
    case kRowMouse:
    case kRowImportSave:
        return ">";
    case 6:
        return s.movies == "zoom" ? "Zoom to fill" : "4:3 with black bars";
    case kRowSharperMovies:
        // Progress comes before the finished check, so a run over movies that already exist shows
        // its percentage and not On or Off.
        if (movieStepRunning()) {
            return percent(movieStepProgress());
        }
        // The stored switch is hidden until the movies exist: a setting that is on still reads
        // "Not made".
        return aiMoviesDone() ? onOff(s.aiMovies) : "Not made";
    case kRowHdTextures:
        if (hdTextureStepRunning()) {
            return percent(hdTextureStepProgress());
        }
        return hdTexturesDone() ? onOff(s.hdTextures) : "Not made";
    case 9:
        return s.voice == "japanese" ? "Japanese" : "English";
    case 10:
        return onOff(s.fpsCounter);
    case 11:
        return onOff(s.smooth60);
    case 12:
        return onOff(s.vsync);
    case 13:
        return onOff(s.presentNewOnly);
    case 14:
        return onOff(s.diagnostics);
    case kRowVolume:
        return std::to_string(s.volume) + "%";
    case 16:
        return s.soundEngine == "orvex" ? "Orvex" : "Standard";
    case 20:
        return s.buttonIcons == "xbox"          ? "Xbox"
               : s.buttonIcons == "playstation" ? "PlayStation"
               : s.buttonIcons == "original"    ? "Original"
                                                : "Auto";
    case 21:
        return s.menuFont == "original" ? "Original" : "Sharp";
    case kRowBattleHud:
        // A running download hides the chosen style; the setting itself is not touched.
        if (getUpscalerRunning()) {
            return "Downloading";
        }
        // Anything other than "original" and "sharp" counts as the AI style, including the stored
        // value "ai".
        return s.battleHud == "original" ? "Original"
               : s.battleHud == "sharp"  ? "Sharp"
                                         : "Sharp + AI";
    case 23:
        return onOff(s.rumble);
    case 24:
        return onOff(s.cardBackup);
    case 26:
        return onOff(s.launcher);
    case kRowUiScale:
        return std::to_string(s.uiScale) + "%";
    default:
        return {};
    }
}

// Takes the state for one row alone: the reset row's text depends on resetArmed. The other texts
// come from the settings and from the asset steps' live status.
std::string mainRowHelp(const Settings& s, int row, const LauncherState& state) {
    switch (row) {
    case 0:
        return "Begin the campaign with these settings.";
    case 1:
        return "Auto matches the screen. Wider than 4:3 widens the battlefield (Hor+).";
    case 2:
        return "Wider than 4:3: menus and portraits keep their shape instead of stretching; the "
               "battle HUD sits in the corners.";
    case 3:
        return "Borderless fills the screen as a window; Fullscreen takes the display. Alt+Enter "
               "switches in game.";
    case 4:
        // One row, three meanings: the same stored size is a display mode in Fullscreen, a window
        // size in Windowed and unused in Borderless.
        return s.display == 1   ? "The display mode Fullscreen switches to."
               : s.display == 2 ? "The window's size. Desktop: as large as fits."
                                : "Borderless always uses the desktop resolution.";
    case 5:
        return "Internal resolution, renderer, anti-aliasing and texture filtering.";
    case 6:
        return "4:3 shows the story movies whole with black bars; Zoom fills the screen's width "
               "(the movies' own letterbox bars are cut).";
    case kRowSharperMovies:
        return toolHelp(movieStepRunning(), movieStepFailed(), movieStepStatus(), aiMoviesDone(),
                        ". Enter stops (made movies are kept).",
                        "Sharpened copies of the movies, made on this PC. Off shows the originals.",
                        "Enter makes them on this PC from your disc: about 15 minutes and 6 GB of "
                        "disk.");
    case kRowHdTextures:
        return toolHelp(hdTextureStepRunning(), hdTextureStepFailed(), hdTextureStepStatus(),
                        hdTexturesDone(), ". Enter stops (made textures are kept).",
                        "Characters, armour and scenery at 4x, made on this PC. Off shows the "
                        "originals.",
                        "Enter makes them on this PC from your disc with AI (a few minutes).");
    case 9:
        return "Japanese voices (movies have no English subtitles) need your own Japanese disc, "
               "\"Veskar II (Japan).iso\", beside the US one.";
    case 10:
        return "Frames per second in the corner. F1 switches it in game; F12 saves a screenshot.";
    case 11:
        return "Adds an in-between picture for smoother motion. The game still runs at 30.";
    case 12:
        return "Waits for the monitor's refresh, against tearing. Off can cut a little input "
               "delay.";
    case 13:
        return "Shows each new picture once and never repeats one, for a frame-generation "
               "tool that reads the screen. Smooth 60 already does this. Needs Borderless or "
               "Windowed, not Fullscreen.";
    case 14:
        return "Writes frame timing lines (slow frames, VBlanks per second, stalls) and the SDK's "
               "call traces to the log, to find dips. Off for normal play. Takes effect at the "
               "next start.";
    case kRowVolume:
        return "The game's sound and music.";
    case 16:
        return "Orvex has the PS2's reverb and noise effects. Standard lacks them: try it if "
               "sound misbehaves.";
    case kRowKeyboardBindings:
        return "Choose the keys for each PS2 button and both sticks.";
    case kRowControllerBindings:
        return "Choose the controller button for each PS2 button.";
    case kRowMouse:
        return "Use the mouse as a stick and buttons, beside the keyboard.";
    case 20:
        return "Sharp button pictures in game. Auto matches your controller; Original keeps the "
               "game's own.";
    case 21:
        return "Smooth redrawn letters in dialog boxes and prompts. Original keeps the game's "
               "own.";
    case kRowBattleHud: {
        // The checks run from the most passing condition to the most lasting: a download in
        // progress, the chosen style, an installed upscaler, a status left behind, and last
        // whether this build can download at all.
        if (getUpscalerRunning()) {
            // The download's own status carries its real size.
            const std::string status = upscalerStatusText();
            // The status of a running download comes without a final full stop, so one is added
            // here: "Downloading Real-ESRGAN (8 of 41 MB)" gains its dot.
            return status.empty() ? "Getting the AI upscaler." : status + ".";
        }
        if (s.battleHud == "original") {
            return "The battle screen's gauges and name banners as the game has them.";
        }
        if (s.battleHud == "sharp") {
            return "Redrawn names and numbers in battle. The frames stay as they are.";
        }
        // Asked before the status text, so that a message left from an earlier download cannot
        // hide that the upscaler is there.
        if (upscalerInstalled()) {
            return "Redrawn names and numbers; the frames are upscaled by AI on this PC.";
        }
        // With nothing running and nothing installed, a remaining status says how the last attempt
        // ended. It is shown as it is and comes before the offer to download.
        std::string status = upscalerStatusText();
        if (!status.empty()) {
            return status;
        }
        if (!upscalerDownloadable()) {
            return "Redrawn names and numbers. This build cannot download the AI upscaler.";
        }
        return "Redrawn names and numbers. Enter downloads the AI upscaler to sharpen the "
               "frames too.";
    }
    case 23:
        return "Controller vibration (Xbox-style controllers).";
    case 24:
        return "Copies the memory card to the backups folder at each start; the newest five are "
               "kept.";
    case kRowImportSave:
        return "Brings your save over from a PS2 memory card image (Orvex .ps2) or a PSU file. "
               "US release only.";
    case 26:
        return "Off: the game starts at once. Start with --launcher to see this screen again.";
    case kRowUiScale:
        return "Bigger text for small or far screens; the list then scrolls. Only this screen "
               "changes.";
    case kRowOpenLogs:
        return "The game's log files, for bug reports.";
    case kRowOpenScreenshots:
        return "Where F12 screenshots are saved.";
    case kRowResetSettings:
        // The armed text is the player's sole notice that the next Enter resets the settings, so
        // it must follow the same flag that the action tests.
        return state.resetArmed ? "Press again to put every setting back to its default."
                                : "Put every setting back to its default.";
    case kRowQuit:
        return "Close without starting the game.";
    default:
        return {};
    }
}

// --- Graphics page --------------------------------------------------------------

std::string graphicsRowLabel(int row) {
    if (row < 0 || row >= static_cast<int>(kGraphicsLabels.size())) {
        return {};
    }
    return std::string(kGraphicsLabels[static_cast<std::size_t>(row)]);
}

std::string graphicsRowValue(const Settings& s, int row) {
    switch (row) {
    case 0: {
        // The multiplier applies to a base picture of 640 x 448, so 8 gives "8x  (5120 x 3584)".
        const int n = s.internalResolution;
        return std::to_string(n) + "x  (" + std::to_string(640 * n) + " x " +
               std::to_string(448 * n) + ")";
    }
    case 1:
        // What opens, whatever the stored value: Linux has no Direct3D.
        return "Vulkan";
    case 2:
        // An unknown stored value reads as Off; in the filtering row below it reads as the PS2
        // default.
        return s.antiAliasing == "fxaa" ? "FXAA" : s.antiAliasing == "smaa" ? "SMAA" : "Off";
    case 3:
        return s.textureFiltering == "forced"           ? "Bilinear (forced)"
               : s.textureFiltering == "forced_sprites" ? "Bilinear (except sprites)"
               : s.textureFiltering == "nearest"        ? "Nearest"
                                                        : "As the PS2 (default)";
    case 4:
        return s.anisotropicFiltering == 0 ? "Off" : std::to_string(s.anisotropicFiltering) + "x";
    case 5:
        return onOff(s.edgeAa);
    case 6:
        return onOff(s.sharpening);
    case 7:
        return onOff(s.fineDepth);
    case 8:
        return onOff(s.farSoldiers);
    default:
        return {};
    }
}

std::string graphicsRowHelp(const Settings& s, int row) {
    // The row and the multiplier are tested first, so the device note is asked for on the
    // resolution row at 1x alone. As soon as the player picks 2x or more, the ordinary help
    // returns.
    if (row == 0 && s.internalResolution == 1 && !firstStartDeviceNote().empty()) {
        return firstStartDeviceNote();
    }
    if (row < 0 || row >= static_cast<int>(kGraphicsHelp.size())) {
        return {};
    }
    return std::string(kGraphicsHelp[static_cast<std::size_t>(row)]);
}

// Direction is -1 for Left and +1 for Right. Number and list rows step by it, while the On/Off
// rows flip whichever way is pressed.
void applyGraphicsRow(Settings& s, LauncherState& state, int row, int direction) {
    // The renderer still steps through all three stored names although graphicsRowValue shows
    // Vulkan for each of them, so this row changes the file without changing its text.
    static constexpr std::array<std::string_view, 3> kRenderers = {"d3d11", "d3d12", "vulkan"};
    static constexpr std::array<std::string_view, 3> kAntiAliasing = {"off", "fxaa", "smaa"};
    static constexpr std::array<std::string_view, 4> kFiltering = {"ps2", "forced",
                                                                   "forced_sprites", "nearest"};
    static constexpr std::array<int, 5> kAnisotropy = {0, 2, 4, 8, 16};
    switch (row) {
    case 0:
        // Stops at both ends instead of wrapping: 8 + 1 is held at 8 and 1 - 1 at 1.
        s.internalResolution = std::clamp(s.internalResolution + direction, 1, 8);
        break;
    case 1:
        // The new string is complete before the assignment replaces s.renderer, so the view passed
        // in stays valid for the whole call.
        s.renderer =
            std::string(detail::stepCycle(kRenderers, std::string_view(s.renderer), direction));
        break;
    case 2:
        s.antiAliasing = std::string(
            detail::stepCycle(kAntiAliasing, std::string_view(s.antiAliasing), direction));
        break;
    case 3:
        s.textureFiltering = std::string(
            detail::stepCycle(kFiltering, std::string_view(s.textureFiltering), direction));
        break;
    case 4:
        // Wraps, unlike the resolution row: Right from 16 goes back to 0, which shows as Off.
        s.anisotropicFiltering = detail::stepCycle(kAnisotropy, s.anisotropicFiltering, direction);
        break;
    case 5:
        s.edgeAa = !s.edgeAa;
        break;
    case 6:
        s.sharpening = !s.sharpening;
        break;
    case 7:
        s.fineDepth = !s.fineDepth;
        break;
    case 8:
        s.farSoldiers = !s.farSoldiers;
        break;
    default:
        // Back and unknown rows change nothing, so they leave before the save.
        return;
    }
    // Shared by the rows above and reached even when a clamp left the value unchanged. The edit
    // stays in memory if the save fails, and the help line then says so.
    saveLauncherSettings(s, state);
}

// --- Mouse page -----------------------------------------------------------------

std::string mouseRowLabel(int row) {
    switch (row) {
    case 0:
        return "Mouse";
    case 1:
        return "Movement Drives";
    case 2:
        return "Sensitivity";
    case 10:
        return "Back";
    default:
        // Rows 3 to 9 are mouse inputs 0 to 6. The same shift by 3 is used in mouseRowValue and
        // applyMouseRow, so a row inserted above them changes all three.
        return row >= 3 && row <= 9 ? mouseButtonName(row - 3) : std::string();
    }
}

std::string mouseRowValue(const Settings& s, int row) {
    switch (row) {
    case 0:
        return onOff(s.mouse);
    case 1:
        return s.mouseMovesRightStick ? "Right stick" : "Left stick";
    case 2:
        return std::to_string(s.mouseSensitivity);
    default:
        // The range test guards the array index: Back at row 10 would otherwise read entry 7, past
        // the last one used here.
        return row >= 3 && row <= 9
                   ? mouseBindingName(s.mouseBindings[static_cast<std::size_t>(row - 3)])
                   : std::string();
    }
}

std::string mouseRowHelp(int row) {
    if (row < 0 || row >= static_cast<int>(kMouseHelp.size())) {
        return {};
    }
    return std::string(kMouseHelp[static_cast<std::size_t>(row)]);
}

// Rows 3 to 7 can also be set to the other stick; rows 8 and 9, the wheel, cannot, so they cycle
// over one value fewer.
void applyMouseRow(Settings& s, LauncherState& state, int row, int direction) {
    if (row == 0) {
        s.mouse = !s.mouse;
    } else if (row == 1) {
        s.mouseMovesRightStick = !s.mouseMovesRightStick;
    } else if (row == 2) {
        s.mouseSensitivity = std::clamp(s.mouseSensitivity + direction, 1, 10);
    } else if (row >= 3 && row <= 7) {
        // Other stick, none and the 16 buttons.
        int& v = s.mouseBindings[static_cast<std::size_t>(row - 3)];
        // Adding 2 moves -2..15 to 0..17 for the modulo, and the extra 18 keeps the sum from going
        // negative, because % in C++ keeps the sign. R3 (15) going right: 15 + 2 + 1 + 18 = 36, 36
        // % 18 = 0, minus 2 is -2, other stick. The max lifts a stored value that is too low.
        v = ((std::max(v, kMouseOtherStick) + 2 + direction + 18) % 18) - 2;
    } else if (row == 8 || row == 9) {
        // The wheel has no other stick: none and the 16 buttons.
        int& v = s.mouseBindings[static_cast<std::size_t>(row - 3)];
        // The same with 17 values from -1. None going left: -1 + 1 - 1 + 17 = 16, minus 1 is 15,
        // R3. A stored -2 is first raised to -1, so Right from it gives 0, D-pad up.
        v = ((std::max(v, kMouseNone) + 1 + direction + 17) % 17) - 1;
    } else {
        return;
    }
    saveLauncherSettings(s, state);
}

// --- Binding pages ----------------------------------------------------------------

std::string bindingRowLabel(int page, int row) {
    // Any page but the keyboard's is treated as the controller page, so callers must pass one of
    // the two.
    const int n = page == kPageKeyboard ? kKeyboardBindingRows : kControllerBindingRows;
    if (row >= 0 && row < n) {
        return padButtonName(row);
    }
    return row == n ? "Restore Defaults" : row == n + 1 ? "Back" : std::string();
}

// Reads the page from the state and not from a parameter, because the row being captured is stored
// there as well.
std::string bindingRowValue(const Settings& s, const LauncherState& state, int row) {
    const bool keyboard = state.page == kPageKeyboard;
    const int n = keyboard ? kKeyboardBindingRows : kControllerBindingRows;
    if (row < 0 || row >= n) {
        return {};
    }
    // Tested before the stored binding, so the prompt takes the place of the old name while the
    // capture runs. A negative value means no capture and cannot match here, as the row is already
    // known to be 0 or more.
    if (state.captured == row) {
        return keyboard ? "press a key..." : "press a button...";
    }
    return keyboard ? keyName(s.keyBindings[static_cast<std::size_t>(row)])
                    : xinputButtonName(s.padBindings[static_cast<std::size_t>(row)]);
}

// Depends on the capture and the page but not on the selected row, so Restore Defaults and Back
// show the same line as the buttons.
std::string bindingPageHelp(const LauncherState& state) {
    if (state.captured >= 0) {
        return "Esc cancels, Backspace clears this binding.";
    }
    return state.page == kPageKeyboard
               ? "Enter, then press the new key. Stick keys push the stick fully."
               : "Enter, then press the new button on the controller.";
}

// --- Any page -------------------------------------------------------------------

std::string launcherRowLabel(const LauncherState& state, int row) {
    switch (state.page) {
    case kPageGraphics:
        return graphicsRowLabel(row);
    case kPageMouse:
        return mouseRowLabel(row);
    case kPageKeyboard:
    case kPageController:
        return bindingRowLabel(state.page, row);
    default:
        return mainRowLabel(row);
    }
}

std::string launcherRowValue(const Settings& settings, const LauncherState& state, int row) {
    switch (state.page) {
    case kPageGraphics:
        return graphicsRowValue(settings, row);
    case kPageMouse:
        return mouseRowValue(settings, row);
    case kPageKeyboard:
    case kPageController:
        return bindingRowValue(settings, state, row);
    default:
        return mainRowValue(settings, row);
    }
}

// What the player must know first wins: a failed save, then a passing message, then the selected
// row's own help.
std::string launcherHelpLine(const Settings& settings, const LauncherState& state) {
    // Has no time limit here. It hides even a newer message until saveFailure is emptied.
    if (!state.saveFailure.empty()) {
        return state.saveFailure;
    }
    if (state.messageShowing()) {
        return state.message;
    }
    switch (state.page) {
    case kPageGraphics:
        return graphicsRowHelp(settings, state.selected);
    case kPageMouse:
        return mouseRowHelp(state.selected);
    case kPageKeyboard:
    case kPageController:
        return bindingPageHelp(state);
    default:
        return mainRowHelp(settings, state.selected, state);
    }
}

} // namespace veskar2
