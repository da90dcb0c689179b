#include "veskar2/command_line.h"

#include "veskar2/diagnostics.h"
#include "veskar2/engine_names.h"
#include "veskar2/vu1_engine_name.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace veskar2 {
namespace {

constexpr std::string_view kTag = "[veskar2] ";

// The line of a bad value, with what the switch takes.
void badValue(std::string_view option, std::string_view value, std::string_view takes) {
    std::cerr << kTag << "bad value for " << option << ": " << value << " (it takes " << takes
              << ")\n";
}

// "a, b or c".
std::string wordList(std::initializer_list<std::string_view> words) {
    std::string text;
    std::size_t k = 0;
    for (std::string_view w : words) {
        text += k == 0 ? "" : (k + 1 == words.size() ? " or " : ", ");
        text += w;
        ++k;
    }
    return text;
}

void missingValue(std::string_view option) {
    std::cerr << kTag << "missing value for " << option << '\n';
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
    out = std::strtof(s.c_str(), &end);
    return end != s.c_str() && *end == '\0';
}

float aspectArgument(const std::string& raw) {
    std::string cleaned;
    for (char c : raw) {
        if (c == ' ' || c == '"' || c == '\'') {
            continue;
        }
        cleaned += (c == '/' || c == 'x' || c == 'X') ? ':' : c;
    }
    if (cleaned == "21:9") {
        return 64.0f / 27.0f;
    }
    const std::size_t colon = cleaned.find(':');
    float value = 0.0f;
    if (colon == std::string::npos) {
        if (!wholeFloat(cleaned, value)) {
            value = 0.0f;
        }
        return value;
    }
    float a = 0.0f;
    float b = 0.0f;
    if (!wholeFloat(cleaned.substr(0, colon), a) || !wholeFloat(cleaned.substr(colon + 1), b) ||
        !(b > 0.0f)) {
        return 0.0f;
    }
    return a / b;
}

// "%dx%d": a number, 'x', a number; what follows the second is not looked at.
bool resolutionArgument(const char* v, int& w, int& h) {
    char* end = nullptr;
    errno = 0;
    const long a = std::strtol(v, &end, 10);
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
    w = static_cast<int>(a);
    h = static_cast<int>(b);
    return true;
}

struct WordOption {
    std::string_view name;
    SettingOverride target;
    std::initializer_list<std::string_view> words;
};

struct NumberOption {
    std::string_view name;
    std::int32_t CommandLineOptions::*field;
    int lo;
    int hi;
    std::string_view unit; // after the range, with its space; empty for none
};

} // namespace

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
    if (v < 1 || v > max) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

std::filesystem::path argumentAsPath(int, const char* narrow) {
    return std::filesystem::path(narrow != nullptr ? narrow : "");
}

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

bool parseCommandLine(int argc, const char* const* argv, CommandLineOptions& o) {
    using S = SettingOverride;
    std::string recordPath;
    std::string replayPath;
    static const std::pair<std::string_view, S> onOffOptions[] = {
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
    static const WordOption wordOptions[] = {
        {"--display", S::display, {"borderless", "fullscreen", "windowed"}},
        {"--movies", S::movies, {"4:3", "zoom"}},
        {"--button-icons", S::buttonIcons, {"auto", "playstation", "xbox", "original"}},
        {"--menu-font", S::menuFont, {"sharp", "original"}},
        {"--battle-hud", S::battleHud, {"ai", "sharp", "original"}},
    };
    static const NumberOption numberOptions[] = {
        {"--window-height", &CommandLineOptions::windowHeight, 360, 4320, " pixels"},
        {"--internal-res", &CommandLineOptions::internalRes, 1, 8, " times the GS's resolution"},
        {"--ee-loop-cycles", &CommandLineOptions::eeLoopCycles, 1, 64, ""},
        {"--ui-scale", &CommandLineOptions::uiScale, 100, 200, " per cent"},
    };
    static const std::pair<std::string_view, bool CommandLineOptions::*> flags[] = {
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
    constexpr std::string_view kJapaneseIsoEq = "--japanese-iso=";

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i] != nullptr ? argv[i] : "");
        const bool hasNext = i + 1 < argc && argv[i + 1] != nullptr;
        // The value of the options whose missing value counts as empty text.
        const char* const next = hasNext ? argv[i + 1] : "";
        // The value of the options whose missing value is its own error.
        auto required = [&](const char*& value) {
            if (!hasNext) {
                missingValue(arg);
                return false;
            }
            value = argv[++i];
            return true;
        };
        const char* value = nullptr;

        if (arg == "--help") {
            o.help = true;
            return true;
        }
        if (arg.size() >= kJapaneseIsoEq.size() &&
            arg.substr(0, kJapaneseIsoEq.size()) == kJapaneseIsoEq) {
            o.japaneseIso = argumentAsPath(i, argv[i] + kJapaneseIsoEq.size());
            continue;
        }

        bool handled = false;
        for (const auto& [name, field] : flags) {
            if (arg == name) {
                o.*field = true;
                handled = true;
                break;
            }
        }
        if (handled) {
            continue;
        }
        for (const auto& [name, target] : onOffOptions) {
            if (arg == name) {
                if (!parseOnOffArgument(next, o.settingOverride(target))) {
                    badValue(arg, next, "on or off");
                    return false;
                }
                ++i;
                handled = true;
                break;
            }
        }
        if (handled) {
            continue;
        }
        for (const WordOption& w : wordOptions) {
            if (arg == w.name) {
                if (!isOneOf(next, w.words)) {
                    badValue(arg, next, wordList(w.words));
                    return false;
                }
                o.settingOverride(w.target) = next;
                ++i;
                handled = true;
                break;
            }
        }
        if (handled) {
            continue;
        }
        for (const NumberOption& n : numberOptions) {
            if (arg == n.name) {
                int v = 0;
                if (!parseWholeNumber(next, n.hi, v) || v < n.lo) {
                    badValue(arg, next,
                             "a whole number from " + std::to_string(n.lo) + " to " +
                                 std::to_string(n.hi) + std::string(n.unit));
                    return false;
                }
                o.*n.field = v;
                ++i;
                handled = true;
                break;
            }
        }
        if (handled) {
            continue;
        }

        if (arg == "--iso") {
            if (!required(value)) {
                return false;
            }
            o.isoPath = argumentAsPath(i, value);
            o.isoGiven = true;
        } else if (arg == "--elf") {
            if (!required(value)) {
                return false;
            }
            o.elfPath = argumentAsPath(i, value);
            o.elfGiven = true;
        } else if (arg == "--seconds" || arg == "--shot-every") {
            if (!required(value)) {
                return false;
            }
            int v = 0;
            if (!parseWholeNumber(value, 86400, v)) {
                std::cerr << kTag << arg << " needs a whole number of "
                          << (arg == "--seconds" ? "seconds" : "frames") << " from 1 to 86400\n";
                return false;
            }
            (arg == "--seconds" ? o.seconds : o.shotEvery) = v;
        } else if (arg == "--no-idle-skip") {
            o.idleSkip = false;
        } else if (arg == "--no-host-catchup") {
            o.hostCatchup = false;
        } else if (arg == "--vu1") {
            if (!required(value)) {
                return false;
            }
            if (!parseVu1EngineName(value, o.vu1Engine)) {
                std::cerr << kTag << "--vu1 takes microvu, orvexinterp or interp\n";
                return false;
            }
        } else if (arg == "--gs") {
            if (!required(value)) {
                return false;
            }
            if (!parseGsEngineName(value, o.gsEngine)) {
                std::cerr << kTag << "--gs takes cpu or orvex\n";
                return false;
            }
            o.gsGiven = true;
        } else if (arg == "--spu2") {
            if (!required(value)) {
                return false;
            }
            if (!parseSpu2EngineName(value, o.spu2Engine)) {
                std::cerr << kTag << "--spu2 takes toolkit or orvex\n";
                return false;
            }
            o.spu2Given = true;
        } else if (arg == "--shots-dir") {
            if (!required(value)) {
                return false;
            }
            o.shotsDir = value;
        } else if (arg == "--probe") {
            if (!required(value)) {
                return false;
            }
            if (!parseProbeList(value)) {
                std::cerr << kTag << "--probe needs up to 16 hex addresses separated by commas\n";
                return false;
            }
        } else if (arg == "--input") {
            if (!required(value)) {
                return false;
            }
            if (!parseInputScript(value)) {
                std::cerr
                    << kTag
                    << "--input: bad script (expected e.g. \"8:cross 20:start 25:cross*10\")\n";
                return false;
            }
        } else if (arg == "--record") {
            if (!required(value)) {
                return false;
            }
            if (!openRecordingFile(value)) {
                std::cerr << kTag << "--record: cannot write " << value << '\n';
                return false;
            }
            recordPath = value;
        } else if (arg == "--replay") {
            if (!required(value)) {
                return false;
            }
            if (!loadReplayFile(value)) {
                std::cerr << kTag << "--replay: cannot read " << value
                          << " (missing, empty or malformed)\n";
                return false;
            }
            o.replay = true;
            replayPath = value;
        } else if (arg == "--aspect") {
            if (!required(value)) {
                return false;
            }
            const std::string raw(value);
            o.settingOverride(S::aspect) = raw;
            if (raw == "auto") {
                o.aspectValue = 0.0f;
            } else {
                const float v = aspectArgument(raw);
                if (!(v >= 1.0f && v <= 4.0f)) {
                    std::cerr << kTag << "--aspect got \"" << raw << "\" (" << raw.size()
                              << " chars): takes 4:3, 16:9, 21:9 or a number from 1 to 4\n";
                    return false;
                }
                o.aspectValue = v;
            }
        } else if (arg == "--launcher") {
            o.launcherChoice = 1;
        } else if (arg == "--no-launcher") {
            o.launcherChoice = 0;
        } else if (arg == "--resolution") {
            const std::string_view v(next);
            if (v == "desktop") {
                o.resolutionWidth = 0;
                o.resolutionHeight = 0;
            } else if (!resolutionArgument(next, o.resolutionWidth, o.resolutionHeight)) {
                std::cerr << kTag
                          << "--resolution takes desktop or WIDTHxHEIGHT (e.g. 2560x1440)\n";
                return false;
            }
            ++i;
        } else if (arg == "--no-update-check") {
            o.settingOverride(S::checkUpdates) = "off";
        } else if (arg == "--voice") {
            if (!isOneOf(next, {"english", "japanese"})) {
                std::cerr << kTag << "--voice takes english or japanese\n";
                return false;
            }
            o.settingOverride(S::voice) = next;
            ++i;
        } else if (arg == "--japanese-iso") {
            if (!hasNext) {
                std::cerr << kTag << "missing value for --japanese-iso\n";
                return false;
            }
            ++i;
            o.japaneseIso = argumentAsPath(i, argv[i]);
        } else if (arg == "--import-card") {
            if (!hasNext) {
                std::cerr << kTag << "missing value for --import-card\n";
                return false;
            }
            ++i;
            o.importCard = argumentAsPath(i, argv[i]);
        } else {
            std::cerr << kTag << "unknown argument " << arg << usageText();
            return false;
        }
    }
    // The recording would take the place of the file the run replays.
    std::error_code ec;
    if (!recordPath.empty() && !replayPath.empty() &&
        (recordPath == replayPath || std::filesystem::equivalent(recordPath, replayPath, ec))) {
        std::cerr << kTag << "--record: " << recordPath << " is the --replay file\n";
        return false;
    }
    return true;
}

} // namespace veskar2
