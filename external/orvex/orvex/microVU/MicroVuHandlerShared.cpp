// What the instruction handlers share: the log line, branch names, the
// cycle count and stall analysis of each pair's register reads and writes,
// and the loads and stores of VI registers.

#include "MicroVuInternal.h"

#include "platform/log.h"

#include <algorithm>
#include <cstdarg>

using namespace x86Emitter;

namespace mvu {

// Tracks how many cycles the VF, VI, Q, P and R results still need while a block is compiled, and
// turns that into stalls and ordering marks for the pair at mVU.info. The analyze functions read
// the waits in mVU.pipe, raise the pair's stall and put new latencies in mVU.pending.
// commitPairCycles then spends the stall and merges the pending latencies into the pipe, so it has
// to run after them. analyzeBranchViDelay marks an earlier pair, and storeVi acts on that mark
// when the pair is emitted. The rest are small helpers for options, logging and VI loads.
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
    // The mask keeps the index within the 16 entries; kinds 11 to 15 read "N/A".
    return names[kind & 15];
}

// Waits stop at zero, and Q or P changes instance only on the step that brings its wait to zero,
// so a large n toggles once at most. With a null mVU.info the waits still run down, but no flag or
// kick mark is made.
void advanceCycles(MicroVuState& mVU, std::uint32_t n) {
    MicroPipelineState& s = mVU.pipe;
    mVU.ctx.cycles += n;
    auto down = [n](std::uint8_t v) -> std::uint8_t {
        return static_cast<std::uint8_t>(v > n ? v - n : 0);
    };
    for (std::uint32_t r = 1; r < 32; ++r)
        for (std::uint8_t& byte : s.vfWait[r]) {
            // A byte packs two components, x or z low and y or w high. With n = 3, 0x42 becomes
            // 0x10: the low 2 stops at 0 and the high 4 leaves 1.
            const std::uint8_t lo = down(byte & 0x0F), hi = down(byte >> 4);
            byte = static_cast<std::uint8_t>(lo | hi << 4);
        }
    for (std::uint32_t r = 1; r < 16; ++r)
        s.viWait[r] = down(s.viWait[r]);
    s.rWait = down(s.rWait);
    if (s.qWait != 0) {
        // The mark falls on the one step that crosses from above 4 to 4 or less, such as 7 to 4
        // with n = 3; later steps start at 4 or below and don't repeat it.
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
            // iPc counts 32-bit words, so this is a byte address.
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
    // VF0 gets no wait and no record, so it can't cause a stall or a conflict within the pair.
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
        // Waits elapse together, so the largest counts and not the sum: components waiting 2 and 3
        // cycles stall the pair for 3.
        mVU.info->stall = std::max(mVU.info->stall, waits[c]);
    }
}

// The latency goes to mVU.pending and not to the pipe, so reads in the same pair don't wait for
// it. Bits are ORed in, so pending has to start each pair at zero.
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
        // Mask 5 (y and w) puts 0x40 in both bytes.
        std::uint8_t& packed = mVU.pending.vfWait[slot][c / 2];
        packed = static_cast<std::uint8_t>(packed | (4u << (4 * (c & 1))));
    }
}

void commitPairCycles(MicroVuState& mVU) {
    MicroInstrInfo& info = *mVU.info;
    // The stall has to pass before the new latencies enter the pipe; otherwise a stall of 3 would
    // cut a fresh latency of 4 to 1.
    advanceCycles(mVU, info.stall);
    MicroPipelineState& s = mVU.pipe;
    const MicroPendingWrites& p = mVU.pending;
    // When both halves write the same VF the upper result stands, even if their components differ.
    // A lower instruction that also writes a VI or R must still run for that, so it loses only its
    // VF write.
    if (writesAny(info.upperWrite) && info.upperWrite.reg == info.lowerWrite.reg) {
        if (info.viWrite.used || p.rWait != 0)
            info.dropLowerVf = true;
        else
            info.lowerNop = true;
    }
    // The lower instruction must see the value from before the upper's write, so it goes first.
    if (!info.lowerNop && (sharesComponent(info.lowerRead[0], info.upperWrite) ||
                           sharesComponent(info.lowerRead[1], info.upperWrite)))
        info.lowerFirst = true;
    // With the order swapped, the upper would in turn read the lower's new result, hence this
    // second mark.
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
            // Each nibble keeps the longer wait: 0x03 merged with 0x40 gives 0x43.
            const std::uint8_t lo = std::max<std::uint8_t>(have & 15, add & 15);
            const std::uint8_t hi = std::max<std::uint8_t>(have >> 4, add >> 4);
            have = static_cast<std::uint8_t>(lo | hi << 4);
        }
    }
    if (p.viReg != 0 && p.viReg < 16)
        s.viWait[p.viReg] = std::max(s.viWait[p.viReg], p.viWait);
    s.qWait = std::max(s.qWait, p.qWait);
    // Without this step the maximum below would replace the last cycle with the new latency, and
    // the toggle due at zero would be lost.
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

// Finds the unbroken run of writes to vi just before the branch and has its earliest pair save the
// value it overwrites. The branch's own stall must be known by now, and the marked pair must not
// have been emitted yet. memRead comes back true when the branch is to use the saved value.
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
        // All of the block's earlier pairs have been walked. If the start state names this VI, the
        // previous block has already saved the old value and no pair here needs marking.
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
        // Each pair costs its stall plus one cycle, so a writer with a stall of 3 ends the walk by
        // itself.
        cyc += p.stall + 1u;
        pc = (pc - 2) & mVU.progMask;
        i += 1;
        if (i >= 4 || cyc >= 4)
            break;
    }
    if (i > 0) {
        if (!memRead) {
            // For a branch at word 20 with writes at 18 and 16 but not 14, j ends at 1 and the
            // pair at 20 - 4 = 16 is marked.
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

// The saving path overwrites ECX before src is stored, so src must not be ECX.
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
