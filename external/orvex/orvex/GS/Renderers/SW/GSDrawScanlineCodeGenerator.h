#pragma once

// Emits the draw-scanline function of one key. For now every key's function
// hands the span to the reference draw-scanline; the emission routines below
// are the recurring sequences the shading code is built from.

#include <cstddef>
#include <cstdint>

#include "GSNewCodeGenerator.h"
#include "GSScanlineData.h"

namespace isa_native {

class GSDrawScanlineCodeGenerator : public GSNewCodeGenerator {
public:
    GSDrawScanlineCodeGenerator(std::uint64_t key, void* code, std::size_t maxSize,
                                const VectorIsaChoice& isa = JitVectorIsa());

    void EmitScanlineFunction();
    void Generate() { EmitScanlineFunction(); }

    ScanlineKey Key() const { return m_key; }
    bool UseMipmap() const { return m_useMipmap; }

    // A jump to target: rel32 when it reaches from the buffer, else through
    // rax.
    void EmitJumpTo(const void* target);

    // The fail mask's bytes all set: jump to "step".
    void EmitJumpStepIfAllFailed(const Xmm& mask);
    void EmitSelectByMask(const Xmm& d, const Xmm& s);
    void EmitSelectByMaskKeep(const Xmm& d, const Xmm& s);
    void EmitBroadcastDword(const Xmm& d, const Operand& s);
    void EmitSaturateWordsToBytes(const Xmm& d, const Xmm& t);
    void EmitScaleWordsHigh(const Xmm& a, const Xmm& f, int shift);
    void EmitInterpolateWords(const Xmm& a, const Xmm& b, const Xmm& f, int shift);
    void EmitInterpolateWordsQ4(const Xmm& a, const Xmm& b, const Xmm& f);
    // lo = src & 0x00FF and hi = src >> 8 per 16-bit lane; src may be lo or hi.
    void EmitSplitWordBytes(const Xmm& lo, const Xmm& hi, const Xmm& src);

private:
    // Word shifts and arithmetic outside the wrapper table, VEX or SSE by level.
    void Psllw(const Xmm& d, const Xmm& s, int i);
    void Psrlw(const Xmm& d, const Xmm& s, int i);

    ScanlineKey m_key;
    bool m_useMipmap = false;
};

} // namespace isa_native
