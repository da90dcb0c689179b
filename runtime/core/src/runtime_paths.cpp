/*
 * Keeps one process-wide set of host folders for the guest's devices, with paths normalised and
 * gaps filled from the ELF's folder. Callers give a whole set to setRuntimePaths, or just the boot
 * ELF to setRuntimePathsFromElf, which changes a copy of the current set and passes it to the
 * former. Nothing here locks, so set the paths before other threads read them.
 */
#include "runtime/core/runtime_paths.h"

#include <algorithm>
#include <system_error>

namespace veskar2 {
namespace {

// Host paths use '/'; a guest or settings path may still carry '\'.
std::filesystem::path hostPath(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return std::filesystem::path(text);
}

RuntimePaths defaultPaths() {
    RuntimePaths paths;
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    paths.elfDirectory = error ? std::filesystem::path(".") : current.lexically_normal();
    paths.hostRoot = paths.elfDirectory;
    paths.cdromRoot = paths.elfDirectory;
    paths.memoryCardRoot = paths.elfDirectory / "mc0";
    return paths;
}

} // namespace

RuntimePaths& getRuntimePaths() {
    static RuntimePaths paths = defaultPaths();
    return paths;
}

std::filesystem::path normalizePath(const std::filesystem::path& path) {
    // Empty means not set and has to stay empty, or setRuntimePaths would no longer fill the gap
    // with its default.
    if (path.empty())
        return path;
    const std::filesystem::path host = hostPath(path.string());
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(host, error);
    if (error)
        return host.lexically_normal();
    // Normalised by text alone, so the file need not exist and symbolic links are not resolved.
    return absolute.lexically_normal();
}

void setRuntimePaths(const RuntimePaths& given) {
    RuntimePaths paths = given;
    for (std::filesystem::path* p : {&paths.elfPath, &paths.elfDirectory, &paths.hostRoot,
                                     &paths.cdromRoot, &paths.memoryCardRoot, &paths.discImagePath})
        *p = normalizePath(*p);
    // Comes before the roots because they default to it: an elfPath of /games/a/BOOT.ELF alone
    // gives /games/a and, for memory cards, /games/a/mc0.
    if (paths.elfDirectory.empty() && !paths.elfPath.empty())
        paths.elfDirectory = paths.elfPath.parent_path();
    if (paths.hostRoot.empty())
        paths.hostRoot = paths.elfDirectory;
    if (paths.cdromRoot.empty())
        paths.cdromRoot = paths.elfDirectory;
    if (paths.memoryCardRoot.empty())
        paths.memoryCardRoot = paths.elfDirectory / "mc0";
    getRuntimePaths() = paths;
}

void setRuntimePathsFromElf(const std::string& elfPath) {
    RuntimePaths paths = getRuntimePaths();
    paths.elfPath = normalizePath(hostPath(elfPath));
    if (!paths.elfPath.empty())
        paths.elfDirectory = paths.elfPath.parent_path();
    // Replaces roots that were set earlier, while discImagePath is kept. With an empty elfPath the
    // previous folder is used.
    if (!paths.elfDirectory.empty()) {
        paths.hostRoot = paths.elfDirectory;
        paths.cdromRoot = paths.elfDirectory;
        paths.memoryCardRoot = paths.elfDirectory / "mc0";
    }
    setRuntimePaths(paths);
}

} // namespace veskar2
