// The "not built yet" definitions: every host API service and table entry
// whose implementation belongs to a later part of the runtime. Each line
// defines one of them; the component that implements the routine defines it
// under the same name and deletes its line here (a routine defined twice fails
// the link).
//
// Services 0-15 are the runtime object's (runtime/core). Table A's handlers
// come with the kernel, SIF and file services; table B's with the C library,
// SIF/CD/card/pad and graphics/VU0/sound/movie services.

#include "abi/host_api.h"
#include "abi/host_handlers.h"

// clang-format off
#define VX_PENDING_SYSCALL(name) \
    void ps2_syscalls::name(uint8_t*, R5900Context*, PS2Runtime*) { \
        veskar2::throwNotBuiltYet("system-call handler", #name); \
    }
#define VX_PENDING_STUB(name) \
    void ps2_stubs::name(uint8_t*, R5900Context*, PS2Runtime*) { \
        veskar2::throwNotBuiltYet("SDK handler", #name); \
    }

// Table A.

// Table B (the unimplemented entries are final and live elsewhere).
// clang-format on
