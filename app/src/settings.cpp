/*
 * Turns veskar2.ini into a Settings value, writes such a value back as a commented file, and words
 * the report on lines it could not take. Loading starts from the defaults and applies the lines in
 * file order, so a line that is absent or refused leaves the value as it was. When the file cannot
 * be opened, the first-start presets are applied and a new file is written at once. Reading, value
 * lookup and the refusal report share one line splitter, so the keys and spellings that text()
 * writes have to be ones applyLine() accepts. Saving builds the whole file under a temporary name
 * and then swaps it in.
 */
#include "veskar2/settings.h"

#include "veskar2/log_file.h"

#include "platform/display.h"
#include "platform/env_switches.h"
#include "platform/fs_path.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/shell_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace veskar2 {
namespace {

// The carriage return belongs here: files are read in binary, so getline leaves the CR of each CR
// LF at the end of the line, and trimming is what removes it.
constexpr std::string_view kBlanks = " \t\r\n";

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), v) != words.end();
}

// The leading decimal digits of a text, or nothing when it does not start
// with one. Very long runs are capped well above every range checked here.
std::optional<int> leadingNumber(std::string_view v) {
    // A sign is not a digit, so "-5" gives nothing, while "2x" gives 2 and "150%" gives 150.
    if (v.empty() || v[0] < '0' || v[0] > '9') {
        return std::nullopt;
    }
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            break;
        }
        // Capping at every step keeps n * 10 within long long however long the run is, and the
        // result within int for the cast below.
        n = std::min<long long>(n * 10 + (c - '0'), 1000000000LL);
    }
    return static_cast<int>(n);
}

// One to `maxDigits` decimal digits and nothing else.
std::optional<int> shortNumber(std::string_view v, std::size_t maxDigits) {
    // The length limit also keeps the sum below from overflowing; callers pass 2 or 3. Unlike
    // leadingNumber, "80%" is refused here as a whole.
    if (v.empty() || v.size() > maxDigits) {
        return std::nullopt;
    }
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

// The "%dx%d" reading: an optionally signed number, 'x', another one; text
// after the second number is not looked at.
bool readSize(std::string_view v, int& w, int& h) {
    // strtol needs a terminated text, which a string_view does not promise, hence the copy.
    const std::string s(v);
    const char* p = s.c_str();
    char* end = nullptr;
    const long a = std::strtol(p, &end, 10);
    // The 'x' must follow the first number directly: "1920x1080" passes and "1920 x 1080" does
    // not. Blanks after the 'x' are skipped by strtol.
    if (end == p || *end != 'x') {
        return false;
    }
    p = end + 1;
    const long b = std::strtol(p, &end, 10);
    if (end == p) {
        return false;
    }
    // long is 64 bits wide on some systems and 32 on others, so the int range is checked before
    // narrowing. w and h are written only once both numbers have passed.
    if (a < -2147483647L - 1 || a > 2147483647L || b < -2147483647L - 1 || b > 2147483647L) {
        return false;
    }
    w = static_cast<int>(a);
    h = static_cast<int>(b);
    return true;
}

// Text between the first and the last double quote, when the text starts
// with one and holds a second.
bool unquote(const std::string& t, std::string& out) {
    if (t.size() >= 2 && t[0] == '"') {
        const std::size_t last = t.rfind('"');
        // A text whose only quote is the opening one has last == 0 and is not treated as quoted.
        // Two quotes with nothing between them succeed and give an empty text.
        if (last > 0) {
            out = t.substr(1, last - 1);
            return true;
        }
    }
    return false;
}

// The value of a line: cut at the first '#' that follows a blank, trimmed;
// `iso` keeps the text between its first and last double quote. A quoted
// `japanese_disc` is unquoted after its comment is cut (the comment holds
// double quotes of its own).
std::string lineValue(std::string_view key, std::string_view raw) {
    // The quotes are looked for before any comment is cut, so a path such as "D:\discs
    // #1\game.iso" keeps its " #1". An iso value without quotes goes on to the comment cut like
    // other values.
    if (key == "iso") {
        std::string quoted;
        if (unquote(trimSpaces(raw), quoted)) {
            return quoted;
        }
    }
    // Starting at 1 lets raw[i - 1] be read. The text begins right after the '=', so "key = #
    // note" has a blank before its '#' and gives an empty value, while "disc#1" stays whole.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
            raw = raw.substr(0, i);
            break;
        }
    }
    std::string value = trimSpaces(raw);
    if (key == "japanese_disc") {
        std::string quoted;
        if (unquote(value, quoted)) {
            return quoted;
        }
    }
    return value;
}

// Splits a line into key and value; false for lines the reader skips.
bool splitLine(std::string_view line, std::string& key, std::string& value) {
    const std::string t = trimSpaces(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') {
        return false;
    }
    // Only the first '=' separates, so a value may hold more of them. A line without one is
    // reported as false here, and applyLine tells it apart from blanks and comments.
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    key = trimSpaces(std::string_view(t).substr(0, eq));
    value = lineValue(key, std::string_view(t).substr(eq + 1));
    return true;
}

// False means the file could not be opened. An empty file gives true and no lines, so loadFrom
// does not take it for a first start.
bool readFileLines(const std::filesystem::path& file, std::vector<std::string>& lines) {
    std::ifstream in(fsPath(file), std::ios::binary);
    if (!in) {
        return false;
    }
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Some editors put a UTF-8 byte order mark at the start of a file; left in place it would
        // become part of the first key.
        if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        first = false;
        lines.push_back(std::move(line));
    }
    return true;
}

const char* onOff(bool v) {
    return v ? "on" : "off";
}

// A path value written on one line: one holding a line break cannot be
// written back without splitting into lines of its own.
std::string oneLine(const std::string& v) {
    return v.find_first_of("\r\n") == std::string::npos ? v : std::string();
}

// The position in each list is what a settings key selects: slot for keyboard and controller,
// button for the mouse. Mouse entries hold a slot number in turn, or the marker for the other
// stick.
void setDefaultBindings(Settings& s) {
    s.keyBindings = {265, 264, 263, 262, 'X', 'C', 'Z', 'V', 'Q', 'E', 340, 344,
                     257, 258, 'R', 'F', 'I', 'K', 'J', 'L', 328, 322, 324, 326};
    s.padBindings = {1, 3, 4, 2, 7, 6, 8, 5, 9, 11, 10, 12, 15, 13, 16, 17};
    s.mouseBindings = {4, 5, kMouseOtherStick, 7, 6, 8, 9};
}

} // namespace

// Bindings are in place before any line is applied, so a file that names one key changes that slot
// and leaves the others at their defaults.
Settings::Settings() {
    setDefaultBindings(*this);
}

Settings& Settings::instance() {
    static Settings settings;
    return settings;
}

// A separate object from instance(): changing one leaves the other as it is. Both are built with
// the defaults on first use, and nothing is loaded from disk here.
Settings& Settings::stored() {
    static Settings settings;
    return settings;
}

namespace {

// The system's words for the last failed call.
std::string systemReason() {
    // Taken before anything else can change it. Callers set errno to 0 before the operation, so
    // that 0 here means no code was given and not that an old one is shown.
    const int error = errno;
    return error != 0 ? std::strerror(error) : "the system gives no reason";
}

} // namespace

std::filesystem::path settingsPath() {
    return exeFolder() / "veskar2.ini";
}

std::string trimSpaces(std::string_view text) {
    const std::size_t b = text.find_first_not_of(kBlanks);
    // For an empty or all-blank text there is no first character to cut from, and b would be npos
    // in the substr below. Past this point a last non-blank is sure to exist.
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t e = text.find_last_not_of(kBlanks);
    return std::string(text.substr(b, e - b + 1));
}

// Spelling is exact and in lower case: "On" is refused. On failure value is not touched, which
// applyLine relies on, as it passes the setting's own field.
bool parseOnOff(std::string_view text, bool& value) {
    if (isOneOf(text, {"on", "true", "1", "yes"})) {
        value = true;
        return true;
    }
    if (isOneOf(text, {"off", "false", "0", "no"})) {
        value = false;
        return true;
    }
    return false;
}

// 0 stands for "no fixed ratio". isValidAspect and aspectRatio both test for it, so "auto" needs
// no entry here.
float parseAspect(std::string_view text) {
    if (text == "4:3") {
        return 4.0f / 3.0f;
    }
    if (text == "16:10") {
        return 1.6f;
    }
    if (text == "16:9") {
        return 16.0f / 9.0f;
    }
    if (text == "21:9") {
        return 64.0f / 27.0f; // the common "21:9" panels are 64:27
    }
    if (text == "32:9") {
        return 32.0f / 9.0f;
    }
    return 0.0f;
}

bool isValidAspect(std::string_view text) {
    return text == "auto" || parseAspect(text) > 0.0f;
}

std::string formatAspect(float ratio) {
    for (const char* name : {"4:3", "16:10", "16:9", "21:9", "32:9"}) {
        // The named ratios lie at least 0.17 apart, so no more than one can match. 1366x768 gives
        // 1.7786 and is named 16:9; 3440x1440 gives 2.389, which is 0.019 off 64:27, and comes out
        // as "2.39:1".
        if (std::fabs(parseAspect(name) - ratio) < 0.01f) {
            return name;
        }
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f:1", static_cast<double>(ratio));
    return buf;
}

int battleHudMode(const std::string& battleHud) {
    // Anything but "original" and "sharp" counts as 2, which is where "ai" lands.
    return battleHud == "original" ? 0 : battleHud == "sharp" ? 1 : 2;
}

bool steamDeckPresetDue() {
    return veskar2::env::on("SteamDeck");
}

// Changes the value in memory only; loadFrom saves it afterwards. Settings not named here keep
// their defaults.
void applySteamDeckPreset(Settings& s) {
    s.internalResolution = 2;
    s.smooth60 = false;
    s.farSoldiers = false;
    s.battleHud = "sharp";
    log::put(log::blocks::veskar2Out,
             "Steam Deck: first-start preset applied (internal resolution 2x, Smooth 60 off, far "
             "soldiers off, battle HUD sharp); change them in the launcher or veskar2.ini\n");
}

namespace {
// Null means no probe was installed, and the processor check is then skipped. The note stays empty
// unless a first start really lowered the resolution.
CpuDeviceProbe g_cpuDeviceProbe = nullptr;
std::string g_firstStartDeviceNote;
} // namespace

// Has to run before the load that may be a first start, since loadFrom is what calls the probe.
// Setting a probe also drops the note of an earlier one.
void setFirstStartCpuDeviceProbe(CpuDeviceProbe probe) {
    g_cpuDeviceProbe = probe;
    g_firstStartDeviceNote.clear();
}

const std::string& firstStartDeviceNote() {
    return g_firstStartDeviceNote;
}

namespace {

// A device that draws on the processor cannot draw more than the console's
// resolution in time: the first start takes 1x, which the player may raise.
void applyCpuDevicePreset(Settings& s) {
    std::string name;
    // The null test must come before the call. A resolution that is already 1x ends here too, so
    // the note never claims a change that did not happen. The probe fills in the name used in both
    // messages.
    if (g_cpuDeviceProbe == nullptr || !g_cpuDeviceProbe(name) || s.internalResolution <= 1) {
        return;
    }
    s.internalResolution = 1;
    g_firstStartDeviceNote = "Set to 1x at the first start: the Vulkan device (" + name +
                             ") draws on the CPU and cannot draw more in time.";
    log::put(log::blocks::veskar2Out, "Vulkan device " + name +
                                          " draws on the CPU: first-start internal resolution 1x; "
                                          "change it in the launcher or veskar2.ini\n");
}

} // namespace

// Refused means a known key with a value that was not taken, and the setting then keeps what it
// had; unknown means that the line names no setting. Lines are independent except for
// window_height, which looks at the display and resolution set so far.
SettingsLine Settings::applyLine(std::string_view line) {
    std::string key;
    std::string v;
    if (!splitLine(line, key, v)) {
        const std::string t = trimSpaces(line);
        // splitLine is false both for lines to pass over and for text without a '='. The second
        // kind is unknown, so that a mistyped line is reported and not silently dropped.
        return t.empty() || t[0] == '#' || t[0] == ';' ? SettingsLine::skipped
                                                       : SettingsLine::unknown;
    }
    bool taken = true;
    auto word = [&](std::string& field, std::initializer_list<std::string_view> words) {
        if (isOneOf(v, words)) {
            field = v;
        } else {
            taken = false;
        }
    };
    // Takes an empty optional as well, so a text that was no number and a number out of range are
    // refused alike, without a change to the field.
    auto number = [&](int& field, std::optional<int> n, int lo, int hi) {
        if (n && *n >= lo && *n <= hi) {
            field = *n;
        } else {
            taken = false;
        }
    };
    // The table points into this object, so parseOnOff writes the setting directly. A new switch
    // needs a row here and a line in text(), or it will not survive a save.
    const std::pair<std::string_view, bool*> onOffKeys[] = {
        {"edge_aa", &edgeAa},
        {"sharpening", &sharpening},
        {"fine_depth", &fineDepth},
        {"far_soldiers", &farSoldiers},
        {"wide_2d", &wide2d},
        {"hd_textures", &hdTextures},
        {"ai_movies", &aiMovies},
        {"fps_counter", &fpsCounter},
        {"smooth_60", &smooth60},
        {"present_new_only", &presentNewOnly},
        {"vsync", &vsync},
        {"diagnostics", &diagnostics},
        {"rumble", &rumble},
        {"check_updates", &checkUpdates},
        {"card_backup", &cardBackup},
        {"launcher", &launcher},
        {"mouse", &mouse},
    };
    for (const auto& [name, field] : onOffKeys) {
        // The whole key is compared, so "mouse" is handled here while "mouse_moves" and the mouse
        // buttons go on to the chain below.
        if (key == name) {
            return parseOnOff(v, *field) ? SettingsLine::applied : SettingsLine::refused;
        }
    }
    if (key == "aspect") {
        if (isValidAspect(v)) {
            aspect = v;
        } else {
            taken = false;
        }
    } else if (key == "display") {
        // The position is the stored number: 0 borderless, 1 fullscreen, 2 windowed. kDisplayNames
        // in text() must keep the same order, and the tests for display == 2 and display == 0
        // depend on it.
        const std::string_view names[] = {"borderless", "fullscreen", "windowed"};
        taken = false;
        for (int i = 0; i < 3; ++i) {
            if (v == names[i]) {
                display = i;
                taken = true;
            }
        }
    } else if (key == "resolution") {
        int w = 0;
        int h = 0;
        if (v == "desktop") {
            // The desktop's size is stored as 0x0. text() turns a width of 0 back into "desktop",
            // and aspectRatio() then asks for the real size.
            resolutionWidth = 0;
            resolutionHeight = 0;
        } else if (readSize(v, w, h) && w >= 640 && w <= 15360 && h >= 360 && h <= 8640) {
            resolutionWidth = w;
            resolutionHeight = h;
        } else {
            taken = false;
        }
    } else if (key == "internal_resolution") {
        // Only the leading digits count, so "4x" is taken as 4; "0" and "9" are refused.
        number(internalResolution, leadingNumber(v), 1, 8);
    } else if (key == "renderer") {
        word(renderer, {"d3d11", "d3d12", "vulkan"});
    } else if (key == "anti_aliasing") {
        word(antiAliasing, {"off", "fxaa", "smaa"});
    } else if (key == "texture_filtering") {
        word(textureFiltering, {"ps2", "forced", "forced_sprites", "nearest"});
    } else if (key == "anisotropic_filtering") {
        if (isOneOf(v, {"0", "2", "4", "8", "16"})) {
            // The list check comes first, so atoi only sees one of five plain numbers, and a value
            // between them such as "3" is refused.
            anisotropicFiltering = std::atoi(v.c_str());
        } else {
            taken = false;
        }
    } else if (key == "volume") {
        number(volume, shortNumber(v, 3), 0, 100);
    } else if (key == "sound_engine") {
        word(soundEngine, {"orvex", "standard"});
    } else if (key == "movies") {
        // "stretch" is still accepted but stored as "4:3", so the next save writes the latter.
        if (v == "stretch") {
            movies = "4:3";
        } else {
            word(movies, {"4:3", "zoom"});
        }
    } else if (key == "voice") {
        word(voice, {"english", "japanese"});
    } else if (key == "iso") {
        iso = v;
    } else if (key == "japanese_disc") {
        japaneseDisc = v;
    } else if (key == "button_icons") {
        word(buttonIcons, {"auto", "playstation", "xbox", "original"});
    } else if (key == "menu_font") {
        word(menuFont, {"sharp", "original"});
    } else if (key == "battle_hud") {
        word(battleHud, {"ai", "sharp", "original"});
    } else if (key == "ui_scale") {
        number(uiScale, leadingNumber(v), 100, 200);
    } else if (key == "ee_loop_cycles") {
        number(eeLoopCycles, shortNumber(v, 2), 1, 64);
    } else if (key == "mouse_moves") {
        if (v == "right_stick") {
            mouseMovesRightStick = true;
        } else if (v == "left_stick") {
            mouseMovesRightStick = false;
        } else {
            taken = false;
        }
    } else if (key == "mouse_sensitivity") {
        number(mouseSensitivity, shortNumber(v, 2), 1, 10);
    } else if (key == "window_height") {
        const std::optional<int> n = leadingNumber(v);
        // n is tested before it is read. The value is judged on its own even when the block below
        // does not use it, so the line can count as applied without any effect.
        taken = n && *n >= 360 && *n <= 4320;
        // Acts only if the display is already windowed and no size is set, so a resolution line
        // wins whether it comes before or after. The width follows from 16:9 and is rounded up to
        // even: 720 gives 1280, and 1000 gives 1777, then 1778.
        if (taken && display == 2 && resolutionWidth == 0) {
            int w = 16 * *n / 9;
            w += w & 1;
            resolutionHeight = *n;
            resolutionWidth = w;
        }
    } else if (key.rfind("key_", 0) == 0) {
        const int slot = slotIndex(std::string_view(key).substr(4));
        const int code = parseKeyName(v);
        // A wrong slot name makes the key itself unknown, while a good slot with a bad key name is
        // refused. The slot must be checked before it is used as an index.
        if (slot < 0) {
            return SettingsLine::unknown;
        }
        if (code >= 0) {
            keyBindings[slot] = code;
        } else {
            taken = false;
        }
    } else if (key.rfind("pad_", 0) == 0) {
        const int slot = slotIndex(std::string_view(key).substr(4));
        const int code = padButtonCode(v);
        // Slot names are shared with the keyboard, so a name can be valid there and still lie
        // beyond the controller's slots. Such a key is unknown, and the index stays inside
        // padBindings.
        if (slot < 0 || slot >= kPadSlots) {
            return SettingsLine::unknown;
        }
        if (code >= 0) {
            padBindings[slot] = code;
        } else {
            taken = false;
        }
    } else if (key.rfind("mouse_", 0) == 0) {
        // This prefix also fits mouse_moves and mouse_sensitivity, so their branches must stay
        // ahead of this one; otherwise they would be looked up as buttons.
        const int button = mouseButtonIndex(std::string_view(key).substr(6));
        if (button < 0) {
            return SettingsLine::unknown;
        }
        // Indexes from 5 up are wheel directions. other_stick works while a button is held, which
        // a wheel step cannot be, so for these it is stored as none and the line still counts as
        // applied.
        const bool wheel = button >= 5;
        if (v == "other_stick") {
            mouseBindings[button] = wheel ? kMouseNone : kMouseOtherStick;
        } else if (v == "none") {
            mouseBindings[button] = kMouseNone;
        } else {
            const int slot = slotIndex(v);
            if (slot >= 0 && slot < kPadSlots) {
                mouseBindings[button] = slot;
            } else {
                taken = false;
            }
        }
    } else {
        return SettingsLine::unknown;
    }
    return taken ? SettingsLine::applied : SettingsLine::refused;
}

// Writes all settings out and reads the wanted line back with splitLine, so the answer has the
// file's spelling without comment or quotes: a volume of 80 gives "80". A key that text() does not
// write gives an empty text.
std::string Settings::valueText(std::string_view key) const {
    // text() has no window_height line. What that key sets is the resolution, so that is the value
    // to show.
    if (key == "window_height") {
        return valueText("resolution");
    }
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        std::string k;
        std::string v;
        if (splitLine(line, k, v) && k == key) {
            return v;
        }
    }
    return {};
}

namespace {

// Values of refusal lines are cut to this, so that a huge line stays short.
constexpr std::size_t kRefusedTextLimit = 60;

// Splits as readFileLines does, so line numbers agree for a text in memory and for a file. Blank
// lines are kept, and a newline at the very end adds no further line: "a\n\nb\n" gives three.
std::vector<std::string> textLines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<SettingsRefusal> refusalsOf(const std::vector<std::string>& lines) {
    // The whole file is applied first, since the value in use may come from another line. With
    // "volume = 50" and "volume = 900", the second is refused and reported as using 50, not the
    // default.
    Settings used;
    for (const std::string& line : lines) {
        used.applyLine(line);
    }
    std::vector<SettingsRefusal> refusals;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each line on its own: whether it is taken does not depend on the
        // others (window_height's effect does, its value does not).
        Settings probe;
        const SettingsLine kind = probe.applyLine(lines[i]);
        if (kind != SettingsLine::refused && kind != SettingsLine::unknown) {
            continue;
        }
        SettingsRefusal r;
        // Counted from 1, as editors show it.
        r.line = i + 1;
        r.kind = kind;
        std::string key;
        std::string value;
        if (splitLine(lines[i], key, value)) {
            r.key = printableText(key, kRefusedTextLimit);
            r.value = printableText(value, kRefusedTextLimit);
            if (kind == SettingsLine::refused) {
                // Looks the value up under the full key, not the shortened r.key. For an unknown
                // key there is nothing in use, and the field stays empty.
                r.used = printableText(used.valueText(key), kRefusedTextLimit);
            }
        } else {
            // Without a '=' there is no key; the whole line goes into value, and
            // settingsRefusalLine words it by the empty key.
            r.value = printableText(trimSpaces(lines[i]), kRefusedTextLimit);
        }
        refusals.push_back(std::move(r));
    }
    return refusals;
}

} // namespace

std::vector<SettingsRefusal> settingsRefusals(std::string_view fileText) {
    return refusalsOf(textLines(fileText));
}

std::string settingsRefusalLine(const SettingsRefusal& r) {
    // The player's start writes these on standard output, under the tag its
    // settings messages on standard error have.
    std::string line = std::string(log::blocks::settings.tag) + "veskar2.ini line " +
                       std::to_string(r.line) + ": ";
    // A refused line has passed splitLine and matched a setting, so key and used value are both
    // filled in, as in "volume = 900 refused, using 50".
    if (r.kind == SettingsLine::refused) {
        return line + r.key + " = " + r.value + " refused, using " + r.used;
    }
    const std::string what = r.key.empty() ? r.value : r.key + " = " + r.value;
    return line + "\"" + what + "\" is not a setting, ignored";
}

std::vector<std::string> settingsFileNotes(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    // A file that cannot be opened gives no notes, the same result as one whose lines were all
    // taken.
    if (readFileLines(file, lines)) {
        for (const SettingsRefusal& r : refusalsOf(lines)) {
            notes.push_back(settingsRefusalLine(r));
        }
    }
    return notes;
}

Settings Settings::load() {
    return loadFrom(settingsPath());
}

Settings Settings::loadFrom(const std::filesystem::path& file) {
    Settings s;
    std::vector<std::string> lines;
    if (!readFileLines(file, lines)) {
        // The Steam Deck preset goes first because it sets 2x; the processor check after it can
        // then still lower that to 1x. In the other order the 2x would win.
        if (steamDeckPresetDue()) {
            applySteamDeckPreset(s);
        }
        applyCpuDevicePreset(s);
        // Once the file exists, later starts read it and the presets do not come back over the
        // player's changes. If the save fails the settings still count for this run, and the next
        // start is again a first one.
        s.saveTo(file);
        return s;
    }
    // When a key appears twice, the last accepted line wins. Keys the file lacks keep their
    // defaults, and the file is not rewritten here.
    for (const std::string& line : lines) {
        s.applyLine(line);
    }
    return s;
}

std::string Settings::text() const {
    std::ostringstream o;
    auto line = [&](std::string_view key, const std::string& value, int pad,
                    std::string_view comment) {
        o << key << " = " << value;
        // A pad of 0 leaves the comment out. Where there is one, at least one blank must come
        // before the '#', because lineValue cuts only there; without it the comment would be read
        // as part of the value.
        if (pad > 0) {
            o << std::string(static_cast<std::size_t>(pad), ' ') << "# " << comment;
        }
        o << '\n';
    };
    static const char* const kDisplayNames[] = {"borderless", "fullscreen", "windowed"};
    // A number outside 0 to 2 is written as borderless, which keeps the array index in range.
    const std::string displayName =
        display >= 0 && display <= 2 ? kDisplayNames[display] : kDisplayNames[0];
    const std::string resolution = resolutionWidth <= 0 ? "desktop"
                                                        : std::to_string(resolutionWidth) + "x" +
                                                              std::to_string(resolutionHeight);

    o << "# Veskar II PC settings. The launcher writes this file; values can also be edited "
         "here.\n";
    line("aspect", aspect, 15, "auto, 4:3, 16:10, 16:9, 21:9, 32:9");
    line("display", displayName, 10, "borderless, fullscreen, windowed");
    line("resolution", resolution, 7,
         "desktop or WIDTHxHEIGHT: Fullscreen's display mode, Windowed's window size");
    line("internal_resolution", std::to_string(internalResolution), 5,
         "1 (original 640x448) to 8 (7 and 8 are for 4K screens)");
    line("renderer", renderer, 12,
         "d3d11, d3d12, vulkan (Linux has no Direct3D: each opens Vulkan)");
    line("anti_aliasing", antiAliasing, 9, "off, fxaa, smaa");
    line("texture_filtering", textureFiltering, 5, "ps2, forced, forced_sprites, nearest");
    line("anisotropic_filtering", std::to_string(anisotropicFiltering), 3, "0, 2, 4, 8, 16");
    line("edge_aa", onOff(edgeAa), 14, "PS2 edge anti-aliasing (AA1)");
    line("sharpening", onOff(sharpening), 10, "gentle sharpening of the game picture");
    line("fine_depth", onOff(fineDepth), 11,
         "finer 3D depth: stops armour and clothing flicker (off = as the PS2)");
    line("far_soldiers", onOff(farSoldiers), 9,
         "more battle soldiers in 3D, farther away and up to 70 (off = as the PS2)");
    line("volume", std::to_string(volume), 14, "0 to 100");
    line("sound_engine", soundEngine, 5,
         "orvex (the PS2's reverb and noise effects), standard (older engine)");
    line("movies", movies, 14, "4:3 (black bars) or zoom (fills the width, top and bottom cut)");
    line("wide_2d", onOff(wide2d), 10,
         "wider than 4:3: menus and portraits keep their shape, the battle HUD sits in the "
         "corners");
    line("hd_textures", onOff(hdTextures), 6,
         "AI-upscaled textures (made in the launcher or with --make-hd-textures)");
    line("ai_movies", onOff(aiMovies), 10,
         "sharpened movies (made in the launcher or with --make-ai-movies)");
    line("voice", voice, 10,
         "english or japanese (needs your own Japanese disc; story scenes then have no English)");
    o << "# iso: your US disc image, remembered from the file picker; empty = look beside the "
         "program (no comment after it: a path may hold a #)\n";
    const std::string isoValue = oneLine(iso);
    // The reader takes everything between the first and last quote, so a '#', blanks at the ends
    // or a quote inside the path come back unchanged. This is also why no comment may follow: a
    // quote in it would be taken as the closing one.
    o << "iso = " << (isoValue.empty() ? std::string() : "\"" + isoValue + "\"") << '\n';
    // Unquoted, a leading '#' would read as the comment, a leading '"' as a
    // quote and blanks at either end would be trimmed; such a value alone is
    // written between double quotes.
    std::string japaneseValue = oneLine(japaneseDisc);
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    if (!japaneseValue.empty() &&
        (japaneseValue.front() == '#' || japaneseValue.front() == '"' ||
         isBlank(japaneseValue.front()) || isBlank(japaneseValue.back()))) {
        japaneseValue = "\"" + japaneseValue + "\"";
    }
    line("japanese_disc", japaneseValue, 10,
         "its disc image; empty = \"Veskar II (Japan).iso\" beside the US one");
    line("fps_counter", onOff(fpsCounter), 10, "F1 in game");
    line("smooth_60", onOff(smooth60), 10,
         "extra in-between pictures for smoother motion; the game itself still runs at 30");
    line("present_new_only", onOff(presentNewOnly), 3,
         "for Lossless Scaling: each new picture is shown once (use borderless or windowed)");
    line("vsync", onOff(vsync), 12,
         "waits for the monitor's refresh (against tearing); off: less input delay");
    line("diagnostics", onOff(diagnostics), 6,
         "frame timing lines and SDK call traces in logs/veskar2.log (for finding dips)");
    line("rumble", onOff(rumble), 0, "");
    line("button_icons", buttonIcons, 6,
         "auto (matches the controller), playstation, xbox (sharp redrawn), original");
    line("menu_font", menuFont, 10, "dialog and prompt text: sharp (redrawn smooth), original");
    line("battle_hud", battleHud, 10,
         "battle HUD: ai (redrawn lettering, frames upscaled on this PC), sharp (lettering "
         "only), original");
    line("check_updates", onOff(checkUpdates), 6,
         "at start, ask GitHub whether a newer release exists (you are asked before anything is "
         "installed)");
    line("card_backup", onOff(cardBackup), 10, "copy the memory card to backups/ at each start");
    line("ui_scale", std::to_string(uiScale), 14,
         "launcher text size in percent: 100, 125, 150, 175 or 200 (the rows scroll when they do "
         "not fit)");
    line("launcher", onOff(launcher), 14,
         "show the launcher at start (--launcher shows it anyway)");
    line("ee_loop_cycles", std::to_string(eeLoopCycles), 9,
         "advanced: guest cycles per loop step, 1 to 64 (32 = old timing)");

    o << "\n# Keyboard (key names as the launcher shows them, or none)\n";
    for (int i = 0; i < kBindingSlots; ++i) {
        // parseKeyName has to read back what keyConfigName writes here; otherwise a saved binding
        // would be refused at the next load.
        o << "key_" << kSlotConfigNames[i] << " = " << keyConfigName(keyBindings[i]) << '\n';
    }
    o << "\n# Controller: a, b, x, y, lb, rb, lt, rt, back, start, ls, rs, "
         "dpad_up/down/left/right, none\n";
    for (int i = 0; i < kPadSlots; ++i) {
        // Clamped because the code indexes the name table. A value outside it is written under the
        // nearest end's name.
        const int code = std::clamp(padBindings[i], 0, kPadButtonCodes - 1);
        o << "pad_" << kSlotConfigNames[i] << " = " << kPadButtonConfigNames[code] << '\n';
    }
    o << "\n# Mouse as a controller: click in the game to use it, F2 gives it back\n";
    line("mouse", onOff(mouse), 0, "");
    line("mouse_moves", mouseMovesRightStick ? "right_stick" : "left_stick", 3,
         "right_stick, left_stick");
    line("mouse_sensitivity", std::to_string(mouseSensitivity), 7, "1 to 10");
    o << "# Buttons: a PS2 button name as in the keyboard list above, other_stick (held), or "
         "none\n";
    for (int i = 0; i < kMouseButtons; ++i) {
        o << "mouse_" << kMouseButtonConfigNames[i] << " = " << mouseValueName(mouseBindings[i])
          << '\n';
    }
    return o.str();
}

bool Settings::save() const {
    std::string reason;
    return saveTo(settingsPath(), reason);
}

bool Settings::saveTo(const std::filesystem::path& file) const {
    std::string reason;
    return saveTo(file, reason);
}

bool Settings::save(std::string& reason) const {
    return saveTo(settingsPath(), reason);
}

// The target is touched only by the final replacement, so a write that fails halfway leaves the
// old settings in place. reason is filled on failure and emptied on success.
bool Settings::saveTo(const std::filesystem::path& file, std::string& reason) const {
    const std::filesystem::path target = fsPath(file);
    std::filesystem::path tmp = target;
    // The temporary file sits beside the target, so the swap stays within one folder.
    tmp += ".tmp";

    // CR LF on disk, as the Windows build wrote it, so that the file moves
    // between systems unchanged.
    std::string body;
    const std::string t = text();
    body.reserve(t.size() + t.size() / 16);
    for (char c : t) {
        if (c == '\n') {
            body += '\r';
        }
        body += c;
    }
    const std::string name = target.filename().string();
    {
        // Cleared so that a code left by an earlier call is not reported as the cause of this
        // failure.
        errno = 0;
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            reason = name + " cannot be written (" + systemReason() + ")";
            return false;
        }
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        // Closed by hand before the check: buffered bytes may only reach the disk now, so a full
        // disk can show up here and not at write(). The file also has to be closed before it is
        // moved.
        out.close();
        if (!out) {
            reason = name + " cannot be written (" + systemReason() + ")";
            std::error_code ec;
            // The error_code form does not throw, so a failed clean-up cannot hide the real
            // failure. The reason is already built by then, before remove could change errno.
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    errno = 0;
    if (!replaceFile(tmp, target)) {
        reason = name + " cannot be replaced (" + systemReason() + ")";
        log::put(log::blocks::settings, "could not write " + target.string() + "\n");
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return false;
    }
    reason.clear();
    return true;
}

float Settings::aspectRatio() const {
    // A named ratio wins over every size. Only "auto" goes on, to the set size in fullscreen or
    // windowed, or to the desktop's for borderless or an unset size.
    const float fixed = parseAspect(aspect);
    if (fixed > 0.0f) {
        return fixed;
    }
    int w = resolutionWidth;
    int h = resolutionHeight;
    if (display == 0 || w < 1 || h < 1) {
        desktopResolution(w, h);
    }
    // Converted before dividing, as whole numbers would lose the fraction. The limits bound odd
    // shapes: 5120x1440 gives 3.56 and passes, while an upright 1080x1920 gives 0.56 and becomes
    // 1.
    return std::clamp(static_cast<float>(w) / static_cast<float>(h), 1.0f, 4.0f);
}

std::string readRememberedIso() {
    return readRememberedIso(settingsPath());
}

// Reads just this one value without building a Settings. A file that cannot be opened gives an
// empty text and, unlike loadFrom, is not created. The search ends at the first iso line, even if
// its value is empty.
std::string readRememberedIso(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    if (!readFileLines(file, lines)) {
        return {};
    }
    for (const std::string& line : lines) {
        std::string key;
        std::string value;
        if (splitLine(line, key, value) && key == "iso") {
            return value;
        }
    }
    return {};
}

} // namespace veskar2
