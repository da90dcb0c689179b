// The guest C library's math, integer and random-number routines. The game
// is built for single precision: every floating routine takes 32-bit floats
// from the FPU registers and leaves a 32-bit float in f0.
//
// Built with -ffp-contract=off: the argument reduction rounds its product
// and its difference separately, as the guest's own code does.

#include "internal.h"

#include "abi/host_handlers.h"

#include <cmath>

using namespace veskar2;

namespace veskar2 {

// Runs the guest's math calls on the host's <cmath>, with a few integer and random-number routines
// beside them. A float handler reads its operand through f and stores through setF0; the float
// overloads of the std functions keep the work in single precision. The std:: prefix matters,
// because plain names such as cos are handlers in ps2_stubs. rand and srand share the one 64-bit
// state returned here, which starts at 1 and lives as long as the process.
uint64_t& guestRandState() {
    static uint64_t state = 1;
    return state;
}

} // namespace veskar2

namespace ps2_stubs {

namespace {

float f(const R5900Context* ctx, int reg) {
    return ctx->fpr[reg].f;
}
void setF0(R5900Context* ctx, float value) {
    ctx->fpr[0].f = value;
}

} // namespace

void __kernel_cosf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::cos(f(ctx, 12) + f(ctx, 13)));
}
void __kernel_sinf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // a0 tells whether f13 holds a tail for the reduced argument. When it is 0, f13 may hold
    // anything and must not be added.
    const float tail = argWord(ctx, PS2_A0) != 0 ? f(ctx, 13) : 0.0f;
    setF0(ctx, std::sin(f(ctx, 12) + tail));
}
void atan2(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The second operand is in f14 here and in pow, while the kernel routines take theirs from
    // f13.
    setF0(ctx, std::atan2(f(ctx, 12), f(ctx, 14)));
}
void ceil(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::ceil(f(ctx, 12)));
}
void cos(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::cos(f(ctx, 12)));
}
void exp(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::exp(f(ctx, 12)));
}
void fabs(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Clears the sign bit without arithmetic, so -1.0 (0xBF800000) becomes 0x3F800000 and a NaN
    // keeps its payload.
    ctx->fpr[0].u = ctx->fpr[12].u & 0x7FFFFFFFu;
}
void floor(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::floor(f(ctx, 12)));
}
void log(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::log(f(ctx, 12)));
}
void log10(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::log10(f(ctx, 12)));
}
void pow(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::pow(f(ctx, 12), f(ctx, 14)));
}
void sin(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::sin(f(ctx, 12)));
}
void sqrt(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::sqrt(f(ctx, 12)));
}
void tan(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setF0(ctx, std::tan(f(ctx, 12)));
}

void abs(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const auto value = static_cast<int32_t>(argWord(ctx, PS2_A0));
    // Negated in 64 bits because -INT32_MIN does not fit in 32; that input gives 2147483648 and is
    // then capped to 0x7FFFFFFF.
    const int64_t magnitude = value < 0 ? -int64_t{value} : int64_t{value};
    setResult(ctx, static_cast<int32_t>(std::min<int64_t>(magnitude, 0x7FFFFFFF)));
}

void __ieee754_rem_pio2f(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const float x = f(ctx, 12);
    const float twoOverPi = 0.636619746685028076171875f; // 0x3F22F983
    const float piOverTwo = 1.57079637050628662109375f;  // 0x3FC90FDB
    const float scaled = x * twoOverPi;
    // Rounds to the nearest multiple in the host's current rounding mode. For x = 3.0, scaled is
    // about 1.91, n is 2 and y0 is about 3.0 - 3.1415927 = -0.1415927.
    const auto n = static_cast<int32_t>(std::nearbyint(scaled));
    const float product = static_cast<float>(n) * piOverTwo;
    const float y0 = x - product;
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t result = argWord(ctx, PS2_A0);
    uint32_t bits;
    std::memcpy(&bits, &y0, 4);
    // Each word of the result pair is mapped by itself, so one that cannot be stored does not stop
    // the other. n is returned either way.
    const GuestSpan first = mapGuestAddress(memory, result);
    if (first.holds(4))
        storeLe32(first.data, bits);
    const GuestSpan second = mapGuestAddress(memory, result + 4);
    // The tail word is always 0, as the whole remainder is in the first word.
    if (second.holds(4))
        storeLe32(second.data, 0);
    setResult(ctx, n);
}

void atan(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    float x = f(ctx, 12);
    // A zero in f12, of either sign, means the argument is taken from the bits of a0 instead.
    if (x == 0.0f) {
        const uint32_t bits = argWord(ctx, PS2_A0);
        std::memcpy(&x, &bits, 4);
    }
    const float result = std::atan(x);
    setF0(ctx, result);
    uint32_t bits;
    std::memcpy(&bits, &result, 4);
    // The same bits go to v0 as well as f0, so the caller may read the result from either
    // register.
    setResult(ctx, static_cast<int32_t>(bits));
}

void rand(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    uint64_t& state = guestRandState();
    // Advances the state modulo 2^64 before using it. From the initial state 1 it becomes
    // 0x5851F42D4C957F2E, and the upper half gives 0x5851F42D.
    state = state * 0x5851F42D4C957F2Dull + 1;
    setResult(ctx, static_cast<int32_t>((state >> 32) & 0x7FFFFFFFu));
}

void srand(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Replaces all 64 bits, with the upper half 0, so equal seeds repeat the same sequence.
    guestRandState() = argWord(ctx, PS2_A0);
    setResult(ctx, 0);
}

void __divdi3(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int64_t dividend = ctx->gpr[PS2_A0].s64[0];
    const int64_t divisor = ctx->gpr[PS2_A1].s64[0];
    uint64_t quotient = 0;
    // Both special cases come before the division, since dividing by zero or INT64_MIN by -1 is
    // undefined on the host. The first gives 0 and the second gives INT64_MIN.
    if (divisor == 0)
        quotient = 0;
    else if (dividend == INT64_MIN && divisor == -1)
        quotient = static_cast<uint64_t>(INT64_MIN);
    else
        quotient = static_cast<uint64_t>(dividend / divisor);
    setResult64(ctx, divisor == 0 ? 0 : quotient);
    // v1 also receives the upper 32 bits of the quotient, zero-extended, while v0 holds all 64.
    ctx->gpr[PS2_V1].u64[0] = divisor == 0 ? 0 : quotient >> 32;
}

} // namespace ps2_stubs
