// A 640 x 448, 29.97 fps movie of 2 s (made by ffmpeg) through the libmpeg
// handlers: demultiplexing, decoding and the strip write of every picture
// into the game's buffer. The "realtime" counter is the movie's length over
// the host time it took: 1.0 is real time.

#include "abi/host_handlers.h"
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
    state.counters["realtime"] = benchmark::Counter(movieSeconds * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MoviePlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
