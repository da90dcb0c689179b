#pragma once

#include <gtest/gtest.h>

// Death tests re-run the test program instead of forking a process that has
// threads (sanitizer runtimes start their own).
inline void useThreadsafeDeathTests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}
