// The game-registered system-call overrides, the report of unknown numbers
// and the vector-table calls. The table of numbers is in numbered/.

#include "runtime/syscalls/syscalls.h"

#include "abi/guest_context.h"
#include "platform/log.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/syscall_host.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace ps2_syscalls {
namespace {

namespace log = veskar2::log;

using veskar2::setGprS32;

// The kernel's vector table: one word per number at 0x80011F80 + 4 x number.
constexpr uint32_t vectorTableAddress = 0x80011F80u;

// Hits of each unknown number. Distinct numbers are few (a game uses a fixed
// set), so the map is not bounded.
std::mutex unknownLock;
std::unordered_map<int32_t, uint64_t>& unknownCounts() {
    static auto* counts = new std::unordered_map<int32_t, uint64_t>();
    return *counts;
}

} // namespace

bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime) {
    veskar2::SyscallHost* host = veskar2::syscallHost(runtime);
    veskar2::EeScheduler* sched = host ? host->scheduler() : nullptr;
    if (!sched || !ctx)
        return false;
    const int32_t n = static_cast<int32_t>(number);
    uint32_t handler = 0;
    if (!host->findSyscallVector(n, handler) || handler == 0)
        return false;
    sched->bindCallerContext(*ctx, rdram);
    // An override that issues its own system call reaches the built-in one.
    if (sched->hasPendingInvocation(veskar2::eeInvocationKind::syscallOverride, number))
        return false;
    if (!host->hasFunction(handler)) {
        setGprS32(*ctx, PS2_V0, -1);
        return true;
    }
    veskar2::GuestInvocation invocation;
    invocation.kind = veskar2::eeInvocationKind::syscallOverride;
    invocation.key = number;
    invocation.context = *ctx;
    invocation.context.pc = handler;
    invocation.context.gpr[PS2_SP].s64[0] = static_cast<int32_t>(sched->allocateInvocationStack());
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    invocation.continuation = [](const R5900Context& finished, R5900Context& caller) {
        caller.gpr[PS2_V0] = finished.gpr[PS2_V0];
    };
    sched->transferToInvocation(std::move(invocation));
}

void reportUnknownSyscall(uint8_t*, R5900Context* ctx, PS2Runtime*, uint32_t encodedCode) {
    if (!ctx)
        return;
    const auto r = [ctx](unsigned reg) { return ctx->gpr[reg].u32[0]; };
    const uint32_t chosen = encodedCode != 0 ? encodedCode : r(PS2_V1);

    uint64_t hits;
    {
        std::lock_guard<std::mutex> lock(unknownLock);
        hits = ++unknownCounts()[static_cast<int32_t>(chosen)];
    }
    // The full report once per number; a number the game keeps calling
    // (often every frame) only shows its running count now and then.
    if (hits == 1) {
        log::print(log::blocks::syscallTodo,
                   "encoded=0x%X v1=0x%X v0=0x%X a0=0x%X a1=0x%X a2=0x%X "
                   "a3=0x%X pc=0x%X\n",
                   encodedCode, r(PS2_V1), r(PS2_V0), r(PS2_A0), r(PS2_A1), r(PS2_A2), r(PS2_A3),
                   ctx->pc);
        log::print(log::blocks::err,
                   "Warning: Unimplemented PS2 syscall called. PC=0x%X, RA=0x%X, Encoded=0x%X, "
                   "v0=0x%X, v1=0x%X, Chosen=0x%X\n",
                   ctx->pc, r(PS2_RA), encodedCode, r(PS2_V0), r(PS2_V1), chosen);
        log::print(log::blocks::err, "  Args: $a0=0x%X, $a1=0x%X, $a2=0x%X, $a3=0x%X\n", r(PS2_A0),
                   r(PS2_A1), r(PS2_A2), r(PS2_A3));
    }
    if (hits == 1 || hits % 5000 == 0)
        log::print(log::blocks::err, "  -> Unknown syscallId=0x%X hits=%llu\n", chosen,
                   static_cast<unsigned long long>(hits));
    ctx->gpr[PS2_V0].u64[0] = 0;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

void SetSyscall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (veskar2::SyscallHost* host = veskar2::syscallHost(runtime))
        host->setSyscallVector(rdram, static_cast<int32_t>(ctx->gpr[PS2_A0].u32[0]),
                               ctx->gpr[PS2_A1].u32[0]);
    setGprS32(*ctx, PS2_V0, 0);
}

void GetEntryAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = vectorTableAddress + 4 * ctx->gpr[PS2_A0].u32[0];
    uint32_t word = 0;
    if (!veskar2::guestReadU32Direct(veskar2::guestMemoryOf(rdram, runtime), address, word))
        word = 0;
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(word));
}

} // namespace ps2_syscalls
