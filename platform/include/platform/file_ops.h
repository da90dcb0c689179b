#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace veskar2 {

// Plain file-system steps whose exact system behaviour the save import and
// the card backup rely on; std::filesystem either hides it (errors, links)
// or has no such step.

// Makes one folder whose parent exists, with the mode given (less the
// process's file mask); the system's error, none on success. The name being
// taken, by a link too, is std::errc::file_exists.
std::error_code makeFolder(const std::filesystem::path& folder, unsigned mode = 0755);

// What the system says of a path, links followed.
struct PathFacts {
    bool isFolder = false;
    // The owner may write to it.
    bool ownerWritable = false;
    std::uint64_t size = 0;
    // Whole seconds since 1970 UTC.
    std::int64_t modified = 0;
};
// The system's error, none on success.
std::error_code queryPath(const std::filesystem::path& path, PathFacts& facts);

// Renames in one step, replacing what `to` names; the system's error, none
// on success.
std::error_code renamePath(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the two names in one step. Where the file system cannot swap, the
// error is std::errc::invalid_argument.
std::error_code exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

// Sets the modification time (whole seconds since 1970 UTC) of the path
// itself, a link not being followed; the access time stays. Failures are
// ignored.
void setModificationTime(const std::filesystem::path& path, std::int64_t seconds);

} // namespace veskar2
