/*
 * Packs the state of one draw into small byte and word selectors, two 16-byte-aligned constant
 * blocks and the descriptions of two optional second passes, then gathers them in one flat record.
 * The selectors read and write their fields by masking and shifting, so equal settings give equal
 * bytes and can be compared as a whole. Values flow one way: setters and plain assignments fill
 * the record, and getters unpack it when the draw is carried out. Part of the record is cleared
 * for a new draw while the tail keeps its contents, so the member order matters. The assertions at
 * the end evaluate getters, sizes and offsets at compile time, so a moved field stops the build
 * instead of shifting data silently.
 */
#pragma once

// The complete description of one host-GPU draw, as the hardware renderer
// fills it and a render device carries it out. The devices key their shader
// and state caches on the selectors, and the two constant blocks are copied
// unchanged into GPU constant buffers whose declarations live in the shader
// sources: every size, offset and bit position below is frozen.
//
// A plain value: its pointers borrow (textures from the texture cache or the
// device's pool, vertices and indices from the GS state, batch lists from the
// renderer).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "orvex/GS/GSDeviceSelectors.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

// Vertex selector: bit 0 fst, 1 tme, 2 iip, 3 point_size, 4-6 expand.
using GSHardwareVertexSelector = VertexPermutationKey;
// Pixel selector: four words, fields as kPixelKeyFields lists them.
using GSHardwarePixelSelector = PixelPermutationKey;
// Sampler selector: bit 0 tau, 1 tav, 2 biln, 3-5 triln, 6 lodclamp.
using GSHardwareSamplerSelector = SamplerKey;

// The vertex selector gives expand three bits, so a value has to stay within 0 to 7; TriangleAA1
// (5) in bits 4-6 is key 0x50.
enum class GSHardwareExpand : std::uint8_t {
    None = 0,
    Point = 1,
    Line = 2,
    Sprite = 3,
    LineAA1 = 4,
    TriangleAA1 = 5,
};

// A few bits `width` wide at `shift` of an unsigned word.
template <typename Word> constexpr Word GSBitsGet(Word w, unsigned shift, unsigned width) {
    // The width must stay below 32, because shifting 1u by 32 is undefined. For w = 0x1C, shift 2
    // and width 3 the mask is 7 and the result 7.
    return static_cast<Word>((w >> shift) & ((1u << width) - 1u));
}
// Returns the changed word and leaves the argument alone, so the caller has to store the result.
template <typename Word>
constexpr Word GSBitsSet(Word w, unsigned shift, unsigned width, unsigned value) {
    // The mask is applied to the old word and to the shifted value, so an oversized value is cut
    // to its field and cannot spill into a neighbour. With w = 0x1F, shift 0, width 2 and value 5,
    // the old word becomes 0x1C, the value is cut to 1, and the result is 0x1D.
    const unsigned mask = ((1u << width) - 1u) << shift;
    return static_cast<Word>((w & ~mask) | ((value << shift) & mask));
}

// Bits 0-1 ztst (GS ZTST), 2 zwe, 3 date (stencil test of the destination
// alpha), 4 date_one (a passing pixel zeroes its stencil).
struct GSHardwareDepthStencilSelector {
    // Bits 5-7 belong to no field, yet the comparison sees them and the setters preserve them. Two
    // selectors that differ only there compare unequal although every getter agrees.
    std::uint8_t key = 0;

    // Getters and setters share these positions, so a field moves in both at once; the literal
    // keys in the assertions below would then need changing too.
    static constexpr unsigned kZtstShift = 0, kZweShift = 2, kDateShift = 3, kDateOneShift = 4;

    constexpr unsigned ztst() const { return GSBitsGet<std::uint8_t>(key, kZtstShift, 2); }
    constexpr bool zwe() const { return GSBitsGet<std::uint8_t>(key, kZweShift, 1) != 0; }
    constexpr bool date() const { return GSBitsGet<std::uint8_t>(key, kDateShift, 1) != 0; }
    constexpr bool date_one() const { return GSBitsGet<std::uint8_t>(key, kDateOneShift, 1) != 0; }
    // Values above 3 are reduced to their low two bits, so 4 would be stored as 0.
    constexpr void set_ztst(unsigned v) { key = GSBitsSet<std::uint8_t>(key, kZtstShift, 2, v); }
    constexpr void set_zwe(bool v) { key = GSBitsSet<std::uint8_t>(key, kZweShift, 1, v); }
    constexpr void set_date(bool v) { key = GSBitsSet<std::uint8_t>(key, kDateShift, 1, v); }
    constexpr void set_date_one(bool v) { key = GSBitsSet<std::uint8_t>(key, kDateOneShift, 1, v); }
    bool operator==(const GSHardwareDepthStencilSelector&) const = default;
};

// Blend factors of the host blender.
enum GSHardwareBlendFactor : std::uint8_t {
    // The sixteen values fill a four-bit factor exactly; there is no room for another one without
    // widening the blend state.
    GSBlendSrcColor = 0,
    GSBlendInvSrcColor = 1,
    GSBlendDstColor = 2,
    GSBlendInvDstColor = 3,
    // The Src1 factors take the pixel shader's second colour output (dual-source blending), so a
    // draw using them needs a shader that writes it.
    GSBlendSrc1Color = 4,
    GSBlendInvSrc1Color = 5,
    GSBlendSrcAlpha = 6,
    GSBlendInvSrcAlpha = 7,
    GSBlendDstAlpha = 8,
    GSBlendInvDstAlpha = 9,
    GSBlendSrc1Alpha = 10,
    GSBlendInvSrc1Alpha = 11,
    GSBlendConstColor = 12,
    GSBlendInvConstColor = 13,
    // One is 14 and Zero is 15, so a zeroed blend state does not mean "source times one plus
    // destination times zero": its factors read as SrcColor. What makes a zeroed state harmless is
    // its clear enable bit.
    GSBlendOne = 14,
    GSBlendZero = 15,
};

// Subtract takes source minus destination, RevSubtract destination minus source.
enum GSHardwareBlendOp : std::uint8_t {
    GSBlendOpAdd = 0,
    GSBlendOpSubtract = 1,
    GSBlendOpRevSubtract = 2,
};

// Byte 0: bit 0 enable, 1 constant_enable, 2-7 the colour operation; byte 1
// colour source (0-3) and destination (4-7) factors; byte 2 the same for
// alpha, whose operation is always add; byte 3 the constant.
struct GSHardwareBlendState {
    // Separate bytes give the type an alignment of 1, which lets it sit at offset 149 of the setup
    // record. A single 32-bit word would need a multiple of 4 and move the fields after it.
    std::uint8_t bytes[4] = {0, 0, 0, 0};

    constexpr bool enable() const { return (bytes[0] & 1) != 0; }
    constexpr bool constant_enable() const { return (bytes[0] & 2) != 0; }
    constexpr unsigned op() const { return bytes[0] >> 2; }
    constexpr unsigned src_factor() const { return bytes[1] & 15; }
    constexpr unsigned dst_factor() const { return bytes[1] >> 4; }
    constexpr unsigned src_factor_alpha() const { return bytes[2] & 15; }
    constexpr unsigned dst_factor_alpha() const { return bytes[2] >> 4; }
    constexpr std::uint8_t constant() const { return bytes[3]; }

    constexpr void set_enable(bool v) { bytes[0] = GSBitsSet<std::uint8_t>(bytes[0], 0, 1, v); }
    constexpr void set_constant_enable(bool v) {
        bytes[0] = GSBitsSet<std::uint8_t>(bytes[0], 1, 1, v);
    }
    // The two enable bits survive: setting operation 2 on byte 0x03 gives 0x0B.
    constexpr void set_op(unsigned v) { bytes[0] = GSBitsSet<std::uint8_t>(bytes[0], 2, 6, v); }
    // Replaces both factors together. One (14) as source with InvDstAlpha (9) as destination gives
    // 14 | 9 << 4 = 0x9E.
    constexpr void set_factors(unsigned src, unsigned dst) {
        bytes[1] = static_cast<std::uint8_t>((src & 15) | ((dst & 15) << 4));
    }
    constexpr void set_alpha_factors(unsigned src, unsigned dst) {
        bytes[2] = static_cast<std::uint8_t>((src & 15) | ((dst & 15) << 4));
    }
    constexpr void set_constant(std::uint8_t v) { bytes[3] = v; }
    bool operator==(const GSHardwareBlendState&) const = default;
};

// The second draw of the failing side of the alpha test.
struct GSHardwareAlphaSecondPass {
    // A complete selector, unlike the blend second pass, which changes a few fields of the main
    // one.
    GSHardwarePixelSelector ps;
    // Bit 0 enable, 1 require_one_barrier, 2 require_full_barrier.
    std::uint8_t flags = 0;
    std::uint8_t colormask = 0;
    GSHardwareDepthStencilSelector depth;
    float ps_aref = 0.0f;

    // The getters test their bits independently, so flags of 4 report a full barrier while
    // enable() is false. Check enable() before acting on the barrier bits.
    static constexpr std::uint8_t kEnable = 1, kOneBarrier = 2, kFullBarrier = 4;
    constexpr bool enable() const { return (flags & kEnable) != 0; }
    constexpr bool require_one_barrier() const { return (flags & kOneBarrier) != 0; }
    constexpr bool require_full_barrier() const { return (flags & kFullBarrier) != 0; }
};

// A second draw with another blend state; `ps` is drawn again with its
// no_color1, blend_hw and dither replaced by these.
struct GSHardwareBlendMultiPass {
    GSHardwareBlendState blend;
    // Bit 0 enable, 1 no_color1, 2-4 blend_hw, 5-6 dither.
    std::uint8_t flags = 0;

    // The fields pack side by side with bit 7 left over: enable, blend_hw 3 and dither 1 give 1 +
    // 12 + 32 = 0x2D.
    constexpr bool enable() const { return (flags & 1) != 0; }
    constexpr bool no_color1() const { return (flags & 2) != 0; }
    constexpr unsigned blend_hw() const { return GSBitsGet<std::uint8_t>(flags, 2, 3); }
    constexpr unsigned dither() const { return GSBitsGet<std::uint8_t>(flags, 5, 2); }
    constexpr void set_enable(bool v) { flags = GSBitsSet<std::uint8_t>(flags, 0, 1, v); }
    constexpr void set_no_color1(bool v) { flags = GSBitsSet<std::uint8_t>(flags, 1, 1, v); }
    constexpr void set_blend_hw(unsigned v) { flags = GSBitsSet<std::uint8_t>(flags, 2, 3, v); }
    constexpr void set_dither(unsigned v) { flags = GSBitsSet<std::uint8_t>(flags, 5, 2, v); }
};

struct alignas(16) GSHardwareVertexConstants {
    // The two-float members are paired so that none crosses a 16-byte boundary, which constant
    // buffer packing in shaders does not allow. A new member has to keep that pairing.
    float vertex_scale[2];
    float vertex_offset[2];
    float texture_scale[2];
    float texture_offset[2];
    float point_size[2];
    // An integer among floats: the shader must declare it as one, since the bytes are copied
    // without conversion.
    std::uint32_t max_depth;
    float line_aa1_width;
};

struct alignas(16) GSHardwarePixelConstants {
    float FogColor_AREF[4];
    float WH[4];
    float TA_MaxDepth_Af[4];
    // Signed integers, as is ChannelShuffle; the other named members of this block are floats.
    std::int32_t FbMask[4];
    float HalfTexel[4];
    float MinMax[4];
    float LODParams[4];
    float STRange[4];
    std::int32_t ChannelShuffle[4];
    float ChannelShuffleOffset[2];
    float TCOffsetHack[2];
    float STScale[2];
    // STScale ends at byte 168, but a matrix in a constant buffer starts on a 16-byte row. These
    // eight bytes move DitherMatrix to 176.
    float pad0[2];
    float DitherMatrix[4][4];
    float ScaleFactor[4];
    float LineCovScale;
    // Names the bytes that alignment to 16 would add anyway, from 260 up to 272.
    float pad1[3];
};

// Distinct values rather than flags: a draw records a conflict with one target, and zero, the
// cleared state, means none.
enum GSHardwareTexHazard : std::int32_t {
    GSTexHazardNone = 0,
    GSTexHazardRT = 1,
    GSTexHazardDepth = 2,
};

// Off is zero, so clearing the draw fields also turns the destination alpha test off.
enum GSHardwareDestinationAlpha : std::uint8_t {
    GSDateOff = 0,
    GSDateStencil = 1,
    GSDateStencilOne = 2,
    GSDatePrimIDTracking = 3,
    GSDateFull = 4,
};

// ConvertAndResolve (3) combines the bits of ConvertOnly and ResolveOnly, while EarlyResolve (4)
// is a case of its own.
enum GSHardwareColclipMode : std::uint8_t {
    GSColclipNoModify = 0,
    GSColclipConvertOnly = 1,
    GSColclipResolveOnly = 2,
    GSColclipConvertAndResolve = 3,
    GSColclipEarlyResolve = 4,
};

// The pointers and plain scalars have no initialisers, so a record declared without braces holds
// indeterminate values until it is cleared or assigned.
struct GSHardwareDrawSetup {
    GSTexture* color_target;
    GSTexture* depth_target;
    GSTexture* source_texture;
    GSTexture* palette_texture;
    GSKickVertex* vertices;
    // Sixteen-bit indices can address vertices 0 to 65535 at most.
    std::uint16_t* indices;
    std::uint32_t vertex_count;
    std::uint32_t index_count;
    std::uint32_t primitive_index_count;
    // Held by pointer because a vector stored by value would make the record non-trivially
    // copyable and fail the assertion below. The lists must outlive the use of the record.
    std::vector<std::uint64_t>* batch_list;
    std::vector<GSVector4i>* batch_bounds;
    GSVector4i scissor_rect;
    GSVector4i drawarea;
    GSVector4i samplearea;
    std::uint8_t topology; // 0 point, 1 line, 2 triangle lists
    GSHardwarePixelSelector ps;
    GSHardwareVertexSelector vs;
    GSHardwareBlendState blend;
    GSHardwareSamplerSelector sampler;
    std::uint8_t colormask; // bits 0-3: red, green, blue, alpha
    GSHardwareDepthStencilSelector depth;
    bool require_one_barrier;
    bool require_full_barrier;
    std::int32_t tex_hazard;
    std::uint32_t alpha_test_mode;
    // Holds a GSHardwareDestinationAlpha value in a plain byte, so the compiler does not check
    // what is assigned.
    std::uint8_t destination_alpha;
    std::uint8_t datm;
    bool line_expand;
    GSHardwareAlphaSecondPass alpha_second_pass;
    GSHardwareBlendMultiPass blend_multi_pass;
    // The cleared range ends before this member. Both constant blocks and the colclip fields keep
    // the previous draw's values unless they are written again, so a field that must start at zero
    // for each draw belongs above.
    GSHardwareVertexConstants cb_vs;
    GSHardwarePixelConstants cb_ps;
    // Carries over between draws with the frame and area below, so a draw that wants no
    // colour-clip work needs NoModify set explicitly.
    std::uint8_t colclip_mode;
    std::uint64_t colclip_frame;
    GSVector4i colclip_update_area;
};

// Zeroes every field from color_target through blend_multi_pass, the part
// each draw's configuration starts afresh.
void GSHardwareDrawSetupClearDrawFields(GSHardwareDrawSetup& setup);

// ---- The frozen layout. ----
static_assert(std::is_standard_layout_v<GSHardwareDrawSetup>);
// Permits copying the record as raw bytes; the standard layout asserted above keeps offsetof well
// defined for the checks that follow.
static_assert(std::is_trivially_copyable_v<GSHardwareDrawSetup>);

static_assert(sizeof(GSHardwareVertexSelector) == 1);
static_assert(sizeof(GSHardwarePixelSelector) == 16);
static_assert(sizeof(GSHardwareSamplerSelector) == 1);
static_assert(sizeof(GSHardwareDepthStencilSelector) == 1);
static_assert(sizeof(GSHardwareBlendState) == 4);

static_assert(GSHardwareDepthStencilSelector{0x03}.ztst() == 3);
static_assert(GSHardwareDepthStencilSelector{0x04}.zwe());
static_assert(GSHardwareDepthStencilSelector{0x08}.date());
static_assert(GSHardwareDepthStencilSelector{0x10}.date_one());
// Sets just the bits without a field, proving that they do not leak into the depth test or depth
// write.
static_assert(GSHardwareDepthStencilSelector{0xE0}.ztst() == 0 &&
              !GSHardwareDepthStencilSelector{0xE0}.zwe());

static_assert(GSHardwareBlendState{{0x01, 0, 0, 0}}.enable());
static_assert(GSHardwareBlendState{{0x02, 0, 0, 0}}.constant_enable());
// 0x08 shifted right by 2 is 2, RevSubtract.
static_assert(GSHardwareBlendState{{0x08, 0, 0, 0}}.op() == 2);
static_assert(GSHardwareBlendState{{0, 0x9E, 0, 0}}.src_factor() == 14 &&
              GSHardwareBlendState{{0, 0x9E, 0, 0}}.dst_factor() == 9);
static_assert(GSHardwareBlendState{{0, 0, 0xF6, 0}}.src_factor_alpha() == 6 &&
              GSHardwareBlendState{{0, 0, 0xF6, 0}}.dst_factor_alpha() == 15);
static_assert(GSHardwareBlendState{{0, 0, 0, 0x80}}.constant() == 0x80);

static_assert(offsetof(GSHardwareAlphaSecondPass, ps) == 0);
static_assert(offsetof(GSHardwareAlphaSecondPass, flags) == 16);
static_assert(offsetof(GSHardwareAlphaSecondPass, colormask) == 17);
static_assert(offsetof(GSHardwareAlphaSecondPass, depth) == 18);
// Byte 19 is padding: depth ends there and the float needs a multiple of 4.
static_assert(offsetof(GSHardwareAlphaSecondPass, ps_aref) == 20);
static_assert(sizeof(GSHardwareAlphaSecondPass) == 24);
static_assert(offsetof(GSHardwareBlendMultiPass, blend) == 0);
static_assert(offsetof(GSHardwareBlendMultiPass, flags) == 4);
// Byte-aligned members leave no tail padding, so the size is 4 + 1.
static_assert(sizeof(GSHardwareBlendMultiPass) == 5);
static_assert(GSHardwareBlendMultiPass{{}, 0x1C}.blend_hw() == 7 &&
              GSHardwareBlendMultiPass{{}, 0x60}.dither() == 3);

static_assert(sizeof(GSHardwareVertexConstants) == 48);
static_assert(offsetof(GSHardwareVertexConstants, vertex_scale) == 0);
static_assert(offsetof(GSHardwareVertexConstants, vertex_offset) == 8);
static_assert(offsetof(GSHardwareVertexConstants, texture_scale) == 16);
static_assert(offsetof(GSHardwareVertexConstants, texture_offset) == 24);
static_assert(offsetof(GSHardwareVertexConstants, point_size) == 32);
static_assert(offsetof(GSHardwareVertexConstants, max_depth) == 40);
static_assert(offsetof(GSHardwareVertexConstants, line_aa1_width) == 44);

// Seventeen rows of 16 bytes.
static_assert(sizeof(GSHardwarePixelConstants) == 272);
static_assert(offsetof(GSHardwarePixelConstants, FogColor_AREF) == 0);
static_assert(offsetof(GSHardwarePixelConstants, WH) == 16);
static_assert(offsetof(GSHardwarePixelConstants, TA_MaxDepth_Af) == 32);
static_assert(offsetof(GSHardwarePixelConstants, FbMask) == 48);
static_assert(offsetof(GSHardwarePixelConstants, HalfTexel) == 64);
static_assert(offsetof(GSHardwarePixelConstants, MinMax) == 80);
static_assert(offsetof(GSHardwarePixelConstants, LODParams) == 96);
static_assert(offsetof(GSHardwarePixelConstants, STRange) == 112);
static_assert(offsetof(GSHardwarePixelConstants, ChannelShuffle) == 128);
static_assert(offsetof(GSHardwarePixelConstants, ChannelShuffleOffset) == 144);
static_assert(offsetof(GSHardwarePixelConstants, TCOffsetHack) == 152);
static_assert(offsetof(GSHardwarePixelConstants, STScale) == 160);
static_assert(offsetof(GSHardwarePixelConstants, DitherMatrix) == 176);
static_assert(offsetof(GSHardwarePixelConstants, ScaleFactor) == 240);
static_assert(offsetof(GSHardwarePixelConstants, LineCovScale) == 256);

static_assert(offsetof(GSHardwareDrawSetup, color_target) == 0);
// An offset of 8 implies 64-bit pointers; a 32-bit build stops here.
static_assert(offsetof(GSHardwareDrawSetup, depth_target) == 8);
static_assert(offsetof(GSHardwareDrawSetup, source_texture) == 16);
static_assert(offsetof(GSHardwareDrawSetup, palette_texture) == 24);
static_assert(offsetof(GSHardwareDrawSetup, vertices) == 32);
static_assert(offsetof(GSHardwareDrawSetup, indices) == 40);
static_assert(offsetof(GSHardwareDrawSetup, vertex_count) == 48);
static_assert(offsetof(GSHardwareDrawSetup, index_count) == 52);
static_assert(offsetof(GSHardwareDrawSetup, primitive_index_count) == 56);
// The three counts end at byte 60, and pointer alignment adds four more.
static_assert(offsetof(GSHardwareDrawSetup, batch_list) == 64);
static_assert(offsetof(GSHardwareDrawSetup, batch_bounds) == 72);
static_assert(offsetof(GSHardwareDrawSetup, scissor_rect) == 80);
static_assert(offsetof(GSHardwareDrawSetup, drawarea) == 96);
static_assert(offsetof(GSHardwareDrawSetup, samplearea) == 112);
static_assert(offsetof(GSHardwareDrawSetup, topology) == 128);
static_assert(offsetof(GSHardwareDrawSetup, ps) == 132);
static_assert(offsetof(GSHardwareDrawSetup, vs) == 148);
static_assert(offsetof(GSHardwareDrawSetup, blend) == 149);
static_assert(offsetof(GSHardwareDrawSetup, sampler) == 153);
static_assert(offsetof(GSHardwareDrawSetup, colormask) == 154);
static_assert(offsetof(GSHardwareDrawSetup, depth) == 155);
static_assert(offsetof(GSHardwareDrawSetup, require_one_barrier) == 156);
static_assert(offsetof(GSHardwareDrawSetup, require_full_barrier) == 157);
static_assert(offsetof(GSHardwareDrawSetup, tex_hazard) == 160);
static_assert(offsetof(GSHardwareDrawSetup, alpha_test_mode) == 164);
static_assert(offsetof(GSHardwareDrawSetup, destination_alpha) == 168);
static_assert(offsetof(GSHardwareDrawSetup, datm) == 169);
static_assert(offsetof(GSHardwareDrawSetup, line_expand) == 170);
static_assert(offsetof(GSHardwareDrawSetup, alpha_second_pass) == 172);
static_assert(offsetof(GSHardwareDrawSetup, blend_multi_pass) == 196);
// The blend pass ends at 196 + 5 = 201; the block's 16-byte alignment rounds that up to 208.
static_assert(offsetof(GSHardwareDrawSetup, cb_vs) == 208);
static_assert(offsetof(GSHardwareDrawSetup, cb_ps) == 256);
static_assert(offsetof(GSHardwareDrawSetup, colclip_mode) == 528);
static_assert(offsetof(GSHardwareDrawSetup, colclip_frame) == 536);
static_assert(offsetof(GSHardwareDrawSetup, colclip_update_area) == 544);
// The area starts at 544 and takes 16 bytes, which ends the record on a 16-byte multiple without
// tail padding.
static_assert(sizeof(GSHardwareDrawSetup) == 560);

} // namespace OrvexGs
