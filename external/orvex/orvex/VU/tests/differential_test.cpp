// The same programs on the toolkit's VU interpreter and on InterpVU1 leave
// the same registers and data memory. The programs keep to what both
// interpreters define alike: no MAX/MINI ties at ±0, ABS, EFU results,
// RNEXT with ft 0, undefined words, CLIP with FCSET, D and T bits, the M
// bit, branches reading a just-written VI, XGKICK timing or flags.

#include "orvex_rig.h"

#include "runtime/vu/vu_interpreter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace orvextest;
using namespace vuasm;

namespace {

// Each listed program runs once on each interpreter from equal registers and data, and the final
// states are compared bit for bit. The lists carry no end of their own: the test adds the ending
// pairs, so both sides get exactly the same words. This constant is the filler lower word for
// pairs whose upper half matters: it decodes through slot 0x40 to table 0, row 0x0C, with its mask
// and register fields zero, so it writes nothing.
constexpr uint32_t L = 0x8000033Cu;

struct Program {
    const char* name;
    std::vector<Pair> pairs;
};

// Built once, on the first call. Branch offsets count pairs from the one after the branch, so
// adding or removing a pair inside a loop means changing its offset: the transform's branch is
// pair 15, and 15 + 1 - 12 = 4 leads back to the load. In the integer program the first branch
// runs its delay slot and steps over the write of VI9. The flags program ends by reading into VI5
// because the test compares integer registers but not the flag registers.
const std::vector<Program>& programs() {
    static const std::vector<Program> list = {
        {"vertex transform",
         {
             {iaddiu(1, 0, 8), nop()},
             {iaddiu(2, 0, 16), nop()},
             {iaddiu(3, 0, 513), nop()},
             {iaddiu(4, 0, 512), nop()},
             {lqi(XYZW, 5, 2), nop()},
             {L, mulabc(lx, XYZW, 1, 5)},
             {L, maddabc(ly, XYZW, 2, 5)},
             {L, maddabc(lz, XYZW, 3, 5)},
             {L, maddbc(lw, XYZW, 6, 4, 5)},
             {div(0, lw, 6, lw), nop()},
             {waitq(), nop()},
             {L, mulq(XYZW, 7, 6)},
             {iaddi(1, 1, -1), nop()},
             {sqi(XYZW, 7, 3), nop()},
             {L, nop()},
             {ibne(1, 0, -12), nop()},
             {L, nop()},
         }},
        {"arithmetic chain",
         {
             {L, add(XYZW, 8, 1, 2)},
             {L, sub(XY, 9, 8, 3)},
             {L, mul(XYZW, 10, 9, 4)},
             {L, mulabc(lx, XYZW, 1, 2)},
             {L, maddabc(ly, XYZW, 3, 4)},
             {L, msubabc(lz, XYZW, 2, 1)},
             {L, madd(XYZW, 11, 2, 3)},
             {L, opmula(1, 2)},
             {L, opmsub(12, 3, 4)},
             {L, maxbc(lw, XYZW, 13, 1, 2)},
             {L, minibc(lx, XYZW, 14, 3, 4)},
             {L, ftoi(4, XYZW, 15, 8)},
             {L, itof(12, XYZW, 16, 15)},
         }},
        {"Q and I forms",
         {
             {div(1, lx, 2, ly), nop()},
             {waitq(), nop()},
             {L, addq(XYZW, 8, 3)},
             {sqrt(4, lz), nop()},
             {waitq(), mulq(XYZW, 9, 1)},
             {0x40400000u, nop() | iBit},
             {L, muli(XYZW, 10, 2)},
             {L, maddi(XYZW, 11, 3)},
             {L, addai(XYZW, 4)},
         }},
        {"loads, stores and moves",
         {
             {lq(XYZW, 8, 2, 0), nop()},
             {iaddiu(5, 0, 40), nop()},
             {sq(XYZ, 1, 1, 5), nop()},
             {lqd(XYZW, 9, 5), nop()},
             {sqd(XYZW, 2, 5), nop()},
             {move(X | Z, 10, 3), nop()},
             {mr32(XYZW, 11, 4), nop()},
             {mfir(XYZW, 12, 5), nop()},
             {mtir(6, 2, ly), nop()},
             {ilw(Y, 7, 3, 0), nop()},
             {isw(Z, 5, 2, 0), nop()},
             {ilwr(X, 8, 5), nop()},
             {iswr(W, 5, 5), nop()},
         }},
        {"integers and branches",
         {
             {iaddiu(1, 0, 0x1234), nop()},
             {iaddiu(2, 0, 0x0F0F), nop()},
             {L, nop()},
             {iand(3, 1, 2), nop()},
             {ior(4, 1, 2), nop()},
             {isub(5, 1, 2), nop()},
             {isubiu(6, 1, 0x34), nop()},
             {L, nop()},
             {bal(7, 2), nop()},
             {iaddiu(8, 0, 1), nop()},
             {iaddiu(9, 0, 1), nop()},
             {iaddiu(10, 0, 1), nop()},
             {ibeq(3, 3, 1), nop()},
             {iaddiu(11, 0, 1), nop()},
             {iaddiu(12, 0, 1), nop()},
         }},
        {"flags read back",
         {
             {L, sub(XYZW, 8, 1, 1)},
             {L, nop()},
             {L, nop()},
             {L, nop()},
             {L, nop()},
             {fcset(0x00F0F0), nop()},
             {L, nop()},
             {L, nop()},
             {L, nop()},
             {L, nop()},
             {fcget(5), nop()},
         }},
    };
    return list;
}

// Writes the same start state into whichever arrays it is given. VF0 is not written, so a caller
// must not read vf[0] from an array it has not filled itself.
void setInitialState(uint32_t vf[32][4], uint8_t* data) {
    const float values[4][4] = {{1.5f, -2.25f, 3.0f, 4.0f},
                                {0.5f, 8.0f, -0.75f, 2.0f},
                                {-3.0f, 1.0f, 6.5f, -1.0f},
                                {2.0f, 4.0f, 0.125f, 1.0f}};
    // The four rows repeat by register number modulo 4: VF1 and VF5 get the second row, VF4 the
    // first.
    for (unsigned r = 1; r < 32; ++r)
        std::memcpy(vf[r], values[r & 3], 16);
    // The vertices begin at quadword 16, where the transform program starts loading, and fill
    // bytes 256 to 1279. The byte pattern below covers only the 256 bytes before them, so neither
    // overwrites the other.
    for (uint32_t v = 0; v < 64; ++v) {
        const float vertex[4] = {float(v), float(v) * 0.5f, 3.0f, 1.0f + float(v & 3)};
        std::memcpy(data + 16 * 16 + v * 16, vertex, 16);
    }
    for (uint32_t i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
}

TEST(VuDifferential, BothInterpretersAgree) {
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        const std::vector<Pair> pairs = program.pairs + ending();

        auto toolkit = std::make_unique<veskar2::VuInterpreter>(1);
        std::vector<uint8_t> micro(0x4000), data(0x4000);
        vuasm::place(micro.data(), 0, pairs);
        setInitialState(toolkit->vf, data.data());
        const uint32_t resetQ = toolkit->q; // the toolkit starts with Q = 1.0
        toolkit->runMicroProgram(micro.data(), 0x4000, data.data(), 0x4000, nullptr, nullptr, 0, 0,
                                 0, 100000);

        Rig orvex(1);
        uint32_t vf[32][4];
        setInitialState(vf, orvex.data());
        for (unsigned r = 1; r < 32; ++r)
            std::memcpy(orvex.b().VF[r].u, vf[r], 16);
        // Both sides must start with the same Q, since programs without a divide leave it
        // untouched and it is compared at the end.
        orvex.b().VI[vuQ].u = resetQ;
        orvex.run(pairs);
        // A program that is still running has no final state to compare. A failure here leaves the
        // whole test, so the programs after it are not tried.
        ASSERT_FALSE(orvex.running());

        // The values are compared as words, not floats, so +0 and -0 count as different and equal
        // NaN bits as the same.
        for (unsigned r = 0; r < 32; ++r)
            for (unsigned f = 0; f < 4; ++f)
                EXPECT_EQ(orvex.b().VF[r].u[f], toolkit->vf[r][f]) << "VF" << r << " field " << f;
        // Only the low 16 bits count, so the two sides may hold anything above them.
        for (unsigned r = 1; r < 16; ++r)
            EXPECT_EQ(orvex.b().VI[r].u & 0xFFFF, static_cast<uint32_t>(toolkit->vi[r]) & 0xFFFF)
                << "VI" << r;
        for (unsigned f = 0; f < 4; ++f)
            EXPECT_EQ(orvex.b().ACC.u[f], toolkit->acc[f]) << "ACC field " << f;
        EXPECT_EQ(orvex.b().VI[vuQ].u, toolkit->q);
        EXPECT_EQ(orvex.b().VI[vuI].u, toolkit->i);
        EXPECT_EQ(std::memcmp(orvex.data(), data.data(), 0x4000), 0);
    }
}

} // namespace
