#pragma once

// A machine around the scheduler for its tests: 32 MiB of RDRAM, 16 KiB of
// scratchpad, a function map, the callback stack area taken downward from
// the top of RDRAM, and counters of what the scheduler asked for.

#include "runtime/kernel/ee_kernel_host.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace kernel_test {

class FakeKernelHost : public veskar2::EeKernelHost {
public:
    FakeKernelHost() : rdram(0x2000000, 0) {}

    // Null, unless a scheduler's loop clock is set: then the address of that
    // pointer, which is all guest code reads of a runtime.
    PS2Runtime* runtime() override {
        return loopClock != nullptr ? reinterpret_cast<PS2Runtime*>(&loopClock) : nullptr;
    }
    bool hasFunction(uint32_t pc) override { return functions.count(pc) != 0; }
    HostHandler lookupFunction(uint32_t pc) override {
        ++lookups;
        const auto it = functions.find(pc);
        return it == functions.end() ? &unknownFunction : it->second;
    }
    void reportMissingTarget(uint8_t*, R5900Context&, uint32_t target, uint32_t, int32_t,
                             const char*) override {
        missingTargets.push_back(target);
    }
    uint32_t allocCallbackStack(uint32_t size, uint32_t) override {
        const uint32_t top = callbackTop & ~15u;
        const uint32_t size16 = (size + 15) & ~15u;
        if (top <= size16 || top - size16 < callbackFloor)
            return 0;
        callbackTop = top - size16;
        ++callbackStacksTaken;
        return top - 16;
    }
    void guestFree(uint32_t address) override { freed.push_back(address); }
    uint8_t* scratchpad() override { return scratchpadBlock.data(); }
    void iopAdvanceCycles(uint64_t cycles) override {
        iopCycles += cycles;
        ++iopSyncs;
    }
    uint64_t iopQuietCycles() override { return iopQuiet; }
    void storeMainContext(const R5900Context& ctx) override { mainContext = ctx; }
    void publishGuestPosition(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) override {
        position[0] = pc;
        position[1] = ra;
        position[2] = sp;
        position[3] = gp;
    }
    void resetTimers() override { ++timerResets; }
    uint32_t stepTimers(uint64_t cycles) override {
        if (timerDue == 0)
            return 0;
        if (cycles >= timerDue) {
            timerDue = 0;
            return timerMask;
        }
        timerDue -= cycles;
        return 0;
    }
    uint64_t quietTimerCycles() override {
        return timerDue == 0 ? std::numeric_limits<uint64_t>::max() : timerDue - 1;
    }
    uint64_t cyclesToNextTimerEvent() override {
        return timerDue == 0 ? std::numeric_limits<uint64_t>::max() : timerDue;
    }
    void setGsField(bool odd) override { gsField = odd; }
    void onVsync(uint64_t count) override { vsyncs.push_back(count); }

    static void unknownFunction(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = 0; }

    uint32_t word(uint32_t address) const {
        uint32_t value;
        __builtin_memcpy(&value, rdram.data() + address, 4);
        return value;
    }
    void setWord(uint32_t address, uint32_t value) {
        __builtin_memcpy(rdram.data() + address, &value, 4);
    }

    Ps2LoopClock* loopClock = nullptr;
    std::vector<uint8_t> rdram;
    std::vector<uint8_t> scratchpadBlock = std::vector<uint8_t>(0x4000, 0);
    std::unordered_map<uint32_t, HostHandler> functions;
    uint64_t lookups = 0;
    std::vector<uint32_t> missingTargets;
    uint32_t callbackFloor = 0x1F80000;
    uint32_t callbackTop = 0x2000000;
    uint32_t callbackStacksTaken = 0;
    std::vector<uint32_t> freed;
    uint64_t iopCycles = 0;
    uint64_t iopSyncs = 0;
    uint64_t iopQuiet = 0; // what the IOP says it can take in one batch
    R5900Context mainContext;
    uint32_t position[4] = {0, 0, 0, 0};
    int timerResets = 0;
    uint64_t timerDue = 0; // cycles until a timer interrupt, 0 = none armed
    uint32_t timerMask = 1;
    bool gsField = false;
    std::vector<uint64_t> vsyncs;
};

} // namespace kernel_test
