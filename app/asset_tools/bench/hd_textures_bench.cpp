// The HD-texture maker's own work: finding the textures on a 3 GiB image
// held in the page cache, against cat reading the same file, and finishing
// one 256 x 256 full-colour texture (colour level, eight back-projection
// passes, PNG), a picture and noise.
#include "veskar2/hd_textures.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The 64-bit type is needed: 3 << 30 is 3,221,225,472, past the range of a 32-bit int.
constexpr std::uint64_t imageBytes = std::uint64_t{3} << 30;

// A sparse file, removed at the end.
struct LargeImage {
    // The process id in the name keeps two runs at the same time off each other's file.
    fs::path path = fs::temp_directory_path() / ("vx_hd_bench_" + std::to_string(::getpid()));
    LargeImage() {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // Growing the empty file by ftruncate writes no data, so the whole 3 GiB reads back as
        // zeros.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(imageBytes)) != 0) {
            std::abort();
        }
        ::close(fd);
        // Into the page cache before anything is timed.
        const std::string warm = "cat '" + path.string() + "' > /dev/null";
        if (std::system(warm.c_str()) != 0) {
            std::abort();
        }
    }
    ~LargeImage() {
        // With an error code given, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

const fs::path& largeImage() {
    // Made on the first call and shared by both image benchmarks; a run filtered to the texture
    // benchmark never creates it.
    static const LargeImage image;
    return image.path;
}

void findTexturesOnCachedImage(benchmark::State& state) {
    // Fetched before the loop, so that creating and warming the image stays out of the measured
    // time.
    const fs::path& image = largeImage();
    for (auto _ : state) {
        std::vector<veskar2::DiscTexture> found;
        benchmark::DoNotOptimize(veskar2::findTextures(image, found));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * imageBytes));
}
BENCHMARK(findTexturesOnCachedImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void catOfCachedImage(benchmark::State& state) {
    const std::string command = "cat '" + largeImage().string() + "' > /dev/null";
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::system(command.c_str()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * imageBytes));
}
// Wall time, because cat works in a child process whose CPU time is not counted as this one's.
BENCHMARK(catOfCachedImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void finishFullColourTexture(benchmark::State& state) {
    const int w = 256;
    const int h = 256;
    // The fixed seed gives the same pixels on every run, so results can be compared.
    std::mt19937 rng(5);
    veskar2::DiscTexture texture;
    texture.name = "bench";
    texture.width = w;
    texture.height = h;
    // paletteSize stays 0 and the indices stay empty, which makes this a full-colour texture,
    // neither map nor sprite sheet.
    texture.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    // A picture (smooth shading with some grain on it), or noise, which
    // the PNG step compresses worst.
    const bool noise = state.range(0) != 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &texture.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            if (noise) {
                p[0] = static_cast<std::uint8_t>(rng());
                p[1] = static_cast<std::uint8_t>(rng());
                p[2] = static_cast<std::uint8_t>(rng());
            } else {
                // No channel overflows a byte: at x = 255 this is at most 127 + 15 = 142.
                p[0] = static_cast<std::uint8_t>(x / 2 + rng() % 16);
                p[1] = static_cast<std::uint8_t>(y / 2 + rng() % 16);
                p[2] = static_cast<std::uint8_t>((x + y) / 4 + rng() % 16);
            }
            p[3] = 128;
        }
    }
    // The size of a 4x upscale of the padded input: 4 * (256 + 8 + 8) = 1088 = 4 * 256 + 64.
    const int upW = 4 * w + 64;
    const int upH = 4 * h + 64;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(upW) * upH * 3);
    for (int y = 0; y < upH; ++y) {
        for (int x = 0; x < upW; ++x) {
            // Takes off the 32-pixel border and the 4x scale; the clamp fills the border from the
            // edge pixel. x = 36 gives column 1, x = 0 gives -8 and so 0, x = 1087 gives 263 and
            // so 255.
            const int sx = std::clamp((x - 32) / 4, 0, w - 1);
            const int sy = std::clamp((y - 32) / 4, 0, h - 1);
            for (int c = 0; c < 3; ++c) {
                rgb[(static_cast<std::size_t>(y) * upW + x) * 3 + c] =
                    texture.pixels[(static_cast<std::size_t>(sy) * w + sx) * 4 + c];
            }
        }
    }
    const fs::path folder = fs::temp_directory_path();
    const fs::path upscaled = folder / ("vx_hd_bench_up_" + std::to_string(::getpid()) + ".png");
    const fs::path out = folder / ("vx_hd_bench_out_" + std::to_string(::getpid()) + ".png");
    // Written once, ahead of the timing; every iteration is handed this same file.
    if (!veskar2::writePngFile(upscaled, rgb.data(), upW, upH, veskar2::PngPixels::rgb24)) {
        state.SkipWithError("the upscaled picture could not be written");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(veskar2::finishTexture(texture, upscaled, out));
    }
    fs::remove(upscaled);
    fs::remove(out);
}
// Runs twice, as noise:0 for the shaded picture and noise:1 for the noise.
BENCHMARK(finishFullColourTexture)->Arg(0)->Arg(1)->ArgName("noise")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
