#include "veskar2/startup_switches.h"

#include "orvex/common/SpinWait.h"
#include "runtime/memory/switches.h"

#include <cstdlib>

namespace veskar2 {

bool envOnUnlessZero(const char* value) {
    return value == nullptr || value[0] != '0';
}

bool envOffUnlessNonZero(const char* value) {
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool envPresent(const char* value) {
    return value != nullptr;
}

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
    s.vu0Jit = envOnUnlessZero(std::getenv("PLEXO_VU0_JIT"));
    if (const char* v = std::getenv("PLEXO_VU0_VERIFY"); v != nullptr && v[0] != '\0') {
        s.vu0VerifyCount = std::strtoull(v, nullptr, 10);
    }
    s.perfLog = envPresent(std::getenv("PLEXO_PERF_LOG"));
    s.xgkickCheck = envOffUnlessNonZero(std::getenv("QNVU_XGKICK_CHECK"));
    s.xgkickInPlace = envOnUnlessZero(std::getenv("QNVU_XGKICK_INPLACE"));
    s.gsNotifyAlways = envOffUnlessNonZero(std::getenv("QNGS_NOTIFY_ALWAYS"));
    if (const char* v = std::getenv("QNGS_PRESENT_LOG"); v != nullptr) {
        s.gsPresentLog = v;
    }
    s.frameTiming = envPresent(std::getenv("VX_FRAME_TIMING"));
    s.gsStats = envOffUnlessNonZero(std::getenv("QNGS_STATS"));
    s.spinLimitNs = spinLimitNanoseconds(std::getenv("WAIT_SPIN_MICROSECONDS"));
    s.iopPayback = envOnUnlessZero(std::getenv("PLEXO_IOP_PAYBACK"));
    s.iopPollSkip = envOnUnlessZero(std::getenv("PLEXO_IOP_POLL_SKIP"));
    s.eeTimerLog = envOffUnlessNonZero(std::getenv("PLEXO_EE_TIMER_LOG"));
    s.chainPool = envOnUnlessZero(std::getenv("PLEXO_CHAIN_POOL"));
    return s;
}

void installStartupSwitches(const StartupSwitches& s) {
    MemorySwitches memory;
    // One variable, PLEXO_PERF_LOG, stands behind both.
    memory.memoryPerfLog = s.perfLog;
    memory.dmaPerfLog = s.perfLog;
    memory.eeTimerLog = s.eeTimerLog;
    memory.chainPool = s.chainPool;
    setMemorySwitches(memory);
    setSpinWaitLimit(s.spinLimitNs);
}

} // namespace veskar2
