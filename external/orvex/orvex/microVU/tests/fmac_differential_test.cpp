// The upper (FMAC) instructions on the recompilers against the Orvex
// interpreters: a table of edge cases and random sequences over every upper
// instruction, registers, ACC, Q, cycles and flags compared at program end.
//
// Differences the recompiler is allowed, and how the cases keep clear:
// - MAC and status are kept exact only where a block's end needs them: the
//   last status writers of a block whose flags are strict (a VU0 E-bit
//   block) give MAC and the non-sticky bits, and with statusFlagHack on
//   the other status updates are left out. Flags are compared on VU0, with
//   the hack off; the clip flag everywhere.
// - Cycles: the interpreter also counts the cycles its FMAC pipeline takes
//   to drain after the E bit's delay slot, at most three; the recompiler's
//   count ends with the delay slot (withoutDrain).
// - The outer product writes x, y and z; the interpreter leaves the MAC
//   bits of w from the instruction before (the recompiler clears them, as
//   for every masked-out component): when the last flag writer is OPMULA or
//   OPMSUB only the clip flag is compared.
// - Two shapes where the interpreter has a rule of its own are checked on
//   the recompiler alone (WhereTheInterpreterDiffers): LQD and
//   SQD on VI0 address VI0 - 1, the last quadword on VU1 (the interpreter
//   uses quadword 0), and a lower instruction writing the upper's VF and a
//   VI keeps its VI write (the interpreter drops the whole instruction).
// - Division flags: the recompiler merges I and D into a status instance
//   four cycles before Q lands, the interpreter when Q lands, and a status
//   read (FSAND, FSEQ, FSOR) within a few pairs of a divide can see them
//   at different times. Random sequences with a status read after a divide
//   are counted and left out; the cases read the status once Q has landed.
// - The EFU: the interpreter also runs it on VU0 (VU0 has none, and the
//   recompiler makes the thirteen NOPs there) and sums the sine and
//   exponential series in double precision; the EFU cases check the
//   recompiler against values worked out by hand, and against the
//   interpreter on VU1 where the two agree, and P's latency against the
//   interpreter. The arctangents and the square roots
//   follow one rule on all three engines (EfuArctangentsAndRootsAgree).
// - The toolkit's interpreter (runtime/vu) is a second oracle for the
//   random sequences (on VU0 those of upper instructions alone):
//   registers, ACC, Q and data memory. It has no VU0 window onto VU1's
//   registers, its R register and EFU follow rules of
//   their own, and its flags land on other cycles: sequences with R, EFU,
//   MFP or flag reads are left to the Orvex interpreter.
// - Clamp mode 0: the interpreter's divide unit and EFU compute with
//   infinities and NaNs there (its operand switch is off), the
//   recompiler's with values the VU can hold at every mode; their edge
//   values are compared with the interpreter at mode 1.
// - Overflow and underflow: the recompiler's MAC and status never carry U
//   or O, and in clamp mode 1 an ADD result may be an infinity where the
//   interpreter stores FLT_MAX. Random sequences whose interpreter run
//   overflows or underflows are counted and left out.

#include "random_program.h"
#include "toolkit_oracle.h"
#include "vu_differential.h"

#include "orvex/emitter/Simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <xmmintrin.h>

using namespace vuasm;

namespace {

const Pair kEnd = {nopLower(), nop() | eBit};
const Pair kNop = {nopLower(), nop()};

class FmacDifferential : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vudiff::initOnce()); }
};

std::uint32_t bitsOf(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

struct Case {
    const char* name;
    std::vector<std::uint32_t> uppers;
    std::vector<std::pair<int, VuVector>> vf;
    VuVector acc = {};
    std::uint32_t i = 0, q = 0;
    // Lower words beside the uppers (NOPs where missing) and VI values.
    std::vector<std::uint32_t> lowers = {};
    std::vector<std::pair<int, std::uint16_t>> vi = {};
};

VuVector vec(float x, float y, float z, float w) {
    return VuVector{{x, y, z, w}};
}
VuVector bitsVec(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) {
    VuVector v;
    v.u[0] = x;
    v.u[1] = y;
    v.u[2] = z;
    v.u[3] = w;
    return v;
}

vudiff::Setup setupOf(const Case& c, int vu) {
    vudiff::Setup s;
    s.vu = vu;
    for (std::size_t k = 0; k < std::max(c.uppers.size(), c.lowers.size()); ++k)
        s.pairs.push_back({k < c.lowers.size() ? c.lowers[k] : nopLower(),
                           k < c.uppers.size() ? c.uppers[k] : nop()});
    for (auto [n, v] : c.vi)
        s.vi[n] = v;
    s.pairs.push_back(kEnd);
    s.pairs.push_back(kNop);
    s.setVf = true;
    for (auto& [n, v] : c.vf)
        s.vf[n] = v;
    s.acc = c.acc;
    s.i = c.i;
    s.q = c.q;
    s.statusFlagHack = vu == 1;
    return s;
}

std::vector<Case> cases() {
    std::vector<Case> t;
    const VuVector odd = bitsVec(0x7F800000u, 0xFFC00000u, 0x3F800000u, 0x80000000u);
    t.push_back({"sub of a register from itself", {sub(XYZ, 2, 1, 1)}, {{1, odd}}});
    t.push_back({"sub from itself, one lane", {sub(Y, 2, 1, 1)}, {{1, odd}, {2, vec(1, 2, 3, 4)}}});
    for (std::uint32_t m : {X, Y, Z, W, XY, XYZW, 0u})
        t.push_back({"add on some lanes",
                     {add(m, 3, 1, 2)},
                     {{1, vec(1, -2, 3, -4)}, {2, vec(0.5f, 2, -3, 4)}, {3, vec(9, 9, 9, 9)}}});
    for (std::uint32_t bc = 0; bc < 4; ++bc)
        t.push_back({"mul broadcast, one lane",
                     {mulbc(bc, Z, 3, 1, 2)},
                     {{1, vec(1, -2, 3, -4)}, {2, vec(0.5f, 2, -3, 4)}, {3, vec(9, 9, 9, 9)}}});
    t.push_back({"max and mini of signed zeros and a NaN pattern",
                 {max(XYZW, 3, 1, 2), mini(XYZW, 4, 1, 2)},
                 {{1, bitsVec(0x80000000u, 0x7FC00000u, 0xBF800000u, 0x00000000u)},
                  {2, bitsVec(0x00000000u, 0x7F7FFFFFu, 0xC0000000u, 0x80000000u)}}});
    t.push_back(
        {"ftoi0 limits", {ftoi(0, XYZW, 2, 1)}, {{1, vec(3.0e9f, -3.0e9f, 2147483520.0f, -1.5f)}}});
    t.push_back({"itof12", {itof(12, XYZW, 2, 1)}, {{1, bitsVec(4096, 0xFFFFF000u, 1, 0)}}});
    for (std::uint32_t n : {0u, 4u, 12u, 15u}) {
        t.push_back({"ftoi", {ftoi(n, X | Y | W, 2, 1)}, {{1, vec(1.75f, -2.5f, 100.0f, -0.25f)}}});
        t.push_back(
            {"itof", {itof(n, X | Z | W, 2, 1)}, {{1, bitsVec(16, 0xFFFFFFF0u, 32768, 7)}}});
    }
    t.push_back({"abs", {abs(XYZ, 2, 1), abs(XYZW, 1, 1)}, {{1, vec(-1, 2, -0.0f, -4)}}});
    t.push_back({"clip judgements",
                 {clip(1, 2), clip(3, 2), clip(4, 2)},
                 {{1, vec(3, -1, 0.5f, 0)},
                  {2, vec(0, 0, 0, -2)},
                  {3, vec(-3, 1, -5, 0)},
                  {4, bitsVec(0x00000001u, 0x80000001u, 0x40400000u, 0)}}});
    {
        std::vector<std::uint32_t> many;
        for (int k = 0; k < 6; ++k)
            many.push_back(clip(1, 2));
        t.push_back({"clip keeps 24 bits", many, {{1, vec(3, -3, 3, 0)}, {2, vec(0, 0, 0, 1)}}});
    }
    t.push_back({"acc forms",
                 {mula(XYZW, 1, 2), madda(XY, 1, 2), msuba(Z, 2, 1), maddabc(lw, W, 1, 2),
                  madd(XYZW, 3, 1, 2), msub(Y, 4, 2, 1)},
                 {{1, vec(1, -2, 3, -4)}, {2, vec(0.5f, 2, -3, 4)}}});
    t.push_back(
        {"i and q forms",
         {addi(XYZW, 3, 1), muli(Y, 4, 1), addq(X | Z, 5, 1), mulq(W, 6, 1), maddi(X, 7, 1),
          msubq(XYZW, 8, 1), addai(Y, 1), mulaq(XYZW, 2), maxi(XYZW, 9, 1), minii(Z, 10, 1)},
         {{1, vec(1, -2, 3, -4)}, {2, vec(0.5f, 2, -3, 4)}},
         vec(1, 1, 1, 1),
         bitsOf(1.5f),
         bitsOf(-0.75f)});
    t.push_back({"outer product",
                 {opmula(1, 2), opmsub(3, 1, 2)},
                 {{1, vec(1, 2, 3, 4)}, {2, vec(-5, 6, 7, 8)}}});
    t.push_back({"a read right after a write stalls",
                 {add(XYZW, 3, 1, 2), mul(X, 4, 3, 3), add(W, 5, 4, 1)},
                 {{1, vec(1, 2, 3, 4)}, {2, vec(5, 6, 7, 8)}}});
    t.push_back({"write to vf0 sets flags only",
                 {sub(XYZW, 0, 1, 2)},
                 {{1, vec(1, 2, 3, 4)}, {2, vec(1, 0, 3, 8)}}});
    t.push_back({"sticky bits of an earlier status writer",
                 {sub(X, 3, 1, 1), add(XYZW, 4, 2, 2), add(XYZW, 5, 2, 2), add(XYZW, 6, 2, 2),
                  add(XYZW, 7, 2, 2), add(XYZW, 8, 2, 2)},
                 {{1, vec(1, 2, 3, 4)}, {2, vec(1, 2, 3, 4)}}});
    return t;
}

// The VU1 register block a VU0 window access sees, the same for both runs.
// All 64 quadwords of the window: VF0-VF31 and the 32 VI slots.
void patternVu1Block() {
    auto* words = reinterpret_cast<std::uint32_t*>(&qnvu::vu1Block);
    for (std::uint32_t n = 0; n < 256; ++n)
        words[n] = 0x40000000u + n;
    for (std::uint32_t r = 0; r < 32; ++r)
        qnvu::vu1Block.VI[r].u = 0x100 + r;
}

std::vector<Case> memoryCases() {
    std::vector<Case> t;
    const std::vector<std::pair<int, VuVector>> values = {
        {1, vec(1, 2, 3, 4)}, {2, vec(-5, 6.5f, 7, -8)}, {3, vec(0.25f, 0.5f, 0.75f, 1)}};
    // Either unit: the wraps.
    t.push_back({"lq -1 from vi0 and 1 past the last quadword",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 4, -1, 0), lq(XYZW, 5, 1, 1), lq(Y, 6, 3, 2)},
                 {{1, 0x3FF}, {2, 0x0FE}}});
    t.push_back({"sq masked, then read back",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {sq(X | Z, 2, 4, 0), sq(W, 1, 0, 1), lq(XYZW, 7, 4, 0), lq(XYZW, 8, 0, 1),
                  sq(XYZW, 3, -2, 1)},
                 {{1, 0x10}}});
    t.push_back({"ilw and isw",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {ilw(Y, 3, 2, 0), isw(X | Z, 1, 5, 2), ilw(Z, 4, 5, 2), ilwr(W, 5, 2),
                  iswr(Y, 4, 0), ilwr(X, 6, 0)},
                 {{1, 0xBEEF}, {2, 3}}});
    t.push_back({"lqd and lqi, sqd and sqi",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {lqi(XYZW, 5, 0), lqi(XY, 6, 3), lqd(Z, 7, 3), sqi(XYZW, 2, 4), sqd(Y | W, 1, 4),
                  lqi(XYZW, 0, 3), lqd(XYZW, 0, 0)},
                 {{3, 0x20}, {4, 0x30}}});
    t.push_back({"iand and ior",
                 {},
                 {},
                 {},
                 0,
                 0,
                 {iand(3, 1, 2), ior(4, 1, 2), iand(5, 1, 1), ior(6, 2, 0), iand(0, 1, 2)},
                 {{1, 0xF0F0}, {2, 0x3C3C}}});
    t.push_back({"a load read by the next upper",
                 {nop(), add(XYZW, 5, 4, 4), mul(X, 6, 5, 4)},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 4, 7, 0), lq(XYZW, 4, 8, 0), nopLower()},
                 {}});
    t.push_back({"lower writes what the upper reads",
                 {add(XYZW, 3, 1, 2), add(XYZW, 4, 3, 1)},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 1, 9, 0), lq(XY, 3, 10, 0)},
                 {}});
    t.push_back({"same vf from both halves",
                 {add(XYZW, 4, 1, 2)},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 4, 11, 0)},
                 {}});
    return t;
}

std::vector<Case> flagCases() {
    std::vector<Case> t;
    const std::vector<std::pair<int, VuVector>> values = {
        {1, vec(1, -2, 0, 4)}, {2, vec(1, 2, 0, -4)}, {3, vec(-3, 1, -5, 0)}};
    // A flag write and its reads 0 to 5 pairs later.
    for (std::uint32_t gap = 0; gap < 6; ++gap) {
        std::vector<std::uint32_t> uppers = {sub(XYZW, 4, 1, 2)};
        std::vector<std::uint32_t> lowers = {nopLower()};
        for (std::uint32_t k = 0; k < gap; ++k) {
            uppers.push_back(nop());
            lowers.push_back(nopLower());
        }
        const std::vector<std::uint32_t> reads = {
            fmand(5, 6),     fmor(7, 6),      fmeq(8, 6),       fsand(9, 0x0C3),
            fsor(10, 0x100), fseq(11, 0x041), fsand(12, 0xFFF), fcand(0x000041),
            fceq(0),         fcor(0xFFFFC0),  fcget(13)};
        for (std::uint32_t r : reads) {
            Case c{"flag reads after a write", uppers, values, {}, 0, 0, lowers, {{6, 0x00F0}}};
            c.uppers.push_back(clip(3, 1));
            c.lowers.push_back(r);
            t.push_back(c);
        }
    }
    t.push_back({"fcset then the reads",
                 {},
                 {},
                 {},
                 0,
                 0,
                 {fcset(0x000040), fcand(0x000041), nopLower(), nopLower(), nopLower(),
                  fcand(0x000041), fcor(0xFFFFBF), fceq(0x000040), fcget(3), fcand(0)},
                 {}});
    t.push_back({"fsset keeps the non-sticky bits",
                 {sub(XYZW, 4, 1, 1)},
                 values,
                 {},
                 0,
                 0,
                 {nopLower(), nopLower(), nopLower(), nopLower(), nopLower(), fsset(0x800),
                  nopLower(), nopLower(), nopLower(), nopLower(), fsand(5, 0xFFF)},
                 {}});
    t.push_back({"fseq with the status exactly z and zs",
                 {sub(W, 4, 1, 1), nop(), nop(), nop(), nop()},
                 values,
                 {},
                 0,
                 0,
                 {nopLower(), nopLower(), nopLower(), nopLower(), fseq(5, 0x041)},
                 {}});
    t.push_back({"flag reads into vi0 do nothing",
                 {sub(XYZW, 4, 1, 2), nop(), nop(), nop(), nop()},
                 values,
                 {},
                 0,
                 0,
                 {nopLower(), fmand(0, 6), fsand(0, 0xFFF), fseq(0, 1), fcget(0)},
                 {{6, 0xFFFF}}});
    // FMEQ on a VI that an IADDIU carried past 16 bits: only the low 16
    // bits are compared.
    t.push_back({"fmeq after a carry out of 16 bits",
                 {nop(), nop(), sub(W, 4, 1, 1), nop(), nop(), nop(), nop()},
                 values,
                 {},
                 0,
                 0,
                 {iaddiu(1, 0, 0x7FFF), iadd(1, 1, 1), iaddiu(1, 1, 3), nopLower(), nopLower(),
                  nopLower(), fmeq(2, 1)},
                 {}});
    return t;
}

std::vector<Case> transferCases() {
    std::vector<Case> t;
    const std::vector<std::pair<int, VuVector>> values = {
        {1, vec(1, 2, 3, 4)}, {2, vec(-5, 6.5f, 7, -8)}, {3, bitsVec(1, 0x400000, 0x7FFFFF, 0)}};
    for (std::uint32_t m : {XYZW, X, Y, Z, W, X | Z})
        t.push_back({"move and mr32", {}, values, {}, 0, 0, {move(m, 4, 1), mr32(m, 5, 1)}, {}});
    t.push_back({"mr32 onto itself", {}, values, {}, 0, 0, {mr32(XYZW, 1, 1), mr32(Y, 2, 2)}, {}});
    t.push_back({"mfir and mtir",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {mfir(XYZW, 4, 1), mfir(Y | W, 5, 2), mfir(X, 6, 0), mtir(3, 1, lw),
                  mtir(4, 2, lx), mtir(5, 3, ly)},
                 {{1, 0x8000}, {2, 0x7FFF}}});
    t.push_back({"the random-number register",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {rinit(0, lw), rget(XYZW, 4), rinit(3, lx), rnext(XYZW, 5), rnext(X, 6),
                  rinit(3, ly), rnext(W, 7), rxor(3, lz), rget(Y | Z, 8), rxor(0, lx), rget(X, 9),
                  rinit(1, lx), rxor(2, ly), rnext(XYZW, 10)},
                 {}});
    t.push_back({"xtop and xitop", {}, {}, {}, 0, 0, {xtop(3), xitop(4), xtop(0)}, {}});
    t.push_back({"waitq and a load read at once",
                 {nop(), add(XYZW, 5, 4, 4)},
                 values,
                 {},
                 0,
                 0,
                 {waitq(), move(XYZW, 4, 1)},
                 {}});
    return t;
}

std::vector<Case> vu0WindowCases() {
    std::vector<Case> t;
    const std::vector<std::pair<int, VuVector>> values = {{1, vec(1, 2, 3, 4)},
                                                          {2, vec(-5, 6.5f, 7, -8)}};
    t.push_back({"vu0 window: vf5 and vi2 of vu1, then a wrap to quadword 0",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 4, 0, 1), lq(XYZW, 5, 0, 2), lq(XYZW, 6, 0, 3), ilw(X, 7, 0, 2)},
                 {{1, 0x405}, {2, 0x422}, {3, 0x100}}});
    t.push_back({"vu0 window from vi0 with 0x400",
                 {},
                 values,
                 {},
                 0,
                 0,
                 {lq(XYZW, 4, 0x400, 0), lq(Y, 5, 0x407, 0)},
                 {}});
    t.push_back(
        {"vu0 window stores",
         {},
         values,
         {},
         0,
         0,
         {sq(X | W, 2, 0, 1), sq(XYZW, 1, 1, 1), isw(Y, 3, 2, 1), sqi(Z, 2, 4), lq(XYZW, 6, 0, 1)},
         {{1, 0x409}, {3, 0x1234}, {4, 0x40C}}});
    return t;
}

// R after the interpreter ran the set-up (R is not in the outcome).
std::uint32_t refR(const vudiff::Setup& s) {
    vudiff::run(s, false);
    const std::uint32_t r = vudiff::blockOf(s.vu).VI[vuR].u;
    vudiff::run(s, true);
    return r;
}

// The recompiler's outcome with the interpreter's drain cycles taken as its
// own when they are within the FMAC latency.
vudiff::Outcome withoutDrain(vudiff::Outcome rec, const vudiff::Outcome& ref) {
    if (ref.cycles >= rec.cycles && ref.cycles <= rec.cycles + 3)
        rec.cycles = ref.cycles;
    return rec;
}

TEST_F(FmacDifferential, MemoryCases) {
    for (const Case& c : memoryCases())
        for (int vu = 0; vu < 2; ++vu) {
            const vudiff::Setup s = setupOf(c, vu);
            const vudiff::Outcome ref = vudiff::run(s, false);
            const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
            EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "VU" << vu << " " << c.name;
        }
    for (const Case& c : vu0WindowCases()) {
        const vudiff::Setup s = setupOf(c, 0);
        patternVu1Block();
        const vudiff::Outcome ref = vudiff::run(s, false);
        const VuRegisterBlock afterRef = qnvu::vu1Block;
        patternVu1Block();
        const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
        EXPECT_EQ(vudiff::compare(rec, ref, 0), "") << c.name;
        EXPECT_EQ(std::memcmp(afterRef.VF, qnvu::vu1Block.VF, sizeof afterRef.VF), 0) << c.name;
        EXPECT_EQ(std::memcmp(afterRef.VI, qnvu::vu1Block.VI, sizeof afterRef.VI), 0) << c.name;
    }
}

TEST_F(FmacDifferential, FlagCases) {
    for (const Case& c : flagCases())
        for (int vu = 0; vu < 2; ++vu) {
            vudiff::Setup s = setupOf(c, vu);
            s.statusFlagHack = false;
            const vudiff::Outcome ref = vudiff::run(s, false);
            const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
            std::string lowers;
            for (std::uint32_t l : c.lowers) {
                lowers += ' ';
                lowers += vudiff::hex(l);
            }
            EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "VU" << vu << " " << c.name << lowers;
            // After an FSSET the interpreter's status register at the end
            // has the sticky bits of the FMAC results before it again; the
            // status the FSAND after it reads is compared (in VI5).
            const bool fsset = std::string(c.name).rfind("fsset", 0) == 0;
            EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0 && !fsset), "")
                << "VU" << vu << " " << c.name << lowers;
        }
}

TEST_F(FmacDifferential, TransferCases) {
    qnvu::vif1Regs.reg[qnvu::vifTop].u = 0x1234;
    qnvu::vif1Regs.reg[qnvu::vifItop].u = 0x3FF;
    qnvu::vif0Regs.reg[qnvu::vifItop].u = 0xFF;
    for (const Case& c : transferCases())
        for (int vu = 0; vu < 2; ++vu) {
            const vudiff::Setup s = setupOf(c, vu);
            const vudiff::Outcome ref = vudiff::run(s, false);
            const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
            EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "VU" << vu << " " << c.name;
            EXPECT_EQ(vudiff::blockOf(vu).VI[vuR].u, refR(s)) << "VU" << vu << " " << c.name;
        }
}

TEST_F(FmacDifferential, WhereTheInterpreterDiffers) {
    Case c{"lqd on vi0, and an lqi beside an upper writing its vf",
           {nop(), add(XYZW, 5, 1, 2)},
           {{1, vec(1, 2, 3, 4)}, {2, vec(-5, 6.5f, 7, -8)}},
           {},
           0,
           0,
           {lqd(XYZW, 4, 0), lqi(XYZW, 5, 1)},
           {{1, 0x40}}};
    const vudiff::Outcome rec = vudiff::run(setupOf(c, 1), true);
    VuVector last;
    std::memcpy(&last, &qnvu::memories.vu1Data[0x3FF0], 16);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(rec.vf[4].u[k], last.u[k]) << k;
        EXPECT_EQ(rec.vf[5].f[k], (vec(1, 2, 3, 4).f[k] + vec(-5, 6.5f, 7, -8).f[k])) << k;
    }
    EXPECT_EQ(rec.vi[0], 0);
    EXPECT_EQ(rec.vi[1], 0x41);
    for (std::uint32_t gap = 0; gap < 4; ++gap) {
        Case load{"a vi loaded, then stored", {}, {}, {}, 0, 0, {ilwr(X, 5, 2)}, {{1, 4}, {2, 9}}};
        for (std::uint32_t k = 0; k < gap; ++k)
            load.lowers.push_back(nopLower());
        load.lowers.push_back(iswr(XYZW, 5, 1));
        // The pairs with the E bit's two, and the stall.
        const std::uint64_t pairs = load.lowers.size() + 2;
        EXPECT_EQ(vudiff::run(setupOf(load, 1), true).cycles, pairs + (gap < 3 ? 3 - gap : 0))
            << gap;
    }
}

TEST_F(FmacDifferential, EdgeCases) {
    for (const Case& c : cases())
        for (int vu = 0; vu < 2; ++vu) {
            const vudiff::Setup s = setupOf(c, vu);
            const vudiff::Outcome ref = vudiff::run(s, false);
            const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
            EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "VU" << vu << " " << c.name;
            EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0), "") << "VU" << vu << " " << c.name;
        }
}

// Fills a word list (element by element: assigning a braced list makes
// g++ 12 warn about a null copy source).
void setWords(std::vector<std::uint32_t>& v, std::initializer_list<std::uint32_t> words) {
    v.clear();
    for (std::uint32_t w : words)
        v.push_back(w);
}

struct DivideEdge {
    const char* name;
    std::uint32_t lower, fs, ft, q, flags;
};

// DIV, SQRT and RSQRT on VF1.x and VF2.x, then WAITQ.
std::vector<DivideEdge> divideEdges() {
    const std::uint32_t one = bitsOf(1.0f), zero = 0, minusZero = 0x80000000u;
    return {
        {"1 / 0", div(1, 0, 2, 0), one, zero, 0x7F7FFFFFu, 0x2080000},
        {"-1 / 0", div(1, 0, 2, 0), bitsOf(-1.0f), zero, 0xFF7FFFFFu, 0x2080000},
        {"0 / 0", div(1, 0, 2, 0), zero, zero, 0x7F7FFFFFu, 0x1040000},
        {"-0 / 0", div(1, 0, 2, 0), minusZero, zero, 0xFF7FFFFFu, 0x1040000},
        {"1 / denormal", div(1, 0, 2, 0), one, 1, 0x7F7FFFFFu, 0x2080000},
        {"4 / an ftoi result", div(1, 0, 2, 0), bitsOf(4.0f), 0xFFFFFFB7u, 0x80800000u, 0},
        {"nan / -1", div(1, 0, 2, 0), 0x7FC00000u, bitsOf(-1.0f), 0xFF7FFFFFu, 0},
        {"3 / -2", div(1, 0, 2, 0), bitsOf(3.0f), bitsOf(-2.0f), bitsOf(-1.5f), 0},
        {"sqrt -4", sqrt(2, 0), 0, bitsOf(-4.0f), bitsOf(2.0f), 0x1040000},
        {"sqrt -0", sqrt(2, 0), 0, minusZero, zero, 0},
        {"sqrt of a negative denormal", sqrt(2, 0), 0, 0x80000001u, zero, 0},
        {"sqrt 4", sqrt(2, 0), 0, bitsOf(4.0f), bitsOf(2.0f), 0},
        {"rsqrt 1, -4", rsqrt(1, 0, 2, 0), one, bitsOf(-4.0f), bitsOf(0.5f), 0x1040000},
        {"rsqrt -2, 0", rsqrt(1, 0, 2, 0), bitsOf(-2.0f), zero, 0xFF7FFFFFu, 0x2080000},
        {"rsqrt 0, -0", rsqrt(1, 0, 2, 0), zero, minusZero, 0x7F7FFFFFu, 0x1040000},
        {"rsqrt 9, 9", rsqrt(1, 0, 2, 0), bitsOf(9.0f), bitsOf(9.0f), bitsOf(3.0f), 0},
        // Exponent-255 divisors, an FTOI result among them, root as the
        // largest float of their sign: 2^64 below fs.
        {"rsqrt by an ftoi result", rsqrt(1, 0, 2, 0), 0x41E98D69u, 0xFFFFFFB7u, 0x21E98D69u,
         0x1040000},
        {"rsqrt 1, negative nan", rsqrt(1, 0, 2, 0), one, 0xFFFFFFF5u, 0x1F800000u, 0x1040000},
        {"rsqrt 1, +inf", rsqrt(1, 0, 2, 0), one, 0x7F800000u, 0x1F800000u, 0},
        {"rsqrt 1, nan", rsqrt(1, 0, 2, 0), one, 0x7FC00000u, 0x1F800000u, 0},
        {"rsqrt nan, 4", rsqrt(1, 0, 2, 0), 0xFFC00000u, bitsOf(4.0f), 0xFEFFFFFFu, 0},
    };
}

// Every clamp mode gives the divide unit's values: the modes only steer the
// FMAC results. The Orvex interpreter reads its operand switch from mode 1
// on (at 0 it divides infinities), so it runs at mode 1 where the
// recompiler runs at 0.
TEST_F(FmacDifferential, DivideEdgeValues) {
    for (int mode = 0; mode < 4; ++mode)
        for (const DivideEdge& e : divideEdges())
            for (int vu = 0; vu < 2; ++vu) {
                Case c{e.name, {}, {{1, bitsVec(e.fs, 5, 6, 7)}, {2, bitsVec(e.ft, 8, 9, 10)}}};
                c.q = bitsOf(42.0f);
                setWords(c.lowers, {e.lower, waitq()});
                vudiff::Setup s = setupOf(c, vu);
                s.statusFlagHack = false;
                s.clampMode = mode;
                const vudiff::Outcome rec = vudiff::run(s, true);
                EXPECT_EQ(rec.q, e.q) << "VU" << vu << " mode " << mode << " " << e.name;
                EXPECT_EQ(microVuState(static_cast<std::uint32_t>(vu)).divisionFlags, e.flags)
                    << "VU" << vu << " mode " << mode << " " << e.name;
                // The flags reach the status register with Q: I bit 4, D bit 5
                // and their sticky copies.
                const std::uint32_t status =
                    (e.flags & 0x40000 ? 0x410u : 0) | (e.flags & 0x80000 ? 0x820u : 0);
                if (vu == 0) {
                    EXPECT_EQ(rec.status & 0xC30, status) << e.name;
                }
                // The interpreter runs the EFU on VU0 too.
                if (vu == 0)
                    continue;
                s.clampMode = std::max(mode, 1);
                const vudiff::Outcome ref = vudiff::run(s, false);
                EXPECT_EQ(vudiff::compare(withoutDrain(rec, ref), ref, vu), "")
                    << "mode " << mode << " " << e.name;
                EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0), "")
                    << "VU" << vu << " mode " << mode << " " << e.name;
            }
}

// Q as the upper instructions see it in every pair after a divide, a second
// divide into the other instance, and divides still in flight at the end.
std::vector<Case> divideCases() {
    std::vector<Case> t;
    const std::vector<std::pair<int, VuVector>> values = {
        {1, vec(6, -3, 0.5f, 10)}, {2, vec(2, 4, -8, 0.25f)}, {3, vec(1, 2, 3, 4)}};
    for (std::uint32_t lower :
         {div(1, 0, 2, 0), div(1, 3, 2, 1), sqrt(2, 1), rsqrt(1, 3, 2, 3), rsqrt(1, 1, 2, 1)}) {
        Case c{"q read in each pair after", {}, values};
        c.q = bitsOf(3.0f);
        c.lowers.push_back(lower);
        c.uppers.push_back(nop());
        for (std::uint32_t k = 0; k < 15; ++k) {
            c.uppers.push_back(addq(XYZW, 4 + k, 3));
            c.lowers.push_back(nopLower());
        }
        t.push_back(c);
        Case twice{"two divides, reads between", {}, values};
        twice.q = bitsOf(-1.0f);
        setWords(twice.lowers, {lower, nopLower(), nopLower(), div(3, 2, 1, 1), nopLower(),
                                nopLower(), sqrt(3, 3), nopLower(), waitq()});
        for (std::uint32_t k = 0; k < twice.lowers.size(); ++k)
            twice.uppers.push_back(mulq(XYZW, 10 + k, 3));
        t.push_back(twice);
        Case late{"a divide in flight at the end", {}, values};
        setWords(late.lowers, {nopLower(), lower});
        t.push_back(late);
    }
    // A status read sees the division flags once the result has landed
    // (closer to the divide the two engines differ, see the top).
    for (std::uint32_t gap = 12; gap < 16; ++gap) {
        Case flags{"status read after a divide", {}, {{1, vec(1, 2, 3, 4)}, {2, vec(-4, 0, 1, 2)}}};
        setWords(flags.lowers, {rsqrt(1, 0, 2, 0)});
        for (std::uint32_t k = 0; k < gap; ++k)
            flags.lowers.push_back(nopLower());
        flags.lowers.push_back(fsand(5, 0xFFF));
        flags.lowers.push_back(div(1, 0, 2, 1));
        for (std::uint32_t k = 0; k < gap; ++k)
            flags.lowers.push_back(nopLower());
        flags.lowers.push_back(fsand(6, 0xFFF));
        flags.lowers.push_back(waitq());
        t.push_back(flags);
    }
    // The divide waits for the one before beside an upper writing its
    // source: it runs first, and the flags landing there stay the first's.
    Case first{"a divide run first while the one before lands", {}, values};
    setWords(first.lowers, {rsqrt(1, 0, 2, 2), sqrt(3, 0), waitq()});
    setWords(first.uppers, {nop(), add(XYZW, 3, 1, 1), nop()});
    t.push_back(first);
    Case wait{"waitq then a read", {}, values};
    setWords(wait.lowers, {rsqrt(3, 2, 1, 0), waitq(), nopLower()});
    setWords(wait.uppers, {nop(), nop(), addq(XYZW, 5, 3)});
    t.push_back(wait);
    return t;
}

// A T-bit stop inside the block while a divide and an EFU result are in
// flight: both land at the stop, as at the program's end.
TEST_F(FmacDifferential, DivideInFlightAtATBitStop) {
    for (std::uint32_t lower : {div(1, 0, 2, 0), rsqrt(1, 1, 2, 1), esum(1)}) {
        for (std::uint32_t gap = 0; gap < 3; ++gap) {
            Case c{"stop", {}, {{1, vec(6, -3, 0.5f, 10)}, {2, vec(2, 4, -8, 0.25f)}}};
            c.q = bitsOf(3.0f);
            c.lowers.push_back(div(2, 1, 1, 3));
            c.lowers.push_back(waitq());
            c.lowers.push_back(lower);
            for (std::uint32_t k = 0; k < gap; ++k)
                c.lowers.push_back(nopLower());
            const std::size_t stop = c.lowers.size() - 1;
            // Past the stop another divide flips Q once more by the
            // block's end.
            c.lowers.push_back(waitq());
            c.lowers.push_back(div(1, 1, 2, 2));
            c.lowers.push_back(waitq());
            for (std::uint32_t k = 0; k < 6; ++k)
                c.lowers.push_back(mfp(XYZW, 10 + k));
            for (std::size_t k = 0; k < c.lowers.size(); ++k)
                c.uppers.push_back(k == stop ? nop() | tBit : addq(XYZW, 20 + k % 8, 1));
            vudiff::Setup s = setupOf(c, 1);
            s.fbrst = 0x800;
            const vudiff::Outcome ref = vudiff::run(s, false);
            vudiff::Outcome rec = vudiff::run(s, true);
            // The interpreter counts the cycles the results still take.
            if (ref.cycles >= rec.cycles && ref.cycles <= rec.cycles + 54)
                rec.cycles = ref.cycles;
            EXPECT_EQ(vudiff::compare(rec, ref, 1), "") << vudiff::hex(lower) << " gap " << gap;
        }
    }
}

TEST_F(FmacDifferential, DivideCases) {
    for (const Case& c : divideCases())
        for (int vu = 0; vu < 2; ++vu) {
            vudiff::Setup s = setupOf(c, vu);
            s.statusFlagHack = false;
            const vudiff::Outcome ref = vudiff::run(s, false);
            vudiff::Outcome rec = vudiff::run(s, true);
            // The interpreter also counts the cycles a divide in flight at
            // the end still takes.
            if (std::string(c.name).rfind("a divide in flight", 0) == 0 &&
                ref.cycles >= rec.cycles && ref.cycles <= rec.cycles + 13)
                rec.cycles = ref.cycles;
            rec = withoutDrain(rec, ref);
            EXPECT_EQ(vudiff::compare(rec, ref, vu), "")
                << "VU" << vu << " " << c.name << " " << vudiff::hex(c.lowers[0]);
            EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0), "")
                << "VU" << vu << " " << c.name << " " << vudiff::hex(c.lowers[0]);
        }
}

struct EfuEdge {
    const char* name;
    std::uint32_t lower;
    VuVector source;
    std::uint32_t p;
    // The interpreter gives the same P.
    bool interpreterAgrees;
};

std::vector<EfuEdge> efuEdges() {
    const VuVector zero = vec(0, 0, 0, 0);
    return {
        {"eatan 1", eatan(1, 0), vec(1, 0, 0, 0), 0x3F490FDBu, true},
        {"eexp 0", eexp(1, 0), zero, bitsOf(1.0f), true},
        {"esin 0", esin(1, 0), zero, 0, true},
        {"esum", esum(1), vec(1, 2, 3, 4), bitsOf(10.0f), true},
        {"esadd", esadd(1), vec(1, 2, 3, -99), bitsOf(14.0f), true},
        {"ersadd", ersadd(1), vec(0, 0, 2, 7), bitsOf(0.25f), true},
        {"eleng", eleng(1), vec(3, 4, 0, 1), bitsOf(5.0f), true},
        {"erleng", erleng(1), vec(0, 2, 0, 1), bitsOf(0.5f), true},
        {"ercpr of z", ercpr(1, 2), vec(9, 9, -4, 9), bitsOf(-0.25f), true},
        {"esqrt of a negative w", esqrt(1, 3), vec(9, 9, 9, -16), bitsOf(4.0f), true},
        {"ersqrt", ersqrt(1, 1), vec(9, 4, 9, 9), bitsOf(0.5f), true},
        {"eatanxy with y = x", eatanxy(1), vec(2, 2, 5, 5), 0x3F490FDBu, true},
        {"eatanxz with z = x", eatanxz(1), vec(3, 5, 3, 5), 0x3F490FDBu, true},
        // Values the VU can hold: an exponent-255 source is the largest
        // float of its sign, an infinite quotient the largest float, a zero's
        // reciprocal that zero.
        {"ersqrt 0", ersqrt(1, 0), zero, 0x7F7FFFFFu, true},
        {"ercpr -0", ercpr(1, 1), bitsVec(0, 0x80000000u, 0, 0), 0x80000000u, true},
        {"ercpr of a denormal", ercpr(1, 0), bitsVec(1, 0, 0, 0), 0, true},
        {"esqrt +inf", esqrt(1, 0), bitsVec(0x7F800000u, 0, 0, 0), 0x5F7FFFFFu, true},
        {"esqrt of an ftoi result", esqrt(1, 2), bitsVec(0, 0, 0xFFFFFFB7u, 0), 0x5F7FFFFFu, true},
        {"esadd of -inf", esadd(1), bitsVec(0, 0xFF800000u, 0, 0), 0x7F7FFFFFu, true},
        {"eleng of a nan", eleng(1), bitsVec(0, 0, 0x7FC00000u, 0), 0x5F7FFFFFu, true},
        {"ersadd 0", ersadd(1), zero, 0, true},
        {"ersadd of an ftoi result", ersadd(1), bitsVec(0xFFFFFFF5u, 0, 0, 0), 0x00000000u, true},
        {"erleng 0", erleng(1), zero, 0, true},
        {"eatan -1", eatan(1, 0), vec(-1, 0, 0, 0), 0xFF490FD5u, true},
        {"eatanxy 0, 0", eatanxy(1), zero, 0x7F490FD6u, true},
    };
}

// At every clamp mode, the interpreter at mode 1 where the recompiler runs
// at 0 (as for the divide unit above).
TEST_F(FmacDifferential, EfuEdgeValues) {
    for (int mode = 0; mode < 4; ++mode)
        for (const EfuEdge& e : efuEdges())
            for (int vu = 0; vu < 2; ++vu) {
                Case c{e.name, {}, {{1, e.source}, {9, vec(7, 7, 7, 7)}}};
                setWords(c.lowers, {e.lower, waitp(), mfp(XYZW, 9)});
                vudiff::Setup s = setupOf(c, vu);
                s.clampMode = mode;
                const vudiff::Outcome rec = vudiff::run(s, true);
                // VU0 has no EFU: all three are NOPs there.
                const std::uint32_t p = vu == 1 ? e.p : bitsOf(7.0f);
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(vudiff::hex(rec.vf[9].u[k]), vudiff::hex(p))
                        << "VU" << vu << " mode " << mode << " " << e.name << " lane " << k;
                // The interpreter runs the EFU on VU0 too.
                if (!e.interpreterAgrees || vu == 0)
                    continue;
                s.clampMode = std::max(mode, 1);
                const vudiff::Outcome ref = vudiff::run(s, false);
                EXPECT_EQ(vudiff::compare(withoutDrain(rec, ref), ref, vu), "")
                    << "mode " << mode << " " << e.name;
            }
}

// Distance in representable floats (+FLT_MAX and +infinity are one apart).
std::int64_t ulpsApart(std::uint32_t a, std::uint32_t b) {
    auto key = [](std::uint32_t u) {
        const auto i = static_cast<std::int32_t>(u);
        return i < 0 ? static_cast<std::int64_t>(INT32_MIN) - i : static_cast<std::int64_t>(i);
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

bool vuCanHold(std::uint32_t b) {
    return ((b >> 23) & 0xFF) != 255;
}

// Within `ulps` representable floats, where both are finite values below
// FLT_MAX; at the edge of the range (FLT_MAX, an infinity, a NaN) only the
// same bits: FLT_MAX and +infinity are one apart.
bool withinUlps(std::uint32_t a, std::uint32_t b, std::int64_t ulps) {
    const auto inside = [](std::uint32_t v) {
        return vuCanHold(v) && (v & 0x7FFFFFFFu) != 0x7F7FFFFFu;
    };
    if (!inside(a) || !inside(b))
        return a == b;
    return ulpsApart(a, b) <= ulps;
}

// EATAN, EATANxy, EATANxz, ESQRT and ERSQRT over signs, zeros, denormals
// and large values: the recompiler, the Orvex interpreter and the toolkit's
// interpreter agree within 2 ulps (with the same bits from FLT_MAX up),
// and all three follow atan and sqrt from
// libm within the series' accuracy: the roots within 2 ulps, the
// arctangents within 8 x 2^-24 (counted in ulps of pi/4, since the last
// step adds pi/4; the quotient and the truncating steps come on top of
// the series' own error). Operands that send
// the series past the finite range (EATAN of -1 and near it, x + y = 0)
// leave the engines' own overflow rules to decide and are not listed.
TEST_F(FmacDifferential, EfuArctangentsAndRootsAgreeOnAllThreeEngines) {
    const std::uint32_t denormal = 0x00000001u, negativeDenormal = 0x80000001u,
                        largest = 0x7F7FFFFFu, negativeLargest = 0xFF7FFFFFu;
    auto f = [](float v) { return bitsOf(v); };
    // Single operands (lane x), and (x, y, z) triples for the pairs.
    const std::uint32_t singles[] = {0,         0x80000000u, denormal,   negativeDenormal,
                                     f(1),      f(0.5f),     f(2),       f(4),
                                     f(-4),     f(9),        f(-2),      f(1e-30f),
                                     f(1e30f),  f(-1e30f),   largest,    negativeLargest,
                                     f(0.001f), f(1000),     f(0.9999f), f(-0.5f),
                                     f(-3),     f(123.456f)};
    const VuVector triples[] = {
        vec(4, -2, 9, 0.5f),
        vec(0.5f, 2, 1e-30f, 0),
        vec(0, 5, -7, 0),
        bitsVec(denormal, f(3), f(-3), 0),
        vec(-3, 5, -1, 0),
        vec(1e30f, -1, 1e30f, 0),
        vec(2, 2, 3, 0),
        bitsVec(largest, largest, f(1), 0),
        vec(0.001f, 1000, 0.002f, 0),
        vec(-2, -6, -0.5f, 0),
        vec(7, 0, 0.25f, 0),
        bitsVec(negativeDenormal, f(-4), f(8), 0),
    };
    struct Op {
        const char* name;
        std::uint32_t lower;
        int other; // 0 for the single forms, else the lane of EATANxy / EATANxz
    };
    const Op ops[] = {{"eatan", eatan(1, 0), 0},
                      {"esqrt", esqrt(1, 0), 0},
                      {"ersqrt", ersqrt(1, 0), 0},
                      {"eatanxy", eatanxy(1), 1},
                      {"eatanxz", eatanxz(1), 2}};
    auto operand = [](std::uint32_t b) {
        // The engines read a denormal as the zero of its sign.
        const float v = std::bit_cast<float>(b);
        return (b & 0x7F800000u) == 0 ? 0.0 : static_cast<double>(v);
    };
    double worstAtan = 0, worstRoot = 0;
    int compared = 0, againstLibm = 0;
    for (const Op& op : ops) {
        std::vector<VuVector> sources;
        if (op.other == 0)
            for (std::uint32_t x : singles)
                sources.push_back(bitsVec(x, f(7), f(7), f(7)));
        else
            sources.assign(std::begin(triples), std::end(triples));
        for (const VuVector& source : sources) {
            const std::string name = std::string(op.name) + " of " + vudiff::hex(source.u[0]) +
                                     ", " + vudiff::hex(source.u[op.other]);
            Case c{"efu", {}, {{1, source}, {9, vec(7, 7, 7, 7)}}};
            setWords(c.lowers, {op.lower, waitp(), mfp(XYZW, 9)});
            const vudiff::Setup s = setupOf(c, 1);
            const std::uint32_t rec = vudiff::run(s, true).vf[9].u[0];
            const std::uint32_t orvex = vudiff::run(s, false).vf[9].u[0];
            const std::uint32_t toolkit = vutool::run(s).vf[9].u[0];
            EXPECT_TRUE(withinUlps(rec, orvex, 2)) << name << ": " << vudiff::hex(rec) << " vs "
                                                   << vudiff::hex(orvex) << " (Orvex interpreter)";
            EXPECT_TRUE(withinUlps(rec, toolkit, 2)) << name << ": " << vudiff::hex(rec) << " vs "
                                                     << vudiff::hex(toolkit) << " (toolkit)";
            compared += 1;
            const double x = operand(source.u[0]);
            const double got = std::bit_cast<float>(orvex);
            if (op.lower == esqrt(1, 0) || op.lower == ersqrt(1, 0)) {
                if (x == 0 && op.lower == ersqrt(1, 0))
                    continue; // the limit of 1 / 0: FLT_MAX
                const double root = std::sqrt(std::fabs(x));
                const double want = op.lower == esqrt(1, 0) ? root : 1.0 / root;
                // The root of a zero (or of a denormal, read as zero) is 0.
                const double ulp =
                    want == 0 ? std::ldexp(1.0, -149) : std::ldexp(1.0, std::ilogb(want) - 23);
                const double error = std::fabs(got - want) / ulp;
                EXPECT_LE(error, 2.0) << name;
                worstRoot = std::max(worstRoot, error);
                againstLibm += 1;
                continue;
            }
            // atan(x), atan(y / x): in the series' range when the quotient
            // is not negative.
            const double y = op.other == 0 ? 1 : operand(source.u[op.other]);
            const double xs = op.other == 0 ? 1 : x;
            if (op.other == 0 ? x < 0 : !(xs != 0 && y / xs >= 0 && xs + y != 0))
                continue;
            const double want = op.other == 0 ? std::atan(x) : std::atan(y / xs);
            const double error = std::fabs(got - want) / std::ldexp(1.0, -24);
            EXPECT_LE(error, 8.0) << name << ": " << got << " vs " << want;
            worstAtan = std::max(worstAtan, error);
            againstLibm += 1;
        }
    }
    std::printf("[ efu ] %d operands on three engines, %d against libm: worst arctangent error "
                "%.2f x 2^-24, worst root error %.2f ulp\n",
                compared, againstLibm, worstAtan, worstRoot);
}

// The VU's operand rule: a denormal reads as the zero of its sign, an
// exponent-255 pattern as the largest float of its sign.
std::uint32_t vuOperand(std::uint32_t b) {
    const std::uint32_t exponent = (b >> 23) & 0xFF;
    return exponent == 0 ? b & 0x80000000u : exponent == 255 ? (b & 0x80000000u) | 0x7F7FFFFFu : b;
}

// ESUM in the recompiler's order, (x + w) + (y + z), in the VU's
// arithmetic (truncation, denormals flushed and read as zero).
std::uint32_t esumModel(const VuVector& v) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(0xFFC0);
    volatile float x = std::bit_cast<float>(vuOperand(v.u[0])),
                   y = std::bit_cast<float>(vuOperand(v.u[1])),
                   z = std::bit_cast<float>(vuOperand(v.u[2])),
                   w = std::bit_cast<float>(vuOperand(v.u[3]));
    volatile float xw = x + w, yz = y + z;
    volatile float sum = xw + yz;
    _mm_setcsr(saved);
    return bitsOf(sum);
}

// DIV, SQRT, RSQRT and the thirteen EFU instructions one at a time, at clamp
// modes 0-3, over signs, zeros, denormals, +-FLT_MAX, infinities and NaN
// patterns (FTOI results among them). Every Q and P is a value the VU can
// hold and equals the Orvex interpreter's, with the division flags, except
// in the classes the recompiler keeps by design:
// - ESUM adds (x + w) + (y + z), the interpreter ((y + x) + z) + w: the sum
//   is checked against a model of the recompiler's order.
// - ESIN and EEXP sum their series in single precision, the interpreter in
//   double: within 4 and 16 ulps over the series' range (|x| up to 4),
//   beyond it a value the VU can hold only.
// The clamp modes steer the FMAC results only; the Orvex interpreter reads
// its operand switch from mode 1 on (at mode 0 it computes with infinities
// and NaNs), so its runs use mode 1 where the recompiler's use 0.
TEST_F(FmacDifferential, DivideAndEfuOperationsAtEveryClampMode) {
    const std::uint32_t edges[] = {0,           0x80000000u, 0x00000001u, 0x80000001u, bitsOf(1),
                                   bitsOf(-1),  bitsOf(4),   bitsOf(-4),  0x41E98D69u, 0x0D000000u,
                                   0x72000000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u, 0xFF800000u,
                                   0x7FC00000u, 0xFFFFFFB7u, 0xFFFFFFF5u, 0x7FFFFFFFu};
    enum Kind { quotient, root, efuSingle, efuVector };
    struct Op {
        const char* name;
        std::uint32_t lower;
        Kind kind;
    };
    const Op ops[] = {{"div", div(1, 0, 2, 0), quotient},     {"sqrt", sqrt(2, 0), root},
                      {"rsqrt", rsqrt(1, 0, 2, 0), quotient}, {"esadd", esadd(1), efuVector},
                      {"ersadd", ersadd(1), efuVector},       {"eleng", eleng(1), efuVector},
                      {"erleng", erleng(1), efuVector},       {"esum", esum(1), efuVector},
                      {"eatanxy", eatanxy(1), efuVector},     {"eatanxz", eatanxz(1), efuVector},
                      {"ercpr", ercpr(1, 0), efuSingle},      {"esqrt", esqrt(1, 0), efuSingle},
                      {"ersqrt", ersqrt(1, 0), efuSingle},    {"esin", esin(1, 0), efuSingle},
                      {"eatan", eatan(1, 0), efuSingle},      {"eexp", eexp(1, 0), efuSingle}};
    int exact = 0, summed = 0, series = 0, zeroRoots = 0;
    for (int mode = 0; mode < 4; ++mode)
        for (const Op& op : ops)
            for (std::uint32_t a : edges)
                for (std::uint32_t b : edges) {
                    // One operand for SQRT and the single EFU forms; the
                    // vector forms take (a, b, b, b).
                    if ((op.kind == root || op.kind == efuSingle) && b != 0)
                        continue;
                    const bool divide = op.kind == quotient || op.kind == root;
                    const VuVector fs = bitsVec(a, b, b, b);
                    const std::uint32_t ft = op.kind == root ? a : b;
                    Case c{op.name, {}, {{1, fs}, {2, bitsVec(ft, 5, 6, 7)}, {9, vec(7, 7, 7, 7)}}};
                    if (divide)
                        setWords(c.lowers, {op.lower, waitq()});
                    else
                        setWords(c.lowers, {op.lower, waitp(), mfp(XYZW, 9)});
                    const std::string name = std::string(op.name) + " " + vudiff::hex(a) + " " +
                                             vudiff::hex(b) + " mode " + std::to_string(mode);
                    // The divide unit on both VUs, its flags compared on VU0
                    // (where the status is exact); the EFU on VU1.
                    for (int vu = divide ? 0 : 1; vu < 2; ++vu) {
                        vudiff::Setup s = setupOf(c, vu);
                        s.statusFlagHack = false;
                        s.clampMode = mode;
                        const vudiff::Outcome rec = vudiff::run(s, true);
                        s.clampMode = std::max(mode, 1);
                        const vudiff::Outcome ref = vudiff::run(s, false);
                        const std::uint32_t got = divide ? rec.q : rec.vf[9].u[0];
                        const std::uint32_t want = divide ? ref.q : ref.vf[9].u[0];
                        EXPECT_TRUE(vuCanHold(got)) << name << ": " << vudiff::hex(got);
                        const std::uint32_t x = vuOperand(a);
                        // The root of either zero is +0, and fs / +0 goes
                        // as DIV's division by a zero (the VU has no
                        // infinity): the largest float with fs's sign and D;
                        // 0 / 0 is invalid, I alone.
                        if (op.lower == rsqrt(1, 0, 2, 0) && (vuOperand(b) & 0x7FFFFFFFu) == 0) {
                            const bool invalid = (x & 0x7FFFFFFFu) == 0;
                            EXPECT_EQ(vudiff::hex(want),
                                      vudiff::hex((a & 0x80000000u) | 0x7F7FFFFFu))
                                << name << " (model)";
                            if (vu == 0) {
                                EXPECT_EQ(ref.status & 0xC30, invalid ? 0x410u : 0x820u)
                                    << name << " (model)";
                            }
                            zeroRoots += 1;
                        }
                        if (op.lower == esum(1)) {
                            EXPECT_EQ(got, esumModel(fs)) << name;
                            summed += 1;
                            continue;
                        }
                        if (op.lower == esin(1, 0) || op.lower == eexp(1, 0)) {
                            const float v = std::bit_cast<float>(x);
                            if (std::fabs(v) <= 4) {
                                EXPECT_TRUE(withinUlps(got, want, op.lower == esin(1, 0) ? 4 : 16))
                                    << name << ": " << vudiff::hex(got) << " vs "
                                    << vudiff::hex(want);
                            }
                            series += 1;
                            continue;
                        }
                        EXPECT_EQ(vudiff::hex(got), vudiff::hex(want)) << name;
                        if (divide) {
                            EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0), "")
                                << "VU" << vu << " " << name;
                        }
                        exact += 1;
                    }
                }
    std::printf("[ divide and efu ] %d results equal to the Orvex interpreter's (%d RSQRT by a "
                "zero root among them, held to the model), %d ESUM sums, %d ESIN and EEXP "
                "series\n",
                exact, zeroRoots, summed, series);
}

// P as MFP sees it in every pair after an EFU instruction, and a second
// one into the other instance.
TEST_F(FmacDifferential, EfuLatency) {
    for (std::uint32_t first : {esadd(1), esum(1), ercpr(1, 1), eleng(1)}) {
        Case c{"p read in each pair after", {}, {{1, vec(1, 2, 3, 4)}}};
        c.lowers.push_back(first);
        for (std::uint32_t k = 0; k < 20; ++k)
            c.lowers.push_back(mfp(XYZW, 10 + (k % 12)));
        c.lowers.push_back(esqrt(1, 3));
        for (std::uint32_t k = 0; k < 6; ++k)
            c.lowers.push_back(mfp(X, 2 + k));
        c.lowers.push_back(waitp());
        // A second EFU instruction issued in the last cycle of the first:
        // the first's P is read before the second's lands.
        c.lowers.push_back(first);
        c.lowers.push_back(eleng(1));
        for (std::uint32_t k = 0; k < 20; ++k)
            c.lowers.push_back(mfp(XYZW, 10 + (k % 12)));
        const vudiff::Setup s = setupOf(c, 1);
        const vudiff::Outcome ref = vudiff::run(s, false);
        const vudiff::Outcome rec = vudiff::run(s, true);
        EXPECT_EQ(vudiff::compare(withoutDrain(rec, ref), ref, 1), "") << vudiff::hex(first);
    }
}

// Moderate values: sums, products and conversions of them stay finite and
// normal over a sequence.
float moderate(vudiff::ByteReader& in) {
    const std::uint32_t sign = in.next(2) << 31;
    const std::uint32_t exponent = 126 + in.next(2);
    const std::uint32_t mantissa = in.next(0) << 7 | in.next(128);
    return std::bit_cast<float>(sign | exponent << 23 | (mantissa & 0x7FFFFF));
}

// With lower instructions the outer product is left out: the MAC bits
// of w it leaves behind in the interpreter would reach the flag reads.
std::uint32_t randomUpper(vudiff::ByteReader& in, bool outerProducts) {
    const std::uint32_t ft = in.next(8), fs = in.next(8), fd = in.next(8);
    // No empty mask: beside a lower instruction loading the same VF the
    // interpreter drops the load, the recompiler (no VF written) keeps it.
    std::uint32_t mask = 1 + in.next(15);
    if (in.next(4) == 0)
        mask = 15;
    // The outer product and CLIP exist only on x, y and z.
    if (in.next(3) != 0) {
        std::uint32_t op = in.next(0x30);
        if (op == 0x2E && !outerProducts)
            op = 0x2C;
        return upper(op, op == 0x2E ? XYZ : mask, ft, fs, fd);
    }
    std::uint32_t code = in.next(48);
    if (code == 0x2B) // no instruction there
        code = 0x2F;
    // FTOI results read as floats are NaN patterns, which the interpreter
    // clamps and the recompiler (in mode 1) takes as they are: FTOI is in
    // the edge cases only.
    if (code >= 0x14 && code <= 0x17)
        code -= 4;
    if (code == 0x2E && !outerProducts)
        code = 0x2C;
    if (code == 0x2E || code == 0x1F)
        mask = XYZ;
    return upperSpecial(code, mask, ft, fs);
}

std::uint32_t specialCode(std::uint32_t u) {
    return ((u >> 6) & 31) << 2 | (u & 3);
}
bool isSpecial(std::uint32_t u) {
    return (u & 0x3C) == 0x3C;
}
bool isOuterProduct(std::uint32_t u) {
    return isSpecial(u) ? specialCode(u) == 0x2E : (u & 0x3F) == 0x2E;
}
bool writesMacStatus(std::uint32_t u) {
    if (!isSpecial(u)) {
        const std::uint32_t op = u & 0x3F;
        return !(op >= 0x10 && op < 0x18) && op != 0x1D && op != 0x1F && op != 0x2B && op != 0x2F;
    }
    const std::uint32_t c = specialCode(u);
    return c < 0x10 || (c >= 0x18 && c < 0x1D) || c == 0x1E || (c >= 0x20 && c <= 0x2A) ||
           (c >= 0x2C && c <= 0x2E);
}

// Lower instructions of the memory, integer, flag and transfer families. LQD and SQD never
// step VI0, and LQI and LQD load into VF8-VF11, which no upper writes (two
// shapes where the interpreter differs, above). ILW and ILWR name one
// component: with more the interpreter reads the last one named, the
// recompiler the first. MOVE, MR32 and MTIR always write a register (written
// to VF0 or VI0 the interpreter does not wait for what they read). RNEXT
// writes VF8-VF11 too (beside an upper writing the
// same VF the recompiler keeps R's step, the interpreter drops it).
std::uint32_t randomLower(vudiff::ByteReader& in) {
    const auto vi = [&] { return in.next(7); };
    const auto vf = [&] { return in.next(8); };
    const auto mask = [&] { return in.next(4) == 0 ? XYZW : in.next(16); };
    const auto imm = [&] { return static_cast<std::int32_t>(in.next(2048)) - 1024; };
    const auto single = [&] { return 8u >> in.next(4); };
    switch (in.next(42)) {
    case 36:
        return esadd(vf());
    case 37:
        return ersadd(vf());
    case 38:
        return eleng(vf());
    case 39:
        return erleng(vf());
    case 40:
        return ercpr(vf(), in.next(4));
    case 41:
        return mfp(mask(), 1 + in.next(7));
    case 33:
        return div(vf(), in.next(4), vf(), in.next(4));
    case 34:
        return sqrt(vf(), in.next(4));
    case 35:
        return rsqrt(vf(), in.next(4), vf(), in.next(4));
    case 26:
        return move(mask(), 1 + in.next(7), vf());
    case 27:
        return mr32(mask(), 1 + in.next(7), vf());
    case 28:
        return mfir(mask(), vf(), vi());
    case 29:
        return mtir(1 + in.next(6), vf(), in.next(4));
    case 30:
        return rinit(1 + in.next(7), in.next(4));
    case 31:
        return rget(mask(), vf());
    case 32:
        return rnext(mask(), 8 + in.next(4));
    case 20:
        return fcand(in.next(0) << 8 | in.next(256));
    case 21:
        return fcget(vi());
    case 22:
        return fmand(vi(), vi());
    case 23:
        return fmeq(vi(), vi());
    case 24:
        return fsand(vi(), in.next(0x1000));
    case 25:
        return fseq(vi(), in.next(0x1000));
    case 0:
        return lq(mask(), vf(), imm(), vi());
    case 1:
        return sq(mask(), vf(), imm(), vi());
    case 2:
        return ilw(single(), vi(), imm(), vi());
    case 3:
        return isw(mask(), vi(), imm(), vi());
    case 4:
        return lqi(mask(), 8 + in.next(4), vi());
    case 5:
        return lqd(mask(), 8 + in.next(4), 1 + in.next(6));
    case 6:
        return sqi(mask(), vf(), vi());
    case 7:
        return sqd(mask(), vf(), 1 + in.next(6));
    case 8:
        return ilwr(single(), vi(), vi());
    case 9:
        return iswr(mask(), vi(), vi());
    case 10:
        return iand(vi(), vi(), vi());
    case 11:
        return ior(vi(), vi(), vi());
    case 12:
        return iadd(vi(), vi(), vi());
    case 13:
        return isub(vi(), vi(), vi());
    case 14:
        return iaddi(vi(), vi(), static_cast<std::int32_t>(in.next(32)) - 16);
    case 15:
        return iaddiu(vi(), vi(), in.next(0x8000));
    case 16:
        return isubiu(vi(), vi(), in.next(0x8000));
    default:
        return nopLower();
    }
}

// The VI an ILW or ILWR writes, or -1.
int loadedVi(std::uint32_t l) {
    const std::uint32_t op = l >> 25;
    const bool ilwr = op == 0x40 && (l & 0x3F) == 0x3E && ((l >> 6) & 31) == 15;
    return (op == 0x04 || ilwr) && ((l >> 16) & 15) != 0 ? static_cast<int>((l >> 16) & 15) : -1;
}

// A lower instruction reading, within the next three pairs, a VI that an
// ILW or ILWR wrote (any VI field counts).
bool readsLoadedViSoon(const std::vector<std::uint32_t>& lowers) {
    for (std::size_t k = 0; k < lowers.size(); ++k) {
        const int vi = loadedVi(lowers[k]);
        if (vi < 0)
            continue;
        for (std::size_t n = k + 1; n < lowers.size() && n <= k + 3; ++n) {
            const std::uint32_t l = lowers[n];
            if (static_cast<int>((l >> 11) & 15) == vi || static_cast<int>((l >> 16) & 15) == vi)
                return true;
        }
    }
    return false;
}

bool readsFlags(std::uint32_t l) {
    const std::uint32_t op = l >> 25;
    return op >= 0x10 && op <= 0x1C && op != 0x11 && op != 0x15 && op != 0x19;
}

bool overflowed(const vudiff::Outcome& o) {
    auto bad = [](std::uint32_t v) {
        const std::uint32_t e = (v >> 23) & 0xFF;
        return e == 0xFF || (v & 0x7FFFFFFF) == 0x7F7FFFFF;
    };
    for (const VuVector& v : o.vf)
        for (std::uint32_t c : v.u)
            if (bad(c))
                return true;
    for (std::uint32_t c : o.acc.u)
        if (bad(c))
            return true;
    return bad(o.q) || (o.mac & 0xFF00) != 0 || (o.status & 0x30C) != 0;
}

bool isDivide(std::uint32_t l) {
    return l >> 25 == 0x40 && (l & 0x3C) == 0x3C && ((l >> 6) & 31) == 14 && (l & 3) != 3;
}

// The EFU instructions and MFP (VU1 only: the interpreter runs them on VU0
// too).
bool isEfuOrMfp(std::uint32_t l) {
    if (l >> 25 != 0x40 || (l & 0x3C) != 0x3C)
        return false;
    const std::uint32_t row = (l >> 6) & 31, f = l & 3;
    // Row 28 holds four; rows 29-31 three each (WAITP is the fourth of 30).
    return (row >= 28 && (row == 28 || f != 3)) || (row == 25 && f == 0);
}

bool isEfu(std::uint32_t l) {
    return isEfuOrMfp(l) && ((l >> 6) & 31) != 25;
}

// The opcode of a lower instruction of the 0x40 group without its fields.
std::uint32_t specialKey(std::uint32_t l) {
    return l >> 25 == 0x40 && (l & 0x3C) == 0x3C ? (l & 0x7C3) : 0;
}
bool usesR(std::uint32_t l) {
    const std::uint32_t k = specialKey(l);
    return k != 0 && (k == specialKey(rnext(X, 1)) || k == specialKey(rget(X, 1)) ||
                      k == specialKey(rinit(1, 0)) || k == specialKey(rxor(1, 0)));
}

// Where the toolkit's interpreter has rules of its own: R, the EFU and MFP,
// and the flag reads (its flags land on another cycle).
bool toolkitDiffers(std::uint32_t l) {
    return usesR(l) || isEfuOrMfp(l) || readsFlags(l);
}

bool readsStatus(std::uint32_t l) {
    const std::uint32_t op = l >> 25;
    return op >= 0x14 && op <= 0x17 && op != 0x15;
}

bool statusReadAfterDivide(const std::vector<std::uint32_t>& lowers) {
    const auto d = std::find_if(lowers.begin(), lowers.end(), isDivide);
    return std::any_of(d, lowers.end(), readsStatus);
}

// Both recompilers emit their code again in the form asked for.
void useForms(bool avx) {
    x86Emitter::avxEnabled = avx;
    CpuMicroVU0.reset();
    CpuMicroVU1.reset();
}

class FmacForms : public FmacDifferential, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FmacDifferential::SetUp();
        saved_ = x86Emitter::avxEnabled;
        if (GetParam() && !__builtin_cpu_supports("avx"))
            GTEST_SKIP() << "no AVX on this host";
        useForms(GetParam());
    }
    void TearDown() override { useForms(saved_); }
    bool saved_ = false;
};

TEST_P(FmacForms, RandomSequences) {
    std::uint64_t x = 0xD1B54A32D192ED03ull;
    int compared = 0, skipped = 0, uncounted = 0, untimed = 0, flagTimed = 0;
    int toolkitCompared = 0;
    for (int round = 0; round < 1000; ++round) {
        std::uint8_t bytes[512];
        for (std::uint8_t& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x >> 32);
        }
        vudiff::ByteReader in(bytes, sizeof bytes);
        Case c{"random", {}, {}};
        const int vu = static_cast<int>(in.next(2));
        for (int n = 1; n < 8; ++n)
            c.vf.push_back({n, vec(moderate(in), moderate(in), moderate(in), moderate(in))});
        c.acc = vec(moderate(in), moderate(in), moderate(in), moderate(in));
        c.i = bitsOf(moderate(in));
        c.q = bitsOf(moderate(in));
        const bool withLowers = in.next(2) != 0;
        for (int n = 1; n < 7; ++n)
            c.vi.push_back({n, static_cast<std::uint16_t>(in.next(0x800))});
        const std::uint32_t length = 1 + in.next(24);
        for (std::uint32_t k = 0; k < length; ++k) {
            c.uppers.push_back(randomUpper(in, !withLowers));
            c.lowers.push_back(withLowers ? randomLower(in) : nopLower());
        }
        if (vu == 0)
            std::replace_if(c.lowers.begin(), c.lowers.end(), isEfuOrMfp, nopLower());
        // A divide or EFU result still in flight at the end: the
        // interpreter counts the cycles it still takes, the recompiler's
        // count ends with the E bit.
        if (std::any_of(c.lowers.begin(), c.lowers.end(), isDivide)) {
            c.uppers.push_back(nop());
            c.lowers.push_back(waitq());
        }
        if (std::any_of(c.lowers.begin(), c.lowers.end(), isEfu)) {
            c.uppers.push_back(nop());
            c.lowers.push_back(waitp());
        }
        vudiff::Setup s = setupOf(c, vu);
        // Flag reads see every status update only without the option that
        // leaves most of them out.
        s.statusFlagHack = s.statusFlagHack && !withLowers;
        patternVu1Block();
        const vudiff::Outcome ref = vudiff::run(s, false);
        const VuRegisterBlock vu1AfterRef = qnvu::vu1Block;
        patternVu1Block();
        if (overflowed(ref)) {
            ++skipped;
            continue;
        }
        vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
        if (statusReadAfterDivide(c.lowers)) {
            ++flagTimed;
            continue;
        }
        if (readsLoadedViSoon(c.lowers)) {
            // The stall moves every later pair, and with it what a flag
            // read sees.
            if (std::any_of(c.lowers.begin(), c.lowers.end(), readsFlags)) {
                ++untimed;
                continue;
            }
            ++uncounted;
            rec.cycles = ref.cycles;
        }
        if (overflowed(rec)) {
            ++skipped;
            continue;
        }
        std::string words;
        bool outerLast = false;
        for (std::uint32_t u : c.uppers) {
            words += ' ';
            words += vudiff::hex(u);
            if (writesMacStatus(u))
                outerLast = isOuterProduct(u);
        }
        for (std::uint32_t l : c.lowers) {
            words += ' ';
            words += vudiff::hex(l);
        }
        EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "round " << round << " VU" << vu << words;
        if (vu == 0) {
            EXPECT_EQ(std::memcmp(vu1AfterRef.VF, qnvu::vu1Block.VF, 1024), 0)
                << "round " << round << " the window onto VU1";
        }
        EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0 && !outerLast), "")
            << "round " << round << " VU" << vu << words;
        // The toolkit's interpreter as a second oracle, where its rules
        // are the same (see the top).
        if ((vu == 1 || !withLowers) &&
            std::none_of(c.lowers.begin(), c.lowers.end(), toolkitDiffers)) {
            EXPECT_EQ(vutool::compareRegisters(rec, vutool::run(s)), "")
                << "round " << round << " toolkit" << words;
            ++toolkitCompared;
        }
        ++compared;
    }
    EXPECT_GT(compared, 850) << skipped << " left out for an overflow or underflow";
    EXPECT_GT(toolkitCompared, 400);
    std::printf("sequences: %d compared (%d without the cycle count), %d left out (overflow or "
                "underflow), %d left out (a flag read after the ILW stall), %d left out (a status "
                "read after a divide); %d also on the toolkit's interpreter\n",
                compared, uncounted, skipped, untimed, flagTimed, toolkitCompared);
}

INSTANTIATE_TEST_SUITE_P(Forms, FmacForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Avx" : "Sse");
                         });

} // namespace
