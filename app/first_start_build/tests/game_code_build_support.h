#pragma once

// A program folder for the game-code build tests: a copy of the program, a
// copy of the fixture's compiler folder (its links kept) and the fixture
// disc, and the helpers that change the compiler folder and run the program.

#include "build_fixture.h"
#include "platform/sha256.h"
#include "veskar2/build_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vxtest {

inline bool startsWithText(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline const fs::path gameCodeFixture = VX_GAME_CODE_FIXTURE_DIR;

class ProgramFolder {
public:
    ProgramFolder() {
        fs::copy_file(VX_VESKAR2, root() / "veskar2");
        fs::permissions(root() / "veskar2", fs::perms::owner_all, fs::perm_options::add);
        fs::copy(gameCodeFixture / "compiler", compiler(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const char* disc :
             {"fixture.iso", "other_boot.iso", "no_linkdata.iso", "overlay_differs.iso"}) {
            fs::copy_file(gameCodeFixture / disc, root() / disc);
        }
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path compiler() const { return root() / "compiler"; }
    fs::path gameCode() const { return root() / "game" / "code"; }
    fs::path work() const { return gameCode() / "build.tmp"; }
    fs::path buildLog() const { return root() / "logs" / "build-game-code.log"; }
    fs::path disc() const { return root() / "fixture.iso"; }

    // Puts a shell script in place of a tool and lists its new digest.
    void fakeTool(const std::string& tool, const std::string& script) {
        const fs::path path = compiler() / tool;
        fs::remove(path);
        writeFile(path, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
        relist();
    }

    // Writes manifest.txt anew from the files it lists.
    void relist() {
        std::string text;
        for (const std::string& line : veskar2::splitLines(readFile(compiler() / "manifest.txt"))) {
            const std::string path = line.substr(65);
            text += veskar2::sha256OfFile(compiler() / path) + " " + path + "\n";
        }
        writeFile(compiler() / "manifest.txt", text);
    }

private:
    TempFolder dir_;
};

struct RunResult {
    int code = -1;
    std::string output;
};

// Runs a program in `folder` with extra NAME=VALUE entries in its
// environment; its standard output (and errors, when asked) collected.
inline RunResult runIn(const fs::path& folder, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment = {}, bool withErrors = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        for (const std::string& entry : environment) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (withErrors) {
            ::dup2(pipeFds[1], STDERR_FILENO);
        }
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline RunResult buildIn(const ProgramFolder& program, const std::string& disc = "fixture.iso",
                         const std::vector<std::string>& environment = {}) {
    return runIn(program.root(),
                 {(program.root() / "veskar2").string(), "--build-game-code", "--iso", disc},
                 environment);
}

} // namespace vxtest
