/*
 * Lets a scheduler, system call handlers and start-of-run resets be plugged into the runtime
 * through function pointers. Unset hooks stay null, which callers must test, and an unset factory
 * yields a StandInScheduler that only tracks a stop request. Install the factory before a
 * PS2Runtime is constructed, since its constructor calls makeScheduler.
 */
#include "runtime/core/kernel_seams.h"

#include "abi/host_services.h"
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace veskar2 {
namespace {

std::atomic<SchedulerFactory> schedulerFactory{nullptr};

// Read on every system call, so each hook is its own atomic word.
std::atomic<decltype(SyscallHooks::dispatchNumbered)> dispatchHook{nullptr};
std::atomic<decltype(SyscallHooks::reportUnknown)> unknownHook{nullptr};
std::atomic<decltype(SyscallHooks::raiseEeInterrupt)> interruptHook{nullptr};

} // namespace

void setSchedulerFactory(SchedulerFactory factory) {
    schedulerFactory.store(factory);
}

std::unique_ptr<EeSchedulerBase> makeScheduler(PS2Runtime& runtime) {
    if (const SchedulerFactory factory = schedulerFactory.load())
        return factory(runtime);
    static std::once_flag logged;
    std::call_once(logged, [] {
        log::print(log::blocks::runtime,
                   "EE scheduler not built yet: no time slices, no vblanks\n");
    });
    return std::make_unique<StandInScheduler>();
}

bool StandInScheduler::chargeCycles(uint32_t) {
    // No cycles are counted; the result only tells the caller whether a stop was requested.
    return stop_.load(std::memory_order_relaxed);
}

void StandInScheduler::requestStop() {
    stop_.store(true, std::memory_order_relaxed);
}

bool StandInScheduler::stopRequested() const {
    return stop_.load(std::memory_order_relaxed);
}

void StandInScheduler::waitVblankThen(uint64_t target, int32_t, GuestContinuation) {
    // Throws instead of returning, because eeWaitVSyncTicks treats a return from this call as a
    // logic error.
    throw NotBuiltYetError("EE scheduler: cannot wait for vblank " + std::to_string(target) +
                           " before the scheduler is built");
}

void setSyscallHooks(const SyscallHooks& hooks) {
    // These are three separate stores, so a reader on another thread may briefly see new and old
    // hooks together.
    dispatchHook.store(hooks.dispatchNumbered);
    unknownHook.store(hooks.reportUnknown);
    interruptHook.store(hooks.raiseEeInterrupt);
}

SyscallHooks syscallHooks() {
    SyscallHooks hooks;
    hooks.dispatchNumbered = dispatchHook.load(std::memory_order_acquire);
    hooks.reportUnknown = unknownHook.load(std::memory_order_acquire);
    hooks.raiseEeInterrupt = interruptHook.load(std::memory_order_acquire);
    return hooks;
}

namespace {

std::mutex runStartLock;
std::vector<RunStartReset>& runStartResets() {
    // A function-local static is built on first use, so static initialisers in other files can
    // register resets in whatever order they run.
    static std::vector<RunStartReset> resets;
    return resets;
}

} // namespace

void addRunStartReset(RunStartReset reset) {
    if (reset == nullptr)
        return;
    std::lock_guard<std::mutex> lock(runStartLock);
    auto& resets = runStartResets();
    // A function registered twice still runs once per start.
    if (std::find(resets.begin(), resets.end(), reset) == resets.end())
        resets.push_back(reset);
}

void runRunStartResets() {
    std::vector<RunStartReset> resets;
    {
        std::lock_guard<std::mutex> lock(runStartLock);
        // Working on a copy leaves the lock free while the resets run. A reset that calls
        // addRunStartReset would otherwise deadlock; what it adds first runs at the next start.
        resets = runStartResets();
    }
    for (RunStartReset reset : resets)
        reset();
}

} // namespace veskar2
