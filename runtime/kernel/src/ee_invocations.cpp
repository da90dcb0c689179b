// Guest invocations: the pending queue, nested calls on a thread's
// invocation stack, their guest stack areas and the carrier threads.

#include "runtime/kernel/ee_scheduler.h"

#include <stdexcept>

namespace veskar2 {

namespace {

uint64_t stackKey(int32_t id, size_t depth) {
    return (uint64_t{static_cast<uint32_t>(id)} << 32) | static_cast<uint32_t>(depth);
}

void setStackPointer(R5900Context& ctx, uint32_t sp) {
    ctx.gpr[PS2_SP].s64[0] = static_cast<int32_t>(sp);
}

} // namespace

uint32_t EeScheduler::invocationStackFor(const EeThread& thread) {
    const uint64_t key = stackKey(thread.id, thread.invocations.size());
    const auto it = invocationStacks_.find(key);
    if (it != invocationStacks_.end())
        return it->second;
    uint32_t sp = 0;
    if (!freeInvocationStacks_.empty()) {
        sp = freeInvocationStacks_.back();
        freeInvocationStacks_.pop_back();
    } else {
        sp = host_.allocCallbackStack(eeClock::invocationStackSize, 16);
        if (sp == 0)
            throw std::runtime_error("EE invocation stack space exhausted");
    }
    invocationStacks_.emplace(key, sp);
    return sp;
}

// An area serves its key while an invocation at that depth may run on it.
// Once the thread's stack has dropped below the depth (the invocation there
// returned) the area leaves the map for the free list, so areas follow the
// invocations that are open rather than every thread that was ever
// interrupted. A sequence shares the area of its base depth, which goes back
// when its last element returns.
void EeScheduler::releaseInvocationStack(int32_t id, size_t depth) {
    const auto it = invocationStacks_.find(stackKey(id, depth));
    if (it == invocationStacks_.end())
        return;
    freeInvocationStacks_.push_back(it->second);
    invocationStacks_.erase(it);
}

// All areas of a thread whose invocations were dropped (dormant or erased;
// thread ids come back, so none may stay behind under its keys).
void EeScheduler::releaseInvocationStacks(int32_t id) {
    for (auto it = invocationStacks_.begin(); it != invocationStacks_.end();) {
        if (static_cast<uint32_t>(it->first >> 32) == static_cast<uint32_t>(id)) {
            freeInvocationStacks_.push_back(it->second);
            it = invocationStacks_.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t EeScheduler::allocateInvocationStack() {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE invocation stack requested without a current guest context");
    return invocationStackFor(*thread);
}

void EeScheduler::pushInvocationOnto(EeThread& thread, GuestInvocation invocation) {
    if (invocation.context.gpr[PS2_SP].u32[0] == 0)
        setStackPointer(invocation.context, invocationStackFor(thread));
    thread.invocations.push_back(std::move(invocation));
}

void EeScheduler::queueInvocation(GuestInvocation invocation) {
    invocation.id = ++nextInvocationId_;
    pending_.push_back(std::move(invocation));
    requestService();
}

void EeScheduler::transferToInvocation(GuestInvocation invocation) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE invocation stack requested without a current guest context");
    if (invocation.context.gpr[PS2_SP].u32[0] == 0)
        setStackPointer(invocation.context, invocationStackFor(*thread));
    invocation.id = ++nextInvocationId_;
    thread->invocations.push_back(std::move(invocation));
    publishStatus();
    throw EeDispatcherTransfer{};
}

void EeScheduler::transferToInvocations(std::vector<GuestInvocation> invocations) {
    EeThread* thread = currentThread();
    if (thread == nullptr)
        throw std::logic_error("EE invocation stack requested without a current guest context");
    // One area at the sequence's base depth; the elements run one after
    // another on it, and it stays with that key until the last of them has
    // returned, so it is never handed on while one of them may still run.
    const uint32_t sp = invocationStackFor(*thread);
    for (auto it = invocations.rbegin(); it != invocations.rend(); ++it) {
        if (it->context.gpr[PS2_SP].u32[0] == 0)
            setStackPointer(it->context, sp);
        it->id = ++nextInvocationId_;
        thread->invocations.push_back(std::move(*it));
    }
    publishStatus();
    throw EeDispatcherTransfer{};
}

bool EeScheduler::hasPendingInvocation(uint8_t kind, uint64_t key) const {
    if (currentId_ == 0)
        return false;
    const auto it = threads_.find(currentId_);
    if (it == threads_.end())
        return false;
    for (const GuestInvocation& invocation : it->second.invocations) {
        if (invocation.kind == kind && invocation.key == key)
            return true;
    }
    return false;
}

EeThread& EeScheduler::acquireCarrierThread() {
    for (auto& [id, thread] : threads_) {
        if (id < 0 && thread.state == EeThreadState::Dormant && thread.invocations.empty())
            return thread;
    }
    const int32_t id = nextCarrierId_--;
    EeThread& carrier = threads_[id];
    carrier.id = id;
    carrier.state = EeThreadState::Dormant;
    return carrier;
}

} // namespace veskar2
