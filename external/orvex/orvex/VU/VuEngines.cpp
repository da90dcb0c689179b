// The two engines: the run loop with its cycle budget and the step that
// executes one instruction pair (the I, E, M, D and T bits, the same-cycle
// rules of the two halves, branch delay slots and the end of a program).

#include "VuCommon.h"

#include "platform/log.h"

#include <immintrin.h>

#include <cstring>
#include <mutex>

// Built on first use, so it is ready whatever the static initialisation order. Being recursive, it
// lets a thread that already holds it enter the InterpVU1 methods, which lock it again.
std::recursive_mutex& vu1RegisterLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace orvex_vu {

namespace {

// One register holds both VUs' bits, with VU1's eight places above VU0's: running is 0x1 or 0x100,
// dStop is bit 1 or 9. microMask is a byte mask, not a mask of pair numbers.
template <int VU> struct Bits {
    static constexpr uint32_t microMask = VU == 1 ? 0x3FFF : 0xFFF;
    static constexpr uint32_t running = VU == 1 ? 0x100 : 0x1;
    static constexpr uint32_t dEnable = VU == 1 ? 1u << 10 : 1u << 2;
    static constexpr uint32_t dStop = VU == 1 ? 1u << 9 : 1u << 1;
    static constexpr uint32_t tEnable = VU == 1 ? 1u << 11 : 1u << 3;
    static constexpr uint32_t tStop = VU == 1 ? 1u << 10 : 1u << 2;
    static constexpr uint32_t interrupt = VU == 1 ? 7 : 6;
};

template <int VU> inline void runUpper(uint32_t word) {
    HandlerTables<VU>::upper[word & 63]();
}
template <int VU> inline void runLower(uint32_t word) {
    HandlerTables<VU>::lower[word >> 25]();
}

// Charges the pair's own cycle plus its stalls and stops at zero: with 2 left and a 3-cycle stall,
// passed is 4 and the countdown becomes 0 instead of wrapping.
inline void countDownViSave(VuRegisterBlock& b, std::uint64_t before) {
    const uint32_t passed = static_cast<uint32_t>((b.cycleCount - before) & 0xFF);
    b.viSaveCountdown -=
        static_cast<std::uint8_t>(passed < b.viSaveCountdown ? passed : b.viSaveCountdown);
}

template <int VU> void resetPipelines(VuRegisterBlock& b) {
    b.fmacHead = b.fmacTail = b.fmacQueued = 0;
    b.intHead = b.intTail = b.intQueued = 0;
}

// The budget is tested between pairs, so a stall can overrun it: with a budget of 4, a first pair
// that stalls 6 cycles ends the run at 7. Early exits break to the tail, which must restore TPC's
// unit and the caller's MXCSR.
template <int VU> void runLoop(std::uint32_t budget) {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(VU == 1 ? qnvu::vu1Mxcsr : qnvu::vu0Mxcsr);
    // Outside the loop TPC counts 8-byte pairs, inside it counts bytes: 0x10 becomes 0x80 here and
    // is shifted back after the loop.
    b.VI[vuTpc].u *= 8;
    if constexpr (VU == 0)
        b.runFlags &= ~2u;
    const std::uint64_t start = b.cycleCount;
    while (b.cycleCount - start < budget) {
        if (!(control().VI[vuVpuStat].u & Bits<VU>::running)) {
            // A program can stop with a branch still one pair from landing. Its target is
            // committed here, or TPC would stay on the fall-through address.
            if (b.branchCountdown == 1) {
                b.VI[vuTpc].u = b.pendingTarget;
                b.branchCountdown = 0;
            }
            break;
        }
        // executePair sets this flag for the M bit. It ends the slice while VU0 is still marked
        // running, and the next runLoop clears it before starting.
        if (VU == 0 && (b.runFlags & 2))
            break;
        b.VI[vuTpc].u &= Bits<VU>::microMask;
        b.cycleCount += 1;
        executePair<VU>(b);
    }
    b.VI[vuTpc].u >>= 3;
    b.eeCycleLead = b.cycleCount - qnvu::eeCycleCounter.load(std::memory_order_relaxed) + 1;
    _mm_setcsr(saved);
}

template <int VU> void stepOnce() {
    VuRegisterBlock& b = regs<VU>();
    b.VI[vuTpc].u = (b.VI[vuTpc].u * 8) & Bits<VU>::microMask;
    b.cycleCount += 1;
    executePair<VU>(b);
    b.VI[vuTpc].u >>= 3;
}

} // namespace

// Expects TPC as a masked byte address and cycleCount already advanced for this pair. Hazard
// checks come first because they move cycleCount; retirement then lands what they waited for, the
// handlers run, and their results are queued last.
template <int VU> void executePair(VuRegisterBlock& b) {
    VuRegisterBlock& ctl = control();
    const std::uint8_t* pair = b.microMemoryBase + b.VI[vuTpc].u;
    uint32_t lowerWord, upperWord;
    std::memcpy(&lowerWord, pair, 4);
    std::memcpy(&upperWord, pair + 4, 4);
    b.VI[vuTpc].u += 8;

    // The countdown is decremented at the end of this same pair, so 2 lets one more pair run,
    // while the 1 set for D and T stops after this one.
    if (upperWord & (1u << 30))
        b.endCountdown = 2;
    if (VU == 0 && (upperWord & (1u << 29)))
        b.runFlags |= 2;
    if ((upperWord & (1u << 28)) && (ctl.VI[vuFbrst].u & Bits<VU>::dEnable)) {
        ctl.VI[vuVpuStat].u |= Bits<VU>::dStop;
        qnvuRaiseInterrupt(Bits<VU>::interrupt);
        b.endCountdown = 1;
    }
    if ((upperWord & (1u << 27)) && (ctl.VI[vuFbrst].u & Bits<VU>::tEnable)) {
        ctl.VI[vuVpuStat].u |= Bits<VU>::tStop;
        qnvuRaiseInterrupt(Bits<VU>::interrupt);
        b.endCountdown = 1;
    }

    VuOpRegisterUse upper{};
    VuOpRegisterUse lower{};
    b.instrWord = upperWord;
    AnalyserTables<VU>::upper[upperWord & 63](&upper);
    const std::uint64_t before = b.cycleCount - 1;
    checkUpperHazards(b, upper);

    if (upperWord & (1u << 31)) {
        retireCompleted(b);
        countDownViSave(b, before);
        b.instrWord = upperWord;
        runUpper<VU>(upperWord);
        b.VI[vuI].u = lowerWord;
    } else {
        b.instrWord = lowerWord;
        lower.resultLatency = 0;
        AnalyserTables<VU>::lower[lowerWord >> 25](&lower);
        checkLowerHazards(b, lower);
        retireCompleted(b);
        countDownViSave(b, before);

        // Both halves run in one cycle: the lower sees the registers as
        // they were before the upper wrote them.
        const uint32_t u = upper.vfDest;
        bool drop = false, saveVf = false, saveClip = false;
        // When both halves write the same VF, the upper wins and the lower is not run. When the
        // lower only reads it, say VF5, it is shown the old VF5 and the upper's result is put back
        // afterwards.
        if (u != 0) {
            if (lower.vfDest == u)
                drop = true;
            else if (lower.vfSrc0 == u || lower.vfSrc1 == u)
                saveVf = true;
        }
        const bool upperClip = VU == 1 ? (upper.viWrites & vuRegClip) : (upper.viReads & vuRegClip);
        if (upperClip) {
            if (lower.viWrites & vuRegClip)
                drop = true;
            else if (lower.viReads & vuRegClip)
                saveClip = true;
        }
        VuVector oldVf{};
        uint32_t oldClip = 0;
        if (saveVf)
            oldVf = b.VF[u];
        if (saveClip)
            oldClip = b.VI[vuClip].u;
        b.instrWord = upperWord;
        runUpper<VU>(upperWord);
        if (!drop) {
            VuVector upperVf{};
            uint32_t upperClipValue = 0;
            if (saveVf) {
                upperVf = b.VF[u];
                b.VF[u] = oldVf;
            }
            if (saveClip) {
                upperClipValue = b.VI[vuClip].u;
                b.VI[vuClip].u = oldClip;
            }
            b.instrWord = lowerWord;
            runLower<VU>(lowerWord);
            if (saveVf)
                b.VF[u] = upperVf;
            if (saveClip)
                b.VI[vuClip].u = upperClipValue;
        }
    }

    const bool fmac = upper.opUnit == vuUnitFmac || lower.opUnit == vuUnitFmac;
    if (fmac)
        openFmacEntry(b);
    issueUpper(b, upper);
    issueLower(b, lower);

    if (b.branchCountdown != 0 && --b.branchCountdown == 0) {
        b.VI[vuTpc].u = b.pendingTarget;
        // For a branch in a delay slot, the first target lands now, one pair runs there, and the
        // countdown of 1 then takes the chained target.
        if (b.chainedPending) {
            if constexpr (VU == 0)
                logDevWarning("VU0 - Branch/Jump in Delay Slot");
            b.pendingTarget = b.chainedTarget;
            b.branchCountdown = 1;
            b.chainedPending = 0;
        }
    }

    // Draining comes before the running bit drops, so a stopped program has its final flags, Q and
    // P. The XGKICK flush comes after it, so advanceXgkick charges no cycles for it.
    if (b.endCountdown != 0 && --b.endCountdown == 0) {
        b.viSaveCountdown = 0;
        drainPipelines(b);
        ctl.VI[vuVpuStat].u &= ~Bits<VU>::running;
        (VU == 1 ? qnvu::vif1Regs : qnvu::vif0Regs).reg[qnvu::vifStat].u &= ~4u;
        if constexpr (VU == 1) {
            if (b.kickPending)
                advanceXgkick(0, true);
            b.kickClock = qnvu::eeCycleCounter.load(std::memory_order_relaxed);
        }
    }

    // The issue calls fill the slot at the old tail, so it moves last. After a drain the head
    // already sits one past it, and this step makes them equal again.
    if (fmac)
        b.fmacTail = (b.fmacTail + 1) & 3;
}

template void executePair<0>(VuRegisterBlock&);
template void executePair<1>(VuRegisterBlock&);

} // namespace orvex_vu

using namespace orvex_vu;

void InterpVU0::reset() {
    logDevWarning("VU0 Int Reset");
    resetPipelines<0>(regs<0>());
}

void InterpVU0::setStartPC(std::uint32_t startPC) {
    regs<0>().entryAddress = startPC;
}

void InterpVU0::execute(std::uint32_t cycles) {
    runLoop<0>(cycles);
}

void InterpVU0::step() {
    stepOnce<0>();
}

void InterpVU1::reset() {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    logDevWarning("VU1 Int Reset");
    resetPipelines<1>(regs<1>());
}

void InterpVU1::setStartPC(std::uint32_t startPC) {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    regs<1>().entryAddress = startPC;
}

// The lock covers the whole slice, so another thread taking it waits until the budget is spent or
// the program stops.
void InterpVU1::execute(std::uint32_t cycles) {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    runLoop<1>(cycles);
}

void InterpVU1::step() {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    stepOnce<1>();
}
