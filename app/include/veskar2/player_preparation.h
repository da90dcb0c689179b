#pragma once

// The pieces of an interactive run's preparation that turn the settings and
// the command line into the run's engine choices and environment: the
// command-line overrides laid over the settings, the engine choices, the
// smooth-60 decision and the variables the engines read when they start.

#include "veskar2/command_line.h"
#include "veskar2/settings.h"

#include <filesystem>
#include <string>

namespace veskar2 {

// The whole preparation of an interactive run, between finding the boot
// program and loading the game code: the settings file, the system report,
// the update check, the launcher, the overrides, Settings::instance, the
// engine choices and the environment, the player layer. False when the run
// ends here with exit code 0 (an update was started, or the user quit in the
// launcher). Leaves aspectValue, gsEngine and spu2Engine set for the run.
bool preparePlayerRun(CommandLineOptions& options);
bool preparePlayerRun(CommandLineOptions& options, const std::filesystem::path& settingsFile);

// The Japanese disc image: --japanese-iso, else the setting, else
// "Veskar II (Japan).iso" beside the US image.
std::filesystem::path japaneseDiscPath(const CommandLineOptions& options,
                                       const std::string& setting);

// The check_updates override, applied before the update check runs.
void applyCheckUpdatesOverride(const CommandLineOptions& options, Settings& settings);

// The other command-line overrides, in their fixed order; each applies only
// when given. --resolution wins over --window-height.
void applySettingOverrides(const CommandLineOptions& options, Settings& settings);

// The window width for a window height: 16:9 rounded down, made even.
int windowWidthForHeight(int height);

// The run's aspect and engines: the settings' aspect unless --aspect gave a
// ratio the settings do not override, the Orvex GS unless --gs was given,
// the Orvex SPU2 when the settings ask for it and --spu2 was not given.
void chooseRunEngines(CommandLineOptions& options, const Settings& settings);

// Smooth 60 (in-between frames): asked for, with the Orvex GS on the
// hardware device (whichever renderer value opens it), the microVU VU1
// engine and the VU1 thread on in the environment.
bool smooth60Wanted(const Settings& settings, int gsEngine, int vu1Engine);

// Writes the settings into the environment, each variable only when it is
// not set yet (a value the user set wins). Returns the smooth-60 decision.
bool writeSettingsEnvironment(const Settings& settings, int gsEngine, int vu1Engine,
                              bool hdTexturesDone);
// Writes the variable only when it is not set; a value the user set wins.
void setEnvIfUnset(const char* name, const std::string& value);

// "[veskar2] diagnostics setting ... (timing lines need both)".
std::string diagnosticsLine(const Settings& settings);
// "[veskar2] player mode: ..." as written after the environment; the aspect
// is the run's, which a number given to --aspect sets (empty: the setting's).
std::string playerModeLine(const Settings& settings, bool smooth60, bool hdTexturesDone,
                           const std::string& runAspect = {});
// The run's aspect as the player mode line gives it: the setting, or the
// number --aspect gave ("1.50:1"), which no setting names.
std::string runAspectText(const CommandLineOptions& options, const Settings& settings);

} // namespace veskar2
