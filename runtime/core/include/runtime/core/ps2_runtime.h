#pragma once

// The runtime object: owns the guest machine of one run (guest memory, the GS
// front-end, the VU interpreters, the sound bank, the IOP, the EE scheduler)
// and serves the host API that the recompiled code calls.

#include "abi/function_table.h"
#include "abi/host_services.h"
#include "runtime/core/engine_standins.h"
#include "runtime/core/guest_heap.h"
#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/iop/iop_system.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veskar2 {

// The host input of the pad library: an input callback (installed by the
// input hooks) and the scripted values written once per vsync. buildReply
// belongs to the pad library.
struct PadInputHook {
    // (user data, port, buttons with 1 = pressed, sticks as left X | left Y << 8
    // | right X << 16 | right Y << 24); may change both words.
    using InputCallback = void (*)(void* userData, int port, uint16_t* buttons, uint32_t* sticks);
    InputCallback callback = nullptr;
    void* userData = nullptr;
    // Written by the main thread once a frame while the game thread reads
    // them in its pad reads.
    std::atomic<uint16_t> scriptedButtons{0};         // 1 = forced pressed
    std::atomic<uint32_t> scriptedSticks{0x80808080}; // 0x80 per byte = no scripted value

    // The host input as a 32-byte reply: bytes 2-3 the button word (active
    // low), 4-7 right X, right Y, left X, left Y. False for a buffer below 32 bytes.
    bool buildReply(int port, int slot, uint8_t* reply, size_t size) const;
};

using RuntimeHook = void (*)(PS2Runtime* runtime, uint64_t user);

struct RuntimeHooks {
    RuntimeHook windowReady = nullptr;
    RuntimeHook perFrame = nullptr;
    RuntimeHook shutdown = nullptr;
    uint64_t user = 0;
    bool windowReadyRan = false;
};

// Guest position (pc, ra, sp, gp): the boot values at run start, then kept
// current by the scheduler.
struct GuestBootRecord {
    uint32_t pc = 0;
    uint32_t ra = 0;
    uint32_t sp = 0;
    uint32_t gp = 0;
};

using ThreadExitHandlerList = std::vector<std::pair<uint32_t, uint32_t>>; // (function, argument)

// Given (runtime, context, start address, raw argument), true when it ran the
// VU0 micro program itself.
using Vu0CallHook = bool (*)(PS2Runtime* runtime, R5900Context* ctx, uint32_t startAddress,
                             uint32_t rawArgument);
void setVu0CallHook(Vu0CallHook hook);
// The function table's fallback (the overlay sets install theirs).
void setFallbackLookup(FallbackLookup lookup, void* user);

// The exception entry of the guest processor, as the host API raises it.
void raiseGuestException(R5900Context& ctx, int32_t code, bool tlbRefill);

// What lookupFunction hands out for a PC without code: reports the missing
// target when it runs.
void defaultDispatchHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The display aspect the window and the picture use: above 0, or 0 for the
// picture's own width.
void setPresentAspect(float aspect);
float presentAspect();

// EE cycles handed to the IOP since the process started.
uint64_t eeCyclesGivenToIop();

// The loop-tick charge override (PLEXO_LOOP_CYCLES, read at first use), -1
// when none; reset makes the next use read the variable again (tests).
int32_t loopCycleOverride();
void resetLoopCycleOverrideForTest();

} // namespace veskar2

class PS2Runtime {
public:
    PS2Runtime();
    ~PS2Runtime();
    PS2Runtime(const PS2Runtime&) = delete;
    PS2Runtime& operator=(const PS2Runtime&) = delete;

    // ---- Life of a run -----------------------------------------------------

    // Memory (32 MiB), the core callbacks, the window (resizable, 448 pixels
    // high, as wide as the display aspect asks, else 640), the audio device
    // and the 60 frames-per-second target; then the window-ready hook. False,
    // with the reason on standard error, on any failure.
    bool initialize(const std::string& windowTitle);
    // Binds the GIF batch, the VU1 callbacks and the GS front-end to the
    // current memory; does nothing for memory already bound. False before
    // memory is initialised.
    bool syncCoreSubsystems();
    void setHooks(veskar2::RuntimeHook windowReady, veskar2::RuntimeHook perFrame,
                  veskar2::RuntimeHook shutdown, uint64_t user);
    // Sets the stop flag and stops and wakes the scheduler. Any thread.
    void requestStop();
    bool stopRequested() const { return __atomic_load_n(&callState_.stop, __ATOMIC_RELAXED) != 0; }
    // Clears the stop flag (at the start of a run).
    void clearStop() { __atomic_store_n(&callState_.stop, 0, __ATOMIC_RELAXED); }
    // Puts the calling guest thread to sleep for max(n, 1) vblanks; it then
    // resumes at resumeAddress. Does not return.
    [[noreturn]] void eeWaitVSyncTicks(uint32_t vblanks, uint32_t resumeAddress);

    // Loads the boot ELF into guest memory and places the heap above it.
    bool loadELF(const std::string& path);
    // The run: the game thread runs the guest through the EE scheduler while
    // this thread presents frames, until the window closes, a stop is
    // requested or the game thread ends. Built with the EE kernel
    // (runtime/kernel).
    void run();
    // Fills the present texture for one pass of the present loop.
    void buildPresentFrame(int& width, int& height);

    // ---- Function table and branch dispatch ------------------------------

    bool hasFunction(uint32_t pc) const;
    // Never null: a PC without code gets defaultDispatchHandler (after the
    // "No exact recompiled function" line). Records the PC in the branch trace.
    HostHandler lookupFunction(uint32_t pc);
    bool installOverride(uint32_t pc, HostHandler fn);
    bool replaceFunction(uint32_t pc, HostHandler fn);

    void setSyscallVector(uint8_t* rdram, int32_t number, uint32_t address);
    bool findSyscallVector(int32_t number, uint32_t& address);
    // At the start of a run: clears what the registry wrote, writes the
    // kernel's pointer to the vector table and every registered vector again.
    void refreshSyscallVectors(uint8_t* rdram);

    void reportMissingTarget(uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                             int32_t kind, const char* operation);
    uint32_t missingTargetCount() const {
        return missingTargetCount_.load(std::memory_order_relaxed);
    }
    int32_t missingTargetPolicy() const { return missingTargetPolicy_; }

    // ---- Host API services -------------------------------------------------

    // Guest calls that hostBranch nests on the host stack at most; a call
    // past them starts its callee from the dispatcher on a fresh host stack,
    // so no legal guest call depth can exhaust the game thread's stack.
    static constexpr uint32_t maxNestedGuestCalls = PS2_MAX_NESTED_CALLS;

    static bool hostBranch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                           uint32_t source, uint32_t returnAddress, int32_t kind,
                           const char* operation);
    static bool hostLoopTick(PS2Runtime* runtime, uint32_t cycles);
    static void hostSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t encodedCode);
    static void hostBreak(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
    static void hostRaiseException(PS2Runtime* unused, R5900Context* ctx, int32_t code);
    static void callVu0Micro(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t startArgument);

    static uint8_t hostRead8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address);
    static uint16_t hostRead16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                               uint32_t address);
    static uint32_t hostRead32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                               uint32_t address);
    static uint64_t hostRead64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                               uint32_t address);
    static void hostRead128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, void* destination16);
    static void hostWrite8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint8_t value);
    static void hostWrite16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, uint16_t value);
    static void hostWrite32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, uint32_t value);
    static void hostWrite64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, uint64_t value);
    static void hostWrite128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, const void* source16);
    // Raises the DMAC interrupts of the transfers that completed.
    void deliverMemoryInterrupts(uint8_t* rdram);

    // ---- Guest heap, arena, callback stacks ------------------------------

    uint32_t guestMalloc(uint32_t size, uint32_t alignment = 16) {
        return heap_.malloc(size, alignment);
    }
    uint32_t guestCalloc(uint32_t count, uint32_t size, uint32_t alignment = 16) {
        return heap_.calloc(count, size, alignment, memory_.rdram());
    }
    uint32_t guestRealloc(uint32_t address, uint32_t size, uint32_t alignment = 16) {
        return heap_.realloc(address, size, alignment, memory_.rdram());
    }
    void guestFree(uint32_t address) { heap_.free(address); }
    void setupGuestHeap(uint32_t start, uint32_t end) { heap_.setup(start, end); }
    uint32_t guestHeapStart() { return heap_.start(); }
    uint32_t guestHeapEnd() { return heap_.end(); }
    uint32_t guestArenaAlloc(uint32_t size, uint32_t alignment = 16) {
        return heap_.arenaAlloc(size, alignment);
    }
    bool guestArenaFree(uint32_t address) { return heap_.arenaFree(address); }
    uint32_t allocCallbackStack(uint32_t size, uint32_t alignment = 16) {
        return heap_.allocCallbackStack(size, alignment);
    }
    void checkStackRange(uint32_t low, uint32_t high) { heap_.checkStackRange(low, high); }
    veskar2::GuestHeap& guestHeap() { return heap_; }

    // ---- IOP bridge ----------------------------------------------------------

    uint32_t iopAlloc(uint32_t size, uint32_t alignment, uint32_t fixedAddress = 0);
    bool iopFree(uint32_t address);
    bool iopRead(uint32_t address, void* buffer, uint32_t length);
    bool iopWrite(uint32_t address, const void* bytes, uint32_t length);
    bool iopClear(uint32_t address, uint32_t length);
    bool iopRangeValid(uint32_t address, uint32_t length);
    bool iopHasServer(uint32_t serverId);
    int32_t iopModuleIdAt(uint32_t address);
    // The scope's call token goes into the request.
    plexo::iop::IopRpcReply& iopCallRpc(plexo::iop::IopRpcReply& result, uint8_t* rdram,
                                        R5900Context* ctx, plexo::iop::IopRpcRequest& request);
    int32_t iopAdviseRpcCall(const plexo::iop::IopRpcAdvice& advice);
    plexo::iop::IrxLoadResult& iopLoadModule(plexo::iop::IrxLoadResult& result,
                                             const std::string& devicePath,
                                             const uint8_t* arguments, uint32_t length);
    plexo::iop::IrxLoadResult& iopLoadModuleBuffer(plexo::iop::IrxLoadResult& result,
                                                   uint32_t imageAddress, const uint8_t* arguments,
                                                   uint32_t length);
    bool iopStopModule(int32_t moduleId, int32_t& result);
    void iopTick(uint8_t* rdram, const plexo::iop::SifDmaNotice* notice);
    void iopReset();
    void iopAdvanceCycles(uint64_t eeCycles);
    // See IopSystem::quietEeCycles (0 without an IOP).
    uint64_t iopQuietEeCycles();

    // ---- Kernel tables -----------------------------------------------------

    void addThreadExitHandler(int32_t threadId, uint32_t function, uint32_t argument);
    veskar2::ThreadExitHandlerList takeThreadExitHandlers(int32_t threadId);
    void dropThreadExitHandlers(int32_t threadId);

    // ---- What the runtime owns ---------------------------------------------

    veskar2::PS2Memory& memory() { return memory_; }
    veskar2::GifPacketBatcher& gifBatcher() { return gifBatcher_; }
    veskar2::GsFrontend& gs() { return gs_; }
    veskar2::PS2IopHostAdapter* iopAdapter() { return iopAdapter_.get(); }
    plexo::iop::IopSystem* iop() { return iop_.get(); }
    veskar2::SoundBank& soundBank() { return soundBank_; }
    veskar2::PadInputHook& padInputHook() { return padInputHook_; }
    veskar2::RomProfiles& romProfiles() { return romProfiles_; }
    veskar2::GuestFileTable& fileTable() { return fileTable_; }
    veskar2::VuInterpreter& vu0() { return vu0_; }
    veskar2::VuInterpreter& vu1() { return vu1_; }
    // VU0 micro calls whose program had not ended when the call's budget ran
    // out.
    uint64_t vu0CallsCutOff() const { return vu0CallsCutOff_.load(std::memory_order_relaxed); }
    R5900Context& mainContext() { return mainContext_; }
    veskar2::EeSchedulerBase* scheduler() { return scheduler_.get(); }
    const veskar2::RuntimeHooks& hooks() const { return hooks_; }
    veskar2::GuestBootRecord& bootRecord() { return bootRecord_; }
    bool windowOpen() const { return windowOpen_; }

private:
    void settleIopForAccess();
    void runVu1(bool start, uint32_t startAddress, uint32_t top, uint32_t itop);

    // First of all members, at the runtime's own address: recompiled code
    // finds the scheduler's loop clock through it (ps2LoopClockOf).
    Ps2LoopClock* loopClock_ = nullptr;
    // Right after it (ps2CallStateOf): the guest calls now nested on the host
    // stack, whether a service told the running translated code to return to
    // its dispatcher (set by every such answer, cleared before each nested
    // call, so that every caller up to the dispatcher leaves too, whatever pc
    // says), the stop flag and the dense table, which recompiled code reads
    // for the calls it makes in line.
    Ps2CallState callState_{0, 0, 0, 0, nullptr};
    // Declared in the order of construction; released in reverse.
    veskar2::PS2Memory memory_;
    veskar2::GifPacketBatcher gifBatcher_;
    veskar2::GsFrontend gs_;
    std::unique_ptr<veskar2::PS2IopHostAdapter> iopAdapter_;
    std::unique_ptr<plexo::iop::IopSystem> iop_;
    veskar2::SoundBank soundBank_;
    veskar2::PadInputHook padInputHook_;
    veskar2::RomProfiles romProfiles_;
    veskar2::GuestFileTable fileTable_;
    veskar2::VuInterpreter vu0_{0};
    veskar2::VuInterpreter vu1_{1};
    std::atomic<uint64_t> vu0CallsCutOff_{0};
    R5900Context mainContext_;
    std::unique_ptr<veskar2::EeSchedulerBase> scheduler_;
    std::mutex kernelTableLock_;
    std::unordered_map<int32_t, veskar2::ThreadExitHandlerList> threadExitHandlers_;
    std::unordered_map<int32_t, uint32_t> syscallVectors_;
    std::unordered_set<uint32_t> syscallVectorOffsets_;
    veskar2::GuestHeap heap_; // heap, callback-stack and arena locks and blocks
    int32_t missingTargetPolicy_ = 1;
    std::atomic<uint32_t> missingTargetCount_{0};
    // The charge that the scheduler's fast path left to its exact path,
    // out of line so that the fast path needs no frame.
    [[gnu::noinline]] static bool chargeExactly(PS2Runtime* runtime, uint32_t cycles);
    // hostBranch's roads off its hit path (an exact charge, a target the
    // dense table lacks) and its guest call, out of line so that the hit
    // path needs no frame of its own.
    [[gnu::noinline]] static bool branchSlowly(PS2Runtime* runtime, uint8_t* rdram,
                                               R5900Context* ctx, uint32_t target, uint32_t source,
                                               uint32_t returnAddress, int32_t kind,
                                               const char* operation, bool charged);
    [[gnu::noinline]] static bool callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                            HostHandler fn, uint32_t target,
                                            uint32_t returnAddress);
    veskar2::RuntimeHooks hooks_;
    veskar2::GuestBootRecord bootRecord_;
    uint8_t* boundRdram_ = nullptr;
    uint8_t* boundGsLocalMemory_ = nullptr;

    bool windowOpen_ = false;
    // The process-wide table, looked up once: branch dispatch reads it on
    // every translated branch.
    veskar2::FunctionTable* const functionTable_ = &veskar2::FunctionTable::process();
};
