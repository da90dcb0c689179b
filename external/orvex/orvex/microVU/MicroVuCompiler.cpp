// The block compiler of the two VU recompilers: the branch and flag
// analysis of a block, the flag instances and registers its pairs use, and
// the compile of its pairs.
//
// Compiled code keeps no VU register in a host register across pairs: every
// instruction reads and writes the register block directly, so a block end,
// a host call or a stop needs no write-back.

#include "MicroVuBlockEnds.h"
#include "MicroVuInternal.h"
#include "MicroVuProgramCache.h"
#include "orvex/microVU/MicroVuTables.h"

#include "orvex/emitter/Simd.h"
#include "platform/log.h"

#include <array>
#include <cstring>
#include <vector>

using namespace x86Emitter;
using mvu::addBlock;
using mvu::branchTargetOf;
using mvu::compileBlock;
using mvu::emitConditionalBlockEnd;
using mvu::emitDirectLink;
using mvu::emitJumpEnd;
using mvu::emitProgramEnd;
using mvu::emitSlotJump;
using mvu::emitStopKind0;
using mvu::emitTBitTest;
using mvu::emitUnconditionalEnd;
using mvu::lowerWordAt;
using mvu::managerAt;
using mvu::newestFlagInstances;
using mvu::optionIBitHack;
using mvu::optionStatusFlagHack;
using mvu::pairHook;
using mvu::prepareBranch;
using mvu::rangeEnd;
using mvu::rangeStart;
using mvu::vlog;
using mvu::vuColour;
using mvu::wordMem;

namespace {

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

} // namespace

namespace mvu {

MicroVuPairHook pairHook = nullptr;

} // namespace mvu

namespace {

// One block's compile: what the analysis of its pairs finds and the code
// pass uses, and the compile it interrupts.
struct BlockCompile {
    BlockCompile(MicroVuState& vu, std::uint32_t pc, const MicroPipelineState& start)
        : mVU(vu), startPc(pc), state(start), endCount(start.startKind != 0 ? 1 : vu.microSize / 8),
          code(GetCursor()), outer(vu.ctx), outerPipe(vu.pipe) {}

    MicroVuState& mVU;
    const std::uint32_t startPc;
    const MicroPipelineState& state;
    const std::uint32_t endCount;
    void* const code;
    const MicroCompileContext outer;
    const MicroPipelineState outerPipe;
    MicroBlock* block = nullptr;
    bool timedKick = false;
    int vu = 0;
    // Q and P after each pair, for a stop inside the block.
    std::vector<std::array<std::uint8_t, 4>> afterPair;
    std::uint32_t pairs = 0;
    // The transfer's cycles left at the block's end.
    std::uint32_t kickTail = 0;
    MicroPipelineState endPipe{};
};

// Where the analysis stands towards the block's end: no end yet, the E bit
// in this pair, this pair in the E bit's delay slot, or this pair in a
// branch's delay slot.
enum BlockEnding : std::uint32_t {
    kEndOpen = 0,
    kEndEBit = 1,
    kEndEBitSlot = 2,
    kEndBranchSlot = 3,
};

// Full cache: only a stop at this block's start, so the exit resets the
// engine and the next run compiles afresh.
void* emitFullCacheStop(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state) {
    MicroBlock* stub = addBlock(mVU, managerAt(mVU, startPc), state);
    stub->code = GetCursor();
    emitStopKind0(mVU, &stub->startState, startPc);
    return stub->code;
}

void beginBlock(BlockCompile& c) {
    MicroVuState& mVU = c.mVU;
    rangeStart(mVU, c.startPc);
    mVU.ctx = MicroCompileContext{};
    mVU.ctx.startPc = c.startPc;
    mVU.ctx.startState = c.state;
    mVU.pipe = c.state;
    mVU.savedState = c.state;
    c.block = addBlock(mVU, managerAt(mVU, c.startPc), c.state);
    c.block->code = c.code;
    mVU.ctx.block = c.block;
    mvu::regAlloc(mVU).resetAllocator(mVU.index, mVU.regs, &mVU.viSave);
    mVU.pipe.strictFlags = c.state.startKind != 0 ? 7 : 0;
    // What follows this block starts normally unless its pairs say more.
    mVU.pipe.startKind = 0;
    mVU.pipe.cyclesSinceKick = 0;
    mVU.qInstance = mVU.pInstance = 0;
    c.afterPair.resize(c.endCount);
    c.timedKick = mVU.index == 1 && qnvu::xgkickTimed;
    c.vu = static_cast<int>(mVU.index);
}

void reportPairBits(int vu, std::uint32_t upper, std::uint32_t pairAddress) {
    if (vu == 0 && (upper & (1u << 29)))
        logDevColored(2, "microVU%d: M-bit set! PC = %x", vu, pairAddress);
    if (upper & (1u << 28))
        logDevColored(2, "microVU%d: D-bit set! PC = %x", vu, pairAddress);
    if (upper & (1u << 27))
        logDevColored(2, "microVU%d: T-bit set! PC = %x", vu, pairAddress);
}

// An illegal opcode ends the block; the E bit ends it after its delay
// slot; VU0's M bit marks the first pair of a run of them.
void markUpperBits(BlockCompile& c, std::uint32_t pc, std::uint32_t upper, MicroInstrInfo& info,
                   std::uint32_t& ending) {
    MicroVuState& mVU = c.mVU;
    if (info.badOpcode && upper != 0x8000033C) {
        info.endOfBlock = true;
        logDevWarning("microVU Warning: Block contains an illegal opcode...");
    }
    if ((upper & (1u << 30)) && c.state.startKind != 1 && ending == kEndOpen) {
        info.bitE = true;
        ending = kEndEBit;
        if (c.vu == 0)
            mVU.pipe.strictFlags |= 7;
    }
    if (c.vu == 0 && (upper & (1u << 29))) {
        const std::uint32_t prevUpper = lowerWordAt(mVU, pc - 1);
        if (pc == 0 || !(prevUpper & (1u << 29)) || mVU.ctx.pairs == 0)
            info.bitM = true;
    }
}

// The lower instruction, or the I register in its place. With the I-bit
// option an I-bit pair's lower word is read at run time, so the block's
// checked range leaves it out, as it leaves out the lowers that
// `lowerWritesMemoryOpcode` names.
void analyseLower(BlockCompile& c, std::uint32_t pc, std::uint32_t upper, std::uint32_t lower,
                  std::uint32_t pairAddress, MicroInstrInfo& info, std::uint32_t ending) {
    MicroVuState& mVU = c.mVU;
    if (upper & (1u << 31)) {
        info.bitI = true;
        info.lowerNop = true;
        if (optionIBitHack) {
            rangeEnd(mVU, pairAddress);
            if (ending < kEndEBitSlot)
                rangeStart(mVU, pairAddress + 4);
        }
        return;
    }
    if (optionIBitHack && lowerWritesMemoryOpcode(lower)) {
        rangeEnd(mVU, pairAddress);
        if (ending < kEndEBitSlot)
            rangeStart(mVU, pairAddress + 2);
    }
    runHandler(mVU, false, pc, 0);
}

void countKickCycles(BlockCompile& c, MicroInstrInfo& info, std::uint32_t lower) {
    MicroVuState& mVU = c.mVU;
    if (c.timedKick) {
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
}

void recordQAndP(BlockCompile& c, MicroInstrInfo& info) {
    MicroVuState& mVU = c.mVU;
    info.qRead = mVU.qInstance;
    info.qWrite = mVU.qInstance ^ 1;
    if (mVU.ctx.pairs < c.afterPair.size())
        c.afterPair[mVU.ctx.pairs] = {mVU.pipe.qWait, mVU.pipe.pWait,
                                      static_cast<std::uint8_t>(mVU.qInstance),
                                      static_cast<std::uint8_t>(mVU.pInstance)};
    if (c.vu == 1) {
        info.pRead = mVU.pInstance;
        info.pWrite = mVU.pInstance ^ 1;
    }
}

// The delay slot ending the block. A branch in the E bit's slot is
// dropped; a VI write in a branch's slot keeps the old value for the branch.
void endInDelaySlot(BlockCompile& c, std::uint32_t pc, std::uint32_t pairAddress,
                    MicroInstrInfo& info, std::uint32_t ending) {
    MicroVuState& mVU = c.mVU;
    info.endOfBlock = true;
    if (ending == kEndBranchSlot)
        info.inDelaySlot = true;
    MicroInstrInfo& prev = mvu::pairInfo(mVU, pc - 2);
    if (ending == kEndEBitSlot && prev.bitE && info.branchKind != 0) {
        logDevWarning("microVU%d Warning: Branch in E-bit delay slot! [%04x]", c.vu, pairAddress);
        info.lowerNop = true;
    }
    if (ending == kEndBranchSlot && !info.slotBranch && !info.lowerNop && info.viWrite.used &&
        !info.readsFlags) {
        info.saveOldVi = true;
        mVU.pipe.slotVi = info.viWrite.reg;
    }
}

// A branch: the flags its successors read, and an E bit in its slot, which
// starts the successor in the E bit's delay slot.
void analyseBranch(BlockCompile& c, std::uint32_t pc, std::uint32_t pairAddress,
                   const MicroInstrInfo& info) {
    MicroVuState& mVU = c.mVU;
    mVU.pipe.strictFlags |= branchFlagPass(mVU, pc, info.branchKind);
    if (c.state.startKind == 1)
        vlog(3, 12, "microVU%d Warning: Branch, E-bit, Branch! [%04x]", c.vu, pairAddress);
    if (c.state.startKind == 2)
        logDevWarning("microVU%d Warning: Branch, Branch, Branch! [%04x]", c.vu, pairAddress);
    const std::uint32_t nextUpper = lowerWordAt(mVU, pc + 3);
    if (nextUpper & (1u << 30)) {
        logDevWarning("microVU%d: E-bit in Branch delay slot! [%04x]", c.vu, pairAddress);
        mVU.pipe.startKind = 1;
    }
}

// One pair of the analysis; true where the block ends with it.
bool analysePair(BlockCompile& c, std::uint32_t pc, std::uint32_t& ending) {
    MicroVuState& mVU = c.mVU;
    const std::uint32_t upperIndex = (pc + 1) & mVU.progMask;
    const std::uint32_t pairAddress = (pc & mVU.progMask) * 4;
    const std::uint32_t upper = lowerWordAt(mVU, upperIndex);
    reportPairBits(c.vu, upper, pairAddress);
    MicroInstrInfo& info = mvu::pairInfo(mVU, pc);
    info = MicroInstrInfo{};
    mVU.pending = MicroPendingWrites{};
    mVU.pipe.slotVi = 0;
    // What lands in this cycle marks this pair.
    mVU.info = &info;
    mvu::advanceCycles(mVU, 1);
    runHandler(mVU, true, upperIndex, 0);
    markUpperBits(c, pc, upper, info, ending);
    const std::uint32_t lower = lowerWordAt(mVU, pc);
    analyseLower(c, pc, upper, lower, pairAddress, info, ending);
    info.bitD = (upper & (1u << 28)) != 0;
    info.bitT = (upper & (1u << 27)) != 0;
    mvu::commitPairCycles(mVU);
    countKickCycles(c, info, lower);
    recordQAndP(c, info);
    mVU.ctx.pairs += 1;
    if (ending >= kEndEBitSlot) {
        endInDelaySlot(c, pc, pairAddress, info, ending);
        return true;
    }
    if (ending == kEndEBit)
        ending = kEndEBitSlot;
    if (info.branchKind != 0 && !info.lowerNop) {
        analyseBranch(c, pc, pairAddress, info);
        ending = kEndBranchSlot;
    }
    // VU0's M bit stops the block after its pair.
    if (info.bitM && ending == kEndOpen && !info.bitE) {
        mVU.pipe.strictFlags |= 7;
        return true;
    }
    return info.endOfBlock;
}

void analysePairs(BlockCompile& c) {
    MicroVuState& mVU = c.mVU;
    std::uint32_t ending = kEndOpen;
    std::uint32_t pc = (c.startPc / 4) & mVU.progMask;
    for (mVU.ctx.pairs = 0; mVU.ctx.pairs < c.endCount;) {
        if (analysePair(c, pc, ending))
            break;
        pc = (pc + 2) & mVU.progMask;
    }
}

// The block's cycles, its flag instances and the state it ends in.
void finishAnalysis(BlockCompile& c) {
    MicroVuState& mVU = c.mVU;
    c.pairs = mVU.ctx.pairs;
    mVU.ctx.cycles = 0;
    {
        std::uint32_t p = (c.startPc / 4) & mVU.progMask;
        for (std::uint32_t i = 0; i < c.pairs; ++i, p = (p + 2) & mVU.progMask)
            mVU.ctx.cycles += 1 + mvu::pairInfo(mVU, p).stall;
    }
    mVU.pipe.vi15Known = 0;
    mVU.pipe.vi15Value = 0;
    // The transfer's cycles left at the block's end are spent there.
    c.kickTail = c.timedKick ? mVU.pipe.cyclesSinceKick : 0;
    mVU.pipe.cyclesSinceKick = 0;
    assignFlagInstances(mVU, c.startPc, c.pairs, c.state);
    simplifyEndState(mVU);
    c.endPipe = mVU.pipe;
}

// The cycle test: a block starts only while a cycle of the budget is
// left, and then runs to its end.
void emitCycleTest(BlockCompile& c, std::uint8_t** entryJump) {
    MicroVuState& mVU = c.mVU;
    CMP(wordMem(&mVU.cyclesLeft), 0);
    JumpPatch run = JumpPatch::Create(4, condG);
    emitStopKind0(mVU, &c.block->startState, c.startPc);
    run.SetTarget(4);
    *entryJump = run.after;
    SUB(wordMem(&mVU.cyclesLeft), static_cast<std::int32_t>(mVU.ctx.cycles));
}

// The pair's code, with the M bit's run flag before it and the timed
// transfer's steps around it.
void emitPairWithKicks(BlockCompile& c, std::uint32_t i, std::uint32_t pc, MicroInstrInfo& info,
                       std::uint32_t pairAddress) {
    MicroVuState& mVU = c.mVU;
    if (info.bitM)
        OR(wordMem(&mVU.regs->runFlags), 2);
    if (pairHook != nullptr)
        pairHook(mVU.index, pairAddress);
    if (c.timedKick && info.kickCycles != 0 && !info.isKickOp)
        mvu::emitTimedKickStep(mVU, info.kickCycles);
    emitPair(mVU, pc, info);
    if (c.kickTail != 0 && i + 1 == c.pairs)
        mvu::emitTimedKickStep(mVU, c.kickTail);
    newestFlagInstances = newestInstances(info);
}

// The T bit's stop after the pair, taken at run time.
void emitTBitStop(BlockCompile& c, std::uint32_t i, std::uint32_t pc, const MicroInstrInfo& info,
                  std::uint32_t nextAddress) {
    MicroVuState& mVU = c.mVU;
    // Both ways on need the registers in the block.
    mvu::regAlloc(mVU).writeBackAll(false);
    JumpPatch skip = emitTBitTest(mVU);
    // The block's cycles were taken at its entry: give back
    // those of the pairs the stop leaves out.
    std::uint32_t rest = 0;
    for (std::uint32_t k = i + 1, q = (pc + 2) & mVU.progMask; k < c.pairs;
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
    mVU.pipe.qWait = c.afterPair[i][0];
    mVU.pipe.pWait = c.afterPair[i][1];
    mVU.qInstance = c.afterPair[i][2];
    mVU.pInstance = c.afterPair[i][3];
    emitProgramEnd(mVU, false, nextAddress);
    mVU.pipe = whole;
    mVU.qInstance = qWhole;
    mVU.pInstance = pWhole;
    skip.SetTarget(4);
}

void emitKickHere(MicroVuState& mVU, MicroInstrInfo& info) {
    if (info.kickHere) {
        mvu::emitDelayedKick(mVU);
        info.kickHere = false;
    }
}

// VU0's M bit stops the program after the pair and links on to the next.
void emitMBitStop(BlockCompile& c, MicroInstrInfo& info, std::uint32_t nextAddress) {
    MicroVuState& mVU = c.mVU;
    emitKickHere(mVU, info);
    mvu::regAlloc(mVU).writeBackAll(true);
    prepareBranch(mVU);
    c.block->endState = c.endPipe;
    rangeEnd(mVU, nextAddress);
    emitStopKind0(mVU, &c.block->endState, nextAddress);
    emitDirectLink(mVU, nextAddress);
}

// The delay slot was emitted: end the block by the branch kind.
void emitBranchEnd(BlockCompile& c, bool pendingBranch, std::uint32_t branchPc,
                   std::uint32_t nextAddress) {
    MicroVuState& mVU = c.mVU;
    mvu::regAlloc(mVU).writeBackAll(true);
    rangeEnd(mVU, nextAddress);
    if (!pendingBranch)
        return;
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

// The code of the block's pairs; true where a pair ended the block, else
// `pc` is the pair after the last.
bool emitPairs(BlockCompile& c, std::uint32_t& pc) {
    MicroVuState& mVU = c.mVU;
    mVU.pipe = c.endPipe;
    pc = (c.startPc / 4) & mVU.progMask;
    std::uint32_t branchPc = 0;
    bool pendingBranch = false;
    for (std::uint32_t i = 0; i < c.pairs; ++i) {
        MicroInstrInfo& info = mvu::pairInfo(mVU, pc);
        const std::uint32_t pairAddress = pc * 4;
        const std::uint32_t nextAddress = ((pc + 2) & mVU.progMask) * 4;
        mVU.ctx.pairs = i;
        emitPairWithKicks(c, i, pc, info, pairAddress);
        if (info.branchKind == 0 && !info.inDelaySlot) {
            if (info.bitT)
                emitTBitStop(c, i, pc, info, nextAddress);
            if (info.bitM && !info.bitE && !info.endOfBlock) {
                emitMBitStop(c, info, nextAddress);
                return true;
            }
        }
        emitKickHere(mVU, info);
        if (c.state.startKind == 2) {
            // The pair in a branch's delay slot that a branch in that slot
            // left for: on to where the inner branch goes.
            mvu::regAlloc(mVU).writeBackAll(true);
            rangeEnd(mVU, nextAddress);
            emitSlotJump(mVU, info);
            return true;
        }
        if (info.branchKind != 0 && !info.lowerNop && !info.inDelaySlot) {
            branchPc = pc;
            pendingBranch = true;
        }
        if (info.inDelaySlot) {
            emitBranchEnd(c, pendingBranch, branchPc, nextAddress);
            return true;
        }
        // A block that runs past the end of micro memory wraps to 0.
        if (nextAddress == 0 && pairAddress + 8 == mVU.microSize && i + 1 < c.pairs) {
            rangeEnd(mVU, mVU.microSize);
            rangeStart(mVU, 0);
        }
        pc = (pc + 2) & mVU.progMask;
    }
    return false;
}

// The end after the block's last pair: that of the E bit, of an illegal
// opcode, or of the pair limit.
void emitEndAfterLastPair(BlockCompile& c, std::uint32_t pc) {
    MicroVuState& mVU = c.mVU;
    const std::uint32_t endAddress = pc * 4;
    if (c.pairs == c.endCount && c.endCount != 1 && !mvu::pairInfo(mVU, pc - 2).endOfBlock)
        vlog(3, 12, "microVU%d: Possible infinite compiling loop!", c.vu);
    mvu::regAlloc(mVU).writeBackAll(true);
    rangeEnd(mVU, endAddress);
    emitProgramEnd(mVU, false, endAddress);
}

void* compileBlockBody(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state,
                       std::uint8_t** entryJump) {
    if (GetCursor() >= mVU.codeLimit)
        return emitFullCacheStop(mVU, startPc, state);
    BlockCompile c(mVU, startPc, state);
    beginBlock(c);
    analysePairs(c);
    finishAnalysis(c);
    emitCycleTest(c, entryJump);
    preloadRegisters(mVU, startPc, c.pairs);
    std::uint32_t pc = 0;
    if (!emitPairs(c, pc))
        emitEndAfterLastPair(c, pc);
    mVU.ctx = c.outer;
    mVU.pipe = c.outerPipe;
    return c.code;
}

// A block in which the emitter refused a form (its report counted) has
// code missing: its entry test is made to stop always, and the exit resets
// the engine, as on a full cache, so the next run compiles afresh.
// Refusals already charged to blocks compiled inside another's compile.
thread_local std::uint32_t refusedInner = 0;

} // namespace

namespace mvu {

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

} // namespace mvu
