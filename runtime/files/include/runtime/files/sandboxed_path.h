#pragma once

// The rule that keeps a guest path inside the host folder it is joined to.

#include <filesystem>
#include <string>

namespace veskar2 {

// Accepts a relative guest path that stays inside its root and gives its
// lexically normal form (empty when it names the root itself). Backslashes
// count as separators; a leading separator (absolute or //server), a drive
// form such as C: and any ".." left after normalisation are refused.
bool isSandboxedRelativePath(const std::string& rest, std::filesystem::path& normal);

} // namespace veskar2
