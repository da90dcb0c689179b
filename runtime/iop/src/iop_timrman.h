#pragma once

// The host side of the IOP kernel library timrman and the six hardware
// timers behind it. A timer keeps its count at a base cycle and works out the
// current count from the IOP clock on demand; compare and overflow events are
// due cycles the emulator's slice loop serves.

#include "iop_guest_executor.h"
#include "iop_interpreter.h"

#include <cstdint>
#include <string>

namespace plexo::iop::detail {

struct IopHardTimer {
    uint32_t address = 0;
    uint8_t sources = 0;
    uint8_t bits = 0;
    uint16_t maxPrescale = 0;
    uint8_t interrupt = 0;
    uint8_t refCount = 0;
    uint32_t source = 1;
    uint32_t prescale = 1;
    uint32_t setupMode = 0;
    uint32_t mode = 0;
    uint32_t counter = 0;
    uint32_t compare = 0;
    uint64_t baseCycle = 0;
    uint64_t compareCycle = ~0ull;
    uint64_t overflowCycle = ~0ull;
    bool setupDone = false;
    bool running = false;
    uint32_t compareHandler = 0;
    uint32_t compareArg = 0;
    uint32_t compareGp = 0;
    uint32_t overflowHandler = 0;
    uint32_t overflowArg = 0;
    uint32_t overflowGp = 0;
};

class IopTimrman {
public:
    IopTimrman();

    bool dispatchImport(uint32_t index, IopCpuState& cpu, uint64_t now);
    void service(uint64_t now, IopGuestExecutor& executor);
    uint64_t nextEvent(uint64_t limit) const;
    std::string describe(uint64_t now) const;
    void reset();

    const IopHardTimer& timer(int index) const { return timers_[index]; }
    static uint32_t countAt(const IopHardTimer& t, uint64_t now);
    static uint64_t cyclesFor(const IopHardTimer& t, uint64_t ticks);

private:
    IopHardTimer* fromId(uint32_t id);
    static uint32_t idOf(int index, const IopHardTimer& t);
    void resetTimer(int index);
    void reschedule(IopHardTimer& t, uint64_t now);
    void stop(IopHardTimer& t, uint64_t now);

    IopHardTimer timers_[6];
    uint32_t holdMode_ = 0;
    bool servicing_ = false;
};

} // namespace plexo::iop::detail
