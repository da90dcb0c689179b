// fioRead of a 64 MiB host file in 64 KiB pieces against fread of the same
// file, and decodeVag in samples per second (counter x_realtime: the multiple
// of 44.1 kHz playback).

#include "abi/host_api.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/sound/sound_bank.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A multiple of the 1 MiB chunk written below; otherwise the division there would round down and
// the read loop would report a short read.
constexpr size_t fileBytes = 64u << 20;
constexpr uint32_t pieceBytes = 64u << 10;

// The folder and its file are made on the first call and the path is kept, so later calls cost
// nothing. The process id keeps runs at the same time apart.
const fs::path& benchFolder() {
    static const fs::path folder = [] {
        const fs::path f =
            fs::temp_directory_path() / ("vx_fio_bench_" + std::to_string(::getpid()));
        fs::create_directories(f);
        std::vector<char> chunk(1 << 20);
        // A fixed seed gives the same file contents on each run.
        std::mt19937 random(1);
        for (char& c : chunk)
            c = static_cast<char>(random());
        // Closed when the lambda returns, so the data has left the stream's buffer before a
        // benchmark opens the file.
        std::ofstream out(f / "big.bin", std::ios::binary);
        for (size_t i = 0; i < fileBytes / chunk.size(); ++i)
            out.write(chunk.data(), std::streamsize(chunk.size()));
        return f;
    }();
    return folder;
}

// Makes the calls as guest code would: arguments in A0 to A2, the answer in V0, and the handler
// taken from the system-call table. Slot 81 opens, 83 reads and 82 closes.
void BM_FioRead64KiB(benchmark::State& state) {
    veskar2::RuntimePaths paths;
    paths.elfDirectory = benchFolder();
    paths.hostRoot = benchFolder();
    paths.cdromRoot = benchFolder();
    paths.memoryCardRoot = benchFolder();
    veskar2::setRuntimePaths(paths);
    PS2Runtime runtime;
    runtime.memory().initialize(0x2000000);
    uint8_t* rdram = runtime.memory().rdram();
    R5900Context ctx{};
    // The path stays at 0x100000, clear of the 64 KiB read buffer at 0x200000, because each
    // iteration opens it again.
    std::strcpy(reinterpret_cast<char*>(rdram + 0x100000), "host0:big.bin");
    for (auto _ : state) {
        ctx.gpr[PS2_A0].u64[0] = 0x100000;
        ctx.gpr[PS2_A1].u64[0] = 1;
        veskar2::hostApi.syscallTable[81](rdram, &ctx, &runtime);
        const uint32_t fd = ctx.gpr[PS2_V0].u32[0];
        size_t total = 0;
        for (;;) {
            ctx.gpr[PS2_A0].u64[0] = fd;
            ctx.gpr[PS2_A1].u64[0] = 0x200000;
            ctx.gpr[PS2_A2].u64[0] = pieceBytes;
            veskar2::hostApi.syscallTable[83](rdram, &ctx, &runtime);
            // Zero is the end of the file and a negative value an error; the total checked after
            // the close tells the two apart.
            if (ctx.gpr[PS2_V0].s64[0] <= 0)
                break;
            total += ctx.gpr[PS2_V0].u64[0];
        }
        ctx.gpr[PS2_A0].u64[0] = fd;
        veskar2::hostApi.syscallTable[82](rdram, &ctx, &runtime);
        if (total != fileBytes)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes));
}
BENCHMARK(BM_FioRead64KiB)->Unit(benchmark::kMillisecond);

// The baseline: the same file and piece size, with no guest memory or descriptor table between.
void BM_Fread64KiB(benchmark::State& state) {
    std::vector<uint8_t> buffer(pieceBytes);
    const std::string path = (benchFolder() / "big.bin").string();
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        size_t total = 0;
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
            total += n;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes));
}
BENCHMARK(BM_Fread64KiB)->Unit(benchmark::kMillisecond);

void BM_DecodeVag(benchmark::State& state) {
    constexpr size_t blocks = 16384; // 458752 samples, 10.4 s at 44.1 kHz
    std::vector<uint8_t> file(48 + 16 * blocks);
    std::memcpy(file.data(), "VAGp", 4);
    // Stored high byte first: 16 * 16384 = 0x40000 becomes 00 04 00 00.
    const uint32_t size = uint32_t(16 * blocks);
    for (int i = 0; i < 4; ++i)
        file[12 + i] = uint8_t(size >> (24 - 8 * i));
    std::mt19937 random(2);
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t* block = file.data() + 48 + 16 * b;
        // Predictor 0 to 4 in the high half and shift 0 to 12 in the low half, the ranges the
        // format defines. Byte 1, the flags, stays 0, so no block marks an end.
        block[0] = uint8_t((random() % 5) << 4 | (random() % 13));
        for (int j = 2; j < 16; ++j)
            block[j] = uint8_t(random());
    }
    veskar2::SoundClip clip;
    for (auto _ : state) {
        veskar2::decodeVag(file.data(), file.size(), clip);
        benchmark::DoNotOptimize(clip.samples.data());
    }
    // Each 16-byte block holds 28 samples.
    const double samples = double(state.iterations()) * 28 * blocks;
    state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeVag)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after the last benchmark, which still reads the file.
    fs::remove_all(benchFolder());
    return 0;
}
