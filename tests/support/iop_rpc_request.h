#pragma once

// An RPC call as the EE's SIF layer hands it to the IOP, with no client or
// server record behind it.

#include "runtime/iop/iop_system.h"

#include <cstdint>

namespace iop_test {

inline plexo::iop::IopRpcRequest rpcRequest(uint32_t sid, uint32_t function, uint32_t send = 0,
                                            uint32_t sendSize = 0, uint32_t receive = 0,
                                            uint32_t receiveSize = 0) {
    plexo::iop::IopRpcRequest r;
    r.sid = sid;
    r.function = function;
    r.sendAddress = send;
    r.sendSize = sendSize;
    r.receiveAddress = receive;
    r.receiveSize = receiveSize;
    return r;
}

} // namespace iop_test
