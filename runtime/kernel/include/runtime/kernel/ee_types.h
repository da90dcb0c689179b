#pragma once

// The records of the EE kernel: guest threads, guest invocations, waits,
// semaphores, event flags, timed events, interrupt handlers and alarms, and
// the status snapshot other threads read.

#include "ps2_guest_context.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <variant>
#include <vector>

namespace veskar2 {

// Thrown by a host handler that has changed the scheduler's state (blocked,
// yielded, ended the thread, pushed a guest call); only the dispatch loop
// catches it.
struct EeDispatcherTransfer {};

// The console kernel's error codes.
namespace eeError {
inline constexpr int32_t failure = -1;
inline constexpr int32_t illegalPriority = -403;
inline constexpr int32_t illegalWaitMode = -405;
inline constexpr int32_t illegalThreadId = -406;
inline constexpr int32_t unknownThreadId = -407;
inline constexpr int32_t unknownSemaphoreId = -408;
inline constexpr int32_t unknownEventFlagId = -409;
inline constexpr int32_t dormant = -413;
inline constexpr int32_t notDormant = -414;
inline constexpr int32_t notSuspended = -415;
inline constexpr int32_t notWaiting = -416;
inline constexpr int32_t waitReleased = -418;
inline constexpr int32_t semaphoreZero = -419;
inline constexpr int32_t semaphoreOverflow = -420;
inline constexpr int32_t eventFlagCondition = -421;
inline constexpr int32_t eventFlagSecondWaiter = -422;
inline constexpr int32_t eventFlagEmptyPattern = -423;
inline constexpr int32_t deletedWhileWaiting = -425;
} // namespace eeError

enum class EeThreadState : uint8_t {
    Running = 0,
    Ready = 1,
    Waiting = 2,
    WaitingSuspended = 3,
    Suspended = 4,
    Dormant = 5,
};

enum class EeWaitKind : uint8_t {
    None = 0,
    Sleep = 1,
    Semaphore = 2,
    EventFlag = 3,
    Vblank = 4,
    HostKey = 5,
    HostKeyOther = 6,
};

struct EeSemaphoreWaitKey {
    int32_t semaphoreId;
};
struct EeEventFlagWaitKey {
    int32_t eventFlagId;
    uint32_t bits;
    uint32_t mode;
    uint32_t resultAddress; // 0 = none
};
struct EeVblankWaitKey {
    uint64_t target;
    int32_t result;
};
struct EeHostWaitKey {
    int32_t key;
    uint64_t secondKey;
};
using EeWaitKey = std::variant<std::monostate, EeSemaphoreWaitKey, EeEventFlagWaitKey,
                               EeVblankWaitKey, EeHostWaitKey>;

// Runs on a thread's context when its wait has ended (the runtime's
// GuestContinuation).
using EeContinuation = std::function<void(R5900Context&)>;
// (finished invocation's context, context that continues)
using EeInvocationContinuation = std::function<void(const R5900Context&, R5900Context&)>;

// What a blocking operation hands to EeScheduler::blockOnWait.
struct EeWait {
    EeWaitKind kind = EeWaitKind::None;
    EeWaitKey key;
    EeContinuation continuation;
};

// Who made a guest invocation. Only kind 0 means something to the
// scheduler: its guest code runs in interrupt context.
namespace eeInvocationKind {
inline constexpr uint8_t interrupt = 0;
inline constexpr uint8_t alarm = 1;
inline constexpr uint8_t vsyncCallback = 2;
inline constexpr uint8_t rpcCallback = 3;
inline constexpr uint8_t syscallOverride = 4;
inline constexpr uint8_t exitHandler = 5;
inline constexpr uint8_t movieCallback = 6;
inline constexpr uint8_t sifCommand = 7;
} // namespace eeInvocationKind

// A queued or nested call into guest code. The context starts at the guest
// function with ra = 0, so the function's return (pc 0) ends the invocation.
struct GuestInvocation {
    uint8_t kind = 0;
    uint64_t id = 0;
    uint64_t key = 0;
    R5900Context context;
    EeInvocationContinuation continuation;

    GuestInvocation() = default;
    GuestInvocation(GuestInvocation&&) = default;
    GuestInvocation& operator=(GuestInvocation&&) = default;
    GuestInvocation(const GuestInvocation&) = delete;
    GuestInvocation& operator=(const GuestInvocation&) = delete;
};

struct alignas(16) EeThread {
    int32_t id = 0;
    R5900Context context;
    uint32_t entry = 0;
    uint32_t stack = 0;
    uint32_t stackSize = 0;
    uint32_t gp = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t startArgument = 0;
    int32_t initialPriority = 0;
    int32_t priority = 0;
    EeThreadState state = EeThreadState::Dormant;
    int32_t suspendCount = 0;
    int32_t wakeupCount = 0;
    bool runtimeOwnedStack = false;
    uint32_t tlsBlock = 0;
    EeWaitKind waitKind = EeWaitKind::None;
    EeWaitKey waitKey;
    EeContinuation waitContinuation;
    EeContinuation resumeContinuation;
    // Nested guest calls; the back is the active one. A deque, so that the
    // context guest code runs on stays put while a handler pushes a call.
    std::deque<GuestInvocation> invocations;

    // The context guest code of this thread runs on.
    R5900Context& activeContext() {
        return invocations.empty() ? context : invocations.back().context;
    }
    const R5900Context& activeContext() const {
        return invocations.empty() ? context : invocations.back().context;
    }
    bool isWaiting() const {
        return state == EeThreadState::Waiting || state == EeThreadState::WaitingSuspended;
    }
    // Guest code of this thread runs inside an interrupt handler: a kind-0
    // invocation is on its stack (calls the handler makes run above it).
    bool inInterruptHandler() const {
        for (const GuestInvocation& invocation : invocations) {
            if (invocation.kind == eeInvocationKind::interrupt)
                return true;
        }
        return false;
    }
};

struct EeSemaphore {
    int32_t id = 0;
    int32_t count = 0;
    int32_t maxCount = 0;
    int32_t initialCount = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    std::deque<int32_t> waiters;
};

// Event-flag wait modes.
namespace eeEventFlagMode {
inline constexpr uint32_t orMode = 0x01;
inline constexpr uint32_t clearWanted = 0x10;
inline constexpr uint32_t clearAll = 0x20;
} // namespace eeEventFlagMode

struct EeEventFlag {
    int32_t id = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t initialBits = 0;
    uint32_t bits = 0;
    std::deque<int32_t> waiters;
};

// The creation record the CreateThread handler builds from the guest's
// ThreadParam.
struct ThreadCreateRecord {
    uint32_t attr = 0;
    uint32_t entry = 0;
    uint32_t stack = 0;
    uint32_t stackSize = 0;
    uint32_t gp = 0;
    int32_t initialPriority = 0;
    uint32_t option = 0;
};

namespace eeTimedEventKind {
inline constexpr uint8_t vblankStart = 1;
inline constexpr uint8_t vblankEnd = 2;
inline constexpr uint8_t alarm = 5;
} // namespace eeTimedEventKind

struct EeTimedEvent {
    uint64_t dueCycle = 0;
    int64_t dueTime = 0; // host ns
    uint8_t kind = 0;
    uint32_t value = 0;
    uint64_t secondValue = 0;
    uint64_t sequence = 0;
};

// Interrupt handler lists.
namespace eeInterruptList {
inline constexpr int intc = 0;
inline constexpr int dmac = 1;
} // namespace eeInterruptList

// INTC causes the kernel raises itself.
namespace eeIntcCause {
inline constexpr int32_t vblankStart = 2;
inline constexpr int32_t vblankEnd = 3;
inline constexpr int32_t timer0 = 9;
} // namespace eeIntcCause

struct EeInterruptHandler {
    int32_t id = 0;
    int32_t cause = 0;
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
    uint32_t sp = 0;
    bool enabled = true;
    int32_t order = 0;
};

struct EeAlarm {
    int32_t id = 0;
    uint16_t ticks = 0;
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
    uint32_t sp = 0;
};

struct EeThreadStatus {
    int32_t id;
    uint32_t pc, ra, sp, gp; // of the active context
    uint32_t entry, stack, stackSize, threadGp;
    int32_t initialPriority, priority;
    EeThreadState state;
    EeWaitKind waitKind;
    int32_t waitId;
    int32_t suspendCount, wakeupCount;
    uint32_t invocationDepth;
};
struct EeSemaphoreStatus {
    int32_t id, count, maxCount;
    uint32_t waiterCount;
};
struct EeEventFlagStatus {
    int32_t id;
    uint32_t bits, initialBits, attr;
    uint32_t waiterCount;
};

// What other threads may read of the kernel; lists ascending by id, carrier
// threads left out.
struct EeStatusSnapshot {
    uint64_t version = 0;
    uint64_t eeCycle = 0;
    uint64_t sliceDeadline = 0;
    uint64_t nextEventCycle = 0;
    int32_t currentThreadId = 0;
    std::vector<EeThreadStatus> threads;
    std::vector<EeSemaphoreStatus> semaphores;
    std::vector<EeEventFlagStatus> eventFlags;
};

} // namespace veskar2
