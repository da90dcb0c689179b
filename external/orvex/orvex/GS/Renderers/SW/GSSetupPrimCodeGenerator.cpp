/*
 * Writes, for one key, machine code that multiplies a primitive's gradient by fixed lane offsets
 * and by 8. The constructor reduces the key to the set of enabled parts; EmitSetupFunction then
 * saves registers, loads the constants and calls the depth and fog, texture and colour emitters in
 * turn. These rely on the values it left in ymm4 and up, and emit nothing when their part is off.
 * The C++ branches on the key run while generating, so the finished function does not test it.
 */
#include "GSSetupPrimCodeGenerator.h"

#include "GSScanlineConstants.h"

namespace isa_native {

namespace {
constexpr int kVertexSize = sizeof(GSVertexSW);
constexpr int kPos = offsetof(GSVertexSW, pos);
constexpr int kTex = offsetof(GSVertexSW, tex);
constexpr int kRgba = offsetof(GSVertexSW, rgba);
constexpr int kStart = offsetof(GSScanlineLocalData, startSteps);
constexpr int kStartSize = sizeof(ScanlineStartSteps);
constexpr int kGroup = offsetof(GSScanlineLocalData, groupStep);
static_assert(kVertexSize == 64);

// Byte offset from r9 of a field in start set s. A set is 224 bytes with f at 192, so f of set 1
// lies at 224 + 192 = 416.
constexpr int StartField(int s, std::size_t field) {
    return kStart + s * kStartSize + static_cast<int>(field);
}
} // namespace

GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator(std::uint64_t key, void* code,
                                                   std::size_t maxSize, const VectorIsaChoice& isa)
    : GSNewCodeGenerator(code, maxSize, isa), m_key(key) {
    const bool fb = m_key.fb() != 0;
    if (m_key.zb() != 0)
        m_enabled |= kDepth;
    if (fb && m_key.fge)
        m_enabled |= kFog;
    if (fb && m_key.tfx != 4)
        m_enabled |= kTexture;
    if (fb && !(m_key.tfx == 1 && m_key.tcc))
        m_enabled |= kColour;
}

// Register use: rcx vertices, rdx index, r8 gradient, r9 local data; ymm4
// holds 8.0 in every lane and ymm5 + s the lane offsets i - s; ymm0-3 are
// scratch.
void GSSetupPrimCodeGenerator::EmitSetupFunction() {
    const bool table = ((m_enabled & (kDepth | kFog)) && m_key.prim != 3) ||
                       (m_enabled & kTexture) || ((m_enabled & kColour) && m_key.iip);
    // The Windows x64 convention has the callee keep xmm6 to xmm15. Eight start positions occupy
    // ymm5 to ymm12, hence seven saves; notest uses start 0 alone, in ymm5.
    int saved = 3;
    if (m_key.notest) {
        saved = 1;
        m_manyRegisters = false;
    } else if (table) {
        saved = 7;
        m_manyRegisters = true;
    }
    m_starts = m_key.notest ? 1 : 8;

    // On entry rsp is 8 past a multiple of 16, so the extra 8 realigns it for vmovdqa; seven saves
    // give 120 bytes.
    const int frame = saved * 16 + 8;
    sub(rsp, frame);
    for (int i = 0; i < saved; i++)
        vmovdqa(ptr[rsp + i * 16], Xmm(6 + i));

    // Must come before the emitters, which reuse rax for vertex addresses.
    if (table) {
        mov(rax, reinterpret_cast<std::uint64_t>(&ScanlineConstants.eight));
        vbroadcastss(ymm4, ptr[rax]);
        // The offsets of start position s begin 8 - s floats after the 8.0.
        for (int s = 0; s < m_starts; s++) {
            if (requireAVX("GSNewCodeGenerator::vmovups"))
                CodeGenerator::vmovups(Ymm(5 + s), ptr[rax + (8 - s) * 4]);
        }
    }

    EmitDepthAndFogSteps();
    EmitTextureSteps();
    EmitColourSteps();

    for (int i = 0; i < saved; i++)
        vmovdqa(Xmm(6 + i), ptr[rsp + i * 16]);
    add(rsp, frame);
    EmitVzeroupper();
    ret();
}

void GSSetupPrimCodeGenerator::EmitVertexAddress(int position) {
    movzx(eax, word[rdx + position * 2]);
    // Multiplies by the 64-byte vertex size asserted above; index 3 gives offset 192. The movzx
    // into eax has already cleared the upper half of rax.
    shl(eax, 6);
    add(rax, rcx);
}

void GSSetupPrimCodeGenerator::EmitPairWords(const Xmm& x, const Xmm& t) {
    // t = dwords 2, 3 moved down and shifted into the upper words.
    vpshufd(t, x, 0x0E);
    // The blend mask 0xAA takes the odd words from t. With r = 0x10 and b = 0x20, dword 0 ends as
    // 0x00200010. Dwords 2 and 3 hold leftovers that the callers ignore.
    vpslld(t, 16);
    vpblendw(x, t, 0xAA);
}

// The slots differ by source: a sprite vertex has fog in pos lane 3 and integer depth in tex lane
// 3, while the gradient has fog in tex lane 3 and depth as a double in the upper half of pos.
void GSSetupPrimCodeGenerator::EmitDepthAndFogSteps() {
    if (!(m_enabled & (kDepth | kFog)))
        return;
    if (m_enabled & kFog) {
        if (m_key.prim == 3) {
            EmitVertexAddress(1);
            vcvttps2dq(xmm0, ptr[rax + kPos]);
            vpextrd(dword[r9 + offsetof(GSScanlineLocalData, spriteF)], xmm0, 3);
        } else {
            vbroadcastss(ymm0, ptr[r8 + kTex + 12]);
            vmulps(xmm1, xmm0, xmm4);
            if (Live())
                CodeGenerator::vcvtps2dq(xmm1, xmm1);
            vpextrd(dword[r9 + kGroup + offsetof(ScanlineGroupStep, f)], xmm1, 0);
            for (int s = 0; s < m_starts; s++) {
                vmulps(ymm1, ymm0, Ymm(5 + s));
                vcvttps2dq(ymm1, ymm1);
                // Each lane's low word into both of its words.
                vpshuflw(ymm1, ymm1, 0xA0);
                vpshufhw(ymm1, ymm1, 0xA0);
                vmovdqa(ptr[r9 + StartField(s, offsetof(ScanlineStartSteps, f))], ymm1);
            }
        }
    }
    if (m_enabled & kDepth) {
        if (m_key.prim == 3) {
            EmitVertexAddress(1);
            if (Live()) {
                // Copied as a raw 32-bit integer, since a float would lose the low bits of a large
                // depth.
                mov(r10d, dword[rax + kTex + 12]);
                mov(dword[r9 + offsetof(GSScanlineLocalData, spriteZ)], r10d);
            }
        } else {
            vmovq(xmm0, qword[r8 + kPos + 8]);
            vcvtss2sd(xmm1, xmm4, xmm4);
            vmulsd(xmm1, xmm0, xmm1);
            vmovq(qword[r9 + kGroup + offsetof(ScanlineGroupStep, z)], xmm1);
            if (Live())
                CodeGenerator::vcvtsd2ss(xmm0, xmm0, xmm0);
            vbroadcastss(ymm0, xmm0);
            for (int s = 0; s < m_starts; s++) {
                vmulps(ymm1, ymm0, Ymm(5 + s));
                vmovaps(ptr[r9 + StartField(s, offsetof(ScanlineStartSteps, z))], ymm1);
            }
        }
    }
}

void GSSetupPrimCodeGenerator::EmitTextureSteps() {
    if (!(m_enabled & kTexture))
        return;
    vmovaps(xmm0, ptr[r8 + kTex]);
    vmulps(xmm0, xmm0, xmm4);
    if (m_key.fst)
        vcvttps2dq(xmm0, xmm0);
    vmovdqa(ptr[r9 + kGroup + offsetof(ScanlineGroupStep, stq)], xmm0);

    // fst keeps integer u and v and drops q. A gradient of 1.5 gives a group step of 12 and, from
    // start 0, offsets 0, 1, 3, 4, 6, 7, 9, 10.
    const int lanes = m_key.fst ? 2 : 3;
    static constexpr std::size_t kField[3] = {offsetof(ScanlineStartSteps, s),
                                              offsetof(ScanlineStartSteps, t),
                                              offsetof(ScanlineStartSteps, q)};
    for (int c = 0; c < lanes; c++) {
        vbroadcastss(ymm0, ptr[r8 + kTex + c * 4]);
        for (int s = 0; s < m_starts; s++) {
            vmulps(ymm1, ymm0, Ymm(5 + s));
            if (m_key.fst)
                vcvttps2dq(ymm1, ymm1);
            vmovaps(ptr[r9 + StartField(s, kField[c])], ymm1);
        }
    }
}

void GSSetupPrimCodeGenerator::EmitColourSteps() {
    if (!(m_enabled & kColour))
        return;
    if (m_key.iip) {
        vmovaps(xmm0, ptr[r8 + kRgba]);
        vmulps(xmm0, xmm0, xmm4);
        vcvttps2dq(xmm0, xmm0);
        // (r, g, b, a) -> rb = r | b << 16, ga = g | a << 16.
        EmitPairWords(xmm0, xmm1);
        vmovq(qword[r9 + kGroup + offsetof(ScanlineGroupStep, rb)], xmm0);

        // rb from the red (0) and blue (2) gradients, ga from green (1) and
        // alpha (3).
        static constexpr int kPair[2][2] = {{0, 2}, {1, 3}};
        static constexpr std::size_t kField[2] = {offsetof(ScanlineStartSteps, rb),
                                                  offsetof(ScanlineStartSteps, ga)};
        for (int p = 0; p < 2; p++) {
            vbroadcastss(ymm0, ptr[r8 + kRgba + kPair[p][0] * 4]);
            vbroadcastss(ymm1, ptr[r8 + kRgba + kPair[p][1] * 4]);
            for (int s = 0; s < m_starts; s++) {
                vmulps(ymm2, ymm0, Ymm(5 + s));
                vcvttps2dq(ymm2, ymm2);
                vmulps(ymm3, ymm1, Ymm(5 + s));
                vcvttps2dq(ymm3, ymm3);
                // The shift drops the upper half of blue or alpha and the blend keeps just the low
                // word of red or green, so a negative offset cannot spill into its neighbour: -3
                // with 5 packs to 0x0005FFFD.
                vpslld(ymm3, 16);
                vpblendw(ymm2, ymm3, 0xAA);
                vmovdqa(ptr[r9 + StartField(s, kField[p])], ymm2);
            }
        }
    } else {
        // Flat shading takes one vertex's colour: position 2 for prim 2, position 1 for prims 1
        // and 3, position 0 for prim 0.
        static constexpr int kLast[4] = {0, 1, 2, 1};
        EmitVertexAddress(kLast[m_key.prim]);
        vcvttps2dq(xmm0, ptr[rax + kRgba]);
        EmitPairWords(xmm0, xmm1);
        // Without a texture the colour is stored as 0-255, not scaled by 128.
        if (m_key.tfx == 4)
            vpsrlw(xmm0, 7);
        vpbroadcastd(ymm1, xmm0);
        vmovdqa(ptr[r9 + offsetof(GSScanlineLocalData, flatRB)], ymm1);
        vpshufd(xmm0, xmm0, 0x55);
        vpbroadcastd(ymm1, xmm0);
        vmovdqa(ptr[r9 + offsetof(GSScanlineLocalData, flatGA)], ymm1);
    }
}

} // namespace isa_native
