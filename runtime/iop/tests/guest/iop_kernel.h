/* The IOP kernel calls of the test programs (see iop_kernel_imports.S). */
typedef unsigned int u32;
typedef int s32;

/* The test programs fill this positionally, as in {0, 0, entry, 0x800, priority}, so field order
   is part of the interface: swapping stackSize and priority would still compile. */
struct ThreadParam {
    u32 attr, option;
    void (*entry)(void*);
    /* A lower number is the higher priority: the waiters at 10 run and block before the signalling
       thread at 20 gets its turn. */
    u32 stackSize, priority;
};
/* With {0, 0, 0, 1} the count starts at 0, so the first WaitSema blocks until a SignalSema. */
struct SemaParam {
    u32 attr, option;
    s32 initial, max;
};
struct EventFlagParam {
    u32 attr, option, bits;
};

s32 CreateThread(struct ThreadParam* param);
s32 DeleteThread(s32 tid);
s32 StartThread(s32 tid, void* arg);
s32 ExitThread(void);
s32 ExitDeleteThread(void);
s32 GetThreadId(void);
s32 SleepThread(void);
s32 WakeupThread(s32 tid);
s32 DelayThread(u32 usec);
s32 GetSystemTime(u32* clock);
s32 CreateSema(struct SemaParam* param);
s32 DeleteSema(s32 sid);
s32 SignalSema(s32 sid);
s32 WaitSema(s32 sid);
s32 PollSema(s32 sid);
s32 CreateEventFlag(struct EventFlagParam* param);
s32 DeleteEventFlag(s32 eid);
s32 SetEventFlag(s32 eid, u32 bits);
/* Form used inside interrupt and timer handlers; threads call SetEventFlag. */
s32 iSetEventFlag(s32 eid, u32 bits);
s32 ClearEventFlag(s32 eid, u32 bits);
s32 WaitEventFlag(s32 eid, u32 bits, u32 mode, u32* result);
s32 PollEventFlag(s32 eid, u32 bits, u32 mode, u32* result);
s32 WaitVblankStart(void);
s32 WaitVblankEnd(void);
s32 RegisterIntrHandler(s32 line, s32 mode, s32 (*handler)(void*), void* arg);
s32 EnableIntr(s32 line);
s32 CpuInvokeInKmode(void* function, ...);
s32 AllocHardTimer(s32 source, s32 bits, s32 prescale);
s32 FreeHardTimer(s32 id);
u32 GetTimerCounter(s32 id);
/* A handler that returns 0 stops the timer. */
s32 SetTimerHandler(s32 id, u32 compare, u32 (*handler)(void*), void* arg);
s32 SetupHardTimer(s32 id, s32 source, s32 mode, s32 prescale);
s32 StartHardTimer(s32 id);
s32 StopHardTimer(s32 id);
s32 MixedCaseThreadId(void);
s32 SysclibxCall(void);
s32 SifcmdUnknown(void);
s32 MyLibCall(void);
s32 SifmanDmaWithCallback(void* transfers, s32 count, void* callback, void* arg);
