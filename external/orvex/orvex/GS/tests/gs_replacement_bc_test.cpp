// The block decoders against outside decoders: BC1-BC3 against libsquish,
// BC7 against Pillow's DX10 reader. Alpha must agree exactly and colour
// within one step, except where this decoder chooses otherwise on purpose
// (BC1's fourth three-colour entry is opaque here; BC2 keeps the
// three-colour mode; a BC7 block without a mode is all zero here).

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

std::uint16_t u16At(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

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
                       kind == 1 ? squish::kDxt1 : kind == 2 ? squish::kDxt3 : squish::kDxt5);
    return out;
}

// Compares one block; `colourChecked` false where the colour half is
// decoded differently on purpose.
void expectAgrees(int kind, const std::uint8_t* block, bool colourChecked) {
    const Texels ours = decodeOurs(kind, block);
    const Texels theirs = decodeSquish(kind, block);
    const std::uint8_t* colour = kind == 1 ? block : block + 8;
    const bool threeColour = u16At(colour) <= u16At(colour + 2);
    const std::uint32_t indices = static_cast<std::uint32_t>(colour[4]) | (colour[5] << 8) |
                                  (colour[6] << 16) | (static_cast<std::uint32_t>(colour[7]) << 24);
    for (int k = 0; k < 16; k++) {
        const bool opaqueBlack = kind == 1 && threeColour && ((indices >> (2 * k)) & 3) == 3;
        if (opaqueBlack) {
            EXPECT_EQ(ours[k * 4 + 3], 255) << "texel " << k;
            EXPECT_EQ(theirs[k * 4 + 3], 0) << "texel " << k;
        } else {
            EXPECT_EQ(ours[k * 4 + 3], theirs[k * 4 + 3]) << "kind " << kind << " texel " << k;
        }
        if (!colourChecked) {
            continue;
        }
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(ours[k * 4 + c], theirs[k * 4 + c], 1)
                << "kind " << kind << " texel " << k << " channel " << c;
        }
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
            const std::uint8_t* colour = kind == 1 ? block.data() : block.data() + 8;
            const bool threeColour = u16At(colour) <= u16At(colour + 2);
            // libsquish decodes BC2 colour blocks in four-colour mode always.
            expectAgrees(kind, block.data(), !(kind == 2 && threeColour));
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
        // Colour 0 equal to colour 1, every index 3: opaque black.
        {"bc1 three-colour index 3", 1, {0x1F, 0x00, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 0},
        // Alpha 0 = 0, alpha 1 = 255 (six-alpha mode), indices 6 and 7 alternating.
        {"bc3 six-alpha 6 and 7", 3, {0, 255, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
         {0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 0},
        {"bc2 nibbles 0 and 15", 2, {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0},
         {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, 0},
        // Red 20 in both endpoints: 164 here (libsquish gives 165).
        {"bc1 red 20", 1, {0x00, 0xA0, 0x00, 0xA0, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 164},
        {"bc1 red 25", 1, {0x00, 0xC8, 0x00, 0xC8, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 205},
        {"bc1 red 29", 1, {0x00, 0xE8, 0x00, 0xE8, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 238},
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
        if (c.red0 != 0) {
            // libsquish's expansion is one higher for these values.
            EXPECT_EQ(decodeSquish(c.kind, block.data())[0], c.red0 + 1);
        }
    }
    // A 6-bit 53 becomes 214, not the nearest 215 (libsquish gives 215).
    const Block16 green = {0xA0, 0x06, 0xA0, 0x06, 0, 0, 0, 0};
    EXPECT_EQ(decodeOurs(1, green.data())[1], 214);
    EXPECT_EQ(decodeSquish(1, green.data())[1], 215);
    // BC3 colour ignores the endpoint order: colour 0 < colour 1, index 3 is
    // a third of the way, not black.
    const Block16 bc3 = {255, 255, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(decodeOurs(3, bc3.data())[2], 170);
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
    std::ofstream(dds, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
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
        auto setBit = [&](int bit) { mode6[bit >> 3] |= static_cast<std::uint8_t>(1u << (bit & 7)); };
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
            case OrvexGs::GSTexture::Format::Bc1: DecodeBc1Block(0, 0, 16, b, dst); break;
            case OrvexGs::GSTexture::Format::Bc2: DecodeBc2Block(0, 0, 16, b, dst); break;
            case OrvexGs::GSTexture::Format::Bc3: DecodeBc3Block(0, 0, 16, b, dst); break;
            default: DecodeBc7Block(b, dst); break;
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
                    t.pixels[i] = pick == 5 ? 0 : static_cast<std::uint8_t>(1u << (pick < 4 ? 4 + pick : rng() % 8));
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
