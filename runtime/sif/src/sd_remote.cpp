// The remote libsd stubs: a small host model of the voice and block
// transfers, answered without any SIF RPC (the sound itself comes from the
// IOP side).

#include "internal.h"
#include "runtime/sif/sif.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/memory/guest_address.h"

#include <mutex>

namespace veskar2 {
namespace {

// Answers the guest's remote sound calls from a small state record kept on the host. sceSdRemote
// hands its registers and guest stack to remote, which picks a case by command number and puts the
// result in V0. Starting a block transfer only records its base, size and position; the position
// then advances when the guest polls. sdLock guards the one state that remote, the reset and the
// snapshot share.
std::mutex sdLock;
LibSdHostState sdState;

// The caller holds sdLock, which one thread must not lock twice.
void resetLocked() {
    sdState = LibSdHostState{};
}

// A stack word from RDRAM modulo 32 MiB, byte by byte, so a word that
// crosses the end of RDRAM wraps.
uint32_t stackWord(const uint8_t* rdram, uint32_t address) {
    if (rdram == nullptr)
        return 0;
    uint32_t value = 0;
    // Lowest byte first: address 0x01FFFFFE reads offsets 0x1FFFFFE, 0x1FFFFFF, 0 and 1.
    for (uint32_t i = 0; i < 4; ++i)
        value |= uint32_t{rdram[(address + i) & (guestRdramBytes - 1)]} << (8 * i);
    return value;
}

// The low 24 bits are the current address, and bit 24 marks the second half of a looping buffer:
// base 0x1000, size 0x800 and position 0x400 give 0x1001400.
uint32_t blockStatus(const LibSdBlockTransfer& block) {
    uint32_t status = (block.base + block.position) & 0xFFFFFF;
    const uint32_t half = block.size / 2;
    if (block.loop && half != 0 && block.position >= half)
        status |= 0x1000000;
    return status;
}

int32_t remote(uint8_t* rdram, R5900Context* ctx) {
    const uint32_t command = argWord(ctx, PS2_A1);
    const unsigned core = argWord(ctx, PS2_A2) & 1;
    const uint32_t mode = argWord(ctx, PS2_A3);
    const uint32_t sp = argWord(ctx, PS2_SP);
    const uint32_t stack[3] = {stackWord(rdram, sp + 16), stackWord(rdram, sp + 20),
                               stackWord(rdram, sp + 24)};
    uint32_t p[3];
    for (int i = 0; i < 3; ++i) {
        // A zero register counts as not passed, and the stack word takes its place.
        const uint32_t reg = argWord(ctx, PS2_T0 + i);
        p[i] = reg != 0 ? reg : stack[i];
    }
    std::lock_guard<std::mutex> lock(sdLock);
    LibSdBlockTransfer& block = sdState.block[core];
    switch (command) {
    case 0x80D0:
        sdState.voiceTransferDone[core] = true;
        return (mode & 8) != 0 ? 0 : static_cast<int32_t>(p[2]);
    case 0x80E0: {
        if ((mode & 3) == 2) {
            // Taken before the block is cleared, or the guest would get 0.
            const uint32_t status = blockStatus(block);
            block = LibSdBlockTransfer{};
            return static_cast<int32_t>(status);
        }
        if (p[0] == 0 || p[1] == 0)
            return -1;
        block.base = p[0] & 0xFFFFFF;
        block.size = p[1];
        const uint32_t start = (p[2] != 0 ? p[2] : p[0]) & 0xFFFFFF;
        const uint32_t offset = (start - block.base) & 0xFFFFFF;
        // Base 0x5000, size 0x1000 and start 0x5400 give 0x400; start 0x4000 wraps to 0xFFF000,
        // lies outside and gives 0.
        block.position = offset < block.size ? offset : 0;
        block.active = true;
        block.loop = (mode & 0x10) != 0;
        return 0;
    }
    case 0x80F0:
        return sdState.voiceTransferDone[core] ? 1 : 0;
    case 0x8100:
        // The 64-bit sum cannot overflow for sizes near 4 GiB.
        if (block.active && block.size != 0)
            block.position = static_cast<uint32_t>((uint64_t{block.position} + 1024) % block.size);
        return static_cast<int32_t>(blockStatus(block));
    default:
        return 0;
    }
}

} // namespace

void sdResetState() {
    std::lock_guard<std::mutex> lock(sdLock);
    resetLocked();
}

LibSdHostState snapshotLibSdState() {
    std::lock_guard<std::mutex> lock(sdLock);
    return sdState;
}

void installSifLibrary() {
    addRunStartReset(resetSifState);
    addRunStartReset(sdResetState);
}

} // namespace veskar2

namespace ps2_stubs {

void sceSSyn_SetOutputMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    veskar2::setGprS32(*ctx, PS2_V0, 0);
}

void sceSdRemote(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    veskar2::setGprS32(*ctx, PS2_V0, veskar2::remote(rdram, ctx));
}

void sceSdRemoteInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    veskar2::sdResetState();
    veskar2::setGprS32(*ctx, PS2_V0, 0);
}

} // namespace ps2_stubs
