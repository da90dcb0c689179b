// The math, integer and random routines: what each reads and writes of the
// context, their edge values, and the argument reduction's two roundings.

#include "libc_fixture.h"

#include <cmath>
#include <limits>

namespace libc_test {
namespace {

namespace s = ps2_stubs;

// Runs the math, integer, random and heap handlers against a guest context and compares their
// results bit for bit where the value is fixed. Cases about registers go through runIsolated,
// which fills a context with a pattern, runs one handler and requires all but the permitted
// registers to stay as they were. Cases that depend on earlier calls or on guest memory use the
// fixture's call and its shared ctx. The random generator's state outlives a single call, so the
// order of the srand and rand checks matters.
class MathRoutines : public LibcFixture {
protected:
    // Comparing bit patterns instead of floats tells -0.0 from 0.0 and lets a NaN equal itself.
    uint32_t bits(float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    }
    float asFloat(uint32_t b) {
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    }
};

// Bit flags, joined with | to name the registers a handler may change; f0 | v0 permits both.
enum Writes { f0 = 1, v0 = 2, v1 = 4 };

// Runs the handler on a context full of a pattern and checks that only the
// registers it may write changed.
R5900Context runIsolated(Handler fn, uint8_t* rdram, PS2Runtime* runtime, float f12, float f13,
                         float f14, uint64_t a0, uint64_t a1, int writes) {
    R5900Context before;
    // The pattern makes stray writes visible. It also leaves the upper half of v0 nonzero, so a
    // later check that u64[1] is 0 proves that the handler cleared it.
    std::memset(static_cast<void*>(&before), 0xA5, sizeof before);
    before.fpr[12].f = f12;
    before.fpr[13].f = f13;
    before.fpr[14].f = f14;
    before.gpr[PS2_A0].u64[0] = a0;
    before.gpr[PS2_A1].u64[0] = a1;
    R5900Context after = before;
    fn(rdram, &after, runtime);
    // The permitted registers get their old values back in this copy, so one memcmp of the whole
    // context covers everything else, including pc. The caller receives the unmasked context and
    // checks the results there.
    R5900Context masked = after;
    if (writes & f0)
        masked.fpr[0] = before.fpr[0];
    // The whole register is restored, both 64-bit halves, because handlers also write the upper
    // one.
    if (writes & v0)
        masked.gpr[PS2_V0] = before.gpr[PS2_V0];
    if (writes & v1)
        masked.gpr[PS2_V1] = before.gpr[PS2_V1];
    EXPECT_EQ(std::memcmp(&masked, &before, sizeof before), 0);
    return after;
}

TEST_F(MathRoutines, FloatRoutinesReadTheirRegistersAndWriteOnlyF0) {
    // Arguments a routine must ignore hold decoys. atan2 and pow take their second operand from
    // f14, so the 7.0 in f13 would show a wrong register. The kernel routines add f13 to f12, 0.5
    // + 0.25 = 0.75, but __kernel_sinf drops f13 when a0 is 0 and gives sin(0.5).
    struct Case {
        const char* name;
        Handler fn;
        float f12, f13, f14;
        uint32_t a0;
        float expected;
    };
    const float pi = 3.14159265f;
    const Case cases[] = {
        {"__kernel_cosf", s::__kernel_cosf, 0.5f, 0.25f, 9.0f, 0, std::cos(0.75f)},
        {"__kernel_sinf", s::__kernel_sinf, 0.5f, 0.25f, 9.0f, 1, std::sin(0.75f)},
        {"__kernel_sinf a0 0", s::__kernel_sinf, 0.5f, 0.25f, 9.0f, 0, std::sin(0.5f)},
        {"atan2", s::atan2, 1.0f, 7.0f, -1.0f, 0, std::atan2(1.0f, -1.0f)},
        {"ceil", s::ceil, -1.5f, 0, 0, 0, -1.0f},
        {"cos", s::cos, pi, 0, 0, 0, std::cos(pi)},
        {"exp", s::exp, 1.0f, 0, 0, 0, std::exp(1.0f)},
        {"floor", s::floor, -1.5f, 0, 0, 0, -2.0f},
        {"log", s::log, 10.0f, 0, 0, 0, std::log(10.0f)},
        {"log10", s::log10, 1000.0f, 0, 0, 0, 3.0f},
        {"pow", s::pow, 2.0f, 7.0f, 10.0f, 0, 1024.0f},
        {"sin", s::sin, 1.0f, 0, 0, 0, std::sin(1.0f)},
        {"sqrt", s::sqrt, 2.0f, 0, 0, 0, std::sqrt(2.0f)},
        {"tan", s::tan, 0.5f, 0, 0, 0, std::tan(0.5f)},
        {"fabs", s::fabs, -2.5f, 0, 0, 0, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const R5900Context after =
            runIsolated(c.fn, rdram, runtime.get(), c.f12, c.f13, c.f14, c.a0, 0, f0);
        // No tolerance is allowed: the handler must give the very float that the host's
        // single-precision function gives.
        EXPECT_EQ(bits(after.fpr[0].f), bits(c.expected));
    }
    // The sign and payload of this NaN may vary between hosts, so its bits are not compared.
    EXPECT_TRUE(
        std::isnan(runIsolated(s::sqrt, rdram, runtime.get(), -1.0f, 0, 0, 0, 0, f0).fpr[0].f));
    // fabs has to clear the sign bit rather than test for x < 0, which is false for both -0.0 and
    // NaN. The NaN 0xFFC00001 keeps its payload and becomes 0x7FC00001.
    EXPECT_EQ(runIsolated(s::fabs, rdram, runtime.get(), -0.0f, 0, 0, 0, 0, f0).fpr[0].u, 0u);
    EXPECT_EQ(
        runIsolated(s::fabs, rdram, runtime.get(), asFloat(0xFFC00001u), 0, 0, 0, 0, f0).fpr[0].u,
        0x7FC00001u);
}

TEST_F(MathRoutines, AtanTakesTheSoftFloatArgumentWhenF12IsZero) {
    // With f12 zero the argument is the float whose bits are in a0. 0x3F800000 is 1.0, and its
    // arctangent, pi/4, must appear both in f0 and as bits in v0.
    R5900Context after =
        runIsolated(s::atan, rdram, runtime.get(), 0.0f, 0, 0, 0x3F800000, 0, f0 | v0);
    EXPECT_EQ(after.fpr[0].u, 0x3F490FDBu);
    EXPECT_EQ(after.gpr[PS2_V0].u64[0], 0x3F490FDBu);
    EXPECT_EQ(after.gpr[PS2_V0].u64[1], 0u);
    // Negative zero in f12 selects a0 as well. The result's top bit is set, so v0 holds it
    // sign-extended to 64 bits.
    after = runIsolated(s::atan, rdram, runtime.get(), -0.0f, 0, 0, 0xBF800000, 0, f0 | v0);
    EXPECT_EQ(after.gpr[PS2_V0].s64[0], int64_t{int32_t(0xBF490FDBu)});
    // A nonzero f12 wins: the answer is atan(1.0), not the atan(2.0) that a0 would give.
    after = runIsolated(s::atan, rdram, runtime.get(), 1.0f, 0, 0, 0x40000000, 0, f0 | v0);
    EXPECT_EQ(after.fpr[0].u, 0x3F490FDBu);
}

TEST_F(MathRoutines, IntegerRoutinesAndRandomNumbers) {
    // The most negative word has no positive counterpart in 32 bits, so it saturates to
    // 0x7FFFFFFF, the same result as for 0x80000001.
    struct AbsCase {
        uint32_t a0;
        int64_t v0;
    };
    for (const AbsCase c : {AbsCase{0x80000000u, 0x7FFFFFFF}, AbsCase{0xFFFFFFFFu, 1},
                            AbsCase{5, 5}, AbsCase{0, 0}, AbsCase{0x80000001u, 0x7FFFFFFF}}) {
        const R5900Context after = runIsolated(s::abs, rdram, runtime.get(), 0, 0, 0, c.a0, 0, v0);
        EXPECT_EQ(after.gpr[PS2_V0].s64[0], c.v0) << std::hex << c.a0;
        EXPECT_EQ(after.gpr[PS2_V0].u64[1], 0u);
    }
    // v0 holds the full 64-bit quotient and v1 its upper 32 bits, zero-extended: 7 / -2 truncates
    // to -3, giving 0xFFFFFFFF in v1. Division by zero gives 0, and INT64_MIN / -1 wraps to
    // INT64_MIN. The last divisor has a zero low word, so reading just 32 bits of it would look
    // like a division by zero.
    struct DivCase {
        int64_t dividend, divisor;
        uint64_t v0, v1;
    };
    const DivCase divs[] = {
        {7, -2, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFull},
        {7, 0, 0, 0},
        {INT64_MIN, -1, 0x8000000000000000ull, 0x80000000ull},
        {-1000000000000LL, 7, uint64_t(-142857142857LL), uint64_t(-142857142857LL) >> 32},
        {0x7FFFFFFFFFFFFFFFLL, 0x100000000LL, 0x7FFFFFFFull, 0},
    };
    for (const DivCase& d : divs) {
        const R5900Context after = runIsolated(s::__divdi3, rdram, runtime.get(), 0, 0, 0,
                                               uint64_t(d.dividend), uint64_t(d.divisor), v0 | v1);
        EXPECT_EQ(after.gpr[PS2_V0].u64[0], d.v0) << d.dividend << " / " << d.divisor;
        EXPECT_EQ(after.gpr[PS2_V0].u64[1], 0u);
        EXPECT_EQ(after.gpr[PS2_V1].u64[0], d.v1);
    }

    // From state 1 the next state is the multiplier plus 1, and rand returns its upper word
    // without the top bit: 0x5851F42D.
    veskar2::guestRandState() = 1;
    EXPECT_EQ(runIsolated(s::rand, rdram, runtime.get(), 0, 0, 0, 0, 0, v0).gpr[PS2_V0].s64[0],
              0x5851F42D);
    // srand takes its seed from a0, here 0, and returns 0. The next state is then 0 * multiplier +
    // 1 = 1, whose upper word is 0, and the draw after that repeats the value seen from state 1.
    EXPECT_EQ(runIsolated(s::srand, rdram, runtime.get(), 0, 0, 0, 0, 0, v0).gpr[PS2_V0].s64[0], 0);
    EXPECT_EQ(call(s::rand, {}), 0);
    EXPECT_EQ(call(s::rand, {}), 0x5851F42D);
    // The seed is widened without sign extension, as the unsigned model shows.
    call(s::srand, {0xDEADBEEF});
    uint64_t model = 0xDEADBEEF;
    for (int i = 0; i < 100; ++i) {
        model = model * 0x5851F42D4C957F2Dull + 1;
        EXPECT_EQ(call(s::rand, {}), int64_t((model >> 32) & 0x7FFFFFFF));
    }
}

// x - float(n) * pi/2 with each step rounded to single precision.
float twoRoundings(float x, int32_t n) {
    // Storing to volatile forces the product to single precision before the subtraction, so the
    // compiler cannot merge both into one fused operation with a single rounding.
    volatile float product = static_cast<float>(n) * 1.57079637050628662109375f;
    volatile float difference = x - product;
    return difference;
}

TEST_F(MathRoutines, ArgumentReductionRoundsItsProductAndItsDifferenceApart) {
    const uint32_t out = 0x8000;
    // 3.0 * 2/pi is about 1.91, which rounds to n = 2. The remainder, about -0.1416, goes to the
    // first output word and zero to the second.
    const R5900Context three =
        runIsolated(s::__ieee754_rem_pio2f, rdram, runtime.get(), 3.0f, 0, 0, out, 0, v0);
    EXPECT_EQ(three.gpr[PS2_V0].s64[0], 2);
    EXPECT_EQ(word(out), bits(twoRoundings(3.0f, 2)));
    EXPECT_EQ(word(out + 4), 0u);
    int fusedDiffers = 0;
    // The sweep runs from -1000 to about 1054 and so covers quotients of both signs. ASSERT stops
    // at the first mismatch instead of reporting thousands.
    for (uint32_t i = 0; i < 4000; ++i) {
        const float x = -1000.0f + static_cast<float>(i) * 0.5137f;
        setWord(out, 0xFFFFFFFF);
        ctx.fpr[12].f = x;
        const int64_t n = call(s::__ieee754_rem_pio2f, {out});
        ASSERT_EQ(n, static_cast<int64_t>(std::nearbyint(x * 0.636619746685028076171875f)));
        const float twice = twoRoundings(x, static_cast<int32_t>(n));
        // fma rounds once, so it models what a fused multiply-subtract would have stored.
        const float once = std::fma(-static_cast<float>(n), 1.57079637050628662109375f, x);
        fusedDiffers += bits(once) != bits(twice);
        ASSERT_EQ(word(out), bits(twice)) << x;
    }
    EXPECT_GT(fusedDiffers, 0); // the inputs tell the two forms apart
    // A result word that would straddle the scratchpad's end is not stored;
    // the word after it (past the end) maps to RDRAM offset 0 and is stored.
    std::memset(scratch + 0x3FFE, 0x66, 2);
    setWord(2, 0xFFFFFFFF);
    ctx.fpr[12].f = 3.0f;
    call(s::__ieee754_rem_pio2f, {scratchEnd - 2});
    // Both bytes inside the scratchpad must survive: the store is dropped whole, not cut in two.
    EXPECT_EQ(scratch[0x3FFE], 0x66);
    EXPECT_EQ(scratch[0x3FFF], 0x66);
}

TEST_F(MathRoutines, HeapRoutinesServeTheGuestHeap) {
    EXPECT_EQ(call(s::malloc, {0}), 0);
    EXPECT_EQ(call(s::calloc, {0, 16}), 0);
    // The product is 0x100010000, which would wrap to 0x10000 in 32 bits; calloc must refuse it
    // rather than return a block that is too small.
    EXPECT_EQ(call(s::calloc, {0x10000, 0x10001}), 0);
    // An alignment of 3 is not a power of two, yet the block still comes back 16-byte aligned.
    const int64_t a = call(s::memalign, {3, 100});
    EXPECT_NE(a, 0);
    EXPECT_EQ(a % 16, 0);
    // The _r forms take an extra first argument, so the others move up by one register.
    const int64_t b = call(s::memalign_r, {0, 256, 100});
    EXPECT_EQ(b % 256, 0);
    // realloc of a null pointer acts as malloc.
    const int64_t c = call(s::realloc, {0, 64});
    EXPECT_NE(c, 0);
    std::memset(host(uint32_t(c)), 0x3C, 64);
    const int64_t d = call(s::calloc_r, {0, 4, 16});
    EXPECT_EQ(host(uint32_t(d))[0], 0);
    EXPECT_EQ(call(s::realloc_r, {0, uint32_t(c), 0}), 0);
    // free and free_r return nothing, so this marker in v0 must survive all three calls, including
    // those with a null pointer.
    ctx.gpr[PS2_V0].u64[0] = 0x77;
    s::free(rdram, &ctx, runtime.get());
    ctx.gpr[PS2_A0].u64[0] = 0;
    s::free(rdram, &ctx, runtime.get());
    ctx.gpr[PS2_A1].u64[0] = 0;
    s::free_r(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x77u);

    ctx.gpr[PS2_RA].u64[0] = 0x123450;
    // The guest address comes back sign-extended, and the handler returns to its caller by copying
    // ra into pc.
    EXPECT_EQ(call(s::reta0, {0x80001000}), int64_t{int32_t(0x80001000)});
    EXPECT_EQ(ctx.pc, 0x123450u);
    // Cleared so that the next check of pc can pass only through ret1's own write.
    ctx.pc = 0;
    EXPECT_EQ(call(s::ret1, {}), 1);
    EXPECT_EQ(ctx.pc, 0x123450u);
    ctx.gpr[PS2_V0].u64[1] = 5;
    EXPECT_EQ(call(s::malloc_trim_r, {}), 0);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
    // Without a runtime the allocators give 0.
    ctx.gpr[PS2_A0].u64[0] = 64;
    s::malloc(rdram, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
}

} // namespace
} // namespace libc_test
