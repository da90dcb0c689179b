// The packet routines as the game reaches them, through the stub table:
// 10,000 A+D appends per iteration (a 60 Hz frame is 16.7 ms), a 64-character
// line of GenerateString, and a 640 x 448 PSMCT32 ExecLoadImage through the
// CPU GS in bytes per second.

#include "abi/host_api.h"
#include "abi_names/abi_names.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t pkt = 0x180000, base = 0x200000;

// Looks a handler up by name before the timed loop, so the search is not measured. An unknown name
// aborts instead of timing nothing.
HostHandler entry(const char* name) {
    const auto index = veskar2::stubHandlerIndex(name);
    if (!index)
        std::abort();
    return veskar2::stubHandlerTable[*index];
}

std::unique_ptr<PS2Runtime> makeRuntime() {
    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(0x2000000) || !runtime->syncCoreSubsystems())
        std::abort();
    return runtime;
}

// Values go in as full 64-bit words, unchanged, into consecutive registers from a0. Registers
// beyond the list keep their old contents.
void setArgs(R5900Context& ctx, std::initializer_list<uint64_t> args) {
    int reg = PS2_A0;
    for (uint64_t a : args)
        ctx.gpr[reg++].u64[0] = a;
}

// The init call is part of each timed iteration. It hands over the same base again, so the packet
// starts afresh and the 10,000 appends, at least 160,000 bytes of data, reuse one guest range
// instead of running on through memory.
void appends(benchmark::State& state, const char* init, const char* add) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    const HostHandler initFn = entry(init), addFn = entry(add);
    R5900Context ctx{};
    for (auto _ : state) {
        setArgs(ctx, {pkt, base});
        initFn(rdram, &ctx, runtime.get());
        for (int i = 0; i < 10000; ++i) {
            setArgs(ctx, {pkt, 0x01, uint64_t(i)});
            addFn(rdram, &ctx, runtime.get());
        }
        benchmark::DoNotOptimize(rdram[base]);
    }
}

void BM_GifPkAddGsAD(benchmark::State& state) {
    appends(state, "sceGifPkInit", "sceGifPkAddGsAD");
}
void BM_Vif1PkAddGsAD(benchmark::State& state) {
    appends(state, "sceVif1PkInit", "sceVif1PkAddGsAD");
}

void BM_GenerateString64(benchmark::State& state) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    // A font record whose glyph block and kerning table are zero.
    const uint32_t record = 0x176148, glyphs = 0x300000, kerning = 0x310000;
    // The record's first word points to the glyph block. The block holds 256 entries of 32 bytes,
    // 8192 in all, and the kerning pointer follows directly after them.
    std::memcpy(rdram + record, &glyphs, 4);
    std::memcpy(rdram + glyphs + 8192, &kerning, 4);
    // All 256 characters share one entry, so the choice of letters in the text does not change the
    // glyph data used. Only 26 of the 32 bytes are written.
    for (uint32_t c = 0; c < 256; ++c) {
        const int16_t e[13] = {0, 0, 128, 192, 0, -192, 128, 0, 0, 0, 0, 0, 160};
        std::memcpy(rdram + glyphs + 32 * c, e, sizeof e);
    }
    const char* text = "The quick brown fox jumps over the lazy dog, again and again..!";
    std::strcpy(reinterpret_cast<char*>(rdram + 0x320000), text);
    const HostHandler fn = entry("sceeFontGenerateString");
    R5900Context ctx{};
    const uint32_t sp = 0x1F0000, build = 1, string = 0x320000;
    // The eight register arguments are used up, so the string pointer and the build flag travel on
    // the guest stack, at offsets 0 and 24.
    std::memcpy(rdram + sp, &string, 4);
    std::memcpy(rdram + sp + 24, &build, 4);
    for (auto _ : state) {
        // The context is shared by all iterations, so the inputs are set again before each call in
        // case the handler changed them.
        setArgs(ctx, {0x400000, 10, 10, 600, 30, 0x80808080, 'L', 0});
        ctx.gpr[PS2_SP].u64[0] = sp;
        ctx.gpr[PS2_GP].u64[0] = 0x190000;
        ctx.fpr[12].f = 1.0f;
        ctx.fpr[13].f = 1.0f;
        fn(rdram, &ctx, runtime.get());
        benchmark::DoNotOptimize(ctx.gpr[PS2_V0].u64[0]);
    }
}

void BM_ExecLoadImage640x448(benchmark::State& state) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    constexpr uint32_t rec = 0x300000, src = 0x400000, w = 640, h = 448;
    for (uint32_t i = 0; i < w * h * 4; ++i)
        rdram[src + i] = uint8_t(i * 13);
    R5900Context ctx{};
    // Fills the transfer record once, outside the timing; the loop then passes only that record
    // and the pixels.
    setArgs(ctx, {rec, 0, 10, 0, 0, 0, w, h});
    entry("sceGsSetDefLoadImage")(rdram, &ctx, runtime.get());
    const HostHandler fn = entry("sceGsExecLoadImage");
    for (auto _ : state) {
        setArgs(ctx, {rec, src});
        fn(rdram, &ctx, runtime.get());
        // A failed load could return early and look fast, so it is reported as an error and not as
        // a rate.
        if (ctx.gpr[PS2_V0].s64[0] != 0)
            state.SkipWithError("the load failed");
    }
    // One load counts 640 * 448 * 4 = 1,146,880 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

BENCHMARK(BM_GifPkAddGsAD);
BENCHMARK(BM_Vif1PkAddGsAD);
BENCHMARK(BM_GenerateString64);
// Wall time sets the rate here; the default, the main thread's CPU time, would miss work done on
// other threads.
BENCHMARK(BM_ExecLoadImage640x448)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
