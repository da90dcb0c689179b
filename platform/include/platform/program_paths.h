#pragma once

#include <filesystem>

namespace veskar2 {

// Full path of the running program file, read from /proc/self/exe.
// Empty when the link cannot be read.
std::filesystem::path modulePath();

// The program's folder: modulePath() without its last element. A program in
// the root folder gives the root. Computed once, then kept for the process.
const std::filesystem::path& exeFolder();

// The folder part of a program path, as exeFolder() derives it.
std::filesystem::path folderOfProgram(const std::filesystem::path& program);

} // namespace veskar2
