#pragma once

// Folders, files and child processes for the save-import tests.

#include "card_maker.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace savetest {

namespace fs = std::filesystem;

// A fresh folder per test, removed at its end.
using TempDir = vxtest::TempFolder;

inline void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const fs::path& path, const std::string& text) {
    writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root`: "<dir>" for a folder, "<link>" for a link, else
// the file's bytes.
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink()) {
            out[rel] = "<link>";
        } else if (entry.is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = readText(entry.path());
        }
    }
    return out;
}

// The tree a save directory makes on disk.
inline std::map<std::string, std::string> treeOf(const cardmaker::DirSpec& save) {
    std::map<std::string, std::string> out;
    for (const auto& f : save.files) {
        out[f.name] = std::string(f.data.begin(), f.data.end());
    }
    return out;
}

inline cardmaker::Bytes pattern(std::size_t size, std::uint32_t seed) {
    cardmaker::Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

struct Run {
    int code = -1;
    std::string out;
};

// Starts a program with its standard output in a file; -1 (and a test
// failure) when no process could be made, which a loaded machine can refuse.
inline pid_t start(const std::vector<std::string>& args, const fs::path& outPath) {
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (std::string& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    }
    return pid;
}

// Runs a program and waits for it; a program that never ran has code -1.
inline Run run(const std::vector<std::string>& args, const fs::path& outPath) {
    const pid_t pid = start(args, outPath);
    if (pid < 0) {
        return {};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readText(outPath);
    return r;
}

} // namespace savetest
