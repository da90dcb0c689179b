// Branch dispatch, the system-call, break, exception and VU0 services, the
// function-table operations and the missing-target report.

#include "runtime/core/branch_trace.h"
#include "runtime/core/ps2_runtime.h"

#include "abi/guest_context.h"
#include "abi/host_services.h"
#include "platform/display_check.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <SDL_messagebox.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace veskar2 {
namespace {

// Guest RAM as the dump writes it, 32 MiB; the limit 0x1FFFFFC in readWords is its last aligned
// word.
constexpr uint32_t rdramBytes = 0x2000000;
constexpr uint32_t vu0MemoryBytes = 0x1000;
// Bounds one VU0 call, so that a micro program that loops forever still gives control back to the
// translated code.
constexpr uint32_t vu0CycleBudget = 4096;

std::atomic<Vu0CallHook> vu0CallHook{nullptr};
// Holds -2 until the variable is read, -1 for no override, otherwise the cycles that replace a
// loop charge of 32.
std::atomic<int32_t> loopCycles{-2}; // -2: not read yet

std::mutex reportMutex;

// The dense table first, then the overlay fallback.
inline HostHandler findHostFunction(const FunctionTable& table, uint32_t pc, uint8_t* rdram) {
    if (HostHandler fn = table.find(pc))
        return fn;
    return table.fallbackLookup(pc, rdram);
}

// Takes its text by value because it runs on a detached thread that can outlive the report's
// buffer.
void showMissingFunctionDialog(std::string text) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, "Veskar II PC: missing function", text.c_str(),
                             nullptr);
}

// Words that could not be read stay 0, and readable is true only when all four were read, so a 0
// can be told from a gap.
struct GuestWords {
    uint32_t w[4] = {0, 0, 0, 0};
    bool readable = false;
};

// Four words at an RDRAM offset, each readable only up to 0x1FFFFFC.
GuestWords readWords(const uint8_t* rdram, uint32_t offset) {
    GuestWords words;
    words.readable = rdram != nullptr;
    for (uint32_t i = 0; i < 4; ++i) {
        // The sum is 64 bits wide so that an offset near the top cannot wrap: 0xFFFFFFFC + 4 would
        // become 0 and read the start of RAM. Offsets are not masked, so 0x80100000 counts as
        // unreadable. From 0x1FFFFF8, two words are read and the other two stay 0.
        const uint64_t at = uint64_t{offset} + 4 * i;
        if (rdram != nullptr && at <= 0x1FFFFFC)
            std::memcpy(&words.w[i], rdram + at, 4);
        else
            words.readable = false;
    }
    return words;
}

} // namespace

void setVu0CallHook(Vu0CallHook hook) {
    vu0CallHook.store(hook);
}

void setFallbackLookup(FallbackLookup lookup, void* user) {
    FunctionTable::process().setFallbackLookup(lookup, user);
}

void raiseGuestException(R5900Context& ctx, int32_t code, bool tlbRefill) {
    enterGuestException(ctx, code, tlbRefill);
}

// The target is the pc held by the context when the handler runs, not the PC once passed to
// lookupFunction. No branch source is known here, so it is reported as 0.
void defaultDispatchHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    runtime->reportMissingTarget(rdram, ctx, ctx->pc, 0, PS2_BRANCH_INDIRECT_JUMP, "dispatch");
}

int32_t loopCycleOverride() {
    int32_t value = loopCycles.load(std::memory_order_relaxed);
    if (value == -2) {
        // A missing or rejected value is stored as -1, so the environment is not read again until
        // the test reset. Two threads that both find -2 parse the same text and store the same
        // result, which is why relaxed order is enough.
        value = parseLoopCycles(veskar2::env::text("PLEXO_LOOP_CYCLES"));
        loopCycles.store(value, std::memory_order_relaxed);
    }
    return value;
}

void resetLoopCycleOverrideForTest() {
    loopCycles.store(-2);
}

} // namespace veskar2

using namespace veskar2;

// ---- Function table ---------------------------------------------------------

bool PS2Runtime::hasFunction(uint32_t pc) const {
    // Unlike lookupFunction, this leaves the branch trace alone and logs nothing on a miss. The
    // cast is there because the fallback takes a writable memory pointer while this method is
    // const.
    return findHostFunction(*functionTable_, pc, const_cast<PS2Runtime*>(this)->memory_.rdram()) !=
           nullptr;
}

HostHandler PS2Runtime::lookupFunction(uint32_t pc) {
    // Recorded before the search, so on a miss the trace in the error line ends with the PC that
    // was not found.
    branchTrace().record(pc);
    if (HostHandler fn = findHostFunction(*functionTable_, pc, memory_.rdram()))
        return fn;
    const FunctionTable& table = *functionTable_;
    const std::string trace = formatBranchTrace();
    log::print(log::blocks::err,
               "Error: No exact recompiled function for guest PC 0x%x tableBase=0x%x "
               "tableEnd=0x%x codeRegion=%s trace=%s\n",
               pc, table.base(), table.end(), memory_.isCodeAddress(pc) ? "yes" : "no",
               trace.c_str());
    return &defaultDispatchHandler;
}

bool PS2Runtime::installOverride(uint32_t pc, HostHandler fn) {
    FunctionTable& table = *functionTable_;
    // An override can only replace a slot of the generated dense table; a PC outside its range is
    // logged and answered with false.
    if (table.replace(pc, fn))
        return true;
    log::print(log::blocks::functionTable,
               "cannot replace guest PC 0x%x: outside generated dense table "
               "[0x%x, 0x%x)\n",
               pc, table.base(), table.end());
    return false;
}

bool PS2Runtime::replaceFunction(uint32_t pc, HostHandler fn) {
    return installOverride(pc, fn);
}

// ---- System-call vectors ------------------------------------------------------

namespace {

// These bounds keep the vector's word inside the first 512 KiB of RAM: -18400 gives offset 0 and
// 112671 gives 0x7FFFC. A number outside them would make vectorOffset wrap or point past that
// area.
bool vectorWordInRange(int32_t number) {
    return number >= -18400 && number <= 112671;
}

// Four bytes per vector, counted from 0x11F80, so number 1 lands at 0x11F84. Negative numbers lie
// below the base, hence the signed 64-bit product before the cast.
uint32_t vectorOffset(int32_t number) {
    return static_cast<uint32_t>(0x11F80 + 4 * static_cast<int64_t>(number));
}

// Does no bounds check of its own: callers pass a fixed low offset or one whose number passed
// vectorWordInRange.
void writeRdramWord(uint8_t* rdram, uint32_t offset, uint32_t value) {
    std::memcpy(rdram + offset, &value, 4);
}

} // namespace

// Keeps two records in step under one lock: the map that findSyscallVector reads and the word the
// guest can read in its own table. Address 0 removes a vector from both.
void PS2Runtime::setSyscallVector(uint8_t* rdram, int32_t number, uint32_t address) {
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    if (address != 0)
        syscallVectors_[number] = address;
    else
        syscallVectors_.erase(number);
    // With null memory, or a number outside the table's range, just the map changes. A later
    // refreshSyscallVectors writes the in-range vectors that were registered without memory.
    if (rdram != nullptr && vectorWordInRange(number)) {
        const uint32_t offset = vectorOffset(number);
        writeRdramWord(rdram, offset, address);
        // The set remembers which guest words hold a vector, so that a refresh can clear exactly
        // those.
        if (address != 0)
            syscallVectorOffsets_.insert(offset);
        else
            syscallVectorOffsets_.erase(offset);
    }
}

bool PS2Runtime::findSyscallVector(int32_t number, uint32_t& address) {
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    auto it = syscallVectors_.find(number);
    if (it == syscallVectors_.end())
        return false;
    // Written only on a hit; after a false answer the caller's variable still has its old value.
    address = it->second;
    return true;
}

void PS2Runtime::refreshSyscallVectors(uint8_t* rdram) {
    if (rdram == nullptr)
        return;
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    // Old words are cleared before the new ones are written; the other way round would wipe
    // vectors that are still registered.
    for (uint32_t offset : syscallVectorOffsets_)
        writeRdramWord(rdram, offset, 0);
    syscallVectorOffsets_.clear();
    // The kernel keeps the table's address 0x80011F80 as two halves.
    writeRdramWord(rdram, 0x2F0, 0x8001);
    writeRdramWord(rdram, 0x2F8, 0x1F80);
    syscallVectorOffsets_.insert(0x2F0);
    syscallVectorOffsets_.insert(0x2F8);
    for (const auto& [number, address] : syscallVectors_) {
        // Such a vector has no word in guest memory but can still be found through
        // findSyscallVector.
        if (!vectorWordInRange(number))
            continue;
        const uint32_t offset = vectorOffset(number);
        writeRdramWord(rdram, offset, address);
        syscallVectorOffsets_.insert(offset);
    }
}

// ---- Services -----------------------------------------------------------------

namespace {

// One guest call nested on the host stack, for as long as its callee runs;
// a transfer to the dispatcher unwinds it like a return.
class NestedGuestCall {
public:
    // Counting in the constructor and destructor keeps the depth right when the callee leaves by
    // an exception too; a missed decrement would bring the nesting limit closer with every such
    // call.
    explicit NestedGuestCall(uint32_t& depth) : depth_(depth) { ++depth_; }
    ~NestedGuestCall() { --depth_; }
    NestedGuestCall(const NestedGuestCall&) = delete;
    NestedGuestCall& operator=(const NestedGuestCall&) = delete;

private:
    uint32_t& depth_;
};

} // namespace

// True means that a nested call came back to returnAddress and the translated code may go on in
// line. False means that it must return to its host caller, with ctx->pc telling where the guest
// goes on.
bool PS2Runtime::hostBranch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                            uint32_t source, uint32_t returnAddress, int32_t kind,
                            const char* operation) {
    // The hit path: a charge below the scheduler's horizon and a target in
    // the dense table.
    ctx->pc = target;
    // Each branch costs 8 cycles. When the fast charge is refused, nothing has been charged yet,
    // so branchSlowly is told false and makes the exact charge itself.
    if (veskar2::EeSchedulerBase* scheduler = runtime->scheduler_.get();
        scheduler != nullptr && !scheduler->chargeBelowHorizon(8)) [[unlikely]]
        return branchSlowly(runtime, rdram, ctx, target, source, returnAddress, kind, operation,
                            false);
    // Searches the dense table alone; overlay code is found in branchSlowly. The 8 cycles are
    // already paid by then, and passing true keeps them from being charged twice.
    const HostHandler fn = runtime->functionTable_->find(target);
    if (fn == nullptr) [[unlikely]]
        return branchSlowly(runtime, rdram, ctx, target, source, returnAddress, kind, operation,
                            true);
    if (kind == PS2_BRANCH_DIRECT_CALL || kind == PS2_BRANCH_INDIRECT_CALL)
        return callGuest(runtime, rdram, ctx, fn, target, returnAddress);
    // A return goes back to the caller, which goes on in line when this is
    // its return address; a jump leaves for the dispatcher.
    if (kind != PS2_BRANCH_RETURN)
        runtime->callState_.leaving = 1;
    // For a return, leaving stays as it was. If a callee entered with return address 0x100010
    // returns there, callGuest finds leaving 0 and pc 0x100010, and answers true to the code that
    // made the call.
    return false;
}

bool PS2Runtime::branchSlowly(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t target, uint32_t source, uint32_t returnAddress,
                              int32_t kind, const char* operation, bool charged) {
    // Every false answer sends the translated code back to its dispatcher,
    // and with it each caller that waits on the host stack for it.
    auto leave = [runtime] {
        runtime->callState_.leaving = 1;
        return false;
    };
    // A true answer from the scheduler sends the code out before the transfer is made. The branch
    // is not lost, because hostBranch has already put the target in pc and the dispatcher can
    // start there.
    if (!charged && runtime->scheduler_ && runtime->scheduler_->chargeCycles(8))
        return leave();
    // Searches again, this time with the overlay fallback, since a miss in the dense table does
    // not yet mean that the code is missing.
    const HostHandler fn =
        findHostFunction(*runtime->functionTable_, target, runtime->memory_.rdram());
    if (kind == PS2_BRANCH_DIRECT_CALL || kind == PS2_BRANCH_INDIRECT_CALL) {
        // A call without code cannot be nested, so it is reported and the whole host stack of
        // callers leaves with pc at the missing target.
        if (fn == nullptr) {
            runtime->reportMissingTarget(rdram, ctx, target, source, kind, operation);
            ctx->pc = target;
            return leave();
        }
        return callGuest(runtime, rdram, ctx, fn, target, returnAddress);
    }
    // A jump or return to 0 ends a guest invocation (its ra was 0); the EE
    // scheduler takes it from there.
    if (fn == nullptr && target != 0)
        runtime->reportMissingTarget(rdram, ctx, target, source, kind, operation);
    ctx->pc = target;
    // A return that found code goes back to the caller, which goes on in line
    // when this is its return address; a jump leaves for the dispatcher.
    if (kind != PS2_BRANCH_RETURN || fn == nullptr)
        runtime->callState_.leaving = 1;
    return false;
}

// Runs the callee on the host stack and then judges from leaving, the stop flag and pc whether the
// caller may go on in line.
bool PS2Runtime::callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, HostHandler fn,
                           uint32_t target, uint32_t returnAddress) {
    auto leave = [runtime] {
        runtime->callState_.leaving = 1;
        return false;
    };
    // Too deep on the host stack: the dispatcher starts the callee (its
    // return address is already in ra).
    if (runtime->callState_.depth >= maxNestedGuestCalls)
        return leave();
    branchTrace().record(target);
    // Cleared just before the call: a 1 left by an earlier transfer would otherwise make this
    // callee's normal return look like a departure.
    runtime->callState_.leaving = 0;
    {
        NestedGuestCall nested(runtime->callState_.depth);
        fn(rdram, ctx, runtime);
    }
    // Translated code that left for the dispatcher may have left pc at
    // its own entry (a loop edge or a call back to its first
    // instruction); only a host handler, which never writes pc, comes
    // back with pc still at the target.
    if (runtime->callState_.leaving != 0 || runtime->stopRequested() || ctx->pc == 0)
        return leave();
    // Reached only with leaving at 0, so an unchanged pc means a host handler that finished; its
    // return is completed here on its behalf.
    if (ctx->pc == target)
        ctx->pc = returnAddress;
    if (ctx->pc == returnAddress)
        return true;
    // The callee returned to some other address, for example after the guest changed ra. The
    // callers on the host stack no longer match the guest's position, so they all unwind to the
    // dispatcher.
    return leave();
}

// Charges the cycles of a loop pass; true tells the translated loop to leave for the dispatcher,
// false to continue. The override applies only to a charge of 32, and other amounts are charged as
// given.
bool PS2Runtime::hostLoopTick(PS2Runtime* runtime, uint32_t cycles) {
    veskar2::EeSchedulerBase* scheduler = runtime->scheduler_.get();
    if (cycles == 32) {
        const int32_t override = loopCycles.load(std::memory_order_relaxed);
        if (override == -2) [[unlikely]]
            return chargeExactly(runtime, cycles);
        // With an override of 16 the pass costs 16 instead of 32, and 0 makes it free; -1 fails
        // the test and leaves 32.
        if (override >= 0)
            cycles = static_cast<uint32_t>(override);
        // Recompiled code takes the next passes below the horizon itself.
        if (scheduler != nullptr)
            scheduler->setPassCycles(cycles);
    }
    if (scheduler == nullptr || scheduler->chargeBelowHorizon(cycles)) [[likely]]
        return false;
    // The amount may already be the override. An override of 100 is not 32 and passes through
    // chargeExactly unchanged, while an override of 32 is replaced by itself, so it is not applied
    // twice.
    return chargeExactly(runtime, cycles);
}

// A first charge of 32 reads the override here; every charge that reaches
// this point passes the scheduler's exact check.
bool PS2Runtime::chargeExactly(PS2Runtime* runtime, uint32_t cycles) {
    veskar2::EeSchedulerBase* scheduler = runtime->scheduler_.get();
    if (cycles == 32) {
        const int32_t override = loopCycleOverride();
        if (override >= 0)
            cycles = static_cast<uint32_t>(override);
        if (scheduler != nullptr)
            scheduler->setPassCycles(cycles);
    }
    // When the scheduler wants control, leaving must be set as well as true returned: the answer
    // ends this loop, and the flag makes each waiting callGuest unwind too.
    if (scheduler != nullptr && scheduler->chargeCycles(cycles)) {
        runtime->callState_.leaving = 1;
        return true;
    }
    return false;
}

// The descriptor's entries.
bool ps2_services::branch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                          uint32_t source, uint32_t returnAddress, int32_t kind,
                          const char* operation) {
    return PS2Runtime::hostBranch(runtime, rdram, ctx, target, source, returnAddress, kind,
                                  operation);
}
bool ps2_services::loopTick(PS2Runtime* runtime, uint32_t cycles) {
    return PS2Runtime::hostLoopTick(runtime, cycles);
}

void PS2Runtime::hostSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t encodedCode) {
    if (ctx->inDelaySlot)
        throw std::runtime_error(
            "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic "
            "basic block model and is structurally unsupported by the emulator.");
    // A code of 0 in the instruction means that the number is in v1. It is read as signed, so
    // 0xFFFFFFFC there is call -4.
    const int32_t number =
        static_cast<int32_t>(encodedCode != 0 ? encodedCode : ctx->gpr[PS2_V1].u32[0]);
    const SyscallHooks hooks = syscallHooks();
    if (hooks.dispatchNumbered == nullptr)
        throw NotBuiltYetError("system call " + std::to_string(number) +
                               ": the system-call dispatch is not built yet");
    // The translated code checks pc right after the call, so a switch of
    // threads in the call can come back this way rather than by a throw.
    veskar2::EeSchedulerBase* scheduler = runtime->scheduler_.get();
    // Closes the road when the dispatch throws. On a normal return closeReturnRoad runs a second
    // time here with its answer ignored, so it must accept a road that is already closed.
    struct Road {
        veskar2::EeSchedulerBase* scheduler;
        ~Road() {
            if (scheduler != nullptr)
                scheduler->closeReturnRoad();
        }
    } road{scheduler};
    if (scheduler != nullptr)
        scheduler->openReturnRoad();
    const bool known = hooks.dispatchNumbered(number, rdram, ctx, runtime);
    // A true answer means that the call came back by the road as a thread switch. The result in
    // known is then ignored, and the flag sends the translated code and its callers to the
    // dispatcher.
    if (scheduler != nullptr && scheduler->closeReturnRoad()) {
        runtime->callState_.leaving = 1;
        return;
    }
    if (known)
        return;
    if (hooks.reportUnknown == nullptr)
        throw NotBuiltYetError("system call " + std::to_string(number) +
                               ": the unknown-system-call report is not built yet");
    // Gets the code as encoded, not the resolved number; 0 tells it that the number came from v1.
    hooks.reportUnknown(rdram, ctx, runtime, encodedCode);
}

void PS2Runtime::hostBreak(PS2Runtime*, uint8_t*, R5900Context* ctx) {
    raiseGuestException(*ctx, guestExceptionBreakpoint, false);
}

// Only the TLB refill on a load is raised with the refill flag; other codes go in without it.
void PS2Runtime::hostRaiseException(PS2Runtime*, R5900Context* ctx, int32_t code) {
    raiseGuestException(*ctx, code, code == guestExceptionTlbRefillLoad);
}

// Runs a VU0 micro program to its end inside the call: the context's VU registers are copied into
// the interpreter, the program runs, and the results are copied back. Translated code sees just
// the context, so a register left out of either copy would be lost.
void PS2Runtime::callVu0Micro(PS2Runtime* runtime, uint8_t*, R5900Context* ctx,
                              uint32_t startArgument) {
    // Micro instructions are 8-byte pairs, so the low three bits are dropped: 0x13 starts at 0x10.
    // The hook also gets the raw argument.
    const uint32_t start = startArgument & ~7u;
    // A hook that answers true has replaced the whole call, including the copy back, so it must
    // leave the context's registers complete itself.
    if (const Vu0CallHook hook = vu0CallHook.load(std::memory_order_acquire))
        if (hook(runtime, ctx, start, startArgument))
            return;

    PS2Memory& memory = runtime->memory_;
    // The last start that fits is 0xFF8. The sum is 64 bits wide because 0xFFFFFFF8 + 8 would wrap
    // to 0 and pass the test.
    if (memory.vu0Micro() == nullptr || memory.vu0Data() == nullptr ||
        uint64_t{start} + 8 > vu0MemoryBytes) {
        // With nothing to run, flags and status are cleared and Q and R are set to 1.0, while the
        // vector and integer registers keep their values.
        ctx->vuStatus = 0;
        ctx->vuMac = 0;
        ctx->vuClip = 0;
        ctx->vuClipCopy = 0;
        ctx->vpuStat = 0;
        ctx->vuCallCleared = 0;
        ctx->vuQ = 1.0f;
        for (float& lane : ctx->vuR.f)
            lane = 1.0f;
        return;
    }

    VuInterpreter& vu = runtime->vu0_;
    // The interpreter is shared by all VU0 calls of this runtime. The reset must come before the
    // copies below, or it could wipe the registers just loaded.
    vu.reset();
    auto bitsOf = [](float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    };
    auto floatOf = [](uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    };
    for (int i = 0; i < 32; ++i)
        std::memcpy(vu.vf[i], ctx->vf[i].u32, 16);
    // Integer registers are 16 bits and signed in the interpreter: 0xFFFF goes in as -1 and is
    // cast back to 0xFFFF afterwards.
    for (int i = 0; i < 16; ++i)
        vu.vi[i] = static_cast<int16_t>(ctx->vi[i]);
    vu.vi[0] = 0;
    std::memcpy(vu.acc, ctx->vuAcc.u32, 16);
    vu.q = bitsOf(ctx->vuQ);
    vu.p = bitsOf(ctx->vuP);
    vu.i = bitsOf(ctx->vuI);
    // R keeps 23 mantissa bits under the fixed exponent of 1.0, so it reads as a float from 1 up
    // to just below 2; 0x00000001 becomes 0x3F800001.
    vu.r = (ctx->vuR.u32[0] & 0x7FFFFF) | 0x3F800000;
    vu.tpc = ctx->vuTpc;
    vu.mac = ctx->vuMac;
    vu.clip = ctx->vuClip;
    vu.status = ctx->vuStatus;
    // Bits 2 and 3 of FBRST enable the stops of VU0 on the D and T bits of an instruction.
    vu.dBitEnable = (ctx->fbrst >> 2) & 1;
    vu.tBitEnable = (ctx->fbrst >> 3) & 1;

    const VuRunResult run =
        vu.runMicroProgram(memory.vu0Micro(), vu0MemoryBytes, memory.vu0Data(), vu0MemoryBytes,
                           &runtime->gs_, &memory, start, 0, ctx->vuItop, vu0CycleBudget);
    // A cut-off program has no continuation: the registers are those of the
    // pair where the budget ran out, and the call is counted as cut off.
    if (run.budgetEnded)
        runtime->vu0CallsCutOff_.fetch_add(1, std::memory_order_relaxed);

    for (int i = 0; i < 32; ++i)
        std::memcpy(ctx->vf[i].u32, vu.vf[i], 16);
    for (int i = 0; i < 16; ++i)
        ctx->vi[i] = static_cast<uint16_t>(vu.vi[i]);
    std::memcpy(ctx->vuAcc.u32, vu.acc, 16);
    ctx->vuQ = floatOf(vu.q);
    ctx->vuP = floatOf(vu.p);
    ctx->vuI = floatOf(vu.i);
    // R is a single value in the interpreter but is kept in all four lanes of the context, and the
    // load above reads lane 0.
    for (uint32_t& lane : ctx->vuR.u32)
        lane = vu.r;
    ctx->vuTpc = vu.tpc;
    ctx->vuTpcCopy = vu.tpc;
    ctx->vuMac = vu.mac;
    ctx->vuClip = vu.clip;
    ctx->vuClipCopy = vu.clip;
    ctx->vuStatus = static_cast<uint16_t>(vu.status);
    // Bits 8 to 15 belong to VU1 and are kept. VU0's low byte is rebuilt, with 2 for a D stop and
    // 4 for a T stop: 0x0105 after a D stop becomes 0x0102. Its busy bit ends up clear because the
    // run is over.
    ctx->vpuStat =
        (ctx->vpuStat & 0xFF00u) | (run.stoppedOnD ? 2u : 0u) | (run.stoppedOnT ? 4u : 0u);
    ctx->vuCallCleared = 0;
    // Register vf0 is constant (0, 0, 0, 1) and vi0 constant 0; they are set again after the copy
    // back so that no value from the run can replace them.
    ctx->vf[0] = Ps2Reg128{};
    ctx->vf[0].f[3] = 1.0f;
    ctx->vi[0] = 0;
}

// ---- Missing targets ------------------------------------------------------------

void PS2Runtime::reportMissingTarget(uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                     uint32_t source, int32_t kind, const char* operation) {
    // The old count decides how much is reported: the first 16 misses get a log line, the very
    // first may also get a memory dump and a message box, and later ones are just counted.
    const uint32_t n = missingTargetCount_.fetch_add(1, std::memory_order_relaxed);
    auto reg = [ctx](unsigned r) { return ctx->gpr[r].u32[0]; };

    if (n < 16) {
        const GuestWords a0 = readWords(rdram, reg(PS2_A0));
        const GuestWords s0 = readWords(rdram, reg(PS2_S0));
        // Follows one pointer from each register block, the second word at s0 and the first word
        // at a0. A null or unreadable pointer leaves the four words at 0 and marked unreadable.
        GuestWords record;
        if (s0.readable && s0.w[1] != 0)
            record = readWords(rdram, s0.w[1]);
        GuestWords vtbl;
        if (a0.readable && a0.w[0] != 0)
            vtbl = readWords(rdram, a0.w[0]);
        const std::string trace = formatBranchTrace();
        auto yes = [](bool b) { return b ? "yes" : "no"; };

        // Taken after the guest words and the trace are gathered, so the lock covers only the
        // printing.
        std::lock_guard<std::mutex> lock(reportMutex);
        log::print(
            log::blocks::missingTarget,
            "kind=%s op=%s source=0x%x target=0x%x pc=0x%x ra=0x%x "
            "sp=0x%x gp=0x%x a0=0x%x a1=0x%x a2=0x%x a3=0x%x s0=0x%x s1=0x%x v0=0x%x v1=0x%x "
            "a0Readable=%s a0[0]=0x%x a0[4]=0x%x a0[8]=0x%x a0[c]=0x%x s0Readable=%s s0[0]=0x%x "
            "s0[4]=0x%x s0[8]=0x%x s0[c]=0x%x recordReadable=%s record[0]=0x%x record[4]=0x%x "
            "record[8]=0x%x record[c]=0x%x vtableReadable=%s vtbl[0]=0x%x vtbl[4]=0x%x "
            "vtbl[8]=0x%x vtbl[c]=0x%x codeRegion=%s policy=%d trace=%s\n",
            branchKindName(kind), operation != nullptr ? operation : "<unknown>", source, target,
            ctx->pc, reg(PS2_RA), reg(PS2_SP), reg(PS2_GP), reg(PS2_A0), reg(PS2_A1), reg(PS2_A2),
            reg(PS2_A3), reg(PS2_S0), reg(PS2_S1), reg(PS2_V0), reg(PS2_V1), yes(a0.readable),
            a0.w[0], a0.w[1], a0.w[2], a0.w[3], yes(s0.readable), s0.w[0], s0.w[1], s0.w[2],
            s0.w[3], yes(record.readable), record.w[0], record.w[1], record.w[2], record.w[3],
            yes(vtbl.readable), vtbl.w[0], vtbl.w[1], vtbl.w[2], vtbl.w[3],
            yes(memory_.isCodeAddress(target)), missingTargetPolicy_, trace.c_str());
    }

    if (n == 0 && rdram != nullptr) {
        const char* dump = veskar2::env::text("PLEXO_MISSING_TARGET_DUMP");
        if (veskar2::env::on("PLEXO_MISSING_TARGET_DUMP")) {
            std::string text = "gprs";
            char buffer[48];
            for (int r = 0; r < 32; ++r) {
                std::snprintf(buffer, sizeof buffer, " r%d=0x%llx", r,
                              static_cast<unsigned long long>(ctx->gpr[r].u64[0]));
                text += buffer;
            }
            std::string fileName(dump);
            // Only the name used to open the file gets forward slashes; the log shows the path as
            // it was set.
            std::replace(fileName.begin(), fileName.end(), '\\', '/');
            bool written = false;
            if (std::FILE* f = std::fopen(fileName.c_str(), "wb")) {
                written = std::fwrite(rdram, 1, rdramBytes, f) == rdramBytes;
                // The close is evaluated first so that it happens even after a short write. It
                // also counts as a failure if it fails, since buffered data may reach the disk
                // only then.
                written = (std::fclose(f) == 0) && written;
            }
            text += " ram_dump=";
            text += dump;
            text += written ? " written\n" : " FAILED\n";
            log::put(log::blocks::missingTarget, text);
        }

        const bool dialogOff = !veskar2::env::on("PLEXO_MISSING_TARGET_DIALOG");
        // Without a display (or in tests) there is nobody to show a box to.
        if (!dialogOff && !veskar2::env::on("VX_NO_MESSAGE_BOX") && displayAvailable()) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "The game reached code that was not recompiled, so it cannot go on.\n\n"
                          "Jump from 0x%08X to 0x%08X.\n\n"
                          "Please report this with the log; the details are in it.",
                          source, target);
            // The box blocks until someone closes it, so it gets its own thread and the game
            // thread does not wait. The string is copied because the buffer ends with this scope.
            std::thread(showMissingFunctionDialog, std::string(text)).detach();
        }
    }
    // The report returns normally, and pc is left at the missing target for the caller and the
    // dispatcher.
    ctx->pc = target;
}
