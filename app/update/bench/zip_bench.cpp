// inflateRaw and crc32 beside zlib's inflate and crc32, on 64 MiB of
// text-like and of binary data deflated at level 6.
//
// On a 15-core x86-64 build machine under load (dev preset, Release), one
// run: inflateRaw 819 MB/s on text and 196 MB/s on binary data against
// zlib's 500 and 179 MB/s (1.64x and 1.10x); crc32 7.0 and 7.2 GB/s against
// 2.7 and 2.4 GB/s (2.6x and 3.0x). The bit-at-a-time decoder the tables
// replaced ran at 0.49x and 0.24x, the slicing CRC alone at 0.74x and 0.69x.
#include "veskar2/zip_unpacker.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSize = 64u << 20;

const Bytes& plain(bool text) {
    static const Bytes texts = [] {
        static const char* words[] = {"the ",   "soldier ", "walks ", "into ",  "a ",     "base\n",
                                      "while ", "rain ",    "falls ", "radio ", "calls ", "we "};
        std::mt19937 rng(1);
        Bytes out;
        out.reserve(kSize);
        while (out.size() < kSize) {
            for (const char* p = words[rng() % 12]; *p && out.size() < kSize; ++p) {
                out.push_back(static_cast<std::uint8_t>(*p));
            }
        }
        return out;
    }();
    // Binary: small integers and repeated records, as in game files.
    static const Bytes binary = [] {
        std::mt19937 rng(2);
        Bytes out(kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            out[i] = (i % 16 < 8) ? static_cast<std::uint8_t>(rng() % 16)
                                  : static_cast<std::uint8_t>(rng());
        }
        return out;
    }();
    return text ? texts : binary;
}

const Bytes& packed(bool text) {
    static Bytes cache[2];
    Bytes& out = cache[text ? 1 : 0];
    if (out.empty()) {
        const Bytes& data = plain(text);
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        out.resize(deflateBound(&z, data.size()));
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
    }
    return out;
}

void mine(benchmark::State& state) {
    const bool text = state.range(0) != 0;
    const Bytes& in = packed(text);
    Bytes out(kSize);
    for (auto _ : state) {
        if (!veskar2::inflateRaw(in.data(), in.size(), out.data(), out.size())) {
            state.SkipWithError("inflateRaw failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void zlibInflate(benchmark::State& state) {
    const bool text = state.range(0) != 0;
    const Bytes& in = packed(text);
    Bytes out(kSize);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
            state.SkipWithError("inflate failed");
        }
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void mineCrc(benchmark::State& state) {
    const Bytes& data = plain(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(veskar2::crc32(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void zlibCrc(benchmark::State& state) {
    const Bytes& data = plain(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

} // namespace

// Argument 1: text-like data; 0: binary.
BENCHMARK(mine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibInflate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(mineCrc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibCrc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
