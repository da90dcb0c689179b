/*
 * Emits vector instructions through Xbyak, choosing the encoding from CPU feature flags fixed at
 * construction. Members that have an SSE twin use the VEX form when hasAVX is set and the legacy
 * form otherwise, so calling code can be written once for both. The others pass through Allow(),
 * which reports an assertion and emits nothing when the needed feature is absent. Every emitting
 * member also stays silent when Live() returns false, so a call may return without having added
 * any code.
 */
#include "GSNewCodeGenerator.h"

#include "orvex/common/Assertions.h"
#include "orvex/common/ExecutableMemory.h"

namespace isa_native {

namespace {
// Also reported when a member is refused for lack of AVX2 or FMA, so the function name passed
// along is what tells the cases apart.
constexpr const char* kAvxMessage = "used AVX instruction in SSE code";
// The cast checks nothing at run time, so the result is meaningful only for an operand whose
// isMEM() is true.
const Xbyak::Address& AsAddress(const Xbyak::Operand& op) {
    return static_cast<const Xbyak::Address&>(op);
}
} // namespace

// Xbyak writes into the caller's buffer at code plus the write offset, and does not own it.
// m_runningOffset holds the negated offset: added to an address in the written view, it gives the
// matching address relative to code. With an offset of 0x1000, a byte written at code + 0x1010
// belongs to code + 0x10.
GSNewCodeGenerator::GSNewCodeGenerator(void* code, std::size_t maxSize, const VectorIsaChoice& isa)
    : Xbyak::CodeGenerator(maxSize, static_cast<std::uint8_t*>(code) + ExecutableWriteOffset(code)),
      hasAVX(isa.level >= kVectorIsaAvx), hasAVX2(isa.level >= kVectorIsaAvx2), hasFMA(isa.fma),
      m_runningOffset(-ExecutableWriteOffset(code)) {}

// The feature test comes before Live(), so a forbidden instruction is reported even when nothing
// would be emitted anyway. True means the caller may go on and emit.
bool GSNewCodeGenerator::Allow(bool allowed, const char* function) {
    if (!allowed) {
        assertionFailed(__FILE__, __LINE__, function, kAvxMessage);
        return false;
    }
    return Live();
}

bool GSNewCodeGenerator::requireAVX(const char* function) {
    return Allow(hasAVX, function);
}

// Writes its bytes straight into the buffer with db(), so it needs its own feature test first. A
// refusal is reported under the name requireAVX, not under this member's name.
void GSNewCodeGenerator::EmitVzeroupper() {
    if (!requireAVX("GSNewCodeGenerator::requireAVX"))
        return;
    db(0xC5);
    db(0xF8);
    db(0x77);
}

// Two-operand members with an SSE form of the same operation.
#define VX_TWO_OP(name, sse)                                                                       \
    void GSNewCodeGenerator::name(const Xmm& d, const Operand& s) {                                \
        if (!Live())                                                                               \
            return;                                                                                \
        if (hasAVX)                                                                                \
            CodeGenerator::name(d, d, s);                                                          \
        else                                                                                       \
            CodeGenerator::sse(d, s);                                                              \
    }
// The destination is also the first source, which is what lets one call fit both encodings:
// vsubps(d, s) computes d - s, vpandn(d, s) computes ~d & s, and vpcmpgtd(d, s) tests d > s.
// Legacy SSE forms with a 16-byte memory operand need it aligned to 16 bytes, while the VEX forms
// do not. The legacy forms work on 128-bit registers, so Ymm operands belong to the AVX path
// alone.
VX_TWO_OP(vaddps, addps)
VX_TWO_OP(vaddpd, addpd)
VX_TWO_OP(vsubps, subps)
VX_TWO_OP(vmulps, mulps)
VX_TWO_OP(vpand, pand)
VX_TWO_OP(vpandn, pandn)
VX_TWO_OP(vpsubw, psubw)
VX_TWO_OP(vpsubd, psubd)
VX_TWO_OP(vpcmpgtd, pcmpgtd)
VX_TWO_OP(vpmaxsw, pmaxsw)
VX_TWO_OP(vpminsw, pminsw)
VX_TWO_OP(vpackssdw, packssdw)
VX_TWO_OP(vpackuswb, packuswb)
VX_TWO_OP(vpackusdw, packusdw)
VX_TWO_OP(vpunpcklwd, punpcklwd)
VX_TWO_OP(vpsrad, psrad)
#undef VX_TWO_OP

#define VX_SHIFT_IMM(name, sse)                                                                    \
    void GSNewCodeGenerator::name(const Xmm& d, int i) {                                           \
        if (!Live())                                                                               \
            return;                                                                                \
        if (hasAVX)                                                                                \
            CodeGenerator::name(d, d, static_cast<std::uint8_t>(i));                               \
        else                                                                                       \
            CodeGenerator::sse(d, i);                                                              \
    }
VX_SHIFT_IMM(vpsrlw, psrlw)
VX_SHIFT_IMM(vpsrld, psrld)
VX_SHIFT_IMM(vpslld, pslld)
VX_SHIFT_IMM(vpsrad, psrad)
#undef VX_SHIFT_IMM

#define VX_TWO_OP_IMM(name, sse)                                                                   \
    void GSNewCodeGenerator::name(const Xmm& d, const Operand& s, int i) {                         \
        if (!Live())                                                                               \
            return;                                                                                \
        if (hasAVX)                                                                                \
            CodeGenerator::name(d, d, s, static_cast<std::uint8_t>(i));                            \
        else                                                                                       \
            CodeGenerator::sse(d, s, static_cast<std::uint8_t>(i));                                \
    }
VX_TWO_OP_IMM(vshufps, shufps)
VX_TWO_OP_IMM(vpblendw, pblendw)
#undef VX_TWO_OP_IMM

void GSNewCodeGenerator::vpblendvb(const Xmm& d, const Operand& s) {
    // The mask is implicit and must already be in register 0. Bytes of d are replaced by those of
    // s where the top bit of the mask byte is set, and kept elsewhere.
    if (!Live())
        return;
    // The SSE form reads its mask from xmm0 by definition, so the VEX form is given the same
    // register, at the width of d. The cast gives both arms of the conditional one type.
    if (hasAVX)
        CodeGenerator::vpblendvb(d, d, s, d.isYMM() ? static_cast<const Xmm&>(ymm0) : xmm0);
    else
        CodeGenerator::pblendvb(d, s);
}

// The old value of d takes no part in the result, so the VEX form gets two operands here rather
// than d twice.
#define VX_UNARY(name, sse)                                                                        \
    void GSNewCodeGenerator::name(const Xmm& d, const Operand& s) {                                \
        if (!Live())                                                                               \
            return;                                                                                \
        if (hasAVX)                                                                                \
            CodeGenerator::name(d, s);                                                             \
        else                                                                                       \
            CodeGenerator::sse(d, s);                                                              \
    }
// The conversions to double widen their input: an Xmm destination takes two source elements, a Ymm
// destination four. vcvttps2dq truncates toward zero, so 2.7 becomes 2 and -2.7 becomes -2.
VX_UNARY(vcvtps2pd, cvtps2pd)
VX_UNARY(vcvttps2dq, cvttps2dq)
VX_UNARY(vcvtdq2pd, cvtdq2pd)
#undef VX_UNARY

#define VX_UNARY_IMM(name, sse)                                                                    \
    void GSNewCodeGenerator::name(const Xmm& d, const Operand& s, int i) {                         \
        if (!Live())                                                                               \
            return;                                                                                \
        if (hasAVX)                                                                                \
            CodeGenerator::name(d, s, static_cast<std::uint8_t>(i));                               \
        else                                                                                       \
            CodeGenerator::sse(d, s, static_cast<std::uint8_t>(i));                                \
    }
VX_UNARY_IMM(vpshufd, pshufd)
VX_UNARY_IMM(vpshufhw, pshufhw)
VX_UNARY_IMM(vpshuflw, pshuflw)
#undef VX_UNARY_IMM

#define VX_MOVE(name, sse)                                                                         \
    void GSNewCodeGenerator::name(const Operand& d, const Operand& s) {                            \
        if (!Live())                                                                               \
            return;                                                                                \
        if (d.isMEM()) {                                                                           \
            const Xmm& r = static_cast<const Xmm&>(s);                                             \
            if (hasAVX)                                                                            \
                CodeGenerator::name(AsAddress(d), r);                                              \
            else                                                                                   \
                CodeGenerator::sse(AsAddress(d), r);                                               \
        } else {                                                                                   \
            const Xmm& r = static_cast<const Xmm&>(d);                                             \
            if (hasAVX)                                                                            \
                CodeGenerator::name(r, s);                                                         \
            else                                                                                   \
                CodeGenerator::sse(r, s);                                                          \
        }                                                                                          \
    }
VX_MOVE(vmovaps, movaps)
VX_MOVE(vmovdqa, movdqa)
#undef VX_MOVE

void GSNewCodeGenerator::vmovd(const Xmm& d, const Operand& s) {
    // Loads 32 bits into the low element of d; the rest of the xmm register becomes zero.
    if (!Live())
        return;
    // The VEX overload accepts a general operand, whereas the SSE overloads are typed by address
    // or 32-bit register, so the kind of s has to be sorted out first on that path.
    if (hasAVX) {
        CodeGenerator::vmovd(d, s);
    } else if (s.isMEM()) {
        CodeGenerator::movd(d, AsAddress(s));
    } else if (s.isREG(32)) {
        CodeGenerator::movd(d, static_cast<const Reg32&>(s));
    } else {
        CodeGenerator::movd(d, AsAddress(s)); // records the operand error
    }
}

// Dispatches on the destination first, because stores, moves to a general register and loads into
// an xmm register are separate overloads. When d is memory or a 64-bit register, s is taken to be
// an xmm register without a check.
void GSNewCodeGenerator::vmovq(const Operand& d, const Operand& s) {
    if (!Live())
        return;
    // Stores the low 64 bits of the source.
    if (d.isMEM()) {
        const Xmm& x = static_cast<const Xmm&>(s);
        if (hasAVX)
            CodeGenerator::vmovq(AsAddress(d), x);
        else
            CodeGenerator::movq(AsAddress(d), x);
    } else if (d.isREG(64)) {
        const Xmm& x = static_cast<const Xmm&>(s);
        if (hasAVX)
            CodeGenerator::vmovq(static_cast<const Reg64&>(d), x);
        else
            CodeGenerator::movq(static_cast<const Reg64&>(d), x);
    } else {
        // Any other destination is treated as an xmm register, and the source kind now picks the
        // overload. The upper 64 bits of d become zero in each of these forms.
        const Xmm& x = static_cast<const Xmm&>(d);
        if (s.isMEM()) {
            if (hasAVX)
                CodeGenerator::vmovq(x, AsAddress(s));
            else
                CodeGenerator::movq(x, s);
        } else if (s.isREG(64)) {
            // A general register needs the Reg64 overload, since moving from it is encoded
            // differently from an xmm or memory source.
            if (hasAVX)
                CodeGenerator::vmovq(x, static_cast<const Reg64&>(s));
            else
                CodeGenerator::movq(x, static_cast<const Reg64&>(s));
        } else {
            if (hasAVX)
                CodeGenerator::vmovq(x, static_cast<const Xmm&>(s));
            else
                CodeGenerator::movq(x, s);
        }
    }
}

// Stores the upper two floats of s, 8 bytes in total, and leaves s unchanged.
void GSNewCodeGenerator::vmovhps(const Address& d, const Xmm& s) {
    if (!Live())
        return;
    if (hasAVX)
        CodeGenerator::vmovhps(d, s);
    else
        CodeGenerator::movhps(d, s);
}

// Collects the top bit of each byte of s, byte 0 into bit 0. If only bytes 0 and 15 have it set, d
// becomes 0x8001.
void GSNewCodeGenerator::vpmovmskb(const Reg32& d, const Xmm& s) {
    if (!Live())
        return;
    if (hasAVX)
        CodeGenerator::vpmovmskb(d, s);
    else
        CodeGenerator::pmovmskb(d, s);
}

// i selects the 32-bit element, 0 to 3 from the low end. The legacy form belongs to SSE4.1, so the
// non-AVX path still needs that level.
void GSNewCodeGenerator::vpextrd(const Operand& d, const Xmm& s, int i) {
    if (!Live())
        return;
    if (hasAVX)
        CodeGenerator::vpextrd(d, s, static_cast<std::uint8_t>(i));
    else
        CodeGenerator::pextrd(d, s, static_cast<std::uint8_t>(i));
}

// Members without an SSE form.
#define VX_ONLY(flag, fn, call)                                                                    \
    if (!Allow(flag, fn))                                                                          \
        return;                                                                                    \
    CodeGenerator::call;

// With plain AVX the source must be in memory; the register source came with AVX2, which the flag
// tested here does not cover.
void GSNewCodeGenerator::vbroadcastss(const Xmm& d, const Operand& s) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vbroadcastss", vbroadcastss(d, s))
}
void GSNewCodeGenerator::vbroadcastsd(const Ymm& d, const Operand& s) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vbroadcastsd", vbroadcastsd(d, s))
}
// Repeats 16 bytes from memory in both halves of d.
void GSNewCodeGenerator::vbroadcastf128(const Ymm& d, const Address& s) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vbroadcastf128", vbroadcastf128(d, s))
}
// Unlike the two-operand overload, this leaves s1 intact, which the SSE encoding cannot do, hence
// the AVX requirement. In each 128-bit lane the low two results come from s1 and the high two from
// s2, each picked by two bits of i: with i = 0x4E they are s1[2], s1[3], s2[0], s2[1].
void GSNewCodeGenerator::vshufps(const Xmm& d, const Xmm& s1, const Operand& s2, int i) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vshufps", vshufps(d, s1, s2, static_cast<std::uint8_t>(i)))
}
void GSNewCodeGenerator::vmulps(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vmulps", vmulps(d, s1, s2))
}
// Multiplies the low doubles only; the upper half of the xmm result is copied from s1.
void GSNewCodeGenerator::vmulsd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vmulsd", vmulsd(d, s1, s2))
}
// Converts the low float of s2, while bits 64 to 127 of d come from s1.
void GSNewCodeGenerator::vcvtss2sd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vcvtss2sd", vcvtss2sd(d, s1, s2))
}
// Interleaves the low four words of each 128-bit lane as s1[0], s2[0], s1[1], s2[1] and so on.
// With Ymm operands the lanes stay separate, so the result is not one continuous interleave of 256
// bits.
void GSNewCodeGenerator::vpunpcklwd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpunpcklwd", vpunpcklwd(d, s1, s2))
}
void GSNewCodeGenerator::vpunpckhwd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpunpckhwd", vpunpckhwd(d, s1, s2))
}
void GSNewCodeGenerator::vpunpckldq(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpunpckldq", vpunpckldq(d, s1, s2))
}
void GSNewCodeGenerator::vpunpckhdq(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpunpckhdq", vpunpckhdq(d, s1, s2))
}
// Shifts every 16-bit element by the same count and fills with zeros; a count above 15 clears them
// all.
void GSNewCodeGenerator::vpsrlw(const Xmm& d, const Operand& s, int i) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpsrlw", vpsrlw(d, s, static_cast<std::uint8_t>(i)))
}
// Takes the mask as an explicit operand, so it is not tied to register 0 like the two-operand
// overload. A set top bit in a mask byte selects s2, a clear one s1.
void GSNewCodeGenerator::vpblendvb(const Xmm& d, const Xmm& s1, const Operand& s2,
                                   const Xmm& mask) {
    VX_ONLY(hasAVX, "GSNewCodeGenerator::vpblendvb", vpblendvb(d, s1, s2, mask))
}
// Integer counterpart of vbroadcastf128 with the same data movement, but it needs AVX2.
void GSNewCodeGenerator::vbroadcasti128(const Ymm& d, const Address& s) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vbroadcasti128", vbroadcasti128(d, s))
}
void GSNewCodeGenerator::vpbroadcastd(const Xmm& d, const Operand& s) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpbroadcastd", vpbroadcastd(d, s))
}
void GSNewCodeGenerator::vpbroadcastq(const Xmm& d, const Operand& s) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpbroadcastq", vpbroadcastq(d, s))
}
void GSNewCodeGenerator::vpbroadcastw(const Xmm& d, const Operand& s) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpbroadcastw", vpbroadcastw(d, s))
}
// i = 0 takes the low 128 bits of s and i = 1 the high 128 bits.
void GSNewCodeGenerator::vextracti128(const Operand& d, const Ymm& s, int i) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vextracti128",
            vextracti128(d, s, static_cast<std::uint8_t>(i)))
}
// Copies s1 and replaces one half with s2: the low half for i = 0, the high half for i = 1.
void GSNewCodeGenerator::vinserti128(const Ymm& d, const Ymm& s1, const Operand& s2, int i) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vinserti128",
            vinserti128(d, s1, s2, static_cast<std::uint8_t>(i)))
}
// Each element has its own count from s2. Counts of 32 or more leave only copies of the sign bit,
// so -8 shifted by 1 gives -4 and by 40 gives -1.
void GSNewCodeGenerator::vpsravd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpsravd", vpsravd(d, s1, s2))
}
// Zero-filling partner of vpsravd: a count of 32 or more gives 0.
void GSNewCodeGenerator::vpsrlvd(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpsrlvd", vpsrlvd(d, s1, s2))
}
// Loads only the elements whose mask has its top bit set; the others keep their value in d. The
// instruction clears the mask as it completes, so the mask must be set up again before each
// gather. d, the index register and mask must be three different registers.
void GSNewCodeGenerator::vpgatherdd(const Xmm& d, const Address& s, const Xmm& mask) {
    VX_ONLY(hasAVX2, "GSNewCodeGenerator::vpgatherdd", vpgatherdd(d, s, mask))
}
// Computes d = s1 * d + s2 with a single rounding: d = 2, s1 = 3, s2 = 4 gives 10. It depends on
// hasFMA, which is set apart from the AVX level.
void GSNewCodeGenerator::vfmadd213ps(const Xmm& d, const Xmm& s1, const Operand& s2) {
    VX_ONLY(hasFMA, "GSNewCodeGenerator::vfmadd213ps", vfmadd213ps(d, s1, s2))
}
#undef VX_ONLY

} // namespace isa_native
