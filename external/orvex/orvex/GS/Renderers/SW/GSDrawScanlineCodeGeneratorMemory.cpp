// The sections that touch local memory: the depth test and its read, the
// depth write, the frame address and read, and the frame's conversion and
// write.

#include <cstddef>

#include "GSDrawScanlineCodeGenerator.h"

namespace isa_native {

#define LD(field) static_cast<int>(offsetof(GSScanlineLocalData, field))
#define DP(field) DrawParamsOffset(&ScanlineDrawParams::field)

// Leaves the depth address in r8 and the new depths in depthSource for EmitDepthStore, and adds
// the lanes that fail to ymm15. s1 and s2 are scratch.
void GSDrawScanlineCodeGenerator::EmitDepthCompare(const Ymm& s1, const Ymm& s2) {
    auto& c = X();
    mov(r8d, dword[rsi + 4]);
    add(r8d, dword[rdi + 4]);
    // Wraps the sum within 2^21 units of 16 bits, which is 4 MB.
    and_(r8d, 0x1FFFFF);

    if (Sprite()) {
        c.vpbroadcastd(ymm0, dword[r10 + LD(spriteZ)]);
    } else if (m_key.zequal) {
        c.vmovdqa(ymm0, ymm8);
    } else {
        c.vmovapd(ymm7, ptr[r10 + LD(zLowLanes)]);
        if (m_key.zoverflow) {
            // z - (2^31 + 0.5 - 2^-21) rounded to nearest, then + 2^31: the
            // unsigned truncation of depths up to 2^32 - 1.
            mov(rax, 0xC1E00000000FFFFFull);
            c.vmovq(xmm1, rax);
            c.vbroadcastsd(ymm1, xmm1);
            c.vaddpd(ymm0, ymm7, ymm1);
            c.vaddpd(ymm1, ymm8, ymm1);
            c.vcvtpd2dq(xmm0, ymm0);
            c.vcvtpd2dq(xmm1, ymm1);
            c.vinserti128(ymm0, ymm0, xmm1, 1);
            // Adding 2^31 with wrap-around undoes the bias: 3000000000 was converted as 852516352
            // and comes back as the unsigned 3000000000.
            c.vpcmpeqd(ymm1, ymm1, ymm1);
            c.vpslld(ymm1, ymm1, 31);
            c.vpaddd(ymm0, ymm0, ymm1);
        } else {
            c.vcvttpd2dq(xmm0, ymm7);
            c.vcvttpd2dq(xmm1, ymm8);
            c.vinserti128(ymm0, ymm0, xmm1, 1);
        }
    }
    if (!Sprite() && m_key.zclamp && m_key.zpsm != 0) {
        // Limits the depth to the format's largest value: 0xFFFFFF for zpsm 1, 0xFFFF for zpsm 2.
        c.vpcmpeqd(ymm1, ymm1, ymm1);
        c.vpsrld(ymm1, ymm1, static_cast<std::uint8_t>(8 * m_key.zpsm));
        c.vpminud(ymm0, ymm0, ymm1);
    }
    if (m_key.zw)
        c.vmovdqa(ptr[r10 + LD(depthSource)], ymm0);
    if (!m_key.ztest)
        return;

    EmitGroupLoad(s2, r8);
    // Saved as read, before the compare strips or biases it, because EmitDepthStore writes these
    // bytes back.
    if (m_key.zw && m_key.zpsm != 2)
        c.vmovdqa(ptr[r10 + LD(depthDest)], s2);
    switch (m_key.zpsm) {
    case 0:
        // Both biased by 2^31 so that the signed compare orders them as
        // unsigned values.
        c.vpcmpeqd(s1, s1, s1);
        c.vpslld(s1, s1, 31);
        c.vpsubd(ymm0, ymm0, s1);
        c.vpsubd(s2, s2, s1);
        break;
    case 1:
        c.vpslld(s2, s2, 8);
        c.vpsrld(s2, s2, 8);
        break;
    default:
        c.vpslld(s2, s2, 16);
        c.vpsrld(s2, s2, 16);
        break;
    }
    // With source and destination both 100, ztst 2 passes and ztst 3 fails.
    if (m_key.ztst == 2) {
        c.vpcmpgtd(s2, s2, ymm0);
        c.vpor(ymm15, ymm15, s2);
    } else if (m_key.ztst == 3) {
        c.vpcmpgtd(s2, ymm0, s2);
        c.vpcmpeqd(s1, s1, s1);
        c.vpxor(s2, s2, s1);
        c.vpor(ymm15, ymm15, s2);
    }
    EmitJumpStepIfAllFailed(ymm15);
}

// With the old depths at hand the kept bytes are blended in and pairs can be stored whole;
// otherwise the store goes by the bits in edx alone.
void GSDrawScanlineCodeGenerator::EmitDepthStore() {
    auto& c = X();
    c.vmovdqa(ymm1, ptr[r10 + LD(depthSource)]);
    if (m_key.ztest && m_key.zpsm < 2) {
        // A mask byte with its top bit set keeps the byte read.
        c.vpblendvb(ymm1, ymm1, ptr[r10 + LD(depthDest)], ymm4);
        EmitGroupStore(ymm1, r8, m_key.zpsm, true, 8);
    } else {
        EmitGroupStore(ymm1, r8, m_key.zpsm, false, 8);
    }
}

// Leaves the frame address in ebx for EmitFrameStore and the old pixels in ymm2 for the
// destination alpha test, the blend and the final merge.
void GSDrawScanlineCodeGenerator::EmitFrameFetch() {
    mov(ebx, dword[rsi]);
    add(ebx, dword[rdi]);
    and_(ebx, 0x1FFFFF);
    if (m_key.rfb)
        EmitGroupLoad(ymm2, rbx);
    else if (m_key.date || m_key.abe || m_key.aa1)
        // Nothing read counts as zero, as in the reference path.
        X().vpxor(ymm2, ymm2, ymm2);
}

void GSDrawScanlineCodeGenerator::EmitFrameStore() {
    auto& c = X();
    if (m_key.fpsm == 2 && m_key.dthe) {
        // The row number saved by EmitSpanSetup picks one of four 32-byte rows: 16 bytes for r/b,
        // then 16 for g/a. The offsets go in before the clamp, so a sum beyond 255 is still
        // handled below.
        mov(rax, ptr[rsp]);
        and_(eax, 3);
        shl(eax, 5);
        add(rax, ptr[r12 + DP(ditherRows)]);
        c.vbroadcasti128(ymm0, ptr[rax]);
        c.vpaddw(ymm5, ymm5, ymm0);
        c.vbroadcasti128(ymm0, ptr[rax + 16]);
        c.vpaddw(ymm6, ymm6, ymm0);
    }
    if (!m_key.cclamp) {
        // Keeps the low 8 bits, so 260 becomes 4 and -1 becomes 255. After this the pack has
        // nothing left to saturate; with cclamp set it does the clamping itself.
        c.vpsllw(ymm5, ymm5, 8);
        c.vpsrlw(ymm5, ymm5, 8);
        c.vpsllw(ymm6, ymm6, 8);
        c.vpsrlw(ymm6, ymm6, 8);
    }
    // Interleaves to r, g, b, a words. Unpack and pack both work within 128-bit halves, so the
    // pixels end in their original lanes.
    c.vpunpcklwd(ymm0, ymm5, ymm6);
    c.vpunpckhwd(ymm1, ymm5, ymm6);
    c.vpackuswb(ymm5, ymm0, ymm1);
    if (m_key.fba && m_key.fpsm != 1) {
        c.vpcmpeqd(ymm0, ymm0, ymm0);
        c.vpslld(ymm0, ymm0, 31);
        c.vpor(ymm5, ymm5, ymm0);
    }
    if (m_key.fpsm == 2) {
        EmitDwordConstant(ymm0, 0x00F800F8u);
        c.vpand(ymm0, ymm0, ymm5);
        EmitDwordConstant(ymm1, 0x8000F800u);
        c.vpand(ymm1, ymm1, ymm5);
        // Moves r to bits 0-4, b to 10-14, g to 5-9 and alpha to 15. Copies of b and alpha are
        // also left above bit 15, which does no harm because the 16-bit store takes the low word
        // of each lane.
        c.vpsrld(ymm5, ymm0, 3);
        c.vpsrld(ymm0, ymm0, 9);
        c.vpor(ymm5, ymm5, ymm0);
        c.vpsrld(ymm0, ymm1, 6);
        c.vpor(ymm5, ymm5, ymm0);
        c.vpsrld(ymm1, ymm1, 16);
        c.vpor(ymm5, ymm5, ymm1);
    }
    if (m_key.rfb) {
        // Set mask bits take the old pixel and clear ones the new. Failed lanes have an all-ones
        // mask, so they come out unchanged, which lets the store treat the value as merged.
        c.vpand(ymm0, ymm2, ymm3);
        c.vpandn(ymm5, ymm3, ymm5);
        c.vpor(ymm5, ymm5, ymm0);
    }
    EmitGroupStore(ymm5, rbx, m_key.fpsm, m_key.rfb, 0);
}

#undef LD
#undef DP

} // namespace isa_native
