/*
 * Times the texture-side work of the GS code on the CPU: alpha scans, the texture pool,
 * replacement images, the hardware texture cache and the draw configuration. Each benchmark
 * prepares its data from fixed seeds or constants ahead of its timed loop, and several have a
 * plain memcpy, libpng or hash run beside them as a yardstick. Those that need the cache create a
 * CacheScope, which installs a fake device, local memory and a cache in the process-wide globals
 * and takes them out again. Loops whose work would change the state they measure put that state
 * back on each iteration.
 */
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <string>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <xxhash.h>

#include "fake_gs_device.h"
#include "hw_config_sequence.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/GS/GSUtil.h"
#include "temp_folder.h"

namespace vxbench {
std::uint64_t WideXxh3(const void* data, std::size_t bytes);
} // namespace vxbench

namespace {

constexpr int kSide = 1024;

// Filled on the first call and shared from then on. The seed is fixed, so every run scans, copies
// and compresses the same texels. Callers fetch it before their timed loop, which keeps the
// filling out of the measurement.
std::vector<std::uint32_t>& block() {
    static std::vector<std::uint32_t> pixels = [] {
        std::vector<std::uint32_t> p(kSide * kSide);
        std::mt19937 rng(1);
        for (auto& v : p) {
            v = rng();
        }
        return p;
    }();
    return pixels;
}

void AlphaMinMax(benchmark::State& state) {
    const auto& pixels = block();
    std::uint8_t out[2];
    for (auto _ : state) {
        OrvexGs::GSComputeAlphaMinMax(out, pixels.data(), kSide, kSide, kSide * 4);
        benchmark::DoNotOptimize(out);
    }
    // One pass covers 1024 * 1024 * 4 bytes, or 4 MiB. The copy benchmark below reports the same
    // amount, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(AlphaMinMax);

void MemcpySameBytes(benchmark::State& state) {
    const auto& pixels = block();
    std::vector<std::uint32_t> copy(pixels.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), pixels.data(), pixels.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(MemcpySameBytes);

void fillPool(vxtest::FakeGSDevice& device) {
    // Emptying the pool first keeps it at 300 entries however often this is called.
    device.ClearTexturePool();
    device.ReturnToPool(new vxtest::FakeGSTexture(0, 16, 16, 1, OrvexGs::GSTexture::Format::Rgba8));
    // Heights run from 17 to 315, so none of these equals the 16 by 16 texture that the benchmark
    // asks for.
    for (int i = 0; i < 299; ++i) {
        device.ReturnToPool(
            new vxtest::FakeGSTexture(0, 16, 17 + i, 1, OrvexGs::GSTexture::Format::Rgba8));
    }
    device.ExpirePoolEntries();
}

// A pool of 300 sampled textures. The worst case: the one that matches was
// returned first, so the take walks past the 299 others (the pool is laid
// out again between pairs, outside the timed part). The best case: it is
// the most recently returned.
void AcquireReturnAtThreeHundred(benchmark::State& state) {
    const bool worst = state.range(0) != 0;
    vxtest::FakeGSDevice device;
    OrvexGs::g_gs_device = &device;
    fillPool(device);
    for (auto _ : state) {
        // Without a refill, the return at the end of one iteration leaves the matching texture as
        // the newest for the next. With Arg 0 it is therefore the first iteration alone that meets
        // the pool in its original order.
        if (worst) {
            fillPool(device);
        }
        const auto start = std::chrono::steady_clock::now();
        OrvexGs::GSTexture* t =
            device.AcquireTexture(0, 16, 16, 1, OrvexGs::GSTexture::Format::Rgba8, false, true);
        device.ReturnToPool(t);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(t);
        // The benchmark is registered with UseManualTime, so this interval is what gets reported
        // and the refill above stays out of it.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // The global points at a local object and has to be cleared before that object goes out of
    // scope.
    OrvexGs::g_gs_device = nullptr;
}
BENCHMARK(AcquireReturnAtThreeHundred)->Arg(0)->Arg(1)->UseManualTime();

// ---- Texture replacements ----

// The replacement files the benchmarks read, in a folder removed when the
// program ends.
const std::filesystem::path& replacementFolder() {
    static const std::filesystem::path folder = vxtest::folderUntilExit("vx_bench_replacement");
    return folder;
}

// A 1024x1024 RGBA PNG of noisy texels, written once.
const std::string& benchPng() {
    // The static initialiser writes the file on the first call; both PNG benchmarks then read the
    // same file.
    static const std::string path = [] {
        const std::string p = (replacementFolder() / "noise.png").string();
        const auto& pixels = block();
        GSTextureReplacements::WriteRgbaPng(
            p, kSide, kSide, reinterpret_cast<const std::uint8_t*>(pixels.data()), kSide * 4);
        return p;
    }();
    return path;
}

void ReplacementReadPng(benchmark::State& state) {
    const std::string& path = benchPng();
    for (auto _ : state) {
        // A new object for each iteration, so allocating the pixel storage is part of the measured
        // time.
        GSTextureReplacements::LoadedTexture t;
        GSTextureReplacements::ReadPngImage(path, t, false);
        benchmark::DoNotOptimize(t.pixels.data());
    }
    // Counts decoded texels, not the compressed size of the file. PlainLibpngRead does the same.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(ReplacementReadPng);

// The same file through libpng alone, straight into one buffer.
void PlainLibpngRead(benchmark::State& state) {
    const std::string& path = benchPng();
    std::vector<std::uint8_t> image(std::size_t{kSide} * kSide * 4);
    std::vector<png_bytep> rows(kSide);
    // libpng takes one pointer per row. Pointing them into a single buffer makes the image
    // contiguous: row 3 starts at byte 3 * 4096 = 12288. The 4 bytes a pixel match the RGBA file
    // that benchPng writes, as no conversion is requested.
    for (int y = 0; y < kSide; y++) {
        rows[static_cast<std::size_t>(y)] =
            image.data() + std::size_t{kSide} * 4 * static_cast<std::size_t>(y);
    }
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back here with a non-zero value. The reads are then
        // skipped and control goes on to the cleanup below, which both outcomes share.
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, f);
            png_read_info(png, info);
            png_read_image(png, rows.data());
        }
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(PlainLibpngRead);

// Random blocks with a valid BC7 mode in every block.
std::vector<std::uint8_t> randomBlocks(std::size_t count, bool bc7) {
    // The count is in units of 16 bytes, whatever the block size of the format that will use the
    // data.
    std::vector<std::uint8_t> bytes(count * 16);
    std::mt19937 rng(7);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    if (bc7) {
        for (std::size_t i = 0; i < count; i++) {
            // A BC7 block's mode is given by the lowest set bit of its first byte, and a zero byte
            // is reserved. Setting bit i & 7 rules zero out: block 10 gets bit 2, so its mode is
            // 0, 1 or 2 depending on the random bits below.
            bytes[i * 16] |= static_cast<std::uint8_t>(1u << (i & 7));
        }
    }
    return bytes;
}

void ReplacementReadDdsBc7(benchmark::State& state) {
    const std::uint32_t side = 2048;
    const std::string path = (replacementFolder() / "bc7.dds").string();
    // The headers take the first 148 bytes and the block data follows. The put helper stores one
    // 32-bit value at a byte offset; whatever it does not touch stays zero.
    std::vector<std::uint8_t> file(148, 0);
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(8, 0x21007);
    put(12, side);
    put(16, side);
    put(28, 0);
    put(76, 32);
    put(80, 4);
    put(84, 0x30315844);
    put(128, 98);
    put(132, 3);
    put(140, 1);
    std::size_t blocks = 0;
    for (std::uint32_t s = side; s >= 1; s >>= 1) {
        // Levels smaller than a block still take a whole one. For a side of 2048 the sum runs 512
        // * 512, 256 * 256 and so on down to 1, with one more block each for the 2 and 1 texel
        // levels: 349527 blocks, or 5592432 bytes.
        const std::size_t b = std::max<std::size_t>(1, s / 4);
        blocks += b * b;
    }
    const std::vector<std::uint8_t> data = randomBlocks(blocks, true);
    file.insert(file.end(), data.begin(), data.end());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    // Fixes the reported format support for the loop, so the reading does not depend on a device.
    // The nullopt after the loop withdraws the override before other benchmarks run.
    GSTextureReplacements::OverrideBlockFormatSupport(
        GSTextureReplacements::BlockFormatSupport{true, true});
    for (auto _ : state) {
        GSTextureReplacements::LoadedTexture t;
        GSTextureReplacements::ReadDdsImage(path, t, false);
        benchmark::DoNotOptimize(t.mips.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    GSTextureReplacements::OverrideBlockFormatSupport(std::nullopt);
    std::remove(path.c_str());
}
BENCHMARK(ReplacementReadDdsBc7);

void ReplacementAlphaRange(benchmark::State& state) {
    const auto format = static_cast<OrvexGs::GSTexture::Format>(state.range(0));
    const std::uint32_t side = 1024;
    const std::uint32_t blockBytes = format == OrvexGs::GSTexture::Format::Bc1 ? 8 : 16;
    GSTextureReplacements::LoadedTexture t;
    t.width = side;
    t.height = side;
    t.format = format;
    // The pitch spans one row of blocks: 256 blocks make 4096 bytes at 16 bytes a block and 2048
    // for Bc1.
    t.pitch = side / 4 * blockBytes;
    // The division by 16 converts to the units randomBlocks expects. Bc1 needs 256 * 256 * 8 / 16
    // = 32768 of them, the other formats 65536.
    t.pixels = randomBlocks(std::size_t{side / 4} * (side / 4) * blockBytes / 16,
                            format == OrvexGs::GSTexture::Format::Bc7);
    for (auto _ : state) {
        GSTextureReplacements::MeasureAlphaRange(t);
        benchmark::DoNotOptimize(t.alphaMax);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.pixels.size()));
}
BENCHMARK(ReplacementAlphaRange)->Arg(11)->Arg(13)->Arg(14);

} // namespace

// ---- The hardware texture cache ----

// A cache on the CPU device, set as the process's one cache while it lives.
struct CacheScope {
    // The device and memory globals are set before the cache is constructed, and the members they
    // point at already exist when this body runs. Two scopes must not overlap, since the second
    // would replace the globals of the first.
    CacheScope() {
        OrvexGs::g_gs_device = &device;
        OrvexGs::g_texture_cache_memory = &memory;
        cache = new OrvexGs::GSTextureCache();
        OrvexGs::g_texture_cache = cache;
    }
    ~CacheScope() {
        // The cache goes first, while the globals are still set and the device and memory still
        // live, so its destructor can reach them. The two members are destroyed after this body
        // ends.
        delete cache;
        OrvexGs::g_texture_cache = nullptr;
        OrvexGs::g_texture_cache_memory = nullptr;
        OrvexGs::g_gs_device = nullptr;
    }
    vxtest::FakeGSDevice device;
    OrvexGs::GSLocalMemory memory;
    OrvexGs::GSTextureCache* cache = nullptr;
};

OrvexGs::GIFRegTEX0 benchTex0(std::uint32_t base, std::uint32_t bw, std::uint32_t psm) {
    OrvexGs::GIFRegTEX0 t;
    t.TBP0 = base;
    t.TBW = bw;
    t.PSM = psm;
    return t;
}

// The frame lookup of a draw when 64 targets live and the asked one is the
// last in the list.
void TextureCacheTargetForDraw(benchmark::State& state) {
    CacheScope s;
    // Bases run from 0 to 0x3F00 in steps of 0x100, so no two targets share one. The request below
    // asks for base 0, the first allocated. Allocate needs the scope's globals, and its targets
    // are not added by hand as the sources in later benchmarks are.
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto* t = OrvexGs::GSTextureCache::Target::Allocate(benchTex0(i * 0x100, 1, 0), 64, 32,
                                                            1.0f, 0, false);
        t->GrowValidRect({0, 0, 64, 32}, false);
        t->colourKnown = true;
    }
    OrvexGs::GSTextureCache::DrawRequest req;
    req.tex0 = benchTex0(0, 1, 0);
    req.size = {64, 32};
    req.used = false;
    req.keepColour = true;
    req.drawRect = {0, 0, 32, 16};
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.cache->TargetForDraw(req));
    }
}
BENCHMARK(TextureCacheTargetForDraw);

// One vsync's aging of the given number of sources, none of them expiring.
void TextureCacheAgeEntries(benchmark::State& state) {
    CacheScope s;
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const auto layout = OrvexGs::GSPsmTable[0].Bind(0, 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The mask wraps the base after 512 sources, as 512 * 32 = 0x4000. With 10000 sources, 19
        // or 20 therefore share each base.
        OrvexGs::GIFRegTEX0 tex0 = benchTex0((i * 32) & 0x3FFF, 1, 0);
        // Sizes are powers of two: 6 and 5 mean 64 by 32, which agrees with the rectangle passed
        // to Add.
        tex0.TW = 6;
        tex0.TH = 5;
        auto* src = new OrvexGs::GSTextureCache::Source(tex0, OrvexGs::GIFRegTEXA{});
        // Starts the idle count near minus 1.07 billion, so the repeated aging does not bring a
        // source to expiry and the number of sources stays the same throughout the loop.
        src->idleFrames = INT32_MIN / 2;
        s.cache->sources.Add(
            src, OrvexGs::GSPsmTable[0].Bind(static_cast<std::uint32_t>(tex0.TBP0), 1, 0),
            {0, 0, 64, 32});
    }
    (void)layout;
    for (auto _ : state) {
        s.cache->AgeEntries();
    }
    // Reports the rate per source, which lets the 1000 and 10000 runs be compared.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(TextureCacheAgeEntries)->Arg(1000)->Arg(10000);

// A translation whose block search misses the cache and finds the block
// far down the target.
void TextureCacheTranslateRectMiss(benchmark::State& state) {
    CacheScope s;
    const OrvexGs::GSVector4i valid{0, 0, 640, 2048};
    const std::uint32_t tl = OrvexGs::GSLocalMemory::RectLastBlock(0, 10, 0, valid);
    // With 32 blocks to a page and 10 pages to a row, 0x3003 is block 3 of page 384, which lies in
    // page row 38 of the target's 64.
    const std::uint32_t sb = 0x3000 + 3;
    const OrvexGs::GSVector4i rect{0, 0, 8, 8};
    const OrvexGs::GSTextureCache::TranslationKey key{0, sb, 10, rect, 0, 0, 10, valid};
    for (auto _ : state) {
        // Drops the answer stored by the previous iteration, which would otherwise turn every
        // later call into a hit. The key has to repeat the arguments of the call below; if one
        // changes without the other, the erase finds nothing.
        s.cache->rectTranslationCache.erase(key);
        benchmark::DoNotOptimize(
            OrvexGs::GSTextureCache::TranslateRect(0, tl, 10, 0, valid, sb, 0, 10, rect, false));
    }
}
BENCHMARK(TextureCacheTranslateRectMiss);

// The hardware draw configuration, from the depth setup to the dither, per
// draw over a recorded mix of 10,000 register states on the Vulkan-like
// profile. Goal: under 0.5 us a draw, so 10,000 draws stay under a third of
// a 60 Hz frame.
static void HwDrawConfiguration(benchmark::State& state) {
    vxtest::FakeGSDevice device;
    device.SetProfile(vxtest::FakeGSDevice::Profile::Vulkan);
    const std::uint32_t features = device.Features().bits;
    std::vector<vxtest::HwConfigState> states;
    std::uint64_t seed = 10000;
    // The states are built ahead of the loop, so generating them is not timed.
    for (int i = 0; i < 10000; ++i) {
        states.push_back(vxtest::HwConfigRandomState(seed));
    }
    vxtest::HwConfigContext ctx;
    OrvexGs::GSHardwareDrawSetup setup{};
    std::size_t drawn = 0;
    for (auto _ : state) {
        // One iteration covers all 10000 states, so the goal of 0.5 us a draw shows up as 5000 us
        // in the report. The context and the setup carry over from one draw to the next.
        for (const vxtest::HwConfigState& st : states) {
            drawn += vxtest::HwConfigureDraw(st, features, ctx, setup) ? 1 : 0;
        }
        benchmark::DoNotOptimize(setup);
    }
    benchmark::DoNotOptimize(drawn);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(HwDrawConfiguration)->Unit(benchmark::kMicrosecond);

// Local memory turned into the texels of a 1024 x 1024 source (PSMCT32, or
// PSMT8 through its palette): mode 0 block by block, 1 the whole level
// read, 2 the whole level behind its data hash, 3 the data hash of an
// unchanged level alone (the check that finds nothing to read). Bytes are
// those of local memory the texture covers.
void TextureSourceUpload(benchmark::State& state) {
    CacheScope s;
    const auto psm = static_cast<std::uint32_t>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < 4 * 1024 * 1024; ++i) {
        s.memory.data()[i] = static_cast<std::uint8_t>(rng());
    }
    // A buffer width of 16 units of 64 texels is 1024, matching the size of 2 to the power 10 set
    // below.
    OrvexGs::GIFRegTEX0 tex0 = benchTex0(0, 16, psm);
    tex0.TW = 10;
    tex0.TH = 10;
    auto* src = new OrvexGs::GSTextureCache::Source(tex0, OrvexGs::GIFRegTEXA{});
    src->deviceTexture =
        s.device.CreateSampledTexture(1024, 1024, 1, OrvexGs::GSTexture::Format::Rgba8, false);
    // The texture is attached by hand, so its size is added by hand too, keeping the cache's
    // memory total in step with what its sources hold.
    s.cache->sourceMemory += OrvexGs::GSTextureCacheMemorySize(src->deviceTexture);
    s.cache->sources.Add(src, OrvexGs::GSPsmTable[psm].Bind(0, 16, psm), {0, 0, 1024, 1024});
    for (auto _ : state) {
        if (mode == 0) {
            // Marks the layer and all its blocks as not loaded. Without this the second iteration
            // would find everything current and have nothing to upload. The masks can be null,
            // hence the check.
            src->layersCurrent = 0;
            if (src->loadedBlockMasks != nullptr) {
                std::memset(src->loadedBlockMasks, 0, 2048);
            }
            src->UploadFromLocalMemory({0, 0, 1024, 1024}, 0);
        } else if (mode == 1) {
            OrvexGs::GSTextureCache::ReadLevelIntoTexture(tex0, OrvexGs::GIFRegTEXA{}, {}, s.memory,
                                                          false, src->deviceTexture, 0, nullptr);
        } else {
            if (mode == 2) {
                // Forgets the stored hash so that the level is read again. Mode 3 skips this, and
                // from the second iteration on the hash matches.
                src->layersHashed = 0;
            }
            src->UploadWholeLevel(0);
        }
        benchmark::ClobberMemory();
    }
    // PSMT8 holds one byte a texel and PSMCT32 four, so the same 1024 by 1024 texture covers 1 MiB
    // or 4 MiB of local memory.
    const std::int64_t bytes = psm == OrvexGs::PSMT8 ? 1024 * 1024 : 4 * 1024 * 1024;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(TextureSourceUpload)->ArgsProduct({{OrvexGs::PSMCT32, OrvexGs::PSMT8}, {0, 1, 2, 3}});

// The references: XXH3 alone and memcpy over the same local-memory bytes.
// Arg 1 of XXH3: 0 the shared library, 1 the build for the program's vector
// width that the texture cache hashes with.
void TextureSourceXxh3Alone(benchmark::State& state) {
    const std::size_t bytes = state.range(0) == OrvexGs::PSMT8 ? 1024 * 1024 : 4 * 1024 * 1024;
    // The constructor writes every byte, so the pages are already backed by memory when the timing
    // starts.
    std::vector<std::uint8_t> memory(bytes, 0x5A);
    const bool wide = state.range(1) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wide ? vxbench::WideXxh3(memory.data(), memory.size())
                                      : XXH3_64bits(memory.data(), memory.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(TextureSourceXxh3Alone)->ArgsProduct({{OrvexGs::PSMCT32, OrvexGs::PSMT8}, {0, 1}});

void TextureSourceMemcpyAlone(benchmark::State& state) {
    const std::size_t bytes = state.range(0) == OrvexGs::PSMT8 ? 1024 * 1024 : 4 * 1024 * 1024;
    std::vector<std::uint8_t> memory(bytes, 0x5A);
    std::vector<std::uint8_t> copy(bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), memory.data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(TextureSourceMemcpyAlone)->Arg(OrvexGs::PSMCT32)->Arg(OrvexGs::PSMT8);

// A 64 x 32 PSMCT32 host write against a cache of 64 x 32 sources spread
// over memory (Arg sources) and 100 render targets.
void InvalidateHostWrite(benchmark::State& state) {
    CacheScope scope;
    using Source = OrvexGs::GSTextureCache::Source;
    std::mt19937 rng(3);
    for (int i = 0; i < state.range(0); ++i) {
        // Picks one of 512 bases, 32 blocks apart. At 1000 sources that is about two to a base, at
        // 10000 about twenty.
        OrvexGs::GIFRegTEX0 tex0 = benchTex0((rng() % 512) * 32, 1, OrvexGs::PSMCT32);
        tex0.TW = 6;
        tex0.TH = 5;
        auto* s = new Source(tex0, OrvexGs::GIFRegTEXA());
        // A 64 by 32 PSMCT32 texture fills 32 blocks, so one at base 64 ends at block 95. The
        // field is set by hand because the source is built directly here.
        s->lastBlock = static_cast<std::uint32_t>(tex0.TBP0) + 31;
        scope.cache->sources.Add(s,
                                 OrvexGs::GSPsmTable[OrvexGs::PSMCT32].Bind(
                                     static_cast<std::uint32_t>(tex0.TBP0), 1, OrvexGs::PSMCT32),
                                 {0, 0, 64, 32});
    }
    // Targets lie 160 blocks apart; the last starts at 99 * 160 = 15840, below the 0x4000 where
    // the mask would wrap it.
    for (int i = 0; i < 100; ++i) {
        auto* t = OrvexGs::GSTextureCache::Target::Allocate(
            benchTex0((static_cast<std::uint32_t>(i) * 160) & 0x3FFF, 1, OrvexGs::PSMCT32), 64, 32,
            1.0f, 0, false);
        t->GrowValidRect({0, 0, 64, 32}, false);
    }
    std::uint32_t page = 0;
    for (auto _ : state) {
        // Multiplying by 37, which is odd, visits all 512 bases before one repeats: 0, 1184, 2368
        // and so on. The writes thus spread over memory instead of hitting the same entries each
        // time.
        scope.cache->InvalidateWrittenArea(((page++ * 37) % 512) * 32, 1, OrvexGs::PSMCT32,
                                           {0, 0, 64, 32}, true);
    }
}
BENCHMARK(InvalidateHostWrite)->Arg(1000)->Arg(10000);

// The reference: local memory's own write of the same rectangle.
void LocalMemoryWrite64x32(benchmark::State& state) {
    OrvexGs::GSLocalMemory memory;
    std::uint32_t v = 1;
    for (auto _ : state) {
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Goes through the format table once per pixel, 2048 calls an iteration. The value
                // keeps changing, so successive passes store different data.
                OrvexGs::GSPsmTable[OrvexGs::PSMCT32].WritePixel(memory, x, y, v++, 0x1000, 1);
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(LocalMemoryWrite64x32);

// A 640 x 448 PSMCT32 target written back whole at upscale Arg.
void WriteBackTarget640x448(benchmark::State& state) {
    CacheScope scope;
    // Only the scale differs between the two runs; the rectangles below stay in unscaled pixels,
    // 10 * 64 = 640 wide.
    const float scale = static_cast<float>(state.range(0));
    auto* t = OrvexGs::GSTextureCache::Target::Allocate(benchTex0(0, 10, OrvexGs::PSMCT32), 640,
                                                        448, scale, 0, true);
    t->GrowValidRect({0, 0, 640, 448}, false);
    t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
    for (auto _ : state) {
        // Makes the target look freshly drawn and resets its readback count, so that each
        // iteration starts from the same state instead of the one the last write-back left.
        t->drawnRect = {0, 0, 640, 448};
        t->readbacksSinceUse = 0;
        scope.cache->WriteBackForRead(0, 10, OrvexGs::PSMCT32, {0, 0, 640, 448}, false);
    }
}
BENCHMARK(WriteBackTarget640x448)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
