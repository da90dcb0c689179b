#pragma once

// The check that the compiler folder beside the program is complete and
// unchanged, against its list of files and digests, compiler/manifest.txt:
// one line per file, 64 lowercase hexadecimal digits of its SHA-256, one
// space and its path relative to the folder; empty lines and lines starting
// with '#' are skipped.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace veskar2 {

// The entries the list must hold, in the order they are looked for.
inline constexpr std::array<std::string_view, 13> requiredCompilerEntries = {
    "mipxlate",
    "elfsift",
    "clang",
    "ld.lld",
    "recomp_overrides.json",
    "rows/manifest.json",
    "rows/resident.csv",
    "rows/audit.csv",
    "guest/ps2_guest_dll_support.cpp",
    "guest/ps2_guest_probe.cpp",
    "include/ps2_guest_abi.h",
    "include/ps2_guest_context.h",
    "include/overlay_registry.h",
};

// Whether a path named by the compiler folder's lists stays inside the
// folder it is joined to: relative, written with '/' only, no ".." in it,
// no drive colon and no zero byte.
bool isSafeListedPath(std::string_view path);

// verify false (the start-up form): true when the list can be read, even when
// empty. verify true (the build's form): every listed file must have its
// digest, and every required entry must be listed. On failure, false with
// the reason in `error`: "compiler/manifest.txt is missing", "... is
// damaged", "compiler/<path> is missing or changed" or "compiler/manifest.txt
// does not list <path>".
bool checkCompilerManifest(const std::filesystem::path& compilerFolder, std::string& error,
                           bool verify);

} // namespace veskar2
