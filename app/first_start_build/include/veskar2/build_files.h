#pragma once

// The folders and file helpers that the first-start build and the start-up
// check of the built game code share.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

// The same three folders everywhere in the build.
struct BuildPaths {
    std::filesystem::path compilerFolder; // compiler beside the program
    std::filesystem::path gameCodeFolder; // game/code beside the program
    std::filesystem::path workFolder;     // build.tmp in the game code folder
};

BuildPaths buildPaths();
// The folders for a program living in `programFolder`.
BuildPaths buildPathsFor(const std::filesystem::path& programFolder);

// clang's resource folder inside the compiler folder.
std::filesystem::path clangResourceFolder(const std::filesystem::path& compilerFolder);

// Lines ended by CR LF, a lone CR or a lone LF (the terminator dropped); text
// after the last terminator is a line when not empty. Nothing is trimmed.
std::vector<std::string> splitLines(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

// The whole file, in binary; false when it cannot be opened or read.
bool readWholeFile(const std::filesystem::path& path, std::string& bytes);
// Writes the bytes as the whole file (truncating it); true only when opening,
// writing and closing all succeeded.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

} // namespace veskar2
