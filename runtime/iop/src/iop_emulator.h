#pragma once

// The emulated IOP as the facade holds it. Its memory is real; its CPU, IRX
// loader and SIF server layer are not built yet: module loads answer "not
// loaded", RPCs are not served, stops fail and EE time runs nothing, so the
// facade falls back to its host-side services for every known module.

#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"
#include "runtime/iop/iop_system.h"

#include <cstdint>
#include <string_view>

namespace plexo::iop::detail {

class IopEmulator {
public:
    explicit IopEmulator(IopHost& host);

    void reset();
    IrxLoadResult loadModule(std::string_view path, const void* arguments, int32_t argumentLength);
    IrxLoadResult loadModuleBuffer(uint32_t imageAddress, const void* arguments,
                                   int32_t argumentLength);
    IopRpcReply callRpc(const IopRpcRequest& request);
    bool stopModule(int32_t id, int32_t* out);
    void advanceEeCycles(uint64_t eeCycles);
    void sifNotice(const SifDmaNotice& notice);
    bool hasServer(uint32_t sid) const;
    int32_t moduleIdAt(uint32_t address) const;

    bool readMemory(uint32_t address, void* destination, uint64_t length);
    bool writeMemory(uint32_t address, const void* source, uint64_t length);
    bool clearMemory(uint32_t address, uint64_t length);
    bool isRangeValid(uint32_t address, uint64_t length) const;
    bool freeMemory(int32_t address);

    IopMemory& memory() { return memory_; }

private:
    IopHost& host_;
    IopMemory memory_;
    uint64_t now_ = 0;
    uint64_t cycleBase_ = 0;
    bool bufferLoadSaid_ = false;
};

} // namespace plexo::iop::detail
