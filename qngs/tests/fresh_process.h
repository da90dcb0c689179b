#pragma once

// Checks of process-wide state (switches, once-only work, the HUD hand-off)
// run in a fresh copy of the test program, so every case starts from the
// state a player's run starts from, whatever ran before it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#define FRESH_CHECK(failures, condition)                                                         \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            ++(failures);                                                                        \
        }                                                                                        \
    } while (0)

// body returns the number of failed checks.
#define EXPECT_IN_FRESH_PROCESS(...)                                                             \
    do {                                                                                         \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                          \
        EXPECT_EXIT(std::_Exit((__VA_ARGS__)() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");          \
    } while (0)
