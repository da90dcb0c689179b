#pragma once

// What the runtime needs of the EE kernel, which is built on top of it: the
// scheduler's time-slice check, stop request and vblank clock, and the
// numbered system-call dispatch with its interrupt delivery. The kernel
// derives its EeScheduler from EeSchedulerBase and installs a factory and the
// dispatch hooks before the runtime is constructed; until then the runtime
// uses the stand-ins below, which log once and never pretend to have done the
// kernel's work.

#include "ps2_guest_abi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class PS2Runtime;

namespace veskar2 {

using GuestContinuation = std::function<void(R5900Context&)>;

class EeSchedulerBase {
public:
    virtual ~EeSchedulerBase() = default;

    // Charges guest cycles; true when the running guest code must return to
    // its dispatcher now. Called on every translated branch and loop edge.
    virtual bool chargeCycles(uint32_t cycles) = 0;
    // Stops the dispatch loop and wakes every wait. Any thread.
    virtual void requestStop() = 0;
    // Vertical blanks since attach. Any thread.
    virtual uint64_t vblankCount() const = 0;
    // Blocks the current guest thread until the vblank count exceeds target;
    // its v0 then is result and the continuation runs on its context. Never
    // returns (the kernel leaves through EeDispatcherTransfer).
    [[noreturn]] virtual void waitVblankThen(uint64_t target, int32_t result,
                                             GuestContinuation continuation) = 0;
    // The active context of the guest thread that runs now, or null when none
    // does (then the runtime's main context stands for it).
    virtual R5900Context* currentThreadContext() { return nullptr; }
    // The runtime is about to hand the IOP something from the EE (a call, a
    // write, a transfer): cycles the scheduler still holds back from a quiet
    // IOP reach it first, as they would have in batches of the usual size.
    virtual void beforeIopAccess() {}

    // The tick's fast path, inline for the branch and loop-tick services:
    // below the cached cycle at which anything can happen next (an event, the
    // slice's end, a timer interrupt, an IOP sync, a catch-up check) a charge
    // only moves the clock. False leaves the charge to chargeCycles, which
    // decides exactly and sets the next horizon; 0 sends every charge there.
    bool chargeBelowHorizon(uint32_t cycles) {
        const uint64_t next = loopClock_.cycle + cycles + (cycles == 0);
        if (next >= loadTickHorizon(std::memory_order_relaxed))
            return false;
        loopClock_.cycle = next;
        return true;
    }
    // The same words for recompiled code, which takes a pass of 32 inline
    // below the horizon (see Ps2LoopClock).
    Ps2LoopClock* loopClock() { return &loopClock_; }
    // What a pass of 32 moves the clock by once the override is known (a
    // charge of 0 still moves it by one, as chargeBelowHorizon does).
    void setPassCycles(uint32_t cycles) { loopClock_.passCycles = cycles + (cycles == 0); }

    // The system-call service's road back to its dispatcher. While it is
    // open, a kernel call that takes the processor from its caller (a wait
    // that blocks, a yield to a more urgent thread) returns instead of
    // throwing: it leaves the caller's pc odd, so that the translated code
    // returns at its check after the call, and the dispatch loop puts the pc
    // back once the code has returned. Closing says whether that happened.
    void openReturnRoad() { returnRoadOpen_ = true; }
    bool closeReturnRoad() {
        returnRoadOpen_ = false;
        return roadCaller_ != nullptr;
    }

protected:
    bool returnRoadOpen_ = false;
    // The caller that left by the road, and its pc, until the loop is back.
    R5900Context* roadCaller_ = nullptr;
    uint32_t roadCallerPc_ = 0;

    uint64_t loadTickHorizon(std::memory_order order) const {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(loopClock_.horizon)).load(order);
    }
    void storeTickHorizon(uint64_t horizon, std::memory_order order) {
        std::atomic_ref<uint64_t>(loopClock_.horizon).store(horizon, order);
    }

    // The guest clock in EE cycles (cycle, game thread only) and the horizon,
    // written by the game thread and set to 0 by any thread that asks the
    // running code to stop or to come back for service. Until the loop
    // override is read, a pass of 32 is too long for any horizon.
    alignas(8) Ps2LoopClock loopClock_{0, 0, uint64_t{1} << 62};
};

// Builds the scheduler of a runtime, once its IOP exists. Null
// restores the stand-in.
using SchedulerFactory = std::unique_ptr<EeSchedulerBase> (*)(PS2Runtime& runtime);
void setSchedulerFactory(SchedulerFactory factory);
std::unique_ptr<EeSchedulerBase> makeScheduler(PS2Runtime& runtime);

// The stand-in: no slices (chargeCycles is false), no vblanks (the count
// stays 0), and a vblank wait throws NotBuiltYetError.
class StandInScheduler final : public EeSchedulerBase {
public:
    bool chargeCycles(uint32_t cycles) override;
    void requestStop() override;
    uint64_t vblankCount() const override { return 0; }
    [[noreturn]] void waitVblankThen(uint64_t target, int32_t result,
                                     GuestContinuation continuation) override;
    bool stopRequested() const;

private:
    std::atomic<bool> stop_{false};
};

// The system-call side. dispatchNumbered answers whether the number was
// known (a handler or an override ran); reportUnknown logs an unknown one and
// sets v0; raiseEeInterrupt delivers a DMAC channel interrupt.
struct SyscallHooks {
    bool (*dispatchNumbered)(int32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime) = nullptr;
    void (*reportUnknown)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                          uint32_t encodedCode) = nullptr;
    void (*raiseEeInterrupt)(uint8_t* rdram, PS2Runtime* runtime, int32_t channel) = nullptr;
};

// Replaces all three at once; meant for start-up, before the game thread.
void setSyscallHooks(const SyscallHooks& hooks);
SyscallHooks syscallHooks();

// The SDK libraries' resets at the start of each run: PS2Runtime::run calls
// them in the order they were added, after the IOP reset and before the game
// thread starts. A reset added twice runs once. Meant for start-up.
using RunStartReset = void (*)();
void addRunStartReset(RunStartReset reset);
void runRunStartResets();

} // namespace veskar2
