/*
 * Checks a compiler folder against its manifest.txt, where a line is a 64-character digest, a
 * space and a relative path. Without verify, a readable manifest is enough; with it, the listed
 * files are hashed and the required entries must be among them.
 */
#include "veskar2/compiler_check.h"

#include "platform/sha256.h"
#include "veskar2/build_files.h"

#include <set>

namespace veskar2 {

// The path is later joined to the compiler folder, so these tests keep it relative and below that
// folder. The ".." test looks at the text alone, so a name such as a..b is refused too.
bool isSafeListedPath(std::string_view path) {
    return path.find("..") == std::string_view::npos && path.find('\\') == std::string_view::npos &&
           !startsWith(path, "/") && path.find(':') == std::string_view::npos &&
           path.find('\0') == std::string_view::npos;
}

bool checkCompilerManifest(const std::filesystem::path& compilerFolder, std::string& error,
                           bool verify) {
    std::string text;
    if (!readWholeFile(compilerFolder / "manifest.txt", text)) {
        error = "compiler/manifest.txt is missing";
        return false;
    }
    if (!verify) {
        return true;
    }
    std::set<std::string, std::less<>> listed;
    for (const std::string& line : splitLines(text)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.size() <= 65 || line[64] != ' ') {
            error = "compiler/manifest.txt is damaged";
            return false;
        }
        const std::string path = line.substr(65);
        // A path listed twice counts as damage.
        if (!isSafeListedPath(path) || !listed.insert(path).second) {
            error = "compiler/manifest.txt is damaged";
            return false;
        }
        // A missing file hashes to "", which never equals a listed digest.
        if (sha256OfFile(compilerFolder / path) != std::string_view(line).substr(0, 64)) {
            error = "compiler/" + path + " is missing or changed";
            return false;
        }
    }
    // The loop above proves just what is listed, so a manifest that had lost a line would pass
    // without this.
    for (std::string_view required : requiredCompilerEntries) {
        if (listed.find(required) == listed.end()) {
            error = "compiler/manifest.txt does not list " + std::string(required);
            return false;
        }
    }
    return true;
}

} // namespace veskar2
