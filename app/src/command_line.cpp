/*
 * Turns the argument list into CommandLineOptions by looking each switch up in tables grouped by
 * the kind of value it takes. parseCommandLine walks the arguments, readSwitch finds the row, and
 * the row's handler checks the value and stores it. Reading stops at the first error, after a line
 * on the error log, and leaves what was already stored in place. Settings that also live in
 * veskar2.ini are kept as text overrides, the rest as typed fields. The probe, input, record and
 * replay handlers call into diagnostics during the reading itself, and a last check compares the
 * record and replay files.
 */
#include "veskar2/command_line.h"

#include "veskar2/diagnostics.h"
#include "veskar2/engine_names.h"
#include "veskar2/vu1_engine_name.h"

#include "platform/log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/core.h>

namespace veskar2 {
namespace {

// The line of a bad value, with what the switch takes.
void badValue(std::string_view option, std::string_view value, std::string_view takes) {
    log::put(log::blocks::veskar2Err,
             fmt::format("bad value for {}: {} (it takes {})\n", option, value, takes));
}

// "a, b or c".
std::string wordList(std::initializer_list<std::string_view> words) {
    std::string text;
    std::size_t k = 0;
    for (std::string_view w : words) {
        // The first word is tested before the last, so a list of one word gets no joiner. Two
        // words give "4:3 or zoom".
        text += k == 0 ? "" : (k + 1 == words.size() ? " or " : ", ");
        text += w;
        ++k;
    }
    return text;
}

void missingValue(std::string_view option) {
    log::put(log::blocks::veskar2Err, fmt::format("missing value for {}\n", option));
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (v == w) {
            return true;
        }
    }
    return false;
}

// A float that converted as a whole.
bool wholeFloat(const std::string& s, float& out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtof writes out even when the text turns out to have a tail, so a caller must not use out
    // after a false return. "1.5" is accepted, "1.5a" is not.
    out = std::strtof(s.c_str(), &end);
    return end != s.c_str() && *end == '\0';
}

// Returns width divided by height, or 0 for text it cannot read, which takeAspect then refuses by
// its range. Spaces and quotes are dropped and '/', 'x' and 'X' count as ':', so "16/9" and "16 x
// 9" both become "16:9" and give about 1.78. A plain number such as "1.85" is taken as it is.
float aspectArgument(const std::string& raw) {
    std::string cleaned;
    for (char c : raw) {
        if (c == ' ' || c == '"' || c == '\'') {
            continue;
        }
        cleaned += (c == '/' || c == 'x' || c == 'X') ? ':' : c;
    }
    // Tested after the clean-up, so "21x9" lands here too. The result is about 2.370, where plain
    // division would give 2.333.
    if (cleaned == "21:9") {
        return 64.0f / 27.0f;
    }
    const std::size_t colon = cleaned.find(':');
    float value = 0.0f;
    if (colon == std::string::npos) {
        if (!wholeFloat(cleaned, value)) {
            // Puts back the 0 that means unreadable, since wholeFloat may have stored the number
            // at the start of the text.
            value = 0.0f;
        }
        return value;
    }
    float a = 0.0f;
    float b = 0.0f;
    // A second colon fails here, because "16:9:1" leaves "9:1" as the height. The negated
    // comparison refuses zero and negative heights and also NaN, which strtof can produce.
    if (!wholeFloat(cleaned.substr(0, colon), a) || !wholeFloat(cleaned.substr(colon + 1), b) ||
        !(b > 0.0f)) {
        return 0.0f;
    }
    return a / b;
}

// "%dx%d": a number, 'x', a number; what follows the second is not looked at.
bool resolutionArgument(const char* v, int& w, int& h) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise look
    // like a failure of this text.
    errno = 0;
    const long a = std::strtol(v, &end, 10);
    // Only a lower-case 'x' directly after the width is accepted: "2560x1440" stops here at 'x'
    // and goes on with 1440, while "2560X1440" is refused.
    if (end == v || *end != 'x' || errno == ERANGE) {
        return false;
    }
    const char* p = end + 1;
    const long b = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE) {
        return false;
    }
    if (a < 640 || a > 15360 || b < 360 || b > 8640) {
        return false;
    }
    // Stored only once both numbers have passed, so a refused text leaves the earlier size in
    // place.
    w = static_cast<int>(a);
    h = static_cast<int>(b);
    return true;
}

} // namespace

// Starts with a line break because readSwitch appends it straight after the unknown argument. The
// text is written by hand and not built from the switch tables, so a new switch needs its entry
// here as well.
const std::string& usageText() {
    static const std::string text =
        "\nusage: veskar2 [--iso <disc.iso>] [--elf <SLUS_297.13>] [--seconds N] [--no-idle-skip] "
        "[--no-host-catchup] [--probe LIST] [--vu1 microvu|orvexinterp|interp] [--gs cpu|orvex] "
        "[--spu2 toolkit|orvex] [--aspect auto|4:3|16:10|16:9|21:9|32:9] "
        "[--launcher|--no-launcher] [--display borderless|fullscreen|windowed] "
        "[--resolution desktop|WxH] [--internal-res 1-8] [--movies 4:3|zoom] "
        "[--ai-movies on|off] [--make-ai-movies] [--hd-textures on|off] [--make-hd-textures] "
        "[--prepare] [--build-game-code] [--find-disc] [--import-card <card.ps2|save.psu> "
        "[--overwrite]] [--voice english|japanese] [--japanese-iso <disc.iso>] "
        "[--check-japanese-voice] [--fps-counter on|off] [--rumble on|off] "
        "[--card-backup on|off] [--present-new-only on|off] [--sharpening on|off] "
        "[--fine-depth on|off] [--far-soldiers on|off] [--smooth-60 on|off] "
        "[--check-updates on|off|--no-update-check] [--ee-loop-cycles N] [--ui-scale 100-200] "
        "[--shots-dir <folder> [--shot-every N]] [--vsync on|off] [--wide-2d on|off] "
        "[--button-icons auto|playstation|xbox|original] [--menu-font sharp|original] "
        "[--battle-hud ai|sharp|original] [--window-height 360-4320] [--get-ai-hud] "
        "[--selftest] [--input SCRIPT] [--record <file>] [--replay <file>] [--help]\n"
        "Runs with --seconds, --replay, --selftest or --input are diagnostic runs: they do not "
        "read veskar2.ini, use the default engines (the CPU GS and the toolkit's SPU2) unless a "
        "switch names others, show no launcher and write no log file.\n";
    return text;
}

// Accepts 1 to max and leaves out unchanged on failure. Zero is refused, so no switch read through
// this function can take 0. As strtol does the reading, leading spaces and a plus sign pass, but
// anything after the digits is refused.
bool parseWholeNumber(const char* text, int max, int& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    // The range is checked on the long, before the cast, so the narrowing to int cannot change the
    // value.
    if (v < 1 || v > max) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The index is not used here; callers still pass the position of the argument the text came from.
// A null text gives an empty path.
std::filesystem::path argumentAsPath(int, const char* narrow) {
    return std::filesystem::path(narrow != nullptr ? narrow : "");
}

// The target changes only on success, and the words must be lower case.
bool parseOnOffArgument(const char* value, std::string& target) {
    if (value == nullptr) {
        return false;
    }
    const std::string_view v(value);
    if (v != "on" && v != "off") {
        return false;
    }
    target = v;
    return true;
}

namespace {

using S = SettingOverride;

// The switches that set a flag.
struct FlagSwitch {
    std::string_view name;
    // A pointer to member, so a new flag needs only a row in the table and readSwitch sets it
    // without code of its own.
    bool CommandLineOptions::*field;
};
const FlagSwitch kFlagSwitches[] = {
    {"--selftest", &CommandLineOptions::selftest},
    {"--check-japanese-voice", &CommandLineOptions::checkJapaneseVoice},
    {"--get-ai-hud", &CommandLineOptions::getAiHud},
    {"--make-hd-textures", &CommandLineOptions::makeHdTextures},
    {"--make-ai-movies", &CommandLineOptions::makeAiMovies},
    {"--prepare", &CommandLineOptions::prepare},
    {"--overwrite", &CommandLineOptions::overwrite},
    {"--find-disc", &CommandLineOptions::findDisc},
    {"--build-game-code", &CommandLineOptions::buildGameCode},
};

// The other switches without a value, each with what it sets.
struct PlainSwitch {
    std::string_view name;
    void (*set)(CommandLineOptions& o);
};
// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// the row. --no-update-check writes the same override as "--check-updates off", so whichever of
// the two comes later wins.
const PlainSwitch kPlainSwitches[] = {
    {"--no-idle-skip", [](CommandLineOptions& o) { o.idleSkip = false; }},
    {"--no-host-catchup", [](CommandLineOptions& o) { o.hostCatchup = false; }},
    {"--launcher", [](CommandLineOptions& o) { o.launcherChoice = 1; }},
    {"--no-launcher", [](CommandLineOptions& o) { o.launcherChoice = 0; }},
    {"--no-update-check",
     [](CommandLineOptions& o) { o.settingOverride(S::checkUpdates) = "off"; }},
};

// The switches below take the next argument as their value; a missing value
// counts as empty text, which each of them refuses.

// A setting of veskar2.ini, on or off.
struct OnOffSwitch {
    std::string_view name;
    SettingOverride target;
};
const OnOffSwitch kOnOffSwitches[] = {
    {"--hd-textures", S::hdTextures},
    {"--ai-movies", S::aiMovies},
    {"--fps-counter", S::fpsCounter},
    {"--rumble", S::rumble},
    {"--card-backup", S::cardBackup},
    {"--present-new-only", S::presentNewOnly},
    {"--fine-depth", S::fineDepth},
    {"--far-soldiers", S::farSoldiers},
    {"--smooth-60", S::smooth60},
    {"--check-updates", S::checkUpdates},
    {"--vsync", S::vsync},
    {"--wide-2d", S::wide2d},
    {"--sharpening", S::sharpening},
};

// A setting of veskar2.ini, one of its words.
struct WordSwitch {
    std::string_view name;
    SettingOverride target;
    // This list does not own its words: it refers to an array that lives as long as the table row
    // it initialises. A copy of a row must not outlive the table.
    std::initializer_list<std::string_view> words;
};
const WordSwitch kWordSwitches[] = {
    {"--display", S::display, {"borderless", "fullscreen", "windowed"}},
    {"--movies", S::movies, {"4:3", "zoom"}},
    {"--button-icons", S::buttonIcons, {"auto", "playstation", "xbox", "original"}},
    {"--menu-font", S::menuFont, {"sharp", "original"}},
    {"--battle-hud", S::battleHud, {"ai", "sharp", "original"}},
};

// A whole number within a range.
struct NumberSwitch {
    std::string_view name;
    std::int32_t CommandLineOptions::*field;
    // Must be at least 1, because parseWholeNumber refuses anything lower before lo is looked at.
    int lo;
    int hi;
    std::string_view unit; // after the range, with its space; empty for none
};
const NumberSwitch kNumberSwitches[] = {
    {"--window-height", &CommandLineOptions::windowHeight, 360, 4320, " pixels"},
    {"--internal-res", &CommandLineOptions::internalRes, 1, 8, " times the GS's resolution"},
    {"--ee-loop-cycles", &CommandLineOptions::eeLoopCycles, 1, 64, ""},
    {"--ui-scale", &CommandLineOptions::uiScale, 100, 200, " per cent"},
};

// The value must not be null, since badValue turns it into a string view. readSwitch passes empty
// text instead when there is no next argument.
bool takeOnOff(const OnOffSwitch& s, const char* value, CommandLineOptions& o) {
    if (!parseOnOffArgument(value, o.settingOverride(s.target))) {
        badValue(s.name, value, "on or off");
        return false;
    }
    return true;
}

bool takeWord(const WordSwitch& s, const char* value, CommandLineOptions& o) {
    if (!isOneOf(value, s.words)) {
        badValue(s.name, value, wordList(s.words));
        return false;
    }
    o.settingOverride(s.target) = value;
    return true;
}

bool takeNumber(const NumberSwitch& s, const char* value, CommandLineOptions& o) {
    int v = 0;
    // parseWholeNumber checks the upper bound and this line adds the lower one. For
    // --window-height, 300 passes the first test and fails the second, and the message asks for "a
    // whole number from 360 to 4320 pixels".
    if (!parseWholeNumber(value, s.hi, v) || v < s.lo) {
        badValue(s.name, value,
                 "a whole number from " + std::to_string(s.lo) + " to " + std::to_string(s.hi) +
                     std::string(s.unit));
        return false;
    }
    o.*s.field = v;
    return true;
}

// Two more of that kind, each with its own check and message.
struct LooseValueSwitch {
    std::string_view name;
    bool (*take)(CommandLineOptions& o, const char* value);
};

bool takeResolution(CommandLineOptions& o, const char* value) {
    if (std::string_view(value) == "desktop") {
        // 0 by 0 stands for the desktop's size. It cannot be confused with a typed size, because
        // resolutionArgument accepts nothing below 640x360.
        o.resolutionWidth = 0;
        o.resolutionHeight = 0;
    } else if (!resolutionArgument(value, o.resolutionWidth, o.resolutionHeight)) {
        log::put(log::blocks::veskar2Err,
                 "--resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n");
        return false;
    }
    return true;
}

bool takeVoice(CommandLineOptions& o, const char* value) {
    if (!isOneOf(value, {"english", "japanese"})) {
        log::put(log::blocks::veskar2Err, "--voice takes english or japanese\n");
        return false;
    }
    o.settingOverride(S::voice) = value;
    return true;
}

const LooseValueSwitch kLooseValueSwitches[] = {
    {"--resolution", takeResolution},
    {"--voice", takeVoice},
};

// What a reading of the command line keeps besides the options: the files of
// --record and --replay, which must not be one file.
struct Reading {
    // A reference to the caller's options, so the handlers write there directly. The two paths
    // stay empty unless their switches were read successfully.
    CommandLineOptions& o;
    std::string recordPath;
    std::string replayPath;
};

// The switches whose value is the next argument, which they cannot do
// without: a missing one is "missing value for" the switch. Each is given
// its value and the value's index; false, with its line on standard error,
// when the value is wrong.
struct ValueSwitch {
    std::string_view name;
    // The switch's own name is passed so that one function can serve two switches, as takeCount
    // does; the index is there for argumentAsPath.
    bool (*take)(Reading& r, std::string_view arg, int index, const char* value);
};

bool takeIso(Reading& r, std::string_view, int index, const char* value) {
    r.o.isoPath = argumentAsPath(index, value);
    // Kept apart from the path, so that a path given here can be told from one that was already in
    // the options. Whether the file exists is not checked at this point.
    r.o.isoGiven = true;
    return true;
}

bool takeElf(Reading& r, std::string_view, int index, const char* value) {
    r.o.elfPath = argumentAsPath(index, value);
    r.o.elfGiven = true;
    return true;
}

// --seconds and --shot-every: a count of seconds or frames.
bool takeCount(Reading& r, std::string_view arg, int, const char* value) {
    // The name of the switch decides both the word in the message and the field that receives the
    // count, so a third switch sharing this function would be treated as --shot-every.
    int v = 0;
    if (!parseWholeNumber(value, 86400, v)) {
        log::put(log::blocks::veskar2Err,
                 fmt::format("{} needs a whole number of {} from 1 to 86400\n", arg,
                             arg == "--seconds" ? "seconds" : "frames"));
        return false;
    }
    (arg == "--seconds" ? r.o.seconds : r.o.shotEvery) = v;
    return true;
}

bool takeVu1(Reading& r, std::string_view, int, const char* value) {
    if (!parseVu1EngineName(value, r.o.vu1Engine)) {
        log::put(log::blocks::veskar2Err, "--vu1 takes microvu, orvexinterp or interp\n");
        return false;
    }
    return true;
}

bool takeGs(Reading& r, std::string_view, int, const char* value) {
    if (!parseGsEngineName(value, r.o.gsEngine)) {
        log::put(log::blocks::veskar2Err, "--gs takes cpu or orvex\n");
        return false;
    }
    // Set only after a valid name. The engine number alone could not show whether the user asked
    // for it, as "cpu" stores 0 like any other choice.
    r.o.gsGiven = true;
    return true;
}

bool takeSpu2(Reading& r, std::string_view, int, const char* value) {
    if (!parseSpu2EngineName(value, r.o.spu2Engine)) {
        log::put(log::blocks::veskar2Err, "--spu2 takes toolkit or orvex\n");
        return false;
    }
    r.o.spu2Given = true;
    return true;
}

bool takeShotsDir(Reading& r, std::string_view, int, const char* value) {
    r.o.shotsDir = value;
    return true;
}

bool takeProbe(Reading&, std::string_view, int, const char* value) {
    // Nothing is stored in the options here; the switch takes effect through parseProbeList alone,
    // and the result only decides whether reading goes on.
    if (!parseProbeList(value)) {
        log::put(log::blocks::veskar2Err,
                 "--probe needs up to 16 hex addresses separated by commas\n");
        return false;
    }
    return true;
}

bool takeInput(Reading&, std::string_view, int, const char* value) {
    if (!parseInputScript(value)) {
        log::put(log::blocks::veskar2Err,
                 "--input: bad script (expected e.g. \"8:cross 20:start 25:cross*10\")\n");
        return false;
    }
    return true;
}

bool takeRecord(Reading& r, std::string_view, int, const char* value) {
    if (!openRecordingFile(value)) {
        log::print(log::blocks::veskar2Err, "--record: cannot write %s\n", value);
        return false;
    }
    r.recordPath = value;
    return true;
}

bool takeReplay(Reading& r, std::string_view, int, const char* value) {
    // The file is loaded while the arguments are being read, so a bad one ends the reading before
    // later switches are looked at.
    if (!loadReplayFile(value)) {
        log::print(log::blocks::veskar2Err,
                   "--replay: cannot read %s (missing, empty or malformed)\n", value);
        return false;
    }
    r.o.replay = true;
    r.replayPath = value;
    return true;
}

// The setting keeps the text as given; the run's aspect is its value.
bool takeAspect(Reading& r, std::string_view, int, const char* value) {
    const std::string raw(value);
    // Stored before the value is checked, so after a refusal the override still holds the bad
    // text; the false return tells the caller not to go on with it.
    r.o.settingOverride(S::aspect) = raw;
    if (raw == "auto") {
        // 0 marks the automatic choice and lies outside the accepted range of 1 to 4, so no typed
        // ratio can produce it.
        r.o.aspectValue = 0.0f;
        return true;
    }
    const float v = aspectArgument(raw);
    // Written as a negated range so that NaN is refused too. "32:9" gives about 3.56 and passes,
    // "9:16" gives 0.5625 and does not, and unreadable text arrives as 0.
    if (!(v >= 1.0f && v <= 4.0f)) {
        log::put(log::blocks::veskar2Err,
                 fmt::format("--aspect got \"{}\" ({} chars): takes 4:3, 16:9, 21:9 or a number "
                             "from 1 to 4\n",
                             raw, raw.size()));
        return false;
    }
    r.o.aspectValue = v;
    return true;
}

bool takeJapaneseIso(Reading& r, std::string_view, int index, const char* value) {
    r.o.japaneseIso = argumentAsPath(index, value);
    return true;
}

bool takeImportCard(Reading& r, std::string_view, int index, const char* value) {
    r.o.importCard = argumentAsPath(index, value);
    return true;
}

// --japanese-iso appears here for its form with a separate value; readSwitch handles the form with
// an equals sign itself.
const ValueSwitch kValueSwitches[] = {
    {"--iso", takeIso},
    {"--elf", takeElf},
    {"--seconds", takeCount},
    {"--shot-every", takeCount},
    {"--vu1", takeVu1},
    {"--gs", takeGs},
    {"--spu2", takeSpu2},
    {"--shots-dir", takeShotsDir},
    {"--probe", takeProbe},
    {"--input", takeInput},
    {"--record", takeRecord},
    {"--replay", takeReplay},
    {"--aspect", takeAspect},
    {"--japanese-iso", takeJapaneseIso},
    {"--import-card", takeImportCard},
};

// The row of the switch in a table, or null.
template <typename Row, std::size_t N>
const Row* findSwitch(const Row (&table)[N], std::string_view arg) {
    // Names must match exactly, including case. The returned pointer leads into a table that lasts
    // for the whole run.
    for (const Row& row : table) {
        if (arg == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// Reads the switch at argv[i] with the value it takes, leaving i on the last
// argument read. False, with its line on standard error, when the switch is
// unknown or its value wrong.
bool readSwitch(Reading& r, int argc, const char* const* argv, int& i) {
    const std::string_view arg(argv[i] != nullptr ? argv[i] : "");
    // The next argument counts as the value even when it begins with dashes: "--vsync --rumble on"
    // reports "--rumble" as a bad value for --vsync.
    const bool hasNext = i + 1 < argc && argv[i + 1] != nullptr;
    // The value of the switches whose missing value counts as empty text.
    const char* const next = hasNext ? argv[i + 1] : "";
    constexpr std::string_view kJapaneseIsoEq = "--japanese-iso=";
    // Tested before the tables because they compare whole arguments and would not find a switch
    // joined to its value.
    if (arg.size() >= kJapaneseIsoEq.size() &&
        arg.substr(0, kJapaneseIsoEq.size()) == kJapaneseIsoEq) {
        r.o.japaneseIso = argumentAsPath(i, argv[i] + kJapaneseIsoEq.size());
        return true;
    }
    if (const FlagSwitch* s = findSwitch(kFlagSwitches, arg)) {
        r.o.*s->field = true;
        return true;
    }
    if (const PlainSwitch* s = findSwitch(kPlainSwitches, arg)) {
        s->set(r.o);
        return true;
    }
    if (const OnOffSwitch* s = findSwitch(kOnOffSwitches, arg)) {
        // With no next argument this moves i to the end of the list, but the handler refuses the
        // empty text and parseCommandLine stops there. The same holds for the three kinds of
        // switch below.
        ++i;
        return takeOnOff(*s, next, r.o);
    }
    if (const WordSwitch* s = findSwitch(kWordSwitches, arg)) {
        ++i;
        return takeWord(*s, next, r.o);
    }
    if (const NumberSwitch* s = findSwitch(kNumberSwitches, arg)) {
        ++i;
        return takeNumber(*s, next, r.o);
    }
    if (const LooseValueSwitch* s = findSwitch(kLooseValueSwitches, arg)) {
        ++i;
        return s->take(r.o, next);
    }
    if (const ValueSwitch* s = findSwitch(kValueSwitches, arg)) {
        // Tested here because handlers such as takeIso accept any text and would store an empty
        // path without complaint.
        if (!hasNext) {
            missingValue(arg);
            return false;
        }
        ++i;
        return s->take(r, arg, i, argv[i]);
    }
    log::put(log::blocks::veskar2Err, fmt::format("unknown argument {}{}", arg, usageText()));
    return false;
}

// The recording would take the place of the file the run replays.
bool recordingSparesTheReplay(const Reading& r) {
    std::error_code ec;
    // Equal text is found without touching the disk; equivalent also finds one file under two
    // spellings or through a link. The form with an error code is used because it returns false
    // instead of throwing when a file cannot be examined.
    if (!r.recordPath.empty() && !r.replayPath.empty() &&
        (r.recordPath == r.replayPath ||
         std::filesystem::equivalent(r.recordPath, r.replayPath, ec))) {
        log::put(log::blocks::veskar2Err,
                 fmt::format("--record: {} is the --replay file\n", r.recordPath));
        return false;
    }
    return true;
}

} // namespace

// Starts at 1 to pass over the program's name. False means that a message has been written and
// that the options may be partly filled, so they should not be used for a run.
bool parseCommandLine(int argc, const char* const* argv, CommandLineOptions& o) {
    Reading r{o, {}, {}};
    for (int i = 1; i < argc; ++i) {
        // Nothing after --help is read.
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--help") {
            // Reached only if the arguments before it were read without error, and returned
            // without comparing the record and replay files. A --help that stands where a switch
            // expects its value is taken as that value instead.
            o.help = true;
            return true;
        }
        if (!readSwitch(r, argc, argv, i)) {
            return false;
        }
    }
    return recordingSparesTheReplay(r);
}

} // namespace veskar2
