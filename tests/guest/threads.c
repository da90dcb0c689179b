/* Guest threads with semaphores through the kernel's system calls, a
   vblank interrupt handler, and a function carrying a kernel routine's name
   that is bound to the runtime's handler instead of being translated. */
#include "guest_test.h"

#define ROUNDS 20
#define VBLANKS 3

#ifdef VX_HOST
/* What the guest computes, in order: the ping-pong trace, the rounds, the
   vblanks seen and the worker's last word. */
int vx_program(unsigned int* r) {
    int n = 0;
    unsigned int trace = 0;
    for (int i = 0; i < ROUNDS; ++i)
        trace = trace * 31u + (unsigned int)i * 2u + 1u;
    r[n++] = trace;
    r[n++] = ROUNDS;
    r[n++] = VBLANKS;
    r[n++] = 0xC0DEu;
    return n;
}
#else

/* The SDK's own wrapper name: elfsift lists it as a stub, and the runtime's
   handler serves it. */
__attribute__((noinline)) int CreateSema(struct SemaParam* param) {
    return vx_syscall(64, (int)param, 0, 0, 0);
}

static int pingSema, pongSema, vblankSema;
static volatile unsigned int trace, vblanks, workerWord;
static unsigned char workerStack[4096] __attribute__((aligned(16)));

static void worker(void* arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        vx_syscall(68, pingSema, 0, 0, 0); /* WaitSema */
        trace = trace * 31u + (unsigned int)i * 2u + 1u;
        vx_syscall(66, pongSema, 0, 0, 0); /* SignalSema */
    }
    workerWord = 0xC0DEu;
    vx_syscall(35, 0, 0, 0, 0); /* ExitThread */
}

static int vblankHandler(int cause) {
    (void)cause;
    if (vblanks < VBLANKS) {
        ++vblanks;
        if (vblanks == VBLANKS)
            vx_syscall(-67, vblankSema, 0, 0, 0); /* iSignalSema */
    }
    return 0;
}

int vx_program(unsigned int* r) {
    int n = 0;
    struct SemaParam sp = {0, 1, 0, 0, 0, 0};
    pingSema = CreateSema(&sp);
    pongSema = CreateSema(&sp);
    vblankSema = CreateSema(&sp);

    struct ThreadParam tp = {0};
    tp.entry = worker;
    tp.stack = workerStack;
    tp.stackSize = sizeof workerStack;
    tp.initialPriority = 1;
    const int id = vx_syscall(32, (int)&tp, 0, 0, 0); /* CreateThread */
    vx_syscall(34, id, 0, 0, 0);                      /* StartThread */
    int rounds = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        vx_syscall(66, pingSema, 0, 0, 0);
        vx_syscall(68, pongSema, 0, 0, 0);
        ++rounds;
    }
    /* AddIntcHandler(vblank start), EnableIntc, then wait for the handler. */
    vx_syscall(16, 2, (int)vblankHandler, 0, 0);
    vx_syscall(20, 2, 0, 0, 0);
    vx_syscall(68, vblankSema, 0, 0, 0);
    while (workerWord == 0)
        ;
    r[n++] = trace;
    r[n++] = (unsigned int)rounds;
    r[n++] = vblanks;
    r[n++] = workerWord;
    return n;
}
#endif
