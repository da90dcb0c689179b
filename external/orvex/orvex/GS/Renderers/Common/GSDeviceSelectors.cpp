/*
 * Describes how pixel shader options are packed into a key, and numbers the convert shader
 * variants. A convert selector is one word holding a shader, a colour write mask and the depth and
 * bilinear bits. The list of selectors is built at compile time together with its inverse, through
 * which ConvertSelectorPosition goes from a selector back to its row without a search. Row order
 * is the numbering itself, so inserting or moving a row shifts the positions after it.
 */
#include "orvex/GS/GSDeviceSelectors.h"

namespace OrvexGs {

// An entry gives the name, the 32-bit word, the lowest bit and the width: PS_DATE takes bits 12 to
// 14 of word 0. Fields must not cross a word, so PS_ROV_DEPTH, two bits wide, starts word 3
// although word 2 has one bit left.
const PixelKeyField kPixelKeyFields[static_cast<std::size_t>(PixelField::Count)] = {
    {"PS_AEM_FMT", 0, 0, 2},
    {"PS_PAL_FMT", 0, 2, 2},
    {"PS_DST_FMT", 0, 4, 2},
    {"PS_DEPTH_FMT", 0, 6, 2},
    {"PS_AEM", 0, 8, 1},
    {"PS_FBA", 0, 9, 1},
    {"PS_FOG", 0, 10, 1},
    {"PS_IIP", 0, 11, 1},
    {"PS_DATE", 0, 12, 3},
    {"PS_ATST", 0, 15, 3},
    {"PS_AFAIL", 0, 18, 3},
    {"PS_ZTST", 0, 21, 2},
    {"PS_FST", 0, 23, 1},
    {"PS_TFX", 0, 24, 3},
    {"PS_TCC", 0, 27, 1},
    {"PS_WMS", 0, 28, 2},
    {"PS_WMT", 0, 30, 2},
    {"PS_ADJS", 1, 0, 1},
    {"PS_ADJT", 1, 1, 1},
    {"PS_LTF", 1, 2, 1},
    {"PS_SHUFFLE", 1, 3, 1},
    {"PS_SHUFFLE_SAME", 1, 4, 1},
    {"PS_READ16_SRC", 1, 5, 1},
    {"PS_PROCESS_BA", 1, 6, 2},
    {"PS_PROCESS_RG", 1, 8, 2},
    {"PS_SHUFFLE_ACROSS", 1, 10, 1},
    {"PS_WRITE_RG", 1, 11, 1},
    {"PS_FBMASK", 1, 12, 1},
    {"PS_BLEND_A", 1, 13, 2},
    {"PS_BLEND_B", 1, 15, 2},
    {"PS_BLEND_C", 1, 17, 2},
    {"PS_BLEND_D", 1, 19, 2},
    {"PS_FIXED_ONE_A", 1, 21, 1},
    {"PS_BLEND_HW", 1, 22, 3},
    {"PS_A_MASKED", 1, 25, 1},
    {"PS_COLCLIP_HW", 1, 26, 1},
    {"PS_RTA_CORRECTION", 1, 27, 1},
    {"PS_RTA_SRC_CORRECTION", 1, 28, 1},
    {"PS_COLCLIP", 1, 29, 1},
    {"PS_BLEND_MIX", 1, 30, 2},
    {"PS_ROUND_INV", 2, 0, 1},
    {"PS_PABE", 2, 1, 1},
    {"PS_NO_COLOR", 2, 2, 1},
    {"PS_NO_COLOR1", 2, 3, 1},
    {"PS_CHANNEL_FETCH", 2, 4, 3},
    {"PS_DITHER", 2, 7, 2},
    {"PS_DITHER_ADJUST", 2, 9, 1},
    {"PS_ZCLAMP", 2, 10, 1},
    {"PS_ZFLOOR", 2, 11, 1},
    {"PS_TCOFFSETHACK", 2, 12, 1},
    {"PS_URBAN_CHAOS_HLE", 2, 13, 1},
    {"PS_TALES_OF_ABYSS_HLE", 2, 14, 1},
    {"PS_TEX_IS_FB", 2, 15, 1},
    {"PS_AUTOMATIC_LOD", 2, 16, 1},
    {"PS_MANUAL_LOD", 2, 17, 1},
    {"PS_POINT_SAMPLER", 2, 18, 1},
    {"PS_REGION_RECT", 2, 19, 1},
    {"PS_SCANMSK", 2, 20, 2},
    {"PS_AA1", 2, 22, 2},
    {"PS_ABE", 2, 24, 1},
    {"PS_ANISOTROPIC_FILTERING", 2, 25, 5},
    {"PS_ROV_COLOR", 2, 30, 1},
    {"PS_ROV_DEPTH", 3, 0, 2},
};

namespace {

// Shader in bits 0 to 7, mask from bit 8, depth in bit 16, bilinear in bit 17: shader 28 with mask
// 15 gives 0xF1C.
constexpr ConvertSelector row(ShaderConvert s, std::uint32_t mask, bool depth, bool bilinear) {
    return ConvertSelector{static_cast<std::uint32_t>(s) | (mask << 8) | (depth ? 1u << 16 : 0u) |
                           (bilinear ? 1u << 17 : 0u)};
}

constexpr ConvertSelectorTableType buildTable() {
    ConvertSelectorTableType t{};
    std::uint32_t n = 0;
    using S = ShaderConvert;
    auto id = [](unsigned v) { return static_cast<S>(v); };
    t.rows[n++] = row(S::DEPTH_COPY, 15, false, false);
    t.rows[n++] = row(S::DEPTH_COPY, 15, true, false);
    for (unsigned s = 2; s <= 8; ++s)
        t.rows[n++] = row(id(s), 15, false, false);
    for (unsigned s = 10; s <= 14; ++s)
        t.rows[n++] = row(id(s), 15, false, false);
    t.rows[n++] = row(S::DEPTH32_TO_RGB8, 7, false, false);
    t.rows[n++] = row(S::DEPTH16_TO_RGB5A1, 15, false, false);
    // Bit 0 of v is depth and bit 1 bilinear, the packing the inverse uses too, so v = 2 is
    // bilinear without depth.
    for (unsigned s = 17; s <= 20; ++s)
        for (unsigned v = 0; v < 4; ++v)
            t.rows[n++] = row(id(s), 15, v & 1, v >> 1);
    t.rows[n++] = row(S::DEPTH32_TO_DEPTH24, 15, false, false);
    t.rows[n++] = row(S::DEPTH32_TO_DEPTH24, 15, true, false);
    for (unsigned s = 22; s <= 28; ++s)
        t.rows[n++] = row(id(s), 15, false, false);
    for (unsigned m = 0; m < 16; ++m)
        t.rows[n++] = row(S::COPY, m, false, false);
    for (unsigned m = 0; m < 16; ++m)
        t.rows[n++] = row(S::RTA_CORRECTION, m, false, false);
    // Row 0 is a valid position, so an empty slot needs a value beyond the 73 rows.
    for (auto& shader : t.inverse)
        for (std::uint8_t& slot : shader)
            slot = 255;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t w = t.rows[i].word;
        const std::uint32_t variant = ((w >> 16) & 1) | (((w >> 17) & 1) << 1);
        std::uint8_t& slot = t.inverse[w & 0xFF][variant];
        // The 16 masks of COPY share one slot, as do those of RTA_CORRECTION; the first row, mask
        // 0, keeps it.
        if (slot == 255)
            slot = static_cast<std::uint8_t>(i);
    }
    return t;
}

} // namespace

namespace {
constexpr ConvertSelectorTableType kBuiltTable = buildTable();
static_assert(kBuiltTable.rows[ConvertSelectorTableType::kRows - 1].word == (9u | (15u << 8)));
// Row 40 is the last before the 16 COPY masks begin.
static_assert(kBuiltTable.rows[40].word == (28u | (15u << 8)));
} // namespace

constinit const ConvertSelectorTableType ConvertSelectorTable = kBuiltTable;

std::uint32_t ConvertSelectorPosition(ConvertSelector selector) {
    const std::uint32_t w = selector.word;
    const std::uint32_t shader = w & 0xFF;
    const std::uint32_t variant = ((w >> 16) & 1) | (((w >> 17) & 1) << 1);
    // These two shaders have a row per mask, so COPY with mask 5 is kFirstCopy + 5. For other
    // shaders the mask is ignored.
    if (variant == 0 && shader == static_cast<std::uint32_t>(ShaderConvert::COPY))
        return ConvertSelectorTableType::kFirstCopy + ((w >> 8) & 0xF);
    if (variant == 0 && shader == static_cast<std::uint32_t>(ShaderConvert::RTA_CORRECTION))
        return ConvertSelectorTableType::kFirstRtaCorrection + ((w >> 8) & 0xF);
    // The shader byte can exceed the enum, and the inverse must not be indexed past its end.
    if (shader >= static_cast<std::uint32_t>(ShaderConvert::Count))
        return 255;
    return ConvertSelectorTable.inverse[shader][variant];
}

ConvertSelector ConvertSelectorFullMask(ShaderConvert shader) {
    const std::uint32_t mask = shader == ShaderConvert::DEPTH32_TO_RGB8 ? 7u : 15u;
    return ConvertSelector{static_cast<std::uint32_t>(shader) | (mask << 8)};
}

} // namespace OrvexGs
