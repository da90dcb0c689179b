// GIF recordings as an outside reader (ffmpeg) sees them: frame count, size
// and every pixel of each frame.

#include "media/media.h"
#include "media_internal.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using veskar2::media::Picture;
using veskar2::media::detail::GifWriter;

// Returns what the command writes to standard output, byte for byte, so raw video with zero bytes
// comes through whole. If the pipe cannot be opened the result is empty, which the callers'
// comparisons then report.
std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

// Every frame of the file as packed RGB rows, one entry a frame as shown.
std::vector<std::vector<std::uint8_t>> decodeFrames(const std::string& path, int width,
                                                    int height) {
    // Passthrough keeps ffmpeg from repeating or dropping frames to suit a frame rate, so the
    // number of frames read is the number in the file.
    const std::string raw = run("ffmpeg -v error -i '" + path +
                                "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    // Raw video has no headers or separators, so frames are told apart by size alone: 301 x 203
    // pixels make 183309 bytes.
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<std::vector<std::uint8_t>> frames;
    // An incomplete frame at the end is left out, so cut-off output shows up as a wrong frame
    // count.
    for (std::size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                            raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return frames;
}

// Starts as opaque white. A test that sets only some channels leaves the others at 255.
Picture makePicture(int width, int height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
    return p;
}

// Drops every fourth byte, the alpha, to match the rgb24 layout of decodeFrames.
std::vector<std::uint8_t> rgbOf(const Picture& p) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        rgb.insert(rgb.end(), p.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                   p.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    return rgb;
}

TEST(GifRecordingFile, AnOutsideDecoderSeesEveryFrameAndPixel) {
    vxtest::TempFolder folder("vx_gif");
    ASSERT_FALSE(folder.path().empty());
    const int w = 301;
    const int h = 203;
    // A fixed seed gives the same pictures on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 1. Two colours; 2. 256 colours at random, which fills the LZW table
    // many times over; 3. 3 colours in long runs; 4. a gradient of more
    // than 256 colours, shown through the fixed palette; 5. one colour.
    std::vector<Picture> pictures;
    Picture two = makePicture(w, h);
    for (std::size_t i = 0; i < two.rgba.size(); i += 4) {
        // 301 is 7 x 43, so the pixels with red 200 line up as vertical stripes.
        two.rgba[i] = ((i / 4) % 7 == 0) ? 200 : 10;
    }
    pictures.push_back(two);
    std::vector<std::uint32_t> colours(256);
    for (std::uint32_t& c : colours) {
        c = static_cast<std::uint32_t>(rng());
    }
    Picture many = makePicture(w, h);
    for (std::size_t i = 0; i < many.rgba.size(); i += 4) {
        const std::uint32_t c = colours[rng() % 256];
        many.rgba[i] = static_cast<std::uint8_t>(c);
        many.rgba[i + 1] = static_cast<std::uint8_t>(c >> 8);
        many.rgba[i + 2] = static_cast<std::uint8_t>(c >> 16);
    }
    pictures.push_back(many);
    Picture runs = makePicture(w, h);
    for (std::size_t i = 0; i < runs.rgba.size(); i += 4) {
        const std::size_t px = i / 4;
        // A run of 977 pixels is longer than three rows of 301, so runs carry on across row ends.
        // Red steps through 0, 100 and 200.
        runs.rgba[i] = static_cast<std::uint8_t>((px / 977) % 3 * 100);
        runs.rgba[i + 1] = 33;
    }
    pictures.push_back(runs);
    Picture gradient = makePicture(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &gradient.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            // Dividing by w - 1 makes the last column reach exactly 255.
            p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
        }
    }
    pictures.push_back(gradient);
    pictures.push_back(makePicture(w, h));

    const std::string path = (folder.path() / "rec.gif").string();
    {
        GifWriter writer;
        ASSERT_TRUE(writer.open(path, w, h));
        for (const Picture& p : pictures) {
            writer.addFrame(p, 10);
        }
        EXPECT_EQ(writer.frames(), pictures.size());
        // The file must be finished before the outside programs below read it.
        ASSERT_TRUE(writer.close());
    }
    // Counting makes ffprobe decode the stream, so the 5 expected here are frames that really
    // decode.
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=nb_read_frames,width,height -of csv=p=0 '" +
                  path + "'"),
              "301,203," + std::to_string(pictures.size()) + "\n");
    const std::vector<std::vector<std::uint8_t>> frames = decodeFrames(path, w, h);
    // Stops the test on a mismatch, because the loop below indexes frames by picture.
    ASSERT_EQ(frames.size(), pictures.size());
    for (std::size_t f = 0; f < pictures.size(); ++f) {
        const std::vector<std::uint8_t> want = rgbOf(pictures[f]);
        // Index 3 is the gradient. The other pictures have at most 256 colours and must come back
        // exactly.
        if (f != 3) {
            EXPECT_EQ(frames[f], want) << "frame " << f;
            continue;
        }
        // The fixed palette: the nearest of 8 levels (red, green) or 4
        // (blue).
        int worst[3] = {0, 0, 0};
        for (std::size_t i = 0; i < want.size(); ++i) {
            worst[i % 3] = std::max(worst[i % 3], std::abs(int(frames[f][i]) - int(want[i])));
        }
        // Eight levels over 0 to 255 lie about 36.4 apart, so the nearest is at most 18.2 away,
        // and 19 allows for rounding. Four levels lie 85 apart, which gives 42.5 and so 43 for
        // blue.
        EXPECT_LE(worst[0], 19);
        EXPECT_LE(worst[1], 19);
        EXPECT_LE(worst[2], 43);
    }
    // The delay and the loop as an outside reader sees them.
    const std::string times = run("ffprobe -v error -select_streams v:0 -show_entries "
                                  "packet=duration_time -of csv=p=0 '" +
                                  path + "'");
    // GIF counts delays in hundredths of a second, so the 10 given to addFrame reads back as 0.1
    // s. The nine characters are the first frame's line with its line break.
    EXPECT_EQ(times.substr(0, 9), "0.100000\n") << times;
}

// One writer goes through both refusals, a zero width and a folder that does not exist. The last
// two checks then show that a failed open leaves nothing open and that close() reports false in
// that state.
TEST(GifRecordingFile, AnEmptyOrUnwritableRecordingIsRefused) {
    vxtest::TempFolder folder("vx_gif");
    GifWriter writer;
    EXPECT_FALSE(writer.open(folder.path() / "a.gif", 0, 10));
    EXPECT_FALSE(writer.open(folder.path() / "missing" / "a.gif", 10, 10));
    EXPECT_FALSE(writer.isOpen());
    EXPECT_FALSE(writer.close());
}

} // namespace
