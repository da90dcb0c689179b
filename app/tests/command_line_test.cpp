/*
 * Checks how the veskar2 command line is read: defaults, exact error texts, accepted values and
 * the usage text. Tests that need a whole command line go through parse(), which runs the real
 * parser on a made-up argv and hands back its return value, the captured std::cerr text and the
 * filled options. Tables of rows feed a loop, so a new switch usually means a row among the
 * accepted or refused lines and one in the usage check. The number and engine-name helpers are
 * called directly.
 */
#include "veskar2/command_line.h"
#include "veskar2/engine_names.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using veskar2::CommandLineOptions;
using veskar2::SettingOverride;

// Holds what one run of the parser leaves behind. options is kept after a failure too, so a test
// can check that a refused switch left its field unset, as the --replay case does.
struct ParseResult {
    bool ok;
    std::string err;
    CommandLineOptions options;
};

// Runs parseCommandLine on args as if they were typed after the program name. args is taken by
// value because the name is inserted at its front; the strings themselves are not copied and must
// outlive the call. The array has no null terminator, so the parser has to go by the count, which
// is 2 for a lone --iso.
ParseResult parse(std::vector<const char*> args) {
    args.insert(args.begin(), "veskar2");
    ParseResult r;
    // The grab has to be in place before the parser runs, and its text is taken while it is still
    // in scope.
    vxtest::StreamGrab err(std::cerr);
    r.ok = veskar2::parseCommandLine(static_cast<int>(args.size()), args.data(), r.options);
    r.err = err.text();
    return r;
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
    const ParseResult r = parse({});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    const CommandLineOptions& o = r.options;
    EXPECT_EQ(o.isoPath, "game/Veskar II (USA).iso");
    EXPECT_FALSE(o.isoGiven);
    EXPECT_EQ(o.elfPath, "game/disc/SLUS_297.13");
    EXPECT_FALSE(o.elfGiven);
    EXPECT_EQ(o.seconds, 0);
    EXPECT_TRUE(o.idleSkip);
    EXPECT_TRUE(o.hostCatchup);
    // -1 stands for no choice made, which keeps it apart from 0 (--no-launcher) and 1
    // (--launcher).
    EXPECT_EQ(o.launcherChoice, -1);
    // -1 again means not given; 0 is taken, since --resolution desktop stores 0 by 0.
    EXPECT_EQ(o.resolutionWidth, -1);
    EXPECT_EQ(o.resolutionHeight, -1);
    EXPECT_EQ(o.shotEvery, 10);
    for (const std::string& s : o.settingOverrides) {
        EXPECT_TRUE(s.empty());
    }
}

// Every failing command line with the exact text it writes.
TEST(CommandLine, ErrorsTable) {
    // The usage text starts with a newline, which is what ends the "unknown argument" line it is
    // appended to; the other messages carry their own newline and no usage.
    const std::string usage = veskar2::usageText();
    // A switch that ends the line without its value is answered in one of three ways. --iso,
    // --seconds, --gs and their like report a missing value; --display, --sharpening and
    // --window-height treat it as an empty value, which leaves two spaces after the colon;
    // --resolution and --voice give their usual text. Several number rows sit just outside a
    // range, such as 86401 over 86400 or 99 and 201 around 100 to 200.
    const struct {
        // Arguments without the program name, which parse() adds. Matching is exact, so -iso,
        // --ISO and --iso=x.iso are unknown. 99999999999999999999 is too large for 64 bits and
        // must be refused, not wrapped round into the range.
        std::vector<const char*> args;
        // Compared as a whole, so spacing, quotes and the final newline count. For --aspect the
        // message repeats the value and its length: 16:0 gives (4 chars).
        std::string err;
    } cases[] = {
        {{"--bogus"}, "[veskar2] unknown argument --bogus" + usage},
        {{"-iso", "x"}, "[veskar2] unknown argument -iso" + usage},
        {{"--ISO", "x"}, "[veskar2] unknown argument --ISO" + usage},
        {{"--iso=x.iso"}, "[veskar2] unknown argument --iso=x.iso" + usage},
        {{"--iso"}, "[veskar2] missing value for --iso\n"},
        {{"--elf"}, "[veskar2] missing value for --elf\n"},
        {{"--seconds"}, "[veskar2] missing value for --seconds\n"},
        {{"--shot-every"}, "[veskar2] missing value for --shot-every\n"},
        {{"--shots-dir"}, "[veskar2] missing value for --shots-dir\n"},
        {{"--probe"}, "[veskar2] missing value for --probe\n"},
        {{"--input"}, "[veskar2] missing value for --input\n"},
        {{"--record"}, "[veskar2] missing value for --record\n"},
        {{"--replay"}, "[veskar2] missing value for --replay\n"},
        {{"--vu1"}, "[veskar2] missing value for --vu1\n"},
        {{"--gs"}, "[veskar2] missing value for --gs\n"},
        {{"--spu2"}, "[veskar2] missing value for --spu2\n"},
        {{"--aspect"}, "[veskar2] missing value for --aspect\n"},
        {{"--japanese-iso"}, "[veskar2] missing value for --japanese-iso\n"},
        {{"--import-card"}, "[veskar2] missing value for --import-card\n"},
        {{"--seconds", "0"},
         "[veskar2] --seconds needs a whole number of seconds from 1 to 86400\n"},
        {{"--seconds", "86401"},
         "[veskar2] --seconds needs a whole number of seconds from 1 to 86400\n"},
        {{"--seconds", "12abc"},
         "[veskar2] --seconds needs a whole number of seconds from 1 to 86400\n"},
        {{"--seconds", "99999999999999999999"},
         "[veskar2] --seconds needs a whole number of seconds from 1 to 86400\n"},
        {{"--shot-every", "-5"},
         "[veskar2] --shot-every needs a whole number of frames from 1 to 86400\n"},
        {{"--display"},
         "[veskar2] bad value for --display:  (it takes borderless, fullscreen or windowed)\n"},
        {{"--display", "Windowed"},
         "[veskar2] bad value for --display: Windowed (it takes borderless, fullscreen or "
         "windowed)\n"},
        {{"--movies", "stretch"},
         "[veskar2] bad value for --movies: stretch (it takes 4:3 or zoom)\n"},
        {{"--button-icons", "ps"},
         "[veskar2] bad value for --button-icons: ps (it takes auto, playstation, xbox or "
         "original)\n"},
        {{"--menu-font", ""},
         "[veskar2] bad value for --menu-font:  (it takes sharp or original)\n"},
        {{"--battle-hud", "AI"},
         "[veskar2] bad value for --battle-hud: AI (it takes ai, sharp or original)\n"},
        {{"--rumble", "ON"}, "[veskar2] bad value for --rumble: ON (it takes on or off)\n"},
        {{"--vsync", "yes"}, "[veskar2] bad value for --vsync: yes (it takes on or off)\n"},
        {{"--sharpening"}, "[veskar2] bad value for --sharpening:  (it takes on or off)\n"},
        {{"--ui-scale", "99"},
         "[veskar2] bad value for --ui-scale: 99 (it takes a whole number from 100 to 200 per "
         "cent)\n"},
        {{"--ui-scale", "201"},
         "[veskar2] bad value for --ui-scale: 201 (it takes a whole number from 100 to 200 per "
         "cent)\n"},
        {{"--ee-loop-cycles", "65"},
         "[veskar2] bad value for --ee-loop-cycles: 65 (it takes a whole number from 1 to 64)\n"},
        {{"--internal-res", "0"},
         "[veskar2] bad value for --internal-res: 0 (it takes a whole number from 1 to 8 times the "
         "GS's resolution)\n"},
        {{"--window-height", "359"},
         "[veskar2] bad value for --window-height: 359 (it takes a whole number from 360 to 4320 "
         "pixels)\n"},
        {{"--window-height"},
         "[veskar2] bad value for --window-height:  (it takes a whole number from 360 to 4320 "
         "pixels)\n"},
        {{"--resolution", "639x480"},
         "[veskar2] --resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n"},
        {{"--resolution", "640x359"},
         "[veskar2] --resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n"},
        {{"--resolution", "1920 x 1080"},
         "[veskar2] --resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n"},
        {{"--resolution"},
         "[veskar2] --resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n"},
        {{"--voice", "german"}, "[veskar2] --voice takes english or japanese\n"},
        {{"--voice"}, "[veskar2] --voice takes english or japanese\n"},
        {{"--vu1", "jit"}, "[veskar2] --vu1 takes microvu, orvexinterp or interp\n"},
        {{"--gs", "Orvex"}, "[veskar2] --gs takes cpu or orvex\n"},
        {{"--spu2", "orvex "}, "[veskar2] --spu2 takes toolkit or orvex\n"},
        {{"--aspect", "0.5"},
         "[veskar2] --aspect got \"0.5\" (3 chars): takes 4:3, 16:9, 21:9 or a number from 1 to "
         "4\n"},
        {{"--aspect", "5:1"},
         "[veskar2] --aspect got \"5:1\" (3 chars): takes 4:3, 16:9, 21:9 or a number from 1 to "
         "4\n"},
        {{"--aspect", "16:0"},
         "[veskar2] --aspect got \"16:0\" (4 chars): takes 4:3, 16:9, 21:9 or a number from 1 "
         "to 4\n"},
        {{"--aspect", "wide"},
         "[veskar2] --aspect got \"wide\" (4 chars): takes 4:3, 16:9, 21:9 or a number from 1 "
         "to 4\n"},
        {{"--aspect", "nan"},
         "[veskar2] --aspect got \"nan\" (3 chars): takes 4:3, 16:9, 21:9 or a number from 1 to "
         "4\n"},
        // The first bad argument ends the parse; later ones are not looked at.
        {{"--rumble", "on", "--bogus", "--gs", "x"}, "[veskar2] unknown argument --bogus" + usage},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c.args);
        std::string line;
        for (const char* a : c.args) {
            line += std::string(a) + " ";
        }
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.err, c.err) << line;
    }
}

// These switches have their values examined during the parse itself: the address list, the input
// script and the two recording files. A problem therefore shows up as a failed parse with its own
// message.
TEST(CommandLine, BadDiagnosticInputsAreRefusedWithTheirMessages) {
    ParseResult r = parse({"--probe", "1000,12g4"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[veskar2] --probe needs up to 16 hex addresses separated by commas\n");
    r = parse({"--input", "8cross"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "[veskar2] --input: bad script (expected e.g. \"8:cross 20:start 25:cross*10\")\n");
    // The file cannot be created because its folder does not exist, so the tests must run from a
    // directory without a no/such path.
    r = parse({"--record", "no/such/folder/rec.txt"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[veskar2] --record: cannot write no/such/folder/rec.txt\n");
    r = parse({"--replay", "no/such/rec.txt"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "[veskar2] --replay: cannot read no/such/rec.txt (missing, empty or malformed)\n");
    // A replay that could not be read leaves replay unset, so code that looks at the options after
    // a failure finds nothing to play.
    EXPECT_FALSE(r.options.replay);
}

// Runs rows of valid arguments and hands the options to the row's own check. Several rows use the
// very end of a range, such as 86400 seconds or 640x360, to match the values just outside it in
// ErrorsTable.
TEST(CommandLine, AcceptedValuesFillTheirFields) {
    using Check = std::function<void(const CommandLineOptions&)>;
    const struct {
        // --japanese-iso is accepted with a space and with an equals sign. In the second form an
        // empty value clears what came before, so /a.iso followed by --japanese-iso= ends empty.
        std::vector<const char*> args;
        Check check;
    } cases[] = {
        {{"--iso", "/d/é disc.iso"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.isoPath, "/d/é disc.iso");
             // isoGiven records that the path came from the command line; isoPath alone cannot
             // tell, since it starts with a default path.
             EXPECT_TRUE(o.isoGiven);
         }},
        {{"--elf", "x.elf"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.elfPath, "x.elf");
             EXPECT_TRUE(o.elfGiven);
         }},
        {{"--seconds", "86400", "--shot-every", " 5"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.seconds, 86400);
             // The value is " 5": a leading space is accepted and the number read as 5.
             EXPECT_EQ(o.shotEvery, 5);
         }},
        {{"--no-idle-skip", "--no-host-catchup", "--selftest"},
         [](const CommandLineOptions& o) {
             EXPECT_FALSE(o.idleSkip);
             EXPECT_FALSE(o.hostCatchup);
             EXPECT_TRUE(o.selftest);
         }},
        {{"--vu1", "interp", "--gs", "orvex", "--spu2", "orvex"},
         [](const CommandLineOptions& o) {
             // Engine names are stored as numbers: for the VU1, orvexinterp is 1 and interp is 2;
             // for the GS and SPU2, orvex is 1 and the toolkit's own engine 0.
             EXPECT_EQ(o.vu1Engine, 2);
             EXPECT_EQ(o.gsEngine, 1);
             EXPECT_TRUE(o.gsGiven);
             EXPECT_EQ(o.spu2Engine, 1);
             EXPECT_TRUE(o.spu2Given);
         }},
        {{"--gs", "cpu", "--spu2", "toolkit", "--vu1", "orvexinterp"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.gsEngine, 0);
             // Naming an engine counts as given even when its number is 0, so an explicit cpu can
             // be told from no switch at all.
             EXPECT_TRUE(o.gsGiven);
             EXPECT_EQ(o.spu2Engine, 0);
             EXPECT_TRUE(o.spu2Given);
             EXPECT_EQ(o.vu1Engine, 1);
         }},
        {{"--shots-dir", "shots"},
         [](const CommandLineOptions& o) { EXPECT_EQ(o.shotsDir, "shots"); }},
        {{"--launcher"}, [](const CommandLineOptions& o) { EXPECT_EQ(o.launcherChoice, 1); }},
        {{"--launcher", "--no-launcher"},
         [](const CommandLineOptions& o) { EXPECT_EQ(o.launcherChoice, 0); }},
        {{"--resolution", "15360x8640"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.resolutionWidth, 15360);
             EXPECT_EQ(o.resolutionHeight, 8640);
         }},
        {{"--resolution", "640x360"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.resolutionWidth, 640);
             EXPECT_EQ(o.resolutionHeight, 360);
         }},
        {{"--resolution", "desktop"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.resolutionWidth, 0);
             EXPECT_EQ(o.resolutionHeight, 0);
         }},
        {{"--window-height", "4320", "--internal-res", "8", "--ee-loop-cycles", "64", "--ui-scale",
          "200"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.windowHeight, 4320);
             EXPECT_EQ(o.internalRes, 8);
             EXPECT_EQ(o.eeLoopCycles, 64);
             EXPECT_EQ(o.uiScale, 200);
         }},
        {{"--display", "windowed", "--movies", "zoom", "--button-icons", "xbox", "--menu-font",
          "original", "--battle-hud", "sharp", "--voice", "japanese"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.settingOverride(SettingOverride::display), "windowed");
             EXPECT_EQ(o.settingOverride(SettingOverride::movies), "zoom");
             EXPECT_EQ(o.settingOverride(SettingOverride::buttonIcons), "xbox");
             EXPECT_EQ(o.settingOverride(SettingOverride::menuFont), "original");
             EXPECT_EQ(o.settingOverride(SettingOverride::battleHud), "sharp");
             EXPECT_EQ(o.settingOverride(SettingOverride::voice), "japanese");
         }},
        {{"--hd-textures",   "on",  "--ai-movies",    "off", "--fps-counter",      "on",
          "--rumble",        "off", "--card-backup",  "on",  "--present-new-only", "on",
          "--fine-depth",    "off", "--far-soldiers", "off", "--smooth-60",        "on",
          "--check-updates", "on",  "--vsync",        "off", "--wide-2d",          "on",
          "--sharpening",    "off"},
         [](const CommandLineOptions& o) {
             using S = SettingOverride;
             // Pairs the key with the text its switch was given. On and off are mixed so that a
             // switch storing under a neighbour's key is likely to show.
             const std::pair<S, const char*> expected[] = {
                 {S::hdTextures, "on"},   {S::aiMovies, "off"},    {S::fpsCounter, "on"},
                 {S::rumble, "off"},      {S::cardBackup, "on"},   {S::presentNewOnly, "on"},
                 {S::fineDepth, "off"},   {S::farSoldiers, "off"}, {S::smooth60, "on"},
                 {S::checkUpdates, "on"}, {S::vsync, "off"},       {S::wide2d, "on"},
                 {S::sharpening, "off"},
             };
             for (const auto& [which, value] : expected) {
                 EXPECT_EQ(o.settingOverride(which), value) << static_cast<int>(which);
             }
         }},
        {{"--check-updates", "on", "--no-update-check"},
         [](const CommandLineOptions& o) {
             // --no-update-check writes off into the same override as --check-updates, so the
             // later switch wins.
             EXPECT_EQ(o.settingOverride(SettingOverride::checkUpdates), "off");
         }},
        {{"--japanese-iso", "/j.iso"},
         [](const CommandLineOptions& o) { EXPECT_EQ(o.japaneseIso, "/j.iso"); }},
        {{"--japanese-iso=/j 2.iso"},
         [](const CommandLineOptions& o) { EXPECT_EQ(o.japaneseIso, "/j 2.iso"); }},
        {{"--japanese-iso", "/a.iso", "--japanese-iso="},
         [](const CommandLineOptions& o) { EXPECT_TRUE(o.japaneseIso.empty()); }},
        {{"--check-japanese-voice", "--get-ai-hud", "--make-hd-textures", "--make-ai-movies",
          "--prepare", "--find-disc", "--build-game-code"},
         [](const CommandLineOptions& o) {
             EXPECT_TRUE(o.checkJapaneseVoice);
             EXPECT_TRUE(o.getAiHud);
             EXPECT_TRUE(o.makeHdTextures);
             EXPECT_TRUE(o.makeAiMovies);
             EXPECT_TRUE(o.prepare);
             EXPECT_TRUE(o.findDisc);
             EXPECT_TRUE(o.buildGameCode);
         }},
        {{"--import-card", "card.ps2", "--overwrite"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.importCard, "card.ps2");
             EXPECT_TRUE(o.overwrite);
         }},
        // A value that looks like an option is still the value.
        {{"--iso", "--selftest"},
         [](const CommandLineOptions& o) {
             EXPECT_EQ(o.isoPath, "--selftest");
             EXPECT_FALSE(o.selftest);
         }},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c.args);
        std::string line;
        for (const char* a : c.args) {
            line += std::string(a) + " ";
        }
        // The checks run inside lambdas, so a failure there would point at the lambda alone; the
        // trace adds the command line.
        SCOPED_TRACE(line);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.err, "");
        c.check(r.options);
    }
}

// --aspect fills two places: aspectValue with the computed ratio and the aspect override with the
// text as typed, quotes and spaces included. A colon, a slash or an x of either case separates the
// two numbers, and a lone number is the ratio itself.
TEST(CommandLine, AspectValues) {
    const struct {
        const char* value;
        // 21:9 maps to 64/27, about 2.370, and not to the plain quotient 21/9, about 2.333; auto
        // maps to 0.
        float ratio;
    } cases[] = {
        {"16/9", 16.0f / 9.0f},
        {"16x9", 16.0f / 9.0f},
        {"16:9", 16.0f / 9.0f},
        {"16X9", 16.0f / 9.0f},
        {"\"16 : 9\"", 16.0f / 9.0f},
        {"21:9", 64.0f / 27.0f},
        {"21/9", 64.0f / 27.0f},
        {"4:3", 4.0f / 3.0f},
        {"1", 1.0f},
        {"4", 4.0f},
        {"1.85", 1.85f},
        {"auto", 0.0f},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse({"--aspect", c.value});
        ASSERT_TRUE(r.ok) << c.value << ": " << r.err;
        EXPECT_FLOAT_EQ(r.options.aspectValue, c.ratio) << c.value;
        EXPECT_EQ(r.options.settingOverride(SettingOverride::aspect), c.value);
    }
    EXPECT_FLOAT_EQ(parse({"--aspect", "21:9"}).options.aspectValue, 2.3703704f);
    EXPECT_FLOAT_EQ(parse({"--aspect", "16:9"}).options.aspectValue, 1.7777778f);
}

// parseWholeNumber accepts 1 up to the limit in its second argument, that limit included, and
// leaves v alone when it refuses.
TEST(CommandLine, WholeNumbers) {
    int v = -1;
    EXPECT_TRUE(veskar2::parseWholeNumber("7", 10, v));
    EXPECT_EQ(v, 7);
    // Leading spaces and a plus sign are accepted, but nothing may follow the digits: "7 " is
    // among the refused values below.
    EXPECT_TRUE(veskar2::parseWholeNumber("  +10", 10, v));
    EXPECT_EQ(v, 10);
    v = -1;
    // 4294967303 is 2^32 + 7. Cut down to 32 bits it would become 7 and pass as a number within
    // the limit of 10, so the range has to be checked before narrowing.
    for (const char* bad : {"", "0", "11", "-1", "7 ", "7x", "x", "0x7", "4294967303"}) {
        EXPECT_FALSE(veskar2::parseWholeNumber(bad, 10, v)) << bad;
        EXPECT_EQ(v, -1) << bad;
    }
}

// GS and SPU2 names are matched exactly, and the numbers written are the ones the command-line
// options hold: 0 for cpu or toolkit, 1 for orvex.
TEST(EngineNames, ExactNamesOnly) {
    int v = -1;
    EXPECT_TRUE(veskar2::parseGsEngineName("cpu", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(veskar2::parseGsEngineName("orvex", v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(veskar2::parseSpu2EngineName("toolkit", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(veskar2::parseSpu2EngineName("orvex", v));
    EXPECT_EQ(v, 1);
    v = -1;
    for (const char* bad : {"", "CPU", "cpu ", "Orvex", "toolkit"}) {
        EXPECT_FALSE(veskar2::parseGsEngineName(bad, v)) << bad;
    }
    // cpu is a GS name and toolkit an SPU2 name; neither may be accepted by the other parser.
    for (const char* bad : {"", "Toolkit", "orvex ", "cpu"}) {
        EXPECT_FALSE(veskar2::parseSpu2EngineName(bad, v)) << bad;
    }
    EXPECT_FALSE(veskar2::parseGsEngineName(nullptr, v));
    EXPECT_EQ(v, -1);
}

// The text is a newline, one long line with the switches, then the note on diagnostic runs. Parts
// of it are compared literally, so changing a switch there means changing this test too.
TEST(CommandLine, UsageTextIsExact) {
    const std::string& u = veskar2::usageText();
    // front() and back() are undefined on an empty string, so the size is asserted before they are
    // called.
    ASSERT_GE(u.size(), 2u);
    EXPECT_EQ(u.front(), '\n');
    EXPECT_EQ(u.back(), '\n');
    // The switches on one line, then what a diagnostic run leaves out.
    const std::size_t end = u.find('\n', 1);
    EXPECT_EQ(
        u.substr(end + 1),
        "Runs with --seconds, --replay, --selftest or --input are diagnostic runs: they do not "
        "read veskar2.ini, use the default engines (the CPU GS and the toolkit's SPU2) unless "
        "a switch names others, show no launcher and write no log file.\n");
    EXPECT_EQ(
        u.rfind("\nusage: veskar2 [--iso <disc.iso>] [--elf <SLUS_297.13>] [--seconds N] ", 0), 0u);
    EXPECT_NE(u.find(" [--check-updates on|off|--no-update-check] [--ee-loop-cycles N] "
                     "[--ui-scale 100-200] [--shots-dir <folder> [--shot-every N]] "),
              std::string::npos);
}

// Every switch the parser takes, with a value it accepts, is named in the
// usage text.
TEST(CommandLine, UsageNamesEveryAcceptedSwitch) {
    // Gives --record a place to write and --replay a file to read; both paths are tried during the
    // parse, which would fail without them.
    vxtest::TempFolder folder;
    // The paths stay in named strings because the table holds just their c_str() pointers.
    const std::string recording = (folder.path() / "input.txt").string();
    const std::string replay = (folder.path() / "replay.txt").string();
    vxtest::writeAll(replay, "# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>\n"
                             "1 0000 80808080\n");
    // A new switch needs a row here. Its name must come first, as args[0] is what the usage text
    // is searched for.
    const std::vector<std::vector<const char*>> accepted = {
        {"--iso", "a.iso"},
        {"--elf", "a.elf"},
        {"--seconds", "2"},
        {"--shot-every", "2"},
        {"--no-idle-skip"},
        {"--no-host-catchup"},
        {"--probe", "100000"},
        {"--vu1", "interp"},
        {"--gs", "cpu"},
        {"--spu2", "orvex"},
        {"--aspect", "16:9"},
        {"--launcher"},
        {"--no-launcher"},
        {"--display", "windowed"},
        {"--resolution", "desktop"},
        {"--internal-res", "2"},
        {"--movies", "zoom"},
        {"--ai-movies", "on"},
        {"--make-ai-movies"},
        {"--hd-textures", "on"},
        {"--make-hd-textures"},
        {"--prepare"},
        {"--build-game-code"},
        {"--find-disc"},
        {"--import-card", "a.psu"},
        {"--overwrite"},
        {"--voice", "english"},
        {"--japanese-iso", "j.iso"},
        {"--check-japanese-voice"},
        {"--fps-counter", "on"},
        {"--rumble", "off"},
        {"--card-backup", "on"},
        {"--present-new-only", "on"},
        {"--sharpening", "on"},
        {"--fine-depth", "on"},
        {"--far-soldiers", "on"},
        {"--smooth-60", "on"},
        {"--check-updates", "off"},
        {"--no-update-check"},
        {"--ee-loop-cycles", "4"},
        {"--ui-scale", "150"},
        {"--shots-dir", "shots"},
        {"--vsync", "on"},
        {"--wide-2d", "on"},
        {"--button-icons", "xbox"},
        {"--menu-font", "sharp"},
        {"--battle-hud", "ai"},
        {"--window-height", "720"},
        {"--get-ai-hud"},
        {"--selftest"},
        {"--input", "8:cross"},
        {"--record", recording.c_str()},
        {"--replay", replay.c_str()},
        {"--help"},
    };
    const std::string& u = veskar2::usageText();
    for (const auto& args : accepted) {
        const ParseResult r = parse(args);
        EXPECT_TRUE(r.ok) << args[0] << ": " << r.err;
        // Named as a switch: after a '[' or '|', before a space, '|' or ']'.
        bool named = false;
        // Goes through the occurrences until one stands as a switch. The closing prose names
        // --seconds and others too, but there a space comes before the name, so that hit does not
        // count.
        for (std::size_t at = u.find(args[0]); at != std::string::npos && !named;
             at = u.find(args[0], at + 1)) {
            // Looking at the character after the name stops a longer switch from passing for a
            // shorter one that begins the same way.
            const char after = u[at + std::strlen(args[0])];
            named = at > 0 && (u[at - 1] == '[' || u[at - 1] == '|') &&
                    (after == ' ' || after == '|' || after == ']');
        }
        EXPECT_TRUE(named) << args[0] << " is not in the usage";
    }
}

// --help stops the reading: what follows it is not looked at.
TEST(CommandLine, HelpEndsTheReading) {
    const ParseResult r = parse({"--rumble", "on", "--help", "--bogus", "--gs", "x"});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.options.help);
    EXPECT_EQ(r.err, "");
    // Order decides: an unknown argument before --help ends the parse first, and as a failure.
    EXPECT_FALSE(parse({"--bogus", "--help"}).ok);
}

} // namespace
