#pragma once

// Runs the test program again in a child with other settings in its
// environment.

#include <cstdio>
#include <string>

#include <unistd.h>

namespace sw_test {

// Runs this test program again as `env <envArgs> <program> --gtest_filter=<test>`
// and returns what it wrote to standard output and standard error.
inline std::string RunThisProgram(const std::string& envArgs, const char* test) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    self[n] = 0;
    const std::string cmd = "env " + envArgs + " '" + self + "' --gtest_filter=" + test + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return out;
}

} // namespace sw_test
