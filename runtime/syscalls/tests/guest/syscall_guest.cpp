// Hand-written guest code for the system-call scenarios, in the recompiler's
// style: system calls go through the SYSCALL service with the number in v1,
// calls without a number through their table-A slot. A step whose call may
// leave the host stack first sets pc to the step that continues.

#include "code_set_kit/guest_kit.h"
#include "syscall_guest_layout.h"

using namespace sguest;

namespace {

uint32_t sys(vxkit::Guest& g, uint32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
             uint32_t a3 = 0) {
    g.setGpr(PS2_A0, a0);
    g.setGpr(PS2_A1, a1);
    g.setGpr(PS2_A2, a2);
    g.setGpr(PS2_A3, a3);
    g.setGpr(PS2_V1, number);
    g.syscall(0);
    return g.gpr32(PS2_V0);
}

void sysThen(vxkit::Guest& g, uint32_t next, uint32_t number, uint32_t a0 = 0, uint32_t a1 = 0) {
    g.ctx->pc = next;
    sys(g, number, a0, a1);
}

uint32_t kernel(vxkit::Guest& g, unsigned slot, uint32_t a0 = 0, uint32_t a1 = 0) {
    g.setGpr(PS2_A0, a0);
    g.setGpr(PS2_A1, a1);
    g.kernelCall(slot);
    return g.gpr32(PS2_V0);
}

void note(vxkit::Guest& g, uint32_t value) {
    const uint32_t index = g.read32(logCount);
    g.write32(logBase + 4 * index, value);
    g.write32(logCount, index + 1);
}

void writeWords(vxkit::Guest& g, uint32_t address, const uint32_t* words, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        g.write32(address + 4 * i, words[i]);
}

} // namespace

// ---- A thread is created, started and ends with its exit handlers ----------

VX_GUEST_FUNCTION(tlMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t sema[] = {0, 1, 0, 0, 0, 0};
    writeWords(g, semaParam, sema, 6);
    g.write32(savedSema, sys(g, CreateSema, semaParam));
    const uint32_t param[] = {0, 0x100100, 0, 0x800, 0, 1, 0, 0, 0};
    writeWords(g, threadParam, param, 9);
    const uint32_t id = sys(g, CreateThread, threadParam);
    g.write32(savedThread, id);
    note(g, id);
    sysThen(g, 0x100010, StartThread, id, 0x1234);
}
VX_GUEST_FUNCTION(tlWait) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100020, WaitSema, g.read32(savedSema));
}
VX_GUEST_FUNCTION(tlDone) {
    vxkit::Guest g{rdram, ctx, runtime};
    // Thread 1 is the more urgent one: step back so the other thread ends.
    sysThen(g, 0x100030, ChangeThreadPriority, 0, 100);
}
VX_GUEST_FUNCTION(tlAfterExit) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, sys(g, ReferThreadStatus, g.read32(savedThread), statusBuffer));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(tlChild) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_A0));
    note(g, sys(g, GetThreadId));
    note(g, kernel(g, slotGetThreadTLS));
    kernel(g, slotRegisterExitHandler, 0x100140, 0x11);
    kernel(g, slotRegisterExitHandler, 0x100150, 0x22);
    sys(g, ExitDeleteThread);
}
VX_GUEST_FUNCTION(tlExitFirst) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_A0));
    g.jumpReturn(0x100144);
}
VX_GUEST_FUNCTION(tlExitSecond) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_A0));
    g.ctx->pc = 0x100160;
    sys(g, SignalSema, g.read32(savedSema));
    g.jumpReturn(0x100154);
}
VX_GUEST_FUNCTION(tlExitSecondDone) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.jumpReturn(0x100164);
}

// ---- An INTC handler is installed and raised; records read back ------------

VX_GUEST_FUNCTION(icMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, sys(g, AddIntcHandler, 9, 0x100280, 0, 0x77));
    sys(g, EnableIntc, 9);
    sys(g, TestRaiseIntc, 9);
    // Back to the dispatch loop, which delivers the handler first.
    g.ctx->pc = 0x100210;
}
VX_GUEST_FUNCTION(icRecords) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0xD0);
    const uint32_t flag[] = {2, 7, 0x10};
    writeWords(g, flagParam, flag, 3);
    const uint32_t id = sys(g, CreateEventFlag, flagParam);
    sys(g, SetEventFlag, id, 0x3);
    note(g, sys(g, ReferEventFlagStatus, id, statusBuffer));
    note(g, g.read32(statusBuffer + 12));
    const uint32_t sema[] = {0, 4, 2, 0, 0, 0};
    writeWords(g, semaParam, sema, 6);
    const uint32_t sid = sys(g, CreateSema, semaParam);
    sys(g, SignalSema, sid);
    note(g, sys(g, ReferSemaStatus, sid, statusBuffer));
    note(g, g.read32(statusBuffer));
    note(g, g.read32(statusBuffer + 4));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(icHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_A0));
    note(g, g.gpr32(PS2_A1));
    g.jumpReturn(0x100284);
}

// ---- SetSyscall replaces a vector --------------------------------------------

VX_GUEST_FUNCTION(ovMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, sys(g, SetSyscall, CreateSema, 0x100380));
    const uint32_t sema[] = {0, 1, 0, 0, 0, 0};
    writeWords(g, semaParam, sema, 6);
    sysThen(g, 0x100310, CreateSema, semaParam);
}
VX_GUEST_FUNCTION(ovAfter) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_V0));
    note(g, sys(g, GetEntryAddress, CreateSema));
    sys(g, SetSyscall, CreateSema, 0);
    note(g, sys(g, CreateSema, semaParam) > 0 ? 1 : 0);
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(ovHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0x0E);
    // Its own call of the number reaches the kernel's CreateSema.
    note(g, sys(g, CreateSema, g.gpr32(PS2_A0)) > 0 ? 1 : 0);
    g.setGpr(PS2_V0, 55);
    g.jumpReturn(0x100384);
}

// ---- Results in the scratchpad: an event flag's bits, the vsync flag ---------

VX_GUEST_FUNCTION(spMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, AddIntcHandler, 2, 0x100480, 0, 0);
    sys(g, EnableIntc, 2);
    const uint32_t flag[] = {0, 0, 0x5};
    writeWords(g, flagParam, flag, 3);
    const uint32_t id = sys(g, CreateEventFlag, flagParam);
    g.write32(scratchWaitResult, 0xFFFFFFFF);
    note(g, sys(g, WaitEventFlag, id, 0x1, 0, scratchWaitResult));
    note(g, g.read32(scratchWaitResult));
    note(g, sys(g, PollEventFlag, id, 0x4, 0, scratchPollResult));
    note(g, g.read32(scratchPollResult));
    g.write32(scratchVsyncFlag, 0xFFFFFFFF);
    note(g, sys(g, SetVSyncFlag, scratchVsyncFlag, scratchVsyncCounter));
    note(g, g.read32(scratchVsyncFlag));
    ctx->pc = 0x100410;
}
// The game's wait for its flag: spins until a vertical blank sets it, or
// gives up after three.
VX_GUEST_FUNCTION(spPoll) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        if (g.read32(scratchVsyncFlag) != 0) {
            note(g, g.read32(scratchVsyncFlag));
            note(g, g.read32(scratchVsyncCounter));
            sys(g, TestStop);
            return;
        }
        if (g.read32(vblanksSeen) >= 3) {
            note(g, flagNeverSet);
            sys(g, TestStop);
            return;
        }
        if (g.loopTick(32))
            return; // pc still names this step
    }
}
VX_GUEST_FUNCTION(spVblank) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(vblanksSeen, g.read32(vblanksSeen) + 1);
    g.jumpReturn(0x100484);
}

// ---- Switches asked for by a vblank handler wait for its return ---------------

namespace {

uint32_t createThread(vxkit::Guest& g, uint32_t entry, uint32_t priority) {
    const uint32_t param[] = {0, entry, 0, 0x800, 0, priority, 0, 0, 0};
    writeWords(g, threadParam, param, 9);
    return sys(g, CreateThread, threadParam);
}

// Thread 1's status bits as a handler reads them.
uint32_t threadOneStatus(vxkit::Guest& g) {
    sys(g, iReferThreadStatus, 1, statusBuffer);
    return g.read32(statusBuffer);
}

} // namespace

// Thread 1 waits on a semaphore while a less urgent thread spins; the vblank
// handler rotates, then suspends and resumes the thread it interrupted, and
// the third signals the semaphore.
VX_GUEST_FUNCTION(hsMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, ChangeThreadPriority, 0, 10);
    const uint32_t sema[] = {0, 1, 0, 0, 0, 0};
    writeWords(g, semaParam, sema, 6);
    g.write32(savedSema, sys(g, CreateSema, semaParam));
    const uint32_t spinner = createThread(g, 0x100540, 20);
    g.write32(savedThread, spinner);
    sys(g, StartThread, spinner, 0);
    sys(g, AddIntcHandler, 2, 0x100580, 0, 0);
    sys(g, EnableIntc, 2);
    sysThen(g, 0x100510, WaitSema, g.read32(savedSema));
}
VX_GUEST_FUNCTION(hsAfterWait) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0xA1);
    note(g, g.gpr32(PS2_V0));
    note(g, g.read32(vblanksSeen));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(hsSpin) {
    vxkit::Guest g{rdram, ctx, runtime};
    while (!g.loopTick(32)) {
    }
}
VX_GUEST_FUNCTION(hsHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t count = g.read32(vblanksSeen) + 1;
    g.write32(vblanksSeen, count);
    const uint32_t spinner = g.read32(savedThread);
    if (count == 1) {
        note(g, sys(g, iRotateThreadReadyQueue, 20));
        note(g, sys(g, GetThreadId));
        note(g, threadOneStatus(g));
    } else if (count == 2) {
        note(g, sys(g, iSuspendThread, spinner));
        note(g, sys(g, GetThreadId));
        note(g, threadOneStatus(g));
    } else if (count == 3) {
        note(g, sys(g, iResumeThread, spinner));
        note(g, sys(g, iSignalSema, g.read32(savedSema)));
    }
    g.jumpReturn(0x100584);
}

// Two equal threads share the processor while a more urgent one sleeps; the
// first vblank handler wakes the urgent one and then works on past a whole
// time slice. The urgent thread must find the handler finished, and the
// thread it interrupted runs again before the other one.
VX_GUEST_FUNCTION(rcMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, ChangeThreadPriority, 0, 5);
    const uint32_t urgent = createThread(g, 0x100640, 10);
    g.write32(urgentThread, urgent);
    const uint32_t first = createThread(g, 0x100660, 20);
    const uint32_t second = createThread(g, 0x100660, 20);
    sys(g, StartThread, urgent, 0);
    sys(g, StartThread, first, 0);
    sys(g, StartThread, second, 0);
    sys(g, AddIntcHandler, 2, 0x100680, 0, 0);
    sys(g, EnableIntc, 2);
    sysThen(g, 0x100610, SleepThread);
}
VX_GUEST_FUNCTION(rcSleepOn) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100610, SleepThread);
}
VX_GUEST_FUNCTION(rcUrgent) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100650, SleepThread);
}
VX_GUEST_FUNCTION(rcUrgentWoken) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.read32(handlerOpen));
    g.write32(urgentWoken, 1);
    sysThen(g, 0x100650, SleepThread);
}
VX_GUEST_FUNCTION(rcSpin) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        if (g.read32(urgentWoken) != 0 && g.read32(firstAfterUrgent) == 0)
            g.write32(firstAfterUrgent, sys(g, GetThreadId));
        if (g.read32(firstAfterUrgent) != 0) {
            note(g, g.read32(interruptedThread));
            note(g, g.read32(firstAfterUrgent));
            sys(g, TestStop);
            return;
        }
        if (g.loopTick(32))
            return;
    }
}
VX_GUEST_FUNCTION(rcHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t count = g.read32(vblanksSeen) + 1;
    g.write32(vblanksSeen, count);
    if (count != 1) {
        g.jumpReturn(0x100684);
        return;
    }
    g.write32(handlerOpen, 1);
    g.write32(interruptedThread, sys(g, GetThreadId));
    sys(g, iWakeupThread, g.read32(urgentThread));
    ctx->pc = 0x100690;
    g.jump(0x100690, 0x100688);
}
VX_GUEST_FUNCTION(rcHandlerWork) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        const uint32_t done = g.read32(handlerWork) + 1;
        g.write32(handlerWork, done);
        if (done == 4096) {
            g.write32(handlerOpen, 0);
            g.jumpReturn(0x100694);
            return;
        }
        if (g.loopTick(32))
            return; // pc still names this step
    }
}

// Thread 1 works until a vblank has interrupted it, then sleeps: the wake-up
// that vblank's handler gave it ends the sleep at once.
VX_GUEST_FUNCTION(wbMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, AddIntcHandler, 2, 0x100780, 0, 0);
    sys(g, EnableIntc, 2);
    g.write32(vblanksBeforeSleep, g.read32(vblanksSeen));
    ctx->pc = 0x100710;
}
VX_GUEST_FUNCTION(wbWork) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        if (g.read32(vblanksSeen) != g.read32(vblanksBeforeSleep)) {
            g.write32(vblanksBeforeSleep, g.read32(vblanksSeen));
            sysThen(g, 0x100720, SleepThread);
            return;
        }
        if (g.loopTick(32))
            return;
    }
}
VX_GUEST_FUNCTION(wbAfterSleep) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_V0));
    note(g, g.read32(vblanksSeen) - g.read32(vblanksBeforeSleep));
    note(g, g.read32(firstWakeupResult));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(wbHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t count = g.read32(vblanksSeen) + 1;
    g.write32(vblanksSeen, count);
    const uint32_t result = sys(g, iWakeupThread, 1);
    if (count == 1)
        g.write32(firstWakeupResult, result);
    g.jumpReturn(0x100784);
}

VX_CODE_SET(vxRegisterResident, "resident", codeStart, codeEnd, {0x100000, &tlMain},
            {0x100010, &tlWait}, {0x100020, &tlDone}, {0x100030, &tlAfterExit},
            {0x100100, &tlChild}, {0x100140, &tlExitFirst}, {0x100150, &tlExitSecond},
            {0x100160, &tlExitSecondDone}, {0x100200, &icMain}, {0x100210, &icRecords},
            {0x100280, &icHandler}, {0x100300, &ovMain}, {0x100310, &ovAfter},
            {0x100380, &ovHandler}, {0x100400, &spMain}, {0x100410, &spPoll}, {0x100480, &spVblank},
            {0x100500, &hsMain}, {0x100510, &hsAfterWait}, {0x100540, &hsSpin},
            {0x100580, &hsHandler}, {0x100600, &rcMain}, {0x100610, &rcSleepOn},
            {0x100640, &rcUrgent}, {0x100650, &rcUrgentWoken}, {0x100660, &rcSpin},
            {0x100680, &rcHandler}, {0x100690, &rcHandlerWork}, {0x100700, &wbMain},
            {0x100710, &wbWork}, {0x100720, &wbAfterSleep}, {0x100780, &wbHandler})
