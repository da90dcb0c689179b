// The Orvex GS's own draw rate for a recorded run: a GS trace (VX_GS_TRACE:
// the GIF packets and the privileged registers at each vertical blank, as
// the game handed them over) replayed through qngs on the Vulkan device,
// with nothing after the GS (no window, no readback):
//   vx_qngs_trace_replay TRACE RESOURCES CACHE UPSCALE LAST_VSYNCS
// Everything before the last LAST_VSYNCS vertical blanks is replayed as it
// came and waited for; then those frames are timed twice from the same
// start, once with their vsyncs (the GS's own output passes: merge, FXAA,
// sharpening at the shipped settings) and once with their packets alone,
// each to a synchronous readback that waits for the device, whose own time
// (measured with nothing queued) is taken off. The device's pipeline cache
// goes to CACHE; a first pass with the vsyncs fills it. Prints frames a
// second for each pass.
#include "qngs/qngs.h"
#include "qngs/vulkan_device.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Record {
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> bytes;
};

bool readTrace(const char* path, std::vector<Record>& records) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    for (;;) {
        std::uint8_t header[12];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
            return in.eof() && in.gcount() == 0;
        }
        Record r;
        std::uint32_t count = 0;
        std::memcpy(&r.type, header, 4);
        std::memcpy(&r.value, header + 4, 4);
        std::memcpy(&count, header + 8, 4);
        if (count > (64u << 20)) {
            return false;
        }
        r.bytes.resize(count);
        if (!in.read(reinterpret_cast<char*>(r.bytes.data()), count)) {
            return false;
        }
        records.push_back(std::move(r));
    }
}

constexpr std::uint32_t kPacket = 1;
constexpr std::uint32_t kVsync = 2;
constexpr std::size_t kBlockBytes = 0x2000;

alignas(64) std::uint8_t g_registers[kBlockBytes];

void replay(const std::vector<Record>& records, std::size_t from, std::size_t to, bool vsyncs) {
    for (std::size_t i = from; i < to; ++i) {
        const Record& r = records[i];
        if (r.type == kPacket && r.bytes.size() >= 16) {
            qngs_gif_transfer(static_cast<int>(r.value), r.bytes.data(),
                              static_cast<std::uint32_t>(r.bytes.size() / 16));
        } else if (r.type == kVsync && r.bytes.size() == kBlockBytes) {
            std::memcpy(g_registers, r.bytes.data(), kBlockBytes);
            if (vsyncs) {
                // A refused vsync is one the GS thread was too far behind
                // to take, as in the program; the next one is tried.
                (void)qngs_vsync(r.value, true, false);
            }
        }
    }
}

// Waits until the GS thread has done everything queued and the device
// everything it was given: one vsync, then a readback of its picture.
void settle(std::uint32_t field) {
    while (!qngs_vsync(field, true, false)) {
    }
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    (void)qngs_read_frame(pixels, width, height, 0, 0);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: vx_qngs_trace_replay TRACE RESOURCES CACHE UPSCALE LAST_VSYNCS\n");
        return 2;
    }
    std::vector<Record> records;
    if (!readTrace(argv[1], records)) {
        std::fprintf(stderr, "%s: not a whole GS trace\n", argv[1]);
        return 2;
    }
    std::vector<std::size_t> vsyncAt;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].type == kVsync) {
            vsyncAt.push_back(i);
        }
    }
    const long last = std::strtol(argv[5], nullptr, 10);
    if (last < 1 || static_cast<std::size_t>(last) >= vsyncAt.size()) {
        std::fprintf(stderr, "the trace has %zu vsyncs\n", vsyncAt.size());
        return 2;
    }
    qngsUseVulkanDevice();
    // The program shell's start values and the shipped settings.
    QngsConfig config;
    config.renderer = 2;
    config.upscale = std::atoi(argv[4]);
    config.halfPixelOffset = 0;
    config.nativeScaling = 0;
    config.spriteRounding = 1;
    config.framesInFlight = 2;
    config.vsync = false;
    config.vertexShaderExpand = false;
    config.anisotropy = 16;
    config.fxaa = true;
    config.sharpen = 1;
    config.sharpenOnReadback = true;
    config.edgeAntiAliasing = true;
    config.resourcesDir = argv[2];
    config.cacheDir = argv[3];
    const std::size_t start = vsyncAt[vsyncAt.size() - static_cast<std::size_t>(last) - 1] + 1;
    const std::size_t end = records.size();
    for (const bool vsyncs : {true, true, false}) {
        std::memset(g_registers, 0, sizeof g_registers);
        std::string error;
        if (!qngs_open(nullptr, config, g_registers, &error)) {
            std::fprintf(stderr, "qngs could not open: %s\n", error.c_str());
            return 1;
        }
        const std::uint32_t field = records[start - 1].value;
        replay(records, 0, start, true);
        settle(field);
        const auto idle = std::chrono::steady_clock::now();
        settle(field);
        const double settling = secondsSince(idle);
        const auto begin = std::chrono::steady_clock::now();
        replay(records, start, end, vsyncs);
        settle(field);
        const double seconds = secondsSince(begin) - settling;
        std::printf("%s: %ld frames in %.3f s (%.3f s of settling taken off), %.1f frames a "
                    "second\n",
                    vsyncs ? "with the GS's output passes" : "the draws alone", last, seconds,
                    settling, static_cast<double>(last) / seconds);
        std::fflush(stdout);
        qngs_close();
    }
    return 0;
}
