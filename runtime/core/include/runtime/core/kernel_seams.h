#pragma once

// What the runtime needs of the EE kernel, which is built on top of it: the
// scheduler's time-slice check, stop request and vblank clock, and the
// numbered system-call dispatch with its interrupt delivery. The kernel
// derives its EeScheduler from EeSchedulerBase and installs a factory and the
// dispatch hooks before the runtime is constructed; until then the runtime
// uses the stand-ins below, which log once and never pretend to have done the
// kernel's work.

#include "ps2_guest_context.h"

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

    // The tick's fast path, inline for the branch and loop-tick services:
    // below the cached cycle at which anything can happen next (an event, the
    // slice's end, a timer interrupt, an IOP sync, a catch-up check) a charge
    // only moves the clock. False leaves the charge to chargeCycles, which
    // decides exactly and sets the next horizon; 0 sends every charge there.
    bool chargeBelowHorizon(uint32_t cycles) {
        const uint64_t next = eeCycle_ + cycles + (cycles == 0);
        if (next >= tickHorizon_.load(std::memory_order_relaxed))
            return false;
        eeCycle_ = next;
        return true;
    }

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

    // The guest clock in EE cycles (game thread only).
    uint64_t eeCycle_ = 0;
    // Written by the game thread, and set to 0 by any thread that asks the
    // running code to stop or to come back for service.
    std::atomic<uint64_t> tickHorizon_{0};
};

// Builds the scheduler of a runtime (step 7 of its construction). Null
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

} // namespace veskar2
