#include "platform/fs_path.h"

#include <algorithm>

namespace veskar2 {

std::string fsPathText(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::filesystem::path fsPath(const std::filesystem::path& path) {
    return std::filesystem::path(fsPathText(path.native()));
}

std::string toUtf8(const std::filesystem::path& path) {
    return path.string();
}

} // namespace veskar2
