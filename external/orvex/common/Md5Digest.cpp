/*
 * Computes an MD5 digest over data supplied in pieces. Reset must come first, then Update for each
 * piece, then Final to write the sixteen bytes. Update gathers bytes into a 64-byte buffer and
 * passes each full block to Transform, which folds it into the four state words. The running bit
 * count also tells how full the buffer is, so no separate fill level is kept.
 */
#include "orvex/common/Md5Digest.h"

#include <cstring>

namespace {

// Needs n from 1 to 31, since a shift by 32 would be undefined; the rounds use 4 to 23.
inline std::uint32_t rotateLeft(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Bitwise choice: where x has a 1 the bit comes from y, otherwise from z.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (~x & z);
}
// The same choice with z as the selector between x and y.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & z) | (y & ~z);
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

// Only a is written. Fn is a template argument, so each round's function is known at compile time
// and can be inlined.
template <std::uint32_t (*Fn)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t t) {
    a = b + rotateLeft(a + Fn(b, c, d) + x + t, s);
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02 03 04
// gives 0x04030201.
inline std::uint32_t loadLittle32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void storeLittle32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

} // namespace

void Md5Digest::Reset() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xEFCDAB89u;
    m_state[2] = 0x98BADCFEu;
    m_state[3] = 0x10325476u;
    m_count[0] = 0;
    m_count[1] = 0;
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

void Md5Digest::Update(const void* data, std::uint32_t count) {
    const auto* input = static_cast<const std::uint8_t*>(data);
    // Bytes already waiting in the buffer: after 70 bytes the count is 560 bits, and 70 modulo 64
    // is 6.
    std::uint32_t index = (m_count[0] >> 3) & 0x3F;
    // The shift drops the top three bits of count; they are added to the high word below as count
    // >> 29.
    const std::uint32_t bits = count << 3;
    m_count[0] += bits;
    // An unsigned sum smaller than one of its addends has wrapped, so carry into the high word.
    if (m_count[0] < bits) {
        ++m_count[1];
    }
    m_count[1] += count >> 29;

    // With 60 bytes waiting and 100 arriving, 4 complete the buffer, the next 64 are hashed
    // straight from the input, and the last 32 are stored.
    const std::uint32_t partLength = 64 - index;
    std::uint32_t i = 0;
    if (count >= partLength) {
        std::memcpy(&m_buffer[index], input, partLength);
        Transform(m_buffer);
        // Compared as what is left, so a count near 2^32 cannot wrap.
        for (i = partLength; count - i >= 64; i += 64) {
            Transform(&input[i]);
        }
        // The buffered block has been consumed, so the tail goes to the front. If no block was
        // completed, index stays and the new bytes are appended.
        index = 0;
    }
    if (count > i) {
        std::memcpy(&m_buffer[index], &input[i], count - i);
    }
}

void Md5Digest::Final(std::uint8_t digest[16]) {
    std::uint8_t bits[8];
    // The length must be saved before padding, because the Update calls below also advance
    // m_count.
    storeLittle32(bits, m_count[0]);
    storeLittle32(bits + 4, m_count[1]);

    static const std::uint8_t kPadding[64] = {0x80};
    const std::uint32_t index = (m_count[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving eight bytes for the length. At least one byte is added: index
    // 10 takes 46, index 60 takes 60 and spills into another block, and index 56 takes the full
    // 64.
    const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLength);
    // These eight bytes complete the last block, so Transform has run before the state is read.
    // The state is not reset afterwards; another message needs Reset.
    Update(bits, 8);

    for (int i = 0; i < 4; ++i) {
        storeLittle32(digest + 4 * i, m_state[i]);
    }
}

void Md5Digest::Transform(const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = loadLittle32(block + 4 * i);
    }
    // The rounds work on copies because the old state is added back at the end.
    std::uint32_t a = m_state[0];
    std::uint32_t b = m_state[1];
    std::uint32_t c = m_state[2];
    std::uint32_t d = m_state[3];

    // Round 1.
    step<F>(a, b, c, d, x[0], 7, 0xD76AA478u);
    // The variables' roles rotate from step to step instead of their values being moved; four
    // steps update each of them once.
    step<F>(d, a, b, c, x[1], 12, 0xE8C7B756u);
    step<F>(c, d, a, b, x[2], 17, 0x242070DBu);
    step<F>(b, c, d, a, x[3], 22, 0xC1BDCEEEu);
    step<F>(a, b, c, d, x[4], 7, 0xF57C0FAFu);
    step<F>(d, a, b, c, x[5], 12, 0x4787C62Au);
    step<F>(c, d, a, b, x[6], 17, 0xA8304613u);
    step<F>(b, c, d, a, x[7], 22, 0xFD469501u);
    step<F>(a, b, c, d, x[8], 7, 0x698098D8u);
    step<F>(d, a, b, c, x[9], 12, 0x8B44F7AFu);
    step<F>(c, d, a, b, x[10], 17, 0xFFFF5BB1u);
    step<F>(b, c, d, a, x[11], 22, 0x895CD7BEu);
    step<F>(a, b, c, d, x[12], 7, 0x6B901122u);
    step<F>(d, a, b, c, x[13], 12, 0xFD987193u);
    step<F>(c, d, a, b, x[14], 17, 0xA679438Eu);
    step<F>(b, c, d, a, x[15], 22, 0x49B40821u);

    // Round 2.
    step<G>(a, b, c, d, x[1], 5, 0xF61E2562u);
    // This round visits the words in strides of 5 modulo 16, starting at 1.
    step<G>(d, a, b, c, x[6], 9, 0xC040B340u);
    step<G>(c, d, a, b, x[11], 14, 0x265E5A51u);
    step<G>(b, c, d, a, x[0], 20, 0xE9B6C7AAu);
    step<G>(a, b, c, d, x[5], 5, 0xD62F105Du);
    step<G>(d, a, b, c, x[10], 9, 0x02441453u);
    step<G>(c, d, a, b, x[15], 14, 0xD8A1E681u);
    step<G>(b, c, d, a, x[4], 20, 0xE7D3FBC8u);
    step<G>(a, b, c, d, x[9], 5, 0x21E1CDE6u);
    step<G>(d, a, b, c, x[14], 9, 0xC33707D6u);
    step<G>(c, d, a, b, x[3], 14, 0xF4D50D87u);
    step<G>(b, c, d, a, x[8], 20, 0x455A14EDu);
    step<G>(a, b, c, d, x[13], 5, 0xA9E3E905u);
    step<G>(d, a, b, c, x[2], 9, 0xFCEFA3F8u);
    step<G>(c, d, a, b, x[7], 14, 0x676F02D9u);
    step<G>(b, c, d, a, x[12], 20, 0x8D2A4C8Au);

    // Round 3.
    step<H>(a, b, c, d, x[5], 4, 0xFFFA3942u);
    // Here the stride is 3 modulo 16, starting at 5.
    step<H>(d, a, b, c, x[8], 11, 0x8771F681u);
    step<H>(c, d, a, b, x[11], 16, 0x6D9D6122u);
    step<H>(b, c, d, a, x[14], 23, 0xFDE5380Cu);
    step<H>(a, b, c, d, x[1], 4, 0xA4BEEA44u);
    step<H>(d, a, b, c, x[4], 11, 0x4BDECFA9u);
    step<H>(c, d, a, b, x[7], 16, 0xF6BB4B60u);
    step<H>(b, c, d, a, x[10], 23, 0xBEBFBC70u);
    step<H>(a, b, c, d, x[13], 4, 0x289B7EC6u);
    step<H>(d, a, b, c, x[0], 11, 0xEAA127FAu);
    step<H>(c, d, a, b, x[3], 16, 0xD4EF3085u);
    step<H>(b, c, d, a, x[6], 23, 0x04881D05u);
    step<H>(a, b, c, d, x[9], 4, 0xD9D4D039u);
    step<H>(d, a, b, c, x[12], 11, 0xE6DB99E5u);
    step<H>(c, d, a, b, x[15], 16, 0x1FA27CF8u);
    step<H>(b, c, d, a, x[2], 23, 0xC4AC5665u);

    // Round 4.
    step<I>(a, b, c, d, x[0], 6, 0xF4292244u);
    // Here the stride is 7 modulo 16, starting at 0.
    step<I>(d, a, b, c, x[7], 10, 0x432AFF97u);
    step<I>(c, d, a, b, x[14], 15, 0xAB9423A7u);
    step<I>(b, c, d, a, x[5], 21, 0xFC93A039u);
    step<I>(a, b, c, d, x[12], 6, 0x655B59C3u);
    step<I>(d, a, b, c, x[3], 10, 0x8F0CCC92u);
    step<I>(c, d, a, b, x[10], 15, 0xFFEFF47Du);
    step<I>(b, c, d, a, x[1], 21, 0x85845DD1u);
    step<I>(a, b, c, d, x[8], 6, 0x6FA87E4Fu);
    step<I>(d, a, b, c, x[15], 10, 0xFE2CE6E0u);
    step<I>(c, d, a, b, x[6], 15, 0xA3014314u);
    step<I>(b, c, d, a, x[13], 21, 0x4E0811A1u);
    step<I>(a, b, c, d, x[4], 6, 0xF7537E82u);
    step<I>(d, a, b, c, x[11], 10, 0xBD3AF235u);
    step<I>(c, d, a, b, x[2], 15, 0x2AD7D2BBu);
    step<I>(b, c, d, a, x[9], 21, 0xEB86D391u);

    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}
