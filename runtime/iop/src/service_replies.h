#pragma once

#include "runtime/iop/iop_system.h"

#include <cstdio>
#include <string>

namespace plexo::iop::detail {

// What a host service answers for a call it served: handled, with the
// request's receive buffer as the data address, nothing else.
inline IopRpcReply servedReply(const IopRpcRequest& request) {
    IopRpcReply reply;
    reply.handled = 1;
    reply.dataAddress = request.receiveAddress;
    return reply;
}

inline std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// A write of count words at address stays below 4 GiB.
inline bool wordsFit(uint32_t address, uint32_t count) {
    return count != 0 && address != 0 && uint64_t{address} + 4ull * count - 1 <= 0xFFFFFFFFull;
}

} // namespace plexo::iop::detail
