#pragma once

// The toolkit's cycle-counted model of one PS2 vector unit. It runs a micro
// program one instruction pair (lower word first, upper word second) at a
// time; every pair costs a cycle, a pair that reads a result still in flight
// stalls until it lands, and results, flags and stores land through small
// pending-result queues after their hardware latencies. XGKICK moves one
// quadword every two cycles into a staging buffer and hands the finished
// packet to the GS path.

#include <cstdint>

namespace veskar2 {

class GsFrontend;
class PS2Memory;

// Lane masks: x = 8, y = 4, z = 2, w = 1.
struct VuRegisterUsage {
    struct VfRead {
        uint8_t reg;
        uint8_t mask;
    };
    VfRead vfReads[2];
    uint8_t vfWriteRegister;
    uint8_t vfWriteMask;
    uint8_t vfReadCount;
    uint16_t viReadMask;
    uint16_t viWriteMask;
    uint8_t accReadMask;
    uint8_t accWriteMask;
    uint8_t latency;
    uint8_t viLatency; // 0: the VI result takes `latency`
    uint8_t unitClass; // 0 none, 1 FMAC, 2 load/store, 3 FDIV, 4 EFU, 5 integer, 6 branch, 7 XGKICK
    uint8_t waitsQ;
    uint8_t waitsP;
    uint8_t integerViWrite;
    uint8_t invalid;
};

struct VuDecodedPair {
    uint32_t lowerWord;
    uint32_t upperWord;
    VuRegisterUsage lowerUsage; // all zero when the I bit is set
    VuRegisterUsage upperUsage;
    uint8_t iBit, eBit, dBit, tBit;
    uint8_t sharedRegister; // VF register the upper writes and the lower reads or writes
    uint8_t bothWrite;      // the same register when the lower also writes it
};

// What a run reports to its caller.
struct VuRunResult {
    bool stoppedOnD = false;
    bool stoppedOnT = false;
    bool budgetEnded = false; // the budget ran out before the program ended
};

// The operand rule: exponent 0 gives the zero of its sign, exponent 255 the
// largest finite value of its sign.
uint32_t cleanVuFloat(uint32_t bits);

// The arctangent series of EATAN, EATANxy and EATANxz: pi/4 plus the odd
// powers of u to the 15th, in single precision, so atan(x) for u =
// (x - 1) / (x + 1). Powers and sums are limited to the finite range.
float vuAtanPolynomial(float u);

class VuInterpreter {
public:
    static constexpr uint32_t decodeCachePairs = 2048;
    static constexpr uint32_t kickBufferBytes = 65536;

    struct FlagEntry {
        uint64_t readyCycle, issueCycle;
        uint32_t macValue, statusValue, productFlags, clipValue;
        uint8_t valid, hasMac, hasStatus, hasSticky, hasClip;
    };
    struct QSlot {
        uint64_t readyCycle;
        uint32_t value, flags;
        uint8_t pending;
    };
    struct PEntry {
        uint64_t readyCycle;
        uint32_t value;
        uint8_t valid;
    };
    struct StoreEntry {
        uint64_t readyCycle;
        uint32_t byteOffset;
        uint8_t data[16];
        uint8_t laneMask, valid;
    };
    struct VfWriteEntry {
        uint64_t readyCycle, sequence;
        uint32_t value[4];
        uint8_t reg, laneMask, valid;
    };
    struct ViWriteEntry {
        uint64_t readyCycle, sequence;
        int16_t value;
        uint8_t reg, valid;
    };
    struct AccWriteEntry {
        uint64_t readyCycle, sequence;
        uint32_t value[4];
        uint8_t laneMask, valid;
    };

    explicit VuInterpreter(int unit);

    void reset();
    void resetPipeline();
    VuRunResult runMicroProgram(uint8_t* microMemory, uint32_t microSize, uint8_t* dataMemory,
                                uint32_t dataSize, GsFrontend* gsFrontend, PS2Memory* memory,
                                uint32_t startAddress, uint32_t top, uint32_t itop,
                                uint32_t cycleBudget);
    VuRunResult continueMicroProgram(uint8_t* microMemory, uint32_t microSize, uint8_t* dataMemory,
                                     uint32_t dataSize, GsFrontend* gsFrontend, PS2Memory* memory,
                                     uint32_t top, uint32_t itop, uint32_t cycleBudget);
    VuRunResult runCycles(uint8_t* microMemory, uint32_t microSize, uint8_t* dataMemory,
                          uint32_t dataSize, GsFrontend* gsFrontend, PS2Memory* memory,
                          uint32_t cycleBudget);

    void executeUpper(uint32_t word);
    void executeLower(uint32_t word, uint8_t* dataMemory, uint32_t dataSize);
    void reportReserved(bool isUpper, uint32_t code);

    VuDecodedPair decodePair(const uint8_t* microMemory, uint32_t byteAddress) const;
    void buildDecodeCache(const uint8_t* microMemory, uint32_t size, PS2Memory* memory,
                          uint64_t generation);
    VuRegisterUsage analyzeUpper(uint32_t word) const;
    VuRegisterUsage analyzeLower(uint32_t word) const;
    uint64_t computeIssueCycle(const VuDecodedPair& pair) const;
    void markPending(const VuDecodedPair& pair);
    void retireResults();

    void queueFlags(uint32_t mac, uint32_t statusBits, uint32_t productFlags);
    void queueClip(uint32_t judgement);
    void queueClipSet(uint32_t imm24);
    void queueStickySet(uint32_t imm12);
    void queueQ(uint32_t value, uint32_t latency, uint32_t flags);
    void queueP(uint32_t value, uint32_t latency);
    void queueStore(uint32_t byteOffset, const uint8_t* bytes, uint8_t laneMask);
    void queueVfWrite(uint8_t reg, uint8_t laneMask, const uint32_t* value, uint32_t latency);
    void queueViWrite(uint8_t reg, int32_t value, uint32_t latency);
    void queueAccWrite(uint8_t laneMask, const uint32_t* value);

    void startXgkick(int32_t viValue);
    void stepXgkick();

    void writeMasked(uint32_t* destination, const uint32_t* values, uint8_t dest);

    // Process-wide count of budget cut-offs, both units.
    static uint32_t budgetCutOffs();

    // ---- state -------------------------------------------------------------
    uint8_t unit;
    // Register group (cleared by reset).
    uint32_t vf[32][4];
    int32_t vi[16];
    uint32_t acc[4];
    uint32_t q, p, i, r;
    uint32_t tpc;
    uint32_t mac, clip, status;
    uint8_t ePending, stopAfterDelaySlot;
    uint8_t dBitEnable, tBitEnable, dBitStopped, tBitStopped;
    uint32_t top, itop;
    uint8_t branchPending;
    uint32_t branchTarget, branchDelay;

    VuDecodedPair decodeCache[decodeCachePairs];
    const uint8_t* cacheMicro;
    PS2Memory* cacheMemory;
    uint32_t cacheSize;
    uint64_t cacheGeneration;
    uint8_t cacheValid;

    FlagEntry flagQueue[8];
    QSlot qSlot;
    PEntry pQueue[2];
    StoreEntry storeQueue[8];
    VfWriteEntry vfQueue[16];
    ViWriteEntry viQueue[8];
    AccWriteEntry accQueue[8];
    uint64_t nextEventCycle;
    // Bit n set: entry n of the queue is valid (kept with the entries' own
    // valid bytes, so that retiring and queuing visit only live entries).
    uint32_t flagBusy, pBusy, storeBusy, vfBusy, viBusy, accBusy;

    uint8_t kickBuffer[kickBufferBytes];
    uint32_t kickStart, kickPacketSize, kickCopied, kickTagEnd, kickCredit;
    uint8_t kickActive, kickEop;

    uint64_t vfReady[32][4], viReady[16], accReady[4];
    uint64_t vfLastWriter[32][4], viLastWriter[16], accLastWriter[4];

    uint64_t cycle;
    uint64_t sequence;
    uint64_t efuBusyUntil;
    uint32_t latestClip;
    uint32_t currentUpper;
    int32_t viBackupValue;
    uint8_t viBackupIndex, viBackupValid;
    uint8_t* dataMemory;
    uint32_t dataSize;
    GsFrontend* gsFrontend;
    PS2Memory* memory;
    uint8_t stopped;
    uint8_t deferredDStop, deferredTStop;
    // The last run ended because its budget was spent.
    uint8_t budgetEnded;

private:
    void clearRegisters();
    void advanceCycle();
    bool anythingPending() const;
    void executeStep(const VuDecodedPair& pair);
    void fmac(int kind, uint32_t* target, uint32_t word, int bLane, int bSource, bool opLanes);
    uint32_t addressMask() const { return unit == 1 ? 0x3FFFu : 0xFFFu; }
    int32_t branchRead(unsigned reg) const;
    void budgetLine(uint32_t cycleBudget);
};

} // namespace veskar2
