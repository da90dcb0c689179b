#pragma once

// What the asset-tool tests share: the program folder cleared around each
// case, cases run in a forked child (the upscaler's stop lasts for the rest
// of a process), the stand-in upscaler installed by hand, and the recording
// fakes of the HUD rebuild's two calls.

#include "file_contents.h"
#include "platform/program_paths.h"
#include "platform/sha256.h"
#include "temp_folder.h"
#include "veskar2/hud_frames.h"
#include "veskar2/upscaler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

namespace fs = std::filesystem;

// What the fakes of pushHudFrames and takeHudPending saw and answer.
struct HudFake {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> pushedLumas;
    std::vector<std::vector<std::uint32_t>> pushedSources;
    std::optional<std::vector<std::uint32_t>> pending;
    int takeCalls = 0;
    // While set, pushHudFrames does not return.
    std::atomic<bool> holdPush{false};
};
HudFake& hudFake();

struct ChildRun {
    int code = -1;
    std::string out;
};

// The body in a forked child with its standard output in a file; the code
// is 0 when no check failed there.
inline ChildRun inChild(const std::function<void()>& body) {
    std::string name = (vxtest::scratchBase() / "vx_asset_child_XXXXXX").string();
    const int file = ::mkstemp(name.data());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(file, STDOUT_FILENO);
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(file);
    ChildRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(name);
    ::unlink(name.c_str());
    return run;
}

// Waits until `done` holds, however long the machine takes; what never comes
// is a hang, which the test's time limit reports.
inline void waitFor(const std::function<bool()>& done) {
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Processes of the group that still run (zombies left for a reaper that a
// container may lack do not count).
inline int liveGroupMembers(pid_t group) {
    int live = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        long pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != "Z" && state != "X") {
            ++live;
        }
    }
    return live;
}

inline const char* const modelNames[3] = {"realesrgan-x4plus-anime", "realesrgan-x4plus",
                                          "realesr-animevideov3-x4"};

// The stand-in with its models and digest list, as an install leaves them.
inline void installStandIn(const fs::path& folder) {
    fs::create_directories(folder / "models");
    fs::copy_file(VX_FAKE_REALESRGAN, folder / veskar2::upscalerProgramName,
                  fs::copy_options::overwrite_existing);
    for (const char* name : modelNames) {
        writeFile(folder / "models" / (std::string(name) + ".param"), "param\n");
        writeFile(folder / "models" / (std::string(name) + ".bin"), std::string(name) + "bin");
    }
    std::string list;
    for (const char* file : veskar2::upscalerFiles) {
        list += veskar2::sha256OfFile(folder / file) + "  " + file + "\n";
    }
    writeFile(folder / veskar2::upscalerDigestFile, list);
}

// Lines of the stand-in's argv.log, one run after another.
inline std::vector<std::vector<std::string>> standInRuns(const fs::path& folder) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(readFile(folder / "argv.log"));
    std::vector<std::string> run;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            runs.push_back(run);
            run.clear();
        } else {
            run.push_back(line);
        }
    }
    return runs;
}

// Clears what the tools leave beside the program, before and after.
class ProgramFolderTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        std::error_code ec;
        for (const char* name : {"tools", "hud", "textures", "movies", "steps"}) {
            fs::remove_all(veskar2::exeFolder() / name, ec);
        }
        ::unsetenv("FAKE_REALESRGAN");
        HudFake& fake = hudFake();
        const std::lock_guard<std::mutex> hold(fake.mutex);
        fake.pushedLumas.clear();
        fake.pushedSources.clear();
        fake.pending.reset();
        fake.takeCalls = 0;
    }
};

} // namespace vxtest
