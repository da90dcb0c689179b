#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>

namespace veskar2 {

// Flushes a file's data, or a folder's entries, to the disk, so that what was
// written or renamed there survives a crash. A link is not followed. False
// when the path could not be opened or flushed.
bool syncToDisk(const std::filesystem::path& path);

// Hands what the stream holds to the system and flushes the file's data to
// the disk; false when either step failed.
bool syncStreamToDisk(std::FILE* stream);

// Creates a file that must not exist yet (mode 0644; a link in its place is
// never followed), writes all the bytes, flushes them to the disk and closes
// it. False when any step failed; a file already made is then left as it is.
bool writeNewFileToDisk(const std::filesystem::path& path, const void* data, std::size_t size);

} // namespace veskar2
