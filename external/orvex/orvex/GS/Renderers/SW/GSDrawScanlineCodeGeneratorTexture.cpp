// The texture section: texel coordinates, the wrap, the fetch (one gather a
// tap, or lane by lane through the palette), the 4-bit bilinear filter and,
// for a level fixed for the draw, the blend of two levels. The result is
// ymm5 r/b and ymm6 g/a.
//
// Scratch of the local data while sampling: levelWrapMin/levelWrapMax the
// bounds of the level (without mipmapping the draw's bounds in both halves,
// set once a span), levelU/levelV the second level's bounds, lodFraction the
// wrap select in both halves, lodLevel the horizontal weights and
// bilinearWeightV the vertical ones.

#include <cstddef>

#include "GSDrawScanlineCodeGenerator.h"

namespace isa_native {

#define LD(field) static_cast<int>(offsetof(GSScanlineLocalData, field))
#define DP(field) DrawParamsOffset(&ScanlineDrawParams::field)

void GSDrawScanlineCodeGenerator::EmitTextureCoordinates() {
    auto& c = X();
    const int tex = static_cast<int>(offsetof(GSVertexSW, tex));
    if (m_key.fst) {
        c.vcvttss2si(eax, dword[r9 + tex]);
        c.vmovd(xmm10, eax);
        c.vpbroadcastd(ymm10, xmm10);
        c.vpaddd(ymm10, ymm10, ptr[rdx + offsetof(ScanlineStartSteps, u)]);
        c.vcvttss2si(eax, dword[r9 + tex + 4]);
        c.vmovd(xmm11, eax);
        c.vpbroadcastd(ymm11, xmm11);
        // A sprite's v does not change along its span.
        if (!(Sprite() && !m_useMipmap))
            c.vpaddd(ymm11, ymm11, ptr[rdx + offsetof(ScanlineStartSteps, v)]);
    } else {
        c.vbroadcastss(ymm10, dword[r9 + tex]);
        c.vaddps(ymm10, ymm10, ptr[rdx + offsetof(ScanlineStartSteps, s)]);
        c.vbroadcastss(ymm11, dword[r9 + tex + 4]);
        c.vaddps(ymm11, ymm11, ptr[rdx + offsetof(ScanlineStartSteps, t)]);
        c.vbroadcastss(ymm12, dword[r9 + tex + 8]);
        c.vaddps(ymm12, ymm12, ptr[rdx + offsetof(ScanlineStartSteps, q)]);
    }
    c.vbroadcasti128(ymm0, ptr[r12 + DP(wrapSelect)]);
    c.vmovdqa(ptr[r10 + LD(lodFraction)], ymm0);
    if (!m_useMipmap) {
        c.vbroadcasti128(ymm0, ptr[r12 + DP(wrapMin)]);
        c.vmovdqa(ptr[r10 + LD(levelWrapMin)], ymm0);
        c.vbroadcasti128(ymm0, ptr[r12 + DP(wrapMax)]);
        c.vmovdqa(ptr[r10 + LD(levelWrapMax)], ymm0);
    } else if (m_key.mmin == 2) {
        c.vmovdqa(ymm0, ptr[r10 + LD(levelWrapMin)]);
        c.vpsrlw(ymm0, ymm0, 1);
        c.vmovdqa(ptr[r10 + LD(levelU)], ymm0);
        c.vmovdqa(ymm0, ptr[r10 + LD(levelWrapMax)]);
        c.vpsrlw(ymm0, ymm0, 1);
        c.vmovdqa(ptr[r10 + LD(levelV)], ymm0);
    }
}

// u, v of the group as 16.16 integers into ymm2, ymm3: shifted to the fixed
// level (one more for the second), then lowered by half a texel where the
// filter asks for it.
void GSDrawScanlineCodeGenerator::EmitLevelCoordinates(int level) {
    auto& c = X();
    if (m_key.fst) {
        c.vmovdqa(ymm2, ymm10);
        c.vmovdqa(ymm3, ymm11);
    } else {
        c.vdivps(ymm2, ymm10, ymm12);
        c.vcvttps2dq(ymm2, ymm2);
        c.vdivps(ymm3, ymm11, ymm12);
        c.vcvttps2dq(ymm3, ymm3);
    }
    if (level > 0) {
        c.vpsravd(ymm2, ymm2, ptr[r12 + DP(fixedLevel)]);
        c.vpsravd(ymm3, ymm3, ptr[r12 + DP(fixedLevel)]);
        if (level > 1) {
            c.vpsrad(ymm2, ymm2, 1);
            c.vpsrad(ymm3, ymm3, 1);
        }
    }
    if (m_key.ltf && (level > 0 || !m_key.fst)) {
        c.vpcmpeqd(ymm0, ymm0, ymm0);
        c.vpslld(ymm0, ymm0, 15);
        c.vpaddd(ymm2, ymm2, ymm0);
        c.vpaddd(ymm3, ymm3, ymm0);
    }
}

// c = rep where the select byte's top bit is set, else clamp; rep = (c AND
// min) OR max, clamp = signed min(max(c, min), max).
void GSDrawScanlineCodeGenerator::EmitWrapCoords(const Ymm& p, const Address& mn,
                                                 const Address& mx) {
    auto& c = X();
    c.vpand(ymm0, p, mn);
    c.vpor(ymm0, ymm0, mx);
    c.vpmaxsw(ymm1, p, mn);
    c.vpminsw(ymm1, ymm1, mx);
    c.vmovdqa(ymm4, ptr[r10 + LD(lodFraction)]);
    c.vpblendvb(p, ymm1, ymm0, ymm4);
}

// The 8 texels at base + 4 × index (palette: the colour of the byte at base
// + index) into d; mask is scratch.
void GSDrawScanlineCodeGenerator::EmitTexelGather(const Ymm& d, const Ymm& index, const Ymm& mask,
                                                  const Reg64& base) {
    auto& c = X();
    if (!m_key.tlu) {
        c.vpcmpeqd(mask, mask, mask);
        c.vpgatherdd(d, ptr[base + index * 4], mask);
        return;
    }
    const Xmm dl(d.getIdx()), il(index.getIdx()), ml(mask.getIdx());
    c.vextracti128(ml, index, 1);
    for (int l = 0; l < 4; l++) {
        c.vpextrd(eax, il, l);
        movzx(eax, byte[base + rax]);
        mov(eax, dword[r11 + rax * 4]);
        c.vpinsrd(dl, dl, eax, l);
        c.vpextrd(eax, ml, l);
        movzx(eax, byte[base + rax]);
        mov(eax, dword[r11 + rax * 4]);
        c.vpinsrd(ml, ml, eax, l);
    }
    c.vinserti128(d, d, ml, 1);
}

// a = a + ((b - a) × w) >> 4 on words, the product's low 16 bits.
void GSDrawScanlineCodeGenerator::EmitLerp4(const Ymm& a, const Ymm& b, const Address& w) {
    auto& c = X();
    c.vpsubw(b, b, a);
    c.vpmullw(b, b, w);
    c.vpsraw(b, b, 4);
    c.vpaddw(a, a, b);
}

// From u, v in ymm2, ymm3 (16.16) the filtered colour of one level into ymm5
// r/b and ymm6 g/a. Uses ymm0-ymm6.
void GSDrawScanlineCodeGenerator::EmitLevelSample(const Reg64& base, const Address& mn,
                                                  const Address& mx) {
    auto& c = X();
    const std::uint8_t rowShift = static_cast<std::uint8_t>(m_key.tw + 3);
    if (m_key.ltf) {
        // 4-bit weights in both halves of every lane.
        c.vpslld(ymm4, ymm2, 16);
        c.vpsrld(ymm4, ymm4, 28);
        c.vpshuflw(ymm4, ymm4, 0xA0);
        c.vpshufhw(ymm4, ymm4, 0xA0);
        c.vmovdqa(ptr[r10 + LD(lodLevel)], ymm4);
        c.vpslld(ymm4, ymm3, 16);
        c.vpsrld(ymm4, ymm4, 28);
        c.vpshuflw(ymm4, ymm4, 0xA0);
        c.vpshufhw(ymm4, ymm4, 0xA0);
        c.vmovdqa(ptr[r10 + LD(bilinearWeightV)], ymm4);
    }
    c.vpsrad(ymm2, ymm2, 16);
    c.vpsrad(ymm3, ymm3, 16);
    c.vpackssdw(ymm2, ymm2, ymm3);
    if (m_key.ltf) {
        c.vpcmpeqw(ymm0, ymm0, ymm0);
        c.vpsubw(ymm3, ymm2, ymm0);
        EmitWrapCoords(ymm3, mn, mx);
    }
    EmitWrapCoords(ymm2, mn, mx);
    c.vpxor(ymm4, ymm4, ymm4);
    if (!m_key.ltf) {
        c.vpunpcklwd(ymm5, ymm2, ymm4);
        c.vpunpckhwd(ymm2, ymm2, ymm4);
        c.vpslld(ymm2, ymm2, rowShift);
        c.vpaddd(ymm0, ymm2, ymm5);
        EmitTexelGather(ymm5, ymm0, ymm4, base);
        EmitSplitWordBytes(ymm5, ymm6, ymm5);
        return;
    }
    const Address uw = ptr[r10 + LD(lodLevel)];
    const Address vw = ptr[r10 + LD(bilinearWeightV)];
    c.vpunpcklwd(ymm5, ymm2, ymm4); // u
    c.vpunpcklwd(ymm6, ymm3, ymm4); // u + 1
    c.vpunpckhwd(ymm2, ymm2, ymm4);
    c.vpslld(ymm2, ymm2, rowShift); // v
    c.vpunpckhwd(ymm3, ymm3, ymm4);
    c.vpslld(ymm3, ymm3, rowShift); // v + 1
    c.vpaddd(ymm0, ymm2, ymm5);
    c.vpaddd(ymm1, ymm2, ymm6);
    c.vpaddd(ymm2, ymm3, ymm5);
    c.vpaddd(ymm3, ymm3, ymm6);
    EmitTexelGather(ymm5, ymm0, ymm4, base); // (u, v)
    EmitTexelGather(ymm6, ymm1, ymm4, base); // (u + 1, v)
    EmitSplitWordBytes(ymm5, ymm0, ymm5);
    EmitSplitWordBytes(ymm6, ymm1, ymm6);
    EmitLerp4(ymm5, ymm6, uw);
    EmitLerp4(ymm0, ymm1, uw);
    // Top row: ymm5 r/b, ymm0 g/a.
    EmitTexelGather(ymm6, ymm2, ymm4, base); // (u, v + 1)
    EmitTexelGather(ymm1, ymm3, ymm4, base); // (u + 1, v + 1)
    EmitSplitWordBytes(ymm6, ymm2, ymm6);
    EmitSplitWordBytes(ymm1, ymm3, ymm1);
    EmitLerp4(ymm6, ymm1, uw);
    EmitLerp4(ymm2, ymm3, uw);
    EmitLerp4(ymm5, ymm6, vw);
    EmitLerp4(ymm0, ymm2, vw);
    c.vmovdqa(ymm6, ymm0);
}

void GSDrawScanlineCodeGenerator::EmitTexelSample() {
    EmitLevelCoordinates(0);
    EmitLevelSample(r13, ptr[r10 + LD(levelWrapMin)], ptr[r10 + LD(levelWrapMax)]);
}

// rbx = the texel array of the draw's fixed level (plus next), limited to the
// last array as the reference path limits it.
void GSDrawScanlineCodeGenerator::EmitFixedLevelBase(int next) {
    mov(eax, dword[r12 + DP(fixedLevel)]);
    if (next != 0)
        add(eax, next);
    mov(ebx, 6);
    cmp(eax, 6);
    cmova(eax, ebx);
    mov(rbx, ptr[r13 + rax * 8]);
}

void GSDrawScanlineCodeGenerator::EmitMipTexelSample() {
    auto& c = X();
    EmitFixedLevelBase(0);
    EmitLevelCoordinates(1);
    EmitLevelSample(rbx, ptr[r10 + LD(levelWrapMin)], ptr[r10 + LD(levelWrapMax)]);
    if (m_key.mmin != 2)
        return;
    c.vmovdqa(ptr[r10 + LD(levelTexelRB)], ymm5);
    c.vmovdqa(ptr[r10 + LD(levelTexelGA)], ymm6);
    EmitFixedLevelBase(1);
    EmitLevelCoordinates(2);
    EmitLevelSample(rbx, ptr[r10 + LD(levelU)], ptr[r10 + LD(levelV)]);
    // first + mulhi((second - first) << 1, fraction >> 1)
    c.vmovdqa(ymm0, ptr[r12 + DP(fixedLevelFraction)]);
    c.vpsrlw(ymm0, ymm0, 1);
    c.vmovdqa(ymm1, ptr[r10 + LD(levelTexelRB)]);
    c.vpsubw(ymm5, ymm5, ymm1);
    c.vpsllw(ymm5, ymm5, 1);
    c.vpmulhw(ymm5, ymm5, ymm0);
    c.vpaddw(ymm5, ymm5, ymm1);
    c.vmovdqa(ymm1, ptr[r10 + LD(levelTexelGA)]);
    c.vpsubw(ymm6, ymm6, ymm1);
    c.vpsllw(ymm6, ymm6, 1);
    c.vpmulhw(ymm6, ymm6, ymm0);
    c.vpaddw(ymm6, ymm6, ymm1);
}

#undef LD
#undef DP

} // namespace isa_native
