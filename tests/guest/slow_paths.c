/* A hot loop whose memory accesses leave RDRAM's fast path for the memory
   services (the scratchpad, the uncached mirror of RDRAM, bytes, halfwords,
   words, doublewords and unaligned words), with a call, a routine bound to a
   host handler, a system call and a system call whose override reads the
   caller's saved registers from the context and hands back a result between
   them, all with eight values live in registers. Each pass folds every
   value into the next, so one that an access's slow path lost, kept stale
   or wrote back at the wrong time changes the results.

   The host build and a Linux build run under qemu-mipsel give the same
   results on plain buffers and without the kernel: there the override is a
   plain call. */
#include "guest_test.h"

#if defined(VX_HOST) || defined(VX_QEMU)
#define VX_NO_KERNEL 1
#endif

#ifdef VX_HOST
#include <stdlib.h>
#else
/* The C library's routine, which the chain binds to its handler. */
__attribute__((noipa)) int abs(int x) {
    return x < 0 ? -x : x;
}
#endif

#define PASSES 20000u
/* A number no kernel routine has: only the override answers it. */
#define OVERRIDE_NUMBER 125

/* Memory the loop reaches past the fast path: on the console the
   scratchpad and RDRAM through its uncached mirror. */
static unsigned int rdramWords[64] __attribute__((aligned(16)));
#ifdef VX_NO_KERNEL
static unsigned int scratchWords[64] __attribute__((aligned(16)));
#define SCRATCH ((volatile unsigned int*)scratchWords)
#define UNCACHED ((volatile unsigned int*)rdramWords)
#else
#define SCRATCH ((volatile unsigned int*)0x70000100u)
#define UNCACHED ((volatile unsigned int*)(0x20000000u | (unsigned int)rdramWords))
#endif
#define SCRATCH_BYTES ((volatile unsigned char*)SCRATCH)
#define SCRATCH_HALVES ((volatile unsigned short*)SCRATCH)
#define SCRATCH_LONGS ((volatile unsigned long long*)SCRATCH)

/* A word at an odd address: its loads and stores are the unaligned forms. */
struct __attribute__((packed)) Odd {
    unsigned char pad;
    unsigned int word;
};

__attribute__((noinline)) unsigned int mixCall(unsigned int x, unsigned int y) {
    return (x ^ (y >> 3)) * 2654435761u + y;
}

/* GetThreadId: the main thread is thread 1. */
static int threadId(void) {
#ifdef VX_NO_KERNEL
    return 1;
#else
    return vx_syscall(47, 0, 0, 0, 0);
#endif
}

#ifndef VX_NO_KERNEL
/* The override answers (a0 + s0) ^ (s1 * 5): its own argument and two of
   the caller's saved registers that no argument carries, read from the copy
   of the caller's context it starts with; its v0 goes back into the
   caller's. */
__asm__(".text\n"
        ".globl vx_slow_override\n"
        ".type vx_slow_override, @function\n"
        ".ent vx_slow_override\n"
        ".set push\n"
        ".set noreorder\n"
        "vx_slow_override:\n"
        "  addu $2, $4, $16\n"
        "  sll $8, $17, 2\n"
        "  addu $8, $8, $17\n"
        "  jr $31\n"
        "  xor $2, $2, $8\n"
        ".set pop\n"
        ".end vx_slow_override\n"
        ".size vx_slow_override, .-vx_slow_override\n");
void vx_slow_override(void);

static unsigned int overrideCall(unsigned int a0, unsigned int s0, unsigned int s1) {
    register unsigned int v1 __asm__("$3") = OVERRIDE_NUMBER;
    register unsigned int r_a0 __asm__("$4") = a0;
    register unsigned int r_s0 __asm__("$16") = s0;
    register unsigned int r_s1 __asm__("$17") = s1;
    register unsigned int v0 __asm__("$2");
    __asm__ volatile("syscall"
                     : "=r"(v0), "+r"(v1), "+r"(r_a0)
                     : "r"(r_s0), "r"(r_s1)
                     : "memory", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
                       "$15", "$24", "$25", "$31");
    return v0;
}
#else
static unsigned int overrideCall(unsigned int a0, unsigned int s0, unsigned int s1) {
    return (a0 + s0) ^ (s1 * 5u);
}
#endif

static unsigned int slowLoop(unsigned int n) {
    unsigned int a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
    volatile struct Odd* odd = (volatile struct Odd*)(UNCACHED + 48);
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int x = UNCACHED[i & 31u];
        a += mixCall(x ^ b, i);
        SCRATCH[i & 15u] = a ^ c;
        b += (unsigned int)abs((int)(SCRATCH[(i + 7u) & 15u] ^ d) >> 1);
        UNCACHED[(i * 5u) & 31u] = b + e;
        c ^= (unsigned int)threadId() + SCRATCH_BYTES[i & 63u];
        SCRATCH_HALVES[(i * 3u) & 31u] = (unsigned short)(c + f);
        d += overrideCall(a ^ i, b, c);
        SCRATCH_LONGS[4 + (i & 3u)] = ((unsigned long long)d << 32) | (e ^ g);
        e = (e << 1 | e >> 31) ^ (unsigned int)(SCRATCH_LONGS[4 + ((i + 1u) & 3u)] >> 7);
        odd->word = e + h;
        f += odd->word ^ SCRATCH_HALVES[(i * 7u) & 31u];
        g ^= f * 7u + UNCACHED[(i + 3u) & 31u];
        h += g >> 3;
    }
    return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h;
}

int vx_program(unsigned int* r) {
    int n = 0;
#ifndef VX_NO_KERNEL
    vx_syscall(116, OVERRIDE_NUMBER, (int)vx_slow_override, 0, 0); /* SetSyscall */
#endif
    for (unsigned int k = 0; k < 64u; ++k) {
        UNCACHED[k] = k * 0x01010101u + 0x1234u;
        SCRATCH[k] = k * 0x9E3779B9u;
    }
    r[n++] = slowLoop(PASSES);
    unsigned int sum = 0;
    for (unsigned int k = 0; k < 64u; ++k)
        sum = sum * 31u + UNCACHED[k] + SCRATCH[k];
    r[n++] = sum;
    return n;
}
