#pragma once

// The save import as the launcher's Import Save row uses it. Until the save
// import is built, every import fails with a text that says so.

#include <filesystem>
#include <string>

namespace veskar2 {

struct ImportOptions {
    // Replace a save the card already holds (after a backup of the card).
    bool overwrite = false;
    std::filesystem::path backupFolder;
};

// Imports the game's one save from a memory-card image or PSU file into the
// memory-card folder. True with the result line in `message`; false with the
// reason in `error` ("the memory card already holds ..." when the save is
// there already and nothing changed).
bool importSave(const std::filesystem::path& source, const std::filesystem::path& cardFolder,
                const ImportOptions& options, std::string& message, std::string& error);

} // namespace veskar2
