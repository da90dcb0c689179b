/*
 * Decides whether the game code already on disk still matches what a build made now would give.
 * The stamp in built.txt starts with a head of key=value lines covering the format, the abi
 * number, the boot ELF, the compiler manifest and the compile flags. Checking makes that head
 * afresh from the current state and requires built.txt to begin with exactly those bytes. What
 * follows must be one digest line for each code-set file, in list order, and the files are then
 * hashed and compared. When the answer is false, the reason text says which test failed.
 */
#include "veskar2/built_stamp.h"

#include "abi/code_sets.h"
#include "platform/sha256.h"
#include "veskar2/compiler_check.h"
#include "veskar2/json_reader.h"

namespace veskar2 {

// The argument equal to the resource folder is dropped, so moving the compiler to another folder
// leaves the text, and so the stamp, unchanged. The comparison is on whole arguments.
std::string builtStampFlags(const std::filesystem::path& compilerFolder) {
    const std::string resourceFolder = clangResourceFolder(compilerFolder).string();
    std::string joined;
    for (const std::string& flag : codeSetClangFlags(resourceFolder)) {
        if (flag == resourceFolder) {
            continue;
        }
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += flag;
    }
    return joined;
}

// checkStamp compares this text as a prefix, so the keys, their order and the newlines are all
// part of the format. The closing newline of a line matters too: without it, abi=1 would match a
// stamp holding abi=12.
std::string builtStampHead(const std::filesystem::path& compilerFolder,
                           const std::string& bootElfDigest) {
    std::string head;
    head += "format=" + std::to_string(builtStampFormat) + "\n";
    head += "abi=" + std::to_string(builtStampAbi) + "\n";
    head += "boot_elf=" + bootElfDigest + "\n";
    head += "compiler=" + sha256OfFile(compilerFolder / "manifest.txt") + "\n";
    head += "flags=" + builtStampFlags(compilerFolder) + "\n";
    return head;
}

namespace {

bool checkStamp(const BuildPaths& paths, std::string& reason) {
    std::string stamp;
    if (!readWholeFile(paths.gameCodeFolder / "built.txt", stamp)) {
        reason = "the game code has not been built yet";
        return false;
    }
    std::string compilerError;
    // With verify false this tests that the manifest is there, and does not hash the compiler's
    // files.
    if (!checkCompilerManifest(paths.compilerFolder, compilerError, false)) {
        reason = compilerError;
        return false;
    }
    const std::string head =
        builtStampHead(paths.compilerFolder, rowsBootElfSha256(paths.compilerFolder));
    if (!startsWith(stamp, head)) {
        reason = "the game code was built by another version";
        return false;
    }
    const std::vector<std::string> lines = splitLines(std::string_view(stamp).substr(head.size()));
    if (lines.size() != codeSetFiles.size()) {
        reason = "built.txt is incomplete";
        return false;
    }
    for (std::size_t i = 0; i < codeSetFiles.size(); ++i) {
        const std::string prefix = "dll=" + std::string(codeSetFiles[i]) + " ";
        if (!startsWith(lines[i], prefix) || lines[i].size() != prefix.size() + 64) {
            reason = "built.txt is incomplete";
            return false;
        }
        // A file that cannot be hashed gives an empty digest, which the length test turns into a
        // failure.
        const std::string digest = sha256OfFile(paths.gameCodeFolder / codeSetFiles[i]);
        if (digest.size() != 64 || digest != std::string_view(lines[i]).substr(prefix.size())) {
            reason = "a game code file is missing or changed";
            return false;
        }
    }
    return true;
}

} // namespace

bool checkBuiltGameCode(const BuildPaths& paths, std::string& reason) {
    try {
        return checkStamp(paths, reason);
    } catch (...) {
        // Nothing above throws but for memory exhaustion or a path that
        // cannot be formed; either way, build again.
        reason = "the game code has not been built yet";
        return false;
    }
}

// buildPaths() runs inside this try as well, so a failure to form the paths also reads as not
// built.
bool checkBuiltGameCode(std::string& reason) {
    try {
        return checkBuiltGameCode(buildPaths(), reason);
    } catch (...) {
        reason = "the game code has not been built yet";
        return false;
    }
}

} // namespace veskar2
