// Hand-written guest code for the kernel's scenarios, in the recompiler's
// style: each function is one step of a small state machine. A step that
// makes a system call which may block first sets pc to the step that
// continues, so that a thread resumed later picks up there.

#include "code_set_kit/guest_kit.h"
#include "kernel_guest_layout.h"

using namespace kguest;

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

// A system call after which the thread continues at next.
void sysThen(vxkit::Guest& g, uint32_t next, uint32_t number, uint32_t a0 = 0, uint32_t a1 = 0,
             uint32_t a2 = 0, uint32_t a3 = 0) {
    g.ctx->pc = next;
    sys(g, number, a0, a1, a2, a3);
}

void note(vxkit::Guest& g, uint32_t value) {
    const uint32_t index = g.read32(logCount);
    g.write32(logBase + 4 * index, value);
    g.write32(logCount, index + 1);
}

void returnToCaller(vxkit::Guest& g, uint32_t source) {
    g.jumpReturn(source);
}

} // namespace

// ---- Two threads ping-pong on two semaphores ---------------------------------

VX_GUEST_FUNCTION(ppMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(semaA, sys(g, CreateSema, 0, 1));
    g.write32(semaB, sys(g, CreateSema, 0, 1));
    const uint32_t partner = sys(g, CreateThread, 0x100040, 1);
    g.setGpr(19u, 0);
    sysThen(g, 0x100010, StartThread, partner, 0);
}
VX_GUEST_FUNCTION(ppSignal) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.gpr32(19u) == g.read32(paramRounds)) {
        sys(g, TestStop);
        return;
    }
    sysThen(g, 0x100020, SignalSema, g.read32(semaA));
}
VX_GUEST_FUNCTION(ppWait) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100030, WaitSema, g.read32(semaB));
}
VX_GUEST_FUNCTION(ppCount) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(19u, g.gpr32(19u) + 1);
    g.write32(counter, g.gpr32(19u));
    ctx->pc = 0x100010;
}
VX_GUEST_FUNCTION(ppPartnerWait) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100050, WaitSema, g.read32(semaA));
}
VX_GUEST_FUNCTION(ppPartnerSignal) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100040, SignalSema, g.read32(semaB));
}

// ---- Priorities preempt --------------------------------------------------------

VX_GUEST_FUNCTION(prMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 1);
    sys(g, ChangeThreadPriority, 0, 20);
    const uint32_t high = sys(g, CreateThread, 0x100130, 10);
    g.setGpr(PS2_S1, sys(g, CreateThread, 0x100140, 30));
    note(g, 2);
    sysThen(g, 0x100110, StartThread, high, 0);
}
VX_GUEST_FUNCTION(prMain2) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 4);
    sysThen(g, 0x100120, StartThread, g.gpr32(PS2_S1), 0);
}
VX_GUEST_FUNCTION(prMain3) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 5);
    sysThen(g, 0, ExitThread);
}
VX_GUEST_FUNCTION(prHigh) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 3);
    sysThen(g, 0, ExitThread);
}
VX_GUEST_FUNCTION(prLow) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 6);
    sys(g, TestStop);
}

// ---- Equal priorities share the processor by time slices ---------------------

VX_GUEST_FUNCTION(rrMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, StartThread, sys(g, CreateThread, 0x1001A0, 40), counter);
    sys(g, StartThread, sys(g, CreateThread, 0x1001A0, 40), counterB);
    sysThen(g, 0x100190, SleepThread);
}
VX_GUEST_FUNCTION(rrSleepAgain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100190, SleepThread);
}
// a0 = the thread's own counter; spins until the slice ends.
VX_GUEST_FUNCTION(rrSpin) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        const uint32_t mine = g.gpr32(PS2_A0);
        g.write32(mine, g.read32(mine) + 1);
        if (g.read32(counter) + g.read32(counterB) >= g.read32(paramRounds)) {
            sys(g, TestStop);
            return;
        }
        if (g.loopTick(32)) {
            ctx->pc = 0x1001A0;
            return;
        }
    }
}

// ---- Event flags in AND and OR modes with their clear rules ----------------

VX_GUEST_FUNCTION(efMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, ChangeThreadPriority, 0, 20);
    g.write32(eventFlag, sys(g, CreateEventFlag, 0));
    const uint32_t first = sys(g, CreateThread, 0x100280, 5);
    g.setGpr(PS2_S1, sys(g, CreateThread, 0x1002A0, 6));
    g.setGpr(18u, sys(g, CreateThread, 0x1002C0, 7));
    sysThen(g, 0x100210, StartThread, first, 0);
}
VX_GUEST_FUNCTION(efMain2) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100220, StartThread, g.gpr32(PS2_S1), 0);
}
VX_GUEST_FUNCTION(efMain3) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100230, SetEventFlag, g.read32(eventFlag), 0x5);
}
VX_GUEST_FUNCTION(efMain4) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t flag = g.read32(eventFlag);
    note(g, sys(g, PollEventFlag, flag, 0x8, 0x01, result3));
    note(g, sys(g, PollEventFlag, flag, 0x4, 0x01, result3));
    note(g, g.read32(result3));
    sysThen(g, 0x100240, StartThread, g.gpr32(18u), 0);
}
VX_GUEST_FUNCTION(efMain5) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100250, SetEventFlag, g.read32(eventFlag), 0x2);
}
VX_GUEST_FUNCTION(efMain6) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, sys(g, PollEventFlag, g.read32(eventFlag), 0xFFFFFFFF, 0x01, 0));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(efWaiter1) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100290, WaitEventFlag, g.read32(eventFlag), 0x1, 0x10, result1);
}
VX_GUEST_FUNCTION(efWaiter1Done) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0x100 | g.gpr32(PS2_V0));
    sysThen(g, 0, ExitThread);
}
VX_GUEST_FUNCTION(efWaiter2) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x1002B0, WaitEventFlag, g.read32(eventFlag), 0x4, 0x00, result2);
}
VX_GUEST_FUNCTION(efWaiter2Done) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0x200 | g.gpr32(PS2_V0));
    sysThen(g, 0, ExitThread);
}
VX_GUEST_FUNCTION(efWaiter3) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x1002D0, WaitEventFlag, g.read32(eventFlag), 0x3, 0x21, result3);
}
VX_GUEST_FUNCTION(efWaiter3Done) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0x300 | g.gpr32(PS2_V0));
    sysThen(g, 0, ExitThread);
}

// ---- An alarm fires at its cycle count ---------------------------------------

VX_GUEST_FUNCTION(alMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, 1);
    note(g, sys(g, SetAlarm, 10, 0x100320, 0x55));
    ctx->pc = 0x100310;
}
VX_GUEST_FUNCTION(alSpin) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        if (g.read32(flagWord) != 0) {
            sys(g, TestStop);
            return;
        }
        if (g.loopTick(32))
            return; // pc still names this step
    }
}
VX_GUEST_FUNCTION(alHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_A0));
    note(g, g.gpr32(PS2_A1));
    note(g, g.gpr32(PS2_A2));
    sys(g, TestRecord, 2);
    g.write32(flagWord, 1);
    returnToCaller(g, 0x100330);
}

// ---- A vblank interrupt handler runs once a vblank -----------------------------

VX_GUEST_FUNCTION(vbMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, AddIntcHandler, 2, 0x100420, 0, 0x77);
    sys(g, EnableIntc, 2);
    sysThen(g, 0x100410, SleepThread);
}
VX_GUEST_FUNCTION(vbSleepAgain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100410, SleepThread);
}
VX_GUEST_FUNCTION(vbHandler) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t count = g.read32(counter) + 1;
    g.write32(counter, count);
    sys(g, TestRecord, g.gpr32(PS2_A1));
    if (count == g.read32(paramRounds))
        sys(g, TestStop);
    returnToCaller(g, 0x100430);
}

// ---- Nested invocations return to their callers ------------------------------

VX_GUEST_FUNCTION(nsMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_S0, 41);
    sysThen(g, 0x100510, TestCall, addOne, 41);
}
VX_GUEST_FUNCTION(nsMain2) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_V0));
    note(g, g.gpr32(PS2_S0));
    sysThen(g, 0x100520, TestCall, 0x100540, 5);
}
VX_GUEST_FUNCTION(nsMain3) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_V0));
    sys(g, TestStop);
}
VX_GUEST_FUNCTION(nsOuter) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_SP));
    sysThen(g, 0x100550, TestCall, addOne, g.gpr32(PS2_A0));
}
VX_GUEST_FUNCTION(nsOuter2) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, g.gpr32(PS2_V0) * 10);
    returnToCaller(g, 0x100558);
}
// v0 = a0 + 1, noting the stack it runs on.
VX_GUEST_FUNCTION(addOneFunction) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_SP));
    g.setGpr(PS2_V0, g.gpr32(PS2_A0) + 1);
    returnToCaller(g, 0x100808);
}

// ---- 64 threads in turn, each interrupted once -------------------------------

VX_GUEST_FUNCTION(mtMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, ChangeThreadPriority, 0, 100);
    g.setGpr(PS2_S0, 0);
    ctx->pc = 0x100610;
}
VX_GUEST_FUNCTION(mtLoop) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.gpr32(PS2_S0) == g.read32(paramRounds)) {
        sys(g, TestStop);
        return;
    }
    g.setGpr(PS2_S1, sys(g, CreateThread, 0x100640, 1));
    sysThen(g, 0x100620, StartThread, g.gpr32(PS2_S1), 0);
}
VX_GUEST_FUNCTION(mtAfterStart) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t result = sys(g, DeleteThread, g.gpr32(PS2_S1));
    if (result != 0)
        note(g, result);
    g.setGpr(PS2_S0, g.gpr32(PS2_S0) + 1);
    ctx->pc = 0x100610;
}
VX_GUEST_FUNCTION(mtWorker) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestQueue, 0x100660, 0);
    ctx->pc = 0x100650;
}
VX_GUEST_FUNCTION(mtWorkerExit) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0, ExitThread);
}
VX_GUEST_FUNCTION(mtInterrupt) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(counter, g.read32(counter) + 1);
    returnToCaller(g, 0x100668);
}

// ---- A long run of nested calls --------------------------------------------

VX_GUEST_FUNCTION(lrMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_S0, 0);
    ctx->pc = 0x100710;
}
VX_GUEST_FUNCTION(lrLoop) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.gpr32(PS2_S0) == g.read32(paramRounds)) {
        sys(g, TestStop);
        return;
    }
    g.setGpr(PS2_S0, g.gpr32(PS2_S0) + 1);
    sysThen(g, 0x100710, TestCall, 0x100720, g.gpr32(PS2_S0));
}
VX_GUEST_FUNCTION(lrLeaf) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t n = g.gpr32(PS2_A0);
    if (n == 1 || n == g.read32(paramRounds))
        sys(g, TestRecord, n);
    g.setGpr(PS2_V0, n);
    returnToCaller(g, 0x100728);
}

// ---- Many live threads, each interrupted once, then asleep ----------------------

VX_GUEST_FUNCTION(liMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, ChangeThreadPriority, 0, 100);
    g.setGpr(PS2_S0, 0);
    ctx->pc = 0x100910;
}
VX_GUEST_FUNCTION(liLoop) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.gpr32(PS2_S0) == g.read32(paramRounds)) {
        note(g, g.read32(counter));
        sys(g, TestStop);
        return;
    }
    g.setGpr(PS2_S0, g.gpr32(PS2_S0) + 1);
    sysThen(g, 0x100910, StartThread, sys(g, CreateThread, 0x100940, 1), 0);
}
VX_GUEST_FUNCTION(liWorker) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestQueue, 0x100660, 0);
    ctx->pc = 0x100950;
}
VX_GUEST_FUNCTION(liWorkerSleep) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100950, SleepThread);
}

// ---- Events in order: vblanks, alarms, a timer and two threads ----------------
//
// Thread 1 sets up the handlers and sleeps; B (priority 10) records and
// sleeps; A (priority 20) spins on loop ticks and records each time it gets
// the processor back. The vblank handler wakes B, which preempts A once
// the handler has returned; the alarm re-arms itself; the third vblank ends
// the run.

VX_GUEST_FUNCTION(eoMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, AddIntcHandler, 2, 0x100A80, 0, 2);
    sys(g, EnableIntc, 2);
    sys(g, AddIntcHandler, 9, 0x100AB0, 0, 9);
    sys(g, EnableIntc, 9);
    g.write32(result1, sys(g, CreateThread, 0x100A40, 10));
    sys(g, StartThread, g.read32(result1), 0);
    const uint32_t spinner = g.read32(paramCountedLoop) != 0 ? 0x100A30 : 0x100A20;
    sys(g, StartThread, sys(g, CreateThread, spinner, 20), 0);
    sys(g, SetAlarm, 30, 0x100AA0, 5);
    sysThen(g, 0x100A10, SleepThread);
}
VX_GUEST_FUNCTION(eoSleepAgain) {
    vxkit::Guest g{rdram, ctx, runtime};
    sysThen(g, 0x100A10, SleepThread);
}
VX_GUEST_FUNCTION(eoSpinner) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, 0xA);
    for (;;) {
        g.write32(counter, g.read32(counter) + 1);
        if (g.loopTick(32))
            return; // back here when it runs again
    }
}
// The same spin with the passes counted in locals and charged when the grant
// runs out; the count reaches guest memory only there, where the loop-tick
// service takes the pass.
VX_GUEST_FUNCTION(eoCountedSpinner) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, 0xA);
    uint32_t spins = g.read32(counter);
    for (;;) {
        ++spins;
        if (g.countedLoopPass())
            continue;
        g.write32(counter, spins);
        if (g.loopTick(32))
            return; // back here when it runs again
    }
}
VX_GUEST_FUNCTION(eoWoken) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, 0xB);
    sysThen(g, 0x100A40, SleepThread);
}
VX_GUEST_FUNCTION(eoVblank) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, g.gpr32(PS2_A1));
    const uint32_t count = g.read32(counterB) + 1;
    g.write32(counterB, count);
    if (count == 3)
        sys(g, TestStop);
    sys(g, WakeupThread, g.read32(result1));
    returnToCaller(g, 0x100A90);
}
VX_GUEST_FUNCTION(eoAlarm) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, g.gpr32(PS2_A2));
    sys(g, SetAlarm, 30, 0x100AA0, 5);
    returnToCaller(g, 0x100AA8);
}
VX_GUEST_FUNCTION(eoTimer) {
    vxkit::Guest g{rdram, ctx, runtime};
    sys(g, TestRecord, g.gpr32(PS2_A1));
    returnToCaller(g, 0x100AB8);
}

// ---- A loop that never ends by itself ------------------------------------------

VX_GUEST_FUNCTION(sfLoop) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        g.write32(counter, g.read32(counter) + 1);
        if (g.loopTick(32))
            return;
    }
}

// ---- Switches at system calls come back through the call ----------------------
//
// Each step notes pc after a system call that gave the processor away: the
// call came back to it (as translated code's check after a call sees it)
// instead of leaving the host stack. Thread 1 yields to a more urgent
// partner it starts; the partner blocks on a semaphore; thread 1 signals it
// and yields again.

VX_GUEST_FUNCTION(rdMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(semaA, sys(g, CreateSema, 0, 1));
    sys(g, ChangeThreadPriority, 0, 50);
    sysThen(g, 0x100B10, StartThread, sys(g, CreateThread, 0x100B40, 10), 0);
    note(g, ctx->pc);
}
VX_GUEST_FUNCTION(rdSignal) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0xB10);
    sysThen(g, 0x100B20, SignalSema, g.read32(semaA));
    note(g, ctx->pc);
}
VX_GUEST_FUNCTION(rdPartner) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0xB40);
    sysThen(g, 0x100B50, WaitSema, g.read32(semaA));
    note(g, ctx->pc);
}
VX_GUEST_FUNCTION(rdPartnerWoken) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, 0xB50);
    note(g, g.gpr32(PS2_V0));
    sys(g, TestStop);
}

// ---- A timer's count read between loop ticks ------------------------------------
//
// Timer 0 counts the bus clock (half the EE clock) from 0; after each run of
// 1000 ticks of 32 cycles its count is noted, three times.

VX_GUEST_FUNCTION(tcMain) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(0x10000010, 0x80); // T0_MODE: counting, bus clock
    g.write32(0x10000000, 0);    // T0_COUNT
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 1000; ++i)
            g.loopTick(32); // the answer only asks for service, which can wait
        note(g, g.read32(0x10000000));
    }
    sys(g, TestStop);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x101000, {0x100000, &ppMain},
            {0x100010, &ppSignal}, {0x100020, &ppWait}, {0x100030, &ppCount},
            {0x100040, &ppPartnerWait}, {0x100050, &ppPartnerSignal}, {0x100100, &prMain},
            {0x100110, &prMain2}, {0x100120, &prMain3}, {0x100130, &prHigh}, {0x100140, &prLow},
            {0x100180, &rrMain}, {0x100190, &rrSleepAgain}, {0x1001A0, &rrSpin},
            {0x100200, &efMain}, {0x100210, &efMain2}, {0x100220, &efMain3}, {0x100230, &efMain4},
            {0x100240, &efMain5}, {0x100250, &efMain6}, {0x100280, &efWaiter1},
            {0x100290, &efWaiter1Done}, {0x1002A0, &efWaiter2}, {0x1002B0, &efWaiter2Done},
            {0x1002C0, &efWaiter3}, {0x1002D0, &efWaiter3Done}, {0x100300, &alMain},
            {0x100310, &alSpin}, {0x100320, &alHandler}, {0x100400, &vbMain},
            {0x100410, &vbSleepAgain}, {0x100420, &vbHandler}, {0x100500, &nsMain},
            {0x100510, &nsMain2}, {0x100520, &nsMain3}, {0x100540, &nsOuter}, {0x100550, &nsOuter2},
            {0x100600, &mtMain}, {0x100610, &mtLoop}, {0x100620, &mtAfterStart},
            {0x100640, &mtWorker}, {0x100650, &mtWorkerExit}, {0x100660, &mtInterrupt},
            {0x100700, &lrMain}, {0x100710, &lrLoop}, {0x100720, &lrLeaf},
            {0x100800, &addOneFunction}, {0x100900, &liMain}, {0x100910, &liLoop},
            {0x100940, &liWorker}, {0x100950, &liWorkerSleep}, {0x100A00, &eoMain},
            {0x100A10, &eoSleepAgain}, {0x100A20, &eoSpinner}, {0x100A30, &eoCountedSpinner},
            {0x100A40, &eoWoken}, {0x100A80, &eoVblank}, {0x100AA0, &eoAlarm}, {0x100AB0, &eoTimer},
            {0x100AC0, &sfLoop}, {0x100B00, &rdMain}, {0x100B10, &rdSignal}, {0x100B40, &rdPartner},
            {0x100B50, &rdPartnerWoken}, {0x100B80, &tcMain})
