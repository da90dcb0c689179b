// The audio ring under a jittery producer: chunks of 512-2048 frames handed
// over at random intervals that average real time, while SDL's dummy driver
// pulls. Prints underruns and dropped frames per minute for the settings of
// this process (PLEXO_RUN_AHEAD_MS and friends are read once).
//   vx_audio_ring_bench [SECONDS]

#include "media/media.h"
#include "runtime/core/host_audio_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!veskar2::media::openAudioDevice())
        return 3;
    uint64_t underruns = 0;
    uint64_t dropped = 0;
    uint64_t submitted = 0;
    veskar2::AudioRingSizes sizes;
    {
        veskar2::HostAudioOutput output;
        sizes = output.sizes();
        std::mt19937 random(1234);
        std::uniform_int_distribution<int> chunkFrames(512, 2048);
        std::uniform_real_distribution<double> jitter(0.5, 1.5);
        std::vector<int16_t> chunk(2048 * 2, 0);
        const auto start = std::chrono::steady_clock::now();
        auto due = start;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            const int frames = chunkFrames(random);
            output.submit(chunk.data(), static_cast<uint64_t>(frames));
            submitted += static_cast<uint64_t>(frames);
            // The next chunk is due after this one's play time, give or take half.
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(frames / 48000.0 * jitter(random)));
            std::this_thread::sleep_until(due);
        }
        underruns = output.underruns();
        dropped = output.droppedFrames();
    }
    veskar2::media::closeAudioDevice();
    const double minutes = seconds / 60.0;
    std::printf("capacity=%llu target=%llu maximum=%llu seconds=%.0f submitted=%llu "
                "underruns/min=%.1f dropped_frames/min=%.1f\n",
                static_cast<unsigned long long>(sizes.capacity),
                static_cast<unsigned long long>(sizes.targetFill),
                static_cast<unsigned long long>(sizes.maximumFill), seconds,
                static_cast<unsigned long long>(submitted), underruns / minutes, dropped / minutes);
    return 0;
}
