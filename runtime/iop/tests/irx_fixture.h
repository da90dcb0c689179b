/*
 * Helpers that move whole files between disk and byte vectors, fetch kit files from IRX_DIR, and
 * give a test a folder that is deleted with its owner.
 */
#pragma once

// The kit's IRX files and a temporary folder that stands for cdrom0:.

#include "file_host.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace iop_test {

// A file that cannot be opened gives an empty vector, which kitFile turns into an exception.
inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> kitFile(const std::string& name) {
    std::vector<uint8_t> bytes = readFile(std::filesystem::path(IRX_DIR) / name);
    if (bytes.empty())
        throw std::runtime_error("missing kit file " + name);
    return bytes;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        // The process id separates test programs running at once, and the counter separates
        // folders within one process.
        static std::atomic<int> counter{0};
        path = vxtest::scratchBase() /
               ("vx_iop_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::filesystem::path path;
};

} // namespace iop_test
