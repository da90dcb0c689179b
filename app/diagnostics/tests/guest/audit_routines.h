#pragma once

// One freestanding implementation of the audited routines, compiled into the
// audit library (the game's side), the resident library (the runtime's side)
// and the test program, which swaps single routines for faulty ones. The
// routines only need to agree with each other, so the formatted-output and
// float routines are small stand-ins with the same registers and memory use.

#include "ps2_guest_abi.h"

namespace audit_kit {

// Places the tests and the libraries agree on.
inline constexpr uint32_t strcatHelper = 0x128F10; // strcat's own work, reached by a tail jump
inline constexpr uint32_t randHelper = 0x128F20;   // rand's work; spins while the flag is set
inline constexpr uint32_t spinFlag = 0x1E00000;
inline constexpr uint32_t spinFlagValue = 0x600DF00D;

inline uint8_t* at(uint8_t* rdram, uint32_t address) {
    return rdram + (address & 0x1FFFFFF);
}
inline uint32_t arg(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}
inline void setV0(R5900Context* ctx, uint64_t value) {
    ctx->gpr[PS2_V0].u64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}
// A 32-bit result as MIPS leaves it: sign-extended.
inline void setV0Word(R5900Context* ctx, int32_t value) {
    setV0(ctx, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
inline void leave(R5900Context* ctx) {
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

inline void memcpyRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t s = arg(ctx, PS2_A1);
    for (uint32_t i = 0; i < arg(ctx, PS2_A2); ++i)
        *at(rdram, d + i) = *at(rdram, s + i);
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

inline void memsetRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    for (uint32_t i = 0; i < arg(ctx, PS2_A2); ++i)
        *at(rdram, d + i) = static_cast<uint8_t>(arg(ctx, PS2_A1));
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

inline void memclrRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    for (uint32_t i = 0; i < arg(ctx, PS2_A1); ++i)
        *at(rdram, arg(ctx, PS2_A0) + i) = 0;
    leave(ctx);
}

inline void memmoveRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t s = arg(ctx, PS2_A1);
    const uint32_t n = arg(ctx, PS2_A2);
    if (d > s) {
        for (uint32_t i = n; i-- > 0;)
            *at(rdram, d + i) = *at(rdram, s + i);
    } else {
        for (uint32_t i = 0; i < n; ++i)
            *at(rdram, d + i) = *at(rdram, s + i);
    }
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

inline void memchrRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t s = arg(ctx, PS2_A0);
    const uint8_t c = static_cast<uint8_t>(arg(ctx, PS2_A1));
    setV0(ctx, 0);
    for (uint32_t i = 0; i < arg(ctx, PS2_A2); ++i) {
        if (*at(rdram, s + i) == c) {
            setV0Word(ctx, static_cast<int32_t>(s + i));
            break;
        }
    }
    leave(ctx);
}

inline void memcmpRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    int32_t result = 0;
    for (uint32_t i = 0; i < arg(ctx, PS2_A2) && result == 0; ++i)
        result = *at(rdram, arg(ctx, PS2_A0) + i) - *at(rdram, arg(ctx, PS2_A1) + i);
    setV0Word(ctx, result);
    leave(ctx);
}

inline int32_t compareStrings(uint8_t* rdram, uint32_t a, uint32_t b) {
    for (uint32_t i = 0;; ++i) {
        const uint8_t x = *at(rdram, a + i);
        const uint8_t y = *at(rdram, b + i);
        if (x != y || x == 0)
            return x - y;
    }
}

inline void strcmpRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setV0Word(ctx, compareStrings(rdram, arg(ctx, PS2_A0), arg(ctx, PS2_A1)));
    leave(ctx);
}

inline uint32_t stringLength(uint8_t* rdram, uint32_t s) {
    uint32_t n = 0;
    while (*at(rdram, s + n) != 0)
        ++n;
    return n;
}

inline void strcatRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t s = arg(ctx, PS2_A1);
    const uint32_t end = d + stringLength(rdram, d);
    for (uint32_t i = 0;; ++i) {
        *at(rdram, end + i) = *at(rdram, s + i);
        if (*at(rdram, s + i) == 0)
            break;
    }
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

// The game's strcat leaves for its helper, as a tail call.
inline void strcatByJump(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = strcatHelper;
}

inline void strlenRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, stringLength(rdram, arg(ctx, PS2_A0)));
    leave(ctx);
}

inline void strcpyRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t s = arg(ctx, PS2_A1);
    for (uint32_t i = 0;; ++i) {
        *at(rdram, d + i) = *at(rdram, s + i);
        if (*at(rdram, s + i) == 0)
            break;
    }
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

inline void strncpyRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t s = arg(ctx, PS2_A1);
    bool ended = false;
    for (uint32_t i = 0; i < arg(ctx, PS2_A2); ++i) {
        const uint8_t c = ended ? 0 : *at(rdram, s + i);
        ended = ended || c == 0;
        *at(rdram, d + i) = c;
    }
    setV0Word(ctx, static_cast<int32_t>(d));
    leave(ctx);
}

inline void divdi3Routine(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, static_cast<uint64_t>(ctx->gpr[PS2_A0].s64[0] / ctx->gpr[PS2_A1].s64[0]));
    leave(ctx);
}

inline void randRoutine(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, ((1u * 1103515245u + 12345u) >> 16) & 0x7FFF);
    leave(ctx);
}

// The game's rand leaves for its helper, which spins while the flag word is set.
inline void randByJump(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = randHelper;
}
inline void randHelperRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint32_t flag;
    __builtin_memcpy(&flag, at(rdram, spinFlag), 4);
    if (flag == spinFlagValue) {
        ctx->pc = randHelper;
        return;
    }
    randRoutine(rdram, ctx, runtime);
}

// The format copied as it is; the length in v0.
inline void sprintfRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t d = arg(ctx, PS2_A0);
    const uint32_t f = arg(ctx, PS2_A1);
    uint32_t n = 0;
    for (; *at(rdram, f + n) != 0; ++n)
        *at(rdram, d + n) = *at(rdram, f + n);
    *at(rdram, d + n) = 0;
    setV0(ctx, n);
    leave(ctx);
}

inline void mbtowcRoutine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint8_t first = *at(rdram, arg(ctx, PS2_A2));
    const uint32_t n = arg(ctx, PS2_A3);
    if (n == 0) {
        setV0Word(ctx, -2);
    } else if (first == 0) {
        setV0(ctx, 0);
    } else {
        const uint16_t wide = first;
        __builtin_memcpy(at(rdram, arg(ctx, PS2_A1)), &wide, 2);
        setV0(ctx, 1);
    }
    leave(ctx);
}

inline void kernelCosf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const float x = ctx->fpr[12].f;
    ctx->fpr[0].f = 1.0f - x * x * 0.5f + ctx->fpr[13].f;
    leave(ctx);
}

inline void kernelSinf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const float x = ctx->fpr[12].f;
    const float y = arg(ctx, PS2_A0) != 0 ? ctx->fpr[13].f : 0.0f;
    ctx->fpr[0].f = x - x * x * x / 6.0f + y;
    leave(ctx);
}

inline void remPio2f(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const float words[2] = {ctx->fpr[12].f, 0.0f};
    __builtin_memcpy(at(rdram, arg(ctx, PS2_A1)), words, 8);
    setV0(ctx, 0);
    leave(ctx);
}

// Every libvu0 routine: a matrix of sums of a1's and a2's words into a0; the
// inner product in f0 and the clip routines' flag in v0 as well.
inline void vu0Routine(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    float a[16];
    float b[16];
    __builtin_memcpy(a, at(rdram, arg(ctx, PS2_A1)), 64);
    __builtin_memcpy(b, at(rdram, arg(ctx, PS2_A2)), 64);
    float out[16];
    for (int i = 0; i < 16; ++i)
        out[i] = a[i] * ctx->fpr[12].f + b[i];
    __builtin_memcpy(at(rdram, arg(ctx, PS2_A0)), out, 64);
    ctx->fpr[0].f = out[0] + out[1];
    setV0(ctx, out[0] > 0.0f ? 1 : 0);
    leave(ctx);
}

} // namespace audit_kit

// The audited routines at the game's addresses, for a code set's table.
// clang-format off
#define AUDIT_KIT_LIBVU0_ROUTINES(X) \
    X(0x1278F8) X(0x127928) X(0x127F28) X(0x127FD8) X(0x127F00) X(0x1279B8) X(0x1284E8) X(0x127D60) \
    X(0x1284A0) X(0x127E08) X(0x127BB0) X(0x127CB8) X(0x127AC8) X(0x127EB0) X(0x127AA8) X(0x128398) \
    X(0x128208) X(0x1283F0) X(0x127990) X(0x127B70) X(0x128458) X(0x1279F0) X(0x127AE8) X(0x127C18) \
    X(0x127A38) X(0x128100) X(0x128098)
// clang-format on
