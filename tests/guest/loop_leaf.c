/* A leaf function whose loop begins at its first instruction (the
   do-while at -O2), run long in two threads of one priority, so that the
   end of a time slice finds it at its back edge again and again: it leaves
   for the dispatcher with pc at its own entry, and must finish later, not
   count as returned. */
#include "guest_test.h"

#define ROUNDS 400000u
#define WORKERS 2

__attribute__((noinline)) void leaf(volatile unsigned int* acc, unsigned int n) {
    do {
        *acc = *acc * 3u + n;
    } while (--n);
}

static unsigned int run(int worker) {
    volatile unsigned int acc = 0x51u + (unsigned int)worker;
    leaf(&acc, ROUNDS);
    leaf(&acc, ROUNDS + 17u);
    return acc;
}

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    for (int w = 0; w < WORKERS; ++w)
        r[n++] = run(w);
    r[n++] = run(WORKERS);
    return n;
}
#else

static int doneSema;
static unsigned int results[WORKERS];
static unsigned char stacks[WORKERS][4096] __attribute__((aligned(16)));

static void worker(void* arg) {
    const int w = (int)arg;
    results[w] = run(w);
    vx_signal_sema(doneSema);
    vx_exit_thread();
}

int vx_program(unsigned int* r) {
    int n = 0;
    doneSema = vx_create_sema();
    for (int w = 0; w < WORKERS; ++w)
        vx_start_thread(worker, stacks[w], sizeof stacks[w], 1, w);
    for (int w = 0; w < WORKERS; ++w)
        vx_wait_sema(doneSema);
    for (int w = 0; w < WORKERS; ++w)
        r[n++] = results[w];
    /* The main thread alone: only the vertical blanks cut it off. */
    r[n++] = run(WORKERS);
    return n;
}
#endif
