#pragma once

// Emits the draw-scanline function of one key: the span set-up, the loop
// over groups of 8 pixels and only the sections the key uses. Keys the
// override file sends to the reference path get a jump to the reference
// draw-scanline, which then runs with the caller's arguments.

#include <cstddef>
#include <cstdint>

#include "GSNewCodeGenerator.h"
#include "GSScanlineData.h"

namespace isa_native {

// Byte offset of a member of the draw data, which is no standard-layout type
// (offsetof does not apply to it).
template <class T> int DrawParamsOffset(T ScanlineDrawParams::*member) {
    static const ScanlineDrawParams probe{};
    return static_cast<int>(reinterpret_cast<const char*>(&(probe.*member)) -
                            reinterpret_cast<const char*>(&probe));
}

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
    Xbyak::CodeGenerator& X() { return *this; }

    void EmitPrologue();
    void EmitEpilogue();
    void EmitSpanSetup();
    void EmitGroupAdvance();
    void EmitRightMask(const Ymm& d);
    void EmitLoadWriteMasks();
    void EmitWriteMaskBits();
    void EmitGroupLoad(const Ymm& d, const Reg64& addr);
    // Stores value's 8 lanes at addr in the pixel layout of format psm;
    // bitBase 0 for the frame's write bits in edx, 8 for the depth's.
    void EmitGroupStore(const Ymm& value, const Reg64& addr, unsigned psm, bool merged,
                        int bitBase);
    void EmitLaneStore(const Xmm& half, int lane, const Reg64& addr, int offset, unsigned psm);
    void EmitConstBroadcast(const Ymm& d, int offset);
    void EmitDwordConstant(const Ymm& d, std::uint32_t value);

    void EmitDepthCompare(const Ymm& s1, const Ymm& s2);
    void EmitDepthStore();
    void EmitFrameFetch();
    void EmitFrameStore();

    void EmitTextureCoordinates();
    void EmitTexelSample();
    void EmitMipTexelSample();
    void EmitLevelCoordinates(int level);
    void EmitLevelSample(const Reg64& base, const Address& mn, const Address& mx);
    void EmitTexelGather(const Ymm& d, const Ymm& index, const Ymm& mask, const Reg64& base);
    void EmitWrapCoords(const Ymm& p, const Address& mn, const Address& mx);
    void EmitLerp4(const Ymm& a, const Ymm& b, const Address& w);
    void EmitFixedLevelBase(int next);
    void EmitLaneLevelBase(int lane);
    void EmitLevelOfDetail();

    void EmitCombineAlpha();
    void EmitAlphaCompare();
    void EmitCombineColour();
    void EmitFogMix();
    void EmitDestAlphaCompare();
    void EmitBlendEquation();

    bool FrameUsed() const { return m_key.fb() != 0; }
    bool Textured() const { return FrameUsed() && m_key.tfx != 4; }
    bool Sprite() const { return m_key.prim == 3; }
    bool ColourNeeded() const { return FrameUsed() && !(m_key.tfx == 1 && m_key.tcc); }
    bool FogUsed() const { return m_key.fwrite && m_key.fge; }

    // Word shifts and arithmetic outside the wrapper table, VEX or SSE by level.
    void Psllw(const Xmm& d, const Xmm& s, int i);
    void Psrlw(const Xmm& d, const Xmm& s, int i);

    ScanlineKey m_key;
    bool m_useMipmap = false;
    // While sampling with a level per lane: 0 for the lanes' levels, 1 for
    // the next ones; -1 otherwise.
    int m_laneLevel = -1;
};

} // namespace isa_native
