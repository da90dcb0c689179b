#pragma once

// The launcher and the in-game player layer as the program shell uses them.
// Until they are built, each says once that it is not available; the game
// starts with the settings as they are.

#include <filesystem>

namespace veskar2 {

struct Settings;

// Shows the launcher until the user starts the game (true) or quits (false);
// changes the settings in place.
bool runLauncher(Settings& settings);

class Player {
public:
    static void install(float aspect);
    static bool isInstalled();
    static void shutdown();
};

// Copies the memory-card folder to backups beside the program.
void backupMemoryCard(const std::filesystem::path& cardFolder);

} // namespace veskar2
