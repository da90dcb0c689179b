// One VU1 micro-memory notification of the state memo with each of the two
// image hashes, the hashes alone, and a 16 KiB copy to compare them with.

#include "vu_differential.h"

#include "qnvu/StateMemo.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kImage = 0x4000;

void fillMicroMemory() {
    std::mt19937_64 random(55);
    for (std::size_t i = 0; i < kImage; i += 8) {
        const std::uint64_t w = random();
        std::memcpy(qnvu::memories.vu1Micro + i, &w, 8);
    }
}

void MemoNotification(benchmark::State& state) {
    const bool aes = state.range(0) != 0;
    if (aes && !qnvu::aesHashAvailable()) {
        state.SkipWithError("no AES round instruction");
        return;
    }
    vudiff::initOnce();
    qnvuSetOptions(vudiff::engines(true, true));
    qnvu::setStateMemoOptions({true, false});
    qnvu::setStateMemoHash(aes);
    fillMicroMemory();
    qnvuMicroMemoryChanged(0);
    for (auto _ : state)
        qnvuMicroMemoryChanged(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImage);
    state.SetLabel(aes ? "AES hash" : "scalar hash");
    qnvu::stateMemoClear();
}
BENCHMARK(MemoNotification)->Arg(1)->Arg(0);

void ImageHash(benchmark::State& state) {
    const bool aes = state.range(0) != 0;
    if (aes && !qnvu::aesHashAvailable()) {
        state.SkipWithError("no AES round instruction");
        return;
    }
    fillMicroMemory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qnvu::memories.vu1Micro);
        const qnvu::ImageHash h = aes ? qnvu::hashImageAes(qnvu::memories.vu1Micro)
                                      : qnvu::hashImageScalar(qnvu::memories.vu1Micro);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImage);
    state.SetLabel(aes ? "AES" : "scalar");
}
BENCHMARK(ImageHash)->Arg(1)->Arg(0);

void Memcpy16KiB(benchmark::State& state) {
    std::vector<std::uint8_t> from(kImage, 1), to(kImage);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), kImage);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImage);
}
BENCHMARK(Memcpy16KiB);

// The same copy as a plain 16-byte loop, for hosts where memcpy's string
// instructions are slow.
void Copy16KiBLoop(benchmark::State& state) {
    std::vector<std::uint8_t> from(kImage, 1), to(kImage);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        for (std::size_t i = 0; i < kImage; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from.data() + i));
            // Keeps the compiler from turning the loop back into memcpy.
            asm("" : "+x"(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to.data() + i), v);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImage);
}
BENCHMARK(Copy16KiBLoop);

} // namespace
