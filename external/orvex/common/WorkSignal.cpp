#include "orvex/common/WorkSignal.h"

#include "orvex/common/SpinWait.h"

void WorkSignal::WaitForPost() {
    std::int32_t s = m_state.load();
    // Nothing posted since the work was last taken: go idle, and wake a
    // producer that waits for the drain.
    while ((s & kPostBits) == 0) {
        if (m_state.compare_exchange_weak(s, kSpinning)) {
            if ((s & kDrainWaiter) != 0) {
                m_drained.Signal();
            }
            s = kSpinning;
            break;
        }
    }
    if (s < 0) {
        const std::uint32_t limit = spinWaitLimit();
        std::uint64_t spent = 0;
        while (s < 0) {
            if (spent > limit) {
                if (m_state.compare_exchange_strong(s, kSleeping)) {
                    m_work.Wait();
                    break;
                }
                continue;
            }
            spent += SpinPause();
            s = m_state.load();
        }
    }
    // Take the work; only the producer's drain mark survives.
    m_state.fetch_and(kDrainWaiter);
}

void WorkSignal::WaitUntilDrained() {
    const std::uint32_t limit = spinWaitLimit();
    std::uint64_t spent = 0;
    std::int32_t s = m_state.load();
    while (s >= 0) {
        if (spent > limit && m_state.compare_exchange_strong(s, s | kDrainWaiter)) {
            m_drained.Wait();
            return;
        }
        spent += SpinPause();
        s = m_state.load();
    }
}
