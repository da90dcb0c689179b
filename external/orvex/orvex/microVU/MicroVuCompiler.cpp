// The block compiler, the dispatchers, the program cache and the engines of
// the two VU recompilers.
//
// Compiled code keeps no VU register in a host register across pairs: every
// instruction reads and writes the register block directly, so a block end,
// a host call or a stop needs no write-back.

#include "MicroVuInternal.h"
#include "orvex/microVU/MicroVuTables.h"

#include "orvex/common/Log.h"
#include "orvex/emitter/Simd.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace x86Emitter;
using mvu::vlog;
using mvu::wordMem;

MicroVuState microVU0;
MicroVuState microVU1;
recMicroVU0 CpuMicroVU0;
recMicroVU1 CpuMicroVU1;

namespace {

bool optionIBitHack = false;
bool optionStatusFlagHack = true;
// The flag instances written last up to the pair being emitted.
std::uint32_t newestFlagInstances = 0x030303;
std::uint64_t blockCounts[2];

int vuColour(const MicroVuState& mVU) {
    return mVU.index == 0 ? 5 : 6;
}

MicroVuState& stateOf(int vu) {
    return vu == 0 ? microVU0 : microVU1;
}

// ---- pipeline state ------------------------------------------------------

std::uint64_t lookupKey(const MicroPipelineState& s) {
    std::uint64_t v;
    std::memcpy(&v, &s, 8);
    return v;
}

bool quickEqual(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t mask = optionStatusFlagHack ? ~std::uint64_t{0x3002} : ~std::uint64_t{0};
    return (a & mask) == (b & mask);
}

// ---- program cache -------------------------------------------------------

void freeProgram(MicroProgram* prog) {
    for (MicroBlockManager*& manager : prog->managers) {
        if (manager == nullptr)
            continue;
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

void freeAllPrograms(MicroVuState& mVU) {
    if (mVU.lists == nullptr)
        return;
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i) {
        for (MicroProgram* prog : mVU.lists[i])
            freeProgram(prog);
        mVU.lists[i].clear();
    }
}

MicroBlock* findBlock(MicroVuState& mVU, MicroBlockManager& manager,
                      const MicroPipelineState& state) {
    if (state.strictFlags != 0) {
        for (std::size_t i = 0; i < manager.exact.size(); ++i) {
            MicroBlock* b = manager.exact[i];
            if (std::memcmp(&b->startState, &state, sizeof state) == 0) {
                if (i != 0) {
                    manager.exact.erase(manager.exact.begin() + static_cast<std::ptrdiff_t>(i));
                    manager.exact.insert(manager.exact.begin(), b);
                }
                return b;
            }
        }
        return nullptr;
    }
    (void)mVU;
    const std::uint64_t key = lookupKey(state);
    for (auto& entry : manager.all)
        if (entry.first->startState.strictFlags == 0 && quickEqual(entry.second, key))
            return entry.first;
    return nullptr;
}

MicroBlock* addBlock(MicroVuState& mVU, MicroBlockManager& manager,
                     const MicroPipelineState& state) {
    if (MicroBlock* found = findBlock(mVU, manager, state))
        return found;
    auto* b = new MicroBlock{};
    b->startState = state;
    if (state.strictFlags != 0)
        manager.exact.push_back(b);
    else
        manager.quick.push_back(b);
    manager.all.emplace_back(b, lookupKey(state));
    blockCounts[mVU.index] += 1;
    return b;
}

MicroBlockManager& managerAt(MicroVuState& mVU, std::uint32_t address) {
    MicroBlockManager*& m = mVU.current->managers[(address / 8) & 2047];
    if (m == nullptr)
        m = new MicroBlockManager{};
    return *m;
}

MicroProgram* createProgram(MicroVuState& mVU, std::uint32_t startIndex) {
    auto* prog = new MicroProgram;
    std::memset(static_cast<void*>(prog), 0, sizeof *prog);
    prog->number = mVU.programTotal++;
    prog->ranges = new std::deque<MicroRange>;
    prog->startIndex = startIndex;
    const double used = static_cast<double>(mVU.codeCurrent - mVU.codeStart);
    const double room = static_cast<double>(mVU.codeLimit - mVU.codeStart);
    logDevColored(vuColour(mVU),
                  "microVU%d: Cached Prog = [%03d] [PC=%04x] [List=%02d] (Cache=%3.3f%%) [%3.1fmb]",
                  static_cast<int>(mVU.index), static_cast<int>(prog->number), startIndex * 8,
                  static_cast<int>(mVU.lists[startIndex].size() + 1),
                  room > 0 ? used / room * 100.0 : 0.0, used / 1048576.0);
    return prog;
}

bool programMatches(const MicroVuState& mVU, const MicroProgram& prog) {
    const std::uint8_t* micro = mVU.regs->microMemoryBase;
    for (const MicroRange& r : *prog.ranges) {
        if (r.start < 0 || r.end < r.start)
            return false;
        if (std::memcmp(micro + r.start, prog.copy + r.start,
                        static_cast<std::size_t>(r.end - r.start)) != 0)
            return false;
    }
    return true;
}

void checkRangePc(const MicroVuState& mVU, std::uint32_t pc) {
    if (pc > mVU.microSize)
        vlog(3, 12, "microVU%d: PC outside of VU memory PC=0x%04x", static_cast<int>(mVU.index),
             pc);
}

void rangeStart(MicroVuState& mVU, std::uint32_t pc) {
    checkRangePc(mVU, pc);
    auto& ranges = *mVU.current->ranges;
    const auto p = static_cast<std::int32_t>(pc);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const MicroRange r = ranges[i];
        if (r.end >= 0 && r.start <= p && p <= r.end) {
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
            ranges.push_front(r);
            return;
        }
    }
    ranges.push_front({p, -1});
}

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
    for (std::size_t i = 1; i < ranges.size();) {
        MicroRange& r = ranges[i];
        const bool startInside = r.start >= front.start && r.start <= front.end;
        const bool endInside = r.end >= front.start && r.end <= front.end;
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

void* compileBlock(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state);

void* lookupOrCompile(MicroVuState& mVU, std::uint32_t entry, const MicroPipelineState& state) {
    MicroBlockManager*& m = mVU.current->managers[entry / 8];
    if (m != nullptr)
        if (MicroBlock* b = findBlock(mVU, *m, state))
            return b->code;
    return compileBlock(mVU, entry, state);
}

void* search(MicroVuState& mVU, std::uint32_t entry, const MicroPipelineState& state) {
    const std::uint32_t listIndex = (mVU.regs->entryAddress / 8) & (mVU.progSize / 2 - 1);
    MicroQuickRef& quick = mVU.quick[listIndex];
    if (quick.program != nullptr) {
        mVU.current = quick.program;
        quick.manager = mVU.current->managers[entry / 8];
        void* code = lookupOrCompile(mVU, entry, state);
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
        list.erase(it);
        list.push_front(prog);
        void* code = lookupOrCompile(mVU, entry, state);
        quick = {prog->managers[entry / 8], prog};
        return code;
    }
    mVU.cleared = 0;
    MicroProgram* prog = createProgram(mVU, listIndex);
    mVU.current = prog;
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
    if (start > top)
        logDevWarning("microVU%x Warning: startPC = 0x%x, cycles = 0x%x", VU, start, budget);
    mVU.cyclesLeft = static_cast<std::int32_t>(budget);
    mVU.totalBudget = budget;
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
    target &= mVU.microSize - 8;
    const std::uint32_t slot = target / 8;
    MicroJumpCacheEntry& entry = block->jumpCache[slot];
    if (entry.program != nullptr && entry.program == mVU.quick[slot].program)
        return entry.code;
    mVU.regs->entryAddress = target;
    void* code = search(mVU, target, block->endState);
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
    const std::uint32_t status = b.statusInstances[newest & 3];
    const std::uint32_t mac = b.macInstances[(newest >> 8) & 3];
    const std::uint32_t clip = b.clipInstances[(newest >> 16) & 3];
    b.VI[vuStatus].u = architecturalStatus(status) & 0xFFF;
    b.VI[vuMac].u = mac & 0xFFFF;
    b.VI[vuClip].u = clip;
    for (int i = 0; i < 4; ++i) {
        b.statusInstances[i] = status;
        b.macInstances[i] = mac;
        b.clipInstances[i] = clip;
    }
    if (mVU.cleared == 0)
        std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
}

void resetEngine(MicroVuState& mVU);

template <int VU> __attribute__((noinline)) void cleanup() {
    MicroVuState& mVU = stateOf(VU);
    mVU.codeCurrent = GetCursor();
    const std::int32_t left = std::max(mVU.cyclesLeft, 0);
    mVU.regs->cycleCount += mVU.totalBudget - static_cast<std::uint32_t>(left);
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

// ---- dispatchers -----------------------------------------------------------

void emitDispatchers(MicroVuState& mVU) {
    const int vu = static_cast<int>(mVU.index);
    mVU.startDispatcher = GetCursor();
    {
        StackFrameScope frame(false, true, 0);
        // The byte address and the budget are already in ECX and EDX.
        CallKnown(hostFunction(vu, 0));
        JmpReg(rax);
        mVU.exitDispatcher = GetCursor();
        CallKnown(hostFunction(vu, 4));
    }
    Ret();
    // Blocks start on a fresh cache line.
    while (reinterpret_cast<std::uintptr_t>(GetCursor()) & 15)
        Write8(0xCC);
}

void resetEngine(MicroVuState& mVU) {
    SetCursor(mVU.areaStart);
    mVU.dropPending = false;
    emitDispatchers(mVU);
    mVU.regs->eeCycleLead = 0;
    std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
    mVU.cleared = 1;
    mVU.current = nullptr;
    mVU.programTotal = 0;
    mVU.codeStart = mVU.codeCurrent = GetCursor();
    if (mVU.lists == nullptr)
        mVU.lists = new std::deque<MicroProgram*>[mVU.progSize / 2];
    freeAllPrograms(mVU);
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i)
        mVU.quick[i] = {nullptr, nullptr};
    blockCounts[mVU.index] = 0;
}

// ---- emitted pieces ------------------------------------------------------------

VuRegisterBlock& compilingControl() {
    return *qnvu::threadVu0Block;
}

std::uint32_t runningBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x1 : 0x100;
}
std::uint32_t tEnableBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x8 : 0x800;
}
std::uint32_t tStopBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x4 : 0x400;
}

// The register and the pending word of Q (or P) trade places.
void swapInstances(const x86Emitter::MemOperand& a, const x86Emitter::MemOperand& b) {
    Mov(eax, a);
    Mov(ecx, b);
    Mov(a, ecx);
    Mov(b, eax);
}

void emitStoreTpc(MicroVuState& mVU, std::uint32_t address) {
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), static_cast<std::int32_t>(address));
}

// A stop that keeps the program running: the pipeline state to resume
// with goes into the saved state, TPC names where to go on.
void emitStopKind0(MicroVuState& mVU, const MicroPipelineState* resumeState, std::uint32_t tpc) {
    MovImm(rcx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(resumeState)));
    CallKnown(hostFunction(static_cast<int>(mVU.index), 2));
    emitStoreTpc(mVU, tpc);
    JmpKnown(mVU.exitDispatcher);
}

// The end of the program: flags in their architectural form, the running
// bit cleared. TPC is stored by the caller (ownExit) or here.
void emitProgramEnd(MicroVuState& mVU, bool ownExit, std::uint32_t tpc) {
    // Results still in flight land now: their instance becomes the register.
    const MicroPipelineState& s = mVU.pipe;
    if (s.qWait > 4) {
        // The division flags had not reached a status instance yet.
        std::uint32_t& status = mVU.regs->statusInstances[newestFlagInstances & 3];
        Mov(eax, wordMem(&status));
        AND(eax, static_cast<std::int32_t>(0xFFF3FFFFu));
        OR(eax, wordMem(&mVU.divisionFlags));
        Mov(wordMem(&status), eax);
    }
    // A kick not yet delivered goes out before the end.
    if (s.kickWait != 0 || (mVU.info != nullptr && mVU.info->kickHere))
        mvu::emitDelayedKick(mVU);
    if ((mVU.qInstance ^ (s.qWait != 0 ? 1 : 0)) != 0)
        swapInstances(mvu::qMem(mVU, 0), mvu::qMem(mVU, 1));
    if ((mVU.pInstance ^ (s.pWait != 0 ? 1 : 0)) != 0)
        swapInstances(mvu::pMem(mVU, 0), mvu::pMem(mVU, 1));
    MovImm(ecx, static_cast<std::int32_t>(newestFlagInstances), true);
    CallKnown(hostFunction(static_cast<int>(mVU.index), 3));
    if (!ownExit)
        emitStoreTpc(mVU, tpc);
    AND(wordMem(&compilingControl().VI[vuVpuStat].u), static_cast<std::int32_t>(~runningBit(mVU)));
    if (mVU.index == 1 && qnvu::xgkickTimed)
        mvu::emitTimedKickEnd();
    if (!ownExit)
        JmpKnown(mVU.exitDispatcher);
}

// FBRST's T enable of the compiling thread: on a set bit the T stop bit in
// VPU_STAT and the interrupt request in the flags word. Returns the jump
// taken when the enable is clear.
JumpPatch emitTBitTest(MicroVuState& mVU) {
    VuRegisterBlock& ctl = compilingControl();
    Test(wordMem(&ctl.VI[vuFbrst].u), static_cast<std::int32_t>(tEnableBit(mVU)));
    JumpPatch skip = JumpPatch::Create(4, condE);
    OR(wordMem(&ctl.VI[vuVpuStat].u), static_cast<std::int32_t>(tStopBit(mVU)));
    OR(wordMem(&mVU.regs->runFlags), 4);
    return skip;
}

// TPC = taken ? target : other, on the low 16 bits of branchWord.
void emitConditionalTpc(MicroVuState& mVU, int takenCond, std::uint32_t target,
                        std::uint32_t other) {
    MovImm(eax, static_cast<std::int32_t>(other), true);
    MovImm(edx, static_cast<std::int32_t>(target), true);
    CMP(Mem(2, &mVU.branchWord), 0);
    // CMOVcc edx -> eax.
    Write8(0x0F);
    Write8(static_cast<std::uint8_t>(0x40 | takenCond));
    Write8(0xC2);
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), eax);
}

// Jump to the block for (target, current state), compiling it here when
// it does not exist yet.
void emitDirectLink(MicroVuState& mVU, std::uint32_t target) {
    MicroBlockManager& manager = managerAt(mVU, target);
    if (MicroBlock* b = findBlock(mVU, manager, mVU.pipe)) {
        JmpKnown(b->code);
        return;
    }
    const MicroPipelineState state = mVU.pipe;
    compileBlock(mVU, target, state);
}

// A successor that must see this block's flags exactly starts with
// instance i holding the value current i + 1 cycles after this block's
// last pair (instance 3 then has every write of the block): the four
// instances of each such kind are reordered here.
void reorderFlagInstances(MicroVuState& mVU) {
    std::uint32_t* const arrays[3] = {mVU.regs->statusInstances, mVU.regs->macInstances,
                                      mVU.regs->clipInstances};
    const std::int32_t end = static_cast<std::int32_t>(mVU.ctx.cycles);
    for (int kind = 0; kind < 3; ++kind) {
        if (!((mVU.pipe.strictFlags >> kind) & 1))
            continue;
        const std::int32_t* valid = mVU.ctx.flagValid[kind];
        int from[4];
        bool moves = false;
        for (int i = 0; i < 4; ++i) {
            const std::int32_t at = end + 1 + i;
            int k = -1;
            for (int n = 0; n < 4; ++n)
                if (valid[n] >= 0 && valid[n] <= at && (k < 0 || valid[n] > valid[k]))
                    k = n;
            from[i] = k < 0 ? static_cast<int>((newestFlagInstances >> (8 * kind)) & 3) : k;
            moves |= from[i] != i;
        }
        newestFlagInstances = (newestFlagInstances & ~(0xFFu << (8 * kind))) | 3u << (8 * kind);
        if (!moves)
            continue;
        const RegOperand temps[4] = {eax, ecx, edx, r8d};
        for (int i = 0; i < 4; ++i)
            Mov(temps[i], wordMem(&arrays[kind][from[i]]));
        for (int i = 0; i < 4; ++i)
            Mov(wordMem(&arrays[kind][i]), temps[i]);
    }
}

// Every block starts at instance 0 of Q and P, and a successor that needs
// exact flags with its instances in order.
void prepareBranch(MicroVuState& mVU) {
    if ((mVU.pipe.flagInstances & 1) && mVU.pipe.strictFlags)
        logDevError("mVU ERROR!!!");
    reorderFlagInstances(mVU);
    if (mVU.qInstance != 0)
        swapInstances(mvu::qMem(mVU, 0), mvu::qMem(mVU, 1));
    if (mVU.pInstance != 0)
        swapInstances(mvu::pMem(mVU, 0), mvu::pMem(mVU, 1));
    mVU.qInstance = mVU.pInstance = 0;
}

std::uint32_t branchTargetOf(const MicroVuState& mVU, std::uint32_t branchWordIndex,
                             std::uint32_t lower) {
    std::int32_t imm = static_cast<std::int32_t>(lower & 0x7FF);
    if (imm & 0x400)
        imm -= 0x800;
    return ((branchWordIndex + 2 + static_cast<std::uint32_t>(2 * imm)) & mVU.progMask) * 4;
}

std::uint32_t lowerWordAt(const MicroVuState& mVU, std::uint32_t wordIndex) {
    std::uint32_t w;
    std::memcpy(&w, mVU.regs->microMemoryBase + (wordIndex & mVU.progMask) * 4, 4);
    return w;
}

void emitUnconditionalEnd(MicroVuState& mVU, const MicroInstrInfo& br, std::uint32_t target) {
    if (br.bitT) {
        JumpPatch skip = emitTBitTest(mVU);
        emitProgramEnd(mVU, false, target);
        skip.SetTarget(4);
    }
    if (br.bitM && mVU.index == 0) {
        logDevWarning("M-Bit on normal branch, report if broken");
        mVU.ctx.block->endState = mVU.pipe;
        prepareBranch(mVU);
        emitStopKind0(mVU, &mVU.ctx.block->endState, target);
        return;
    }
    if (br.bitE) {
        if (br.branchInSlot)
            logDevWarning("End on evil Unconditional branch! - Not implemented! - If game broken "
                          "report to Orvex Team");
        emitProgramEnd(mVU, false, target);
        return;
    }
    prepareBranch(mVU);
    emitDirectLink(mVU, target);
}

// The program ends with TPC at the jump target left in `branchWord`.
void emitEndAtJumpTarget(MicroVuState& mVU) {
    emitProgramEnd(mVU, true, 0);
    Mov(eax, wordMem(&mVU.branchWord));
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), eax);
    JmpKnown(mVU.exitDispatcher);
}

// The block's end state for the jump search, with its jump cache.
MicroBlock* prepareRunTimeJump(MicroVuState& mVU) {
    MicroBlock* block = mVU.ctx.block;
    block->endState = mVU.pipe;
    prepareBranch(mVU);
    if (block->jumpCache == nullptr)
        block->jumpCache = new MicroJumpCacheEntry[2048]{};
    return block;
}

// The search for the block at the byte address in ECX, then on to it.
void emitJumpSearch(MicroVuState& mVU, MicroBlock* block) {
    MovImm(rdx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(block)));
    CallKnown(hostFunction(static_cast<int>(mVU.index), 1));
    JmpReg(rax);
}

void emitJumpEnd(MicroVuState& mVU, const MicroInstrInfo& br) {
    if (br.bitM)
        logDevWarning("M-Bit on Jump! Please report if broken");
    if (br.bitT) {
        JumpPatch skip = emitTBitTest(mVU);
        emitEndAtJumpTarget(mVU);
        skip.SetTarget(4);
    }
    if (br.bitE) {
        emitEndAtJumpTarget(mVU);
        return;
    }
    MicroBlock* block = prepareRunTimeJump(mVU);
    Mov(ecx, wordMem(&mVU.branchWord));
    emitJumpSearch(mVU, block);
}

// The end of a one-pair block for the pair in a branch's delay slot: a
// run-time jump to the inner branch's target. When that pair is itself a
// branch, its own target is the next one-pair block's continuation.
void emitSlotJump(MicroVuState& mVU, const MicroInstrInfo& pair) {
    MicroBlock* block = prepareRunTimeJump(mVU);
    Mov(ecx, wordMem(&mVU.slotBranchTarget));
    if (pair.slotBranch) {
        Mov(eax, wordMem(&mVU.slotBranchTarget2));
        Mov(wordMem(&mVU.slotBranchTarget), eax);
    }
    if (pair.bitE && pair.slotBranch) {
        Mov(wordMem(&mVU.branchWord), ecx);
        emitEndAtJumpTarget(mVU);
        return;
    }
    emitJumpSearch(mVU, block);
}

void emitConditionalBlockEnd(MicroVuState& mVU, const MicroInstrInfo& br, int takenCond,
                             std::uint32_t target, std::uint32_t notTaken) {
    prepareBranch(mVU);
    if (br.bitT) {
        logDevWarning("T-Bit on branch, please report if broken");
        JumpPatch skip = emitTBitTest(mVU);
        emitProgramEnd(mVU, true, 0);
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        skip.SetTarget(4);
    }
    if (br.bitM && mVU.index == 0) {
        mVU.ctx.block->endState = mVU.pipe;
        MovImm(rcx, static_cast<std::int64_t>(
                        reinterpret_cast<std::uintptr_t>(&mVU.ctx.block->endState)));
        CallKnown(hostFunction(static_cast<int>(mVU.index), 2));
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        return;
    }
    if (br.bitE) {
        if (br.slotBranch)
            logDevWarning("End on evil branch! - Not implemented! - If game broken report to Orvex "
                          "Team");
        emitProgramEnd(mVU, true, 0);
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        return;
    }
    CMP(Mem(2, &mVU.branchWord), 0);
    MicroBlockManager& fall = managerAt(mVU, notTaken);
    if (MicroBlock* b = findBlock(mVU, fall, mVU.pipe)) {
        JumpToKnownTarget(InvertCondition(takenCond), b->code);
        emitDirectLink(mVU, target);
        return;
    }
    std::uint8_t* disp = JumpRel32(takenCond, 0);
    const MicroPipelineState state = mVU.pipe;
    compileBlock(mVU, notTaken, state);
    void* taken = lookupOrCompile(mVU, target, state);
    const std::int64_t rel = reinterpret_cast<std::uint8_t*>(taken) - (disp + 4);
    const auto rel32 = static_cast<std::int32_t>(rel);
    std::memcpy(WritableCode(disp), &rel32, 4);
}

// ---- the block compiler ----------------------------------------------------------

void runHandler(MicroVuState& mVU, bool upper, std::uint32_t wordIndex, int pass);

// The branch kind of a lower instruction by its opcode (0: none).
std::uint32_t branchKindOf(std::uint32_t lower) {
    switch (lower >> 25) {
    case 0x20:
        return mvu::kindB;
    case 0x21:
        return mvu::kindBAL;
    case 0x24:
        return mvu::kindJR;
    case 0x25:
        return mvu::kindJALR;
    case 0x28:
        return mvu::kindIBEQ;
    case 0x29:
        return mvu::kindIBNE;
    case 0x2C:
        return mvu::kindIBLTZ;
    case 0x2D:
        return mvu::kindIBGTZ;
    case 0x2E:
        return mvu::kindIBLEZ;
    case 0x2F:
        return mvu::kindIBGEZ;
    default:
        return 0;
    }
}

std::uint32_t branchTargetOf(const MicroVuState& mVU, std::uint32_t branchWordIndex,
                             std::uint32_t lower);

struct FlagWalk {
    std::uint8_t strict = 0;
    std::uint32_t visited[16] = {};
    std::uint32_t visitCount = 0;
};

// Which flag kinds the code from `start` reads before four pairs past its
// first flag writer have gone by: the successor must then see them exactly.
void walkFlags(MicroVuState& mVU, FlagWalk& walk, std::uint32_t start, std::uint32_t counted,
               bool counting) {
    for (std::uint32_t v = 0; v < walk.visitCount; ++v)
        if (walk.visited[v] == start)
            return;
    if (walk.visitCount == std::size(walk.visited)) {
        walk.strict |= 7;
        return;
    }
    walk.visited[walk.visitCount++] = start;
    std::uint32_t pc = (start / 4) & mVU.progMask;
    bool lastPair = false;
    std::uint32_t pendingKind = 0, pendingTarget = 0, pendingFall = 0;
    // A walk past this many pairs without a flag writer sees nothing new.
    for (std::uint32_t steps = 0; counted < 4 && steps < 32; ++steps) {
        const std::uint32_t upper = lowerWordAt(mVU, pc + 1);
        const std::uint32_t lower = lowerWordAt(mVU, pc);
        mVU.pipe.strictFlags = walk.strict;
        runHandler(mVU, true, pc + 1, 3);
        if (!(upper & (1u << 31)))
            runHandler(mVU, false, pc, 3);
        walk.strict = mVU.pipe.strictFlags;
        counting |= (walk.strict & 8) != 0;
        walk.strict &= 7;
        if (counting)
            counted += 1;
        if (walk.strict == 7 || lastPair)
            return;
        if (upper & (1u << 30 | 1u << 27))
            lastPair = true;
        const std::uint32_t kind = (upper & (1u << 31)) ? 0 : branchKindOf(lower);
        if (pendingKind != 0) {
            // The delay slot just went by.
            if (pendingKind >= mvu::kindJR) {
                if (counted < 4)
                    walk.strict |= 7;
                return;
            }
            if (pendingKind > mvu::kindBAL) {
                walkFlags(mVU, walk, pendingTarget, counted, counting);
                if (walk.strict == 7)
                    return;
                pc = (pendingFall / 4) & mVU.progMask;
            } else {
                pc = (pendingTarget / 4) & mVU.progMask;
            }
            pendingKind = 0;
            continue;
        }
        if (kind != 0) {
            pendingKind = kind;
            pendingTarget = branchTargetOf(mVU, pc, lower);
            pendingFall = ((pc + 4) & mVU.progMask) * 4;
        }
        pc = (pc + 2) & mVU.progMask;
    }
}

// The flags the successors of the branch at `branchPc` must see exactly.
std::uint8_t branchFlagPass(MicroVuState& mVU, std::uint32_t branchPc, std::uint32_t kind) {
    if (kind >= mvu::kindJR)
        return 7;
    const std::uint32_t code = mVU.code, codeIndex = mVU.codeIndex, iPc = mVU.ctx.iPc;
    const std::uint32_t currentBranch = mVU.ctx.branch;
    MicroInstrInfo* const info = mVU.info;
    const std::uint8_t strict = mVU.pipe.strictFlags;
    FlagWalk walk;
    walkFlags(mVU, walk, branchTargetOf(mVU, branchPc, lowerWordAt(mVU, branchPc)), 0, false);
    if (kind > mvu::kindBAL && walk.strict != 7)
        walkFlags(mVU, walk, ((branchPc + 4) & mVU.progMask) * 4, 0, false);
    mVU.code = code;
    mVU.codeIndex = codeIndex;
    mVU.ctx.iPc = iPc;
    mVU.ctx.branch = currentBranch;
    mVU.info = info;
    mVU.pipe.strictFlags = strict;
    return walk.strict;
}

void runHandler(MicroVuState& mVU, bool upper, std::uint32_t wordIndex, int pass) {
    std::uint32_t word;
    std::memcpy(&word, mVU.regs->microMemoryBase + (wordIndex & mVU.progMask) * 4, 4);
    mVU.code = word;
    mVU.codeIndex = wordIndex & mVU.progMask;
    mVU.ctx.iPc = wordIndex & mVU.progMask;
    mVU.info = &mvu::pairInfo(mVU, wordIndex);
    if (upper)
        mVU_UpperTable[word & 0x3F](mVU, pass);
    else
        mVU_LowerTable[word >> 25](mVU, pass);
}

bool lowerWritesMemoryOpcode(std::uint32_t lower) {
    const std::uint32_t op = lower >> 25;
    return op == 0x00 || op == 0x01 || op == 0x04 || op == 0x05 || op == 0x08 || op == 0x09 ||
           (op == 0x40 && (lower & 0x3F) == 0x32);
}

// The I register of a pair with the I bit: read from micro memory at run
// time with the option, otherwise a constant limited to the finite range.
void loadIRegister(MicroVuState& mVU, std::uint32_t pc) {
    std::uint32_t* const iReg = &mVU.regs->VI[vuI].u;
    mvu::regAlloc(mVU).dropVf(mvu::VuRegAllocator::kI);
    if (optionIBitHack) {
        Mov(eax, wordMem(mVU.regs->microMemoryBase + (pc & mVU.progMask) * 4));
        Mov(wordMem(iReg), eax);
        return;
    }
    std::uint32_t word = lowerWordAt(mVU, pc);
    if (mvu::clampMode(mVU) >= 1 && (word & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
        logDevColored(2, "microVU%d: Clamping I Reg", static_cast<int>(mVU.index));
        word = (word & 0xFF7FFFFFu) | 0x7F7FFFFFu;
    }
    Mov(wordMem(iReg), static_cast<std::int32_t>(word));
}

// Upper, the division flags when they land here, then the lower (or the
// I register of an I-bit pair); or the lower first when it writes what the
// upper reads.
void emitPair(MicroVuState& mVU, std::uint32_t pc, MicroInstrInfo& info) {
    if (info.lowerFirst && !info.bitI && !info.lowerNop) {
        mvu::runLowerFirst(mVU, pc, runHandler);
        return;
    }
    runHandler(mVU, true, pc + 1, 1);
    mVU.info = &info;
    if (info.divFlagHere)
        mvu::mergeDivisionFlags(mVU);
    if (info.bitI)
        loadIRegister(mVU, pc);
    else if (!info.lowerNop)
        runHandler(mVU, false, pc, 1);
}

void simplifyEndState(MicroVuState& mVU) {
    MicroPipelineState& s = mVU.pipe;
    for (auto& v : s.vfWait)
        for (std::uint8_t& byte : v) {
            if ((byte & 0x0F) == 1)
                byte &= 0xF0;
            if ((byte & 0xF0) == 0x10)
                byte &= 0x0F;
        }
    for (std::uint8_t& w : s.viWait)
        if (w == 1)
            w = 0;
    if (s.qWait == 1) {
        s.qWait = 0;
        mVU.qInstance ^= 1;
    }
    if (s.pWait == 1) {
        s.pWait = 0;
        mVU.pInstance ^= 1;
    }
    s.rWait = 0;
}

MicroFlagInstance& flagOf(MicroInstrInfo& info, int kind) {
    return kind == 0 ? info.statusFlag : kind == 1 ? info.macFlag : info.clipFlag;
}

// The instance of each flag kind (status bits 0-7, MAC 8-15, clip 16-23)
// that holds the newest value after the pair.
std::uint32_t newestInstances(MicroInstrInfo& info) {
    std::uint32_t packed = 0;
    for (int k = 0; k < 3; ++k) {
        const MicroFlagInstance& f = flagOf(info, k);
        packed |= static_cast<std::uint32_t>(f.update ? f.writeInstance : f.lastInstance)
                  << (8 * k);
    }
    return packed;
}

// Which status updates also give MAC and the non-sticky bits, then the
// four instances of each flag kind: a writing pair takes the next one, a
// reading pair the one that became valid last, four cycles after its write.
void assignFlagInstances(MicroVuState& mVU, std::uint32_t startPc, std::uint32_t pairs,
                         const MicroPipelineState& start) {
    const std::uint32_t first = (startPc / 4) & mVU.progMask;
    auto at = [&](std::uint32_t i) -> MicroInstrInfo& { return mvu::pairInfo(mVU, first + 2 * i); };
    const std::uint8_t strict = mVU.pipe.strictFlags;
    for (std::uint32_t back = 0; back < pairs; ++back) {
        MicroInstrInfo& info = at(pairs - 1 - back);
        if (!info.statusFlag.update)
            continue;
        if (strict & 2)
            info.macFlag.update = true;
        if (strict & 1)
            info.statusFlag.updateNonSticky = true;
        if (back >= 3)
            break;
    }
    // An FSSET keeps the non-sticky bits of the status it rewrites: the
    // nearest earlier status writer must produce them.
    for (std::uint32_t i = 0; i < pairs; ++i) {
        if (!at(i).lowerFsset)
            continue;
        for (std::uint32_t k = i; k-- > 0;) {
            if (!at(k).statusFlag.update)
                continue;
            at(k).statusFlag.updateNonSticky = true;
            logDevColored(2, "microVU%d: FSSET Optimization", static_cast<int>(mVU.index));
            break;
        }
    }
    if (optionStatusFlagHack)
        for (std::uint32_t i = 0; i < pairs; ++i) {
            MicroFlagInstance& f = at(i).statusFlag;
            if (f.update && !f.updateNonSticky)
                f.update = false;
        }
    std::int32_t valid[3][4];
    std::uint32_t next[3];
    for (int k = 0; k < 3; ++k) {
        const bool strictKind = (start.strictFlags >> k) & 1;
        next[k] = strictKind ? 0 : (start.flagInstances >> (2 + 2 * k)) & 3;
        for (int i = 0; i < 4; ++i)
            valid[k][i] = strictKind ? i + 1 : -1;
        if (!strictKind)
            valid[k][(next[k] + 3) & 3] = 0;
    }
    std::int32_t cycle = 0;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        MicroInstrInfo& info = at(i);
        cycle += info.stall + 1;
        for (int k = 0; k < 3; ++k) {
            MicroFlagInstance& f = flagOf(info, k);
            int read = -1;
            for (int n = 0; n < 4; ++n)
                if (valid[k][n] >= 0 && valid[k][n] <= cycle &&
                    (read < 0 || valid[k][n] > valid[k][read]))
                    read = n;
            if (read < 0)
                read = static_cast<int>((next[k] + 3) & 3);
            f.readInstance = static_cast<std::uint8_t>(read);
            f.lastInstance = static_cast<std::uint8_t>((next[k] + 3) & 3);
            if (f.update) {
                f.writeInstance = static_cast<std::uint8_t>(next[k]);
                valid[k][next[k]] = cycle + 4;
                next[k] = (next[k] + 1) & 3;
            } else {
                f.writeInstance = f.lastInstance;
            }
        }
    }
    std::memcpy(mVU.ctx.flagValid, valid, sizeof valid);
    mVU.pipe.flagInstances = static_cast<std::uint8_t>((mVU.pipe.flagInstances & 3) | next[0] << 2 |
                                                       next[1] << 4 | next[2] << 6);
}

// Loads the registers the first pairs read while slots are plentiful, up
// to the first kick or branch.
void preloadRegisters(MicroVuState& mVU, std::uint32_t startPc, std::uint32_t pairs) {
    mvu::VuRegAllocator& ra = mvu::regAlloc(mVU);
    int vectorFree = ra.freeVectorSlots();
    const int generalFree = ra.freeGeneralSlots();
    bool vfDone[32] = {};
    std::uint32_t pc = (startPc / 4) & mVU.progMask;
    for (std::uint32_t i = 0; i < pairs; ++i, pc = (pc + 2) & mVU.progMask) {
        const MicroInstrInfo& info = mvu::pairInfo(mVU, pc);
        if (info.isKickOp || (vectorFree < 3 && generalFree == 0))
            break;
        auto loadVf = [&](const VfAccess& a) {
            const bool used = a.x | a.y | a.z | a.w;
            if (!used || a.reg == 0 || vfDone[a.reg & 31] || vectorFree <= 3)
                return;
            vfDone[a.reg & 31] = true;
            ra.clearNeeded(ra.allocVf(a.reg & 31));
            vectorFree -= 1;
        };
        loadVf(info.upperRead[0]);
        loadVf(info.lowerRead[0]);
        loadVf(info.upperRead[1]);
        loadVf(info.lowerRead[1]);
        for (const VfAccess* w : {&info.upperWrite, &info.lowerWrite}) {
            const int parts = w->x + w->y + w->z + w->w;
            if (parts > 0 && parts < 4)
                loadVf(*w);
        }
        // VI values stay in the register block, where the integer and
        // branch instructions read and write them.
        if (info.branchKind != 0)
            break;
    }
}

MicroVuPairHook pairHook = nullptr;

void* compileBlockBody(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state,
                       std::uint8_t** entryJump) {
    // Full cache: only a stop at this block's start, so the exit resets the
    // engine and the next run compiles afresh.
    if (GetCursor() >= mVU.codeLimit) {
        MicroBlock* stub = addBlock(mVU, managerAt(mVU, startPc), state);
        stub->code = GetCursor();
        emitStopKind0(mVU, &stub->startState, startPc);
        return stub->code;
    }
    const std::uint32_t endCount = state.startKind != 0 ? 1 : mVU.microSize / 8;
    void* code = GetCursor();
    const MicroCompileContext outer = mVU.ctx;
    const MicroPipelineState outerPipe = mVU.pipe;
    rangeStart(mVU, startPc);
    mVU.ctx = MicroCompileContext{};
    mVU.ctx.startPc = startPc;
    mVU.ctx.startState = state;
    mVU.pipe = state;
    mVU.savedState = state;
    MicroBlock* block = addBlock(mVU, managerAt(mVU, startPc), state);
    block->code = code;
    mVU.ctx.block = block;
    mvu::regAlloc(mVU).resetAllocator(mVU.index, mVU.regs, &mVU.viSave);
    mVU.pipe.strictFlags = state.startKind != 0 ? 7 : 0;
    // What follows this block starts normally unless its pairs say more.
    mVU.pipe.startKind = 0;
    mVU.pipe.cyclesSinceKick = 0;
    mVU.qInstance = mVU.pInstance = 0;

    // Q and P after each pair, for a stop inside the block.
    std::vector<std::array<std::uint8_t, 4>> afterPair(endCount);

    // Pass 1: analysis.
    const bool timedKick = mVU.index == 1 && qnvu::xgkickTimed;
    std::uint32_t b = 0;
    std::uint32_t pc = (startPc / 4) & mVU.progMask;
    const int vu = static_cast<int>(mVU.index);
    for (mVU.ctx.pairs = 0; mVU.ctx.pairs < endCount;) {
        const std::uint32_t upperIndex = (pc + 1) & mVU.progMask;
        const std::uint32_t pairAddress = (pc & mVU.progMask) * 4;
        const std::uint32_t upper = lowerWordAt(mVU, upperIndex);
        if (vu == 0 && (upper & (1u << 29)))
            logDevColored(2, "microVU%d: M-bit set! PC = %x", vu, pairAddress);
        if (upper & (1u << 28))
            logDevColored(2, "microVU%d: D-bit set! PC = %x", vu, pairAddress);
        if (upper & (1u << 27))
            logDevColored(2, "microVU%d: T-bit set! PC = %x", vu, pairAddress);
        MicroInstrInfo& info = mvu::pairInfo(mVU, pc);
        info = MicroInstrInfo{};
        mVU.pending = MicroPendingWrites{};
        mVU.pipe.slotVi = 0;
        // What lands in this cycle marks this pair.
        mVU.info = &info;
        mvu::advanceCycles(mVU, 1);
        runHandler(mVU, true, upperIndex, 0);
        if (info.badOpcode && upper != 0x8000033C) {
            info.endOfBlock = true;
            logDevWarning("microVU Warning: Block contains an illegal opcode...");
        }
        if ((upper & (1u << 30)) && state.startKind != 1 && b == 0) {
            info.bitE = true;
            b = 1;
            if (vu == 0)
                mVU.pipe.strictFlags |= 7;
        }
        if (vu == 0 && (upper & (1u << 29))) {
            const std::uint32_t prevUpper = lowerWordAt(mVU, pc - 1);
            if (pc == 0 || !(prevUpper & (1u << 29)) || mVU.ctx.pairs == 0)
                info.bitM = true;
        }
        const std::uint32_t lower = lowerWordAt(mVU, pc);
        if (upper & (1u << 31)) {
            info.bitI = true;
            info.lowerNop = true;
            if (optionIBitHack) {
                rangeEnd(mVU, pairAddress);
                if (b < 2)
                    rangeStart(mVU, pairAddress + 4);
            }
        } else {
            if (optionIBitHack && lowerWritesMemoryOpcode(lower)) {
                rangeEnd(mVU, pairAddress);
                if (b < 2)
                    rangeStart(mVU, pairAddress + 2);
            }
            runHandler(mVU, false, pc, 0);
        }
        info.bitD = (upper & (1u << 28)) != 0;
        info.bitT = (upper & (1u << 27)) != 0;
        mvu::commitPairCycles(mVU);
        if (timedKick) {
            // The transfer runs on the cycles counted up to the pair that
            // kicks again or writes memory (before its write lands) and
            // to the block's end.
            mVU.pipe.cyclesSinceKick += 1 + info.stall;
            if ((info.isKickOp || info.writesMemory) && !info.lowerNop) {
                info.kickCycles = mVU.pipe.cyclesSinceKick;
                mVU.pipe.cyclesSinceKick = 0;
            }
        } else if (lower >> 25 == 0x40 && (lower & 0x3F) == 0x3C && ((lower >> 6) & 0x1F) == 0x1B) {
            mVU.pipe.cyclesSinceKick = 1;
            info.kickCycles = 0;
        } else {
            mVU.pipe.cyclesSinceKick += 1 + info.stall;
        }
        info.qRead = mVU.qInstance;
        info.qWrite = mVU.qInstance ^ 1;
        if (mVU.ctx.pairs < afterPair.size())
            afterPair[mVU.ctx.pairs] = {mVU.pipe.qWait, mVU.pipe.pWait,
                                        static_cast<std::uint8_t>(mVU.qInstance),
                                        static_cast<std::uint8_t>(mVU.pInstance)};
        if (vu == 1) {
            info.pRead = mVU.pInstance;
            info.pWrite = mVU.pInstance ^ 1;
        }
        mVU.ctx.pairs += 1;
        if (b >= 2) {
            info.endOfBlock = true;
            if (b == 3)
                info.inDelaySlot = true;
            MicroInstrInfo& prev = mvu::pairInfo(mVU, pc - 2);
            if (b == 2 && prev.bitE && info.branchKind != 0) {
                logDevWarning("microVU%d Warning: Branch in E-bit delay slot! [%04x]", vu,
                              pairAddress);
                info.lowerNop = true;
            }
            if (b == 3 && !info.slotBranch && !info.lowerNop && info.viWrite.used &&
                !info.readsFlags) {
                info.saveOldVi = true;
                mVU.pipe.slotVi = info.viWrite.reg;
            }
            break;
        }
        if (b == 1)
            b = 2;
        if (info.branchKind != 0 && !info.lowerNop) {
            mVU.pipe.strictFlags |= branchFlagPass(mVU, pc, info.branchKind);
            if (state.startKind == 1)
                vlog(3, 12, "microVU%d Warning: Branch, E-bit, Branch! [%04x]", vu, pairAddress);
            if (state.startKind == 2)
                logDevWarning("microVU%d Warning: Branch, Branch, Branch! [%04x]", vu, pairAddress);
            const std::uint32_t nextUpper = lowerWordAt(mVU, pc + 3);
            if (nextUpper & (1u << 30)) {
                logDevWarning("microVU%d: E-bit in Branch delay slot! [%04x]", vu, pairAddress);
                mVU.pipe.startKind = 1;
            }
            b = 3;
        }
        if (info.bitM && b == 0 && !info.bitE) {
            mVU.pipe.strictFlags |= 7;
            break;
        }
        if (info.endOfBlock)
            break;
        pc = (pc + 2) & mVU.progMask;
    }
    const std::uint32_t pairs = mVU.ctx.pairs;
    mVU.ctx.cycles = 0;
    {
        std::uint32_t p = (startPc / 4) & mVU.progMask;
        for (std::uint32_t i = 0; i < pairs; ++i, p = (p + 2) & mVU.progMask)
            mVU.ctx.cycles += 1 + mvu::pairInfo(mVU, p).stall;
    }
    mVU.pipe.vi15Known = 0;
    mVU.pipe.vi15Value = 0;
    // The transfer's cycles left at the block's end are spent there.
    const std::uint32_t kickTail = timedKick ? mVU.pipe.cyclesSinceKick : 0;
    mVU.pipe.cyclesSinceKick = 0;
    assignFlagInstances(mVU, startPc, pairs, state);
    simplifyEndState(mVU);
    const MicroPipelineState endPipe = mVU.pipe;

    // The cycle test: a block starts only while a cycle of the budget is
    // left, and then runs to its end.
    CMP(wordMem(&mVU.cyclesLeft), 0);
    JumpPatch run = JumpPatch::Create(4, condG);
    emitStopKind0(mVU, &block->startState, startPc);
    run.SetTarget(4);
    *entryJump = run.after;
    SUB(wordMem(&mVU.cyclesLeft), static_cast<std::int32_t>(mVU.ctx.cycles));
    preloadRegisters(mVU, startPc, pairs);

    // Pass 2: code.
    mVU.pipe = endPipe;
    pc = (startPc / 4) & mVU.progMask;
    std::uint32_t branchPc = 0;
    bool pendingBranch = false;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        MicroInstrInfo& info = mvu::pairInfo(mVU, pc);
        const std::uint32_t pairAddress = pc * 4;
        const std::uint32_t nextAddress = ((pc + 2) & mVU.progMask) * 4;
        mVU.ctx.pairs = i;
        if (info.bitM)
            OR(wordMem(&mVU.regs->runFlags), 2);
        if (pairHook != nullptr)
            pairHook(mVU.index, pairAddress);
        if (timedKick && info.kickCycles != 0 && !info.isKickOp)
            mvu::emitTimedKickStep(mVU, info.kickCycles);
        emitPair(mVU, pc, info);
        if (kickTail != 0 && i + 1 == pairs)
            mvu::emitTimedKickStep(mVU, kickTail);
        newestFlagInstances = newestInstances(info);
        if (info.branchKind == 0 && !info.inDelaySlot) {
            if (info.bitT) {
                // Both ways on need the registers in the block.
                mvu::regAlloc(mVU).writeBackAll(false);
                JumpPatch skip = emitTBitTest(mVU);
                // The block's cycles were taken at its entry: give back
                // those of the pairs the stop leaves out.
                std::uint32_t rest = 0;
                for (std::uint32_t k = i + 1, q = (pc + 2) & mVU.progMask; k < pairs;
                     ++k, q = (q + 2) & mVU.progMask)
                    rest += 1 + mvu::pairInfo(mVU, q).stall;
                if (rest != 0)
                    ADD(wordMem(&mVU.cyclesLeft), static_cast<std::int32_t>(rest));
                // Only this pair's own kick is still to go at this stop, not
                // the one waiting at the block's end.
                const MicroPipelineState whole = mVU.pipe;
                const std::uint8_t qWhole = mVU.qInstance, pWhole = mVU.pInstance;
                mVU.pipe.kickWait = info.isKickOp && !info.lowerNop ? 1 : 0;
                // Q and P as they stand after this pair.
                mVU.pipe.qWait = afterPair[i][0];
                mVU.pipe.pWait = afterPair[i][1];
                mVU.qInstance = afterPair[i][2];
                mVU.pInstance = afterPair[i][3];
                emitProgramEnd(mVU, false, nextAddress);
                mVU.pipe = whole;
                mVU.qInstance = qWhole;
                mVU.pInstance = pWhole;
                skip.SetTarget(4);
            }
            if (info.bitM && !info.bitE && !info.endOfBlock) {
                if (info.kickHere) {
                    mvu::emitDelayedKick(mVU);
                    info.kickHere = false;
                }
                mvu::regAlloc(mVU).writeBackAll(true);
                prepareBranch(mVU);
                block->endState = endPipe;
                rangeEnd(mVU, nextAddress);
                emitStopKind0(mVU, &block->endState, nextAddress);
                emitDirectLink(mVU, nextAddress);
                mVU.ctx = outer;
                mVU.pipe = outerPipe;
                return code;
            }
        }
        if (info.kickHere) {
            mvu::emitDelayedKick(mVU);
            info.kickHere = false;
        }
        if (state.startKind == 2) {
            // The pair in a branch's delay slot that a branch in that slot
            // left for: on to where the inner branch goes.
            mvu::regAlloc(mVU).writeBackAll(true);
            rangeEnd(mVU, nextAddress);
            emitSlotJump(mVU, info);
            mVU.ctx = outer;
            mVU.pipe = outerPipe;
            return code;
        }
        if (info.branchKind != 0 && !info.lowerNop && !info.inDelaySlot) {
            branchPc = pc;
            pendingBranch = true;
        }
        if (!info.inDelaySlot) {
            if (nextAddress == 0 && pairAddress + 8 == mVU.microSize && i + 1 < pairs) {
                rangeEnd(mVU, mVU.microSize);
                rangeStart(mVU, 0);
            }
            pc = (pc + 2) & mVU.progMask;
            continue;
        }
        // The delay slot was emitted: end the block by the branch kind.
        mvu::regAlloc(mVU).writeBackAll(true);
        rangeEnd(mVU, nextAddress);
        if (pendingBranch) {
            const MicroInstrInfo& br = mvu::pairInfo(mVU, branchPc);
            const std::uint32_t lowerBr = lowerWordAt(mVU, branchPc);
            const std::uint32_t target = branchTargetOf(mVU, branchPc, lowerBr);
            const std::uint32_t fall = nextAddress;
            switch (br.branchKind) {
            case mvu::kindB:
            case mvu::kindBAL:
                emitUnconditionalEnd(mVU, br, target);
                break;
            case mvu::kindJR:
            case mvu::kindJALR:
                emitJumpEnd(mVU, br);
                break;
            default:
                emitConditionalBlockEnd(mVU, br, mvu::takenCondition(br.branchKind), target, fall);
                break;
            }
        }
        mVU.ctx = outer;
        mVU.pipe = outerPipe;
        return code;
    }
    const std::uint32_t endAddress = pc * 4;
    if (pairs == endCount && endCount != 1 && !mvu::pairInfo(mVU, pc - 2).endOfBlock)
        vlog(3, 12, "microVU%d: Possible infinite compiling loop!", vu);
    mvu::regAlloc(mVU).writeBackAll(true);
    rangeEnd(mVU, endAddress);
    emitProgramEnd(mVU, false, endAddress);
    mVU.ctx = outer;
    mVU.pipe = outerPipe;
    return code;
}

// A block in which the emitter refused a form (its report counted) has
// code missing: its entry test is made to stop always, and the exit resets
// the engine, as on a full cache, so the next run compiles afresh.
// Refusals already charged to blocks compiled inside another's compile.
thread_local std::uint32_t refusedInner = 0;

void* compileBlock(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state) {
    const std::uint32_t refusedBefore = RejectedSimdCount();
    const std::uint32_t innerBefore = refusedInner;
    std::uint8_t* entryJump = nullptr;
    void* code = compileBlockBody(mVU, startPc, state, &entryJump);
    const std::uint32_t refused = RejectedSimdCount() - refusedBefore;
    const bool own = refused > refusedInner - innerBefore;
    refusedInner = innerBefore + refused;
    if (own && entryJump != nullptr) {
        const std::int32_t fallThrough = 0;
        std::memcpy(WritableCode(entryJump - 4), &fallThrough, 4);
        if (!mVU.dropPending)
            vlog(3, vuColour(mVU), "microVU%d: Block at %04x dropped, the emitter refused a form",
                 static_cast<int>(mVU.index), startPc);
        mVU.dropPending = true;
    }
    return code;
}

} // namespace

// ---- the handlers' shared pieces --------------------------------------------------

namespace mvu {

bool microVuIBitHack() {
    return optionIBitHack;
}

void vlog(int level, int colour, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(level, colour, format, args);
    va_end(args);
}

const char* branchName(std::uint32_t kind) {
    static const char* const names[16] = {"None",  "B",     "BAL",  "IBEQ", "IBGEZ", "IBGTZ",
                                          "IBLEZ", "IBLTZ", "IBNE", "JR",   "JALR",  "N/A",
                                          "N/A",   "N/A",   "N/A",  "N/A"};
    return names[kind & 15];
}

void advanceCycles(MicroVuState& mVU, std::uint32_t n) {
    MicroPipelineState& s = mVU.pipe;
    mVU.ctx.cycles += n;
    auto down = [n](std::uint8_t v) -> std::uint8_t {
        return static_cast<std::uint8_t>(v > n ? v - n : 0);
    };
    for (std::uint32_t r = 1; r < 32; ++r)
        for (std::uint8_t& byte : s.vfWait[r]) {
            const std::uint8_t lo = down(byte & 0x0F), hi = down(byte >> 4);
            byte = static_cast<std::uint8_t>(lo | hi << 4);
        }
    for (std::uint32_t r = 1; r < 16; ++r)
        s.viWait[r] = down(s.viWait[r]);
    s.rWait = down(s.rWait);
    if (s.qWait != 0) {
        const bool far = s.qWait > 4;
        s.qWait = down(s.qWait);
        if (far && s.qWait <= 4 && mVU.info != nullptr)
            mVU.info->divFlagHere = true;
        if (s.qWait == 0)
            mVU.qInstance ^= 1;
    }
    if (s.pWait != 0) {
        s.pWait = down(s.pWait);
        if (s.pWait == 0)
            mVU.pInstance ^= 1;
    }
    if (s.kickWait != 0) {
        s.kickWait = down(s.kickWait);
        if (s.kickWait == 0 && mVU.info != nullptr) {
            mVU.info->kickHere = true;
            mVU.info->kickAddress = mVU.ctx.iPc * 4;
        }
    }
}

namespace {

bool sharesComponent(const VfAccess& a, const VfAccess& b) {
    return a.reg != 0 && a.reg == b.reg &&
           ((a.x && b.x) || (a.y && b.y) || (a.z && b.z) || (a.w && b.w));
}

bool writesAny(const VfAccess& a) {
    return a.reg != 0 && (a.x | a.y | a.z | a.w) != 0;
}

} // namespace

void analyzeVfRead(MicroVuState& mVU, std::uint32_t reg, std::uint32_t mask, VfAccess& record) {
    reg &= 31;
    if (reg == 0 || (mask & 15) == 0)
        return;
    record.reg = static_cast<std::uint8_t>(reg);
    const std::uint8_t* w = mVU.pipe.vfWait[reg];
    const std::uint8_t waits[4] = {
        static_cast<std::uint8_t>(w[0] & 15), static_cast<std::uint8_t>(w[0] >> 4),
        static_cast<std::uint8_t>(w[1] & 15), static_cast<std::uint8_t>(w[1] >> 4)};
    std::uint8_t* const bytes[4] = {&record.x, &record.y, &record.z, &record.w};
    for (int c = 0; c < 4; ++c) {
        if (!(mask & (8u >> c)))
            continue;
        *bytes[c] = 1;
        mVU.info->stall = std::max(mVU.info->stall, waits[c]);
    }
}

void analyzeVfWrite(MicroVuState& mVU, std::uint32_t reg, std::uint32_t mask, int slot) {
    reg &= 31;
    if (reg == 0 || (mask & 15) == 0)
        return;
    VfAccess& record = slot == 0 ? mVU.info->upperWrite : mVU.info->lowerWrite;
    record.reg = static_cast<std::uint8_t>(reg);
    mVU.pending.vfReg[slot] = static_cast<std::uint8_t>(reg);
    std::uint8_t* const bytes[4] = {&record.x, &record.y, &record.z, &record.w};
    for (int c = 0; c < 4; ++c) {
        if (!(mask & (8u >> c)))
            continue;
        *bytes[c] = 4;
        std::uint8_t& packed = mVU.pending.vfWait[slot][c / 2];
        packed = static_cast<std::uint8_t>(packed | (4u << (4 * (c & 1))));
    }
}

void commitPairCycles(MicroVuState& mVU) {
    MicroInstrInfo& info = *mVU.info;
    advanceCycles(mVU, info.stall);
    MicroPipelineState& s = mVU.pipe;
    const MicroPendingWrites& p = mVU.pending;
    if (writesAny(info.upperWrite) && info.upperWrite.reg == info.lowerWrite.reg) {
        if (info.viWrite.used || p.rWait != 0)
            info.dropLowerVf = true;
        else
            info.lowerNop = true;
    }
    if (!info.lowerNop && (sharesComponent(info.lowerRead[0], info.upperWrite) ||
                           sharesComponent(info.lowerRead[1], info.upperWrite)))
        info.lowerFirst = true;
    if (info.lowerFirst && (sharesComponent(info.upperRead[0], info.lowerWrite) ||
                            sharesComponent(info.upperRead[1], info.lowerWrite)))
        info.saveLowerDest = true;
    for (int slot = 0; slot < 2; ++slot) {
        const std::uint32_t reg = p.vfReg[slot] & 31;
        if (reg == 0)
            continue;
        for (int b = 0; b < 2; ++b) {
            std::uint8_t& have = s.vfWait[reg][b];
            const std::uint8_t add = p.vfWait[slot][b];
            const std::uint8_t lo = std::max<std::uint8_t>(have & 15, add & 15);
            const std::uint8_t hi = std::max<std::uint8_t>(have >> 4, add >> 4);
            have = static_cast<std::uint8_t>(lo | hi << 4);
        }
    }
    if (p.viReg != 0 && p.viReg < 16)
        s.viWait[p.viReg] = std::max(s.viWait[p.viReg], p.viWait);
    s.qWait = std::max(s.qWait, p.qWait);
    if (p.pWait != 0 && s.pWait == 1) {
        // A new P result issued in the last cycle of the one before: that
        // one lands now (nothing in this pair reads P), and the new one
        // goes to the other instance.
        s.pWait = 0;
        mVU.pInstance ^= 1;
    }
    s.pWait = std::max(s.pWait, p.pWait);
    s.rWait = std::max(s.rWait, p.rWait);
    s.kickWait = std::max(s.kickWait, p.kickWait);
}

void analyzeViRead(MicroVuState& mVU, std::uint32_t vi, int slot) {
    vi &= 15;
    if (vi == 0)
        return;
    mVU.info->viRead[slot] = {static_cast<std::uint8_t>(vi), 1};
    mVU.info->stall = std::max(mVU.info->stall, mVU.pipe.viWait[vi]);
}

void analyzeViWrite(MicroVuState& mVU, std::uint32_t vi, std::uint8_t latency) {
    vi &= 15;
    if (vi == 0)
        return;
    mVU.info->viWrite = {static_cast<std::uint8_t>(vi), 1};
    mVU.pending.viReg = static_cast<std::uint8_t>(vi);
    mVU.pending.viWait = latency;
}

void analyzeBranchViDelay(MicroVuState& mVU, std::uint32_t vi, bool& memRead) {
    vi &= 15;
    if (vi == 0)
        return;
    const int vu = static_cast<int>(mVU.index);
    const std::uint32_t branchPc = mVU.ctx.iPc & ~1u;
    MicroInstrInfo* const branchInfo = mVU.info;
    if (branchInfo->stall != 0) {
        logDevWarning("microVU%d: %d cycle stall on branch instruction [%04x]", vu,
                      branchInfo->stall, branchPc * 4);
        return;
    }
    std::uint32_t i = 0, j = 0, cyc = 0;
    std::uint32_t pc = (branchPc - 2) & mVU.progMask;
    for (;;) {
        MicroInstrInfo& p = pairInfo(mVU, pc);
        if (i > 0 && p.stall != 0)
            logDevWarning("microVU%d: Branch VI-Delay with %d cycle stall (%d) [%04x]", vu, p.stall,
                          i, pc * 4);
        if (i == mVU.ctx.pairs) {
            bool warn = i == 1;
            if (vi == mVU.ctx.startState.slotVi) {
                logDevColored(2, "microVU%d: Loading Branch VI value from previous block", vu);
                memRead = true;
                warn = i < 2;
                j = i;
                i += 1;
            }
            if (warn)
                logDevWarning("microVU%d: Branch VI-Delay with small block (%d) [%04x]", vu, i,
                              pc * 4);
            break;
        }
        if (p.viWrite.used && p.viWrite.reg == vi) {
            if (p.readsFlags) {
                if (i > 0)
                    logDevWarning("microVU%d: Branch VI-Delay with Read Flags Set (%d) [%04x]", vu,
                                  i, pc * 4);
                break;
            }
            j = i;
        } else {
            // The old value is kept only across an unbroken run of writes,
            // as the interpreter keeps it.
            break;
        }
        cyc += p.stall + 1u;
        pc = (pc - 2) & mVU.progMask;
        i += 1;
        if (i >= 4 || cyc >= 4)
            break;
    }
    if (i > 0) {
        if (!memRead) {
            pairInfo(mVU, branchPc - 2 * (j + 1)).saveOldVi = true;
            memRead = true;
        }
        logDevColored(2, "microVU%d: Branch VI-Delay (%d) [%04x][%03d]", vu,
                      static_cast<int>(j + 1), branchPc * 4,
                      mVU.current != nullptr ? static_cast<int>(mVU.current->number) : 0);
    }
    mVU.info = branchInfo;
}

void loadVi(MicroVuState& mVU, RegOperand dst, std::uint32_t vi) {
    vi &= 15;
    if (vi == 0)
        MovImm(dst.r32(), 0, true);
    else
        Movzx(dst.r32(), viMem(mVU, vi));
}

void storeVi(MicroVuState& mVU, std::uint32_t vi, RegOperand src) {
    vi &= 15;
    if (vi == 0)
        return;
    if (mVU.info->saveOldVi) {
        Movzx(ecx, viMem(mVU, vi));
        Mov(wordMem(&mVU.viSave), ecx);
    }
    Mov(viMem(mVU, vi), src.as(2));
}

} // namespace mvu

// ---- engines -----------------------------------------------------------------

void initMicroVu(std::uint32_t vu) {
    MicroVuState& mVU = stateOf(static_cast<int>(vu));
    freeAllPrograms(mVU);
    mVU.index = vu;
    mVU.dataSize = vu == 0 ? 0x1000 : 0x4000;
    mVU.microSize = mVU.dataSize;
    mVU.progSize = mVU.microSize / 4;
    mVU.progMask = mVU.progSize - 1;
    if (mVU.infos == nullptr)
        mVU.infos = new MicroInstrInfo[2048];
    if (mVU.quick == nullptr)
        mVU.quick = new MicroQuickRef[2048]{};
    mVU.regs = vu == 0 ? qnvu::threadVu0Block : &qnvu::vu1Block;
    mVU.areaStart = QnvuSysMemory::GetCodePtr(vu == 0 ? 0x7000000 : 0xB000000);
    mVU.codeLimit = QnvuSysMemory::GetCodePtr(vu == 0 ? 0xB000000 : 0xF000000) - 0x300000;
}

void setMicroVuCodeLimit(std::uint32_t vu, std::uint8_t* limit) {
    stateOf(static_cast<int>(vu)).codeLimit = limit;
}

void setMicroVuClampModes(int vu0Mode, int vu1Mode) {
    mvu::setClampModes(vu0Mode, vu1Mode, optionIBitHack);
}

void setMicroVuOptions(bool iBitHack, bool statusFlagHack) {
    optionIBitHack = iBitHack;
    optionStatusFlagHack = statusFlagHack;
    microVU0.statusFlagHack = microVU1.statusFlagHack = statusFlagHack;
}

MicroVuState& microVuState(std::uint32_t vu) {
    return stateOf(static_cast<int>(vu));
}

std::uint64_t microVuBlockCount(std::uint32_t vu) {
    return blockCounts[vu & 1];
}

void setMicroVuPairHookForTest(MicroVuPairHook hook) {
    pairHook = hook;
}

MicroBlock* microVuFindBlock(std::uint32_t vu, std::uint32_t address,
                             const MicroPipelineState& state) {
    MicroVuState& mVU = stateOf(static_cast<int>(vu));
    if (mVU.current == nullptr)
        return nullptr;
    MicroBlockManager* m = mVU.current->managers[(address / 8) & 2047];
    if (m == nullptr)
        return nullptr;
    for (auto& entry : m->all)
        if (std::memcmp(&entry.first->startState, &state, sizeof state) == 0)
            return entry.first;
    return nullptr;
}

namespace {

using StartFn = void(__attribute__((ms_abi)) *)(std::uint32_t address, std::uint32_t budget);

template <int VU> void executeRec(std::uint32_t cycles) {
    MicroVuState& mVU = stateOf(VU);
    VuRegisterBlock& ctl = *qnvu::threadVu0Block;
    if constexpr (VU == 0) {
        mVU.regs = qnvu::threadVu0Block;
        mVU.regs->runFlags &= ~2u;
    }
    if (!(ctl.VI[vuVpuStat].u & (VU == 0 ? 0x1u : 0x100u)))
        return;
    VuRegisterBlock& b = *mVU.regs;
    reinterpret_cast<StartFn>(mVU.startDispatcher)(b.VI[vuTpc].u * 8, cycles);
    b.VI[vuTpc].u /= 8;
    if (b.runFlags & 4) {
        b.runFlags &= ~4u;
        qnvuRaiseInterrupt(VU == 0 ? 6 : 7);
    }
}

template <int VU> void clearRec() {
    MicroVuState& mVU = stateOf(VU);
    if (mVU.cleared)
        return;
    mVU.cleared = 1;
    std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i)
        mVU.quick[i] = {nullptr, nullptr};
}

template <int VU> void shutdownRec() {
    MicroVuState& mVU = stateOf(VU);
    freeAllPrograms(mVU);
    delete[] mVU.lists;
    mVU.lists = nullptr;
}

} // namespace

recMicroVU0::~recMicroVU0() {
    shutdownRec<0>();
}
void recMicroVU0::shutdown() {
    shutdownRec<0>();
}
void recMicroVU0::reset() {
    microVU0.regs = qnvu::threadVu0Block;
    resetEngine(microVU0);
}
void recMicroVU0::setStartPC(std::uint32_t startPC) {
    qnvu::threadVu0Block->entryAddress = startPC;
}
void recMicroVU0::execute(std::uint32_t cycles) {
    executeRec<0>(cycles);
}
void recMicroVU0::clear(std::uint32_t, std::uint32_t) {
    clearRec<0>();
}

recMicroVU1::~recMicroVU1() {
    shutdownRec<1>();
}
void recMicroVU1::shutdown() {
    shutdownRec<1>();
}
void recMicroVU1::reset() {
    resetEngine(microVU1);
}
void recMicroVU1::setStartPC(std::uint32_t startPC) {
    qnvu::vu1Block.entryAddress = startPC;
}
void recMicroVU1::execute(std::uint32_t cycles) {
    executeRec<1>(cycles);
}
void recMicroVU1::clear(std::uint32_t, std::uint32_t) {
    clearRec<1>();
}
