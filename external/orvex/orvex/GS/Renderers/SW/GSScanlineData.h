/*
 * Packs a draw's state into a 64-bit selector and lays out the memory the generated code works on.
 * The setup function takes a primitive's gradient and writes start steps, group step and flat
 * values into the thread's local record; the draw function takes that same record, which points at
 * the parameters of the draw. Setup addresses the fields by offsetof, so a moved or resized field
 * changes the code to be generated, and it has to run before the spans that use its results.
 */
#pragma once

// The scanline selector and the two records the setup-prim and draw-scanline
// functions share: the per-draw data and the per-thread work record.

#include <cstddef>
#include <cstdint>

#include "GSVertexSW.h"
#include "orvex/GS/GSLocalMemory.h"

namespace isa_native {

// Bit positions matter beyond the bitfields: fb(), zb() and the setup masks read them through
// `key`, counting from bit 0 at fpsm. Inserting or widening a field shifts everything behind it,
// so those shifts and masks must move too.
union ScanlineKey {
    std::uint64_t key;
    struct {
        std::uint64_t fpsm : 2;
        std::uint64_t zpsm : 2;
        std::uint64_t ztst : 2;
        std::uint64_t atst : 3;
        std::uint64_t afail : 2;
        std::uint64_t iip : 1;
        std::uint64_t tfx : 3;
        std::uint64_t tcc : 1;
        std::uint64_t fst : 1;
        std::uint64_t ltf : 1;
        std::uint64_t tlu : 1;
        std::uint64_t fge : 1;
        std::uint64_t date : 1;
        std::uint64_t abe : 1;
        std::uint64_t abea : 2;
        std::uint64_t abeb : 2;
        std::uint64_t abec : 2;
        std::uint64_t abed : 2;
        std::uint64_t pabe : 1;
        std::uint64_t aa1 : 1;
        std::uint64_t fwrite : 1;
        std::uint64_t ftest : 1;
        std::uint64_t rfb : 1;
        std::uint64_t zw : 1;
        std::uint64_t ztest : 1;
        std::uint64_t zoverflow : 1;
        std::uint64_t zclamp : 1;
        std::uint64_t wms : 2;
        std::uint64_t wmt : 2;
        std::uint64_t datm : 1;
        std::uint64_t cclamp : 1;
        std::uint64_t fba : 1;
        std::uint64_t dthe : 1;
        std::uint64_t prim : 2;
        std::uint64_t edge : 1;
        std::uint64_t tw : 3;
        std::uint64_t lcm : 1;
        std::uint64_t mmin : 2;
        std::uint64_t notest : 1;
        std::uint64_t zequal : 1;
        std::uint64_t breakpoint : 1;
        std::uint64_t _zero : 5;
    };

    constexpr ScanlineKey() : key(0) {}
    constexpr explicit ScanlineKey(std::uint64_t k) : key(k) {}

    // Colour path runs (fwrite or ftest) / depth is computed (zw or ztest).
    unsigned fb() const { return static_cast<unsigned>((key >> 32) & 3); }
    // Bits 35 and 36 are zw and ztest; rfb at bit 34 lies between them and the colour pair, which
    // is why the shift is 35 and not 34.
    unsigned zb() const { return static_cast<unsigned>((key >> 35) & 3); }

    // The low mask keeps iip, tfx, tcc, fst and fge; the high mask, shifted up by 32, keeps
    // fwrite, ftest, zw, ztest, zoverflow, prim, notest and zequal. Selectors that differ only
    // elsewhere, say in blending, yield the same setup key, so a field the setup generator newly
    // reads must be added here.
    static constexpr std::uint64_t kSetupLowMask = 0x9F800;
    static constexpr std::uint64_t kSetupHighMask = 0x301803B;
    std::uint64_t SetupPrimKey() const { return key & (kSetupLowMask | (kSetupHighMask << 32)); }
    // Clearing zw as well as setting edge is needed because ScanlineKeyFault rejects an edge
    // selector that writes depth; aa1 must already be set in this key.
    ScanlineKey EdgeKey() const {
        ScanlineKey e(key);
        e.zw = 0;
        e.edge = 1;
        return e;
    }
    bool operator==(const ScanlineKey& o) const { return key == o.key; }
};
static_assert(sizeof(ScanlineKey) == 8);

// Why a selector cannot be drawn by the scanline functions, or nullptr when
// it keeps every rule they rely on.
const char* ScanlineKeyFault(ScanlineKey key);
inline bool ScanlineKeyValid(ScanlineKey key) {
    return ScanlineKeyFault(key) == nullptr;
}

struct alignas(32) ScanlineDrawParams {
    ScanlineKey key;
    std::uint8_t* localMem = nullptr;
    const void* levelTexels[7] = {};
    const std::uint32_t* palette = nullptr;
    const std::int16_t (*ditherRows)[2][8] = nullptr;
    OrvexGs::GSAddressTable frameAddress;
    OrvexGs::GSAddressTable depthAddress;
    const std::uint32_t* rowOffsets = nullptr;
    const std::uint32_t* columnOffsets = nullptr;
    alignas(16) std::uint32_t alphaRef[4] = {};
    alignas(16) std::uint16_t blendFix[8] = {};
    alignas(16) std::uint16_t wrapMin[8] = {};
    alignas(16) std::uint16_t wrapMax[8] = {};
    alignas(16) std::uint16_t wrapMinMax[8] = {};
    alignas(16) std::uint16_t wrapSelect[8] = {};
    std::uint32_t frameMask = 0xFFFFFFFFu;
    std::uint32_t depthMask = 0xFFFFFFFFu;
    std::uint32_t fogRB = 0;
    std::uint32_t fogGA = 0;
    alignas(32) float lodMax[8] = {};
    alignas(32) float lodBias[8] = {};
    alignas(32) float lodScale[8] = {};
    alignas(32) std::int32_t fixedLevel[8] = {};
    alignas(32) std::uint16_t fixedLevelFraction[16] = {};
};

// Lane i of the set for start position s holds gradient * (i - s), so lanes left of the start get
// offsets of the opposite sign.
struct alignas(32) ScanlineStartSteps {
    float z[8];
    // With fst set the setup code stores truncated integers here, otherwise floats, at the same
    // offsets.
    union {
        float s[8];
        std::int32_t u[8];
    };
    union {
        float t[8];
        std::int32_t v[8];
    };
    float q[8];
    std::uint16_t rb[16];
    std::uint16_t ga[16];
    std::uint16_t f[16];
};

// rb must directly precede ga: setup stores both with a single 8-byte write.
struct alignas(32) ScanlineGroupStep {
    union {
        float stq[4];
        std::int32_t uv[4];
    };
    std::uint32_t rb;
    std::uint32_t ga;
    double z;
    std::uint32_t f;
};

// startSteps and groupStep have no initialisers, and setup fills only the parts its key enables,
// so a reader must not use the others.
struct alignas(32) GSScanlineLocalData {
    ScanlineStartSteps startSteps[8];
    ScanlineGroupStep groupStep;
    std::uint32_t spriteZ = 0;
    std::uint32_t spriteF = 0;
    alignas(32) std::uint16_t flatRB[16] = {};
    alignas(32) std::uint16_t flatGA[16] = {};
    // Scratch of the generated draw-scanline code.
    alignas(32) double zLowLanes[4] = {};
    alignas(32) std::uint32_t depthSource[8] = {};
    alignas(32) std::uint32_t depthDest[8] = {};
    alignas(32) std::uint16_t bilinearWeightV[16] = {};
    alignas(32) std::uint16_t edgeCoverage[16] = {};
    alignas(32) std::int32_t lodLevel[8] = {};
    alignas(32) std::uint16_t lodFraction[16] = {};
    alignas(32) std::int32_t levelU[8] = {};
    alignas(32) std::int32_t levelV[8] = {};
    alignas(32) std::uint16_t levelWrapMin[16] = {};
    alignas(32) std::uint16_t levelWrapMax[16] = {};
    alignas(32) std::uint16_t levelTexelRB[16] = {};
    alignas(32) std::uint16_t levelTexelGA[16] = {};
    const ScanlineDrawParams* draw = nullptr;
};

// Generated functions keep the Windows x64 convention on every host.
using SetupPrimFn = void(__attribute__((ms_abi)) *)(const GSVertexSW* vertices,
                                                    const std::uint16_t* index,
                                                    const GSVertexSW& gradient,
                                                    GSScanlineLocalData& local);
using DrawScanlineFn = void(__attribute__((ms_abi)) *)(int pixels, int left, int top,
                                                       const GSVertexSW& span,
                                                       GSScanlineLocalData& local);

} // namespace isa_native
