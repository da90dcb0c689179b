/*
 * Answers a guest's thread, semaphore, event flag and vblank calls from host-side records, and
 * picks which thread runs next. Arguments and results travel in the guest registers, and a
 * dispatch call returns false when it does not handle the index. The run loop takes a thread from
 * pickNext, runs it, then hands it to endSlice. A call that blocks changes the current thread's
 * state and sets yieldRequested, and a later signal, flag change, wakeup or expired delay makes
 * the thread Ready again. Records marked Deleting stay in the map until reapDeleted frees their
 * stacks and erases them.
 */
#include "iop_threadman.h"

#include "iop_sif.h"

#include <algorithm>
#include <cstdio>

namespace plexo::iop::detail {

namespace {

constexpr uint32_t pauseAckBits = 0x80020000;

// Keeps guest priorities within 1 to 126, where a lower number is more urgent: 0 becomes 1 and 200
// becomes 126.
uint32_t clampPriority(uint32_t priority) {
    if (priority == 0)
        return 1;
    return std::min<uint32_t>(priority, 126);
}

uint32_t& v0(IopCpuState& cpu) {
    return cpu.gpr[iopRegV0];
}
// Reads call argument n from the registers that start at a0. The callers here use n from 0 to 3,
// the arguments that MIPS passes in registers.
uint32_t arg(const IopCpuState& cpu, int n) {
    return cpu.gpr[iopRegA0 + n];
}

// Process-wide diagnostics of the event flags the game's pause handshake uses.
struct FlagOperation {
    char letter = 0;
    uint32_t requested = 0;
    // The flag's bits before the operation was applied, or 0 if the id was unknown.
    uint32_t bits = 0;
    int32_t thread = 0;
    uint32_t ra = 0;
};
struct FlagDiagnostics {
    FlagOperation ring[16];
    // Slot that the next entry overwrites. Once ringCount reaches 16 it is also the oldest entry.
    uint32_t ringNext = 0;
    uint64_t ringCount = 0;
    uint64_t outsideThreadWaits = 0;
    int32_t lastId = 0;
    uint32_t lastWant = 0, lastBits = 0, lastRa = 0;
    uint64_t pauseFail = 0, pauseOk = 0, pauseBlocked = 0;
    uint32_t pauseBits[8] = {};
    uint32_t pauseBitsCount = 0;
    uint64_t staleAcks = 0;
};
// One instance shared by the whole process, so IopThreadman::reset leaves its totals standing.
FlagDiagnostics& diagnostics() {
    static FlagDiagnostics d;
    return d;
}

// Status value reported to the guest. The four waiting states share 4, and waitType tells them
// apart; Dormant and Deleting fall to 16.
uint32_t referStatus(IopThreadState s) {
    switch (s) {
    case IopThreadState::Ready:
        return 2;
    case IopThreadState::Running:
        return 1;
    case IopThreadState::Sleeping:
    case IopThreadState::Delayed:
    case IopThreadState::WaitSema:
    case IopThreadState::WaitEventFlag:
        return 4;
    case IopThreadState::Suspended:
        return 8;
    default:
        return 16;
    }
}

uint32_t waitType(IopThreadState s) {
    switch (s) {
    case IopThreadState::Sleeping:
        return 1;
    case IopThreadState::Delayed:
        return 2;
    case IopThreadState::WaitSema:
        return 3;
    case IopThreadState::WaitEventFlag:
        return 4;
    default:
        return 0;
    }
}

} // namespace

// Bit 0 of mode picks the test: set, one common bit is enough; clear, the whole of want must be
// present. With bits 0x6 and want 0x3, the first passes on 0x2 and the second fails because 0x1 is
// missing.
bool IopThreadman::flagSatisfied(uint32_t bits, uint32_t want, uint32_t mode) {
    // Without this an empty want would pass the second test at once, since (bits & 0) == 0.
    if (want == 0)
        return false;
    return (mode & 1) ? (bits & want) != 0 : (bits & want) == want;
}

IopThreadRecord* IopThreadman::findThread(int32_t id) {
    const auto it = threads_.find(id);
    return it == threads_.end() ? nullptr : &it->second;
}

const IopSemaRecord* IopThreadman::findSema(int32_t id) const {
    const auto it = semas_.find(id);
    return it == semas_.end() ? nullptr : &it->second;
}

const IopEventFlagRecord* IopThreadman::findEventFlag(int32_t id) const {
    const auto it = flags_.find(id);
    return it == flags_.end() ? nullptr : &it->second;
}

// Needs a current thread, which the callers check first. The 0 put in v0 is what the thread sees
// on resuming, unless the waker writes another result into its record. The new state must be set
// before the turn ends, because endSlice turns a thread still marked Running back into Ready.
void IopThreadman::block(IopCpuState& cpu, IopThreadState state) {
    current_->state = state;
    v0(cpu) = 0;
    cpu.yieldRequested = 1;
}

bool IopThreadman::dispatchThbase(uint32_t index, IopCpuState& cpu, uint64_t now) {
    if (index > 41)
        return false;
    switch (index) {
    // These indices change nothing and report success.
    case 12:
    case 13:
    case 35:
    case 36:
    case 37:
    case 38:
    case 41:
        v0(cpu) = 0;
        return true;
    case 4: {
        const uint32_t param = arg(cpu, 0);
        // The record starts out Dormant, so creating a thread does not make it eligible to run;
        // indices 6 and 7 do that.
        IopThreadRecord t;
        t.attr = memory_.read32(param);
        t.option = memory_.read32(param + 4);
        t.entry = memory_.read32(param + 8);
        t.stackSize = std::max<uint32_t>(memory_.read32(param + 12), 256);
        t.priority = t.initPriority = clampPriority(memory_.read32(param + 16));
        // Worked out in 64 bits: a size near 4 GiB must not wrap to a tiny block.
        const uint64_t blockSize = uint64_t{t.stackSize} + 64;
        // The 64 bytes beyond the stack size leave room for the rounding of the start stack
        // pointer. A base of 0 stands for failure, and no id is used up in that case.
        const uint32_t base =
            blockSize > 0xFFFFFFFFu ? 0 : memory_.allocate(static_cast<uint32_t>(blockSize), 16);
        if (base == 0) {
            v0(cpu) = static_cast<uint32_t>(-400);
            return true;
        }
        t.stackBase = base;
        // Ids begin at 1, which leaves 0 free to mean the current thread.
        t.id = nextThreadId_++;
        // std::map keeps its elements in place, so current_ and other record pointers survive the
        // insertion or removal of other threads.
        threads_[t.id] = t;
        v0(cpu) = static_cast<uint32_t>(t.id);
        return true;
    }
    case 20:
        v0(cpu) = current_ ? static_cast<uint32_t>(current_->id) : 0;
        return true;
    case 21:
        v0(cpu) = 4096;
        return true;
    // The state stays Running, so endSlice makes the thread Ready again and, seeing the request,
    // does not mark it as preempted.
    case 16:
    case 17:
        cpu.yieldRequested = 1;
        v0(cpu) = 0;
        return true;
    case 8:
    case 9:
        if (current_) {
            // A Dormant record stays and can be started again. A Deleting one cannot be erased
            // yet, because the thread is still in its turn; the reap in endSlice removes it.
            current_->state = index == 8 ? IopThreadState::Dormant : IopThreadState::Deleting;
            if (index == 9)
                reapPending_ = true;
            cpu.halted = 1;
            cpu.yieldRequested = 1;
        }
        v0(cpu) = 0;
        return true;
    case 24:
        if (current_) {
            // A wakeup that came early is used up here instead of sleeping. After two early
            // wakeups, two sleeps return at once and the third blocks.
            if (current_->wakeupCount > 0)
                --current_->wakeupCount;
            else
                block(cpu, IopThreadState::Sleeping);
        }
        v0(cpu) = 0;
        return true;
    case 33:
        if (current_) {
            // Microseconds to cycles, rounded up so that the delay is not cut short: 1 becomes
            // 36.864 cycles and so 37. The product of a 32-bit argument and the clock rate fits in
            // 64 bits.
            const uint64_t cycles = (uint64_t{arg(cpu, 0)} * iopCyclesPerSecond + 999999) / 1000000;
            // A delay of 0 gives 0 cycles, and the minimum of 1 still puts the wake after now.
            current_->wakeCycle = now + std::max<uint64_t>(1, cycles);
            block(cpu, IopThreadState::Delayed);
        }
        v0(cpu) = 0;
        return true;
    case 34:
        memory_.write32(arg(cpu, 0), static_cast<uint32_t>(now));
        memory_.write32(arg(cpu, 0) + 4, static_cast<uint32_t>(now >> 32));
        v0(cpu) = 0;
        return true;
    case 39: {
        // This conversion rounds down, unlike the delay above: 1 microsecond gives 36 cycles. The
        // 64-bit result is stored low word first.
        const uint64_t c = uint64_t{arg(cpu, 0)} * iopCyclesPerSecond / 1000000;
        memory_.write32(arg(cpu, 1), static_cast<uint32_t>(c));
        memory_.write32(arg(cpu, 1) + 4, static_cast<uint32_t>(c >> 32));
        v0(cpu) = 0;
        return true;
    }
    case 40: {
        const uint64_t clock =
            memory_.read32(arg(cpu, 0)) | uint64_t{memory_.read32(arg(cpu, 0) + 4)} << 32;
        // Cycles to microseconds, then split into whole seconds and the rest. 55296000 cycles are
        // 1500000 microseconds, written as 1 and 500000. A zero output address skips that half.
        const uint64_t t = clock * 1000000 / iopCyclesPerSecond;
        if (arg(cpu, 1))
            memory_.write32(arg(cpu, 1), static_cast<uint32_t>(t / 1000000));
        if (arg(cpu, 2))
            memory_.write32(arg(cpu, 2), static_cast<uint32_t>(t % 1000000));
        v0(cpu) = 0;
        return true;
    }
    default:
        break;
    }

    // The rest name a thread; 0 means the current one where the call allows it.
    int32_t tid = static_cast<int32_t>(arg(cpu, 0));
    if (tid == 0 && (index == 14 || index == 15 || index == 22 || index == 23) && current_)
        tid = current_->id;
    IopThreadRecord* t = findThread(tid);
    if (!t) {
        // For the calls that name a thread, an unknown id is a handled call with result -1. Other
        // indices return false, which tells the caller that the call was not taken.
        if (index == 5 || index == 6 || index == 7 || index == 10 || index == 11 ||
            (index >= 14 && index <= 15) || (index >= 18 && index <= 19) ||
            (index >= 22 && index <= 23) || (index >= 25 && index <= 32)) {
            v0(cpu) = static_cast<uint32_t>(-1);
            return true;
        }
        return false;
    }
    switch (index) {
    case 5:
        if (t == current_) {
            // The running thread's record must outlive its turn: it goes the
            // way of ExitDeleteThread and the reap after the turn frees it.
            t->state = IopThreadState::Deleting;
            reapPending_ = true;
            cpu.halted = 1;
            cpu.yieldRequested = 1;
        } else {
            // Another thread is not in the middle of a turn, so its stack and record can go at
            // once. The pointer t is dead after the erase.
            if (t->stackBase)
                memory_.free(t->stackBase);
            threads_.erase(tid);
        }
        v0(cpu) = 0;
        return true;
    case 6:
    case 7: {
        // The new thread inherits the caller's global pointer. It is read before the target's
        // registers are cleared, since the two may be the same registers if a thread names itself.
        const uint32_t gp = cpu.gpr[iopRegGp];
        const uint32_t a1 = arg(cpu, 1), a2 = arg(cpu, 2);
        // A restarted thread must not see registers or yield flags left from its last run.
        t->cpu = IopCpuState{};
        t->cpu.pc = t->entry;
        t->cpu.gpr[iopRegA0] = a1;
        // Index 6 passes one argument and clears the second; index 7 passes both.
        t->cpu.gpr[iopRegA0 + 1] = index == 6 ? 0 : a2;
        t->cpu.gpr[iopRegGp] = gp;
        // The stack grows down from its end, rounded up to 16 bytes and then lowered by 16. Base
        // 0x10000 with size 0x1000 gives 0x10FF0.
        t->cpu.gpr[iopRegSp] = ((t->stackBase + t->stackSize + 15) & ~15u) - 16;
        // A plain return from the entry function lands on this address instead of running on into
        // other code. endSlice makes a thread that stands at its exitPc Dormant.
        t->cpu.gpr[iopRegRa] = iopThreadExitAddress;
        t->state = IopThreadState::Ready;
        v0(cpu) = 0;
        return true;
    }
    case 10:
    case 11:
        t->state = IopThreadState::Dormant;
        break;
    case 14:
    case 15:
        t->priority = clampPriority(arg(cpu, 1));
        break;
    case 18:
    case 19:
        // Releases a thread from a wait or delay. In other states it is left alone, and the call
        // still returns 0.
        if (t->state == IopThreadState::Sleeping || t->state == IopThreadState::Delayed ||
            t->state == IopThreadState::WaitSema || t->state == IopThreadState::WaitEventFlag)
            t->state = IopThreadState::Ready;
        break;
    case 22:
    case 23: {
        const uint32_t info = arg(cpu, 1);
        if (info == 0) {
            v0(cpu) = static_cast<uint32_t>(-1);
            return true;
        }
        // The order of these words is the layout the guest reads: twelve 32-bit words, 48 bytes
        // from info.
        const uint32_t words[12] = {t->attr,
                                    t->option,
                                    referStatus(t->state),
                                    t->entry,
                                    t->stackBase,
                                    t->stackSize,
                                    t->cpu.gpr[iopRegGp],
                                    t->initPriority,
                                    t->priority,
                                    waitType(t->state),
                                    static_cast<uint32_t>(t->waitId),
                                    static_cast<uint32_t>(t->wakeupCount)};
        for (uint32_t i = 0; i < 12; ++i)
            memory_.write32(info + 4 * i, words[i]);
        break;
    }
    case 25:
    case 26:
        // A thread that is not sleeping keeps the wakeup for its next sleep. This includes a
        // Delayed thread, whose delay is not shortened.
        if (t->state == IopThreadState::Sleeping)
            t->state = IopThreadState::Ready;
        else
            ++t->wakeupCount;
        break;
    case 27:
    case 28:
        // The old count must be read before it is cleared, and returning here keeps it from being
        // replaced by the common 0 below.
        v0(cpu) = static_cast<uint32_t>(t->wakeupCount);
        t->wakeupCount = 0;
        return true;
    case 29:
    case 30:
        t->state = IopThreadState::Suspended;
        // Suspending itself must also end the caller's turn. endSlice then leaves the Suspended
        // state in place.
        if (t == current_)
            cpu.yieldRequested = 1;
        break;
    case 31:
    case 32:
        if (t->state == IopThreadState::Suspended)
            t->state = IopThreadState::Ready;
        break;
    default:
        return false;
    }
    v0(cpu) = 0;
    return true;
}

bool IopThreadman::dispatchThsemap(uint32_t index, IopCpuState& cpu) {
    if (index < 4 || index == 10 || index > 12)
        return false;
    if (index == 4) {
        const uint32_t param = arg(cpu, 0);
        IopSemaRecord s;
        s.attr = memory_.read32(param);
        s.option = memory_.read32(param + 4);
        s.count = static_cast<int32_t>(memory_.read32(param + 8));
        // A maximum below 1 would keep a signal from ever raising the count, so it is lifted to 1.
        s.maxCount = std::max(static_cast<int32_t>(memory_.read32(param + 12)), 1);
        s.id = nextSemaId_++;
        semas_[s.id] = s;
        v0(cpu) = static_cast<uint32_t>(s.id);
        return true;
    }
    const int32_t sid = static_cast<int32_t>(arg(cpu, 0));
    const auto it = semas_.find(sid);
    if (it == semas_.end()) {
        v0(cpu) = static_cast<uint32_t>(-1);
        return true;
    }
    IopSemaRecord& s = it->second;
    switch (index) {
    case 5:
        // Waiters would otherwise wait for ever: they wake with -1, as the
        // waiters of a deleted event flag do.
        for (auto& [id, t] : threads_)
            if (t.state == IopThreadState::WaitSema && t.waitId == sid) {
                t.state = IopThreadState::Ready;
                t.waitId = 0;
                t.cpu.gpr[iopRegV0] = static_cast<uint32_t>(-1);
            }
        semas_.erase(it);
        v0(cpu) = 0;
        return true;
    case 6:
    case 7: {
        // A signal at the maximum is dropped, and the call still returns 0.
        if (s.count < s.maxCount)
            ++s.count;
        // Finds the waiter with the lowest priority number. The strict comparison over a map in id
        // order gives a tie to the lowest id.
        IopThreadRecord* best = nullptr;
        for (auto& [id, t] : threads_)
            if (t.state == IopThreadState::WaitSema && t.waitId == sid &&
                (!best || t.priority < best->priority))
                best = &t;
        // The unit goes straight to the waiter, which does not test the count again when it
        // resumes. From count 0 with one waiter, a signal raises it to 1 and this takes it back to
        // 0. The waiter's v0 already holds the 0 set by block.
        if (best && s.count > 0) {
            --s.count;
            best->state = IopThreadState::Ready;
            best->waitId = 0;
        }
        v0(cpu) = 0;
        return true;
    }
    case 8:
        if (s.count > 0) {
            --s.count;
            v0(cpu) = 0;
        } else if (current_) {
            // The count stays as it is; the signal that wakes this thread takes the unit on its
            // behalf.
            current_->waitId = sid;
            block(cpu, IopThreadState::WaitSema);
        }
        return true;
    case 9:
        if (s.count > 0) {
            --s.count;
            v0(cpu) = 0;
        } else {
            // Polling does not block: an empty semaphore is reported at once with its own code.
            v0(cpu) = static_cast<uint32_t>(-419);
        }
        return true;
    default: { // 11, 12
        const uint32_t info = arg(cpu, 1);
        if (info) {
            uint32_t waiting = 0;
            for (const auto& [id, t] : threads_)
                waiting += t.state == IopThreadState::WaitSema && t.waitId == sid;
            const uint32_t words[6] = {s.attr,
                                       s.option,
                                       0,
                                       static_cast<uint32_t>(s.maxCount),
                                       static_cast<uint32_t>(s.count),
                                       waiting};
            for (uint32_t i = 0; i < 6; ++i)
                memory_.write32(info + 4 * i, words[i]);
        }
        v0(cpu) = 0;
        return true;
    }
    }
}

// Run after bits are added. Waiters are served in id order, not by priority, and one may clear the
// flag for those after it. With bits 0x3, thread 1 waiting for 0x1 with mode 0x10 wakes and clears
// the flag, so thread 2 waiting for 0x2 stays blocked.
void IopThreadman::wakeFlagWaiters(IopEventFlagRecord& flag) {
    for (auto& [id, t] : threads_) {
        if (flag.bits == 0)
            break;
        if (t.state != IopThreadState::WaitEventFlag || t.waitId != flag.id || t.waitBits == 0 ||
            !flagSatisfied(flag.bits, t.waitBits, t.waitMode))
            continue;
        // Must come before the clear below, so that the guest receives the bits that ended its
        // wait.
        if (t.waitResultAddr)
            memory_.write32(t.waitResultAddr, flag.bits);
        t.cpu.gpr[iopRegV0] = 0;
        if (t.waitMode & 0x10)
            flag.bits = 0;
        t.state = IopThreadState::Ready;
        t.waitId = 0;
        t.waitBits = 0;
        t.waitMode = 0;
        t.waitResultAddr = 0;
    }
}

// Notes just the operations whose masks match the values tested here; other flag calls leave no
// entry. It must run before the operation so that the recorded bits are the earlier ones.
void IopThreadman::traceFlagOperation(uint32_t index, const IopCpuState& cpu) {
    const uint32_t bits = arg(cpu, 1);
    char letter = 0;
    if ((index == 6 || index == 7) && (bits == 0x10000 || bits == 0x20040))
        letter = 'S';
    else if ((index == 8 || index == 9) && (bits == 0xFFFCFFFF || bits == 0xFFFFFFBF))
        letter = 'C';
    else if (index == 10 && bits == pauseAckBits)
        letter = 'W';
    if (!letter)
        return;
    const IopEventFlagRecord* flag = findEventFlag(static_cast<int32_t>(arg(cpu, 0)));
    FlagDiagnostics& d = diagnostics();
    d.ring[d.ringNext] = {letter, bits, flag ? flag->bits : 0, current_ ? current_->id : 0,
                          cpu.gpr[iopRegRa]};
    d.ringNext = (d.ringNext + 1) % 16;
    ++d.ringCount;
    // Counts a set of 0x20040 that arrives while 0x10000 is not set in the flag.
    if (letter == 'S' && bits == 0x20040 && flag && !(flag->bits & 0x10000))
        ++d.staleAcks;
}

// Shared by wait and poll. The result is 0 when satisfied, and -418 for a failed poll or when
// there is no current thread to block. The id must exist, because at() throws otherwise;
// dispatchThevent checks it first.
int32_t IopThreadman::waitEventFlag(IopCpuState& cpu, bool poll) {
    const int32_t eid = static_cast<int32_t>(arg(cpu, 0));
    const uint32_t want = arg(cpu, 1), mode = arg(cpu, 2), result = arg(cpu, 3);
    IopEventFlagRecord& flag = flags_.at(eid);
    const bool satisfied = flagSatisfied(flag.bits, want, mode);
    FlagDiagnostics& d = diagnostics();
    if (!poll && want == pauseAckBits) {
        // Samples the flag for the first few of these waits. The second test also keeps the index
        // inside the array, since a wait may add a sample without the totals rising.
        if (d.pauseOk + d.pauseBlocked + d.pauseFail < 8 && d.pauseBitsCount < 8)
            d.pauseBits[d.pauseBitsCount++] = flag.bits;
        if (satisfied)
            ++d.pauseOk;
        else if (current_)
            ++d.pauseBlocked;
    }
    if (satisfied) {
        // The bits are stored before mode 0x10 clears the whole flag, not just the wanted bits.
        if (result)
            memory_.write32(result, flag.bits);
        if (mode & 0x10)
            flag.bits = 0;
        return 0;
    }
    if (poll)
        return -418;
    if (current_) {
        // wakeFlagWaiters finishes the wait from these fields, so they must describe it in full
        // before the turn ends.
        current_->waitId = eid;
        current_->waitBits = want;
        current_->waitMode = mode;
        current_->waitResultAddr = result;
        block(cpu, IopThreadState::WaitEventFlag);
        // A provisional result. The waker writes the final one into the thread's record: 0 when
        // the bits arrive, -1 when the flag is deleted.
        return 0;
    }
    ++d.outsideThreadWaits;
    d.lastId = eid;
    d.lastWant = want;
    d.lastBits = flag.bits;
    d.lastRa = cpu.gpr[iopRegRa];
    if (want == pauseAckBits)
        ++d.pauseFail;
    return -418;
}

bool IopThreadman::dispatchThevent(uint32_t index, IopCpuState& cpu) {
    if (index < 4 || index == 12 || index > 14)
        return false;
    traceFlagOperation(index, cpu);
    if (index == 4) {
        const uint32_t param = arg(cpu, 0);
        v0(cpu) = static_cast<uint32_t>(createEventFlag(
            memory_.read32(param), memory_.read32(param + 4), memory_.read32(param + 8)));
        return true;
    }
    const int32_t eid = static_cast<int32_t>(arg(cpu, 0));
    const auto it = flags_.find(eid);
    if (it == flags_.end()) {
        v0(cpu) = static_cast<uint32_t>(-1);
        return true;
    }
    IopEventFlagRecord& flag = it->second;
    switch (index) {
    case 5:
        // Waiters must be released before the erase, as nothing could set a deleted flag to wake
        // them.
        for (auto& [id, t] : threads_)
            if (t.state == IopThreadState::WaitEventFlag && t.waitId == eid) {
                t.state = IopThreadState::Ready;
                t.waitId = 0;
                t.cpu.gpr[iopRegV0] = static_cast<uint32_t>(-1);
            }
        flags_.erase(it);
        v0(cpu) = 0;
        return true;
    case 6:
    case 7:
        flag.bits |= arg(cpu, 1);
        // The bits the guest set may already be gone when this returns, if a woken waiter asked
        // for a clear.
        wakeFlagWaiters(flag);
        v0(cpu) = 0;
        return true;
    case 8:
    case 9:
        // The argument is the mask of bits to keep: 0x7 with 0xFFFFFFFE leaves 0x6. No waiters are
        // checked, since removing bits cannot satisfy a wait.
        flag.bits &= arg(cpu, 1);
        v0(cpu) = 0;
        return true;
    case 10:
    case 11: {
        const int32_t r = waitEventFlag(cpu, index == 11);
        v0(cpu) = static_cast<uint32_t>(r);
        return true;
    }
    default: { // 13, 14
        const uint32_t info = arg(cpu, 1);
        if (info) {
            uint32_t waiting = 0;
            for (const auto& [id, t] : threads_)
                waiting += t.state == IopThreadState::WaitEventFlag && t.waitId == eid;
            const uint32_t words[5] = {flag.attr, flag.option, flag.bits, flag.bits, waiting};
            for (uint32_t i = 0; i < 5; ++i)
                memory_.write32(info + 4 * i, words[i]);
        }
        v0(cpu) = 0;
        return true;
    }
    }
}

int32_t IopThreadman::createEventFlag(uint32_t attr, uint32_t option, uint32_t bits) {
    IopEventFlagRecord f;
    f.id = nextFlagId_++;
    f.attr = attr;
    f.option = option;
    f.bits = bits;
    flags_[f.id] = f;
    return f.id;
}

// Lets host code set bits with the same wakeups as the guest's call. Returns false for an unknown
// id.
bool IopThreadman::setEventFlag(int32_t id, uint32_t bits) {
    const auto it = flags_.find(id);
    if (it == flags_.end())
        return false;
    it->second.bits |= bits;
    wakeFlagWaiters(it->second);
    return true;
}

// Makes expired delays Ready and chooses a thread in the same pass. A resumeFirst thread wins
// outright; otherwise the lowest priority number does, then a preempted thread on a tie, then the
// lowest id. Returns null if nothing is Ready. The chosen thread becomes current_ and must later
// be passed to endSlice.
IopThreadRecord* IopThreadman::pickNext(uint64_t now) {
    IopThreadRecord* best = nullptr;
    bool locked = false;
    for (auto& [id, t] : threads_) {
        if (t.state == IopThreadState::Delayed && t.wakeCycle <= now)
            t.state = IopThreadState::Ready;
        // After a resumeFirst thread is found the loop still goes on, so that later threads with
        // expired delays become Ready too.
        if (t.state != IopThreadState::Ready || locked)
            continue;
        if (t.resumeFirst) {
            best = &t;
            locked = true;
        } else if (!best || t.priority < best->priority ||
                   (t.priority == best->priority && t.preempted != best->preempted &&
                    t.preempted)) {
            best = &t;
        }
    }
    if (!best)
        return nullptr;
    best->state = IopThreadState::Running;
    // Requests left from the thread's last turn would otherwise end the new one.
    best->cpu.halted = 0;
    best->cpu.yieldRequested = 0;
    current_ = best;
    return best;
}

// Settles the state of a thread whose turn is over. An ended thread becomes Dormant, one still
// Running becomes Ready, and one that blocked keeps its waiting state. The reap at the end may
// erase the record, so the caller must not use the reference afterwards.
void IopThreadman::endSlice(IopThreadRecord& thread, uint32_t exitPc) {
    const bool yielded = thread.cpu.yieldRequested != 0;
    thread.preempted = false;
    thread.resumeFirst = false;
    if (thread.cpu.pc == exitPc || thread.cpu.halted) {
        // Overwriting Deleting would hide the record from the reap and keep its stack allocated.
        if (thread.state != IopThreadState::Deleting)
            thread.state = IopThreadState::Dormant;
    } else if (thread.state == IopThreadState::Running) {
        thread.state = IopThreadState::Ready;
        // Still Running without a yield request means that the run loop cut the turn. Such a
        // thread wins ties in pickNext, and if interruptControl() reads 0 it also goes ahead of
        // more urgent threads.
        thread.preempted = !yielded;
        thread.resumeFirst = !yielded && memory_.interruptControl() == 0;
    }
    current_ = nullptr;
    reapDeleted();
}

bool IopThreadman::hasReadyResumeFirst() const {
    for (const auto& [id, t] : threads_)
        if (t.state == IopThreadState::Ready && t.resumeFirst)
            return true;
    return false;
}

// "At least" means as urgent or more so: for 40, a Ready thread at 30 or 40 counts and one at 41
// does not.
bool IopThreadman::hasReadyAtLeast(uint32_t priority) const {
    for (const auto& [id, t] : threads_)
        if (t.state == IopThreadState::Ready && t.priority <= priority)
            return true;
    return false;
}

// Returns limit if no delay ends sooner. The result can lie in the past, because an expired thread
// stays Delayed until pickNext sees it.
uint64_t IopThreadman::earliestWake(uint64_t limit) const {
    uint64_t earliest = limit;
    for (const auto& [id, t] : threads_)
        if (t.state == IopThreadState::Delayed)
            earliest = std::min(earliest, t.wakeCycle);
    return earliest;
}

bool IopThreadman::anyRunnable(uint64_t now) const {
    for (const auto& [id, t] : threads_) {
        if (t.state == IopThreadState::Ready || t.state == IopThreadState::Running ||
            (t.state == IopThreadState::Delayed && t.wakeCycle <= now))
            return true;
    }
    return false;
}

// The flag spares the walk when nothing was marked, so code that sets Deleting must also set
// reapPending_.
void IopThreadman::reapDeleted() {
    if (!reapPending_)
        return;
    reapPending_ = false;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->second.state == IopThreadState::Deleting) {
            if (&it->second == current_)
                current_ = nullptr;
            if (it->second.stackBase)
                memory_.free(it->second.stackBase);
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Marks the threads but frees nothing; the next reapDeleted does that. start is compared with
// physical addresses, so it must be one too.
void IopThreadman::deleteThreadsInRange(uint32_t start, uint32_t size) {
    // A thread whose function has returned (its server loop was a tail
    // call) stands at the exit address, but its code is still the module's.
    auto inside = [&](uint32_t address) {
        const uint32_t phys = iopPhys(address);
        // The end is summed in 64 bits, so a range reaching the top of the address space does not
        // wrap to a low value.
        return phys >= start && uint64_t{phys} < uint64_t{start} + size;
    };
    for (auto& [id, t] : threads_) {
        if (inside(t.cpu.pc) || inside(t.entry)) {
            t.state = IopThreadState::Deleting;
            reapPending_ = true;
        }
    }
}

// Unlike index 24, this ignores saved wakeups and leaves v0 to the caller.
void IopThreadman::sleepCurrent(IopCpuState& cpu) {
    if (!current_)
        return;
    current_->state = IopThreadState::Sleeping;
    cpu.yieldRequested = 1;
}

// Takes an absolute cycle, not a duration. A cycle already past still ends the turn, and the next
// pickNext makes the thread Ready.
void IopThreadman::delayCurrentUntil(uint64_t cycle, IopCpuState& cpu) {
    if (!current_)
        return;
    current_->state = IopThreadState::Delayed;
    current_->wakeCycle = cycle;
    cpu.yieldRequested = 1;
}

// Flattens the kernel state into numbers that can be compared. Map order keeps equal states equal.
// Program counters and registers are left out, so threads that ran and came back to the same waits
// give the same signature.
void IopThreadman::stateSignature(std::vector<uint64_t>& out) const {
    out.clear();
    for (const auto& [id, f] : flags_) {
        out.push_back(static_cast<uint32_t>(f.id));
        out.push_back(f.bits);
        out.push_back(f.attr);
        out.push_back(f.option);
    }
    // Separates the lists. The values before either marker fit in 32 bits, so neither marker can
    // be mistaken for one of them.
    out.push_back(0xFFFFFFFF00000001ull);
    for (const auto& [id, s] : semas_) {
        out.push_back(static_cast<uint32_t>(s.id));
        out.push_back(static_cast<uint32_t>(s.count));
        out.push_back(static_cast<uint32_t>(s.maxCount));
    }
    out.push_back(0xFFFFFFFF00000002ull);
    for (const auto& [id, t] : threads_) {
        out.push_back(static_cast<uint32_t>(t.id));
        out.push_back(static_cast<uint8_t>(t.state));
        out.push_back(t.priority);
        out.push_back(t.wakeCycle);
        out.push_back(static_cast<uint32_t>(t.waitId));
        out.push_back(t.waitBits);
        out.push_back(t.waitMode);
        out.push_back(t.waitResultAddr);
        out.push_back(static_cast<uint32_t>(t.wakeupCount));
    }
}

// Builds a one-line text dump. snprintf cuts a piece that exceeds the buffer instead of
// overrunning it.
std::string IopThreadman::describe() const {
    std::string text;
    char buffer[256];
    for (const auto& [id, t] : threads_) {
        std::snprintf(
            buffer, sizeof buffer,
            " | thread %d state=%x entry=0x%x pc=0x%x ra=0x%x prio=0x%x wait=%d bits=0x%x", t.id,
            static_cast<unsigned>(t.state), t.entry, t.cpu.pc, t.cpu.gpr[iopRegRa], t.priority,
            t.waitId, t.waitBits);
        text += buffer;
    }
    for (const auto& [id, f] : flags_) {
        std::snprintf(buffer, sizeof buffer, " | flag %d=0x%x", f.id, f.bits);
        text += buffer;
    }
    for (const auto& [id, s] : semas_) {
        std::snprintf(buffer, sizeof buffer, " | sema %d=%d/%d", s.id, s.count, s.maxCount);
        text += buffer;
    }
    const FlagDiagnostics& d = diagnostics();
    std::snprintf(buffer, sizeof buffer,
                  " | evf_wait_outside_thread=%llu last(id=%d want=0x%x have=0x%x ra=0x%x) "
                  "pause_ack fail/ok/blocked=%llu/%llu/%llu bits:",
                  static_cast<unsigned long long>(d.outsideThreadWaits), d.lastId, d.lastWant,
                  d.lastBits, d.lastRa, static_cast<unsigned long long>(d.pauseFail),
                  static_cast<unsigned long long>(d.pauseOk),
                  static_cast<unsigned long long>(d.pauseBlocked));
    text += buffer;
    for (uint32_t i = 0; i < std::min<uint32_t>(d.pauseBitsCount, 4); ++i) {
        std::snprintf(buffer, sizeof buffer, i ? ",%x" : "%x", d.pauseBits[i]);
        text += buffer;
    }
    std::snprintf(buffer, sizeof buffer,
                  " stale_acks=%llu flagops:", static_cast<unsigned long long>(d.staleAcks));
    text += buffer;
    const uint64_t entries = std::min<uint64_t>(d.ringCount, 16);
    for (uint64_t i = 0; i < entries; ++i) {
        // Walks from oldest to newest. After 3 operations ringNext is 3 and the walk starts at (3
        // + 16 - 3) % 16 = 0; after 20 it is 4 and the walk starts at slot 4, the oldest left.
        const FlagOperation& op = d.ring[(d.ringNext + 16 - entries + i) % 16];
        std::snprintf(buffer, sizeof buffer, " %c%x@%x/t%d/ra%x", op.letter, op.requested, op.bits,
                      op.thread, op.ra);
        text += buffer;
    }
    text += " rpc_recent:";
    text += IopSif::recentRpcText();
    return text;
}

void IopThreadman::reset() {
    threads_.clear();
    semas_.clear();
    flags_.clear();
    current_ = nullptr;
    reapPending_ = false;
    // Numbering starts again, so an id kept from before the reset may name a different object
    // afterwards.
    nextThreadId_ = nextSemaId_ = nextFlagId_ = 1;
}

// Indices 4 to 7 delay the current thread to a point in the frame, while 8 and 9 just return 0.
// With no current thread the delay does nothing and the call returns at once.
bool IopVblank::dispatchImport(uint32_t index, IopCpuState& cpu, uint64_t now) {
    if (index < 4 || index > 9)
        return false;
    if (index <= 7) {
        uint64_t target;
        if (index == 4 || index == 6) {
            // The next frame start strictly after now: at 700000 it is 2 * 615014 = 1230028. A
            // call made exactly on a boundary waits a whole frame.
            target = (now / frameCycles + 1) * frameCycles;
        } else {
            // The next end of the blank period, in this frame if it is still ahead. At 620000 that
            // is 615014 + 38438 = 653452; at 700000 it has passed, so the target is one frame
            // later, 1268466.
            const uint64_t base = now / frameCycles * frameCycles;
            target =
                base + blankCycles > now ? base + blankCycles : base + frameCycles + blankCycles;
        }
        threads_.delayCurrentUntil(target, cpu);
    }
    cpu.gpr[iopRegV0] = 0;
    return true;
}

} // namespace plexo::iop::detail
