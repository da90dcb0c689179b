#pragma once

// Disc images for the tests: made by xorriso's mkisofs from a staging
// folder, cut with truncate, patched or written by iso_tool.py, and read back
// by xorriso as the oracle.

#include "platform/sha256.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace disc_test {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a program with its output discarded; its exit code, or -1.
inline int runTool(const std::vector<std::string>& args) {
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (std::string& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using vxtest::TempFolder;

inline const std::string& fixtureBoot() {
    static const std::string bytes = readAll(VX_FIXTURE_BOOT_ELF);
    return bytes;
}

// A staging folder's files, by relative path.
using Files = std::map<std::string, std::string>;

inline Files usDiscFiles() {
    return {{"SLUS_297.13", fixtureBoot()},
            {"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_297.13;1\n"},
            {"MODULES/SIO2MAN.IRX", "module one"},
            {"MODULES/PADMAN.IRX", "module two"}};
}

// mkisofs from the files; `options` go before the output name.
inline fs::path makeIso(const fs::path& work, const std::string& name, const Files& files,
                        const std::vector<std::string>& options = {}) {
    const fs::path staging = work / (name + ".staging");
    fs::create_directories(staging);
    for (const auto& [relative, bytes] : files) {
        if (!relative.empty() && relative.back() == '/') {
            fs::create_directories(staging / relative);
        } else {
            writeAll(staging / relative, bytes);
        }
    }
    const fs::path image = work / name;
    std::vector<std::string> args = {VX_XORRISO, "-as", "mkisofs", "-quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", image.string(), staging.string()});
    EXPECT_EQ(runTool(args), 0) << "xorriso failed for " << name;
    return image;
}

inline int isoTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"python3", VX_ISO_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all);
}

// iso_tool.py's writer from a JSON spec text.
inline fs::path writeIso(const fs::path& work, const std::string& name, const std::string& spec) {
    const fs::path specPath = work / (name + ".json");
    writeAll(specPath, spec);
    const fs::path image = work / name;
    EXPECT_EQ(isoTool({"write", image.string(), specPath.string()}), 0) << name;
    return image;
}

inline std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The oracle: every file xorriso extracts, by relative path, with its digest.
inline std::map<std::string, std::string> oracleFiles(const fs::path& image, const fs::path& into) {
    EXPECT_EQ(runTool({VX_XORRISO, "-osirrox", "on", "-indev", image.string(), "-extract", "/",
                       into.string()}),
              0);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), into).string()] = veskar2::sha256OfFile(entry.path());
        }
    }
    return files;
}

// The same for a folder the program wrote, without the marker.
inline std::map<std::string, std::string> folderFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() != "extracted.ok") {
            files[fs::relative(entry.path(), folder).string()] =
                veskar2::sha256OfFile(entry.path());
        }
    }
    return files;
}

// Sets or removes (nullopt) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace disc_test
