#pragma once

// The host API descriptor the runtime hands to every code set and its two
// handler tables. Both tables name a handler of every component, so this sits
// above all of them; what the handlers themselves build on is in
// abi/host_services.h.

#include "abi/host_services.h"
#include "ps2_guest_abi.h"

namespace veskar2 {

// The one descriptor: read-only, never copied; code sets may keep its address
// for the whole run.
extern const Ps2HostApi hostApi;

// Table A (121 system-call handlers) and table B (554 stub handlers), in the
// order of the ABI's name lists.
extern const HostHandler syscallHandlerTable[PS2_SYSCALL_HANDLER_COUNT];
extern const HostHandler stubHandlerTable[PS2_STUB_HANDLER_COUNT];

} // namespace veskar2
