// The AI movies' two hot paths: the maker's scan of a whole disc image (a
// 3 GiB image in the page cache, against `cat` reading the same file) and
// the player's per-frame match (the fingerprint of a 640 x 448 picture and
// 7 queued frames compared), against a 60 Hz frame.
#include "veskar2/ai_movie_player.h"
#include "veskar2/ai_movies.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t imageBytes = 3ull << 30;

fs::path discImage() {
    static const fs::path image = [] {
        const fs::path path = fs::temp_directory_path() / "vx_ai_movie_bench.img";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // A movie every 64 MiB, a pack in each of its first 512 sectors.
        for (std::uint64_t at = 0; at < imageBytes; at += 64ull << 20) {
            for (int s = 0; s < 512; ++s) {
                char sector[2048] = {0, 0, 1, char(0xBA), 0x44};
                sector[13] = char(0xF8);
                if (s == 0) {
                    const char system[] = {0, 0, 1, char(0xBB), 0, 12};
                    std::copy(system, system + 6, sector + 14);
                }
                out.seekp(std::streamoff(at + s * 2048));
                out.write(sector, sizeof sector);
            }
        }
        out.close();
        fs::resize_file(path, imageBytes);
        return path;
    }();
    return image;
}

// The image into the page cache before each measurement, so that both read
// it from memory.
void warm(const fs::path& image) {
    benchmark::DoNotOptimize(std::system(("cat '" + image.string() + "' > /dev/null").c_str()));
}

void BM_CatOfTheImage(benchmark::State& state) {
    const std::string command = "cat '" + discImage().string() + "' > /dev/null";
    warm(discImage());
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::system(command.c_str()));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * imageBytes));
}
BENCHMARK(BM_CatOfTheImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_FindDiscMovies(benchmark::State& state) {
    const fs::path image = discImage();
    warm(image);
    for (auto _ : state) {
        std::string error;
        const std::vector<veskar2::DiscMovie> movies = veskar2::findDiscMovies(image, error);
        benchmark::DoNotOptimize(movies.data());
        if (movies.size() != 48) {
            state.SkipWithError("the movies were not found");
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * imageBytes));
}
BENCHMARK(BM_FindDiscMovies)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One presented frame's match: the band's fingerprint and the choice among
// 7 queued frames (-4 .. +2), as the per-frame step makes them.
void BM_MatchOneFrame(benchmark::State& state) {
    std::mt19937 random(1);
    std::vector<std::uint8_t> picture(640 * 448 * 4);
    for (auto& v : picture) {
        v = std::uint8_t(random());
    }
    veskar2::AiMoviePlayer player;
    const std::uint32_t t = 100;
    for (std::uint32_t i = t - 4; i <= t + 2; ++i) {
        auto frame = std::make_shared<veskar2::Frame>();
        frame->index = i;
        for (auto& v : frame->fingerprint) {
            v = std::uint8_t(random());
        }
        player.queue.push_back(frame);
    }
    for (auto _ : state) {
        veskar2::Fingerprint fingerprint;
        veskar2::pictureFingerprint(picture.data(), 640, 448, 0, 0, 640, 448, fingerprint.data());
        double score = 0;
        benchmark::DoNotOptimize(
            veskar2::takeMatchingFrame(player, t, fingerprint.data(), score, 24.0));
    }
    // The time per frame as a share of 16.7 ms, in per cent.
    state.counters["percent_of_frame"] =
        benchmark::Counter(double(state.iterations()) / 6000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MatchOneFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
