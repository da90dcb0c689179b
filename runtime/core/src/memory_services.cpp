// The host API's guest memory services: a scratchpad fast path, everything
// else through guest memory, and a faulting access turned into the guest's
// address-error exception.

#include "runtime/core/ps2_runtime.h"

#include "abi/guest_context.h"
#include "platform/log.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

using namespace veskar2;

namespace {

// The window is 16 KiB long: offsets 0 to 0x3FFF from 0x70000000.
constexpr uint32_t scratchpadBase = 0x70000000;
constexpr uint32_t scratchpadMask = 0x3FFF;

// The scratchpad bytes of an aligned access inside the 0x70000000 window, or
// null for the slow path.
template <uint32_t Width> inline uint8_t* scratchpadAt(PS2Runtime* runtime, uint32_t address) {
    // The subtraction is unsigned, so an address below the base wraps to a huge offset and one
    // comparison checks both ends: 0x70003FFC gives 0x3FFC and passes, 0x70004000 gives 0x4000 and
    // fails. Width must be a power of two for the alignment mask to work. The window's size is a
    // multiple of each width used, so an aligned access that starts inside also ends inside: 16
    // bytes at 0x70003FF0 end at 0x70003FFF.
    if (address - scratchpadBase > scratchpadMask || (address & (Width - 1)) != 0)
        return nullptr;
    uint8_t* scratchpad = runtime->memory().scratchpad();
    // A missing scratchpad buffer also selects the slow path, so callers need only one null test.
    return scratchpad != nullptr ? scratchpad + (address - scratchpadBase) : nullptr;
}

// Copies bytes instead of casting the pointer, which avoids alignment and aliasing trouble. No
// bytes are swapped, so the value has the guest's little-endian meaning only on a little-endian
// host.
template <typename T> inline T loadLe(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T> inline void storeLe(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// Logged once per process, since deliverMemoryInterrupts can come here again for each later batch
// of finished transfers.
void logInterruptDeliveryMissing() {
    static std::once_flag logged;
    std::call_once(logged, [] {
        log::print(log::blocks::runtime, "DMAC interrupt delivery is not built yet; completed "
                                         "transfers raise no interrupt\n");
    });
}

} // namespace

// The other reads follow this pattern: try the scratchpad, then guest memory, and turn a
// std::exception from memory_ into a guest load exception raised on ctx. The 0 returned after a
// fault can also be a genuine value, so it can't serve as a test for the fault.
uint8_t PS2Runtime::hostRead8(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address) {
    if (const uint8_t* p = scratchpadAt<1>(runtime, address))
        return *p;
    try {
        return static_cast<uint8_t>(runtime->memory_.read8(address));
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressLoad, false);
        return 0;
    }
}

uint16_t PS2Runtime::hostRead16(PS2Runtime* runtime, uint8_t*, R5900Context* ctx,
                                uint32_t address) {
    // A misaligned halfword such as 0x70000001 misses here, which leaves its handling to read16.
    if (const uint8_t* p = scratchpadAt<2>(runtime, address))
        return loadLe<uint16_t>(p);
    try {
        return static_cast<uint16_t>(runtime->memory_.read16(address));
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressLoad, false);
        return 0;
    }
}

uint32_t PS2Runtime::hostRead32(PS2Runtime* runtime, uint8_t*, R5900Context* ctx,
                                uint32_t address) {
    if (const uint8_t* p = scratchpadAt<4>(runtime, address))
        return loadLe<uint32_t>(p);
    try {
        return static_cast<uint32_t>(runtime->memory_.read32(address));
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressLoad, false);
        return 0;
    }
}

uint64_t PS2Runtime::hostRead64(PS2Runtime* runtime, uint8_t*, R5900Context* ctx,
                                uint32_t address) {
    if (const uint8_t* p = scratchpadAt<8>(runtime, address))
        return loadLe<uint64_t>(p);
    try {
        return runtime->memory_.read64(address);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressLoad, false);
        return 0;
    }
}

// The result goes out through destination16, which must have room for 16 bytes but needs no
// alignment, as it is reached only through memcpy and memset.
void PS2Runtime::hostRead128(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address,
                             void* destination16) {
    if (const uint8_t* p = scratchpadAt<16>(runtime, address)) {
        std::memcpy(destination16, p, 16);
        return;
    }
    try {
        // Reading into a local first leaves the caller's buffer untouched if read128 throws. The
        // handler then zeroes all 16 bytes, so a fault doesn't leave old contents that look like
        // data.
        const Quad q = runtime->memory_.read128(address);
        std::memcpy(destination16, q.bytes, 16);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressLoad, false);
        std::memset(destination16, 0, 16);
    }
}

// Stores mirror the reads, but a fault raises the store code instead of the load code, and with no
// return value ctx is the only place where it shows.
void PS2Runtime::hostWrite8(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address,
                            uint8_t value) {
    if (uint8_t* p = scratchpadAt<1>(runtime, address)) {
        *p = value;
        return;
    }
    try {
        runtime->memory_.write8(address, value);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressStore, false);
    }
}

void PS2Runtime::hostWrite16(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address,
                             uint16_t value) {
    if (uint8_t* p = scratchpadAt<2>(runtime, address)) {
        storeLe(p, value);
        return;
    }
    try {
        runtime->memory_.write16(address, value);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressStore, false);
    }
}

// The only store here that looks for finished DMA transfers. It does so after a scratchpad hit as
// well, so unlike the other stores it has no early return on the fast path. The memory access goes
// through memory_; rdram is needed only to pass on to the interrupt hook.
void PS2Runtime::hostWrite32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                             uint32_t address, uint32_t value) {
    try {
        if (uint8_t* p = scratchpadAt<4>(runtime, address))
            storeLe(p, value);
        else
            runtime->memory_.write32(address, value);
        // Nearly every store completes no transfer.
        if (dmaCompletionsPending()) [[unlikely]]
            runtime->deliverMemoryInterrupts(rdram);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressStore, false);
    }
}

void PS2Runtime::hostWrite64(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address,
                             uint64_t value) {
    if (uint8_t* p = scratchpadAt<8>(runtime, address)) {
        storeLe(p, value);
        return;
    }
    try {
        runtime->memory_.write64(address, value);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressStore, false);
    }
}

void PS2Runtime::hostWrite128(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t address,
                              const void* source16) {
    if (uint8_t* p = scratchpadAt<16>(runtime, address)) {
        std::memcpy(p, source16, 16);
        return;
    }
    try {
        // source16 may be unaligned: its bytes are copied into a Quad, which is the form write128
        // takes.
        Quad q;
        std::memcpy(q.bytes, source16, 16);
        runtime->memory_.write128(address, q);
    } catch (const std::exception&) {
        raiseGuestException(*ctx, guestExceptionAddressStore, false);
    }
}

void PS2Runtime::deliverMemoryInterrupts(uint8_t* rdram) {
    const std::vector<int32_t> channels = memory_.takePendingInterrupts();
    if (channels.empty())
        return;
    // The hook is loaded once, so the whole batch goes to one handler even if setSyscallHooks runs
    // meanwhile.
    const auto raise = syscallHooks().raiseEeInterrupt;
    // Without a hook the channels taken above are not raised, and the log line is the only trace
    // of them.
    if (raise == nullptr) {
        logInterruptDeliveryMissing();
        return;
    }
    // The hook runs once per entry and in list order, so a channel listed twice is raised twice.
    for (int32_t channel : channels)
        raise(rdram, this, channel);
}

// ---- The descriptor's services --------------------------------------------------

// branch and loopTick sit beside their services in dispatch.cpp, so that
// their fast paths compile into the descriptor's entries.
uint8_t ps2_services::read8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address) {
    // This entry and those below only forward. They give the descriptor free-standing functions
    // with the signatures it needs, while the work stays in PS2Runtime's static methods, which use
    // the runtime's members directly.
    return PS2Runtime::hostRead8(runtime, rdram, ctx, address);
}
uint16_t ps2_services::read16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t address) {
    return PS2Runtime::hostRead16(runtime, rdram, ctx, address);
}
uint32_t ps2_services::read32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t address) {
    return PS2Runtime::hostRead32(runtime, rdram, ctx, address);
}
uint64_t ps2_services::read64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                              uint32_t address) {
    return PS2Runtime::hostRead64(runtime, rdram, ctx, address);
}
void ps2_services::read128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           void* destination16) {
    PS2Runtime::hostRead128(runtime, rdram, ctx, address, destination16);
}
void ps2_services::write8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                          uint8_t value) {
    PS2Runtime::hostWrite8(runtime, rdram, ctx, address, value);
}
void ps2_services::write16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint16_t value) {
    PS2Runtime::hostWrite16(runtime, rdram, ctx, address, value);
}
void ps2_services::write32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint32_t value) {
    // May call the interrupt hook before it returns, so here rdram has to be the real guest memory
    // pointer.
    PS2Runtime::hostWrite32(runtime, rdram, ctx, address, value);
}
void ps2_services::write64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint64_t value) {
    PS2Runtime::hostWrite64(runtime, rdram, ctx, address, value);
}
void ps2_services::write128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                            uint32_t address, const void* source16) {
    PS2Runtime::hostWrite128(runtime, rdram, ctx, address, source16);
}
void ps2_services::syscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                           uint32_t encodedCode) {
    // encodedCode is passed on as received; nothing is checked or stripped at this level.
    PS2Runtime::hostSyscall(runtime, rdram, ctx, encodedCode);
}
void ps2_services::breakpoint(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx) {
    PS2Runtime::hostBreak(runtime, rdram, ctx);
}
void ps2_services::raiseException(PS2Runtime* unused, R5900Context* ctx, int32_t code) {
    PS2Runtime::hostRaiseException(unused, ctx, code);
}
void ps2_services::vu0Call(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                           uint32_t startAddress) {
    PS2Runtime::callVu0Micro(runtime, rdram, ctx, startAddress);
}
