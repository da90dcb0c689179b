#pragma once

// Checks of process-wide state (switches, once-only work, the HUD hand-off)
// run in a fresh copy of the test program, so every case starts from the
// state a player's run starts from, whatever ran before it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "temp_folder.h"

#define FRESH_CHECK(failures, condition)                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            ++(failures);                                                                          \
        }                                                                                          \
    } while (0)

// body returns the number of failed checks. The fresh process ends without
// destructors, so the temporary folders its copy of the fixture made are
// removed first.
#define EXPECT_IN_FRESH_PROCESS(...)                                                               \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(vxtest::freshProcessExit((__VA_ARGS__)()), testing::ExitedWithCode(0), "");    \
    } while (0)

namespace vxtest {

[[noreturn]] inline void freshProcessExit(int failures) {
    TempFolder::removeAllMadeHere();
    std::_Exit(failures == 0 ? 0 : 1);
}

} // namespace vxtest

// Standard error into a temporary file from here on (in the fresh process),
// read back line by line.
class StderrLines {
public:
    StderrLines() {
        fd_ = mkstemp(path_.data());
        dup2(fd_, 2);
    }
    ~StderrLines() { unlink(path_.c_str()); }
    std::vector<std::string> lines() {
        std::fflush(stderr);
        std::vector<std::string> out;
        if (std::FILE* f = std::fopen(path_.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) {
                out.emplace_back(line);
            }
            std::fclose(f);
        }
        return out;
    }

private:
    std::string path_ = (vxtest::scratchBase() / "hud_stderr_XXXXXX").string();
    int fd_ = -1;
};
