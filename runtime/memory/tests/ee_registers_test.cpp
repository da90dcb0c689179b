/*
 * Checks the EE register model in PS2Memory: a test writes registers, moves time or DMA state on
 * by hand, then compares register reads, return values and internal state. Both the plain tests
 * and the two parameterised suites work on the mem object of the MemoryTest fixture. Timer tests
 * program COUNT, COMP and MODE, then call stepTimers, whose result is a bit mask with bit n set
 * when timer n raises an interrupt. The later tests cover the DMA, GIF, VIF1 and GS registers,
 * where the value read can differ from the value written. Order matters within a test, because
 * flags, fractions of a tick and queued completions carry over from one statement to the next.
 */
#include "memory_fixture.h"

#include <functional>

namespace veskar2::test {
namespace {

using EeRegistersTest = MemoryTest;

// Timer bases lie 0x800 apart, so the literals 0x10000800 and 0x10001000 used further down are T1
// and T2.
constexpr uint32_t t0 = 0x10000000u;
constexpr uint32_t countReg = 0x00, modeReg = 0x10, compReg = 0x20, holdReg = 0x30;
// CMPE and OVFE let a compare or an overflow set its flag and raise an interrupt. EQUF and OVFF
// are those flags, and writing a one to either clears it. ZRET sends the count back to 0 at the
// compare.
constexpr uint32_t cue = 0x80, cmpe = 0x100, ovfe = 0x200, zret = 0x40, equf = 0x400, ovff = 0x800;
// EE cycles per tick of the bus clock (CLKS 0).
constexpr uint64_t busTick = 2;

// ---- Timer registers ----------------------------------------------------------

TEST_F(EeRegistersTest, TimerRegistersKeepTheirWidths) {
    // COUNT, COMP and HOLD keep 16 bits. MODE reads back 0x3FF after 0xFFFF because bits 10 and 11
    // are the write-one-to-clear flags, which a write cannot set, and the bits above them are
    // dropped.
    for (int i = 0; i < 4; ++i) {
        const uint32_t base = ee::timerBase[i];
        EXPECT_TRUE(mem->writeIORegister(base + countReg, 0x12345u));
        EXPECT_TRUE(mem->writeIORegister(base + compReg, 0xABCDEu));
        EXPECT_TRUE(mem->writeIORegister(base + modeReg, 0xFFFFu));
        EXPECT_EQ(mem->readIORegister(base + countReg), 0x2345u);
        EXPECT_EQ(mem->readIORegister(base + compReg), 0xBCDEu);
        EXPECT_EQ(mem->readIORegister(base + modeReg), 0x3FFu);
    }
    EXPECT_TRUE(mem->writeIORegister(t0 + holdReg, 0x1FFFFu));
    EXPECT_EQ(mem->readIORegister(t0 + holdReg), 0xFFFFu);
    // T2 and T3 have no HOLD: the word is only stored, and the write is not
    // one of the registers that report true.
    EXPECT_FALSE(mem->writeIORegister(0x10001030u, 0x1FFFFu));
    EXPECT_EQ(mem->readIORegister(0x10001030u), 0x1FFFFu);
}

TEST_F(EeRegistersTest, ModeWriteClearsFlagsByOneAndKeepsTheRemainderWhenClockStays) {
    mem->writeIORegister(t0 + modeReg, cue | cmpe);
    mem->writeIORegister(t0 + compReg, 0x10);
    mem->stepTimers(busTick * 0x10); // compare: EQUF set
    ASSERT_EQ(mem->timer(0).mode, 0x580u);
    // The fraction is kept in units where 294912000 makes one bus tick, and an EE cycle adds
    // 147456000, so a single cycle leaves exactly half.
    mem->stepTimers(1); // half a tick left over
    ASSERT_EQ(mem->timer(0).remainder, 147456000u);

    // 0x480 is CUE plus a one in EQUF: the flag is cleared and CMPE, written as zero, goes off,
    // which leaves 0x080. CLKS is still 0, so the half tick survives.
    mem->writeIORegister(t0 + modeReg, 0x480);
    EXPECT_EQ(mem->timer(0).mode, 0x080u);
    EXPECT_EQ(mem->timer(0).remainder, 147456000u);

    // A CLKS change resets the fraction.
    mem->writeIORegister(t0 + modeReg, 0x081);
    EXPECT_EQ(mem->timer(0).remainder, 0u);
    // A COUNT write resets it too.
    mem->writeIORegister(t0 + modeReg, 0x080);
    // The fraction is already 0 after the CLKS change, so a new half tick has to build up before
    // the COUNT write can be seen to drop it.
    mem->stepTimers(1);
    mem->writeIORegister(t0 + countReg, 5);
    EXPECT_EQ(mem->timer(0).remainder, 0u);
}

// Byte and halfword stores into registers whose value lives outside the
// register map: the lanes not written keep the register's value, and
// write-one-to-clear or toggle bits outside the lane do not act.
struct NarrowWriteCase {
    const char* name;
    std::function<void(PS2Memory&)> setUp;
    // Already includes the lane offset, so t0 + modeReg + 1 means bits 8 to 15 of MODE.
    uint32_t address;
    uint32_t width; // 1 or 2
    // Given in the lane's own position, not shifted: 0x05 written to byte 1 of MODE acts as 0x500.
    // It is cut to the width before the store.
    uint32_t value;
    // Always the word address, since the check is on the whole register and not just the written
    // lane.
    uint32_t reads; // the register (word) to read back
    uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NarrowWriteCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const NarrowWriteCase& c, std::ostream* out) {
    *out << c.name;
}

class NarrowRegisterWriteTest : public MemoryTest,
                                public ::testing::WithParamInterface<NarrowWriteCase> {};

// Prepares the register, does one narrow store through the ordinary memory path, then reads the
// full word. A store that merged the old word and wrote it back would fail here, because flags
// that read as one would be written as one and so cleared.
TEST_P(NarrowRegisterWriteTest, KeepsTheOtherLanes) {
    const NarrowWriteCase& c = GetParam();
    c.setUp(*mem);
    if (c.width == 1) {
        mem->write8(c.address, static_cast<uint8_t>(c.value));
    } else {
        mem->write16(c.address, static_cast<uint16_t>(c.value));
    }
    EXPECT_EQ(mem->readIORegister(c.reads), c.expected);
}

// Leaves T0 with EQUF set, the state in which a careless merge of the untouched lane would show.
void countingWithCompare(PS2Memory& m) {
    m.writeIORegister(t0 + modeReg, cue | cmpe);
    m.writeIORegister(t0 + compReg, 0x10);
    m.stepTimers(busTick * 0x10); // compare reached: EQUF set, MODE 0x580
}

// Two cases worked through: from MODE 0x580, byte 1 written with 0x05 sets CMPE again and clears
// EQUF, while CUE in byte 0 stays, giving 0x180. In D_STAT with status bits 0 and 2 set, writing
// 0x04 to byte 2 toggles mask bit 18 on; channel 2 now has both status and mask, so bit 31 reads
// as one and the word is 0x80040005.
INSTANTIATE_TEST_SUITE_P(
    Registers, NarrowRegisterWriteTest,
    ::testing::Values(
        NarrowWriteCase{"mode_high_byte_keeps_cue",
                        [](PS2Memory& m) { m.writeIORegister(t0 + modeReg, 0x180); },
                        t0 + modeReg + 1, 1, 0x01, t0 + modeReg, 0x180},
        NarrowWriteCase{"mode_low_byte_keeps_cmpe_and_equf", countingWithCompare, t0 + modeReg, 1,
                        0x83, t0 + modeReg, 0x583},
        NarrowWriteCase{"mode_high_byte_clears_equf_by_one", countingWithCompare, t0 + modeReg + 1,
                        1, 0x05, t0 + modeReg, 0x180},
        NarrowWriteCase{"mode_high_half_keeps_the_mode", countingWithCompare, t0 + modeReg + 2, 2,
                        0x1234, t0 + modeReg, 0x580},
        NarrowWriteCase{"count_high_byte",
                        [](PS2Memory& m) { m.writeIORegister(0x10000800u + countReg, 0xAB); },
                        0x10000800u + countReg + 1, 1, 0x12, 0x10000800u + countReg, 0x12AB},
        NarrowWriteCase{"comp_low_byte",
                        [](PS2Memory& m) { m.writeIORegister(0x10001000u + compReg, 0x1234); },
                        0x10001000u + compReg, 1, 0x56, 0x10001000u + compReg, 0x1256},
        NarrowWriteCase{"hold_high_half",
                        [](PS2Memory& m) { m.writeIORegister(t0 + holdReg, 0x4321); },
                        t0 + holdReg + 2, 2, 0x7777, t0 + holdReg, 0x4321},
        NarrowWriteCase{"dstat_mask_byte_leaves_the_status_bits",
                        [](PS2Memory& m) {
                            // These raise status bits directly, with no transfer needed.
                            m.setDmaStatBit(0);
                            m.setDmaStatBit(2);
                        },
                        0x1000E012u, 1, 0x04, 0x1000E010u, 0x80040005u},
        NarrowWriteCase{"dstat_status_byte_leaves_the_mask_bits",
                        [](PS2Memory& m) {
                            // Mask bits toggle, so from zero this write turns on the masks of
                            // channels 0 and 2. Clearing status 0 afterwards leaves bit 31 set,
                            // because channel 2 still matches.
                            m.writeIORegister(0x1000E010u, 0x00050000u);
                            m.setDmaStatBit(0);
                            m.setDmaStatBit(2);
                        },
                        0x1000E010u, 1, 0x01, 0x1000E010u, 0x80050004u}),
    [](const ::testing::TestParamInfo<NarrowWriteCase>& info) { return info.param.name; });

// ---- Timer steps ------------------------------------------------------------------

struct TimerCase {
    const char* name;
    uint32_t mode;
    uint32_t count;
    uint32_t comp;
    // EE cycles, not ticks, so a case multiplies by the divider: 2 for the bus clock, 32 for
    // bus/16 and 512 for bus/256.
    uint64_t cycles;
    // Used only as zero or non-zero; the test turns it into T1's bit in the stepTimers result.
    uint32_t raised;
    uint32_t countAfter;
    uint32_t modeAfter;
};

class TimerStepTest : public MemoryTest, public ::testing::WithParamInterface<TimerCase> {};

// MODE is written last, so COUNT and COMP are in place before the timer is enabled. Each case does
// a single step, so a long step must give the same events as many short ones.
TEST_P(TimerStepTest, CountsAndRaises) {
    const TimerCase& c = GetParam();
    mem->writeIORegister(0x10000800u + countReg, c.count); // T1
    mem->writeIORegister(0x10000800u + compReg, c.comp);
    mem->writeIORegister(0x10000800u + modeReg, c.mode);
    EXPECT_EQ(mem->stepTimers(c.cycles), c.raised ? 2u : 0u);
    EXPECT_EQ(mem->timer(1).count, c.countAfter);
    EXPECT_EQ(mem->timer(1).mode, c.modeAfter);
}

// A compare fires when counting arrives at COMP, not when COUNT already equals it: from 0x20 with
// COMP 0x20 it takes 0x10000 ticks. With ZRET the period is COMP ticks, so 0x15 ticks with COMP
// 0x10 end at 5, and an overflow cannot happen once the count is below COMP. In "zret both", 0x10
// ticks wrap 0xFFF0 to 0, 0x10 more reach the compare and reset, and the last 0x10 do so again,
// ending at 0 with both flags set. A flag stays clear when its enable bit is off.
INSTANTIATE_TEST_SUITE_P(
    EeRegisters, TimerStepTest,
    ::testing::Values(
        TimerCase{"stopped", cmpe, 0, 1, 1000, 0, 0, cmpe},
        TimerCase{"bus clock", cue, 0, 0, 20, 0, 10, cue},
        TimerCase{"half tick", cue, 0, 0, 1, 0, 0, cue},
        TimerCase{"bus/16", cue | 1, 0, 0, 32 * 3, 0, 3, cue | 1},
        TimerCase{"bus/256", cue | 2, 0, 0, 512 * 2, 0, 2, cue | 2},
        TimerCase{"hblank", cue | 3, 0, 0, 294912000u, 0, 15734, cue | 3},
        TimerCase{"compare", cue | cmpe, 0, 0x10, busTick * 0x10, 1, 0x10, cue | cmpe | equf},
        TimerCase{"short of compare", cue | cmpe, 0, 0x10, busTick * 0xF, 0, 0xF, cue | cmpe},
        TimerCase{"compare without CMPE", cue, 0, 0x10, busTick * 0x10, 0, 0x10, cue},
        TimerCase{"compare equals count wraps first", cue | cmpe, 0x20, 0x20, busTick * 0xFFFF, 0,
                  0x1F, cue | cmpe},
        TimerCase{"compare equals count after wrap", cue | cmpe, 0x20, 0x20, busTick * 0x10000, 1,
                  0x20, cue | cmpe | equf},
        TimerCase{"overflow", cue | ovfe, 0xFFF0, 0, busTick * 0x10, 1, 0, cue | ovfe | ovff},
        TimerCase{"zret both", cue | zret | cmpe | ovfe, 0xFFF0, 0x10, busTick * 0x30, 1, 0,
                  cue | zret | cmpe | ovfe | equf | ovff},
        TimerCase{"zret resets at compare", cue | zret | cmpe, 0, 0x10, busTick * 0x15, 1, 5,
                  cue | zret | cmpe | equf},
        TimerCase{"zret no overflow before compare", cue | zret | ovfe, 0, 0x10, busTick * 0x10000,
                  0, 0, cue | zret | ovfe},
        TimerCase{"zret compare 0", cue | zret | cmpe, 0xFFFE, 0, busTick * 5, 1, 3,
                  cue | zret | cmpe | equf}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in test names, so "bus/16"
        // becomes "bus_16". Names must still differ after this replacement.
        std::string n = info.param.name;
        for (char& ch : n) {
            // The cast is needed because isalnum is undefined for a negative char.
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

TEST_F(EeRegistersTest, FractionsCarryBetweenSteps) {
    mem->writeIORegister(t0 + modeReg, cue | 2); // bus/256: 512 EE cycles a tick
    // Each call alone is far less than a tick, so the count reaches 1024 / 512 = 2 only if the
    // remainder is kept between calls.
    for (int i = 0; i < 1024; ++i) {
        mem->stepTimers(1);
    }
    EXPECT_EQ(mem->timer(0).count, 2u);
    // Very long steps neither overflow the arithmetic nor lose ticks.
    mem->writeIORegister(t0 + countReg, 0);
    mem->writeIORegister(t0 + modeReg, cue);
    // Multiplying this many cycles by 147456000 directly would pass 64 bits. The 1000 seconds'
    // worth of ticks is a multiple of 0x10000, so the count comes to 1, the tick made by the two
    // extra cycles.
    mem->stepTimers(294912000ull * 1000 + 2);
    EXPECT_EQ(mem->timer(0).count, (147456000ull * 1000 + 1) & 0xFFFF);
}

TEST_F(EeRegistersTest, ASecondInterruptNeedsTheFlagCleared) {
    mem->writeIORegister(t0 + compReg, 4);
    mem->writeIORegister(t0 + countReg, 0xFFFC);
    mem->writeIORegister(t0 + modeReg, cue | cmpe | ovfe);
    EXPECT_EQ(mem->stepTimers(busTick * 4), 1u); // overflow
    EXPECT_EQ(mem->stepTimers(busTick * 4), 1u); // compare
    EXPECT_EQ(mem->timer(0).mode, cue | cmpe | ovfe | equf | ovff);
    // A full turn passes both the overflow and the compare, but both flags are still set, so
    // nothing is raised. The count is back at 4.
    EXPECT_EQ(mem->stepTimers(busTick * 0x10000), 0u);
    mem->writeIORegister(t0 + modeReg, cue | cmpe | ovfe | equf); // clears EQUF only
    EXPECT_EQ(mem->timer(0).mode, cue | cmpe | ovfe | ovff);
    // Another full turn from 4 meets both events; only the compare raises, since OVFF was left
    // set.
    EXPECT_EQ(mem->stepTimers(busTick * 0x10000), 1u);
    mem->writeIORegister(t0 + modeReg, cue | cmpe | ovfe | equf | ovff);
    // From 4, 0xFFFC ticks end exactly on the wrap to 0, four ticks short of the compare.
    EXPECT_EQ(mem->stepTimers(busTick * 0xFFFC), 1u); // overflow again, compare not yet
    EXPECT_EQ(mem->timer(0).mode, cue | cmpe | ovfe | ovff);
}

TEST_F(EeRegistersTest, MissedCompareIsLoggedWhenAsked) {
    setMemorySwitches(MemorySwitches{.eeTimerLog = true});
    // Written before the capture starts, so its own log line is not in the captured text.
    mem->writeIORegister(t0 + compReg, 4);
    ::testing::internal::CaptureStderr();
    // The logged count, mode and compare are the values before the write takes effect, hence
    // mode=0x0 in the expected line.
    mem->writeIORegister(t0 + modeReg, cue | cmpe);
    mem->stepTimers(busTick * 4);
    // One full turn brings the count back to 4 while EQUF is still set, which is the case the
    // second message reports.
    mem->stepTimers(busTick * 0x10000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ee-timer] write T0 +0x10 = 0x180 (count=0x0 mode=0x0 compare=0x4)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[ee-timer] T0 compare reached but EQUF still set: no interrupt "
                       "(mode=0x580)\n"),
              std::string::npos)
        << err;
}

TEST_F(EeRegistersTest, CyclesToNextTimerEvent) {
    // All ones means that no timer has an event coming; a running timer with neither CMPE nor OVFE
    // gives the same answer.
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), ~0ull);
    mem->writeIORegister(t0 + modeReg, cue); // counting but nothing armed
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), ~0ull);

    mem->writeIORegister(t0 + compReg, 0x100);
    mem->writeIORegister(t0 + modeReg, cue | cmpe);
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), busTick * 0x100);
    // Half a tick already gone leaves one EE cycle less.
    mem->stepTimers(1);
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), busTick * 0x100 - 1);

    // Overflow nearer than the compare on another timer.
    mem->writeIORegister(0x10001000u + countReg, 0xFFFF);
    // T2 is one tick from the wrap, so its 2 cycles beat the 511 left on T0: the result is the
    // minimum over the timers.
    mem->writeIORegister(0x10001000u + modeReg, cue | ovfe);
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), 2u);
    // With ZRET the overflow comes only when it is not after the compare.
    mem->writeIORegister(0x10001000u + countReg, 0);
    mem->writeIORegister(0x10001000u + compReg, 0x10);
    // T2 now returns to 0 at 0x10 and never reaches the overflow. Its compare has no CMPE, so it
    // offers no event and T0 decides again.
    mem->writeIORegister(0x10001000u + modeReg, cue | ovfe | zret);
    EXPECT_EQ(mem->cyclesToNextTimerEvent(), busTick * 0x100 - 1);

    // Stepping exactly that far raises it.
    mem->resetTimers();
    mem->writeIORegister(t0 + compReg, 0x37);
    mem->writeIORegister(t0 + modeReg, cue | cmpe | 1);
    // 0x37 is 55 ticks of 32 cycles, so the wait is 1760. Stepping 1759 must raise nothing and the
    // last cycle must raise the interrupt, so the answer is neither early nor late.
    const uint64_t wait = mem->cyclesToNextTimerEvent();
    EXPECT_EQ(mem->stepTimers(wait - 1), 0u);
    EXPECT_EQ(mem->stepTimers(1), 1u);
}

// ---- Register reads and writes ---------------------------------------------------

TEST_F(EeRegistersTest, WriteResults) {
    struct Case {
        uint32_t address;
        bool result;
    };
    // A false result does not mean the write was lost: 0x1000F000 and 0x10003C40 return false
    // here, yet other tests see their values take effect. The pairs near range ends, such as
    // 0x100000FC and 0x10000100, pin the limits.
    const Case cases[] = {{0x10000000u, true},  {0x10000080u, true},  {0x100000FCu, true},
                          {0x10000100u, false}, {0x10000200u, true},  {0x100002FCu, true},
                          {0x12000000u, true},  {0x10002010u, true},  {0x1000E010u, true},
                          {0x10008010u, true},  {0x1000EFF0u, true},  {0x1000F000u, false},
                          {0x1000F010u, false}, {0x10003000u, false}, {0x10003C40u, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(mem->writeIORegister(c.address, 0), c.result) << std::hex << c.address;
    }
}

TEST_F(EeRegistersTest, FixedAnswers) {
    mem->writeIORegister(0x10000200u, 5);
    EXPECT_EQ(mem->readIORegister(0x10000200u), 0u);
    EXPECT_EQ(mem->readIORegister(0x1000F230u), 0x60000u);
    EXPECT_EQ(mem->readIORegister(0x1000F240u), 0xF0000002u);
    mem->writeIORegister(0x1000F220u, 9);
    EXPECT_EQ(mem->readIORegister(0x1000F220u), 0u);
    mem->writeIORegister(0x1000F000u, 0x1234u); // INTC_STAT keeps its value
    EXPECT_EQ(mem->readIORegister(0x1000F000u), 0x1234u);
    EXPECT_EQ(mem->readIORegister(0x1000F520u), 0u); // never written
}

TEST_F(EeRegistersTest, GifStatIsComposed) {
    // Even with all ones stored, the low four bits of GIF_STAT are built from other state on each
    // read, while the upper bits come from the stored word.
    mem->writeIORegister(0x10003020u, 0xFFFFFFFFu);
    mem->writeIORegister(0x10003010u, 0xFFu); // GIF_MODE: bits 0 and 2
    mem->writeIORegister(0x10003000u, 0xFFu); // GIF_CTRL: bit 3
    EXPECT_EQ(mem->readIORegister(0x10003020u), 0xFFFFFFF0u | 5u | 8u);
    // MSKPATH3 through VIF1 sets bit 1.
    const uint32_t code = 0x06008000u;
    mem->processVif1Data(reinterpret_cast<const uint8_t*>(&code), 4);
    EXPECT_EQ(mem->readIORegister(0x10003020u), 0xFFFFFFF0u | 5u | 8u | 2u);
    // A timer step clears FQC.
    mem->stepTimers(1);
    // FQC is bits 24 to 28, so the top byte goes from 0xFF to 0xE0 and bits 29 to 31 stay.
    EXPECT_EQ(mem->readIORegister(0x10003020u) >> 24, 0xE0u);
}

TEST_F(EeRegistersTest, ChannelStrReadsAsFinished) {
    mem->writeIORegister(0x1000E000u, 0); // DMAE off: writes only store
    // Bit 8 is STR. It reads as zero, so 0x1101 comes back as 0x1001 and a loop polling for the
    // end of a transfer can finish.
    mem->writeIORegister(0x1000A000u, 0x1101u);
    EXPECT_EQ(mem->readIORegister(0x1000A000u), 0x1001u);
    EXPECT_EQ(mem->readIORegister(0x1000A000u), 0x1001u);
    // D_CTRL has low byte 0 as well.
    mem->writeIORegister(0x1000E000u, 0x100u);
    EXPECT_EQ(mem->readIORegister(0x1000E000u), 0u);
    // The IPU channels keep STR.
    mem->writeIORegister(0x1000B400u, 0x100u);
    EXPECT_EQ(mem->readIORegister(0x1000B400u), 0x100u);
    // Other channel words are plain.
    mem->writeIORegister(0x1000A010u, 0x1100u);
    EXPECT_EQ(mem->readIORegister(0x1000A010u), 0x1100u);
}

TEST_F(EeRegistersTest, ReadingAnUnwrittenDCtrlKeepsDmaEnabled) {
    // The read answers 0, which would mean DMAE off if it were stored. The chain below runs only
    // if the read leaves the default enabled state alone.
    EXPECT_EQ(mem->readIORegister(0x1000E000u), 0u);
    // A GIF chain still starts: it completes and raises its bit.
    GifPacketBatcher batcher([](const uint8_t*, uint32_t) {});
    mem->setGifBatcher(&batcher);
    // The tag takes 16 bytes and its quadword another 16, so the next tag is at 0x1020, where TADR
    // is expected to stop.
    putTag(0x1000, 1, 1, 0); // cnt, one quadword
    putTag(0x1020, 0, 7, 0); // end
    mem->writeIORegister(0x1000A030u, 0x1000);
    mem->writeIORegister(0x1000A000u, 0x104u | 0x100u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
    EXPECT_EQ(mem->readIORegister(0x1000A030u), 0x1020u);
    // The memory holds a pointer to the local batcher and the fixture outlives this test body, so
    // it has to be detached before the batcher is destroyed.
    mem->setGifBatcher(nullptr);
}

// The low half of D_STAT is status, cleared by writing ones, and the upper half is masks, toggled
// by writing ones. Bit 31 is derived: it is set while some channel has both its status and its
// mask bit, so it must follow a change to either half.
TEST_F(EeRegistersTest, DStatClearsAndToggles) {
    auto dstat = [&] { return mem->readIORegister(0x1000E010u); };
    mem->setDmaStatBit(2);
    EXPECT_EQ(dstat(), 0x4u);
    mem->writeIORegister(0x1000E010u, 0x00010004u); // clear CIS2, toggle CIM0 on
    EXPECT_EQ(dstat(), 0x00010000u);
    mem->setDmaStatBit(0); // CIS0 & CIM0: bit 31
    EXPECT_EQ(dstat(), 0x80010001u);
    mem->writeIORegister(0x1000E010u, 0x1u);
    EXPECT_EQ(dstat(), 0x00010000u);
    mem->setDmaStatBit(0);
    mem->writeIORegister(0x1000E010u, 0x00010000u); // CIM0 off: bit 31 follows
    EXPECT_EQ(dstat(), 0x1u);
    // Bits 10-15 and 26-30 cannot be written.
    mem->writeIORegister(0x1000E010u, 0x7C00FC00u);
    EXPECT_EQ(dstat(), 0x1u);
}

TEST_F(EeRegistersTest, CompletionsArriveInOrder) {
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    mem->writeIORegister(0x1000E000u, 0);
    mem->writeIORegister(0x1000A000u, 0x100u);
    // This both queues channel 2 and sets its D_STAT bit. pushDmaCompletion only queues, which is
    // why D_STAT reads 0x4 and shows neither channel 5 nor channel 0.
    mem->completeDmaChannel(0x1000A000u, 2);
    mem->pushDmaCompletion(5);
    mem->pushDmaCompletion(0);
    EXPECT_EQ(pendingDmaCompletionCount(), 3u);
    EXPECT_EQ(mem->readIORegister(0x1000E010u), 0x4u);
    // Taking the list empties the queue and keeps the order of arrival, not channel order.
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2, 5, 0}));
    EXPECT_EQ(pendingDmaCompletionCount(), 0u);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    mem->writeIORegister(0x1000E010u, 0x00040000u); // CIM2 on
    mem->setDmaStatBit(2);
    EXPECT_EQ(mem->readIORegister(0x1000E010u), 0x80040004u);
}

TEST_F(EeRegistersTest, Vif1RegisterWritesReachTheVifState) {
    std::vector<int> events;
    setVifObserver([&](int e) { events.push_back(e); });
    // The VIF state gets the value cut to the register's width, while the register map keeps the
    // full word: CYCLE becomes 0x2345 in the state but still reads as 0x12345.
    mem->writeIORegister(0x10003C40u, 0x12345u);
    mem->writeIORegister(0x10003C50u, 7);
    mem->writeIORegister(0x10003C60u, 0x1FF);
    mem->writeIORegister(0x10003C70u, 0xDEADBEEFu);
    mem->writeIORegister(0x10003CA0u, 0xFFFF);
    mem->writeIORegister(0x10003CE0u, 0x1234);
    VifRegisters& r = mem->vif1Regs();
    EXPECT_EQ(r.cycle, 0x2345u);
    EXPECT_EQ(r.mode, 3u);
    EXPECT_EQ(r.num, 0xFFu);
    EXPECT_EQ(r.mask, 0xDEADBEEFu);
    EXPECT_EQ(r.base, 0x3FFu);
    EXPECT_EQ(r.top, 0x234u);
    // Reads return the stored word and tell the observer.
    EXPECT_EQ(mem->readIORegister(0x10003C40u), 0x12345u);
    // Each of the six writes reports 5 and the one read reports 4.
    EXPECT_EQ(events, (std::vector<int>{5, 5, 5, 5, 5, 5, 4}));
    EXPECT_EQ(mem->memoryStat(MemoryStat::vifRegisterWrites), 6u);

    // Sets the bits directly, so the writes below can show which ones each command clears: MARK
    // drops MRK, STC drops the 0x3F00 bits but not DBF, and RST clears the rest along with CYCLE.
    r.stat = vifStatMrk | 0x3F00u | vifStatDbf;
    mem->writeIORegister(0x10003C30u, 0x12345u);
    EXPECT_EQ(r.mark, 0x2345u);
    EXPECT_EQ(r.stat, 0x3F00u | vifStatDbf);
    mem->writeIORegister(0x10003C10u, 8); // STC
    EXPECT_EQ(r.stat, vifStatDbf);
    mem->writeIORegister(0x10003C10u, 1); // RST
    EXPECT_EQ(r.stat, 0u);
    EXPECT_EQ(r.cycle, 0u);
}

TEST_F(EeRegistersTest, PollCountersNeedThePerfLog) {
    uint64_t before[5], after[5];
    // The counters are compared as differences because they may already hold counts from earlier
    // reads.
    readRegisterPollCounters(before);
    mem->readIORegister(0x10003C00u);
    mem->readIORegister(0x1000E010u);
    readRegisterPollCounters(after);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(after[i], before[i]);
    }
    setMemorySwitches(MemorySwitches{.memoryPerfLog = true});
    mem->readIORegister(0x10003C00u);
    mem->readIORegister(0x10009010u);
    mem->readIORegister(0x1000E010u);
    mem->readIORegister(0x1000E010u);
    mem->read32(0x12001000u);
    mem->write64(0x12001000u, 0); // 64-bit writes are not counted
    readRegisterPollCounters(after);
    EXPECT_EQ(after[1] - before[1], 1u);
    EXPECT_EQ(after[2] - before[2], 1u);
    // The two D_STAT reads land in index 3.
    EXPECT_EQ(after[3] - before[3], 2u);
    EXPECT_EQ(after[4] - before[4], 1u);
}

TEST_F(EeRegistersTest, GsPrivilegedThroughTheRegisterWrite) {
    // The address is the upper half of a 64-bit register, so 0xAA goes to bits 32 to 39 and the
    // low word, 0x1400, is untouched.
    EXPECT_TRUE(mem->writeIORegister(0x12000074u, 0xAAu));
    EXPECT_EQ(mem->gsPrivRegisters()[gsDispfb1], 0x000000AA00001400ull);
    EXPECT_EQ(mem->readIORegister(0x12000074u), 0xAAu);
    mem->gsPrivRegisters()[gsCsrSlot] = 3;
    // CSR bits clear on a written one: 3 with 2 written leaves 1. The direct store into the slot
    // above is not counted, so the statistic is 2.
    mem->writeIORegister(0x12001000u, 2);
    EXPECT_EQ(mem->csr(), 1u);
    EXPECT_EQ(mem->memoryStat(MemoryStat::gsPrivWrites), 2u);
}

} // namespace
} // namespace veskar2::test
