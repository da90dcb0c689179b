/*
 * Checks the sharp maps and sprite sheets read from a folder: which files the loader accepts, how
 * a piece of a map is located, and how the enlarged images are put together. Each test writes its
 * own files to a temporary folder, points the process-wide folder setting at it and loads. Setting
 * a folder replaces what an earlier one supplied, so the tests do not see each other's files. The
 * loader reports on stderr, which is captured to check the line or keep it out of the test output.
 */
#include "hud_map_files.h"
#include "qngs/hud.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace qnhud;
using hudtest::makeMap;
using hudtest::writeFile;

namespace {

// Returns what loading prints for a folder; an empty path clears the setting. The second load must
// add nothing, so a repeated line would show up in the result.
std::string loadLine(const std::filesystem::path& folder) {
    setHudMapsFolder(folder.empty() ? nullptr : folder.string().c_str());
    testing::internal::CaptureStderr();
    loadHudMaps();
    loadHudMaps(); // once per folder setting
    return testing::internal::GetCapturedStderr();
}

// Copies a rectangle of palette indices row by row into a tightly packed piece. The rectangle must
// lie inside the map, as nothing is clipped.
std::vector<std::uint8_t> cut(const hudtest::MapFile& m, int x, int y, int w, int h) {
    std::vector<std::uint8_t> piece(std::size_t(w) * std::size_t(h));
    for (int i = 0; i < h; ++i) {
        std::memcpy(piece.data() + std::size_t(i) * std::size_t(w),
                    m.indices.data() + std::size_t(y + i) * m.width + std::size_t(x),
                    std::size_t(w));
    }
    return piece;
}

// Every place where the piece lies in the map, by comparing all of them.
std::vector<std::pair<int, int>> bruteForce(const hudtest::MapFile& m,
                                            const std::vector<std::uint8_t>& piece, int w, int h) {
    std::vector<std::pair<int, int>> places;
    for (int y = 0; y + h <= int(m.height); ++y) {
        for (int x = 0; x + w <= int(m.width); ++x) {
            if (cut(m, x, y, w, h) == piece) {
                places.emplace_back(x, y);
            }
        }
    }
    return places;
}

} // namespace

TEST(HudMaps, LoaderTakesGoodFilesAndSkipsBrokenOnes) {
    vxtest::TempFolder folder;
    const std::string dir = folder.path().string() + "/";
    writeFile(dir + "good.qnm", makeMap(128, 128).bytes());
    writeFile(dir + "wide.qnm", makeMap(1024, 128).bytes());
    // One byte too few or too many rejects a map: its size must match the header exactly.
    for (long change : {-1L, 1L}) {
        auto m = makeMap(128, 130);
        m.sizeChange = change;
        writeFile(dir + "size" + std::to_string(change) + ".qnm", m.bytes());
    }
    // Just outside the accepted range. The two good files above show that 128 and 1024 themselves
    // are allowed.
    writeFile(dir + "w127.qnm", makeMap(127, 128).bytes());
    writeFile(dir + "w1025.qnm", makeMap(1025, 128).bytes());
    writeFile(dir + "h1025.qnm", makeMap(128, 1025).bytes());
    auto magic = makeMap(128, 128);
    magic.magic = "QNM2";
    writeFile(dir + "magic.qnm", magic.bytes());
    writeFile(dir + "short.qnm", "QNM1");
    writeFile(dir + "good.QNM", makeMap(128, 128).bytes()); // extensions compare exactly

    writeFile(dir + "00000000000000ab.qns", hudtest::spriteBytes());
    // Capital digits are accepted in the name, and so are extra bytes after the codes, unlike with
    // maps.
    writeFile(dir + "FEDCBA9876543210.qns", hudtest::spriteBytes(512, 128, 2048 * 512, 100));
    writeFile(dir + "0000000000000ab.qns", hudtest::spriteBytes());   // 15 characters
    writeFile(dir + "00000000000000abc.qns", hudtest::spriteBytes()); // 17 characters
    writeFile(dir + "0123456789abcdeg.qns", hudtest::spriteBytes());  // not hexadecimal
    // Sixteen characters, but a sign is no digit. A plain strtoull would take it, and would also
    // read the first 15 digits of the name above; the lookups of those two values below make sure
    // neither got in.
    writeFile(dir + "+123456789abcdef.qns", hudtest::spriteBytes());
    writeFile(dir + "00000000000000cd.qns", hudtest::spriteBytes(511));
    writeFile(dir + "00000000000000ce.qns", hudtest::spriteBytes(512, 129));
    writeFile(dir + "00000000000000cf.qns", hudtest::spriteBytes(512, 128, 2048 * 512 - 1));

    EXPECT_EQ(loadLine(folder.path()), "[maps] 2 sharp maps, 2 sprite sheets\n");
    EXPECT_TRUE(hasSpriteSheet(0xab));
    EXPECT_TRUE(hasSpriteSheet(0xFEDCBA9876543210ull));
    EXPECT_FALSE(hasSpriteSheet(0x0123456789abcdeull));
    EXPECT_FALSE(hasSpriteSheet(0x123456789abcdefull));
    EXPECT_FALSE(hasSpriteSheet(0xcd));
    EXPECT_TRUE(sharpMapPaletteMatches(makeMap(128, 128).palette.data()));
    auto other = makeMap(128, 128, 9).palette;
    EXPECT_FALSE(sharpMapPaletteMatches(other.data()));
    // Alpha does not take part in the palette comparison.
    auto alpha = makeMap(128, 128).palette;
    alpha[7] ^= 0x7F000000u;
    EXPECT_TRUE(sharpMapPaletteMatches(alpha.data()));

    vxtest::TempFolder empty;
    EXPECT_EQ(loadLine(empty.path()), "[maps] 0 sharp maps, 0 sprite sheets\n");
    EXPECT_EQ(loadLine({}), "");
    // Clearing the folder also drops the sheets found earlier.
    EXPECT_FALSE(hasSpriteSheet(0xab));
}

TEST(HudMaps, PiecesAreFoundWhereTheyLie) {
    vxtest::TempFolder folder;
    const std::string dir = folder.path().string() + "/";
    const auto first = makeMap(256, 192, 3);
    auto second = makeMap(512, 256, 4);
    // The second map holds a one-colour block and shares the first's palette.
    second.palette = first.palette;
    for (int y = 100; y < 240; ++y) {
        std::memset(second.indices.data() + std::size_t(y) * 512 + 200, 17, 150);
    }
    writeFile(dir + "a.qnm", first.bytes());
    writeFile(dir + "b.qnm", second.bytes());
    setHudMapsFolder(dir.c_str());
    testing::internal::CaptureStderr();
    loadHudMaps();
    testing::internal::GetCapturedStderr();
    // The listing order decides which map is which.
    const bool firstIsZero = sharpMapPaletteMatches(first.palette.data()) &&
                             std::filesystem::directory_iterator(dir)->path().filename() == "a.qnm";

    struct Case {
        const hudtest::MapFile* map;
        int x, y, w, h;
    };
    // Besides inner pieces these cover a whole map, a single row in the bottom corner and, with
    // 64, the narrowest width that is searched.
    const Case cases[] = {
        {&first, 37, 21, 128, 64},  {&first, 0, 0, 256, 192},   {&first, 128, 191, 128, 1},
        {&second, 300, 5, 200, 40}, {&second, 17, 200, 64, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        const auto piece = cut(*c.map, c.x, c.y, c.w, c.h);
        const auto places = bruteForce(*c.map, piece, c.w, c.h);
        // The random indices should make each piece unique; a second place would leave the
        // expected hit open.
        ASSERT_EQ(places.size(), 1u);
        SharpMapHit hit;
        ASSERT_TRUE(findInSharpMaps(piece.data(), c.w, c.h, c.map->palette.data(), &hit));
        EXPECT_EQ(hit.x, places[0].first);
        EXPECT_EQ(hit.y, places[0].second);
        // If b.qnm is listed first, firstIsZero is false, and a piece of the first map gives true
        // == false, hence map 1.
        const int expectedMap = (c.map == &first) == firstIsZero ? 0 : 1;
        EXPECT_EQ(hit.map, expectedMap);
        // Found again (through the last hit) at the same place.
        SharpMapHit again;
        ASSERT_TRUE(findInSharpMaps(piece.data(), c.w, c.h, c.map->palette.data(), &again));
        EXPECT_EQ(again.x, hit.x);
        EXPECT_EQ(again.y, hit.y);
    }

    SharpMapHit hit;
    // A piece of one colour only, although the second map holds it.
    const auto flat = cut(second, 210, 110, 128, 64);
    EXPECT_FALSE(findInSharpMaps(flat.data(), 128, 64, second.palette.data(), &hit));
    // Narrower than 64.
    const auto narrow = cut(first, 10, 10, 63, 20);
    EXPECT_FALSE(findInSharpMaps(narrow.data(), 63, 20, first.palette.data(), &hit));
    // Another palette, or a piece changed in one byte.
    auto piece = cut(first, 37, 21, 128, 64);
    const auto wrongPalette = makeMap(128, 128, 77).palette;
    EXPECT_FALSE(findInSharpMaps(piece.data(), 128, 64, wrongPalette.data(), &hit));
    // Changing the very last index shows that the comparison runs to the end of the piece.
    piece[64 * 128 - 1] ^= 1;
    EXPECT_TRUE(bruteForce(first, piece, 128, 64).empty());
    EXPECT_FALSE(findInSharpMaps(piece.data(), 128, 64, first.palette.data(), &hit));
    EXPECT_FALSE(findInSharpMaps(piece.data(), 128, 0, first.palette.data(), &hit));
}

TEST(HudMaps, SharpImagesTakeTheLayerAndThePiecesAlpha) {
    vxtest::TempFolder folder;
    const std::string dir = folder.path().string() + "/";
    const auto map = makeMap(256, 128, 5);
    writeFile(dir + "only.qnm", map.bytes());
    setHudMapsFolder(dir.c_str());
    testing::internal::CaptureStderr();
    loadHudMaps();
    testing::internal::GetCapturedStderr();
    std::vector<std::uint32_t> palette(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The palette's colour differs from the layer's and the layer's alpha is 0xFF throughout,
        // so a channel taken from the wrong source is noticed. The palette need not be the map's
        // own.
        palette[i] = (i % 3 == 0 ? 0u : 0x80000000u) | 0x00ABCDEFu;
    }
    const int x = 40, y = 30, w = 64, h = 20;
    std::vector<std::uint32_t> out(std::size_t(4) * w * h, 0);
    ASSERT_TRUE(buildSharpMapImage({0, x, y}, w, h, palette.data(), out.data()));
    for (int i = 0; i < 2 * h; ++i) {
        for (int j = 0; j < 2 * w; ++j) {
            // Each index covers 2 by 2 pixels of the layer. For i = 1, j = 3 the alpha comes from
            // the index at (41, 30) and the colour from the layer at (83, 61).
            const std::uint8_t index = map.indices[std::size_t(y + i / 2) * 256 + x + j / 2];
            const std::uint32_t sharp = map.layer[std::size_t(2 * y + i) * 512 + 2 * x + j];
            ASSERT_EQ(out[std::size_t(i) * 2 * w + j],
                      (palette[index] & 0xFF000000u) | (sharp & 0x00FFFFFFu));
        }
    }
    // The layer stays loaded: another piece of the same map needs no file.
    std::filesystem::remove(dir + "only.qnm");
    out.resize(std::size_t(4) * 256 * 128);
    EXPECT_TRUE(buildSharpMapImage({0, 0, 0}, 256, 128, palette.data(), out.data()));
    // The fields are map, x and y. The piece is as large as the map, so a shift by one in any
    // direction already leaves it, and with one file loaded only map 0 exists.
    for (const SharpMapHit& bad :
         {SharpMapHit{1, 0, 0}, SharpMapHit{-1, 0, 0}, SharpMapHit{0, -1, 0}, SharpMapHit{0, 1, 0},
          SharpMapHit{0, 0, 1}}) {
        EXPECT_FALSE(buildSharpMapImage(bad, 256, 128, palette.data(), out.data()));
    }
}

TEST(HudMaps, SpriteCodesBlendTwoSlots) {
    vxtest::TempFolder folder;
    const std::string dir = folder.path().string() + "/";
    // Codes: both opaque at weight 64; one transparent at 127 and at 128.
    const std::uint16_t codes[4] = {0x4021, 0x7F31, 0x8031, 0x0012};
    std::string bytes = "QNS1";
    hudtest::put32(bytes, 512);
    hudtest::put32(bytes, 128);
    for (std::size_t i = 0; i < std::size_t{2048} * 512; ++i) {
        bytes.push_back(char(codes[i % 4] & 0xFF));
        bytes.push_back(char(codes[i % 4] >> 8));
    }
    writeFile(dir + "0000000000001234.qns", bytes);
    setHudMapsFolder(dir.c_str());
    testing::internal::CaptureStderr();
    // No explicit load comes before this, so the lookup itself has to read the folder, and the
    // loader's line falls inside the capture.
    EXPECT_TRUE(hasSpriteSheet(0x1234));
    testing::internal::GetCapturedStderr();
    std::uint32_t palette[16] = {};
    palette[1] = 0x80FF0000u;
    palette[2] = 0x40000080u;
    palette[3] = 0x00FFFFFFu; // transparent
    std::vector<std::uint32_t> out(kOutPixels);
    EXPECT_FALSE(buildSpriteSheetImage(0x1235, palette, out.data()));
    ASSERT_TRUE(buildSpriteSheetImage(0x1234, palette, out.data()));
    // Blends all four bytes, alpha included, with rounding. For the first code alpha is (128 * 191
    // + 64 * 64 + 127) / 255 = 112, and the whole word is 0x70BF0020.
    const auto mix = [](std::uint32_t a, std::uint32_t b, std::uint32_t k) {
        std::uint32_t w = 0;
        for (int s = 0; s < 32; s += 8) {
            w |= ((((a >> s) & 0xFF) * (255 - k) + ((b >> s) & 0xFF) * k + 127) / 255) << s;
        }
        return w;
    };
    EXPECT_EQ(out[0], mix(palette[1], palette[2], 0x40));
    // With a transparent slot nothing is blended; the heavier slot is taken whole, so no colour
    // bleeds in from the transparent one. Weight 127 still picks the first slot, 128 the second.
    EXPECT_EQ(out[1], palette[1]);
    EXPECT_EQ(out[2], palette[3]);
    EXPECT_EQ(out[3], palette[2]);
    // The codes repeat every four pixels, so the fourth pixel from the end has the first code
    // again, which shows that the image is filled to its end.
    EXPECT_EQ(out[kOutPixels - 4], out[0]);
}
