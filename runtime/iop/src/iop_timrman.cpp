/*
 * Keeps six emulated timers as plain state stamped with a base cycle, so nothing has to tick.
 * Guest calls enter through dispatchImport, which allocates, sets up, starts and stops timers and
 * leaves a result or a negative code in v0. Each change to a running timer goes through
 * reschedule, which turns compare and overflow values into due cycles. The emulator asks nextEvent
 * how far it may run and then calls service, which runs the guest handlers that have come due. A
 * handler's return value decides whether its timer restarts from zero or stops.
 */
#include "iop_timrman.h"
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>

namespace plexo::iop::detail {

namespace log = veskar2::log;

namespace {

// One row per timer, and the row number is the timer's index everywhere else, ids included. The
// sources field is a bit mask tested against the source a guest asks for: 0x0B accepts 1, 2 and 8.
struct Fixed {
    uint32_t address;
    uint8_t sources;
    uint8_t bits;
    uint16_t maxPrescale;
    uint8_t interrupt;
};
constexpr Fixed fixedTimers[6] = {
    {0xBF801100, 0x0B, 16, 1, 4},  {0xBF801110, 0x0D, 16, 1, 5},    {0xBF801120, 0x01, 16, 8, 6},
    {0xBF801480, 0x05, 32, 1, 14}, {0xBF801490, 0x01, 32, 256, 15}, {0xBF8014A0, 0x01, 32, 256, 16},
};
// Timers that accept only source 1 are tried first, which leaves those with more sources free for
// requests that need them.
constexpr int allocationOrder[6] = {2, 5, 4, 3, 0, 1};
constexpr uint64_t iopClock = 36864000;
// Marks an event that is not due. As the largest 64-bit value it can't win the minimum in
// nextEvent, and it must match the defaults in IopHardTimer.
constexpr uint64_t none = ~0ull;
constexpr uint32_t handlerBudget = 100000;

// Ticks per second before prescaling. Any source other than 2 or 4 counts at the IOP clock.
uint64_t rateOf(uint32_t source) {
    return source == 2 ? 13500000 : source == 4 ? 15734 : iopClock;
}
uint64_t spanOf(const IopHardTimer& t) {
    return t.bits == 16 ? 0x10000ull : 0x100000000ull;
}
uint32_t masked(const IopHardTimer& t, uint64_t value) {
    return t.bits == 16 ? static_cast<uint32_t>(value & 0xFFFF) : static_cast<uint32_t>(value);
}

// One count for the whole process: it is shared by all instances, and reset() does not clear it.
std::atomic<uint32_t>& stoppedMessages() {
    static std::atomic<uint32_t> count{0};
    return count;
}

} // namespace

IopTimrman::IopTimrman() {
    reset();
}

// Wipes the timer, then puts back its fixed properties. The reference count drops to 0, so fromId
// rejects ids handed out earlier until the timer is allocated again.
void IopTimrman::resetTimer(int index) {
    IopHardTimer& t = timers_[index];
    t = IopHardTimer{};
    t.address = fixedTimers[index].address;
    t.sources = fixedTimers[index].sources;
    t.bits = fixedTimers[index].bits;
    t.maxPrescale = fixedTimers[index].maxPrescale;
    t.interrupt = fixedTimers[index].interrupt;
}

void IopTimrman::reset() {
    for (int i = 0; i < 6; ++i)
        resetTimer(i);
    holdMode_ = 0;
    servicing_ = false;
}

// The top four bits hold index + 1 and the rest the address shifted right by 4: index 2 at
// 0xBF801120 gives 0x3BF80112.
uint32_t IopTimrman::idOf(int index, const IopHardTimer& t) {
    return (t.address >> 4) | static_cast<uint32_t>(index + 1) << 28;
}

// The range check must come first, because it limits the top digit to 1 through 6 and so keeps the
// index inside timers_. A free timer has no valid id.
IopHardTimer* IopTimrman::fromId(uint32_t id) {
    if (id <= 0x0FFFFFFF || id >= 0x70000000)
        return nullptr;
    IopHardTimer& t = timers_[(id >> 28) - 1];
    if (t.refCount == 0 || (id & 0x0FFFFFFF) != t.address >> 4)
        return nullptr;
    return &t;
}

// Adds the ticks elapsed since baseCycle and wraps at the timer's width. With source 2 and
// prescale 1, 36864 cycles give 13500 ticks. A stopped timer returns its stored count.
uint32_t IopTimrman::countAt(const IopHardTimer& t, uint64_t now) {
    if (!t.running || now <= t.baseCycle)
        return masked(t, t.counter);
    // A 128-bit product: hours of IOP time on the system clock overflow 64 bits.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(now - t.baseCycle) * rateOf(t.source);
    const unsigned __int128 ticks =
        product / (static_cast<unsigned __int128>(std::max<uint32_t>(t.prescale, 1)) * iopClock);
    return masked(t, t.counter + static_cast<uint64_t>(ticks));
}

uint64_t IopTimrman::cyclesFor(const IopHardTimer& t, uint64_t ticks) {
    if (ticks == 0)
        ticks = spanOf(t);
    const uint64_t sourceTicks = ticks * std::max<uint32_t>(t.prescale, 1);
    const uint64_t rate = rateOf(t.source);
    if (rate == iopClock)
        return std::max<uint64_t>(sourceTicks, 1);
    // Whole seconds and the remainder are converted apart, since multiplying all the source ticks
    // by the clock first could overflow 64 bits.
    const uint64_t cycles =
        sourceTicks / rate * iopClock + ((sourceTicks % rate) * iopClock + rate - 1) / rate;
    return std::max<uint64_t>(cycles, 1);
}

// Moves the base to now and works out both due cycles afresh. An event without a handler gets no
// due cycle, so it can't shorten the emulator's slice.
void IopTimrman::reschedule(IopHardTimer& t, uint64_t now) {
    t.compareCycle = t.overflowCycle = none;
    if (!t.running)
        return;
    t.counter = countAt(t, now);
    t.baseCycle = now;
    const uint64_t span = spanOf(t);
    // Distance to the compare value across a wrap: on a 16-bit timer at 0xFFF0 with compare 0x10
    // it is 0x20 ticks. If both are equal the distance is 0, which cyclesFor takes as a full turn.
    if (t.compareHandler)
        t.compareCycle = now + cyclesFor(t, (span + t.compare - t.counter) % span);
    if (t.overflowHandler)
        t.overflowCycle = now + cyclesFor(t, span - t.counter);
}

void IopTimrman::stop(IopHardTimer& t, uint64_t now) {
    // The count has to be taken while running is still true, because afterwards countAt would
    // return the old stored value.
    t.counter = countAt(t, now);
    t.baseCycle = now;
    t.running = false;
    t.mode = 0;
    t.compareCycle = t.overflowCycle = none;
}

bool IopTimrman::dispatchImport(uint32_t index, IopCpuState& cpu, uint64_t now) {
    // The arguments are copied out before any result is written to the register file.
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    uint32_t& v0 = cpu.gpr[iopRegV0];
    if (index == 19 || index > 24)
        return false;
    switch (index) {
    case 3:
    case 15:
    case 18:
        v0 = 0;
        return true;
    case 4:
        for (int i : allocationOrder) {
            IopHardTimer& t = timers_[i];
            if (t.refCount == 0 && (t.sources & (a0 & 0xFF)) && t.bits == a1 &&
                t.maxPrescale >= a2) {
                t.refCount = 1;
                t.source = a0;
                t.baseCycle = now;
                t.prescale = std::max<uint32_t>(a2, 1);
                v0 = idOf(i, t);
                return true;
            }
        }
        v0 = static_cast<uint32_t>(-150);
        return true;
    case 5:
        for (int i = 0; i < 6; ++i) {
            IopHardTimer& t = timers_[i];
            // Only a started timer can be found here, since mode is 0 until then. The caller
            // shares the timer and gets the same id as its first holder.
            if (t.refCount != 0 && t.mode != 0 && (t.sources & (a0 & 0xFF)) && t.bits == a1 &&
                (t.mode & a3) == a2) {
                ++t.refCount;
                v0 = idOf(i, t);
                return true;
            }
        }
        v0 = static_cast<uint32_t>(-150);
        return true;
    case 13:
        // Eight 4-bit fields share one word: a0 = 2 and a1 = 5 replace bits 8 to 11 with 5.
        holdMode_ = (holdMode_ & ~(0xFu << ((a0 & 7) * 4))) | (a1 & 0xF) << ((a0 & 7) * 4);
        v0 = 0;
        return true;
    case 14:
        v0 = (holdMode_ >> ((a0 & 7) * 4)) & 0xF;
        return true;
    default:
        break;
    }
    IopHardTimer* t = fromId(a0);
    if (!t) {
        v0 = static_cast<uint32_t>(-151);
        return true;
    }
    switch (index) {
    case 6:
        // Dropping the last reference also ends a running timer and forgets its handlers.
        if (--t->refCount == 0)
            resetTimer(static_cast<int>(t - timers_));
        v0 = 0;
        return true;
    case 7:
        if (a1 == 0) {
            stop(*t, now);
        } else {
            t->mode = a1;
            t->counter = masked(*t, t->counter);
            // The base moves to now before running is set, or the time spent stopped would be
            // counted as ticks.
            t->baseCycle = now;
            t->running = true;
            reschedule(*t, now);
        }
        v0 = 0;
        return true;
    case 8:
    case 17:
        v0 = t->mode;
        return true;
    case 9:
        t->counter = masked(*t, a1);
        // With the base at now, reschedule sees no elapsed time and keeps the count just written.
        t->baseCycle = now;
        reschedule(*t, now);
        v0 = 0;
        return true;
    case 10:
        v0 = countAt(*t, now);
        return true;
    case 11:
        t->compare = masked(*t, a1);
        reschedule(*t, now);
        v0 = 0;
        return true;
    case 12:
        v0 = t->compare;
        return true;
    case 16:
        v0 = t->interrupt;
        return true;
    case 20:
        if (t->running) {
            v0 = static_cast<uint32_t>(-156);
            return true;
        }
        t->compare = masked(*t, a1);
        t->compareHandler = a2;
        t->compareArg = a3;
        // The caller's gp is kept with the handler and handed to the executor when the event
        // fires.
        t->compareGp = cpu.gpr[iopRegGp];
        v0 = 0;
        return true;
    case 21:
        if (t->running) {
            v0 = static_cast<uint32_t>(-156);
            return true;
        }
        t->overflowHandler = a1;
        t->overflowArg = a2;
        t->overflowGp = cpu.gpr[iopRegGp];
        v0 = 0;
        return true;
    case 22:
        if (t->running)
            v0 = static_cast<uint32_t>(-154);
        else if (a2 != 0 && a2 != 1 && a2 != 3 && a2 != 5 && a2 != 7)
            v0 = static_cast<uint32_t>(-405);
        else if (!(t->sources & (a1 & 0xFF)))
            v0 = static_cast<uint32_t>(-152);
        else if (a3 == 0 || a3 > t->maxPrescale)
            v0 = static_cast<uint32_t>(-153);
        else {
            t->source = a1;
            t->setupMode = a2;
            t->prescale = a3;
            t->setupDone = true;
            v0 = 0;
        }
        return true;
    case 23:
        if (t->running)
            v0 = static_cast<uint32_t>(-154);
        else if (!t->setupDone)
            v0 = static_cast<uint32_t>(-155);
        else {
            t->counter = 0;
            t->baseCycle = now;
            // The top bit keeps mode nonzero even when setupMode is 0, so the lookup by mode above
            // can find the timer.
            t->mode = t->setupMode | 0x80000000u;
            t->running = true;
            reschedule(*t, now);
            v0 = 0;
        }
        return true;
    case 24:
        if (!t->running) {
            v0 = static_cast<uint32_t>(-156);
            return true;
        }
        // The setup and handlers survive a stop, so the timer can be started again without
        // repeating them.
        stop(*t, now);
        v0 = 0;
        return true;
    default:
        return false;
    }
}

// Fires at most one handler per timer and pass, with compare taking precedence when both events
// are due.
void IopTimrman::service(uint64_t now, IopGuestExecutor& executor) {
    if (servicing_)
        return;
    // Clears the flag on every way out, exceptions included. While it is set, a nested call to
    // service returns at once.
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{servicing_};
    servicing_ = true;
    for (IopHardTimer& t : timers_) {
        if (!t.running)
            continue;
        bool compareFired;
        if (t.compareCycle <= now)
            compareFired = true;
        else if (t.overflowCycle <= now)
            compareFired = false;
        else
            continue;
        t.compareCycle = t.overflowCycle = none;
        const uint32_t handler = compareFired ? t.compareHandler : t.overflowHandler;
        int32_t result = 0;
        if (handler != 0)
            result = executor.callWithBudget(handler, compareFired ? t.compareArg : t.overflowArg,
                                             0, 0, 0, compareFired ? t.compareGp : t.overflowGp,
                                             handlerBudget);
        // The handler may itself have stopped or freed the timer, and then its result must not
        // start it again.
        if (!t.running)
            continue;
        // A nonzero result restarts the count at 0. After a compare event it is also the new
        // compare value: 1000 means the next one comes 1000 ticks from now.
        if (result != 0) {
            const uint64_t span = spanOf(t);
            if (compareFired)
                t.compare = masked(t, static_cast<uint32_t>(result));
            t.counter = 0;
            t.baseCycle = now;
            if (t.compareHandler)
                t.compareCycle = now + cyclesFor(t, t.compare % span);
            if (t.overflowHandler)
                t.overflowCycle = now + cyclesFor(t, span);
        } else {
            if (stoppedMessages().fetch_add(1) < 16)
                log::print(log::blocks::iopTimer,
                           "handler 0x%x returned 0 at cycle %llu: timer 0x%x "
                           "stopped\n",
                           handler, static_cast<unsigned long long>(now), t.address);
            stop(t, now);
        }
    }
}

uint64_t IopTimrman::nextEvent(uint64_t limit) const {
    uint64_t next = limit;
    for (const IopHardTimer& t : timers_)
        next = std::min({next, t.compareCycle, t.overflowCycle});
    return next;
}

// Lists timers that are allocated or running, with -1 for an event that is not due.
std::string IopTimrman::describe(uint64_t now) const {
    std::ostringstream out;
    out << "now=" << now << " servicing=" << (servicing_ ? 1 : 0);
    for (const IopHardTimer& t : timers_) {
        if (t.refCount == 0 && !t.running)
            continue;
        out << " | timer 0x" << std::hex << t.address << std::dec
            << " running=" << (t.running ? 1 : 0) << " compare=0x" << std::hex << t.compare
            << " handler=0x" << t.compareHandler << std::dec << " compareCycle="
            << (t.compareCycle == none ? -1.0 : static_cast<double>(t.compareCycle))
            << " overflowCycle="
            << (t.overflowCycle == none ? -1.0 : static_cast<double>(t.overflowCycle));
    }
    return out.str();
}

} // namespace plexo::iop::detail
