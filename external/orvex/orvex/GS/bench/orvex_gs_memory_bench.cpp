// GS local memory on one core: host-to-local writes per format (aligned,
// split into quadword pieces, unaligned), texture reads per format (gather
// against scalar for the 8-bit palettes) and one page-mask cache miss.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "orvex/GS/GSLocalMemory.h"

using namespace OrvexGs;

namespace {

// Created on the first call and kept until the process ends. The benchmarks here share it, so what
// one writes is still there for the next.
GSLocalMemory& memory() {
    static GSLocalMemory* lm = new GSLocalMemory();
    return *lm;
}

// GS format numbers, picked by position: the benchmark ranges 0 to 12 index these 13 entries and
// must change with them.
constexpr std::uint32_t kFormats[] = {0, 1, 2, 10, 19, 20, 27, 36, 44, 48, 49, 50, 58};

// Bits a pixel takes in a host transfer, which can be fewer than it occupies in local memory:
// PSMCT24 sends 24 bits but is stored in a 32-bit word.
std::size_t hostBits(std::uint32_t psm) {
    return GSPsmTable[psm].transferBitsPerPixel;
}

// Mode 0: a 256 × 256 rectangle at (0, 0) in one piece; 1: the same in
// 16-byte pieces; 2: a 250 × 250 rectangle at (3, 5) in one piece.
void WriteImage(benchmark::State& state) {
    GSLocalMemory& lm = memory();
    const std::uint32_t psm = kFormats[state.range(0)];
    const int mode = static_cast<int>(state.range(1));
    const int w = mode == 2 ? 250 : 256;
    const int h = w;
    // Multiplying before the division by 8 keeps 4-bit formats exact: 256 x 256 x 4 / 8 is 32,768
    // bytes.
    const std::size_t bytes = static_cast<std::size_t>(w) * h * hostBits(psm) / 8;
    std::vector<std::uint8_t> data(bytes);
    // The fixed seed gives each run the same data.
    std::mt19937 rng(1);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(rng());
    }
    GIFRegBITBLTBUF blt;
    blt.DBP = 0;
    // The buffer width is in units of 64 pixels: 4 is 256, which also holds mode 2's columns 3 to
    // 252.
    blt.DBW = 4;
    blt.DPSM = psm;
    GIFRegTRXPOS pos;
    pos.DSAX = mode == 2 ? 3 : 0;
    pos.DSAY = mode == 2 ? 5 : 0;
    GIFRegTRXREG reg;
    reg.RRW = static_cast<std::uint64_t>(w);
    reg.RRH = static_cast<std::uint64_t>(h);
    // Whole bytes per pixel; a 4-bit format would give 0 here and divide by zero below, so it is
    // raised to 1.
    const std::size_t unit = std::max<std::size_t>(hostBits(psm) / 8, 1);
    // Pieces are cut to whole pixels: a 24-bit format has unit 3, so 16 / 3 * 3 gives 15 bytes,
    // while a 32-bit one keeps all 16.
    const std::size_t piece = mode == 1 ? 16 / unit * unit : bytes;
    for (auto _ : state) {
        // The position restarts at the rectangle's corner for each pass, and the same pair is
        // handed to each piece in turn.
        int tx = static_cast<int>(pos.DSAX);
        int ty = static_cast<int>(pos.DSAY);
        for (std::size_t at = 0; at < bytes; at += piece) {
            // The last piece may be short: 196,608 bytes of a 24-bit image in pieces of 15 leave
            // 3, one pixel.
            const std::size_t n = std::min(piece, bytes - at);
            GSPsmTable[psm].WriteImage(lm, tx, ty, data.data() + at, static_cast<int>(n), blt, pos,
                                       reg);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(std::to_string(psm));
}
BENCHMARK(WriteImage)->ArgsProduct({benchmark::CreateDenseRange(0, 12, 1), {0, 1, 2}});

// Texels a second through ReadTextureAligned of a 256 × 256 texture.
void ReadTextureAligned(benchmark::State& state) {
    const std::uint32_t psm = kFormats[state.range(0)];
    // The switch is set before the format functions are filled in again, so that the call timed
    // below goes through the variant this run asks for.
    GSSetSlowGatherForTest(state.range(1) != 0);
    GSLocalMemory::FillFormatFunctions();
    GSLocalMemory& lm = memory();
    const GSAddressTable table = GSPsmTable[psm].Bind(0, 4, psm);
    std::vector<std::uint32_t> out(256 * 256);
    GIFRegTEXA texa;
    for (auto _ : state) {
        GSPsmTable[psm].ReadTextureAligned(lm, table, {0, 0, 256, 256},
                                           reinterpret_cast<std::uint8_t*>(out.data()), 256 * 4,
                                           texa);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 256);
    state.SetLabel(std::to_string(psm) + (state.range(1) ? " scalar" : " gather"));
}
BENCHMARK(ReadTextureAligned)->ArgsProduct({benchmark::CreateDenseRange(0, 12, 1), {0, 1}});

void ReadTextureAlignedIndexed(benchmark::State& state) {
    const std::uint32_t psm = kFormats[state.range(0)];
    GSLocalMemory& lm = memory();
    const GSAddressTable table = GSPsmTable[psm].Bind(0, 4, psm);
    std::vector<std::uint32_t> out(256 * 256);
    for (auto _ : state) {
        // The pitch is 1,024 bytes, four for each of 256 texels, whatever size of index the format
        // yields.
        GSPsmTable[psm].ReadTextureAlignedIndexed(lm, table, {0, 0, 256, 256},
                                                  reinterpret_cast<std::uint8_t*>(out.data()),
                                                  256 * 4, GIFRegTEXA{});
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 256);
    state.SetLabel(std::to_string(psm));
}
BENCHMARK(ReadTextureAlignedIndexed)->DenseRange(0, 12, 1);

void ReadTextureBlockIndexed(benchmark::State& state) {
    const std::uint32_t psm = kFormats[state.range(0)];
    GSLocalMemory& lm = memory();
    // Sized for the largest block, PSMT4's 32 x 16 texels, at four bytes each; smaller blocks use
    // part of it.
    std::vector<std::uint32_t> out(32 * 16);
    std::uint32_t block = 0;
    for (auto _ : state) {
        // The mask wraps the block number at 16,384, the count of 256-byte blocks in 4 MB of local
        // memory.
        GSPsmTable[psm].ReadTextureBlockIndexed(lm, block++ & 0x3FFF,
                                                reinterpret_cast<std::uint8_t*>(out.data()), 32 * 4,
                                                GIFRegTEXA{});
        benchmark::DoNotOptimize(out.data());
    }
    // One pass reads one block, so the texel count depends on the format: 64 for PSMCT32, 512 for
    // PSMT4.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            GSPsmTable[psm].blockSize[0] * GSPsmTable[psm].blockSize[1]);
    state.SetLabel(std::to_string(psm));
}
BENCHMARK(ReadTextureBlockIndexed)->DenseRange(0, 12, 1);

// A 1024 × 1024 PSMCT32 texture's page masks, never cached before.
void PageBlockMasksMiss(benchmark::State& state) {
    GSLocalMemory& lm = memory();
    std::uint32_t base = 0;
    for (auto _ : state) {
        GIFRegTEX0 t;
        // A new base block on each pass makes a new texture key, so the lookup cannot find an
        // earlier pass's masks.
        t.TBP0 = base++ & 0x3FFF;
        t.TBW = 16;
        // TW and TH are powers of two, so 10 means 1,024 texels; TBW 16 is the same width in units
        // of 64.
        t.TW = 10;
        t.TH = 10;
        benchmark::DoNotOptimize(lm.GetPageBlockMasks(t));
    }
}
// A fixed count keeps the library from calling the function repeatedly to find one. Each call
// restarts at base 0 and would meet masks already cached; 200 passes also stay far below the wrap
// at 16,384.
BENCHMARK(PageBlockMasksMiss)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
