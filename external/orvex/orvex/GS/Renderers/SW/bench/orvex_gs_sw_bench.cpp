/*
 * Measures the scanline layer in isolation on one thread: solid fills against a plain memset,
 * spans through the reference path and through generated code, and the cost of generating that
 * code. MakeClassDraw prepares the draw data for one kind of drawing, and the span and generation
 * benchmarks all start from it. They share one local memory, which the span benchmarks clear
 * before timing so that depth starts at zero. Throughput is also given relative to memcpy and to
 * the console's fill rate.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "GSDrawScanline.h"
#include "GSDrawScanlineCodeGenerator.h"
#include "orvex/common/ExecutableMemory.h"
#include "sw_scalar_setup.h"
#include "sw_test_memory.h"

namespace {

using isa_native::DrawScanlineFn;
using isa_native::GSDrawScanline;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;

// Also the size of the solid fill below, 1024 * 1024 pixels of 4 bytes, so the two byte rates
// compare directly.
constexpr std::size_t kBytes = 4u << 20;

void BM_Memset4MiB(benchmark::State& state) {
    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    for (auto _ : state) {
        std::memset(mem.data(), 0x5A, kBytes);
        // Makes the compiler treat the memory as observed, so the repeated identical stores can't
        // be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memset4MiB);

// A 1024 × 1024 PSMCT32 sprite: all of local memory.
void BM_FillSolidRect1024(benchmark::State& state) {
    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    alignas(32) ScanlineDrawParams params;
    params.key.fpsm = 0;
    params.key.zpsm = 3;
    params.key.fwrite = 1;
    params.key.prim = 3;
    params.key.tfx = 4;
    params.localMem = mem.data();
    // The width of 16 counts units of 64 pixels, which gives the 1024 columns of the rectangle.
    params.frameAddress = OrvexGs::GSPsmTable[0].Bind(0, 16, 0);
    params.frameMask = 0;
    params.depthMask = 0xFFFFFFFFu;
    alignas(32) GSScanlineLocalData local;
    local.draw = &params;
    alignas(32) GSVertexSW v{};
    // Colours carry 7 fraction bits, as the vertex converters produce them: 0x40 is stored as
    // 8192.
    v.rgba[0] = 0x40 * 128.0f;
    const std::int32_t rect[4] = {0, 0, 1024, 1024};
    for (auto _ : state) {
        GSDrawScanline::FillSolidRect(rect, v, local);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_FillSolidRect1024);

// The values double as benchmark arguments, so the enum is unscoped to convert to integers
// implicitly.
enum Class { Flat, Gouraud, BlendFog, Bilinear, Palette, TwoLevelMip };

// The draw data, local data and span record of one class.
struct ClassDraw {
    alignas(32) ScanlineDrawParams params;
    alignas(32) GSScanlineLocalData local;
    alignas(32) GSVertexSW span{};
};

// Fills d completely for one class. Afterwards d.local points at d.params, so d must stay where it
// is: a copy's local data would still refer to the original's parameters.
void MakeClassDraw(int cls, ClassDraw& d) {
    ScanlineDrawParams& params = d.params;
    GSScanlineLocalData& local = d.local;
    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    OrvexGs::GIFRegFRAME frame;
    frame.FBW = 10;
    OrvexGs::GIFRegZBUF zbuf;
    // Depth starts at page 256, which is 256 * 8 KiB = 2 MiB. The 640 x 448 frame of 32-bit pixels
    // takes about 1.1 MiB from address 0, so the two don't overlap.
    zbuf.ZBP = 256;
    zbuf.PSM = 0x30;
    const OrvexGs::GSFrameZAddressTable* table = mem.GetFrameZAddressTable(frame, zbuf);
    ScanlineKey k;
    k.prim = 2;
    k.tfx = 4;
    k.fwrite = 1;
    k.zw = 1;
    k.ztest = 1;
    // GEQUAL. Repeated passes draw the same depths again, and equality still passes, so every pass
    // does the full work; GREATER would reject everything after the first.
    k.ztst = 2;
    k.zpsm = 0;
    k.fpsm = 0;
    k.atst = 1;
    if (cls != Flat)
        k.iip = 1;
    if (cls == BlendFog) {
        k.abe = 1;
        // The selectors choose (source - destination) * source alpha + destination, the usual
        // alpha blend, which needs the frame read back.
        k.abea = 0;
        k.abeb = 1;
        k.abec = 0;
        k.abed = 1;
        k.rfb = 1;
        k.fge = 1;
    }
    // A 256 x 256 texture in REPEAT, sampled with perspective S, T, Q and a
    // modulating Gouraud colour.
    static std::vector<std::uint32_t> texels(256 * 256);
    // These arrays are static because params keeps raw pointers to them after the function
    // returns.
    static std::vector<std::uint8_t> indices(256 * 256);
    static std::uint32_t palette[256];
    for (std::size_t i = 0; i < texels.size(); i++) {
        texels[i] = static_cast<std::uint32_t>(i * 2654435761u);
        // Since 7 is odd, each row of 256 texels uses every palette entry once, shifted by one per
        // row: row 1, column 2 gives 14 + 1 = 15.
        indices[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    for (std::uint32_t i = 0; i < 256; i++)
        palette[i] = i * 0x01010101u;
    if (cls == Bilinear || cls == Palette || cls == TwoLevelMip) {
        k.iip = 1;
        k.tfx = 0;
        k.tcc = 1;
        k.tw = 5;
        k.ltf = cls != Palette;
        if (cls == TwoLevelMip) {
            k.mmin = 2;
            for (int i = 0; i < 8; i++) {
                params.lodMax[i] = 65535.0f;
                params.lodScale[i] = 65536.0f;
                params.lodBias[i] = 32768.0f;
            }
        }
        k.tlu = cls == Palette;
        // Every level points at the same full-size data, bytes for the palette class and 32-bit
        // texels otherwise.
        for (const void*& l : params.levelTexels)
            l = k.tlu ? static_cast<const void*>(indices.data())
                      : static_cast<const void*>(texels.data());
        params.palette = palette;
        for (int i = 0; i < 8; i++) {
            // 255 is the texture size less one, the mask with which REPEAT takes coordinate 300 to
            // 44.
            params.wrapMin[i] = 255;
            params.wrapMax[i] = 0;
            params.wrapSelect[i] = 0xFFFF;
        }
    }
    params.key = k;
    params.localMem = mem.data();
    params.rowOffsets = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
    params.columnOffsets = reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
    params.frameMask = 0;
    params.depthMask = 0;
    params.fogRB = 0x00400020;
    local.draw = &params;
    GSVertexSW& span = d.span;
    alignas(32) GSVertexSW grad{};
    span.rgba[0] = 1000;
    span.rgba[3] = 16000;
    grad.rgba[0] = 20;
    span.tex[3] = 20000;
    grad.tex[3] = -10;
    span.p.zd = 1e6;
    grad.p.zd = 3;
    // Coordinates are in 1/65536 texel and still to be divided by q. At pixel 100, s is 3 + 70 =
    // 73 texels and q is 1.05, so the sample falls near texel 69.5.
    span.tex[0] = 3.0f * 65536.0f;
    span.tex[1] = 5.0f * 65536.0f;
    span.tex[2] = 1.0f;
    grad.tex[0] = 0.7f * 65536.0f;
    grad.tex[1] = 0.2f * 65536.0f;
    grad.tex[2] = 0.0005f;
    // The corners can be identical because the slopes are passed separately in grad.
    const GSVertexSW verts[3] = {span, span, span};
    const std::uint16_t index[3] = {0, 1, 2};
    sw_test::ScalarSetupPrim(k, verts, index, grad, local);
}

void BM_ReferenceSpan(benchmark::State& state) {
    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    alignas(32) static ClassDraw d;
    MakeClassDraw(static_cast<int>(state.range(0)), d);
    const GSVertexSW& span = d.span;
    GSScanlineLocalData& local = d.local;
    std::memset(mem.data(), 0, kBytes);
    int row = 0;
    for (auto _ : state) {
        // Starting at column 3 gives the span an unaligned left edge; it ends at column 514,
        // inside the 640-pixel frame.
        GSDrawScanline::ReferenceDrawScanline(512, 3, row, span, local);
        row = (row + 1) & 255;
    }
    state.counters["pix/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceSpan)->Arg(Flat)->Arg(Gouraud)->Arg(Bilinear)->Arg(Palette)->Arg(BlendFog);

// 640 x 448 pixels a class, drawn as 448 spans of 640 by the reference path
// (arg 1 = 0) or the class's generated function (1): "Mpix/s", and
// "memory/memcpy", the frame and depth bytes read and written a second as a
// ratio to memcpy's bandwidth measured here.
double MemcpyBytesPerSecond() {
    static const double rate = [] {
        std::vector<std::uint8_t> a(kBytes, 1), b(kBytes);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; i++) {
            std::memcpy(b.data(), a.data(), kBytes);
            benchmark::DoNotOptimize(b.data());
            // Feeding a copied byte back changes the source for the next round, so the copies
            // can't be merged into one.
            a[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i) + 1];
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Counting both directions matches bytesPerPixel below, which also adds reads and writes.
        return 2.0 * 64.0 * static_cast<double>(kBytes) / s; // read and written
    }();
    return rate;
}

void BM_Draw640x448(benchmark::State& state) {
    OrvexGs::GSLocalMemory& mem = SharedLocalMemory();
    alignas(32) static ClassDraw d;
    const int cls = static_cast<int>(state.range(0));
    MakeClassDraw(cls, d);
    static int anchor;
    // Mapped once and kept, since the library may call this function many times. Each run that
    // generates code overwrites the previous function in the buffer.
    static auto* code = static_cast<std::uint8_t*>(MapExecutableNearImage(&anchor, 8192));
    DrawScanlineFn fn = &GSDrawScanline::ReferenceDrawScanline;
    if (state.range(1) != 0) {
        isa_native::GSDrawScanlineCodeGenerator g(d.params.key.key, code, 8192);
        g.EmitScanlineFunction();
        fn = reinterpret_cast<DrawScanlineFn>(code);
    }
    std::memset(mem.data(), 0, kBytes);
    for (auto _ : state)
        for (int row = 0; row < 448; row++)
            fn(640, 0, row, d.span, d.local);
    const double pixels = static_cast<double>(state.iterations()) * 640.0 * 448.0;
    state.counters["Mpix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
    // Depth read and written, frame written, and read when blending.
    const double bytesPerPixel = 4.0 + 4.0 + 4.0 + (cls == BlendFog ? 4.0 : 0.0);
    // kIsRate divides by the elapsed time, which turns bytes over bandwidth into a ratio: 1000
    // Mpix/s at 12 bytes is 12 GB/s, or 0.5 against a memcpy of 24 GB/s.
    state.counters["memory/memcpy"] = benchmark::Counter(
        pixels * bytesPerPixel / MemcpyBytesPerSecond(), benchmark::Counter::kIsRate);
    state.counters["xGS"] = benchmark::Counter(
        pixels / ((cls == Flat || cls == Gouraud || cls == BlendFog) ? 2.36e9 : 1.18e9),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Draw640x448)
    ->ArgsProduct({{Flat, Gouraud, Bilinear, Palette, TwoLevelMip, BlendFog}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Generation of one draw-scanline function, over keys of every class.
void BM_GenerateDrawScanlineKey(benchmark::State& state) {
    static int anchor;
    static auto* code = static_cast<std::uint8_t*>(MapExecutableNearImage(&anchor, 8192));
    alignas(32) static ClassDraw d;
    std::vector<std::uint64_t> keys;
    for (int cls : {Flat, Gouraud, Bilinear, Palette, TwoLevelMip, BlendFog}) {
        MakeClassDraw(cls, d);
        // Only the key is kept, so one ClassDraw serves all classes, and the setup stays outside
        // the timed loop.
        keys.push_back(d.params.key.key);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Keys are taken in turn, so the reported time is an average over the six classes.
        isa_native::GSDrawScanlineCodeGenerator g(keys[i++ % keys.size()], code, 8192);
        g.EmitScanlineFunction();
        benchmark::DoNotOptimize(g.getSize());
    }
}
BENCHMARK(BM_GenerateDrawScanlineKey)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
