#pragma once

// Save import: one saved game of the US release, taken from a raw PS2
// memory-card image or a PSU export, checked whole and then written into the
// memory-card folder so that the folder always holds either the old save or
// the new one, complete. The sources are hostile: every count, cluster number,
// chain, size and name is checked before anything is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace veskar2 {

struct SaveFile {
    std::string name;
    std::vector<std::uint8_t> data;
    std::int64_t modified = 0; // seconds since 1970, 0 when unknown
};

struct SaveDirectory {
    std::string name;
    std::int64_t modified = 0;
    std::vector<SaveFile> files;
};

struct ImportOptions {
    bool overwrite = false;
    // Where the card folder is backed up before a save is replaced; empty
    // makes every replacement fail.
    std::filesystem::path backupFolder;
};

// The root directories of a whole card image (512 or 528 bytes per page),
// with the files of this game's save directories read. False with one text
// at the first fault; the list then holds what was complete before it.
bool readCardImage(std::span<const std::uint8_t> image, std::vector<SaveDirectory>& out,
                   std::string& error);
// One save directory from a PSU export.
bool readPsu(std::span<const std::uint8_t> bytes, std::vector<SaveDirectory>& out,
             std::string& error);

// A PS2 timestamp (8 bytes at `offset`) as seconds since 1970, read as UTC
// without any time-zone shift; 0 for a date out of range.
std::int64_t ps2TimeToUnix(std::span<const std::uint8_t> bytes, std::size_t offset);
// The name field of the 512-byte directory entry at `offset`.
std::string entryName(std::span<const std::uint8_t> bytes, std::size_t offset);
// Whether the name begins with the game's save directory prefix.
bool hasSavePrefix(const std::string& name);

// Copies the card folder into a new, checked, time-stamped folder below
// `backupFolder`; `backupPath` names it on success.
bool backupCardFolder(const std::filesystem::path& cardFolder,
                      const std::filesystem::path& backupFolder, std::string& backupPath,
                      std::string& error);
// Removes the unfinished backups of `cardFolder` (its "import-NAME.partial-"
// folders) that killed imports left in `backupFolder`; finished backups and
// anything else stay. Called under the import lock.
void removeUnfinishedBackups(const std::filesystem::path& cardFolder,
                             const std::filesystem::path& backupFolder);
// A folder `root`/`prefix`-date-time[-n] that this call created, or empty.
std::filesystem::path makeStampedFolder(const std::filesystem::path& root,
                                        const std::string& prefix);
// Every entry below `folder` (relative path -> size, -1 for a folder); links,
// devices, sockets and FIFOs are refused.
bool scanFolderTree(const std::filesystem::path& folder, std::map<std::string, std::int64_t>& out,
                    std::string& error);
bool sameFileContents(const std::filesystem::path& first, const std::filesystem::path& second);

// Creates a file that must not exist yet, writes it whole and flushes it to
// disk.
bool writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The last-write time of a file or folder; 0 or less leaves it alone.
void setFileTime(const std::filesystem::path& path, std::int64_t seconds);
// Whether `folder`/`marker` is a plain file holding exactly the import
// folders' marker text.
bool hasImportMarker(const std::filesystem::path& folder, const std::string& marker);

// What the writer reports for the result line.
struct ImportWritten {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::string backupPath; // empty when no save was replaced
};

// The writing half of importSave: the lock, the repair of what an
// interrupted import left, the staged copy, the backup and the swap.
bool writeSave(const SaveDirectory& save, const std::filesystem::path& cardFolder,
               const ImportOptions& options, ImportWritten& written, std::string& error);

// The indices of the complete save directories of this game, in list order.
std::vector<std::size_t> findCompleteSaves(const std::vector<SaveDirectory>& dirs);
// Whether a name can be a file or folder name on every system the card
// folder may be copied to.
bool isSafeSaveName(const std::string& name);

bool importSave(const std::filesystem::path& source, const std::filesystem::path& cardFolder,
                const ImportOptions& options, std::string& result, std::string& error);

} // namespace veskar2
