/*
 * Turns the saved settings and the command line into one ready-to-start run. preparePlayerRun
 * drives the order: load the settings, run the updater, show the launcher when wanted, apply the
 * overrides, pick the engines, then write environment variables that the later steps read back.
 * The launcher works on the record as saved, while the run uses the record with overrides, so the
 * two are kept apart as Settings::stored() and Settings::instance(). Environment variables that
 * are already set win over the settings, and the two log lines near the end report the values in
 * force.
 */
#include "veskar2/player_preparation.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/shell_helpers.h"
#include "platform/system_info.h"
#include "veskar2/asset_tools.h"
#include "veskar2/diagnostics.h"
#include "veskar2/gs_engine.h"
#include "veskar2/player_services.h"
#include "veskar2/system_report.h"
#include "veskar2/updates.h"
#include "veskar2/wide2d.h"

#include <cstdlib>
#include <cstring>

namespace veskar2 {

namespace {

const char* onOff(bool on) {
    return on ? "on" : "off";
}

const char* oneZero(bool on) {
    return on ? "1" : "0";
}

// An on/off override: applies when given, "on" is on and any other text off.
void overrideSwitch(const CommandLineOptions& options, SettingOverride which, bool& target) {
    const std::string& text = options.settingOverride(which);
    if (!text.empty()) {
        target = text == "on";
    }
}

// The text is taken as it stands, without a check. An empty override counts as not given, so it
// can't be used to blank a setting.
void overrideText(const CommandLineOptions& options, SettingOverride which, std::string& target) {
    const std::string& text = options.settingOverride(which);
    if (!text.empty()) {
        target = text;
    }
}

// "mc0" beside the boot program.
std::filesystem::path cardFolderOf(const std::filesystem::path& elfPath) {
    std::error_code ec;
    // Made absolute so that the result no longer depends on the working directory. If that fails,
    // the path is used as given, and a bare file name then yields the relative folder "mc0".
    std::filesystem::path absolute = std::filesystem::absolute(elfPath, ec);
    if (ec) {
        absolute = elfPath;
    }
    return absolute.parent_path() / "mc0";
}

} // namespace

bool preparePlayerRun(CommandLineOptions& options) {
    return preparePlayerRun(options, settingsPath());
}

// Returns false when the updater or the launcher ends the start; nothing of the player has been
// installed by then. The options are changed too: chooseRunEngines fills in the aspect value and
// the engines.
bool preparePlayerRun(CommandLineOptions& options, const std::filesystem::path& settingsFile) {
    Settings settings = Settings::loadFrom(settingsFile);
    writeSystemReport(settingsFile);
    for (const std::string& note : settingsFileNotes(settingsFile)) {
        log::put(log::blocks::out, note + "\n");
    }
    Updater::cleanupOldFiles();
    // The overrides hold for this run only: the launcher saves the record it
    // is given, so it gets the file's values, and the overrides come after.
    Settings thisRun = settings;
    // The updater runs before the launcher, so its override is needed this early. It goes into the
    // copy, which keeps it out of the record handed to the launcher.
    applyCheckUpdatesOverride(options, thisRun);
    if (options.uiScale >= 100) {
        setLauncherUiScale(options.uiScale);
    }
    if (Updater::run(thisRun.checkUpdates)) {
        return false;
    }
    // 1 forces the launcher and -1 leaves the decision to the saved setting; other values skip it.
    if (options.launcherChoice == 1 || (options.launcherChoice == -1 && settings.launcher)) {
        setLauncherCardFolder(cardFolderOf(options.elfPath));
        if (!runLauncher(settings)) {
            log::put(log::blocks::veskar2Out, "launcher: quit\n");
            log::flush(log::Stream::out);
            return false;
        }
    }
    // Taken after the launcher and before the overrides. Moved further down, the values meant for
    // one run would end up in the stored record.
    Settings::stored() = settings;
    // Needed a second time because the first call changed only the copy, and applySettingOverrides
    // leaves this switch out.
    applyCheckUpdatesOverride(options, settings);
    applySettingOverrides(options, settings);
    Wide2d::setEnabled(settings.wide2d);
    Settings::instance() = settings;
    if (settings.voice == "japanese") {
        useJapaneseVoices(options.isoPath, japaneseDiscPath(options, settings.japaneseDisc));
    }
    // Has to follow the overrides, whose aspect and sound engine it reads, and come before the
    // environment step and Player::install, which use the engines and the aspect value it picks.
    chooseRunEngines(options, settings);
    const bool hdDone = hdTexturesDone();
    const bool smooth60 =
        writeSettingsEnvironment(settings, options.gsEngine, options.vu1Engine, hdDone);
    // Built only after the environment is written, since diagnosticsLine reads PLEXO_PERF_LOG back
    // and the diagnostics setting may just have set it.
    log::put(log::blocks::out, diagnosticsLine(settings) + "\n");
    Player::install(options.aspectValue);
    setMenuFontSharp(settings.menuFont == "sharp");
    setHudMode(battleHudMode(settings.battleHud));
    if (settings.battleHud == "ai") {
        loadUpscaledHudFrames();
    }
    log::put(log::blocks::out,
             playerModeLine(settings, smooth60, hdDone, runAspectText(options, settings)) + "\n");
    if (settings.cardBackup) {
        backupMemoryCard(cardFolderOf(options.elfPath));
    }
    return true;
}

// Kept apart from applySettingOverrides so that preparePlayerRun can apply it alone before the
// updater runs.
void applyCheckUpdatesOverride(const CommandLineOptions& options, Settings& settings) {
    overrideSwitch(options, SettingOverride::checkUpdates, settings.checkUpdates);
}

// Gives the 16:9 width, rounded down and then raised to an even number. 1080 gives 1920; 480 gives
// 853, which becomes 854. The 16LL factor makes the product 64 bits wide, so a large height can't
// overflow it.
int windowWidthForHeight(int height) {
    const int width = static_cast<int>(16LL * height / 9);
    return (width % 2 != 0) ? width + 1 : width;
}

void applySettingOverrides(const CommandLineOptions& options, Settings& settings) {
    const std::string& aspect = options.settingOverride(SettingOverride::aspect);
    // Text that isValidAspect refuses leaves the setting alone; chooseRunEngines and runAspectText
    // deal with that case through options.aspectValue.
    if (!aspect.empty() && isValidAspect(aspect)) {
        settings.aspect = aspect;
    }
    const std::string& display = options.settingOverride(SettingOverride::display);
    if (!display.empty()) {
        // Any text other than the two names, as long as it isn't empty, selects 0.
        settings.display = display == "fullscreen" ? 1 : display == "windowed" ? 2 : 0;
    }
    if (options.windowHeight > 0) {
        settings.resolutionHeight = options.windowHeight;
        settings.resolutionWidth = windowWidthForHeight(options.windowHeight);
    }
    // Comes after the window height on purpose: when both are given, the explicit resolution
    // replaces the derived one. Zero counts as given here, and only a negative width means absent.
    if (options.resolutionWidth >= 0) {
        settings.resolutionWidth = options.resolutionWidth;
        settings.resolutionHeight = options.resolutionHeight;
    }
    if (options.internalRes >= 1) {
        settings.internalResolution = options.internalRes;
    }
    if (options.eeLoopCycles >= 1) {
        settings.eeLoopCycles = options.eeLoopCycles;
    }
    overrideText(options, SettingOverride::movies, settings.movies);
    overrideSwitch(options, SettingOverride::hdTextures, settings.hdTextures);
    overrideSwitch(options, SettingOverride::aiMovies, settings.aiMovies);
    overrideSwitch(options, SettingOverride::fpsCounter, settings.fpsCounter);
    overrideSwitch(options, SettingOverride::rumble, settings.rumble);
    overrideSwitch(options, SettingOverride::cardBackup, settings.cardBackup);
    overrideSwitch(options, SettingOverride::presentNewOnly, settings.presentNewOnly);
    overrideSwitch(options, SettingOverride::vsync, settings.vsync);
    overrideText(options, SettingOverride::buttonIcons, settings.buttonIcons);
    overrideText(options, SettingOverride::menuFont, settings.menuFont);
    overrideText(options, SettingOverride::battleHud, settings.battleHud);
    overrideSwitch(options, SettingOverride::sharpening, settings.sharpening);
    overrideSwitch(options, SettingOverride::fineDepth, settings.fineDepth);
    overrideSwitch(options, SettingOverride::farSoldiers, settings.farSoldiers);
    overrideSwitch(options, SettingOverride::smooth60, settings.smooth60);
    overrideSwitch(options, SettingOverride::wide2d, settings.wide2d);
    overrideText(options, SettingOverride::voice, settings.voice);
}

// Expects settings that already carry the overrides. A positive aspectValue survives only when the
// aspect override isn't a valid setting text; otherwise the ratio comes from the settings. The
// engines are changed only where the command line didn't give them.
void chooseRunEngines(CommandLineOptions& options, const Settings& settings) {
    if (options.aspectValue <= 0.0f ||
        isValidAspect(options.settingOverride(SettingOverride::aspect))) {
        options.aspectValue = settings.aspectRatio();
    }
    if (!options.gsGiven) {
        options.gsEngine = 1;
    }
    if (!options.spu2Given && settings.soundEngine == "orvex") {
        options.spu2Engine = 1;
    }
}

// All the conditions must hold together. PLEXO_VU1_THREAD is read from the environment, so the
// caller has to write its default first.
bool smooth60Wanted(const Settings& settings, int gsEngine, int vu1Engine) {
    // The in-between frames need the hardware device. What counts is the
    // device that opens (every renderer value opens Vulkan here), not the
    // value's name; the renderer variable, when set, is what the GS reads.
    const char* variable = veskar2::env::text("VX_GS_RENDERER");
    // VX_GS_RENDERER may still be unset at this point. The fallback is the same settings.renderer
    // that writeSettingsEnvironment stores in it later, so both agree on the device.
    const int32_t device =
        gsOpenedRenderer(gsRendererNumber(variable != nullptr ? variable : settings.renderer));
    return settings.smooth60 && gsEngine == 1 && device == 2 && vu1Engine == 0 &&
           veskar2::env::onBySecondRule("PLEXO_VU1_THREAD");
}

// Fills gaps only: a variable the user has set keeps its value. The result says whether smooth 60
// is really in use, which can be false although the setting is on.
bool writeSettingsEnvironment(const Settings& settings, int gsEngine, int vu1Engine,
                              bool hdTexturesDone) {
    // Must stay ahead of smooth60Wanted, which tests this variable.
    setEnvIfUnset("PLEXO_VU1_THREAD", "1");
    setEnvIfUnset("VX_GS_UPSCALE", std::to_string(settings.internalResolution));
    if (settings.diagnostics) {
        setEnvIfUnset("PLEXO_PERF_LOG", "1");
        setEnvIfUnset("PLEXO_SDK_TRACE", "1");
    }
    const bool smooth60 = smooth60Wanted(settings, gsEngine, vu1Engine);
    if (smooth60) {
        static const char* const figure[][2] = {
            {"VX_FIG_INTERP", "replay-shadow"},
            {"VX_FIG_SHADOW_EVERY", "1"},
            {"VX_FIG_SHADOW_DELAY", "1"},
            {"VX_FIG_SHADOW_HASH_EVERY", "64"},
            {"VX_FIG_HELPER", "1"},
            {"VX_FIG_PRESENT", "1"},
            {"VX_FIG_ENGINE2", "1"},
            {"VX_FIG_TAIL_OK", "1"},
            {"PLEXO_PRESENT_NEW_ONLY", "1"},
        };
        // Each entry is filled on its own, so a user can preset one of them and still get the
        // rest.
        for (const auto& entry : figure) {
            setEnvIfUnset(entry[0], entry[1]);
        }
    }
    // When smooth 60 has already set this variable, the call finds it and changes nothing.
    if (settings.presentNewOnly) {
        setEnvIfUnset("PLEXO_PRESENT_NEW_ONLY", "1");
    }
    setEnvIfUnset("VX_GS_RENDERER", settings.renderer);
    setEnvIfUnset("VX_GS_AA", settings.antiAliasing);
    setEnvIfUnset("VX_GS_FILTER", settings.textureFiltering);
    setEnvIfUnset("VX_GS_ANISO", std::to_string(settings.anisotropicFiltering));
    setEnvIfUnset("VX_GS_EDGEAA", oneZero(settings.edgeAa));
    setEnvIfUnset("VX_GS_SHARPEN", oneZero(settings.sharpening));
    setEnvIfUnset("VX_GS_FINE_DEPTH", oneZero(settings.fineDepth));
    setEnvIfUnset("VX_FAR_SOLDIERS", oneZero(settings.farSoldiers));
    // Switched on only when the texture set is complete; playerModeLine names the half-made case
    // in the log.
    setEnvIfUnset("VX_GS_HD_TEXTURES", oneZero(settings.hdTextures && hdTexturesDone));
    setEnvIfUnset("PLEXO_LOOP_CYCLES", std::to_string(settings.eeLoopCycles));
    return smooth60;
}

std::string diagnosticsLine(const Settings& settings) {
    return std::string(log::blocks::veskar2Out.tag) + "diagnostics setting " +
           onOff(settings.diagnostics) + ", PLEXO_PERF_LOG " +
           (veskar2::env::on("PLEXO_PERF_LOG") ? "set" : "NOT set") + " (timing lines need both)";
}

// Mirrors the choice in chooseRunEngines: when a positive ratio from the command line was kept,
// that number is shown, not the setting it displaced.
std::string runAspectText(const CommandLineOptions& options, const Settings& settings) {
    const std::string& given = options.settingOverride(SettingOverride::aspect);
    if (!given.empty() && !isValidAspect(given) && options.aspectValue > 0.0f) {
        return formatAspect(options.aspectValue);
    }
    return settings.aspect;
}

// Call it after writeSettingsEnvironment, because the loop cycles come from the environment and so
// show a user's own value. smooth60 is the outcome, not the setting.
std::string playerModeLine(const Settings& settings, bool smooth60, bool hdTexturesDone,
                           const std::string& runAspect) {
    const char* loopCycles = veskar2::env::text("PLEXO_LOOP_CYCLES");
    const char* hdTextures = !settings.hdTextures ? "off"
                             : hdTexturesDone     ? "on"
                                                  : "on (not completely made)";
    std::string line = std::string(log::blocks::veskar2Out.tag) + "player mode: ee_loop_cycles ";
    // Appending a null pointer to a std::string is undefined, hence the question mark for a
    // missing variable.
    line += loopCycles != nullptr ? loopCycles : "?";
    line += ", aspect " + (runAspect.empty() ? settings.aspect : runAspect);
    line += ", display " + std::to_string(settings.display);
    line += ", internal resolution " + std::to_string(settings.internalResolution) + "x";
    line += std::string(", sharpening ") + onOff(settings.sharpening);
    line += std::string(", fine depth ") + onOff(settings.fineDepth);
    line += std::string(", smooth 60 ") + onOff(smooth60);
    line += std::string(", wide 2d ") + onOff(settings.wide2d);
    line += ", movies " + settings.movies;
    line += std::string(", ai movies ") + onOff(settings.aiMovies);
    line += std::string(", hd textures ") + hdTextures;
    line += std::string(", rumble ") + onOff(settings.rumble);
    line += ", button icons " + settings.buttonIcons;
    line += ", menu font " + settings.menuFont;
    line += ", battle hud " + settings.battleHud;
    return line;
}

// The command line comes first, then the setting, then a fixed name beside the main disc:
// "games/a.iso" leads to "games/Veskar II (Japan).iso". Whether the file exists isn't checked
// here.
std::filesystem::path japaneseDiscPath(const CommandLineOptions& options,
                                       const std::string& setting) {
    if (!options.japaneseIso.empty()) {
        return options.japaneseIso;
    }
    if (!setting.empty()) {
        return std::filesystem::path(setting);
    }
    return options.isoPath.parent_path() / "Veskar II (Japan).iso";
}

void setEnvIfUnset(const char* name, const std::string& value) {
    if (veskar2::env::textByName(name) == nullptr) {
        setEnvironmentValue(name, value, false);
    }
}

} // namespace veskar2
