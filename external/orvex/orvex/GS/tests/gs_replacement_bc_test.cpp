// The block decoders against outside decoders: BC1-BC3 against libsquish and
// against a table of what libsquish and Pillow (which agree to the byte)
// made of the same random blocks, BC7 against Pillow's DX10 reader (a BC7
// block without a mode is all zero here).

#include <gtest/gtest.h>
#include <squish.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvex/GS/GSTextureReplacements.h"
#include "temp_folder.h"

using namespace GSTextureReplacements;

namespace {

using Block16 = std::array<std::uint8_t, 16>;
using Texels = std::array<std::uint8_t, 64>;

Texels decodeOurs(int kind, const std::uint8_t* block) {
    Texels out{};
    if (kind == 1) {
        DecodeBc1Block(0, 0, 16, block, out.data());
    } else if (kind == 2) {
        DecodeBc2Block(0, 0, 16, block, out.data());
    } else {
        DecodeBc3Block(0, 0, 16, block, out.data());
    }
    return out;
}

Texels decodeSquish(int kind, const std::uint8_t* block) {
    Texels out{};
    squish::Decompress(out.data(), block,
                       kind == 1   ? squish::kDxt1
                       : kind == 2 ? squish::kDxt3
                                   : squish::kDxt5);
    return out;
}

void expectAgrees(int kind, const std::uint8_t* block) {
    const Texels ours = decodeOurs(kind, block);
    const Texels theirs = decodeSquish(kind, block);
    for (int k = 0; k < 64; k++) {
        ASSERT_EQ(ours[k], theirs[k])
            << "kind " << kind << " texel " << k / 4 << " channel " << k % 4;
    }
}

TEST(ReplacementBcDecoders, AgreeWithSquishOnRandomBlocks) {
    std::mt19937 rng(0x5eed);
    for (int kind = 1; kind <= 3; kind++) {
        for (int n = 0; n < 3000; n++) {
            Block16 block;
            for (auto& b : block) {
                b = static_cast<std::uint8_t>(rng());
            }
            expectAgrees(kind, block.data());
        }
    }
}

// xorshift64*, seeded with 0x9E3779B97F4A7C15 + the BC number; each block
// is the little-endian bytes of two outputs (BC1 takes the first eight).
struct BlockSource {
    std::uint64_t state;
    Block16 next() {
        Block16 block;
        for (int half = 0; half < 2; half++) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const std::uint64_t v = state * 0x2545F4914F6CDD1Dull;
            std::memcpy(block.data() + 8 * half, &v, 8);
        }
        return block;
    }
};

// FNV-1a 64 of the RGBA texels of 256 blocks at a time, 4,096 blocks a
// format. Made once with libsquish's Decompress and Pillow's DDS reader
// (each block as four rows of a 4-wide DXT1/DXT3/DXT5 file); the two gave
// the same bytes for every block.
constexpr std::uint64_t kOutsideDigests[3][16] = {
    {0xa6441382db157410ull, 0xca0cfc2f010b43b7ull, 0x6be973a94ae5e780ull, 0x21bbdcfe3c42a92bull,
     0x7e58ad9745c2ddcdull, 0x834d41b79057375eull, 0x054778dd1207291dull, 0xf3f7f2bcb563d159ull,
     0x3d9d369cd3095b3dull, 0xbae00f0559799eaaull, 0x6913e077bcc663bdull, 0x2327635b4794e547ull,
     0x8b2c24154a23d143ull, 0x7dfae47a4913984eull, 0x8dc6a24533416f27ull, 0x2924179a0115edf9ull},
    {0x44955c4fc6fd1cb2ull, 0xbb927a19f99259f5ull, 0xcc277089c1665fd9ull, 0xe0fbce6be1b53615ull,
     0x65f284412324e332ull, 0xec211ee3ed79e5a4ull, 0x3f60e18266a87fddull, 0xd7864584a3d97431ull,
     0x717de878f3963168ull, 0xc18978a3310b919dull, 0xeeb08793baf74d9dull, 0x93fd998ceebffdefull,
     0x76be3b87bcd1b27aull, 0x967c935358b2f70eull, 0x50f8cff7c9fbeeb4ull, 0x0ac12e042067edc8ull},
    {0x8bc94c1c34cb80fcull, 0xb805bfc8d17f09ddull, 0xed910f65737ef262ull, 0xc0c99bd705108178ull,
     0x27927f5d5fad4b35ull, 0x79a2bf7a5b61c981ull, 0xe60b7d317efe7aceull, 0x5d2a96e60d419e88ull,
     0xda4f5c0cc6f3f58full, 0xbc2dcd102d2f6d98ull, 0x1ce84883241dcef8ull, 0xbf9e7e46e41b95afull,
     0xf2896fae81e1451aull, 0xcd412c3be4883ef9ull, 0xd0559c0f51ac7f81ull, 0xf8133080530bdf7dull},
};

TEST(ReplacementBcDecoders, AgreeWithTheTableOfLibsquishAndPillow) {
    for (int kind = 1; kind <= 3; kind++) {
        SCOPED_TRACE("BC" + std::to_string(kind));
        BlockSource source{0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(kind)};
        for (int row = 0; row < 16; row++) {
            std::uint64_t digest = 0xcbf29ce484222325ull;
            for (int n = 0; n < 256; n++) {
                const Block16 block = source.next();
                for (std::uint8_t byte : decodeOurs(kind, block.data())) {
                    digest = (digest ^ byte) * 0x100000001b3ull;
                }
            }
            EXPECT_EQ(digest, kOutsideDigests[kind - 1][row]) << "blocks from " << row * 256;
        }
    }
}

TEST(ReplacementBcDecoders, HandMadeBlocks) {
    struct Case {
        const char* what;
        int kind;
        Block16 block;
        std::uint8_t alphas[16];
        std::uint8_t red0;
    };
    const Case cases[] = {
        // Colour 0 equal to colour 1, every index 3: transparent black.
        {"bc1 three-colour index 3",
         1,
         {0x1F, 0x00, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        // Alpha 0 = 0, alpha 1 = 255 (six-alpha mode), indices 6 and 7 alternating.
        {"bc3 six-alpha 6 and 7",
         3,
         {0, 255, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
         {0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         0},
        {"bc2 nibbles 0 and 15",
         2,
         {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0},
         {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255},
         0},
        // The 5 bits repeated: 20 is 10100 10100 = 165.
        {"bc1 red 20",
         1,
         {0x00, 0xA0, 0x00, 0xA0, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         165},
        {"bc1 red 25",
         1,
         {0x00, 0xC8, 0x00, 0xC8, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         206},
        {"bc1 red 29",
         1,
         {0x00, 0xE8, 0x00, 0xE8, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         239},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block16 block = c.block;
        if (c.kind == 3) {
            // The 48-bit index field: texel 0 index 6, every other texel 7.
            std::uint64_t bits = 6;
            for (int k = 1; k < 16; k++) {
                bits |= std::uint64_t{7} << (3 * k);
            }
            for (int i = 0; i < 6; i++) {
                block[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
            }
        }
        const Texels ours = decodeOurs(c.kind, block.data());
        for (int k = 0; k < 16; k++) {
            EXPECT_EQ(ours[k * 4 + 3], c.alphas[k]) << "texel " << k;
        }
        EXPECT_EQ(ours[0], c.red0);
    }
    // A 6-bit 53 is 110101 1101 = 215.
    const Block16 green = {0xA0, 0x06, 0xA0, 0x06, 0, 0, 0, 0};
    EXPECT_EQ(decodeOurs(1, green.data())[1], 215);
    // BC2 and BC3 colour ignore the endpoint order: colour 0 < colour 1,
    // index 3 is a third of the way, not black.
    for (int kind : {2, 3}) {
        const Block16 block = {255,  255,  0,    0,    0,    0,    0,    0,
                               0x00, 0x00, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(decodeOurs(kind, block.data())[2], 170) << kind;
    }
    // BC1 three-colour: index 2 half way, index 3 transparent black, so an
    // image of such texels measures 0 to 255.
    const Block16 cutOut = {0x00, 0x00, 0x1F, 0x00, 0xE2, 0xFF, 0xFF, 0xFF};
    const Texels texels = decodeOurs(1, cutOut.data());
    EXPECT_EQ(texels[2], 127); // texel 0, index 2: blue half way
    EXPECT_EQ(texels[3], 255);
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(texels[3 * 4 + c], 0); // texel 3, index 3
    }
    LoadedTexture t;
    t.format = OrvexGs::GSTexture::Format::Bc1;
    t.width = t.height = 4;
    t.pitch = 8;
    t.pixels.assign(cutOut.begin(), cutOut.begin() + 8);
    MeasureAlphaRange(t);
    EXPECT_EQ(t.alphaMin, 0);
    EXPECT_EQ(t.alphaMax, 255);
}

// ---- BC7 against Pillow ----

// Writes the blocks as one row of a DX10 BC7 file, has Pillow decode it and
// returns its RGBA rows; empty when Pillow could not be run.
std::vector<std::uint8_t> pillowBc7(const std::vector<Block16>& blocks) {
    vxtest::TempFolder folder;
    const std::string dds = (folder.path() / "in.dds").string();
    const std::string raw = (folder.path() / "out.raw").string();
    const std::uint32_t width = static_cast<std::uint32_t>(blocks.size()) * 4;
    std::vector<std::uint8_t> file(148, 0);
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);
    put(12, 4);
    put(16, width);
    put(20, width * 4);
    put(76, 32);
    put(80, 0x4);
    put(84, 0x30315844);
    put(108, 0x1000);
    put(128, 98);
    put(132, 3);
    put(140, 1);
    for (const Block16& b : blocks) {
        file.insert(file.end(), b.begin(), b.end());
    }
    std::ofstream(dds, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const std::string command = "/usr/bin/python3 -c \"from PIL import Image; import sys; "
                                "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1])"
                                ".convert('RGBA').tobytes())\" '" +
                                dds + "' '" + raw + "'";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplacementBcDecoders, Bc7AgreesWithPillow) {
    std::mt19937 rng(0xbc7);
    std::vector<Block16> blocks;
    for (int mode = 0; mode < 8; mode++) {
        for (int n = 0; n < 400; n++) {
            Block16 b;
            for (auto& x : b) {
                x = static_cast<std::uint8_t>(rng());
            }
            b[0] = static_cast<std::uint8_t>((b[0] << (mode + 1)) | (1u << mode));
            blocks.push_back(b);
        }
    }
    // Mode 6 with both alphas 127 and both p-bits 1.
    Block16 mode6{};
    {
        mode6[0] = 0x40;
        // Bits 7-48 colour, 49-55 alpha 0, 56-62 alpha 1, 63 and 64 p-bits.
        auto setBit = [&](int bit) {
            mode6[bit >> 3] |= static_cast<std::uint8_t>(1u << (bit & 7));
        };
        for (int bit = 49; bit <= 64; bit++) {
            setBit(bit);
        }
    }
    blocks.push_back(mode6);
    Block16 noMode{};
    noMode[5] = 0x77;
    blocks.push_back(noMode);

    const std::vector<std::uint8_t> theirs = pillowBc7(blocks);
    ASSERT_EQ(theirs.size(), blocks.size() * 64) << "Pillow could not decode the file";
    const std::size_t rowBytes = blocks.size() * 16;
    for (std::size_t i = 0; i < blocks.size(); i++) {
        Texels ours{};
        const bool valid = DecodeBc7Block(blocks[i].data(), ours.data());
        EXPECT_EQ(valid, blocks[i][0] != 0);
        for (int k = 0; k < 16; k++) {
            const std::uint8_t* t = &theirs[(k >> 2) * rowBytes + i * 16 + (k & 3) * 4];
            if (!valid) {
                // Pillow gives opaque black; this decoder gives all zero.
                EXPECT_EQ(t[3], 255);
                for (int c = 0; c < 4; c++) {
                    EXPECT_EQ(ours[k * 4 + c], 0);
                }
                continue;
            }
            ASSERT_EQ(ours[k * 4 + 3], t[3]) << "block " << i << " texel " << k;
            for (int c = 0; c < 3; c++) {
                ASSERT_NEAR(ours[k * 4 + c], t[c], 1) << "block " << i << " texel " << k;
            }
        }
    }
    Texels ours{};
    DecodeBc7Block(mode6.data(), ours.data());
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(ours[k * 4 + 3], 255);
    }
}

} // namespace

namespace {

// The alpha range by the plain rule: decode every block, take the smallest
// and largest texel as 32-bit numbers, keep their top bytes.
std::pair<std::uint8_t, std::uint8_t> referenceRange(const LoadedTexture& t) {
    std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
    const std::uint32_t bytes = t.format == OrvexGs::GSTexture::Format::Bc1 ? 8 : 16;
    for (std::uint32_t r = 0; r < (t.height + 3) / 4; r++) {
        for (std::uint32_t c = 0; c < (t.width + 3) / 4; c++) {
            const std::uint8_t* b = t.pixels.data() + r * t.pitch + c * bytes;
            std::array<std::uint32_t, 16> texels{};
            auto* dst = reinterpret_cast<std::uint8_t*>(texels.data());
            switch (t.format) {
            case OrvexGs::GSTexture::Format::Bc1:
                DecodeBc1Block(0, 0, 16, b, dst);
                break;
            case OrvexGs::GSTexture::Format::Bc2:
                DecodeBc2Block(0, 0, 16, b, dst);
                break;
            case OrvexGs::GSTexture::Format::Bc3:
                DecodeBc3Block(0, 0, 16, b, dst);
                break;
            default:
                DecodeBc7Block(b, dst);
                break;
            }
            for (std::uint32_t v : texels) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    return {static_cast<std::uint8_t>(lo >> 24), static_cast<std::uint8_t>(hi >> 24)};
}

TEST(ReplacementBcDecoders, AlphaRangeOfImages) {
    std::mt19937 rng(99);
    using F = OrvexGs::GSTexture::Format;
    for (F format : {F::Bc1, F::Bc2, F::Bc3, F::Bc7}) {
        for (int n = 0; n < 200; n++) {
            LoadedTexture t;
            t.format = format;
            t.width = 4 * (1 + rng() % 3);
            t.height = 4 * (1 + rng() % 2);
            const std::uint32_t bytes = format == F::Bc1 ? 8 : 16;
            t.pitch = t.width / 4 * bytes;
            t.pixels.resize(t.pitch * t.height / 4);
            for (auto& b : t.pixels) {
                b = static_cast<std::uint8_t>(rng());
            }
            // Alpha-carrying BC7 modes and blocks without a mode now and then.
            if (format == F::Bc7) {
                for (std::size_t i = 0; i < t.pixels.size(); i += 16) {
                    const std::uint32_t pick = rng() % 6;
                    t.pixels[i] =
                        pick == 5
                            ? 0
                            : static_cast<std::uint8_t>(1u << (pick < 4 ? 4 + pick : rng() % 8));
                }
            }
            MeasureAlphaRange(t);
            const auto want = referenceRange(t);
            ASSERT_EQ(t.alphaMin, want.first);
            ASSERT_EQ(t.alphaMax, want.second);
        }
    }
    // An image made only of blocks without a mode: 0 to 0.
    LoadedTexture none;
    none.format = F::Bc7;
    none.width = none.height = 8;
    none.pitch = 32;
    none.pixels.assign(64, 0);
    MeasureAlphaRange(none);
    EXPECT_EQ(none.alphaMin, 0);
    EXPECT_EQ(none.alphaMax, 0);
}

} // namespace
