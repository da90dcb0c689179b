#include "syscall_machine.h"

#include "guest/syscall_guest_layout.h"

#include <gtest/gtest.h>

namespace {

using veskar2::testing::SyscallMachine;

TEST(GuestScenarios, AThreadIsCreatedStartedAndEndsThroughItsExitHandlers) {
    SyscallMachine machine;
    machine.run(sguest::threadLifeMain);
    const std::vector<uint32_t> notes = machine.notes();
    ASSERT_EQ(notes.size(), 7u);
    const uint32_t id = notes[0];
    EXPECT_GE(id, 2u);
    EXPECT_EQ(notes[1], 0x1234u) << "start argument";
    EXPECT_EQ(notes[2], id) << "GetThreadId in the thread";
    EXPECT_EQ(notes[3], 0x01F20000u) << "its TLS block";
    EXPECT_EQ(notes[4], 0x11u) << "first exit handler first";
    EXPECT_EQ(notes[5], 0x22u);
    EXPECT_EQ(static_cast<int32_t>(notes[6]), -407) << "deleted at exit";
    ASSERT_EQ(machine.host.freed.size(), 1u) << "the stack the kernel allocated";
    EXPECT_GE(machine.host.freed[0], veskar2::guestArenaStart);
    EXPECT_TRUE(machine.host.exitHandlers.empty());
}

TEST(GuestScenarios, AnIntcHandlerIsInstalledAndRaised) {
    SyscallMachine machine;
    machine.run(sguest::interruptMain);
    const std::vector<uint32_t> expected = {1, 9, 0x77, 0xD0, 0, 0x13, 0, 3, 4};
    EXPECT_EQ(machine.notes(), expected);
}

TEST(GuestScenarios, SetSyscallReplacesAVector) {
    SyscallMachine machine;
    machine.run(sguest::overrideMain);
    const std::vector<uint32_t> expected = {0, 0x0E, 1, 55, 0x100380, 1};
    EXPECT_EQ(machine.notes(), expected);
}

TEST(GuestScenarios, ResultWordsInTheScratchpadAreWritten) {
    SyscallMachine machine;
    machine.run(sguest::scratchpadResultsMain);
    const std::vector<uint32_t> expected = {
        0, 0x5, // WaitEventFlag satisfied at once: its bits in the scratchpad
        0, 0x5, // PollEventFlag the same
        0, 0,   // SetVSyncFlag clears the flag
        1, 1,   // the first vertical blank sets it and stores its count
    };
    EXPECT_EQ(machine.notes(), expected);
}

TEST(GuestScenarios, AVblankHandlerSwitchesThreadsOnlyWhenItReturns) {
    SyscallMachine machine;
    machine.run(sguest::handlerSwitchesMain);
    const uint32_t sema = machine.host.word(sguest::savedSema);
    const uint32_t spinner = machine.host.word(sguest::savedThread);
    const std::vector<uint32_t> expected = {
        0,       spinner, 4, // rotate: the spinner stays current, thread 1 keeps waiting
        spinner, spinner, 4, // suspend of the spinner: the same
        spinner, sema,       // on a carrier: resume, then the signal
        0xA1,    sema,    3, // thread 1 wakes with the semaphore's id
    };
    EXPECT_EQ(machine.notes(), expected);
}

TEST(GuestScenarios, AVblankHandlerRunsToCompletionAndItsThreadResumesFirst) {
    SyscallMachine machine;
    machine.run(sguest::handlerCompletesMain);
    const std::vector<uint32_t> notes = machine.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], 0u) << "the woken thread ran while the handler was open";
    EXPECT_GT(notes[1], 1u);
    EXPECT_EQ(notes[2], notes[1]) << "the preempted thread lost its place at the front";
}

TEST(GuestScenarios, AWakeupOfTheInterruptedThreadIsBanked) {
    SyscallMachine machine;
    machine.run(sguest::wakeupBankedMain);
    const std::vector<uint32_t> expected = {0, 0, 0}; // no vblank missed, the wake-up accepted
    EXPECT_EQ(machine.notes(), expected);
}

} // namespace
