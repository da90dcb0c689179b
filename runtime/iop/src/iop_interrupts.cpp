/*
 * Answers guest calls by import index, updating per-line handler and enable maps or two registers
 * in IOP memory, and runs a line's handler as a guest call when the line is raised. Index 4 fills
 * the handler map and index 6 the enable map; raise() needs both entries before it calls anything.
 * Every raise adds to one of three process-wide counts, which live outside the object and so
 * outlast reset().
 */
#include "iop_interrupts.h"

#include "runtime/iop/iop_reports.h"

#include <atomic>
#include <cstdio>

namespace plexo::iop {

namespace {

struct LineCounters {
    std::atomic<uint64_t> dispatched[64] = {};
    std::atomic<uint64_t> disabled[64] = {};
    std::atomic<uint64_t> noHandler[64] = {};
};

LineCounters& lineCounters() {
    static LineCounters counters;
    return counters;
}

// The cast turns a negative line into a large unsigned value, so -1 and 64 both fail the one test
// and go uncounted.
void count(std::atomic<uint64_t> (&counters)[64], int32_t line) {
    if (static_cast<uint32_t>(line) < 64)
        counters[line].fetch_add(1, std::memory_order_relaxed);
}

constexpr uint32_t maskRegister = 0x1F801074;
constexpr uint32_t controlRegister = 0x1F801078;
constexpr uint32_t handlerBudget = 100000;

} // namespace

std::string iopInterruptCounterSummary() {
    LineCounters& c = lineCounters();
    std::string text;
    for (int line = 0; line < 64; ++line) {
        const unsigned long long d = c.dispatched[line].load(std::memory_order_relaxed);
        const unsigned long long off = c.disabled[line].load(std::memory_order_relaxed);
        const unsigned long long none = c.noHandler[line].load(std::memory_order_relaxed);
        if (d == 0 && off == 0 && none == 0)
            continue;
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, " %d=%llu/%llu/%llu", line, d, off, none);
        text += buffer;
    }
    return text;
}

namespace detail {

bool IopInterrupts::dispatchImport(uint32_t index, IopCpuState& cpu, IopGuestExecutor& executor) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    const int32_t line = static_cast<int32_t>(a0);
    uint32_t result = 0;
    switch (index) {
    case 3:
    case 15:
    case 16:
    case 23:
    case 24:
    case 25:
    case 28:
    case 30:
        break;
    case 4:
        // The registering caller's gp is kept, because the handler later runs with it. A second
        // registration replaces the first.
        handlers_[line] = {a2, a3, cpu.gpr[iopRegGp]};
        break;
    case 5:
        handlers_.erase(line);
        break;
    case 6:
        enabled_[line] = true;
        if (a0 < 32)
            memory_.write32(maskRegister, memory_.interruptMask() | 1u << a0);
        break;
    case 7:
        if (a1 != 0)
            memory_.write32(a1, a0);
        if (a0 < 32)
            memory_.write32(maskRegister, memory_.interruptMask() & ~(1u << a0));
        enabled_[line] = false;
        break;
    case 8:
        memory_.write32(controlRegister, 0);
        break;
    case 9:
        memory_.write32(controlRegister, 1);
        break;
    case 14:
        if (a0 != 0)
            result = static_cast<uint32_t>(
                executor.callWithBudget(a0, a1, a2, a3, 0, cpu.gpr[iopRegGp], handlerBudget));
        break;
    case 17:
        // The old control value is stored before the register is cleared.
        if (a0 != 0)
            memory_.write32(a0, memory_.interruptControl());
        memory_.write32(controlRegister, 0);
        break;
    case 18:
        memory_.write32(controlRegister, a0 != 0 ? 1 : 0);
        break;
    default:
        return false;
    }
    cpu.gpr[iopRegV0] = result;
    return true;
}

// The enable is tested first, so a disabled line without a handler counts as disabled.
bool IopInterrupts::raise(int32_t line, IopGuestExecutor& executor) {
    LineCounters& c = lineCounters();
    const auto on = enabled_.find(line);
    if (on == enabled_.end() || !on->second) {
        count(c.disabled, line);
        return false;
    }
    const auto it = handlers_.find(line);
    if (it == handlers_.end() || it->second.function == 0) {
        count(c.noHandler, line);
        return false;
    }
    count(c.dispatched, line);
    const Handler h = it->second;
    executor.callWithBudget(h.function, h.argument, 0, 0, 0, h.gp, handlerBudget);
    return true;
}

void IopInterrupts::reset() {
    handlers_.clear();
    enabled_.clear();
}

} // namespace detail
} // namespace plexo::iop
