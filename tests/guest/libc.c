/* The guest C library: each routine has a body of its own here, which the
   chain replaces with the runtime's handler (the chain keeps these names
   bound); the host build runs the same code on the host's C library. A
   body that ran instead of its handler would give a wrong result.

   The calls stay within what both ABIs pass the way the handlers read
   them: integer and pointer arguments in a0-a3, variadic 32-bit values up
   to a3, floats in f12 with the result in f0. The EABI build (64-bit
   registers) also binds the 64-bit division helper. */
#include "guest_test.h"

#ifdef VX_HOST
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#define G_SQRT sqrtf
#define G_FLOOR floorf
#define G_CEIL ceilf
#define G_FABS fabsf
#define G_SIN sinf
#define G_COS cosf
#define G_ATAN atanf
#else
typedef __SIZE_TYPE__ size_t;
typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_end(ap) __builtin_va_end(ap)
#define G_SQRT sqrt
#define G_FLOOR floor
#define G_CEIL ceil
#define G_FABS fabs
#define G_SIN sin
#define G_COS cos
#define G_ATAN atan

/* Bodies that give a recognisably wrong answer; noipa keeps the compiler
   from using what they return. memcpy and memset are guest_runtime.c's. */
#define VX_BODY __attribute__((noinline, noipa))
VX_BODY void* memmove(void* d, const void* s, size_t n) {
    (void)s;
    (void)n;
    return d;
}
VX_BODY int memcmp(const void* a, const void* b, size_t n) {
    (void)a;
    (void)b;
    (void)n;
    return 99;
}
VX_BODY void* memchr(const void* s, int c, size_t n) {
    (void)c;
    (void)n;
    return (void*)s;
}
VX_BODY size_t strlen(const char* s) {
    (void)s;
    return 999;
}
VX_BODY char* strcpy(char* d, const char* s) {
    (void)s;
    return d;
}
VX_BODY char* strncpy(char* d, const char* s, size_t n) {
    (void)s;
    (void)n;
    return d;
}
VX_BODY char* strcat(char* d, const char* s) {
    (void)s;
    return d;
}
VX_BODY char* strncat(char* d, const char* s, size_t n) {
    (void)s;
    (void)n;
    return d;
}
VX_BODY int strcmp(const char* a, const char* b) {
    (void)a;
    (void)b;
    return 99;
}
VX_BODY int strncmp(const char* a, const char* b, size_t n) {
    (void)a;
    (void)b;
    (void)n;
    return 99;
}
VX_BODY int strcasecmp(const char* a, const char* b) {
    (void)a;
    (void)b;
    return 99;
}
VX_BODY char* strchr(const char* s, int c) {
    (void)c;
    return (char*)s;
}
VX_BODY char* strrchr(const char* s, int c) {
    (void)c;
    return (char*)s;
}
VX_BODY char* strstr(const char* h, const char* n) {
    (void)n;
    return (char*)h;
}
VX_BODY int sprintf(char* b, const char* f, ...) {
    (void)b;
    (void)f;
    return -99;
}
VX_BODY int snprintf(char* b, size_t n, const char* f, ...) {
    (void)b;
    (void)n;
    (void)f;
    return -99;
}
VX_BODY int vsprintf(char* b, const char* f, va_list ap) {
    (void)b;
    (void)f;
    (void)ap;
    return -99;
}
static unsigned char fakeHeap[64] __attribute__((aligned(16)));
VX_BODY void* malloc(size_t n) {
    (void)n;
    return fakeHeap + 4;
}
VX_BODY void* calloc(size_t n, size_t s) {
    (void)n;
    (void)s;
    return fakeHeap + 4;
}
VX_BODY void* realloc(void* p, size_t n) {
    (void)n;
    return p;
}
VX_BODY void free(void* p) {
    (void)p;
}
VX_BODY int abs(int v) {
    return v;
}
VX_BODY float sqrt(float x) {
    return x;
}
VX_BODY float floor(float x) {
    return x;
}
VX_BODY float ceil(float x) {
    return x;
}
VX_BODY float fabs(float x) {
    return x;
}
VX_BODY float sin(float x) {
    return x;
}
VX_BODY float cos(float x) {
    return x;
}
VX_BODY float atan(float x) {
    return x;
}
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
#endif

static unsigned int hashBytes(const void* p, unsigned int n) {
    const unsigned char* b = (const unsigned char*)p;
    unsigned int h = 2166136261u;
    for (unsigned int i = 0; i < n; ++i)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

static int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

/* A variadic wrapper. With 64-bit values only, both ABIs' va_lists are
   8-byte cells: EABI's always, o32's from the 8-aligned slot of a2. */
static int wrappedVsprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}
static volatile long long dividends[3] = {-1234567890123456789ll, 7ll, 0x7FFFFFFFFFFFFFFFll};
static volatile long long divisors[3] = {1000003ll, -2ll, 0x100000000ll};

static char bufA[512] __attribute__((aligned(16)));
static char bufB[512] __attribute__((aligned(16)));
static volatile float floatInputs[4] = {2.0f, -1.5f, 1.0f, 0.75f};

int vx_program(unsigned int* r) {
    int n = 0;

    /* Memory routines. */
    for (int i = 0; i < 256; ++i)
        bufA[i] = (char)(i * 7 + 3);
    memcpy(bufB, bufA, 200);
    r[n++] = hashBytes(bufB, 256);
    memmove(bufB + 10, bufB, 100);
    memmove(bufB + 150, bufB + 160, 40);
    r[n++] = hashBytes(bufB, 256);
    memset(bufB + 20, 0x5A, 33);
    r[n++] = hashBytes(bufB, 256);
    r[n++] = (unsigned int)sign(memcmp(bufA, bufB, 200));
    r[n++] = (unsigned int)sign(memcmp(bufB, bufA, 200));
    r[n++] = (unsigned int)memcmp(bufA, bufA, 200);
    r[n++] = (unsigned int)((char*)memchr(bufA, 0x5A, 256) - bufA);
    r[n++] = memchr(bufA, 0x5B, 10) == 0;

    /* String routines. */
    strcpy(bufA, "Hello, guest world");
    r[n++] = (unsigned int)strlen(bufA);
    strcat(bufA, "! again");
    strncat(bufA, " and more text", 5);
    r[n++] = hashBytes(bufA, 40);
    memset(bufB, 0x11, 40);
    strncpy(bufB, "pad", 12);
    r[n++] = hashBytes(bufB, 40);
    strncpy(bufB, "truncated text", 5);
    r[n++] = hashBytes(bufB, 40);
    r[n++] = (unsigned int)sign(strcmp("abc", "abd"));
    r[n++] = (unsigned int)sign(strcmp("abd", "abc"));
    r[n++] = (unsigned int)strcmp("same", "same");
    r[n++] = (unsigned int)sign(strncmp("abcdef", "abcxyz", 3));
    r[n++] = (unsigned int)sign(strncmp("abcdef", "abcxyz", 4));
    r[n++] = (unsigned int)strcasecmp("MiXeD", "mixed");
    r[n++] = (unsigned int)sign(strcasecmp("abc", "ABCD"));
    r[n++] = (unsigned int)(strchr(bufA, 'g') - bufA);
    r[n++] = (unsigned int)(strrchr(bufA, 'a') - bufA);
    r[n++] = (unsigned int)(strstr(bufA, "world") - bufA);
    r[n++] = strchr(bufA, 'Q') == 0;
    r[n++] = strstr(bufA, "absent") == 0;

    /* Formatted output with variadic 32-bit values up to a3. */
    int len = sprintf(bufA, "[%5d|%-4x]", -42, 0xbeef);
    r[n++] = (unsigned int)len;
    r[n++] = hashBytes(bufA, (unsigned int)len + 1);
    len = sprintf(bufA, "%08X:%c", 0xC0FFEEu, 'z');
    r[n++] = (unsigned int)len;
    r[n++] = hashBytes(bufA, (unsigned int)len + 1);
    len = sprintf(bufA, "<%s>", "a string argument");
    r[n++] = hashBytes(bufA, (unsigned int)len + 1);
    len = snprintf(bufA, 6, "%s", "truncate me");
    r[n++] = (unsigned int)len;
    r[n++] = hashBytes(bufA, 8);
    len = snprintf(bufB, 0, "%d", 12345);
    r[n++] = (unsigned int)len;

    /* The heap. */
    unsigned char* p = (unsigned char*)malloc(100);
    r[n++] = p != 0 && ((unsigned long)p & 15) == 0;
    for (int i = 0; i < 100; ++i)
        p[i] = (unsigned char)i;
    p = (unsigned char*)realloc(p, 400);
    r[n++] = p != 0 && ((unsigned long)p & 15) == 0;
    r[n++] = hashBytes(p, 100);
    unsigned char* q = (unsigned char*)calloc(16, 8);
    unsigned int zero = 1;
    for (int i = 0; i < 128; ++i)
        zero &= q[i] == 0;
    r[n++] = q != 0 && zero && q != p;
    free(p);
    free(q);
    free(0);

    /* Integer and float routines. */
    r[n++] = (unsigned int)abs(-77);
    r[n++] = (unsigned int)abs(77);
    r[n++] = vx_float_bits(G_SQRT(floatInputs[0]));
    r[n++] = vx_float_bits(G_FLOOR(floatInputs[1]));
    r[n++] = vx_float_bits(G_CEIL(floatInputs[1]));
    r[n++] = vx_float_bits(G_FABS(floatInputs[1]));
    r[n++] = vx_float_bits(G_SIN(floatInputs[2]));
    r[n++] = vx_float_bits(G_COS(floatInputs[3]));
    r[n++] = vx_float_bits(G_ATAN(floatInputs[2]));

    /* 64-bit values through a va_list, and 64-bit division: the EABI build
       binds the division helper (its 64-bit registers carry the operands),
       the o32 build runs its own. */
    len = wrappedVsprintf(bufA, "%lld|%llx|%.3f|%e", -9876543210123ll, 0x123456789abcdefull, 2.5,
                          -0.125);
    r[n++] = (unsigned int)len;
    r[n++] = hashBytes(bufA, (unsigned int)len + 1);
    for (int i = 0; i < 3; ++i) {
        const long long quotient = dividends[i] / divisors[i];
        r[n++] = (unsigned int)quotient;
        r[n++] = (unsigned int)((unsigned long long)quotient >> 32);
    }
    return n;
}
