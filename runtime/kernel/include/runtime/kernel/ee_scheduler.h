#pragma once

// The EE kernel done on the host. Guest threads are not host threads: all of
// them run one at a time on the game thread inside EeScheduler::run, which
// picks the most urgent ready thread, calls the host function of its pc and
// decides again when the function returns or a handler leaves the host stack
// with EeDispatcherTransfer.
//
// Everything here runs on the game thread, except requestStop, vblankCount,
// snapshotThreads and the statistics getters, which any thread may call.

#include "runtime/core/kernel_seams.h"
#include "runtime/kernel/ee_kernel_host.h"
#include "runtime/kernel/ee_types.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// The EE clock model.
namespace eeClock {
inline constexpr uint64_t hz = 294912000;
inline constexpr uint64_t vblankPeriodCycles = 4915299;
inline constexpr int64_t vblankPeriodNs = 16667000;
inline constexpr uint64_t vblankLengthCycles = 0x24000;
inline constexpr int64_t vblankLengthNs = 500000;
inline constexpr uint64_t alarmTickCycles = 18875;
inline constexpr int64_t alarmTickNs = 64000;
inline constexpr uint64_t timeSliceCycles = 0x10000;
inline constexpr uint64_t callCycles = 8;
inline constexpr uint64_t iopSyncBatch = 2048;
inline constexpr uint32_t invocationStackSize = 0x4000;
} // namespace eeClock

// Run-ahead settings as their environment texts give them (null = unset):
// PLEXO_RUN_AHEAD_MS in ns (0-2000 ms), PLEXO_VBLANK_BACKLOG (3 when unset
// or empty, 1-60 when a positive number, else 0).
int64_t parseRunAheadNs(const char* text);
uint32_t parseVblankBacklog(const char* text);
// PLEXO_PACING as its environment text gives it (null = unset): pacing is
// off only for a text that starts with "0".
bool parsePacing(const char* text);

// Host time: a steady clock in ns.
int64_t eeHostNowNs();

// EE cycles charged since the process started (catch-up jumps left out).
uint64_t eeTotalCycles();
// Host time of the last delivered vblank start's deadline (run-ahead only).
int64_t lastVblankDeadline();
// Re-anchored vblanks, largest lateness since the last read (reset by the
// read) and time spent waiting for real time; kept with performance logging.
void runAheadStats(uint64_t* reanchors, int64_t* largestLagNs, int64_t* waitedNs);
bool perfLogEnabled();

class EeScheduler : public EeSchedulerBase {
public:
    explicit EeScheduler(EeKernelHost& host);
    ~EeScheduler() override;
    EeScheduler(const EeScheduler&) = delete;
    EeScheduler& operator=(const EeScheduler&) = delete;

    // ---- Threads and the dispatch loop -------------------------------------

    // Makes thread 1 from the main context and resets every table. The game
    // thread calls it once before run; the first kernel call attaches too
    // when nothing did. A stop requested earlier stays requested.
    void attachGameThread(uint8_t* rdram, const R5900Context& mainContext);
    // First step of every kernel handler.
    void bindCallerContext(R5900Context& caller, uint8_t* rdram);
    // The dispatch loop; returns once a stop is requested. Other exceptions
    // than EeDispatcherTransfer leave it and end the run.
    void run();
    // The branch and loop-tick services' time-slice check: true when the
    // running guest code must return to the loop now.
    bool chargeCycles(uint32_t cycles) override;
    void beforeIopAccess() override;
    // Off, every charge takes the exact path (the horizon stays 0); the
    // guest sees the same events at the same cycles either way.
    void setTickFastPath(bool enabled);
    // Hands the cycles that fast-path charges only counted to the timers,
    // the IOP batch and the totals, as one step. Game thread.
    void settleCycles();
    // After a kernel operation that may have readied a more urgent thread; in
    // thread context it may leave through EeDispatcherTransfer.
    void reschedulePoint(bool interrupt);
    void checkPreemption(const EeThread& readied, bool interrupt);
    // Any thread: the loop ends at its next pass, also out of a wait for time.
    void requestStop() override;
    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

    EeThread* findThread(int32_t id);
    EeThread* currentThread();
    int32_t currentThreadId() const { return currentId_; }
    // The active context of the current thread, or null.
    R5900Context* currentThreadContext() override;
    uint8_t* rdram() const { return rdram_; }
    bool inInterruptHandler() const { return inInterruptHandler_; }

    // Running and current; a ready thread leaves its queue first. The loop's
    // own step, open for the handlers' tests; the caller has dealt with the
    // thread that was current.
    void makeCurrent(EeThread& thread);
    void makeReady(EeThread& thread, bool atFront);
    void unlinkReady(EeThread& thread);
    EeThread* popHighestReady();
    void makeDormant(EeThread& thread);
    bool eraseThread(int32_t id);

    // Counts a publication; the snapshot is built later (see the source).
    void publishStatus();
    // A publication built at once.
    void publishStatusNow();
    void publishGuestPosition();
    // Any thread.
    EeStatusSnapshot snapshotThreads() const;

    // ---- Guest invocations -------------------------------------------------

    void queueInvocation(GuestInvocation invocation);
    [[noreturn]] void transferToInvocation(GuestInvocation invocation);
    // Pushes the whole sequence; the first element runs first and the next
    // one starts when it has returned. All share one stack area.
    [[noreturn]] void transferToInvocations(std::vector<GuestInvocation> invocations);
    // Initial stack pointer of a 16 KiB area for a new invocation on the
    // current thread.
    uint32_t allocateInvocationStack();
    bool hasPendingInvocation(uint8_t kind, uint64_t key) const;
    const std::deque<GuestInvocation>& pendingInvocations() const { return pending_; }
    EeThread& acquireCarrierThread();

    // ---- Waits, semaphores and event flags ---------------------------------

    [[noreturn]] void blockOnWait(EeWait wait);
    // blockOnWait, except that on the system-call service's road it returns
    // (see EeSchedulerBase::openReturnRoad); the caller then returns too.
    void blockOrReturn(EeWait wait);
    void wakeThread(EeThread& thread, int32_t result, bool interrupt);
    void endWait(EeThread& thread);
    [[noreturn]] void blockCurrentThread(EeWaitKind kind, int32_t key, uint64_t secondKey,
                                         EeContinuation continuation);
    void wakeWaiters(int32_t key, uint64_t secondKey, int32_t result);

    // Returns only when a wake-up was banked (v0 = 0).
    void sleepThread();
    int32_t wakeupThread(int32_t id, bool interrupt);
    int32_t cancelWakeup(int32_t id);
    int32_t releaseWait(int32_t id, bool interrupt);

    int32_t createSema(int32_t initialCount, int32_t maxCount, uint32_t attr, uint32_t option);
    int32_t deleteSema(int32_t id, bool interrupt);
    int32_t signalSema(int32_t id, bool interrupt);
    // Returns when the count was available or the id is unknown (result in
    // v0); blocks otherwise.
    void waitSema(int32_t id);
    int32_t pollSema(int32_t id);
    const EeSemaphore* findSema(int32_t id) const;

    int32_t createEventFlag(uint32_t initialBits, uint32_t attr, uint32_t option);
    int32_t deleteEventFlag(int32_t id, bool interrupt);
    int32_t setEventFlag(int32_t id, uint32_t bits, bool interrupt);
    int32_t clearEventFlag(int32_t id, uint32_t mask);
    void waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t resultAddress);
    int32_t pollEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t* outBits);
    const EeEventFlag* findEventFlag(int32_t id) const;

    // ---- Thread operations -------------------------------------------------

    int32_t createThread(const ThreadCreateRecord& record);
    int32_t deleteThread(int32_t id, uint32_t* stackToFree);
    int32_t startThread(int32_t id, uint32_t argument, const R5900Context& caller, bool interrupt);
    [[noreturn]] void exitCurrentThread(bool deleteThread);
    int32_t terminateThread(int32_t id, uint32_t* stackToFree);
    int32_t suspendThread(int32_t id, bool interrupt);
    int32_t resumeThread(int32_t id, bool interrupt);
    int32_t changePriority(int32_t id, int32_t priority, bool interrupt, int32_t* oldPriority);
    int32_t rotateReadyQueue(int32_t priority);
    void setCurrentThreadStack(uint32_t stack, uint32_t stackSize, uint32_t gp);

    // ---- EE time, vblanks, interrupts and alarms ---------------------------

    void advanceCycles(uint32_t cycles);
    void serviceEvents();
    void pumpTimedEvents();
    void idleWait();
    void addTimedEvent(uint64_t dueCycle, int64_t dueTime, uint8_t kind, uint32_t value,
                       uint64_t secondValue);
    uint64_t eeCycle() const { return loopClock_.cycle; }
    // How often the dispatch loop found nothing to run and waited for the
    // next event (game thread).
    uint64_t idleWaits() const { return idleWaits_; }
    uint64_t nextEventCycle() const { return nextEventCycle_.load(std::memory_order_relaxed); }
    // A copy of the pending timed events, in no particular order.
    std::vector<EeTimedEvent> timedEvents();

    int32_t addInterruptHandler(int list, int32_t cause, uint32_t handler, bool next,
                                uint32_t argument, uint32_t gp, uint32_t sp);
    int32_t removeInterruptHandler(int list, int32_t cause, int32_t id);
    int32_t setHandlerEnabled(int list, int32_t id, bool enabled);
    int32_t setInterruptEnabled(int list, int32_t cause, bool enabled);
    void raiseInterrupt(int list, int32_t cause);

    // Any thread.
    uint64_t vblankCount() const override { return vblankCount_.load(std::memory_order_acquire); }
    // Blocks the current thread until the vblank count exceeds target.
    [[noreturn]] void waitVblankThen(uint64_t target, int32_t result,
                                     EeContinuation continuation) override;
    void wakeVblankWaiters(uint64_t count);
    uint32_t setVsyncCallback(uint32_t handler, uint32_t gp);
    void setVsyncFlagAddresses(uint32_t flagAddress, uint32_t counterAddress);

    int32_t setAlarm(uint32_t ticks, uint32_t handler, uint32_t argument, uint32_t gp, uint32_t sp);
    int32_t cancelAlarm(int32_t id);

    void loopTickCounts(uint64_t* eightCycleTicks, uint64_t* otherTicks) const;
    void setHostCatchup(bool enabled) { hostCatchup_ = enabled; }
    uint64_t caughtUpCycles() const { return caughtUpCycles_.load(std::memory_order_relaxed); }
    // The run-ahead L in ns and the backlog this scheduler uses (read once
    // per process at construction; tests may set them).
    void setRunAhead(int64_t runAheadNs, uint32_t backlog);
    // With pacing off the timed events fire by their EE cycle alone: the
    // game thread never waits for real time, and the idle wait moves the
    // clock to the next event at once (read once per process from
    // PLEXO_PACING at construction; tests may set it).
    void setPacing(bool enabled) { pacing_ = enabled; }
    bool pacing() const { return pacing_; }

private:
    struct InterruptList {
        std::unordered_map<int32_t, EeInterruptHandler> handlers;
        int32_t nextId = 1;
        int32_t frontOrder = 0;
        int32_t backOrder = 1000;
        uint32_t mask = 0xFFFFFFFFu;
    };

    bool anyReadyUpTo(int32_t priority) const;
    void yieldIfPreempted();
    void syncIop();
    void deliverIopCycles();
    // The host catch-up ties the guest's clock to real time, so it is part
    // of the console's pace: off with pacing.
    bool catchUpChecks() const { return hostCatchup_ && pacing_; }
    void requestService() {
        serviceRequested_.store(true, std::memory_order_relaxed);
        storeTickHorizon(0, std::memory_order_relaxed);
    }
    void updateTickHorizon();
    // On an open road: sends the caller (its active context) back by it and
    // answers true; false means the caller must throw.
    bool leaveByReturnRoad(R5900Context& caller);
    void putBackRoadCallerPc();
    void advanceBy(uint64_t cycles);
    void storeThreadOneContext();
    void pushInvocationOnto(EeThread& thread, GuestInvocation invocation);
    uint32_t invocationStackFor(const EeThread& thread);
    void releaseInvocationStack(int32_t id, size_t depth);
    void releaseInvocationStacks(int32_t id);
    void removeThreadRecord(int32_t id);
    void writeResult(EeThread& thread, int32_t result);
    bool eventFlagSatisfied(uint32_t bits, uint32_t wanted, uint32_t mode) const;
    uint32_t applyEventFlagClear(uint32_t bits, uint32_t wanted, uint32_t mode) const;
    void writeGuestWord(uint32_t address, uint32_t value);
    void writeGuestDword(uint32_t address, uint64_t value);
    void releaseEventFlagWaiters(EeEventFlag& flag, bool interrupt);
    void updateNextEventLocked();
    int64_t effectiveTime(const EeTimedEvent& event) const;
    void waitForTimeLocked(std::unique_lock<std::mutex>& lock, int64_t target);
    void waitForStopLocked(std::unique_lock<std::mutex>& lock);
    void scheduleVblankSuccessors(const EeTimedEvent& event);
    void dispatchTimedEvent(const EeTimedEvent& event);
    void deliverVblankStart();
    void readyQueuePush(int32_t priority, int32_t id, bool atFront);
    void readyQueueRemove(int32_t priority, int32_t id);

    EeKernelHost& host_;
    uint8_t* rdram_ = nullptr;
    std::array<std::deque<int32_t>, 128> ready_;
    uint64_t readyMask_[2] = {0, 0}; // bit p: queue p holds an id
    std::unordered_map<int32_t, EeThread> threads_;
    std::unordered_map<int32_t, EeSemaphore> semaphores_;
    std::unordered_map<int32_t, EeEventFlag> eventFlags_;
    std::unordered_map<int32_t, EeAlarm> alarms_;
    InterruptList interrupts_[2];
    int32_t nextThreadId_ = 2;
    int32_t nextCarrierId_ = -1;
    int32_t nextSemaphoreId_ = 1;
    int32_t nextEventFlagId_ = 1;
    int32_t nextAlarmId_ = 1;
    int32_t currentId_ = 0;
    bool preemptPending_ = false;
    bool sliceExpired_ = false;
    bool inInterruptHandler_ = false;
    uint32_t pendingTimerInterrupts_ = 0;
    // The clock (loopClock_.cycle) is ahead of settledCycle_ by the cycles
    // the fast path counted but the timers, IOP batch and totals have not
    // seen yet.
    uint64_t settledCycle_ = 0;
    bool tickFastPath_ = true;
    std::atomic<std::thread::id> gameThread_{};
    uint64_t unsyncedCycles_ = 0;
    // How many unsynced cycles the IOP could take in one batch alike, read
    // after each batch; more than a batch's worth are held back while they
    // stay below it. 0 once anything else reached the IOP.
    uint64_t iopQuietCycles_ = 0;
    bool deliveringIop_ = false;
    std::atomic<bool> iopHoldEnded_{false};
    uint64_t cyclesSinceCatchupCheck_ = 0;
    uint64_t sliceDeadline_ = eeClock::timeSliceCycles;
    std::atomic<bool> attached_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> serviceRequested_{false};
    int32_t statusCountdown_ = 0;
    uint64_t idleWaits_ = 0;

    // The event lock guards the timed events, their sequence counter and the
    // next-event fields; the game thread waits on the condition for time.
    std::mutex eventLock_;
    std::condition_variable eventCondition_;
    std::vector<EeTimedEvent> timedEvents_;
    uint64_t eventSequence_ = 0;
    std::atomic<uint64_t> nextEventCycle_{0};
    std::atomic<int64_t> nextEventTime_{0};

    std::deque<GuestInvocation> pending_;
    uint64_t nextInvocationId_ = 0;
    // Invocation stack areas by (thread id << 32) | depth, and the areas
    // that went back (their depth returned) waiting to be handed out again.
    std::unordered_map<uint64_t, uint32_t> invocationStacks_;
    std::vector<uint32_t> freeInvocationStacks_;

    std::atomic<uint64_t> vblankCount_{0};
    uint32_t vsyncFlagAddress_ = 0;
    uint32_t vsyncCounterAddress_ = 0;
    uint32_t vsyncHandler_ = 0;
    uint32_t vsyncGp_ = 0;

    bool hostCatchup_ = true;
    std::atomic<uint64_t> caughtUpCycles_{0};
    int64_t runAheadNs_ = 0;
    uint32_t backlog_ = 3;
    bool pacing_ = true;
    bool perfLog_ = false;
    bool timerLog_ = false;
    std::atomic<uint64_t> eightCycleTicks_{0};
    std::atomic<uint64_t> otherTicks_{0};
    struct RunAheadWindow {
        uint32_t count = 0;
        double minLead = 1e9;
        double sumLead = 0;
        uint32_t underruns = 0;
        uint32_t reanchors = 0;
    } runAheadWindow_;

    mutable std::mutex statusLock_;
    EeStatusSnapshot status_;
    EeStatusSnapshot statusSpare_;
    uint64_t statusVersion_ = 0;
    bool statusStale_ = false;
    uint64_t lastStatusBuildCycle_ = 0;
    void buildStatus();
};

} // namespace veskar2
