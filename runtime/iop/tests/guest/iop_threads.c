/* IOP test programs on the host-served kernel: threads, semaphores, event
   flags, delays, vblank waits and timers. Each *_start function is called
   by the test as a host-initiated guest call and creates what it needs; the
   threads then run in the emulator's slice loop and leave their marks in
   `marks`. */
#include "iop_kernel.h"

volatile u32 marks[64];
volatile u32 markCount;
volatile s32 values[16];
volatile s32 ids[16];

static void mark(u32 value) {
    marks[markCount] = value;
    markCount = markCount + 1;
}

static s32 thread(void (*entry)(void*), u32 priority, void* arg) {
    struct ThreadParam param = {0, 0, entry, 0x800, priority};
    s32 tid = CreateThread(&param);
    StartThread(tid, arg);
    return tid;
}

/* ---- semaphores: a waiter blocks, a lower-priority thread signals */
static s32 sema;
static void semaWaiter(void* arg) {
    (void)arg;
    mark(10);
    WaitSema(sema);
    mark(11);
}
static void semaSignaller(void* arg) {
    (void)arg;
    mark(20);
    SignalSema(sema);
    mark(21);
    values[0] = PollSema(sema);
}
s32 sema_start(void) {
    struct SemaParam param = {0, 0, 0, 1};
    sema = CreateSema(&param);
    ids[0] = thread(semaWaiter, 10, 0);
    ids[1] = thread(semaSignaller, 20, 0);
    return sema;
}

/* ---- deleting a semaphore wakes its waiter with -1 */
static void deleteWaiter(void* arg) {
    (void)arg;
    values[1] = WaitSema(sema);
    mark(30);
}
static void deleter(void* arg) {
    (void)arg;
    values[2] = DeleteSema(sema);
}
s32 delete_sema_start(void) {
    struct SemaParam param = {0, 0, 0, 1};
    sema = CreateSema(&param);
    values[1] = 99;
    ids[0] = thread(deleteWaiter, 10, 0);
    ids[1] = thread(deleter, 20, 0);
    return sema;
}

/* ---- event flags: three waiters, the middle one clears */
static s32 flag;
static u32 results[3];
static void flagWaiter(void* arg) {
    u32 which = (u32)arg;
    WaitEventFlag(flag, 1, which == 1 ? 0x10 : 0, &results[which]);
    mark(40 + which);
}
static void flagSetter(void* arg) {
    (void)arg;
    SetEventFlag(flag, 3);
    mark(50);
}
s32 flag_start(void) {
    struct EventFlagParam param = {0, 0, 0};
    flag = CreateEventFlag(&param);
    ids[0] = thread(flagWaiter, 10, (void*)0);
    ids[1] = thread(flagWaiter, 10, (void*)1);
    ids[2] = thread(flagWaiter, 10, (void*)2);
    ids[3] = thread(flagSetter, 20, 0);
    return flag;
}
u32* flag_results(void) {
    return results;
}

/* ---- delays and vblank waits */
static void delayer(void* arg) {
    DelayThread((u32)arg);
    mark(60);
}
s32 delay_start(u32 usec) {
    ids[0] = thread(delayer, 10, (void*)usec);
    return ids[0];
}
static void vblanker(void* arg) {
    (void)arg;
    WaitVblankEnd();
    mark(61);
}
s32 vblank_start(void) {
    ids[0] = thread(vblanker, 10, 0);
    return ids[0];
}

/* ---- a thread that deletes itself while it runs */
static void selfDeleter(void* arg) {
    (void)arg;
    mark(70);
    DeleteThread(GetThreadId());
    mark(71); /* never reached */
}
s32 self_delete_start(void) {
    ids[0] = thread(selfDeleter, 10, 0);
    return ids[0];
}

/* ---- CreateThread with a stack size near 4 GiB */
s32 huge_stack(void) {
    struct ThreadParam param = {0, 0, selfDeleter, 0xFFFFFFF0u, 10};
    return CreateThread(&param);
}

/* ---- waits outside any thread (called as host-initiated calls) */
s32 delay_outside(u32 usec) {
    return DelayThread(usec);
}
s32 wait_sema_outside(s32 id) {
    return WaitSema(id);
}
s32 make_sema(s32 count) {
    struct SemaParam param = {0, 0, count, 4};
    return CreateSema(&param);
}

/* ---- timers */
s32 alloc_timers(void) {
    for (int i = 0; i < 4; ++i)
        values[i] = AllocHardTimer(1, 32, 1);
    return 0;
}
static u32 nestedHandler(void* arg) {
    (void)arg;
    DelayThread(10); /* a wait inside the outer wait */
    mark(80);
    return 0; /* stops the timer */
}
s32 nested_wait(void) {
    s32 timer = AllocHardTimer(1, 32, 1);
    SetTimerHandler(timer, 1000, nestedHandler, 0);
    SetupHardTimer(timer, 1, 0, 1);
    StartHardTimer(timer);
    DelayThread(100);
    mark(81);
    return timer;
}

/* ---- interrupt handler that sets the flag a poller waits on */
static s32 irqHandler(void* arg) {
    iSetEventFlag((s32)arg, 1);
    return 1;
}
s32 irq_setup(s32 line, s32 eid) {
    RegisterIntrHandler(line, 1, irqHandler, (void*)eid);
    return EnableIntr(line);
}
s32 make_flag(void) {
    struct EventFlagParam param = {0, 0, 0};
    return CreateEventFlag(&param);
}

/* ---- routing */
s32 mixed_case_id(void) {
    return MixedCaseThreadId();
}
s32 sysclibx_call(void) {
    return SysclibxCall();
}
s32 sifcmd_unknown(void) {
    return SifcmdUnknown();
}
s32 call_mylib(void) {
    return MyLibCall() + 1;
}

/* ---- idle: a timer handler sets the flag a polling thread waits for */
static u32 timerSetsFlag(void* arg) {
    iSetEventFlag((s32)arg, 1);
    return 0;
}
s32 idle_setup(s32 eid, u32 compare) {
    s32 timer = AllocHardTimer(1, 32, 1);
    SetTimerHandler(timer, compare, timerSetsFlag, (void*)eid);
    SetupHardTimer(timer, 1, 0, 1);
    StartHardTimer(timer);
    return timer;
}

/* ---- a sifman DMA transfer with a completion callback */
static u32 dmaDone(void* arg) {
    (void)arg;
    mark(90);
    return 0;
}
s32 sifman_dma_callback(void) {
    return SifmanDmaWithCallback(0, 0, (void*)dmaDone, (void*)5);
}

/* ---- a thread that signals a semaphore a host-initiated call waits on */
static s32 laterSema;
static void signalLater(void* arg) {
    (void)arg;
    DelayThread(135); /* about 5,000 cycles */
    SignalSema(laterSema);
    mark(100);
}
s32 signal_later_start(void) {
    struct SemaParam param = {0, 0, 0, 1};
    laterSema = CreateSema(&param);
    ids[0] = thread(signalLater, 10, 0);
    return laterSema;
}
