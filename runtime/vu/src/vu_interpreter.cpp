// The interpreter's state and run loop: construction and reset, the runs
// and their cycle budget, and the step that issues one instruction pair.

#include "runtime/vu/vu_interpreter.h"

#include "runtime/memory/ps2_memory.h"

#include "platform/log.h"
#include "vu_internal.h"

#include <atomic>
#include <cfenv>
#include <cstdio>
#include <cstring>

namespace veskar2 {

using namespace vu_detail;

namespace {

// Shared by the interpreters of both units; relaxed order is enough because nothing else is
// published through it.
std::atomic<uint32_t> budgetCounter{0};

} // namespace

uint32_t VuInterpreter::budgetCutOffs() {
    return budgetCounter.load(std::memory_order_relaxed);
}

// The wipe also covers the fields neither helper below touches, such as cacheValid, so the first
// cached fetch must build the decode cache.
VuInterpreter::VuInterpreter(int unitNumber) {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    unit = static_cast<uint8_t>(unitNumber & 1);
    nextEventCycle = never;
    clearRegisters();
    cycle = 0;
    resetPipeline();
}

// Leaves register 0 as (0, 0, 0, 1.0) and starts q and r at the bits of 1.0. Run it before
// resetPipeline, which copies clip into latestClip.
void VuInterpreter::clearRegisters() {
    std::memset(vf, 0, sizeof(vf));
    std::memset(vi, 0, sizeof(vi));
    std::memset(acc, 0, sizeof(acc));
    p = i = 0;
    tpc = mac = clip = status = 0;
    ePending = stopAfterDelaySlot = 0;
    dBitEnable = tBitEnable = dBitStopped = tBitStopped = 0;
    top = itop = 0;
    branchPending = 0;
    branchTarget = branchDelay = 0;
    vf[0][3] = 0x3F800000u;
    q = 0x3F800000u;
    r = 0x3F800000u;
}

void VuInterpreter::reset() {
    clearRegisters();
    cycle = 0;
    resetPipeline();
}

// Throws away results still in flight without writing them to registers or data memory. The cycle
// count stays as it is: ready cycles of 0 simply lie in the past, so nothing waits on them. This
// is also where stopped is cleared after a reserved instruction.
void VuInterpreter::resetPipeline() {
    std::memset(flagQueue, 0, sizeof(flagQueue));
    qSlot = {};
    std::memset(pQueue, 0, sizeof(pQueue));
    std::memset(storeQueue, 0, sizeof(storeQueue));
    std::memset(vfQueue, 0, sizeof(vfQueue));
    std::memset(viQueue, 0, sizeof(viQueue));
    std::memset(accQueue, 0, sizeof(accQueue));
    nextEventCycle = never;
    flagBusy = pBusy = storeBusy = vfBusy = viBusy = accBusy = 0;
    kickStart = kickPacketSize = kickCopied = kickTagEnd = kickCredit = 0;
    kickActive = kickEop = 0;
    std::memset(vfReady, 0, sizeof(vfReady));
    std::memset(viReady, 0, sizeof(viReady));
    std::memset(accReady, 0, sizeof(accReady));
    std::memset(vfLastWriter, 0, sizeof(vfLastWriter));
    std::memset(viLastWriter, 0, sizeof(viLastWriter));
    std::memset(accLastWriter, 0, sizeof(accLastWriter));
    sequence = 0;
    efuBusyUntil = 0;
    viBackupValue = 0;
    viBackupIndex = viBackupValid = 0;
    stopped = 0;
    deferredDStop = deferredTStop = 0;
    // Clip judgements build on latestClip, so it must restart from the value now visible.
    latestClip = clip;
}

// Starts at a new address with an empty pipeline and no branch or stop request carried over. The
// other registers keep what the previous program left, and the cycle count runs on.
VuRunResult VuInterpreter::runMicroProgram(uint8_t* microMemory, uint32_t microSize, uint8_t* data,
                                           uint32_t size, GsFrontend* gs, PS2Memory* mem,
                                           uint32_t startAddress, uint32_t newTop, uint32_t newItop,
                                           uint32_t cycleBudget) {
    resetPipeline();
    tpc = startAddress & addressMask();
    ePending = stopAfterDelaySlot = dBitStopped = tBitStopped = 0;
    branchPending = 0;
    branchTarget = branchDelay = 0;
    top = newTop;
    itop = newItop;
    vf[0][0] = vf[0][1] = vf[0][2] = 0;
    vf[0][3] = 0x3F800000u;
    return runCycles(microMemory, microSize, data, size, gs, mem, cycleBudget);
}

// Picks up where a run ended: tpc, the queues, a pending branch and a pending end all stay in
// force. After a reserved instruction it runs nothing, since stopped holds until the pipeline is
// reset.
VuRunResult VuInterpreter::continueMicroProgram(uint8_t* microMemory, uint32_t microSize,
                                                uint8_t* data, uint32_t size, GsFrontend* gs,
                                                PS2Memory* mem, uint32_t newTop, uint32_t newItop,
                                                uint32_t cycleBudget) {
    top = newTop;
    itop = newItop;
    dBitStopped = tBitStopped = 0;
    if (stopped) {
        budgetEnded = 0;
        return {};
    }
    return runCycles(microMemory, microSize, data, size, gs, mem, cycleBudget);
}

// Prints the first five occurrences and then each thousandth, counted over both units together, so
// a program that is cut off every time does not flood the log.
void VuInterpreter::budgetLine(uint32_t cycleBudget) {
    const uint32_t n = budgetCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 5 || n % 1000 == 0)
        log::print(log::blocks::err,
                   "[VU%u] program cut off after its %u-cycle budget (occurrence %u)\n",
                   unsigned{unit}, cycleBudget, n);
}

// Issues pairs until the program ends, an instruction is reserved, tpc leaves micro memory or the
// budget is used up. The loop is left by break and not by return, so the host's rounding mode is
// put back below.
VuRunResult VuInterpreter::runCycles(uint8_t* microMemory, uint32_t microSize, uint8_t* data,
                                     uint32_t size, GsFrontend* gs, PS2Memory* mem,
                                     uint32_t cycleBudget) {
    dataMemory = data;
    dataSize = size;
    gsFrontend = gs;
    memory = mem;
    budgetEnded = 0;

    const int savedRounding = std::fegetround();
    // Float arithmetic inside the loop rounds toward zero. The mode belongs to the host thread, so
    // it must not leak to the caller.
    const bool roundingSet = std::fesetround(FE_TOWARDZERO) == 0;

    // The budget becomes an absolute cycle, because the count continues from run to run.
    const uint64_t end = cycle + cycleBudget;
    // The generation counter describes the unit's own micro memory, so only a program running from
    // there may use the cache; another buffer is decoded pair by pair.
    const bool cacheServes = mem != nullptr && microMemory != nullptr &&
                             microMemory == (unit == 1 ? mem->vu1Micro() : mem->vu0Micro());
    const MemoryStat generationStat =
        unit == 1 ? MemoryStat::vu1MicroGeneration : MemoryStat::vu0MicroGeneration;

    if (cycle < end) {
        while (!stopped) {
            retireResults();
            // A pair takes 8 bytes. The 64-bit sum cannot wrap, so a tpc near the top of the range
            // still fails the test.
            if (uint64_t{tpc} + 8 > microSize)
                break;

            // Holds a pair decoded outside the cache; pair may point at it until the end of this
            // pass.
            VuDecodedPair direct;
            const VuDecodedPair* pair;
            if (cacheServes && (tpc & 7) == 0) {
                const uint64_t generation = mem->memoryStat(generationStat);
                // A difference in buffer, owner, size or generation makes the decoded pairs stale,
                // so they are built again before use.
                if (!cacheValid || cacheMicro != microMemory || cacheMemory != mem ||
                    cacheSize != microSize || cacheGeneration != generation)
                    buildDecodeCache(microMemory, microSize, mem, generation);
                if (tpc / 8 < decodeCachePairs) {
                    pair = &decodeCache[tpc / 8];
                } else {
                    direct = decodePair(microMemory, tpc);
                    pair = &direct;
                }
            } else {
                direct = decodePair(microMemory, tpc);
                pair = &direct;
            }

            if (pair->upperUsage.invalid) {
                reportReserved(true, pair->upperWord);
                break;
            }
            if (pair->lowerUsage.invalid) {
                reportReserved(false, pair->lowerWord);
                break;
            }

            bool cutOff = false;
            // The issue cycle is worked out again after each wait, because a running XGKICK only
            // asks for one more cycle at a time and its end is not known ahead.
            for (uint64_t issue = computeIssueCycle(*pair); issue > cycle;
                 issue = computeIssueCycle(*pair)) {
                // The pair cannot issue inside the budget. The clock still runs up to the end, and
                // tpc stays on this pair, so a continued run issues it first.
                if (issue >= end) {
                    while (cycle < end)
                        advanceCycle();
                    budgetLine(cycleBudget);
                    cutOff = true;
                    break;
                }
                while (cycle < issue)
                    advanceCycle();
            }
            if (cutOff) {
                budgetEnded = 1;
                break;
            }

            // Must come before tpc moves: branch targets and link values are computed from the
            // address of the pair being executed.
            executeStep(*pair);
            // Writes to register 0 are made in place and never queued, so its constants are
            // restored after each pair.
            vf[0][0] = vf[0][1] = vf[0][2] = 0;
            vf[0][3] = 0x3F800000u;
            vi[0] = 0;
            // The last pair is followed by address 0: with 0x1000 bytes, 0xFF8 leads to 0.
            tpc = tpc + 8 < microSize ? tpc + 8 : 0;
            if (stopped)
                break;
            // A branch sets branchDelay to 1, so its own step only counts down and the next pair
            // still runs. A branch at 0x100 to 0x200 executes 0x108 and then continues at 0x200.
            if (branchPending) {
                if (branchDelay > 0) {
                    --branchDelay;
                } else {
                    branchPending = 0;
                    tpc = branchTarget & addressMask();
                }
            }

            // An E bit lets one more pair run before the end. A D or T request on an ordinary pair
            // ends the run at once, but on a branch it waits for the delay slot. The waiting cases
            // are tested first, so the extra pair is the one that closes the run.
            bool ended = false;
            const bool dRequest = pair->dBit && dBitEnable;
            const bool tRequest = pair->tBit && tBitEnable;
            const bool isBranch = pair->lowerUsage.unitClass == 6;
            if (stopAfterDelaySlot) {
                dBitStopped = deferredDStop;
                tBitStopped = deferredTStop;
                ended = true;
            } else if (ePending) {
                ended = true;
            } else if ((dRequest || tRequest) && !isBranch) {
                dBitStopped = dRequest;
                tBitStopped = tRequest;
                ended = true;
            } else if (pair->eBit) {
                ePending = 1;
            } else if (dRequest || tRequest) {
                stopAfterDelaySlot = 1;
                deferredDStop = dRequest;
                deferredTStop = tRequest;
            }

            advanceCycle();
            if (ended) {
                // Drains the queues and any XGKICK, so the caller finds registers, flags and data
                // memory complete.
                while (anythingPending())
                    advanceCycle();
                ePending = stopAfterDelaySlot = deferredDStop = deferredTStop = 0;
                break;
            }
            // Reached only if the program has not ended, so one that finishes exactly on its last
            // cycle is not reported as cut off.
            if (cycle >= end) {
                // VU1 is resumed by its continue callback; a VU0 call has no
                // continuation, so its caller must hear of the cut.
                if (unit == 0)
                    budgetLine(cycleBudget);
                budgetEnded = 1;
                break;
            }
        }
    }

    if (roundingSet && savedRounding >= 0)
        std::fesetround(savedRounding);
    VuRunResult result;
    result.stoppedOnD = dBitStopped != 0;
    result.stoppedOnT = tBitStopped != 0;
    result.budgetEnded = budgetEnded != 0;
    return result;
}

// Results retire before XGKICK copies, so a store that lands in this cycle is seen by the
// transfer.
void VuInterpreter::advanceCycle() {
    ++cycle;
    retireResults();
    stepXgkick();
}

bool VuInterpreter::anythingPending() const {
    return qSlot.pending || kickActive ||
           (flagBusy | pBusy | storeBusy | vfBusy | viBusy | accBusy);
}

// Besides reserved instructions, the queue functions call this with a small negative code when no
// entry is free, and XGKICK when a packet does not fit. Setting stopped ends the run after the
// current step.
void VuInterpreter::reportReserved(bool isUpper, uint32_t code) {
    log::print(log::blocks::err, "[VU%u reserved %s] cycle=%llu pc=0x%x instruction=0x%x\n",
               unsigned{unit}, isUpper ? "upper" : "lower", static_cast<unsigned long long>(cycle),
               tpc, code);
    stopped = 1;
}

// The instructions write registers in place. Each result is then lifted out, the old value put
// back and the result queued with its latency, so following pairs see the old value until it
// retires. A new kind of register write needs the same save, restore and queue steps.
void VuInterpreter::executeStep(const VuDecodedPair& pair) {
    const VuRegisterUsage& up = pair.upperUsage;
    const VuRegisterUsage& lo = pair.lowerUsage;
    // Read before the lower instruction runs, since that may set up another branch and change both
    // fields.
    const bool delaySlot = branchPending && branchDelay == 0;

    // Finds the lowest register in the mask, bit 0 ignored; 0 means nothing to queue.
    unsigned viM = 0;
    for (unsigned n = 1; n < 16; ++n)
        if (lo.viWriteMask & (1u << n)) {
            viM = n;
            break;
        }
    const int32_t oldVi = vi[viM];
    const unsigned u = up.vfWriteMask ? up.vfWriteRegister : 0;
    // If both halves write the same register, only the upper result is queued.
    const unsigned l = (lo.vfWriteMask && lo.vfWriteRegister != u) ? lo.vfWriteRegister : 0;
    uint32_t oldU[4], oldL[4], oldAcc[4];
    std::memcpy(oldU, vf[u], 16);
    std::memcpy(oldL, vf[l], 16);
    std::memcpy(oldAcc, acc, 16);

    // The lower word is a float constant here, not an instruction. It is stored after the upper
    // half runs, so that half still reads the previous i.
    if (pair.iBit) {
        executeUpper(pair.upperWord);
        i = cleanBits(pair.lowerWord);
    } else if (pair.sharedRegister != 0) {
        const unsigned s = pair.sharedRegister;
        uint32_t kept[4], upperValue[4];
        std::memcpy(kept, vf[s], 16);
        executeUpper(pair.upperWord);
        std::memcpy(upperValue, vf[s], 16);
        std::memcpy(vf[s], kept, 16);
        executeLower(pair.lowerWord, dataMemory, dataSize);
        std::memcpy(vf[s], upperValue, 16);
    } else {
        executeUpper(pair.upperWord);
        executeLower(pair.lowerWord, dataMemory, dataSize);
    }
    // The saved value serves only the pair right after the write; that pair has now executed.
    viBackupValid = 0;

    if (u != 0) {
        uint32_t value[4];
        std::memcpy(value, vf[u], 16);
        std::memcpy(vf[u], oldU, 16);
        queueVfWrite(static_cast<uint8_t>(u), up.vfWriteMask, value, up.latency);
    }
    if (l != 0) {
        uint32_t value[4];
        std::memcpy(value, vf[l], 16);
        std::memcpy(vf[l], oldL, 16);
        queueVfWrite(static_cast<uint8_t>(l), lo.vfWriteMask, value, lo.latency);
    }
    if (up.accWriteMask) {
        uint32_t value[4];
        std::memcpy(value, acc, 16);
        std::memcpy(acc, oldAcc, 16);
        queueAccWrite(up.accWriteMask, value);
    }
    if (viM != 0) {
        const int32_t value = vi[viM];
        vi[viM] = oldVi;
        queueViWrite(static_cast<uint8_t>(viM), value, lo.viLatency ? lo.viLatency : lo.latency);
        markPending(pair);
        // Keeps the value from before the write for a conditional branch in the next pair: if a
        // register goes from 5 to 6, that branch still compares 5. A write in a delay slot keeps
        // no such copy.
        if (lo.integerViWrite && !delaySlot) {
            viBackupValue = oldVi;
            viBackupIndex = static_cast<uint8_t>(viM);
            viBackupValid = 1;
        }
    } else {
        markPending(pair);
    }
}

} // namespace veskar2
