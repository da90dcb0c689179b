/* Hazard-free routines whose results qemu-mipsel and the IOP interpreter must
   agree on. Each takes one argument and returns a 32-bit digest. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;

static unsigned char buffer[65536];
static u32 numbers[512];
static char text[256];

/* Drops the low 8 bits of the state, which repeat after short periods in a generator modulo 2^32.
   Results are therefore below 2^24. */
static u32 next(u32* seed) {
    *seed = *seed * 1103515245u + 12345u;
    return *seed >> 8;
}

/* length must not exceed 65536, the size of buffer; it is not clamped here. */
u32 oracle_crc32(u32 length) {
    u32 seed = length;
    for (u32 i = 0; i < length; ++i)
        buffer[i] = (unsigned char)next(&seed);
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < length; ++i) {
        crc ^= buffer[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

u32 oracle_sort(u32 count) {
    u32 seed = count * 7u + 1u;
    /* The seed is taken before the clamp, so 4096 and 65536 both sort 512 numbers but different
       ones. */
    if (count > 512)
        count = 512;
    for (u32 i = 0; i < count; ++i)
        numbers[i] = next(&seed) % 1000u;
    /* Shell sort: a count of 17 uses gaps 8, 4, 2 and 1, and the last pass is a plain insertion
       sort. */
    for (u32 gap = count / 2; gap > 0; gap /= 2)
        for (u32 i = gap; i < count; ++i) {
            u32 v = numbers[i];
            u32 j = i;
            while (j >= gap && numbers[j - gap] > v) {
                numbers[j] = numbers[j - gap];
                j -= gap;
            }
            numbers[j] = v;
        }
    u32 digest = 0;
    for (u32 i = 0; i < count; ++i)
        digest = digest * 31u + numbers[i];
    return digest;
}

u32 oracle_muldiv(u32 seed) {
    u32 digest = seed;
    for (int i = 0; i < 200; ++i) {
        u32 a = next(&seed) | 1u, b = next(&seed) % 97u + 1u;
        /* a is odd and below 2^24, so sa lies in 0x80000001 to 0x80FFFFFF and sa / sb cannot
           overflow even for sb = -1. sb runs from -49 to 47; b = 50 would give a zero divisor and
           becomes 3. */
        s32 sa = (s32)(a ^ 0x80000000u), sb = (s32)b - 50;
        if (sb == 0)
            sb = 3;
        u64 wide = (u64)a * (u64)(b << 20);
        long long swide = (long long)sa * (long long)sb;
        digest ^= a / b + a % b;
        digest = digest * 33u + (u32)(sa / sb) + (u32)(sa % sb);
        digest += (u32)(wide >> 32) ^ (u32)wide;
        digest ^= (u32)((u64)swide >> 32) + (u32)swide;
        digest += (u32)(sa >> (i & 31)) + (a << (i & 15));
    }
    return digest;
}

static u32 length(const char* s) {
    u32 n = 0;
    while (s[n])
        ++n;
    return n;
}

u32 oracle_strings(u32 seed) {
    /* n is 20 to 219, so the text and its terminator fit in 256 bytes. */
    u32 n = seed % 200u + 20u;
    for (u32 i = 0; i < n; ++i)
        text[i] = (char)('a' + next(&seed) % 26u);
    text[n] = 0;
    u32 len = length(text);
    for (u32 i = 0, j = len - 1; i < j; ++i, --j) {
        char c = text[i];
        text[i] = text[j];
        text[j] = c;
    }
    u32 vowels = 0, digest = len;
    for (const char* p = text; *p; ++p) {
        if (*p == 'a' || *p == 'e' || *p == 'i' || *p == 'o' || *p == 'u')
            ++vowels;
        /* The store changes the byte p points at, so the digest below must read it again: 'n'
           (110) enters as 'N' (78). */
        if (*p >= 'n')
            text[p - text] = (char)(*p - 32);
        digest = digest * 131u + (unsigned char)*p;
    }
    return digest ^ (vowels << 24);
}
