/*
 * Checks the settings record from text line to file and back: single lines applied to a default
 * record, whole files loaded with their refusals reported, and saves that must give the same bytes
 * again. The file tests share a fixture with a temporary folder and no SteamDeck variable, because
 * loading a missing file counts as a first start, which writes the file and may apply a device
 * preset. The line tests need no file; a refused value shows itself there by leaving the default
 * in place. The device probe is process-wide, so the test that installs one takes it out again.
 */
#include "veskar2/settings.h"
#include "veskar2/system_report.h"

#include "platform/display.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using veskar2::Settings;
namespace fs = std::filesystem;

// Gives each test its own ini path and hides SteamDeck, which would otherwise change the values of
// a first start. Tests may set the variable themselves, since TearDown puts back the state found
// at the start.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* deck = std::getenv("SteamDeck");
        hadDeck_ = deck != nullptr;
        if (hadDeck_) {
            // The text is copied before the variable is removed, because the pointer from getenv
            // may no longer be valid once the environment changes.
            oldDeck_ = deck;
        }
        ::unsetenv("SteamDeck");
        // Only the path is made here, not the file, so the first loadFrom in a test is a first
        // start unless the test writes the file before.
        ini_ = tmp_.path() / "veskar2.ini";
    }
    void TearDown() override {
        if (hadDeck_) {
            ::setenv("SteamDeck", oldDeck_.c_str(), 1);
        } else {
            ::unsetenv("SteamDeck");
        }
    }

    // Writes the text as it stands, without going through saveTo, so a test can load files the
    // program would not write itself. Any earlier ini is replaced.
    Settings loadText(const std::string& text) {
        vxtest::writeAll(ini_, text);
        return Settings::loadFrom(ini_);
    }

    vxtest::TempFolder tmp_;
    fs::path ini_;
    // Kept apart from the text, so that a variable set to an empty string is restored as empty and
    // not removed.
    bool hadDeck_ = false;
    std::string oldDeck_;
};

// Starts from the defaults each time, so a line that is refused gives a record equal to
// Settings().
Settings withLine(const std::string& line) {
    Settings s;
    s.applyLine(line);
    return s;
}

TEST_F(SettingsFile, FirstStartWritesTheDefaultsAndReadsThemBack) {
    // Without a preset the first start has nothing to tell, so standard output must stay empty.
    vxtest::StreamGrab out(std::cout);
    const Settings first = Settings::loadFrom(ini_);
    EXPECT_EQ(first, Settings());
    // The load itself must have created the file: nothing before this line saves.
    ASSERT_TRUE(fs::exists(ini_));
    EXPECT_EQ(out.text(), "");
    const std::string bytes = vxtest::readAll(ini_);
    EXPECT_EQ(Settings::loadFrom(ini_), Settings());
    // Loading and saving again must not change a byte; otherwise the file would drift a little
    // with each start.
    ASSERT_TRUE(Settings::loadFrom(ini_).saveTo(ini_));
    EXPECT_EQ(vxtest::readAll(ini_), bytes);
    // A save goes through this neighbouring file, which must be gone once it has taken the ini's
    // place.
    EXPECT_FALSE(fs::exists(tmp_.path() / "veskar2.ini.tmp"));
}

TEST_F(SettingsFile, WrittenWithCrLfAndTheFixedLayout) {
    ASSERT_TRUE(Settings().saveTo(ini_));
    const std::string bytes = vxtest::readAll(ini_);
    // Every line ends with CR LF, and there is no lone LF.
    std::size_t lf = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++lf;
            // Stops the test when the file opens with a line feed, as the next line would then
            // read before the start of the text.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(bytes[i - 1], '\r') << "at byte " << i;
        }
    }
    // Counts every line, blank ones and comments included, so a setting added to the file or taken
    // from it changes this number.
    EXPECT_EQ(lf, 94u);
    // Builds one whole line with its comment. The leading CR LF ties the key to the start of a
    // line, so "aspect" could not match at the end of a longer key.
    auto kv = [](const char* key, const char* value, int pad, const char* comment) {
        return std::string("\r\n") + key + " = " + value + std::string(pad, ' ') + "# " + comment +
               "\r\n";
    };
    // These are excerpts, each unbroken within itself. Where two lines built by kv follow each
    // other, substr(2) drops the second one's leading CR LF, because the first has already ended
    // its line. The empty iso and japanese_disc values still keep the space after the equals sign.
    const std::string lines[] = {
        "# Veskar II PC settings. The launcher writes this file; values can also be edited "
        "here.\r\n",
        kv("aspect", "16:9", 15, "auto, 4:3, 16:10, 16:9, 21:9, 32:9"),
        kv("resolution", "desktop", 7,
           "desktop or WIDTHxHEIGHT: Fullscreen's display mode, Windowed's window size"),
        kv("renderer", "d3d11", 12,
           "d3d11, d3d12, vulkan (Linux has no Direct3D: each opens Vulkan)"),
        kv("anisotropic_filtering", "16", 3, "0, 2, 4, 8, 16"),
        "\r\n# iso: your US disc image, remembered from the file picker; empty = look beside the "
        "program (no comment after it: a path may hold a #)\r\niso = " +
            kv("japanese_disc", "", 10,
               "its disc image; empty = \"Veskar II (Japan).iso\" beside the US one"),
        "\r\nrumble = on" + kv("button_icons", "auto", 6,
                               "auto (matches the controller), playstation, xbox (sharp "
                               "redrawn), original"),
        kv("diagnostics", "off", 6,
           "frame timing lines and SDK call traces in logs/veskar2.log (for finding dips)"),
        kv("card_backup", "on", 10, "copy the memory card to backups/ at each start"),
        "\r\n\r\n# Keyboard (key names as the launcher shows them, or none)\r\nkey_up = Up\r\n",
        "\r\nkey_cross = X\r\n",
        "\r\nkey_l2 = Left Shift\r\n",
        "\r\nkey_rstick_right = Num 6\r\n\r\n# Controller: a, b, x, y, lb, rb, lt, rt, back, "
        "start, ls, rs, dpad_up/down/left/right, none\r\npad_up = dpad_up\r\n",
        "\r\npad_r3 = rs\r\n\r\n# Mouse as a controller: click in the game to use it, F2 gives "
        "it back\r\nmouse = off" +
            kv("mouse_moves", "right_stick", 3, "right_stick, left_stick") +
            kv("mouse_sensitivity", "5", 7, "1 to 10").substr(2) +
            "# Buttons: a PS2 button name as in the keyboard list above, other_stick (held), or "
            "none\r\nmouse_left = cross\r\n",
        "\r\nmouse_middle = other_stick\r\n",
        "\r\nmouse_wheel_down = r1\r\n",
    };
    for (const std::string& l : lines) {
        EXPECT_NE(bytes.find(l), std::string::npos) << l;
    }
    // The tail is 23 bytes: 21 for the text and 2 for CR LF. Nothing may follow the last binding,
    // not even a blank line.
    EXPECT_EQ(bytes.substr(bytes.size() - 23), "mouse_wheel_down = r1\r\n");
}

TEST_F(SettingsFile, RoundTripAtEveryBound) {
    // Each record holds every numeric field at one end of its range and a
    // choice of every word setting; reading it back must give it whole, and
    // a second save the same bytes.
    Settings low;
    low.aspect = "auto";
    low.display = 1;
    low.resolutionWidth = 640;
    low.resolutionHeight = 360;
    low.internalResolution = 1;
    low.renderer = "d3d12";
    low.antiAliasing = "off";
    low.textureFiltering = "forced_sprites";
    low.anisotropicFiltering = 0;
    low.edgeAa = low.sharpening = low.fineDepth = low.farSoldiers = false;
    low.volume = 0;
    low.soundEngine = "standard";
    low.eeLoopCycles = 1;
    low.wide2d = low.aiMovies = low.hdTextures = true;
    low.movies = "zoom";
    low.voice = "japanese";
    // Written without quotes this path would be cut at the space before the #, as the line tests
    // show with "D:\Games\My #1\disc.iso", which loads as "D:\Games\My".
    low.iso = "/media/disc #1/\"quoted\" Veskar II (USA).iso";
    low.japaneseDisc = "#2/j#.iso"; // a '#' that opens the value is no comment
    low.uiScale = 100;
    low.fpsCounter = false;
    low.diagnostics = low.presentNewOnly = true;
    low.vsync = low.smooth60 = low.rumble = false;
    low.buttonIcons = "original";
    low.menuFont = "original";
    low.battleHud = "original";
    low.checkUpdates = low.cardBackup = low.launcher = false;
    // Code 0 is "none", so nearly all actions are unbound here; the few codes set below cover
    // named keys and one that has to be written as a number.
    low.keyBindings.fill(0);
    low.keyBindings[0] = 161; // a code without a name
    low.keyBindings[1] = 32;
    low.keyBindings[2] = 96;
    low.keyBindings[3] = 92;
    low.padBindings.fill(0);
    low.padBindings[0] = 14;
    low.mouse = true;
    low.mouseMovesRightStick = false;
    low.mouseSensitivity = 1;
    // The third slot is the middle button, which may hold other_stick; the wheel slots at the end
    // take ordinary buttons.
    low.mouseBindings = {veskar2::kMouseNone, 0, veskar2::kMouseOtherStick, 15, 1, 2, 3};

    // Copied from low, so the switches and the words not set again stay away from their defaults
    // in both records.
    Settings high = low;
    high.aspect = "32:9";
    high.display = 2;
    high.resolutionWidth = 15360;
    high.resolutionHeight = 8640;
    high.internalResolution = 8;
    high.renderer = "vulkan";
    high.antiAliasing = "smaa";
    high.textureFiltering = "nearest";
    high.anisotropicFiltering = 16;
    high.volume = 100;
    high.eeLoopCycles = 64;
    high.uiScale = 200;
    high.mouseSensitivity = 10;
    high.iso.clear();
    high.japaneseDisc = "\"Japan\" disc.iso"; // and one that opens with a quote
    // One code in all slots: a key bound to several actions is kept and not sorted out on saving
    // or loading.
    high.keyBindings.fill(346);
    high.padBindings.fill(17);
    high.mouseBindings.fill(15);

    // The second record is saved over the first one's file, so nothing of the earlier content may
    // survive into it.
    for (const Settings* s : {&low, &high}) {
        ASSERT_TRUE(s->saveTo(ini_));
        const std::string first = vxtest::readAll(ini_);
        const Settings back = Settings::loadFrom(ini_);
        EXPECT_EQ(back, *s);
        EXPECT_EQ(back.iso, s->iso);
        ASSERT_TRUE(back.saveTo(ini_));
        EXPECT_EQ(vxtest::readAll(ini_), first);
    }
}

// Values that only a quoted line can carry: each must come back whole.
TEST_F(SettingsFile, JapaneseDiscRoundTrips) {
    // Bare, these would lose something: " a " would be trimmed to "a", and a lone "#" or a tab
    // would load as nothing or as something else. Quotes inside the value must not end it early,
    // as in x"y"z.
    for (const char* value :
         {"#2/j.iso", "#", "\"q\" j.iso", "\"", "a\"", " a ", "\t", "trailing ", "x\"y\"z"}) {
        Settings s;
        s.japaneseDisc = value;
        ASSERT_TRUE(s.saveTo(ini_));
        const std::string first = vxtest::readAll(ini_);
        const Settings back = Settings::loadFrom(ini_);
        EXPECT_EQ(back.japaneseDisc, s.japaneseDisc) << first;
        EXPECT_EQ(back, s) << value;
        ASSERT_TRUE(back.saveTo(ini_));
        EXPECT_EQ(vxtest::readAll(ini_), first) << value;
    }
}

// The saver turns codes into names through a table, so a code outside it is brought to the nearest
// end first: 42 becomes the last name, rs, and -3 the first, none.
TEST_F(SettingsFile, PadCodesOutsideTheTableAreWrittenClamped) {
    Settings s;
    s.padBindings[0] = 42;
    s.padBindings[1] = -3;
    ASSERT_TRUE(s.saveTo(ini_));
    const std::string bytes = vxtest::readAll(ini_);
    EXPECT_NE(bytes.find("\r\npad_up = rs\r\npad_down = none\r\n"), std::string::npos);
}

TEST_F(SettingsFile, StaleTempFileIsReplaced) {
    // A .tmp left by a crash during an earlier save.
    vxtest::writeAll(tmp_.path() / "veskar2.ini.tmp", "garbage that is longer than the rest\n");
    // A volume other than the default proves that the loaded text is from this save.
    Settings s;
    s.volume = 42;
    ASSERT_TRUE(s.saveTo(ini_));
    EXPECT_FALSE(fs::exists(tmp_.path() / "veskar2.ini.tmp"));
    EXPECT_EQ(Settings::loadFrom(ini_).volume, 42);
}

TEST_F(SettingsFile, KilledSaverLeavesAWholeFile) {
    // A child saves two different records over and over until it is killed
    // at some point between (or inside) its writes and renames. Whatever the
    // moment, the ini holds exactly one of the two files, never a mix.
    Settings a;
    a.volume = 11;
    Settings b;
    b.volume = 99;
    b.iso = "/some/long/path/to/make/the/file/differ/in/size/Veskar II (USA).iso";
    ASSERT_TRUE(a.saveTo(ini_));
    const std::string textA = vxtest::readAll(ini_);
    ASSERT_TRUE(b.saveTo(ini_));
    const std::string textB = vxtest::readAll(ini_);
    // If the two texts were equal, the comparisons below would prove nothing.
    ASSERT_NE(textA, textB);

    // The waits run 5, 12, 19, 26 and 33 ms, so the kill falls at a different point of the child's
    // work in each round.
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must not leave this loop: past it, it would run the rest of the test a
            // second time, beside the parent.
            for (unsigned i = 0;; ++i) {
                ((i & 1) ? b : a).saveTo(ini_);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        ::kill(pid, SIGKILL);
        // Waiting until the child is gone ensures that it cannot write any more while the file is
        // read below.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = vxtest::readAll(ini_);
        EXPECT_TRUE(now == textA || now == textB) << "round " << round;
        // The loader has to accept the file too, and give back one of the two records in full.
        const Settings back = Settings::loadFrom(ini_);
        EXPECT_TRUE(back == a || back == b);
    }
    // The next save goes through, whatever .tmp the kill left behind.
    ASSERT_TRUE(a.saveTo(ini_));
    EXPECT_EQ(vxtest::readAll(ini_), textA);
    EXPECT_FALSE(fs::exists(tmp_.path() / "veskar2.ini.tmp"));
}

// The save does not create the missing folder. It only returns false and prints nothing, unlike
// the failed replace in the next test, which writes a line to standard error.
TEST_F(SettingsFile, SaveIntoAMissingFolderFailsQuietly) {
    vxtest::StreamGrab err(std::cerr);
    EXPECT_FALSE(Settings().saveTo(tmp_.path() / "missing" / "veskar2.ini"));
    EXPECT_EQ(err.text(), "");
}

TEST_F(SettingsFile, FailedReplaceSaysSoAndKeepsTheOldFile) {
    // A folder in the ini's place cannot be replaced by a file.
    fs::create_directories(ini_);
    vxtest::StreamGrab err(std::cerr);
    EXPECT_FALSE(Settings().saveTo(ini_));
    EXPECT_EQ(err.text(), "[settings] could not write " + ini_.string() + "\n");
    EXPECT_TRUE(fs::is_directory(ini_));
    // The new text was already in the temporary file when the replace failed, so the failing path
    // has to remove it too.
    EXPECT_FALSE(fs::exists(tmp_.path() / "veskar2.ini.tmp"));
}

TEST_F(SettingsFile, SteamDeckPresetOnlyOnFirstStart) {
    ::setenv("SteamDeck", "1", 1);
    {
        // The grab ends with this block; the second start below gets a fresh one and can expect it
        // to stay empty.
        vxtest::StreamGrab out(std::cout);
        const Settings s = Settings::loadFrom(ini_);
        EXPECT_EQ(s.internalResolution, 2);
        EXPECT_FALSE(s.smooth60);
        EXPECT_FALSE(s.farSoldiers);
        EXPECT_EQ(s.battleHud, "sharp");
        EXPECT_EQ(out.text(),
                  "[veskar2] Steam Deck: first-start preset applied (internal resolution 2x, "
                  "Smooth 60 off, far soldiers off, battle HUD sharp); change them in the "
                  "launcher or veskar2.ini\n");
    }
    // The preset must be in the file and not only in the returned record, because the next start
    // reads the file and applies no preset.
    const std::string bytes = vxtest::readAll(ini_);
    EXPECT_NE(bytes.find("\r\ninternal_resolution = 2     #"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nsmooth_60 = off"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nfar_soldiers = off"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nbattle_hud = sharp"), std::string::npos);

    // A second start reads the file; values set back by hand stay.
    loadText("internal_resolution = 6\n");
    // SteamDeck is still "1" here. The existing file alone keeps the preset from coming back over
    // the player's 6.
    vxtest::StreamGrab out(std::cout);
    EXPECT_EQ(Settings::loadFrom(ini_).internalResolution, 6);
    EXPECT_EQ(out.text(), "");
}

// The first start on a device that draws on the CPU takes 1x and says why;
// a file's value, and a device with its own processor, keep theirs.
TEST_F(SettingsFile, CpuVulkanDeviceTakesOneTimesOnlyOnFirstStart) {
    // Static members convert to plain function pointers, as the probe needs. The result says
    // whether the device draws on the CPU, and the name comes back through the reference.
    struct Probe {
        static bool cpu(std::string& name) {
            name = "llvmpipe (LLVM 15.0.6, 256 bits)";
            return true;
        }
        static bool gpu(std::string& name) {
            name = "AMD Custom GPU 0405";
            return false;
        }
    };
    // A device with its own processor leaves the 6 of the defaults and gives no note.
    veskar2::setFirstStartCpuDeviceProbe(Probe::gpu);
    EXPECT_EQ(Settings::loadFrom(ini_).internalResolution, 6);
    EXPECT_EQ(veskar2::firstStartDeviceNote(), "");

    // Without this the ini from the load above would make the next load an ordinary one, and the
    // probe would change nothing.
    fs::remove(ini_);
    veskar2::setFirstStartCpuDeviceProbe(Probe::cpu);
    {
        vxtest::StreamGrab out(std::cout);
        EXPECT_EQ(Settings::loadFrom(ini_).internalResolution, 1);
        EXPECT_EQ(out.text(), "[veskar2] Vulkan device llvmpipe (LLVM 15.0.6, 256 bits) draws on "
                              "the CPU: first-start internal resolution 1x; change it in the "
                              "launcher or veskar2.ini\n");
    }
    EXPECT_NE(vxtest::readAll(ini_).find("\r\ninternal_resolution = 1     #"), std::string::npos);
    // The note holds the same device name as the log line, but it is kept after the load and can
    // be asked for later.
    EXPECT_EQ(veskar2::firstStartDeviceNote(),
              "Set to 1x at the first start: the Vulkan device (llvmpipe (LLVM 15.0.6, 256 "
              "bits)) draws on the CPU and cannot draw more in time.");

    // The player chose more: it stays.
    loadText("internal_resolution = 6\n");
    EXPECT_EQ(Settings::loadFrom(ini_).internalResolution, 6);
    // The probe stays installed beyond this test, and a later first start in the same process
    // would get 1x from it.
    veskar2::setFirstStartCpuDeviceProbe(nullptr);
}

// The variable being there is not enough. "0yes" is off just as "0" is, so the check is not a
// comparison with the exact text "0".
TEST_F(SettingsFile, SteamDeckZeroOrEmptyGivesPlainDefaults) {
    for (const char* v : {"0", "", "0yes"}) {
        // Each round needs a missing file, since the load in the round before has written one.
        fs::remove(ini_);
        ::setenv("SteamDeck", v, 1);
        EXPECT_FALSE(veskar2::steamDeckPresetDue()) << v;
        EXPECT_EQ(Settings::loadFrom(ini_), Settings()) << v;
    }
}

// Each value not taken gets one log line with the value used instead, and
// the system report's "Settings:" shows the used value, not the file's.
TEST_F(SettingsFile, RefusedValuesAreToldWithTheValuesUsed) {
    // Twenty megabytes of digits in one value: the loader has to refuse it without overflowing a
    // number, and the notes may show only its first 60 characters.
    const std::string huge(20 * 1024 * 1024, '7');
    // Bytes that cannot be printed, in a line that still has an equals sign. The notes show them
    // as \x codes.
    const std::string binary("\x01\xff\xfe=\x02", 5);
    const std::string text = "internal_resolution = 99\r\n"
                             "renderer = opengl   # not one of ours\r\n"
                             "volume = -50\r\n"
                             "aspect = banana\r\n"
                             "key_up = NoSuchKey\r\n"
                             "ui_scale = " +
                             huge + "\r\n" + binary +
                             "\r\n"
                             "no_such_setting = 1\r\n"
                             "volume = 80\r\n"
                             "# a comment\r\n"
                             "\r\n"
                             "sharpening = maybe\r\n";
    vxtest::writeAll(ini_, text);
    const Settings loaded = Settings::loadFrom(ini_);
    EXPECT_EQ(loaded.volume, 80);
    const std::vector<std::string> expected = {
        "[settings] veskar2.ini line 1: internal_resolution = 99 refused, using 6",
        "[settings] veskar2.ini line 2: renderer = opengl refused, using d3d11",
        "[settings] veskar2.ini line 3: volume = -50 refused, using 80",
        "[settings] veskar2.ini line 4: aspect = banana refused, using 16:9",
        "[settings] veskar2.ini line 5: key_up = NoSuchKey refused, using Up",
        "[settings] veskar2.ini line 6: ui_scale = " + std::string(60, '7') +
            "... refused, using 100",
        "[settings] veskar2.ini line 7: \"\\x01\\xFF\\xFE = \\x02\" is not a setting, ignored",
        "[settings] veskar2.ini line 8: \"no_such_setting = 1\" is not a setting, ignored",
        "[settings] veskar2.ini line 12: sharpening = maybe refused, using on",
    };
    EXPECT_EQ(veskar2::settingsFileNotes(ini_), expected);
    const std::string summary = veskar2::settingsSummary(text);
    // rfind with position 0 only looks at the very start, so this is a "begins with" test. The
    // summary takes the file's text, not its path, and keeps the order of the lines, with the
    // refused value behind the one in use.
    EXPECT_EQ(summary.rfind(" | internal_resolution = 6 (refused: 99) | renderer = d3d11 (refused: "
                            "opengl) | volume = 80 (refused: -50) | aspect = 16:9 (refused: "
                            "banana) | key_up = Up (refused: NoSuchKey) | ui_scale = 100 (refused: "
                            "777",
                            0),
              0u)
        << summary;
    // Lines that are no setting appear as they stand in the file, here without the spaces the
    // notes put around the equals sign. The comment and the blank line leave no entry.
    EXPECT_NE(
        summary.find(" | \\x01\\xFF\\xFE=\\x02 | no_such_setting = 1 | volume = 80 | sharpening = "
                     "on (refused: maybe)"),
        std::string::npos)
        << summary;
    // A file with nothing refused has no lines.
    vxtest::writeAll(ini_, "volume = 5\r\n# comment\r\n");
    EXPECT_EQ(veskar2::settingsFileNotes(ini_), std::vector<std::string>{});
}

TEST_F(SettingsFile, MalformedFilesLoad) {
    const Settings defaults;
    // Truncated in the middle of a line, invalid UTF-8, NUL bytes, CR only,
    // a line without '=', a very long line.
    EXPECT_EQ(loadText("volume = 5"), withLine("volume = 5"));
    EXPECT_EQ(loadText("vol"), defaults);
    // The length is given because a string built from a plain literal would stop at the first NUL
    // byte.
    EXPECT_EQ(loadText(std::string("\xff\xfe\x00v\x00o\x00l", 8)), defaults);
    EXPECT_EQ(loadText("display = \xc3\x28\nvolume = \xe2\x82\n"), defaults);
    // A lone CR ends no line, so this is one volume line whose value is "7", a CR and the rest,
    // and it is refused.
    EXPECT_EQ(loadText("volume = 7\rdisplay = windowed\r"), defaults);
    EXPECT_EQ(loadText("=\n==\n = = \n#\n;x=1\n\n\n"), defaults);
    EXPECT_EQ(loadText(std::string(1 << 20, 'x') + "=" + std::string(1 << 20, '9')), defaults);
    EXPECT_EQ(loadText("ui_scale = " + std::string(400, '9') + "\n"), defaults);
    // The number form of a key must refuse digits far beyond an int instead of wrapping to some
    // code.
    EXPECT_EQ(loadText("key_up = key" + std::string(400, '9') + "\n"), defaults);
    // A path is kept byte for byte, even where it is not valid UTF-8, since a file name on Linux
    // may hold such bytes.
    const Settings iso = loadText("iso = \xff\xfe bad \xc0\n");
    EXPECT_EQ(iso.iso, "\xff\xfe bad \xc0");
}

// At the start of the file the mark is skipped. On the second line it becomes part of the key,
// which then matches no setting, so the scale stays at 100.
TEST_F(SettingsFile, ByteOrderMarkOnlyOnTheFirstLine) {
    const Settings s = loadText("\xEF\xBB\xBFvolume = 10\n\xEF\xBB\xBFui_scale = 150\n");
    EXPECT_EQ(s.volume, 10);
    EXPECT_EQ(s.uiScale, 100);
}

// 300 is out of range and x is no number; neither resets the 20 that was accepted before them.
TEST_F(SettingsFile, KeyGivenTwiceTakesTheLastValidValue) {
    const Settings s = loadText("volume = 10\nvolume = 20\nvolume = 300\nvolume = x\n");
    EXPECT_EQ(s.volume, 20);
}

// This key gives only a height, and the width follows at 16:9: 720 gives 1280, and 768 gives
// 1365.33, which ends as 1366. It counts only if the display is already windowed and no resolution
// came earlier, so the order of lines matters. A width of 0 means that no size was taken; 359 is
// one below the smallest height.
TEST_F(SettingsFile, WindowHeightDependsOnItsPlace) {
    EXPECT_EQ(loadText("display = windowed\nwindow_height = 720\n").resolutionWidth, 1280);
    const Settings s = loadText("display = windowed\nwindow_height = 768\n");
    EXPECT_EQ(s.resolutionWidth, 1366);
    EXPECT_EQ(s.resolutionHeight, 768);
    const Settings later =
        loadText("display = windowed\nresolution = 1600x900\nwindow_height = 720\n");
    EXPECT_EQ(later.resolutionWidth, 1600);
    EXPECT_EQ(later.resolutionHeight, 900);
    EXPECT_EQ(loadText("window_height = 720\ndisplay = windowed\n").resolutionWidth, 0);
    EXPECT_EQ(loadText("display = windowed\nwindow_height = 359\n").resolutionWidth, 0);
}

TEST_F(SettingsFile, RememberedIso) {
    // No file exists yet; that is answered with an empty path.
    EXPECT_EQ(veskar2::readRememberedIso(ini_), "");
    // The first iso line is taken here, while a full load lets the last valid one win. The byte
    // order mark, the quotes and the # inside them are handled as in a load.
    vxtest::writeAll(ini_, "\xEF\xBB\xBFiso = \"D:\\Games\\My #1\\disc.iso\"\niso = /other.iso\n");
    EXPECT_EQ(veskar2::readRememberedIso(ini_), "D:\\Games\\My #1\\disc.iso");
    vxtest::writeAll(ini_, "volume = 3\n");
    EXPECT_EQ(veskar2::readRememberedIso(ini_), "");
}

// Numbers are strict: the whole value must fit, with no leading zero (0100, 064 and 016 are
// refused) and no spaces inside a resolution. Some settings allow their own suffix, so "150%" is
// good for ui_scale and "3x" for internal_resolution, but "50%" is not for volume. Words and keys
// are case-sensitive. The old word "stretch" is taken for movies and becomes "4:3".
TEST(SettingsLines, ValueRules) {
    const Settings d;
    // A # starts a comment only after a space, so "D:\a#b.iso" stays whole and "4:3#x" is refused
    // as one word. At the very start of a disc path, "# its disc" is a comment but "#j.iso" is a
    // name. Quotes count only as a pair: in "j.iso with no closing quote the mark stays part of
    // the value.
    const struct {
        const char* line;
        // Refused lines compare the whole record with the defaults, so a line that changed some
        // other setting would fail too.
        std::function<bool(const Settings&)> check;
    } cases[] = {
        {"resolution = 1920x1080",
         [](const Settings& s) { return s.resolutionWidth == 1920 && s.resolutionHeight == 1080; }},
        {"resolution = 639x480", [&](const Settings& s) { return s == d; }},
        {"resolution = 1920 x 1080", [&](const Settings& s) { return s == d; }},
        {"resolution = 15361x1080", [&](const Settings& s) { return s == d; }},
        {"resolution = 99999999999999999999x1080", [&](const Settings& s) { return s == d; }},
        {"volume = 50%", [&](const Settings& s) { return s == d; }},
        {"volume = 0100", [&](const Settings& s) { return s == d; }},
        {"volume = 0", [](const Settings& s) { return s.volume == 0; }},
        {"volume = -1", [&](const Settings& s) { return s == d; }},
        {"ui_scale = 150%", [](const Settings& s) { return s.uiScale == 150; }},
        {"ui_scale = 99", [&](const Settings& s) { return s == d; }},
        {"internal_resolution = 3x", [](const Settings& s) { return s.internalResolution == 3; }},
        {"internal_resolution = 9", [&](const Settings& s) { return s == d; }},
        {"ee_loop_cycles = 64", [](const Settings& s) { return s.eeLoopCycles == 64; }},
        {"ee_loop_cycles = 65", [&](const Settings& s) { return s == d; }},
        {"ee_loop_cycles = 064", [&](const Settings& s) { return s == d; }},
        {"anisotropic_filtering = 3", [&](const Settings& s) { return s == d; }},
        {"anisotropic_filtering = 016", [&](const Settings& s) { return s == d; }},
        {"anisotropic_filtering = 8",
         [](const Settings& s) { return s.anisotropicFiltering == 8; }},
        {"display = Windowed", [&](const Settings& s) { return s == d; }},
        {"display = fullscreen", [](const Settings& s) { return s.display == 1; }},
        {"edge_aa = yes", [](const Settings& s) { return s.edgeAa; }},
        {"edge_aa = no", [](const Settings& s) { return !s.edgeAa; }},
        {"edge_aa = On", [&](const Settings& s) { return s == d; }},
        {"sharpening = false", [](const Settings& s) { return !s.sharpening; }},
        {"movies = stretch", [](const Settings& s) { return s.movies == "4:3"; }},
        {"movies = zoom", [](const Settings& s) { return s.movies == "zoom"; }},
        {"iso = \"D:\\Games\\My #1\\disc.iso\"",
         [](const Settings& s) { return s.iso == "D:\\Games\\My #1\\disc.iso"; }},
        {"iso = D:\\Games\\My #1\\disc.iso",
         [](const Settings& s) { return s.iso == "D:\\Games\\My"; }},
        {"iso = D:\\a#b.iso", [](const Settings& s) { return s.iso == "D:\\a#b.iso"; }},
        {"japanese_disc = \"#1 \"x\".iso\"   # its \"disc\"",
         [](const Settings& s) { return s.japaneseDisc == "#1 \"x\".iso"; }},
        {"japanese_disc = # its disc", [](const Settings& s) { return s.japaneseDisc.empty(); }},
        {"japanese_disc=#j.iso", [](const Settings& s) { return s.japaneseDisc == "#j.iso"; }},
        {"japanese_disc = \"j.iso", [](const Settings& s) { return s.japaneseDisc == "\"j.iso"; }},
        {"iso = \"", [](const Settings& s) { return s.iso == "\""; }},
        {"aspect = 16:9 # wide", [](const Settings& s) { return s.aspect == "16:9"; }},
        {"aspect = 1.85:1", [&](const Settings& s) { return s == d; }},
        {"aspect = auto", [](const Settings& s) { return s.aspect == "auto"; }},
        {"aspect=4:3#x", [&](const Settings& s) { return s == d; }},
        {"  volume\t=\t7\t# seven", [](const Settings& s) { return s.volume == 7; }},
        {"Volume = 7", [&](const Settings& s) { return s == d; }},
        {"# volume = 7", [&](const Settings& s) { return s == d; }},
        {"; volume = 7", [&](const Settings& s) { return s == d; }},
        {"unknown_key = 7", [&](const Settings& s) { return s == d; }},
        {"renderer = vulkan", [](const Settings& s) { return s.renderer == "vulkan"; }},
        {"renderer = opengl", [&](const Settings& s) { return s == d; }},
        {"mouse_moves = left_stick", [](const Settings& s) { return !s.mouseMovesRightStick; }},
        {"mouse_sensitivity = 10", [](const Settings& s) { return s.mouseSensitivity == 10; }},
        {"mouse_sensitivity = 11", [&](const Settings& s) { return s == d; }},
        {"mouse = yes", [](const Settings& s) { return s.mouse; }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check(withLine(c.line))) << c.line;
    }
}

// Codes stand at fixed places in the arrays, so moving an action in the list would break these
// indexes. Key names ignore case, while pad names do not: "x" binds a key, but "A" leaves pad_up
// as it was.
TEST(SettingsLines, Bindings) {
    const Settings d;
    EXPECT_EQ(withLine("key_cross = x").keyBindings[4], 88);
    // The word none is the exception among key names: in capitals it is refused and the default
    // stays.
    EXPECT_EQ(withLine("key_cross = NONE").keyBindings[4], d.keyBindings[4]);
    EXPECT_EQ(withLine("key_cross = none").keyBindings[4], 0);
    // A key without a name is given by its number after "key". "keyboard" starts the same way but
    // has no digits, and the result is 0, unbound, not the default.
    EXPECT_EQ(withLine("key_cross = key161").keyBindings[4], 161);
    EXPECT_EQ(withLine("key_cross = keyboard").keyBindings[4], 0);
    EXPECT_EQ(withLine("key_cross = left shift").keyBindings[4], 340);
    EXPECT_EQ(withLine("key_rstick_up = Num 9").keyBindings[20], 329);
    EXPECT_EQ(withLine("key_nothing = x"), d);
    EXPECT_EQ(withLine("pad_up = A").padBindings[0], d.padBindings[0]);
    EXPECT_EQ(withLine("pad_up = a").padBindings[0], 7);
    EXPECT_EQ(withLine("pad_up = none").padBindings[0], 0);
    EXPECT_EQ(withLine("pad_stick_up = a"), d);
    // The name guide is accepted although the list written into the file does not mention it.
    EXPECT_EQ(withLine("pad_start = guide").padBindings[12], 14);
    // other_stick acts while a button is held, which a wheel step cannot be, so the slot ends up
    // as none.
    EXPECT_EQ(withLine("mouse_wheel_up = other_stick").mouseBindings[5], veskar2::kMouseNone);
    EXPECT_EQ(withLine("mouse_middle = other_stick").mouseBindings[2], veskar2::kMouseOtherStick);
    EXPECT_EQ(withLine("mouse_left = stick_up"), d);
    EXPECT_EQ(withLine("mouse_left = none").mouseBindings[0], veskar2::kMouseNone);
    EXPECT_EQ(withLine("mouse_left = r3").mouseBindings[0], 15);
}

TEST(SettingsAspect, ParseFormatAndRatio) {
    EXPECT_FLOAT_EQ(veskar2::parseAspect("4:3"), 1.3333334f);
    EXPECT_FLOAT_EQ(veskar2::parseAspect("16:10"), 1.6f);
    EXPECT_FLOAT_EQ(veskar2::parseAspect("16:9"), 1.7777778f);
    EXPECT_FLOAT_EQ(veskar2::parseAspect("21:9"), 2.3703704f);
    EXPECT_FLOAT_EQ(veskar2::parseAspect("32:9"), 3.5555556f);
    // The text must match exactly, and 0 means "no fixed ratio". "auto" gives 0 as well although
    // it is a valid setting, so callers cannot use 0 alone to tell a wrong value.
    EXPECT_EQ(veskar2::parseAspect("16:9 "), 0.0f);
    EXPECT_EQ(veskar2::parseAspect("auto"), 0.0f);
    EXPECT_TRUE(veskar2::isValidAspect("auto"));
    EXPECT_FALSE(veskar2::isValidAspect("Auto"));
    // A ratio close to a known one takes its name: 1.78 is 0.002 away from 16:9. For 1.85 none is
    // near, so the number itself is written.
    EXPECT_EQ(veskar2::formatAspect(1.78f), "16:9");
    EXPECT_EQ(veskar2::formatAspect(1.85f), "1.85:1");
    EXPECT_EQ(veskar2::formatAspect(2.37f), "21:9");
    EXPECT_EQ(veskar2::formatAspect(1e30f).size(), 15u); // cut to the 16-byte buffer

    // With "auto" the ratio comes from the chosen size, 3840 / 1080 = 3.56, and is held between 1
    // and 4: 5000 / 1000 would be 5 and becomes 4.
    Settings s;
    s.aspect = "auto";
    s.display = 2;
    s.resolutionWidth = 3840;
    s.resolutionHeight = 1080;
    EXPECT_FLOAT_EQ(s.aspectRatio(), 3.5555556f);
    s.resolutionWidth = 5000;
    s.resolutionHeight = 1000;
    EXPECT_FLOAT_EQ(s.aspectRatio(), 4.0f);
    s.resolutionWidth = 1000;
    EXPECT_FLOAT_EQ(s.aspectRatio(), 1.0f);
    // A named ratio wins over the size, which is still square here.
    s.aspect = "4:3";
    EXPECT_FLOAT_EQ(s.aspectRatio(), 1.3333334f);
    s.aspect = "auto";
    s.display = 0; // borderless: always the desktop
    int w = 0;
    int h = 0;
    // The expected value is worked out from the same query, because the desktop size depends on
    // the machine running the test.
    veskar2::desktopResolution(w, h);
    EXPECT_FLOAT_EQ(s.aspectRatio(), std::clamp(float(w) / float(h), 1.0f, 4.0f));
}

TEST(SettingsText, TrimAndOnOff) {
    EXPECT_EQ(veskar2::trimSpaces(" \t\r\n a b \r\n"), "a b");
    EXPECT_EQ(veskar2::trimSpaces(" \t\r\n"), "");
    bool v = false;
    for (const char* on : {"on", "true", "1", "yes"}) {
        // Set to the opposite first, so the check passes only if the parser really writes the
        // result.
        v = false;
        EXPECT_TRUE(veskar2::parseOnOff(on, v));
        EXPECT_TRUE(v);
    }
    for (const char* off : {"off", "false", "0", "no"}) {
        v = true;
        EXPECT_TRUE(veskar2::parseOnOff(off, v));
        EXPECT_FALSE(v);
    }
    // A refused word must leave the variable alone, which lets callers keep the value they had.
    v = true;
    EXPECT_FALSE(veskar2::parseOnOff("YES", v));
    EXPECT_TRUE(v);
}

TEST(SettingsInstance, OneRecordForTheProcess) {
    // The addresses are compared, not the contents, since two separate records with equal values
    // would not share later changes.
    EXPECT_EQ(&Settings::instance(), &Settings::instance());
}

} // namespace
