/* The 64-bit multiply and divide routines GCC calls for R5900 code: the
   core has no 64-bit multiplier or divider, and Debian's MIPS libgcc cannot
   be linked with R5900 objects. Only additions, compares and shifts by one
   are used, which the compiler never turns back into calls. */
typedef unsigned long long u64;
typedef long long s64;

u64 __muldi3(u64 a, u64 b) {
    u64 r = 0;
    while (b != 0) {
        if (b & 1)
            r += a;
        a <<= 1;
        b >>= 1;
    }
    return r;
}

/* Division by zero gives all ones and the dividend as remainder, like the
   core's own DIVU. */
static u64 udivmod(u64 n, u64 d, u64* remainder) {
    if (d == 0) {
        *remainder = n;
        return ~0ull;
    }
    u64 q = 0, r = 0;
    for (int i = 0; i < 64; ++i) {
        r = (r << 1) | (n >> 63);
        n <<= 1;
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
    }
    *remainder = r;
    return q;
}

u64 __udivdi3(u64 n, u64 d) {
    u64 r;
    return udivmod(n, d, &r);
}
u64 __umoddi3(u64 n, u64 d) {
    u64 r;
    udivmod(n, d, &r);
    return r;
}
s64 __divdi3(s64 n, s64 d) {
    const int negative = (n < 0) != (d < 0);
    u64 r;
    const u64 q = udivmod(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, &r);
    return negative ? (s64)(0 - q) : (s64)q;
}
s64 __moddi3(s64 n, s64 d) {
    u64 r;
    udivmod(n < 0 ? 0 - (u64)n : (u64)n, d < 0 ? 0 - (u64)d : (u64)d, &r);
    return n < 0 ? (s64)(0 - r) : (s64)r;
}
