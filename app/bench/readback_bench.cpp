// The host side of a picture's way from the readback ring to the window, at
// 1280 x 800, against one memcpy of its bytes: the GS thread's copy out of
// the mapped slot, then the window's steps, as they were (the picture made
// opaque in place, then copied out) and as they are (copied out opaque).

#include <benchmark/benchmark.h>

#include "veskar2/picture_queue.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kWidth = 1280;
constexpr std::size_t kHeight = 800;
constexpr std::size_t kBytes = kWidth * kHeight * 4;

struct Buffers {
    std::vector<std::uint8_t> mapped = std::vector<std::uint8_t>(kBytes, 0x40);
    std::vector<std::uint8_t> taken = std::vector<std::uint8_t>(kBytes, 0);
    std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kBytes, 0);
};

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void memcpyOfThePicture(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        std::memcpy(b.window.data(), b.mapped.data(), kBytes);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(memcpyOfThePicture)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The window's steps alone.
void windowOpaqueThenCopy(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        veskar2::makePictureOpaque(b.taken);
        b.window.assign(b.taken.begin(), b.taken.end());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(windowOpaqueThenCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void windowCopyOpaque(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        veskar2::copyPictureOpaque(b.taken, b.window);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(windowCopyOpaque)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole host side: the GS thread's copy out of the mapped slot, then
// the window's steps.
void chainOpaqueThenCopy(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        std::memcpy(b.taken.data(), b.mapped.data(), kBytes);
        veskar2::makePictureOpaque(b.taken);
        b.window.assign(b.taken.begin(), b.taken.end());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(chainOpaqueThenCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void chainCopyOpaque(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        std::memcpy(b.taken.data(), b.mapped.data(), kBytes);
        veskar2::copyPictureOpaque(b.taken, b.window);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(chainCopyOpaque)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
