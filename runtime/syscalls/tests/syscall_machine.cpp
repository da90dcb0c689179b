/*
 * Runs guest scenario code on a fake host and answers what that code asks for: branches, cycle
 * ticks, 32-bit words and system calls. These services are plain functions in a host API table and
 * receive no machine, so they reach it through one shared pointer that the constructor sets and
 * the destructor clears. Only one machine can therefore be in use at a time. A test constructs it,
 * runs an entry, then reads back the words the guest logged.
 */
#include "syscall_machine.h"

#include "abi/code_set_registration.h"
#include "abi/host_api.h"
#include "code_set_kit/host_loader.h"
#include "guest/syscall_guest_layout.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace veskar2::testing {
namespace {

SyscallMachine* current = nullptr;

uint8_t* memoryAt(uint32_t address, uint32_t size) {
    const GuestSpan span = mapGuestAddress(current->host.memory(), address);
    if (!span.holdsExactly(size))
        throw std::runtime_error("guest access outside guest memory");
    return span.data;
}

uint32_t read32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, memoryAt(address, 4), 4);
    return value;
}

void write32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint32_t value) {
    std::memcpy(memoryAt(address, 4), &value, 4);
}

// Returns true only when a call came back to returnAddress, so the caller may carry on in place.
// On false, ctx->pc says where execution stands.
bool branch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
            uint32_t source, uint32_t returnAddress, int32_t kind, const char* operation) {
    ctx->pc = target;
    FakeHost& host = current->host;
    // pc already holds the target here, so a thread stopped by the charge can resume there.
    if (host.sched.chargeCycles(8))
        return false;
    const bool found = host.hasFunction(target);
    if (kind == PS2_BRANCH_DIRECT_CALL || kind == PS2_BRANCH_INDIRECT_CALL) {
        if (!found) {
            host.reportMissingTarget(rdram, *ctx, target, source, kind, operation);
            return false;
        }
        host.lookupFunction(target)(rdram, ctx, runtime);
        // A callee that leaves pc untouched counts as having returned normally. Any other pc is
        // kept and makes the result false.
        if (ctx->pc == target)
            ctx->pc = returnAddress;
        return ctx->pc == returnAddress;
    }
    // A jump to address 0 is let through without a report.
    if (!found && target != 0)
        host.reportMissingTarget(rdram, *ctx, target, source, kind, operation);
    return false;
}

bool loopTick(PS2Runtime*, uint32_t cycles) {
    return current->host.sched.chargeCycles(cycles);
}

void syscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t encodedCode) {
    // A zero code in the instruction means the number is in the low word of V1.
    const uint32_t number = encodedCode != 0 ? encodedCode : ctx->gpr[PS2_V1].u32[0];
    EeScheduler& sched = current->host.sched;
    switch (number) {
    case sguest::TestStop:
        sched.requestStop();
        return;
    case sguest::TestRaiseIntc:
        sched.bindCallerContext(*ctx, rdram);
        sched.raiseInterrupt(eeInterruptList::intc, ctx->gpr[PS2_A0].s32[0]);
        return;
    default:
        if (!ps2_syscalls::dispatchNumberedSyscall(static_cast<int32_t>(number), rdram, ctx,
                                                   runtime))
            ps2_syscalls::reportUnknownSyscall(rdram, ctx, runtime, encodedCode);
    }
}

Ps2HostApi makeApi() {
    Ps2HostApi api = hostApi;
    api.branch = &branch;
    api.loopTick = &loopTick;
    api.read32 = &read32;
    api.write32 = &write32;
    api.syscall = &syscall;
    return api;
}
const Ps2HostApi testApi = makeApi();

const std::vector<HostHandler>& scenarioFunctions() {
    // Loaded on first use and shared by every later machine.
    static const std::vector<HostHandler> slots = vxkit::loadCodeSetSlots(
        VX_SYSCALL_GUEST_LIBRARY, testApi, sguest::codeStart, sguest::codeEnd, "syscall scenarios");
    return slots;
}

} // namespace

SyscallMachine::SyscallMachine() {
    vxkit::addCodeSetFunctions(host.functions, scenarioFunctions(), sguest::codeStart);
    ps2_syscalls::resetKernelStateForTest();
    current = this;
}

SyscallMachine::~SyscallMachine() {
    current = nullptr;
    ps2_syscalls::resetKernelStateForTest();
}

void SyscallMachine::run(uint32_t entry) {
    R5900Context main;
    main.pc = entry;
    // 16 bytes below 0x2000000, the 32 MB mark.
    main.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    host.sched.attachGameThread(host.rdram(), main);
    host.sched.run();
}

std::vector<uint32_t> SyscallMachine::notes() {
    std::vector<uint32_t> values;
    const uint32_t count = host.word(sguest::logCount);
    // The count comes from guest memory, so it is capped: a count of 300 yields the first 256
    // words.
    for (uint32_t i = 0; i < count && i < 256; ++i)
        values.push_back(host.word(sguest::logBase + 4 * i));
    return values;
}

} // namespace veskar2::testing
