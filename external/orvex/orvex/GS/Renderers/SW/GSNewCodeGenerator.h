#pragma once

// The base of the software renderer's code generators: an xbyak generator
// over the caller's buffer and instruction methods named after the AVX
// mnemonics. Each method emits the VEX form when the vector level allows it
// and the legacy SSE form otherwise; a form SSE cannot express raises the
// assertion "used AVX instruction in SSE code" and emits nothing.
//
// xbyak runs without exceptions: an encoding error is kept per thread, and
// while it is set the methods emit nothing more on that thread.

#ifndef XBYAK_NO_EXCEPTION
#error "orvex_gs_sw builds xbyak with XBYAK_NO_EXCEPTION"
#endif

#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>

#include "VectorIsaChoice.h"

namespace isa_native {

class GSNewCodeGenerator : public Xbyak::CodeGenerator {
public:
    using Xmm = Xbyak::Xmm;
    using Ymm = Xbyak::Ymm;
    using Operand = Xbyak::Operand;
    using Address = Xbyak::Address;
    using Reg32 = Xbyak::Reg32;
    using Reg64 = Xbyak::Reg64;

    // `code` is where the function will run; in code memory that is not
    // writable there (MapExecutableNearImage) the bytes go to its writable
    // view, and getCode() and getCurr() are addresses in that view.
    GSNewCodeGenerator(void* code, std::size_t maxSize,
                       const VectorIsaChoice& isa = CurrentVectorIsa());

    const bool hasAVX;
    const bool hasAVX2;
    const bool hasFMA;

    // The thread's xbyak error code (0 when none).
    static int EncodingError() { return Xbyak::GetError(); }
    static void ClearEncodingError() { Xbyak::ClearError(); }

    // Raises the level assertion without AVX; false when nothing may be
    // emitted.
    bool requireAVX(const char* function = "GSNewCodeGenerator::requireAVX");
    // vzeroupper, written as its three bytes.
    void EmitVzeroupper();

    // Two-operand members: the destination is also the first source.
    void vaddps(const Xmm& d, const Operand& s);
    void vaddpd(const Xmm& d, const Operand& s);
    void vsubps(const Xmm& d, const Operand& s);
    void vmulps(const Xmm& d, const Operand& s);
    void vpand(const Xmm& d, const Operand& s);
    void vpandn(const Xmm& d, const Operand& s);
    void vpsubw(const Xmm& d, const Operand& s);
    void vpsubd(const Xmm& d, const Operand& s);
    void vpcmpgtd(const Xmm& d, const Operand& s);
    void vpmaxsw(const Xmm& d, const Operand& s);
    void vpminsw(const Xmm& d, const Operand& s);
    void vpackssdw(const Xmm& d, const Operand& s);
    void vpackuswb(const Xmm& d, const Operand& s);
    void vpackusdw(const Xmm& d, const Operand& s);
    void vpunpcklwd(const Xmm& d, const Operand& s);
    void vpsrad(const Xmm& d, const Operand& count);
    void vpsrlw(const Xmm& d, int i);
    void vpsrld(const Xmm& d, int i);
    void vpslld(const Xmm& d, int i);
    void vpsrad(const Xmm& d, int i);
    void vshufps(const Xmm& d, const Operand& s, int i);
    void vpblendw(const Xmm& d, const Operand& s, int i);
    // The mask is xmm0 (ymm0 for 256-bit operands).
    void vpblendvb(const Xmm& d, const Operand& s);

    void vcvtps2pd(const Xmm& d, const Operand& s);
    void vcvttps2dq(const Xmm& d, const Operand& s);
    void vcvtdq2pd(const Xmm& d, const Operand& s);
    void vpshufd(const Xmm& d, const Operand& s, int i);
    void vpshufhw(const Xmm& d, const Operand& s, int i);
    void vpshuflw(const Xmm& d, const Operand& s, int i);
    // Loads (register, memory) and stores (memory, register).
    void vmovaps(const Operand& d, const Operand& s);
    void vmovdqa(const Operand& d, const Operand& s);
    void vmovd(const Xmm& d, const Operand& s);
    void vmovq(const Operand& d, const Operand& s);
    void vmovhps(const Address& d, const Xmm& s);
    void vpmovmskb(const Reg32& d, const Xmm& s);
    void vpextrd(const Operand& d, const Xmm& s, int i);

    // AVX only.
    void vbroadcastss(const Xmm& d, const Operand& s);
    void vbroadcastsd(const Ymm& d, const Operand& s);
    void vbroadcastf128(const Ymm& d, const Address& s);
    void vshufps(const Xmm& d, const Xmm& s1, const Operand& s2, int i);
    void vmulps(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vmulsd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vcvtss2sd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpunpcklwd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpunpckhwd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpunpckldq(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpunpckhdq(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpsrlw(const Xmm& d, const Operand& s, int i);
    void vpblendvb(const Xmm& d, const Xmm& s1, const Operand& s2, const Xmm& mask);

    // AVX2 only.
    void vbroadcasti128(const Ymm& d, const Address& s);
    void vpbroadcastd(const Xmm& d, const Operand& s);
    void vpbroadcastq(const Xmm& d, const Operand& s);
    void vpbroadcastw(const Xmm& d, const Operand& s);
    void vextracti128(const Operand& d, const Ymm& s, int i);
    void vinserti128(const Ymm& d, const Ymm& s1, const Operand& s2, int i);
    void vpsravd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpsrlvd(const Xmm& d, const Xmm& s1, const Operand& s2);
    void vpgatherdd(const Xmm& d, const Address& s, const Xmm& mask);

    // FMA only.
    void vfmadd213ps(const Xmm& d, const Xmm& s1, const Operand& s2);

protected:
    // False while the thread's encoding error is set.
    static bool Live() { return Xbyak::GetError() == 0; }
    // The address a byte written at `written` runs at.
    std::intptr_t RunningAddress(const void* written) const {
        return reinterpret_cast<std::intptr_t>(written) + m_runningOffset;
    }
    // An absolute address as xbyak's RIP-relative operands take it: they
    // measure from the written byte, the code runs m_runningOffset away.
    const void* RipTarget(const void* target) const {
        return static_cast<const std::uint8_t*>(target) - m_runningOffset;
    }
    // Raises the assertion for function when !allowed; true when the member
    // may emit.
    bool Allow(bool allowed, const char* function);

private:
    // Running address less written address.
    const std::ptrdiff_t m_runningOffset;
};

} // namespace isa_native
