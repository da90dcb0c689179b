// The scheduler object, ready queues, the binding to the game thread and
// to the kernel calls, the dispatch loop, time slices and preemption, and
// the status snapshot.

#include "runtime/kernel/ee_scheduler.h"

#include "ee_internal.h"
#include "platform/log.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace veskar2 {

namespace {

uint32_t low32(const Ps2Reg128& reg) {
    return reg.u32[0];
}

} // namespace

EeScheduler::EeScheduler(EeKernelHost& host) : host_(host) {
    host_.setClockSettleHook(
        [](void* user) {
            auto* scheduler = static_cast<EeScheduler*>(user);
            // Only the game thread runs the clock; a register access from
            // another thread finds it as the last step left it.
            if (std::this_thread::get_id() !=
                scheduler->gameThread_.load(std::memory_order_relaxed))
                return;
            scheduler->settleCycles();
            // The access may change what the timers do next.
            scheduler->storeTickHorizon(0, std::memory_order_relaxed);
        },
        this);
    perfLog_ = memoryPerfLogEnabled();
    timerLog_ = eeTimerLogEnabled();
    const RunAheadSettings& settings = processRunAheadSettings();
    runAheadNs_ = settings.runAheadNs;
    backlog_ = settings.backlog;
    pacing_ = settings.pacing;
}

EeScheduler::~EeScheduler() {
    host_.setClockSettleHook(nullptr, nullptr);
    requestStop();
}

void EeScheduler::setRunAhead(int64_t runAheadNs, uint32_t backlog) {
    runAheadNs_ = runAheadNs;
    backlog_ = backlog;
}

// ---- Ready queues ----------------------------------------------------------

void EeScheduler::readyQueuePush(int32_t priority, int32_t id, bool atFront) {
    const int32_t p = clampPriority(priority);
    if (atFront)
        ready_[p].push_front(id);
    else
        ready_[p].push_back(id);
    readyMask_[p >> 6] |= uint64_t{1} << (p & 63);
}

void EeScheduler::readyQueueRemove(int32_t priority, int32_t id) {
    const int32_t p = clampPriority(priority);
    std::deque<int32_t>& queue = ready_[p];
    const auto it = std::find(queue.begin(), queue.end(), id);
    if (it != queue.end())
        queue.erase(it);
    if (queue.empty())
        readyMask_[p >> 6] &= ~(uint64_t{1} << (p & 63));
}

void EeScheduler::makeReady(EeThread& thread, bool atFront) {
    thread.state = EeThreadState::Ready;
    readyQueuePush(thread.priority, thread.id, atFront);
}

void EeScheduler::unlinkReady(EeThread& thread) {
    if (thread.state == EeThreadState::Ready)
        readyQueueRemove(thread.priority, thread.id);
}

EeThread* EeScheduler::popHighestReady() {
    for (int word = 0; word < 2; ++word) {
        while (readyMask_[word] != 0) {
            const int p = word * 64 + std::countr_zero(readyMask_[word]);
            std::deque<int32_t>& queue = ready_[p];
            const int32_t id = queue.front();
            queue.pop_front();
            if (queue.empty())
                readyMask_[word] &= ~(uint64_t{1} << (p & 63));
            if (EeThread* thread = findThread(id))
                return thread;
        }
    }
    return nullptr;
}

bool EeScheduler::anyReadyUpTo(int32_t priority) const {
    const int32_t p = clampPriority(priority);
    if (p < 64)
        return (readyMask_[0] & (p == 63 ? ~uint64_t{0} : (uint64_t{2} << p) - 1)) != 0;
    const int32_t q = p - 64;
    return readyMask_[0] != 0 ||
           (readyMask_[1] & (q == 63 ? ~uint64_t{0} : (uint64_t{2} << q) - 1)) != 0;
}

// ---- Threads -----------------------------------------------------------------

EeThread* EeScheduler::findThread(int32_t id) {
    const auto it = threads_.find(id);
    return it == threads_.end() ? nullptr : &it->second;
}

EeThread* EeScheduler::currentThread() {
    return currentId_ == 0 ? nullptr : findThread(currentId_);
}

R5900Context* EeScheduler::currentThreadContext() {
    EeThread* thread = currentThread();
    return thread == nullptr ? nullptr : &thread->activeContext();
}

void EeScheduler::makeCurrent(EeThread& thread) {
    unlinkReady(thread);
    thread.state = EeThreadState::Running;
    currentId_ = thread.id;
    sliceDeadline_ = loopClock_.cycle + eeClock::timeSliceCycles;
    sliceExpired_ = false;
    storeTickHorizon(0, std::memory_order_relaxed);
}

void EeScheduler::makeDormant(EeThread& thread) {
    unlinkReady(thread);
    endWait(thread);
    thread.state = EeThreadState::Dormant;
    thread.waitKind = EeWaitKind::None;
    thread.waitKey = std::monostate{};
    thread.waitContinuation = nullptr;
    thread.resumeContinuation = nullptr;
    thread.suspendCount = 0;
    thread.wakeupCount = 0;
    thread.invocations.clear();
    releaseInvocationStacks(thread.id);
}

void EeScheduler::removeThreadRecord(int32_t id) {
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return;
    unlinkReady(*thread);
    endWait(*thread);
    if (currentId_ == id)
        currentId_ = 0;
    threads_.erase(id);
    releaseInvocationStacks(id);
}

bool EeScheduler::eraseThread(int32_t id) {
    if (findThread(id) == nullptr)
        return false;
    removeThreadRecord(id);
    return true;
}

void EeScheduler::storeThreadOneContext() {
    if (EeThread* one = findThread(1))
        host_.storeMainContext(one->context);
}

// ---- Attach and binding ----------------------------------------------------

void EeScheduler::attachGameThread(uint8_t* rdram, const R5900Context& mainContext) {
    attached_.store(true, std::memory_order_release);
    rdram_ = rdram;

    for (std::deque<int32_t>& queue : ready_)
        queue.clear();
    readyMask_[0] = readyMask_[1] = 0;
    threads_.clear();
    semaphores_.clear();
    eventFlags_.clear();
    alarms_.clear();
    for (InterruptList& list : interrupts_)
        list = InterruptList{};

    nextThreadId_ = 2;
    nextCarrierId_ = -1;
    nextSemaphoreId_ = 1;
    nextEventFlagId_ = 1;
    nextAlarmId_ = 1;
    currentId_ = 0;
    preemptPending_ = false;
    sliceExpired_ = false;
    inInterruptHandler_ = false;
    pendingTimerInterrupts_ = 0;
    loopClock_.cycle = 0;
    settledCycle_ = 0;
    returnRoadOpen_ = false;
    roadCaller_ = nullptr;
    lastStatusBuildCycle_ = 0;
    storeTickHorizon(0, std::memory_order_relaxed);
    gameThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    unsyncedCycles_ = 0;
    iopQuietCycles_ = 0;
    cyclesSinceCatchupCheck_ = 0;
    sliceDeadline_ = eeClock::timeSliceCycles;
    // A stop that arrived before the attach (the window closed while the
    // game thread was starting) must still end the run.
    serviceRequested_.store(stopRequested(), std::memory_order_relaxed);
    statusCountdown_ = 0;

    {
        std::lock_guard<std::mutex> lock(eventLock_);
        timedEvents_.clear();
        pending_.clear();
        eventSequence_ = 0;
        nextInvocationId_ = 0;
        vblankCount_.store(0, std::memory_order_release);
        vsyncFlagAddress_ = 0;
        vsyncCounterAddress_ = 0;
        vsyncHandler_ = 0;
        vsyncGp_ = 0;
        updateNextEventLocked();
    }
    host_.resetTimers();

    EeThread& one = threads_[1];
    one.id = 1;
    one.context = mainContext;
    one.entry = mainContext.pc;
    one.gp = low32(mainContext.gpr[PS2_GP]);
    one.initialPriority = 0;
    one.priority = 0;
    makeReady(one, false);

    addTimedEvent(loopClock_.cycle + eeClock::vblankPeriodCycles,
                  eeHostNowNs() + eeClock::vblankPeriodNs, eeTimedEventKind::vblankStart, 0, 0);
    publishStatus();
}

void EeScheduler::bindCallerContext(R5900Context& caller, uint8_t* rdram) {
    // Code that went on after its thread left by the system-call road (host
    // code, not translated code, which returns at once) leaves the host
    // stack the old way before it can act for a thread that is not running.
    if (roadCaller_ != nullptr)
        throw EeDispatcherTransfer{};
    if (!attached_.load(std::memory_order_acquire)) {
        attachGameThread(rdram, caller);
        if (EeThread* thread = popHighestReady())
            makeCurrent(*thread);
        return;
    }
    rdram_ = rdram;
    if (currentId_ != 0)
        return;
    // A call with no thread current comes from thread 1's code, but only a
    // thread 1 that may run is taken: a waiting, suspended or dormant one
    // stays as it is.
    EeThread* one = findThread(1);
    if (one != nullptr && one->state == EeThreadState::Ready)
        makeCurrent(*one);
}

// ---- Stop ------------------------------------------------------------------

void EeScheduler::requestStop() {
    stopRequested_.store(true, std::memory_order_release);
    serviceRequested_.store(true, std::memory_order_release);
    storeTickHorizon(0, std::memory_order_seq_cst);
    // Taken so that a waiter between its test of the flag and its wait
    // cannot miss the broadcast.
    std::lock_guard<std::mutex> lock(eventLock_);
    eventCondition_.notify_all();
}

// ---- Preemption ------------------------------------------------------------

void EeScheduler::checkPreemption(const EeThread& readied, bool interrupt) {
    EeThread* current = currentThread();
    if (current == nullptr || readied.priority >= current->priority)
        return;
    preemptPending_ = true;
    // Inside a handler the switch waits for the handler to return, which the
    // loop sees anyway; elsewhere an interrupt-side call makes the running
    // code stop at its next check.
    if (interrupt && !inInterruptHandler_)
        requestService();
}

void EeScheduler::yieldIfPreempted() {
    if (!preemptPending_)
        return;
    EeThread* current = currentThread();
    // An interrupt handler runs to completion on the thread it interrupted;
    // the switch it asked for happens once it has returned.
    if (current != nullptr && current->inInterruptHandler())
        return;
    if (current != nullptr) {
        // A thread suspended from a handler stayed current until now.
        if (current->state == EeThreadState::Running)
            makeReady(*current, !sliceExpired_);
        currentId_ = 0;
    }
    preemptPending_ = false;
    sliceExpired_ = false;
}

void EeScheduler::reschedulePoint(bool interrupt) {
    if (interrupt || inInterruptHandler_ || !preemptPending_)
        return;
    R5900Context* caller = nullptr;
    if (EeThread* current = currentThread()) {
        caller = &current->activeContext();
        makeReady(*current, true);
        currentId_ = 0;
    }
    preemptPending_ = false;
    sliceExpired_ = false;
    publishStatus();
    if (caller != nullptr && leaveByReturnRoad(*caller))
        return;
    throw EeDispatcherTransfer{};
}

bool EeScheduler::leaveByReturnRoad(R5900Context& caller) {
    if (!returnRoadOpen_ || roadCaller_ != nullptr)
        return false;
    returnRoadOpen_ = false;
    roadCaller_ = &caller;
    roadCallerPc_ = caller.pc;
    caller.pc = roadCallerPc_ ^ 1u;
    return true;
}

void EeScheduler::putBackRoadCallerPc() {
    if (roadCaller_ == nullptr)
        return;
    roadCaller_->pc = roadCallerPc_;
    roadCaller_ = nullptr;
}

void EeScheduler::syncIop() {
    if (iopHoldEnded_.load(std::memory_order_relaxed)) {
        iopHoldEnded_.store(false, std::memory_order_relaxed);
        iopQuietCycles_ = 0;
    }
    if (unsyncedCycles_ >= eeClock::iopSyncBatch && unsyncedCycles_ >= iopQuietCycles_)
        deliverIopCycles();
}

void EeScheduler::deliverIopCycles() {
    const uint64_t cycles = unsyncedCycles_;
    unsyncedCycles_ = 0;
    deliveringIop_ = true;
    host_.iopAdvanceCycles(cycles);
    deliveringIop_ = false;
    iopQuietCycles_ = host_.iopQuietCycles();
}

// Only the game thread moves the clock and holds cycles back: an access
// from elsewhere ends the hold at the game thread's next tick, one from
// inside the IOP's own step leaves it alone.
void EeScheduler::beforeIopAccess() {
    const std::thread::id game = gameThread_.load(std::memory_order_relaxed);
    if (game != std::thread::id{} && game != std::this_thread::get_id()) {
        iopHoldEnded_.store(true, std::memory_order_relaxed);
        storeTickHorizon(0, std::memory_order_relaxed);
        return;
    }
    if (iopQuietCycles_ == 0 || deliveringIop_)
        return;
    settleCycles();
    if (unsyncedCycles_ >= eeClock::iopSyncBatch)
        deliverIopCycles();
    // Whatever the caller hands the IOP may wake it: the hold starts again
    // only once the next batch has asked it.
    iopQuietCycles_ = 0;
    storeTickHorizon(0, std::memory_order_relaxed);
}

void EeScheduler::setTickFastPath(bool enabled) {
    tickFastPath_ = enabled;
    storeTickHorizon(0, std::memory_order_relaxed);
}

// The least cycle at which a charge could do more than count: the next
// timed event, the slice's end, the IOP batch, the catch-up check and the
// nearest timer interrupt, each measured from the settled clock. A request
// from another thread that raced with the store wins.
void EeScheduler::updateTickHorizon() {
    if (!tickFastPath_ || perfLog_) {
        storeTickHorizon(0, std::memory_order_relaxed);
        return;
    }
    const uint64_t next = nextEventCycle_.load(std::memory_order_relaxed);
    uint64_t horizon = sliceDeadline_;
    if (next != 0)
        horizon = std::min(horizon, next);
    horizon = std::min(horizon, settledCycle_ + (std::max(eeClock::iopSyncBatch, iopQuietCycles_) -
                                                 unsyncedCycles_));
    if (catchUpChecks())
        horizon = std::min(horizon, settledCycle_ + (4096 - cyclesSinceCatchupCheck_));
    if (horizon <= settledCycle_) {
        storeTickHorizon(0, std::memory_order_relaxed);
        return;
    }
    const uint64_t quiet = host_.quietTimerCycles();
    if (quiet < horizon - settledCycle_)
        horizon = settledCycle_ + quiet;
    storeTickHorizon(horizon, std::memory_order_seq_cst);
    if (serviceRequested_.load(std::memory_order_seq_cst) || stopRequested() ||
        nextEventCycle_.load(std::memory_order_seq_cst) != next)
        storeTickHorizon(0, std::memory_order_relaxed);
}

bool EeScheduler::chargeCycles(uint32_t cycles) {
    if (chargeBelowHorizon(cycles))
        return false;
    storeTickHorizon(0, std::memory_order_relaxed);
    if (perfLog_) {
        std::atomic<uint64_t>& ticks = cycles == 8 ? eightCycleTicks_ : otherTicks_;
        ticks.store(ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    advanceCycles(cycles);
    syncIop();
    if (statusStale_ && loopClock_.cycle - lastStatusBuildCycle_ >= eeClock::timeSliceCycles)
        buildStatus();
    if (serviceRequested_.load(std::memory_order_relaxed) || stopRequested())
        return true;
    const uint64_t next = nextEventCycle_.load(std::memory_order_relaxed);
    if (next != 0 && loopClock_.cycle >= next) {
        requestService();
        return true;
    }
    // No slice ends inside an interrupt handler; an expired one ends at the
    // first check after the handler.
    if (loopClock_.cycle < sliceDeadline_ || inInterruptHandler_) {
        updateTickHorizon();
        return false;
    }
    if (EeThread* current = currentThread()) {
        if (anyReadyUpTo(current->priority)) {
            preemptPending_ = true;
            sliceExpired_ = true;
            return true;
        }
    }
    sliceDeadline_ = loopClock_.cycle + eeClock::timeSliceCycles;
    sliceExpired_ = false;
    updateTickHorizon();
    return false;
}

// ---- The dispatch loop -----------------------------------------------------

void EeScheduler::publishGuestPosition() {
    EeThread* thread = findThread(1);
    if (thread == nullptr) {
        int32_t best = 0;
        for (auto& [id, candidate] : threads_) {
            if (id > 0 && candidate.state != EeThreadState::Dormant && (best == 0 || id < best)) {
                best = id;
                thread = &candidate;
            }
        }
    }
    if (thread == nullptr)
        return;
    const R5900Context& ctx = thread->activeContext();
    host_.publishGuestPosition(ctx.pc, low32(ctx.gpr[PS2_RA]), low32(ctx.gpr[PS2_SP]),
                               low32(ctx.gpr[PS2_GP]));
}

void EeScheduler::run() {
    // A transfer unwinds every guest call nested above the loop.
    const uint32_t loopDepth = host_.nestedGuestCalls();
    try {
        while (!stopRequested()) {
            serviceEvents();
            if (stopRequested())
                break;

            if (currentId_ == 0) {
                if (EeThread* next = popHighestReady()) {
                    makeCurrent(*next);
                } else if (!pending_.empty()) {
                    EeThread& carrier = acquireCarrierThread();
                    makeCurrent(carrier);
                    GuestInvocation invocation = std::move(pending_.front());
                    pending_.pop_front();
                    pushInvocationOnto(carrier, std::move(invocation));
                } else {
                    storeThreadOneContext();
                    publishGuestPosition();
                    publishStatusNow();
                    ++idleWaits_;
                    idleWait();
                    continue;
                }
            }

            EeThread* thread = currentThread();
            if (thread == nullptr) {
                currentId_ = 0;
                continue;
            }

            if (thread->resumeContinuation) {
                EeContinuation resume = std::move(thread->resumeContinuation);
                thread->resumeContinuation = nullptr;
                const int32_t id = thread->id;
                try {
                    resume(thread->activeContext());
                } catch (const EeDispatcherTransfer&) {
                    host_.unwindGuestCallsTo(loopDepth);
                }
                if (currentId_ == 0)
                    continue;
                thread = currentThread();
                if (thread == nullptr || thread->id != id)
                    continue;
            }

            if (statusCountdown_ == 0) {
                storeThreadOneContext();
                publishStatusNow();
                statusCountdown_ = 4095;
            } else {
                --statusCountdown_;
            }

            R5900Context& ctx = thread->activeContext();
            host_.publishGuestPosition(ctx.pc, low32(ctx.gpr[PS2_RA]), low32(ctx.gpr[PS2_SP]),
                                       low32(ctx.gpr[PS2_GP]));

            if (ctx.pc == 0) {
                if (!thread->invocations.empty()) {
                    GuestInvocation finished = std::move(thread->invocations.back());
                    thread->invocations.pop_back();
                    releaseInvocationStack(thread->id, thread->invocations.size());
                    if (finished.continuation) {
                        try {
                            finished.continuation(finished.context, thread->activeContext());
                        } catch (const EeDispatcherTransfer&) {
                            host_.unwindGuestCallsTo(loopDepth);
                        }
                    }
                    continue;
                }
                if (thread->id > 0) {
                    log::print(log::blocks::eeScheduler,
                               "thread %d reached pc=0 from branch_pc=0x%x "
                               "ra=0x%x; treating as thread exit\n",
                               thread->id, ctx.branchPc, low32(ctx.gpr[PS2_RA]));
                }
                makeDormant(*thread);
                currentId_ = 0;
                storeThreadOneContext();
                publishGuestPosition();
                publishStatusNow();
                continue;
            }

            if (!pending_.empty() && thread->invocations.empty()) {
                GuestInvocation invocation = std::move(pending_.front());
                pending_.pop_front();
                pushInvocationOnto(*thread, std::move(invocation));
                continue;
            }

            if (!host_.hasFunction(ctx.pc)) {
                if (!thread->invocations.empty()) {
                    ctx.pc = 0;
                } else {
                    host_.reportMissingTarget(rdram_, ctx, ctx.pc, ctx.pc, PS2_BRANCH_DIRECT_JUMP,
                                              "EE scheduler");
                    makeDormant(*thread);
                    currentId_ = 0;
                }
                continue;
            }

            const HostHandler function = host_.lookupFunction(ctx.pc);
            if (perfLog_)
                eightCycleTicks_.store(eightCycleTicks_.load(std::memory_order_relaxed) + 1,
                                       std::memory_order_relaxed);
            advanceCycles(eeClock::callCycles);
            syncIop();

            if (serviceRequested_.load(std::memory_order_relaxed) || stopRequested())
                continue;
            const uint64_t next = nextEventCycle_.load(std::memory_order_relaxed);
            if (next != 0 && loopClock_.cycle >= next) {
                requestService();
                continue;
            }
            if (loopClock_.cycle >= sliceDeadline_ && !thread->inInterruptHandler()) {
                if (anyReadyUpTo(thread->priority)) {
                    preemptPending_ = true;
                    sliceExpired_ = true;
                    continue;
                }
                sliceDeadline_ = loopClock_.cycle + eeClock::timeSliceCycles;
                storeTickHorizon(0, std::memory_order_relaxed);
                sliceExpired_ = false;
            }

            inInterruptHandler_ = thread->inInterruptHandler();
            try {
                function(rdram_, &ctx, host_.runtime());
            } catch (const EeDispatcherTransfer&) {
                host_.unwindGuestCallsTo(loopDepth);
            }
            putBackRoadCallerPc();
            inInterruptHandler_ = false;

            serviceEvents();
        }
    } catch (...) {
        host_.unwindGuestCallsTo(loopDepth);
        putBackRoadCallerPc();
        inInterruptHandler_ = false;
        storeThreadOneContext();
        publishStatusNow();
        throw;
    }
    storeThreadOneContext();
    publishStatusNow();
}

// ---- Status ----------------------------------------------------------------

// A publication only counts and marks the snapshot stale: kernel calls come
// far more often than readers, and a build walks and sorts every object. The
// snapshot is built when the game thread reads it, at the loop's own
// publications (periodic, idle, thread end, run end) and at an exact tick
// once a time slice's worth of cycles has passed since the last build.
void EeScheduler::publishStatus() {
    ++statusVersion_;
    statusStale_ = true;
}

void EeScheduler::publishStatusNow() {
    publishStatus();
    buildStatus();
}

void EeScheduler::buildStatus() {
    statusStale_ = false;
    lastStatusBuildCycle_ = loopClock_.cycle;
    // Built into the spare snapshot, whose lists keep their capacity, and
    // swapped in under the lock.
    EeStatusSnapshot& next = statusSpare_;
    next.version = statusVersion_;
    next.eeCycle = loopClock_.cycle;
    next.sliceDeadline = sliceDeadline_;
    next.nextEventCycle = nextEventCycle_.load(std::memory_order_relaxed);
    next.currentThreadId = currentId_;
    next.threads.clear();
    next.semaphores.clear();
    next.eventFlags.clear();
    for (const auto& [id, thread] : threads_) {
        if (id < 0)
            continue;
        const R5900Context& ctx = thread.activeContext();
        int32_t waitId = 0;
        if (const auto* sema = std::get_if<EeSemaphoreWaitKey>(&thread.waitKey);
            sema != nullptr && thread.waitKind == EeWaitKind::Semaphore)
            waitId = sema->semaphoreId;
        else if (const auto* flag = std::get_if<EeEventFlagWaitKey>(&thread.waitKey);
                 flag != nullptr && thread.waitKind == EeWaitKind::EventFlag)
            waitId = flag->eventFlagId;
        next.threads.push_back(EeThreadStatus{
            id, ctx.pc, low32(ctx.gpr[PS2_RA]), low32(ctx.gpr[PS2_SP]), low32(ctx.gpr[PS2_GP]),
            thread.entry, thread.stack, thread.stackSize, thread.gp, thread.initialPriority,
            thread.priority, thread.state, thread.waitKind, waitId, thread.suspendCount,
            thread.wakeupCount, static_cast<uint32_t>(thread.invocations.size())});
    }
    for (const auto& [id, sema] : semaphores_)
        next.semaphores.push_back(EeSemaphoreStatus{id, sema.count, sema.maxCount,
                                                    static_cast<uint32_t>(sema.waiters.size())});
    for (const auto& [id, flag] : eventFlags_)
        next.eventFlags.push_back(EeEventFlagStatus{id, flag.bits, flag.initialBits, flag.attr,
                                                    static_cast<uint32_t>(flag.waiters.size())});
    const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
    std::sort(next.threads.begin(), next.threads.end(), byId);
    std::sort(next.semaphores.begin(), next.semaphores.end(), byId);
    std::sort(next.eventFlags.begin(), next.eventFlags.end(), byId);

    std::lock_guard<std::mutex> lock(statusLock_);
    std::swap(status_, statusSpare_);
}

EeStatusSnapshot EeScheduler::snapshotThreads() const {
    // The game thread sees every publication at once; other threads see the
    // last build.
    if (std::this_thread::get_id() == gameThread_.load(std::memory_order_relaxed) && statusStale_)
        const_cast<EeScheduler*>(this)->buildStatus();
    std::lock_guard<std::mutex> lock(statusLock_);
    return status_;
}

} // namespace veskar2
