/*
 * Calls the kernel handlers directly and checks their results, the guest records they write and
 * the scheduler's state. No dispatch loop runs: the fixture plays thread 1, and where another
 * thread must act, a test makes it current by hand, calls the handler on that thread's context and
 * then makes thread 1 current again. A handler that blocks or ends its thread leaves by throwing
 * EeDispatcherTransfer, which the fixture's call helper records and the other tests expect. Kernel
 * state outlives a fixture, so it is reset on both sides of each test.
 */
#include "fake_host.h"

#include "abi/guest_context.h"
#include "runtime/syscalls/guest_records.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using namespace ps2_syscalls;
using veskar2::EeDispatcherTransfer;
using veskar2::storeLe32;
using veskar2::testing::callContext;
using veskar2::testing::FakeHost;
using veskar2::testing::v0;

// Gives the entry address a function to resolve to. StartThread looks it up, and a test that
// erases the mapping gets -1 from it.
void threadBody(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = 0;
}

constexpr uint32_t entry = 0x00100400;
constexpr uint32_t paramAt = 0x00080000;

// Handlers called the way the dispatch loop calls them: on thread 1's
// context, which the first kernel call binds.
class KernelCalls : public ::testing::Test {
protected:
    // The reset comes first so that ids start afresh; tests rely on the first created thread being
    // 2. The stack pointer set here is also the value SetupThread hands back for a zero stack.
    void SetUp() override {
        resetKernelStateForTest();
        host.functions[entry] = &threadBody;
        main = callContext();
        main.pc = 0x100000;
        main.gpr[PS2_SP].u64[0] = 0x1FFF000;
        main.gpr[PS2_GP].u64[0] = 0x00180000;
        host.attachMain(main);
    }
    void TearDown() override { resetKernelStateForTest(); }

    // Runs a handler on thread 1 with the given arguments; a handler that
    // leaves the host stack counts as having run.
    int64_t call(HostHandler handler, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                 uint32_t a3 = 0) {
        // Arguments are sign-extended to 64 bits, as the guest's registers hold 32-bit values:
        // 0xFFFFFFFF arrives as -1. If the handler throws, the value returned is just what v0 held
        // at that moment, so such calls are judged by the flag or by thread state.
        const uint32_t args[] = {a0, a1, a2, a3};
        for (unsigned i = 0; i < 4; ++i)
            main.gpr[PS2_A0 + i].s64[0] = static_cast<int32_t>(args[i]);
        try {
            handler(host.rdram(), &main, host.runtime());
        } catch (const EeDispatcherTransfer&) {
            transferred = true;
        }
        return v0(main);
    }
    // Writes the nine-word thread record at paramAt, overwriting the previous one, and returns the
    // new id or the negative error. A stack of 0 leaves the allocation to StartThread; 0x11 and
    // 0x22 are the attr and option that ReferThreadStatus later reads back.
    int32_t createThread(int32_t priority, uint32_t stack = 0, int32_t stackSize = 0x1000) {
        const uint32_t words[] = {0,          entry,
                                  stack,      static_cast<uint32_t>(stackSize),
                                  0x00190000, static_cast<uint32_t>(priority),
                                  0,          0x11,
                                  0x22};
        for (unsigned i = 0; i < 9; ++i)
            host.setWord(paramAt + 4 * i, words[i]);
        return static_cast<int32_t>(call(CreateThread, paramAt));
    }

    FakeHost host;
    R5900Context main;
    // Set by the call helper and not cleared between calls, so a test that expects false covers
    // every call it has made so far.
    bool transferred = false;
};

// Priorities run from 1 to 127. A given stack must end within its block: 0x01FFF000 + 0x1000
// reaches exactly 0x02000000 and is accepted, one byte more is not. A negative size fails even
// when no stack is given.
TEST_F(KernelCalls, CreateThreadChecksPriorityAndStack) {
    struct Case {
        int32_t priority;
        uint32_t stack;
        int32_t size;
        bool created;
        int64_t error;
    } cases[] = {
        {0, 0, 0x1000, false, -403},
        {128, 0, 0x1000, false, -403},
        {1, 0x01FFF000, 0x1000, true, 0},
        {1, 0x01FFF000, 0x1001, false, -1},
        {127, 0x70003000, 0x1000, true, 0},
        {127, 0x70003000, 0x1001, false, -1},
        {10, 0, -1, false, -1},
    };
    for (const Case& c : cases) {
        const int32_t id = createThread(c.priority, c.stack, c.size);
        if (c.created)
            EXPECT_GE(id, 2) << c.priority << " " << c.size;
        else
            EXPECT_EQ(id, c.error) << c.priority << " " << c.size;
    }
    EXPECT_EQ(call(CreateThread, 0), -1);
    EXPECT_EQ(call(CreateThread, paramAt + 2), -1) << "misaligned record";
    // The nine words would end at 0x02000004, four bytes past RDRAM.
    EXPECT_EQ(call(CreateThread, 0x01FFFFE0), -1) << "record past the end of RDRAM";
}

// Thread 1 holds id 1, so 254 creations use up 2 to 255. After that a new thread needs a deleted
// one's id, and the search has to wrap from 255 back to 2 to find it.
TEST_F(KernelCalls, ThreadIdsWrapAfter255) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 254; ++i)
        ids.push_back(createThread(50));
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 255);
    EXPECT_EQ(createThread(50), -1) << "every id in use";
    EXPECT_EQ(call(DeleteThread, 2), 0);
    EXPECT_EQ(createThread(50), 2);
}

TEST_F(KernelCalls, StartThreadAllocatesItsStackAndDeleteFreesIt) {
    const int32_t id = createThread(100, 0, 0x1000);
    ASSERT_GE(id, 2);
    EXPECT_EQ(call(StartThread, id, 0x55), 0);
    const veskar2::EeThread* thread = host.sched.findThread(id);
    ASSERT_NE(thread, nullptr);
    const uint32_t stack = thread->stack;
    EXPECT_GE(stack, veskar2::guestArenaStart);
    EXPECT_LT(stack, veskar2::guestArenaStart + veskar2::guestArenaSize);
    EXPECT_EQ(thread->context.gpr[PS2_A0].u32[0], 0x55u);
    EXPECT_EQ(call(StartThread, id, 0), -414) << "not dormant";
    EXPECT_EQ(call(DeleteThread, id), -414);

    // Terminating makes the thread dormant, which is what both the restart and the deletion below
    // need; each gave -414 while it was started.
    EXPECT_EQ(call(TerminateThread, id), 0);
    EXPECT_EQ(host.sched.findThread(id)->stack, 0u) << "a freed stack is not used again";
    EXPECT_EQ(call(StartThread, id, 0), 0) << "restart allocates afresh";
    EXPECT_EQ(call(TerminateThread, id), 0);
    EXPECT_EQ(call(DeleteThread, id), 0);
    // With the thread gone, the blocks still in use may only be the two fixed ones, so a stack
    // left behind by either start would show up here.
    for (const veskar2::GuestHeapBlock& block : host.heap.arenaBlocks())
        EXPECT_TRUE(block.free || block.address == veskar2::guestArenaFixedStart ||
                    block.address == veskar2::guestScratchRingsStart)
            << std::hex << block.address;

    EXPECT_EQ(call(StartThread, 99), -407);
    // Creation succeeds because the code is looked up at start. The failed start must not keep a
    // stack, or each retry would lose one.
    const int32_t noCode = createThread(100);
    host.functions.erase(entry);
    EXPECT_EQ(call(StartThread, noCode), -1);
    EXPECT_EQ(host.sched.findThread(noCode)->stack, 0u) << "left dormant without a stack";
}

TEST_F(KernelCalls, SuspendResumeAndWakeupResults) {
    const int32_t id = createThread(100);
    ASSERT_EQ(call(StartThread, id), 0);
    EXPECT_EQ(call(SuspendThread, id), id);
    EXPECT_EQ(call(ResumeThread, id), id);
    EXPECT_EQ(call(ResumeThread, id), -415);
    EXPECT_EQ(call(ResumeThread, 0), -406);
    EXPECT_EQ(call(SuspendThread, 200), -407);

    // The thread is not sleeping, so both wake-ups are banked, and cancelling returns the count of
    // 2.
    EXPECT_EQ(call(WakeupThread, id), 0);
    EXPECT_EQ(call(WakeupThread, id), 0);
    // Id 0 means the caller in CancelWakeupThread, but the interrupt-side call refuses it.
    EXPECT_EQ(call(iCancelWakeupThread, 0), -406);
    EXPECT_EQ(call(CancelWakeupThread, id), 2);
    EXPECT_EQ(call(CancelWakeupThread, 0), 0) << "the caller's own count";
    EXPECT_EQ(call(WakeupThread, 1), -406) << "self";
    EXPECT_EQ(call(GetThreadId), 1);
}

TEST_F(KernelCalls, PriorityAndQueueChecks) {
    const int32_t id = createThread(100);
    // The result is the priority before the change, not the new one.
    EXPECT_EQ(call(ChangeThreadPriority, id, 90), 100);
    EXPECT_EQ(call(iChangeThreadPriority, id, 0), -403);
    EXPECT_EQ(call(ChangeThreadPriority, id, 128), -403);
    EXPECT_EQ(call(ChangeThreadPriority, 77, 5), -407);
    EXPECT_EQ(call(RotateThreadReadyQueue, 128), -403);
    EXPECT_EQ(call(iRotateThreadReadyQueue, 5), 0);
    EXPECT_EQ(call(ReleaseWaitThread, 0), -406);
    // The thread was never started, so it has no wait to release: -416, as against -407 for an id
    // that does not exist.
    EXPECT_EQ(call(ReleaseWaitThread, id), -416);
    EXPECT_EQ(call(iReleaseWaitThread, 77), -407);
}

TEST_F(KernelCalls, ReferThreadStatusOfAThreadWaitingOnASemaphore) {
    // A semaphore with nothing to take, and a thread that waits on it.
    const uint32_t sema[] = {0, 1, 0, 0, 0, 0};
    for (unsigned i = 0; i < 6; ++i)
        host.setWord(0x9000 + 4 * i, sema[i]);
    const int32_t semaId = static_cast<int32_t>(call(CreateSema, 0x9000));
    ASSERT_GT(semaId, 0);
    const int32_t id = createThread(100);
    ASSERT_EQ(call(StartThread, id), 0);

    // Let the thread run until it blocks.
    host.sched.bindCallerContext(main, host.rdram());
    veskar2::EeThread* thread = host.sched.findThread(id);
    // A started thread is in the ready queue and has to leave it before it becomes current. The
    // TLS test can skip this step because its threads are dormant.
    host.sched.unlinkReady(*thread);
    host.sched.makeCurrent(*thread);
    R5900Context& ctx = thread->context;
    ctx.gpr[PS2_A0].s64[0] = semaId;
    // Called on the thread's own context instead of through the helper, which would pass thread
    // 1's. The count is 0, so the wait cannot be met and the handler throws.
    EXPECT_THROW(WaitSema(host.rdram(), &ctx, host.runtime()), EeDispatcherTransfer);
    // The calls that follow run on thread 1's context, so thread 1 must be current again;
    // otherwise the status of id 0 would describe the waiting thread.
    host.sched.makeCurrent(*host.sched.findThread(1));

    EXPECT_EQ(call(ReferThreadStatus, id, 0xA000), 0);
    EXPECT_EQ(host.word(0xA000), 4u) << "waiting";
    EXPECT_EQ(host.word(0xA004), entry);
    EXPECT_EQ(host.word(0xA014), 100u);
    EXPECT_EQ(host.word(0xA01C), 0x11u);
    EXPECT_EQ(host.word(0xA020), 0x22u);
    EXPECT_EQ(host.word(0xA024), 2u) << "wait type";
    EXPECT_EQ(host.word(0xA028), static_cast<uint32_t>(semaId));

    EXPECT_EQ(call(ReferSemaStatus, semaId, 0xB000), 0);
    EXPECT_EQ(host.word(0xB00C), 1u) << "one waiter";

    EXPECT_EQ(call(ReferThreadStatus, 0, 0xA000), 0);
    EXPECT_EQ(host.word(0xA000), 1u) << "the caller runs";
    EXPECT_EQ(call(iReferThreadStatus, 99, 0xA000), -407);
    EXPECT_EQ(call(ReferThreadStatus, id, 0xA002), -1);
}

TEST_F(KernelCalls, SemaphoreRecordsReadBack) {
    const uint32_t param[] = {0, 3, 1, 0, 5, 9};
    for (unsigned i = 0; i < 6; ++i)
        host.setWord(0x9000 + 4 * i, param[i]);
    const int32_t id = static_cast<int32_t>(call(CreateSema, 0x9000));
    ASSERT_GT(id, 0);
    EXPECT_EQ(call(SignalSema, id), id);
    EXPECT_EQ(call(ReferSemaStatus, id, 0x9100), 0);
    // The count word given at creation is ignored: the semaphore starts at its initial count of 1,
    // and one signal makes it 2. The remaining words come back as they were written.
    const uint32_t expected[] = {2, 3, 1, 0, 5, 9};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(host.word(0x9100 + 4 * i), expected[i]) << i;
    EXPECT_EQ(call(PollSema, id), id);
    EXPECT_EQ(call(iPollSema, id), id);
    // Two polls have taken the count from 2 to 0, so the third finds nothing. Three signals then
    // fill it to the maximum of 3, and a fourth is refused with -420.
    EXPECT_EQ(call(PollSema, id), -419);
    EXPECT_EQ(call(iSignalSema, id), id);
    EXPECT_EQ(call(SignalSema, id), id);
    EXPECT_EQ(call(SignalSema, id), id);
    EXPECT_EQ(call(SignalSema, id), -420);
    EXPECT_EQ(call(iReferSemaStatus, id, 0x70000000), 0) << "scratchpad buffer";
    EXPECT_EQ(call(ReferSemaStatus, 77, 0x9100), -408);
    EXPECT_EQ(call(ReferSemaStatus, id, 0), -1);
    EXPECT_EQ(call(DeleteSema, id), id);
    EXPECT_EQ(call(DeleteSema, id), -408);

    host.setWord(0x9004, 0); // max count 0
    EXPECT_EQ(call(CreateSema, 0x9000), -1);
}

TEST_F(KernelCalls, EventFlagRecordsAndWaitChecks) {
    host.setWord(0x9000, 0);    // attr: one waiter only
    host.setWord(0x9004, 7);    // option
    host.setWord(0x9008, 0x10); // initial bits
    const int32_t id = static_cast<int32_t>(call(CreateEventFlag, 0x9000));
    ASSERT_GT(id, 0);
    EXPECT_EQ(call(SetEventFlag, id, 0x3), 0);
    EXPECT_EQ(call(ReferEventFlagStatus, id, 0x9100), 0);
    // Word 2 keeps the initial bits, while word 3 holds the current ones: 0x10 | 0x3 = 0x13.
    const uint32_t expected[] = {0, 7, 0x10, 0x13, 0, 0, 0};
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(host.word(0x9100 + 4 * i), expected[i]) << i;

    // The flag holds 0x13 throughout the rows. 0x4 matches nothing, while 0x5 with mode 0x01 is
    // met by bit 0 alone, so that row fails on its result address. The last row adds 0x10, which
    // clears on exit and leaves 0x12, so a row added after it would see different bits.
    struct Case {
        HostHandler handler;
        uint32_t id, bits, mode, result;
        int64_t expected;
    } cases[] = {
        {WaitEventFlag, static_cast<uint32_t>(id), 1, 0x02, 0, -405},
        {PollEventFlag, static_cast<uint32_t>(id), 0, 0, 0, -423},
        {iPollEventFlag, 99, 1, 0, 0, -409},
        {PollEventFlag, static_cast<uint32_t>(id), 0x4, 0, 0, -421},
        {PollEventFlag, static_cast<uint32_t>(id), 0x5, 0x01, 0x01FFFFFE, -1},
        {PollEventFlag, static_cast<uint32_t>(id), 0x5, 0x11, 0x9200, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.handler, c.id, c.bits, c.mode, c.result), c.expected)
            << c.bits << " mode " << c.mode;
    EXPECT_EQ(host.word(0x9200), 0x13u) << "bits before the clear";
    EXPECT_EQ(call(ReferEventFlagStatus, id, 0x9100), 0);
    EXPECT_EQ(host.word(0x910C), 0x12u) << "bit 0 cleared on exit";
    // The argument is a mask of bits to keep, not to clear: 0x12 & 0x2 leaves 0x2, which the wait
    // below then finds.
    EXPECT_EQ(call(iClearEventFlag, id, 0x2), 0);
    EXPECT_EQ(call(WaitEventFlag, id, 0x2, 0, 0x9200), 0) << "condition holds: no wait";
    EXPECT_EQ(host.word(0x9200), 0x2u);
    EXPECT_FALSE(transferred);
    EXPECT_EQ(call(ReferEventFlagStatus, 99, 0x9100), -409);
    EXPECT_EQ(call(DeleteEventFlag, id), 0);
    EXPECT_EQ(call(CreateEventFlag, 0x70004000), -1);
}

TEST_F(KernelCalls, SetupThreadStackAreas) {
    // A stack of 0xFFFFFFFF puts the area at the top of RDRAM: 0x2000000 - 0x10000 = 0x1FF0000.
    // Otherwise the pointer is base plus size, rounded down: 0x400008 + 0x1004 = 0x40100C gives
    // 0x401000, while the recorded base stays unrounded. A stack of 0 returns the caller's present
    // stack pointer.
    struct Case {
        uint32_t gp, stack;
        int32_t size;
        int64_t pointer;
        uint32_t base, recordedSize;
    } cases[] = {
        {0, 0xFFFFFFFFu, 0x10000, 0x2000000, 0x1FF0000, 0x10000},
        {0, 0xFFFFFFFFu, 0, 0x2000000, 0x2000000, 0},
        {0, 0x00400008, 0x1004, 0x401000, 0x400008, 0x1004},
        {0, 0x00400008, 0, 0x400000, 0x400008, 0},
        {0x00123456, 0, 0x100, 0x1FFF000, 0, 0x100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(SetupThread, c.gp, c.stack, static_cast<uint32_t>(c.size)), c.pointer);
        const veskar2::EeThread* one = host.sched.findThread(1);
        EXPECT_EQ(one->stack, c.base);
        EXPECT_EQ(one->stackSize, c.recordedSize);
    }
    EXPECT_EQ(main.gpr[PS2_GP].u64[0], 0x00123456u) << "a0 becomes the caller's gp";
    EXPECT_EQ(host.sched.findThread(1)->gp, 0x00123456u);
    EXPECT_EQ(host.heap.callbackArea().floor, 0x1F80000u)
        << "stacks above the floor change nothing";
}

TEST_F(KernelCalls, TlsBlocksBelongToOneLiveThreadEach) {
    // The 0xAA shows that the first call clears the block; the 0xBB written afterwards shows that
    // a repeated call does not, as that would wipe the thread's data.
    host.rdram()[0x01F20000] = 0xAA;
    const int64_t first = call(GetThreadTLS);
    EXPECT_EQ(first, 0x01F20000);
    EXPECT_EQ(host.rdram()[0x01F20000], 0) << "zeroed when handed out";
    host.rdram()[0x01F20000] = 0xBB;
    EXPECT_EQ(call(GetThreadTLS), first) << "the same block on every call";
    EXPECT_EQ(host.rdram()[0x01F20000], 0xBB);

    // Threads that take blocks and are deleted give them back; only such
    // blocks are handed out again once the area has been used up.
    std::vector<int32_t> ids;
    std::set<uint32_t> blocks{static_cast<uint32_t>(first)};
    while (ids.size() < 254) { // every thread id from 2 to 255
        const int32_t id = createThread(100);
        ASSERT_GE(id, 2);
        veskar2::EeThread* thread = host.sched.findThread(id);
        // A separate context receives the result, because main belongs to thread 1. Making the
        // thread dormant afterwards does not release its block, so all 254 threads hold one at the
        // same time.
        R5900Context ctx;
        host.sched.makeCurrent(*thread);
        GetThreadTLS(host.rdram(), &ctx, host.runtime());
        host.sched.makeDormant(*thread);
        host.sched.makeCurrent(*host.sched.findThread(1));
        EXPECT_TRUE(blocks.insert(ctx.gpr[PS2_V0].u32[0]).second) << "block shared by " << id;
        ids.push_back(id);
    }
    // Thread 1 and the 254 others hold 255 blocks of 256 bytes, which leaves one at 0x01F2FF00.
    EXPECT_EQ(blocks.size(), 255u);
    // Read before the deletion, since the thread's record goes with it.
    const uint32_t given = host.sched.findThread(ids[10])->tlsBlock;
    EXPECT_EQ(call(DeleteThread, ids[10]), 0);
    const int32_t fresh = createThread(100);
    host.sched.makeCurrent(*host.sched.findThread(fresh));
    R5900Context ctx;
    GetThreadTLS(host.rdram(), &ctx, host.runtime());
    EXPECT_EQ(ctx.gpr[PS2_V0].u32[0], 0x01F20000u + 255 * 256) << "the last unused block";
    host.sched.makeDormant(*host.sched.findThread(fresh));
    EXPECT_EQ(call(DeleteThread, fresh), 0);
    host.sched.makeCurrent(*host.sched.findThread(1));
    const int32_t again = createThread(100);
    host.sched.makeCurrent(*host.sched.findThread(again));
    GetThreadTLS(host.rdram(), &ctx, host.runtime());
    const uint32_t reused = ctx.gpr[PS2_V0].u32[0];
    // Two blocks have been given back by now, and the test accepts either; what matters is that no
    // live thread's block is handed out.
    EXPECT_TRUE(reused == given || reused == 0x01F20000u + 255 * 256) << std::hex << reused;
}

TEST_F(KernelCalls, ThreadOneGivesItsTlsBlockBackWhenItExitsDeleted) {
    EXPECT_EQ(call(GetThreadTLS), 0x01F20000);
    call(ExitDeleteThread);
    EXPECT_TRUE(transferred);
    ASSERT_NE(host.sched.findThread(1), nullptr) << "thread 1 keeps its record";
    EXPECT_EQ(host.sched.findThread(1)->tlsBlock, 0u);
}

// Unlike TerminateThread, which frees an allocated stack, ExitThread keeps it. The second start
// returning 0 instead of -414 shows that the thread really became dormant.
TEST_F(KernelCalls, ExitThreadWithoutHandlersEndsAtOnceAndCanRestart) {
    const int32_t id = createThread(100);
    ASSERT_EQ(call(StartThread, id, 1), 0);
    veskar2::EeThread* thread = host.sched.findThread(id);
    host.sched.unlinkReady(*thread);
    host.sched.makeCurrent(*thread);
    R5900Context& ctx = thread->context;
    EXPECT_THROW(ExitThread(host.rdram(), &ctx, host.runtime()), EeDispatcherTransfer);
    EXPECT_EQ(host.sched.findThread(id)->state, veskar2::EeThreadState::Dormant);
    EXPECT_NE(host.sched.findThread(id)->stack, 0u) << "its own stack stays for a restart";
    host.sched.makeCurrent(*host.sched.findThread(1));
    EXPECT_EQ(call(StartThread, id, 2), 0);
}

TEST_F(KernelCalls, WaitNextVblankBlocksTheCaller) {
    // The extra fourth argument means this does not fit the call helper, so it is invoked directly
    // and the throw is expected here.
    EXPECT_THROW(waitNextVblank(host.rdram(), &main, host.runtime(), -1), EeDispatcherTransfer);
    const veskar2::EeThread* one = host.sched.findThread(1);
    EXPECT_TRUE(one->isWaiting());
    EXPECT_EQ(one->waitKind, veskar2::EeWaitKind::Vblank);
}

TEST_F(KernelCalls, InterruptHandlerCalls) {
    const uint32_t handler = entry;
    // Ids count up across both Add calls and any value of next, and the DMAC list has its own
    // count starting at 1. They are ids, not positions: handler 2 is placed ahead of handler 1.
    EXPECT_EQ(call(AddIntcHandler, 2, handler, 0, 0x10), 1);
    EXPECT_EQ(call(AddIntcHandler2, 2, handler, 0, 0x20), 2);
    EXPECT_EQ(call(AddIntcHandler, 2, handler, 1, 0x30), 3);
    EXPECT_EQ(call(AddDmacHandler, 5, handler, 0, 0), 1) << "ids count per list";
    EXPECT_EQ(call(RemoveIntcHandler, 3, 1), 0) << "other cause: stays";
    EXPECT_EQ(call(DisableIntc, 40), 0);
    EXPECT_EQ(call(EnableIntc, 2), 0);
    EXPECT_EQ(call(iDisableDmac, 5), 0);
    EXPECT_EQ(call(EnableIntcHandler, 0, 99), 0) << "unknown ids are ignored";
    EXPECT_EQ(call(RemoveDmacHandler, 5, 1), 0);

    // Raising cause 2 queues the handlers: those added with next = 0 before
    // the ones added earlier, those with next = 1 after them.
    host.sched.raiseInterrupt(veskar2::eeInterruptList::intc, 2);
    // Each queued invocation carries its handler's registered argument in a1, which is how the
    // test tells apart three entries that share one function.
    std::vector<uint32_t> order;
    for (const veskar2::GuestInvocation& invocation : host.sched.pendingInvocations())
        order.push_back(invocation.context.gpr[PS2_A1].u32[0]);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x20, 0x10, 0x30}));

    // A disabled handler is skipped; so is every handler of a masked cause.
    EXPECT_EQ(call(DisableIntcHandler, 0, 2), 0);
    host.sched.raiseInterrupt(veskar2::eeInterruptList::intc, 2);
    // Nothing drains the queue here, so the counts add up: 3 from the first raise and 2 more now
    // that handler 2 is off. The masked raise adds none.
    EXPECT_EQ(host.sched.pendingInvocations().size(), 5u);
    EXPECT_EQ(call(iDisableIntc, 2), 0);
    host.sched.raiseInterrupt(veskar2::eeInterruptList::intc, 2);
    EXPECT_EQ(host.sched.pendingInvocations().size(), 5u);

    // DMAC channels arrive through raiseEeInterrupt.
    EXPECT_EQ(call(AddDmacHandler2, 5, handler, 0, 0x50), 2);
    EXPECT_EQ(call(EnableDmac, 5), 0);
    raiseEeInterrupt(host.rdram(), host.runtime(), 5);
    EXPECT_EQ(host.sched.pendingInvocations().size(), 6u);
    EXPECT_EQ(host.sched.pendingInvocations().back().context.gpr[PS2_A1].u32[0], 0x50u);
}

TEST_F(KernelCalls, SetVSyncFlagChecksItsAddresses) {
    // The flag needs 4-byte alignment and the counter 8, so 0x2004 fails as a counter. Zero is
    // accepted for both. A counter at 0x70003FF8 ends exactly at the scratchpad's end and passes.
    struct Case {
        uint32_t flag, counter;
        int64_t expected;
    } cases[] = {
        {0x1000, 0x2004, -1},        {0x1002, 0x2000, -1},         {0x1000, 0x2000, 0}, {0, 0, 0},
        {0x70003FFC, 0x70003FF8, 0}, {0x01FFFFFC, 0x01FFFFFC, -1}, {0x70004000, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(SetVSyncFlag, c.flag, c.counter), c.expected)
            << std::hex << c.flag << " " << c.counter;
}

TEST_F(KernelCalls, AlarmsAndFailuresWithoutAKernel) {
    const int64_t alarm = call(SetAlarm, 10, entry, 3);
    EXPECT_GT(alarm, 0);
    EXPECT_EQ(call(iSetAlarm, 10, 0x00300000, 3), -1) << "handler without code";
    EXPECT_EQ(call(CancelAlarm, static_cast<uint32_t>(alarm)), 0);
    // The cancel has already removed the alarm, so releasing it a second time finds nothing.
    EXPECT_EQ(call(iReleaseAlarm, static_cast<uint32_t>(alarm)), -1);

    // With no scheduler to reach, handlers must report -1 rather than fail on a missing object;
    // GetThreadId would otherwise return 1.
    host.withScheduler = false;
    EXPECT_EQ(call(GetThreadId), -1);
    EXPECT_EQ(call(CreateSema, 0x9000), -1);
}

TEST_F(KernelCalls, RegisterExitHandler) {
    EXPECT_EQ(call(RegisterExitHandler, 0, 1), -1);
    EXPECT_EQ(call(RegisterExitHandler, entry, 1), 0);
    // No function is registered at entry + 4, yet the call succeeds: unlike SetAlarm, this one
    // refuses a zero address but does not look up the code. Handlers are kept per thread id in the
    // order they were registered.
    EXPECT_EQ(call(RegisterExitHandler, entry + 4, 2), 0);
    ASSERT_EQ(host.exitHandlers[1].size(), 2u);
    EXPECT_EQ(host.exitHandlers[1][1], std::make_pair(entry + 4, 2u));
}

} // namespace
