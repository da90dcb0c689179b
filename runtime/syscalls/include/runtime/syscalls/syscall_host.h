#pragma once

// What the system calls need of the runtime that owns the guest machine. The
// handlers receive a PS2Runtime pointer; they reach the runtime's services
// through this interface, which the runtime binding implements and tests
// replace with small doubles.

#include "runtime/core/elf_image.h"
#include "runtime/core/guest_heap.h"
#include "runtime/iop/iop_system.h"

#include "ps2_guest_abi.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace veskar2 {

class EeScheduler;

// The GS privileged registers the kernel calls touch.
enum class GsKernelRegister { pmode, smode2, imr };

class SyscallHost {
public:
    virtual ~SyscallHost() = default;

    // ---- Guest memory ------------------------------------------------------

    // The 16 KiB scratchpad block, or null when there is none.
    virtual uint8_t* scratchpad() = 0;
    // A GS privileged register, or null while guest memory is not set up.
    virtual uint64_t* gsRegister(GsKernelRegister which) = 0;
    // Writes every TLB entry with zeros; returns how many entries there are.
    virtual uint32_t clearTlb() = 0;
    // Where ELF segments go: guest memory's translation and scratchpad. An
    // empty translate means there is no guest memory object.
    virtual ElfLoadTarget elfTarget(uint8_t* rdram) = 0;

    // ---- Function table and system-call vectors ---------------------------

    virtual bool hasFunction(uint32_t pc) = 0;
    virtual void setSyscallVector(uint8_t* rdram, int32_t number, uint32_t address) = 0;
    virtual bool findSyscallVector(int32_t number, uint32_t& address) = 0;

    // ---- EE kernel -----------------------------------------------------------

    // The runtime's scheduler, or null before it has one.
    virtual EeScheduler* scheduler() = 0;
    // Exit handlers by thread id: (handler, argument) in registration order.
    virtual void addThreadExitHandler(int32_t threadId, uint32_t handler, uint32_t argument) = 0;
    virtual std::vector<std::pair<uint32_t, uint32_t>> takeThreadExitHandlers(int32_t threadId) = 0;
    virtual void dropThreadExitHandlers(int32_t threadId) = 0;

    // ---- Guest heap ----------------------------------------------------------

    virtual GuestHeap& guestHeap() = 0;

    // ---- IOP -------------------------------------------------------------------

    virtual plexo::iop::IrxLoadResult
    iopLoadModuleBuffer(uint32_t imageAddress, const uint8_t* arguments, uint32_t length) = 0;
};

// How a runtime pointer becomes its host; null for a null runtime or when no
// resolver is installed.
using SyscallHostResolver = SyscallHost* (*)(PS2Runtime* runtime);
void setSyscallHostResolver(SyscallHostResolver resolver);
SyscallHost* syscallHost(PS2Runtime* runtime);

} // namespace veskar2
