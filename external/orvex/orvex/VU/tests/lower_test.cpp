// Lower instructions: moves, flags, the random unit, VIF words, the VU0
// window, address and branch wraps, delay slots, links and the VI save.
// Each case is a program with its set-up and its hand-worked result.

#include "orvex_rig.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace orvextest;
using namespace vuasm;

namespace {

// Checks lower instructions with a table of small programs, each run on VU0, VU1 or both. A case
// prepares registers and memory, supplies its pairs and inspects the state after the run; one
// shared test does the placing, running and looping over units. Programs get an ending appended,
// and a case whose jump leaves its own code names the pairs where further endings go. Skipped
// pairs typically write VI9, which must then stay 0. Two tests outside the table cover the log
// line for a branch in a delay slot and a loop that never ends.
constexpr uint32_t L = 0x8000033Cu; // lower NOP (MOVE with ft 0)
// The bits of 1.0f. The R register always shows this sign and exponent, with its 23-bit random
// state in the fraction below, so expected values are written as one | state.
constexpr uint32_t one = 0x3F800000u;

// One program with its set-up and check. The last two members have defaults, so a case that starts
// at pair 0 and runs straight into its ending leaves them out.
struct LowerCase {
    const char* name;
    unsigned units; // bit 0 VU0, bit 1 VU1
    std::function<void(Rig&)> setup;
    std::vector<Pair> program;
    std::function<void(Rig&)> check;
    // Pair where the program is placed and TPC starts. The wrap cases put it close to the end of
    // micro memory.
    uint32_t startPair = 0;
    std::vector<uint32_t> endsAt = {}; // further pairs where an ending is placed
};

void none(Rig&) {}

// Reads through memcpy, so the byte offset needs no alignment.
uint32_t word(const uint8_t* memory, uint32_t byte) {
    uint32_t w;
    std::memcpy(&w, memory + byte, 4);
    return w;
}

// Built once on first use and then shared by both units. A case must therefore keep its state in
// the Rig or the globals, never in the table.
const std::vector<LowerCase>& lowerCases() {
    static const std::vector<LowerCase> cases = {
        {"MR32 rotates in place",
         3,
         [](Rig& r) { r.setVf(1, 1, 2, 3, 4); },
         {{mr32(XYZW, 1, 1), nop()}},
         [](Rig& r) {
             // x, y and z take their right-hand neighbours and w takes the old x. Source and
             // destination are the same register, so the old x has to be kept until w is written.
             EXPECT_EQ(r.b().VF[1].f[0], 2.0f);
             EXPECT_EQ(r.b().VF[1].f[1], 3.0f);
             EXPECT_EQ(r.b().VF[1].f[2], 4.0f);
             EXPECT_EQ(r.b().VF[1].f[3], 1.0f);
         }},
        {"MFIR sign-extends",
         3,
         [](Rig& r) { r.b().VI[2].u = 0x8000; },
         {{mfir(X | W, 4, 2), nop()}},
         [](Rig& r) {
             // 0x8000 is negative as a 16-bit value, so the upper half fills with ones. y is not
             // in the mask and stays 0.
             EXPECT_EQ(r.b().VF[4].u[0], 0xFFFF8000u);
             EXPECT_EQ(r.b().VF[4].u[1], 0u);
             EXPECT_EQ(r.b().VF[4].u[3], 0xFFFF8000u);
         }},
        {"MTIR takes the low half of the raw bits",
         3,
         [](Rig& r) {
             // 1.0f is 0x3F800000, whose low half is 0. VI3 starts at 0x1234 so that the 0 is seen
             // to be written; a numeric conversion would give 1.
             r.setVf(1, 1.0f, 0, 0, 0);
             r.b().VI[3].u = 0x1234;
         },
         {{mtir(3, 1, lx), nop()}},
         [](Rig& r) { EXPECT_EQ(r.vi(3), 0u); }},
        {"RNEXT from bit 4 gives bits 0 and 5",
         3,
         [](Rig& r) { r.b().VI[vuR].u = one | 0x10; },
         {{rnext(X, 5), nop()}},
         [](Rig& r) {
             // The state 0x10 shifts left to 0x20, and its set bit 4 feeds back into bit 0, giving
             // 0x21. A state of 0 has nothing to feed back and repeats forever, as the next case
             // shows.
             EXPECT_EQ(r.b().VI[vuR].u, one | 0x21);
             EXPECT_EQ(r.b().VF[5].u[0], one | 0x21);
         }},
        {"RNEXT from the zero state stays",
         3,
         [](Rig& r) { r.b().VI[vuR].u = one; },
         {{rnext(X, 5), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VI[vuR].u, one); }},
        {"RNEXT with ft 0 does not advance",
         3,
         [](Rig& r) { r.b().VI[vuR].u = one | 0x10; },
         {{rnext(X, 0), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VI[vuR].u, one | 0x10); }},
        {"RINIT keeps the fraction only",
         3,
         [](Rig& r) { r.setVfBits(1, 0, 0xFFFFFFFFu, 0, 0); },
         {{rinit(1, ly), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VI[vuR].u, 0x3FFFFFFFu); }},
        {"RXOR and RGET",
         3,
         [](Rig& r) {
             // 0x00F0F0 XOR 0x00FFFF is 0x000F0F, with the exponent of 1.0f left in place. RGET
             // then copies all of R into y and z only.
             r.b().VI[vuR].u = one | 0x00F0F0;
             r.setVfBits(1, 0x0000FFFFu, 0, 0, 0);
         },
         {{rxor(1, lx), nop()}, {rget(Y | Z, 6), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.b().VI[vuR].u, one | 0x000F0F);
             EXPECT_EQ(r.b().VF[6].u[1], one | 0x000F0F);
             EXPECT_EQ(r.b().VF[6].u[0], 0u);
         }},
        {"FSSET replaces the sticky bits, visible with I and D kept",
         3,
         [](Rig& r) {
             r.b().VI[vuStatus].u = 0x30;
             r.b().newStatus = 0x0F;
         },
         {{fsset(0xFFF), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.b().newStatus, 0xFCFu);
             EXPECT_EQ(r.b().VI[vuStatus].u, 0xFFFu);
         }},
        {"FCOR of all ones, FCAND of none",
         3,
         [](Rig& r) { r.b().VI[vuClip].u = 0x123; },
         {{fcor(0xFFFFFF), nop()}, {iaddiu(2, 1, 0), nop()}, {fcand(0), nop()}},
         [](Rig& r) {
             // FCOR and FCAND both answer in VI1, so the program copies the first answer to VI2
             // before the second overwrites it. 0x123 OR 0xFFFFFF is all ones, which yields 1; AND
             // with 0 leaves no bit, which yields 0.
             EXPECT_EQ(r.vi(2), 1u);
             EXPECT_EQ(r.vi(1), 0u);
         }},
        {"FCEQ, FCGET, FSAND, FSOR, FSEQ, FMAND, FMOR, FMEQ",
         3,
         [](Rig& r) {
             r.b().VI[vuClip].u = 0xABCDEF;
             r.b().VI[vuStatus].u = 0x0C3;
             r.b().VI[vuMac].u = 0x8421;
             // Operand of the three MAC instructions, which take their mask from a VI register,
             // while the status ones carry theirs in the instruction.
             r.b().VI[7].u = 0x00FF;
             // The flag pipeline republishes the working words.
             r.b().newStatus = 0x0C3;
             r.b().newMac = 0x8421;
         },
         {{fceq(0xABCDEF), nop()},
          {fcget(2), nop()},
          {fsand(3, 0x0C1), nop()},
          {fsor(4, 0x800), nop()},
          {fseq(5, 0x0C3), nop()},
          {fmand(6, 7), nop()},
          {fmor(8, 7), nop()},
          {fmeq(9, 7), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.vi(1), 1u);
             // FCGET returns only the low 12 bits of 0xABCDEF.
             EXPECT_EQ(r.vi(2), 0xDEFu);
             EXPECT_EQ(r.vi(3), 0x0C1u);
             // 0x0C3 | 0x800. The OR and AND forms return the combined word, while the EQ forms
             // return 1 or 0.
             EXPECT_EQ(r.vi(4), 0x8C3u);
             EXPECT_EQ(r.vi(5), 1u);
             // 0x8421 & 0x00FF is 0x0021, and the OR two lines on is 0x84FF. FMEQ compares the
             // same two words, finds them different and gives 0.
             EXPECT_EQ(r.vi(6), 0x0021u);
             EXPECT_EQ(r.vi(8), 0x84FFu);
             EXPECT_EQ(r.vi(9), 0u);
         }},
        {"XTOP on VU0 leaves VI; XITOP reads VIF0",
         1,
         [](Rig& r) {
             // A marker that must survive, since XTOP writes nothing on VU0. VIF1 gets different
             // values from VIF0's 0x12, so reading the wrong VIF would show in VI3.
             r.b().VI[2].u = 77;
             qnvu::vif0Regs.reg[qnvu::vifItop].u = 0x12;
             qnvuSetVif1Top(0x155, 0x2AA);
         },
         {{xtop(2), nop()}, {xitop(3), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.vi(2), 77u);
             EXPECT_EQ(r.vi(3), 0x12u);
         }},
        {"XTOP and XITOP on VU1 read VIF1",
         2,
         [](Rig&) {
             qnvu::vif0Regs.reg[qnvu::vifItop].u = 0x12;
             // Both values have bits above the low ten, which the registers must not show: 0x1155
             // & 0x3FF is 0x155 and 0x22AA & 0x3FF is 0x2AA.
             qnvuSetVif1Top(0x1155, 0x22AA);
         },
         {{xtop(2), nop()}, {xitop(3), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.vi(2), 0x155u);
             EXPECT_EQ(r.vi(3), 0x2AAu);
         }},
        {"the VU0 window onto VU1's registers",
         1,
         [](Rig& r) {
             // From quadword 0x400 the window holds VU1's 32 VF registers, then its VI registers
             // from 0x420. VI0 is given a non-zero value directly, to show that the load returns
             // the stored word.
             qnvu::vu1Block.VI[0].u = 0x5A5A;
             r.b().VI[1].u = 0x400;
             r.b().VI[2].u = 0x800;
             r.setVf(3, 9, 8, 7, 6);
             std::memcpy(r.data(), "\x11\x22\x33\x44", 4);
         },
         {{lq(XYZW, 4, 0, 1), nop()},
          {lq(X, 5, 0x20, 1), nop()},
          {sq(XYZW, 3, 1, 1), nop()},
          {lq(X, 6, 0, 2), nop()}},
         [](Rig& r) {
             // VF0 has 1.0 in w and 0 in x, as read at 0x400.
             EXPECT_EQ(r.b().VF[4].f[3], 1.0f);
             EXPECT_EQ(r.b().VF[4].u[0], 0u);
             EXPECT_EQ(r.b().VF[5].u[0], 0x5A5Au);
             // The store goes to 0x400 + 1, which is VU1's VF1.
             EXPECT_EQ(qnvu::vu1Block.VF[1].f[0], 9.0f);
             EXPECT_EQ(qnvu::vu1Block.VF[1].f[3], 6.0f);
             // Quadword 0x800 lies outside the window, so it wraps into VU0's own memory and reads
             // byte 0.
             EXPECT_EQ(r.b().VF[6].u[0], 0x44332211u);
         }},
        {"offset addresses wrap at 16 bits",
         3,
         [](Rig& r) {
             // 0xFFFF + 1 is 0 once cut to 16 bits, so the load comes from the first quadword.
             r.b().VI[1].u = 0xFFFF;
             std::memcpy(r.data(), "\x78\x56\x34\x12", 4);
         },
         {{lq(X, 4, 1, 1), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VF[4].u[0], 0x12345678u); }},
        {"VU1 quadword 0x400 is byte 0",
         2,
         [](Rig& r) {
             // 0x400 * 16 is 0x4000, exactly the 16 KiB of VU1 data memory.
             r.b().VI[1].u = 0x400;
             std::memcpy(r.data(), "\x78\x56\x34\x12", 4);
         },
         {{lq(X, 4, 0, 1), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VF[4].u[0], 0x12345678u); }},
        {"VU0 quadword 0x100 is byte 0",
         1,
         [](Rig& r) {
             // 0x100 * 16 is 0x1000, exactly the 4 KiB of VU0 data memory, and still below the
             // window at 0x400.
             r.b().VI[1].u = 0x100;
             std::memcpy(r.data(), "\x78\x56\x34\x12", 4);
         },
         {{lq(X, 4, 0, 1), nop()}},
         [](Rig& r) { EXPECT_EQ(r.b().VF[4].u[0], 0x12345678u); }},
        {"SQD from VI 0 stores to 0xFFF0 (VU1 0x3FF0)",
         2,
         [](Rig& r) { r.setVfBits(3, 0xAABBCCDD, 0, 0, 0); },
         {{sqd(X, 3, 5), nop()}},
         [](Rig& r) {
             // The decrement comes before the store: 0 becomes 0xFFFF, and 0xFFFF * 16 wrapped at
             // 16 KiB is 0x3FF0. On VU0 the same 0xFFFF falls into the window as its entry 63,
             // which is VI31 after the 32 VF registers; the next case checks that.
             EXPECT_EQ(word(r.data(), 0x3FF0), 0xAABBCCDDu);
             EXPECT_EQ(r.vi(5), 0xFFFFu);
         }},
        {"SQD from VI 0 on VU0 reaches the window at 0x3F0",
         1,
         [](Rig& r) { r.setVfBits(3, 0xAABBCCDD, 0, 0, 0); },
         {{sqd(X, 3, 5), nop()}},
         [](Rig&) { EXPECT_EQ(qnvu::vu1Block.VI[31].u, 0xAABBCCDDu); }},
        {"ILW takes the last selected field, ISW zero-extends",
         3,
         [](Rig& r) {
             // Each field has a different low half, so the result names the field that was used: 4
             // means w. The high halves are there to show that only 16 bits are loaded.
             const uint32_t words[4] = {0x11110001, 0x22220002, 0x33330003, 0x44440004};
             std::memcpy(r.data() + 32, words, 16);
             r.b().VI[1].u = 2;
             r.b().VI[3].u = 0xBEEF;
             // The stored quadword starts as all ones. ISW must clear the upper half of x, giving
             // 0x0000BEEF, and leave y untouched.
             std::memset(r.data() + 48, 0xFF, 16);
         },
         {{ilw(XYZW, 2, 0, 1), nop()}, {isw(X, 3, 1, 1), nop()}},
         [](Rig& r) {
             EXPECT_EQ(r.vi(2), 4u);
             EXPECT_EQ(word(r.data(), 48), 0xBEEFu);
             EXPECT_EQ(word(r.data(), 52), 0xFFFFFFFFu);
         }},
        {"integer wraps and immediates",
         3,
         [](Rig& r) { r.b().VI[1].u = 1; },
         {{iaddiu(2, 1, 0x7FFF), nop()},
          {isubiu(3, 0, 1), nop()},
          {iaddi(4, 1, -1), nop()},
          {iadd(0, 1, 1), nop()},
          {isub(5, 0, 1), nop()},
          {ior(6, 2, 1), nop()},
          {iand(7, 3, 2), nop()}},
         [](Rig& r) {
             // 1 + 0x7FFF. The immediate is 15 bits and unsigned, so the sum reaches 0x8000 rather
             // than saturating.
             EXPECT_EQ(r.vi(2), 0x8000u);
             EXPECT_EQ(r.vi(3), 0xFFFFu);
             EXPECT_EQ(r.vi(4), 0u);
             // IADD names VI0 as its destination; the result 2 must be dropped, because the ISUB
             // after it relies on VI0 being 0.
             EXPECT_EQ(r.vi(0), 0u);
             EXPECT_EQ(r.vi(5), 0xFFFFu);
             EXPECT_EQ(r.vi(6), 0x8001u);
             EXPECT_EQ(r.vi(7), 0x8000u);
         }},
        {"a B in the delay slot of a taken B",
         3,
         none,
         {{b(2), nop()},
          {b(4), nop()},
          {iaddiu(9, 0, 1), nop()},
          {iaddiu(2, 0, 1), nop()},
          {iaddiu(3, 0, 1), nop()},
          {iaddiu(9, 0, 1), nop()},
          {iaddiu(4, 0, 1), nop() | eBit},
          {L, nop()}},
         [](Rig& r) {
             // The first B goes to pair 3 and the second, in its delay slot, to 1 + 1 + 4 = 6.
             // Pair 3 still runs once, as the delay slot of the second branch, and then control
             // moves to 6. Pairs 2, 4 and 5 are skipped, and the E bit at 6 ends the run with TPC
             // at 8.
             EXPECT_EQ(r.vi(2), 1u);
             EXPECT_EQ(r.vi(3), 0u);
             EXPECT_EQ(r.vi(9), 0u);
             EXPECT_EQ(r.vi(4), 1u);
             EXPECT_EQ(r.vi(vuTpc), 8u);
         }},
        {"BAL in a delay slot links past the first target",
         3,
         none,
         {{b(2), nop()}, {bal(5, 10), nop()}, {iaddiu(9, 0, 1), nop()}, {iaddiu(2, 0, 1), nop()}},
         [](Rig& r) {
             // The link is the pair after the first branch's target, 3 + 1 = 4, not the pair after
             // BAL's own slot, which would be 3. BAL itself goes to 1 + 1 + 10 = 12, where an
             // extra ending leaves TPC at 14.
             EXPECT_EQ(r.vi(5), 4u);
             EXPECT_EQ(r.vi(2), 1u);
             EXPECT_EQ(r.vi(9), 0u);
             EXPECT_EQ(r.vi(vuTpc), 14u);
         },
         0,
         {12}},
        {"JALR with it = is",
         3,
         [](Rig& r) { r.b().VI[3].u = 12; },
         {{jalr(3, 3), nop()}, {iaddiu(4, 0, 1), nop()}, {iaddiu(9, 0, 1), nop()}},
         [](Rig& r) {
             // The target must be read before the link is written. With one register for both, the
             // jump still goes to the old value 12 while VI3 ends up with the link, pair 2.
             EXPECT_EQ(r.vi(3), 2u);
             EXPECT_EQ(r.vi(4), 1u);
             EXPECT_EQ(r.vi(9), 0u);
             EXPECT_EQ(r.vi(vuTpc), 14u);
         },
         0,
         {12}},
        {"IBEQ after IADDIU compares the old value",
         3,
         none,
         {{iaddiu(1, 0, 5), nop()},
          {ibeq(1, 0, 2), nop()},
          {L, nop()},
          {iaddiu(9, 0, 1), nop()},
          {L, nop()}},
         [](Rig& r) {
             // A branch directly after an integer write compares the value from before it. VI1 is
             // still 0 for IBEQ, equal to VI0, so the branch from pair 1 to 4 is taken and VI9
             // stays 0. In the next case one pair lies between them, the branch sees 5 and falls
             // through, and VI9 becomes 1.
             EXPECT_EQ(r.vi(1), 5u);
             EXPECT_EQ(r.vi(9), 0u);
         }},
        {"a pair later the save has lapsed",
         3,
         none,
         {{iaddiu(1, 0, 5), nop()},
          {L, nop()},
          {ibeq(1, 0, 2), nop()},
          {L, nop()},
          {iaddiu(9, 0, 1), nop()},
          {L, nop()}},
         [](Rig& r) { EXPECT_EQ(r.vi(9), 1u); }},
        {"IBNE, IBLTZ, IBGEZ on signed 16-bit values",
         3,
         [](Rig& r) { r.b().VI[1].u = 0x8000; },
         {{ibltz(1, 2), nop()},
          {L, nop()},
          {iaddiu(9, 0, 1), nop()},
          {ibgez(1, 2), nop()},
          {L, nop()},
          {iaddiu(10, 0, 1), nop()}},
         [](Rig& r) {
             // 0x8000 counts as -32768, so IBLTZ is taken and jumps over pair 2, while IBGEZ falls
             // through and lets pair 5 set VI10.
             EXPECT_EQ(r.vi(9), 0u);
             EXPECT_EQ(r.vi(10), 1u);
         }},
        {"a VU0 branch target wraps at 4 KiB",
         1,
         none,
         {{b(16), nop()}, {L, nop()}},
         [](Rig& r) { EXPECT_EQ(r.vi(vuTpc), 3u); },
         0x1F0,
         {1}},
        {"a VU1 branch target wraps at 16 KiB",
         2,
         none,
         {{b(16), nop()}, {L, nop()}},
         [](Rig& r) { EXPECT_EQ(r.vi(vuTpc), 3u); },
         0x7F0,
         {1}},
        // The address register of LQI, SQI and SQD is the field & 15: a field
        // of 16 names VI0, which keeps reading 0.
        {"LQI, SQI and SQD with a register field of 16 leave VI0 at 0",
         3,
         [](Rig& r) {
             std::memcpy(r.data(), "\x78\x56\x34\x12", 4);
             r.setVfBits(3, 0xCAFE, 0, 0, 0);
         },
         {{lqi(X, 5, 16), nop()},
          {iaddiu(1, 0, 0), nop()},
          {sqi(X, 3, 16), nop()},
          {sqd(Y, 3, 16), nop()}},
         [](Rig& r) {
             // The incremented address must be thrown away. SQI coming after LQI shows it: its
             // word lands at byte 0, so VI0 still read as 0 at that point.
             EXPECT_EQ(r.vi(0), 0u);
             EXPECT_EQ(r.b().VF[5].u[0], 0x12345678u);
             EXPECT_EQ(word(r.data(), 0), 0xCAFEu);
         }},
    };
    return cases;
}

// Goes through the whole table for each unit named in a case's mask. Set-up comes before start(),
// so the values it writes have to outlast the placing of the program.
TEST(VuLower, HandWorkedPrograms) {
    for (const LowerCase& c : lowerCases())
        for (int unit = 0; unit < 2; ++unit) {
            if (!(c.units & (1u << unit)))
                continue;
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            c.setup(rig);
            std::vector<Pair> program = c.program + ending();
            rig.start(program, c.startPair);
            // Extra endings are written after start() has placed the program and before anything
            // runs, because a jump may land beyond the program or, after a wrap, below it. For the
            // VU0 wrap, 0x1F0 + 1 + 16 is 0x201, which becomes pair 1 of 512; the ending there
            // leaves TPC at 3.
            for (uint32_t pair : c.endsAt)
                vuasm::place(rig.micro(), pair * 8, ending());
            // The budget far exceeds what any case needs. A program that jumps astray comes back
            // still running and fails the next check instead of hanging.
            rig.resume(10000);
            EXPECT_FALSE(rig.running());
            c.check(rig);
        }
}

std::vector<std::string> logged;
// Copies the text, as the view need not outlive the call.
void recordLine(int, int, std::string_view text) {
    logged.emplace_back(text);
}

TEST(VuLower, OnlyVu0ReportsABranchInADelaySlot) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        logged.clear();
        logSetSink(4, recordLine);
        // The second B sits in the delay slot of the first and goes to pair 6, where the ending
        // begins, so the program finishes on both units and only the log differs.
        rig.run(std::vector<Pair>{
                    {b(2), nop()}, {b(4), nop()}, {L, nop()}, {L, nop()}, {L, nop()}, {L, nop()}} +
                ending());
        logSetSink(0, nullptr);
        // The whole line has to match, but other lines may be logged around it.
        const bool reported = std::find(logged.begin(), logged.end(),
                                        "VU0 - Branch/Jump in Delay Slot") != logged.end();
        EXPECT_EQ(reported, unit == 0);
    }
}

TEST(VuLower, BSelfLoopRunsItsDelaySlotEveryTime) {
    Rig rig(1);
    // An offset of -1 leads from pair 0 back to pair 0, with pair 1 as the delay slot. No ending
    // is appended, so the budget alone stops the loop: 40 cycles cover 20 rounds of two pairs, and
    // VI1 counts one per round.
    rig.run({{b(-1), nop()}, {iaddiu(1, 1, 1), nop()}}, 40);
    EXPECT_TRUE(rig.running());
    EXPECT_EQ(rig.vi(1), 20u);
}

} // namespace
