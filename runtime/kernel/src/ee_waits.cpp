// Waits: block and wake, sleep and wake-up, release, host keyed waits, and
// the semaphore and event-flag objects.

#include "runtime/kernel/ee_scheduler.h"

#include "ee_internal.h"
#include "runtime/memory/guest_address.h"

#include <algorithm>

namespace veskar2 {

namespace {

void setV0(R5900Context& ctx, int32_t value) {
    ctx.gpr[PS2_V0].s64[0] = value;
    ctx.gpr[PS2_V0].u64[1] = 0;
}

void removeFirst(std::deque<int32_t>& queue, int32_t id) {
    const auto it = std::find(queue.begin(), queue.end(), id);
    if (it != queue.end())
        queue.erase(it);
}

} // namespace

void EeScheduler::writeResult(EeThread& thread, int32_t result) {
    setV0(thread.activeContext(), result);
}

// The guest's result words go through the direct mapping, scratchpad
// included, which is the mapping the kernel calls' checks accept them by;
// an address that names no memory of its own is skipped.
void EeScheduler::writeGuestWord(uint32_t address, uint32_t value) {
    const GuestSpan span = mapGuestAddress({rdram_, host_.scratchpad()}, address);
    if (span.holdsExactly(4))
        storeLe32(span.data, value);
}

void EeScheduler::writeGuestDword(uint32_t address, uint64_t value) {
    const GuestSpan span = mapGuestAddress({rdram_, host_.scratchpad()}, address);
    if (span.holdsExactly(8)) {
        storeLe32(span.data, static_cast<uint32_t>(value));
        storeLe32(span.data + 4, static_cast<uint32_t>(value >> 32));
    }
}

// ---- Block and wake --------------------------------------------------------

void EeScheduler::blockOnWait(EeWait wait) {
    blockOrReturn(std::move(wait));
    // The road was open after all; the caller may not return.
    throw EeDispatcherTransfer{};
}

void EeScheduler::blockOrReturn(EeWait wait) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE wait without a current guest thread");
    thread->waitKind = wait.kind;
    thread->waitKey = std::move(wait.key);
    thread->waitContinuation = std::move(wait.continuation);
    thread->state =
        thread->suspendCount != 0 ? EeThreadState::WaitingSuspended : EeThreadState::Waiting;
    currentId_ = 0;
    publishStatus();
    if (leaveByReturnRoad(thread->activeContext()))
        return;
    throw EeDispatcherTransfer{};
}

void EeScheduler::wakeThread(EeThread& thread, int32_t result, bool interrupt) {
    EeContinuation continuation = std::move(thread.waitContinuation);
    thread.waitContinuation = nullptr;
    thread.waitKind = EeWaitKind::None;
    thread.waitKey = std::monostate{};
    writeResult(thread, result);
    thread.resumeContinuation = std::move(continuation);
    if (thread.suspendCount != 0) {
        thread.state = EeThreadState::Suspended;
        return;
    }
    makeReady(thread, false);
    checkPreemption(thread, interrupt);
}

void EeScheduler::endWait(EeThread& thread) {
    if (thread.waitKind == EeWaitKind::Semaphore) {
        if (const auto* key = std::get_if<EeSemaphoreWaitKey>(&thread.waitKey)) {
            const auto it = semaphores_.find(key->semaphoreId);
            if (it != semaphores_.end())
                removeFirst(it->second.waiters, thread.id);
        }
    } else if (thread.waitKind == EeWaitKind::EventFlag) {
        if (const auto* key = std::get_if<EeEventFlagWaitKey>(&thread.waitKey)) {
            const auto it = eventFlags_.find(key->eventFlagId);
            if (it != eventFlags_.end())
                removeFirst(it->second.waiters, thread.id);
        }
    }
    thread.waitKind = EeWaitKind::None;
    thread.waitKey = std::monostate{};
    thread.waitContinuation = nullptr;
}

int32_t EeScheduler::releaseWait(int32_t id, bool interrupt) {
    if (id == 0)
        return eeError::illegalThreadId;
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (!thread->isWaiting())
        return eeError::notWaiting;
    endWait(*thread);
    wakeThread(*thread, eeError::waitReleased, interrupt);
    publishStatus();
    return 0;
}

// ---- Sleep and wake-up -----------------------------------------------------

void EeScheduler::sleepThread() {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE sleep without a current guest thread");
    if (thread->wakeupCount > 0) {
        --thread->wakeupCount;
        writeResult(*thread, 0);
        publishStatus();
        return;
    }
    blockOrReturn(EeWait{EeWaitKind::Sleep, std::monostate{}, nullptr});
}

int32_t EeScheduler::wakeupThread(int32_t id, bool interrupt) {
    // In a handler the current thread is the interrupted one, not the
    // caller: its wake-up is banked like any other.
    if (id == 0 || (id == currentId_ && !inInterruptHandler_))
        return eeError::illegalThreadId;
    EeThread* thread = findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    if (thread->state == EeThreadState::Dormant)
        return eeError::dormant;
    if (thread->isWaiting() && thread->waitKind == EeWaitKind::Sleep)
        wakeThread(*thread, 0, interrupt);
    else
        ++thread->wakeupCount;
    publishStatus();
    return 0;
}

int32_t EeScheduler::cancelWakeup(int32_t id) {
    EeThread* thread = id == 0 ? currentThread() : findThread(id);
    if (thread == nullptr)
        return eeError::unknownThreadId;
    const int32_t count = thread->wakeupCount;
    thread->wakeupCount = 0;
    publishStatus();
    return count;
}

// ---- Host keyed waits ------------------------------------------------------

void EeScheduler::blockCurrentThread(EeWaitKind kind, int32_t key, uint64_t secondKey,
                                     EeContinuation continuation) {
    blockOnWait(EeWait{kind, EeHostWaitKey{key, secondKey}, std::move(continuation)});
}

void EeScheduler::wakeWaiters(int32_t key, uint64_t secondKey, int32_t result) {
    std::vector<int32_t> ids;
    for (const auto& [id, thread] : threads_) {
        if (!thread.isWaiting() ||
            (thread.waitKind != EeWaitKind::HostKey && thread.waitKind != EeWaitKind::HostKeyOther))
            continue;
        const auto* wait = std::get_if<EeHostWaitKey>(&thread.waitKey);
        if (wait != nullptr && wait->key == key && wait->secondKey == secondKey)
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids)
        wakeThread(*findThread(id), result, false);
    publishStatus();
}

// ---- Semaphores ------------------------------------------------------------

int32_t EeScheduler::createSema(int32_t initialCount, int32_t maxCount, uint32_t attr,
                                uint32_t option) {
    if (maxCount <= 0 || initialCount < 0 || initialCount > maxCount)
        return eeError::failure;
    const int32_t id = takeObjectId(nextSemaphoreId_, semaphores_);
    if (id < 0)
        return eeError::failure;
    EeSemaphore& sema = semaphores_[id];
    sema.id = id;
    sema.count = initialCount;
    sema.maxCount = maxCount;
    sema.initialCount = initialCount;
    sema.attr = attr;
    sema.option = option;
    publishStatus();
    return id;
}

int32_t EeScheduler::deleteSema(int32_t id, bool interrupt) {
    const auto it = semaphores_.find(id);
    if (it == semaphores_.end())
        return eeError::unknownSemaphoreId;
    const std::deque<int32_t> waiters = std::move(it->second.waiters);
    semaphores_.erase(it);
    for (int32_t waiter : waiters) {
        if (EeThread* thread = findThread(waiter))
            wakeThread(*thread, eeError::deletedWhileWaiting, interrupt);
    }
    publishStatus();
    return id;
}

int32_t EeScheduler::signalSema(int32_t id, bool interrupt) {
    const auto it = semaphores_.find(id);
    if (it == semaphores_.end())
        return eeError::unknownSemaphoreId;
    EeSemaphore& sema = it->second;
    bool woke = false;
    while (!sema.waiters.empty() && !woke) {
        const int32_t waiter = sema.waiters.front();
        sema.waiters.pop_front();
        if (EeThread* thread = findThread(waiter)) {
            wakeThread(*thread, id, interrupt);
            woke = true;
        }
    }
    if (!woke) {
        if (sema.count >= sema.maxCount)
            return eeError::semaphoreOverflow;
        ++sema.count;
    }
    publishStatus();
    return id;
}

void EeScheduler::waitSema(int32_t id) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE semaphore wait without a current guest thread");
    const auto it = semaphores_.find(id);
    if (it == semaphores_.end()) {
        writeResult(*thread, eeError::unknownSemaphoreId);
        return;
    }
    EeSemaphore& sema = it->second;
    if (sema.count > 0) {
        --sema.count;
        writeResult(*thread, id);
        publishStatus();
        return;
    }
    sema.waiters.push_back(thread->id);
    blockOrReturn(EeWait{EeWaitKind::Semaphore, EeSemaphoreWaitKey{id}, nullptr});
}

int32_t EeScheduler::pollSema(int32_t id) {
    const auto it = semaphores_.find(id);
    if (it == semaphores_.end())
        return eeError::unknownSemaphoreId;
    if (it->second.count == 0)
        return eeError::semaphoreZero;
    --it->second.count;
    publishStatus();
    return id;
}

const EeSemaphore* EeScheduler::findSema(int32_t id) const {
    const auto it = semaphores_.find(id);
    return it == semaphores_.end() ? nullptr : &it->second;
}

// ---- Event flags -----------------------------------------------------------

bool EeScheduler::eventFlagSatisfied(uint32_t bits, uint32_t wanted, uint32_t mode) const {
    return (mode & eeEventFlagMode::orMode) != 0 ? (bits & wanted) != 0 : (bits & wanted) == wanted;
}

uint32_t EeScheduler::applyEventFlagClear(uint32_t bits, uint32_t wanted, uint32_t mode) const {
    if ((mode & eeEventFlagMode::clearAll) != 0)
        return 0;
    if ((mode & eeEventFlagMode::clearWanted) != 0)
        return bits & ~wanted;
    return bits;
}

int32_t EeScheduler::createEventFlag(uint32_t initialBits, uint32_t attr, uint32_t option) {
    const int32_t id = takeObjectId(nextEventFlagId_, eventFlags_);
    if (id < 0)
        return eeError::failure;
    EeEventFlag& flag = eventFlags_[id];
    flag.id = id;
    flag.attr = attr;
    flag.option = option;
    flag.initialBits = initialBits;
    flag.bits = initialBits;
    publishStatus();
    return id;
}

int32_t EeScheduler::deleteEventFlag(int32_t id, bool interrupt) {
    const auto it = eventFlags_.find(id);
    if (it == eventFlags_.end())
        return eeError::unknownEventFlagId;
    const std::deque<int32_t> waiters = std::move(it->second.waiters);
    eventFlags_.erase(it);
    for (int32_t waiter : waiters) {
        if (EeThread* thread = findThread(waiter))
            wakeThread(*thread, eeError::deletedWhileWaiting, interrupt);
    }
    publishStatus();
    return 0;
}

void EeScheduler::releaseEventFlagWaiters(EeEventFlag& flag, bool interrupt) {
    for (auto it = flag.waiters.begin(); it != flag.waiters.end();) {
        EeThread* thread = findThread(*it);
        const EeEventFlagWaitKey* key =
            thread == nullptr ? nullptr : std::get_if<EeEventFlagWaitKey>(&thread->waitKey);
        if (key == nullptr) {
            it = flag.waiters.erase(it);
            continue;
        }
        if (!eventFlagSatisfied(flag.bits, key->bits, key->mode)) {
            ++it;
            continue;
        }
        if (key->resultAddress != 0)
            writeGuestWord(key->resultAddress, flag.bits);
        flag.bits = applyEventFlagClear(flag.bits, key->bits, key->mode);
        it = flag.waiters.erase(it);
        wakeThread(*thread, 0, interrupt);
    }
}

int32_t EeScheduler::setEventFlag(int32_t id, uint32_t bits, bool interrupt) {
    const auto it = eventFlags_.find(id);
    if (it == eventFlags_.end())
        return eeError::unknownEventFlagId;
    it->second.bits |= bits;
    releaseEventFlagWaiters(it->second, interrupt);
    publishStatus();
    return 0;
}

int32_t EeScheduler::clearEventFlag(int32_t id, uint32_t mask) {
    const auto it = eventFlags_.find(id);
    if (it == eventFlags_.end())
        return eeError::unknownEventFlagId;
    it->second.bits &= mask;
    publishStatus();
    return 0;
}

int32_t EeScheduler::pollEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t* outBits) {
    const auto it = eventFlags_.find(id);
    if (it == eventFlags_.end())
        return eeError::unknownEventFlagId;
    EeEventFlag& flag = it->second;
    if (!eventFlagSatisfied(flag.bits, bits, mode))
        return eeError::eventFlagCondition;
    if (outBits != nullptr)
        *outBits = flag.bits;
    flag.bits = applyEventFlagClear(flag.bits, bits, mode);
    publishStatus();
    return 0;
}

void EeScheduler::waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t resultAddress) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE event-flag wait without a current guest thread");
    const auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) {
        writeResult(*thread, eeError::unknownEventFlagId);
        return;
    }
    EeEventFlag& flag = it->second;
    if (eventFlagSatisfied(flag.bits, bits, mode)) {
        if (resultAddress != 0)
            writeGuestWord(resultAddress, flag.bits);
        flag.bits = applyEventFlagClear(flag.bits, bits, mode);
        writeResult(*thread, 0);
        publishStatus();
        return;
    }
    flag.waiters.push_back(thread->id);
    blockOrReturn(
        EeWait{EeWaitKind::EventFlag, EeEventFlagWaitKey{id, bits, mode, resultAddress}, nullptr});
}

const EeEventFlag* EeScheduler::findEventFlag(int32_t id) const {
    const auto it = eventFlags_.find(id);
    return it == eventFlags_.end() ? nullptr : &it->second;
}

} // namespace veskar2
