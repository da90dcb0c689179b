// The recompiler's program cache: the copies of micro memory already
// compiled, their blocks per entry and pipeline state, the ranges each
// program covers, and the host routines and dispatchers through which
// compiled code enters and finds blocks.

#include "MicroVuProgramCache.h"
#include "MicroVuInternal.h"

#include "platform/log.h"

#include <algorithm>
#include <cstring>

using namespace x86Emitter;
using mvu::addBlock;
using mvu::blockCounts;
using mvu::compileBlock;
using mvu::findBlock;
using mvu::freeAllPrograms;
using mvu::hostFunction;
using mvu::lookupOrCompile;
using mvu::rangeEnd;
using mvu::rangeStart;
using mvu::resetEngine;
using mvu::stateOf;
using mvu::vlog;
using mvu::vuColour;

namespace {

// ---- program cache -------------------------------------------------------

void freeProgram(MicroProgram* prog) {
    // Slots no block was ever registered for are still null from the zeroing in createProgram.
    for (MicroBlockManager*& manager : prog->managers) {
        if (manager == nullptr)
            continue;
        // addBlock enters each block in `all` and again in either `exact` or `quick`. Deleting
        // through `all` alone therefore frees each block once.
        for (auto& entry : manager->all) {
            delete[] entry.first->jumpCache;
            delete entry.first;
        }
        delete manager;
        manager = nullptr;
    }
    delete prog->ranges;
    delete prog;
}

} // namespace

namespace mvu {

// Frees the programs but keeps the list array for reuse. `current` and the quick references are
// left untouched, so a caller has to clear them too, as resetEngine does, or they dangle.
void freeAllPrograms(MicroVuState& mVU) {
    if (mVU.lists == nullptr)
        return;
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i) {
        for (MicroProgram* prog : mVU.lists[i])
            freeProgram(prog);
        mVU.lists[i].clear();
    }
}

// Returns the block already registered for this state, so one state never gets two blocks. A new
// block gets only its start state here; its code has to be set before a lookup can return it.
MicroBlock* addBlock(MicroVuState& mVU, MicroBlockManager& manager,
                     const MicroPipelineState& state) {
    if (MicroBlock* found = findBlock(mVU, manager, state))
        return found;
    auto* b = new MicroBlock{};
    b->startState = state;
    // Strict states are matched byte for byte, the others by their 8-byte key alone.
    if (state.strictFlags != 0)
        manager.exact.push_back(b);
    else
        manager.quick.push_back(b);
    manager.all.emplace_back(b, lookupKey(state));
    blockCounts[mVU.index] += 1;
    return b;
}

} // namespace mvu

namespace {

MicroProgram* createProgram(MicroVuState& mVU, std::uint32_t startIndex) {
    auto* prog = new MicroProgram;
    // Gives null managers and a zeroed copy of micro memory. It has to come before the fields
    // below, since it would wipe the `ranges` pointer.
    std::memset(static_cast<void*>(prog), 0, sizeof *prog);
    prog->number = mVU.programTotal++;
    prog->ranges = new std::deque<MicroRange>;
    prog->startIndex = startIndex;
    const double used = static_cast<double>(mVU.codeCurrent - mVU.codeStart);
    const double room = static_cast<double>(mVU.codeLimit - mVU.codeStart);
    // The list size is raised by one because search adds the program to its list only after
    // compiling.
    logDevColored(vuColour(mVU),
                  "microVU%d: Cached Prog = [%03d] [PC=%04x] [List=%02d] (Cache=%3.3f%%) [%3.1fmb]",
                  static_cast<int>(mVU.index), static_cast<int>(prog->number), startIndex * 8,
                  static_cast<int>(mVU.lists[startIndex].size() + 1),
                  room > 0 ? used / room * 100.0 : 0.0, used / 1048576.0);
    return prog;
}

// Compares only the ranges the program was compiled from, so a change elsewhere in micro memory
// does not cost a recompile. The end of a range is exclusive here.
bool programMatches(const MicroVuState& mVU, const MicroProgram& prog) {
    const std::uint8_t* micro = mVU.regs->microMemoryBase;
    for (const MicroRange& r : *prog.ranges) {
        // A range that rangeStart opened and rangeEnd has not closed has end -1, and a program
        // holding one never matches.
        if (r.start < 0 || r.end < r.start)
            return false;
        if (std::memcmp(micro + r.start, prog.copy + r.start,
                        static_cast<std::size_t>(r.end - r.start)) != 0)
            return false;
    }
    return true;
}

void checkRangePc(const MicroVuState& mVU, std::uint32_t pc) {
    // A pc equal to microSize passes, since it is a valid exclusive end. Larger values are only
    // logged.
    if (pc > mVU.microSize)
        vlog(3, 12, "microVU%d: PC outside of VU memory PC=0x%04x", static_cast<int>(mVU.index),
             pc);
}

} // namespace

namespace mvu {

// Leaves the range being compiled at the front of the deque, which is where rangeEnd expects it.
void rangeStart(MicroVuState& mVU, std::uint32_t pc) {
    checkRangePc(mVU, pc);
    auto& ranges = *mVU.current->ranges;
    const auto p = static_cast<std::int32_t>(pc);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // A copy, because the erase below invalidates references into the deque.
        const MicroRange r = ranges[i];
        // Starting exactly at the end of a range counts as inside, so code that follows on extends
        // it: with 0x00-0x40 present, a block from 0x40 to 0x60 turns it into 0x00-0x60.
        if (r.end >= 0 && r.start <= p && p <= r.end) {
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
            ranges.push_front(r);
            return;
        }
    }
    ranges.push_front({p, -1});
}

// Closes or extends the front range, then refreshes the program's copy of those bytes, which
// programMatches later compares with micro memory.
void rangeEnd(MicroVuState& mVU, std::uint32_t pc) {
    checkRangePc(mVU, pc);
    auto& ranges = *mVU.current->ranges;
    if (ranges.empty())
        return;
    auto p = static_cast<std::int32_t>(pc);
    MicroRange& front = ranges.front();
    // Ending at 0 means the code ran up to the end of micro memory, also
    // when it started at 0: a block is never empty, and an empty range
    // would match any memory.
    if (p == 0 && front.start >= 0)
        p = static_cast<std::int32_t>(mVU.microSize);
    if (front.end >= p)
        return;
    const std::uint8_t* micro = mVU.regs->microMemoryBase;
    // The code ran past the end of memory and continued at 0, so it is split in two. With a
    // microSize of 0x1000, a start at 0xFC0 and an end at 0x40 give 0xFC0-0x1000 and 0x00-0x40.
    if (p < front.start) {
        front.end = static_cast<std::int32_t>(mVU.microSize);
        logDevColored(2, "microVU%d: Prog Range Wrap [%04x] [%04x] PC %x",
                      static_cast<int>(mVU.index), front.start, front.end, pc);
        std::memcpy(mVU.current->copy + front.start, micro + front.start,
                    static_cast<std::size_t>(front.end - front.start));
        ranges.push_front({0, p});
        std::memcpy(mVU.current->copy, micro, static_cast<std::size_t>(p));
        return;
    }
    front.end = p;
    // Absorbs ranges that overlap or touch the front one: 0x20-0x60 and 0x60-0x80 become
    // 0x20-0x80. The index stays put after an erase because the next range moves into its place.
    for (std::size_t i = 1; i < ranges.size();) {
        MicroRange& r = ranges[i];
        const bool startInside = r.start >= front.start && r.start <= front.end;
        const bool endInside = r.end >= front.start && r.end <= front.end;
        // Open ranges are passed over, as their end is not known yet.
        if (r.end >= 0 && (startInside || endInside)) {
            ranges.front().start = std::min(ranges.front().start, r.start);
            ranges.front().end = std::max(ranges.front().end, r.end);
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    const MicroRange& f = ranges.front();
    std::memcpy(mVU.current->copy + f.start, micro + f.start,
                static_cast<std::size_t>(f.end - f.start));
}

} // namespace mvu

namespace {

// Tries the quick reference, then the programs listed for this start address, and creates a
// program last. Each path sets `current` before it looks up or compiles, because both work on that
// program.
void* search(MicroVuState& mVU, std::uint32_t entry, const MicroPipelineState& state) {
    // The list comes from the entryAddress register and not from `entry`, which selects only the
    // block manager. A caller has to set entryAddress first.
    const std::uint32_t listIndex = (mVU.regs->entryAddress / 8) & (mVU.progSize / 2 - 1);
    MicroQuickRef& quick = mVU.quick[listIndex];
    // Taken without comparing micro memory, so a quick reference must not outlive a change to the
    // code it stands for.
    if (quick.program != nullptr) {
        mVU.current = quick.program;
        quick.manager = mVU.current->managers[entry / 8];
        void* code = lookupOrCompile(mVU, entry, state);
        // Read again because compiling may have created the manager that was null before the call.
        quick.manager = mVU.current->managers[entry / 8];
        return code;
    }
    auto& list = mVU.lists[listIndex];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!programMatches(mVU, **it))
            continue;
        MicroProgram* prog = *it;
        mVU.cleared = 0;
        mVU.current = prog;
        // Moving the match to the front lets recently used programs be compared first. `it` is
        // dead after the erase, which is why the pointer was taken beforehand.
        list.erase(it);
        list.push_front(prog);
        void* code = lookupOrCompile(mVU, entry, state);
        quick = {prog->managers[entry / 8], prog};
        return code;
    }
    mVU.cleared = 0;
    MicroProgram* prog = createProgram(mVU, listIndex);
    mVU.current = prog;
    // A new program has no blocks, so the lookup is skipped.
    void* code = compileBlock(mVU, entry, state);
    quick = {prog->managers[entry / 8], prog};
    list.push_front(prog);
    return code;
}

// ---- host routines compiled code calls --------------------------------------

// The routines compiled code calls are ms_abi, but their bodies live in
// plain functions kept out of line: in position-independent code a
// thread_local access calls __tls_get_addr, and g++ keeps values in RDI/RSI
// across that call inside an ms_abi function (they are preserved registers
// there), which it clobbers. Only a copy built into a shared library meets it.
template <int VU>
__attribute__((noinline)) void* executeEntry(std::uint32_t start, std::uint32_t budget) {
    MicroVuState& mVU = stateOf(VU);
    const std::uint32_t top = VU == 0 ? 0xFFF : 0x3FFF;
    // An address out of range only warns; the mask in the call to search wraps and aligns it, so
    // 0x1008 on VU0 enters at 0x008.
    if (start > top)
        logDevWarning("microVU%x Warning: startPC = 0x%x, cycles = 0x%x", VU, start, budget);
    mVU.cyclesLeft = static_cast<std::int32_t>(budget);
    // Kept beside cyclesLeft so that cleanup can work out how many cycles the run used.
    mVU.totalBudget = budget;
    // search may compile, and new code has to follow the code already in the cache. cleanup stores
    // the advanced cursor back.
    SetCursor(mVU.codeCurrent);
    SetRbxBase(nullptr);
    return search(mVU, start & (VU == 0 ? 0xFF8 : 0x3FF8), mVU.savedState);
}

template <int VU>
__attribute__((ms_abi)) void* hostExecuteEntry(std::uint32_t start, std::uint32_t budget) {
    return executeEntry<VU>(start, budget);
}

template <int VU>
__attribute__((noinline)) void* jumpSearch(std::uint32_t target, MicroBlock* block) {
    MicroVuState& mVU = stateOf(VU);
    // Wraps the target and aligns it to 8 bytes, which relies on microSize being a power of two:
    // 0x1000 gives the mask 0xFF8.
    target &= mVU.microSize - 8;
    const std::uint32_t slot = target / 8;
    MicroJumpCacheEntry& entry = block->jumpCache[slot];
    // The cached code holds only while the same program is the quick one for this target. The null
    // test is needed because an unused entry and a cleared quick reference would otherwise compare
    // equal.
    if (entry.program != nullptr && entry.program == mVU.quick[slot].program)
        return entry.code;
    // search picks its list from this register.
    mVU.regs->entryAddress = target;
    void* code = search(mVU, target, block->endState);
    // The quick slot is read after search, which has just filled it.
    entry = {mVU.quick[slot].program, code};
    return code;
}

template <int VU>
__attribute__((ms_abi)) void* hostJumpSearch(std::uint32_t target, MicroBlock* block) {
    return jumpSearch<VU>(target, block);
}

template <int VU> __attribute__((ms_abi)) void hostCopyState(const MicroPipelineState* from) {
    std::memcpy(&stateOf(VU).savedState, from, sizeof(MicroPipelineState));
}

// Architectural status from the internal form: Z, S, ZS and SS from their
// four per-component bits, the rest shifted down by 14.
std::uint32_t architecturalStatus(std::uint32_t s) {
    // As an example, 0x00010F01 gives 0x01 for the bits in 0x0F00, 0x40 for those in 0x000F and
    // 0x10000 >> 14 = 4, together 0x45.
    std::uint32_t r = 0;
    if (s & 0x0F00)
        r |= 0x01;
    if (s & 0xF000)
        r |= 0x02;
    if (s & 0x000F)
        r |= 0x40;
    if (s & 0x00F0)
        r |= 0x80;
    return r | ((s & 0xFFFF0000u) >> 14);
}

// `newest` names the instance of each kind written last (status bits 0-7,
// MAC 8-15, clip 16-23): it becomes the register and every instance.
template <int VU> __attribute__((ms_abi)) void hostProgramEnd(std::uint32_t newest) {
    MicroVuState& mVU = stateOf(VU);
    VuRegisterBlock& b = *mVU.regs;
    // A `newest` of 0x00020103 picks status instance 3, MAC instance 1 and clip instance 2.
    const std::uint32_t status = b.statusInstances[newest & 3];
    const std::uint32_t mac = b.macInstances[(newest >> 8) & 3];
    const std::uint32_t clip = b.clipInstances[(newest >> 16) & 3];
    b.VI[vuStatus].u = architecturalStatus(status) & 0xFFF;
    b.VI[vuMac].u = mac & 0xFFFF;
    b.VI[vuClip].u = clip;
    // With all four instances equal, the next run reads the right flags whichever instance it
    // starts from. They keep the internal status form; only the VI register gets the architectural
    // one.
    for (int i = 0; i < 4; ++i) {
        b.statusInstances[i] = status;
        b.macInstances[i] = mac;
        b.clipInstances[i] = clip;
    }
    if (mVU.cleared == 0)
        std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
}

template <int VU> __attribute__((noinline)) void cleanup() {
    MicroVuState& mVU = stateOf(VU);
    mVU.codeCurrent = GetCursor();
    // A run may overshoot its budget. With a budget of 100, 30 left counts 70 cycles, and -5 left
    // counts 100 and not 105.
    const std::int32_t left = std::max(mVU.cyclesLeft, 0);
    mVU.regs->cycleCount += mVU.totalBudget - static_cast<std::uint32_t>(left);
    // The reset waits until the compiled code has finished, because it frees the blocks and
    // rewinds the code area.
    if (mVU.dropPending) {
        mVU.dropPending = false;
        mVU.cacheResets += 1;
        resetEngine(mVU);
    } else if (mVU.codeCurrent < mVU.codeStart || mVU.codeCurrent >= mVU.codeLimit) {
        vlog(3, vuColour(mVU), "microVU%d: Program cache limit reached.", VU);
        mVU.cacheResets += 1;
        mVU.cacheFullResets += 1;
        resetEngine(mVU);
    }
}

template <int VU> __attribute__((ms_abi)) void hostCleanup() {
    cleanup<VU>();
}

} // namespace

namespace mvu {

// Any number outside 0 to 3 selects the cleanup routine; the dispatcher passes 4.
void* hostFunction(int vu, int which) {
    switch (which) {
    case 0:
        return vu == 0 ? reinterpret_cast<void*>(&hostExecuteEntry<0>)
                       : reinterpret_cast<void*>(&hostExecuteEntry<1>);
    case 1:
        return vu == 0 ? reinterpret_cast<void*>(&hostJumpSearch<0>)
                       : reinterpret_cast<void*>(&hostJumpSearch<1>);
    case 2:
        return vu == 0 ? reinterpret_cast<void*>(&hostCopyState<0>)
                       : reinterpret_cast<void*>(&hostCopyState<1>);
    case 3:
        return vu == 0 ? reinterpret_cast<void*>(&hostProgramEnd<0>)
                       : reinterpret_cast<void*>(&hostProgramEnd<1>);
    default:
        return vu == 0 ? reinterpret_cast<void*>(&hostCleanup<0>)
                       : reinterpret_cast<void*>(&hostCleanup<1>);
    }
}

} // namespace mvu

namespace {

// ---- dispatchers -----------------------------------------------------------

void emitDispatchers(MicroVuState& mVU) {
    const int vu = static_cast<int>(mVU.index);
    mVU.startDispatcher = GetCursor();
    {
        StackFrameScope frame(false, true, 0);
        // The byte address and the budget are already in ECX and EDX.
        CallKnown(hostFunction(vu, 0));
        // A jump and not a call: the frame stays open while blocks run, and they leave by jumping
        // to exitDispatcher, which still runs inside it.
        JmpReg(rax);
        mVU.exitDispatcher = GetCursor();
        CallKnown(hostFunction(vu, 4));
    }
    // Emitted after the scope has closed, so the frame is already undone.
    Ret();
    // Blocks start on a fresh cache line.
    while (reinterpret_cast<std::uintptr_t>(GetCursor()) & 15)
        Write8(0xCC);
}

} // namespace

namespace mvu {

void resetEngine(MicroVuState& mVU) {
    // cleanup gets here from a call made by the exit dispatcher and returns into it, so the
    // rewritten dispatchers must come out identical and at the same address.
    SetCursor(mVU.areaStart);
    mVU.dropPending = false;
    emitDispatchers(mVU);
    mVU.regs->eeCycleLead = 0;
    std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
    mVU.cleared = 1;
    mVU.current = nullptr;
    mVU.programTotal = 0;
    // Taken after the dispatchers are emitted, so blocks are placed behind them and never
    // overwrite them.
    mVU.codeStart = mVU.codeCurrent = GetCursor();
    if (mVU.lists == nullptr)
        mVU.lists = new std::deque<MicroProgram*>[mVU.progSize / 2];
    freeAllPrograms(mVU);
    // The programs these pointed to have just been freed.
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i)
        mVU.quick[i] = {nullptr, nullptr};
    blockCounts[mVU.index] = 0;
}

} // namespace mvu
