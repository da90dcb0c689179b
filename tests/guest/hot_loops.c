/* Hot loops whose registers stay live across everything that leaves the
   translated function or looks at the context in the middle of a pass: a
   call, a system call, a system call whose override reads the caller's
   registers and hands it a result, a routine bound to a host handler, a
   vertical-blank interrupt handler that takes the processor from a loop two
   calls deep, and two threads of one priority whose loops the time slices
   cut. Each case folds every register into its result, so one value that
   did not reach the context, or came back stale from it, changes it.

   The host build and a Linux build run under qemu-mipsel give the same
   results without the kernel: there the override is a plain call and the
   threads run one after the other. */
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

#define CALL_PASSES 60000u
#define SYSCALL_PASSES 3000u
#define OVERRIDE_PASSES 300u
#define STUB_PASSES 20000u
/* A vertical blank every 4.9 million cycles: the interrupted loop spans
   several of them. */
#define INTERRUPT_PASSES 700000u
#define INTERRUPT_VBLANKS 3u
#define SLICE_PASSES 300000u
#define WORKERS 2
/* A number no kernel routine has: only the override answers it. */
#define OVERRIDE_NUMBER 124

__attribute__((noinline)) unsigned int mixCall(unsigned int x, unsigned int y) {
    return (x ^ (y >> 3)) * 2654435761u + y;
}

/* Eight values live across the call in every pass. */
static unsigned int callsLoop(unsigned int n) {
    unsigned int a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
    for (unsigned int i = 0; i < n; ++i) {
        a += mixCall(b, i);
        b ^= a << 1;
        c += b;
        d ^= c >> 2;
        e += d;
        f ^= e << 3;
        g += f;
        h ^= g >> 1;
    }
    return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h;
}

/* GetThreadId: the main thread is thread 1. */
static int threadId(void) {
#ifdef VX_NO_KERNEL
    return 1;
#else
    return vx_syscall(47, 0, 0, 0, 0);
#endif
}

static unsigned int syscallLoop(unsigned int n) {
    unsigned int a = 11, b = 22, c = 33, d = 44, e = 55;
    for (unsigned int i = 0; i < n; ++i) {
        a = a * 31u + (unsigned int)threadId() + i;
        b ^= a >> 3;
        c += b * 7u;
        d ^= c << 5;
        e += d ^ i;
    }
    return a ^ b ^ c ^ d ^ e;
}

#ifndef VX_NO_KERNEL
/* The override answers (a0 + s0) ^ (s1 * 3): its own argument and two of
   the caller's saved registers that no argument carries, read from the copy
   of the caller's context it starts with; its v0 goes back into the
   caller's. */
__asm__(".text\n"
        ".globl vx_override\n"
        ".type vx_override, @function\n"
        ".ent vx_override\n"
        ".set push\n"
        ".set noreorder\n"
        "vx_override:\n"
        "  addu $2, $4, $16\n"
        "  sll $8, $17, 1\n"
        "  addu $8, $8, $17\n"
        "  jr $31\n"
        "  xor $2, $2, $8\n"
        ".set pop\n"
        ".end vx_override\n"
        ".size vx_override, .-vx_override\n");
void vx_override(void);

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
    return (a0 + s0) ^ (s1 * 3u);
}
#endif

static unsigned int overrideLoop(unsigned int n) {
    unsigned int a = 5, b = 6, c = 7, d = 8;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int v = overrideCall(a ^ i, b + i, c);
        a += v;
        b ^= a >> 2;
        c = c * 5u + b;
        d ^= v + c;
    }
    return a ^ b ^ c ^ d;
}

static unsigned int stubLoop(unsigned int n) {
    unsigned int a = 3, b = 0x80000000u, c = 9, d = 1;
    for (unsigned int i = 0; i < n; ++i) {
        a += (unsigned int)abs((int)(b - i * 7u) >> 1);
        b = b * 1103515245u + 12345u;
        c ^= a + b;
        d += c >> 4;
    }
    return a ^ b ^ c ^ d;
}

static volatile unsigned int vblanks;

#ifndef VX_NO_KERNEL
static volatile unsigned int handlerWork;

/* Busy work of its own on its own registers, in the middle of the loop. */
static int vblankHandler(int cause) {
    unsigned int x = handlerWork + (unsigned int)cause, y = 77, z = 99;
    for (int k = 0; k < 64; ++k) {
        x = x * 69069u + 1u;
        y ^= x >> 7;
        z += y;
    }
    handlerWork = x ^ y ^ z;
    ++vblanks;
    return 0;
}
#endif

__attribute__((noinline)) unsigned int innerLoop(unsigned int n, unsigned int seed) {
    unsigned int a = seed, b = seed ^ 0x5A5A5A5Au, c = 1, d = 2, e = 3, f = 4;
    for (unsigned int i = 0; i < n; ++i) {
        a = a * 1664525u + 1013904223u;
        b ^= a >> 5;
        c += b;
        d ^= c << 3;
        e += d >> 1;
        f ^= e + i;
    }
    return a ^ b ^ c ^ d ^ e ^ f;
}

/* Values of its own live across the loop below it. */
__attribute__((noinline)) unsigned int outerCall(unsigned int n, unsigned int seed) {
    unsigned int p = seed * 3u, q = seed + 17u, r = seed ^ 0xFFu;
    const unsigned int inner = innerLoop(n, seed);
    return inner + p * 5u + (q ^ r);
}

static unsigned int interruptedLoop(void) {
#ifndef VX_NO_KERNEL
    vx_syscall(16, 2, (int)vblankHandler, 0, 0); /* AddIntcHandler: vblank start */
    vx_syscall(20, 2, 0, 0, 0);                  /* EnableIntc */
#endif
    const unsigned int result = outerCall(INTERRUPT_PASSES, 0x1234u);
#ifndef VX_NO_KERNEL
    while (vblanks < INTERRUPT_VBLANKS)
        ;
    vx_syscall(21, 2, 0, 0, 0); /* DisableIntc */
#endif
    return result;
}

static unsigned int sliceResults[WORKERS];

static unsigned int sliceWork(int w) {
    return outerCall(SLICE_PASSES, 0x9000u + (unsigned int)w);
}

#ifndef VX_NO_KERNEL
static int doneSema;
static unsigned char stacks[WORKERS][4096] __attribute__((aligned(16)));

static void worker(void* arg) {
    const int w = (int)arg;
    sliceResults[w] = sliceWork(w);
    vx_signal_sema(doneSema);
    vx_exit_thread();
}
#endif

/* Two threads of one priority: the end of each time slice takes the
   processor from the one in its loop. */
static void slicedLoops(void) {
#ifdef VX_NO_KERNEL
    for (int w = 0; w < WORKERS; ++w)
        sliceResults[w] = sliceWork(w);
#else
    doneSema = vx_create_sema();
    for (int w = 0; w < WORKERS; ++w)
        vx_start_thread(worker, stacks[w], sizeof stacks[w], 1, w);
    for (int w = 0; w < WORKERS; ++w)
        vx_wait_sema(doneSema);
#endif
}

int vx_program(unsigned int* r) {
    int n = 0;
#ifndef VX_NO_KERNEL
    vx_syscall(116, OVERRIDE_NUMBER, (int)vx_override, 0, 0); /* SetSyscall */
#endif
    r[n++] = callsLoop(CALL_PASSES);
    r[n++] = syscallLoop(SYSCALL_PASSES);
    r[n++] = overrideLoop(OVERRIDE_PASSES);
    r[n++] = stubLoop(STUB_PASSES);
    r[n++] = interruptedLoop();
    r[n++] = vblanks >= INTERRUPT_VBLANKS || vblanks == 0 ? 1u : 0u;
    slicedLoops();
    for (int w = 0; w < WORKERS; ++w)
        r[n++] = sliceResults[w];
    return n;
}
