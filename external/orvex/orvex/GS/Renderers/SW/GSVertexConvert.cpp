// The 32 vertex converters. Points, lines and triangles share four bodies;
// sprites have four of their own (float depth in pos, integer depth in tex).

#include "GSRendererSW.h"

namespace isa_native {

namespace {

using OrvexGs::GSDrawContextRegs;
using OrvexGs::GSKickVertex;

// STQ keeps q as a third coordinate to be divided out after interpolation; STDivided divides it
// out here and leaves tex[2] at zero.
enum class TexForm { None, UV, STQ, STDivided };

// Per-draw values worked out once ahead of the vertex loop: the drawing offset, the texture scales
// and the largest depth the Z format can hold.
struct ConvertConstants {
    std::int32_t ofx;
    std::int32_t ofy;
    float sw;
    float sh;
    std::uint32_t zmax;
};

ConvertConstants MakeConstants(const GSDrawContextRegs& ctx) {
    ConvertConstants c;
    c.ofx = static_cast<std::int32_t>(ctx.XYOFFSET.OFX & 0xFFFF);
    c.ofy = static_cast<std::int32_t>(ctx.XYOFFSET.OFY & 0xFFFF);
    // 2^(16 + TW) is exact in f32 for every 4-bit TW.
    c.sw = static_cast<float>(std::uint64_t{1} << (16 + ctx.TEX0.TW));
    // The scale carries the texture size plus 16 fraction bits: TH = 8 gives 2^24, so t = 0.5
    // becomes 128 texels times 65536.
    c.sh = static_cast<float>(std::uint64_t{1} << (16 + ctx.TEX0.TH));
    const unsigned cls = OrvexGs::GSPsmTable[ctx.ZBUF.PSM & 0x3F].formatClass;
    // Classes 0 to 3 give 0xFFFFFFFF, 0xFFFFFF, 0xFFFF and 0xFF. Higher classes are caught first,
    // because shifting a 32-bit value by 32 or more is undefined.
    c.zmax = cls >= 4 ? 0u : 0xFFFFFFFFu >> (8 * cls);
    return c;
}

inline void ConvertCommon(const ConvertConstants& c, GSVertexSW& d, const GSKickVertex& s) {
    // The offset is subtracted in integers, so no precision is lost before scaling by 1/16: x =
    // 0x8018 with ofx = 0x8000 gives 1.5 pixels.
    d.pos[0] = static_cast<float>(static_cast<std::int32_t>(s.x) - c.ofx) * 0.0625f;
    d.pos[1] = static_cast<float>(static_cast<std::int32_t>(s.y) - c.ofy) * 0.0625f;
    // Seven fraction bits put 255 at 32640, which still fits a signed 16-bit lane.
    d.rgba[0] = static_cast<float>(std::uint32_t{s.r} << 7);
    d.rgba[1] = static_cast<float>(std::uint32_t{s.g} << 7);
    d.rgba[2] = static_cast<float>(std::uint32_t{s.b} << 7);
    d.rgba[3] = static_cast<float>(std::uint32_t{s.a} << 7);
}

inline void ConvertTex(TexForm form, const ConvertConstants& c, GSVertexSW& d,
                       const GSKickVertex& s, float divisor) {
    switch (form) {
    case TexForm::None:
        d.tex[0] = 0.0f;
        d.tex[1] = 0.0f;
        d.tex[2] = 0.0f;
        break;
    case TexForm::UV:
        // u has 4 fraction bits; the shift makes them 16, matching the STQ scale. For example u =
        // 24, or 1.5 texels, becomes 98304.
        d.tex[0] = static_cast<float>(std::uint32_t{s.u} << 12);
        d.tex[1] = static_cast<float>(std::uint32_t{s.v} << 12);
        d.tex[2] = 0.0f;
        break;
    case TexForm::STQ:
        d.tex[0] = s.s * c.sw;
        d.tex[1] = s.t * c.sh;
        d.tex[2] = s.q;
        break;
    case TexForm::STDivided:
        d.tex[0] = s.s / divisor * c.sw;
        d.tex[1] = s.t / divisor * c.sh;
        d.tex[2] = 0.0f;
        break;
    }
}

template <TexForm Form>
void ConvertVertexForm(const GSDrawContextRegs& ctx, GSVertexSW* dst, const GSKickVertex* src,
                       int count) {
    if (count <= 0)
        return;
    const ConvertConstants c = MakeConstants(ctx);
    for (int i = 0; i < count; i++) {
        const GSKickVertex& s = src[i];
        GSVertexSW& d = dst[i];
        ConvertCommon(c, d, s);
        // A double holds every 32-bit depth exactly, where a float has only 24 bits. It fills
        // pos[2] and pos[3], which is why fog goes to tex[3] here.
        d.p.zd = static_cast<double>(s.z);
        ConvertTex(Form, c, d, s, s.q);
        d.tex[3] = static_cast<float>(s.fog) * 128.0f;
    }
}

template <TexForm Form>
void ConvertSprite(const GSDrawContextRegs& ctx, GSVertexSW* dst, const GSKickVertex* src,
                   int count) {
    if (count <= 0)
        return;
    const ConvertConstants c = MakeConstants(ctx);
    for (int i = 0; i < count; i++) {
        const GSKickVertex& s = src[i];
        GSVertexSW& d = dst[i];
        ConvertCommon(c, d, s);
        d.pos[2] = static_cast<float>(static_cast<std::int32_t>(s.z));
        d.pos[3] = static_cast<float>(s.fog) * 128.0f;
        // Both corners of a sprite are divided by the second corner's q.
        const int left = count - i;
        // Pairs are counted from the end of the batch. With count = 4, vertex 0 has left = 4 and
        // takes src[1].q, while vertex 1 has left = 3 and takes its own. An even left is at least
        // 2, so src[i + 1] stays inside the batch even when count is odd.
        const float divisor = (left & 1) ? s.q : src[i + 1].q;
        ConvertTex(Form, c, d, s, divisor);
        // Depth saturates instead of losing its high bits: 0x1234567 in a 24-bit format becomes
        // 0xFFFFFF.
        d.texU[3] = s.z < c.zmax ? s.z : c.zmax;
    }
}

// Without tme, fst and divide are ignored, and with fst, divide is ignored, so several table
// entries share one function.
template <bool Sprite> GSVertexConverter PickConverter(int tme, int fst, int divide) {
    TexForm form = TexForm::None;
    if (tme)
        form = fst ? TexForm::UV : (divide ? TexForm::STDivided : TexForm::STQ);
    switch (form) {
    case TexForm::None:
        return Sprite ? &ConvertSprite<TexForm::None> : &ConvertVertexForm<TexForm::None>;
    case TexForm::UV:
        return Sprite ? &ConvertSprite<TexForm::UV> : &ConvertVertexForm<TexForm::UV>;
    case TexForm::STQ:
        return Sprite ? &ConvertSprite<TexForm::STQ> : &ConvertVertexForm<TexForm::STQ>;
    case TexForm::STDivided:
        break;
    }
    return Sprite ? &ConvertSprite<TexForm::STDivided> : &ConvertVertexForm<TexForm::STDivided>;
}

} // namespace

GSVertexConverter GSRendererSW::vertexConverters[32];

// Must run before the table is used, as its entries are null until then. A textured STQ sprite
// with division lands at ((3 * 2 + 1) * 2 + 0) * 2 + 1 = 29.
void GSRendererSW::InitVertexConverters() {
    for (int cls = 0; cls < 4; cls++)
        for (int tme = 0; tme < 2; tme++)
            for (int fst = 0; fst < 2; fst++)
                for (int d = 0; d < 2; d++)
                    vertexConverters[VertexConverterIndex(cls, tme, fst, d)] =
                        cls == 3 ? PickConverter<true>(tme, fst, d)
                                 : PickConverter<false>(tme, fst, d);
}

} // namespace isa_native
