#pragma once

// The draw-scanline comparison shared by the JIT tests, the fuzzer and the
// benchmark: the draw data of a scene, the set-up through the generated
// setup-prim, and one span drawn by the reference path and by the generated
// function from the same local memory.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GSDrawScanline.h"
#include "GSDrawScanlineCodeGenerator.h"
#include "GSSetupPrimCodeGenerator.h"
#include "sw_jit_harness.h"
#include "sw_pixel_model.h"

namespace sw_test {

using isa_native::DrawScanlineFn;
using isa_native::GSDrawScanline;
using isa_native::GSDrawScanlineCodeGenerator;
using isa_native::GSScanlineLocalData;
using isa_native::GSSetupPrimCodeGenerator;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;
using isa_native::SetupPrimFn;

inline constexpr std::size_t kBudget = 8192;

struct Buffers {
    std::uint8_t* setup = sw_test::JitBuffer(kBudget);
    std::uint8_t* draw = sw_test::JitBuffer(kBudget);
};
inline Buffers& Code() {
    static Buffers b;
    return b;
}

// The key's function at code; 0 after an encoding error.
inline std::size_t GenerateDraw(std::uint64_t key, std::uint8_t* code) {
    GSDrawScanlineCodeGenerator g(key, code, kBudget);
    g.EmitScanlineFunction();
    if (GSDrawScanlineCodeGenerator::EncodingError() != 0) {
        GSDrawScanlineCodeGenerator::ClearEncodingError();
        return 0;
    }
    return g.getSize();
}

inline void Seed(OrvexGs::GSLocalMemory& mem, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint32_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize; i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(mem.data() + i, &v, 4);
    }
}

// The draw data of a scene as the front fills it (frame at page 0, depth at
// page 256, width 640).
struct Draw {
    alignas(32) ScanlineDrawParams params;
    alignas(32) std::int16_t dither[4][2][8];
};

inline void FillDraw(OrvexGs::GSLocalMemory& mem, const Scene& sc, Draw& d,
                     GSScanlineLocalData& local) {
    OrvexGs::GIFRegFRAME frame;
    frame.FBP = sw_test::kFbp;
    frame.FBW = sw_test::kBw;
    frame.PSM = sw_test::kFramePsm[sc.key.fpsm];
    OrvexGs::GIFRegZBUF zbuf;
    zbuf.ZBP = sw_test::kZbp;
    zbuf.PSM = sw_test::kDepthPsm[sc.key.zpsm];
    const OrvexGs::GSFrameZAddressTable* table = mem.GetFrameZAddressTable(frame, zbuf);
    ScanlineDrawParams& p = d.params;
    p = ScanlineDrawParams{};
    p.key = sc.key;
    p.localMem = mem.data();
    p.rowOffsets = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
    p.columnOffsets = reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
    p.frameMask = sc.frameMask;
    p.depthMask = sc.depthMask;
    for (std::uint32_t& a : p.alphaRef)
        a = sc.alphaRef;
    for (std::uint16_t& f : p.blendFix)
        f = static_cast<std::uint16_t>(sc.fix << 7);
    p.fogRB = (sc.fogColour & 0xFF) | ((sc.fogColour >> 16) & 0xFF) << 16;
    p.fogGA = (sc.fogColour >> 8) & 0xFF;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            d.dither[y][0][2 * x] = d.dither[y][0][2 * x + 1] = sc.dither[y][x];
            d.dither[y][1][2 * x] = sc.dither[y][x];
            d.dither[y][1][2 * x + 1] = 0;
        }
    p.ditherRows = d.dither;
    local.draw = &p;
    if (sc.tex)
        sw_test::TextureParams(sc, p, local);
}

// Sets the local data up through the generated setup-prim of the key.
inline void SetupPrim(const Scene& sc, GSScanlineLocalData& local) {
    static std::uint64_t generatedKey = ~0ull;
    const std::uint64_t key = ScanlineKey(sc.key).SetupPrimKey();
    if (key != generatedKey) {
        GSSetupPrimCodeGenerator g(key, Code().setup, kBudget);
        g.EmitSetupFunction();
        if (GSSetupPrimCodeGenerator::EncodingError() != 0)
            std::abort();
        generatedKey = key;
    }
    alignas(32) GSVertexSW verts[3] = {sc.span, sc.span, sc.span};
    static const std::uint16_t index[3] = {0, 1, 2};
    reinterpret_cast<SetupPrimFn>(Code().setup)(verts, index, sc.grad, local);
}

struct Outcome {
    bool abiKept = true;
    std::string why;
    std::size_t firstDifference = SIZE_MAX;
    bool generated = true;
};

// Draws the scene with the reference and with the generated function, both
// from the same starting memory; the memory is left as the generated code
// wrote it.
inline Outcome Compare(OrvexGs::GSLocalMemory& mem, const Scene& sc,
                       std::vector<std::uint8_t>& start, std::vector<std::uint8_t>& expected) {
    Outcome out;
    alignas(32) static Draw draw;
    alignas(32) static GSScanlineLocalData local;
    std::memcpy(start.data(), mem.data(), start.size());
    FillDraw(mem, sc, draw, local);
    SetupPrim(sc, local);
    GSDrawScanline::ReferenceDrawScanline(sc.pixels, sc.left, sc.top, sc.span, local);
    std::memcpy(expected.data(), mem.data(), expected.size());
    std::memcpy(mem.data(), start.data(), start.size());

    FillDraw(mem, sc, draw, local);
    SetupPrim(sc, local);
    out.generated = GenerateDraw(sc.key.key, Code().draw) != 0;
    alignas(32) static GSVertexSW span;
    span = sc.span;
    out.abiKept = sw_test::CallWin64(
        Code().draw, static_cast<std::uint64_t>(sc.pixels), static_cast<std::uint64_t>(sc.left),
        static_cast<std::uint64_t>(sc.top), reinterpret_cast<std::uint64_t>(&span), &out.why,
        reinterpret_cast<std::uint64_t>(&local));
    if (std::memcmp(mem.data(), expected.data(), expected.size()) != 0) {
        const auto at = std::mismatch(expected.begin(), expected.end(), mem.data());
        out.firstDifference = static_cast<std::size_t>(at.first - expected.begin());
    }
    return out;
}

// A selector from raw bits, brought in line with the rules the producers
// keep (bit 58 cleared), with frame and depth masks from two more words.
inline ScanlineKey RawValidKey(std::uint64_t bits, std::uint32_t fm, std::uint32_t zm, Scene& sc) {
    ScanlineKey k(bits & ((1ull << 58) - 1));
    k.fpsm = k.fpsm % 3;
    k.zpsm = k.zpsm % 3;
    k.tfx = k.tfx % 5;
    if (k.mmin == 3)
        k.mmin = 2;
    k.abea = k.abea % 3;
    k.abeb = k.abeb % 3;
    k.abed = k.abed % 3;
    if (k.notest && (k.prim != 3 || k.ftest || k.ztest))
        k.notest = 0;
    if (k.edge && (!k.aa1 || k.zw))
        k.edge = 0;
    if (k.prim == 3 && k.tfx != 4 && k.mmin == 0)
        k.fst = 1;
    if (k.fst && k.mmin != 0)
        k.lcm = 1;
    if (!isa_native::ScanlineKeyValid(k))
        std::abort();
    sc.frameMask = fm;
    if (zm & 1)
        sc.frameMask &= 0x00FF00FFu;
    if (k.fpsm == 1)
        sc.frameMask |= 0xFF000000u;
    if (k.fpsm == 2)
        sc.frameMask |= 0xFFFF0000u;
    sc.depthMask = (zm & 6) == 0 ? zm : 0;
    if (k.zpsm == 1)
        sc.depthMask |= 0xFF000000u;
    if (k.zpsm == 2)
        sc.depthMask |= 0xFFFF0000u;
    return k;
}

} // namespace sw_test
