// Small SDK stub families of table B: the C library's and the SDK's file
// routines, which forward to the fio calls with the guest's registers as they
// are, and routines with no effect or a fixed small one.

#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/console_history.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <cstdio>
#include <cstring>

namespace {

uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}

void setResult(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

// Zeroes a stat buffer of the C library; it must lie wholly in its block.
void zeroStatBuffer(uint8_t* rdram, R5900Context* ctx) {
    constexpr uint32_t statBytes = 128;
    const uint32_t address = arg(ctx, PS2_A1);
    uint8_t* host = veskar2::ps2AddrToHostPtr(rdram, address);
    if (!host || veskar2::guestBytesToRegionEnd(rdram, address) < statBytes) {
        setResult(ctx, -1);
        return;
    }
    std::memset(host, 0, statBytes);
    setResult(ctx, 0);
}

// Written from the game thread only.
uint32_t imaskCalls = 0;

} // namespace

namespace ps2_stubs {

void close(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioClose(rdram, ctx, runtime);
}
void sceClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioClose(rdram, ctx, runtime);
}
void open(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioOpen(rdram, ctx, runtime);
}
void sceOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioOpen(rdram, ctx, runtime);
}
void read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioRead(rdram, ctx, runtime);
}
void sceRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioRead(rdram, ctx, runtime);
}
void write(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioWrite(rdram, ctx, runtime);
}
void sceWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioWrite(rdram, ctx, runtime);
}
void lseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioLseek(rdram, ctx, runtime);
}
void sceLseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioLseek(rdram, ctx, runtime);
}

void exit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // The run stops when the runtime acts on its stop flag; the guest code
    // goes on until then.
    if (runtime)
        runtime->requestStop();
    setResult(ctx, 0);
}

void fstat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    zeroStatBuffer(rdram, ctx);
}
void stat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    zeroStatBuffer(rdram, ctx);
}

void getpid(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 1);
}

void DmaAddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, static_cast<int32_t>(arg(ctx, PS2_A0)));
}

void builtin_set_imask(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    if (imaskCalls < 8) {
        ++imaskCalls;
        static const char text[] = "ps2_stub builtin_set_imask";
        veskar2::log::put(veskar2::log::blocks::out, text);
        veskar2::log::flush(veskar2::log::Stream::out);
        veskar2::appendConsoleHistory(text);
    }
    setResult(ctx, 0);
}

void sceDevVif0Reset(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void sceDevVu0Reset(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void sceIDC(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void sceSDC(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void sceFsInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}
void sceFsReset(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}

void sceIoctl(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = arg(ctx, PS2_A2);
    if (arg(ctx, PS2_A1) == 1 && address != 0) {
        uint8_t* word = veskar2::ps2AddrToHostPtr(rdram, address);
        if (!word || veskar2::guestBytesToRegionEnd(rdram, address) < 4) {
            setResult(ctx, -1);
            return;
        }
        std::memset(word, 0, 4);
    }
    setResult(ctx, 0);
}

} // namespace ps2_stubs
