// The recompilers' own rules: budget stops and resumes, T and M bits on
// branch pairs, illegal opcodes, the program cache, the full cache, the VU0
// call's register record, the saved state at an M-bit stop, and VU1 on a
// worker thread.

#include "vu_differential.h"

#include "orvex/common/ExecutableMemory.h"
#include "orvex/emitter/Simd.h"
#include "orvex/microVU/MicroVuTables.h"
#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vuasm;

namespace {

const Pair kEnd = {nopLower(), nop() | eBit};
const Pair kNop = {nopLower(), nop()};

std::vector<std::string> lines;
void record(int, int, std::string_view text) {
    lines.emplace_back(text);
}
std::size_t countLines(const std::string& part) {
    std::size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

class Recompiler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vudiff::initOnce());
        qnvuSetOptions(vudiff::engines(true, true));
        lines.clear();
        logSetSink(4, record);
    }
    void TearDown() override { logSetSink(0, nullptr); }

    static vudiff::Setup program(int vu, std::vector<Pair> pairs) {
        vudiff::Setup s;
        s.vu = vu;
        s.pairs = std::move(pairs);
        return s;
    }
};

// Block A: pairs 0-2 (a B and its delay slot); block B: pairs 4-6.
std::vector<Pair> twoBlocks() {
    return {{iaddiu(1, 1, 1), nop()},
            {b(2), nop()},
            {iaddiu(2, 2, 1), nop()},
            kNop,
            {iaddiu(3, 3, 1), nop()},
            kEnd,
            kNop};
}

TEST_F(Recompiler, BudgetStops) {
    const vudiff::Setup s = program(1, twoBlocks());
    vudiff::prepare(s);
    // Budget 0: the first block's test stops at once.
    EXPECT_EQ(qnvuExecVu1(0, 0), 0u);
    EXPECT_TRUE(qnvuVu1RunState());
    EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, 0u);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 0u);
    // Budget 1: exactly one block, whatever its length; only the budget counts.
    EXPECT_EQ(qnvuFinishVu1(1), 1u);
    EXPECT_TRUE(qnvuVu1RunState());
    EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, 4u);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 1u);
    EXPECT_EQ(qnvu::vu1Block.VI[2].u, 1u);
    EXPECT_EQ(qnvu::vu1Block.VI[3].u, 0u);
    // Resumed from the saved state, the program ends.
    EXPECT_EQ(qnvuFinishVu1(1000), 3u);
    EXPECT_FALSE(qnvuVu1RunState());
    EXPECT_EQ(qnvu::vu1Block.VI[3].u, 1u);
    EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, 7u);
    EXPECT_EQ(qnvuFinishVu1(1000), 0u);
}

TEST_F(Recompiler, ExecuteWithTheRunningBitClearDoesNothing) {
    const vudiff::Setup s = program(1, {{iaddiu(1, 1, 1), nop()}, kEnd, kNop});
    vudiff::prepare(s);
    qnvu::vu1Block.runFlags = 4;
    CpuMicroVU1.execute(1000);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 0u);
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0u);
    qnvu::vu1Block.runFlags = 0;
}

// A T bit on a branch pair stops after the delay slot, at the branch's
// target or its not-taken side; the interpreter stops before the delay slot.
TEST_F(Recompiler, TBitOnBranchPairs) {
    struct Case {
        std::uint32_t lower;
        std::uint16_t vi1;
        std::uint32_t tpc; // in pairs
    };
    const Case cases[] = {{ibne(0, 1, 2), 5, 3}, {ibne(0, 1, 2), 0, 2}, {b(2), 0, 3}};
    for (int vu = 0; vu < 2; ++vu)
        for (const Case& c : cases) {
            vudiff::Setup s = program(vu, {{c.lower, nop() | tBit},
                                           {iaddiu(2, 2, 1), nop()},
                                           {iaddiu(3, 3, 1), nop()},
                                           kEnd,
                                           kNop});
            s.vi[1] = c.vi1;
            s.fbrst = vu == 0 ? 0x8 : 0x800;
            const vudiff::Outcome o = vudiff::run(s, true);
            EXPECT_EQ(o.tpc, c.tpc) << vu;
            EXPECT_EQ(o.vi[2], 1u) << vu;
            EXPECT_EQ(o.vi[3], 0u) << vu;
            EXPECT_EQ(o.vpuStat, vu == 0 ? 0x4u : 0x400u) << vu;
            EXPECT_EQ(o.pending, vu == 0 ? 0x40u : 0x80u) << vu;
            EXPECT_EQ(o.runFlags & 4, 0u);
            // Without the enable the branch runs on as without the T bit.
            s.fbrst = 0;
            const vudiff::Outcome plain = vudiff::run(s, true);
            EXPECT_EQ(plain.vpuStat, 0u);
            EXPECT_EQ(plain.pending, 0u);
        }
    EXPECT_GT(countLines("T-Bit on branch, please report if broken"), 0u);
}

TEST_F(Recompiler, MBitOnAVu0BranchStopsAtTheTarget) {
    const vudiff::Setup s = program(0, {{b(2), nop() | mBit},
                                        {iaddiu(2, 2, 1), nop()},
                                        kNop,
                                        {iaddiu(3, 3, 1), nop()},
                                        kEnd,
                                        kNop});
    vudiff::prepare(s);
    qnvu::threadVu0Block->VI[vuVpuStat].u = 1;
    CpuMicroVU0.setStartPC(0);
    CpuMicroVU0.execute(1000);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuTpc].u, 3u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u & 1, 1u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[2].u, 1u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[3].u, 0u);
    EXPECT_EQ(countLines("M-Bit on normal branch, report if broken"), 1u);
    // It goes on from there.
    CpuMicroVU0.execute(1000);
    EXPECT_EQ(qnvu::threadVu0Block->VI[3].u, 1u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u & 1, 0u);
}

// The state saved at an M-bit stop is the one the next block was compiled
// for, all 96 bytes of it (the VF31 latencies are its last bytes).
TEST_F(Recompiler, MBitStopSavesTheWholePipelineState) {
    const vudiff::Setup s = program(0, {{iaddiu(1, 1, 1), nop()},
                                        {iaddiu(2, 2, 1), nop() | mBit},
                                        {iaddiu(3, 3, 1), nop()},
                                        kEnd,
                                        kNop});
    vudiff::prepare(s);
    CpuMicroVU0.reset();
    MicroVuState& mVU = microVuState(0);
    // The second time round the blocks exist already: the stop alone
    // writes the saved state.
    for (int round = 0; round < 2; ++round) {
        std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
        mVU.savedState.vfWait[31][1] = 0xF0; // w of VF31: 15 cycles to go
        qnvu::threadVu0Block->VI[vuVpuStat].u = 1;
        qnvu::threadVu0Block->VI[vuTpc].u = 0;
        CpuMicroVU0.setStartPC(0);
        CpuMicroVU0.execute(1000);
        ASSERT_EQ(qnvu::threadVu0Block->VI[vuTpc].u, 2u);
        EXPECT_EQ(mVU.savedState.vfWait[31][1], 0xD0) << round;
        EXPECT_NE(microVuFindBlock(0, 16, mVU.savedState), nullptr) << round;
        const std::uint64_t blocks = microVuBlockCount(0);
        CpuMicroVU0.execute(1000);
        EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u & 1, 0u);
        // The resumed run found the block compiled at the stop.
        EXPECT_EQ(microVuBlockCount(0), blocks) << round;
    }
}

std::uint32_t unknownUpperWord() {
    for (std::uint32_t w = 0; w < 0x800; ++w) {
        MicroVuHandler h = mVU_UpperTable[w & 0x3F];
        if ((w & 0x3F) >= 0x3C)
            h = mVU_UpperFdTables[(w & 0x3F) - 0x3C][(w >> 6) & 0x1F];
        const char* name = mVU_HandlerName(h);
        if (name != nullptr && std::string(name) == "Unknown")
            return w;
    }
    return 0;
}

TEST_F(Recompiler, AnIllegalOpcodeEndsTheProgramAfterItsPair) {
    const std::uint32_t bad = unknownUpperWord();
    ASSERT_NE(bad, 0u);
    for (int vu = 0; vu < 2; ++vu) {
        const vudiff::Setup s = program(vu, {{iaddiu(1, 1, 1), nop()},
                                             {iaddiu(2, 2, 1), bad},
                                             {iaddiu(3, 3, 1), nop()},
                                             kEnd,
                                             kNop});
        const vudiff::Outcome o = vudiff::run(s, true);
        EXPECT_EQ(o.tpc, 2u);
        EXPECT_EQ(o.vi[2], 1u);
        EXPECT_EQ(o.vi[3], 0u);
        EXPECT_EQ(o.vpuStat, 0u);
    }
    EXPECT_EQ(countLines("microVU Warning: Block contains an illegal opcode..."), 2u);
}

TEST_F(Recompiler, IRegisterClampedUnlessReadAtRunTime) {
    vudiff::Setup s = program(1, {{0xFF800000u, nop() | iBit}, kEnd, kNop});
    EXPECT_EQ(vudiff::run(s, true).i, 0xFF7FFFFFu);
    EXPECT_EQ(countLines("microVU1: Clamping I Reg"), 1u);
    s.iBitHack = true;
    EXPECT_EQ(vudiff::run(s, true).i, 0xFF800000u);
    qnvuSetOptions(vudiff::engines(true, true));
}

TEST_F(Recompiler, StartPcWarning) {
    const vudiff::Setup s = program(1, {{iaddiu(1, 1, 1), nop()}, kEnd, kNop});
    vudiff::prepare(s);
    qnvu::threadVu0Block->VI[vuVpuStat].u = 0x100;
    qnvu::vu1Block.VI[vuTpc].u = 0x800;
    CpuMicroVU1.execute(1000);
    EXPECT_EQ(countLines("microVU1 Warning: startPC = 0x4000, cycles = 0x3e8"), 1u);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 1u);
}

TEST_F(Recompiler, ProgramCache) {
    CpuMicroVU1.reset();
    const vudiff::Setup s = program(1, {{iaddiu(1, 1, 1), nop()}, kEnd, kNop});
    vudiff::run(s, true);
    EXPECT_EQ(countLines("microVU1: Cached Prog = [000] [PC=0000]"), 1u);
    // The same bytes uploaded again: the same program.
    vudiff::run(s, true);
    EXPECT_EQ(countLines("Cached Prog"), 1u);
    // A change outside the program's ranges: still found.
    vudiff::Setup other = s;
    other.pairs.push_back({iaddiu(9, 9, 9), nop()});
    other.pairs.push_back({iaddiu(9, 9, 9), nop()});
    EXPECT_EQ(vudiff::run(other, true).vi[9], 0u);
    EXPECT_EQ(countLines("Cached Prog"), 1u);
    // A change inside: a second program.
    vudiff::Setup changed = s;
    changed.pairs[0] = {iaddiu(1, 1, 2), nop()};
    EXPECT_EQ(vudiff::run(changed, true).vi[1], 2u);
    EXPECT_EQ(countLines("microVU1: Cached Prog = [001]"), 1u);
    // The wrap gives two ranges.
    vudiff::Setup wrap = program(1, {{iaddiu(1, 1, 1), nop() | eBit}});
    wrap.address = wrap.start = 0x3FF8;
    vudiff::run(wrap, true);
    const MicroProgram* prog = microVuState(1).current;
    ASSERT_NE(prog, nullptr);
    ASSERT_EQ(prog->ranges->size(), 2u);
    EXPECT_EQ((*prog->ranges)[0].start, 0);
    EXPECT_EQ((*prog->ranges)[0].end, 8);
    EXPECT_EQ((*prog->ranges)[1].start, 0x3FF8);
    EXPECT_EQ((*prog->ranges)[1].end, 0x4000);
    // A program over the whole of micro memory keeps the whole of it.
    std::vector<Pair> all(2048, {iaddiu(1, 1, 1), nop()});
    all[2046].upper |= eBit;
    const vudiff::Setup whole = program(1, all);
    EXPECT_EQ(vudiff::run(whole, true).vi[1], 2048u);
    EXPECT_EQ(vudiff::run(s, true).vi[1], 1u);
    // After a reset the numbering starts again.
    CpuMicroVU1.reset();
    lines.clear();
    vudiff::run(s, true);
    EXPECT_EQ(countLines("microVU1: Cached Prog = [000]"), 1u);
}

// A program whose one run compiles far more code than the 4 MiB VU1 part
// holds: register jumps to ever earlier pairs, each a new block. The part
// ends in a guard page; the limit is checked before every block.
TEST_F(Recompiler, FullCacheResetsWithoutAFault) {
    std::vector<Pair> pairs(2048, {iaddiu(2, 2, 1), nop()});
    pairs[2040] = {isubiu(1, 1, 1), nop()};
    pairs[2042] = {ibeq(3, 1, 3), nop()};
    pairs[2043] = kNop;
    pairs[2044] = {jr(1), nop()};
    pairs[2045] = kNop;
    pairs[2046] = kEnd;
    pairs[2047] = kNop;
    vudiff::Setup s = program(1, pairs);
    s.vi[1] = 2040;
    s.vi[3] = 2040 - 1200;
    s.budget = 50000000;
    // The last page of the cache's writable view: a write past the limit
    // would fault there.
    std::uint8_t* guard = qnvu::codeCacheBase() + qnvu::codeCacheSize() - 4096;
    guard += ExecutableWriteOffset(guard);
    ASSERT_EQ(qnvu::codeCacheSize(), std::size_t{68} << 20);
    ASSERT_EQ(::mprotect(guard, 4096, PROT_NONE), 0);
    const std::uint64_t resetsBefore = qnvuCacheResetCount(1);
    testing::internal::CaptureStderr();
    const vudiff::Outcome rec = vudiff::run(s, true, 1000);
    const std::string err = testing::internal::GetCapturedStderr();
    ::mprotect(guard, 4096, PROT_READ | PROT_WRITE);
    const std::uint64_t resets = qnvuCacheResetCount(1) - resetsBefore;
    EXPECT_GE(resets, 2u);
    EXPECT_EQ(countLines("microVU1: Program cache limit reached."), resets);
    std::size_t reports = 0;
    for (std::size_t at = err.find("[qnvu] microVU1 program cache full (4 MB, ");
         at != std::string::npos; at = err.find("[qnvu] microVU1 program cache full", at + 1))
        ++reports;
    EXPECT_EQ(reports, resets);
    const vudiff::Outcome ref = vudiff::run(s, false, 1000);
    EXPECT_EQ(rec.vi[1], 840u);
    EXPECT_EQ(vudiff::compare(rec, ref, 1), "");
    // Programs run on correctly afterwards.
    const vudiff::Setup small = program(1, {{iaddiu(1, 1, 1), nop()}, kEnd, kNop});
    EXPECT_EQ(vudiff::run(small, true).vi[1], 1u);
}

// A full cache in the middle of a program: the program still ends within
// the start that ran it, with the interpreter's registers and kicks.
struct KickLog {
    std::uint32_t kicks = 0;
    std::vector<std::uint8_t> bytes;
};
void logKick(void* context, const std::uint8_t* packet, std::uint32_t size, std::uint32_t) {
    auto* log = static_cast<KickLog*>(context);
    log->kicks += 1;
    log->bytes.insert(log->bytes.end(), packet, packet + size);
}

TEST_F(Recompiler, AFullCacheLetsTheProgramEndWithinItsStart) {
    std::vector<Pair> pairs(2048, {iaddiu(2, 2, 1), nop()});
    // A PACKED tag of one A+D quadword at quadword 0, kicked once a pass.
    pairs[0] = {sq(XYZW, 5, 0, 0), nop()};
    pairs[2040] = {isubiu(1, 1, 1), nop()};
    pairs[2041] = {xgkick(0), nop()};
    pairs[2042] = {ibeq(3, 1, 3), nop()};
    pairs[2043] = kNop;
    pairs[2044] = {jr(1), nop()};
    pairs[2045] = kNop;
    pairs[2046] = kEnd;
    pairs[2047] = kNop;
    vudiff::Setup s = program(1, pairs);
    s.vi[1] = 2040;
    s.vi[3] = 2040 - 1200;
    s.budget = 50000000;
    s.setVf = true;
    s.vf[5].u[0] = 0x00008001u;
    s.vf[5].u[1] = 0x10000000u;
    s.vf[5].u[2] = 0xE;
    KickLog rec, ref;
    s.sinkContext = &rec;
    s.sink = logKick;
    const std::uint64_t resetsBefore = qnvuCacheResetCount(1);
    testing::internal::CaptureStderr();
    const vudiff::Outcome onRec = vudiff::run(s, true, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(qnvuCacheResetCount(1) - resetsBefore, 2u);
    EXPECT_EQ(onRec.vpuStat & 0x100, 0u) << "the program ended within its start";
    s.sinkContext = &ref;
    const vudiff::Outcome onRef = vudiff::run(s, false, 0);
    EXPECT_EQ(onRef.vpuStat & 0x100, 0u);
    EXPECT_EQ(onRec.vi[1], 840u);
    EXPECT_EQ(vudiff::compare(onRec, onRef, 1), "");
    EXPECT_GT(rec.kicks, 100u);
    EXPECT_EQ(rec.kicks, ref.kicks);
    EXPECT_TRUE(rec.bytes == ref.bytes);
    qnvuSetOptions(vudiff::engines(true, true));
}

// DIV, SQRT and RSQRT clamp their operands in a copy: a register holding an
// integer pattern (here FTOI results) keeps its bits at clamp modes 2 and 3,
// also when its cached slot is still dirty or merged into a later write.
TEST_F(Recompiler, DivideUnitOperandClampsLeaveTheRegisterAlone) {
    struct Case {
        const char* name;
        std::uint32_t lower;
        bool preloaded; // VF3.x holds the pattern at the start, MOVE.y follows
    };
    const Case cases[] = {
        {"div after ftoi", div(2, lz, 3, lx), false},
        {"sqrt after ftoi", sqrt(3, lx), false},
        {"rsqrt after ftoi", rsqrt(2, lz, 3, lx), false},
        {"div then move.y", div(2, lz, 3, lx), true},
        {"sqrt then move.y", sqrt(3, lx), true},
        {"rsqrt then move.y", rsqrt(2, lz, 3, lx), true},
    };
    for (const int mode : {2, 3})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at clamp " + std::to_string(mode));
            std::vector<Pair> pairs;
            if (!c.preloaded)
                pairs.push_back({nopLower(), ftoi(12, X | Z, 3, 4)});
            for (int k = 0; k < 4; ++k)
                pairs.push_back(kNop);
            pairs.push_back({c.lower, nop()});
            if (c.preloaded)
                pairs.push_back({move(Y, 3, 2), nop()});
            pairs.push_back({waitq(), nop()});
            pairs.push_back(kEnd);
            pairs.push_back(kNop);
            vudiff::Setup s = program(1, pairs);
            s.clampMode = mode;
            s.setVf = true;
            s.vf[2].f[1] = 5.0f;
            s.vf[2].f[2] = 3.0f;
            s.vf[4].f[0] = -11.0f;
            s.vf[4].f[2] = 2.0f;
            if (c.preloaded)
                s.vf[3].u[0] = 0xFFFFFFF5u;
            vudiff::Outcome rec = vudiff::run(s, true);
            const vudiff::Outcome ref = vudiff::run(s, false);
            EXPECT_EQ(vudiff::hex(rec.vf[3].u[0]), c.preloaded ? "fffffff5" : "ffff5000");
            // Q itself follows each engine's limits for the pattern (a NaN):
            // clamp 2 makes it +FLT_MAX where the interpreter keeps the
            // sign, and RSQRT takes the root before its limit.
            rec.q = ref.q;
            EXPECT_EQ(vudiff::compare(rec, ref, 1), "");
        }
    qnvuSetOptions(vudiff::engines(true, true));
}

// The emitter refuses an SSE form whose destination is its second source;
// the block it was asked for in has code missing, so it is never run: it
// stops at its start and the engine resets, and the next run compiles the
// program afresh.
std::uint32_t refuseAt = ~0u;
int refusals = 0;
void refuseOnce(std::uint32_t, std::uint32_t pairAddress) {
    if (pairAddress != refuseAt || refusals != 0)
        return;
    refusals += 1;
    const bool avx = x86Emitter::avxEnabled;
    x86Emitter::avxEnabled = false;
    x86Emitter::Simd(x86Emitter::ops::SUBPS, x86Emitter::xmm1, x86Emitter::xmm2, x86Emitter::xmm1);
    x86Emitter::avxEnabled = avx;
}

TEST_F(Recompiler, ABlockWithARefusedFormIsDroppedAndTheEngineReset) {
    int reports = 0;
    static int* reportCount = &reports;
    x86Emitter::SetRefusalReportForTest([](const char*) { *reportCount += 1; });
    setMicroVuPairHookForTest(refuseOnce);
    // Block B is linked from block A and compiled with it.
    vudiff::Setup s = program(1, twoBlocks());
    struct Case {
        std::uint32_t at;  // the pair whose block is dropped
        std::uint32_t tpc; // in pairs
        std::uint16_t vi1, vi2;
    };
    for (const Case c : {Case{0x20, 4, 1, 1}, Case{0x00, 0, 0, 0}}) {
        // A program of its own each time, so none is found in the cache.
        s.pairs[6].lower = iaddiu(4, 4, c.at + 1);
        refuseAt = c.at;
        refusals = 0;
        lines.clear();
        vudiff::prepare(s);
        const std::uint64_t resets = qnvuCacheResetCount(1);
        testing::internal::CaptureStderr();
        qnvuExecVu1(0, 100000);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(refusals, 1) << c.at;
        EXPECT_TRUE(qnvuVu1RunState()) << c.at;
        EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, c.tpc) << c.at;
        EXPECT_EQ(qnvu::vu1Block.VI[1].u, c.vi1) << c.at;
        EXPECT_EQ(qnvu::vu1Block.VI[2].u, c.vi2) << c.at;
        EXPECT_EQ(qnvu::vu1Block.VI[3].u, 0u) << c.at;
        EXPECT_EQ(qnvuCacheResetCount(1), resets + 1) << c.at;
        EXPECT_EQ(microVuBlockCount(1), 0u) << "the exit reset the engine";
        EXPECT_EQ(countLines("dropped, the emitter refused a form"), 1u) << c.at;
        // Compiled afresh, the program ends as on the interpreter.
        testing::internal::CaptureStderr();
        qnvuFinishVu1(100000);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(qnvuVu1RunState()) << c.at;
        EXPECT_EQ(qnvu::vu1Block.VI[3].u, 1u) << c.at;
    }
    EXPECT_EQ(reports, 2);
    setMicroVuPairHookForTest(nullptr);
    x86Emitter::SetRefusalReportForTest(nullptr);
    const vudiff::Outcome ref = vudiff::run(s, false);
    const vudiff::Outcome rec = vudiff::run(s, true);
    EXPECT_EQ(vudiff::compare(rec, ref, 1), "");
}

// The VU0 call gives back every status bit it was handed: the internal form
// it builds converts back to the same 12 bits at the program end.
TEST_F(Recompiler, CallMsVu0KeepsTheStatusBits) {
    const vudiff::Setup s = program(0, {kEnd, kNop});
    vudiff::prepare(s);
    for (std::uint32_t status : {0x001u, 0x002u, 0x004u, 0x008u, 0x010u, 0x020u, 0x040u, 0x080u,
                                 0x100u, 0x200u, 0x400u, 0x800u, 0xFFFu, 0xA5Cu}) {
        VuVector vf[32] = {};
        std::uint16_t vi[16] = {};
        VuVector acc{};
        std::uint16_t st = static_cast<std::uint16_t>(status);
        std::uint32_t mac = 0x1234, clip = 0x55AA, clip2 = 0, r[4] = {7, 0, 0, 0}, i = 3, q = 9;
        vi[5] = 0x4321;
        vf[3].u[2] = 0xDEADBEEF;
        const QnvuVu0Registers regs{vf, vi, &acc, &st, &mac, &clip, &clip2, r, &i, &q};
        const std::uint64_t result = qnvuCallMsVu0(regs, 0, 1000, 0);
        EXPECT_EQ(st, status) << std::hex << status;
        EXPECT_EQ(mac, 0x1234u);
        EXPECT_EQ(clip, 0x55AAu);
        EXPECT_EQ(clip2, 0x55AAu);
        EXPECT_EQ(vi[5], 0x4321u);
        EXPECT_EQ(vf[3].u[2], 0xDEADBEEFu);
        EXPECT_EQ(vf[0].f[3], 1.0f);
        EXPECT_EQ(r[3], 7u);
        EXPECT_EQ(result, 16u); // stopped, TPC 2
    }
}

// VU1 compiled and run on a worker whose VU0 block is its own: the game
// thread's VPU_STAT and interrupts stay as they were.
TEST_F(Recompiler, Vu1OnAWorkerThread) {
    const vudiff::Setup s = program(1, {{iaddiu(1, 1, 1), nop() | tBit}, kEnd, kNop});
    vudiff::prepare(s);
    qnvu::threadVu0Block->VI[vuVpuStat].u = 0x1;
    std::uint32_t workerStat = 0, workerPending = 0;
    std::thread worker([&] {
        qnvuUseThreadVu0Block();
        qnvuSetFbrst(0x800);
        qnvu::threadVu0Block->VI[vuVpuStat].u = 0;
        CpuMicroVU1.reset();
        qnvuExecVu1(0, 1000);
        workerStat = qnvu::threadVu0Block->VI[vuVpuStat].u;
        workerPending = qnvu::threadPendingInterrupts;
    });
    worker.join();
    EXPECT_EQ(workerStat, 0x400u);
    EXPECT_EQ(workerPending, 0x80u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u, 0x1u);
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0u);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 1u);
    qnvu::threadVu0Block->VI[vuVpuStat].u = 0;
    // Back on this thread the code compiled there is thrown away first.
    CpuMicroVU1.reset();
}

} // namespace
