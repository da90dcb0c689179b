#pragma once

// game/code/built.txt, the stamp that says the three code-set libraries
// beside it were built completely, by this version of the program, with this
// compiler folder and these compiler flags, from the expected boot program,
// and which bytes each library has. LF line ends:
//   format=2
//   abi=2
//   boot_elf=<digest of the boot program>
//   compiler=<digest of compiler/manifest.txt, empty when unreadable>
//   flags=<the code-set clang flags, resource folder left out>
//   dll=<code-set file> <digest>      (game, overlays, audit)

#include "veskar2/build_files.h"

#include <filesystem>
#include <string>

namespace veskar2 {

// Raising either makes every existing build stale.
inline constexpr int builtStampFormat = 2;
inline constexpr int builtStampAbi = 2;

// The code-set clang flags joined with single spaces, without the element
// that is clang's resource folder (its "-resource-dir" stays), so that the
// stamp does not depend on where the program is installed.
std::string builtStampFlags(const std::filesystem::path& compilerFolder);

// The first five lines, each ending in "\n".
std::string builtStampHead(const std::filesystem::path& compilerFolder,
                           const std::string& bootElfDigest);

// True when the game code is built and current. Otherwise false with a short
// reason, in the order of the checks: "the game code has not been built yet",
// the compiler folder's light check, "the game code was built by another
// version", "built.txt is incomplete", "a game code file is missing or
// changed". Hashes the three libraries every time; never throws; a false
// answer only means the game code is built again.
bool checkBuiltGameCode(std::string& reason);
bool checkBuiltGameCode(const BuildPaths& paths, std::string& reason);

} // namespace veskar2
