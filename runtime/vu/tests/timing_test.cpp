// Issue cycles from the register usage: each program's final `cycle` counts
// its pairs, its stalls and the drain of the results still in flight.

#include "vu_rig.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vuasm;
using namespace vutest;

namespace {

constexpr uint32_t L = 0x8000033Cu;

struct TimingCase {
    const char* name;
    int unit;
    std::function<void(Rig&)> setup;
    std::vector<Pair> program;
    uint64_t cycle;
    std::function<void(Rig&)> check;
};

const TimingCase timingCases[] = {
    // MUL at 0, VF3 ready at 4: the ADD waits three cycles, issues at 4 with
    // the E bit, its delay slot runs at 5, the ADD's result lands at 8.
    {"MUL then ADD stalls three cycles",
     0,
     [](Rig& r) { r.setVf(1, 1, 2, 3, 4), r.setVf(2, 5, 6, 7, 8); },
     {{L, mul(XYZW, 3, 1, 2)}, {L, add(XYZW, 4, 3, 1) | eBit}, {L, nop()}},
     8,
     [](Rig& r) {
         EXPECT_EQ(r.vu->vf[4][0], bits(6));
         EXPECT_EQ(r.vu->vf[4][3], bits(36));
     }},
    // ACC is ready one cycle after ADDA: the MADD issues at 1, lands at 5.
    {"ADDA then MADD does not stall",
     0,
     [](Rig& r) { r.setVf(1, 1, 2, 3, 4), r.setVf(2, 5, 6, 7, 8); },
     {{L, adda(XYZW, 1, 2)}, {L, madd(XYZW, 3, 1, 2) | eBit}, {L, nop()}},
     5,
     [](Rig& r) {
         EXPECT_EQ(r.vu->vf[3][0], bits(11));
         EXPECT_EQ(r.vu->vf[3][1], bits(20));
         EXPECT_EQ(r.vu->vf[3][2], bits(31));
         EXPECT_EQ(r.vu->vf[3][3], bits(44));
         EXPECT_EQ(r.vu->acc[0], bits(6));
     }},
    // The IADDIU's VI1 (ready at 2) is the later-issued write: the ILW's
    // landing at 4 is ignored.
    {"ILW then IADDIU to the same VI",
     0,
     [](Rig& r) { r.data[0] = 0x34, r.data[1] = 0x12; },
     {{ilw(X, 1, 0, 0), nop()}, {iaddiu(1, 0, 7), nop() | eBit}, {L, nop()}},
     4,
     [](Rig& r) { EXPECT_EQ(r.vu->vi[1], 7); }},
    {"DIV then WAITQ waits for Q",
     0,
     [](Rig& r) { r.setVf(1, 8, 0, 0, 0), r.setVf(2, 2, 0, 0, 0); },
     {{div(1, lx, 2, lx), nop()}, {waitq(), nop() | eBit}, {L, nop()}},
     9,
     [](Rig& r) { EXPECT_EQ(r.vu->q, bits(4)); }},
    // The second DIV issues when the first's Q lands (7) and lands at 14.
    {"DIV two pairs after DIV",
     0,
     [](Rig& r) { r.setVf(1, 8, 9, 0, 0), r.setVf(2, 2, 3, 0, 0); },
     {{div(1, lx, 2, lx), nop()}, {L, nop()}, {div(1, ly, 2, ly), nop() | eBit}, {L, nop()}},
     14,
     [](Rig& r) { EXPECT_EQ(r.vu->q, bits(3)); }},
    // The EFU is busy for latency - 1 cycles: the second ESQRT issues at 11.
    {"two ESQRTs back to back",
     1,
     [](Rig& r) { r.setVf(1, 4, 9, 0, 0); },
     {{esqrt(1, lx), nop()}, {esqrt(1, ly), nop() | eBit}, {L, nop()}},
     23,
     [](Rig& r) { EXPECT_EQ(r.vu->p, bits(3)); }},
    {"WAITP waits for the pending P",
     1,
     [](Rig& r) { r.setVf(1, 4, 9, 0, 0); },
     {{esqrt(1, lx), nop()}, {waitp(), nop() | eBit}, {L, nop()}},
     14,
     [](Rig& r) { EXPECT_EQ(r.vu->p, bits(2)); }},
    // FSSET takes the status part from the FMAC of its own pair: MAC lands,
    // bits 0-3 keep their old value, the sticky bits are FSSET's.
    {"an FMAC with FSSET in one pair",
     0,
     [](Rig& r) {
         r.setVf(1, 3e38f, 0, 0, 0), r.setVf(2, 3e38f, 0, 0, 0);
         r.vu->status = 0x003;
     },
     {{fsset(0x280), add(X, 3, 1, 2)}, {L, nop() | eBit}, {L, nop()}},
     4,
     [](Rig& r) {
         EXPECT_EQ(r.vu->mac, 0x8000u);
         EXPECT_EQ(r.vu->status, 0x283u);
     }},
    {"CLIP with FCSET in one pair",
     0,
     [](Rig& r) { r.setVf(1, 2, 2, 2, 0), r.setVf(2, 0, 0, 0, 1); },
     {{fcset(0x123456), clip(1, 2)}, {L, nop() | eBit}, {L, nop()}},
     4,
     [](Rig& r) {
         EXPECT_EQ(r.vu->clip, 0x123456u);
         EXPECT_EQ(r.vu->latestClip, 0x123456u);
     }},
    // Two judgements shift the earlier one up by six bits; ft.w = 0 flags
    // every lane whose exponent is non-zero.
    {"CLIP judgements shift in",
     0,
     [](Rig& r) {
         r.setVf(1, 2, 2, 2, 0), r.setVf(2, 0, 0, 0, 1), r.setVf(3, 1, -1, 0, 0),
             r.setVf(4, 0, 0, 0, 0);
     },
     {{L, clip(1, 2)}, {L, clip(3, 4) | eBit}, {L, nop()}},
     5,
     [](Rig& r) { EXPECT_EQ(r.vu->clip, (0x15u << 6) | 0x9u); }},
};

TEST(VuTiming, IssueCyclesFollowTheLatencies) {
    for (const TimingCase& c : timingCases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.unit);
        c.setup(rig);
        rig.run(c.program);
        EXPECT_EQ(rig.vu->cycle, c.cycle);
        c.check(rig);
    }
}

TEST(VuTiming, ALowerReadOfTheUppersRegisterSeesTheOldValue) {
    Rig rig(0);
    rig.setVf(1, 1, 2, 3, 4);
    rig.setVf(2, 10, 20, 30, 40);
    // The upper writes VF1, the lower MOVE reads it: VF5 takes VF1 from
    // before the pair. Then both write VF2: the upper's value lands.
    rig.run({{move(XYZW, 5, 1), add(XYZW, 1, 1, 1)},
             {move(XYZW, 2, 1), mul(XYZW, 2, 2, 2) | eBit},
             {L, nop()}});
    EXPECT_EQ(rig.vu->vf[5][0], bits(1));
    EXPECT_EQ(rig.vu->vf[5][3], bits(4));
    EXPECT_EQ(rig.vu->vf[1][0], bits(2));
    EXPECT_EQ(rig.vu->vf[2][0], bits(100));
    EXPECT_EQ(rig.vu->vf[2][3], bits(1600));
}

} // namespace
