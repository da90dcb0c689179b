#pragma once

#include "veskar2/bindings.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

// What reading one line of veskar2.ini did: nothing to read (blank or a
// comment), the value taken, the value refused (the setting keeps what it
// held), or a line that names no setting.
enum class SettingsLine { skipped, applied, refused, unknown };

// The values of veskar2.ini. A plain value record; one process-wide instance
// holds the settings of a player run.
struct Settings {
    std::string aspect = "16:9";
    int display = 0;          // 0 borderless, 1 fullscreen, 2 windowed
    int resolutionWidth = 0;  // 0 = the desktop's
    int resolutionHeight = 0; // 0 = the desktop's
    int internalResolution = 6;
    std::string renderer = "d3d11";
    std::string antiAliasing = "fxaa";
    std::string textureFiltering = "ps2";
    int anisotropicFiltering = 16;
    bool edgeAa = true;
    bool sharpening = true;
    bool fineDepth = true;
    bool farSoldiers = true;
    int volume = 100;
    std::string soundEngine = "orvex";
    int eeLoopCycles = 4;
    bool wide2d = false;
    std::string movies = "4:3";
    bool aiMovies = false;
    bool hdTextures = false;
    std::string voice = "english";
    std::string iso;          // UTF-8 path of the remembered US disc image
    std::string japaneseDisc; // path of the Japanese disc image
    int uiScale = 100;
    bool fpsCounter = true;
    bool diagnostics = false;
    bool presentNewOnly = false;
    bool vsync = true;
    bool smooth60 = true;
    bool rumble = true;
    std::string buttonIcons = "auto";
    std::string menuFont = "sharp";
    std::string battleHud = "ai";
    bool checkUpdates = true;
    bool cardBackup = true;
    bool launcher = true;
    std::array<int, kBindingSlots> keyBindings{}; // raylib key codes, 0 = none
    std::array<int, kPadSlots> padBindings{};     // controller button codes 0..17
    bool mouse = false;
    bool mouseMovesRightStick = true;
    int mouseSensitivity = 5;
    std::array<int, kMouseButtons> mouseBindings{}; // -2 other stick, -1 none, 0-15 a slot

    Settings();
    bool operator==(const Settings&) const = default;

    static Settings& instance();
    // The settings as veskar2.ini keeps them: `instance` without the
    // command-line overrides, which are for one run only. A change made in
    // the game goes into both, and this one is what gets saved.
    static Settings& stored();

    // The defaults overlaid with veskar2.ini beside the program; creates the
    // file on first start.
    static Settings load();
    static Settings loadFrom(const std::filesystem::path& file);

    // Writes the whole file through "<file>.tmp" and replaceFile, so that a
    // crash leaves the old file or the new one, never half of one.
    bool save() const;
    bool saveTo(const std::filesystem::path& file) const;
    // The same, with what went wrong in `reason` when it fails.
    bool save(std::string& reason) const;
    bool saveTo(const std::filesystem::path& file, std::string& reason) const;

    // The file's text (LF line ends; the file gets CR LF).
    std::string text() const;

    // Reads one line of the file into the record (as load does).
    SettingsLine applyLine(std::string_view line);
    // A key's value as the file's text writes it; "" for a key it has no
    // line for.
    std::string valueText(std::string_view key) const;

    float aspectRatio() const;
};

// A line of a settings file's text that was not taken: its number (from
// 1), its key and value as written (bounded and printable), and the value
// the record holds for that key after the whole text.
struct SettingsRefusal {
    std::size_t line = 0;
    SettingsLine kind = SettingsLine::refused; // refused or unknown
    std::string key;
    std::string value;
    std::string used;
};
std::vector<SettingsRefusal> settingsRefusals(std::string_view fileText);
// "[settings] veskar2.ini line 3: volume = -50 refused, using 100", or for a
// line that names no setting "... line 9: "text" is not a setting, ignored".
std::string settingsRefusalLine(const SettingsRefusal& refusal);
// The refusal lines of the file, one per line not taken.
std::vector<std::string> settingsFileNotes(const std::filesystem::path& file);

std::filesystem::path settingsPath();
std::string readRememberedIso();
std::string readRememberedIso(const std::filesystem::path& file);

float parseAspect(std::string_view text);
bool isValidAspect(std::string_view text);
std::string formatAspect(float ratio);
bool parseOnOff(std::string_view text, bool& value);
std::string trimSpaces(std::string_view text);

// The battle-HUD mode of a setting: "original" 0, "sharp" 1, otherwise 2.
int battleHudMode(const std::string& battleHud);

// Whether the first-start Steam Deck preset is due (SteamDeck set, not
// empty, not starting with '0'), and the preset itself.
bool steamDeckPresetDue();
void applySteamDeckPreset(Settings& s);

// The first start's look at the Vulkan device the GS opens: true with the
// device's name when it draws on the CPU (VK_PHYSICAL_DEVICE_TYPE_CPU, such
// as lavapipe). Null (the default) looks at nothing; the program sets it.
using CpuDeviceProbe = bool (*)(std::string& deviceName);
void setFirstStartCpuDeviceProbe(CpuDeviceProbe probe);
// On such a device the first start takes internal resolution 1x, and this
// says why (empty otherwise): the launcher shows it on the resolution row.
const std::string& firstStartDeviceNote();

} // namespace veskar2
