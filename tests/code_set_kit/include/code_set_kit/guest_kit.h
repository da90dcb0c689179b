#pragma once

// Helpers for writing guest functions by hand the way the recompiler emits
// them: every guest memory access, branch, system call and SDK call goes
// through the host API descriptor the code set was registered with.
//
//   VX_GUEST_FUNCTION(addOne) {
//       vxkit::Guest g{rdram, ctx, runtime};
//       g.setGpr(PS2_V0, g.gpr32(PS2_A0) + 1);
//       g.jumpReturn(0x100008);
//   }
//   VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x100100,
//               {0x100000, &addOne});
//
// Freestanding, like the code sets it is compiled into.

#include "ps2_guest_abi.h"

// A guest function: the host handler shape, hidden inside its code set.
#define VX_GUEST_FUNCTION(name)                                                                    \
    static void name([[maybe_unused]] uint8_t* rdram, [[maybe_unused]] R5900Context* ctx,          \
                     [[maybe_unused]] PS2Runtime* runtime)

// A registration export for one code set: its id, its range [start, end) and
// its functions as {guest address, host function} pairs.
#define VX_CODE_SET(exportName, setId, start, end, ...)                                            \
    static const Ps2GuestFunction exportName##Functions[] = {__VA_ARGS__};                         \
    static const Ps2CodeSet exportName##Set = {                                                    \
        setId, start, end, exportName##Functions,                                                  \
        static_cast<uint32_t>(sizeof(exportName##Functions) / sizeof(Ps2GuestFunction))};          \
    PS2_GUEST_EXPORT int32_t exportName(const Ps2HostApi* api, Ps2GuestTable* table) {             \
        return ps2RegisterCodeSet(api, table, &exportName##Set);                                   \
    }

namespace vxkit {

struct Guest {
    uint8_t* rdram;
    R5900Context* ctx;
    PS2Runtime* runtime;

    static const Ps2HostApi& api() { return *ps2HostApi; }

    uint32_t gpr32(unsigned reg) const { return ctx->gpr[reg].u32[0]; }
    uint64_t gpr64(unsigned reg) const { return ctx->gpr[reg].u64[0]; }
    // A 32-bit register write as MIPS does it: sign-extended to 64 bits.
    void setGpr(unsigned reg, uint32_t value) {
        if (reg != 0) {
            ctx->gpr[reg].s64[0] = static_cast<int32_t>(value);
            ctx->gpr[reg].u64[1] = 0;
        }
    }

    uint8_t read8(uint32_t address) { return api().read8(runtime, rdram, ctx, address); }
    uint16_t read16(uint32_t address) { return api().read16(runtime, rdram, ctx, address); }
    uint32_t read32(uint32_t address) { return api().read32(runtime, rdram, ctx, address); }
    uint64_t read64(uint32_t address) { return api().read64(runtime, rdram, ctx, address); }
    void read128(uint32_t address, void* destination16) {
        api().read128(runtime, rdram, ctx, address, destination16);
    }
    void write8(uint32_t address, uint8_t value) {
        api().write8(runtime, rdram, ctx, address, value);
    }
    void write16(uint32_t address, uint16_t value) {
        api().write16(runtime, rdram, ctx, address, value);
    }
    void write32(uint32_t address, uint32_t value) {
        api().write32(runtime, rdram, ctx, address, value);
    }
    void write64(uint32_t address, uint64_t value) {
        api().write64(runtime, rdram, ctx, address, value);
    }
    void write128(uint32_t address, const void* source16) {
        api().write128(runtime, rdram, ctx, address, source16);
    }

    // "jal target" at source: ra = source + 8, then the branch service. True
    // when the callee came back and the code may go on in line.
    bool call(uint32_t target, uint32_t source) {
        setGpr(PS2_RA, source + 8);
        return api().branch(runtime, rdram, ctx, target, source, source + 8, PS2_BRANCH_DIRECT_CALL,
                            "jal");
    }
    // "jalr reg" at source.
    bool callIndirect(unsigned reg, uint32_t source) {
        const uint32_t target = gpr32(reg);
        setGpr(PS2_RA, source + 8);
        return api().branch(runtime, rdram, ctx, target, source, source + 8,
                            PS2_BRANCH_INDIRECT_CALL, "jalr");
    }
    // "j target" at source; the function returns to its dispatcher after it.
    void jump(uint32_t target, uint32_t source) {
        api().branch(runtime, rdram, ctx, target, source, 0, PS2_BRANCH_DIRECT_JUMP, "j");
    }
    // "jr ra" at source.
    void jumpReturn(uint32_t source) {
        api().branch(runtime, rdram, ctx, gpr32(PS2_RA), source, 0, PS2_BRANCH_RETURN, "jr");
    }

    // A loop's back edge; true when the function must return to its
    // dispatcher now. A pass of 32 goes as recompiled code takes it: below
    // the horizon inline, else through the loop-tick service.
    bool loopTick(uint32_t cycles) {
        if (cycles == 32 && ps2LoopPass(ps2LoopClockOf(runtime)))
            return false;
        return api().loopTick(runtime, cycles);
    }
    // The back edge of a loop that calls nothing, as recompiled code counts
    // it: true when the loop goes on. After a false answer the loop-tick
    // service takes the pass (loopTick(32)); settleLoop ends the count.
    bool countedLoopPass() {
        if (loopLeft_ != 0) {
            --loopLeft_;
            return true;
        }
        settleLoop();
        return ps2GrantPasses(ps2LoopClockOf(runtime), loopGrant_, loopLeft_);
    }
    void settleLoop() { ps2SettlePasses(ps2LoopClockOf(runtime), loopGrant_, loopLeft_); }

    void syscall(uint32_t encodedCode) { api().syscall(runtime, rdram, ctx, encodedCode); }
    void breakpoint() { api().breakpoint(runtime, rdram, ctx); }

    // A routine the host replaces: table A or table B entry by index.
    void kernelCall(unsigned index) { api().syscallTable[index](rdram, ctx, runtime); }
    void sdkCall(unsigned index) { api().stubTable[index](rdram, ctx, runtime); }
    // A routine without any implementation, reported by name.
    void unimplemented(const char* name) { api().unimplementedStub(name, rdram, ctx, runtime); }

    // The pass count of countedLoopPass.
    uint64_t loopGrant_ = 0;
    uint64_t loopLeft_ = 0;
};

} // namespace vxkit
