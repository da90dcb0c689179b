// Block decoders for BC1, BC2, BC3 and BC7 (the Direct3D block-compression
// formats). Only the alpha of the result is used by the program, but the
// colours follow the same integer rules so the output is a full RGBA8 block.

#include <algorithm>
#include <cstring>

#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/GS/GSUtil.h"

namespace GSTextureReplacements {

namespace {

// Assembled from single bytes, so `p` needs no alignment and the low byte comes first on any host.
// The result is 32 bits wide so that callers can shift and multiply it freely.
std::uint32_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

std::uint32_t readU32(const std::uint8_t* p) {
    return readU16(p) | (readU16(p + 2) << 16);
}

// The endpoint's bits repeated into the low bits, as the format expands
// them.
std::uint32_t expand5(std::uint32_t x) {
    // For x = 16 this gives 128 | 4 = 132, and 31 gives 248 | 7 = 255. A plain shift would stop at
    // 248 and never reach full intensity.
    return (x << 3) | (x >> 2);
}

std::uint32_t expand6(std::uint32_t x) {
    // Six bits leave only two to fill: 63 gives 252 | 3 = 255 and 32 gives 128 | 2 = 130.
    return (x << 2) | (x >> 4);
}

// Channels already widened to 0..255, held in 32 bits so that sums such as 2 * e0.r + e1.r cannot
// overflow.
struct Rgb {
    std::uint32_t r, g, b;
};

Rgb expand565(std::uint32_t c) {
    // Red is the top five bits, green the middle six and blue the low five, so 0xF800 expands to
    // {255, 0, 0}.
    return {expand5((c >> 11) & 0x1F), expand6((c >> 5) & 0x3F), expand5(c & 0x1F)};
}

// Red goes into the lowest byte and alpha into the top one, which store() turns into R, G, B, A
// byte order on a little-endian host. Each argument must be at most 255, or it would spill into
// the next channel.
std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// The four colours of a colour block with their alpha. Only BC1 has the
// three-colour mode (its fourth entry transparent black); the colour half
// of BC2 and BC3 always has four colours.
void colourPalette(const std::uint8_t* block, bool allowThreeColour, std::uint32_t palette[4]) {
    const std::uint32_t c0 = readU16(block);
    const std::uint32_t c1 = readU16(block + 2);
    const Rgb e0 = expand565(c0);
    const Rgb e1 = expand565(c1);
    palette[0] = pack(e0.r, e0.g, e0.b, 255);
    palette[1] = pack(e1.r, e1.g, e1.b, 255);
    // The order of the raw endpoints selects the mode, so equal endpoints count as three-colour
    // when that is allowed. Reds 255 and 0 give 170 and 85 in the four-colour case; reds 0 and 255
    // give 127 and a zero word in the three-colour case.
    if (c0 > c1 || !allowThreeColour) {
        palette[2] = pack((2 * e0.r + e1.r) / 3, (2 * e0.g + e1.g) / 3, (2 * e0.b + e1.b) / 3, 255);
        palette[3] = pack((e0.r + 2 * e1.r) / 3, (e0.g + 2 * e1.g) / 3, (e0.b + 2 * e1.b) / 3, 255);
    } else {
        palette[2] = pack((e0.r + e1.r) / 2, (e0.g + e1.g) / 2, (e0.b + e1.b) / 2, 255);
        palette[3] = 0;
    }
}

// Writes texel k of the 4x4 block whose top left corner is texel (x, y). k runs row by row, so k =
// 6 is column 2 of row 1. `pitch` is in bytes while x counts texels, hence the factor of 4; memcpy
// means dst needs no alignment.
void store(std::uint8_t* dst, std::uint32_t x, std::uint32_t y, std::uint32_t pitch, int k,
           std::uint32_t texel) {
    std::memcpy(dst + (y + static_cast<std::uint32_t>(k >> 2)) * pitch +
                    (x + static_cast<std::uint32_t>(k & 3)) * 4,
                &texel, 4);
}

// `alpha` null keeps the palette's own alpha (BC1).
void decodeColour(std::uint32_t x, std::uint32_t y, std::uint32_t pitch, const std::uint8_t* colour,
                  bool allowThreeColour, const std::uint32_t* alpha, std::uint8_t* dst) {
    std::uint32_t palette[4];
    colourPalette(colour, allowThreeColour, palette);
    // The indices follow the two endpoints, two bits a texel, with texel 0 in the lowest bits.
    const std::uint32_t indices = readU32(colour + 4);
    for (int k = 0; k < 16; k++) {
        const std::uint32_t texel = palette[(indices >> (2 * k)) & 3];
        // The mask drops the palette's 255 before the block's own alpha takes the top byte, so
        // alpha[k] must already be in 0..255.
        store(dst, x, y, pitch, k,
              alpha == nullptr ? texel : (texel & 0x00FFFFFFu) | (alpha[k] << 24));
    }
}

// The texels of a BC1 block that are transparent: index 3 of a
// three-colour block.
std::uint32_t bc1TransparentCount(const std::uint8_t* block) {
    // This must stay the same test as in colourPalette: in a four-colour block index 3 is an
    // opaque colour, so counting it would report transparency that the decoder does not produce.
    if (readU16(block) > readU16(block + 2)) {
        return 0;
    }
    const std::uint32_t indices = readU32(block + 4);
    std::uint32_t count = 0;
    for (int k = 0; k < 16; k++) {
        // The comparison adds 1 or 0. An index word of all ones gives 16; MeasureAlphaRange tells
        // 0, 16 and the counts between them apart.
        count += ((indices >> (2 * k)) & 3) == 3;
    }
    return count;
}

} // namespace

void DecodeBc1Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst) {
    // The whole 8-byte block is the colour block, and a null alpha leaves each texel at the
    // palette's 255 or 0.
    decodeColour(x, y, pitch, block, true, nullptr, dst);
}

void DecodeBc2Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst) {
    std::uint32_t alpha[16];
    for (int k = 0; k < 16; k++) {
        // Even texels take the low nibble and odd ones the high nibble. Multiplying by 17 repeats
        // the nibble: 0x8 becomes 0x88 = 136 and 0xF becomes 255.
        alpha[k] = ((block[k >> 1] >> ((k & 1) * 4)) & 0xF) * 17;
    }
    // The alpha fills the first 8 bytes, so the colour half starts at byte 8.
    decodeColour(x, y, pitch, block + 8, false, alpha, dst);
}

void DecodeBc3Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst) {
    const std::uint32_t a0 = block[0];
    const std::uint32_t a1 = block[1];
    std::uint32_t values[8];
    values[0] = a0;
    values[1] = a1;
    // With a0 > a1 six values are blended in sevenths: 255 and 0 give 1530 / 7 = 218 at i = 2.
    // Otherwise four are blended in fifths, 0 and 255 giving 51 at i = 2, and entries 6 and 7 are
    // fixed at 0 and 255. Equal endpoints take the second case.
    for (std::uint32_t i = 2; i < 8; i++) {
        if (a0 > a1) {
            values[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
        } else if (i == 6) {
            values[i] = 0;
        } else if (i == 7) {
            values[i] = 255;
        } else {
            values[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
        }
    }
    // The six index bytes are joined low byte first into one word because a 3-bit index can
    // straddle two bytes: texel 2 uses bits 6 to 8.
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; i++) {
        bits |= static_cast<std::uint64_t>(block[2 + i]) << (8 * i);
    }
    std::uint32_t alpha[16];
    for (int k = 0; k < 16; k++) {
        alpha[k] = values[(bits >> (3 * k)) & 7];
    }
    decodeColour(x, y, pitch, block + 8, false, alpha, dst);
}

namespace {

// The field layout of one BC7 mode. Apart from `subsets` the members are bit widths, and zero
// means the block has no such field. A p-bit is stored either per endpoint or per subset, not
// both. A nonzero secondaryIndexBits means colour and alpha have separate indices.
struct Bc7Mode {
    std::uint8_t subsets;
    std::uint8_t partitionBits;
    std::uint8_t rotationBits;
    std::uint8_t indexSelectionBits;
    std::uint8_t colourBits;
    std::uint8_t alphaBits;
    std::uint8_t endpointPBits;
    std::uint8_t sharedPBits;
    std::uint8_t indexBits;
    std::uint8_t secondaryIndexBits;
};

// Indexed by mode number. Each row must describe exactly 128 bits together with the mode prefix:
// mode 6 takes 7 prefix bits, 42 of colour, 14 of alpha, 2 p-bits and 16 * 4 - 1 = 63 index bits.
// A wrong width shifts every field after it.
constexpr Bc7Mode kModes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Two-subset shapes: bit k set when texel k is in subset 1.
constexpr std::uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

// Three-subset shapes: two bits a texel, texel k in bits 2k and 2k+1.
constexpr std::uint8_t kPartitions3[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2},
    {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0},
    {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0},
    {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2},
    {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0},
    {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0},
    {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1},
    {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1},
    {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2},
    {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2},
    {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1},
    {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// The anchor texel of subset 1 for each two-subset shape; texel 0 is the anchor of subset 0. An
// anchor has to lie in its own subset: shape 17 is 0x008E, whose bit 2 is set, and its anchor is
// texel 2.
constexpr std::uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};
// Anchors of subset 1 in the three-subset shapes, with those of subset 2 in the next table. In
// shape 0 they are texels 3 and 15, which kPartitions3 puts in subsets 1 and 2.
constexpr std::uint8_t kAnchor3Second[64] = {
    3,  3,  15, 15, 8, 3,  15, 15, 8,  8,  6, 6,  6, 5,  3, 3,  3,  3,  8,  15, 3,  3,
    6,  10, 5,  8,  8, 6,  8,  5,  15, 15, 8, 15, 3, 5,  6, 10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5, 10, 5, 10, 8, 13, 15, 12, 3,  3,
};
constexpr std::uint8_t kAnchor3Third[64] = {
    15, 8, 8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8, 3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6, 6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// The share of the second endpoint in 64ths, by index. Entries at equal distance from the two ends
// add up to 64, so swapping the endpoints and mirroring the index gives the same colour.
constexpr std::uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr std::uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::uint8_t kWeights4[16] = {0,  4,  9,  13, 17, 21, 26, 30,
                                        34, 38, 43, 47, 51, 55, 60, 64};

// Widths other than 2 and 3 get the 16-entry table; kModes uses only 2, 3 and 4 here. The index
// looked up must have been read with the same width, or it could exceed the table.
const std::uint8_t* weightsFor(int bits) {
    return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

__extension__ typedef unsigned __int128 Bits128;

// Hands out the fields of a 16-byte block from the lowest bit upwards. Reads are purely
// sequential, so their order in DecodeBc7Block is the format itself. The widths read must not add
// up to more than 128, which the rows of kModes respect.
class BitReader {
public:
    explicit BitReader(const std::uint8_t* block) {
        std::uint64_t low, high;
        // Copying the halves puts byte 0 of the block into the lowest bits on a little-endian
        // host.
        std::memcpy(&low, block, 8);
        std::memcpy(&high, block + 8, 8);
        m_bits = (static_cast<Bits128>(high) << 64) | low;
    }
    std::uint32_t read(int count) {
        // A count of 0 makes the mask 0, so an absent field reads as 0 and the position stays put.
        // That lets the caller read optional fields without testing for them.
        const std::uint32_t value =
            static_cast<std::uint32_t>(m_bits >> m_pos) & ((1u << count) - 1);
        m_pos += count;
        return value;
    }

private:
    Bits128 m_bits = 0;
    int m_pos = 0;
};

int subsetOf(const Bc7Mode& mode, std::uint32_t partition, int k) {
    if (mode.subsets == 2) {
        return (kPartitions2[partition] >> k) & 1;
    }
    if (mode.subsets == 3) {
        // Each row holds the subset number of texel k directly, one array element a texel.
        return kPartitions3[partition][k];
    }
    return 0;
}

// The top index bit of an anchor texel is not stored and counts as zero, so the caller reads one
// bit less for it. There is one anchor for each subset; missing one would misplace all later
// indices.
bool isAnchor(const Bc7Mode& mode, std::uint32_t partition, int k) {
    if (k == 0) {
        return true;
    }
    if (mode.subsets == 2) {
        return k == kAnchor2[partition];
    }
    if (mode.subsets == 3) {
        return k == kAnchor3Second[partition] || k == kAnchor3Third[partition];
    }
    return false;
}

// Widens to 8 bits by repeating the top bits: 5-bit 16 becomes 128 | 4 = 132, and an 8-bit value
// stays as it is. One repeat fills the gap only from 4 bits up; the narrowest width passed here is
// 5.
std::uint32_t unquantize(std::uint32_t value, int bits) {
    value <<= (8 - bits);
    return value | (value >> bits);
}

std::uint32_t interpolate(std::uint32_t e0, std::uint32_t e1, std::uint32_t w) {
    // `w` runs from 0 to 64, and the 32 rounds to nearest. For e0 = 0, e1 = 255 and w = 21 this is
    // 5387 >> 6 = 84.
    return ((64 - w) * e0 + w * e1 + 32) >> 6;
}

} // namespace

// Writes 16 RGBA texels tightly packed, 64 bytes in rows of 16, instead of placing the block in a
// larger image as the BC1 to BC3 decoders do. A first byte of zero names no mode: the output is
// cleared to transparent black and the result is false.
bool DecodeBc7Block(const std::uint8_t* block, std::uint8_t* dst) {
    if (block[0] == 0) {
        std::memset(dst, 0, 64);
        return false;
    }
    int modeNumber = 0;
    // The mode is the position of the lowest set bit, so 0x50 means mode 4. The zero test above
    // guarantees that the loop stops by bit 7 and the index stays within kModes.
    while (((block[0] >> modeNumber) & 1) == 0) {
        modeNumber++;
    }
    const Bc7Mode& mode = kModes[modeNumber];
    BitReader bits(block);
    bits.read(modeNumber + 1);
    const std::uint32_t partition = bits.read(mode.partitionBits);
    const std::uint32_t rotation = bits.read(mode.rotationBits);
    const std::uint32_t indexSelection = bits.read(mode.indexSelectionBits);

    // endpoints[subset * 2 + end][channel]
    std::uint32_t endpoints[6][4] = {};
    const int ends = mode.subsets * 2;
    // The block stores all the reds, then all the greens, then all the blues, so the channel loop
    // has to be the outer one.
    for (int channel = 0; channel < 3; channel++) {
        for (int e = 0; e < ends; e++) {
            endpoints[e][channel] = bits.read(mode.colourBits);
        }
    }
    for (int e = 0; e < ends; e++) {
        endpoints[e][3] = mode.alphaBits != 0 ? bits.read(mode.alphaBits) : 0;
    }
    int colourBits = mode.colourBits;
    int alphaBits = mode.alphaBits;
    // A p-bit is an extra lowest bit for every channel of an endpoint. The shared kind gives both
    // ends of a subset the same bit.
    if (mode.endpointPBits != 0 || mode.sharedPBits != 0) {
        std::uint32_t pbits[6] = {};
        if (mode.endpointPBits != 0) {
            for (int e = 0; e < ends; e++) {
                pbits[e] = bits.read(1);
            }
        } else {
            for (int s = 0; s < mode.subsets; s++) {
                pbits[2 * s] = pbits[2 * s + 1] = bits.read(1);
            }
        }
        // Alpha is shifted too, even in modes without any. The 0 or 1 left there does no harm,
        // since alphaBits stays 0 and the loop below writes 255 instead.
        for (int e = 0; e < ends; e++) {
            for (int channel = 0; channel < 4; channel++) {
                endpoints[e][channel] = (endpoints[e][channel] << 1) | pbits[e];
            }
        }
        // The values are now one bit wider, and unquantize needs the new width: mode 6 goes from 7
        // to 8 bits.
        colourBits++;
        if (alphaBits != 0) {
            alphaBits++;
        }
    }
    for (int e = 0; e < ends; e++) {
        for (int channel = 0; channel < 3; channel++) {
            endpoints[e][channel] = unquantize(endpoints[e][channel], colourBits);
        }
        endpoints[e][3] = alphaBits != 0 ? unquantize(endpoints[e][3], alphaBits) : 255;
    }

    std::uint32_t primary[16];
    std::uint32_t secondary[16] = {};
    for (int k = 0; k < 16; k++) {
        primary[k] = bits.read(isAnchor(mode, partition, k) ? mode.indexBits - 1 : mode.indexBits);
    }
    if (mode.secondaryIndexBits != 0) {
        for (int k = 0; k < 16; k++) {
            // Only the single-subset modes 4 and 5 have secondary indices, so texel 0 is the sole
            // anchor.
            secondary[k] =
                bits.read(k == 0 ? mode.secondaryIndexBits - 1 : mode.secondaryIndexBits);
        }
    }

    for (int k = 0; k < 16; k++) {
        const int s = subsetOf(mode, partition, k);
        const std::uint32_t* e0 = endpoints[2 * s];
        const std::uint32_t* e1 = endpoints[2 * s + 1];
        std::uint32_t colourWeight;
        std::uint32_t alphaWeight;
        if (mode.secondaryIndexBits == 0) {
            colourWeight = alphaWeight = weightsFor(mode.indexBits)[primary[k]];
        } else if (indexSelection == 0) {
            colourWeight = weightsFor(mode.indexBits)[primary[k]];
            alphaWeight = weightsFor(mode.secondaryIndexBits)[secondary[k]];
        } else {
            // The selection bit swaps the roles of the two index sets. In mode 4 colour then takes
            // the 3-bit secondary indices and alpha the 2-bit primary ones, so each table lookup
            // must swap its width along with its indices.
            colourWeight = weightsFor(mode.secondaryIndexBits)[secondary[k]];
            alphaWeight = weightsFor(mode.indexBits)[primary[k]];
        }
        std::uint32_t rgba[4];
        for (int channel = 0; channel < 3; channel++) {
            rgba[channel] = interpolate(e0[channel], e1[channel], colourWeight);
        }
        rgba[3] = interpolate(e0[3], e1[3], alphaWeight);
        // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after the blending
        // because the channel stored as alpha was blended with the alpha weight.
        if (rotation != 0) {
            const std::uint32_t t = rgba[3];
            rgba[3] = rgba[rotation - 1];
            rgba[rotation - 1] = t;
        }
        for (int channel = 0; channel < 4; channel++) {
            dst[k * 4 + channel] = static_cast<std::uint8_t>(rgba[channel]);
        }
    }
    return true;
}

namespace {

// Widens the caller's running range and does not reset it, so the bounds must start at 255 and 0
// before the first block.
void scanAlpha(const std::uint8_t* texels, std::uint32_t& lowest, std::uint32_t& highest) {
    for (int k = 0; k < 16; k++) {
        lowest = std::min<std::uint32_t>(lowest, texels[4 * k + 3]);
        highest = std::max<std::uint32_t>(highest, texels[4 * k + 3]);
    }
}

} // namespace

// Stores the lowest and highest alpha of the base level in the texture; mips are not looked at.
// Other formats go to GSComputeAlphaMinMax as rows of 4-byte texels, while block formats are
// walked block by block.
void MeasureAlphaRange(LoadedTexture& texture) {
    using Format = OrvexGs::GSTexture::Format;
    const Format format = texture.format;
    if (format != Format::Bc1 && format != Format::Bc2 && format != Format::Bc3 &&
        format != Format::Bc7) {
        std::uint8_t range[2] = {255, 0};
        // Only whole rows that the pixel buffer holds are measured, and the width is limited to
        // what a pitch can contain. A zero pitch gives no rows and avoids the division.
        const std::size_t rows =
            texture.pitch == 0
                ? 0
                : std::min<std::size_t>(texture.height, texture.pixels.size() / texture.pitch);
        const std::uint32_t width = std::min<std::uint32_t>(texture.width, texture.pitch / 4);
        OrvexGs::GSComputeAlphaMinMax(range, texture.pixels.data(), static_cast<int>(width),
                                      static_cast<int>(rows), texture.pitch);
        texture.alphaMin = range[0];
        texture.alphaMax = range[1];
        return;
    }
    // The smallest and largest texel value as unsigned numbers have the
    // smallest and largest alpha as their top bytes, so only alpha is
    // tracked; blocks whose alpha is fixed by their kind are not decoded.
    const std::uint32_t across = (texture.width + 3) / 4;
    const std::uint32_t rows = (texture.height + 3) / 4;
    const std::uint32_t blockBytes = format == Format::Bc1 ? 8 : 16;
    std::uint32_t lowest = 255;
    std::uint32_t highest = 0;
    bool any = false;
    alignas(16) std::uint8_t scratch[64];
    for (std::uint32_t r = 0; r < rows; r++) {
        const std::size_t rowStart = static_cast<std::size_t>(r) * texture.pitch;
        // The first block row that does not fit ends the scan, and the range found so far is kept.
        // The sum is done in size_t so that large pitches do not wrap at 32 bits.
        if (rowStart + std::size_t{across} * blockBytes > texture.pixels.size()) {
            break;
        }
        const std::uint8_t* block = texture.pixels.data() + rowStart;
        for (std::uint32_t c = 0; c < across; c++, block += blockBytes) {
            any = true;
            if (format == Format::Bc1) {
                const std::uint32_t transparent = bc1TransparentCount(block);
                // BC1 alpha is either 0 or 255, so the count is enough: 5 transparent texels set
                // both ends of the range, 16 set only the low end and 0 only the high end.
                lowest = transparent != 0 ? 0 : lowest;
                highest = transparent != 16 ? 255 : highest;
            } else if (format == Format::Bc2) {
                for (int i = 0; i < 8; i++) {
                    const std::uint32_t lo = (block[i] & 0xF) * 17u;
                    const std::uint32_t hi = (block[i] >> 4) * 17u;
                    lowest = std::min({lowest, lo, hi});
                    highest = std::max({highest, lo, hi});
                }
            } else if (format == Format::Bc3) {
                // Origin 0, 0 and a pitch of 16 fill exactly the 64 bytes of scratch.
                DecodeBc3Block(0, 0, 16, block, scratch);
                scanAlpha(scratch, lowest, highest);
            } else if ((block[0] & 0x0F) != 0) {
                // Modes 0 to 3 carry no alpha.
                highest = 255;
            } else {
                // The result can be ignored: a block without a mode has been cleared, so it counts
                // as alpha 0.
                DecodeBc7Block(block, scratch);
                scanAlpha(scratch, lowest, highest);
            }
        }
    }
    if (!any) {
        lowest = 255;
        highest = 0;
    }
    // If no block was measured the stored range is inverted, 255 as minimum and 0 as maximum.
    // After any measured block the minimum is at most the maximum.
    texture.alphaMin = static_cast<std::uint8_t>(lowest);
    texture.alphaMax = static_cast<std::uint8_t>(highest);
}

} // namespace GSTextureReplacements
