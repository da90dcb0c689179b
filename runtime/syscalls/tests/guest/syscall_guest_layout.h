#pragma once

// Guest addresses and numbers the system-call scenarios and their tests
// share. Freestanding: the code set compiles it too.

#include "ps2_guest_context.h"

namespace sguest {

// Console kernel numbers the scenarios use.
enum : uint32_t {
    AddIntcHandler = 16,
    EnableIntc = 20,
    CreateThread = 32,
    StartThread = 34,
    ExitDeleteThread = 36,
    ChangeThreadPriority = 41,
    GetThreadId = 47,
    ReferThreadStatus = 48,
    SleepThread = 50,
    CreateSema = 64,
    SignalSema = 66,
    WaitSema = 68,
    ReferSemaStatus = 71,
    CreateEventFlag = 80,
    SetEventFlag = 82,
    WaitEventFlag = 86,
    PollEventFlag = 87,
    ReferEventFlagStatus = 89,
    GetEntryAddress = 91,
    SetVSyncFlag = 115,
    SetSyscall = 116,
};

// The interrupt-side numbers (negative, as the guest's v1 holds them).
inline constexpr uint32_t iRotateThreadReadyQueue = static_cast<uint32_t>(-44);
inline constexpr uint32_t iReferThreadStatus = static_cast<uint32_t>(-49);
inline constexpr uint32_t iWakeupThread = static_cast<uint32_t>(-52);
inline constexpr uint32_t iSuspendThread = static_cast<uint32_t>(-56);
inline constexpr uint32_t iResumeThread = static_cast<uint32_t>(-58);
inline constexpr uint32_t iSignalSema = static_cast<uint32_t>(-67);

// Table A slots of calls without a number.
enum : unsigned {
    slotGetThreadTLS = 117,
    slotRegisterExitHandler = 120,
};

// The test machine's own numbers.
enum : uint32_t {
    TestStop = 0x7F00,
    TestRaiseIntc = 0x7F01, // a0 = cause
};

// Scenario entry points.
inline constexpr uint32_t threadLifeMain = 0x100000;
inline constexpr uint32_t interruptMain = 0x100200;
inline constexpr uint32_t overrideMain = 0x100300;
inline constexpr uint32_t scratchpadResultsMain = 0x100400;
inline constexpr uint32_t handlerSwitchesMain = 0x100500;
inline constexpr uint32_t handlerCompletesMain = 0x100600;
inline constexpr uint32_t wakeupBankedMain = 0x100700;
inline constexpr uint32_t codeStart = 0x100000;
inline constexpr uint32_t codeEnd = 0x101000;

// Guest memory the scenarios use.
inline constexpr uint32_t logCount = 0x80000;
inline constexpr uint32_t logBase = 0x80004;
inline constexpr uint32_t savedSema = 0x80400;
inline constexpr uint32_t savedThread = 0x80404;
inline constexpr uint32_t threadParam = 0x80500;
inline constexpr uint32_t semaParam = 0x80540;
inline constexpr uint32_t flagParam = 0x80560;
inline constexpr uint32_t statusBuffer = 0x80600;
inline constexpr uint32_t vblanksSeen = 0x80700;
inline constexpr uint32_t handlerOpen = 0x80704;
inline constexpr uint32_t handlerWork = 0x80708;
inline constexpr uint32_t urgentWoken = 0x8070C;
inline constexpr uint32_t firstAfterUrgent = 0x80710;
inline constexpr uint32_t interruptedThread = 0x80714;
inline constexpr uint32_t urgentThread = 0x80718;
inline constexpr uint32_t vblanksBeforeSleep = 0x8071C;
inline constexpr uint32_t firstWakeupResult = 0x80720;

// Result words in the scratchpad window.
inline constexpr uint32_t scratchWaitResult = 0x70000100;
inline constexpr uint32_t scratchPollResult = 0x70000104;
inline constexpr uint32_t scratchVsyncFlag = 0x70000200;
inline constexpr uint32_t scratchVsyncCounter = 0x70000208;

// What the scratchpad scenario notes when no vertical blank set its flag.
inline constexpr uint32_t flagNeverSet = 0xDEAD;

} // namespace sguest
