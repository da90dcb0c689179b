#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace veskar2 {

// The settings of veskar2.ini that the command line can override, in the
// order of CommandLineOptions::settingOverrides.
enum class SettingOverride : int {
    aspect,
    display,
    movies,
    hdTextures,
    aiMovies,
    fpsCounter,
    rumble,
    cardBackup,
    presentNewOnly,
    fineDepth,
    farSoldiers,
    smooth60,
    checkUpdates,
    vsync,
    wide2d,
    sharpening,
    buttonIcons,
    menuFont,
    battleHud,
    voice,
};
constexpr int kSettingOverrides = 20;

// The parsed command line. One instance, owned by main.
struct CommandLineOptions {
    std::filesystem::path isoPath = "game/Veskar II (USA).iso";
    bool isoGiven = false;
    std::filesystem::path elfPath = "game/disc/SLUS_297.13";
    bool elfGiven = false;
    std::int32_t seconds = 0;
    bool idleSkip = true;
    bool hostCatchup = true;
    bool selftest = false;
    std::int32_t vu1Engine = 0;  // 0 microvu, 1 orvexinterp, 2 interp
    std::int32_t gsEngine = 0;   // 0 cpu, 1 orvex
    std::int32_t spu2Engine = 0; // 0 toolkit, 1 orvex
    std::string shotsDir;
    float aspectValue = 0.0f; // 0 = automatic or not given
    bool gsGiven = false;
    bool spu2Given = false;
    bool replay = false;
    std::int32_t launcherChoice = -1; // 1 show, 0 do not, -1 as the settings say
    std::array<std::string, kSettingOverrides> settingOverrides{}; // empty = not given
    std::filesystem::path japaneseIso;
    bool checkJapaneseVoice = false;
    bool makeHdTextures = false;
    bool makeAiMovies = false;
    bool prepare = false;
    bool getAiHud = false;
    std::filesystem::path importCard;
    bool overwrite = false;
    bool findDisc = false;
    // --help: the usage is printed and nothing after the switch is read.
    bool help = false;
    bool buildGameCode = false;
    std::int32_t windowHeight = 0;
    std::int32_t internalRes = 0;
    std::int32_t resolutionWidth = -1; // -1 not given, 0 the desktop
    std::int32_t resolutionHeight = -1;
    std::int32_t eeLoopCycles = 0;
    std::int32_t uiScale = 0;
    std::int32_t shotEvery = 10;

    std::string& settingOverride(SettingOverride which) {
        return settingOverrides[static_cast<std::size_t>(which)];
    }
    const std::string& settingOverride(SettingOverride which) const {
        return settingOverrides[static_cast<std::size_t>(which)];
    }
};

// True when every argument was understood; false at the first bad one,
// after its message went to standard error.
bool parseCommandLine(int argc, const char* const* argv, CommandLineOptions& options);

// Decimal as strtol reads it (leading blanks and a sign); true only when the
// whole text converted and the value lies in 1..max.
bool parseWholeNumber(const char* text, int max, int& out);

// A path argument. Arguments arrive as UTF-8 already, so every path survives.
std::filesystem::path argumentAsPath(int index, const char* narrow);

// Exactly "on" or "off", stored in the target.
bool parseOnOffArgument(const char* value, std::string& target);

// The usage text, starting and ending with a line break.
const std::string& usageText();

} // namespace veskar2
