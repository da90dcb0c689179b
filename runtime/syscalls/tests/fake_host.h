/*
 * Lets system call handlers run against plain memory and containers that a test can preset and
 * read back. The runtime pointer given to a call is the FakeHost's own address; the constructor
 * installs a resolver that casts it back, and the destructor clears it, which cuts off any other
 * FakeHost still alive. The with... flags take a part away to reach the paths for a missing one.
 * callContext prepares the registers for a call and v0 reads its answer.
 */
#pragma once

// A small stand-in for the runtime behind the system calls: 32 MiB of RDRAM,
// a scratchpad, three GS registers, a TLB size, the vector registry, a
// function set, a guest heap and a scripted IOP answer.

#include "runtime/kernel/ee_kernel_host.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/syscall_host.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veskar2::testing {

class FakeHost : public SyscallHost, public EeKernelHost {
public:
    FakeHost() : rdramBlock(guestRdramBytes), scratchpadBlock(guestScratchpadBytes) {
        // The pointer must go back to FakeHost*, the type runtime() cast from; the implicit
        // conversion to SyscallHost* then finds the right base.
        setSyscallHostResolver([](PS2Runtime* runtime) -> SyscallHost* {
            return reinterpret_cast<FakeHost*>(runtime);
        });
    }
    ~FakeHost() override { setSyscallHostResolver(nullptr); }

    // Only a handle: no PS2Runtime object lies behind it, so it can be passed on but not
    // dereferenced.
    PS2Runtime* runtime() override { return reinterpret_cast<PS2Runtime*>(this); }
    uint8_t* rdram() { return rdramBlock.data(); }
    GuestMemory memory() { return {rdram(), withScratchpad ? scratchpadBlock.data() : nullptr}; }

    // memcpy allows unaligned offsets. The offset isn't checked and must leave four bytes inside
    // the block.
    uint32_t word(uint32_t offset) {
        uint32_t v;
        std::memcpy(&v, rdram() + offset, 4);
        return v;
    }
    void setWord(uint32_t offset, uint32_t v) { std::memcpy(rdram() + offset, &v, 4); }

    uint8_t* scratchpad() override { return withScratchpad ? scratchpadBlock.data() : nullptr; }
    uint64_t* gsRegister(GsKernelRegister which) override { return &gs[static_cast<int>(which)]; }
    uint32_t clearTlb() override {
        ++tlbClears;
        return tlbEntries;
    }
    ElfLoadTarget elfTarget(uint8_t*) override {
        ElfLoadTarget target;
        if (withMemoryObject) {
            target.rdram = rdram();
            target.scratchpad = scratchpad();
            // Keeps the low 29 bits, so 0x80104000 becomes 0x00104000.
            target.translate = [](uint32_t address) { return address & 0x1FFFFFFFu; };
        }
        return target;
    }
    bool hasFunction(uint32_t pc) override { return functions.count(pc) != 0; }
    // An unknown pc gets endOfCode rather than null, so hasFunction is the way to learn whether
    // code exists there.
    HostHandler lookupFunction(uint32_t pc) override {
        const auto it = functions.find(pc);
        return it == functions.end() ? &endOfCode : it->second;
    }
    void reportMissingTarget(uint8_t*, R5900Context&, uint32_t target, uint32_t, int32_t,
                             const char*) override {
        missingTargets.push_back(target);
    }
    uint32_t allocCallbackStack(uint32_t size, uint32_t alignment) override {
        return heap.allocCallbackStack(size, alignment);
    }
    void guestFree(uint32_t address) override {
        freed.push_back(address);
        heap.free(address);
    }
    void iopAdvanceCycles(uint64_t) override {}
    void storeMainContext(const R5900Context&) override {}
    void publishGuestPosition(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void resetTimers() override {}
    uint32_t stepTimers(uint64_t) override { return 0; }
    // The largest value means that no timer event is due.
    uint64_t cyclesToNextTimerEvent() override { return ~uint64_t{0}; }
    void setGsField(bool) override {}
    void onVsync(uint64_t) override {}
    static void endOfCode(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = 0; }

    EeScheduler* scheduler() override { return withScheduler ? &sched : nullptr; }
    void addThreadExitHandler(int32_t id, uint32_t handler, uint32_t argument) override {
        exitHandlers[id].emplace_back(handler, argument);
    }
    std::vector<std::pair<uint32_t, uint32_t>> takeThreadExitHandlers(int32_t id) override {
        // The lookup makes an empty entry for a thread without handlers and the erase removes it
        // again. A second take returns an empty list.
        auto list = std::move(exitHandlers[id]);
        exitHandlers.erase(id);
        return list;
    }
    void dropThreadExitHandlers(int32_t id) override { exitHandlers.erase(id); }

    // Thread 1 runs the given context, as the first kernel call finds it.
    void attachMain(R5900Context& ctx) {
        sched.attachGameThread(rdram(), ctx);
        sched.bindCallerContext(ctx, rdram());
    }
    // Keeps the vector twice: in the RDRAM table, which guest reads see, and in the map that
    // findSyscallVector searches. Address 0 erases the map entry, so the lookup then reports none.
    void setSyscallVector(uint8_t*, int32_t number, uint32_t address) override {
        // The limits keep the write inside the first 512 KiB: -18400 gives offset 0 and 112671
        // gives 0x7FFFC. Numbers outside them reach only the map.
        if (number >= -18400 && number <= 112671)
            setWord(static_cast<uint32_t>(0x11F80 + 4 * number), address);
        if (address)
            vectors[number] = address;
        else
            vectors.erase(number);
    }
    bool findSyscallVector(int32_t number, uint32_t& address) override {
        const auto it = vectors.find(number);
        if (it == vectors.end())
            return false;
        address = it->second;
        return true;
    }
    GuestHeap& guestHeap() override { return heap; }
    plexo::iop::IrxLoadResult iopLoadModuleBuffer(uint32_t imageAddress, const uint8_t* arguments,
                                                  uint32_t length) override {
        lastImage = imageAddress;
        lastArguments.assign(arguments, arguments + length);
        ++iopLoads;
        return iopAnswer;
    }

    std::vector<uint8_t> rdramBlock;
    std::vector<uint8_t> scratchpadBlock;
    bool withScratchpad = true;
    bool withMemoryObject = true;
    uint64_t gs[3] = {0, 0, 0};
    uint32_t tlbEntries = 48;
    int tlbClears = 0;
    std::map<int32_t, uint32_t> vectors;
    std::map<uint32_t, HostHandler> functions;
    std::vector<uint32_t> missingTargets;
    std::vector<uint32_t> freed;
    std::map<int32_t, std::vector<std::pair<uint32_t, uint32_t>>> exitHandlers;
    bool withScheduler = true;
    GuestHeap heap;
    plexo::iop::IrxLoadResult iopAnswer;
    uint32_t lastImage = 0;
    std::vector<uint8_t> lastArguments;
    int iopLoads = 0;
    // Declared last, so it is built after the members it can reach through the host and destroyed
    // before them.
    EeScheduler sched{*this};
};

inline R5900Context callContext(uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                                uint32_t a3 = 0) {
    R5900Context ctx;
    const uint32_t args[] = {a0, a1, a2, a3};
    // Arguments are sign-extended, as the R5900 keeps 32-bit values in its wider registers:
    // 0xFFFFFFFD arrives as -3.
    for (unsigned i = 0; i < 4; ++i)
        ctx.gpr[PS2_A0 + i].s64[0] = static_cast<int32_t>(args[i]);
    ctx.gpr[PS2_V0].u64[0] = 0xDEADBEEFDEADBEEFull;
    ctx.gpr[PS2_V0].u64[1] = 0xDEADBEEFDEADBEEFull;
    return ctx;
}

// Signed, so a failure reads as -1. It covers the low 64 bits only; the upper half has to be
// checked through u64[1].
inline int64_t v0(const R5900Context& ctx) {
    return ctx.gpr[PS2_V0].s64[0];
}

} // namespace veskar2::testing
