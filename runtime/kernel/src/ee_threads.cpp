// The scheduler's operations behind the kernel's thread calls.

#include "runtime/kernel/ee_scheduler.h"

#include "ee_internal.h"

namespace veskar2 {

namespace {

// Creates, starts, ends, suspends, resumes and reprioritises guest threads by changing their
// records in the scheduler's thread map. Bad ids, states and priorities come back as eeError codes
// before a record is touched. A new record is dormant; starting it builds a fresh register context
// and passes through makeReady, then checkPreemption, as resuming does. The running thread leaves
// by a thrown EeDispatcherTransfer instead of a return. Each successful change calls publishStatus
// once the record is in its final state.
void setLow64(R5900Context& ctx, unsigned reg, uint32_t value) {
    // The signed cast sign-extends into the low 64 bits: 0x80000000 becomes 0xFFFFFFFF80000000.
    // The rest of the register is not touched.
    ctx.gpr[reg].s64[0] = static_cast<int32_t>(value);
}

// Both 0 and 128 fail. rotateReadyQueue has its own check because 0 has a meaning there.
bool validPriority(int32_t priority) {
    return priority >= 1 && priority <= 127;
}

} // namespace

int32_t EeScheduler::createThread(const ThreadCreateRecord& record) {
    if (!validPriority(record.initialPriority))
        return eeError::illegalPriority;
    int32_t id = 0;
    // Ids rotate, so a freed one is not reused at once. The 254 tries cover 2 to 255 once each:
    // from 200 the search runs to 255, wraps to 2 and ends at 199. The wrap leaves out id 1.
    for (int tries = 0; tries < 254; ++tries) {
        const int32_t candidate = nextThreadId_;
        nextThreadId_ = candidate >= 255 ? 2 : candidate + 1;
        if (threads_.find(candidate) == threads_.end()) {
            id = candidate;
            break;
        }
    }
    if (id == 0)
        return eeError::failure;
    // The subscript inserts the record. The search has shown the id to be free, so no existing
    // thread is overwritten.
    EeThread& thread = threads_[id];
    thread.id = id;
    thread.entry = record.entry;
    thread.stack = record.stack;
    thread.stackSize = record.stackSize;
    thread.gp = record.gp;
    thread.attr = record.attr;
    thread.option = record.option;
    thread.initialPriority = record.initialPriority;
    thread.priority = record.initialPriority;
    thread.state = EeThreadState::Dormant;
    publishStatus();
    return id;
}

int32_t EeScheduler::deleteThread(int32_t id, uint32_t* stackToFree) {
    // Cleared before the checks, so a caller that gets an error finds 0 and not a stale address.
    if (stackToFree != nullptr)
        *stackToFree = 0;
    if (id <= 1)
        return eeError::illegalThreadId;
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->state != EeThreadState::Dormant)
        return eeError::notDormant;
    // The caller gets the address and has to free it. It must be read while the record still
    // exists.
    if (thread->runtimeOwnedStack && stackToFree != nullptr)
        *stackToFree = thread->stack;
    removeThreadRecord(id);
    publishStatus();
    return 0;
}

int32_t EeScheduler::startThread(int32_t id, uint32_t argument, const R5900Context& caller,
                                 bool interrupt) {
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->state != EeThreadState::Dormant)
        return eeError::notDormant;
    // A dormant thread may have run before. Without this reset, old registers, wakeup counts or
    // wait data would leak into the new run.
    thread->context = R5900Context{};
    thread->context.pc = thread->entry;
    thread->startArgument = argument;
    thread->suspendCount = 0;
    thread->wakeupCount = 0;
    thread->waitKind = EeWaitKind::None;
    thread->waitKey = std::monostate{};
    thread->waitContinuation = nullptr;

    R5900Context& ctx = thread->context;
    setLow64(ctx, PS2_A0, argument);
    // A thread created with gp 0 inherits the caller's, and one without a stack the caller's sp. A
    // stack at 0x100000 of size 0x1008 gives sp 0x101000.
    setLow64(ctx, PS2_GP, thread->gp != 0 ? thread->gp : caller.gpr[PS2_GP].u32[0]);
    // The stack's top, 16-aligned; wraps like the guest's 32-bit add would.
    setLow64(ctx, PS2_SP,
             thread->stack != 0 ? (thread->stack + thread->stackSize) & ~15u
                                : caller.gpr[PS2_SP].u32[0]);
    setLow64(ctx, PS2_RA, 0);

    makeReady(*thread, false);
    checkPreemption(*thread, interrupt);
    publishStatus();
    return 0;
}

// Both paths end in a throw, so code after a call is not reached. currentId_ is cleared before the
// status is published, so no exited thread shows as current.
void EeScheduler::exitCurrentThread(bool deleteThread) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE thread exit without a current guest thread");
    const int32_t id = thread->id;
    if (!deleteThread) {
        makeDormant(*thread);
        currentId_ = 0;
        publishStatus();
        throw EeDispatcherTransfer{};
    }
    // Saved now, because the record may be gone when the stack is freed.
    const uint32_t stack = thread->runtimeOwnedStack ? thread->stack : 0;
    makeDormant(*thread);
    currentId_ = 0;
    // Thread 1 keeps its record and only turns dormant. Its ownership flag must drop, or the stack
    // freed below could be freed a second time.
    if (id != 1)
        removeThreadRecord(id);
    else
        thread->runtimeOwnedStack = false;
    if (stack != 0)
        host_.guestFree(stack);
    publishStatus();
    throw EeDispatcherTransfer{};
}

int32_t EeScheduler::terminateThread(int32_t id, uint32_t* stackToFree) {
    if (stackToFree != nullptr)
        *stackToFree = 0;
    // The running thread cannot be ended here; it has to leave through exitCurrentThread.
    if (id == 0 || id == currentId_)
        return eeError::illegalThreadId;
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->state == EeThreadState::Dormant)
        return eeError::dormant;
    // The record survives as dormant, so the flag must drop, or a later deleteThread would hand
    // out the same address again.
    if (thread->runtimeOwnedStack) {
        if (stackToFree != nullptr)
            *stackToFree = thread->stack;
        thread->runtimeOwnedStack = false;
    }
    makeDormant(*thread);
    publishStatus();
    return 0;
}

int32_t EeScheduler::suspendThread(int32_t id, bool interrupt) {
    EeThread* thread = id == 0 ? currentThread() : findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->state == EeThreadState::Dormant)
        return eeError::dormant;
    // Suspensions nest: two suspends need two resumes. An already suspended thread only gets the
    // higher count.
    ++thread->suspendCount;
    switch (thread->state) {
    case EeThreadState::Running:
        // From an interrupt handler the interrupted thread stays current
        // until the handler has returned; then it leaves the processor.
        thread->state = EeThreadState::Suspended;
        if (currentId_ == thread->id && !inInterruptHandler_)
            currentId_ = 0;
        preemptPending_ = true;
        break;
    case EeThreadState::Ready:
        unlinkReady(*thread);
        thread->state = EeThreadState::Suspended;
        break;
    case EeThreadState::Waiting:
        // The wait stays in place, and the last resume returns the thread to Waiting if it still
        // lasts.
        thread->state = EeThreadState::WaitingSuspended;
        break;
    default:
        break;
    }
    if (interrupt && inInterruptHandler_)
        preemptPending_ = true;
    publishStatus();
    return 0;
}

int32_t EeScheduler::resumeThread(int32_t id, bool interrupt) {
    if (id == 0)
        return eeError::illegalThreadId;
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->suspendCount == 0)
        return eeError::notSuspended;
    // A count going from 2 to 1 leaves the thread suspended; only reaching 0 changes its state.
    if (--thread->suspendCount == 0) {
        if (thread->state == EeThreadState::WaitingSuspended) {
            thread->state = EeThreadState::Waiting;
        } else if (thread->state == EeThreadState::Suspended && thread->id == currentId_) {
            // Suspended and resumed by the handler that interrupted it: it
            // never left the processor.
            thread->state = EeThreadState::Running;
        } else if (thread->state == EeThreadState::Suspended) {
            makeReady(*thread, false);
            checkPreemption(*thread, interrupt);
        }
    }
    publishStatus();
    return 0;
}

int32_t EeScheduler::changePriority(int32_t id, int32_t priority, bool interrupt,
                                    int32_t* oldPriority) {
    if (!validPriority(priority))
        return eeError::illegalPriority;
    EeThread* thread = id == 0 ? currentThread() : findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (oldPriority != nullptr)
        *oldPriority = thread->priority;
    if (thread->state == EeThreadState::Ready) {
        // Ready queues are kept per priority, so the thread has to leave its old queue before the
        // number changes.
        unlinkReady(*thread);
        thread->priority = priority;
        makeReady(*thread, false);
        checkPreemption(*thread, interrupt);
    } else {
        thread->priority = priority;
        // Lower numbers go first. A current thread moved to 20 gives way to a ready thread at 1 to
        // 19, but not to another at 20.
        if (thread->id == currentId_ && priority > 0 && anyReadyUpTo(priority - 1))
            preemptPending_ = true;
    }
    publishStatus();
    return 0;
}

int32_t EeScheduler::rotateReadyQueue(int32_t priority) {
    EeThread* current = currentThread();
    // 0 stands for the current thread's own priority; with no current thread it stays 0 and
    // selects queue 0.
    if (priority == 0)
        priority = current != nullptr ? current->priority : 0;
    if (priority < 0 || priority > 127)
        return eeError::illegalPriority;
    if (current != nullptr && current->priority == priority) {
        if (inInterruptHandler_) {
            // The interrupted thread goes to the back of its queue when the
            // handler has returned, as a thread whose slice ended.
            preemptPending_ = true;
            sliceExpired_ = true;
        } else {
            makeReady(*current, false);
            currentId_ = 0;
            preemptPending_ = true;
        }
        publishStatus();
        return 0;
    }
    std::deque<int32_t>& queue = ready_[priority];
    // With fewer than two threads there is nothing to rotate. Ids 5, 7, 9 become 7, 9, 5.
    if (queue.size() > 1) {
        const int32_t front = queue.front();
        queue.pop_front();
        queue.push_back(front);
    }
    publishStatus();
    return 0;
}

void EeScheduler::setCurrentThreadStack(uint32_t stack, uint32_t stackSize, uint32_t gp) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        return;
    // Only the record changes; the thread's live registers are not written here.
    thread->stack = stack;
    thread->stackSize = stackSize;
    thread->gp = gp;
    publishStatus();
}

} // namespace veskar2
