#include "guest_machine.h"

#include "abi/code_set_registration.h"
#include "abi/guest_context.h"
#include "abi/host_api.h"
#include "guest/kernel_guest_layout.h"

#include <cstring>
#include <stdexcept>
#include <string>

using namespace veskar2;

namespace kernel_test {

namespace {

GuestMachine* current = nullptr;

uint32_t arg(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}
void result(R5900Context* ctx, int32_t value) {
    setGprS32(*ctx, PS2_V0, value);
}

uint8_t* memoryAt(uint32_t address, uint32_t size) {
    const uint32_t offset = address & 0x1FFFFFFFu;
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
    return current->sched.chargeCycles(cycles);
}

GuestInvocation guestCall(const R5900Context& caller, uint32_t function, uint32_t argument,
                          uint8_t kind) {
    GuestInvocation invocation;
    invocation.kind = kind;
    invocation.context = caller;
    invocation.context.pc = function;
    invocation.context.gpr[PS2_A0].s64[0] = static_cast<int32_t>(argument);
    invocation.context.gpr[PS2_SP].u64[0] = 0;
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    return invocation;
}

// The kernel's system-call numbers this test machine serves. Arguments are
// passed in registers rather than guest records, which keeps the scenarios
// small.
void syscall(PS2Runtime*, uint8_t* rdram, R5900Context* ctx, uint32_t encodedCode) {
    const uint32_t number = encodedCode != 0 ? encodedCode : arg(ctx, PS2_V1);
    EeScheduler& sched = current->sched;
    sched.bindCallerContext(*ctx, rdram);
    const uint32_t a0 = arg(ctx, PS2_A0), a1 = arg(ctx, PS2_A1), a2 = arg(ctx, PS2_A2),
                   a3 = arg(ctx, PS2_A3);
    const int32_t id = static_cast<int32_t>(a0);
    bool reschedule = false;
    switch (number) {
    case kguest::AddIntcHandler:
        result(ctx, sched.addInterruptHandler(eeInterruptList::intc, id, a1, a2 != 0, a3, 0, 0));
        break;
    case kguest::EnableIntc:
    case kguest::DisableIntc:
        result(ctx,
               sched.setInterruptEnabled(eeInterruptList::intc, id, number == kguest::EnableIntc));
        break;
    case kguest::SetAlarm:
        result(ctx, sched.setAlarm(a0, a1, a2, arg(ctx, PS2_GP), 0));
        break;
    case kguest::CancelAlarm:
        result(ctx, sched.cancelAlarm(id));
        break;
    case kguest::CreateThread:
        result(ctx,
               sched.createThread({0, a0, a2, a3, arg(ctx, PS2_GP), static_cast<int32_t>(a1), 0}));
        break;
    case kguest::DeleteThread:
        result(ctx, sched.deleteThread(id, nullptr));
        break;
    case kguest::StartThread:
        result(ctx, sched.startThread(id, a1, *ctx, false));
        reschedule = true;
        break;
    case kguest::ExitThread:
    case kguest::ExitDeleteThread:
        sched.exitCurrentThread(number == kguest::ExitDeleteThread);
    case kguest::TerminateThread:
        result(ctx, sched.terminateThread(id, nullptr));
        break;
    case kguest::ChangeThreadPriority:
        result(ctx, sched.changePriority(id, static_cast<int32_t>(a1), false, nullptr));
        reschedule = true;
        break;
    case kguest::RotateThreadReadyQueue:
        result(ctx, sched.rotateReadyQueue(id));
        reschedule = true;
        break;
    case kguest::GetThreadId:
        result(ctx, sched.currentThreadId());
        break;
    case kguest::SleepThread:
        sched.sleepThread();
        break;
    case kguest::WakeupThread:
        result(ctx, sched.wakeupThread(id, false));
        reschedule = true;
        break;
    case kguest::SuspendThread:
        result(ctx, sched.suspendThread(id, false));
        reschedule = true;
        break;
    case kguest::ResumeThread:
        result(ctx, sched.resumeThread(id, false));
        reschedule = true;
        break;
    case kguest::CreateSema:
        result(ctx, sched.createSema(static_cast<int32_t>(a0), static_cast<int32_t>(a1), 0, 0));
        break;
    case kguest::DeleteSema:
        result(ctx, sched.deleteSema(id, false));
        reschedule = true;
        break;
    case kguest::SignalSema:
        result(ctx, sched.signalSema(id, false));
        reschedule = true;
        break;
    case kguest::WaitSema:
        sched.waitSema(id);
        break;
    case kguest::PollSema:
        result(ctx, sched.pollSema(id));
        break;
    case kguest::CreateEventFlag:
        result(ctx, sched.createEventFlag(a0, 0, 0));
        break;
    case kguest::SetEventFlag:
        result(ctx, sched.setEventFlag(id, a1, false));
        reschedule = true;
        break;
    case kguest::ClearEventFlag:
        result(ctx, sched.clearEventFlag(id, a1));
        break;
    case kguest::WaitEventFlag:
        sched.waitEventFlag(id, a1, a2, a3);
        break;
    case kguest::PollEventFlag: {
        uint32_t bits = 0;
        const int32_t code = sched.pollEventFlag(id, a1, a2, &bits);
        if (code == 0 && a3 != 0)
            write32(nullptr, rdram, ctx, a3, bits);
        result(ctx, code);
        break;
    }
    case kguest::TestStop:
        sched.requestStop();
        break;
    case kguest::TestRecord: {
        const int marker = 0;
        current->records.push_back({a0, sched.eeCycle(), sched.vblankCount(),
                                    sched.currentThreadId(), reinterpret_cast<uintptr_t>(&marker)});
        break;
    }
    case kguest::TestCall: {
        GuestInvocation invocation = guestCall(*ctx, a0, a1, eeInvocationKind::rpcCallback);
        invocation.continuation = [](const R5900Context& finished, R5900Context& resumed) {
            resumed.gpr[PS2_V0] = finished.gpr[PS2_V0];
        };
        sched.transferToInvocation(std::move(invocation));
    }
    case kguest::TestQueue: {
        R5900Context fresh;
        sched.queueInvocation(guestCall(fresh, a0, a1, eeInvocationKind::interrupt));
        break;
    }
    default:
        throw std::runtime_error("test machine: system call " + std::to_string(number));
    }
    if (reschedule)
        sched.reschedulePoint(false);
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
    static const std::vector<HostHandler> slots = [] {
        const uint32_t count = (kguest::codeEnd - kguest::codeStart) / 4;
        std::vector<HostHandler> table(count, nullptr);
        std::string error;
        GameCodeModule* module = loadCodeSetLibrary(std::string(VX_KERNEL_GUEST_LIBRARY), &error);
        if (module == nullptr)
            throw std::runtime_error("kernel scenarios: " + error);
        const auto registerFn =
            reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
        Ps2GuestTable request{table.data(), kguest::codeStart, count, 0, 0, "resident"};
        if (registerFn == nullptr || registerFn(&testApi, &request) != PS2_REGISTER_OK)
            throw std::runtime_error("kernel scenarios: registration failed");
        return table;
    }();
    return slots;
}

} // namespace

GuestMachine::GuestMachine() {
    const std::vector<HostHandler>& slots = scenarioFunctions();
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] != nullptr)
            host.functions[kguest::codeStart + 4 * static_cast<uint32_t>(i)] = slots[i];
    }
    current = this;
}

GuestMachine::~GuestMachine() {
    current = nullptr;
}

void GuestMachine::run(uint32_t entry) {
    R5900Context main;
    main.pc = entry;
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
