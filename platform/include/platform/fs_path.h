#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veskar2 {

// Paths may arrive in the Windows form the program's files and messages use;
// every call that touches the file system turns '\' into '/' first.
std::string fsPathText(std::string_view path);
std::filesystem::path fsPath(const std::filesystem::path& path);

// A path as the text of a message or a setting: its bytes, which are UTF-8
// on this system.
std::string toUtf8(const std::filesystem::path& path);

} // namespace veskar2
