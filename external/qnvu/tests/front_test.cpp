// qnvu's front door as the interpreters need it: the option apply, the VU1
// and VU0 starts, the per-thread words and the VIF1 TOP words.

#include "qnvu/Qnvu.h"

#include "platform/log.h"
#include "vu_encoder.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vuasm;

namespace {

// Drives qnvu through its public calls and checks the result in the global register blocks,
// memories and per-thread words. The fixture sets up the engines, resets the blocks and zeroes the
// memories before each test, so a test only has to place its microprogram and start it. Tests that
// change options, the log sink or threadFbrst put them back themselves. The vector here collects
// the log text that record receives while it is the sink.
std::vector<std::string> lines;
void record(int, int, std::string_view text) {
    lines.emplace_back(text);
}

// The recompiler choices stay at their defaults, which select the interpreters.
QnvuConfig config(int vu0Clamp, int vu1Clamp) {
    QnvuConfig c;
    c.vu0ClampMode = vu0Clamp;
    c.vu1ClampMode = vu1Clamp;
    return c;
}

class QnvuFront : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(qnvuInit(config(-1, 1), &error));
        qnvu::resetRegisterBlocks();
        std::memset(&qnvu::memories, 0, sizeof(qnvu::memories));
    }
};

TEST_F(QnvuFront, ClampModesGiveTheSwitches) {
    struct Case {
        int vu0, vu1;
        bool clamp0, clamp1;
    };
    // A mode above zero turns clamping on. VU0's -1 means follow VU1, so {-1, 2} clamps both and
    // {-1, 0} neither, while {0, 1} keeps VU0 off on its own.
    const Case cases[] = {{-1, 2, true, true},  {-1, 0, false, false},  {0, 1, false, true},
                          {5, -5, true, false}, {-1, -5, false, false}, {1, 0, true, false}};
    for (const Case& c : cases) {
        qnvuSetOptions(config(c.vu0, c.vu1));
        EXPECT_EQ(clampVu0, c.clamp0) << c.vu0 << " " << c.vu1;
        EXPECT_EQ(clampVu1, c.clamp1) << c.vu0 << " " << c.vu1;
        EXPECT_EQ(qnvu::vu0Mxcsr, 0xFFC0u);
        EXPECT_EQ(qnvu::vu1Mxcsr, 0xFFC0u);
    }
    qnvuSetOptions(config(-1, 1));
}

TEST_F(QnvuFront, EnginePointersFollowTheConfiguration) {
    QnvuConfig asked = config(-1, 1);
    asked.vu1Recompiler = 1;
    asked.vu0Recompiler = 1;
    std::string error;
    EXPECT_TRUE(qnvuInit(asked, &error));
    ASSERT_NE(qnvu::currentVu0, nullptr);
    ASSERT_NE(qnvu::currentVu1, nullptr);
    EXPECT_STREQ(qnvu::currentVu0->getShortName(), "mVU0");
    EXPECT_STREQ(qnvu::currentVu1->getShortName(), "mVU1");
    EXPECT_STREQ(qnvu::currentVu1->getLongName(), "microVU1 Recompiler");
    EXPECT_EQ(qnvu::currentVu1->index(), 1u);
    // Only VU0's choice changes, so VU1 must keep its recompiler.
    asked.vu0Recompiler = 0;
    qnvuSetOptions(asked);
    EXPECT_STREQ(qnvu::currentVu0->getShortName(), "intVU0");
    EXPECT_STREQ(qnvu::currentVu1->getShortName(), "mVU1");
    qnvuSetOptions(config(-1, 1));
    EXPECT_STREQ(qnvu::currentVu0->getShortName(), "intVU0");
    EXPECT_STREQ(qnvu::currentVu1->getShortName(), "intVU1");
}

TEST_F(QnvuFront, ExecVu1MasksTheAddressAndRuns) {
    // Byte 8 is pair 1. The pair after the E bit still runs, so three pairs take three cycles and
    // TPC, counted in pairs, ends at 4.
    place(qnvu::memories.vu1Micro, 8,
          {{iaddiu(1, 1, 1), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    // The run has a floating-point control word of its own; the caller's must be back afterwards.
    const uint32_t before = _mm_getcsr();
    // 0x4008 lies past the 0x4000 bytes of micro memory and wraps to 8.
    const uint32_t cycles = qnvuExecVu1(0x4008, 1000);
    EXPECT_EQ(_mm_getcsr(), before);
    EXPECT_EQ(cycles, 3u);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 1u);
    EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, 4u);
    EXPECT_EQ(qnvu::vu1Block.entryAddress, 8u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u & 0x100, 0u);
    // 0xFFFFFFFF keeps TPC: the next start goes on from pair 4.
    place(qnvu::memories.vu1Micro, 32, {{iaddiu(1, 1, 1), nop() | eBit}, {nopLower(), nop()}});
    qnvuExecVu1(0xFFFFFFFFu, 1000);
    EXPECT_EQ(qnvu::vu1Block.VI[1].u, 2u);
    EXPECT_EQ(qnvu::vu1Block.VI[vuTpc].u, 6u);
}

TEST_F(QnvuFront, ExecVu1CopiesFbrstAndStopsARunawayProgram) {
    // The branch targets itself and the increment sits in its delay slot, so the program never
    // ends and VI1 grows by one every two cycles.
    place(qnvu::memories.vu1Micro, 0, {{b(-1), nop()}, {iaddiu(1, 1, 1), nop()}});
    qnvu::threadFbrst = 0xFFFF;
    EXPECT_EQ(qnvuExecVu1(0, 100), 100u);
    // Of 0xFFFF only bits 2, 3, 10 and 11 arrive, which is 0xC0C.
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuFbrst].u, 0xC0Cu);
    // The 100 cycles ran out before the program ended, so VU1 is still marked as running when the
    // second call comes.
    EXPECT_TRUE(qnvu::threadVu0Block->VI[vuVpuStat].u & 0x100);
    lines.clear();
    logSetSink(3, record);
    qnvuExecVu1(0, 0);
    // Sink and threadFbrst are put back before the ASSERT, which would leave the test early on
    // failure.
    logSetSink(0, nullptr);
    qnvu::threadFbrst = 0;
    ASSERT_EQ(lines.size(), 1u);
    // The first call added 50 and the forced stop comes 3000000 cycles later: 50 + 1500000 =
    // 1500050, which is 58258 in a 16-bit register.
    EXPECT_EQ(lines[0], "qnvu: force-stopping VU1, it ran for too long");
    EXPECT_EQ(qnvu::vu1Block.VI[1].u,
              (50u + 3000000u / 2) & 0xFFFF); // a delay slot every other cycle
}

TEST_F(QnvuFront, ExecVu0RunsOnThisThreadsBlock) {
    // Byte 16 is pair 2, so three pairs leave TPC at 5.
    place(qnvu::memories.vu0Micro, 16,
          {{iaddiu(2, 0, 9), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    EXPECT_EQ(qnvuExecVu0(16, 1000), 3u);
    EXPECT_EQ(qnvu::vu0Block.VI[2].u, 9u);
    EXPECT_EQ(qnvu::vu0Block.VI[vuTpc].u, 5u);
    EXPECT_EQ(qnvu::vu0Block.VI[vuVpuStat].u & 1, 0u);
    EXPECT_EQ(qnvu::vu1Block.VI[2].u, 0u);
}

TEST_F(QnvuFront, PerThreadWordsStartFreshOnEachThread) {
    qnvuRaiseInterrupt(7);
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0x80u);
    std::thread other([] {
        // The 0x80 raised by the first thread must not show here, though both threads start out on
        // the same VU0 block.
        EXPECT_EQ(qnvu::threadPendingInterrupts, 0u);
        EXPECT_EQ(qnvu::threadFbrst, 0u);
        EXPECT_EQ(qnvu::threadVu0Block, &qnvu::vu0Block);
        qnvuRaiseInterrupt(6);
        EXPECT_EQ(qnvu::threadPendingInterrupts, 0x40u);
    });
    other.join();
    // The mask covers both bits, but 0x40 was raised on the other thread, so only 0x80 comes back.
    EXPECT_EQ(qnvuTestAndClearInterrupts(0xC0), 0x80u);
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0u);
}

TEST_F(QnvuFront, BlocksStartResetAndTopWordsAreMasked) {
    // VF0 is the constant register, with 1.0 in its w field.
    EXPECT_EQ(qnvu::vu0Block.VF[0].f[3], 1.0f);
    EXPECT_EQ(qnvu::vu1Block.VF[0].f[3], 1.0f);
    EXPECT_EQ(qnvu::vu1Block.vuIndex, 1u);
    EXPECT_EQ(qnvu::vu0Block.vuIndex, 0u);
    EXPECT_EQ(qnvu::vu1Block.dataMemoryBase, qnvu::memories.vu1Data);
    EXPECT_EQ(qnvu::vu1Block.microMemoryBase, qnvu::memories.vu1Micro);
    EXPECT_EQ(qnvu::vu0Block.dataMemoryBase, qnvu::memories.vu0Data);
    EXPECT_EQ(qnvu::memories.vu0Data - qnvu::memories.vu0Micro, 0x1000);
    EXPECT_EQ(qnvu::memories.vu1Data - qnvu::memories.vu1Micro, 0x4000);
    // Ten bits are kept: 0x1234 becomes 0x234 and 0xFFFF becomes 0x3FF.
    qnvuSetVif1Top(0x1234, 0xFFFF);
    EXPECT_EQ(qnvu::vif1Regs.reg[qnvu::vifTop].u, 0x234u);
    EXPECT_EQ(qnvu::vif1Regs.reg[qnvu::vifItop].u, 0x3FFu);
}

} // namespace
