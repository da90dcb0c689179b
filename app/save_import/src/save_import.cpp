// The save import: the source is read and checked whole, the one save of
// this game is picked and its names checked, and only then the writer puts
// it into the card folder. The writer works beside the card folder (a lock
// file, a staging folder and an old-save folder, the folders marked so that
// a later import recognises what an interrupted one left) and swaps the new
// save in with one rename, so the card folder always holds a complete save.
#include "veskar2/save_import.h"
#include "veskar2/import_writer_seam.h"
#include "veskar2/zip_unpacker.h"

#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/file_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace veskar2 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCardMagic = "Sony PS2 Memory Card Format ";
constexpr std::string_view kMarkerText =
    "veskar2 import folder; safe to delete when empty of saves";
constexpr const char* kStagingMarker = ".vx-import-staging";
constexpr const char* kOldMarker = ".vx-import-old";
constexpr std::uint64_t kMaxSourceBytes = 67108864;

ImportWriterSeam& seam() {
    static ImportWriterSeam current;
    return current;
}

void reach(std::string_view point) {
    if (seam().at) {
        seam().at(point);
    }
}

std::span<const std::uint8_t> markerBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kMarkerText.data()), kMarkerText.size()};
}

// Reads a whole file of at most 64 MiB. Not the build's readWholeFile: this
// one has the import's size limit.
bool readWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxSourceBytes) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0) {
        in.read(reinterpret_cast<char*>(bytes.data()), size);
    }
    return in.good();
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void removeOne(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The entries of a folder but `keep`; false when it cannot be listed.
bool listEntries(const fs::path& folder, const char* keep, std::vector<fs::path>& entries) {
    entries.clear();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (keep == nullptr || it->path().filename() != keep) {
            entries.push_back(it->path());
        }
    }
    return !ec;
}

// Removes what a folder holds, but `keep`, each folder's contents before
// the folder itself. The listing is taken whole before anything goes, and
// taken again afterwards: true only when nothing but `keep` is left.
bool removeContents(const fs::path& folder, const char* keep) {
    std::vector<fs::path> entries;
    for (int pass = 0; pass < 2; ++pass) {
        if (!listEntries(folder, keep, entries)) {
            return false;
        }
        if (entries.empty()) {
            return true;
        }
        for (const fs::path& entry : entries) {
            std::error_code ec;
            if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
                removeContents(entry, nullptr);
            }
            removeOne(entry);
            reach("clearing");
        }
    }
    return listEntries(folder, keep, entries) && entries.empty();
}

// Removes a working folder with its marker last, and the marker only once
// nothing else is left: a kill or a failed removal part-way leaves the
// folder still marked, so the next import recognises it and clears it,
// instead of refusing a folder that has lost its marker but still holds
// part of a save.
void removeMarkedFolder(const fs::path& folder, const char* marker) {
    if (removeContents(folder, marker)) {
        removeOne(folder / marker);
        removeOne(folder);
    }
}

// rename(2), or the seam's refusal; the text is the system's for the failure.
bool moveNamed(std::string_view move, const fs::path& from, const fs::path& to, std::string& why) {
    if (seam().failMove && seam().failMove(move)) {
        why = std::generic_category().message(EIO);
        return false;
    }
    if (const std::error_code failure = renamePath(from, to)) {
        why = failure.message();
        return false;
    }
    return true;
}

// The lock lives on a file that stays; a file left behind by a killed
// import blocks nothing.
bool takeImportLock(FileLock& lock, const fs::path& path, std::string& error) {
    if (isReparsePoint(path)) {
        error = "the import lock is a link";
        return false;
    }
    switch (lock.take(path)) {
    case FileLockResult::taken:
        return true;
    case FileLockResult::busy:
        error = "another import is running";
        return false;
    case FileLockResult::link:
        error = "the import lock is a link";
        return false;
    case FileLockResult::failed:
        break;
    }
    error =
        "could not take the import lock " + path.string() + " (a file of that name is in the way)";
    return false;
}

// A folder that an import was killed in between creating it and finishing
// its marker: empty, or holding nothing but a marker file that is a
// beginning of the text. It holds no save, so it is cleared like a marked one.
bool leftBeforeItsMarker(const fs::path& folder, const char* marker) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return false;
    }
    if (it == fs::directory_iterator()) {
        return true;
    }
    const fs::path path = it->path();
    if (path.filename() != marker ||
        fs::symlink_status(path, ec).type() != fs::file_type::regular ||
        it.increment(ec) != fs::directory_iterator() || ec) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    return readWholeFile(path, bytes) && bytes.size() < kMarkerText.size() &&
           std::equal(bytes.begin(), bytes.end(), kMarkerText.begin());
}

// An old-save folder means an import stopped between moving the old
// save aside and clearing up; the save goes back into the card folder, or
// into a recovery folder when the card holds that name again.
bool repairOldSaveFolder(const fs::path& card, const fs::path& old, const ImportOptions& options,
                         std::string& error) {
    if (!pathExists(old)) {
        return true;
    }
    if (isReparsePoint(old) || !isFolder(old) ||
        (!hasImportMarker(old, kOldMarker) && !leftBeforeItsMarker(old, kOldMarker))) {
        error = "an earlier import left an unexpected object at " + old.string() +
                "; move it away and try again";
        return false;
    }
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != kOldMarker) {
            entries.push_back(it->path());
        }
    }
    if (ec) {
        error = "could not read " + old.string() + " (" + ec.message() +
                "); an earlier import left a saved game there";
        return false;
    }
    for (const fs::path& entry : entries) {
        const fs::path back = card / entry.filename();
        std::string why;
        if (!pathExists(back)) {
            if (!moveNamed("put-back", entry, back, why)) {
                error = "an earlier import was interrupted and the saved game could not be put "
                        "back (" +
                        why + "); it is kept in " + old.string();
                return false;
            }
            syncToDisk(card);
            continue;
        }
        const fs::path recovery = makeStampedFolder(options.backupFolder, "import-recovered");
        if (recovery.empty()) {
            error = "an earlier import left a saved game in " + old.string() +
                    " and no backup folder could be made; move it away and try again";
            return false;
        }
        if (!moveNamed("recover", entry, recovery / entry.filename(), why)) {
            error = "an earlier import left a saved game in " + old.string() +
                    " that could not be moved to " + recovery.string();
            return false;
        }
        syncToDisk(recovery);
    }
    removeOne(old / kOldMarker);
    removeOne(old);
    if (pathExists(old)) {
        error = "could not clear " + old.string();
        return false;
    }
    return true;
}

// A marked staging folder holds only what an import stopped before
// its swap wrote, or the old save that an exchange put there.
bool clearStagingFolder(const fs::path& staging, std::string& error) {
    if (!pathExists(staging)) {
        return true;
    }
    if (isReparsePoint(staging)) {
        error =
            "an earlier import left a link at " + staging.string() + "; move it away and try again";
        return false;
    }
    if (!hasImportMarker(staging, kStagingMarker) &&
        !leftBeforeItsMarker(staging, kStagingMarker)) {
        error = staging.string() + " exists and was not made by this program; move it away and try "
                                   "again";
        return false;
    }
    removeMarkedFolder(staging, kStagingMarker);
    if (pathExists(staging)) {
        error = "could not clear " + staging.string();
        return false;
    }
    return true;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

} // namespace

void setImportWriterSeam(ImportWriterSeam next) {
    seam() = std::move(next);
}

bool writeNewFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    return writeNewFileToDisk(path, bytes.data(), bytes.size());
}

void setFileTime(const fs::path& path, std::int64_t seconds) {
    if (seconds <= 0) {
        return;
    }
    setModificationTime(path, seconds);
}

bool hasImportMarker(const fs::path& folder, const std::string& marker) {
    const fs::path path = folder / marker;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    return readWholeFile(path, bytes) &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) ==
               kMarkerText;
}

bool writeSave(const SaveDirectory& save, const fs::path& cardFolder, const ImportOptions& options,
               ImportWritten& written, std::string& error) {
    fs::path card = cardFolder;
    if (card.has_relative_path() && !card.has_filename()) {
        card = card.parent_path();
    }
    const fs::path parent = card.parent_path();
    const std::string base = card.filename().string();
    const fs::path lockPath = parent / (base + ".import-lock");
    const fs::path staging = parent / (base + ".import-tmp");
    const fs::path old = parent / (base + ".import-old");
    const fs::path target = card / save.name;
    const fs::path staged = staging / save.name;

    // The card folder, made when missing; a link is refused.
    {
        std::error_code ec;
        fs::create_directories(card, ec);
    }
    if (!isFolder(card) || isReparsePoint(card)) {
        error = "the memory card folder is missing or is a link: " + card.string();
        return false;
    }
    // The lock, held until the end on every path.
    FileLock lock;
    if (!takeImportLock(lock, lockPath, error)) {
        return false;
    }
    reach("locked");
    // What an interrupted import left is repaired or cleared first.
    if (!repairOldSaveFolder(card, old, options, error)) {
        return false;
    }
    reach("old-repaired");
    if (!clearStagingFolder(staging, error)) {
        return false;
    }
    removeUnfinishedBackups(card, options.backupFolder);
    reach("staging-cleared");
    // The target: a save already there is replaced only with --overwrite,
    // and never through a link.
    const bool replacing = pathExists(target);
    if (replacing && !options.overwrite) {
        error = "the memory card already holds " + save.name +
                ". Nothing was changed; --overwrite replaces it (a backup is taken first)";
        return false;
    }
    if (replacing && isReparsePoint(target)) {
        error = save.name + " in the memory card folder is a link";
        return false;
    }
    // The staging folder and its marker, by which a later import knows the
    // folder for its own.
    if (makeFolder(staging) || isReparsePoint(staging)) {
        error = "could not create the staging folder " + staging.string();
        return false;
    }
    reach("staging-made");
    if (!writeNewFile(staging / kStagingMarker, markerBytes())) {
        removeMarkedFolder(staging, kStagingMarker);
        error = "could not write in " + staging.string();
        return false;
    }
    syncToDisk(staging);
    syncToDisk(parent.empty() ? fs::path(".") : parent);
    reach("staging-marked");

    // From here on every failure removes the staging folder first.
    const auto fail = [&](std::string text) {
        removeMarkedFolder(staging, kStagingMarker);
        error = std::move(text);
        return false;
    };
    // The staged save, each file read back.
    if (makeFolder(staged)) {
        return fail("could not create the staging folder");
    }
    std::uint64_t total = 0;
    std::vector<std::uint8_t> back;
    for (const SaveFile& file : save.files) {
        const fs::path path = staged / file.name;
        if (!writeNewFile(path, file.data)) {
            return fail("could not write " + file.name +
                        " (disk full, no permission, or a name clash); nothing was changed");
        }
        setFileTime(path, file.modified);
        if (!readWholeFile(path, back) || back != file.data) {
            return fail("a written file did not read back the same (" + file.name +
                        "); nothing was changed");
        }
        total += file.data.size();
        reach("file-written");
    }
    setFileTime(staged, save.modified);
    syncToDisk(staged);
    syncToDisk(staging);
    reach("staged");

    // The backup of the whole card folder before a save is replaced.
    std::string backupPath;
    if (replacing) {
        std::string why;
        if (!backupCardFolder(card, options.backupFolder, backupPath, why)) {
            return fail(why);
        }
        reach("backed-up");
    }
    // The swap. An exchange puts the new save in and the old one into
    // the staging folder in one step, so the card never lacks the save.
    bool exchanged = false;
    if (replacing && seam().exchange) {
        if (seam().failMove && seam().failMove("exchange")) {
            return fail("could not move the imported save into place (" +
                        std::generic_category().message(EIO) + "); the memory card is as it was");
        }
        const std::error_code failure = exchangePaths(staged, target);
        if (!failure) {
            exchanged = true;
        } else if (failure != std::errc::invalid_argument) {
            return fail("could not move the imported save into place (" + failure.message() +
                        "); the memory card is as it was");
        }
    }
    if (!exchanged) {
        bool movedAside = false;
        const fs::path aside = old / save.name;
        if (replacing) {
            if (makeFolder(old)) {
                return fail("could not create " + old.string() + "; nothing was changed");
            }
            reach("old-made");
            if (!writeNewFile(old / kOldMarker, markerBytes())) {
                removeOne(old);
                return fail("could not create " + old.string() + "; nothing was changed");
            }
            syncToDisk(old);
            syncToDisk(parent.empty() ? fs::path(".") : parent);
            reach("old-marked");
            std::string why;
            if (!moveNamed("move-aside", target, aside, why)) {
                removeOne(old / kOldMarker);
                removeOne(old);
                return fail("could not move the old save aside (" + why + "); nothing was changed");
            }
            syncToDisk(old);
            syncToDisk(card);
            movedAside = true;
            reach("moved-aside");
        }
        std::string why;
        if (!moveNamed("swap", staged, target, why)) {
            if (movedAside) {
                std::string backWhy;
                if (!moveNamed("move-back", aside, target, backWhy)) {
                    std::string text = "could not put the imported save in place (" + why +
                                       ") and could not put the old one back; the old save is in " +
                                       aside.string();
                    if (!backupPath.empty()) {
                        text += " and a backup is in " + backupPath;
                    }
                    return fail(text);
                }
                syncToDisk(card);
                removeOne(old / kOldMarker);
                removeOne(old);
            }
            return fail("could not move the imported save into place (" + why +
                        "); the memory card is as it was");
        }
    }
    syncToDisk(card);
    reach("swapped");
    // Clearing up; what is left here the next import clears.
    if (replacing) {
        removeMarkedFolder(old, kOldMarker);
    }
    removeMarkedFolder(staging, kStagingMarker);
    reach("cleared");
    written.files = save.files.size();
    written.bytes = total;
    written.backupPath = backupPath;
    return true;
}

std::vector<std::size_t> findCompleteSaves(const std::vector<SaveDirectory>& dirs) {
    std::vector<std::size_t> complete;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!hasSavePrefix(dirs[i].name)) {
            continue;
        }
        for (const SaveFile& file : dirs[i].files) {
            if (file.name == dirs[i].name) {
                complete.push_back(i);
                break;
            }
        }
    }
    return complete;
}

bool isSafeSaveName(const std::string& name) {
    if (name.empty() || name.size() > 31 || name == "." || name == "..") {
        return false;
    }
    if (name.back() == '.' || name.back() == ' ') {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || std::strchr("<>:\"/\\|?*", c) != nullptr) {
            return false;
        }
    }
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == device) {
            return false;
        }
    }
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
        stem[3] >= '0' && stem[3] <= '9') {
        return false;
    }
    return true;
}

bool importSave(const fs::path& source, const fs::path& cardFolder, const ImportOptions& options,
                std::string& result, std::string& error) {
    // The source, read whole.
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        error = "the file was not found: " + source.string();
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(source, bytes)) {
        error = "the file could not be read, or is larger than 64 MB";
        return false;
    }
    // The format: a memory card image by its magic, else a PSU export.
    std::vector<SaveDirectory> dirs;
    std::string why;
    if (bytes.size() >= kCardMagic.size() &&
        std::memcmp(bytes.data(), kCardMagic.data(), kCardMagic.size()) == 0) {
        if (!readCardImage(bytes, dirs, why)) {
            error = why;
            return false;
        }
    } else if (!readPsu(bytes, dirs, why)) {
        error = why + " (a card image, or a PSU export; convert .max, .cbs and .xps files to PSU "
                      "first)";
        return false;
    }
    // Exactly one save of this game.
    std::vector<const SaveDirectory*> ours;
    for (const SaveDirectory& dir : dirs) {
        if (hasSavePrefix(dir.name)) {
            ours.push_back(&dir);
        }
    }
    if (ours.size() >= 2) {
        error = "this file holds more than one Veskar II save directory (";
        for (const SaveDirectory* dir : ours) {
            error += " " + dir->name;
        }
        error += " ); import them one at a time from separate PSU exports";
        return false;
    }
    const std::vector<std::size_t> complete = findCompleteSaves(dirs);
    if (complete.empty()) {
        if (ours.empty()) {
            error = "no Veskar II save (US release, BASLUS-29713) was found in this file";
            if (!dirs.empty()) {
                error += "; it holds:";
                for (const SaveDirectory& dir : dirs) {
                    error += " " + dir.name;
                }
            }
        } else {
            error = "the save directory " + ours.front()->name +
                    " has no save file of that name inside; it is not a complete save";
        }
        return false;
    }
    const SaveDirectory& save = dirs[complete.front()];
    // Names that every system can hold.
    if (!isSafeSaveName(save.name)) {
        error = "unsafe save directory name";
        return false;
    }
    std::vector<std::string> seen;
    for (const SaveFile& file : save.files) {
        const std::string lower = lowerAscii(file.name);
        if (!isSafeSaveName(file.name) ||
            std::find(seen.begin(), seen.end(), lower) != seen.end()) {
            error = "unsafe or duplicate file name in " + save.name;
            return false;
        }
        seen.push_back(lower);
    }
    // The write, and the result line.
    ImportWritten written;
    if (!writeSave(save, cardFolder, options, written, error)) {
        return false;
    }
    result = "Imported " + save.name + " (" + std::to_string(written.files) + " files, " +
             std::to_string(written.bytes) + " bytes) into " + cardFolder.string();
    if (!written.backupPath.empty()) {
        result += ". The old memory card was backed up to " + written.backupPath;
    }
    return true;
}

} // namespace veskar2
