/* Recursion, 64-bit arithmetic, float math, memory and string loops, and a
   compute loop: plain C whose host build gives the expected results. */
#include "guest_test.h"

/* vx_program runs the routines in a fixed order and appends each outcome to r as 32-bit words,
   returning how many it wrote. The wide accumulator and quotients take two words, low half first.
   The string steps share two static buffers, each step relying on what the one before left there. */
typedef unsigned long long u64;
typedef long long s64;

static int fib(int n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static int ackermann(int m, int n) {
    if (m == 0)
        return n + 1;
    if (n == 0)
        return ackermann(m - 1, 1);
    /* The inner call must finish first, since its result is the outer call's n; ackermann(2, 3)
       gives 9. */
    return ackermann(m - 1, ackermann(m, n - 1));
}

/* noinline keeps the operands unknown to the compiler, so the real
   instructions and helpers run. */
__attribute__((noinline)) static u64 mix64(u64 a, u64 b, int i) {
    u64 x = a * b + (a >> 7) - (b << 3);
    x ^= x >> 29;
    x = x * 0x9E3779B97F4A7C15ull + (u64)i;
    return x;
}

/* Paired by index with divisors, which holds neither 0 nor -1, so no signed division here can trap
   or overflow. */
static volatile s64 dividends[4] = {-1234567890123456789ll, 0x7FFFFFFFFFFFFFFFll, -7ll,
                                    0x123456789ll};
static volatile s64 divisors[4] = {987654321ll, -3ll, 2ll, 0x10000ll};

/* Rounds toward zero: -7 / 2 is -3 with remainder -1, whereas udivide sees -7 as 2^64 - 7 and
   gives 0x7FFFFFFFFFFFFFFC with remainder 1. */
__attribute__((noinline)) static s64 divide(s64 a, s64 b) {
    return a / b;
}
__attribute__((noinline)) static s64 modulo(s64 a, s64 b) {
    return a % b;
}
__attribute__((noinline)) static u64 udivide(u64 a, u64 b) {
    return a / b;
}
__attribute__((noinline)) static u64 umodulo(u64 a, u64 b) {
    return a % b;
}

__attribute__((noinline)) static float polynomial(float x) {
    return ((0.5f * x - 1.25f) * x + 3.0f) * x - 0.125f;
}

__attribute__((noinline)) static float newtonRoot(float v) {
    /* Starting at 1 or above keeps x positive, so v / x never divides by zero for positive v. */
    float x = v > 1.0f ? v : 1.0f;
    for (int i = 0; i < 20; ++i)
        x = 0.5f * (x + v / x);
    return x;
}

static char buffer[256];
static char copy[256];

static int stringLength(const char* s) {
    int n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

static void reverse(char* s, int n) {
    /* With n of 0 or 1 nothing is swapped, and an odd length leaves its middle character in place. */
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const char t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
}

/* The compute loop the run speed is measured with: an LCG and a checksum. */
__attribute__((noinline)) static unsigned int computeLoop(unsigned int rounds) {
    unsigned int x = 12345u, sum = 0;
    for (unsigned int i = 0; i < rounds; ++i) {
        x = x * 1103515245u + 12345u;
        /* The low bits of x repeat after short periods, so the upper half is summed. */
        sum += (x >> 16) ^ i;
    }
    return sum;
}

int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = (unsigned int)fib(20);
    r[n++] = (unsigned int)ackermann(2, 3);

    u64 acc = 0x0123456789ABCDEFull;
    for (int i = 0; i < 10; ++i)
        acc = mix64(acc, 0xFEDCBA9876543210ull + (u64)i, i);
    r[n++] = (unsigned int)acc;
    r[n++] = (unsigned int)(acc >> 32);
    /* Operands the compiler cannot know, so the helpers really run. */
    for (int i = 0; i < 4; ++i) {
        const s64 a = dividends[i], b = divisors[i];
        r[n++] = (unsigned int)divide(a, b);
        r[n++] = (unsigned int)(divide(a, b) >> 32);
        r[n++] = (unsigned int)modulo(a, b);
        r[n++] = (unsigned int)udivide((u64)a, (u64)b);
        r[n++] = (unsigned int)(udivide((u64)a, (u64)b) >> 32);
        r[n++] = (unsigned int)umodulo((u64)a, (u64)b);
    }

    float f = 0.0f;
    for (int i = 0; i < 16; ++i)
        f += polynomial((float)i * 0.25f);
    r[n++] = vx_float_bits(f);
    r[n++] = vx_float_bits(newtonRoot(2.0f));
    /* The cast truncates: about 3162.28 becomes 3162. */
    r[n++] = (unsigned int)(int)(newtonRoot(1000.0f) * 100.0f);

    for (int i = 0; i < 255; ++i)
        buffer[i] = (char)('a' + i % 26);
    buffer[255] = '\0';
    const int len = stringLength(buffer);
    /* The bound includes the terminator; reverse then moves only the 255 characters before it. */
    for (int i = 0; i <= len; ++i)
        copy[i] = buffer[i];
    reverse(copy, len);
    unsigned int hash = 2166136261u;
    for (int i = 0; i < len; ++i)
        hash = (hash ^ (unsigned char)copy[i]) * 16777619u;
    r[n++] = (unsigned int)len;
    r[n++] = hash;

    r[n++] = computeLoop(200000u);
    return n;
}
