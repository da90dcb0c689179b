// EE time: the cycle clock with host catch-up, timed events and their pump,
// the vblank schedule with run-ahead and backlog, the idle wait, interrupt
// handler lists, alarms, vblank waits and the vsync settings.

#include "runtime/kernel/ee_scheduler.h"

#include "ee_internal.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace veskar2 {

namespace {

// Moves the emulated cycle count forward and ties it to the host clock, so that timed events come
// when their cycle and, with pacing on, their host time are reached. Cycles pass through advanceBy
// to the host's timers, and serviceEvents later pumps due events and raises the timer interrupts
// collected on the way. Each vblank start schedules its own end and the next start, which keeps
// the chain going. Alarm, interrupt and vsync handlers are handed on as guest invocations.
// eventLock_ guards the event list and is released during dispatch, because dispatching may add
// events.
constexpr int64_t runAheadLimitMs = 2000;
constexpr uint32_t backlogLimit = 60;
constexpr uint32_t statisticsWindow = 300;
// One day in nanoseconds. waitForTimeLocked sleeps in pieces of at most this length and reads the
// clock again after each, which also covers a target at the int64 maximum.
constexpr int64_t longestWaitNs = int64_t{86400000} * 1000000;

// These figures belong to the process, not to one scheduler. Each stands alone and orders no other
// data, so relaxed access is enough.
std::atomic<uint64_t> totalCycles{0};
std::atomic<int64_t> lastDeadline{0};
std::atomic<uint64_t> reanchorCount{0};
std::atomic<int64_t> largestLag{0};
std::atomic<int64_t> waitedTime{0};

void setLow64(R5900Context& ctx, unsigned reg, uint32_t value) {
    ctx.gpr[reg].s64[0] = static_cast<int32_t>(value);
}

} // namespace

// The result is held to 0 to 2000 ms and turned into nanoseconds: "50" gives 50,000,000, "-5"
// gives 0 and "9000" gives 2,000,000,000. Text without a number also gives 0.
int64_t parseRunAheadNs(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    // strtoll saturates out-of-range numbers, which then clamp by their sign.
    const long long ms = std::clamp<long long>(std::strtoll(text, nullptr, 10), 0, runAheadLimitMs);
    return static_cast<int64_t>(ms) * 1000000;
}

// Unset and unreadable differ: null or empty text means the default of 3, while text without
// digits, zero or a negative number means 0. "100" is cut to 60.
uint32_t parseVblankBacklog(const char* text) {
    if (text == nullptr || *text == '\0')
        return 3;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end == text || parsed <= 0)
        return 0;
    return parsed > backlogLimit ? backlogLimit : static_cast<uint32_t>(parsed);
}

// Only a leading 0 turns pacing off; unset or empty text leaves it on.
bool parsePacing(const char* text) {
    return text == nullptr || text[0] != '0';
}

const RunAheadSettings& processRunAheadSettings() {
    // A function-local static is set up once, even when several threads arrive together. Later
    // changes to the environment have no effect.
    static const RunAheadSettings settings{
        parseRunAheadNs(veskar2::env::text("PLEXO_RUN_AHEAD_MS")),
        parseVblankBacklog(veskar2::env::text("PLEXO_VBLANK_BACKLOG")),
        parsePacing(veskar2::env::text("PLEXO_PACING"))};
    return settings;
}

int64_t eeHostNowNs() {
    // The steady clock does not step when the wall clock is set, so stored deadlines stay
    // comparable. waitForTimeLocked builds its time points from the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t eeTotalCycles() {
    return totalCycles.load(std::memory_order_relaxed);
}
int64_t lastVblankDeadline() {
    return lastDeadline.load(std::memory_order_relaxed);
}
bool perfLogEnabled() {
    return memoryPerfLogEnabled();
}

void runAheadStats(uint64_t* reanchors, int64_t* largestLagNs, int64_t* waitedNs) {
    if (reanchors != nullptr)
        *reanchors = reanchorCount.load(std::memory_order_relaxed);
    // Reading this figure resets it, so the caller gets the largest lag since the previous read.
    // The other two keep accumulating.
    if (largestLagNs != nullptr)
        *largestLagNs = largestLag.exchange(0, std::memory_order_relaxed);
    if (waitedNs != nullptr)
        *waitedNs = waitedTime.load(std::memory_order_relaxed);
}

void addEeTotalCycles(uint64_t cycles) {
    // A separate load and store, exact as long as a single thread does the adding.
    totalCycles.store(totalCycles.load(std::memory_order_relaxed) + cycles,
                      std::memory_order_relaxed);
}
void setLastVblankDeadline(int64_t deadline) {
    lastDeadline.store(deadline, std::memory_order_relaxed);
}
void noteReanchor() {
    reanchorCount.fetch_add(1, std::memory_order_relaxed);
}
void noteLag(int64_t lateness) {
    // A vblank handled early has negative lateness and counts as no lag.
    const int64_t lag = std::max<int64_t>(lateness, 0);
    int64_t seen = largestLag.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends when this lag is stored or another thread
    // has stored one at least as large.
    while (lag > seen && !largestLag.compare_exchange_weak(seen, lag, std::memory_order_relaxed)) {
    }
}
void addWaitedTime(int64_t ns) {
    waitedTime.fetch_add(ns, std::memory_order_relaxed);
}

void EeScheduler::loopTickCounts(uint64_t* eightCycleTicks, uint64_t* otherTicks) const {
    if (eightCycleTicks != nullptr)
        *eightCycleTicks = eightCycleTicks_.load(std::memory_order_relaxed);
    if (otherTicks != nullptr)
        *otherTicks = otherTicks_.load(std::memory_order_relaxed);
}

// ---- The clock -------------------------------------------------------------

void EeScheduler::settleCycles() {
    if (loopClock_.cycle == settledCycle_)
        return;
    const uint64_t counted = loopClock_.cycle - settledCycle_;
    // The clock goes back first because advanceBy adds the amount again. With 1000 settled and the
    // clock at 1050, it returns to 1000 and advanceBy(50) restores 1050; otherwise the 50 cycles
    // would count twice.
    loopClock_.cycle = settledCycle_;
    advanceBy(counted);
}

void EeScheduler::advanceCycles(uint32_t cycles) {
    // The cycles the fast path only counted join this step: the horizon kept
    // them below every threshold, so one step of the sum does what the steps
    // one by one would have done.
    const uint64_t counted = loopClock_.cycle - settledCycle_;
    loopClock_.cycle = settledCycle_;
    // A step of 0 counts as 1, so the clock moves on every call. With 30 cycles already counted, a
    // step of 0 becomes 31.
    advanceBy((cycles <= 1 ? 1 : cycles) + counted);
}

// Expects the clock to stand at the settled cycle, with n as the whole step from there. A catch-up
// jump enlarges n, so the timers see the skipped cycles too.
void EeScheduler::advanceBy(uint64_t n) {
    loopClock_.cycle += n;
    addEeTotalCycles(n);
    cyclesSinceCatchupCheck_ += n;
    // Catch-up needs the lock and the host clock, so it is tried only after at least 4096 cycles
    // and not on every step.
    if (cyclesSinceCatchupCheck_ > 4095) {
        cyclesSinceCatchupCheck_ = 0;
        if (catchUpChecks()) {
            // The clock must not stall on the event list. If another thread holds the lock, this
            // attempt is dropped and a later one follows.
            std::unique_lock<std::mutex> lock(eventLock_, std::try_to_lock);
            if (lock.owns_lock()) {
                const uint64_t next = nextEventCycle_.load(std::memory_order_relaxed);
                const int64_t time = nextEventTime_.load(std::memory_order_relaxed);
                lock.unlock();
                // Jumps only if the event's host time has come before its cycle. At cycle 10,000
                // with the event at 50,000, the clock goes straight to 50,000 and n grows by
                // 40,000.
                if (next != 0 && time != 0 && loopClock_.cycle < next && eeHostNowNs() >= time) {
                    const uint64_t jump = next - loopClock_.cycle;
                    loopClock_.cycle = next;
                    // eeTotalCycles was advanced before the jump and does not include it; the
                    // skipped cycles are counted here.
                    caughtUpCycles_.fetch_add(jump, std::memory_order_relaxed);
                    n += jump;
                }
            }
        }
    }
    // Settled before the step: a register access inside it (a device the
    // step drives) finds nothing left to hand on.
    settledCycle_ = loopClock_.cycle;
    const uint32_t raised = host_.stepTimers(n);
    unsyncedCycles_ += n;
    // Bits are gathered, not overwritten, since several steps can pass before serviceEvents takes
    // them.
    pendingTimerInterrupts_ |= raised;
    if (pendingTimerInterrupts_ != 0)
        requestService();
}

void EeScheduler::serviceEvents() {
    const uint64_t next = nextEventCycle_.load(std::memory_order_relaxed);
    // With no request, no timer bit and no event reached, only preemption is left to look at, and
    // the event lock is not needed.
    if (!serviceRequested_.load(std::memory_order_relaxed) && pendingTimerInterrupts_ == 0 &&
        (next == 0 || loopClock_.cycle < next)) {
        yieldIfPreempted();
        return;
    }
    pumpTimedEvents();
    // Taken and cleared before anything is raised, so a bit set from here on waits for the next
    // service. Bit i belongs to timer i: 0b0101 raises timer0 and timer0 + 2.
    const uint32_t timers = pendingTimerInterrupts_;
    pendingTimerInterrupts_ = 0;
    for (int32_t i = 0; i < 4; ++i) {
        if ((timers & (1u << i)) != 0)
            raiseInterrupt(eeInterruptList::intc, eeIntcCause::timer0 + i);
    }
    {
        // The request is worked out anew, not just cleared: an event that became due during
        // dispatch, or a stop request, keeps it set. The lock keeps the event list still between
        // the read and the store.
        std::lock_guard<std::mutex> lock(eventLock_);
        const uint64_t due = nextEventCycle_.load(std::memory_order_relaxed);
        serviceRequested_.store((due != 0 && loopClock_.cycle >= due) || stopRequested(),
                                std::memory_order_relaxed);
    }
    yieldIfPreempted();
}

// ---- Timed events ----------------------------------------------------------

int64_t EeScheduler::effectiveTime(const EeTimedEvent& event) const {
    // Run-ahead brings only vblank events forward; alarms keep their time. With 50 ms of
    // run-ahead, a vblank due at 1000 ms may be delivered from 950 ms.
    if (event.kind == eeTimedEventKind::vblankStart || event.kind == eeTimedEventKind::vblankEnd)
        return event.dueTime - runAheadNs_;
    return event.dueTime;
}

// The caller holds eventLock_. The lowest due cycle wins, and on a tie the event added first. The
// result goes into atomics so the clock can look at it without the lock; cycle 0 means that no
// event is waiting.
void EeScheduler::updateNextEventLocked() {
    const EeTimedEvent* first = nullptr;
    for (const EeTimedEvent& event : timedEvents_) {
        if (first == nullptr || event.dueCycle < first->dueCycle ||
            (event.dueCycle == first->dueCycle && event.sequence < first->sequence))
            first = &event;
    }
    nextEventCycle_.store(first == nullptr ? 0 : first->dueCycle, std::memory_order_relaxed);
    nextEventTime_.store(first == nullptr ? 0 : effectiveTime(*first), std::memory_order_relaxed);
    // The first event may now be nearer than the one the tick horizon was worked out for, so the
    // old horizon must not stay in use.
    storeTickHorizon(0, std::memory_order_release);
}

void EeScheduler::addTimedEvent(uint64_t dueCycle, int64_t dueTime, uint8_t kind, uint32_t value,
                                uint64_t secondValue) {
    {
        std::lock_guard<std::mutex> lock(eventLock_);
        // The sequence number keeps the order of adding, which the list itself loses when
        // pumpTimedEvents removes entries.
        timedEvents_.push_back(
            EeTimedEvent{dueCycle, dueTime, kind, value, secondValue, ++eventSequence_});
        updateNextEventLocked();
        eventCondition_.notify_one();
    }
}

// Gives a copy made under the lock, in storage order and not in due order.
std::vector<EeTimedEvent> EeScheduler::timedEvents() {
    std::lock_guard<std::mutex> lock(eventLock_);
    return timedEvents_;
}

// The lock is held on entry and on return but released during the sleep, so the event list may
// have changed. The wait also ends on a stop request; the caller has to check which it was.
void EeScheduler::waitForTimeLocked(std::unique_lock<std::mutex>& lock, int64_t target) {
    const int64_t started = perfLog_ ? eeHostNowNs() : 0;
    for (;;) {
        if (stopRequested())
            break;
        // The clock is read on each round, so an early or spurious wakeup only leads back to
        // sleep.
        const int64_t now = eeHostNowNs();
        if (now >= target)
            break;
        const int64_t remaining = std::min(target - now, longestWaitNs);
        eventCondition_.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now + remaining)));
    }
    if (perfLog_)
        addWaitedTime(eeHostNowNs() - started);
}

void EeScheduler::waitForStopLocked(std::unique_lock<std::mutex>& lock) {
    const int64_t started = perfLog_ ? eeHostNowNs() : 0;
    // The predicate is tested before the first sleep, so a stop already requested returns at once.
    eventCondition_.wait(lock, [this] { return stopRequested(); });
    if (perfLog_)
        addWaitedTime(eeHostNowNs() - started);
}

// Works in rounds until no event is due by cycle. A round sleeps until the earliest host time
// among the due events, takes out those whose time has come and dispatches them without the lock.
// This sleep is what holds a guest that runs ahead of its schedule to host time.
void EeScheduler::pumpTimedEvents() {
    std::unique_lock<std::mutex> lock(eventLock_);
    std::vector<EeTimedEvent> due;
    for (;;) {
        if (timedEvents_.empty()) {
            updateNextEventLocked();
            return;
        }
        bool any = false;
        int64_t earliest = 0;
        for (const EeTimedEvent& event : timedEvents_) {
            if (event.dueCycle > loopClock_.cycle)
                continue;
            // With pacing off the time plays no part: an event is due as soon as its cycle is
            // reached.
            const int64_t time = pacing_ ? effectiveTime(event) : 0;
            if (!any || time < earliest)
                earliest = time;
            any = true;
        }
        if (!any) {
            updateNextEventLocked();
            return;
        }
        if (pacing_ && eeHostNowNs() < earliest) {
            waitForTimeLocked(lock, earliest);
            if (stopRequested()) {
                updateNextEventLocked();
                return;
            }
        }
        const int64_t now = eeHostNowNs();
        due.clear();
        for (size_t i = 0; i < timedEvents_.size();) {
            const EeTimedEvent& event = timedEvents_[i];
            if (event.dueCycle <= loopClock_.cycle && (!pacing_ || effectiveTime(event) <= now)) {
                due.push_back(event);
                // The last entry fills the gap, and i stays put because the slot now holds an
                // event not yet looked at. The copy into due has to come first, as event refers to
                // this very slot.
                timedEvents_[i] = timedEvents_.back();
                timedEvents_.pop_back();
            } else {
                ++i;
            }
        }
        // Done before the lock is released, so the next-event values do not name an event already
        // taken out.
        updateNextEventLocked();
        lock.unlock();

        // Removal has shuffled the list, so the order is fixed here by cycle, kind, value and
        // sequence. The sequence decides between otherwise equal events.
        std::sort(due.begin(), due.end(), [](const EeTimedEvent& a, const EeTimedEvent& b) {
            if (a.dueCycle != b.dueCycle)
                return a.dueCycle < b.dueCycle;
            if (a.kind != b.kind)
                return a.kind < b.kind;
            if (a.value != b.value)
                return a.value < b.value;
            return a.sequence < b.sequence;
        });
        for (const EeTimedEvent& event : due) {
            // Successors come before the dispatch, while the vblank count still has its old value;
            // scheduleVblankSuccessors relies on that for its vblankCount() + 1.
            if (event.kind == eeTimedEventKind::vblankStart)
                scheduleVblankSuccessors(event);
            dispatchTimedEvent(event);
        }
        // The next round also finds events that the dispatch has added and that are already due.
        lock.lock();
    }
}

void EeScheduler::scheduleVblankSuccessors(const EeTimedEvent& event) {
    const int64_t now = eeHostNowNs();
    const int64_t deadline = event.dueTime;
    int64_t effective = deadline - runAheadNs_;
    const int64_t lateness = now - effective;
    // The lateness, in periods, that is still made up: the run-ahead rounded up to whole periods,
    // plus the backlog. A run-ahead of two and a half periods and a backlog of 3 give 3 + 3 = 6.
    const int64_t periods =
        (runAheadNs_ + eeClock::vblankPeriodNs - 1) / eeClock::vblankPeriodNs + backlog_;
    bool reanchored = false;
    if (periods > 0) {
        if (lateness > periods * eeClock::vblankPeriodNs) {
            // Only whole periods are skipped, so the schedule keeps its phase. With a limit of 3
            // and a lateness of 5.4 periods, it moves by 5 and 0.4 remains to be made up.
            effective += (lateness / eeClock::vblankPeriodNs) * eeClock::vblankPeriodNs;
            reanchored = true;
        }
    } else if (lateness > eeClock::vblankPeriodNs) {
        // With neither run-ahead nor backlog, a vblank more than one period late restarts the
        // schedule from now and gives up the old phase.
        effective = now;
        reanchored = true;
    }

    if (runAheadNs_ > 0) {
        setLastVblankDeadline(deadline);
        if (perfLog_) {
            RunAheadWindow& window = runAheadWindow_;
            // Milliseconds left before the real deadline: 12.0 when handled 12 ms early, negative
            // when late, which counts as an underrun.
            const double lead = static_cast<double>(deadline - now) / 1000000.0;
            window.minLead = std::min(window.minLead, lead);
            window.sumLead += lead;
            ++window.count;
            if (lead < 0)
                ++window.underruns;
            if (reanchored)
                ++window.reanchors;
            if (window.count >= statisticsWindow) {
                log::print(log::blocks::runahead,
                           "L=%lldms vblanks=%u lead_ms min=%.1f avg=%.1f "
                           "underruns(lead<0)=%u reanchors=%u\n",
                           static_cast<long long>(runAheadNs_ / 1000000), window.count,
                           window.minLead, window.sumLead / window.count, window.underruns,
                           window.reanchors);
                window = RunAheadWindow{};
            }
        }
    }
    if (perfLog_) {
        if (reanchored)
            noteReanchor();
        noteLag(lateness);
    }

    // Run-ahead is added back because dueTime holds the real deadline and effectiveTime subtracts
    // it again. Times build on the schedule and not on now, so small delays do not add up from
    // vblank to vblank. The cycles likewise build on the due cycle, even if the clock is already
    // past it.
    addTimedEvent(event.dueCycle + eeClock::vblankLengthCycles,
                  effective + runAheadNs_ + eeClock::vblankLengthNs, eeTimedEventKind::vblankEnd, 0,
                  vblankCount() + 1);
    addTimedEvent(event.dueCycle + eeClock::vblankPeriodCycles,
                  effective + runAheadNs_ + eeClock::vblankPeriodNs, eeTimedEventKind::vblankStart,
                  0, 0);
}

void EeScheduler::dispatchTimedEvent(const EeTimedEvent& event) {
    switch (event.kind) {
    case eeTimedEventKind::vblankStart:
        deliverVblankStart();
        break;
    case eeTimedEventKind::vblankEnd:
        raiseInterrupt(eeInterruptList::intc, eeIntcCause::vblankEnd);
        break;
    case eeTimedEventKind::alarm: {
        const auto it = alarms_.find(static_cast<int32_t>(event.value));
        // The alarm may have been cancelled after its event was taken off the list; then there is
        // nothing to run.
        if (it == alarms_.end())
            break;
        // Copied out because the erase destroys the entry. An alarm fires once, and a handler that
        // wants another has to set it again.
        const EeAlarm alarm = it->second;
        alarms_.erase(it);
        GuestInvocation invocation;
        invocation.kind = eeInvocationKind::alarm;
        R5900Context& ctx = invocation.context;
        ctx.pc = alarm.handler;
        setLow64(ctx, PS2_A0, static_cast<uint32_t>(alarm.id));
        setLow64(ctx, PS2_A1, alarm.ticks);
        setLow64(ctx, PS2_A2, alarm.argument);
        setLow64(ctx, PS2_GP, alarm.gp);
        queueInvocation(std::move(invocation));
        break;
    }
    default:
        break;
    }
}

void EeScheduler::deliverVblankStart() {
    // Before the count moves: a picture taken for the new count holds all
    // the frame's work.
    host_.beforeVblankStart();
    const uint64_t count = vblankCount_.load(std::memory_order_relaxed) + 1;
    // Stored before the field, the guest words and the callbacks are updated, so what runs from
    // here on finds the new count.
    vblankCount_.store(count, std::memory_order_release);
    host_.setGsField((count & 1) != 0);

    if (vsyncFlagAddress_ != 0)
        writeGuestWord(vsyncFlagAddress_, 1);
    if (vsyncCounterAddress_ != 0)
        writeGuestDword(vsyncCounterAddress_, count);
    // The addresses serve a single vblank. The guest has to register them again through
    // setVsyncFlagAddresses for the next one.
    vsyncFlagAddress_ = 0;
    vsyncCounterAddress_ = 0;

    host_.onVsync(count);
    wakeVblankWaiters(count);

    // The callback is optional: handler 0, or an address the host has no function for, is passed
    // over, and the vblank interrupt is still raised.
    if (vsyncHandler_ != 0 && host_.hasFunction(vsyncHandler_)) {
        GuestInvocation invocation;
        invocation.kind = eeInvocationKind::vsyncCallback;
        R5900Context& ctx = invocation.context;
        ctx.pc = vsyncHandler_;
        setLow64(ctx, PS2_A0, 2);
        setLow64(ctx, PS2_A1, 0);
        setLow64(ctx, PS2_GP, vsyncGp_);
        queueInvocation(std::move(invocation));
    }
    raiseInterrupt(eeInterruptList::intc, eeIntcCause::vblankStart);
}

// ---- Idle wait -------------------------------------------------------------

void EeScheduler::idleWait() {
    // The timers must have received all counted cycles before they are asked how far off their
    // next event is.
    settleCycles();
    std::unique_lock<std::mutex> lock(eventLock_);
    if (stopRequested())
        return;
    const uint64_t timerCycles = host_.cyclesToNextTimerEvent();
    // The largest uint64 value means that no timer will fire. If no event waits either, only a
    // stop request can end the idle wait.
    const bool timerArmed = timerCycles != std::numeric_limits<uint64_t>::max();
    if (timedEvents_.empty() && !timerArmed) {
        waitForStopLocked(lock);
        return;
    }
    int64_t target = std::numeric_limits<int64_t>::max();
    uint64_t dueCycle = 0;
    const EeTimedEvent* first = nullptr;
    for (const EeTimedEvent& event : timedEvents_) {
        if (first == nullptr || event.dueCycle < first->dueCycle ||
            (event.dueCycle == first->dueCycle && event.sequence < first->sequence))
            first = &event;
    }
    if (first != nullptr) {
        target = effectiveTime(*first);
        dueCycle = first->dueCycle;
    }
    if (timerArmed) {
        // Rounded up, so the sleep does not end before the timer's cycle. The product needs 128
        // bits: 20,000,000,000 cycles times 1,000,000,000 is 2e19, beyond the 64-bit limit of
        // about 1.8e19.
        const unsigned __int128 ns =
            (static_cast<unsigned __int128>(timerCycles) * 1000000000u + eeClock::hz - 1) /
            eeClock::hz;
        const int64_t now = eeHostNowNs();
        // A time that would not fit becomes the maximum. Comparing with the room left above now
        // keeps the test itself from overflowing.
        const int64_t timerTime =
            ns > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max() - now)
                ? std::numeric_limits<int64_t>::max()
                : now + static_cast<int64_t>(ns);
        // Target and cycle belong together: whichever of event and timer comes first sets how long
        // to sleep and how far the clock then has to go.
        if (timerTime < target) {
            target = timerTime;
            dueCycle = loopClock_.cycle + timerCycles;
        }
    }
    if (pacing_)
        waitForTimeLocked(lock, target);
    if (stopRequested())
        return;
    // Must be released first: advanceCycles can reach the catch-up check, which tries this same
    // mutex, and a thread may not try to lock a std::mutex it already holds.
    lock.unlock();
    // advanceCycles takes 32 bits, so a long gap is crossed in pieces: 5,000,000,000 cycles need
    // one step of 4,294,967,295 and one of 705,032,705.
    while (loopClock_.cycle < dueCycle) {
        const uint64_t gap = dueCycle - loopClock_.cycle;
        advanceCycles(static_cast<uint32_t>(std::min<uint64_t>(gap, 0xFFFFFFFFu)));
        if (unsyncedCycles_ != 0)
            deliverIopCycles();
    }
    requestService();
}

// ---- Interrupt handlers ----------------------------------------------------

int32_t EeScheduler::addInterruptHandler(int list, int32_t cause, uint32_t handler, bool next,
                                         uint32_t argument, uint32_t gp, uint32_t sp) {
    // The dmac list has index 1; any other list value means index 0.
    InterruptList& target = interrupts_[list == eeInterruptList::dmac ? 1 : 0];
    const int32_t id = takeObjectId(target.nextId, target.handlers);
    if (id < 0)
        return eeError::failure;
    // raiseInterrupt sorts by this number. Front entries count down and back entries count up, so
    // from counters at 0, two back entries and one front entry get 1, 2 and -1, and the front one
    // goes first.
    const int32_t order = next ? ++target.backOrder : --target.frontOrder;
    target.handlers[id] = EeInterruptHandler{id, cause, handler, argument, gp, sp, true, order};
    return id;
}

int32_t EeScheduler::removeInterruptHandler(int list, int32_t cause, int32_t id) {
    InterruptList& target = interrupts_[list == eeInterruptList::dmac ? 1 : 0];
    const auto it = target.handlers.find(id);
    // An id registered for another cause is left alone. The call returns 0 whether or not
    // something was removed.
    if (it != target.handlers.end() && it->second.cause == cause)
        target.handlers.erase(it);
    return 0;
}

int32_t EeScheduler::setHandlerEnabled(int list, int32_t id, bool enabled) {
    InterruptList& target = interrupts_[list == eeInterruptList::dmac ? 1 : 0];
    const auto it = target.handlers.find(id);
    if (it != target.handlers.end())
        it->second.enabled = enabled;
    return 0;
}

namespace {
bool isTimerCause(int list, int32_t cause) {
    return list == eeInterruptList::intc && cause >= eeIntcCause::timer0 &&
           cause <= eeIntcCause::timer0 + 3;
}
} // namespace

int32_t EeScheduler::setInterruptEnabled(int list, int32_t cause, bool enabled) {
    if (timerLog_ && isTimerCause(list, cause))
        log::print(log::blocks::eeTimer, "%s cause=%u ee_cycle=%llu\n",
                   enabled ? "EnableIntc" : "DisableIntc", static_cast<unsigned>(cause),
                   static_cast<unsigned long long>(loopClock_.cycle));
    InterruptList& target = interrupts_[list == eeInterruptList::dmac ? 1 : 0];
    // Causes outside 0 to 31 have no mask bit, and shifting by them would be undefined, so they
    // change nothing.
    if (cause >= 0 && cause < 32) {
        if (enabled)
            target.mask |= 1u << cause;
        else
            target.mask &= ~(1u << cause);
    }
    return 0;
}

void EeScheduler::raiseInterrupt(int list, int32_t cause) {
    InterruptList& target = interrupts_[list == eeInterruptList::dmac ? 1 : 0];
    // A masked interrupt is dropped, not kept: enabling the cause later does not bring it back. A
    // cause outside 0 to 31 has no mask bit and passes.
    if (cause >= 0 && cause < 32 && (target.mask & (1u << cause)) == 0) {
        if (timerLog_ && isTimerCause(list, cause))
            log::print(log::blocks::eeTimer, "DROPPED cause=%u (masked) ee_cycle=%llu\n",
                       static_cast<unsigned>(cause),
                       static_cast<unsigned long long>(loopClock_.cycle));
        return;
    }
    // These pointers lead into the handler map and hold only while their entries exist, so they
    // must not outlive this call.
    std::vector<const EeInterruptHandler*> handlers;
    for (const auto& [id, handler] : target.handlers) {
        if (handler.enabled && handler.cause == cause && handler.handler != 0 &&
            host_.hasFunction(handler.handler))
            handlers.push_back(&handler);
    }
    std::sort(handlers.begin(), handlers.end(),
              [](const EeInterruptHandler* a, const EeInterruptHandler* b) {
                  return a->order < b->order;
              });
    if (timerLog_ && isTimerCause(list, cause))
        log::print(log::blocks::eeTimer, "dispatch cause=%u handlers=%zu ee_cycle=%llu\n",
                   static_cast<unsigned>(cause), handlers.size(),
                   static_cast<unsigned long long>(loopClock_.cycle));
    for (const EeInterruptHandler* handler : handlers) {
        GuestInvocation invocation;
        invocation.kind = eeInvocationKind::interrupt;
        R5900Context& ctx = invocation.context;
        ctx.pc = handler->handler;
        setLow64(ctx, PS2_A0, static_cast<uint32_t>(cause));
        setLow64(ctx, PS2_A1, handler->argument);
        setLow64(ctx, PS2_GP, handler->gp);
        queueInvocation(std::move(invocation));
    }
}

// ---- Vblank waits and vsync settings ---------------------------------------

void EeScheduler::waitVblankThen(uint64_t target, int32_t result, EeContinuation continuation) {
    blockOnWait(
        EeWait{EeWaitKind::Vblank, EeVblankWaitKey{target, result}, std::move(continuation)});
}

void EeScheduler::wakeVblankWaiters(uint64_t count) {
    std::vector<int32_t> ids;
    for (const auto& [id, thread] : threads_) {
        if (!thread.isWaiting() || thread.waitKind != EeWaitKind::Vblank)
            continue;
        const auto* wait = std::get_if<EeVblankWaitKey>(&thread.waitKey);
        if (wait != nullptr && wait->target < count)
            ids.push_back(id);
    }
    if (ids.empty())
        return;
    // Threads are woken only after the walk over the map has ended, and in order of id, so the
    // map's own order has no influence.
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids) {
        EeThread& thread = *findThread(id);
        const int32_t stored = std::get<EeVblankWaitKey>(thread.waitKey).result;
        // Without a stored result the thread gets the parity of the count before this vblank:
        // count 7 gives 0, count 8 gives 1.
        wakeThread(thread, stored >= 0 ? stored : static_cast<int32_t>((count - 1) & 1), false);
    }
    publishStatus();
}

uint32_t EeScheduler::setVsyncCallback(uint32_t handler, uint32_t gp) {
    const uint32_t previous = vsyncHandler_;
    vsyncHandler_ = handler;
    vsyncGp_ = gp;
    return previous;
}

void EeScheduler::setVsyncFlagAddresses(uint32_t flagAddress, uint32_t counterAddress) {
    vsyncFlagAddress_ = flagAddress;
    vsyncCounterAddress_ = counterAddress;
    // Both words start at 0, so the guest can see the next vblank write 1 and the count. Address 0
    // means that the word is not wanted.
    if (flagAddress != 0)
        writeGuestWord(flagAddress, 0);
    if (counterAddress != 0)
        writeGuestDword(counterAddress, 0);
}

// ---- Alarms ----------------------------------------------------------------

int32_t EeScheduler::setAlarm(uint32_t ticks, uint32_t handler, uint32_t argument, uint32_t gp,
                              uint32_t sp) {
    if (handler == 0 || !host_.hasFunction(handler))
        return eeError::failure;
    const int32_t id = takeObjectId(nextAlarmId_, alarms_);
    if (id < 0)
        return eeError::failure;
    // Only the low 16 bits count: 0x10005 becomes 5. A value of 0 is scheduled as one tick, though
    // the handler still receives 0.
    const uint16_t low = static_cast<uint16_t>(ticks);
    alarms_[id] = EeAlarm{id, low, handler, argument, gp, sp};
    const uint64_t n = low == 0 ? 1 : low;
    // The alarm is entered in alarms_ before its event is added, since dispatch looks it up by
    // this id.
    addTimedEvent(loopClock_.cycle + n * eeClock::alarmTickCycles,
                  eeHostNowNs() + static_cast<int64_t>(n) * eeClock::alarmTickNs,
                  eeTimedEventKind::alarm, static_cast<uint32_t>(id), 0);
    return id;
}

int32_t EeScheduler::cancelAlarm(int32_t id) {
    const auto it = alarms_.find(id);
    if (it == alarms_.end())
        return eeError::failure;
    alarms_.erase(it);
    // The event has to go along with the entry. Left behind, it could set off a later alarm that
    // was given the same id.
    std::lock_guard<std::mutex> lock(eventLock_);
    timedEvents_.erase(std::remove_if(timedEvents_.begin(), timedEvents_.end(),
                                      [id](const EeTimedEvent& event) {
                                          return event.kind == eeTimedEventKind::alarm &&
                                                 event.value == static_cast<uint32_t>(id);
                                      }),
                       timedEvents_.end());
    // The cancelled alarm may have been the next event, so the stored cycle and time have to be
    // worked out again.
    updateNextEventLocked();
    return 0;
}

} // namespace veskar2
