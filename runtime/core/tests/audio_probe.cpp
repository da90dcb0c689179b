// Drives the host audio output from the outside, for the tests that read
// its output back with sox:
//   audio_probe capture FRAMES RAW    submits FRAMES frames (no device) and
//                                     writes the same frames to RAW; with
//                                     PLEXO_AUDIO_CAPTURE set they are also
//                                     captured.
//   audio_probe tone HZ SECONDS       opens the audio device and plays a
//                                     sine of HZ through the output.

#include "media/media.h"
#include "runtime/core/host_audio_output.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

int capture(uint64_t frames, const char* rawPath) {
    std::vector<int16_t> all(frames * 2);
    std::mt19937 random(11);
    for (int16_t& sample : all)
        sample = static_cast<int16_t>(random());
    veskar2::HostAudioOutput output;
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t chunk = std::min<uint64_t>(frames - done, 512 + random() % 1537);
        output.submit(all.data() + done * 2, chunk);
        done += chunk;
    }
    std::FILE* raw = std::fopen(rawPath, "wb");
    if (!raw)
        return 2;
    std::fwrite(all.data(), 4, frames, raw);
    std::fclose(raw);
    return 0;
}

int tone(double hz, double seconds) {
    if (!veskar2::media::openAudioDevice())
        return 3;
    {
        veskar2::HostAudioOutput output;
        const uint64_t total = static_cast<uint64_t>(seconds * 48000);
        std::vector<int16_t> chunk(1024 * 2);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total; done += 1024) {
            for (int i = 0; i < 1024; ++i) {
                const double t = static_cast<double>(done + i) / 48000.0;
                const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * t));
                chunk[i * 2] = v;
                chunk[i * 2 + 1] = v;
            }
            output.submit(chunk.data(), 1024);
            if (!output.streamOpen())
                return 4;
            // Keep about 100 ms queued.
            std::this_thread::sleep_until(
                start + std::chrono::microseconds((done + 1024) * 1000000 / 48000) -
                std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    veskar2::media::closeAudioDevice();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "capture") == 0)
        return capture(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "tone") == 0)
        return tone(std::atof(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: audio_probe capture FRAMES RAW | tone HZ SECONDS\n");
    return 1;
}
