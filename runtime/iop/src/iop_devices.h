#pragma once

// Three small IOP kernel libraries served on the host: dmacman on the DMA
// registers of the IOP memory, heaplib on the IOP memory's allocator, and
// the device table behind ioman's device registration and removal.

#include "iop_guest_executor.h"
#include "iop_interpreter.h"
#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexo::iop::detail {

class IopDmacman {
public:
    explicit IopDmacman(IopMemory& memory) : memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopMemory& memory_;
};

class IopHeaplib {
public:
    explicit IopHeaplib(IopMemory& memory) : memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopMemory& memory_;
};

struct IopDeviceRecord {
    uint32_t device = 0;
    uint32_t gp = 0;
    std::string name;
};

class IopIomanDevices {
public:
    static constexpr size_t deviceLimit = 16;

    explicit IopIomanDevices(IopMemory& memory) : memory_(memory) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu, IopGuestExecutor& executor);
    void clear() { devices_.clear(); }
    const std::vector<IopDeviceRecord>& devices() const { return devices_; }

private:
    IopMemory& memory_;
    std::vector<IopDeviceRecord> devices_;
};

} // namespace plexo::iop::detail
