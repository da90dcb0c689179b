// A 640 x 448, 29.97 fps movie of 2 s (made by ffmpeg) through the libmpeg
// handlers: demultiplexing, decoding and the strip write of every picture
// into the game's buffer. The "realtime" counter is the movie's length over
// the host time it took: 1.0 is real time. And the IPU's intra-slice decode
// to RGB32 on the same picture size, in macroblocks per second: that size at
// 29.97 pictures a second needs 33,600, with the data in the input FIFO
// before each command or arriving through it after, and the IPU's colour
// conversion fed through the FIFO.

#include "abi/host_handlers.h"
#include "runtime/movie/ipu_core.h"
#include "runtime/movie/mpeg.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t handle = 0x100000;
constexpr uint32_t work = 0x101000;
constexpr uint32_t stream = 0x200000;
constexpr uint32_t image = 0x800000;
constexpr double movieSeconds = 2.0;

const std::vector<uint8_t>& movieBytes() {
    static const std::vector<uint8_t> bytes = [] {
        const fs::path path =
            fs::temp_directory_path() / ("vx_mpeg_bench_" + std::to_string(::getpid()) + ".vob");
        const std::string command =
            "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=640x448:rate=30000/1001 -f lavfi "
            "-i sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video -c:a mp2 -f vob '" +
            path.string() + "'";
        std::vector<uint8_t> out;
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            out.insert(out.end(), {0, 0, 1, 0xB9});
        }
        fs::remove(path);
        return out;
    }();
    return bytes;
}

int64_t call(void (*fn)(uint8_t*, R5900Context*, PS2Runtime*), uint8_t* rdram, R5900Context& ctx,
             uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
    ctx.gpr[PS2_A0].u64[0] = a0;
    ctx.gpr[PS2_A1].u64[0] = a1;
    ctx.gpr[PS2_A2].u64[0] = a2;
    fn(rdram, &ctx, nullptr);
    return ctx.gpr[PS2_V0].s64[0];
}

void BM_MoviePlayback(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = movieBytes();
    if (bytes.empty()) {
        state.SkipWithError("ffmpeg could not make the movie");
        return;
    }
    std::vector<uint8_t> rdram(0x2000000);
    std::memcpy(rdram.data() + stream, bytes.data(), bytes.size());
    R5900Context ctx{};
    int64_t pictures = 0;
    for (auto _ : state) {
        veskar2::mpegResetState();
        veskar2::mpegResetForNewStream(nullptr);
        call(ps2_stubs::sceMpegCreate, rdram.data(), ctx, handle, work, 0x4000);
        veskar2::mpegNoteStreamBytes(static_cast<uint32_t>(bytes.size()), true);
        uint32_t offset = 0;
        while (offset < bytes.size()) {
            const uint32_t chunk = std::min<uint32_t>(16 * 2048, bytes.size() - offset);
            const int64_t taken =
                call(ps2_stubs::sceMpegDemuxPss, rdram.data(), ctx, handle, stream + offset, chunk);
            offset += static_cast<uint32_t>(taken);
            for (;;) {
                bool empty = false;
                {
                    auto lock = veskar2::lockMovieState();
                    empty = veskar2::movieState().handle(handle).pictures.empty();
                }
                if (empty)
                    break;
                call(ps2_stubs::sceMpegGetPicture, rdram.data(), ctx, handle, image, 0);
                ++pictures;
            }
        }
    }
    state.counters["pictures"] =
        benchmark::Counter(double(pictures), benchmark::Counter::kAvgIterations);
    state.counters["realtime"] =
        benchmark::Counter(movieSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MoviePlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Quadwords into the input FIFO, the last one padded with zeros.
void feedFifo(veskar2::IpuCore& ipu, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 16) {
        uint8_t quad[16] = {};
        std::memcpy(quad, p + i, std::min<size_t>(16, n - i));
        ipu.writeInFifo(quad);
    }
}

// Intra-only MPEG-2 pictures, progressive, the default matrix.
const std::vector<uint8_t>& intraBytes() {
    static const std::vector<uint8_t> bytes = [] {
        const fs::path path =
            fs::temp_directory_path() / ("vx_ipu_bench_" + std::to_string(::getpid()) + ".m2v");
        const std::string command =
            "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=640x448:rate=30000/1001 "
            "-frames:v 10 -c:v mpeg2video -g 1 -q:v 3 -f mpeg2video '" +
            path.string() + "'";
        std::vector<uint8_t> out;
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            out.insert(out.end(), {0, 0, 1, 0xB7});
        }
        fs::remove(path);
        return out;
    }();
    return bytes;
}

// The slices of the intra pictures: from after each slice start code up to
// and with the next start code; the first byte's top five bits are the
// slice's quantiser scale code.
const std::vector<std::vector<uint8_t>>& intraSlices() {
    static const std::vector<std::vector<uint8_t>> slices = [] {
        std::vector<std::vector<uint8_t>> out;
        const std::vector<uint8_t>& bytes = intraBytes();
        std::vector<size_t> codes;
        for (size_t i = 0; i + 3 < bytes.size(); ++i)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
                codes.push_back(i);
        for (size_t k = 0; k + 1 < codes.size(); ++k)
            if (bytes[codes[k] + 3] >= 0x01 && bytes[codes[k] + 3] <= 0xAF)
                out.emplace_back(bytes.begin() + codes[k] + 4, bytes.begin() + codes[k + 1] + 4);
        return out;
    }();
    return slices;
}

// An IPU with the control bits of the stream and the standard's default
// intra matrix, handed over in zigzag order.
void prepareIntraIpu(veskar2::IpuCore& ipu) {
    static constexpr uint8_t defaultIntra[64] = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
    static constexpr uint8_t zigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    uint8_t defaultIntraZigzag[64];
    for (int i = 0; i < 64; ++i)
        defaultIntraZigzag[i] = defaultIntra[zigzag[i]];
    ipu.writeRegister(0x10002010, 0x40000000);
    ipu.writeRegister(0x10002010, 1u << 24);
    ipu.writeRegister(0x10002000, 0);
    feedFifo(ipu, defaultIntraZigzag, 64);
    ipu.writeRegister(0x10002000, 0x50000000);
}

uint32_t intraSliceCommand(const std::vector<uint8_t>& slice) {
    return 0x10000000 | uint32_t(slice[0] >> 3) << 16 | 7;
}

// Each slice's data in the input FIFO before its command (argument 0), or
// the command first and the data then arriving one quadword at a time, the
// output read as it appears (argument 1).
void BM_IpuIntraSlices(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>>& slices = intraSlices();
    if (slices.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    const bool throughTheFifo = state.range(0) != 0;
    veskar2::IpuCore ipu;
    prepareIntraIpu(ipu);
    std::vector<uint8_t> sink(0x10000);
    int64_t macroblocks = 0;
    auto readAll = [&] {
        ipu.tick(64);
        uint32_t n = 0;
        while ((n = ipu.readOutput(sink.data(), static_cast<uint32_t>(sink.size()))) != 0)
            macroblocks += n / 1024;
    };
    for (auto _ : state) {
        for (const std::vector<uint8_t>& slice : slices) {
            ipu.writeRegister(0x10002000, 0);
            if (!throughTheFifo) {
                feedFifo(ipu, slice.data(), slice.size());
                ipu.writeRegister(0x10002000, intraSliceCommand(slice));
                readAll();
                continue;
            }
            ipu.writeRegister(0x10002000, intraSliceCommand(slice));
            for (size_t i = 0; i < slice.size(); i += 16) {
                feedFifo(ipu, slice.data() + i, std::min<size_t>(16, slice.size() - i));
                readAll();
            }
        }
    }
    state.counters["macroblocks"] =
        benchmark::Counter(double(macroblocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IpuIntraSlices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A colour conversion of 256 macroblocks, and of a 640 x 448 picture's 1120,
// written before its data, the data then arriving one quadword at a time
// through the input FIFO, as a guest that writes the FIFO itself feeds it;
// the output is read as it appears.
void BM_IpuColourConversionThroughTheFifo(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> input(size_t{count} * 384);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 7 + i / 384);
    veskar2::IpuCore ipu;
    std::vector<uint8_t> sink(0x10000);
    int64_t macroblocks = 0;
    for (auto _ : state) {
        ipu.writeRegister(0x10002010, 0x40000000);
        ipu.writeRegister(0x10002000, 0);
        ipu.writeRegister(0x10002000, 0x70000000 | count);
        uint64_t bytes = 0;
        for (size_t i = 0; i < input.size(); i += 16) {
            ipu.writeInFifo(input.data() + i);
            ipu.tick(64);
            bytes += ipu.readOutput(sink.data(), static_cast<uint32_t>(sink.size()));
        }
        ipu.tick(64);
        bytes += ipu.readOutput(sink.data(), static_cast<uint32_t>(sink.size()));
        macroblocks += static_cast<int64_t>(bytes / 1024);
    }
    state.counters["macroblocks"] =
        benchmark::Counter(double(macroblocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IpuColourConversionThroughTheFifo)
    ->Arg(256)
    ->Arg(1120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
