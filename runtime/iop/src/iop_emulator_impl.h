#pragma once

// The inside of the emulated IOP: the clock and its budget, the slice loop,
// single steps, host-initiated guest calls, scheduled interrupt events,
// deferred calls, sound pacing, the poll-loop detector and the import
// dispatch. Reached by the kernel-library components and the tests.

#include "iop_cd_drive.h"
#include "iop_clib.h"
#include "iop_devices.h"
#include "iop_emulator.h"
#include "iop_guest_executor.h"
#include "iop_interpreter.h"
#include "iop_interrupts.h"
#include "iop_irx.h"
#include "iop_library_registry.h"
#include "iop_sif.h"
#include "iop_threadman.h"
#include "iop_timrman.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plexo::iop::detail {

inline constexpr uint32_t iopCallReturnAddress = 0x1FFFFF04;

struct IopDeferredCall {
    uint32_t function = 0;
    uint32_t gp = 0;
    uint32_t argument = 0;
};

// The settings the emulator reads once from the environment.
struct IopSettings {
    bool payback = true;
    bool pollSkip = true;
    bool perfLog = false;
    uint64_t describeEverySeconds = 0;
    bool wakePreempt = true;
    uint32_t traceLow = 1;
    uint32_t traceHigh = 0;
    uint64_t traceLimit = 100000;
    uint64_t traceFrom = 0;
    std::string traceLibrary;
    // Runs of instructions from the decode cache; off, every instruction is
    // one step (the reference the cache is measured and checked against).
    bool decodeCache = true;
};
const IopSettings& iopSettings();
// The settings as the environment gives them now.
IopSettings iopReadSettings();
// Tests change the settings the process read.
IopSettings& iopSettingsForTest();

enum IopDispatchResult : uint32_t {
    iopDispatchHandled = 0,
    iopDispatchJump = 1,
    iopDispatchNotHandled = 2
};

struct IopEmulator::Impl final : IopGuestExecutor {
    explicit Impl(IopHost& host);
    ~Impl() override;

    // IopGuestExecutor
    int32_t call(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                 uint32_t gp) override;
    int32_t callWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                           uint32_t gp, uint32_t budget) override;

    void reset();
    void advanceEeCycles(uint64_t eeCycles);
    uint64_t quietEeCycles();
    void runCyclesTimed(uint64_t n);
    void runCycles(uint64_t n);
    uint64_t nextEventCycle(uint64_t limit);
    uint32_t runCpu(IopCpuState& state, uint32_t budget);
    bool stepCpu(IopCpuState& state);
    // A run of instructions through the decode cache, up to `budget`;
    // returns how many ran (0: the next instruction needs a step).
    uint32_t runDecoded(IopCpuState& state, uint64_t budget);
    // After an exception entry: false (and the state halted, with the
    // "[IOP] guest exception" line) when no handler lies at its vector.
    bool exceptionHandled(IopCpuState& state, uint32_t pc);
    // faulted, when given: whether the call ended in a guest exception.
    int32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                      uint32_t gp, uint32_t budget, bool* faulted = nullptr);
    uint32_t dispatchImport(const IopImportResolution& import, IopCpuState& state);
    void collectHardwareEvents();
    void fireDueEvents();
    void runDeferredCalls();
    void scheduleDeferredCall(uint64_t due, const IopDeferredCall& call);
    void produceSound();
    void waitOutsideThread(const std::string& library, uint32_t index, IopCpuState& state);
    IopRpcReply callRpc(const IopRpcRequest& request);
    IrxLoadResult loadModuleFile(std::string_view path, const void* arguments,
                                 int32_t argumentLength);
    IrxLoadResult loadModuleFromMemory(uint32_t address, const void* arguments,
                                       int32_t argumentLength);
    IrxLoadResult loadIrxImage(std::string_view path, std::span<const uint8_t> image,
                               const void* arguments, int32_t argumentLength);
    bool stopModule(int32_t id, int32_t* out);
    int32_t moduleIdAt(uint32_t address) const;
    void excuseWait(uint64_t start);
    std::string describe() const;

    // Poll-loop detector.
    bool checkPollLoop(const IopImportResolution& import, IopCpuState& state);
    void armPollLoop(int32_t thread, const IopCpuState& state);
    void disarmPollLoop();
    bool fastForwardPollLoop(IopThreadRecord& thread, uint64_t target);
    bool interruptDeliverable(const IopCpuState& state) const {
        const uint32_t status = state.cop0[iopCop0Status];
        return (status & 1) && !(status & 2) && memory.interruptControl() != 0 &&
               (memory.interruptStatus() & memory.interruptMask()) != 0;
    }

    void writePerfReport();

    IopHost& host;
    IopMemory memory;
    IopThreadman threadman{memory};
    IopVblank vblank{threadman};
    IopInterrupts interrupts{memory};
    IopTimrman timers;
    IopInterpreter interpreter{memory};
    IopLibraryRegistry libraries{memory};
    IopLoadcore loadcore{memory, libraries};
    IopSif sif{host, memory, threadman};
    IopStdio stdio{host, memory};
    IopSysclib sysclib{memory};
    IopSysmem sysmem{host, memory};
    IopCdDrive cdvdman{host, memory, threadman};
    IopHeaplib heaplib{memory};
    IopDmacman dmacman{memory};
    IopIomanDevices ioman{memory};
    std::map<int32_t, IrxModuleRecord> modules;
    int32_t nextModuleId = 1;

    std::map<int32_t, uint64_t> events;
    uint64_t earliestEvent = ~0ull;
    std::multimap<uint64_t, IopDeferredCall> deferred;

    uint64_t now = 0;
    uint64_t lastSampleCycle = 0;
    uint64_t nextDescribeCycle = 0;
    uint64_t cycleBase = 0;
    std::vector<int16_t> soundBuffer;
    // Where the internal sound model stands in its 256-sample block.
    uint32_t soundBlockPosition = 0;
    uint64_t instructions = 0;
    uint64_t eeRemainder = 0;
    uint64_t eeTarget = 0;
    uint64_t paybackAccumulator = 0;
    uint64_t excusedTotal = 0;
    uint64_t repaidTotal = 0;
    uint64_t forgivenTotal = 0;
    bool inWait = false;
    uint32_t lastRpcSid = 0;
    uint32_t lastRpcFunction = 0;
    uint64_t sliceEnd = 0;

    struct PollDetector {
        int32_t thread = 0;
        uint32_t pc = 0, ra = 0, sp = 0;
        uint32_t iterations = 0;
        uint32_t mismatches = 0;
        IopCpuState state;
        std::vector<uint64_t> signature;
        uint64_t slowAccesses = 0;
        uint64_t controlTransfers = 0;
        std::vector<IopWriteRecord> currentLog;
        std::vector<IopWriteRecord> previousLog;
        bool confirmed = false;
        uint64_t writeCountAtConfirm = 0;
    } poll;

    IopThreadRecord* currentThread = nullptr;
    std::vector<uint64_t> latestSignature;
    uint64_t controlTransfers = 0;

    struct ThreadStats {
        uint64_t instructions = 0;
        uint64_t turns = 0;
        uint32_t entry = 0;
        std::map<uint32_t, uint64_t> blocks;
    };
    struct Perf {
        uint64_t lastReportNs = 0;
        uint64_t cycles = 0, instructions = 0, hostNs = 0, slices = 0;
        uint64_t skips = 0, skippedCycles = 0;
        uint64_t outsideInstructions = 0;
        int timedDepth = 0;
        std::map<int32_t, ThreadStats> threads;
        std::map<std::pair<std::string, uint32_t>, uint64_t> imports;
    } perf;

    IopCpuState* innermost = nullptr;
    struct Watcher {
        const std::string* library = nullptr;
        uint32_t index = 0;
        uint32_t a0 = 0, a1 = 0, a2 = 0;
        uint64_t deadline = 0;
        IopCpuState* state = nullptr;
        bool fired = false;
        bool installed = false;
    } watcher;
    bool firingEvents = false;
    bool runningDeferred = false;
    uint32_t callDepth = 0;
    // Guest exceptions that stopped a call or thread; their lines are rate-limited.
    uint64_t guestExceptions = 0;

    bool watcherCondition(const Watcher& w) const;
};

} // namespace plexo::iop::detail
