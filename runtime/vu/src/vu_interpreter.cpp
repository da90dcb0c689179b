#include "runtime/vu/vu_interpreter.h"

#include "runtime/gs/gs.h"
#include "runtime/memory/ps2_memory.h"

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace veskar2 {
namespace {

constexpr uint64_t never = ~uint64_t{0};
constexpr uint32_t largestFloat = 0x7F7FFFFFu;
constexpr double largestFloatValue = 3.4028234663852886e38;
constexpr double smallestNormal = 1.1754943508222875e-38;

std::atomic<uint32_t> budgetCounter{0};

inline uint32_t cleanBits(uint32_t bits) {
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (exponent == 0)
        return bits & 0x80000000u;
    if (exponent == 255)
        return (bits & 0x80000000u) | 0x7F7FFFFFu;
    return bits;
}

float asFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint32_t asBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

float cleanF(uint32_t bits) {
    return asFloat(cleanBits(bits));
}

uint32_t cleanResult(float f) {
    return cleanBits(asBits(f));
}

uint8_t laneBit(int lane) {
    return static_cast<uint8_t>(8u >> lane);
}

uint8_t destOf(uint32_t word) {
    return static_cast<uint8_t>((word >> 21) & 0xF);
}

unsigned fsOf(uint32_t word) {
    return (word >> 11) & 0x1F;
}

unsigned ftOf(uint32_t word) {
    return (word >> 16) & 0x1F;
}

unsigned fdOf(uint32_t word) {
    return (word >> 6) & 0x1F;
}

unsigned isOf(uint32_t word) {
    return (word >> 11) & 0xF;
}

unsigned itOf(uint32_t word) {
    return (word >> 16) & 0xF;
}

unsigned idOf(uint32_t word) {
    return (word >> 6) & 0xF;
}

int fsfOf(uint32_t word) {
    return (word >> 21) & 3;
}

int ftfOf(uint32_t word) {
    return (word >> 23) & 3;
}

int32_t imm11Of(uint32_t word) {
    return static_cast<int32_t>(word << 21) >> 21;
}

uint32_t imm15Of(uint32_t word) {
    return (word & 0x7FF) | (((word >> 21) & 0xF) << 11);
}

uint32_t imm12Of(uint32_t word) {
    return (word & 0x7FF) | (((word >> 21) & 1) << 11);
}

int32_t imm5Of(uint32_t word) {
    return static_cast<int32_t>(word << 21) >> 27;
}

unsigned specialCode(uint32_t word) {
    return ((word >> 6) & 0x1F) * 4 + (word & 3);
}

int32_t signExtend16(int32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

// Flags of an exact result: Z, S, U, O in bits 0-3.
uint32_t classify(double e, uint32_t& lane, bool fixLane) {
    uint32_t flags = std::signbit(e) ? 2u : 0u;
    const uint32_t sign = std::signbit(e) ? 0x80000000u : 0u;
    const double m = std::fabs(e);
    if (m == 0.0) {
        flags |= 1u;
        if (fixLane)
            lane = sign;
    } else if (m > largestFloatValue) {
        flags |= 8u;
        if (fixLane)
            lane = sign | largestFloat;
    } else if (m < smallestNormal) {
        flags |= 4u | 1u;
        if (fixLane)
            lane = sign;
    }
    return flags;
}

void addVfRead(VuRegisterUsage& u, unsigned reg, uint8_t mask) {
    if (mask == 0)
        return;
    for (int k = 0; k < u.vfReadCount; ++k)
        if (u.vfReads[k].reg == reg) {
            u.vfReads[k].mask |= mask;
            return;
        }
    if (u.vfReadCount < 2)
        u.vfReads[u.vfReadCount++] = {static_cast<uint8_t>(reg), mask};
}

void addViRead(VuRegisterUsage& u, unsigned reg) {
    if (reg != 0)
        u.viReadMask |= static_cast<uint16_t>(1u << reg);
}

void addViWrite(VuRegisterUsage& u, unsigned reg) {
    if (reg != 0)
        u.viWriteMask |= static_cast<uint16_t>(1u << reg);
}

void setVfWrite(VuRegisterUsage& u, unsigned reg, uint8_t mask) {
    if (reg != 0 && mask != 0) {
        u.vfWriteRegister = static_cast<uint8_t>(reg);
        u.vfWriteMask = mask;
    }
}

enum FmacKind { kAdd, kSub, kMadd, kMsub, kMul };
enum BSource { kBroadcast, kPerLane, kQ, kI };

} // namespace

uint32_t cleanVuFloat(uint32_t bits) {
    return cleanBits(bits);
}

namespace {

// A NaN becomes +FLT_MAX, as the recompiler's limited steps make it.
float efuLimit(float v) {
    if (v != v)
        return asFloat(largestFloat);
    return std::fmax(std::fmin(v, asFloat(largestFloat)), -asFloat(largestFloat));
}

// atan(other / x) as the series of (other - x) / (x + other).
float atanOfQuotient(float x, float other) {
    const float difference = efuLimit(other - x);
    const float total = efuLimit(x + other);
    return vuAtanPolynomial(efuLimit(difference / total));
}

} // namespace

float vuAtanPolynomial(float u) {
    static constexpr uint32_t coefficients[8] = {0x3F7FFFF5u, 0xBEAAA61Cu, 0x3E4C40A6u,
                                                 0xBE0E6C63u, 0x3DC577DFu, 0xBD6501C4u,
                                                 0x3CB31652u, 0xBB84D7E7u};
    float sum = u * asFloat(coefficients[0]);
    float power = u;
    for (int k = 1; k < 8; ++k) {
        power = efuLimit(power * u);
        power = efuLimit(power * u);
        sum = efuLimit(sum + power * asFloat(coefficients[k]));
    }
    return sum + asFloat(0x3F490FDBu);
}

uint32_t VuInterpreter::budgetCutOffs() {
    return budgetCounter.load(std::memory_order_relaxed);
}

// ---- construction and reset -------------------------------------------------

VuInterpreter::VuInterpreter(int unitNumber) {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    unit = static_cast<uint8_t>(unitNumber & 1);
    nextEventCycle = never;
    clearRegisters();
    cycle = 0;
    resetPipeline();
}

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
    latestClip = clip;
}

// ---- runs ---------------------------------------------------------------------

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

void VuInterpreter::budgetLine(uint32_t cycleBudget) {
    const uint32_t n = budgetCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 5 || n % 1000 == 0)
        std::fprintf(stderr, "[VU%u] program cut off after its %u-cycle budget (occurrence %u)\n",
                     unsigned{unit}, cycleBudget, n);
}

VuRunResult VuInterpreter::runCycles(uint8_t* microMemory, uint32_t microSize, uint8_t* data,
                                     uint32_t size, GsFrontend* gs, PS2Memory* mem,
                                     uint32_t cycleBudget) {
    dataMemory = data;
    dataSize = size;
    gsFrontend = gs;
    memory = mem;
    budgetEnded = 0;

    const int savedRounding = std::fegetround();
    const bool roundingSet = std::fesetround(FE_TOWARDZERO) == 0;

    const uint64_t end = cycle + cycleBudget;
    const bool cacheServes = mem != nullptr && microMemory != nullptr &&
                             microMemory == (unit == 1 ? mem->vu1Micro() : mem->vu0Micro());
    const MemoryStat generationStat =
        unit == 1 ? MemoryStat::vu1MicroGeneration : MemoryStat::vu0MicroGeneration;

    if (cycle < end) {
        while (!stopped) {
            retireResults();
            if (uint64_t{tpc} + 8 > microSize)
                break;

            VuDecodedPair direct;
            const VuDecodedPair* pair;
            if (cacheServes && (tpc & 7) == 0) {
                const uint64_t generation = mem->memoryStat(generationStat);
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
            for (uint64_t issue = computeIssueCycle(*pair); issue > cycle;
                 issue = computeIssueCycle(*pair)) {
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

            executeStep(*pair);
            vf[0][0] = vf[0][1] = vf[0][2] = 0;
            vf[0][3] = 0x3F800000u;
            vi[0] = 0;
            tpc = tpc + 8 < microSize ? tpc + 8 : 0;
            if (stopped)
                break;
            if (branchPending) {
                if (branchDelay > 0) {
                    --branchDelay;
                } else {
                    branchPending = 0;
                    tpc = branchTarget & addressMask();
                }
            }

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
                while (anythingPending())
                    advanceCycle();
                ePending = stopAfterDelaySlot = deferredDStop = deferredTStop = 0;
                break;
            }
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

void VuInterpreter::advanceCycle() {
    ++cycle;
    retireResults();
    stepXgkick();
}

bool VuInterpreter::anythingPending() const {
    return qSlot.pending || kickActive ||
           (flagBusy | pBusy | storeBusy | vfBusy | viBusy | accBusy);
}

void VuInterpreter::reportReserved(bool isUpper, uint32_t code) {
    std::fprintf(stderr, "[VU%u reserved %s] cycle=%llu pc=0x%x instruction=0x%x\n", unsigned{unit},
                 isUpper ? "upper" : "lower", static_cast<unsigned long long>(cycle), tpc, code);
    stopped = 1;
}

// ---- the execution step -------------------------------------------------------

void VuInterpreter::executeStep(const VuDecodedPair& pair) {
    const VuRegisterUsage& up = pair.upperUsage;
    const VuRegisterUsage& lo = pair.lowerUsage;
    const bool delaySlot = branchPending && branchDelay == 0;

    unsigned viM = 0;
    for (unsigned n = 1; n < 16; ++n)
        if (lo.viWriteMask & (1u << n)) {
            viM = n;
            break;
        }
    const int32_t oldVi = vi[viM];
    const unsigned u = up.vfWriteMask ? up.vfWriteRegister : 0;
    const unsigned l = (lo.vfWriteMask && lo.vfWriteRegister != u) ? lo.vfWriteRegister : 0;
    uint32_t oldU[4], oldL[4], oldAcc[4];
    std::memcpy(oldU, vf[u], 16);
    std::memcpy(oldL, vf[l], 16);
    std::memcpy(oldAcc, acc, 16);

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
        if (lo.integerViWrite && !delaySlot) {
            viBackupValue = oldVi;
            viBackupIndex = static_cast<uint8_t>(viM);
            viBackupValid = 1;
        }
    } else {
        markPending(pair);
    }
}

// ---- upper instructions ---------------------------------------------------------

void VuInterpreter::writeMasked(uint32_t* destination, const uint32_t* values, uint8_t dest) {
    for (int k = 0; k < 4; ++k)
        if (dest & laneBit(k))
            destination[k] = values[k];
}

void VuInterpreter::fmac(int kind, uint32_t* target, uint32_t word, int bLane, int bSource,
                         bool opLanes) {
    const uint8_t dest = destOf(word);
    if (dest == 0)
        return;
    const uint32_t* fsr = vf[fsOf(word)];
    const uint32_t* ftr = vf[ftOf(word)];
    const bool product = kind == kMadd || kind == kMsub;
    uint32_t values[4];
    uint32_t macWord = 0, statusBits = 0, productBits = 0;
    static const int opA[4] = {1, 2, 0, 3};
    static const int opB[4] = {2, 0, 1, 3};
    for (int k = 0; k < 4; ++k) {
        if (!(dest & laneBit(k)))
            continue;
        float a, b;
        if (opLanes) {
            a = cleanF(fsr[opA[k]]);
            b = cleanF(ftr[opB[k]]);
        } else {
            a = cleanF(fsr[k]);
            switch (bSource) {
            case kBroadcast:
                b = cleanF(ftr[bLane]);
                break;
            case kPerLane:
                b = cleanF(ftr[k]);
                break;
            case kQ:
                b = cleanF(q);
                break;
            default:
                b = cleanF(i);
                break;
            }
        }
        const float c = product ? cleanF(acc[k]) : 0.0f;
        float v;
        double e;
        const double exactProduct = static_cast<double>(a) * static_cast<double>(b);
        switch (kind) {
        case kAdd:
            v = a + b;
            e = static_cast<double>(a) + static_cast<double>(b);
            break;
        case kSub:
            v = a - b;
            e = static_cast<double>(a) - static_cast<double>(b);
            break;
        case kMadd: {
            const float m = a * b;
            v = c + m;
            e = static_cast<double>(c) + exactProduct;
            break;
        }
        case kMsub: {
            const float m = a * b;
            v = c - m;
            e = static_cast<double>(c) - exactProduct;
            break;
        }
        default:
            v = a * b;
            e = exactProduct;
            break;
        }
        if (opLanes && k == 3) {
            v = 0.0f;
            e = 0.0;
        }
        uint32_t lane = asBits(v);
        // O and U come from the exact result; Z and S describe the lane as
        // stored, which a multiply-add can leave at zero while its exact
        // result is not (the product was rounded before the sum).
        const uint32_t flags = (classify(e, lane, true) & 12u) |
                               ((lane & 0x7FFFFFFFu) == 0 ? 1u : 0u) | ((lane >> 31) ? 2u : 0u);
        values[k] = lane;
        const unsigned bit = 3 - k;
        macWord |= ((flags & 1u) << bit) | (((flags >> 1) & 1u) << (4 + bit)) |
                   (((flags >> 2) & 1u) << (8 + bit)) | (((flags >> 3) & 1u) << (12 + bit));
        statusBits |= flags;
        if (product) {
            uint32_t unused = 0;
            productBits |= classify(exactProduct, unused, false);
        }
    }
    queueFlags(macWord, statusBits, productBits);
    writeMasked(target, values, dest);
}

void VuInterpreter::executeUpper(uint32_t word) {
    currentUpper = word;
    const unsigned opcode = word & 0x3F;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), fd = fdOf(word);
    const int bc = word & 3;

    auto maxMini = [&](bool isMax, int bSource) {
        uint32_t values[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t aBits = cleanBits(vf[fs][k]);
            uint32_t bBits;
            switch (bSource) {
            case kBroadcast:
                bBits = cleanBits(vf[ft][bc]);
                break;
            case kPerLane:
                bBits = cleanBits(vf[ft][k]);
                break;
            default:
                bBits = cleanBits(i);
                break;
            }
            const float a = asFloat(aBits), b = asFloat(bBits);
            values[k] = (isMax ? a > b : a < b) ? aBits : bBits;
        }
        writeMasked(vf[fd], values, dest);
    };

    if (opcode < 0x3C) {
        uint32_t* out = vf[fd];
        switch (opcode) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
            fmac(kAdd, out, word, bc, kBroadcast, false);
            return;
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
            fmac(kSub, out, word, bc, kBroadcast, false);
            return;
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0B:
            fmac(kMadd, out, word, bc, kBroadcast, false);
            return;
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:
            fmac(kMsub, out, word, bc, kBroadcast, false);
            return;
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
            maxMini(true, kBroadcast);
            return;
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
            maxMini(false, kBroadcast);
            return;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
            fmac(kMul, out, word, bc, kBroadcast, false);
            return;
        case 0x1C:
            fmac(kMul, out, word, 0, kQ, false);
            return;
        case 0x1D:
            maxMini(true, kI);
            return;
        case 0x1E:
            fmac(kMul, out, word, 0, kI, false);
            return;
        case 0x1F:
            maxMini(false, kI);
            return;
        case 0x20:
            fmac(kAdd, out, word, 0, kQ, false);
            return;
        case 0x21:
            fmac(kMadd, out, word, 0, kQ, false);
            return;
        case 0x22:
            fmac(kAdd, out, word, 0, kI, false);
            return;
        case 0x23:
            fmac(kMadd, out, word, 0, kI, false);
            return;
        case 0x24:
            fmac(kSub, out, word, 0, kQ, false);
            return;
        case 0x25:
            fmac(kMsub, out, word, 0, kQ, false);
            return;
        case 0x26:
            fmac(kSub, out, word, 0, kI, false);
            return;
        case 0x27:
            fmac(kMsub, out, word, 0, kI, false);
            return;
        case 0x28:
            fmac(kAdd, out, word, 0, kPerLane, false);
            return;
        case 0x29:
            fmac(kMadd, out, word, 0, kPerLane, false);
            return;
        case 0x2A:
            fmac(kMul, out, word, 0, kPerLane, false);
            return;
        case 0x2B:
            maxMini(true, kPerLane);
            return;
        case 0x2C:
            fmac(kSub, out, word, 0, kPerLane, false);
            return;
        case 0x2D:
            fmac(kMsub, out, word, 0, kPerLane, false);
            return;
        case 0x2E:
            fmac(kMsub, out, word, 0, kPerLane, true);
            return;
        case 0x2F:
            maxMini(false, kPerLane);
            return;
        default:
            reportReserved(true, word);
            return;
        }
    }

    const unsigned code = specialCode(word);
    switch (code) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
        fmac(kAdd, acc, word, bc, kBroadcast, false);
        return;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        fmac(kSub, acc, word, bc, kBroadcast, false);
        return;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
        fmac(kMadd, acc, word, bc, kBroadcast, false);
        return;
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
        fmac(kMsub, acc, word, bc, kBroadcast, false);
        return;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13: {
        static const float scale[4] = {1.0f, 0.0625f, 0.000244140625f, 3.0517578125e-05f};
        uint32_t values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = asBits(static_cast<float>(static_cast<int32_t>(vf[fs][k])) * scale[bc]);
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17: {
        static const double scale[4] = {1.0, 16.0, 4096.0, 32768.0};
        uint32_t values[4];
        for (int k = 0; k < 4; ++k) {
            const double v = static_cast<double>(cleanF(vf[fs][k])) * scale[bc];
            if (v >= 2147483647.0)
                values[k] = 0x7FFFFFFFu;
            else if (v <= -2147483648.0)
                values[k] = 0x80000000u;
            else
                values[k] = static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
        fmac(kMul, acc, word, bc, kBroadcast, false);
        return;
    case 0x1C:
        fmac(kMul, acc, word, 0, kQ, false);
        return;
    case 0x1D: {
        uint32_t values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = cleanBits(vf[fs][k]) & 0x7FFFFFFFu;
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x1E:
        fmac(kMul, acc, word, 0, kI, false);
        return;
    case 0x1F: {
        const uint32_t w = vf[ft][3];
        const uint32_t bound = ((w >> 23) & 0xFF) != 0 ? (w & 0x7FFFFFFFu) : 0x7FFFFFu;
        const int32_t limit = static_cast<int32_t>(bound);
        uint32_t judgement = 0;
        for (int k = 0; k < 3; ++k) {
            const uint32_t raw = vf[fs][k];
            if (static_cast<int32_t>(raw) > limit)
                judgement |= 1u << (2 * k);
            if (static_cast<int32_t>(raw ^ 0x80000000u) > limit)
                judgement |= 2u << (2 * k);
        }
        queueClip(judgement);
        return;
    }
    case 0x20:
        fmac(kAdd, acc, word, 0, kQ, false);
        return;
    case 0x21:
        fmac(kMadd, acc, word, 0, kQ, false);
        return;
    case 0x22:
        fmac(kAdd, acc, word, 0, kI, false);
        return;
    case 0x23:
        fmac(kMadd, acc, word, 0, kI, false);
        return;
    case 0x24:
        fmac(kSub, acc, word, 0, kQ, false);
        return;
    case 0x25:
        fmac(kMsub, acc, word, 0, kQ, false);
        return;
    case 0x26:
        fmac(kSub, acc, word, 0, kI, false);
        return;
    case 0x27:
        fmac(kMsub, acc, word, 0, kI, false);
        return;
    case 0x28:
        fmac(kAdd, acc, word, 0, kPerLane, false);
        return;
    case 0x29:
        fmac(kMadd, acc, word, 0, kPerLane, false);
        return;
    case 0x2A:
        fmac(kMul, acc, word, 0, kPerLane, false);
        return;
    case 0x2C:
        fmac(kSub, acc, word, 0, kPerLane, false);
        return;
    case 0x2D:
        fmac(kMsub, acc, word, 0, kPerLane, false);
        return;
    case 0x2E:
        fmac(kMul, acc, word, 0, kPerLane, true);
        return;
    case 0x2F:
    case 0x30:
        return;
    default:
        reportReserved(true, word);
        return;
    }
}

// ---- lower instructions ---------------------------------------------------------

int32_t VuInterpreter::branchRead(unsigned reg) const {
    if (reg == 0)
        return 0;
    if (viBackupValid && reg == viBackupIndex)
        return signExtend16(viBackupValue);
    return signExtend16(vi[reg]);
}

void VuInterpreter::executeLower(uint32_t word, uint8_t* data, uint32_t size) {
    if (word == 0 || word == 0x8000033Cu)
        return;
    const unsigned opcode = word >> 25;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word);
    const unsigned is = isOf(word), it = itOf(word);
    const uint32_t mask = size ? size - 1 : 0;

    auto setVi = [&](unsigned reg, int32_t value) {
        if (reg != 0)
            vi[reg] = signExtend16(value);
    };
    auto fits = [&](uint32_t offset) { return size != 0 && uint64_t{offset} + 16 <= size; };
    auto load = [&](unsigned reg, uint32_t offset) {
        if (!fits(offset))
            return;
        uint32_t values[4];
        std::memcpy(values, data + offset, 16);
        writeMasked(vf[reg], values, dest);
    };
    auto store = [&](const uint32_t* values, uint32_t offset) {
        if (!fits(offset))
            return;
        queueStore(offset, reinterpret_cast<const uint8_t*>(values), dest);
    };
    auto loadInt = [&](unsigned reg, uint32_t offset) {
        if (!fits(offset))
            return;
        const int lane = (dest & 8) ? 0 : (dest & 4) ? 1 : (dest & 2) ? 2 : 3;
        int16_t v;
        std::memcpy(&v, data + offset + lane * 4, 2);
        setVi(reg, v);
    };
    auto storeInt = [&](uint32_t value, uint32_t offset) {
        const uint32_t values[4] = {value, value, value, value};
        store(values, offset);
    };
    auto branchTo = [&](uint32_t target) {
        branchPending = 1;
        branchTarget = target & addressMask();
        branchDelay = 1;
    };
    const uint32_t relative = tpc + 8 + static_cast<uint32_t>(imm11Of(word) * 8);
    const uint32_t link = (tpc + 16) / 8;

    switch (opcode) {
    case 0x00:
        load(ft, static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x01:
        store(vf[fs], static_cast<uint32_t>((vi[it] + imm11Of(word)) * 16) & mask);
        return;
    case 0x04:
        loadInt(it, static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x05:
        storeInt(static_cast<uint32_t>(vi[it]) & 0xFFFF,
                 static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x08:
        setVi(it, vi[is] + static_cast<int32_t>(imm15Of(word)));
        return;
    case 0x09:
        setVi(it, vi[is] - static_cast<int32_t>(imm15Of(word)));
        return;
    case 0x10:
        vi[1] = (clip & 0xFFFFFF) == (word & 0xFFFFFF) ? 1 : 0;
        return;
    case 0x11:
        queueClipSet(word & 0xFFFFFF);
        return;
    case 0x12:
        vi[1] = (clip & word & 0xFFFFFF) != 0 ? 1 : 0;
        return;
    case 0x13:
        vi[1] = ((clip | word) & 0xFFFFFF) == 0xFFFFFF ? 1 : 0;
        return;
    case 0x14:
        setVi(it, (status & 0xFFF) == imm12Of(word) ? 1 : 0);
        return;
    case 0x15:
        queueStickySet(imm12Of(word) & 0xFC0);
        return;
    case 0x16:
        setVi(it, static_cast<int32_t>(status & imm12Of(word)));
        return;
    case 0x17:
        setVi(it, static_cast<int32_t>((status | imm12Of(word)) & 0xFFF));
        return;
    case 0x18:
        setVi(it, (mac & 0xFFFF) == (static_cast<uint32_t>(vi[is]) & 0xFFFF) ? 1 : 0);
        return;
    case 0x1A:
        setVi(it, static_cast<int32_t>((static_cast<uint32_t>(vi[is]) & 0xFFFF) & mac));
        return;
    case 0x1B:
        setVi(it, static_cast<int32_t>((static_cast<uint32_t>(vi[is]) & 0xFFFF) | mac));
        return;
    case 0x1C:
        setVi(it, static_cast<int32_t>(clip & 0xFFF));
        return;
    case 0x20:
        branchTo(relative);
        return;
    case 0x21:
        branchTo(relative);
        setVi(it, static_cast<int32_t>(link));
        return;
    case 0x24:
        branchTo((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 8);
        return;
    case 0x25:
        branchTo((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 8);
        setVi(it, static_cast<int32_t>(link));
        return;
    case 0x28:
        if (branchRead(is) == branchRead(it))
            branchTo(relative);
        return;
    case 0x29:
        if (branchRead(is) != branchRead(it))
            branchTo(relative);
        return;
    case 0x2C:
        if (branchRead(is) < 0)
            branchTo(relative);
        return;
    case 0x2D:
        if (branchRead(is) > 0)
            branchTo(relative);
        return;
    case 0x2E:
        if (branchRead(is) <= 0)
            branchTo(relative);
        return;
    case 0x2F:
        if (branchRead(is) >= 0)
            branchTo(relative);
        return;
    case 0x40:
        break;
    default:
        reportReserved(false, word);
        return;
    }

    const unsigned sub = word & 0x3F;
    switch (sub) {
    case 0x30:
        setVi(idOf(word), vi[is] + vi[it]);
        return;
    case 0x31:
        setVi(idOf(word), vi[is] - vi[it]);
        return;
    case 0x32:
        setVi(it, vi[is] + imm5Of(word));
        return;
    case 0x34:
        setVi(idOf(word), vi[is] & vi[it]);
        return;
    case 0x35:
        setVi(idOf(word), vi[is] | vi[it]);
        return;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
        break;
    default:
        reportReserved(false, word);
        return;
    }

    const uint32_t fsLane = vf[fs][fsfOf(word)];
    const uint32_t ftLane = vf[ft][ftfOf(word)];
    const uint32_t indexOffset = ((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 16) & mask;
    switch (specialCode(word)) {
    case 0x30:
        writeMasked(vf[ft], vf[fs], dest);
        return;
    case 0x31: {
        const uint32_t values[4] = {vf[fs][1], vf[fs][2], vf[fs][3], vf[fs][0]};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x34:
        load(ft, indexOffset);
        setVi(is, vi[is] + 1);
        return;
    case 0x35:
        store(vf[fs], ((static_cast<uint32_t>(vi[it]) & 0xFFFF) * 16) & mask);
        setVi(it, vi[it] + 1);
        return;
    case 0x36:
        setVi(is, vi[is] - 1);
        load(ft, ((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 16) & mask);
        return;
    case 0x37:
        setVi(it, vi[it] - 1);
        store(vf[fs], ((static_cast<uint32_t>(vi[it]) & 0xFFFF) * 16) & mask);
        return;
    case 0x38: {
        const float a = cleanF(fsLane), b = cleanF(ftLane);
        if (b != 0.0f) {
            queueQ(cleanResult(a / b), 7, 0);
        } else {
            const uint32_t sign = (asBits(a) ^ asBits(b)) & 0x80000000u;
            queueQ(sign | largestFloat, 7, a == 0.0f ? 0x10 : 0x20);
        }
        return;
    }
    case 0x39: {
        const float b = cleanF(ftLane);
        queueQ(cleanResult(std::sqrt(std::fabs(b))), 7, b < 0.0f ? 0x10 : 0);
        return;
    }
    case 0x3A: {
        const float a = cleanF(fsLane), b = cleanF(ftLane);
        const float root = std::sqrt(std::fabs(b));
        if (root != 0.0f)
            queueQ(cleanResult(a / root), 13, b < 0.0f ? 0x10 : 0);
        else
            queueQ((asBits(a) & 0x80000000u) | largestFloat, 13, a == 0.0f ? 0x10 : 0x20);
        return;
    }
    case 0x3B:
        return;
    case 0x3C:
        setVi(it, static_cast<int32_t>(fsLane & 0xFFFF));
        return;
    case 0x3D: {
        const uint32_t v = static_cast<uint32_t>(signExtend16(vi[is]));
        const uint32_t values[4] = {v, v, v, v};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x3E:
        loadInt(it, indexOffset);
        return;
    case 0x3F:
        storeInt(static_cast<uint32_t>(vi[it]) & 0xFFFF, indexOffset);
        return;
    case 0x40:
    case 0x41: {
        if (specialCode(word) == 0x40) {
            const uint32_t feedback = ((r >> 4) ^ (r >> 22)) & 1;
            r = ((r & 0x3FFFFF) << 1) | feedback | 0x3F800000u;
        }
        const uint32_t values[4] = {r, r, r, r};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x42:
        r = (fsLane & 0x7FFFFF) | 0x3F800000u;
        return;
    case 0x43:
        r = ((fsLane ^ r) & 0x7FFFFF) | 0x3F800000u;
        return;
    case 0x64:
        if (unit == 1) {
            const uint32_t values[4] = {p, p, p, p};
            writeMasked(vf[ft], values, dest);
            return;
        }
        break;
    case 0x68:
        setVi(it, static_cast<int32_t>(top & 0x3FF));
        return;
    case 0x69:
        setVi(it, static_cast<int32_t>(itop & 0x3FF));
        return;
    case 0x6C:
        if (unit == 1) {
            startXgkick(vi[is]);
            return;
        }
        break;
    default:
        break;
    }

    const unsigned code = specialCode(word);
    if (unit != 1 || code < 0x70 || code > 0x7E || code == 0x77) {
        reportReserved(false, word);
        return;
    }
    const float x = cleanF(vf[fs][0]), y = cleanF(vf[fs][1]), z = cleanF(vf[fs][2]),
                w = cleanF(vf[fs][3]);
    const float f = cleanF(fsLane);
    const float s = (y * y + x * x) + z * z;
    float result = 0.0f;
    uint32_t latency = 0;
    switch (code) {
    case 0x70:
        result = s;
        latency = 11;
        break;
    case 0x71:
        result = s == 0.0f ? 0.0f : 1.0f / s;
        latency = 18;
        break;
    case 0x72:
        result = std::sqrt(s);
        latency = 18;
        break;
    case 0x73: {
        const float root = std::sqrt(s);
        result = root == 0.0f ? 0.0f : 1.0f / root;
        latency = 24;
        break;
    }
    case 0x74:
        result = atanOfQuotient(x, y);
        latency = 54;
        break;
    case 0x75:
        result = atanOfQuotient(x, z);
        latency = 54;
        break;
    case 0x76:
        result = ((x + y) + z) + w;
        latency = 12;
        break;
    // The square roots take the magnitude; a zero root's reciprocal is
    // limited to +FLT_MAX.
    case 0x78:
        result = std::sqrt(std::fabs(f));
        latency = 12;
        break;
    case 0x79:
        result = efuLimit(1.0f / std::sqrt(std::fabs(f)));
        latency = 18;
        break;
    case 0x7A:
        result = f == 0.0f ? f : 1.0f / f;
        latency = 12;
        break;
    case 0x7B:
        return;
    case 0x7C: {
        const float u = f * f;
        float t = 2.601887e-06f * u - 0.00019807414f;
        t = t * u + 0.0083330255f;
        t = t * u - 0.16666657f;
        t = t * u + 1.0f;
        result = f * t;
        latency = 29;
        break;
    }
    case 0x7D:
        result = vuAtanPolynomial(efuLimit((f - 1.0f) / (f + 1.0f)));
        latency = 54;
        break;
    case 0x7E: {
        float e = 6.906e-07f * f + 5.4302e-06f;
        e = e * f + 0.000171562f;
        e = e * f + 0.0025913713f;
        e = e * f + 0.031257585f;
        e = e * f + 0.24999869f;
        e = e * f + 1.0f;
        const float ee = e * e;
        const float t = ee * ee;
        latency = 44;
        if (t == 0.0f) {
            queueP(largestFloat, latency);
            return;
        }
        result = 1.0f / t;
        break;
    }
    default:
        reportReserved(false, word);
        return;
    }
    queueP(cleanResult(result), latency);
}

// ---- decoding -------------------------------------------------------------------

VuRegisterUsage VuInterpreter::analyzeUpper(uint32_t word) const {
    VuRegisterUsage u{};
    u.unitClass = 1;
    u.latency = 4;
    const unsigned opcode = word & 0x3F;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), fd = fdOf(word);
    const uint8_t bcMask = laneBit(word & 3);
    if (opcode < 0x3C) {
        if (opcode >= 0x30) {
            u.invalid = 1;
            return u;
        }
        addVfRead(u, fs, dest);
        if (opcode <= 0x1B)
            addVfRead(u, ft, bcMask);
        else if (opcode == 0x2E)
            addVfRead(u, ft, 0xE);
        else if (opcode >= 0x28)
            addVfRead(u, ft, dest);
        const bool readsAcc = (opcode >= 0x08 && opcode <= 0x0F) || opcode == 0x21 ||
                              opcode == 0x23 || opcode == 0x25 || opcode == 0x27 ||
                              opcode == 0x29 || opcode == 0x2D || opcode == 0x2E;
        if (readsAcc)
            u.accReadMask = dest;
        setVfWrite(u, fd, dest);
        return u;
    }
    const unsigned code = specialCode(word);
    if (code <= 0x0F || (code >= 0x18 && code <= 0x1C) || code == 0x1E ||
        (code >= 0x20 && code <= 0x2E && code != 0x2B)) {
        addVfRead(u, fs, dest);
        if (code <= 0x0F || (code >= 0x18 && code <= 0x1B))
            addVfRead(u, ft, bcMask);
        else if (code == 0x2E)
            addVfRead(u, ft, 0xE);
        else if (code >= 0x28)
            addVfRead(u, ft, dest);
        const bool readsAcc = (code >= 0x08 && code <= 0x0F) || code == 0x21 || code == 0x23 ||
                              code == 0x25 || code == 0x27 || code == 0x29 || code == 0x2D;
        if (readsAcc)
            u.accReadMask = dest;
        u.accWriteMask = dest;
        return u;
    }
    if ((code >= 0x10 && code <= 0x17) || code == 0x1D) {
        addVfRead(u, fs, dest);
        setVfWrite(u, ft, dest);
        return u;
    }
    if (code == 0x1F) {
        addVfRead(u, fs, 0xE);
        addVfRead(u, ft, 0x1);
        return u;
    }
    if (code == 0x2F || code == 0x30)
        return u;
    u.invalid = 1;
    return u;
}

VuRegisterUsage VuInterpreter::analyzeLower(uint32_t word) const {
    VuRegisterUsage u{};
    if (word == 0 || word == 0x8000033Cu)
        return u;
    const unsigned opcode = word >> 25;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), is = isOf(word), it = itOf(word);
    const uint8_t fsfMask = laneBit(fsfOf(word)), ftfMask = laneBit(ftfOf(word));
    auto set = [&](uint8_t unitClass, uint8_t latency) {
        u.unitClass = unitClass;
        u.latency = latency;
    };
    switch (opcode) {
    case 0x00:
        set(2, 4);
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        return u;
    case 0x01:
        set(2, 1);
        addVfRead(u, fs, dest);
        addViRead(u, it);
        return u;
    case 0x04:
        set(2, 4);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x05:
        set(2, 1);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x08:
    case 0x09:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x10:
    case 0x12:
    case 0x13:
        set(5, 1);
        addViWrite(u, 1);
        return u;
    case 0x11:
    case 0x15:
        set(1, 4);
        return u;
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1C:
        set(5, 1);
        addViWrite(u, it);
        return u;
    case 0x18:
    case 0x1A:
    case 0x1B:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x20:
        set(6, 0);
        return u;
    case 0x21:
        set(6, 1);
        addViWrite(u, it);
        return u;
    case 0x24:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F:
        set(6, 0);
        addViRead(u, is);
        return u;
    case 0x25:
        set(6, 1);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x28:
    case 0x29:
        set(6, 0);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x40:
        break;
    default:
        u.invalid = 1;
        return u;
    }
    const unsigned sub = word & 0x3F;
    switch (sub) {
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
        set(5, 1);
        addViRead(u, is);
        addViRead(u, it);
        addViWrite(u, idOf(word));
        u.integerViWrite = 1;
        return u;
    case 0x32:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
        break;
    default:
        u.invalid = 1;
        return u;
    }
    const bool vu1 = unit == 1;
    switch (specialCode(word)) {
    case 0x30:
        set(1, 4);
        addVfRead(u, fs, dest);
        setVfWrite(u, ft, dest);
        return u;
    case 0x31:
        set(1, 4);
        addVfRead(u, fs, 0xF);
        setVfWrite(u, ft, dest);
        return u;
    case 0x34:
    case 0x36:
        set(2, 4);
        u.viLatency = 1;
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        addViWrite(u, is);
        u.integerViWrite = 1;
        return u;
    case 0x35:
    case 0x37:
        set(2, 1);
        addVfRead(u, fs, dest);
        addViRead(u, it);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x38:
        set(3, 7);
        addVfRead(u, fs, fsfMask);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x3A:
        set(3, 13);
        addVfRead(u, fs, fsfMask);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x39:
        set(3, 7);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x3B:
        set(3, 0);
        u.waitsQ = 1;
        return u;
    case 0x3C:
        set(5, 1);
        addVfRead(u, fs, fsfMask);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x3D:
        set(1, 4);
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        return u;
    case 0x3E:
        set(2, 4);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x3F:
        set(2, 1);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x40:
    case 0x41:
        set(1, 4);
        setVfWrite(u, ft, dest);
        return u;
    case 0x42:
    case 0x43:
        set(5, 1);
        addVfRead(u, fs, fsfMask);
        return u;
    case 0x64:
        set(1, 4);
        setVfWrite(u, ft, dest);
        u.invalid = !vu1;
        return u;
    case 0x68:
    case 0x69:
        set(5, 1);
        addViWrite(u, it);
        return u;
    case 0x6C:
        set(7, 2);
        addViRead(u, is);
        u.invalid = !vu1;
        return u;
    case 0x70:
        set(4, 11);
        addVfRead(u, fs, 0xE);
        break;
    case 0x71:
        set(4, 18);
        addVfRead(u, fs, 0xE);
        break;
    case 0x72:
        set(4, 18);
        addVfRead(u, fs, 0xE);
        break;
    case 0x73:
        set(4, 24);
        addVfRead(u, fs, 0xE);
        break;
    case 0x74:
        set(4, 54);
        addVfRead(u, fs, 0xC);
        break;
    case 0x75:
        set(4, 54);
        addVfRead(u, fs, 0xA);
        break;
    case 0x76:
        set(4, 12);
        addVfRead(u, fs, 0xF);
        break;
    case 0x78:
        set(4, 12);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x79:
        set(4, 18);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7A:
        set(4, 12);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7B:
        set(4, 0);
        u.waitsP = 1;
        break;
    case 0x7C:
        set(4, 29);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7D:
        set(4, 54);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7E:
        set(4, 44);
        addVfRead(u, fs, fsfMask);
        break;
    default:
        u.invalid = 1;
        return u;
    }
    u.invalid = !vu1;
    return u;
}

VuDecodedPair VuInterpreter::decodePair(const uint8_t* microMemory, uint32_t byteAddress) const {
    VuDecodedPair pair{};
    std::memcpy(&pair.lowerWord, microMemory + byteAddress, 4);
    std::memcpy(&pair.upperWord, microMemory + byteAddress + 4, 4);
    const uint32_t upper = pair.upperWord;
    pair.iBit = (upper >> 31) & 1;
    pair.eBit = (upper >> 30) & 1;
    pair.dBit = (upper >> 28) & 1;
    pair.tBit = (upper >> 27) & 1;
    pair.upperUsage = analyzeUpper(upper);
    if (!pair.iBit)
        pair.lowerUsage = analyzeLower(pair.lowerWord);
    const uint8_t u = pair.upperUsage.vfWriteRegister;
    if (u != 0) {
        const VuRegisterUsage& lo = pair.lowerUsage;
        bool shared = lo.vfWriteRegister == u && lo.vfWriteMask != 0;
        if (shared)
            pair.bothWrite = u;
        for (int k = 0; k < lo.vfReadCount; ++k)
            if (lo.vfReads[k].reg == u && lo.vfReads[k].mask != 0)
                shared = true;
        if (shared)
            pair.sharedRegister = u;
    }
    return pair;
}

void VuInterpreter::buildDecodeCache(const uint8_t* microMemory, uint32_t size, PS2Memory* mem,
                                     uint64_t generation) {
    const uint32_t pairs = size / 8 < decodeCachePairs ? size / 8 : decodeCachePairs;
    for (uint32_t n = 0; n < pairs; ++n)
        decodeCache[n] = decodePair(microMemory, n * 8);
    cacheMicro = microMemory;
    cacheMemory = mem;
    cacheSize = size;
    cacheGeneration = generation;
    cacheValid = 1;
}

// ---- timing ---------------------------------------------------------------------

uint64_t VuInterpreter::computeIssueCycle(const VuDecodedPair& pair) const {
    uint64_t issue = cycle;
    auto later = [&issue](uint64_t c) {
        if (c > issue)
            issue = c;
    };
    for (const VuRegisterUsage* u : {&pair.upperUsage, &pair.lowerUsage}) {
        for (int k = 0; k < u->vfReadCount; ++k)
            for (int lane = 0; lane < 4; ++lane)
                if (u->vfReads[k].mask & laneBit(lane))
                    later(vfReady[u->vfReads[k].reg][lane]);
        for (uint32_t live = u->viReadMask; live != 0; live &= live - 1)
            later(viReady[__builtin_ctz(live)]);
        if (u->accReadMask)
            for (int lane = 0; lane < 4; ++lane)
                if (u->accReadMask & laneBit(lane))
                    later(accReady[lane]);
    }
    const VuRegisterUsage& lo = pair.lowerUsage;
    if ((lo.unitClass == 3 || lo.waitsQ) && qSlot.pending)
        later(qSlot.readyCycle);
    if (lo.waitsP)
        for (const PEntry& e : pQueue)
            if (e.valid)
                later(e.readyCycle);
    if (lo.unitClass == 4)
        later(efuBusyUntil);
    if (lo.unitClass == 7 && kickActive)
        later(cycle + 1);
    return issue;
}

void VuInterpreter::markPending(const VuDecodedPair& pair) {
    const uint64_t c = cycle;
    const VuRegisterUsage& lo = pair.lowerUsage;
    const VuRegisterUsage& up = pair.upperUsage;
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

void VuInterpreter::retireResults() {
    if (cycle < nextEventCycle)
        return;
    uint64_t next = never;
    auto keep = [&next](uint64_t ready) {
        if (ready < next)
            next = ready;
    };
    for (uint32_t live = flagBusy; live != 0; live &= live - 1) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(live));
        auto& e = flagQueue[n];
        if (e.readyCycle > cycle) {
            keep(e.readyCycle);
            continue;
        }
        if (e.hasMac)
            mac = e.macValue;
        if (e.hasStatus)
            status = (status & 0xFF0) | ((((e.statusValue & 0xF) | e.productFlags)) << 6) |
                     (e.statusValue & 0xF);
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
    nextEventCycle = next;
}

// ---- queues -----------------------------------------------------------------------

namespace {

template <typename Entry, size_t N> Entry* freeEntry(Entry (&queue)[N], uint32_t& busy) {
    const uint32_t free = ~busy & ((1u << N) - 1);
    if (free == 0)
        return nullptr;
    const unsigned n = static_cast<unsigned>(__builtin_ctz(free));
    busy |= 1u << n;
    return &queue[n];
}

} // namespace

void VuInterpreter::queueFlags(uint32_t macValue, uint32_t statusBits, uint32_t productFlags) {
    FlagEntry* e = freeEntry(flagQueue, flagBusy);
    if (e == nullptr) {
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

// ---- XGKICK -----------------------------------------------------------------------

void VuInterpreter::startXgkick(int32_t viValue) {
    if (unit != 1 || dataMemory == nullptr || dataSize < 16)
        return;
    std::memset(kickBuffer, 0, sizeof(kickBuffer));
    kickStart = ((static_cast<uint32_t>(viValue) & 0xFFFF) * 16) % dataSize;
    kickPacketSize = kickCopied = kickTagEnd = 0;
    kickEop = 0;
    kickCredit = 1;
    kickActive = 1;
}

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
        const uint64_t from = (uint64_t{kickStart} + at) % dataSize;
        if (from + 16 <= dataSize)
            std::memcpy(kickBuffer + at, dataMemory + from, 16);
        else
            for (uint32_t k = 0; k < 16; ++k)
                kickBuffer[at + k] = dataMemory[(from + k) % dataSize];
        kickCopied += 16;
        if (kickTagEnd == 0) {
            uint64_t tag0, tag1;
            std::memcpy(&tag0, kickBuffer + at, 8);
            std::memcpy(&tag1, kickBuffer + at + 8, 8);
            (void)tag1;
            const uint64_t nloop = tag0 & 0x7FFF;
            const bool eop = (tag0 >> 15) & 1;
            const uint32_t flg = (tag0 >> 58) & 3;
            uint64_t nreg = (tag0 >> 60) & 0xF;
            if (nreg == 0)
                nreg = 16;
            uint64_t length;
            if (flg == 0)
                length = nloop * nreg * 16;
            else if (flg == 1)
                length = ((nloop * nreg + 1) & ~uint64_t{1}) * 8;
            else
                length = nloop * 16;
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
        if (kickCopied >= kickTagEnd) {
            if (kickEop) {
                if (memory != nullptr)
                    memory->submitGifPacket(1, kickBuffer, kickPacketSize, true, false);
                else if (gsFrontend != nullptr)
                    gsFrontend->processGifPacket(kickBuffer, kickPacketSize);
                kickActive = 0;
            } else {
                kickTagEnd = 0;
                kickEop = 0;
            }
        }
    }
}

} // namespace veskar2
