/* Recursion deep enough to outgrow any host stack that nests a frame per
   guest call, and recursion in two threads of one priority that take the
   processor from each other at the end of every time slice, so that calls
   are cut off at every point: at a call of the function to itself, at its
   return, and in the middle of its frames. */
#include "guest_test.h"

/* About 40 bytes of guest stack a level: the main thread's stack holds it. */
#define DEEP 200000
#define WORKER_DEPTH 2000
#define WORKER_ROUNDS 60
#define WORKERS 2

#ifdef VX_HOST
/* The recursion below, unrolled: the values go down, the results come up. */
static unsigned int rec(unsigned int n, unsigned int x) {
    for (unsigned int k = n; k > 0; --k)
        x = x * 5u + k;
    for (unsigned int k = 1; k <= n; ++k)
        x = x ^ (x >> 3) ^ k;
    return x;
}
#else
/* Its own frame with saved registers at every level; noinline keeps GCC
   from unrolling the recursion into itself. */
__attribute__((noinline)) unsigned int rec(unsigned int n, unsigned int x) {
    if (n == 0)
        return x;
    const unsigned int a = rec(n - 1, x * 5u + n);
    return a ^ (a >> 3) ^ n;
}
#endif

static unsigned int workerRounds(int worker) {
    unsigned int s = 0x1000u + (unsigned int)worker;
    for (int i = 0; i < WORKER_ROUNDS; ++i)
        s = rec(WORKER_DEPTH, s);
    return s;
}

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    for (int w = 0; w < WORKERS; ++w)
        r[n++] = workerRounds(w);
    r[n++] = 1; /* the workers took turns */
    r[n++] = rec(DEEP, 7u);
    return n;
}
#else

static int doneSema;
static unsigned int results[WORKERS];
static volatile unsigned int progress[WORKERS];
static volatile unsigned int turns;
static unsigned char stacks[WORKERS][128 * 1024] __attribute__((aligned(16)));

static void worker(void* arg) {
    const int w = (int)arg;
    unsigned int s = 0x1000u + (unsigned int)w;
    unsigned int otherSeen = progress[1 - w];
    for (int i = 0; i < WORKER_ROUNDS; ++i) {
        s = rec(WORKER_DEPTH, s);
        progress[w] = (unsigned int)i + 1u;
        if (progress[1 - w] != otherSeen) {
            otherSeen = progress[1 - w];
            ++turns;
        }
    }
    results[w] = s;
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
    /* Each worker saw the other move on several times. */
    r[n++] = turns >= 8 ? 1u : 0u;
    r[n++] = rec(DEEP, 7u);
    return n;
}
#endif
