/*
 * Collects the environment switches in one struct and passes on those that the memory code and the
 * spin wait need. Reading and installing are separate steps: the first changes nothing outside its
 * result, and the second uses only that struct.
 */
#include "veskar2/startup_switches.h"

#include "orvex/common/SpinWait.h"
#include "platform/env_switches.h"
#include "runtime/memory/switches.h"

#include <cstdlib>

namespace veskar2 {

// Turns microseconds into nanoseconds, held between 0 and one second: "250" gives 250000, "-5" and
// "abc" give 0, and "2000000" gives 1000000000, which still fits 32 bits. An unset variable means
// 50 microseconds.
std::uint32_t spinLimitNanoseconds(const char* value) {
    if (value == nullptr) {
        return 50000;
    }
    // atoi's reading (leading blanks, a sign, the leading digits; 0 for
    // text), without its undefined overflow.
    long long us = std::strtoll(value, nullptr, 10);
    if (us < 0) {
        us = 0;
    }
    if (us > 1000000) {
        us = 1000000;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * 1000u);
}

StartupSwitches readStartupSwitches() {
    StartupSwitches s;
    s.vu0Jit = env::on("PLEXO_VU0_JIT");
    s.vu0VerifyCount = env::count("PLEXO_VU0_VERIFY", 0);
    s.perfLog = env::on("PLEXO_PERF_LOG");
    s.xgkickCheck = env::on("QNVU_XGKICK_CHECK");
    s.xgkickInPlace = env::on("QNVU_XGKICK_INPLACE");
    s.gsNotifyAlways = env::on("QNGS_NOTIFY_ALWAYS");
    // When there is no text the field keeps its default.
    if (const char* v = env::text("QNGS_PRESENT_LOG"); v != nullptr) {
        s.gsPresentLog = v;
    }
    s.frameTiming = env::on("VX_FRAME_TIMING");
    s.gsStats = env::on("QNGS_STATS");
    s.spinLimitNs = spinLimitNanoseconds(env::text("WAIT_SPIN_MICROSECONDS"));
    s.iopPayback = env::on("PLEXO_IOP_PAYBACK");
    s.iopPollSkip = env::on("PLEXO_IOP_POLL_SKIP");
    s.eeTimerLog = env::on("PLEXO_EE_TIMER_LOG");
    s.chainPool = env::on("PLEXO_CHAIN_POOL");
    return s;
}

void installStartupSwitches(const StartupSwitches& s) {
    MemorySwitches memory;
    // One variable, PLEXO_PERF_LOG, stands behind both.
    memory.memoryPerfLog = s.perfLog;
    memory.dmaPerfLog = s.perfLog;
    memory.eeTimerLog = s.eeTimerLog;
    memory.chainPool = s.chainPool;
    // The struct is handed over whole, so a field not assigned above goes in with its default.
    setMemorySwitches(memory);
    setSpinWaitLimit(s.spinLimitNs);
}

} // namespace veskar2
