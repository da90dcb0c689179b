#pragma once

// Emits, for one setup-prim key, the function that turns a primitive's
// per-pixel gradient into the start offsets of the eight positions a span can
// start at inside its 8-pixel group, the step over a whole group, and the
// per-primitive constants of sprites and flat shading.

#include <cstddef>
#include <cstdint>

#include "GSNewCodeGenerator.h"
#include "GSScanlineData.h"

namespace isa_native {

class GSSetupPrimCodeGenerator : public GSNewCodeGenerator {
public:
    GSSetupPrimCodeGenerator(std::uint64_t key, void* code, std::size_t maxSize,
                             const VectorIsaChoice& isa = JitVectorIsa());

    void EmitSetupFunction();
    // The function map's name for the whole generation.
    void Generate() { EmitSetupFunction(); }

    ScanlineKey Key() const { return m_key; }
    bool ManyRegisters() const { return m_manyRegisters; }
    unsigned Enabled() const { return m_enabled; }

    static constexpr unsigned kDepth = 1, kFog = 2, kTexture = 4, kColour = 8;

private:
    void EmitDepthAndFogSteps();
    void EmitTextureSteps();
    void EmitColourSteps();
    // rax = the address of vertices[index[position]].
    void EmitVertexAddress(int position);
    // Packs the low 16 bits of dwords 0 and 2 of x into dword 0 and of 1 and 3
    // into dword 1; t is scratch.
    void EmitPairWords(const Xmm& x, const Xmm& t);

    ScanlineKey m_key;
    bool m_manyRegisters = false;
    unsigned m_enabled = 0;
    int m_starts = 8;
};

} // namespace isa_native
