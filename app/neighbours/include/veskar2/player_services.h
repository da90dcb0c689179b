#pragma once

// The launcher and the in-game player layer as the program shell uses them.
// The launcher is app/launcher's; until the player layer is built, it says
// once that it is not available.

#include <filesystem>

class PS2Runtime;

namespace veskar2 {

struct Settings;

// Shows the launcher until the user starts the game (true) or quits (false);
// changes the settings in place.
bool runLauncher(Settings& settings);

class Player {
public:
    static void install(float aspect);
    static bool isInstalled();
    // Window title, volume and display mode from the settings: when the
    // window is ready.
    static void applyWindowSettings();
    // The in-game hot keys: once per frame.
    static void handleHotkeys();
    static void shutdown();
};

// Copies the memory-card folder to backups beside the program.
void backupMemoryCard(const std::filesystem::path& cardFolder);

// The "[perf:ee]" report and the EE sampler threads of a run.
void startPerfReport(PS2Runtime* runtime);
void stopPerfReport();
void startEeSampler(PS2Runtime* runtime);
void stopEeSampler();

} // namespace veskar2
