#pragma once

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

} // namespace veskar2
