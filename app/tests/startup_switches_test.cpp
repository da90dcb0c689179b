/*
 * Checks how environment variables become startup switches and how those reach the places that use
 * them. Text goes through a rule or the spin limit conversion into a StartupSwitches value, and
 * installing that value sets process-wide state. Both the environment and that state outlive a
 * test, so the tests put back what they change.
 */
#include "veskar2/startup_switches.h"

#include "orvex/common/SpinWait.h"
#include "platform/env_switches.h"
#include "runtime/memory/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(StartupSwitches, Rules) {
    // Unset and empty differ only under the present rule. Words are not read as numbers: "no"
    // counts as nonzero, while "0abc" counts as zero.
    const struct {
        const char* value;
        bool onUnlessZero;
        bool offUnlessNonZero;
        bool present;
    } cases[] = {
        {nullptr, true, false, false}, {"", true, false, true}, {"0", false, false, true},
        {"0abc", false, false, true},  {"1", true, true, true}, {"no", true, true, true},
    };
    for (const auto& c : cases) {
        const char* name = c.value ? c.value : "(unset)";
        using veskar2::env::Rule;
        EXPECT_EQ(veskar2::env::ruleSays(Rule::onUnlessZero, c.value), c.onUnlessZero) << name;
        EXPECT_EQ(veskar2::env::ruleSays(Rule::offUnlessNonZero, c.value), c.offUnlessNonZero)
            << name;
        EXPECT_EQ(veskar2::env::ruleSays(Rule::present, c.value), c.present) << name;
    }
}

TEST(StartupSwitches, SpinLimitIsClamped) {
    // The text is in microseconds and the result in nanoseconds, capped at one second. 4294968 x
    // 1000 is 4,294,968,000, which would wrap to 704 in 32 bits, so the cap has to be applied
    // before narrowing. Only an unset variable gives the default of 50000; empty or unreadable
    // text gives 0.
    const struct {
        const char* value;
        std::uint32_t ns;
    } cases[] = {
        {nullptr, 50000},
        {"20", 20000},
        {"0", 0},
        {"text", 0},
        {"", 0},
        {"-5", 0}, // would spin for seconds as an unsigned limit
        {"-2147483648", 0},
        {"1000000", 1000000000u},
        {"4294968", 1000000000u}, // x 1000 wraps 32 bits
        {"99999999999999999999", 1000000000u},
        {" 7us", 7000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::spinLimitNanoseconds(c.value), c.ns) << (c.value ? c.value : "(unset)");
    }
}

TEST(StartupSwitches, ReadFromTheEnvironment) {
    ::setenv("PLEXO_VU0_JIT", "0", 1);
    ::setenv("PLEXO_VU0_VERIFY", "12", 1);
    ::setenv("PLEXO_PERF_LOG", "0", 1);
    ::setenv("QNVU_XGKICK_CHECK", "", 1);
    ::setenv("QNGS_PRESENT_LOG", "present.txt", 1);
    ::setenv("WAIT_SPIN_MICROSECONDS", "-1", 1);
    const veskar2::StartupSwitches s = veskar2::readStartupSwitches();
    EXPECT_FALSE(s.vu0Jit);
    EXPECT_EQ(s.vu0VerifyCount, 12u);
    // This switch goes by presence, so even "0" turns it on.
    EXPECT_TRUE(s.perfLog);
    EXPECT_FALSE(s.xgkickCheck);
    ASSERT_TRUE(s.gsPresentLog.has_value());
    EXPECT_EQ(*s.gsPresentLog, "present.txt");
    EXPECT_EQ(s.spinLimitNs, 0u);
    for (const char* n : {"PLEXO_VU0_JIT", "PLEXO_VU0_VERIFY", "PLEXO_PERF_LOG",
                          "QNVU_XGKICK_CHECK", "QNGS_PRESENT_LOG", "WAIT_SPIN_MICROSECONDS"}) {
        ::unsetenv(n);
    }
}

TEST(StartupSwitches, InstalledWhereTheyAreKept) {
    // Installing overwrites these globals, so they are saved here and put back at the end for the
    // tests that follow in the same process.
    const veskar2::MemorySwitches savedMemory = veskar2::memorySwitches();
    const std::uint32_t savedSpin = spinWaitLimit();

    veskar2::StartupSwitches s;
    s.perfLog = true;
    s.eeTimerLog = true;
    s.chainPool = false;
    s.spinLimitNs = veskar2::spinLimitNanoseconds("-3");
    veskar2::installStartupSwitches(s);
    EXPECT_TRUE(veskar2::memoryPerfLogEnabled());
    EXPECT_TRUE(veskar2::dmaPerfLogEnabled());
    EXPECT_TRUE(veskar2::eeTimerLogEnabled());
    EXPECT_FALSE(veskar2::chainPoolEnabled());
    EXPECT_EQ(spinWaitLimit(), 0u);

    // Installing replaces the whole set and does not merge: default switches turn the logs off
    // again, the chain pool on, and the spin limit back to the value for an unset variable.
    veskar2::installStartupSwitches(veskar2::StartupSwitches{});
    EXPECT_FALSE(veskar2::memoryPerfLogEnabled());
    EXPECT_TRUE(veskar2::chainPoolEnabled());
    EXPECT_EQ(spinWaitLimit(), 50000u);

    veskar2::setMemorySwitches(savedMemory);
    setSpinWaitLimit(savedSpin);
}

TEST(StartupSwitches, EeTimerLogAndChainPoolRules) {
    ::setenv("PLEXO_EE_TIMER_LOG", "", 1);
    ::setenv("PLEXO_CHAIN_POOL", "", 1);
    veskar2::StartupSwitches s = veskar2::readStartupSwitches();
    // An empty value leaves each switch at its default, which is off for the timer log and on for
    // the chain pool.
    EXPECT_FALSE(s.eeTimerLog);
    EXPECT_TRUE(s.chainPool);
    ::setenv("PLEXO_EE_TIMER_LOG", "1", 1);
    ::setenv("PLEXO_CHAIN_POOL", "0", 1);
    s = veskar2::readStartupSwitches();
    EXPECT_TRUE(s.eeTimerLog);
    EXPECT_FALSE(s.chainPool);
    ::unsetenv("PLEXO_EE_TIMER_LOG");
    ::unsetenv("PLEXO_CHAIN_POOL");
}

} // namespace
