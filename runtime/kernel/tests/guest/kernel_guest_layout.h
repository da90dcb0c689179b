#pragma once

// Guest addresses and system-call numbers the kernel's guest scenarios and
// their tests share. Freestanding: the code set compiles it too.

#include "ps2_guest_context.h"

namespace kguest {

// System-call numbers of the console kernel.
enum : uint32_t {
    AddIntcHandler = 16,
    EnableIntc = 20,
    DisableIntc = 21,
    SetAlarm = 24,
    CancelAlarm = 25,
    CreateThread = 32,
    DeleteThread = 33,
    StartThread = 34,
    ExitThread = 35,
    ExitDeleteThread = 36,
    TerminateThread = 37,
    ChangeThreadPriority = 41,
    RotateThreadReadyQueue = 43,
    GetThreadId = 47,
    SleepThread = 50,
    WakeupThread = 51,
    SuspendThread = 55,
    ResumeThread = 57,
    CreateSema = 64,
    DeleteSema = 65,
    SignalSema = 66,
    WaitSema = 68,
    PollSema = 69,
    CreateEventFlag = 80,
    SetEventFlag = 82,
    ClearEventFlag = 84,
    WaitEventFlag = 86,
    PollEventFlag = 87,
};

// Numbers the kernel does not use, taken by the tests' own calls.
enum : uint32_t {
    TestStop = 0x7000,   // ends the run
    TestRecord = 0x7001, // a0 = tag: the host notes tag, cycle, vblank, thread, stack depth
    TestCall = 0x7002,   // a0 = function, a1 = argument: nested call, v0 comes back
    TestQueue = 0x7003,  // a0 = function, a1 = argument: queued interrupt-context call
};

// Guest memory the scenarios use.
inline constexpr uint32_t paramRounds = 0x80000;
inline constexpr uint32_t counter = 0x80004;
inline constexpr uint32_t semaA = 0x80008;
inline constexpr uint32_t semaB = 0x8000C;
inline constexpr uint32_t eventFlag = 0x80010;
inline constexpr uint32_t flagWord = 0x80014;
inline constexpr uint32_t counterB = 0x80018;
inline constexpr uint32_t result1 = 0x80020;
inline constexpr uint32_t result2 = 0x80024;
inline constexpr uint32_t result3 = 0x80028;
// Non-zero: the events-in-order spinner counts its passes as recompiled code
// counts a loop that calls nothing.
inline constexpr uint32_t paramCountedLoop = 0x8002C;
inline constexpr uint32_t logCount = 0x80FFC;
inline constexpr uint32_t logBase = 0x81000;

// Entry points.
inline constexpr uint32_t codeStart = 0x100000;
inline constexpr uint32_t codeEnd = 0x101000;
inline constexpr uint32_t pingPongMain = 0x100000;
inline constexpr uint32_t prioritiesMain = 0x100100;
inline constexpr uint32_t roundRobinMain = 0x100180;
inline constexpr uint32_t eventFlagMain = 0x100200;
inline constexpr uint32_t alarmMain = 0x100300;
inline constexpr uint32_t vblankMain = 0x100400;
inline constexpr uint32_t nestedMain = 0x100500;
inline constexpr uint32_t manyThreadsMain = 0x100600;
inline constexpr uint32_t longRunMain = 0x100700;
inline constexpr uint32_t liveInterruptedMain = 0x100900;
inline constexpr uint32_t addOne = 0x100800;
inline constexpr uint32_t eventOrderMain = 0x100A00;
inline constexpr uint32_t spinForeverMain = 0x100AC0;
inline constexpr uint32_t returnRoadMain = 0x100B00;
inline constexpr uint32_t timerCountMain = 0x100B80;

} // namespace kguest
