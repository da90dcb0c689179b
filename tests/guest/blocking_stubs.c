/* Kernel routines bound by name to the runtime's handlers that take the
   processor from their caller: WaitSema blocks in two threads at once, and
   SignalSema gives way to the more urgent thread it wakes. Each call must
   run its handler once and come back after the call with the handler's
   result; a call that ran again on waking would take a second signal (and
   never return) or give a second one, which the semaphore counts show. */
#include "guest_test.h"

#define ROUNDS 5
#define WAITERS 2

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    /* Both waiters came back from every blocked call with the id... */
    for (int k = 0; k < WAITERS; ++k) {
        r[n++] = ROUNDS;
        r[n++] = 0;
    }
    /* ...and the semaphore has nothing left and nobody waiting. */
    r[n++] = 0;
    r[n++] = 0;
    /* The signals from the less urgent thread: each one woke the listener
       once and left no count behind. */
    r[n++] = ROUNDS;
    r[n++] = 0;
    r[n++] = 0;
    return n;
}
#else

/* The SDK's wrappers under their own names: the handlers stand in for the
   whole routines, so these bodies never run; their result would give them
   away. */
#define GUEST_COPY_RESULT 0x7777
__attribute__((noipa)) int WaitSema(int id) {
    return id != 0 ? GUEST_COPY_RESULT : 0;
}
__attribute__((noipa)) int SignalSema(int id) {
    return id != 0 ? GUEST_COPY_RESULT : 0;
}

static int shared, listened;
static volatile unsigned int passes[WAITERS], wrong[WAITERS], heard;
static unsigned char stacks[WAITERS + 1][4096] __attribute__((aligned(16)));

/* Blocks in every call: the semaphore is empty whenever it waits. */
static void waiter(void* arg) {
    const int k = (int)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        if (WaitSema(shared) == shared)
            ++passes[k];
        else
            ++wrong[k];
    }
    vx_exit_thread();
}

/* Waits by the system-call instruction, so only the signaller's handler is
   the one under test here. */
static void listener(void* arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        vx_wait_sema(listened);
        ++heard;
    }
    vx_exit_thread();
}

static struct SemaParam status(int id) {
    struct SemaParam sp = {0};
    vx_syscall(71, id, (int)&sp, 0, 0); /* ReferSemaStatus */
    return sp;
}

int vx_program(unsigned int* r) {
    int n = 0;
    /* The waiters are more urgent than this thread: each signal below hands
       the processor to the one it wakes. */
    vx_syscall(41, 0, 10, 0, 0); /* ChangeThreadPriority */
    shared = vx_create_sema();
    listened = vx_create_sema();
    for (int k = 0; k < WAITERS; ++k)
        vx_start_thread(waiter, stacks[k], sizeof stacks[k], 1, k);
    for (int i = 0; i < WAITERS * ROUNDS; ++i)
        vx_signal_sema(shared);
    for (int k = 0; k < WAITERS; ++k) {
        r[n++] = passes[k];
        r[n++] = wrong[k];
    }
    struct SemaParam s = status(shared);
    r[n++] = (unsigned int)s.count;
    r[n++] = (unsigned int)s.waitThreads;

    vx_start_thread(listener, stacks[WAITERS], sizeof stacks[WAITERS], 1, 0);
    unsigned int bad = 0;
    for (int i = 0; i < ROUNDS; ++i)
        bad += SignalSema(listened) != listened;
    r[n++] = heard;
    r[n++] = bad;
    r[n++] = (unsigned int)status(listened).count;
    return n;
}
#endif
