// The HUD job without the upscaler's own run (the colour bleed, the PNG for
// the upscaler, the grey map from its 2048 x 512 answer and frames.bin), and
// the per-frame hook once the frames are in place.
#include "../src/png_memory.h"

#include "veskar2/asset_steps.h"
#include "veskar2/hud_frames.h"
#include "veskar2/hud_upscale.h"
#include "veskar2/upscaler.h"

#include "platform/program_paths.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint32_t> sheet() {
    std::mt19937 random(11);
    std::vector<std::uint32_t> words(veskar2::hudSourceWords);
    for (std::uint32_t& w : words) {
        w = random() % 4 == 0 ? (static_cast<std::uint32_t>(random()) | 0x01000000u) : 0u;
    }
    return words;
}

// What the upscaler would answer: the bleed enlarged 4x.
std::vector<std::uint8_t> upscaledPng(const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> big(2048 * 512 * 3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 2048; ++x) {
            for (int c = 0; c < 3; ++c) {
                big[(y * 2048 + x) * 3 + c] = rgb[((y / 4) * 512 + x / 4) * 3 + c];
            }
        }
    }
    std::vector<std::uint8_t> png;
    veskar2::encodeRgbPng(big.data(), 2048, 512, png);
    return png;
}

void HudJobWithoutUpscale(benchmark::State& state) {
    const std::vector<std::uint32_t> words = sheet();
    const std::vector<std::uint8_t> answer = upscaledPng(veskar2::bleedHudSheet(words.data()));
    const fs::path folder = veskar2::exeFolder() / "hud_bench";
    fs::create_directories(folder);
    for (auto _ : state) {
        const std::vector<std::uint8_t> rgb = veskar2::bleedHudSheet(words.data());
        std::vector<std::uint8_t> png;
        veskar2::encodeRgbPng(rgb.data(), 512, 128, png);
        veskar2::writeFileAtomically(folder / "in.png", {{png.data(), png.size()}});
        std::vector<std::uint8_t> rgba;
        veskar2::decodePngRgba(answer.data(), answer.size(), 2048, 512, rgba);
        std::vector<std::uint8_t> luma(veskar2::hudLumaBytes);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            luma[i] = veskar2::hudGrey(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
        }
        veskar2::writeFileAtomically(folder / "frames.bin",
                                     {{veskar2::hudFramesMagic, 8},
                                      {words.data(), veskar2::hudSourceBytes},
                                      {luma.data(), luma.size()}});
        benchmark::DoNotOptimize(luma.data());
    }
    fs::remove_all(folder);
}
BENCHMARK(HudJobWithoutUpscale)->Unit(benchmark::kMillisecond);

// The steady cost once the frames are loaded: two flag tests.
void PollHudUpscaleSteady(benchmark::State& state) {
    veskar2::hudUpscalerState().hudFramesReady.exchange(true);
    for (auto _ : state) {
        veskar2::pollHudUpscale();
    }
}
BENCHMARK(PollHudUpscaleSteady);

// While the upscaler is missing: a countdown step, and a look every 301st
// call.
void PollHudUpscaleMissing(benchmark::State& state) {
    veskar2::hudUpscalerState().hudFramesReady.exchange(false);
    for (auto _ : state) {
        veskar2::pollHudUpscale();
    }
}
BENCHMARK(PollHudUpscaleMissing);

} // namespace

BENCHMARK_MAIN();
