#pragma once

// The host side of the IOP thread manager: the kernel libraries thbase and
// threadman (threads), thsemap (semaphores), thevent (event flags) and
// vblank, plus the scheduling queries of the emulator's run loop. IOP threads
// are cooperative: one runs at a time, and it gives up the processor by
// blocking, yielding, ending or when the run loop cuts its turn.

#include "iop_interpreter.h"
#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plexo::iop::detail {

inline constexpr uint32_t iopThreadExitAddress = 0x1FFFFF00;
inline constexpr uint64_t iopCyclesPerSecond = 36864000;

enum class IopThreadState : uint8_t {
    Dormant = 0,
    Ready = 1,
    Running = 2,
    Sleeping = 3,
    Delayed = 4,
    WaitSema = 5,
    WaitEventFlag = 6,
    Suspended = 7,
    Deleting = 8,
};

struct IopThreadRecord {
    int32_t id = 0;
    IopThreadState state = IopThreadState::Dormant;
    IopCpuState cpu;
    uint32_t entry = 0;
    uint32_t stackBase = 0;
    uint32_t stackSize = 0;
    uint32_t priority = 0;
    uint32_t initPriority = 0;
    uint32_t option = 0;
    uint32_t attr = 0;
    uint64_t wakeCycle = 0;
    int32_t waitId = 0;
    uint32_t waitBits = 0;
    uint32_t waitMode = 0;
    uint32_t waitResultAddr = 0;
    int32_t wakeupCount = 0;
    bool preempted = false;
    bool resumeFirst = false;
};

struct IopSemaRecord {
    int32_t id = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    int32_t count = 0;
    int32_t maxCount = 0;
};

struct IopEventFlagRecord {
    int32_t id = 0;
    uint32_t bits = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
};

class IopThreadman {
public:
    explicit IopThreadman(IopMemory& memory) : memory_(memory) {}

    bool dispatchThbase(uint32_t index, IopCpuState& cpu, uint64_t now);
    bool dispatchThsemap(uint32_t index, IopCpuState& cpu);
    bool dispatchThevent(uint32_t index, IopCpuState& cpu);

    IopThreadRecord* pickNext(uint64_t now);
    void endSlice(IopThreadRecord& thread, uint32_t exitPc);
    bool hasReadyResumeFirst() const;
    bool hasReadyAtLeast(uint32_t priority) const;
    uint64_t earliestWake(uint64_t limit) const;
    // A thread ready or running now (a delayed one counts once its wake
    // cycle is at or before now).
    bool anyRunnable(uint64_t now) const;
    void reapDeleted();
    void deleteThreadsInRange(uint32_t start, uint32_t size);
    int32_t createEventFlag(uint32_t attr, uint32_t option, uint32_t bits);
    bool setEventFlag(int32_t id, uint32_t bits);
    void sleepCurrent(IopCpuState& cpu);
    void delayCurrentUntil(uint64_t cycle, IopCpuState& cpu);
    void stateSignature(std::vector<uint64_t>& out) const;
    std::string describe() const;
    void reset();

    IopThreadRecord* current() const { return current_; }
    IopThreadRecord* findThread(int32_t id);
    const IopSemaRecord* findSema(int32_t id) const;
    const IopEventFlagRecord* findEventFlag(int32_t id) const;
    const std::map<int32_t, IopThreadRecord>& threads() const { return threads_; }

    // The wait test of WaitEventFlag and PollEventFlag.
    static bool flagSatisfied(uint32_t bits, uint32_t want, uint32_t mode);

private:
    void block(IopCpuState& cpu, IopThreadState state);
    void wakeFlagWaiters(IopEventFlagRecord& flag);
    void traceFlagOperation(uint32_t index, const IopCpuState& cpu);
    int32_t waitEventFlag(IopCpuState& cpu, bool poll);

    IopMemory& memory_;
    std::map<int32_t, IopThreadRecord> threads_;
    bool reapPending_ = false;
    std::map<int32_t, IopSemaRecord> semas_;
    std::map<int32_t, IopEventFlagRecord> flags_;
    int32_t nextThreadId_ = 1;
    int32_t nextSemaId_ = 1;
    int32_t nextFlagId_ = 1;
    IopThreadRecord* current_ = nullptr;
};

class IopVblank {
public:
    static constexpr uint64_t frameCycles = 615014;
    static constexpr uint64_t blankCycles = 38438;

    explicit IopVblank(IopThreadman& threads) : threads_(threads) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu, uint64_t now);

private:
    IopThreadman& threads_;
};

} // namespace plexo::iop::detail
