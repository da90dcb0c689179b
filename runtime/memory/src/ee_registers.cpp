// The EE register space: register reads and writes with their side effects,
// the four EE timers and the DMA status word with its completion list.

#include "runtime/memory/ee_registers.h"
#include "internal.h"
#include "platform/log.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <cstdio>

namespace veskar2 {

using namespace detail;

namespace {

// Both ends are inclusive. An address below begin wraps to a huge unsigned value and fails the one
// comparison: 0x10008FFF against 0x10009000 to 0x100090FF gives 0xFFFFFFFF, which is above 0xFF.
inline bool inRange(uint32_t a, uint32_t begin, uint32_t end) {
    return a - begin <= end - begin;
}

// Timer index and register offset of an address; false when it is no timer
// register (T2 and T3 have no HOLD).
bool timerRegister(uint32_t address, int* index, uint32_t* offset) {
    // The upper bound keeps the index within four timers of 0x800 bytes each. An offset of 0x1010
    // into the space gives index 2 and register offset 0x10. The address must not lie below
    // registerSpaceBegin, as the subtraction is unsigned.
    if (address >= 0x10002000u) {
        return false;
    }
    const uint32_t rel = address - ee::registerSpaceBegin;
    const int i = static_cast<int>(rel >> 11);
    const uint32_t off = rel & 0x7FF;
    if (off != ee::timerCount && off != ee::timerMode && off != ee::timerComp &&
        !(off == ee::timerHold && i < 2)) {
        return false;
    }
    *index = i;
    *offset = off;
    return true;
}

// Caps the missed-compare messages of stepTimers at 200 for the whole process, however many
// PS2Memory objects exist.
std::atomic<uint32_t> gMissedCompareLines{0};

constexpr uint32_t gifChcrAddress = ee::dmaChannelBase[ee::dmaGif];

} // namespace

// Has no side effects, which lets narrowMergeBase use it without counting a poll. When it returns
// false, value is left untouched.
bool PS2Memory::readTimerRegister(uint32_t address, uint32_t* value) const {
    int i;
    uint32_t off;
    if (!timerRegister(address, &i, &off)) {
        return false;
    }
    const EeTimer& t = timers_[i];
    switch (off) {
    case ee::timerCount:
        *value = t.count & 0xFFFF;
        break;
    case ee::timerMode:
        *value = t.mode & 0xFFF;
        break;
    case ee::timerComp:
        *value = t.comp & 0xFFFF;
        break;
    default:
        *value = t.hold & 0xFFFF;
        break;
    }
    return true;
}

// Gives the current word with its write-1 bits zeroed, so that writing it back leaves those flags
// alone. A timer mode of 0xC83 yields 0x083, and writeTimerRegister turns that into 0xC83 again;
// passing 0xC83 itself would clear both flags.
uint32_t PS2Memory::narrowMergeBase(uint32_t word) const {
    uint32_t value;
    if (readTimerRegister(word, &value)) {
        // EQUF and OVFF clear when written with 1.
        return (word & 0x7FFu) == ee::timerMode ? value & ~0xC00u : value;
    }
    if (word == ee::dStat) {
        // CIS clears and CIM toggles where a 1 is written.
        return reg(word) & ~0x03FF03FFu;
    }
    return reg(word);
}

bool PS2Memory::writeTimerRegister(uint32_t address, uint32_t value) {
    int i;
    uint32_t off;
    if (!timerRegister(address, &i, &off)) {
        return false;
    }
    EeTimer& t = timers_[i];
    if (eeTimerLogEnabled()) {
        log::print(log::blocks::eeTimer,
                   "write T%zu +0x%02X = 0x%X (count=0x%X mode=0x%X compare=0x%X)\n",
                   static_cast<size_t>(i), off, value, t.count, t.mode, t.comp);
    }
    switch (off) {
    case ee::timerCount:
        t.count = value & 0xFFFF;
        // The remainder is the part of a tick already elapsed. A newly written count starts on a
        // whole tick.
        t.remainder = 0;
        break;
    case ee::timerMode: {
        // EQUF and OVFF are cleared by writing 1; bits 0-9 come from the value.
        const uint32_t old = t.mode;
        // With an old mode of 0xC83, writing 0x483 clears bit 10, keeps bit 11 and gives 0x883.
        // Software can clear the flags this way but not set them.
        t.mode = (old & ~value & 0xC00u) | (value & 0x3FFu);
        // A partial tick gathered at another rate, or before the timer was stopped or started,
        // must not carry over. Rewriting the same clock and enable bits keeps it.
        if ((old ^ t.mode) & (ee::timerModeClks | ee::timerModeCue)) {
            t.remainder = 0;
        }
        break;
    }
    case ee::timerComp:
        t.comp = value & 0xFFFF;
        break;
    default:
        t.hold = value & 0xFFFF;
        break;
    }
    return true;
}

// The order of the checks matters: pending work that could change a status word runs first, then
// registers with computed values answer, and what is left comes from the stored words.
uint32_t PS2Memory::readIORegister(uint32_t address) {
    // Runs before any register is looked at, so this read sees whatever state the hook brings up
    // to date.
    if (clockSettleHook_ != nullptr)
        clockSettleHook_(clockSettleUser_);
    // Polls.
    if (inRange(address, ee::vif1RegsBegin, ee::vif1RegsEnd)) {
        countPoll(pollVif1Register);
        if (vifObserverInstalled()) {
            notifyVifObserver(VifEvent::vif1RegisterRead);
        }
    } else if (inRange(address, 0x10009000u, 0x100090FFu)) {
        countPoll(pollVif1Channel);
    } else if (address == ee::dStat) {
        countPoll(pollDStat);
    }

    uint32_t value;
    if (readTimerRegister(address, &value)) {
        return value;
    }
    if (inRange(address, ee::gsPrivBegin, ee::gsPrivEnd)) {
        countGsPoll();
        return gsPrivRead32(address);
    }
    // The IPU output channel is serviced first, so the register read reflects data that has just
    // moved.
    if (inRange(address, ee::ipuCmd, ee::ipuRegsEnd)) {
        serviceIpuFrom();
        return ipu_->readRegister(address);
    }
    if (address == ee::dStat || inRange(address, 0x1000B000u, 0x1000B03Fu) ||
        address == ee::dmaChannelBase[ee::dmaIpuTo]) {
        serviceIpuFrom();
    }
    // A program may spin on one of these registers until the GIF transfer ends. Retrying the held
    // transfer here lets such a loop make progress without waiting for stepTimers.
    if (gifWaitsForPath3_ &&
        (address == gifChcrAddress || address == ee::dStat || address == ee::gifStat)) {
        resumeGifAfterPath3();
    }
    if (address == ee::gifStat) {
        // The low four bits are assembled on each read: bits 0 and 2 from GIF_MODE, bit 3 from
        // GIF_CTRL and bit 1 from the PATH3 mask. With mode 5, control 0 and the mask on they read
        // as 7.
        return (reg(ee::gifStat) & ~0xFu) | (reg(ee::gifMode) & 5u) | (reg(ee::gifCtrl) & 8u) |
               (path3Masked_ ? 2u : 0u);
    }
    if (inRange(address, ee::dmaBlockBegin, ee::dmaBlockEnd)) {
        // These channels can really be in progress between calls, so their STR bit is reported as
        // stored instead of as finished.
        if (address == ee::dmaChannelBase[ee::dmaIpuFrom] ||
            address == ee::dmaChannelBase[ee::dmaIpuTo] ||
            (stalledChannel_ != 0 && address == stalledChannel_) ||
            (gifWaitsForPath3_ && address == gifChcrAddress)) {
            return reg(address);
        }
        if ((address & 0xFF) == 0) {
            // A channel's STR reads as finished: the transfers of this memory
            // complete as they start. The read does not create the word, so a
            // D_CTRL that was never written keeps DMA enabled.
            auto it = ioRegisters_.find(address);
            if (it == ioRegisters_.end()) {
                return 0;
            }
            // Clears the bit in the stored word as well as in the result, so later uses of reg see
            // the channel stopped too.
            it->second &= ~ee::chcrStr;
            return it->second;
        }
    }
    if (inRange(address, 0x10000200u, 0x100002FFu)) {
        return 0;
    }
    // SIF reads give fixed answers; values that writeIORegister stores for these addresses are not
    // read back here.
    if (inRange(address, ee::sifBegin, ee::sifEnd)) {
        if (address == ee::sifSmflg) {
            return 0x60000u;
        }
        if (address == ee::sifCtrl) {
            return 0xF0000002u;
        }
        return 0;
    }
    return reg(address);
}

// Updates the decoded VIF1 state after writeIORegister has stored the raw word. Each field is cut
// to its width here, so other users of vif1Regs_ need not mask it.
void PS2Memory::writeVif1Register(uint32_t address, uint32_t value) {
    VifRegisters& r = vif1Regs_;
    switch (address) {
    case ee::vif1Fbrst:
        if (value & 1) {
            // Bit 0 resets the unit, including a DIRECT transfer that is still waiting for data; a
            // leftover count would make later data count as part of it.
            r = {};
            directRemaining_ = 0;
            directRemainingHl_ = false;
            // The old mask state is saved because the mask must already be off when the held PATH3
            // data is flushed. Only then is a waiting GIF transfer resumed, behind the data held
            // before it.
            const bool wasMasked = path3Masked_;
            path3Masked_ = false;
            if (wasMasked) {
                flushHeldPath3(true);
            }
            resumeGifAfterPath3();
        }
        // Tested separately from bit 0, so one write can do both. This one clears just status bits
        // 8 to 13.
        if (value & 8) {
            r.stat &= ~0x3F00u;
        }
        break;
    case ee::vif1Mark:
        r.mark = value & 0xFFFF;
        // Writing the mark register also acknowledges an earlier mark.
        r.stat &= ~vifStatMrk;
        break;
    case ee::vif1Cycle:
        r.cycle = value & 0xFFFF;
        break;
    case ee::vif1Mode:
        r.mode = value & 3;
        break;
    case ee::vif1Num:
        r.num = value & 0xFF;
        break;
    case ee::vif1Mask:
        r.mask = value;
        break;
    case ee::vif1Code:
        r.code = value;
        break;
    case ee::vif1Itops:
        r.itops = value & 0x3FF;
        break;
    case ee::vif1Base:
        r.base = value & 0x3FF;
        break;
    case ee::vif1Ofst:
        r.ofst = value & 0x3FF;
        break;
    case ee::vif1Tops:
        r.tops = value & 0x3FF;
        break;
    case ee::vif1Itop:
        r.itop = value & 0x3FF;
        break;
    case ee::vif1Top:
        r.top = value & 0x3FF;
        break;
    default:
        break;
    }
}

// Timer, IPU and D_STAT writes return early because the plain store below would bypass their own
// rules. Other writes are stored first and then have their side effects.
bool PS2Memory::writeIORegister(uint32_t address, uint32_t value) {
    if (clockSettleHook_ != nullptr)
        clockSettleHook_(clockSettleUser_);
    const bool vif1 = inRange(address, ee::vif1RegsBegin, ee::vif1RegsEnd);
    if (vif1 && vifObserverInstalled()) {
        notifyVifObserver(VifEvent::vif1RegisterWrite);
    }
    if (writeTimerRegister(address, value)) {
        return true;
    }
    if (inRange(address, ee::gsPrivBegin, ee::gsPrivEnd)) {
        // The word is kept in the register map as well as being passed to the GS handler.
        setReg(address, value);
        gsPrivWrite32(address, value);
        memoryStats_[static_cast<int>(MemoryStat::gsPrivWrites)].fetch_add(
            1, std::memory_order_relaxed);
        return true;
    }
    if (inRange(address, ee::ipuCmd, ee::ipuRegsEnd)) {
        ipu_->writeRegister(address, value);
        return true;
    }
    if (address == ee::dStat) {
        const uint32_t old = reg(ee::dStat);
        // Writing 1 clears a status bit and toggles a mask bit. From 0x00020006, writing
        // 0x00040002 leaves status 0x004 and mask 0x0006, which overlap, so the result is
        // 0x80060004. Bit 31 is derived anew and never copied from the old or written value.
        const uint32_t cis = old & 0x3FFu & ~value;
        const uint32_t cim = (old ^ value) & 0x03FF0000u;
        uint32_t next = cis | cim | (old & 0x7C00FC00u);
        if (cis & (cim >> 16)) {
            next |= 0x80000000u;
        }
        setReg(ee::dStat, next);
        return true;
    }

    // Stored before the side effects, so code called from here, such as startDmaChannel, finds the
    // new value in the register map.
    setReg(address, value);
    if (vif1) {
        memoryStats_[static_cast<int>(MemoryStat::vifRegisterWrites)].fetch_add(
            1, std::memory_order_relaxed);
        writeVif1Register(address, value);
    } else if (inRange(address, ee::vif0RegsBegin, ee::vif0RegsEnd)) {
        memoryStats_[static_cast<int>(MemoryStat::vifRegisterWrites)].fetch_add(
            1, std::memory_order_relaxed);
    } else if (inRange(address, ee::dmaBlockBegin, ee::dmaBlockEnd) && (address & 0xFF) == 0 &&
               (value & ee::chcrStr)) {
        // A D_CTRL that was never written counts as enabled; only an explicit write with bit 0
        // clear holds transfers back. A start refused here is not remembered for later.
        const bool dmaDisabled = hasReg(ee::dCtrl) && (reg(ee::dCtrl) & 1u) == 0;
        if (!dmaDisabled) {
            for (int ch = 0; ch < ee::dmaChannelCount; ++ch) {
                // Other words in the block can also sit on a 0x100 boundary, so a start needs an
                // exact match with a channel base.
                if (ee::dmaChannelBase[ch] == address) {
                    startDmaChannel(address, ch, value);
                    break;
                }
            }
        }
    }
    // By now the value is stored in any case, so false does not mean that the write was lost.
    return inRange(address, ee::dmaBlockBegin, ee::dmaBlockEnd) ||
           inRange(address, 0x10000200u, 0x100002FFu) || address < 0x10000100u;
}

// ---- Timers ------------------------------------------------------------------

void PS2Memory::resetTimers() {
    timers_ = {};
}

// Advances the IPU, retries waiting transfers and then moves the timers by eeCycles. Bit i of the
// result is set when timer i newly raised a compare or overflow flag; the two causes share the
// bit, and the caller tells them apart by the mode register.
uint32_t PS2Memory::stepTimers(uint64_t eeCycles) {
    ipu_->tick(eeCycles);
    // Saves two map lookups per step. The pointers are refreshed only when registerGeneration_
    // changes, so code that adds or removes register words has to change it. Null means the
    // register has no stored word.
    if (cacheGeneration_ != registerGeneration_) {
        auto chcr = ioRegisters_.find(ee::dmaChannelBase[ee::dmaIpuFrom]);
        cachedIpuFromChcr_ = chcr == ioRegisters_.end() ? nullptr : &chcr->second;
        auto gif = ioRegisters_.find(ee::gifStat);
        cachedGifStat_ = gif == ioRegisters_.end() ? nullptr : &gif->second;
        cacheGeneration_ = registerGeneration_;
    }
    if (cachedIpuFromChcr_ != nullptr && (*cachedIpuFromChcr_ & ee::chcrStr)) {
        serviceIpuFrom();
    }
    if (gifWaitsForPath3_) {
        resumeGifAfterPath3();
    }
    if (cachedGifStat_ != nullptr) {
        *cachedGifStat_ &= ~(0x1Fu << 24);
    }

    uint32_t raised = 0;
    for (size_t i = 0; i < timers_.size(); ++i) {
        EeTimer& t = timers_[i];
        if (!(t.mode & ee::timerModeCue)) {
            continue;
        }
        const uint64_t rate = ee::timerClockHz[t.mode & ee::timerModeClks];
        // Splitting the cycles into whole seconds and a rest keeps the product small, and the
        // remainder carries the partial tick so no time is lost. At a quarter of the EE clock, 10
        // cycles give 2 ticks and leave half of eeClockHz as remainder.
        const uint64_t x = rate * (eeCycles % ee::eeClockHz) + t.remainder;
        t.remainder = x % ee::eeClockHz;
        const uint64_t ticks = rate * (eeCycles / ee::eeClockHz) + x / ee::eeClockHz;
        if (ticks == 0) {
            continue;
        }
        const uint32_t count = t.count & 0xFFFF;
        const uint32_t comp = t.comp & 0xFFFF;
        // Ticks to the next match, modulo 16 bits: count 0xFFF0 and compare 0x0010 are 0x20 apart.
        // Equal values mean a full round of 0x10000, since the current match has already been
        // passed.
        uint64_t dist = (comp - count) & 0xFFFF;
        if (dist == 0) {
            dist = 0x10000;
        }
        const uint64_t toOverflow = 0x10000u - count;
        bool overflow;
        if (t.mode & ee::timerModeZret) {
            // With zero return the counter restarts at the compare value, so it overflows only if
            // 0x10000 comes no later than the match.
            overflow = ticks >= toOverflow && toOverflow <= dist;
            if (ticks >= dist) {
                // Several rounds may fit in one step. From count 90 with compare 100, 235 ticks
                // use 10 to reach the match, and the other 225 leave the count at 25. Compare 0
                // would divide by zero, so it wraps at 16 bits instead.
                t.count = comp != 0 ? static_cast<uint32_t>((ticks - dist) % comp)
                                    : static_cast<uint32_t>((ticks - dist) & 0xFFFF);
            } else {
                t.count = static_cast<uint32_t>((count + ticks) & 0xFFFF);
            }
        } else {
            overflow = ticks >= toOverflow;
            t.count = static_cast<uint32_t>((count + ticks) & 0xFFFF);
        }
        if (ticks >= dist && (t.mode & ee::timerModeCmpe)) {
            // The interrupt belongs to the flag's change from 0 to 1. Until software clears EQUF,
            // further matches raise nothing, and several matches within one step raise one.
            if (!(t.mode & ee::timerModeEquf)) {
                t.mode |= ee::timerModeEquf;
                raised |= 1u << i;
            } else if (eeTimerLogEnabled() &&
                       gMissedCompareLines.fetch_add(1, std::memory_order_relaxed) < 200) {
                log::print(log::blocks::eeTimer,
                           "T%zu compare reached but EQUF still set: no interrupt "
                           "(mode=0x%X)\n",
                           i, t.mode);
            }
        }
        if (overflow && (t.mode & ee::timerModeOvfe) && !(t.mode & ee::timerModeOvff)) {
            t.mode |= ee::timerModeOvff;
            raised |= 1u << i;
        }
    }
    return raised;
}

// Tells how many cycles can pass in one step without a timer interrupt. It gives 0 while a
// transfer depends on stepTimers being called, or while timer logging is on. The subtraction
// cannot wrap because the event distance is at least 1; with no event due the result is huge.
uint64_t PS2Memory::quietTimerCycles() {
    if (gifWaitsForPath3_ || eeTimerLogEnabled())
        return 0;
    const auto chcr = ioRegisters_.find(ee::dmaChannelBase[ee::dmaIpuFrom]);
    if (chcr != ioRegisters_.end() && (chcr->second & ee::chcrStr))
        return 0;
    // A step of fewer cycles than the nearest interrupt raises none.
    return cyclesToNextTimerEvent() - 1;
}

// Must use the same conditions as stepTimers, or a skipped stretch could swallow an interrupt.
// Stopped timers, and those whose enabled flags are already set, do not count; all ones means
// nothing is due.
uint64_t PS2Memory::cyclesToNextTimerEvent() const {
    uint64_t best = ~0ull;
    for (const EeTimer& t : timers_) {
        if (!(t.mode & ee::timerModeCue)) {
            continue;
        }
        const uint32_t count = t.count & 0xFFFF;
        uint64_t dist = ((t.comp & 0xFFFF) - count) & 0xFFFF;
        if (dist == 0) {
            dist = 0x10000;
        }
        const uint64_t toOverflow = 0x10000u - count;
        uint64_t next = ~0ull;
        if ((t.mode & ee::timerModeCmpe) && !(t.mode & ee::timerModeEquf)) {
            next = dist;
        }
        if ((t.mode & ee::timerModeOvfe) && !(t.mode & ee::timerModeOvff) &&
            (!(t.mode & ee::timerModeZret) || toOverflow <= dist)) {
            next = std::min(next, toOverflow);
        }
        if (next == ~0ull) {
            continue;
        }
        const uint64_t rate = ee::timerClockHz[t.mode & ee::timerModeClks];
        // Rounds up to the first cycle at which the tick is complete. At a quarter of the EE
        // clock, 3 ticks need 12 cycles, or 10 if half a tick has already elapsed. The remainder
        // is below eeClockHz and next is at least 1, so the numerator stays positive.
        const uint64_t numerator = next * ee::eeClockHz - t.remainder;
        uint64_t cycles = (numerator + rate - 1) / rate;
        if (cycles == 0) {
            cycles = 1;
        }
        best = std::min(best, cycles);
    }
    return best;
}

// ---- DMA status and completions ------------------------------------------------

void PS2Memory::completeDmaChannel(uint32_t chcrAddress, int32_t channel) {
    setReg(chcrAddress, reg(chcrAddress) & ~ee::chcrStr);
    setDmaStatBit(channel);
    pushDmaCompletion(channel);
}

void PS2Memory::setDmaStatBit(int32_t channel) {
    uint32_t d = reg(ee::dStat) | (1u << (channel & 31));
    // Bit 31 is set when a channel has both its status and mask bits. With mask 0x0004, finishing
    // channel 2 turns 0x00040000 into 0x80040004.
    if (d & (d >> 16) & 0x3FFu) {
        d |= 0x80000000u;
    } else {
        d &= ~0x80000000u;
    }
    setReg(ee::dStat, d);
}

void PS2Memory::pushDmaCompletion(int32_t channel) {
    std::lock_guard<std::mutex> lock(pendingLock_);
    pendingCompletions_.push_back(channel);
    // Changed under the lock together with the list, so the counter equals the list's length
    // whenever the lock is free.
    pendingDmaCompletions.fetch_add(1, std::memory_order_acq_rel);
}

// Hands over all completions in the order they were queued, with repeats kept, and leaves the list
// empty.
std::vector<int32_t> PS2Memory::takePendingInterrupts() {
    std::vector<int32_t> out;
    // Avoids the lock in the common empty case. A completion pushed just after this check stays
    // queued for the next call.
    if (pendingDmaCompletions.load(std::memory_order_acquire) == 0) {
        return out;
    }
    std::lock_guard<std::mutex> lock(pendingLock_);
    out.swap(pendingCompletions_);
    pendingDmaCompletions.fetch_sub(out.size(), std::memory_order_acq_rel);
    return out;
}

} // namespace veskar2
