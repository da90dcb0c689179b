#pragma once

// What the loader, the first-start build, the built-game-code check and the
// code-set tests share about the code-set libraries: their file names, their
// exports, and how a code set is compiled and linked on this platform.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

// The three code-set libraries in the game code folder, in the order the
// build makes and places them.
inline constexpr std::string_view gameCodeSetFile = "veskar2_game.so";
inline constexpr std::string_view overlayCodeSetFile = "veskar2_overlays.so";
inline constexpr std::string_view auditCodeSetFile = "veskar2_audit.so";
inline constexpr std::array<std::string_view, 3> codeSetFiles = {
    gameCodeSetFile, overlayCodeSetFile, auditCodeSetFile};

// The exports the runtime looks up, and nothing else is exported.
inline constexpr std::string_view residentRegisterExport = "vxRegisterResident";
inline constexpr std::string_view guestProbeExport = "vx_guest_probe";
inline constexpr std::string_view auditRegisterExport = "vxRegisterAudit";
inline constexpr std::string_view overlaySetsExport = "vxOverlaySets";

// "vxRegisterOvl" and the overlay number as three digits ("%03u").
std::string overlayRegisterExport(uint32_t overlayNumber);

// One export of a code-set library: a function (code) or the overlay-set
// table (data).
struct CodeSetExport {
    std::string name;
    bool code;
};

// The exports of each library: the game library's two functions, the audit
// library's registration, and the overlay library's table plus one
// registration per overlay set.
std::vector<CodeSetExport> gameCodeSetExports();
std::vector<CodeSetExport> auditCodeSetExports();
std::vector<CodeSetExport> overlayCodeSetExports(const std::vector<uint32_t>& overlayNumbers);

// The arguments every clang run of a code-set build starts with, in this
// order, given clang's resource folder. The caller appends "-c", the source,
// "-o", the object and the "-I" folders.
std::vector<std::string> codeSetClangFlags(const std::string& resourceFolder);

// Added after codeSetClangFlags for the support object, whose frames the
// runtime's exceptions must unwind through like those of the recompiled code.
std::vector<std::string> codeSetSupportFlags();

// The arguments of the ld.lld run that links one code-set library. The caller
// appends "--version-script=" and the script, "-o", the library and the
// objects (the support object included).
std::vector<std::string> codeSetLinkFlags();

// The version script that exports exactly the given names.
std::string codeSetVersionScript(const std::vector<std::string>& exportNames);

} // namespace veskar2
