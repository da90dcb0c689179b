#include "veskar2/zip_unpacker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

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
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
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
    for (std::size_t cut = 0; cut < packed.size(); cut += 1 + cut / 8) {
        EXPECT_FALSE(veskar2::inflateRaw(packed.data(), cut, out.data(), out.size())) << cut;
    }
    std::mt19937 rng(5);
    int zlibAccepted = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes bad = packed;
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
        Bytes mine(zout.size());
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
        Bytes out(s.outSize + 1);
        EXPECT_EQ(veskar2::inflateRaw(s.bytes.data(), s.bytes.size(), out.data(), s.outSize), s.ok);
    }
}

TEST(Crc32, MatchesZlib) {
    const Bytes data = randomBytes(100003, 11);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                   std::size_t{9}, std::size_t{4097}, data.size()}) {
        for (const std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
            if (offset + size > data.size()) {
                continue;
            }
            EXPECT_EQ(veskar2::crc32(data.data() + offset, size),
                      ::crc32(0, data.data() + offset, static_cast<uInt>(size)))
                << size << " at " << offset;
        }
    }
    EXPECT_EQ(veskar2::crc32("123456789", 9), 0xCBF43926u);
}

} // namespace
