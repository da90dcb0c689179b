#pragma once

// Runs one test of this program in a child process with extra environment
// variables, for options that are read once at start-up.

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct ChildResult {
    int status = -1;    // exit code, or -1 when the child did not exit normally
    std::string output; // standard output and standard error together
};

inline ChildResult runChildTest(const std::string& test, const std::string& environment) {
    std::array<char, 4096> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ChildResult result;
    if (length <= 0)
        return result;
    const std::string command = "env " + environment + " '" + std::string(self.data()) +
                                "' --gtest_also_run_disabled_tests --gtest_filter='" + test +
                                "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> chunk{};
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
