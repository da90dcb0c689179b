// The frame of the generated draw-scanline function: the Windows x64
// prologue and epilogue, the span set-up, the loop over groups of 8 pixels
// with its masks, the group advance, the write-mask bits and the group loads
// and stores shared by the depth and frame sections.
//
// Registers: rcx pixels left after the group minus 8, rdx the write-mask bits
// (set-up: the start-step record), rbx the group's frame address, rsi the
// row's offset pair, rdi the group's column pair, r8 the depth address, r9
// local memory (set-up: the span record), r10 local data, r11 the palette,
// r12 the draw data, r13 the texel base, r14 the constant table. ymm15 fail
// mask, ymm13/14 vertex colour, ymm5/6 working colour, ymm7/8 depth, ymm9
// fog, ymm10-12 texture coordinates, ymm3/4 frame and depth write masks,
// ymm2 the frame read, ymm0/1 scratch.

#include <cstddef>

#include "GSDrawScanline.h"
#include "GSDrawScanlineCodeGenerator.h"
#include "GSScanlineConstants.h"

namespace isa_native {

namespace {
// top, xmm6-xmm15, then 32 bytes of horizontal bilinear weights.
constexpr int kStackArea = 208;
// rsp + 176 + 6 pushes + return address + 32 shadow bytes.
constexpr int kFifthArgument = kStackArea + 6 * 8 + 8 + 32;
constexpr int kStartSize = sizeof(ScanlineStartSteps);
// EmitSpanSetup adds the record's offset straight to r10 with no field offset, so the start steps
// have to stay the first member.
static_assert(offsetof(GSScanlineLocalData, startSteps) == 0);
} // namespace

#define LD(field) static_cast<int>(offsetof(GSScanlineLocalData, field))
#define DP(field) DrawParamsOffset(&ScanlineDrawParams::field)

// Emits the tests from cheap to costly, so that a group with no lane left can jump to "step"
// early. The order also follows register reuse: sampling overwrites ymm3 and ymm4, so the write
// masks are loaded after it, and blending reuses ymm4 and ymm15, so the mask bits and the depth
// store come before it.
void GSDrawScanlineCodeGenerator::EmitScanlineFunction() {
    if (m_key.breakpoint)
        db(0xCC);
    if (GSDrawScanline::UseReferenceDrawScanline(m_key.key)) {
        // The jump is emitted ahead of the prologue, so the reference function finds the arguments
        // and the stack as the caller left them.
        EmitJumpTo(m_key.edge
                       ? reinterpret_cast<const void*>(&GSDrawScanline::ReferenceDrawEdge)
                       : reinterpret_cast<const void*>(&GSDrawScanline::ReferenceDrawScanline));
        return;
    }
    EmitPrologue();
    EmitSpanSetup();
    if (!m_key.edge)
        align(16);
    L("loop");

    const bool textured = Textured();
    // The scratch pair is chosen from registers that later sections fill anew: the texel pair
    // before sampling, or the frame read and frame mask before they are loaded.
    if (m_key.zb() != 0) {
        if (textured)
            EmitDepthCompare(ymm5, ymm6);
        else
            EmitDepthCompare(ymm2, ymm3);
    }
    if (textured) {
        if (m_useMipmap)
            EmitMipTexelSample();
        else
            EmitTexelSample();
    }
    if (FrameUsed())
        EmitCombineAlpha();
    EmitLoadWriteMasks();
    if (FrameUsed())
        EmitAlphaCompare();
    if (m_key.fwrite) {
        EmitCombineColour();
        if (m_key.fge)
            EmitFogMix();
    }
    if (FrameUsed()) {
        EmitFrameFetch();
        EmitDestAlphaCompare();
    }
    EmitWriteMaskBits();
    if (m_key.zw)
        EmitDepthStore();
    if (m_key.fwrite) {
        // Anti-aliasing blends even with abe off, because EmitCombineAlpha has put the coverage in
        // the alpha.
        if (m_key.abe || m_key.aa1)
            EmitBlendEquation();
        EmitFrameStore();
    }

    L("step");
    if (!m_key.edge) {
        // ecx is the count left minus 8, so zero or less means this group was the last. An aligned
        // span of 20 pixels runs with 12, 4 and -4: three groups.
        test(ecx, ecx);
        jle("exit", T_NEAR);
        EmitGroupAdvance();
        jmp("loop", T_NEAR);
    }
    L("exit");
    EmitEpilogue();
}

void GSDrawScanlineCodeGenerator::EmitPrologue() {
    push(rbx);
    push(rsi);
    push(rdi);
    push(r12);
    push(r13);
    push(r14);
    // On entry rsp is 8 past a multiple of 16, and six pushes and 208 bytes keep it so. That makes
    // rsp + 8 aligned, as the vmovdqa saves need, and leaves the 8 bytes at rsp for the row number
    // used by dithering.
    sub(rsp, kStackArea);
    for (int i = 0; i < 10; i++)
        X().vmovdqa(ptr[rsp + 8 + 16 * i], Xmm(6 + i));
    mov(r10, ptr[rsp + kFifthArgument]);
    const auto table = reinterpret_cast<std::intptr_t>(&ScanlineConstants);
    const std::intptr_t d = table - RunningAddress(getCode());
    // The short form needs the table within a signed 32-bit distance. The second pair of compares
    // repeats the check for an instruction up to 1 MB past the start of the code.
    if (d >= INT32_MIN && d <= INT32_MAX && d - 0x100000 >= INT32_MIN && d - 0x100000 <= INT32_MAX)
        lea(r14, ptr[rip + RipTarget(&ScanlineConstants)]);
    else
        mov(r14, static_cast<std::uint64_t>(table));
    mov(r12, ptr[r10 + LD(draw)]);
    if (Textured() && m_key.tlu)
        mov(r11, ptr[r12 + DP(palette)]);
}

// Undoes EmitPrologue in reverse. Clearing the upper halves comes after the restores and does not
// harm them, since the caller's values are in the low 128 bits.
void GSDrawScanlineCodeGenerator::EmitEpilogue() {
    for (int i = 0; i < 10; i++)
        X().vmovdqa(Xmm(6 + i), ptr[rsp + 8 + 16 * i]);
    add(rsp, kStackArea);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rdi);
    pop(rsi);
    pop(rbx);
    EmitVzeroupper();
    ret();
}

// d = the span mask bytes from max(-ecx, 0), one sign-extended byte a lane:
// the lanes past the span's end all ones.
void GSDrawScanlineCodeGenerator::EmitRightMask(const Ymm& d) {
    // For ecx = -3 this gives 3, and the load from byte 3 masks the last three lanes; for zero or
    // more it gives 0 and masks none. A span of at least one pixel keeps ecx at -7 or above here.
    mov(eax, ecx);
    sar(eax, 31);
    and_(eax, ecx);
    neg(eax);
    X().vpmovsxbd(d, qword[r14 + rax]);
}

// Turns the arguments (pixel count, left, top, span record) into the loop's registers. Everything
// read from the span record has to come before r9 is given to local memory near the end.
void GSDrawScanlineCodeGenerator::EmitSpanSetup() {
    auto& c = X();
    if (m_key.fwrite && m_key.fpsm == 2 && m_key.dthe)
        mov(ptr[rsp], r8);
    if (!m_key.notest) {
        // Rounds left down to a group of 8 and keeps the skipped pixels in edx. For left 13 and 10
        // pixels: ebx = 8, skip = 5, ecx = 7, so the first group masks lanes 0-4, and the second
        // runs with ecx = -1 and masks its last lane.
        mov(ebx, edx);
        and_(ebx, ~7);
        and_(edx, 7);
        lea(ecx, ptr[rcx + rdx - 8]);
        // Left mask: the bytes from 16 - skip.
        lea(rax, ptr[r14 + 16]);
        sub(rax, rdx);
        c.vpmovsxbd(ymm15, qword[rax]);
        EmitRightMask(ymm0);
        // Both masks are needed at once, since a short span can begin and end in the same group.
        c.vpor(ymm15, ymm15, ymm0);
    } else {
        // Without tests the span is taken as whole groups from an aligned left, so the skip is 0
        // and the first start record is used.
        mov(ebx, edx);
        sub(ecx, 8);
        xor_(edx, edx);
    }
    and_(r8d, 2047);
    mov(rax, ptr[r12 + DP(rowOffsets)]);
    lea(rsi, ptr[rax + r8 * 8]);
    // The column table has one 8-byte pair for every 4 pixels: x = 24 gives entry 6. A group
    // therefore moves rdi by two entries, 16 bytes. In each pair the first dword is for the frame
    // and the second for depth.
    mov(eax, ebx);
    shr(eax, 2);
    and_(eax, 511);
    mov(rdi, ptr[r12 + DP(columnOffsets)]);
    lea(rdi, ptr[rdi + rax * 8]);
    // Picks the start record for this skip; its values are added to the span's start value to give
    // each of the 8 lanes its own.
    imul(edx, edx, kStartSize);
    add(rdx, r10);

    const int tex = static_cast<int>(offsetof(GSVertexSW, tex));
    const int rgba = static_cast<int>(offsetof(GSVertexSW, rgba));
    if (!Sprite()) {
        if (FogUsed()) {
            c.vcvttss2si(eax, dword[r9 + tex + 12]);
            c.vmovd(xmm9, eax);
            c.vpbroadcastw(ymm9, xmm9);
            c.vpaddw(ymm9, ymm9, ptr[rdx + offsetof(ScanlineStartSteps, f)]);
        }
        if (m_key.zb() != 0) {
            const int zd = static_cast<int>(offsetof(GSVertexSW, p.zd));
            if (m_key.zequal) {
                // The 64-bit conversion lets depths from 2^31 to 2^32 - 1 through; their low 32
                // bits are then the unsigned depth.
                c.vcvttsd2si(rax, qword[r9 + zd]);
                c.vmovd(xmm8, eax);
                c.vpbroadcastd(ymm8, xmm8);
            } else {
                c.vbroadcastsd(ymm0, qword[r9 + zd]);
                c.vcvtps2pd(ymm7, xword[rdx + offsetof(ScanlineStartSteps, z)]);
                c.vaddpd(ymm7, ymm0, ymm7);
                // The low four depths also live in memory because blending uses ymm7 as scratch;
                // the loop reloads them from there.
                c.vmovapd(ptr[r10 + LD(zLowLanes)], ymm7);
                c.vcvtps2pd(ymm8, xword[rdx + offsetof(ScanlineStartSteps, z) + 16]);
                c.vaddpd(ymm8, ymm0, ymm8);
            }
        }
    } else if (FogUsed()) {
        c.vpbroadcastw(ymm9, word[r10 + LD(spriteF)]);
    }
    if (FrameUsed()) {
        if (m_key.edge) {
            // The top 7 bits of the record's first word become a coverage from 0 to 127, so 65535
            // gives 127, just under the 0x80 that stands for full.
            movzx(eax, word[r9]);
            shr(eax, 9);
            c.vmovd(xmm0, eax);
            c.vpbroadcastw(ymm0, xmm0);
            c.vmovdqa(ptr[r10 + LD(edgeCoverage)], ymm0);
        }
        if (Textured())
            EmitTextureCoordinates();
        if (ColourNeeded()) {
            if (m_key.iip) {
                // r, g, b, a truncated, then arranged as r | b << 16 and
                // g | a << 16.
                c.vcvttps2dq(xmm0, xword[r9 + rgba]);
                // The dword shuffle orders the channels r, b, g, a; the word shuffles then pack
                // each pair into the low dword of its half.
                c.vpshufd(xmm0, xmm0, 0xD8);
                c.vpshuflw(xmm0, xmm0, 0xD8);
                c.vpshufhw(xmm0, xmm0, 0xD8);
                c.vpbroadcastd(ymm13, xmm0);
                c.vpshufd(xmm0, xmm0, 0x02);
                c.vpbroadcastd(ymm14, xmm0);
                c.vpaddw(ymm13, ymm13, ptr[rdx + offsetof(ScanlineStartSteps, rb)]);
                c.vpaddw(ymm14, ymm14, ptr[rdx + offsetof(ScanlineStartSteps, ga)]);
            } else {
                c.vmovdqa(ymm13, ptr[r10 + LD(flatRB)]);
                c.vmovdqa(ymm14, ptr[r10 + LD(flatGA)]);
            }
        }
    }
    mov(r9, ptr[r12 + DP(localMem)]);
    if (Textured()) {
        if (m_useMipmap)
            lea(r13, ptr[r12 + DP(levelTexels)]);
        else
            mov(r13, ptr[r12 + DP(levelTexels)]);
    }
}

// Moves the interpolated values on by 8 pixels. It is also reached from groups that were skipped
// early, so it relies on nothing that the tests, sampling or blending leave behind.
void GSDrawScanlineCodeGenerator::EmitGroupAdvance() {
    auto& c = X();
    sub(ecx, 8);
    add(rdi, 16);
    if (!Sprite()) {
        if (m_key.zb() != 0 && !m_key.zequal) {
            c.vbroadcastsd(ymm0, qword[r10 + LD(groupStep.z)]);
            c.vaddpd(ymm8, ymm8, ymm0);
            c.vaddpd(ymm7, ymm0, ptr[r10 + LD(zLowLanes)]);
            c.vmovapd(ptr[r10 + LD(zLowLanes)], ymm7);
        }
        if (FogUsed()) {
            c.vpbroadcastw(ymm0, word[r10 + LD(groupStep.f)]);
            c.vpaddw(ymm9, ymm9, ymm0);
        }
    }
    if (Textured()) {
        if (m_key.fst) {
            c.vpbroadcastd(ymm0, dword[r10 + LD(groupStep.uv)]);
            c.vpaddd(ymm10, ymm10, ymm0);
            // A sprite's v is constant along the row, so its step is left out except with
            // mipmapping.
            if (!Sprite() || m_useMipmap) {
                c.vpbroadcastd(ymm0, dword[r10 + LD(groupStep.uv) + 4]);
                c.vpaddd(ymm11, ymm11, ymm0);
            }
        } else {
            c.vbroadcastss(ymm0, dword[r10 + LD(groupStep.stq)]);
            c.vaddps(ymm10, ymm10, ymm0);
            c.vbroadcastss(ymm0, dword[r10 + LD(groupStep.stq) + 4]);
            c.vaddps(ymm11, ymm11, ymm0);
            c.vbroadcastss(ymm0, dword[r10 + LD(groupStep.stq) + 8]);
            c.vaddps(ymm12, ymm12, ymm0);
        }
    }
    if (ColourNeeded() && m_key.iip) {
        c.vpxor(ymm1, ymm1, ymm1);
        c.vpbroadcastd(ymm0, dword[r10 + LD(groupStep.rb)]);
        c.vpaddw(ymm13, ymm13, ymm0);
        // Stops a falling gradient at 0. The later shift by 7 is a logical one, so a word of -1
        // would turn into 511.
        c.vpmaxsw(ymm13, ymm13, ymm1);
        c.vpbroadcastd(ymm0, dword[r10 + LD(groupStep.ga)]);
        c.vpaddw(ymm14, ymm14, ymm0);
        c.vpmaxsw(ymm14, ymm14, ymm1);
    }
    // Replaces the mask instead of adding to it: the failures of the last group and the left edge
    // of the first must not carry over.
    if (!m_key.notest)
        EmitRightMask(ymm15);
}

// A set bit means keep the old bit. The masks are loaded again for each group because the tests OR
// their failures into them.
void GSDrawScanlineCodeGenerator::EmitLoadWriteMasks() {
    if (m_key.fwrite)
        X().vpbroadcastd(ymm3, dword[r12 + DP(frameMask)]);
    if (m_key.zw)
        X().vpbroadcastd(ymm4, dword[r12 + DP(depthMask)]);
}

// Gives edx two bits per pixel, set where something may be written: bits 0-7 frame lanes 0-3, 8-15
// depth lanes 0-3, and 16-31 the same for lanes 4-7. A lane is closed when its mask is all ones; a
// partly masked one stays open and needs the merge. Frame lane 5 alone gives bits 18 and 19.
void GSDrawScanlineCodeGenerator::EmitWriteMaskBits() {
    if (m_key.notest || (!m_key.fwrite && !m_key.zw))
        return;
    auto& c = X();
    c.vpcmpeqd(ymm1, ymm1, ymm1);
    if (m_key.fwrite)
        c.vpor(ymm3, ymm3, ymm15);
    if (m_key.zw)
        c.vpor(ymm4, ymm4, ymm15);
    if (m_key.fwrite && m_key.zw) {
        c.vpcmpeqd(ymm0, ymm3, ymm1);
        c.vpcmpeqd(ymm1, ymm4, ymm1);
        c.vpackssdw(ymm0, ymm0, ymm1);
    } else {
        c.vpcmpeqd(ymm0, m_key.fwrite ? ymm3 : ymm4, ymm1);
        // With a single buffer the same bits fill both positions, so either bit base finds them.
        c.vpackssdw(ymm0, ymm0, ymm0);
    }
    c.vpmovmskb(edx, ymm0);
    not_(edx);
}

// Addresses count 16-bit units, hence the factor 2. The group lies in memory as four pixel pairs
// 16 bytes apart. xmm1 is scratch, so d must be another register.
void GSDrawScanlineCodeGenerator::EmitGroupLoad(const Ymm& d, const Reg64& addr) {
    auto& c = X();
    const Xmm lo(d.getIdx());
    c.vmovq(lo, qword[r9 + addr * 2]);
    c.vmovhps(lo, lo, qword[r9 + addr * 2 + 16]);
    c.vmovq(xmm1, qword[r9 + addr * 2 + 32]);
    c.vmovhps(xmm1, xmm1, qword[r9 + addr * 2 + 48]);
    c.vinserti128(d, d, xmm1, 1);
}

void GSDrawScanlineCodeGenerator::EmitLaneStore(const Xmm& half, int lane, const Reg64& addr,
                                                int offset, unsigned psm) {
    auto& c = X();
    const auto slot = dword[r9 + addr * 2 + offset];
    switch (psm) {
    case 0:
        c.vpextrd(slot, half, lane);
        break;
    case 1:
        // The double xor changes the low 24 bits and keeps the top byte: 0xAA112233 with a new
        // 0x00445566 becomes 0xAA445566.
        c.vpextrd(eax, half, lane);
        xor_(eax, slot);
        and_(eax, 0x00FFFFFF);
        xor_(slot, eax);
        break;
    case 2:
        c.vpextrw(word[r9 + addr * 2 + offset], half, 2 * lane);
        break;
    default:
        break;
    }
}

// merged says that value already holds the old contents wherever nothing may change, so a pair can
// be written whole if either pixel is open. The low half of value is overwritten with the high
// one. bitBase, 0 for frame and 8 for depth, also keeps the label names of the two stores apart.
void GSDrawScanlineCodeGenerator::EmitGroupStore(const Ymm& value, const Reg64& addr, unsigned psm,
                                                 bool merged, int bitBase) {
    auto& c = X();
    const Xmm lo(value.getIdx());
    const bool pairs = m_key.notest ? (merged ? psm < 2 : psm == 0) : merged && psm < 2;
    int label = 0;
    const auto guarded = [&](std::uint32_t bits, auto&& store) {
        if (m_key.notest) {
            store();
            return;
        }
        const std::string skip = "store" + std::to_string(bitBase) + "_" + std::to_string(label++);
        test(edx, bits);
        jz(skip, T_NEAR);
        store();
        L(skip);
    };
    // A group whose pixels are all written (inside a span) takes four pair
    // stores without tests; writing a 32-bit pixel pair whole is the same as
    // writing both pixels.
    const bool wholeGroup = !m_key.notest && (pairs || psm == 0);
    const std::string tested = "tested" + std::to_string(bitBase);
    const std::string stored = "stored" + std::to_string(bitBase);
    if (wholeGroup) {
        // The group's 16 bits: 0x00FF00FF for base 0, 0xFF00FF00 for base 8.
        const std::uint32_t all = (0xFFu << bitBase) | (0xFFu << (bitBase + 16));
        mov(eax, edx);
        and_(eax, all);
        cmp(eax, all);
        jne(tested, T_NEAR);
        for (int h = 0; h < 2; h++) {
            if (h == 1)
                c.vextracti128(lo, value, 1);
            c.vmovq(qword[r9 + addr * 2 + 32 * h], lo);
            c.vmovhps(qword[r9 + addr * 2 + 32 * h + 16], lo);
        }
        jmp(stored, T_NEAR);
        L(tested);
    }
    for (int h = 0; h < 2; h++) {
        if (h == 1)
            c.vextracti128(lo, value, 1);
        const int bits = bitBase + 16 * h;
        if (pairs) {
            guarded(0x0Fu << bits, [&] { c.vmovq(qword[r9 + addr * 2 + 32 * h], lo); });
            guarded(0xF0u << bits, [&] { c.vmovhps(qword[r9 + addr * 2 + 32 * h + 16], lo); });
        } else {
            for (int l = 0; l < 4; l++) {
                // Lane 5 is h = 1, l = 1, at byte 36.
                const int offset = 32 * h + 16 * (l >> 1) + 4 * (l & 1);
                guarded(3u << (bits + 2 * l), [&] { EmitLaneStore(lo, l, addr, offset, psm); });
            }
        }
    }
    if (wholeGroup)
        L(stored);
}

void GSDrawScanlineCodeGenerator::EmitConstBroadcast(const Ymm& d, int offset) {
    X().vbroadcastss(d, dword[r14 + offset]);
}

// Overwrites eax, so no caller may hold a value there.
void GSDrawScanlineCodeGenerator::EmitDwordConstant(const Ymm& d, std::uint32_t value) {
    mov(eax, value);
    X().vmovd(Xmm(d.getIdx()), eax);
    X().vpbroadcastd(d, Xmm(d.getIdx()));
}

#undef LD
#undef DP

} // namespace isa_native
