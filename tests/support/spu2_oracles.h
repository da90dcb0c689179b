#pragma once

// What the SPU2 tests check the two SPU2 engines against: a PS-ADPCM
// decoder written from the public format description, a small encoder for
// looped test tones, WAV files, and the outside tools (ffmpeg's VAG decoder,
// sox's meter).

#include "temp_folder.h"
#include "vag_file.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace spu2test {

namespace fs = std::filesystem;

// How a decoder treats the header values the format leaves open: the
// folded reading (shifts 13-15 act as 9, filters above 4 as 4,
// the filter in bits 4-6) or the values as they stand (filters 5-15 predict
// nothing, shifts 13-15 shift further).
enum class OutOfRange { Folded, AsGiven };

// The format: a 4-bit sample placed in the top of a 16-bit word, shifted
// right by the header's shift, plus the prediction from the last two
// outputs with one of five coefficient pairs (in 64ths, rounded), clamped.
inline std::vector<int16_t> referenceDecode(const std::vector<vagtest::Block>& blocks,
                                            OutOfRange rule) {
    static const int pairs[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    std::vector<int16_t> out;
    int32_t s1 = 0, s2 = 0;
    for (const vagtest::Block& b : blocks) {
        int shift = b.header & 15;
        int filter = rule == OutOfRange::Folded ? (b.header >> 4) & 7 : b.header >> 4;
        int k0 = 0, k1 = 0;
        if (rule == OutOfRange::Folded) {
            if (shift > 12)
                shift = 9;
            filter = std::min(filter, 4);
        }
        if (filter <= 4) {
            k0 = pairs[filter][0];
            k1 = pairs[filter][1];
        }
        for (int i = 0; i < 28; ++i) {
            const int nibble = b.nibbles[i] & 15;
            const int32_t signedNibble = nibble >= 8 ? nibble - 16 : nibble;
            // A shift past 12 pushes the sample below one unit: it floors.
            const int32_t sample =
                static_cast<int32_t>(std::floor(signedNibble * 4096.0 / std::ldexp(1.0, shift)));
            const int32_t predicted =
                static_cast<int32_t>(std::floor((k0 * double(s1) + k1 * double(s2) + 32) / 64.0));
            const int32_t value = std::clamp(sample + predicted, -32768, 32767);
            s2 = s1;
            s1 = value;
            out.push_back(static_cast<int16_t>(value));
        }
    }
    return out;
}

// The SPU2's registers as the IOP sees them: core 0's from here, core 1's
// 0x400 above.
inline constexpr uint32_t spu2Registers = 0x1F900000;

// Sound memory words from `address` on, written through core 0's transfer
// address and data port with `write(register, value)`.
template <typename Write>
void storeThroughDataPort(Write&& write, uint32_t address, const std::vector<uint8_t>& bytes) {
    write(spu2Registers + 0x1A8, static_cast<uint16_t>(address >> 16));
    write(spu2Registers + 0x1AA, static_cast<uint16_t>(address));
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        write(spu2Registers + 0x1AC, static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
}

// Blocks as 16 bytes each, as they lie in sound memory.
inline std::vector<uint8_t> blockBytes(const std::vector<vagtest::Block>& blocks) {
    std::vector<uint8_t> file = vagtest::makeVag(blocks, 48000);
    return {file.begin() + 48, file.end()};
}

// A looped tone: each block takes the filter and shift that follow the
// samples most closely, decoding as it goes (the first block predicts
// nothing, so the loop repeats exactly). The first block starts the loop,
// the last ends it and repeats.
inline std::vector<vagtest::Block> encodeLoop(const std::vector<int16_t>& samples) {
    static const int pairs[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    std::vector<vagtest::Block> blocks;
    int32_t s1 = 0, s2 = 0;
    for (size_t at = 0; at < samples.size(); at += 28) {
        vagtest::Block best;
        double bestError = -1;
        int32_t bestS1 = 0, bestS2 = 0;
        for (int filter = 0; filter <= (at == 0 ? 0 : 4); ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                vagtest::Block block;
                block.header = static_cast<uint8_t>(filter << 4 | shift);
                int32_t h1 = s1, h2 = s2;
                double error = 0;
                for (int i = 0; i < 28; ++i) {
                    const size_t k = at + i;
                    const int32_t target = k < samples.size() ? samples[k] : 0;
                    const int32_t predicted =
                        (pairs[filter][0] * h1 + pairs[filter][1] * h2 + 32) >> 6;
                    const int32_t unit = 4096 >> shift;
                    const int nibble = std::clamp(
                        static_cast<int>(std::lround(double(target - predicted) / unit)), -8, 7);
                    const int32_t value = std::clamp(nibble * unit + predicted, -32768, 32767);
                    error += double(value - target) * (value - target);
                    block.nibbles[i] = static_cast<uint8_t>(nibble & 15);
                    h2 = h1;
                    h1 = value;
                }
                if (bestError < 0 || error < bestError) {
                    bestError = error;
                    best = block;
                    bestS1 = h1;
                    bestS2 = h2;
                }
            }
        }
        blocks.push_back(best);
        s1 = bestS1;
        s2 = bestS2;
    }
    blocks.front().flags |= 4;
    blocks.back().flags |= 3;
    return blocks;
}

// A sine of `periods` whole periods in `length` samples.
inline std::vector<int16_t> sineLoop(size_t length, int periods, double amplitude) {
    std::vector<int16_t> samples(length);
    for (size_t i = 0; i < length; ++i)
        samples[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * periods * double(i) / double(length))));
    return samples;
}

inline double rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder for the running test's files under the tests' one scratch root,
// inside the test's own folder: removed when the test passes, kept when it
// fails.
inline fs::path scratchFolder(const std::string& name) {
    const fs::path folder = vxtest::scratchBase() / ("spu2_" + name);
    fs::create_directories(folder);
    return folder;
}

inline void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string runText(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// ffmpeg's own reading of a VAG file (its demuxer and adpcm_psx decoder).
inline std::vector<int16_t> ffmpegDecode(const std::vector<vagtest::Block>& blocks,
                                         const fs::path& folder) {
    writeBytes(folder / "x.vag", vagtest::makeVag(blocks, 48000));
    const std::string command = "ffmpeg -v error -y -f vag -i '" + (folder / "x.vag").string() +
                                "' -f s16le -acodec pcm_s16le '" + (folder / "x.raw").string() +
                                "'";
    if (std::system(command.c_str()) != 0)
        return {};
    const std::vector<uint8_t> bytes = readBytes(folder / "x.raw");
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return samples;
}

// A 48 kHz 16-bit stereo WAV of interleaved frames.
inline void writeWav(const fs::path& path, const std::vector<int16_t>& frames) {
    const uint32_t data = static_cast<uint32_t>(frames.size() * 2);
    // The whole file's room first: growing an empty vector by an insert makes
    // g++ 12 with -fsanitize=thread warn (stringop-overflow) of a move into
    // the empty old storage that it cannot see holds nothing.
    std::vector<uint8_t> file;
    file.reserve(44 + std::size_t{data});
    auto text = [&](const char* s) { file.insert(file.end(), s, s + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        file.push_back(static_cast<uint8_t>(v));
        file.push_back(static_cast<uint8_t>(v >> 8));
    };
    text("RIFF");
    u32(36 + data);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    text("data");
    u32(data);
    for (int16_t s : frames)
        u16(static_cast<uint16_t>(s));
    writeBytes(path, file);
}

struct SoxStat {
    double roughFrequency = 0;
    double rms = 0; // full scale 1.0
};

// `sox file -n stat`, over the left channel.
inline SoxStat soxStat(const fs::path& wav) {
    const std::string text = runText("sox '" + wav.string() + "' -n remix 1 stat 2>&1");
    SoxStat stat;
    auto number = [&](const char* label) {
        const size_t at = text.find(label);
        if (at == std::string::npos)
            return 0.0;
        const size_t colon = text.find(':', at);
        return std::atof(text.c_str() + colon + 1);
    };
    stat.roughFrequency = number("Rough   frequency");
    stat.rms = number("RMS     amplitude");
    return stat;
}

} // namespace spu2test
