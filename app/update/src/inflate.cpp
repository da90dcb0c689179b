// RFC 1951 decoding into a buffer of known size. Codes are resolved through
// tables: a literal/length code of up to 11 bits and a distance code of up to
// 10 bits in one lookup; longer codes, and the bit patterns an incomplete
// code leaves unused, are decoded bit by bit down the canonical code. Every
// read of input and every write of output is checked, since the data comes
// from the network.

#include "veskar2/zip_unpacker.h"

#include <array>
#include <cstring>

#include <immintrin.h>

namespace veskar2 {
namespace {

constexpr int kMaxBits = 15;
constexpr int kLitTableBits = 11;
constexpr int kDistTableBits = 10;

struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, 288> symbol{};
};

enum class Build { ok, oneSymbol, bad };

// Canonical code from code lengths. A complete code is ok; an incomplete one
// only when exactly one symbol has a length (its code is all zero bits).
Build build(Huffman& h, const std::uint8_t* lengths, int n, bool mustBeComplete) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) {
        ++h.count[lengths[s]];
    }
    const int used = n - h.count[0];
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) {
            return Build::bad;
        }
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) {
        offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
    }
    for (int s = 0; s < n; ++s) {
        if (lengths[s] != 0) {
            h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }
    }
    if (left == 0) {
        return Build::ok;
    }
    if (mustBeComplete || used != 1) {
        return Build::bad;
    }
    return Build::oneSymbol;
}

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a decoded symbol stands for: `kind` is kLiteral, kEnd, kInvalid, or
// for a length or a distance the number of its extra bits; `value` is the
// literal byte or the base. In a table, `length` is the code's bit count,
// 0 where the code must be decoded bit by bit.
struct Entry {
    std::uint16_t value = 0;
    std::uint8_t length = 0;
    std::uint8_t kind = 0;
};
constexpr std::uint8_t kLiteral = 0x80;
constexpr std::uint8_t kEnd = 0x40;
constexpr std::uint8_t kInvalid = 0x20;

struct Meanings {
    std::array<Entry, 288> lit{};
    std::array<Entry, 32> dist{};
    Meanings() {
        for (int s = 0; s < 288; ++s) {
            Entry& e = lit[static_cast<std::size_t>(s)];
            if (s < 256) {
                e.value = static_cast<std::uint16_t>(s);
                e.kind = kLiteral;
            } else if (s == 256) {
                e.kind = kEnd;
            } else if (s < 286) {
                e.value = kLengthBase[s - 257];
                e.kind = kLengthExtra[s - 257];
            } else {
                // 286 and 287 have fixed codes but fail when used.
                e.kind = kInvalid;
            }
        }
        for (int s = 0; s < 32; ++s) {
            Entry& e = dist[static_cast<std::size_t>(s)];
            if (s < 30) {
                e.value = kDistBase[s];
                e.kind = kDistExtra[s];
            } else {
                e.kind = kInvalid;
            }
        }
    }
};

const Meanings& meanings() {
    static const Meanings m;
    return m;
}

// A code with its lookup table over the next `Bits` input bits.
template <int Bits> struct Code {
    static constexpr std::uint64_t mask = (std::uint64_t{1} << Bits) - 1;
    Huffman h;
    const Entry* meaning = nullptr;
    std::array<Entry, std::size_t{1} << Bits> table;
};

template <int Bits>
Build buildCode(Code<Bits>& code, const std::uint8_t* lengths, int n, bool mustBeComplete,
                const Entry* meaning) {
    const Build result = build(code.h, lengths, n, mustBeComplete);
    if (result == Build::bad) {
        return result;
    }
    code.meaning = meaning;
    code.table.fill(Entry{});
    std::array<std::uint32_t, kMaxBits + 2> next{};
    std::uint32_t first = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        first = (first + (len > 1 ? code.h.count[static_cast<std::size_t>(len - 1)] : 0)) << 1;
        next[static_cast<std::size_t>(len)] = first;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) {
            continue;
        }
        const std::uint32_t canonical = next[static_cast<std::size_t>(len)]++;
        if (len > Bits) {
            continue;
        }
        // Codes are sent high bit first into a stream read low bit first.
        std::uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) {
            reversed |= ((canonical >> b) & 1u) << (len - 1 - b);
        }
        Entry e = meaning[s];
        e.length = static_cast<std::uint8_t>(len);
        for (std::uint32_t i = reversed; i < code.table.size(); i += 1u << len) {
            code.table[i] = e;
        }
    }
    return result;
}

using LitCode = Code<kLitTableBits>;
using DistCode = Code<kDistTableBits>;

struct FixedTables {
    LitCode lit;
    DistCode dist;
    FixedTables() {
        std::uint8_t lengths[288];
        int s = 0;
        for (; s < 144; ++s)
            lengths[s] = 8;
        for (; s < 256; ++s)
            lengths[s] = 9;
        for (; s < 280; ++s)
            lengths[s] = 7;
        for (; s < 288; ++s)
            lengths[s] = 8;
        buildCode(lit, lengths, 288, true, meanings().lit.data());
        // Symbols 30 and 31 have codes but fail when they are used.
        for (s = 0; s < 32; ++s)
            lengths[s] = 5;
        buildCode(dist, lengths, 32, true, meanings().dist.data());
    }
};

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

// Copies a match of `length` bytes from `distance` bytes back. Chunks never
// wider than the distance, so every byte read is already final, and never
// past the match's end, so nothing beyond the output produced is touched.
inline void copyMatch(std::uint8_t* to, std::size_t distance, std::size_t length) {
    const std::uint8_t* from = to - distance;
    if (distance >= 16) {
        while (length > 16) {
            std::memcpy(to, from, 16);
            to += 16;
            from += 16;
            length -= 16;
        }
        if (length >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + length - 8, from + length - 8, 8);
            return;
        }
    } else if (distance >= 8) {
        while (length > 8) {
            std::memcpy(to, from, 8);
            to += 8;
            from += 8;
            length -= 8;
        }
    } else if (distance == 1) {
        std::memset(to, from[0], length);
        return;
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
        return;
    }
    if (length >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + length - 4, from + length - 4, 4);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        to[i] = from[i];
    }
}

// The input as a stream of bits, least significant first. A plain value:
// the decoding loop works on a local copy, which the compiler keeps in
// registers although the output is written through a byte pointer.
struct BitReader {
    const std::uint8_t* in;
    std::size_t length;
    std::size_t pos = 0;
    std::uint64_t buffer = 0;
    int count = 0;

    // Tops the buffer up to at least 56 bits while the input lasts. The bits
    // above the count are either zero or the input's next bits, so a lookup
    // may look past the count; a code is taken only when the count covers
    // it.
    void refill() {
        if (length - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in + pos, 8);
            buffer |= word << count;
            pos += static_cast<std::size_t>((63 - count) >> 3);
            count |= 56;
            return;
        }
        while (count <= 56 && pos < length) {
            buffer |= static_cast<std::uint64_t>(in[pos++]) << count;
            count += 8;
        }
    }

    bool bits(int need, std::uint32_t& value) {
        if (count < need) {
            refill();
            if (count < need) {
                return false;
            }
        }
        value = static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << need) - 1));
        buffer >>= need;
        count -= need;
        return true;
    }

    // One symbol, read a bit at a time down the canonical code's lengths.
    int decodeSlow(const Huffman& h) {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            std::uint32_t bit;
            if (!bits(1, bit)) {
                return -1;
            }
            code |= static_cast<int>(bit);
            const int n = h.count[static_cast<std::size_t>(len)];
            if (code - first < n) {
                return h.symbol[static_cast<std::size_t>(index + (code - first))];
            }
            index += n;
            first += n;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }

    template <int Bits> bool symbol(const Code<Bits>& code, Entry& entry) {
        if (count < kMaxBits) {
            refill();
        }
        entry = code.table[buffer & Code<Bits>::mask];
        if (entry.length == 0) {
            // Rare: decoded on a copy, so that this reader stays a value.
            BitReader copy = *this;
            const int s = copy.decodeSlow(code.h);
            *this = copy;
            if (s < 0) {
                return false;
            }
            entry = code.meaning[s];
            return true;
        }
        // A code longer than the bits left: the input ends inside it.
        if (entry.length > count) {
            return false;
        }
        buffer >>= entry.length;
        count -= entry.length;
        return true;
    }
};

class Decoder {
public:
    Decoder(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t cap,
            InflateReport& report)
        : reader_{in, inLength}, out_(out), cap_(cap), report_(report) {}

    bool run() {
        bool last = false;
        while (!last) {
            std::uint32_t header;
            if (!reader_.bits(3, header)) {
                return false;
            }
            last = (header & 1) != 0;
            const std::uint32_t type = header >> 1;
            bool ok = false;
            if (type == 0) {
                ok = stored();
            } else if (type == 1) {
                ok = codes(fixedTables().lit, fixedTables().dist);
            } else if (type == 2) {
                ok = dynamic();
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    std::size_t produced() const { return outPos_; }

private:
    bool bits(int need, std::uint32_t& value) { return reader_.bits(need, value); }

    bool stored() {
        BitReader& r = reader_;
        // The bits left in the current byte are dropped; whole bytes already
        // in the buffer go back to the input.
        r.count -= r.count & 7;
        r.pos -= static_cast<std::size_t>(r.count >> 3);
        r.buffer = 0;
        r.count = 0;
        if (r.length - r.pos < 4) {
            return false;
        }
        const std::uint32_t len = r.in[r.pos] | (r.in[r.pos + 1] << 8);
        const std::uint32_t nlen = r.in[r.pos + 2] | (r.in[r.pos + 3] << 8);
        r.pos += 4;
        if (len != (~nlen & 0xFFFF) || r.length - r.pos < len || cap_ - outPos_ < len) {
            return false;
        }
        if (len != 0) {
            std::memcpy(out_ + outPos_, r.in + r.pos, len);
        }
        r.pos += len;
        outPos_ += len;
        return true;
    }

    bool codes(const LitCode& lit, const DistCode& dist) {
        BitReader r = reader_;
        std::size_t at = outPos_;
        const bool ended = codesWith(r, at, lit, dist);
        reader_ = r;
        outPos_ = at;
        return ended;
    }

    bool codesWith(BitReader& r, std::size_t& at, const LitCode& lit, const DistCode& dist) {
        std::uint8_t* const out = out_;
        const std::size_t cap = cap_;
        for (;;) {
            Entry e;
            if (!r.symbol(lit, e)) {
                return false;
            }
            if (e.kind == kLiteral) {
                if (at == cap) {
                    return false;
                }
                out[at++] = static_cast<std::uint8_t>(e.value);
                continue;
            }
            if (e.kind == kEnd) {
                return true;
            }
            if (e.kind == kInvalid) {
                return false;
            }
            std::uint32_t extra;
            if (!r.bits(e.kind, extra)) {
                return false;
            }
            const std::size_t length = e.value + extra;
            if (!r.symbol(dist, e) || e.kind == kInvalid || !r.bits(e.kind, extra)) {
                return false;
            }
            const std::size_t distance = e.value + extra;
            if (distance > at || cap - at < length) {
                return false;
            }
            copyMatch(out + at, distance, length);
            at += length;
        }
    }

    bool dynamic() {
        std::uint32_t hlit, hdist, hclen;
        if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) {
            return false;
        }
        const int nlen = static_cast<int>(hlit) + 257;
        const int ndist = static_cast<int>(hdist) + 1;
        const int ncode = static_cast<int>(hclen) + 4;
        if (nlen > 286 || ndist > 30) {
            return false;
        }
        static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::uint8_t lengths[320] = {};
        for (int i = 0; i < ncode; ++i) {
            std::uint32_t v;
            if (!bits(3, v)) {
                return false;
            }
            lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
        }
        Huffman lencode;
        if (build(lencode, lengths, 19, true) != Build::ok) {
            return false;
        }
        std::memset(lengths, 0, sizeof lengths);
        int index = 0;
        while (index < nlen + ndist) {
            const int symbol = reader_.decodeSlow(lencode);
            if (symbol < 0) {
                return false;
            }
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            std::uint32_t repeat;
            if (symbol == 16) {
                if (index == 0 || !bits(2, repeat)) {
                    return false;
                }
                value = lengths[index - 1];
                repeat += 3;
            } else if (symbol == 17) {
                if (!bits(3, repeat)) {
                    return false;
                }
                repeat += 3;
            } else {
                if (!bits(7, repeat)) {
                    return false;
                }
                repeat += 11;
            }
            if (index + static_cast<int>(repeat) > nlen + ndist) {
                return false;
            }
            while (repeat-- > 0) {
                lengths[index++] = value;
            }
        }
        if (lengths[256] == 0) {
            return false;
        }
        LitCode lit;
        DistCode dist;
        const Build litBuild = buildCode(lit, lengths, nlen, false, meanings().lit.data());
        if (litBuild == Build::bad) {
            return false;
        }
        bool anyDistance = false;
        for (int i = 0; i < ndist; ++i) {
            anyDistance = anyDistance || lengths[nlen + i] != 0;
        }
        if (!anyDistance) {
            report_.emptyDistanceCode = true;
        }
        const Build distBuild =
            buildCode(dist, lengths + nlen, ndist, false, meanings().dist.data());
        if (distBuild == Build::bad) {
            return false;
        }
        const auto longOne = [&](const std::uint8_t* l, int n) {
            for (int i = 0; i < n; ++i) {
                if (l[i] > 1) {
                    return true;
                }
            }
            return false;
        };
        if ((litBuild == Build::oneSymbol && longOne(lengths, nlen)) ||
            (distBuild == Build::oneSymbol && longOne(lengths + nlen, ndist))) {
            report_.oneSymbolLongCode = true;
        }
        return codes(lit, dist);
    }

    BitReader reader_;
    std::uint8_t* out_;
    std::size_t cap_;
    std::size_t outPos_ = 0;
    InflateReport& report_;
};

} // namespace

bool inflateRawMeasure(const void* input, std::size_t inputLength, void* output,
                       std::size_t outputCapacity, InflateReport& report) {
    report = InflateReport{};
    Decoder decoder(static_cast<const std::uint8_t*>(input), inputLength,
                    static_cast<std::uint8_t*>(output), outputCapacity, report);
    const bool ended = decoder.run();
    report.produced = decoder.produced();
    return ended;
}

bool inflateRaw(const void* input, std::size_t inputLength, void* output,
                std::size_t outputCapacity) {
    InflateReport report;
    return inflateRawMeasure(input, inputLength, output, outputCapacity, report) &&
           report.produced == outputCapacity;
}

namespace {

using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Slicing by eight: eight tables, built once.
const CrcTables& crcTables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n) {
            for (int k = 1; k < 8; ++k) {
                t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
            }
        }
        return t;
    }();
    return tables;
}

// The register (not inverted) carried over `length` bytes.
std::uint32_t crcBySlicing(std::uint32_t c, const std::uint8_t* p, std::size_t length) {
    const CrcTables& tables = crcTables();
    while (length >= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
            tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
            tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        c = tables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    }
    return c;
}

// Folding by carry-less multiplication (Gopal et al., "Fast CRC computation
// for generic polynomials using PCLMULQDQ", Intel 2009), for the reflected
// polynomial: four 128-bit lanes folded 512 bits at a time, then one lane,
// then 64 and 32 bits by Barrett reduction. `length` is a multiple of 16,
// at least 64; the register goes in and comes out not inverted.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane times x^(k's degrees), added to the next 128 bits.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t
crcByFolding(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        length -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (length >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        length -= 16;
    }
    // 128 bits to 64.
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_clmulepi64_si128(x1, k5, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    // Barrett reduction to 32 bits.
    x2b = _mm_and_si128(x1, low32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x10);
    x2b = _mm_and_si128(x2b, low32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool canFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

} // namespace

std::uint32_t crc32(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t c = 0xFFFFFFFFu;
    if (length >= 64 && canFold()) {
        const std::size_t folded = length & ~std::size_t{15};
        c = crcByFolding(c, p, folded);
        p += folded;
        length -= folded;
    }
    return crcBySlicing(c, p, length) ^ 0xFFFFFFFFu;
}

} // namespace veskar2
