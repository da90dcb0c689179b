/*
 * Checks how the settings file, the command line and variables set by the user combine into one
 * run. Single steps come first: overrides written into a settings record, the choice of engines,
 * the environment written from the record, and the lines that report it. preparePlayerRun is then
 * run whole against a temporary settings file. The tests share the process environment and the
 * global settings records, so the fixture clears the variables and tests of the whole run put the
 * records they check back to defaults.
 */
#include "veskar2/player_preparation.h"

#include "platform/shell_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace vxtest {
// Nothing here sets the counter back, so a test notes its value first and compares with that.
extern int launcherRuns;                // fake_launcher.cpp
extern veskar2::Settings launcherGiven; // fake_launcher.cpp
} // namespace vxtest

namespace {

namespace fs = std::filesystem;
using veskar2::CommandLineOptions;
using veskar2::SettingOverride;
using veskar2::Settings;

// Must name every variable the preparation writes. One that is left out would keep its value after
// a test, and since values already set win, it would change the tests that follow. A new variable
// also belongs in the expected map of DefaultSettingsEnvironment.
const char* const preparedVariables[] = {
    "PLEXO_VU1_THREAD",
    "VX_GS_UPSCALE",
    "PLEXO_PERF_LOG",
    "PLEXO_SDK_TRACE",
    "VX_FIG_INTERP",
    "VX_FIG_SHADOW_EVERY",
    "VX_FIG_SHADOW_DELAY",
    "VX_FIG_SHADOW_HASH_EVERY",
    "VX_FIG_HELPER",
    "VX_FIG_PRESENT",
    "VX_FIG_ENGINE2",
    "VX_FIG_TAIL_OK",
    "PLEXO_PRESENT_NEW_ONLY",
    "VX_GS_RENDERER",
    "VX_GS_AA",
    "VX_GS_FILTER",
    "VX_GS_ANISO",
    "VX_GS_EDGEAA",
    "VX_GS_SHARPEN",
    "VX_GS_FINE_DEPTH",
    "VX_FAR_SOLDIERS",
    "VX_GS_HD_TEXTURES",
    "PLEXO_LOOP_CYCLES",
};

// Clears the variables the preparation writes and puts the old values back.
class PreparedEnvironment : public testing::Test {
protected:
    // The marker keeps an unset variable apart from an empty one, which counts as set, and avoids
    // building a string from a null pointer.
    static std::string env(const char* name) {
        const char* value = std::getenv(name);
        return value ? value : "<unset>";
    }

private:
    // Built before the test body and destroyed after it, so the old values return even when an
    // ASSERT leaves the test early.
    vxtest::ClearedVariables cleared_{preparedVariables};
};

TEST(PlayerPreparation, WindowWidthForHeight) {
    EXPECT_EQ(veskar2::windowWidthForHeight(1080), 1920);
    EXPECT_EQ(veskar2::windowWidthForHeight(1081), 1922);
    EXPECT_EQ(veskar2::windowWidthForHeight(720), 1280);
    EXPECT_EQ(veskar2::windowWidthForHeight(1), 2);
}

TEST(PlayerPreparation, OverridesNotGivenChangeNothing) {
    Settings settings;
    // Both values differ from the defaults, so a function that wrote defaults for missing
    // overrides would be caught.
    settings.display = 2;
    settings.smooth60 = false;
    const Settings before = settings;
    veskar2::applySettingOverrides(CommandLineOptions{}, settings);
    veskar2::applyCheckUpdatesOverride(CommandLineOptions{}, settings);
    EXPECT_EQ(settings, before);
}

// Every override is given in one go, so one that lands in the wrong field shows up as well. The
// window height alone sets both sides of the resolution, with the width worked out as in
// WindowWidthForHeight.
TEST(PlayerPreparation, OverridesTable) {
    CommandLineOptions options;
    options.settingOverride(SettingOverride::aspect) = "21:9";
    options.settingOverride(SettingOverride::display) = "fullscreen";
    options.settingOverride(SettingOverride::movies) = "ai";
    options.settingOverride(SettingOverride::hdTextures) = "on";
    options.settingOverride(SettingOverride::rumble) = "off";
    options.settingOverride(SettingOverride::vsync) = "sometimes";
    options.settingOverride(SettingOverride::buttonIcons) = "xbox";
    options.settingOverride(SettingOverride::menuFont) = "original";
    options.settingOverride(SettingOverride::battleHud) = "sharp";
    options.settingOverride(SettingOverride::sharpening) = "off";
    options.settingOverride(SettingOverride::wide2d) = "on";
    options.settingOverride(SettingOverride::voice) = "japanese";
    options.windowHeight = 1081;
    options.internalRes = 3;
    options.eeLoopCycles = 9;
    Settings settings;
    veskar2::applySettingOverrides(options, settings);
    EXPECT_EQ(settings.aspect, "21:9");
    EXPECT_EQ(settings.display, 1);
    EXPECT_EQ(settings.resolutionWidth, 1922);
    EXPECT_EQ(settings.resolutionHeight, 1081);
    EXPECT_EQ(settings.internalResolution, 3);
    EXPECT_EQ(settings.eeLoopCycles, 9);
    EXPECT_EQ(settings.movies, "ai");
    EXPECT_TRUE(settings.hdTextures);
    EXPECT_FALSE(settings.rumble);
    EXPECT_FALSE(settings.vsync) << "any text but on is off";
    EXPECT_EQ(settings.buttonIcons, "xbox");
    EXPECT_EQ(settings.menuFont, "original");
    EXPECT_EQ(settings.battleHud, "sharp");
    EXPECT_FALSE(settings.sharpening);
    EXPECT_TRUE(settings.wide2d);
    EXPECT_EQ(settings.voice, "japanese");
    EXPECT_TRUE(settings.checkUpdates) << "check_updates is applied on its own";

    options.settingOverride(SettingOverride::checkUpdates) = "off";
    veskar2::applyCheckUpdatesOverride(options, settings);
    EXPECT_FALSE(settings.checkUpdates);
}

// The names are matched with their case, and a text that is not known gives 0, the same as
// "borderless".
TEST(PlayerPreparation, DisplayAndAspectOverrides) {
    const struct {
        const char* display;
        int value;
    } displays[] = {{"fullscreen", 1}, {"windowed", 2}, {"borderless", 0}, {"Windowed", 0}};
    for (const auto& d : displays) {
        CommandLineOptions options;
        options.settingOverride(SettingOverride::display) = d.display;
        Settings settings;
        // Starts away from 0, so that a result of 0 was really written and not just left in place.
        settings.display = 2;
        veskar2::applySettingOverrides(options, settings);
        EXPECT_EQ(settings.display, d.value) << d.display;
    }
    CommandLineOptions options;
    // A ratio with a zero side has no value, so the default stays.
    options.settingOverride(SettingOverride::aspect) = "5:0";
    Settings settings;
    veskar2::applySettingOverrides(options, settings);
    EXPECT_EQ(settings.aspect, "16:9") << "an invalid ratio is not taken";
}

// The height of 1080 would give 1920x1080, but the full resolution decides.
TEST(PlayerPreparation, ResolutionWinsOverWindowHeight) {
    CommandLineOptions options;
    options.windowHeight = 1080;
    options.resolutionWidth = 1280;
    options.resolutionHeight = 720;
    Settings settings;
    veskar2::applySettingOverrides(options, settings);
    EXPECT_EQ(settings.resolutionWidth, 1280);
    EXPECT_EQ(settings.resolutionHeight, 720);
    // Zero is a value in its own right and does not mean "not given": if it did, the window height
    // would take over again and give 1920.
    options.resolutionWidth = 0;
    options.resolutionHeight = 0;
    veskar2::applySettingOverrides(options, settings);
    EXPECT_EQ(settings.resolutionWidth, 0) << "0x0 is the desktop";
}

// An engine named on the command line stays as it is; otherwise the GS engine becomes 1 and the
// sound engine follows the settings, 1 for "orvex" and 0 for "toolkit". The aspect comes from the
// settings unless the command line gave a number without a valid override text.
TEST(PlayerPreparation, RunEngines) {
    Settings settings;
    settings.aspect = "4:3";
    settings.soundEngine = "orvex";
    {
        CommandLineOptions options;
        veskar2::chooseRunEngines(options, settings);
        EXPECT_EQ(options.gsEngine, 1) << "the Orvex GS without --gs";
        EXPECT_EQ(options.spu2Engine, 1);
        EXPECT_FLOAT_EQ(options.aspectValue, 4.0f / 3.0f);
    }
    {
        CommandLineOptions options;
        // This is how a choice of the CPU engines looks: the flags are set while the engine
        // numbers keep their default of 0.
        options.gsGiven = true;
        options.spu2Given = true;
        options.aspectValue = 2.0f;
        veskar2::chooseRunEngines(options, settings);
        EXPECT_EQ(options.gsEngine, 0) << "--gs cpu keeps the CPU GS";
        EXPECT_EQ(options.spu2Engine, 0);
        EXPECT_FLOAT_EQ(options.aspectValue, 2.0f) << "--aspect without a settings override";
        // The settings still say 4:3, because applySettingOverrides is not called here. The result
        // of 4/3 therefore shows that the override's text only decides where the ratio is read
        // from.
        options.settingOverride(SettingOverride::aspect) = "16:9";
        veskar2::chooseRunEngines(options, settings);
        EXPECT_FLOAT_EQ(options.aspectValue, 4.0f / 3.0f)
            << "with a valid override the settings' (already overridden) ratio counts";
    }
    settings.soundEngine = "toolkit";
    CommandLineOptions options;
    veskar2::chooseRunEngines(options, settings);
    EXPECT_EQ(options.spu2Engine, 0);
}

TEST_F(PreparedEnvironment, DefaultSettingsEnvironment) {
    Settings settings;
    settings.eeLoopCycles = 4;
    // The result is the smooth 60 decision, which the caller passes on to playerModeLine.
    EXPECT_TRUE(veskar2::writeSettingsEnvironment(settings, 1, 0, false));
    // The whole set for default settings. The two diagnostic variables must stay unset, while HD
    // textures, also off, are written as "0".
    const std::map<std::string, std::string> expected = {
        {"PLEXO_VU1_THREAD", "1"},
        {"VX_GS_UPSCALE", "6"},
        {"PLEXO_PERF_LOG", "<unset>"},
        {"PLEXO_SDK_TRACE", "<unset>"},
        {"VX_FIG_INTERP", "replay-shadow"},
        {"VX_FIG_SHADOW_EVERY", "1"},
        {"VX_FIG_SHADOW_DELAY", "1"},
        {"VX_FIG_SHADOW_HASH_EVERY", "64"},
        {"VX_FIG_HELPER", "1"},
        {"VX_FIG_PRESENT", "1"},
        {"VX_FIG_ENGINE2", "1"},
        {"VX_FIG_TAIL_OK", "1"},
        {"PLEXO_PRESENT_NEW_ONLY", "1"},
        {"VX_GS_RENDERER", "d3d11"},
        {"VX_GS_AA", "fxaa"},
        {"VX_GS_FILTER", "ps2"},
        {"VX_GS_ANISO", "16"},
        {"VX_GS_EDGEAA", "1"},
        {"VX_GS_SHARPEN", "1"},
        {"VX_GS_FINE_DEPTH", "1"},
        {"VX_FAR_SOLDIERS", "1"},
        {"VX_GS_HD_TEXTURES", "0"},
        {"PLEXO_LOOP_CYCLES", "4"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(env(name.c_str()), value) << name;
    }
}

// The fixture has cleared the whole list, so the two variables set here stand for the user's own
// and must come through unchanged.
TEST_F(PreparedEnvironment, UserSetVariablesWin) {
    ::setenv("VX_GS_RENDERER", "vulkan", 1);
    ::setenv("PLEXO_LOOP_CYCLES", "", 1);
    Settings settings;
    EXPECT_TRUE(veskar2::writeSettingsEnvironment(settings, 1, 0, false))
        << "the decision looks at the setting, not the variable";
    EXPECT_EQ(env("VX_GS_RENDERER"), "vulkan");
    EXPECT_EQ(env("PLEXO_LOOP_CYCLES"), "") << "set, even empty, counts as set";
}

// Smooth 60 needs the VU1 thread, and the user's 0 is not overwritten, so the decision falls to
// false although the setting is on. The variables that go with smooth 60 are then not written at
// all.
TEST_F(PreparedEnvironment, UserTurnedTheVu1ThreadOff) {
    ::setenv("PLEXO_VU1_THREAD", "0", 1);
    Settings settings;
    EXPECT_FALSE(veskar2::writeSettingsEnvironment(settings, 1, 0, true));
    EXPECT_EQ(env("VX_FIG_INTERP"), "<unset>");
    EXPECT_EQ(env("PLEXO_PRESENT_NEW_ONLY"), "<unset>");
    EXPECT_NE(veskar2::playerModeLine(settings, false, true).find(", smooth 60 off,"),
              std::string::npos);
}

// Smooth 60 needs four things at once: the setting, GS engine 1, VU1 engine 0 and the thread
// variable at 1. Each failing row breaks one of them, except the last, which shows that the Vulkan
// renderer does not make up for the CPU GS.
TEST_F(PreparedEnvironment, Smooth60Conditions) {
    struct Case {
        const char* what;
        bool smooth60;
        int gsEngine;
        const char* renderer;
        int vu1Engine;
        bool decision;
    };
    // Every renderer value opens the Vulkan device here: the device decides.
    const Case cases[] = {
        {"all met", true, 1, "d3d11", 0, true},
        {"setting off", false, 1, "d3d11", 0, false},
        {"CPU GS", true, 0, "d3d11", 0, false},
        {"d3d12", true, 1, "d3d12", 0, true},
        {"vulkan", true, 1, "vulkan", 0, true},
        {"interpreter VU1", true, 1, "d3d11", 1, false},
        {"vulkan, CPU GS", true, 0, "vulkan", 0, false},
    };
    ::setenv("PLEXO_VU1_THREAD", "1", 1);
    // smooth60Wanted reads the thread variable but is called here without
    // writeSettingsEnvironment, which would have written it, so the test has set it beforehand.
    for (const Case& c : cases) {
        Settings settings;
        settings.smooth60 = c.smooth60;
        settings.renderer = c.renderer;
        EXPECT_EQ(veskar2::smooth60Wanted(settings, c.gsEngine, c.vu1Engine), c.decision) << c.what;
    }
    // The software renderer, asked for through the variable, has no
    // in-between frames whatever the setting names.
    ::setenv("VX_GS_RENDERER", "sw", 1);
    // Default settings meet the other conditions, so the variable alone turns the answer.
    EXPECT_FALSE(veskar2::smooth60Wanted(Settings{}, 1, 0)) << "software renderer";
    ::setenv("VX_GS_RENDERER", "d3d12", 1);
    EXPECT_TRUE(veskar2::smooth60Wanted(Settings{}, 1, 0)) << "d3d12 opens Vulkan";
    ::unsetenv("VX_GS_RENDERER");
    ::setenv("PLEXO_VU1_THREAD", "1 ", 1);
    // The renderer variable is removed first, which leaves the trailing space as the only reason
    // for the refusal: the text is compared whole, without trimming.
    EXPECT_FALSE(veskar2::smooth60Wanted(Settings{}, 1, 0)) << "exactly 1";
}

TEST_F(PreparedEnvironment, DiagnosticsPresentNewOnlyAndHdTextures) {
    Settings settings;
    settings.diagnostics = true;
    // PLEXO_PRESENT_NEW_ONLY can be asked for in two ways, by smooth 60 or by this setting. With
    // smooth 60 off, the "1" below can come only from here.
    settings.presentNewOnly = true;
    settings.smooth60 = false;
    settings.hdTextures = true;
    // A switch that is off is written as "0" and not left unset.
    settings.edgeAa = false;
    EXPECT_FALSE(veskar2::writeSettingsEnvironment(settings, 1, 0, true));
    EXPECT_EQ(env("PLEXO_PERF_LOG"), "1");
    EXPECT_EQ(env("PLEXO_SDK_TRACE"), "1");
    EXPECT_EQ(env("PLEXO_PRESENT_NEW_ONLY"), "1");
    EXPECT_EQ(env("VX_FIG_INTERP"), "<unset>");
    EXPECT_EQ(env("VX_GS_HD_TEXTURES"), "1");
    EXPECT_EQ(env("VX_GS_EDGEAA"), "0");
    // The line looks at the variable as well as the setting, so it is right only after
    // writeSettingsEnvironment has run.
    EXPECT_EQ(veskar2::diagnosticsLine(settings),
              "[veskar2] diagnostics setting on, PLEXO_PERF_LOG set (timing lines need both)");
}

// Depends on the cleared environment: a variable left over from the shell that starts the tests
// would change the line.
TEST_F(PreparedEnvironment, DiagnosticsLineWithoutThePerfLog) {
    EXPECT_EQ(veskar2::diagnosticsLine(Settings{}),
              "[veskar2] diagnostics setting off, PLEXO_PERF_LOG NOT set (timing lines need both)");
}

// The loop cycles are taken from the environment and not from the record, hence the "?" while the
// variable is unset and 8 once it is set. The second argument is the smooth 60 decision, and the
// third tells whether the HD textures are completely made.
TEST_F(PreparedEnvironment, PlayerModeLine) {
    Settings settings;
    EXPECT_EQ(veskar2::playerModeLine(settings, true, false),
              "[veskar2] player mode: ee_loop_cycles ?, aspect 16:9, display 0, internal "
              "resolution 6x, sharpening on, fine depth on, smooth 60 on, wide 2d off, movies 4:3, "
              "ai movies off, hd textures off, rumble on, button icons auto, menu font sharp, "
              "battle hud ai");
    ::setenv("PLEXO_LOOP_CYCLES", "8", 1);
    settings.hdTextures = true;
    const std::string line = veskar2::playerModeLine(settings, false, false);
    EXPECT_EQ(line.rfind("[veskar2] player mode: ee_loop_cycles 8,", 0), 0u);
    EXPECT_NE(line.find(", hd textures on (not completely made),"), std::string::npos);
    EXPECT_NE(veskar2::playerModeLine(settings, false, true).find(", hd textures on,"),
              std::string::npos);
}

// A number given to --aspect is the run's aspect, and the line says it; a
// named one is the setting's.
TEST_F(PreparedEnvironment, PlayerModeLineGivesTheAspectOfTheRun) {
    Settings settings;
    struct Case {
        std::string given;
        float value;
        std::string shown;
    };
    for (const Case& c :
         {Case{"1.5", 1.5f, "1.50:1"}, Case{"2.39:1", 2.39f, "2.39:1"}, Case{"", 0.0f, "16:9"}}) {
        CommandLineOptions options;
        options.settingOverride(SettingOverride::aspect) = c.given;
        // Filled in by hand, because no command line is parsed here that would turn the text into
        // its number.
        options.aspectValue = c.value;
        EXPECT_NE(veskar2::playerModeLine(settings, false, false,
                                          veskar2::runAspectText(options, settings))
                      .find(", aspect " + c.shown + ","),
                  std::string::npos)
            << c.given;
    }
}

// Only the exact texts "original" and "sharp" have modes of their own; a different spelling gets
// the same mode as "ai".
TEST(PlayerPreparation, BattleHudModes) {
    EXPECT_EQ(veskar2::battleHudMode("original"), 0);
    EXPECT_EQ(veskar2::battleHudMode("sharp"), 1);
    EXPECT_EQ(veskar2::battleHudMode("ai"), 2);
    EXPECT_EQ(veskar2::battleHudMode("Sharp"), 2);
}

// Follows one start from file to environment: the record is read, the launcher shown, the
// overrides applied, the engines chosen, the variables written and the lines printed. SDL's dummy
// audio driver keeps the run independent of a sound device.
TEST_F(PreparedEnvironment, WholePreparationOfAnInteractiveRun) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    vxtest::TempFolder dir;
    const auto ini = dir.path() / "veskar2.ini";
    // The file has Windows line ends. The values must come out without the carriage return, or
    // "launcher=on" would not be followed directly by the separator in the printed line.
    vxtest::writeAll(ini, "launcher=on\r\nsound_engine=orvex\r\nbattle_hud=sharp\r\n"
                          "card_backup=off\r\nrenderer=d3d12\r\n");
    CommandLineOptions options;
    // Nothing is created at this path. The memory card folder is worked out from its parent, which
    // gives disc/mc0.
    options.elfPath = dir.path() / "disc" / "SLUS_297.13";
    options.settingOverride(SettingOverride::movies) = "off";
    options.internalRes = 2;
    vxtest::StreamGrab out(std::cout);
    vxtest::StreamGrab err(std::cerr);
    const int runsBefore = vxtest::launcherRuns;
    ASSERT_TRUE(veskar2::preparePlayerRun(options, ini));

    const std::string text = out.text();
    EXPECT_EQ(text.rfind("[veskar2] ---- system ----\n", 0), 0u) << text;
    EXPECT_NE(text.find("[veskar2] Settings: | launcher=on | sound_engine=orvex"),
              std::string::npos);
    EXPECT_NE(text.find("\n[veskar2] diagnostics setting off, PLEXO_PERF_LOG NOT set"),
              std::string::npos);
    // The 4 is read from PLEXO_LOOP_CYCLES, which the fixture cleared, so the environment must
    // have been written before this line was printed. The 2x comes from the command line.
    EXPECT_NE(text.find("\n[veskar2] player mode: ee_loop_cycles 4, aspect 16:9, display 0, "
                        "internal resolution 2x,"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", smooth 60 on,"), std::string::npos) << "d3d12 opens Vulkan";
    EXPECT_NE(text.find(", movies off,"), std::string::npos);
    EXPECT_EQ(vxtest::launcherRuns, runsBefore + 1);

    EXPECT_EQ(veskar2::launcherCardFolder(), dir.path() / "disc" / "mc0");
    EXPECT_EQ(options.gsEngine, 1);
    EXPECT_EQ(options.spu2Engine, 1);
    EXPECT_FLOAT_EQ(options.aspectValue, 16.0f / 9.0f);
    // The record of the run is a mix: movies and the internal resolution come from the command
    // line, the battle HUD from the file.
    EXPECT_EQ(Settings::instance().movies, "off");
    EXPECT_EQ(Settings::instance().battleHud, "sharp");
    EXPECT_EQ(Settings::instance().internalResolution, 2);
    EXPECT_EQ(env("VX_GS_UPSCALE"), "2");
    EXPECT_EQ(env("VX_GS_RENDERER"), "d3d12");
    EXPECT_EQ(env("VX_FIG_INTERP"), "replay-shadow");
    // The record is global to the process; left as it is, later tests would start with this run's
    // choices.
    Settings::instance() = Settings{};
}

// The launcher saves the record it is given, and the in-game keys save
// the stored one: neither holds a one-run switch.
TEST_F(PreparedEnvironment, CommandLineOverridesNeverReachTheSavedRecord) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    vxtest::TempFolder dir;
    const auto ini = dir.path() / "veskar2.ini";
    vxtest::writeAll(ini, "launcher=on\r\ncheck_updates=on\r\ncard_backup=off\r\n"
                          "internal_resolution=4\r\nmovies=zoom\r\nfps_counter=on\r\n");
    CommandLineOptions options;
    options.elfPath = dir.path() / "disc" / "SLUS_297.13";
    options.settingOverride(SettingOverride::checkUpdates) = "off";
    options.settingOverride(SettingOverride::movies) = "4:3";
    options.settingOverride(SettingOverride::fpsCounter) = "off";
    options.internalRes = 2;
    vxtest::StreamGrab out(std::cout);
    vxtest::StreamGrab err(std::cerr);
    ASSERT_TRUE(veskar2::preparePlayerRun(options, ini));
    // Both records must still hold the file's values: the copy the launcher was given and the one
    // kept for saving.
    for (const Settings* saved : {&vxtest::launcherGiven, &Settings::stored()}) {
        EXPECT_TRUE(saved->checkUpdates);
        EXPECT_EQ(saved->internalResolution, 4);
        EXPECT_EQ(saved->movies, "zoom");
        EXPECT_TRUE(saved->fpsCounter);
    }
    EXPECT_FALSE(Settings::instance().checkUpdates) << "the run itself has the overrides";
    EXPECT_EQ(Settings::instance().internalResolution, 2);
    EXPECT_EQ(Settings::instance().movies, "4:3");
    // This run fills both global records, so both go back to defaults.
    Settings::instance() = Settings{};
    Settings::stored() = Settings{};
}

// No settings file exists beforehand, so the run starts from defaults and must create it. The
// launcher is refused and the CPU GS kept, which also switches smooth 60 off in the printed line.
TEST_F(PreparedEnvironment, FirstStartWritesTheSettingsFile) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    vxtest::TempFolder dir;
    const auto ini = dir.path() / "veskar2.ini";
    CommandLineOptions options;
    options.launcherChoice = 0;
    options.gsGiven = true;
    vxtest::StreamGrab out(std::cout);
    vxtest::StreamGrab err(std::cerr);
    const int runsBefore = vxtest::launcherRuns;
    ASSERT_TRUE(veskar2::preparePlayerRun(options, ini));
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_EQ(options.gsEngine, 0) << "--gs cpu stays";
    EXPECT_EQ(vxtest::launcherRuns, runsBefore) << "--no-launcher";
    EXPECT_NE(out.text().find(", smooth 60 off,"), std::string::npos) << "the CPU GS";
    Settings::instance() = Settings{};
}

// Goes through the three states a variable can have: unset is written, set is kept, and set but
// empty is kept too. The name is not in the fixture's list, so the test removes it before and
// after.
TEST(SetEnvIfUnset, UserValueWins) {
    ::unsetenv("VX_TEST_SET_IF_UNSET");
    veskar2::setEnvIfUnset("VX_TEST_SET_IF_UNSET", "first");
    EXPECT_STREQ(std::getenv("VX_TEST_SET_IF_UNSET"), "first");
    veskar2::setEnvIfUnset("VX_TEST_SET_IF_UNSET", "second");
    EXPECT_STREQ(std::getenv("VX_TEST_SET_IF_UNSET"), "first");
    ::setenv("VX_TEST_SET_IF_UNSET", "", 1);
    veskar2::setEnvIfUnset("VX_TEST_SET_IF_UNSET", "third");
    EXPECT_STREQ(std::getenv("VX_TEST_SET_IF_UNSET"), "");
    ::unsetenv("VX_TEST_SET_IF_UNSET");
}

// The disc named on the command line wins over the one in the settings, and that one over a path
// worked out from the USA disc by putting "(Japan)" in place of "(USA)" in the same folder. None
// of these files needs to exist.
TEST(JapaneseDiscPath, Choice) {
    veskar2::CommandLineOptions o;
    o.isoPath = "/games/Veskar II (USA).iso";
    EXPECT_EQ(veskar2::japaneseDiscPath(o, ""), fs::path("/games/Veskar II (Japan).iso"));
    EXPECT_EQ(veskar2::japaneseDiscPath(o, "/j/set.iso"), fs::path("/j/set.iso"));
    o.japaneseIso = "/j/cmd.iso";
    EXPECT_EQ(veskar2::japaneseDiscPath(o, "/j/set.iso"), fs::path("/j/cmd.iso"));
}

} // namespace
