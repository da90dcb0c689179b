// The texture section: texel coordinates, the wrap, the fetch (one gather a
// tap, or lane by lane through the palette), the 4-bit bilinear filter and,
// for a level fixed for the draw, the blend of two levels. The result is
// ymm5 r/b and ymm6 g/a.
//
// Scratch of the local data while sampling: levelWrapMin/levelWrapMax the
// bounds of the level (without mipmapping the draw's bounds in both halves,
// set once a span), levelU/levelV the second level's bounds, lodLevel and
// lodFraction each lane's level and blend weight, bilinearWeightV the
// vertical weights; the horizontal ones are on the stack.

#include <cstddef>

#include "GSDrawScanlineCodeGenerator.h"
#include "GSScanlineConstants.h"

namespace isa_native {

#define LD(field) static_cast<int>(offsetof(GSScanlineLocalData, field))
#define DP(field) DrawParamsOffset(&ScanlineDrawParams::field)

namespace {
// The horizontal bilinear weights' stack slot, after top and xmm6-xmm15.
constexpr int kWeightU = 168;
} // namespace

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
    if (!m_useMipmap) {
        c.vbroadcasti128(ymm0, ptr[r12 + DP(wrapMin)]);
        c.vmovdqa(ptr[r10 + LD(levelWrapMin)], ymm0);
        c.vbroadcasti128(ymm0, ptr[r12 + DP(wrapMax)]);
        c.vmovdqa(ptr[r10 + LD(levelWrapMax)], ymm0);
    } else if (m_key.mmin == 2 && m_key.lcm) {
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
        const Address shift = m_key.lcm ? ptr[r12 + DP(fixedLevel)] : ptr[r10 + LD(lodLevel)];
        c.vpsravd(ymm2, ymm2, shift);
        c.vpsravd(ymm3, ymm3, shift);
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
    c.vbroadcasti128(ymm4, ptr[r12 + DP(wrapSelect)]);
    c.vpblendvb(p, ymm1, ymm0, ymm4);
}

// The 8 texels at base + 4 × index (palette: the colour of the byte at base
// + index) into d; mask is scratch.
void GSDrawScanlineCodeGenerator::EmitTexelGather(const Ymm& d, const Ymm& index, const Ymm& mask,
                                                  const Reg64& base) {
    auto& c = X();
    const bool perLane = m_laneLevel >= 0;
    if (!m_key.tlu && !perLane) {
        c.vpcmpeqd(mask, mask, mask);
        c.vpgatherdd(d, ptr[base + index * 4], mask);
        return;
    }
    const Xmm dl(d.getIdx()), il(index.getIdx()), ml(mask.getIdx());
    c.vextracti128(ml, index, 1);
    // Lanes 0-3 are built in d, lanes 4-7 in place of their indices in mask,
    // alternating.
    const auto lane = [&](const Xmm& from, const Xmm& to, int j) {
        const int l = j & 3;
        if (perLane)
            EmitLaneLevelBase(j);
        c.vpextrd(eax, from, l);
        if (m_key.tlu) {
            movzx(eax, byte[(perLane ? rbx : base) + rax]);
            mov(eax, dword[r11 + rax * 4]);
        } else {
            mov(eax, dword[rbx + rax * 4]);
        }
        c.vpinsrd(to, to, eax, l);
    };
    for (int l = 0; l < 4; l++) {
        lane(il, dl, l);
        lane(ml, ml, 4 + l);
    }
    c.vinserti128(d, d, ml, 1);
}

// rbx = the texel array of lane j's level (plus the pass's next), limited to
// the last array as the reference path limits it.
void GSDrawScanlineCodeGenerator::EmitLaneLevelBase(int j) {
    mov(eax, dword[r10 + LD(lodLevel) + 4 * j]);
    if (m_laneLevel != 0)
        add(eax, m_laneLevel);
    mov(ebx, 6);
    cmp(eax, ebx);
    cmova(eax, ebx);
    mov(rbx, ptr[r13 + rax * 8]);
}

// The level of detail of every lane from q: log2(q) by the table's
// polynomial, scaled and biased, raised to 0 (NaN too) and lowered to
// lodMax, in 16.16 with rounding to nearest. Fused multiply-adds when the
// processor has them, each in the same order as the reference path.
void GSDrawScanlineCodeGenerator::EmitLevelOfDetail() {
    auto& c = X();
    const auto multiplyAdd = [&](const Ymm& d, const Ymm& m, const Operand& a) {
        if (hasFMA) {
            c.vfmadd213ps(d, m, a);
        } else {
            c.vmulps(d, d, m);
            c.vaddps(d, d, a);
        }
    };
    const int coefficient = static_cast<int>(offsetof(ScanlineConstantTable, log2Coefficient));
    const int one = static_cast<int>(offsetof(ScanlineConstantTable, one));
    // e = exponent - 127 as float; m = mantissa with the exponent of 1.0.
    c.vpslld(ymm0, ymm12, 1);
    c.vpsrld(ymm0, ymm0, 24);
    EmitDwordConstant(ymm1, 127);
    c.vpsubd(ymm0, ymm0, ymm1);
    c.vcvtdq2ps(ymm0, ymm0);
    c.vpslld(ymm1, ymm12, 9);
    c.vpsrld(ymm1, ymm1, 9);
    EmitConstBroadcast(ymm3, one);
    c.vpor(ymm1, ymm1, ymm3);
    EmitConstBroadcast(ymm2, coefficient);
    EmitConstBroadcast(ymm4, coefficient + 4);
    multiplyAdd(ymm2, ymm1, ymm4);
    EmitConstBroadcast(ymm4, coefficient + 8);
    multiplyAdd(ymm2, ymm1, ymm4);
    c.vsubps(ymm1, ymm1, ymm3);
    multiplyAdd(ymm2, ymm1, ymm0);
    c.vmovaps(ymm0, ptr[r12 + DP(lodScale)]);
    multiplyAdd(ymm2, ymm0, ptr[r12 + DP(lodBias)]);
    c.vxorps(ymm0, ymm0, ymm0);
    c.vmaxps(ymm2, ymm2, ymm0); // NaN gives the second operand: 0
    c.vminps(ymm2, ymm2, ptr[r12 + DP(lodMax)]);
    c.vcvtps2dq(ymm2, ymm2);
    if (m_key.mmin == 1) {
        EmitDwordConstant(ymm0, 0x8000);
        c.vpaddd(ymm2, ymm2, ymm0);
    }
    c.vpsrld(ymm0, ymm2, 16);
    c.vmovdqa(ptr[r10 + LD(lodLevel)], ymm0);
    if (m_key.mmin == 2) {
        c.vpslld(ymm1, ymm2, 16);
        c.vpsrld(ymm2, ymm1, 16);
        c.vpor(ymm1, ymm1, ymm2);
        c.vmovdqa(ptr[r10 + LD(lodFraction)], ymm1);
    }
    // The bounds of each lane's level: the draw's shifted per lane (a shift
    // of 16 or more leaves 0), and those of the next level one more.
    c.vpxor(ymm4, ymm4, ymm4);
    const auto bounds = [&](int field, int slot, int nextSlot) {
        c.vbroadcasti128(ymm1, ptr[r12 + field]);
        c.vpunpcklwd(ymm2, ymm1, ymm4);
        c.vpunpckhwd(ymm1, ymm1, ymm4);
        c.vpsrlvd(ymm2, ymm2, ymm0);
        c.vpsrlvd(ymm1, ymm1, ymm0);
        c.vpackusdw(ymm2, ymm2, ymm1);
        c.vmovdqa(ptr[r10 + slot], ymm2);
        if (m_key.mmin == 2) {
            c.vpsrlw(ymm2, ymm2, 1);
            c.vmovdqa(ptr[r10 + nextSlot], ymm2);
        }
    };
    bounds(DP(wrapMin), LD(levelWrapMin), LD(levelU));
    bounds(DP(wrapMax), LD(levelWrapMax), LD(levelV));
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
        c.vmovdqu(ptr[rsp + kWeightU], ymm4);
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
    const Address uw = ptr[rsp + kWeightU];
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
    const bool fixed = m_key.lcm;
    if (fixed) {
        EmitFixedLevelBase(0);
    } else {
        EmitLevelOfDetail();
        m_laneLevel = 0;
    }
    EmitLevelCoordinates(1);
    EmitLevelSample(rbx, ptr[r10 + LD(levelWrapMin)], ptr[r10 + LD(levelWrapMax)]);
    if (m_key.mmin == 2) {
        c.vmovdqa(ptr[r10 + LD(levelTexelRB)], ymm5);
        c.vmovdqa(ptr[r10 + LD(levelTexelGA)], ymm6);
        if (fixed)
            EmitFixedLevelBase(1);
        else
            m_laneLevel = 1;
        EmitLevelCoordinates(2);
        EmitLevelSample(rbx, ptr[r10 + LD(levelU)], ptr[r10 + LD(levelV)]);
        // first + mulhi((second - first) << 1, fraction >> 1)
        c.vmovdqa(ymm0, fixed ? ptr[r12 + DP(fixedLevelFraction)] : ptr[r10 + LD(lodFraction)]);
        c.vpsrlw(ymm0, ymm0, 1);
        c.vmovdqa(ymm1, ptr[r10 + LD(levelTexelRB)]);
        EmitInterpolateWords(ymm5, ymm1, ymm0, 0);
        c.vmovdqa(ymm1, ptr[r10 + LD(levelTexelGA)]);
        EmitInterpolateWords(ymm6, ymm1, ymm0, 0);
    }
    m_laneLevel = -1;
}

#undef LD
#undef DP

} // namespace isa_native
