/*
 * Runs compiled guest functions against a scheduler and plain host memory. Guest code calls out
 * through a table of function pointers, and the replacements here find their machine through one
 * file-wide pointer that the constructor sets and the destructor clears, so machines must live one
 * after another. A run starts at an entry address, and the words the guest logged are read back
 * from its memory afterwards.
 */
#include "guest_machine.h"
#include "test_syscalls.h"

#include "abi/code_set_registration.h"
#include "abi/guest_context.h"
#include "abi/host_api.h"
#include "code_set_kit/host_loader.h"
#include "guest/kernel_guest_layout.h"

#include <cstring>
#include <stdexcept>
#include <string>

using namespace veskar2;

namespace kernel_test {

namespace {

GuestMachine* current = nullptr;

uint8_t* memoryAt(uint32_t address, uint32_t size) {
    const uint32_t offset = address & 0x1FFFFFFFu;
    // The mask drops the top three address bits, so 0x80080000 and 0x80000 reach the same byte.
    // Subtracting size keeps the whole access inside: a 4-byte one may start no higher than
    // 0x1FFFFFC.
    if (offset > 0x2000000u - size)
        throw std::runtime_error("guest access outside RDRAM");
    return current->host.rdram.data() + offset;
}

uint32_t read32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, memoryAt(address, 4), 4);
    return value;
}

void write32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint32_t value) {
    std::memcpy(memoryAt(address, 4), &value, 4);
}

bool branch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
            uint32_t source, uint32_t returnAddress, int32_t kind, const char* operation) {
    // Set before the charge, so that an early return leaves the context at the branch target.
    ctx->pc = target;
    EeScheduler& sched = current->sched;
    if (sched.chargeCycles(8))
        return false;
    const bool found = current->host.hasFunction(target);
    if (kind == PS2_BRANCH_DIRECT_CALL || kind == PS2_BRANCH_INDIRECT_CALL) {
        if (!found) {
            current->host.reportMissingTarget(rdram, *ctx, target, source, kind, operation);
            return false;
        }
        current->host.lookupFunction(target)(rdram, ctx, runtime);
        if (sched.stopRequested() || ctx->pc == 0)
            return false;
        // A callee that left pc at its own entry counts as having returned. With any other pc the
        // result is false, and the caller must not carry on after the call.
        if (ctx->pc == target)
            ctx->pc = returnAddress;
        return ctx->pc == returnAddress;
    }
    // A return to 0 ends a guest invocation; it is no missing function.
    if (!found && target != 0)
        current->host.reportMissingTarget(rdram, *ctx, target, source, kind, operation);
    return false;
}

bool loopTick(PS2Runtime*, uint32_t cycles) {
    // As the runtime's service does: guest code takes the next passes of 32
    // below the horizon itself (this machine has no loop override).
    if (cycles == 32)
        current->sched.setPassCycles(32);
    return current->sched.chargeCycles(cycles);
}

void syscall(PS2Runtime*, uint8_t* rdram, R5900Context* ctx, uint32_t encodedCode) {
    // Code 0 means the number is in v1, where the guest's sys() puts it.
    const uint32_t number = encodedCode != 0 ? encodedCode : ctx->gpr[PS2_V1].u32[0];
    if (!testSyscall(current->sched, number, rdram, ctx, &current->records))
        throw std::runtime_error("test machine: system call " + std::to_string(number));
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

// The scenario functions, registered once per process.
const std::vector<HostHandler>& scenarioFunctions() {
    // Loaded when the first machine is constructed; later machines reuse the same slots.
    static const std::vector<HostHandler> slots = vxkit::loadCodeSetSlots(
        VX_KERNEL_GUEST_LIBRARY, testApi, kguest::codeStart, kguest::codeEnd, "kernel scenarios");
    return slots;
}

} // namespace

GuestMachine::GuestMachine() {
    vxkit::addCodeSetFunctions(host.functions, scenarioFunctions(), kguest::codeStart);
    host.loopClock = sched.loopClock();
    current = this;
}

GuestMachine::~GuestMachine() {
    current = nullptr;
}

void GuestMachine::run(uint32_t entry) {
    R5900Context main;
    main.pc = entry;
    // 16 bytes below the end of the 32 MB of memory.
    main.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    sched.attachGameThread(host.rdram.data(), main);
    sched.run();
}

std::vector<uint32_t> GuestMachine::notes() const {
    std::vector<uint32_t> values;
    const uint32_t count = word(kguest::logCount);
    for (uint32_t i = 0; i < count; ++i)
        values.push_back(word(kguest::logBase + 4 * i));
    return values;
}

} // namespace kernel_test
