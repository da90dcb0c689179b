// The reference scanline path against the toolkit's CPU GS: GIF streams go
// through the CPU GS, and the primitives its front end hands over go through
// the vertex converters, the rasterizer, the scalar setup step and the
// reference draw-scanline, with the selector and draw data filled here from
// the registers as the renderer's front does. Local memory must then be equal
// byte for byte.
//
// The scenes keep to what both engines define alike: sprites with whole-pixel
// corners, flat colour, constant depth within the depth format, one texel per
// pixel from 32-bit or 8-bit-indexed textures, clamped colour. Where the two
// differ on purpose:
// - triangle and line coverage: here a row's span is ceil(xl) <= x < ceil(xr),
//   so apexes and zero-width spans draw nothing; the CPU GS draws them;
// - interpolated colour, depth and S/T/Q: float plane gradients here, the CPU
//   GS's own fixed point; values differ by a unit in the last place;
// - sprite corners between pixels are rounded up here (80.9 starts at column
//   81), the CPU GS rounds them down and draws one pixel for an empty sprite;
//   points land on floor(x + 0.5) here, the CPU GS truncates x;
// - texels are sampled at the pixel's integer position here, at its centre by
//   the CPU GS, so scaled textures and bilinear weights differ;
// - a sprite depth above the depth format's largest value is clamped to it
//   here and cut to its low bits by the CPU GS;
// - COLCLAMP 0 keeps the low 8 bits of each channel here; the CPU GS clamps;
// - fog is F + (C - F) * f / 256 here and (f * C + (255 - f) * F) >> 8 on the
//   CPU GS (one unit apart);
// - 4-bit, 16-bit and 24-bit textures, 16-bit palettes and mipmapping need
//   the software texture cache to lay the texels out, and are not drawn here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GSDrawScanline.h"
#include "GSRasterizer.h"
#include "GSRendererSW.h"
#include "gs_manual.h"
#include "raster_scenes.h"
#include "recording_backend.h"
#include "runtime/gs/gs.h"
#include "sw_agreeing_scenes.h"
#include "sw_pixel_model.h"
#include "sw_scalar_setup.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSDrawScanline;
using isa_native::GSRasterizer;
using isa_native::GSRasterizerData;
using isa_native::GSRendererSW;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;

void __attribute__((ms_abi)) ScalarSetup(const GSVertexSW* vertices, const std::uint16_t* index,
                                         const GSVertexSW& gradient, GSScanlineLocalData& local) {
    sw_test::ScalarSetupPrim(local.draw->key, vertices, index, gradient, local);
}

// A texture as the software texture cache lays it out: texels of level 0 at
// a row stride of at least 8, 32-bit colours or 8-bit palette indices.
struct LinearTexture {
    std::vector<std::uint32_t> texels32;
    std::vector<std::uint8_t> texels8;
    std::uint32_t palette[256] = {};
};

// One CPU GS primitive through our path. Returns why it is not drawn here, or
// an empty string.
// Set while the scenes run through the scanline front's generated setup-prim
// and draw-scanline functions in place of the scalar ones.
GSDrawScanline* g_generatedFront = nullptr;

std::string DrawOurs(const veskar2::GSRasterPrim& p, OrvexGs::GSLocalMemory& mem) {
    const veskar2::GSContext& c = p.context;
    const unsigned type = p.attributes[0] & 7;
    const bool iip = p.attributes[1], tme = p.attributes[2], fge = p.attributes[3],
               abe = p.attributes[4], aa1 = p.attributes[5], fst = p.attributes[6];
    if (type == 7)
        return "primitive type 7";
    if (aa1)
        return "anti-aliasing";
    const int cls = type == 0 ? 0 : type <= 2 ? 1 : type <= 5 ? 2 : 3;
    ScanlineKey k;
    k.prim = static_cast<std::uint64_t>(cls);
    k.tfx = 4;
    switch (c.framePsm) {
    case 0x00:
        k.fpsm = 0;
        break;
    case 0x01:
        k.fpsm = 1;
        break;
    case 0x02:
    case 0x0A:
        k.fpsm = 2;
        break;
    default:
        return "frame format";
    }
    switch (c.zbufPsm) {
    case 0x30:
        k.zpsm = 0;
        break;
    case 0x31:
        k.zpsm = 1;
        break;
    case 0x32:
    case 0x3A:
        k.zpsm = 2;
        break;
    default:
        return "depth format";
    }
    const std::uint64_t test = c.test;
    const bool zte = (test >> 16) & 1;
    const unsigned ztst = (test >> 17) & 3;
    if (zte && ztst == 0)
        return {}; // NEVER draws nothing
    k.ztest = zte && ztst >= 2;
    k.ztst = k.ztest ? ztst : 0;
    k.zw = zte && !c.zmsk; // as the renderer: no depth written with the test off
    double zmax = 0;
    for (int i = 0; i < p.vertexCount; i++)
        zmax = std::max(zmax, p.vertices[i].z);
    k.zoverflow = zmax >= 2147483648.0;
    k.zclamp = static_cast<double>(0xFFFFFFFFu >> (8 * k.zpsm)) < zmax;
    const bool ate = test & 1;
    unsigned atst = ate ? (test >> 1) & 7 : 1;
    auto aref = static_cast<std::int32_t>((test >> 4) & 0xFF);
    unsigned afail = (test >> 12) & 3;
    if (afail == 3 && (c.framePsm & 0xF) != 0)
        afail = 1;
    // NEVER is decided for the whole draw: what a failing pixel still
    // writes becomes the draw's masks.
    bool neverFrame = false, neverDepth = false, neverAlpha = false;
    if (atst == 0) {
        if (afail == 0)
            return {};
        neverDepth = afail != 2;
        neverFrame = afail == 2;
        neverAlpha = afail == 3;
        atst = 1;
    }
    if (atst == 2) {
        atst = 3;
        aref -= 1;
    } else if (atst == 6) {
        atst = 5;
        aref += 1;
    }
    k.atst = atst;
    k.afail = atst == 1 ? 0 : afail;
    if (neverDepth)
        k.zw = 0;
    k.date = ((test >> 14) & 1) && k.fpsm != 1;
    k.datm = (test >> 15) & 1;
    k.iip = iip;
    k.fge = fge;
    k.abe = abe;
    k.abea = c.alpha & 3;
    k.abeb = (c.alpha >> 2) & 3;
    k.abec = (c.alpha >> 4) & 3;
    k.abed = (c.alpha >> 6) & 3;
    if (abe && (k.abea == 3 || k.abeb == 3 || k.abed == 3))
        return "reserved blend operand";
    if (abe && k.abec == 3)
        k.abec = 0;
    k.pabe = abe && (p.pabe & 1);
    k.cclamp = p.colclamp & 1;
    k.fba = (c.fba & 1) && k.fpsm != 1;
    k.dthe = (p.dthe & 1) && k.fpsm == 2;
    if (k.dthe)
        return "dithering";
    if (p.scanmsk & 3)
        return "scan mask";

    alignas(32) static ScanlineDrawParams params;
    params = ScanlineDrawParams{};
    // Frame and depth masks in the formats' own bits.
    std::uint32_t fm = c.fbmsk;
    if (neverFrame)
        fm = 0xFFFFFFFFu;
    if (neverAlpha)
        fm |= 0xFF000000u;
    if (k.fpsm == 1)
        fm |= 0xFF000000u;
    if (k.fpsm == 2)
        fm = 0xFFFF0000u | ((fm >> 3) & 0x1F) | ((fm >> 11) & 0x1F) << 5 |
             ((fm >> 19) & 0x1F) << 10 | (fm >> 31) << 15;
    k.fwrite = fm != 0xFFFFFFFFu;
    k.ftest = k.atst != 1 || k.date;
    if (!k.fwrite && !k.ftest)
        fm = 0xFFFFFFFFu;
    params.frameMask = fm;
    params.depthMask = k.zw ? (k.zpsm == 1   ? 0xFF000000u
                               : k.zpsm == 2 ? 0xFFFF0000u
                                             : 0u)
                            : 0xFFFFFFFFu;
    const std::uint32_t userMask = k.fpsm == 1 ? fm & 0x00FFFFFFu : k.fpsm == 2 ? fm & 0xFFFF : fm;
    k.rfb = abe || k.date || (k.fwrite && userMask != 0) || (k.atst != 1 && k.afail == 3);
    for (std::uint32_t& a : params.alphaRef)
        a = static_cast<std::uint32_t>(aref);
    for (std::uint16_t& f : params.blendFix)
        f = static_cast<std::uint16_t>(((c.alpha >> 32) & 0xFF) << 7);
    params.fogRB = p.fogcol[0] | std::uint32_t{p.fogcol[2]} << 16;
    params.fogGA = p.fogcol[1];

    // Texture: 32-bit texels and 8-bit indices into a 32-bit CLUT.
    static LinearTexture tex;
    const veskar2::TextureState& t = c.tex;
    const auto tw = static_cast<unsigned>(t.tw), th = static_cast<unsigned>(t.th);
    const std::uint32_t w = 1u << tw, h = 1u << th;
    const bool divide = cls == 3 && tme && !fst;
    if (tme) {
        if (!(t.psm == 0x00 || (t.psm == 0x13 && t.cpsm == 0x00 && t.csm == 0 && t.csa == 0)))
            return "texture format";
        if (tw > 10 || th > 10)
            return "texture size";
        if (((c.tex1 >> 2) & 7) != 0 && ((c.tex1 >> 6) & 7) >= 2)
            return "mipmapping";
        k.tfx = t.tfx;
        k.tcc = t.tcc;
        k.tlu = t.psm == 0x13;
        k.ltf = p.linearFilter & 1;
        k.fst = fst || divide;
        const unsigned logStride = std::max(tw, 3u);
        k.tw = logStride - 3;
        const std::size_t stride = std::size_t{1} << logStride;
        tex.texels32.assign(stride * h, 0);
        tex.texels8.assign(stride * h, 0);
        for (std::uint32_t y = 0; y < h; y++)
            for (std::uint32_t x = 0; x < w; x++) {
                const auto at = gs_manual::locate(t.psm, t.tbp0, t.tbw, x, y);
                const std::uint32_t v = gs_manual::readAt(mem.data(), t.psm, at);
                if (k.tlu)
                    tex.texels8[y * stride + x] = static_cast<std::uint8_t>(v);
                else
                    tex.texels32[y * stride + x] = v;
            }
        if (k.tlu)
            for (std::uint32_t i = 0; i < 256; i++) {
                // CSM1: 16 × 16 entries in blocks of 8 × 2.
                const std::uint32_t x = (i & 7) | ((i >> 1) & 8);
                const std::uint32_t y = ((i >> 3) & 1) | ((i >> 4) & 0xE);
                tex.palette[i] =
                    gs_manual::readAt(mem.data(), 0x00, gs_manual::locate(0x00, t.cbp, 1, x, y));
            }
        for (const void*& l : params.levelTexels)
            l = k.tlu ? static_cast<const void*>(tex.texels8.data())
                      : static_cast<const void*>(tex.texels32.data());
        params.palette = tex.palette;
        const std::uint64_t cl = c.clamp;
        sw_test::SetWrap(params, cl & 3, w, (cl >> 4) & 0x3FF, (cl >> 14) & 0x3FF, (cl >> 2) & 3, h,
                         (cl >> 24) & 0x3FF, (cl >> 34) & 0x3FF);
    }

    // Vertices through the converters.
    OrvexGs::GSDrawContextRegs ctx;
    ctx.XYOFFSET.OFX = c.ofx;
    ctx.XYOFFSET.OFY = c.ofy;
    ctx.TEX0.TW = tw;
    ctx.TEX0.TH = th;
    ctx.ZBUF.PSM = c.zbufPsm;
    OrvexGs::GSKickVertex kv[3] = {};
    for (int i = 0; i < p.vertexCount; i++) {
        const veskar2::GSRasterVertex& s = p.vertices[i];
        OrvexGs::GSKickVertex& d = kv[i];
        d.x = static_cast<std::uint16_t>(std::lround(s.x * 16.0f));
        d.y = static_cast<std::uint16_t>(std::lround(s.y * 16.0f));
        d.z = static_cast<std::uint32_t>(s.z);
        d.r = s.r;
        d.g = s.g;
        d.b = s.b;
        d.a = s.a;
        d.q = s.q;
        d.s = s.s;
        d.t = s.t;
        d.u = s.u;
        d.v = s.v;
        d.fog = s.f;
    }
    alignas(32) static GSVertexSW vertices[4];
    GSRendererSW::vertexConverters[isa_native::VertexConverterIndex(cls, tme, fst, divide)](
        ctx, vertices, kv, p.vertexCount);
    if (tme && k.fst && k.ltf)
        for (int i = 0; i < p.vertexCount; i++) {
            vertices[i].tex[0] -= 32768.0f;
            vertices[i].tex[1] -= 32768.0f;
        }
    if (!ScanlineKeyValid(k))
        return std::string("selector: ") + isa_native::ScanlineKeyFault(k);

    params.key = k;
    params.localMem = mem.data();
    OrvexGs::GIFRegFRAME frame;
    frame.FBP = c.fbp;
    frame.FBW = c.fbw;
    frame.PSM = c.framePsm;
    OrvexGs::GIFRegZBUF zbuf;
    zbuf.ZBP = c.zbp;
    zbuf.PSM = c.zbufPsm;
    const OrvexGs::GSFrameZAddressTable* table = mem.GetFrameZAddressTable(frame, zbuf);
    params.rowOffsets = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
    params.columnOffsets = reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
    params.frameAddress = OrvexGs::GSPsmTable[c.framePsm].Bind(c.fbp * 32, c.fbw, c.framePsm);
    params.depthAddress = OrvexGs::GSPsmTable[c.zbufPsm].Bind(c.zbp * 32, c.fbw, c.zbufPsm);

    auto data = std::make_unique<GSRasterizerData>();
    data->clipRect[0] = c.scax0;
    data->clipRect[1] = c.scay0;
    data->clipRect[2] = c.scax1 + 1;
    data->clipRect[3] = c.scay1 + 1;
    std::memcpy(data->drawRect, data->clipRect, sizeof(data->clipRect));
    data->primitiveClass = cls;
    std::uint16_t index[3] = {0, 1, 2};
    data->vertices = vertices;
    data->vertexCount = p.vertexCount;
    data->indices = index;
    data->indexCount = p.vertexCount;
    data->scanData = params;
    data->setupPrimFn = &ScalarSetup;
    data->drawScanlineFn = &GSDrawScanline::ReferenceDrawScanline;
    if (g_generatedFront != nullptr) {
        // Edges stay as the scalar run draws them.
        const isa_native::DrawScanlineFn edge = data->drawEdgeFn;
        if (!g_generatedFront->PrepareDraw(*data))
            return "no generated code";
        data->drawEdgeFn = edge;
    }
    GSRasterizer r(nullptr, 0, 1, 4);
    r.RasterizeDraw(*data);
    return {};
}

struct Outcome {
    std::size_t differentBytes = 0;
    std::size_t firstDifference = 0;
    std::size_t changedBytes = 0; // by the CPU GS's draws
    std::size_t primitives = 0;
    std::map<std::string, int> skipped;
    // Pixels of the 256 × 256 frame and depth buffers that differ: drawn by
    // one engine only, or drawn by both with different values.
    int frameCoverage = 0, frameValue = 0, depthCoverage = 0, depthValue = 0;
    std::string firstPixel;
};

Outcome RunScene(const raster_scenes::Scene& scene) {
    const std::vector<std::uint8_t> setup = raster_scenes::setupStream();
    const std::vector<std::uint8_t> draws = raster_scenes::drawStream(scene);
    std::vector<std::uint8_t> vram = raster_scenes::startImage();
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend gs;
    gs.initialize(vram.data(), veskar2::gs::localMemoryBytes, priv);
    auto owned = std::make_unique<veskar2::GSCpuBackend>();
    veskar2::GSCpuBackend* backend = owned.get();
    gs.setBackend(std::move(owned));
    gs.processGifPacket(setup.data(), static_cast<std::uint32_t>(setup.size()));
    std::vector<std::uint8_t> start;
    backend->copyLocalMemory(start);
    gs.processGifPacket(draws.data(), static_cast<std::uint32_t>(draws.size()));
    std::vector<std::uint8_t> theirs;
    backend->copyLocalMemory(theirs);

    gs_test::Recorded log;
    veskar2::GsFrontend recorder;
    recorder.setBackend(std::make_unique<gs_test::RecordingBackend>(log));
    recorder.processGifPacket(draws.data(), static_cast<std::uint32_t>(draws.size()));

    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    std::memcpy(mem.data(), start.data(), OrvexGs::GSLocalMemory::kMemorySize);
    Outcome out;
    for (const veskar2::GSRasterPrim& prim : log.draws) {
        const std::string why = DrawOurs(prim, mem);
        if (!why.empty())
            out.skipped[why]++;
    }
    out.primitives = log.draws.size();
    // Eight bytes at once where all three images agree: three 4 MiB images a
    // scene, byte by byte, were most of the test's time (minutes under the
    // sanitizers, which check every load).
    const std::uint8_t* ours = mem.data();
    for (std::size_t i = 0; i < theirs.size();) {
        std::uint64_t a = 0, b = 0, s0 = 0;
        if (i + 8 <= theirs.size()) {
            std::memcpy(&a, theirs.data() + i, 8);
            std::memcpy(&b, ours + i, 8);
            std::memcpy(&s0, start.data() + i, 8);
            if (a == b && a == s0) {
                i += 8;
                continue;
            }
        }
        const std::size_t end = std::min(i + 8, theirs.size());
        for (; i < end; i++) {
            if (theirs[i] != ours[i] && out.differentBytes++ == 0)
                out.firstDifference = i;
            out.changedBytes += theirs[i] != start[i];
        }
    }
    if (!log.draws.empty()) {
        const veskar2::GSContext& c = log.draws.back().context;
        for (int buffer = 0; buffer < 2; buffer++) {
            const std::uint8_t psm = buffer == 0 ? c.framePsm : c.zbufPsm;
            const std::uint32_t bp = buffer == 0 ? c.fbp * 32 : c.zbp * 32;
            for (std::uint32_t y = 0; y < 256; y++)
                for (std::uint32_t x = 0; x < 256; x++) {
                    const auto at = gs_manual::locate(psm, bp, c.fbw, x, y);
                    const std::uint32_t a = gs_manual::readAt(theirs.data(), psm, at);
                    const std::uint32_t b = gs_manual::readAt(mem.data(), psm, at);
                    const std::uint32_t s0 = gs_manual::readAt(start.data(), psm, at);
                    if (a == b)
                        continue;
                    const bool coverage = a == s0 || b == s0;
                    (buffer == 0 ? (coverage ? out.frameCoverage : out.frameValue)
                                 : (coverage ? out.depthCoverage : out.depthValue))++;
                    if (std::getenv("SW_CPU_GS_PIXELS"))
                        std::printf("  %s (%u,%u) cpu %08x ours %08x start %08x\n",
                                    buffer == 0 ? "frame" : "depth", x, y, a, b, s0);
                    if (out.firstPixel.empty()) {
                        char text[120];
                        std::snprintf(text, sizeof text, "%s (%u,%u) cpu %08x ours %08x start %08x",
                                      buffer == 0 ? "frame" : "depth", x, y, a, b, s0);
                        out.firstPixel = text;
                    }
                }
        }
    }
    return out;
}

using sw_test::AgreeingScenes;

class SwCpuGsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GSRendererSW::InitVertexConverters(); }
};

// Byte-equal local memory after every agreeing scene, with no primitive
// left out.
TEST_F(SwCpuGsTest, AgreeingScenesGiveTheSameLocalMemory) {
    int scenes = 0;
    for (const raster_scenes::Scene& scene : AgreeingScenes()) {
        if (std::getenv("SW_CPU_GS_SCENE") && scene.name != std::getenv("SW_CPU_GS_SCENE"))
            continue;
        const Outcome o = RunScene(scene);
        std::string skipped;
        for (const auto& [why, n] : o.skipped)
            skipped += " [" + why + " x" + std::to_string(n) + "]";
        EXPECT_TRUE(o.differentBytes == 0 && o.skipped.empty())
            << scene.name << ": " << o.differentBytes << " bytes differ, frame pixels "
            << o.frameCoverage << " drawn by one only / " << o.frameValue
            << " with other values, depth " << o.depthCoverage << " / " << o.depthValue << "; "
            << o.firstPixel << skipped;
        if (scene.name.rfind("Atst0Afail0", 0) != 0) {
            EXPECT_GT(o.changedBytes, 0u) << scene.name;
        }
        EXPECT_GT(o.primitives, 0u) << scene.name;
        scenes++;
    }
    EXPECT_GT(scenes, 100);
}

// The same scenes through generated code: the same bytes as the CPU GS.
TEST_F(SwCpuGsTest, GeneratedCodeGivesTheSameLocalMemory) {
    GSDrawScanline front;
    g_generatedFront = &front;
    int scenes = 0;
    for (const raster_scenes::Scene& scene : AgreeingScenes()) {
        const Outcome o = RunScene(scene);
        EXPECT_TRUE(o.differentBytes == 0 && o.skipped.empty())
            << scene.name << ": " << o.differentBytes << " bytes differ; " << o.firstPixel;
        scenes++;
    }
    g_generatedFront = nullptr;
    EXPECT_GT(scenes, 100);
}

} // namespace
