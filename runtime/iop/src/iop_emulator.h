#pragma once

// The emulated IOP as the facade holds it: IOP RAM and its hardware
// registers, the R3000A interpreter, the kernel libraries served on the host
// (threads, semaphores, event flags, vblank, interrupt lines, timers,
// loadcore, SIF, the C library, the CD drive, dmacman, heaplib, ioman), the
// IRX loader, the import dispatch and the library linkage, all driven by one
// cycle clock that EE time advances. A module that cannot be read or placed
// answers "not loaded", and the facade falls back to its host-side services.

#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"
#include "runtime/iop/iop_system.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace plexo::iop::detail {

class IopEmulator {
public:
    struct Impl;

    explicit IopEmulator(IopHost& host);
    ~IopEmulator();
    IopEmulator(const IopEmulator&) = delete;
    IopEmulator& operator=(const IopEmulator&) = delete;

    void reset();
    IrxLoadResult loadModule(std::string_view path, const void* arguments, int32_t argumentLength);
    IrxLoadResult loadModuleBuffer(uint32_t imageAddress, const void* arguments,
                                   int32_t argumentLength);
    IopRpcReply callRpc(const IopRpcRequest& request);
    bool stopModule(int32_t id, int32_t* out);
    void advanceEeCycles(uint64_t eeCycles);
    // EE cycles that may reach the IOP in one batch or in any number with
    // the same result, since nothing but its clock would move in them; 0
    // when that cannot be said.
    uint64_t quietEeCycles();
    void sifNotice(const SifDmaNotice& notice);
    bool hasServer(uint32_t sid) const;
    int32_t moduleIdAt(uint32_t address) const;

    bool readMemory(uint32_t address, void* destination, uint64_t length);
    bool writeMemory(uint32_t address, const void* source, uint64_t length);
    bool clearMemory(uint32_t address, uint64_t length);
    bool isRangeValid(uint32_t address, uint64_t length) const;
    bool freeMemory(int32_t address);

    IopMemory& memory();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace plexo::iop::detail
