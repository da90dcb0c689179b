/* What every guest test program shares with its host reference build: the
   program fills results[] and returns how many it wrote. The same source
   built for the host gives the values the guest must reproduce. */
#ifndef GUEST_TEST_H
#define GUEST_TEST_H

#define VX_MAX_RESULTS 96

int vx_program(unsigned int* results);

/* A float's bits as a result word. */
static inline unsigned int vx_float_bits(float f) {
    union {
        float f;
        unsigned int u;
    } v;
    v.f = f;
    return v.u;
}

#ifndef VX_HOST
/* Kernel calls by number, the way the SDK's stubs make them. */
static inline int vx_syscall(int number, int a0, int a1, int a2, int a3) {
    register int v1 __asm__("$3") = number;
    register int r_a0 __asm__("$4") = a0;
    register int r_a1 __asm__("$5") = a1;
    register int r_a2 __asm__("$6") = a2;
    register int r_a3 __asm__("$7") = a3;
    register int v0 __asm__("$2");
    __asm__ volatile("syscall"
                     : "=r"(v0), "+r"(v1), "+r"(r_a0), "+r"(r_a1), "+r"(r_a2), "+r"(r_a3)
                     :
                     : "memory", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                       "$31");
    return v0;
}

/* The kernel's thread and semaphore records, as the SDK lays them out. */
struct ThreadParam {
    int status;
    void (*entry)(void*);
    void* stack;
    int stackSize;
    void* gp;
    int initialPriority;
    int currentPriority;
    unsigned int attr;
    unsigned int option;
};
struct SemaParam {
    int count;
    int maxCount;
    int initCount;
    int waitThreads;
    unsigned int attr;
    unsigned int option;
};

/* A semaphore that starts at 0, through CreateSema (64). */
static inline int vx_create_sema(void) {
    struct SemaParam sp = {0, 1000, 0, 0, 0, 0};
    return vx_syscall(64, (int)&sp, 0, 0, 0);
}
/* A new thread started with its argument, through CreateThread (32) and
   StartThread (34). */
static inline int vx_start_thread(void (*entry)(void*), void* stack, int stackSize, int priority,
                                  int argument) {
    struct ThreadParam tp = {0};
    tp.entry = entry;
    tp.stack = stack;
    tp.stackSize = stackSize;
    tp.initialPriority = priority;
    const int id = vx_syscall(32, (int)&tp, 0, 0, 0);
    vx_syscall(34, id, argument, 0, 0);
    return id;
}
#define vx_signal_sema(id) vx_syscall(66, (id), 0, 0, 0)
#define vx_wait_sema(id) vx_syscall(68, (id), 0, 0, 0)
#define vx_exit_thread() vx_syscall(35, 0, 0, 0, 0)
#endif

#endif
