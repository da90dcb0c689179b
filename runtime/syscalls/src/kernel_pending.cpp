// Kernel calls that wait for the EE scheduler: each reports itself as not
// built yet until its scheduler operation exists.

#include "abi/host_api.h"
#include "runtime/syscalls/syscalls.h"

#define VX_KERNEL_PENDING(name)                                                                    \
    void ps2_syscalls::name(uint8_t*, R5900Context*, PS2Runtime*) {                                \
        veskar2::throwNotBuiltYet("system-call handler", #name);                                   \
    }

VX_KERNEL_PENDING(EnableIntcHandler)
VX_KERNEL_PENDING(DisableIntcHandler)
VX_KERNEL_PENDING(EnableDmacHandler)
VX_KERNEL_PENDING(DisableDmacHandler)
VX_KERNEL_PENDING(interruptDeleteSema)

void ps2_syscalls::raiseEeInterrupt(uint8_t*, PS2Runtime*, int32_t) {
    veskar2::throwNotBuiltYet("kernel routine", "raiseEeInterrupt");
}

void ps2_syscalls::waitNextVblank(uint8_t*, R5900Context*, PS2Runtime*, int32_t) {
    veskar2::throwNotBuiltYet("kernel routine", "waitNextVblank");
}
