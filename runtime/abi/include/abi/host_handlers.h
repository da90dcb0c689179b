#pragma once

// Every host handler of the two tables, under its routine's name: table A's in
// ps2_syscalls, table B's in ps2_stubs, each defined by the component that
// implements it. The 127 routines without a host implementation are defined
// in runtime/abi and report their call.

#include "abi_names/handler_list.h"
#include "ps2_guest_abi.h"

#define VX_DECLARE_HOST_HANDLER(name)                                                              \
    void name(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

namespace ps2_syscalls {
VX_SYSCALL_HANDLERS(VX_DECLARE_HOST_HANDLER)
} // namespace ps2_syscalls

namespace ps2_stubs {
VX_STUB_HANDLERS(VX_DECLARE_HOST_HANDLER, VX_DECLARE_HOST_HANDLER)
} // namespace ps2_stubs

#undef VX_DECLARE_HOST_HANDLER
