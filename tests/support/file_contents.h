#pragma once

// Whole files as text, for tests that set up host folders and read back
// what the code under test wrote there.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vxtest {

// Creates the missing folders on the way.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Empty when the file cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace vxtest
