// Pipeline timing: the cycle each pair issues at, the results waiting in
// the FMAC, FDIV, EFU and integer queues until they retire, and XGKICK's
// transfer to the GS.

#include "runtime/vu/vu_interpreter.h"

#include "runtime/gs/gs.h"
#include "runtime/memory/ps2_memory.h"

#include "vu_internal.h"

#include <cstring>

namespace veskar2 {

using namespace vu_detail;

namespace {

// Claims the lowest free slot by setting its bit: busy 0b0101 yields slot 1. The caller must fill
// the entry and give it a ready cycle, since only retireResults clears the bit. A full queue
// returns null. N must stay below 32 for the shift.
template <typename Entry, size_t N> Entry* freeEntry(Entry (&queue)[N], uint32_t& busy) {
    const uint32_t free = ~busy & ((1u << N) - 1);
    if (free == 0)
        return nullptr;
    const unsigned n = static_cast<unsigned>(__builtin_ctz(free));
    busy |= 1u << n;
    return &queue[n];
}

} // namespace

// Returns the latest ready cycle among everything the pair reads or occupies, and never one before
// the current cycle. It changes no state, so runCycles can ask again after each wait.
uint64_t VuInterpreter::computeIssueCycle(const VuDecodedPair& pair) const {
    uint64_t issue = cycle;
    auto later = [&issue](uint64_t c) {
        if (c > issue)
            issue = c;
    };
    for (const VuRegisterUsage* u : {&pair.upperUsage, &pair.lowerUsage}) {
        // Readiness is kept per lane, so a pair that reads only x does not wait for a late w.
        for (int k = 0; k < u->vfReadCount; ++k)
            for (int lane = 0; lane < 4; ++lane)
                if (u->vfReads[k].mask & laneBit(lane))
                    later(vfReady[u->vfReads[k].reg][lane]);
        // Clearing the lowest set bit each time visits just the registers in the mask.
        for (uint32_t live = u->viReadMask; live != 0; live &= live - 1)
            later(viReady[__builtin_ctz(live)]);
        if (u->accReadMask)
            for (int lane = 0; lane < 4; ++lane)
                if (u->accReadMask & laneBit(lane))
                    later(accReady[lane]);
    }
    const VuRegisterUsage& lo = pair.lowerUsage;
    // There is one Q slot, and queueQ overwrites it, so a new operation must wait until the
    // earlier result has retired.
    if ((lo.unitClass == 3 || lo.waitsQ) && qSlot.pending)
        later(qSlot.readyCycle);
    if (lo.waitsP)
        for (const PEntry& e : pQueue)
            if (e.valid)
                later(e.readyCycle);
    // The unit is free one cycle before its result arrives, so the next operation may overlap the
    // last by a cycle.
    if (lo.unitClass == 4)
        later(efuBusyUntil);
    // The end of a transfer is not predicted here; asking for the next cycle makes runCycles poll
    // until kickActive drops.
    if (lo.unitClass == 7 && kickActive)
        later(cycle + 1);
    return issue;
}

// Records when each written lane or register can be read, using the same latencies as the queued
// writes. The two must agree: an earlier cycle here would let a pair issue and read the old value.
void VuInterpreter::markPending(const VuDecodedPair& pair) {
    const uint64_t c = cycle;
    const VuRegisterUsage& lo = pair.lowerUsage;
    const VuRegisterUsage& up = pair.upperUsage;
    // The lower half's write to a register both halves write is dropped, so only the upper latency
    // counts for it.
    if (lo.vfWriteRegister != 0 && lo.vfWriteRegister != pair.bothWrite)
        for (int lane = 0; lane < 4; ++lane)
            if (lo.vfWriteMask & laneBit(lane))
                vfReady[lo.vfWriteRegister][lane] = c + lo.latency;
    if (up.vfWriteRegister != 0)
        for (int lane = 0; lane < 4; ++lane)
            if (up.vfWriteMask & laneBit(lane))
                vfReady[up.vfWriteRegister][lane] = c + up.latency;
    if (lo.viWriteMask)
        for (int n = 1; n < 16; ++n)
            if (lo.viWriteMask & (1u << n))
                viReady[n] = c + (lo.viLatency ? lo.viLatency : lo.latency);
    for (int lane = 0; lane < 4; ++lane)
        if (up.accWriteMask & laneBit(lane))
            accReady[lane] = c + 1;
}

// Applies each queued result whose cycle has come and recomputes the next cycle with something to
// do. Most of the safety of the early exit rests on the queue functions, which must lower
// nextEventCycle whenever they add an earlier entry.
void VuInterpreter::retireResults() {
    if (cycle < nextEventCycle)
        return;
    uint64_t next = never;
    auto keep = [&next](uint64_t ready) {
        if (ready < next)
            next = ready;
    };
    // Walks a copy of the busy mask, so clearing bits in the member does not disturb the loop.
    for (uint32_t live = flagBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = flagQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        if (e.hasMac)
            mac = e.macValue;
        // Bits 0 to 3 are replaced, while the same bits and the product flags are added to the
        // sticky bits from 6 up. Status 0 with value 1 becomes 0x041.
        if (e.hasStatus)
            status = (status & 0xFF0) | ((((e.statusValue & 0xF) | e.productFlags)) << 6) |
                     (e.statusValue & 0xF);
        // Replaces the sticky bits 6 to 11 and keeps the current flags below them.
        if (e.hasSticky)
            status = (e.statusValue & 0xFC0) | (status & 0x3F);
        if (e.hasClip)
            clip = e.clipValue;
        e.valid = 0;
        flagBusy &= ~(1u << n);
    }
    if (qSlot.pending) {
        if (qSlot.readyCycle <= cycle) {
            q = qSlot.value;
            // Bits 4 and 5 are replaced and their sticky copies in bits 10 and 11 only added to:
            // flag 0x20 on an empty status gives 0x820.
            status = (status & 0xFCF) | (qSlot.flags << 6) | qSlot.flags;
            qSlot.pending = 0;
        } else {
            keep(qSlot.readyCycle);
        }
    }
    for (uint32_t live = pBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = pQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        p = e.value;
        e.valid = 0;
        pBusy &= ~(1u << n);
    }
    for (uint32_t live = storeBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = storeQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        // Checked again at this point, because the entry holds only an offset and the run may have
        // been given a different buffer since it was queued.
        if (dataMemory != nullptr && uint64_t{e.byteOffset} + 16 <= dataSize)
            for (int lane = 0; lane < 4; ++lane)
                if (e.laneMask & laneBit(lane))
                    std::memcpy(dataMemory + e.byteOffset + lane * 4, e.data + lane * 4, 4);
        e.valid = 0;
        storeBusy &= ~(1u << n);
    }
    for (uint32_t live = vfBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = vfQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        // A lane is written only by its newest writer. If write 5 takes eight cycles and a later
        // write 6 takes four, 6 lands first and 5 is then discarded for that lane.
        for (int lane = 0; lane < 4; ++lane)
            if ((e.laneMask & laneBit(lane)) && vfLastWriter[e.reg][lane] == e.sequence)
                vf[e.reg][lane] = e.value[lane];
        e.valid = 0;
        vfBusy &= ~(1u << n);
    }
    for (uint32_t live = viBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = viQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        // Same rule as for the lanes above: an older result never replaces a newer one.
        if (viLastWriter[e.reg] == e.sequence)
            vi[e.reg] = e.value;
        e.valid = 0;
        viBusy &= ~(1u << n);
    }
    for (uint32_t live = accBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = accQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        for (int lane = 0; lane < 4; ++lane)
            if ((e.laneMask & laneBit(lane)) && accLastWriter[lane] == e.sequence)
                acc[lane] = e.value[lane];
        e.valid = 0;
        accBusy &= ~(1u << n);
    }
    // Stays at never if all queues are empty, which makes later calls return at once.
    nextEventCycle = next;
}

// Mac and status results become visible four cycles after issue: queued at 100, they retire at
// 104. The product flags are kept apart because they affect only the sticky bits.
void VuInterpreter::queueFlags(uint32_t macValue, uint32_t statusBits, uint32_t productFlags) {
    FlagEntry* e = freeEntry(flagQueue, flagBusy);
    if (e == nullptr) {
        // The negative code shows in the log which queue ran full.
        reportReserved(true, static_cast<uint32_t>(-1));
        return;
    }
    *e = {};
    e->readyCycle = cycle + 4;
    e->issueCycle = cycle;
    e->macValue = macValue;
    e->statusValue = statusBits;
    e->productFlags = productFlags;
    e->valid = e->hasMac = e->hasStatus = 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueClip(uint32_t judgement) {
    FlagEntry* e = freeEntry(flagQueue, flagBusy);
    if (e == nullptr) {
        reportReserved(true, static_cast<uint32_t>(-3));
        return;
    }
    // Six new bits shift into a 24-bit history. It builds on latestClip, not clip, because earlier
    // judgements may still be in the queue and would be lost. History 0x000001 with judgement 0x02
    // gives 0x000042.
    latestClip = ((latestClip << 6) & 0xFFFFFF) | (judgement & 0x3F);
    *e = {};
    e->readyCycle = cycle + 4;
    e->issueCycle = cycle;
    e->clipValue = latestClip;
    e->valid = e->hasClip = 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueClipSet(uint32_t imm24) {
    FlagEntry* e = freeEntry(flagQueue, flagBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-6));
        return;
    }
    latestClip = imm24 & 0xFFFFFF;
    // The upper half of the same pair has already queued its judgement; this value overrides it.
    // The entry keeps its other flags and retires as usual.
    for (FlagEntry& other : flagQueue)
        if (other.valid && other.issueCycle == cycle)
            other.hasClip = 0;
    *e = {};
    e->readyCycle = cycle + 4;
    e->issueCycle = cycle;
    e->clipValue = latestClip;
    e->valid = e->hasClip = 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueStickySet(uint32_t imm12) {
    FlagEntry* e = freeEntry(flagQueue, flagBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-2));
        return;
    }
    // A status result queued in the same cycle is cancelled so it cannot add sticky bits over
    // these; its mac value still retires.
    for (FlagEntry& other : flagQueue)
        if (other.valid && other.issueCycle == cycle)
            other.hasStatus = 0;
    *e = {};
    e->readyCycle = cycle + 4;
    e->issueCycle = cycle;
    e->statusValue = imm12 & 0xFC0;
    e->valid = e->hasSticky = 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

// Overwrites the single slot without a check, relying on computeIssueCycle having held the pair
// until the slot was empty.
void VuInterpreter::queueQ(uint32_t value, uint32_t latency, uint32_t flags) {
    qSlot.readyCycle = cycle + latency;
    qSlot.value = value;
    qSlot.flags = flags & 0x30;
    qSlot.pending = 1;
    if (qSlot.readyCycle < nextEventCycle)
        nextEventCycle = qSlot.readyCycle;
}

void VuInterpreter::queueP(uint32_t value, uint32_t latency) {
    PEntry* e = freeEntry(pQueue, pBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-7));
        return;
    }
    e->readyCycle = cycle + latency;
    e->value = value;
    e->valid = 1;
    // With latency 11 at cycle 100 the result is ready at 111 and the unit free at 110. Latency 0
    // is handled apart so the value does not fall before the current cycle.
    efuBusyUntil = latency == 0 ? cycle : cycle + latency - 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueStore(uint32_t byteOffset, const uint8_t* bytes, uint8_t laneMask) {
    StoreEntry* e = freeEntry(storeQueue, storeBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-4));
        return;
    }
    e->readyCycle = cycle + 1;
    e->byteOffset = byteOffset;
    // Copied now, so a register change before the store lands does not alter what is written.
    std::memcpy(e->data, bytes, 16);
    e->laneMask = laneMask;
    e->valid = 1;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueVfWrite(uint8_t reg, uint8_t laneMask, const uint32_t* value,
                                 uint32_t latency) {
    if (reg == 0 || laneMask == 0)
        return;
    VfWriteEntry* e = freeEntry(vfQueue, vfBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-9));
        return;
    }
    // The sequence number is shared by the register and accumulator queues and grows with each
    // write, which lets retireResults tell the newest writer.
    ++sequence;
    e->readyCycle = cycle + latency;
    e->sequence = sequence;
    std::memcpy(e->value, value, 16);
    e->reg = reg;
    e->laneMask = laneMask;
    e->valid = 1;
    for (int lane = 0; lane < 4; ++lane)
        if (laneMask & laneBit(lane))
            vfLastWriter[reg][lane] = sequence;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueViWrite(uint8_t reg, int32_t value, uint32_t latency) {
    if (reg == 0)
        return;
    ViWriteEntry* e = freeEntry(viQueue, viBusy);
    if (e == nullptr) {
        reportReserved(false, static_cast<uint32_t>(-10));
        return;
    }
    ++sequence;
    e->readyCycle = cycle + latency;
    e->sequence = sequence;
    e->value = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
    e->reg = reg;
    e->valid = 1;
    // From here on, older entries for this register are void even if they retire later.
    viLastWriter[reg] = sequence;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

void VuInterpreter::queueAccWrite(uint8_t laneMask, const uint32_t* value) {
    AccWriteEntry* e = freeEntry(accQueue, accBusy);
    if (e == nullptr) {
        reportReserved(true, static_cast<uint32_t>(-11));
        return;
    }
    ++sequence;
    // One cycle matches the ready time markPending sets, so the next pair can already read the
    // result.
    e->readyCycle = cycle + 1;
    e->sequence = sequence;
    std::memcpy(e->value, value, 16);
    e->laneMask = laneMask;
    e->valid = 1;
    for (int lane = 0; lane < 4; ++lane)
        if (laneMask & laneBit(lane))
            accLastWriter[lane] = sequence;
    if (e->readyCycle < nextEventCycle)
        nextEventCycle = e->readyCycle;
}

// Only prepares the transfer; stepXgkick copies the data cycle by cycle, so stores made meanwhile
// can still reach the packet. The start address counts 16-byte units and wraps at the data size.
void VuInterpreter::startXgkick(int32_t viValue) {
    if (unit != 1 || dataMemory == nullptr || dataSize < 16)
        return;
    std::memset(kickBuffer, 0, sizeof(kickBuffer));
    kickStart = ((static_cast<uint32_t>(viValue) & 0xFFFF) * 16) % dataSize;
    kickPacketSize = kickCopied = kickTagEnd = 0;
    kickEop = 0;
    // The next cycle raises the credit to 2, so the first 16 bytes are copied right away and later
    // ones every second cycle.
    kickCredit = 1;
    kickActive = 1;
}

// Copies 16 bytes for every two credits, follows the GIF tags to find where the packet ends and
// hands it over whole.
void VuInterpreter::stepXgkick() {
    if (!kickActive || dataMemory == nullptr || dataSize == 0)
        return;
    ++kickCredit;
    while (kickCredit >= 2 && kickActive) {
        kickCredit -= 2;
        if (kickCopied > 0xFFF0) {
            reportReserved(false, static_cast<uint32_t>(-5));
            kickActive = 0;
            return;
        }
        const uint32_t at = kickCopied;
        // The source wraps at the end of data memory: with 0x4000 bytes and a start of 0x3FF0, the
        // second copy reads from 0.
        const uint64_t from = (uint64_t{kickStart} + at) % dataSize;
        if (from + 16 <= dataSize)
            std::memcpy(kickBuffer + at, dataMemory + from, 16);
        else
            for (uint32_t k = 0; k < 16; ++k)
                kickBuffer[at + k] = dataMemory[(from + k) % dataSize];
        kickCopied += 16;
        // Zero means the 16 bytes just copied are a tag, not data.
        if (kickTagEnd == 0) {
            uint64_t tag0, tag1;
            std::memcpy(&tag0, kickBuffer + at, 8);
            std::memcpy(&tag1, kickBuffer + at + 8, 8);
            (void)tag1;
            const uint64_t nloop = tag0 & 0x7FFF;
            const bool eop = (tag0 >> 15) & 1;
            const uint32_t flg = (tag0 >> 58) & 3;
            uint64_t nreg = (tag0 >> 60) & 0xF;
            // The field has four bits, and 0 stands for 16 registers.
            if (nreg == 0)
                nreg = 16;
            uint64_t length;
            if (flg == 0)
                length = nloop * nreg * 16;
            else if (flg == 1)
                length = ((nloop * nreg + 1) & ~uint64_t{1}) * 8;
            else
                length = nloop * 16;
            // Computed in 64 bits and checked before kickTagEnd is set, so a tag that claims more
            // than the buffer has left stops the transfer.
            if (16 + length > uint64_t{kickBufferBytes} - at) {
                reportReserved(false, static_cast<uint32_t>(-5));
                kickActive = 0;
                return;
            }
            kickTagEnd = static_cast<uint32_t>(at + 16 + length);
            kickEop = eop;
            if (eop)
                kickPacketSize = kickTagEnd;
        }
        // Also true at once for a tag without data, whose end is the end of the tag itself.
        if (kickCopied >= kickTagEnd) {
            if (kickEop) {
                // Packets go through memory when there is one; the frontend is called directly
                // only without it.
                if (memory != nullptr)
                    memory->submitGifPacket(1, kickBuffer, kickPacketSize, true, false);
                else if (gsFrontend != nullptr)
                    gsFrontend->processGifPacket(kickBuffer, kickPacketSize);
                kickActive = 0;
            } else {
                // More tags follow, so the next 16 bytes are read as a tag and appended to the
                // same packet.
                kickTagEnd = 0;
                kickEop = 0;
            }
        }
    }
}

} // namespace veskar2
