// PNG files as an outside reader (ffmpeg) sees them.

#include "media/media.h"
#include "png_reader.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using veskar2::media::Picture;

// Checks the PNG writer by its results on disk: one picture is written, decoded again and compared
// byte for byte, while the others must be refused and leave no file behind. The fixture gives each
// test a scratch folder whose name carries the process id, so that test processes running side by
// side do not share it, and deletes it with its contents afterwards.
class PngFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = vxtest::scratchBase() / ("vx_png_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(PngFile, AnOutsideReaderSeesEveryPixelWithItsAlpha) {
    // Odd sizes and every channel distinct, so a swapped channel, a wrong
    // row length or a lost alpha shows.
    Picture picture;
    picture.width = 5;
    picture.height = 3;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Rows are appended top to bottom at four bytes a pixel, 5 * 3 * 4 = 60 bytes in all.
            // The largest colour values are 161, 142 and 53, and alpha falls from 255 to 159 at
            // the last pixel, so no cast wraps.
            picture.rgba.insert(picture.rgba.end(),
                                {static_cast<std::uint8_t>(40 * x + 1),
                                 static_cast<std::uint8_t>(70 * y + 2),
                                 static_cast<std::uint8_t>(7 * x + 11 * y + 3),
                                 static_cast<std::uint8_t>(255 - 16 * (x + y))});
        }
    }
    const fs::path file = folder_ / "p.png";
    ASSERT_TRUE(veskar2::media::writePng(file, picture));
    const pngtest::Png decoded = pngtest::readPng(file);
    EXPECT_EQ(decoded.width, picture.width);
    EXPECT_EQ(decoded.height, picture.height);
    // Fatal on a mismatch, because memcmp below reads this many bytes from both buffers.
    ASSERT_EQ(decoded.rgba.size(), picture.rgba.size());
    EXPECT_EQ(0, std::memcmp(decoded.rgba.data(), picture.rgba.data(), decoded.rgba.size()));
}

TEST_F(PngFile, NothingIsWrittenForAnEmptyOrShortPictureOrAMissingFolder) {
    Picture empty;
    Picture shortOne;
    shortOne.width = 4;
    shortOne.height = 4;
    // 63 bytes, one less than 4 x 4 pixels need.
    shortOne.rgba.resize(4 * 4 * 4 - 1);
    Picture fine;
    fine.width = 1;
    fine.height = 1;
    fine.rgba = {1, 2, 3, 4};
    struct Case {
        const Picture* picture;
        fs::path file;
    };
    const Case cases[] = {
        {&empty, folder_ / "empty.png"},
        {&shortOne, folder_ / "short.png"},
        {&fine, folder_ / "missing" / "fine.png"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(veskar2::media::writePng(c.file, *c.picture)) << c.file;
        EXPECT_FALSE(fs::exists(c.file)) << c.file;
    }
}

} // namespace
