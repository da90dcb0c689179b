// RFC 1951 decoding into a buffer of known size, canonical codes decoded bit
// by bit. Every read of input and every write of output is checked, since the
// data comes from the network.

#include "veskar2/zip_unpacker.h"

#include <array>
#include <cstring>

namespace veskar2 {
namespace {

constexpr int kMaxBits = 15;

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

struct FixedTables {
    Huffman lit;
    Huffman dist;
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
        build(lit, lengths, 288, true);
        // Symbols 30 and 31 have codes but fail when they are used.
        for (s = 0; s < 32; ++s)
            lengths[s] = 5;
        build(dist, lengths, 32, true);
    }
};

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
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

class Decoder {
public:
    Decoder(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t cap,
            InflateReport& report)
        : in_(in), inLength_(inLength), out_(out), cap_(cap), report_(report) {}

    bool run() {
        bool last = false;
        while (!last) {
            std::uint32_t header;
            if (!bits(3, header)) {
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
    bool bits(int need, std::uint32_t& value) {
        while (bitCount_ < need) {
            if (inPos_ >= inLength_) {
                return false;
            }
            bitBuffer_ |= static_cast<std::uint64_t>(in_[inPos_++]) << bitCount_;
            bitCount_ += 8;
        }
        value = static_cast<std::uint32_t>(bitBuffer_ & ((std::uint64_t{1} << need) - 1));
        bitBuffer_ >>= need;
        bitCount_ -= need;
        return true;
    }

    bool stored() {
        bitBuffer_ = 0;
        bitCount_ = 0;
        if (inLength_ - inPos_ < 4) {
            return false;
        }
        const std::uint32_t len = in_[inPos_] | (in_[inPos_ + 1] << 8);
        const std::uint32_t nlen = in_[inPos_ + 2] | (in_[inPos_ + 3] << 8);
        inPos_ += 4;
        if (len != (~nlen & 0xFFFF) || inLength_ - inPos_ < len || cap_ - outPos_ < len) {
            return false;
        }
        if (len != 0) {
            std::memcpy(out_ + outPos_, in_ + inPos_, len);
        }
        inPos_ += len;
        outPos_ += len;
        return true;
    }

    // One symbol, read a bit at a time down the canonical code's lengths.
    int decode(const Huffman& h) {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            std::uint32_t bit;
            if (!bits(1, bit)) {
                return -1;
            }
            code |= static_cast<int>(bit);
            const int count = h.count[len];
            if (code - first < count) {
                return h.symbol[index + (code - first)];
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }

    bool codes(const Huffman& lit, const Huffman& dist) {
        for (;;) {
            const int symbol = decode(lit);
            if (symbol < 0) {
                return false;
            }
            if (symbol < 256) {
                if (outPos_ == cap_) {
                    return false;
                }
                out_[outPos_++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            if (symbol == 256) {
                return true;
            }
            const int li = symbol - 257;
            if (li >= 29) {
                return false;
            }
            std::uint32_t extra;
            if (!bits(kLengthExtra[li], extra)) {
                return false;
            }
            const std::size_t length = kLengthBase[li] + extra;
            const int ds = decode(dist);
            if (ds < 0 || ds >= 30) {
                return false;
            }
            if (!bits(kDistExtra[ds], extra)) {
                return false;
            }
            const std::size_t distance = kDistBase[ds] + extra;
            if (distance > outPos_ || cap_ - outPos_ < length) {
                return false;
            }
            // The copy may overlap the bytes it produces: byte by byte.
            std::uint8_t* to = out_ + outPos_;
            const std::uint8_t* from = to - distance;
            for (std::size_t i = 0; i < length; ++i) {
                to[i] = from[i];
            }
            outPos_ += length;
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
            const int symbol = decode(lencode);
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
        Huffman lit;
        Huffman dist;
        const Build litBuild = build(lit, lengths, nlen, false);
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
        const Build distBuild = build(dist, lengths + nlen, ndist, false);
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

    const std::uint8_t* in_;
    std::size_t inLength_;
    std::size_t inPos_ = 0;
    std::uint64_t bitBuffer_ = 0;
    int bitCount_ = 0;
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

std::uint32_t crc32(const void* bytes, std::size_t length) {
    // Slicing by eight: eight tables, built once.
    static const auto tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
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
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t c = 0xFFFFFFFFu;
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
    return c ^ 0xFFFFFFFFu;
}

} // namespace veskar2
