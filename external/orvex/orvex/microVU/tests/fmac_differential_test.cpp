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
// - Overflow and underflow: the recompiler's MAC and status never carry U
//   or O, and in clamp mode 1 an ADD result may be an infinity where the
//   interpreter stores FLT_MAX. Random sequences whose interpreter run
//   overflows or underflows are counted and left out.

#include "random_program.h"
#include "vu_differential.h"

#include "orvex/emitter/Simd.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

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
    for (std::uint32_t u : c.uppers)
        s.pairs.push_back({nopLower(), u});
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

// The recompiler's outcome with the interpreter's drain cycles taken as its
// own when they are within the FMAC latency.
vudiff::Outcome withoutDrain(vudiff::Outcome rec, const vudiff::Outcome& ref) {
    if (ref.cycles >= rec.cycles && ref.cycles <= rec.cycles + 3)
        rec.cycles = ref.cycles;
    return rec;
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

// Moderate values: sums, products and conversions of them stay finite and
// normal over a sequence.
float moderate(vudiff::ByteReader& in) {
    const std::uint32_t sign = in.next(2) << 31;
    const std::uint32_t exponent = 126 + in.next(2);
    const std::uint32_t mantissa = in.next(0) << 7 | in.next(128);
    return std::bit_cast<float>(sign | exponent << 23 | (mantissa & 0x7FFFFF));
}

std::uint32_t randomUpper(vudiff::ByteReader& in) {
    const std::uint32_t ft = in.next(8), fs = in.next(8), fd = in.next(8);
    std::uint32_t mask = in.next(16);
    if (in.next(4) == 0)
        mask = 15;
    // The outer product and CLIP exist only on x, y and z.
    if (in.next(3) != 0) {
        const std::uint32_t op = in.next(0x30);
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
    return (o.mac & 0xFF00) != 0 || (o.status & 0x30C) != 0;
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
    int compared = 0, skipped = 0;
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
        const std::uint32_t length = 1 + in.next(24);
        for (std::uint32_t k = 0; k < length; ++k)
            c.uppers.push_back(randomUpper(in));
        const vudiff::Setup s = setupOf(c, vu);
        const vudiff::Outcome ref = vudiff::run(s, false);
        if (overflowed(ref)) {
            ++skipped;
            continue;
        }
        const vudiff::Outcome rec = withoutDrain(vudiff::run(s, true), ref);
        if (overflowed(rec)) {
            ++skipped;
            continue;
        }
        std::string words;
        bool outerLast = false;
        for (std::uint32_t u : c.uppers) {
            words += " " + vudiff::hex(u);
            if (writesMacStatus(u))
                outerLast = isOuterProduct(u);
        }
        EXPECT_EQ(vudiff::compare(rec, ref, vu), "") << "round " << round << " VU" << vu << words;
        EXPECT_EQ(vudiff::compareFlags(rec, ref, vu == 0 && !outerLast), "")
            << "round " << round << " VU" << vu << words;
        ++compared;
    }
    EXPECT_GT(compared, 900) << skipped << " left out for an overflow or underflow";
    std::printf("fmac sequences: %d compared, %d left out (overflow or underflow)\n", compared,
                skipped);
}

INSTANTIATE_TEST_SUITE_P(Forms, FmacForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Avx" : "Sse");
                         });

} // namespace
