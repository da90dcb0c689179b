#pragma once

// The host side of the IOP libraries sifcmd and sifman, and the delivery of
// an EE RPC to a server an IRX registered. No SIF hardware is emulated: data
// goes straight between IOP RAM and EE memory through the IOP host, and the
// server function runs as a guest call instead of being woken in its loop.

#include "iop_guest_executor.h"
#include "iop_interpreter.h"
#include "iop_threadman.h"
#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"
#include "runtime/iop/iop_system.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace plexo::iop::detail {

struct IopRpcServer {
    uint32_t sid = 0;
    uint32_t serverData = 0;
    uint32_t function = 0;
    uint32_t gp = 0;
    uint32_t buffer = 0;
    uint32_t cancelFunction = 0;
    uint32_t cancelBuffer = 0;
    uint32_t queue = 0;
    int32_t priority = -1;
};

class IopSif {
public:
    IopSif(IopHost& host, IopMemory& memory, IopThreadman& threads);

    bool dispatchSifcmd(uint32_t index, IopCpuState& cpu);
    bool dispatchSifman(uint32_t index, IopCpuState& cpu);
    IopRpcReply deliverRpc(const IopRpcRequest& request, IopGuestExecutor& executor);
    int32_t serverPriority(uint32_t sid) const;
    bool hasServer(uint32_t sid) const;
    void dropServersInRange(uint32_t start, uint32_t size);
    static std::string recentRpcText();
    void reset();

    const std::unordered_map<uint32_t, IopRpcServer>& servers() const { return servers_; }
    void setNextTransferIdForTest(uint32_t id) { nextTransferId_ = id; }

private:
    uint32_t argument(const IopCpuState& cpu, uint32_t n);
    uint32_t takeTransferId();
    uint32_t sendCommand(const IopCpuState& cpu);
    uint32_t setDma(uint32_t transfers, uint32_t count);
    int32_t getOtherData(const IopCpuState& cpu);

    IopHost& host_;
    IopMemory& memory_;
    IopThreadman& threads_;
    std::unordered_map<uint32_t, IopRpcServer> servers_;
    uint32_t nextTransferId_ = 1;
    bool sifInitialised_ = false;
};

} // namespace plexo::iop::detail
