#pragma once

// A spin-then-sleep signal between one producer and one worker.
//
// State word: 0 and above, the worker is busy; bits 0-29 grow by 2 with each
// post since the worker last took work and bit 30 means the producer sleeps
// until the worker is idle. -2: the worker found nothing and spins. -1: the
// worker sleeps on the work semaphore. Each side that sleeps first marks the
// state by compare-exchange, and the other side releases the semaphore only
// after seeing that mark, so no wake-up is lost.

#include <atomic>
#include <cstdint>

#include "orvex/common/OsSemaphore.h"

class WorkSignal {
public:
    static constexpr std::int32_t kPostBits = 0x3FFFFFFF;
    static constexpr std::int32_t kDrainWaiter = 0x40000000;
    static constexpr std::int32_t kSpinning = -2;
    static constexpr std::int32_t kSleeping = -1;

    WorkSignal() = default;
    WorkSignal(const WorkSignal&) = delete;
    WorkSignal& operator=(const WorkSignal&) = delete;

    // Producer, after queuing the work. Costs no system call unless the
    // worker sleeps.
    void Post() {
        if (m_state.fetch_add(2, std::memory_order_seq_cst) == kSleeping) {
            m_work.Signal();
        }
    }

    // Worker, after emptying its queue: returns once work was posted.
    void WaitForPost();

    // Producer: returns once the worker has taken and finished all work posted
    // before the call and gone idle (or asleep).
    void WaitUntilDrained();

    std::int32_t state() const { return m_state.load(std::memory_order_seq_cst); }
    OsSemaphore& workSemaphore() { return m_work; }
    OsSemaphore& drainedSemaphore() { return m_drained; }

private:
    std::atomic<std::int32_t> m_state{0};
    OsSemaphore m_work;
    OsSemaphore m_drained;
};
