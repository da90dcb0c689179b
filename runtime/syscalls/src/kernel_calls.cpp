// The kernel's thread, synchronisation, alarm and interrupt-handler calls:
// each checks and converts the guest's arguments and records, runs one
// scheduler operation and writes its result. A call in thread context that
// may have readied a more urgent thread yields at the reschedule point.

#include "abi/guest_context.h"
#include "internal.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/guest_records.h"
#include "runtime/syscalls/syscall_host.h"
#include "runtime/syscalls/syscalls.h"

#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

namespace ps2_syscalls {
namespace {

using namespace veskar2;

// The area spans 256 blocks of 256 bytes, 64 KiB in all, from 0x01F20000 up to but not including
// 0x01F30000.
constexpr uint32_t tlsArea = 0x01F20000u;
constexpr uint32_t tlsBlockBytes = 256;
constexpr uint32_t tlsBlockCount = 256;

// The TLS blocks at their fixed guest addresses. A block goes back when its
// thread is deleted, and only a block that came back is handed out again,
// so two live threads never share one.
class ThreadTlsArea {
public:
    // Hands out fresh blocks in address order first, so the third call returns 0x01F20200, and
    // turns to returned blocks only once all 256 have been used. Returned blocks are reused last
    // in, first out. Zero means that none is left. The contents are not cleared here; GetThreadTLS
    // does that.
    uint32_t acquire() {
        std::lock_guard<std::mutex> lock(lock_);
        if (handedOut_ < tlsBlockCount)
            return tlsArea + tlsBlockBytes * handedOut_++;
        if (free_.empty())
            return 0;
        const uint32_t block = free_.back();
        free_.pop_back();
        return block;
    }
    // Accepts 0 for a thread that never asked for a block. There is no check for a repeated
    // release, so the caller must give a block back once; otherwise two threads could receive it.
    void release(uint32_t block) {
        if (block == 0)
            return;
        std::lock_guard<std::mutex> lock(lock_);
        free_.push_back(block);
    }
    // Forgets the blocks handed out as well as the free ones, so threads still holding a block
    // from before would share it with new ones.
    void reset() {
        std::lock_guard<std::mutex> lock(lock_);
        handedOut_ = 0;
        free_.clear();
    }

private:
    std::mutex lock_;
    uint32_t handedOut_ = 0;
    std::vector<uint32_t> free_;
};

// One area serves the whole process, and its lock covers both the counter and the free list.
ThreadTlsArea& tlsBlocks() {
    static ThreadTlsArea area;
    return area;
}

// Arguments are taken from the low 32 bits of the guest register; the upper bits are ignored. The
// signed twin below reads the same bits for ids, priorities and sizes.
uint32_t arg(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}
int32_t sarg(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].s32[0];
}
// Every result goes through here into v0 as a signed 32-bit value, including guest addresses,
// which callers cast first.
void result(R5900Context* ctx, int32_t value) {
    setGprS32(*ctx, PS2_V0, value);
}

// One kernel call: its host and scheduler, bound to the caller. Without a
// scheduler there is no kernel to do the work, and the call fails.
struct KernelCall {
    uint8_t* rdram;
    R5900Context* ctx;
    PS2Runtime* runtime;
    SyscallHost* host = nullptr;
    EeScheduler* sched = nullptr;

    // Binds the caller's context to the scheduler before any operation runs. On failure the error
    // is already in v0, so a handler that finds the call false has only to return.
    KernelCall(uint8_t* r, R5900Context* c, PS2Runtime* rt) : rdram(r), ctx(c), runtime(rt) {
        host = syscallHost(runtime);
        sched = host ? host->scheduler() : nullptr;
        if (sched)
            sched->bindCallerContext(*ctx, rdram);
        else
            result(ctx, eeError::failure);
    }
    explicit operator bool() const { return sched != nullptr; }
    // Valid only when the call tested true, because it uses the host without checking it.
    GuestMemory memory() const { return {rdram, host->scratchpad()}; }
    // Writes v0, then yields when a more urgent thread became ready.
    void finish(int32_t value, bool interrupt) {
        // The result must be stored before the reschedule point: another thread may run there, and
        // the caller's context has to hold its v0 by then. Interrupt forms skip the yield.
        result(ctx, value);
        if (!interrupt)
            sched->reschedulePoint(false);
    }
};

// Whether [address, address + size) lies wholly in the memory the address
// names (the scratchpad window or RDRAM).
bool guestRangeInMemory(const GuestMemory& memory, uint32_t address, uint32_t size) {
    return mapGuestAddress(memory, address).holdsExactly(size);
}

// Encodes the scheduler's state as the guest's status word. The values are bits: a thread that is
// both waiting and suspended reports 12, which is 4 for waiting plus 8 for suspended.
uint32_t statusBits(EeThreadState state) {
    switch (state) {
    case EeThreadState::Running:
        return 1;
    case EeThreadState::Ready:
        return 2;
    case EeThreadState::Waiting:
        return 4;
    case EeThreadState::WaitingSuspended:
        return 12;
    case EeThreadState::Suspended:
        return 8;
    case EeThreadState::Dormant:
        return 16;
    }
    return 0;
}

// Sleep, semaphore and event-flag waits have their own codes. The two host-key kinds are reported
// alike as 5, so the guest cannot tell them apart.
uint32_t waitType(EeWaitKind kind) {
    switch (kind) {
    case EeWaitKind::Sleep:
        return 1;
    case EeWaitKind::Semaphore:
        return 2;
    case EeWaitKind::EventFlag:
        return 3;
    case EeWaitKind::Vblank:
        return 4;
    case EeWaitKind::HostKey:
    case EeWaitKind::HostKeyOther:
        return 5;
    case EeWaitKind::None:
        return 0;
    }
    return 0;
}

// Gives the id of the object waited on, or 0 for waits that have none. The kind is checked before
// the key, and a key of another type also ends in 0 instead of being misread.
uint32_t waitId(const EeThread& thread) {
    if (thread.waitKind == EeWaitKind::Semaphore)
        if (const auto* key = std::get_if<EeSemaphoreWaitKey>(&thread.waitKey))
            return static_cast<uint32_t>(key->semaphoreId);
    if (thread.waitKind == EeWaitKind::EventFlag)
        if (const auto* key = std::get_if<EeEventFlagWaitKey>(&thread.waitKey))
            return static_cast<uint32_t>(key->eventFlagId);
    return 0;
}

// Zero means there is no stack to give back, which lets callers pass the scheduler's output
// without testing it.
void freeThreadStack(KernelCall& call, uint32_t stack) {
    if (stack != 0)
        call.host->guestHeap().free(stack);
}

// A thread that is deleted gives its TLS block back. Thread 1 keeps its
// record when it exits, so its block is taken out of the record as well.
void releaseThreadTls(EeScheduler& sched, int32_t id) {
    // Clearing the field along with the release keeps a surviving record from returning the same
    // block twice.
    if (EeThread* thread = sched.findThread(id)) {
        tlsBlocks().release(thread->tlsBlock);
        thread->tlsBlock = 0;
    }
}

// Ends the calling thread after running its registered exit handlers as guest invocations.
// Handlers that are null or have no translated function are skipped. With none left the thread
// exits at once; otherwise the exit is attached to the last invocation. Neither path returns,
// which the empty case relies on, since the code below it takes the last element of the list.
[[noreturn]] void exitThreadWithHandlers(KernelCall& call, bool deleteThread) {
    EeScheduler* sched = call.sched;
    const int32_t id = sched->currentThreadId();
    std::vector<GuestInvocation> handlers;
    for (const auto& [handler, argument] : call.host->takeThreadExitHandlers(id)) {
        if (handler == 0 || !call.host->hasFunction(handler))
            continue;
        GuestInvocation invocation;
        invocation.kind = eeInvocationKind::exitHandler;
        // Each handler starts from a copy of the exiting thread's registers, so it keeps that
        // thread's gp. Only the pc, first argument, stack pointer and return address are replaced.
        invocation.context = *call.ctx;
        invocation.context.pc = handler;
        invocation.context.gpr[PS2_A0].s64[0] = static_cast<int32_t>(argument);
        // Each handler gets a stack of its own instead of continuing on the exiting thread's.
        invocation.context.gpr[PS2_SP].s64[0] =
            static_cast<int32_t>(sched->allocateInvocationStack());
        invocation.context.gpr[PS2_RA].u64[0] = 0;
        handlers.push_back(std::move(invocation));
    }
    // The exit handlers run first, on the thread's own TLS.
    const auto exitNow = [sched, id, deleteThread] {
        // The TLS block has to go back before the exit, since control does not return after it. A
        // plain exit keeps the block, because the thread's record stays for a later restart.
        if (deleteThread)
            releaseThreadTls(*sched, id);
        sched->exitCurrentThread(deleteThread);
    };
    if (handlers.empty()) {
        if (deleteThread)
            releaseThreadTls(*sched, id);
        sched->exitCurrentThread(deleteThread);
    }
    // The exit hangs on the last handler, so it comes after the batch and not after the first one
    // to finish.
    handlers.back().continuation = [exitNow](const R5900Context&, R5900Context&) { exitNow(); };
    sched->transferToInvocations(std::move(handlers));
}

// Fills the guest's status record for a thread, where id 0 means the caller itself. The thread is
// looked up before the buffer is checked, so a call with both wrong reports the unknown thread.
// The buffer is written in one step after the checks, and a failed call leaves it alone.
void referThreadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    const EeThread* thread = id == 0 ? call.sched->currentThread() : call.sched->findThread(id);
    if (!thread) {
        result(ctx, eeError::unknownThreadId);
        return;
    }
    uint8_t* buffer = resolveGuestRecord(call.memory(), arg(ctx, PS2_A1), ThreadStatusBlock::bytes);
    if (!buffer) {
        result(ctx, eeError::failure);
        return;
    }
    ThreadStatusBlock status;
    status.status = statusBits(thread->state);
    status.entry = thread->entry;
    status.stack = thread->stack;
    status.stackSize = thread->stackSize;
    status.gp = thread->gp;
    status.initialPriority = thread->initialPriority;
    status.currentPriority = thread->priority;
    status.attr = thread->attr;
    status.option = thread->option;
    status.waitType = waitType(thread->waitKind);
    status.waitId = waitId(*thread);
    status.wakeupCount = static_cast<uint32_t>(thread->wakeupCount);
    status.write(buffer);
    result(ctx, 0);
}

// Shared by the two wakeup forms. The interrupt flag is used twice: the scheduler receives it, and
// finish uses it to decide whether the caller may yield.
void wakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->wakeupThread(sarg(ctx, PS2_A0), interrupt), interrupt);
}

void changeThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // On success the guest gets the thread's previous priority, not 0. For example, changing a
    // thread from 40 to 30 returns 40, while a negative code passes through as the error.
    int32_t old = 0;
    const int32_t code =
        call.sched->changePriority(sarg(ctx, PS2_A0), sarg(ctx, PS2_A1), interrupt, &old);
    call.finish(code < 0 ? code : old, interrupt);
}

void rotateThreadReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                            bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    // The argument is a priority level, not a thread id. Rotation can put another thread of that
    // level in front, hence the possible yield.
    if (call)
        call.finish(call.sched->rotateReadyQueue(sarg(ctx, PS2_A0)), interrupt);
}

void releaseWaitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->releaseWait(sarg(ctx, PS2_A0), interrupt), interrupt);
}

// Deletion can end other threads' waits on the semaphore, so the thread form goes through finish
// and gives a more urgent one the chance to run.
void deleteSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->deleteSema(sarg(ctx, PS2_A0), interrupt), interrupt);
}

void signalSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->signalSema(sarg(ctx, PS2_A0), interrupt), interrupt);
}

// Polling wakes no other thread, so this writes the result without a reschedule point. Both the
// thread and interrupt forms use it as it stands.
void pollSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->pollSema(sarg(ctx, PS2_A0)));
}

void referSemaStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // An unknown semaphore is reported before a bad buffer. The pointer is used only within this
    // call, with no yield between the lookup and the copy.
    const EeSemaphore* sema = call.sched->findSema(sarg(ctx, PS2_A0));
    if (!sema) {
        result(ctx, eeError::unknownSemaphoreId);
        return;
    }
    uint8_t* buffer = resolveGuestRecord(call.memory(), arg(ctx, PS2_A1), SemaParam::bytes);
    if (!buffer) {
        result(ctx, eeError::failure);
        return;
    }
    SemaParam status;
    status.count = sema->count;
    status.maxCount = sema->maxCount;
    status.initialCount = sema->initialCount;
    // The waiter count is taken from the live wait list at this moment, not from a stored counter.
    status.waitThreads = static_cast<uint32_t>(sema->waiters.size());
    status.attr = sema->attr;
    status.option = sema->option;
    status.write(buffer);
    result(ctx, 0);
}

// Setting bits may satisfy waiting threads, so the thread form yields afterwards while the
// interrupt form does not.
void setEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interrupt) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->setEventFlag(sarg(ctx, PS2_A0), arg(ctx, PS2_A1), interrupt),
                    interrupt);
}

// Clearing bits cannot satisfy a wait, so there is no reschedule point and both forms share this
// body. The second argument is handed to the scheduler unchanged.
void clearEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->clearEventFlag(sarg(ctx, PS2_A0), arg(ctx, PS2_A1)));
}

// The checks the wait and poll forms share; 0 when the call may go on, with
// the result word's host view (null for none).
int32_t checkEventFlagWait(KernelCall& call, uint8_t*& resultWord) {
    const R5900Context* ctx = call.ctx;
    const uint32_t mode = arg(ctx, PS2_A2);
    // Only the bits 0x01, 0x10 and 0x20 may be set. A mode of 0x11 passes, while 0x02 or 0x13 is
    // refused because of bit 0x02.
    if ((mode & ~0x31u) != 0)
        return eeError::illegalWaitMode;
    if (arg(ctx, PS2_A1) == 0)
        return eeError::eventFlagEmptyPattern;
    const EeEventFlag* flag = call.sched->findEventFlag(sarg(ctx, PS2_A0));
    if (!flag)
        return eeError::unknownEventFlagId;
    // A flag without attribute bit 2 admits one waiter at a time. While one is queued, a second
    // wait is refused, and so is a poll, since both forms come through here.
    if ((flag->attr & 2) == 0 && !flag->waiters.empty())
        return eeError::eventFlagSecondWaiter;
    resultWord = nullptr;
    // A zero address means that the guest wants no result word. A non-zero one must be aligned and
    // mapped, and it is checked before the operation so that a bad address cannot fail after bits
    // have been consumed.
    if (const uint32_t address = arg(ctx, PS2_A3)) {
        resultWord = resolveGuestRecord(call.memory(), address, 4);
        if (!resultWord)
            return eeError::failure;
    }
    return 0;
}

void pollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    uint8_t* resultWord = nullptr;
    int32_t code = checkEventFlagWait(call, resultWord);
    if (code == 0) {
        uint32_t bits = 0;
        code =
            call.sched->pollEventFlag(sarg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A2), &bits);
        // The guest's word is written only when the poll succeeded; after a failure it keeps its
        // old contents.
        if (code == 0 && resultWord)
            storeLe32(resultWord, bits);
    }
    result(ctx, code);
}

void referEventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // As in the other status calls, the object is checked before the buffer, and the record is
    // written only when both are good.
    const EeEventFlag* flag = call.sched->findEventFlag(sarg(ctx, PS2_A0));
    if (!flag) {
        result(ctx, eeError::unknownEventFlagId);
        return;
    }
    uint8_t* buffer =
        resolveGuestRecord(call.memory(), arg(ctx, PS2_A1), EventFlagStatusBlock::bytes);
    if (!buffer) {
        result(ctx, eeError::failure);
        return;
    }
    EventFlagStatusBlock status;
    status.attr = flag->attr;
    status.option = flag->option;
    status.initialBits = flag->initialBits;
    status.currentBits = flag->bits;
    status.waitThreads = static_cast<uint32_t>(flag->waiters.size());
    status.write(buffer);
    result(ctx, 0);
}

// Besides the three arguments, the scheduler gets the caller's gp and sp as they are at this call.
// Both forms share this body, and nothing yields here.
void setAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->setAlarm(arg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A2),
                                         arg(ctx, PS2_GP), arg(ctx, PS2_SP)));
}

void cancelAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->cancelAlarm(sarg(ctx, PS2_A0)));
}

// Common to both handler lists; list selects INTC or DMAC, a0 names the cause and a1 the handler.
// The third argument is reduced to a flag, so 1 and 8 mean the same. The value returned to the
// guest is whatever the scheduler gives for the registration.
void addHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int list) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->addInterruptHandler(list, sarg(ctx, PS2_A0), arg(ctx, PS2_A1),
                                                    arg(ctx, PS2_A2) != 0, arg(ctx, PS2_A3),
                                                    arg(ctx, PS2_GP), arg(ctx, PS2_SP)));
}

void removeHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int list) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // The guest receives 0 whatever the scheduler did, so removing an id that is not registered
    // looks like success to the caller.
    call.sched->removeInterruptHandler(list, sarg(ctx, PS2_A0), sarg(ctx, PS2_A1));
    result(ctx, 0);
}

// Switches a whole cause named by a0. This differs from enableHandler, which switches a single
// handler named by a1.
void enableCause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int list, bool enable) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    call.sched->setInterruptEnabled(list, sarg(ctx, PS2_A0), enable);
    result(ctx, 0);
}

void enableHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int list, bool enable) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // The handler id is in a1; a0 is not used here, so the lookup rests on the list and the id
    // alone.
    call.sched->setHandlerEnabled(list, sarg(ctx, PS2_A1), enable);
    result(ctx, 0);
}

} // namespace

// ---- Threads ---------------------------------------------------------------------

void CreateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Validates the guest's record, then copies the creation fields to the scheduler's own form.
    // The record's status and current-priority words are not used, since a new thread takes its
    // priority from the initial one.
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const uint8_t* record = resolveGuestRecord(call.memory(), arg(ctx, PS2_A0), ThreadParam::bytes);
    if (!record) {
        result(ctx, eeError::failure);
        return;
    }
    const ThreadParam param = ThreadParam::read(record);
    // The negative size is refused first, because the range check takes it as unsigned and -1
    // would become 0xFFFFFFFF. A zero stack address is allowed: StartThread then allocates the
    // memory, so a thread that is created but never started costs none.
    if (param.stackSize < 0 ||
        (param.stack != 0 &&
         !guestRangeInMemory(call.memory(), param.stack, static_cast<uint32_t>(param.stackSize)))) {
        result(ctx, eeError::failure);
        return;
    }
    ThreadCreateRecord create;
    create.attr = param.attr;
    create.entry = param.entry;
    create.stack = param.stack;
    create.stackSize = static_cast<uint32_t>(param.stackSize);
    create.gp = param.gp;
    create.initialPriority = param.initialPriority;
    create.option = param.option;
    result(ctx, call.sched->createThread(create));
}

void DeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    // The TLS address is read before the deletion, because the record may no longer exist
    // afterwards. Ids 0 and 1 are left out of this lookup; the scheduler still judges the id
    // itself.
    const EeThread* thread = id > 1 ? call.sched->findThread(id) : nullptr;
    const uint32_t tls = thread ? thread->tlsBlock : 0;
    uint32_t stack = 0;
    const int32_t code = call.sched->deleteThread(id, &stack);
    // Resources go back only after the scheduler has agreed. Freeing them on an error would pull
    // the stack and TLS from a thread that still exists. The exit handlers are dropped because
    // they are kept by thread id, and a later thread given the same id would otherwise inherit
    // them.
    if (code == 0) {
        call.host->dropThreadExitHandlers(id);
        freeThreadStack(call, stack);
        tlsBlocks().release(tls);
    }
    result(ctx, code);
}

// Starts a dormant thread, giving it a stack first if it was created without one. The id, state
// and entry point are checked before the allocation, so a refused call for those reasons takes no
// memory.
void StartThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    EeThread* thread = call.sched->findThread(id);
    if (!thread) {
        result(ctx, eeError::unknownThreadId);
        return;
    }
    if (thread->state != EeThreadState::Dormant) {
        result(ctx, eeError::notDormant);
        return;
    }
    // An entry point with no translated function cannot run, so the start is refused here while
    // the caller can still receive an error.
    if (!call.host->hasFunction(thread->entry)) {
        result(ctx, eeError::failure);
        return;
    }
    // Only a thread with no stack but a non-zero size gets one here. A restarted thread whose
    // stack is still recorded keeps using it.
    if (thread->stack == 0 && thread->stackSize != 0) {
        GuestHeap& heap = call.host->guestHeap();
        // The arena is tried first and the general heap second, both with 16-byte alignment. The
        // call fails only when neither has room.
        uint32_t stack = heap.arenaAlloc(thread->stackSize, 16);
        if (stack == 0)
            stack = heap.malloc(thread->stackSize, 16);
        if (stack == 0) {
            result(ctx, eeError::failure);
            return;
        }
        // The address and the ownership mark are stored together, before the start, so the thread
        // begins with its stack recorded.
        thread->stack = stack;
        thread->runtimeOwnedStack = true;
    }
    call.finish(call.sched->startThread(id, arg(ctx, PS2_A1), *ctx, false), false);
}

// Leaves the thread's record and its TLS block in place, unlike ExitDeleteThread. The exit does
// not return to the guest's call site.
void ExitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        exitThreadWithHandlers(call, false);
}

void ExitDeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        exitThreadWithHandlers(call, true);
}

void TerminateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    uint32_t stack = 0;
    const int32_t code = call.sched->terminateThread(id, &stack);
    // The scheduler hands back a stack only when there is one to free, so a zero leaves the record
    // alone. The TLS block is not released, because the thread still exists and can be started
    // again.
    if (code == 0 && stack != 0) {
        freeThreadStack(call, stack);
        // The freed stack may be handed to someone else; a restart of this
        // thread must allocate a fresh one.
        if (EeThread* thread = call.sched->findThread(id))
            thread->stack = 0;
    }
    result(ctx, code);
}

void SuspendThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t requested = sarg(ctx, PS2_A0);
    // Id 0 means the caller. It is resolved before the suspension so that success can return the
    // real id; for example, thread 5 suspending itself with 0 gets 5.
    const int32_t id = requested == 0 ? call.sched->currentThreadId() : requested;
    const int32_t code = call.sched->suspendThread(requested, false);
    call.finish(code < 0 ? code : id, false);
}

void ResumeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    const int32_t code = call.sched->resumeThread(id, false);
    // Success returns the id that was passed in, not 0. The resumed thread may be more urgent than
    // the caller, so the call can yield after v0 is set.
    call.finish(code < 0 ? code : id, false);
}

void GetThreadId(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->currentThreadId());
}

void ReferThreadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referThreadStatus(rdram, ctx, runtime);
}
void iReferThreadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referThreadStatus(rdram, ctx, runtime);
}

// Writes no result here when the kernel is present; the value the guest finds in v0 is left to the
// scheduler's sleep operation.
void SleepThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.sched->sleepThread();
}

void WakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    wakeupThread(rdram, ctx, runtime, false);
}
void iWakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    wakeupThread(rdram, ctx, runtime, true);
}

// Passes id 0 on to the scheduler, while the interrupt form below refuses it.
void CancelWakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        result(ctx, call.sched->cancelWakeup(sarg(ctx, PS2_A0)));
}

void iCancelWakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const int32_t id = sarg(ctx, PS2_A0);
    // Zero is rejected before the scheduler sees it, as an interrupt handler has no thread of its
    // own for that id to name.
    result(ctx, id == 0 ? eeError::illegalThreadId : call.sched->cancelWakeup(id));
}

void ChangeThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    changeThreadPriority(rdram, ctx, runtime, false);
}
void iChangeThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    changeThreadPriority(rdram, ctx, runtime, true);
}
void RotateThreadReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    rotateThreadReadyQueue(rdram, ctx, runtime, false);
}
void iRotateThreadReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    rotateThreadReadyQueue(rdram, ctx, runtime, true);
}
void ReleaseWaitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    releaseWaitThread(rdram, ctx, runtime, false);
}
void iReleaseWaitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    releaseWaitThread(rdram, ctx, runtime, true);
}

// Records the stack and gp of the thread that is already running and returns its initial stack
// pointer in v0. a0 is the new gp, or 0 to keep the current one; a1 is the stack base, with
// 0xFFFFFFFF for the top of RDRAM; a2 is the size, where a negative value counts as 0.
void SetupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    uint32_t gp = arg(ctx, PS2_GP);
    if (const uint32_t newGp = arg(ctx, PS2_A0)) {
        // The caller's own gp register is changed as well as the scheduler's record, so the guest
        // code goes on with the new value.
        ctx->gpr[PS2_GP].s64[0] = static_cast<int32_t>(newGp);
        gp = newGp;
    }
    const uint32_t stackArg = arg(ctx, PS2_A1);
    const int32_t requestedSize = sarg(ctx, PS2_A2);
    const uint32_t size = requestedSize > 0 ? static_cast<uint32_t>(requestedSize) : 0;
    uint32_t base;
    uint32_t stackPointer;
    uint32_t checkBase;
    // Places the stack at the end of RDRAM. With 32 MiB and a size of 0x10008, the recorded base
    // is 0x01FEFFF8 rounded down to 0x01FEFFF0, and the stack pointer is 0x02000000. A size of
    // zero, or one that fills RDRAM, gives no usable base, so the base is the end itself.
    if (stackArg == 0xFFFFFFFFu) {
        stackPointer = guestRdramBytes;
        if (size > 0 && size < guestRdramBytes)
            base = (guestRdramBytes - size) & ~15u;
        else
            base = guestRdramBytes;
        checkBase = guestRdramBytes - size;
    } else {
        base = stackArg;
        checkBase = stackArg;
        // With no stack given, the current stack pointer is kept, rounded down to 16 bytes.
        // Otherwise the pointer is the end of the stack rounded down: base 0x00300000 with size
        // 0x4004 gives 0x00304000.
        if (stackArg == 0)
            stackPointer = arg(ctx, PS2_SP) & ~15u;
        else
            stackPointer = (size != 0 ? stackArg + size : stackArg) & ~15u;
    }
    call.sched->setCurrentThreadStack(base, size, gp);
    // The heap check gets the unrounded range. The upper bound on the size also keeps the
    // subtraction used for a stack at the top of RDRAM from wrapping.
    if (stackArg != 0 && size > 0 && size <= 0x1FFFFFFu)
        call.host->guestHeap().checkStackRange(checkBase, checkBase + size);
    result(ctx, static_cast<int32_t>(stackPointer));
}

// Returns the calling thread's TLS block and allocates it on first use, so a thread that never
// asks takes none of the 256. Later calls return the same address. With no current thread, no
// RDRAM or no block left, the result is 0, and a later call tries again.
void GetThreadTLS(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    EeThread* thread = call.sched->currentThread();
    if (!thread) {
        result(ctx, 0);
        return;
    }
    if (thread->tlsBlock == 0 && rdram) {
        const uint32_t block = tlsBlocks().acquire();
        if (block != 0) {
            // Cleared before it is recorded, because a reused block still holds the data of the
            // thread that gave it back.
            guestZeroFill(call.memory(), block, tlsBlockBytes);
            thread->tlsBlock = block;
        }
    }
    result(ctx, static_cast<int32_t>(thread->tlsBlock));
}

void RegisterExitHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    // Only a null handler is refused at this point. Whether the address has a translated function
    // is tested when the thread exits, and one that has none is then skipped.
    const uint32_t handler = arg(ctx, PS2_A0);
    if (handler == 0) {
        result(ctx, eeError::failure);
        return;
    }
    call.host->addThreadExitHandler(call.sched->currentThreadId(), handler, arg(ctx, PS2_A1));
    result(ctx, 0);
}

// ---- Semaphores --------------------------------------------------------------------

void CreateSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const uint8_t* record = resolveGuestRecord(call.memory(), arg(ctx, PS2_A0), SemaParam::bytes);
    if (!record) {
        result(ctx, eeError::failure);
        return;
    }
    // The current-count and waiting-thread words of the record are ignored at creation. The
    // scheduler takes the initial count first and the maximum second, the reverse of their order
    // in the record.
    const SemaParam param = SemaParam::read(record);
    result(ctx,
           call.sched->createSema(param.initialCount, param.maxCount, param.attr, param.option));
}

void DeleteSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    deleteSema(rdram, ctx, runtime, false);
}
void interruptDeleteSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    deleteSema(rdram, ctx, runtime, true);
}
void SignalSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    signalSema(rdram, ctx, runtime, false);
}
void iSignalSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    signalSema(rdram, ctx, runtime, true);
}

// May block the calling thread. The result is not written here, so code added after the
// scheduler's call could not count on running before the wait ends.
void WaitSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.sched->waitSema(sarg(ctx, PS2_A0));
}

void PollSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    pollSema(rdram, ctx, runtime);
}
void iPollSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    pollSema(rdram, ctx, runtime);
}
void ReferSemaStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referSemaStatus(rdram, ctx, runtime);
}
void iReferSemaStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referSemaStatus(rdram, ctx, runtime);
}

// ---- Event flags ---------------------------------------------------------------------

void CreateEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const uint8_t* record =
        resolveGuestRecord(call.memory(), arg(ctx, PS2_A0), EventFlagParam::bytes);
    if (!record) {
        result(ctx, eeError::failure);
        return;
    }
    // Creation uses only the initial bits, attributes and option; the limits on a flag's waiters
    // come later from those attributes, in checkEventFlagWait.
    const EventFlagParam param = EventFlagParam::read(record);
    result(ctx, call.sched->createEventFlag(param.initialBits, param.attr, param.option));
}

void DeleteEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (call)
        call.finish(call.sched->deleteEventFlag(sarg(ctx, PS2_A0), false), false);
}

void SetEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setEventFlag(rdram, ctx, runtime, false);
}
void iSetEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setEventFlag(rdram, ctx, runtime, true);
}
void ClearEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    clearEventFlag(rdram, ctx, runtime);
}
void iClearEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    clearEventFlag(rdram, ctx, runtime);
}

// Refuses bad arguments with an error before blocking; after that the result comes from the
// scheduler.
void WaitEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    uint8_t* resultWord = nullptr;
    const int32_t code = checkEventFlagWait(call, resultWord);
    if (code != 0) {
        result(ctx, code);
        return;
    }
    // The guest address is passed on, not the host pointer found by the check. That pointer served
    // only to prove the address usable before the thread could block.
    call.sched->waitEventFlag(sarg(ctx, PS2_A0), arg(ctx, PS2_A1), arg(ctx, PS2_A2),
                              arg(ctx, PS2_A3));
}

void PollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    pollEventFlag(rdram, ctx, runtime);
}
void iPollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    pollEventFlag(rdram, ctx, runtime);
}
void ReferEventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referEventFlagStatus(rdram, ctx, runtime);
}
void iReferEventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    referEventFlagStatus(rdram, ctx, runtime);
}

// ---- Alarms ------------------------------------------------------------------------------

void SetAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setAlarm(rdram, ctx, runtime);
}
void iSetAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setAlarm(rdram, ctx, runtime);
}
void CancelAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    cancelAlarm(rdram, ctx, runtime);
}
void iCancelAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    cancelAlarm(rdram, ctx, runtime);
}
// Releasing and cancelling an alarm are the same operation here, so all four names end in
// cancelAlarm.
void ReleaseAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    cancelAlarm(rdram, ctx, runtime);
}
void iReleaseAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    cancelAlarm(rdram, ctx, runtime);
}

// ---- Interrupt handlers --------------------------------------------------------------

void AddIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addHandler(rdram, ctx, runtime, eeInterruptList::intc);
}
// Does exactly what AddIntcHandler does; the same holds for the DMAC pair below.
void AddIntcHandler2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addHandler(rdram, ctx, runtime, eeInterruptList::intc);
}
void RemoveIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeHandler(rdram, ctx, runtime, eeInterruptList::intc);
}
void AddDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addHandler(rdram, ctx, runtime, eeInterruptList::dmac);
}
void AddDmacHandler2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addHandler(rdram, ctx, runtime, eeInterruptList::dmac);
}
void RemoveDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeHandler(rdram, ctx, runtime, eeInterruptList::dmac);
}
void EnableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::intc, true);
}
void iEnableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::intc, true);
}
void DisableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::intc, false);
}
void iDisableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::intc, false);
}
void EnableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::dmac, true);
}
void iEnableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::dmac, true);
}
void DisableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::dmac, false);
}
void iDisableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableCause(rdram, ctx, runtime, eeInterruptList::dmac, false);
}
void EnableIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableHandler(rdram, ctx, runtime, eeInterruptList::intc, true);
}
void DisableIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableHandler(rdram, ctx, runtime, eeInterruptList::intc, false);
}
void EnableDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableHandler(rdram, ctx, runtime, eeInterruptList::dmac, true);
}
void DisableDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    enableHandler(rdram, ctx, runtime, eeInterruptList::dmac, false);
}

// Registers the two guest addresses the scheduler keeps for vsync. Either may be 0 to leave it
// out, but if one is unusable neither is changed, because both are checked before the scheduler is
// called.
void SetVSyncFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelCall call(rdram, ctx, runtime);
    if (!call)
        return;
    const uint32_t flag = arg(ctx, PS2_A0);
    const uint32_t counter = arg(ctx, PS2_A1);
    const GuestMemory memory = call.memory();
    // The flag is a 4-byte word and the counter 8 bytes. The counter needs its own alignment test
    // because resolveGuestRecord asks only for 4: an address such as 0x00100004 suits the flag but
    // not the counter.
    if ((flag != 0 && !resolveGuestRecord(memory, flag, 4)) ||
        (counter != 0 && ((counter & 7) != 0 || !resolveGuestRecord(memory, counter, 8)))) {
        result(ctx, eeError::failure);
        return;
    }
    call.sched->setVsyncFlagAddresses(flag, counter);
    result(ctx, 0);
}

// Takes no guest context and writes no result, so host code can call it outside a system call.
// Without a scheduler the interrupt is dropped silently.
void raiseEeInterrupt(uint8_t*, PS2Runtime* runtime, int32_t channel) {
    SyscallHost* host = syscallHost(runtime);
    if (EeScheduler* sched = host ? host->scheduler() : nullptr)
        sched->raiseInterrupt(eeInterruptList::dmac, channel);
}

void waitNextVblank(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t value) {
    SyscallHost* host = syscallHost(runtime);
    EeScheduler* sched = host ? host->scheduler() : nullptr;
    // There is no error to return through a function that cannot return, so a missing scheduler
    // throws instead.
    if (!sched)
        throw std::logic_error("waitNextVblank: the runtime has no EE scheduler");
    sched->bindCallerContext(*ctx, rdram);
    // The current vblank count is the starting point of the wait, so a vblank that has already
    // happened does not satisfy it.
    sched->waitVblankThen(sched->vblankCount(), value, nullptr);
    // The wait is not expected to return here; the throw upholds the function's noreturn promise
    // if it ever does.
    throw std::logic_error("waitNextVblank: the vblank wait came back");
}

void resetKernelStateForTest() {
    // Only the block bookkeeping is reset. Thread records in a scheduler that lives on keep their
    // old block addresses, so this belongs between runs, not during one.
    tlsBlocks().reset();
    resetSmallCallStateForTest();
}

} // namespace ps2_syscalls
