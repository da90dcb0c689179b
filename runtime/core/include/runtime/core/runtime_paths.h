#pragma once

// The six paths of the guest device layer, process-wide. Written during
// start-up on the main thread (before the game thread starts), read after.

#include <filesystem>
#include <string>

namespace veskar2 {

struct RuntimePaths {
    std::filesystem::path elfPath;        // the boot ELF
    std::filesystem::path elfDirectory;   // its folder
    std::filesystem::path hostRoot;       // root of host0:
    std::filesystem::path cdromRoot;      // root of cdrom0:
    std::filesystem::path memoryCardRoot; // folder of the memory cards
    std::filesystem::path discImagePath;  // the disc image
};

// Built on first use: the ELF folder is the current directory ("." when it
// cannot be read), host0: and cdrom0: are that folder, the cards its "mc0".
RuntimePaths& getRuntimePaths();
// Normalises each path and fills the empty ones from the ELF's folder.
void setRuntimePaths(const RuntimePaths& paths);
// Points every root at the folder of the given ELF; the disc image stays.
void setRuntimePathsFromElf(const std::string& elfPath);
// Empty stays empty; otherwise the absolute path in lexically normal form
// (the path itself, normalised, when no absolute form can be had).
std::filesystem::path normalizePath(const std::filesystem::path& path);

} // namespace veskar2
