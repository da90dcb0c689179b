#pragma once

// The host side of the IOP kernel library intrman: handlers per interrupt
// line, line enables and the CPU-enable switch, and the process-wide counts
// per line.

#include "iop_guest_executor.h"
#include "iop_interpreter.h"
#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <map>
#include <string>

namespace plexo::iop::detail {

class IopInterrupts {
public:
    explicit IopInterrupts(IopMemory& memory) : memory_(memory) {}

    bool dispatchImport(uint32_t index, IopCpuState& cpu, IopGuestExecutor& executor);
    bool raise(int32_t line, IopGuestExecutor& executor);
    void reset();

private:
    struct Handler {
        uint32_t function = 0;
        uint32_t argument = 0;
        uint32_t gp = 0;
    };
    IopMemory& memory_;
    std::map<int32_t, Handler> handlers_;
    std::map<int32_t, bool> enabled_;
};

} // namespace plexo::iop::detail
