/* Two threads of one priority, each spinning in a loop whose only backward
   edge is a computed goto: the loop must still give up the processor at the
   end of each time slice, as any other loop does. */
#include "guest_test.h"

#define ROUNDS 100000u
#define WORKERS 2

static volatile unsigned int progress[WORKERS];
static volatile unsigned int turns;
/* Volatile, so the compiler cannot turn the computed goto into a branch.
   Only the first label is taken: the shift's way back is a plain branch,
   which would tick on its own. */
static volatile unsigned char ops[8];

__attribute__((noinline)) static unsigned int spin(int w) {
    static void* const table[] = {&&mix, &&shift};
    unsigned int x = 0x9E37u + (unsigned int)w;
    unsigned int i = 0;
    unsigned int seen = progress[1 - w];
    goto* table[ops[0]];
mix:
    x = x * 3u + i;
    goto next;
shift:
    x ^= x >> 5;
next:
    progress[w] = ++i;
    if (progress[1 - w] != seen) {
        seen = progress[1 - w];
        ++turns;
    }
    if (i >= ROUNDS)
        return x;
    goto* table[ops[i & 7u]];
}

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    for (int w = 0; w < WORKERS; ++w)
        r[n++] = spin(w);
    r[n++] = 1; /* the workers took turns */
    return n;
}
#else

static int doneSema;
static unsigned int results[WORKERS];
static unsigned char stacks[WORKERS][16 * 1024] __attribute__((aligned(16)));

static void worker(void* arg) {
    const int w = (int)arg;
    results[w] = spin(w);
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
    return n;
}
#endif
