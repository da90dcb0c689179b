/*
 * Defines what a code-set library must look like on this platform: its exported names, the clang
 * and linker arguments that build it and the version script that limits its exports. The names
 * come from the same constants the runtime looks up, so build and loader agree as long as both use
 * them.
 */
#include "abi/code_sets.h"

#include <cstdio>

namespace veskar2 {

// Three digits is a minimum width: 7 gives vxRegisterOvl007 and 1234 gives vxRegisterOvl1234. The
// longest 32-bit number needs 24 bytes with its terminator, so the buffer cannot truncate.
std::string overlayRegisterExport(uint32_t overlayNumber) {
    char text[32];
    std::snprintf(text, sizeof text, "vxRegisterOvl%03u", overlayNumber);
    return text;
}

std::vector<CodeSetExport> gameCodeSetExports() {
    return {{std::string(residentRegisterExport), true}, {std::string(guestProbeExport), true}};
}

std::vector<CodeSetExport> auditCodeSetExports() {
    return {{std::string(auditRegisterExport), true}};
}

std::vector<CodeSetExport> overlayCodeSetExports(const std::vector<uint32_t>& overlayNumbers) {
    // The table is the one export marked as data; the registrations follow in the order of the
    // given numbers.
    std::vector<CodeSetExport> exports = {{std::string(overlaySetsExport), false}};
    for (uint32_t number : overlayNumbers)
        exports.push_back({overlayRegisterExport(number), true});
    return exports;
}

// "-resource-dir" and the folder after it are two arguments and must stay adjacent. "-nostdlibinc"
// drops the system include folders but keeps clang's own headers, which are found through that
// folder.
std::vector<std::string> codeSetClangFlags(const std::string& resourceFolder) {
    return {
        "--target=x86_64-pc-linux-gnu",
        // Position-independent, and nothing exported but what the version
        // script names.
        "-fPIC",
        "-fvisibility=hidden",
        "-resource-dir",
        resourceFolder,
        "-ffreestanding",
        "-nostdlibinc",
        "-fno-math-errno",
        // The runtime's exceptions unwind through the recompiled frames.
        "-fexceptions",
        "-fcxx-exceptions",
        "-std=c++20",
        "-O2",
        "-march=x86-64-v2",
        "-ffp-contract=off",
        "-fno-strict-aliasing",
        "-w",
        "-DNDEBUG",
        "-DPS2_RUNTIME_LOGS=1",
        "-DPLEXO_ENABLE_IOP_RPC_TRACE=1",
        "-DPLATFORM_DESKTOP",
        "-DGRAPHICS_API_OPENGL_33",
        "-DPS2_GUEST_DLL",
    };
}

std::vector<std::string> codeSetSupportFlags() {
    return {"-funwind-tables", "-fasynchronous-unwind-tables"};
}

// With "-nostdlib" and "--no-undefined" together, even a memcpy call that clang generates must be
// defined by one of the linked objects, or the link fails.
std::vector<std::string> codeSetLinkFlags() {
    return {
        "-shared",
        "-nostdlib",
        // The unwinder finds the code set's frames through this table.
        "--eh-frame-hdr",
        // A code set imports nothing: every symbol resolves inside it.
        "--no-undefined",
    };
}

// The closing "local: *" hides every symbol not listed under global, so a name left out of
// exportNames cannot be found by the loader.
std::string codeSetVersionScript(const std::vector<std::string>& exportNames) {
    std::string script = "{\n  global:\n";
    for (const std::string& name : exportNames)
        script += "    " + name + ";\n";
    script += "  local:\n    *;\n};\n";
    return script;
}

} // namespace veskar2
