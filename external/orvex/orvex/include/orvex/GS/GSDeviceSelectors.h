#pragma once

// What every render device shares about its shaders: the bit-packed
// selectors of the hardware draw (each field becomes a preprocessor
// definition of the same name), the convert shaders each device builds at
// creation with their lookup, and the constant blocks of the utility passes
// in the one layout all devices use.

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvex/GS/GSDevice.h"

namespace OrvexGs {

// ---- Hardware-draw selectors. ----

struct VertexPermutationKey {
    std::uint8_t key = 0;

    unsigned fst() const { return key & 1; }
    unsigned tme() const { return (key >> 1) & 1; }
    unsigned iip() const { return (key >> 2) & 1; }
    unsigned point_size() const { return (key >> 3) & 1; }
    unsigned expand() const { return (key >> 4) & 7; }
    bool operator==(const VertexPermutationKey&) const = default;
};

// One field of the pixel selector: its definition name, word, first bit and
// width.
struct PixelKeyField {
    const char* name;
    std::uint8_t word;
    std::uint8_t shift;
    std::uint8_t width;
};

// The fields in word and bit order.
enum class PixelField : std::uint8_t {
    AEM_FMT,
    PAL_FMT,
    DST_FMT,
    DEPTH_FMT,
    AEM,
    FBA,
    FOG,
    IIP,
    DATE,
    ATST,
    AFAIL,
    ZTST,
    FST,
    TFX,
    TCC,
    WMS,
    WMT,
    ADJS,
    ADJT,
    LTF,
    SHUFFLE,
    SHUFFLE_SAME,
    READ16_SRC,
    PROCESS_BA,
    PROCESS_RG,
    SHUFFLE_ACROSS,
    WRITE_RG,
    FBMASK,
    BLEND_A,
    BLEND_B,
    BLEND_C,
    BLEND_D,
    FIXED_ONE_A,
    BLEND_HW,
    A_MASKED,
    COLCLIP_HW,
    RTA_CORRECTION,
    RTA_SRC_CORRECTION,
    COLCLIP,
    BLEND_MIX,
    ROUND_INV,
    PABE,
    NO_COLOR,
    NO_COLOR1,
    CHANNEL_FETCH,
    DITHER,
    DITHER_ADJUST,
    ZCLAMP,
    ZFLOOR,
    TCOFFSETHACK,
    URBAN_CHAOS_HLE,
    TALES_OF_ABYSS_HLE,
    TEX_IS_FB,
    AUTOMATIC_LOD,
    MANUAL_LOD,
    POINT_SAMPLER,
    REGION_RECT,
    SCANMSK,
    AA1,
    ABE,
    ANISOTROPIC_FILTERING,
    ROV_COLOR,
    ROV_DEPTH,
    Count,
};

extern const PixelKeyField kPixelKeyFields[static_cast<std::size_t>(PixelField::Count)];

// 128 bits; every bit, read or not, is part of the key.
struct PixelPermutationKey {
    std::uint32_t words[4] = {0, 0, 0, 0};

    std::uint32_t Get(PixelField f) const {
        const PixelKeyField& d = kPixelKeyFields[static_cast<std::size_t>(f)];
        return (words[d.word] >> d.shift) & ((1u << d.width) - 1);
    }
    void Set(PixelField f, std::uint32_t value) {
        const PixelKeyField& d = kPixelKeyFields[static_cast<std::size_t>(f)];
        const std::uint32_t mask = ((1u << d.width) - 1) << d.shift;
        words[d.word] = (words[d.word] & ~mask) | ((value << d.shift) & mask);
    }
    bool operator==(const PixelPermutationKey&) const = default;
};
static_assert(sizeof(PixelPermutationKey) == 16);

struct PixelPermutationKeyHash {
    std::size_t operator()(const PixelPermutationKey& k) const {
        const std::uint64_t lo = k.words[0] | (std::uint64_t{k.words[1]} << 32);
        const std::uint64_t hi = k.words[2] | (std::uint64_t{k.words[3]} << 32);
        return static_cast<std::size_t>(lo * 0x9E3779B97F4A7C15ull ^ (hi + (lo >> 29)));
    }
};

// Bit 0 repeat U, 1 repeat V, 2 linear magnification, 3-5 minification and
// mip mode (0, 1 without mipmaps, 2-5 with them), 6 clamp the level of
// detail to the base level; bit 7 is part of the key only.
struct SamplerKey {
    std::uint8_t key = 0;

    bool repeatU() const { return key & 1; }
    bool repeatV() const { return (key >> 1) & 1; }
    bool linearMag() const { return (key >> 2) & 1; }
    unsigned minMode() const { return (key >> 3) & 7; }
    bool lodClamp() const { return (key >> 6) & 1; }
    bool operator==(const SamplerKey&) const = default;
};

// ---- Convert shaders. ----

using ConvertSelector = GSConvertConfig;

struct ConvertSelectorTableType {
    static constexpr std::uint32_t kRows = 73;
    static constexpr std::uint32_t kFirstCopy = 41;
    static constexpr std::uint32_t kFirstRtaCorrection = 57;
    ConvertSelector rows[kRows];
    // [shader][depth output + 2 x bilinear]: the row, 255 where none.
    std::uint8_t inverse[static_cast<std::size_t>(ShaderConvert::Count)][4];
};

extern const ConvertSelectorTableType ConvertSelectorTable;

// The table position of a selector; 255 when no row matches.
std::uint32_t ConvertSelectorPosition(ConvertSelector selector);
// A bare shader with every channel it writes (RGB for DEPTH32_TO_RGB8).
ConvertSelector ConvertSelectorFullMask(ShaderConvert shader);

// ---- Constant blocks of the utility passes. ----

struct PresentConstants {
    float sourceRect[4];
    float targetRect[4];
    float sourceRegionSize[2];
    float targetRectSize[2];
    float targetSize[2];
    float targetSizeReciprocal[2];
    float sourceSize[2];
    float sourceSizeReciprocal[2];
    float time[4];
};
static_assert(sizeof(PresentConstants) == 96);
static_assert(offsetof(PresentConstants, targetRect) == 16);
static_assert(offsetof(PresentConstants, sourceRegionSize) == 32);
static_assert(offsetof(PresentConstants, targetRectSize) == 40);
static_assert(offsetof(PresentConstants, targetSize) == 48);
static_assert(offsetof(PresentConstants, targetSizeReciprocal) == 56);
static_assert(offsetof(PresentConstants, sourceSize) == 64);
static_assert(offsetof(PresentConstants, sourceSizeReciprocal) == 72);
static_assert(offsetof(PresentConstants, time) == 80);

struct MergeConstants {
    float backgroundColour[4];
    std::uint32_t emoda;
    std::uint32_t emodc;
    std::uint32_t zero[2];
};
static_assert(sizeof(MergeConstants) == 32);
static_assert(offsetof(MergeConstants, emoda) == 16);
static_assert(offsetof(MergeConstants, emodc) == 20);
static_assert(offsetof(MergeConstants, zero) == 24);

struct InterlaceConstants {
    float modeValue;
    float heightReciprocal;
    float height;
    float weight;
};
static_assert(sizeof(InterlaceConstants) == 16);
static_assert(offsetof(InterlaceConstants, height) == 8);

struct ShadeBoostConstants {
    float values[4];
};
static_assert(sizeof(ShadeBoostConstants) == 16);

struct SharpeningConstants {
    float scaleX;
    float scaleY;
    float offsetX;
    float offsetY;
    float sharpness;
    std::uint32_t sharpnessHalf;
    float eightScaleX;
    std::uint32_t zero;
    std::int32_t regionLeft;
    std::int32_t regionTop;
    std::uint32_t reserved[2];
};
static_assert(sizeof(SharpeningConstants) == 48);
static_assert(offsetof(SharpeningConstants, sharpness) == 16);
static_assert(offsetof(SharpeningConstants, sharpnessHalf) == 20);
static_assert(offsetof(SharpeningConstants, eightScaleX) == 24);
static_assert(offsetof(SharpeningConstants, regionLeft) == 32);
static_assert(offsetof(SharpeningConstants, regionTop) == 36);

struct DownsampleConstants {
    float factorSquared;
    float step;
    std::uint32_t zero0[2];
    std::int32_t clampMin[2];
    std::uint32_t factor;
    std::uint32_t zero1;
};
static_assert(sizeof(DownsampleConstants) == 32);
static_assert(offsetof(DownsampleConstants, clampMin) == 16);
static_assert(offsetof(DownsampleConstants, factor) == 24);

struct ClutConstants {
    float scale;
    std::uint32_t zero0[3];
    std::int32_t offsetX;
    std::int32_t offsetY;
    std::int32_t destinationStart;
    std::uint32_t zero1;
};
static_assert(sizeof(ClutConstants) == 32);
static_assert(offsetof(ClutConstants, offsetX) == 16);
static_assert(offsetof(ClutConstants, destinationStart) == 24);

struct IndexedTextureConstants {
    float scale;
    std::uint32_t zero0[3];
    std::uint32_t sourceBufferWidth;
    std::uint32_t destinationBufferWidth;
    std::uint32_t sourcePsm;
    std::uint32_t zero1;
};
static_assert(sizeof(IndexedTextureConstants) == 32);
static_assert(offsetof(IndexedTextureConstants, sourceBufferWidth) == 16);
static_assert(offsetof(IndexedTextureConstants, sourcePsm) == 24);

// The 32-byte vertex of every utility quad.
struct StretchVertex {
    float position[4];
    float texcoord[2];
    std::uint32_t unused;
    std::uint8_t colour[4];
};
static_assert(sizeof(StretchVertex) == 32);
static_assert(offsetof(StretchVertex, texcoord) == 16);
static_assert(offsetof(StretchVertex, colour) == 28);

} // namespace OrvexGs
