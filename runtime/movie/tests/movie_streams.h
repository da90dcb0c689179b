#pragma once

// Program streams made by ffmpeg for the movie tests, in a folder of the test
// program's own, with ffmpeg's own extractions and decodes beside them.

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace movie_test {

namespace fs = std::filesystem;

inline bool haveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") ==
           0;
}

// A folder for the program's movies and decodes, a few hundred megabytes,
// made once and removed when the process ends.
inline fs::path folder() {
    static const fs::path made = vxtest::folderUntilExit("movie");
    return made;
}

inline std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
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

inline bool run(const std::string& command) {
    const int status = std::system(("ffmpeg -v error -nostdin -y " + command).c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

inline std::string q(const fs::path& path) {
    std::string quoted = "'";
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

// A movie made once per program under its name: video and audio options
// (after the two lavfi inputs) and the container. Encoded on one thread, so
// the stream is the same whatever processors the test may use.
inline fs::path movie(const std::string& name, const std::string& rate = "30000/1001",
                      const std::string& options = "-c:v mpeg2video -c:a mp2 -f vob",
                      const std::string& size = "640x448", double seconds = 2) {
    const fs::path path = folder() / name;
    if (!fs::exists(path))
        run("-f lavfi -i testsrc=size=" + size + ":rate=" + rate +
            " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
            " -threads 1 " + options + " " + q(path));
    return path;
}

inline std::vector<uint8_t> extract(const fs::path& movie, const std::string& map,
                                    const std::string& format) {
    const fs::path out = fs::path(movie.string() + "." + format);
    if (!fs::exists(out))
        run("-i " + q(movie) + " -map " + map + " -c copy -f " + format + " " + q(out));
    return readBytes(out);
}

// ffmpeg's own RGBA decode of the movie's pictures, one after another.
inline std::vector<uint8_t> referencePictures(const fs::path& movie) {
    const fs::path out = fs::path(movie.string() + ".rgba");
    if (!fs::exists(out))
        run("-i " + q(movie) +
            " -map 0:v -fps_mode passthrough -sws_flags bilinear -pix_fmt rgba -f rawvideo " +
            q(out));
    return readBytes(out);
}

inline int probedFrameCount(const fs::path& movie) {
    return std::atoi(runText("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 " +
                             q(movie))
                         .c_str());
}

inline void appendCode(std::vector<uint8_t>& bytes, uint8_t code) {
    bytes.insert(bytes.end(), {0x00, 0x00, 0x01, code});
}

// The largest difference in a colour channel between a picture as the IPU
// leaves it (macroblock columns of 16 pixels one after another, each column
// its lines top to bottom) and the reference's RGBA rows; 255 where the
// alpha is not the IPU's 0x80. With `macroblocks` non-zero, only the first
// that many macroblocks count.
inline int largestStripDifference(const uint8_t* buffer, const uint8_t* reference, int width,
                                  int height, uint32_t macroblocks) {
    const uint32_t lines = (height + 15) / 16 * 16;
    int largest = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t macroblock = uint32_t(x / 16) * (lines / 16) + uint32_t(y / 16);
            if (macroblocks != 0 && macroblock >= macroblocks)
                continue;
            const uint8_t* got = buffer + ((lines * uint32_t(x / 16) + y) * 64 + (x % 16) * 4);
            const uint8_t* want = reference + (size_t(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, std::abs(int(got[c]) - int(want[c])));
            if (got[3] != 0x80)
                largest = 255;
        }
    }
    return largest;
}

// m.vob again with a sequence end code after its last picture: ffmpeg
// writes none, but one appended to the elementary stream survives muxing.
inline fs::path movieWithSequenceEnd() {
    const fs::path path = folder() / "mve.vob";
    if (!fs::exists(path)) {
        const fs::path source = movie("m.vob");
        std::vector<uint8_t> video = extract(source, "0:v", "mpeg2video");
        appendCode(video, 0xB7);
        writeBytes(folder() / "ve.m2v", video);
        extract(source, "0:a", "mp2");
        // The muxer complains of its buffer model at the error level.
        EXPECT_EQ(std::system(("ffmpeg -v fatal -nostdin -y -i " + q(folder() / "ve.m2v") + " -i " +
                               q(fs::path(source.string() + ".mp2")) + " -c copy -f vob " + q(path))
                                  .c_str()),
                  0);
    }
    return path;
}

// The pictures a player fetched as new ones: all `frames` of the movie in
// order, each within 1 of ffmpeg's, paced to the vblank clock (29.97
// pictures a second are two vblanks each). False when their count is off,
// so that the caller stops there.
template <class Note>
bool expectServedInOrderAndPaced(const std::vector<const Note*>& served, size_t frames) {
    EXPECT_EQ(served.size(), frames);
    if (served.size() != frames)
        return false;
    for (size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(served[i]->served, i + 1);
        EXPECT_LE(served[i]->largestDifference, 1) << "picture " << i;
    }
    for (size_t i = 1; i < served.size(); ++i)
        EXPECT_EQ(served[i]->vblank - served[i - 1]->vblank, 2u) << "picture " << i;
    return true;
}

// A disc image made by xorriso, stem.iso in the test's folder, that holds
// the movie with a program end code as MOVIE/OP.PSS; empty if xorriso
// failed.
inline fs::path movieDiscImage(const fs::path& movie, const std::string& stem) {
    std::vector<uint8_t> file = readBytes(movie);
    appendCode(file, 0xB9);
    const fs::path tree = folder() / (stem + "_tree");
    fs::create_directories(tree / "MOVIE");
    writeBytes(tree / "MOVIE" / "OP.PSS", file);
    const fs::path iso = folder() / (stem + ".iso");
    if (std::system(("xorriso -as mkisofs -quiet -o " + q(iso) + " " + q(tree) + " >/dev/null 2>&1")
                        .c_str()) != 0)
        return {};
    return iso;
}

} // namespace movie_test
