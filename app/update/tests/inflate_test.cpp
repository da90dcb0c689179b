/*
 * Checks the project's raw deflate decoder and its CRC-32 against zlib, which acts as the judge.
 * Streams come from three sources: zlib's own encoder, the same output cut short or with one bit
 * flipped, and streams made by hand for cases that encoder does not produce. Each is decoded by
 * the project's code, and where zlib decodes it too, verdict and bytes are compared. The random
 * data uses fixed seeds, so a failure can be repeated.
 */
#include "veskar2/zip_unpacker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats a few words, so the encoder finds many matches. The standard fixes the generator's
// output, and taking a plain remainder avoids the library's distributions, which may differ
// between platforms. The last word is cut to reach `size` exactly.
Bytes textLike(std::size_t size, unsigned seed) {
    static const char* words[] = {"the ",   "soldier ", "walks ",  "into ", "a ",     "base ",
                                  "while ", "rain ",    "falls\n", "and ",  "radio ", "calls "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = words[rng() % 12];
        for (const char* p = w; *p && out.size() < size; ++p) {
            out.push_back(static_cast<std::uint8_t>(*p));
        }
    }
    return out;
}

// Data that hardly compresses, the opposite case to textLike.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

Bytes deflateRaw(const Bytes& data, int level, int strategy) {
    z_stream z{};
    // Negative window bits ask zlib for a bare deflate stream without header or trailer, with a 32
    // KiB window. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // Room for the worst case, so that a single deflate call can finish the stream.
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Case {
    const char* name;
    bool text;
    std::size_t size;
};

TEST(InflateRaw, DecodesWhatZlibMakesAtEveryLevelAndStrategy) {
    const Case cases[] = {{"empty", true, 0},
                          {"one byte", true, 1},
                          {"text", true, 300000},
                          {"random", false, 200000},
                          {"small random", false, 77}};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Case& c : cases) {
        const Bytes data = c.text ? textLike(c.size, 7) : randomBytes(c.size, 9);
        // Level 0 makes stored blocks and Z_FIXED avoids dynamic codes, so the table covers all
        // three block types.
        for (int level = 0; level <= 9; ++level) {
            for (const int strategy : strategies) {
                SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) +
                             " strategy " + std::to_string(strategy));
                const Bytes packed = deflateRaw(data, level, strategy);
                Bytes out(data.size());
                ASSERT_TRUE(
                    veskar2::inflateRaw(packed.data(), packed.size(), out.data(), out.size()));
                EXPECT_EQ(out, data);
                // The output must be filled exactly: one byte more or less fails.
                Bytes bigger(data.size() + 1);
                EXPECT_FALSE(veskar2::inflateRaw(packed.data(), packed.size(), bigger.data(),
                                                 bigger.size()));
                // With empty data, size() - 1 would wrap round to a huge length.
                if (!data.empty()) {
                    EXPECT_FALSE(veskar2::inflateRaw(packed.data(), packed.size(), out.data(),
                                                     out.size() - 1));
                }
            }
        }
    }
}

TEST(InflateRaw, CutStreamsFailAndFlippedBitsNeverDisagreeWithZlib) {
    const Bytes data = textLike(20000, 3);
    const Bytes packed = deflateRaw(data, 6, Z_DEFAULT_STRATEGY);
    Bytes out(data.size());
    // The step grows with the position: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on. Cuts
    // are dense in the block header and sparse in the long data behind it.
    for (std::size_t cut = 0; cut < packed.size(); cut += 1 + cut / 8) {
        EXPECT_FALSE(veskar2::inflateRaw(packed.data(), cut, out.data(), out.size())) << cut;
    }
    std::mt19937 rng(5);
    int zlibAccepted = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes bad = packed;
        // Flips exactly one bit of a fresh copy, so damage does not add up over the rounds.
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // zlib's verdict and output with room to spare.
        Bytes zout(data.size() * 2 + 1024);
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = bad.data();
        z.avail_in = static_cast<uInt>(bad.size());
        z.next_out = zout.data();
        z.avail_out = static_cast<uInt>(zout.size());
        const int rc = inflate(&z, Z_FINISH);
        const std::size_t zsize = z.total_out;
        inflateEnd(&z);
        veskar2::InflateReport report;
        // The same size as zlib's buffer, so a damaged stream that produces too much runs out of
        // room in both decoders.
        Bytes mine(zout.size());
        // Unlike inflateRaw this does not need an exact fill, and reports how much was produced.
        // That is needed here because a damaged stream may end at another length.
        const bool ended =
            veskar2::inflateRawMeasure(bad.data(), bad.size(), mine.data(), mine.size(), report);
        if (rc == Z_STREAM_END) {
            ++zlibAccepted;
            ASSERT_TRUE(ended);
            ASSERT_EQ(report.produced, zsize);
            EXPECT_TRUE(std::equal(mine.begin(), mine.begin() + zsize, zout.begin()));
        } else if (!report.oneSymbolLongCode) {
            EXPECT_FALSE(ended) << "round " << round;
        }
    }
    SCOPED_TRACE(zlibAccepted);
}

// Hand-made streams for the code rules zlib's encoder never produces.
TEST(InflateRaw, CodeRulesOfTheFormat) {
    struct Stream {
        const char* name;
        Bytes bytes;
        std::size_t outSize;
        bool ok;
    };
    // Fields are read from the low bit up. In 0x03 the first bit, 1, marks the final block and the
    // next two give type 1, the fixed codes; seven zero bits then spell end of block. In 0x07 the
    // type bits read 3.
    const Stream streams[] = {
        // Stored block, LEN 3, NLEN ~3, "abc".
        {"stored", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 3, true},
        {"stored with wrong NLEN", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, 3, false},
        {"stored past the input", {0x01, 0x04, 0x00, 0xFB, 0xFF, 'a', 'b', 'c'}, 4, false},
        // Block type 3.
        {"reserved block type", {0x07, 0x00}, 0, false},
        // Fixed block holding only end of block.
        {"fixed empty", {0x03, 0x00}, 0, true},
        // Not final, then nothing: input runs out.
        {"no final block", {0x02, 0x00}, 0, false},
        // Input after the final block is ignored.
        {"trailing bytes", {0x03, 0x00, 0xDE, 0xAD}, 0, true},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.name);
        // One byte larger than needed, so that data() points at real storage even when `outSize`
        // is 0. The decoder is told `outSize`, not the vector's size.
        Bytes out(s.outSize + 1);
        EXPECT_EQ(veskar2::inflateRaw(s.bytes.data(), s.bytes.size(), out.data(), s.outSize), s.ok);
    }
}

// Fixed-code blocks written bit by bit: Huffman codes high bit first, other
// fields low bit first.
class FixedBlockWriter {
public:
    FixedBlockWriter() { put(0b011, 3); } // final block, fixed codes
    void literal(int value) { symbol(value); }
    // A match of `length` 3..258 at `distance` 1..32768.
    void match(int length, int distance) {
        static constexpr int kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                              15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr int kDistBase[] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        // Searches down from the largest base for the last one not above `length`. Nothing checks
        // the range: a length below 3 or a distance below 1 would run off the front of the table.
        int l = 28;
        while (kLengthBase[l] > length) {
            --l;
        }
        symbol(257 + l);
        // Length 12 takes base 11 at index 8, so symbol 265 and (8 - 4) / 4 = 1 extra bit holding
        // 1. Length 258 has a code of its own, index 28, without extra bits.
        const int lengthExtra = l < 8 || l == 28 ? 0 : (l - 4) / 4;
        put(static_cast<std::uint32_t>(length - kLengthBase[l]), lengthExtra);
        int d = 29;
        while (kDistBase[d] > distance) {
            --d;
        }
        huffman(static_cast<std::uint32_t>(d), 5);
        // Distance 100 takes base 97 at index 13, so 13 / 2 - 1 = 5 extra bits holding 3.
        put(static_cast<std::uint32_t>(distance - kDistBase[d]), d < 4 ? 0 : d / 2 - 1);
    }
    Bytes finish() {
        symbol(256);
        // The last byte is filled up with zero bits; when the block ends on a byte boundary
        // nothing is added.
        if (count_ > 0) {
            bytes_.push_back(static_cast<std::uint8_t>(bits_));
        }
        return bytes_;
    }

private:
    // The format's fixed code table, in four ranges. 'a' (97) becomes 0x30 + 97 = 0x91 in 8 bits,
    // end of block (256) becomes 0 in 7 bits, and the longest match (285) becomes 0xC0 + 5 = 0xC5
    // in 8 bits.
    void symbol(int s) {
        if (s < 144) {
            huffman(0x30 + s, 8);
        } else if (s < 256) {
            huffman(0x190 + s - 144, 9);
        } else if (s < 280) {
            huffman(s - 256, 7);
        } else {
            huffman(0xC0 + s - 280, 8);
        }
    }
    void huffman(std::uint32_t code, int length) {
        // Sent one bit at a time from the top, because put alone would write the low bit first and
        // reverse the code.
        for (int i = length - 1; i >= 0; --i) {
            put((code >> i) & 1, 1);
        }
    }
    // Gathers bits from the bottom of `bits_` and flushes each full byte, so `count_` is 0 to 7
    // between calls. A count of 0 writes nothing, which match relies on for codes without extra
    // bits.
    void put(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bits_ |= ((value >> i) & 1) << count_;
            if (++count_ == 8) {
                bytes_.push_back(static_cast<std::uint8_t>(bits_));
                bits_ = 0;
                count_ = 0;
            }
        }
    }
    Bytes bytes_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

// A distance may reach back to the first byte produced and not one byte
// further, at every distance code: zlib decides each case.
TEST(InflateRaw, DistancesReachTheFirstByteAndNoFurther) {
    // Longer than the largest distance, 32768, so there are enough literals for every case.
    const Bytes text = textLike(40000, 13);
    for (const int produced :
         {1,    2,     3,     4,     5,     6,     7,     8,     9,    12,   13,   16,
          17,   24,    25,    32,    33,    48,    49,    64,    65,   96,   97,   128,
          129,  192,   193,   256,   257,   384,   385,   512,   513,  768,  769,  1024,
          1025, 1536,  1537,  2048,  2049,  3072,  3073,  4096,  4097, 6144, 6145, 8192,
          8193, 12288, 12289, 16384, 16385, 24576, 24577, 32767, 32768}) {
        for (const int extra : {0, 1}) {
            const int distance = produced + extra;
            // The format has no code for 32769, so the full window is tested only with the
            // distance that fits.
            if (distance > 32768) {
                continue;
            }
            // Where the length exceeds the distance, the copy reads bytes it has just written:
            // distance 1 with length 258 repeats one byte 258 times.
            for (const int length : {3, 10, 258}) {
                SCOPED_TRACE("produced " + std::to_string(produced) + " distance " +
                             std::to_string(distance) + " length " + std::to_string(length));
                FixedBlockWriter w;
                for (int i = 0; i < produced; ++i) {
                    w.literal(text[static_cast<std::size_t>(i)]);
                }
                w.match(length, distance);
                const Bytes stream = w.finish();
                Bytes zout(static_cast<std::size_t>(produced + length) + 16);
                z_stream z{};
                ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
                z.next_in = const_cast<Bytef*>(stream.data());
                z.avail_in = static_cast<uInt>(stream.size());
                z.next_out = zout.data();
                z.avail_out = static_cast<uInt>(zout.size());
                const bool zlibAccepts = inflate(&z, Z_FINISH) == Z_STREAM_END;
                inflateEnd(&z);
                // Checks zlib's verdict first, so that a mistake in the writer shows up here and
                // not as a decoder error.
                EXPECT_EQ(zlibAccepts, extra == 0);
                Bytes out(static_cast<std::size_t>(produced + length));
                EXPECT_EQ(veskar2::inflateRaw(stream.data(), stream.size(), out.data(), out.size()),
                          zlibAccepts);
                if (zlibAccepts) {
                    EXPECT_TRUE(std::equal(out.begin(), out.end(), zout.begin()));
                }
            }
        }
    }
}

TEST(Crc32, MatchesZlib) {
    const Bytes data = randomBytes(100003, 11);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                   std::size_t{9}, std::size_t{4097}, data.size()}) {
        // The odd offset makes the data start unaligned. The full length fits only at offset 0 and
        // is skipped at 3.
        for (const std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
            if (offset + size > data.size()) {
                continue;
            }
            EXPECT_EQ(veskar2::crc32(data.data() + offset, size),
                      ::crc32(0, data.data() + offset, static_cast<uInt>(size)))
                << size << " at " << offset;
        }
    }
    // The published check value for this CRC, which does not depend on zlib.
    EXPECT_EQ(veskar2::crc32("123456789", 9), 0xCBF43926u);
}

// Every length through the folding's steps (64, then 16 at a time, then the
// bytes left) and every alignment.
TEST(Crc32, EveryLengthAndAlignmentMatchesZlib) {
    // The furthest byte read is 15 + 400, well within the data.
    const Bytes data = randomBytes(4096 + 64, 17);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t size = 0; size <= 400; ++size) {
            // ASSERT stops at the first mismatch, as one fault could otherwise print thousands of
            // failures.
            ASSERT_EQ(veskar2::crc32(data.data() + offset, size),
                      ::crc32(0, data.data() + offset, static_cast<uInt>(size)))
                << size << " at " << offset;
        }
    }
    const Bytes zeros(1 << 20, 0);
    // The shift binds first, so this is 3072 | 7 = 3079 bytes: after the blocks of 16, seven bytes
    // are left over.
    const Bytes ones(3 << 10 | 7, 0xFF);
    for (const Bytes* b : {&zeros, &ones, &data}) {
        EXPECT_EQ(veskar2::crc32(b->data(), b->size()),
                  ::crc32(0, b->data(), static_cast<uInt>(b->size())));
    }
}

} // namespace
