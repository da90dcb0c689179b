// The stall model and the four pipelines (FMAC with the flags, FDIV, EFU,
// integer loads), and the XGKICK transfer that advances with VU1's cycles.

#include "VuCommon.h"

#include <algorithm>

namespace orvex_vu {

namespace {

// A result started at cycle 10 with latency 4 is ready at 14, not at 13. start must not lie after
// now, because the unsigned difference would wrap to a huge value and count as completed.
bool completed(std::uint64_t now, std::uint64_t start, std::uint32_t latency) {
    return now - start >= latency;
}

void applyFmacEntry(VuRegisterBlock& b, const VuFmacEntry& e) {
    if (e.flagWrites & vuRegClip)
        b.VI[vuClip].u = e.clipWord;
    uint32_t status = b.VI[vuStatus].u;
    // An entry that writes STATUS itself replaces everything but the divider's bits 0x30.
    // Otherwise the low four bits are replaced and also ORed into the sticky bits six places up:
    // status 0x040 with an entry of 0x2 gives 0x0C2.
    if (e.flagWrites & vuRegStatus)
        status = (status & 0x30) | (e.statusWord & 0xFCF);
    else
        status = ((status | ((e.statusWord & 0xF) << 6)) & 0xFF0) | (e.statusWord & 0xF);
    b.VI[vuStatus].u = status;
    b.VI[vuMac].u = e.macWord;
}

void applyFdiv(VuRegisterBlock& b) {
    // I and D land with Q and stay in their sticky copies IS and DS.
    const uint32_t divFlags = b.fdivStatus & 0x30;
    // The 0xFCF mask drops the previous division's 0x30 bits but keeps the sticky ones at 0xC00,
    // which accumulate. A fdivStatus of 0x10 sets 0x410.
    b.VI[vuStatus].u = (b.VI[vuStatus].u & 0xFCF) | (b.fdivStatus & 0xC30) | divFlags << 6;
    b.VI[vuQ].u = b.fdivValue;
    b.fdivBusy = 0;
}

// Clears the wait bits of a finished (or abandoned) transfer.
void endTransfer(VuRegisterBlock& b) {
    b.kickPending = 0;
    control().VI[vuVpuStat].u &= ~0x1000u;
    uint32_t& vif1Status = qnvu::vif1Regs.reg[qnvu::vifStat].u;
    // The GIF side is told only when this wait bit was set; otherwise the transfer ends without a
    // call.
    if (vif1Status & 8) {
        vif1Status &= ~8u;
        qnvuGifPathCleared(1, 8);
    }
}

} // namespace

// The queues retire in issue order and stop at the first entry still running. The FMAC queue goes
// before the divider, so division flags are merged into a STATUS that already holds the finished
// FMAC results.
void retirePasses(VuRegisterBlock& b) {
    bool changed = true;
    while (changed) {
        changed = false;
        const std::uint64_t now = b.cycleCount;
        while (b.fmacQueued > 0) {
            const VuFmacEntry& e = b.fmacQueue[b.fmacHead & 3];
            if (!completed(now, e.startCycle, e.resultLatency))
                break;
            applyFmacEntry(b, e);
            b.fmacHead = (b.fmacHead + 1) & 3;
            b.fmacQueued -= 1;
            changed = true;
        }
        if (b.fdivBusy && completed(now, b.fdivStart, b.fdivLatency)) {
            applyFdiv(b);
            changed = true;
        }
        if (b.efuBusy && completed(now, b.efuStart, b.efuLatency)) {
            b.VI[vuP].u = b.efuValue;
            b.efuBusy = 0;
            changed = true;
        }
        // No register is written here: this queue only records timing for the branch check, so
        // retiring an entry just frees its slot.
        while (b.intQueued > 0) {
            const VuIntEntry& e = b.intQueue[b.intHead & 3];
            if (!completed(now, e.startCycle, e.resultLatency))
                break;
            b.intHead = (b.intHead + 1) & 3;
            b.intQueued -= 1;
            changed = true;
        }
    }
}

} // namespace orvex_vu

using namespace orvex_vu;

// Stalls only when the fields overlap: a write to xy (12) does not hold up a read of zw (3). On a
// match, an entry started at 10 and read at 11 moves cycleCount to 14. Callers must skip register
// 0, which is also what an unused destination holds.
void checkVfHazard(VuRegisterBlock& b, std::uint32_t reg, std::uint32_t fields) {
    std::uint64_t now = b.cycleCount;
    for (uint32_t i = 0; i < b.fmacQueued && i < 4; ++i) {
        const VuFmacEntry& e = b.fmacQueue[(b.fmacHead + i) & 3];
        if (completed(now, e.startCycle, e.resultLatency))
            continue;
        const bool hit = (e.upperDest == reg && (e.upperFields & fields)) ||
                         (e.lowerDest == reg && (e.lowerFields & fields));
        if (hit && e.startCycle + e.resultLatency > now)
            now = b.cycleCount = e.startCycle + e.resultLatency;
    }
}

void checkUpperHazards(VuRegisterBlock& b, const VuOpRegisterUse& use) {
    if (use.opUnit != vuUnitFmac)
        return;
    if (use.vfSrc0 != 0)
        checkVfHazard(b, use.vfSrc0, use.vfSrc0Fields);
    if (use.vfSrc1 != 0)
        checkVfHazard(b, use.vfSrc1, use.vfSrc1Fields);
}

void checkLowerHazards(VuRegisterBlock& b, const VuOpRegisterUse& use) {
    switch (use.opUnit) {
    case vuUnitFmac:
    case vuUnitFdiv:
    case vuUnitEfu:
        if (use.vfSrc0 != 0)
            checkVfHazard(b, use.vfSrc0, use.vfSrc0Fields);
        if (use.vfSrc1 != 0)
            checkVfHazard(b, use.vfSrc1, use.vfSrc1Fields);
        if (use.opUnit == vuUnitFdiv && b.fdivBusy)
            b.cycleCount = std::max<std::uint64_t>(b.cycleCount, b.fdivStart + b.fdivLatency);
        if (use.opUnit == vuUnitEfu && b.efuBusy) {
            // A new EFU instruction may start one cycle before the old result is due. Shortening
            // the stored latency, not just the wait, lets retirePasses land the old P before
            // issueLower reuses the slot: start 100 with latency 54 now completes at 153.
            b.efuLatency -= 1;
            b.cycleCount = std::max<std::uint64_t>(b.cycleCount, b.efuStart + b.efuLatency);
        }
        break;
    case vuUnitBranch:
        // Among the unfinished entries that write a register the branch reads, the latest
        // completion cycle decides the stall.
        for (uint32_t i = 0; i < b.intQueued && i < 4; ++i) {
            const VuIntEntry& e = b.intQueue[(b.intHead + i) & 3];
            if (!completed(b.cycleCount, e.startCycle, e.resultLatency) &&
                (e.intWrites & use.viReads))
                b.cycleCount =
                    std::max<std::uint64_t>(b.cycleCount, e.startCycle + e.resultLatency);
        }
        break;
    default:
        break;
    }
}

// The minus 1 leaves out the current pair's cycle, which the engine added beforehand: cycleCount
// 120 and kickClock 110 pass 9 cycles, and kickClock becomes 119.
void retireCompleted(VuRegisterBlock& b) {
    retirePasses(b);
    if (&b == &qnvu::vu1Block && b.kickPending)
        advanceXgkick(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(b.cycleCount - b.kickClock - 1)),
            false);
}

// The tail stays put so that issueUpper and issueLower fill the same slot. Four slots are enough:
// at most one entry opens per cycle, and with a latency of 4 retirement leaves only those of the
// last three cycles.
void openFmacEntry(VuRegisterBlock& b) {
    b.fmacQueue[b.fmacTail & 3] = VuFmacEntry{};
    b.fmacQueued += 1;
}

void issueUpper(VuRegisterBlock& b, const VuOpRegisterUse& use) {
    if (use.opUnit != vuUnitFmac)
        return;
    VuFmacEntry& e = b.fmacQueue[b.fmacTail & 3];
    e.startCycle = b.cycleCount;
    e.resultLatency = 4;
    e.upperDest = use.vfDest;
    e.upperFields = use.vfDestFields;
    e.flagWrites = use.viWrites;
    e.macWord = b.newMac;
    e.statusWord = b.newStatus;
    e.clipWord = b.newClip;
}

void issueLower(VuRegisterBlock& b, const VuOpRegisterUse& use) {
    switch (use.opUnit) {
    case vuUnitFmac: {
        VuFmacEntry& e = b.fmacQueue[b.fmacTail & 3];
        e.startCycle = b.cycleCount;
        e.resultLatency = 4;
        e.lowerDest = use.vfDest;
        e.lowerFields = use.vfDestFields;
        // ORed because issueUpper may already have set flags in this shared slot. It assigns the
        // field, so the upper half must be issued first.
        e.flagWrites |= use.viWrites;
        e.macWord = b.newMac;
        e.statusWord = b.newStatus;
        e.clipWord = b.newClip;
        break;
    }
    case vuUnitFdiv:
        // An instruction can use this unit without writing Q; it must not restart the divider.
        if (use.viWrites & vuRegQ) {
            b.fdivStart = b.cycleCount;
            b.fdivValue = b.divResult;
            b.fdivStatus = b.newStatus;
            b.fdivBusy = 1;
            b.fdivLatency = use.resultLatency;
        }
        break;
    case vuUnitEfu:
        if (use.viWrites & vuRegP) {
            b.efuStart = b.cycleCount;
            b.efuValue = b.efuResult;
            b.efuBusy = 1;
            b.efuLatency = use.resultLatency;
        }
        break;
    case vuUnitInteger:
        // Latency 0 means that the result can be used at once, so no branch has to wait for it.
        if (use.resultLatency != 0) {
            b.intQueue[b.intTail & 3] =
                VuIntEntry{use.viWrites, 0, b.cycleCount, use.resultLatency, 0};
            b.intTail = (b.intTail + 1) & 3;
            b.intQueued += 1;
        }
        break;
    default:
        break;
    }
}

// Lands every pending result and moves cycleCount to the latest completion: a division started at
// 100 with latency 7 and drained at 102 leaves it at 107 or later. Results already due add no
// time.
void drainPipelines(VuRegisterBlock& b) {
    if (b.fdivBusy) {
        const bool inFlight = !completed(b.cycleCount, b.fdivStart, b.fdivLatency);
        applyFdiv(b);
        if (inFlight)
            b.cycleCount = b.fdivStart + b.fdivLatency;
    }
    if (b.efuBusy) {
        b.VI[vuP].u = b.efuValue;
        b.efuBusy = 0;
        if (!completed(b.cycleCount, b.efuStart, b.efuLatency))
            b.cycleCount = b.efuStart + b.efuLatency;
    }
    while (b.fmacQueued > 0) {
        const VuFmacEntry& e = b.fmacQueue[b.fmacHead & 3];
        applyFmacEntry(b, e);
        if (!completed(b.cycleCount, e.startCycle, e.resultLatency))
            b.cycleCount = e.startCycle + e.resultLatency;
        b.fmacHead = (b.fmacHead + 1) & 3;
        b.fmacQueued -= 1;
    }
    while (b.intQueued > 0) {
        const VuIntEntry& e = b.intQueue[b.intHead & 3];
        if (!completed(b.cycleCount, e.startCycle, e.resultLatency))
            b.cycleCount = e.startCycle + e.resultLatency;
        b.intHead = (b.intHead + 1) & 3;
        b.intQueued -= 1;
    }
}

// Credit is held in cycles, two for each 16-byte quadword, and a remainder is kept: 5 pays for 2
// quadwords and leaves 1. A flush ignores the credit and sends the transfer to its end.
void advanceXgkick(std::int32_t cycles, bool flush) {
    VuRegisterBlock& b = qnvu::vu1Block;
    if (!b.kickPending)
        return;
    for (;;) {
        b.kickCredit += static_cast<std::uint32_t>(cycles);
        b.kickClock += static_cast<std::uint64_t>(static_cast<std::int64_t>(cycles));
        while (b.kickPending) {
            // Signed: a flush may spend more than the credit held.
            if (!flush && static_cast<std::int32_t>(b.kickCredit) < 2)
                return;
            if (b.kickBytesLeft == 0) {
                const uint32_t size =
                    qnvuGifPacketSize(0, b.dataMemoryBase, b.kickAddress, 0xFFFFFFFFu, flush);
                // Bit 31 of the size marks the last packet and the low 16 bits give its length in
                // bytes.
                b.kickLastPacket = size >> 31;
                b.kickBytesLeft = size & 0xFFFF;
                b.kickBytesToEnd = 0x4000 - b.kickAddress;
                if (b.kickBytesLeft == 0) {
                    // An oversized tag: the packet cannot be sent, but VIF1
                    // must not wait for it for ever.
                    endTransfer(b);
                    break;
                }
            }
            uint32_t quads = b.kickBytesLeft / 16;
            if (!flush)
                quads = std::min(
                    quads, static_cast<uint32_t>(static_cast<std::int32_t>(b.kickCredit) / 2));
            // A delivery must not run past the end of data memory. With kickAddress 0x3FE0, 0x40
            // bytes left and enough credit, 2 quadwords go out, the address wraps to 0, and the
            // next round sends the other 2.
            quads = std::min(quads, b.kickBytesToEnd / 16);
            qnvuXgkickDeliver(b.dataMemoryBase + b.kickAddress, quads * 16);
            // Only a program that is still running pays for the flush. executePair clears this bit
            // before its final flush, so the end of a program costs nothing here.
            if (flush && (control().VI[vuVpuStat].u & 0x100))
                b.cycleCount += 2 * quads;
            b.kickBytesLeft -= 16 * quads;
            b.kickAddress = (b.kickAddress + 16 * quads) & 0x3FFF;
            b.kickCredit -= 2 * quads;
            b.kickBytesToEnd = 0x4000 - b.kickAddress;
            if (b.kickBytesLeft == 0 && b.kickLastPacket)
                endTransfer(b);
        }
        if (!flush)
            return;
        // The deliveries may have moved cycleCount, so results that came due are landed too.
        // retirePasses is used because retireCompleted would call back into this method.
        retirePasses(b);
        if (!b.kickPending)
            return;
        cycles = static_cast<std::int32_t>(static_cast<uint32_t>(b.cycleCount - b.kickClock - 1));
        flush = false;
    }
}
