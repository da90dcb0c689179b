// FDIV and EFU results, bit-exact where the rules pin them, and the three
// power series within 1 ulp of this test's own long-double evaluation.

#include "orvex_rig.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace orvextest;
using namespace vuasm;

namespace {

// Single instructions run through the engines with chosen operands, and the result is read both
// where the unit leaves it and in Q or P after the program has ended. Exact cases come from tables
// of expected bits. The series results are instead held against reference functions, evaluated in
// long double while rounding toward zero, with a small tolerance. The constants are bit patterns
// so that signed zeros and infinity reach the registers unchanged.
constexpr uint32_t fmax = 0x7F7FFFFFu, nzero = 0x80000000u, inf = 0x7F800000u;

struct FdivCase {
    const char* name;
    uint32_t word;
    // Raw bits for VF1.x and VF2.x; the square root cases read only the second.
    uint32_t fsx, ftx;
    uint32_t flags; // I 0x10, D 0x20
    uint32_t q;
};

const FdivCase fdivCases[] = {
    {"DIV 1 / +0", div(1, lx, 2, lx), bits(1.0f), 0, 0x20, fmax},
    {"DIV -1 / +0", div(1, lx, 2, lx), bits(-1.0f), 0, 0x20, 0xFF7FFFFFu},
    {"DIV 0 / 0", div(1, lx, 2, lx), 0, 0, 0x10, fmax},
    {"DIV -0 / +0", div(1, lx, 2, lx), nzero, 0, 0x10, 0xFF7FFFFFu},
    {"DIV by a denormal", div(1, lx, 2, lx), bits(1.0f), 0x00000001u, 0x20, fmax},
    {"DIV 6 / 3 clears old flags", div(1, lx, 2, lx), bits(6.0f), bits(3.0f), 0, bits(2.0f)},
    {"SQRT of -4", sqrt(2, lx), 0, bits(-4.0f), 0x10, bits(2.0f)},
    {"SQRT of -0", sqrt(2, lx), 0, nzero, 0, 0},
    {"RSQRT 0 / 0", rsqrt(1, lx, 2, lx), 0, 0, 0x10, fmax},
    {"RSQRT -0 / +0", rsqrt(1, lx, 2, lx), nzero, 0, 0x10, 0xFF7FFFFFu},
    {"RSQRT 1 / +0", rsqrt(1, lx, 2, lx), bits(1.0f), 0, 0x20, fmax},
    {"RSQRT 1 / -0", rsqrt(1, lx, 2, lx), bits(1.0f), nzero, 0x20, fmax},
    {"RSQRT 1 / -4", rsqrt(1, lx, 2, lx), bits(1.0f), bits(-4.0f), 0x10, bits(0.5f)},
};

TEST(VuFdiv, ListedCases) {
    for (const FdivCase& c : fdivCases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            rig.setVfBits(1, c.fsx, 0, 0, 0);
            rig.setVfBits(2, c.ftx, 0, 0, 0);
            // Both flags start raised, so a case that expects 0 proves that the divide clears
            // them.
            rig.b().newStatus = 0x30;
            rig.run(std::vector<Pair>{{c.word, nop()}} + ending());
            EXPECT_EQ(rig.b().divResult, c.q);
            EXPECT_EQ(rig.b().newStatus & 0x30, c.flags);
            EXPECT_EQ(rig.b().VI[vuQ].u, c.q);
            EXPECT_EQ(rig.b().VI[vuStatus].u & 0x30, c.flags);
            // IS and DS keep what I and D said.
            EXPECT_EQ(rig.b().VI[vuStatus].u & 0xC00, c.flags << 6);
        }
}

// The first divide, 1 / 0, sets D and its sticky bit, 0x20 + 0x800. The second, 6 / 3, runs on the
// same rig and clears only D, leaving 0x800. The root of -4 needs a new rig, because the old
// sticky bit would turn the expected 0x410 into 0xC10.
TEST(VuFdiv, StickyDivideFlagsOutliveTheNextDivide) {
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit ? "VU1" : "VU0");
        Rig rig(unit);
        rig.setVfBits(1, bits(1.0f), bits(6.0f), 0, 0);
        rig.setVfBits(2, 0, bits(3.0f), bits(-4.0f), 0);
        rig.run(std::vector<Pair>{{div(1, lx, 2, lx), nop()}} + ending());
        EXPECT_EQ(rig.b().VI[vuStatus].u, 0x820u);
        rig.run(std::vector<Pair>{{div(1, ly, 2, ly), nop()}} + ending());
        EXPECT_EQ(rig.b().VI[vuStatus].u, 0x800u);
        Rig other(unit);
        other.setVfBits(2, 0, 0, bits(-4.0f), 0);
        other.run(std::vector<Pair>{{sqrt(2, lz), nop()}} + ending());
        EXPECT_EQ(other.b().VI[vuStatus].u, 0x410u);
    }
}

struct EfuCase {
    const char* name;
    uint32_t word;
    float x, y, z, w;
    uint32_t p;
    // When set, replaces x with exact bits, as for infinity.
    std::optional<uint32_t> xBits = {};
};

// Results are rounded toward zero: 1 / 7 is 0x3E124924 here, where rounding to nearest would give
// 0x3E124925. ERSADD of zeros expects 0, although ERSQRT of 0 expects the largest finite value.
// EATAN of 1 is exact because (1 - 1) / (1 + 1) makes every series term zero and only the constant
// pi/4 remains.
const EfuCase efuCases[] = {
    {"ESQRT of -4 is 2", esqrt(1, lx), -4, 0, 0, 0, bits(2.0f)},
    {"ESQRT of -0 is +0", esqrt(1, lx), -0.0f, 0, 0, 0, 0},
    {"ESQRT of +infinity is sqrt(FLT_MAX)", esqrt(1, lx), 0, 0, 0, 0,
     bits(std::sqrt(3.40282347e38f)), inf},
    {"ERSQRT of 0 is FLT_MAX", ersqrt(1, lx), 0, 0, 0, 0, fmax},
    {"ERSQRT of 4", ersqrt(1, lx), 4, 0, 0, 0, bits(0.5f)},
    {"ERSQRT of -4", ersqrt(1, lx), -4, 0, 0, 0, bits(0.5f)},
    {"ERCPR of -0 is -0", ercpr(1, lx), -0.0f, 0, 0, 0, nzero},
    {"ERCPR of 4", ercpr(1, lx), 4, 0, 0, 0, bits(0.25f)},
    {"ESUM of 1, 2, 3, 4", esum(1), 1, 2, 3, 4, bits(10.0f)},
    {"ESADD of 1, 2, 2", esadd(1), 1, 2, 2, 0, bits(9.0f)},
    {"ERSADD of zeros", ersadd(1), 0, 0, 0, 0, 0},
    {"ERSADD of 1, 1, 2", ersadd(1), 1, 1, 2, 0, 0x3E2AAAAAu}, // both rounded toward zero
    {"ELENG of 2, 3, 6", eleng(1), 2, 3, 6, 0, bits(7.0f)},
    {"ERLENG of 2, 3, 6", erleng(1), 2, 3, 6, 0, 0x3E124924u},
    {"EATAN of 1 is pi/4", eatan(1, lx), 1, 0, 0, 0, 0x3F490FDBu},
    {"EATANxy with y = x is pi/4", eatanxy(1), 3, 3, 0, 0, 0x3F490FDBu},
    {"EATANxz with z = x is pi/4", eatanxz(1), -7, 0, -7, 0, 0x3F490FDBu},
    {"ESIN of 0 is +0", esin(1, lx), 0, 0, 0, 0, 0},
    {"ESIN of -0 is +0", esin(1, lx), -0.0f, 0, 0, 0, 0},
    {"EEXP of 0 is 1", eexp(1, lx), 0, 0, 0, 0, bits(1.0f)},
};

TEST(VuEfu, ListedCases) {
    for (const EfuCase& c : efuCases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            rig.setVf(1, c.x, c.y, c.z, c.w);
            if (c.xBits)
                rig.b().VF[1].u[0] = *c.xBits;
            rig.run(std::vector<Pair>{{c.word, nop()}} + ending());
            EXPECT_EQ(rig.b().efuResult, c.p) << std::hex << rig.b().efuResult;
            EXPECT_EQ(rig.b().VI[vuP].u, c.p);
        }
}

float coefficient(uint32_t b) {
    return value(b);
}

// The series as written, the sums in long double; the single-precision
// steps the rules name stay single. EATAN takes the series of
// u = (v - 1) / (v + 1), the quotient in single.
float atanSeriesReference(float t) {
    // The first product is rounded to single before it joins the long double sum. The sum is
    // rounded once more before pi/4 is added, so moving either cast would change the last bits.
    const float first = t * coefficient(0x3F7FFFF5u);
    const long double x = t;
    long double a = first;
    a -= powl(x, 3) * coefficient(0x3EAAA61Cu);
    a += powl(x, 5) * coefficient(0x3E4C40A6u);
    a -= powl(x, 7) * coefficient(0x3E0E6C63u);
    a += powl(x, 9) * coefficient(0x3DC577DFu);
    a -= powl(x, 11) * coefficient(0x3D6501C4u);
    a += powl(x, 13) * coefficient(0x3CB31652u);
    a -= powl(x, 15) * coefficient(0x3B84D7E7u);
    return static_cast<float>(a) + coefficient(0x3F490FDBu);
}
// Maps 0 to -1 and 1 to 0, so nonnegative inputs stay inside the range of the series.
float atanReference(float v) {
    return atanSeriesReference((v - 1.0f) / (v + 1.0f));
}
float sinReference(float v) {
    const long double x = v;
    long double a = x;
    a -= powl(x, 3) * coefficient(0x3E2AAAA4u);
    a += powl(x, 5) * coefficient(0x3C08873Eu);
    a -= powl(x, 7) * coefficient(0x394FB21Fu);
    a += powl(x, 9) * coefficient(0x362E9C14u);
    return static_cast<float>(a);
}
// The polynomial approximates e^(v/4); its fourth power is inverted, so the result is e^-v. For v
// = 1, r is about 1.284, r^4 about 2.718 and the result about 0.368.
float expReference(float v) {
    const long double x = v;
    const float product = v * coefficient(0x3E7FFFA8u);
    const float first = product + 1.0f;
    long double a = powl(x, 2) * coefficient(0x3D0007F4u) + first;
    a += powl(x, 3) * coefficient(0x3B29D3FFu);
    a += powl(x, 4) * coefficient(0x3933E553u);
    a += powl(x, 5) * coefficient(0x36B63510u);
    a += powl(x, 6) * coefficient(0x353961ACu);
    const float r = static_cast<float>(a);
    const float r4 = static_cast<float>(powl(r, 4));
    return 1.0f / r4;
}

// The references round as the VU does: toward zero.
template <typename F> float towardZero(F f, float v) {
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    const float r = f(v);
    std::fesetround(saved);
    return r;
}

// Maps the bits to integers in the same order as the floats, so that a difference counts the steps
// between them. Both zeros map to 0, and 0x80000001 maps to -1, one step below. The keys are 64
// bits wide so that subtracting values of opposite sign can't overflow.
int64_t ulpDistance(float a, float b) {
    auto key = [](float f) {
        const int32_t i = static_cast<int32_t>(bits(f));
        return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
    };
    return std::llabs(key(a) - key(b));
}

// ESIN and EEXP within 1 ulp; EATAN within 3 ulps of pi/4.
TEST(VuEfu, SeriesAreWithinOneUlpOfALongDoubleEvaluation) {
    // Four of the fourteen inputs are negative and are skipped for EATAN, among them -1, where its
    // quotient would divide by zero.
    const float inputs[] = {0.001f, 0.1f,  -0.25f, 0.3333f, 0.5f,    -0.5f, 0.7071f,
                            0.9f,   -1.0f, 1.0f,   0.0625f, -0.875f, 0.42f, 0.01f};
    struct Series {
        const char* name;
        uint32_t word;
        float (*reference)(float);
    };
    const Series series[] = {
        {"EATAN", eatan(1, lx), atanReference},
        {"ESIN", esin(1, lx), sinReference},
        {"EEXP", eexp(1, lx), expReference},
    };
    for (const Series& s : series)
        for (float v : inputs)
            for (int unit = 0; unit < 2; ++unit) {
                // u = (v - 1) / (v + 1) leaves the series' range [-1, 1]
                // below 0.
                if (s.reference == atanReference && v < 0.0f)
                    continue;
                SCOPED_TRACE(std::string(s.name) + " " + std::to_string(v));
                Rig rig(unit);
                rig.setVf(1, v, 0, 0, 0);
                rig.run(std::vector<Pair>{{s.word, nop()}} + ending());
                const float got = value(rig.b().VI[vuP].u);
                const float want = towardZero(s.reference, v);
                // EATAN needs an absolute bound: at v = 0.001 two numbers near pi/4 cancel to
                // about 0.001, where one ulp is only about 2^-33.
                if (s.reference == atanReference) {
                    // The single-precision sum ends by adding pi/4 to a
                    // series near -pi/4 for small v: its error is counted
                    // in ulps of pi/4 (2^-24).
                    EXPECT_LE(std::fabs(got - want), 3 * 0x1p-24f) << got << " vs " << want;
                    continue;
                }
                EXPECT_LE(ulpDistance(got, want), 1) << got << " vs " << want;
            }
}

// EATANxy and EATANxz take the series of (y - x) / (x + y) and of
// (z - x) / (x + z), within 3 ulps of pi/4 as EATAN.
TEST(VuEfu, EatanPairsTakeTheSeriesOfTheDifferenceOverTheSum) {
    Rig rig(1);
    rig.setVf(1, 2.0f, 1.0f, -1.0f, 0);
    rig.run(std::vector<Pair>{{eatanxy(1), nop()}} + ending());
    // With x = 2 and y = 1 the quotient is -1/3. It goes to the series directly, because
    // atanReference would form a second quotient from it.
    const float third = towardZero([](float) { return (1.0f - 2.0f) / (2.0f + 1.0f); }, 0);
    EXPECT_LE(std::fabs(value(rig.b().VI[vuP].u) - towardZero(atanSeriesReference, third)),
              3 * 0x1p-24f);
    Rig other(1);
    other.setVf(1, 2.0f, 1.0f, 6.0f, 0);
    other.run(std::vector<Pair>{{eatanxz(1), nop()}} + ending());
    // With x = 2 and z = 6 the quotient is 4 / 8 = 0.5, which is exact; y differs from z, so
    // reading the wrong field would show.
    const float half = towardZero([](float) { return (6.0f - 2.0f) / (2.0f + 6.0f); }, 0);
    EXPECT_LE(std::fabs(value(other.b().VI[vuP].u) - towardZero(atanSeriesReference, half)),
              3 * 0x1p-24f);
}

} // namespace
