// The backup of the memory-card folder that comes before a save is replaced:
// copied under a name that says it is unfinished, compared entry by entry and
// byte by byte, and only then renamed to its final name.
#include "veskar2/save_import.h"

#include "platform/file_ops.h"
#include "platform/file_sync.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

namespace veskar2 {

namespace fs = std::filesystem;

namespace {

// The current local time as text whose parts run from year to second, so names built from it sort
// by age. It is only as fine as one second, which is why makeStampedFolder adds a number when a
// name is taken.
std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Looks at the path itself, not at what a link points to, so a dangling link still counts as
// present. A status that cannot be read also counts as present, because its type is then not
// not_found.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Best effort: the error is dropped, since the callers already have a result to report. A folder
// left over here keeps its unfinished name and is found by removeUnfinishedBackups.
void removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The name a backup of the card folder has until it is checked.
std::string unfinishedPrefix(const fs::path& cardFolder) {
    return "import-" + cardFolder.filename().string() + ".partial";
}

} // namespace

// Makes a new folder under root and returns its path, or an empty path when all 99 tries fail;
// callers must test for empty. A false result from makeFolder means success. The first try has no
// number and the later ones end in -2 to -99, with the time read afresh on each try.
fs::path makeStampedFolder(const fs::path& root, const std::string& prefix) {
    std::error_code ec;
    fs::create_directories(root, ec);
    for (int n = 1; n <= 99; ++n) {
        std::string name = prefix + "-" + localStamp();
        if (n >= 2) {
            name += '-';
            name += std::to_string(n);
        }
        const fs::path candidate = root / name;
        if (!makeFolder(candidate)) {
            return candidate;
        }
    }
    return {};
}

// Lists a tree as relative path to size, with -1 for a folder, so the sign alone tells folders
// from files and an empty file stays a file. Keys use forward slashes. A link or any other special
// object fails the whole scan, so a backup cannot silently leave one out.
bool scanFolderTree(const fs::path& folder, std::map<std::string, std::int64_t>& out,
                    std::string& error) {
    out.clear();
    const auto readError = [&](const std::error_code& ec) {
        error = "could not read " + folder.string() + ": " + ec.message();
        return false;
    };
    std::error_code ec;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, ec);
    if (ec) {
        return readError(ec);
    }
    for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (ec) {
            return readError(ec);
        }
        const fs::path& path = walk->path();
        const std::string relative = path.lexically_relative(folder).generic_string();
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec) {
            return readError(ec);
        }
        if (status.type() == fs::file_type::directory) {
            out[relative] = -1;
        } else if (status.type() == fs::file_type::regular) {
            const std::uintmax_t size = fs::file_size(path, ec);
            if (ec) {
                return readError(ec);
            }
            out[relative] = static_cast<std::int64_t>(size);
        } else {
            error = "unexpected object in " + folder.string() + ": " + relative;
            return false;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // tree were finished. Without this check a partial listing would pass for a whole one.
    if (ec) {
        return readError(ec);
    }
    return true;
}

// Compares in pieces of 64 KiB, so memory use does not grow with file size. A file that cannot be
// opened counts as different.
bool sameFileContents(const fs::path& first, const fs::path& second) {
    std::ifstream a(first, std::ios::binary);
    std::ifstream b(second, std::ios::binary);
    if (!a || !b) {
        return false;
    }
    std::vector<char> pieceA(65536);
    std::vector<char> pieceB(65536);
    for (;;) {
        a.read(pieceA.data(), static_cast<std::streamsize>(pieceA.size()));
        b.read(pieceB.data(), static_cast<std::streamsize>(pieceB.size()));
        const std::streamsize gotA = a.gcount();
        const std::streamsize gotB = b.gcount();
        // Only the first gotA bytes are fresh; the rest of each buffer may still hold the round
        // before. A file of 70000 bytes gives 65536 and then 4464.
        if (gotA != gotB || !std::equal(pieceA.begin(), pieceA.begin() + gotA, pieceB.begin())) {
            return false;
        }
        // A file of exactly 65536 bytes does not reach its end in the first round; the second
        // round reads 0 bytes and stops here.
        if (gotA == 0 || a.eof() || b.eof()) {
            break;
        }
    }
    // Both must be exhausted together, with no read error on the way.
    a.peek();
    b.peek();
    return a.eof() && b.eof() && !a.bad() && !b.bad();
}

void removeUnfinishedBackups(const fs::path& cardFolder, const fs::path& backupFolder) {
    if (backupFolder.empty()) {
        return;
    }
    // The closing dash and the .partial part keep finished backups out of the match, as their
    // names have lost .partial.
    const std::string prefix = unfinishedPrefix(cardFolder) + "-";
    std::error_code ec;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(backupFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // A link of that name is not ours to follow: only real folders go.
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            it->symlink_status(statusError).type() == fs::file_type::directory) {
            left.push_back(it->path());
        }
    }
    // Removal waits until the listing is done, because deleting entries while the iterator is
    // still walking the folder makes what it returns next unspecified.
    for (const fs::path& folder : left) {
        removeTree(folder);
    }
}

// Either leaves a checked backup under its final name and sets backupPath, or tries to remove its
// partial folder and returns false with a text in error. The card folder is only read.
bool backupCardFolder(const fs::path& cardFolder, const fs::path& backupFolder,
                      std::string& backupPath, std::string& error) {
    if (backupFolder.empty()) {
        error = "no backup folder was given";
        return false;
    }
    const std::string prefix = unfinishedPrefix(cardFolder);
    const fs::path partial = makeStampedFolder(backupFolder, prefix);
    if (partial.empty()) {
        error = "could not create the backup folder";
        return false;
    }
    std::map<std::string, std::int64_t> original;
    std::string why;
    if (!scanFolderTree(cardFolder, original, why)) {
        removeTree(partial);
        error =
            "the memory card folder holds something unexpected (" + why + "); nothing was changed";
        return false;
    }
    // The listing is ordered, so every folder comes before what it holds.
    for (const auto& [relative, size] : original) {
        std::error_code ec;
        const fs::path to = partial / relative;
        if (size < 0) {
            fs::create_directory(to, ec);
        } else {
            // With no copy options an existing target is an error, so nothing in the new folder is
            // overwritten unnoticed.
            fs::copy_file(cardFolder / relative, to, fs::copy_options::none, ec);
            if (!ec) {
                syncToDisk(to);
            }
        }
        if (ec) {
            removeTree(partial);
            error =
                "the backup of the memory card failed (" + ec.message() + "); nothing was changed";
            return false;
        }
    }
    std::map<std::string, std::int64_t> copy;
    // Comparing the maps catches missing, extra and wrongly sized entries cheaply; the contents
    // are read only when names and sizes agree, and the loop stops at the first difference.
    bool same = scanFolderTree(partial, copy, why) && copy == original;
    for (auto it = original.begin(); same && it != original.end(); ++it) {
        if (it->second >= 0) {
            same = sameFileContents(cardFolder / it->first, partial / it->first);
        }
    }
    if (!same) {
        removeTree(partial);
        error = "the backup of the memory card could not be verified; nothing was changed";
        return false;
    }
    std::string finalName = partial.filename().string();
    // For a card folder named card, import-card.partial-STAMP becomes import-card-STAMP, and a -2
    // at the end is kept.
    finalName.erase(finalName.find(".partial"), std::string_view(".partial").size());
    const fs::path parent = partial.parent_path();
    for (int n = 1; n <= 99; ++n) {
        const fs::path candidate =
            parent / (n == 1 ? finalName : finalName + "-" + std::to_string(n));
        // The check comes before the rename because a POSIX rename may replace an empty folder
        // that already has the name.
        if (pathExists(candidate)) {
            continue;
        }
        std::error_code ec;
        fs::rename(partial, candidate, ec);
        if (!ec) {
            // The new name is an entry of the parent folder, so it is the parent that is synced.
            syncToDisk(parent);
            backupPath = candidate.string();
            return true;
        }
    }
    removeTree(partial);
    error = "could not finish the backup of the memory card; nothing was changed";
    return false;
}

} // namespace veskar2
