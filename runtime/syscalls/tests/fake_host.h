#pragma once

// A small stand-in for the runtime behind the system calls: 32 MiB of RDRAM,
// a scratchpad, three GS registers, a TLB size, the vector registry, a
// function set, a guest heap and a scripted IOP answer.

#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/syscall_host.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veskar2::testing {

// Thrown by the fake's startOverride, which must leave the host stack.
struct OverrideStarted {
    uint32_t handler;
    int32_t number;
};

class FakeHost : public SyscallHost {
public:
    FakeHost() : rdramBlock(guestRdramBytes), scratchpadBlock(guestScratchpadBytes) {
        setSyscallHostResolver([](PS2Runtime* runtime) -> SyscallHost* {
            return reinterpret_cast<FakeHost*>(runtime);
        });
    }
    ~FakeHost() override { setSyscallHostResolver(nullptr); }

    PS2Runtime* runtime() { return reinterpret_cast<PS2Runtime*>(this); }
    uint8_t* rdram() { return rdramBlock.data(); }
    GuestMemory memory() { return {rdram(), withScratchpad ? scratchpadBlock.data() : nullptr}; }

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
            target.translate = [](uint32_t address) { return address & 0x1FFFFFFFu; };
        }
        return target;
    }
    bool hasFunction(uint32_t pc) override { return functions.count(pc) != 0; }
    void setSyscallVector(uint8_t*, int32_t number, uint32_t address) override {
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
    void bindCallerContext(R5900Context&, uint8_t*) override { ++binds; }
    bool overrideRunning(int32_t number) override { return runningOverrides.count(number) != 0; }
    [[noreturn]] void startOverride(R5900Context&, uint32_t handler, int32_t number) override {
        throw OverrideStarted{handler, number};
    }
    GuestHeap& guestHeap() override { return heap; }
    IopModuleResult iopLoadModuleBuffer(uint32_t imageAddress, const uint8_t* arguments,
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
    std::set<uint32_t> functions;
    std::set<int32_t> runningOverrides;
    int binds = 0;
    GuestHeap heap;
    IopModuleResult iopAnswer;
    uint32_t lastImage = 0;
    std::vector<uint8_t> lastArguments;
    int iopLoads = 0;
};

inline R5900Context callContext(uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                                uint32_t a3 = 0) {
    R5900Context ctx;
    const uint32_t args[] = {a0, a1, a2, a3};
    for (unsigned i = 0; i < 4; ++i)
        ctx.gpr[PS2_A0 + i].s64[0] = static_cast<int32_t>(args[i]);
    ctx.gpr[PS2_V0].u64[0] = 0xDEADBEEFDEADBEEFull;
    ctx.gpr[PS2_V0].u64[1] = 0xDEADBEEFDEADBEEFull;
    return ctx;
}

inline int64_t v0(const R5900Context& ctx) {
    return ctx.gpr[PS2_V0].s64[0];
}

} // namespace veskar2::testing
