#pragma once

// The VU recompiler: the per-VU compiler state, the pipeline state a block is
// compiled for, the per-pair analysis record, the program cache records and
// the two engines. Compiled code runs in the executable cache of qnvu and is
// entered through the generated start dispatcher of its VU.

#include "qnvu/Qnvu.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The pipeline at a program position; the state a block starts with is its
// lookup key.
struct MicroPipelineState {
    std::uint8_t strictFlags;
    std::uint8_t flagInstances;
    std::uint8_t qWait;
    std::uint8_t pWait;
    std::uint8_t kickWait;
    std::uint8_t slotVi;
    std::uint8_t startKind;
    std::uint8_t rWait;
    std::uint32_t cyclesSinceKick;
    std::uint8_t reserved;
    std::uint8_t vi15Known;
    std::uint16_t vi15Value;
    std::uint8_t viWait[16];
    // Per VF: x in the low nibble of the first byte, y in its high nibble,
    // z and w likewise in the second.
    std::uint8_t vfWait[32][2];
};
static_assert(sizeof(MicroPipelineState) == 96);
static_assert(offsetof(MicroPipelineState, cyclesSinceKick) == 8);
static_assert(offsetof(MicroPipelineState, viWait) == 16);
static_assert(offsetof(MicroPipelineState, vfWait) == 32);

// Results that become visible after a pair; cleared before each pair.
struct MicroPendingWrites {
    std::uint8_t vfWait[2][2];
    std::uint8_t vfReg[2];
    std::uint8_t viWait;
    std::uint8_t viReg;
    std::uint8_t qWait, pWait, rWait, kickWait;
};

struct VfAccess {
    std::uint8_t reg, x, y, z, w;
};
struct ViAccess {
    std::uint8_t reg, used;
};
struct MicroFlagInstance {
    bool update, updateNonSticky;
    std::uint8_t writeInstance, lastInstance, readInstance;
};

// The analysis of one instruction pair.
struct MicroInstrInfo {
    std::uint8_t stall = 0;
    bool badOpcode = false;
    bool endOfBlock = false;
    bool inDelaySlot = false;
    bool lowerFirst = false;
    bool saveLowerDest = false;
    bool kickHere = false;
    std::uint32_t kickAddress = 0;
    bool divFlagHere = false;
    std::int32_t qRead = 0, qWrite = 0, pRead = 0, pWrite = 0;
    MicroFlagInstance statusFlag{}, macFlag{}, clipFlag{};
    bool bitE = false, bitI = false, bitM = false, bitT = false, bitD = false;
    VfAccess upperWrite{};
    VfAccess upperRead[2]{};
    VfAccess lowerWrite{};
    VfAccess lowerRead[2]{};
    ViAccess viWrite{};
    ViAccess viRead[2]{};
    std::uint32_t branchKind = 0;
    std::uint32_t kickCycles = 0;
    bool branchInSlot = false;
    bool slotBranch = false;
    bool lowerNop = false;
    bool lowerFsset = false;
    bool dropLowerVf = false;
    bool saveOldVi = false;
    bool isFromSaved = false, itFromSaved = false;
    bool readsFlags = false;
    bool writesMemory = false;
    bool isKickOp = false;
};

struct MicroProgram;
struct MicroJumpCacheEntry {
    MicroProgram* program;
    void* code;
};

// One compiled block: the state it was compiled for, the state at its end
// (kept for the run-time jump) and its code.
struct MicroBlock {
    MicroPipelineState startState;
    MicroPipelineState endState;
    void* code;
    MicroJumpCacheEntry* jumpCache;
    MicroBlock* next;
};

// The blocks compiled at one pair address of one program.
struct MicroBlockManager {
    std::vector<MicroBlock*> exact;
    std::vector<MicroBlock*> quick;
    std::vector<std::pair<MicroBlock*, std::uint64_t>> all;
};

struct MicroRange {
    std::int32_t start;
    std::int32_t end; // exclusive; -1 while still open
};

// Compiled code and the micro-memory bytes it came from.
struct MicroProgram {
    std::uint8_t copy[0x4000];
    MicroBlockManager* managers[2048];
    std::deque<MicroRange>* ranges;
    std::uint32_t startIndex;
    std::uint32_t number;
};

struct MicroQuickRef {
    MicroBlockManager* manager;
    MicroProgram* program;
};

// Where the block compiler stands while a block is emitted.
struct MicroCompileContext {
    std::uint32_t startPc = 0;   // byte address of the block
    std::uint32_t pairs = 0;     // pairs analysed
    std::uint32_t cycles = 0;    // cycles of the block
    std::uint32_t branch = 0;    // kind of the branch just seen
    std::uint32_t iPc = 0;       // current word index
    MicroBlock* block = nullptr; // the block being compiled
    MicroPipelineState startState{};
    // Per flag kind (status, MAC, clip) and instance, the cycle at which
    // the instance's value became valid in this block (-1: never).
    std::int32_t flagValid[3][4] = {};
};

// The recompiler's state of one VU.
struct MicroVuState {
    // What the handlers read: the VU number, the word being decoded, its
    // word index, and the analysis record of the current pair.
    std::uint32_t index = 0;
    std::uint32_t code = 0;
    std::uint32_t codeIndex = 0;
    MicroInstrInfo* info = nullptr;

    std::uint32_t dataSize = 0;
    std::uint32_t microSize = 0;
    std::uint32_t progSize = 0;
    std::uint32_t progMask = 0;

    // Analysis: one record per pair, the pipeline state and the pending
    // writes of the pair being analysed.
    MicroInstrInfo* infos = nullptr;
    MicroPipelineState pipe{};
    MicroPendingWrites pending{};
    std::uint8_t qInstance = 0, pInstance = 0;
    MicroCompileContext ctx{};
    std::uint32_t statusFlagHack = 0;

    // Program manager.
    std::deque<MicroProgram*>* lists = nullptr;
    MicroQuickRef* quick = nullptr;
    MicroProgram* current = nullptr;
    std::uint32_t programTotal = 0;
    std::uint32_t cleared = 0;
    std::uint8_t* codeStart = nullptr;
    std::uint8_t* codeCurrent = nullptr;
    std::uint8_t* codeLimit = nullptr;
    std::uint8_t* areaStart = nullptr;
    // Resets forced by a full code area or a dropped block, ever.
    std::uint64_t cacheResets = 0;
    // Of those, the ones forced by a full code area.
    std::uint64_t cacheFullResets = 0;
    // A block was compiled with a SIMD form the emitter refused: it only
    // stops, and the exit resets the engine.
    bool dropPending = false;
    alignas(16) MicroPipelineState savedState{};

    // Generated entry points.
    void* startDispatcher = nullptr;
    void* exitDispatcher = nullptr;

    // Words that emitted code writes and block ends read.
    std::uint32_t branchWord = 0;
    std::uint32_t outerBranchTarget = 0;
    std::uint32_t slotBranchTarget = 0;
    std::uint32_t slotBranchTarget2 = 0;
    std::uint32_t divisionFlags = 0;
    std::uint32_t pendingKickAddress = 0;
    std::uint32_t viSave = 0;

    std::int32_t cyclesLeft = 0;
    std::uint32_t totalBudget = 0;

    // The register block compiled code works on (VU0: the compiling
    // thread's).
    VuRegisterBlock* regs = nullptr;
};

extern MicroVuState microVU0;
extern MicroVuState microVU1;

class recMicroVU0 final : public BaseVUmicroCPU {
public:
    recMicroVU0() : BaseVUmicroCPU(0, false) {}
    ~recMicroVU0() override;
    const char* getShortName() const override { return "mVU0"; }
    const char* getLongName() const override { return "microVU0 Recompiler"; }
    void shutdown() override;
    void reset() override;
    void setStartPC(std::uint32_t startPC) override;
    void execute(std::uint32_t cycles) override;
    void step() override {}
    void clear(std::uint32_t address, std::uint32_t size) override;
    void resumeXgkick() override {}
};

class recMicroVU1 final : public BaseVUmicroCPU {
public:
    recMicroVU1() : BaseVUmicroCPU(1, false) {}
    ~recMicroVU1() override;
    const char* getShortName() const override { return "mVU1"; }
    const char* getLongName() const override { return "microVU1 Recompiler"; }
    void shutdown() override;
    void reset() override;
    void setStartPC(std::uint32_t startPC) override;
    void execute(std::uint32_t cycles) override;
    void step() override {}
    void clear(std::uint32_t address, std::uint32_t size) override;
    void resumeXgkick() override {}
};

extern recMicroVU0 CpuMicroVU0;
extern recMicroVU1 CpuMicroVU1;

// Done once before the first reset: sizes, the code area (VU0 from offset
// 0x7000000, VU1 from 0xB000000) with its limit 3 MiB short of its end.
void initMicroVu(std::uint32_t vu);
// The limit of a VU's code area (the front door sets VU1's from its size).
void setMicroVuCodeLimit(std::uint32_t vu, std::uint8_t* limit);
// Options the compiler reads (from the front door's record).
void setMicroVuOptions(bool iBitHack, bool statusFlagHack);
// Clamp modes 0-3 of the two units (VU0's already resolved from VU1's when
// its own is negative); set after the options.
void setMicroVuClampModes(int vu0Mode, int vu1Mode);

// For tests and diagnostics.
MicroVuState& microVuState(std::uint32_t vu);
// Blocks compiled since the last reset of the VU.
std::uint64_t microVuBlockCount(std::uint32_t vu);
// The block compiled for a pair address of the current program with a
// start state equal to `state` (all 96 bytes); null if none.
MicroBlock* microVuFindBlock(std::uint32_t vu, std::uint32_t address,
                             const MicroPipelineState& state);
// Called before each pair's code is emitted (with the pair's byte
// address), so a test can emit into a block; null removes it.
using MicroVuPairHook = void (*)(std::uint32_t vu, std::uint32_t pairAddress);
void setMicroVuPairHookForTest(MicroVuPairHook hook);
