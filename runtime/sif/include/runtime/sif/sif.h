#pragma once

// The EE side of the SIF: the guest range helpers the SDK handlers share,
// the SIF registers, DMA and commands, SIF RPC with its server queues, IOP
// module loading and stopping, and the host model behind the remote libsd
// stubs. The handlers themselves are the ps2_stubs / ps2_syscalls entries of
// abi/host_handlers.h.

#include "ps2_guest_context.h"
#include "runtime/iop/iop_system.h"

#include <cstdint>
#include <string>
#include <vector>

class PS2Runtime;

namespace veskar2 {

// ---- Guest ranges -------------------------------------------------------------

// Whether every byte of [address, address + length) lies in the scratchpad
// window (with a block present), in 0x00000000-0x3FFFFFFF or in
// 0x80000000-0xBFFFFFFF. True for length 0; false for a null rdram and for a
// range that passes 0xFFFFFFFF. The scratchpad mirror at 0xF0000000 is not
// accepted.
bool guestRangeMapped(uint8_t* rdram, uint32_t address, uint32_t length);

// Byte-wise copy and clear through the guest address rule, at most 1 MiB
// (a longer length is cut, and the first 8 cuts of each are logged); they
// stop at the first byte that does not map.
void copyGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t length);
void zeroGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t length);

// The host view of a guest record of the given size, or null: the record
// must lie wholly in one host block (RDRAM or the scratchpad), so that no
// word of it is read or written past that block.
uint8_t* mapGuestRecord(uint8_t* rdram, uint32_t address, uint32_t bytes);

// ---- IOP seam -------------------------------------------------------------------

// What the SIF handlers ask of the IOP. The default port forwards to the
// runtime's iop* calls; tests install their own to script replies.
class SifIopPort {
public:
    virtual ~SifIopPort() = default;
    virtual bool rangeValid(PS2Runtime& runtime, uint32_t address, uint32_t length);
    virtual bool read(PS2Runtime& runtime, uint32_t address, void* buffer, uint32_t length);
    virtual bool write(PS2Runtime& runtime, uint32_t address, const void* bytes, uint32_t length);
    virtual void tick(PS2Runtime& runtime, uint8_t* rdram, const plexo::iop::SifDmaNotice& notice);
    virtual uint32_t alloc(PS2Runtime& runtime, uint32_t size, uint32_t alignment);
    virtual bool free(PS2Runtime& runtime, uint32_t address);
    virtual void reset(PS2Runtime& runtime);
    virtual int32_t moduleIdAt(PS2Runtime& runtime, uint32_t address);
    virtual bool hasServer(PS2Runtime& runtime, uint32_t sid);
    virtual int32_t adviseRpcCall(PS2Runtime& runtime, const plexo::iop::IopRpcAdvice& advice);
    virtual plexo::iop::IopRpcReply callRpc(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx,
                                            plexo::iop::IopRpcRequest& request);
    virtual plexo::iop::IrxLoadResult loadModule(PS2Runtime& runtime, const std::string& path,
                                                 const uint8_t* arguments, uint32_t length);
    virtual bool stopModule(PS2Runtime& runtime, int32_t id, int32_t& result);
};

// Null restores the default port. Not for use while a handler runs.
void setSifIopPort(SifIopPort* port);
SifIopPort& sifIopPort();

// ---- SIF command state ------------------------------------------------------------

// Registers, software registers, command handlers and both command buffer
// words back to their reset contents.
void resetSifState();

// The next transfer id sceSifSetDma hands out (tests).
void setSifTransferIdForTest(uint32_t next);

// Whether a command handler is registered for the id (tests).
bool sifCommandHandlerFor(uint32_t commandId, uint32_t& handler, uint32_t& argument);

// ---- RPC ------------------------------------------------------------------------------

// The RPC state's view for tests: the server table entry of a SID (0 when
// none), a client's busy flag, the queue list head.
uint32_t sifRpcServerFor(uint32_t sid);
uint32_t sifRpcQueueHead();
// Forgets the RPC state and the unhandled-call combinations as if the
// process had just started (tests).
void resetSifRpcForTest();

// ---- Remote libsd model -------------------------------------------------------------

struct LibSdBlockTransfer {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t position = 0;
    bool active = false;
    bool loop = false;
};

struct LibSdHostState {
    bool voiceTransferDone[2] = {true, true};
    LibSdBlockTransfer block[2];
};

// Both voice transfers done, both block transfers cleared.
void sdResetState();
LibSdHostState snapshotLibSdState();

// ---- Installation ---------------------------------------------------------------------

// Puts resetSifState and sdResetState on the runtime's run-start resets
// (once per process).
void installSifLibrary();

} // namespace veskar2

namespace ps2_stubs {

// A SIF command from the IOP side to the game's handler for it: true when the
// handler was queued to run. The IOP host adapter reaches it through its SIF
// command hook (runtime/core/iop_host_adapter.h), which registering a
// handler sets.
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length);

} // namespace ps2_stubs
