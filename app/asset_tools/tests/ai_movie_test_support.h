#pragma once

// What the AI-movie tests share: disc images with MPEG packs at chosen
// sectors, and real movie clips made by the system's ffmpeg.

#include "file_contents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vxtest {

inline constexpr std::uint64_t movieSectorBytes = 2048;

inline std::string commandOutput(const std::string& command, int* code = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char piece[4096];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;) {
        out.append(piece, got);
    }
    const int status = ::pclose(pipe);
    if (code != nullptr) {
        *code = status;
    }
    return out;
}

// An MPEG-2 pack header (stuffing as given), with a system header after it
// when asked.
inline std::string packSector(bool systemHeader, int stuffing = 0) {
    std::string sector(movieSectorBytes, '\0');
    const char head[] = {0, 0, 1, static_cast<char>(0xBA), 0x44};
    sector.replace(0, 5, head, 5);
    sector[13] = static_cast<char>(0xF8 | stuffing);
    for (int i = 0; i < stuffing; ++i) {
        sector[14 + i] = static_cast<char>(0xFF);
    }
    if (systemHeader) {
        const char system[] = {0, 0, 1, static_cast<char>(0xBB), 0, 12};
        sector.replace(14 + stuffing, 6, system, 6);
    }
    return sector;
}

// A sparse image of `bytes` bytes with the given sectors written.
inline void writeSparseImage(const std::filesystem::path& image, std::uint64_t bytes,
                             const std::vector<std::pair<std::uint64_t, std::string>>& sectors) {
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        for (const auto& [sector, data] : sectors) {
            out.seekp(static_cast<std::streamoff>(sector * movieSectorBytes));
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
    }
    std::filesystem::resize_file(image, bytes);
}

// A 640 x 448 MPEG-2 program stream of `frames` pictures from ffmpeg's test
// pattern (noisy, so that it spans many packs), in 2048-byte packs; the
// muxer repeats the system header every 40 packs.
inline std::string makeMpegClip(const std::filesystem::path& folder, int frames,
                                const std::string& name) {
    const std::filesystem::path file = folder / (name + ".mpg");
    int code = -1;
    commandOutput(
        "ffmpeg -v quiet -y -f lavfi -i 'testsrc=size=640x448:rate=30,noise=alls=40:allf=t'"
        " -frames:v " +
            std::to_string(frames) + " -threads 1 -c:v mpeg2video -q:v 2 -f vob '" + file.string() +
            "'",
        &code);
    EXPECT_EQ(code, 0);
    const std::string clip = readFile(file);
    EXPECT_EQ(clip.size() % movieSectorBytes, 0u);
    return clip;
}

// What ffprobe says of a movie file: "codec width height frames".
inline std::string probeMovie(const std::filesystem::path& file) {
    std::string out =
        commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                      file.string() + "'");
    for (char& c : out) {
        if (c == ',') {
            c = ' ';
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A clip of `frames` pictures made into an MP4 with the maker's arguments
// for ffmpeg (`arguments`: pss, mp4 -> the list); true when ffmpeg made it.
template <typename Arguments>
bool makeMakersMovie(const std::filesystem::path& folder, int frames,
                     const std::filesystem::path& mp4, Arguments&& arguments) {
    writeFile(folder / "movie.pss", makeMpegClip(folder, frames, "clip"));
    std::string command = "ffmpeg";
    for (const std::string& a : arguments(folder / "movie.pss", mp4)) {
        command += " '" + a + "'";
    }
    int code = -1;
    commandOutput(command, &code);
    return code == 0;
}

// Every frame of a movie as RGBA rows, converted by ffmpeg without
// interpolation; empty when ffmpeg fails.
inline std::string decodedFrames(const std::filesystem::path& movie,
                                 const std::filesystem::path& folder) {
    const std::filesystem::path raw = folder / "frames.rgba";
    int code = -1;
    commandOutput("ffmpeg -v error -y -i '" + movie.string() +
                      "' -sws_flags neighbor -f rawvideo -pix_fmt rgba '" + raw.string() + "'",
                  &code);
    return code == 0 ? readFile(raw) : std::string();
}

} // namespace vxtest
