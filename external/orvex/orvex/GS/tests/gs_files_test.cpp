// PNG files and dump packets written by the GS core, read back by libpng and
// checked by pngcheck.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <png.h>

#include "orvex/GS/GSDump.h"
#include "temp_folder.h"

namespace {

// A decoded picture: rows run top to bottom with no padding, so pixel (x, y) starts at (y * width
// + x) * channels.
struct Png {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// Returns false when libpng cannot open or decode the file, which also lets the alpha check below
// use it to see whether a file exists.
bool readPng(const std::string& path, Png& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    // The channel count comes from the file's own format, so a test can tell a grey file from a
    // colour one. The output format must be settled before PNG_IMAGE_SIZE, which computes the
    // buffer size from it.
    out.channels = (image.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    image.format = out.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// Only exit status zero passes, so a machine without pngcheck fails the test too.
bool pngcheckPasses(const std::string& path) {
    const std::string command = "pngcheck -q '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace

TEST(OrvexGsFiles, PngKindsAndTheAlphaFile) {
    vxtest::TempFolder folder;
    // A row is 32 bytes, or 8 words, for 5 pixels. The 3 spare words keep 0xDEADBEEF, so a writer
    // that ignored the pitch would produce wrong pixels from the second row on.
    constexpr int kW = 5, kH = 3, kPitch = 32;
    std::vector<std::uint32_t> pixels(kPitch / 4 * kH, 0xDEADBEEF);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Every channel fits its byte: the last pixel (4, 2) holds red 160, green 160, blue 6
            // and alpha 202.
            pixels[y * (kPitch / 4) + x] = static_cast<std::uint32_t>(
                (x * 40) | ((y * 80) << 8) | ((x + y) << 16) | ((x * 50 + y) << 24));
        }
    }
    for (int kind : {1, 2}) {
        const std::string base = (folder.path() / ("tex" + std::to_string(kind))).string();
        // The last four characters give way to the kind's suffix.
        ASSERT_TRUE(
            OrvexGs::GSPngWriter::Write(kind, base + ".bmp", pixels.data(), kW, kH, kPitch, 12));
        Png colour;
        ASSERT_TRUE(readPng(base + ".png", colour));
        EXPECT_TRUE(pngcheckPasses(base + ".png"));
        ASSERT_EQ(colour.channels, 3);
        ASSERT_EQ(colour.width, kW);
        ASSERT_EQ(colour.height, kH);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const std::uint8_t* p = &colour.pixels[(y * kW + x) * 3];
                EXPECT_EQ(p[0], x * 40);
                EXPECT_EQ(p[1], y * 80);
                EXPECT_EQ(p[2], x + y);
            }
        }
        Png alpha;
        // Kind 1 must leave no alpha file; kind 2 writes alpha as a separate grey picture.
        const bool hasAlpha = readPng(base + "_alpha.png", alpha);
        EXPECT_EQ(hasAlpha, kind == 2);
        if (hasAlpha) {
            EXPECT_TRUE(pngcheckPasses(base + "_alpha.png"));
            ASSERT_EQ(alpha.channels, 1);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    EXPECT_EQ(alpha.pixels[y * kW + x], x * 50 + y);
                }
            }
        }
    }
    EXPECT_FALSE(OrvexGs::GSPngWriter::Write(1, (folder.path() / "none/x.png").string(),
                                             pixels.data(), kW, kH, kPitch, 1));
    // The folder exists here, so the failure comes from the kind.
    EXPECT_FALSE(OrvexGs::GSPngWriter::Write(3, (folder.path() / "x.png").string(), pixels.data(),
                                             kW, kH, kPitch, 1));
}

TEST(OrvexGsFiles, DumpTransferPackets) {
    OrvexGs::GSDumpMemory dump;
    const std::uint8_t data[] = {9, 8, 7};
    // The packet is a zero byte, the first argument, the size in four bytes with the lowest first,
    // then the data: 1 + 1 + 4 + 3 = 9 bytes. The empty transfer after it adds nothing.
    dump.Transfer(2, data, sizeof(data));
    dump.Transfer(1, data, 0);
    EXPECT_EQ(dump.Bytes(), (std::vector<std::uint8_t>{0, 2, 3, 0, 0, 0, 9, 8, 7}));
    // The size 0x10203 has a different value in each of its low three bytes, so a swapped byte
    // order would show.
    std::vector<std::uint8_t> big(0x10203, 0x55);
    dump.Transfer(0, big.data(), big.size());
    ASSERT_EQ(dump.Bytes().size(), 9u + 6 + big.size());
    EXPECT_EQ(dump.Bytes()[9 + 2], 0x03);
    EXPECT_EQ(dump.Bytes()[9 + 3], 0x02);
    EXPECT_EQ(dump.Bytes()[9 + 4], 0x01);
}
