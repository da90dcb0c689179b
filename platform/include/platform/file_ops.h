#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace veskar2 {

// Plain file-system steps whose exact system behaviour the save import and
// the card backup rely on; std::filesystem either hides it (errors, links)
// or has no such step.

// Makes one folder (mode 0755) whose parent exists; false when it could not,
// also when the name is taken, by a link too.
bool makeOneFolder(const std::filesystem::path& folder);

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
