#include "runtime/files/sandboxed_path.h"

#include <algorithm>
#include <cctype>

namespace veskar2 {

// Turns a guest path into a normalized relative path, or refuses it with normal left empty; the
// check is purely lexical and does not look at links on disk.
bool isSandboxedRelativePath(const std::string& rest, std::filesystem::path& normal) {
    normal.clear();
    std::string text = rest;
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!text.empty() && text[0] == '/')
        return false;
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        return false;
    std::filesystem::path form = std::filesystem::path(text).lexically_normal();
    // Normalizing folds "a/../b" to "b" but leaves "a/../../x" as "../x", so a remaining ".."
    // means the path climbs out.
    for (const auto& element : form) {
        if (element == "..")
            return false;
    }
    if (form == ".")
        form.clear();
    normal = form;
    return true;
}

} // namespace veskar2
