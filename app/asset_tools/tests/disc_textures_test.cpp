// Finding the textures on a disc image: names against xxhsum of the bytes
// the generator hashes, the GS block order against the CPU GS's local
// memory, the edge cases of the finders and the pixel budget.

#include "hd_texture_support.h"
#include "temp_folder.h"

#include "gs_manual.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "runtime/gs/gs.h"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace fs = std::filesystem;
using veskar2::DiscTexture;
using veskar2::GsBlockFormat;
using vxtest::ExpectedTexture;

// Keeps the order and any duplicates of the list, so comparing two results also checks the
// sequence and the count of the textures.
std::vector<std::string> namesOf(const std::vector<DiscTexture>& textures) {
    std::vector<std::string> names;
    for (const DiscTexture& t : textures) {
        names.push_back(t.name);
    }
    return names;
}

TEST(DiscTextures, EveryPlantedTextureIsFoundUnderItsXxhsumName) {
    vxtest::TempFolder folder;
    const fs::path image = folder.path() / "edges.img";
    ASSERT_TRUE(vxtest::makeImage("edges", image, folder.path() / "expected"));
    const std::vector<ExpectedTexture> expected =
        vxtest::expectedTextures(folder.path() / "expected");
    ASSERT_FALSE(expected.empty());
    // Has to run before findTextures, so that the sheets planted by the generator count as known
    // in this process.
    vxtest::knowSheets(expected);

    std::vector<DiscTexture> found;
    // Starts at the wrong answer: the check for false below passes only if findTextures itself
    // writes the flag.
    bool overBudget = true;
    ASSERT_TRUE(veskar2::findTextures(image, found, &overBudget));
    EXPECT_FALSE(overBudget);
    std::vector<std::string> wanted;
    for (const ExpectedTexture& e : expected) {
        wanted.push_back(e.name);
    }
    // An assertion that ends the test, because the loop below indexes expected with positions of
    // found and needs both lists equally long and in the same order.
    ASSERT_EQ(namesOf(found), wanted);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const DiscTexture& t = found[i];
        const ExpectedTexture& e = expected[i];
        SCOPED_TRACE(e.kind + " " + e.name);
        EXPECT_EQ(t.width, e.width);
        EXPECT_EQ(t.height, e.height);
        EXPECT_EQ(t.pixels.size(), static_cast<std::size_t>(t.width) * t.height * 4);
        EXPECT_EQ(t.isMap(), e.kind == "map");
        EXPECT_EQ(t.isSpriteSheet(), e.kind == "sheet");
        EXPECT_EQ(t.paletteSize, e.paletteSize);
        // Runs over the pixels the generator listed, not over the whole picture; the size check
        // above covers the rest of the buffer.
        for (std::size_t p = 0; p < e.pixels.size(); ++p) {
            EXPECT_EQ(vxtest::pixelHex(t.pixels, p), e.pixels[p]) << "pixel " << p;
        }
        if (e.kind == "sheet") {
            EXPECT_EQ(t.indices.size(), 65536u);
            // pixelHex gives eight digits, two for each byte, so substr(6) leaves the fourth byte,
            // the alpha. 80 is full opacity on the GS.
            EXPECT_EQ(vxtest::pixelHex(t.pixels, 0).substr(6), "80");
        }
        if (e.kind == "map") {
            EXPECT_EQ(t.palette.size(), 1024u);
            EXPECT_EQ(t.indices.size(), static_cast<std::size_t>(t.width) * t.height);
        }
        // 512 x 255 gets a transparent black last row.
        if (e.kind == "full" && e.height == 256 && e.width == 512) {
            // Row 255 counted from 0 is the last of 256: pixels 130560 to 131071, 512 in all.
            for (std::size_t p = 512 * 255; p < 512 * 256; ++p) {
                ASSERT_EQ(vxtest::pixelHex(t.pixels, p), "00000000");
            }
        }
    }
}

// The GS side finds a made texture by its file name: every name the maker
// gives a plain texture must parse there, and print back the same.
TEST(DiscTextures, NamesAreWhatTheReplacementLoaderParses) {
    vxtest::TempFolder folder;
    const fs::path image = folder.path() / "edges.img";
    ASSERT_TRUE(vxtest::makeImage("edges", image, folder.path() / "expected"));
    vxtest::knowSheets(vxtest::expectedTextures(folder.path() / "expected"));
    std::vector<DiscTexture> found;
    bool overBudget = true;
    ASSERT_TRUE(veskar2::findTextures(image, found, &overBudget));
    int plain = 0;
    for (const DiscTexture& t : found) {
        // Maps and sheets do not become replacement PNGs, so their names need not follow the
        // pattern the loader parses.
        if (t.isMap() || t.isSpriteSheet()) {
            continue;
        }
        ++plain;
        SCOPED_TRACE(t.name);
        const auto parsed = GSTextureReplacements::NameFromFileName(t.name + ".png");
        // Ends the test on a name that does not parse, since the next line dereferences the
        // result.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(GSTextureReplacements::DumpFileName(*parsed, 0), t.name + ".png");
    }
    // Without this the test would pass on an image where the loop skipped every texture and
    // compared no name.
    EXPECT_GT(plain, 0);
}

// Separates "cannot be read" from "holds nothing": a missing path and a folder give false, a file
// of zero bytes gives true. In all three cases the list stays empty and the budget flag ends up
// false.
TEST(DiscTextures, ImagesThatCannotBeReadAndEmptyImages) {
    vxtest::TempFolder folder;
    // The unnamed stream creates the file and closes it at the end of the statement, leaving zero
    // bytes.
    std::ofstream(folder.path() / "empty.img").flush();
    fs::create_directory(folder.path() / "folder.img");
    struct Case {
        const char* name;
        bool readable;
    };
    for (const Case& c :
         {Case{"missing.img", false}, Case{"folder.img", false}, Case{"empty.img", true}}) {
        std::vector<DiscTexture> found;
        // Starts at true so that the flag has to be cleared on the failing paths as well, not just
        // after a successful read.
        bool overBudget = true;
        EXPECT_EQ(veskar2::findTextures(folder.path() / c.name, found, &overBudget), c.readable)
            << c.name;
        EXPECT_TRUE(found.empty()) << c.name;
        EXPECT_FALSE(overBudget) << c.name;
    }
}

TEST(DiscTextures, BudgetHoldsExactlyItsPixelsAndRefusesOneMore) {
    if (vxtest::hugeImagesTooSlow) {
        GTEST_SKIP() << "the thread sanitizer takes minutes over images this size";
    }
    vxtest::TempFolder folder;
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one pixel over" : "exactly the budget");
        const fs::path image = folder.path() / (over ? "over.img" : "budget.img");
        ASSERT_TRUE(vxtest::makeImage(over ? "over-budget" : "budget", image,
                                      folder.path() / (over ? "over" : "budget")));
        std::vector<DiscTexture> found;
        // Starts at the opposite of what each round expects, so neither round can pass on a flag
        // that was left alone.
        bool overBudget = !over;
        EXPECT_EQ(veskar2::findTextures(image, found, &overBudget), !over);
        EXPECT_EQ(overBudget, over);
        // Summed in 64 bits, with the width widened before it is multiplied, so the total cannot
        // wrap.
        std::uint64_t pixels = 0;
        for (const DiscTexture& t : found) {
            EXPECT_TRUE(t.isMap());
            pixels += static_cast<std::uint64_t>(t.width) * t.height;
        }
        // Holds in both rounds: even when the search gives up, what it leaves in the list stays
        // within the budget.
        EXPECT_LE(pixels, veskar2::texturePixelBudget);
        if (!over) {
            // The flat, 512 x 128 and narrow textures behind the maps count nothing.
            EXPECT_EQ(found.size(), 128u);
            EXPECT_EQ(pixels, veskar2::texturePixelBudget);
        }
    }
}

// Offsets in an image of this size pass 2^31 - 1, so a position kept in a signed 32-bit number
// would not reach the end.
TEST(DiscTextures, ThreeGibibyteImageIsReadToItsEnd) {
    if (vxtest::hugeImagesTooSlow) {
        GTEST_SKIP() << "the thread sanitizer takes minutes over images this size";
    }
    vxtest::TempFolder folder;
    const fs::path image = folder.path() / "large.img";
    ASSERT_TRUE(vxtest::makeImage("large", image, folder.path() / "expected"));
    const std::vector<ExpectedTexture> expected =
        vxtest::expectedTextures(folder.path() / "expected");
    vxtest::knowSheets(expected);
    std::vector<DiscTexture> found;
    ASSERT_TRUE(veskar2::findTextures(image, found));
    std::vector<std::string> wanted;
    for (const ExpectedTexture& e : expected) {
        wanted.push_back(e.name);
    }
    // Guards the comparison below: an empty list of expected names would otherwise match a search
    // that found nothing.
    EXPECT_EQ(wanted.size(), 4u);
    EXPECT_EQ(namesOf(found), wanted);
}

// Each block's own piece goes through a GIF IMAGE transfer to a DBP of its
// own; the 256 bytes at DBP x 256 are what the arrangement gives that block.
TEST(GsBlocks, ArrangementIsWhatGsLocalMemoryHolds) {
    // Each format's block fills 256 bytes: 8 x 8 x 4, 16 x 16 x 1, and 32 x 16 at half a byte. For
    // PSMT4 bytesPerElement is still 1, because arrangeInGsBlocks takes one index per byte and
    // packs them itself.
    struct Case {
        GsBlockFormat format;
        std::uint8_t psm;
        int blockWidth;
        int blockHeight;
        int bytesPerElement;
    };
    for (const Case& c :
         {Case{GsBlockFormat::psmct32, 0x00, 8, 8, 4}, Case{GsBlockFormat::psmt8, 0x13, 16, 16, 1},
          Case{GsBlockFormat::psmt4, 0x14, 32, 16, 1}}) {
        SCOPED_TRACE(int(c.psm));
        // Three blocks across and two down: the unequal counts make a mix-up of rows and columns
        // show.
        const int width = 3 * c.blockWidth;
        const int height = 2 * c.blockHeight;
        // A fixed seed for each format keeps the data, and so any failure, repeatable.
        std::mt19937 rng(c.psm + 1);
        std::vector<std::uint8_t> elements(static_cast<std::size_t>(width) * height *
                                           c.bytesPerElement);
        for (std::uint8_t& e : elements) {
            // A PSMT4 element has to stay within 0 to 15, as it ends up in half a byte.
            e = static_cast<std::uint8_t>(c.format == GsBlockFormat::psmt4 ? rng() & 15 : rng());
        }
        std::vector<std::uint8_t> arranged(6 * 256);
        veskar2::arrangeInGsBlocks(elements.data(), width, height, c.format, arranged.data());

        // The GS writes into this buffer, and the comparison below reads the result straight from
        // it.
        std::vector<std::uint8_t> vram(veskar2::gs::localMemoryBytes, 0);
        std::uint64_t privileged[20] = {};
        veskar2::GsFrontend gs;
        gs.initialize(vram.data(), veskar2::gs::localMemoryBytes, privileged);
        for (int block = 0; block < 6; ++block) {
            // Blocks count along the row first. Block 4 is column 1 of row 1, which for PSMT8
            // starts at x 16, y 16.
            const int bx = block % 3 * c.blockWidth;
            const int by = block / 3 * c.blockHeight;
            std::vector<std::uint8_t> piece;
            for (int y = 0; y < c.blockHeight; ++y) {
                for (int x = 0; x < c.blockWidth; ++x) {
                    // Byte position of the element in the whole picture. For PSMCT32, 24 wide, the
                    // first element of block 4 is at (8 x 24 + 8) x 4 = 800.
                    const std::size_t at =
                        (static_cast<std::size_t>(by + y) * width + bx + x) * c.bytesPerElement;
                    if (c.format == GsBlockFormat::psmt4) {
                        // A transfer carries two PSMT4 pixels per byte, the left one in the low
                        // half: indices 5 and 10 become 0xA5. The block width is even, so each row
                        // starts a new byte.
                        if ((x & 1) == 0) {
                            piece.push_back(elements[at]);
                        } else {
                            piece.back() |= static_cast<std::uint8_t>(elements[at] << 4);
                        }
                    } else {
                        piece.insert(piece.end(), elements.begin() + at,
                                     elements.begin() + at + c.bytesPerElement);
                    }
                }
            }
            ASSERT_EQ(piece.size(), 256u);
            // Gives 1, 38, 75, 112, 149 and 186, so no upload overwrites another. Sent to the
            // corner (0, 0) at exactly one block's size, the piece fills just the block at DBP.
            const std::uint32_t dbp = 1 + 37 * block;
            const std::vector<std::uint8_t> packet =
                gs_manual::uploadPacket(dbp, 2, c.psm, 0, 0, c.blockWidth, c.blockHeight, piece);
            gs.processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
            EXPECT_TRUE(std::equal(arranged.begin() + 256 * block,
                                   arranged.begin() + 256 * (block + 1), vram.begin() + 256 * dbp))
                << "block " << block;
        }
    }
}

TEST(GsBlocks, FirstRowPositions) {
    std::vector<std::uint8_t> t8(16 * 16, 0);
    std::vector<std::uint8_t> t4(32 * 16, 0);
    for (int x = 0; x < 16; ++x) {
        // Values start at 1 so that they stand apart from the zeros in the rest of the block.
        t8[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(x + 1);
    }
    for (int x = 0; x < 8; ++x) {
        t4[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(x + 1);
    }
    std::vector<std::uint8_t> out8(256);
    std::vector<std::uint8_t> out4(256);
    veskar2::arrangeInGsBlocks(t8.data(), 16, 16, GsBlockFormat::psmt8, out8.data());
    veskar2::arrangeInGsBlocks(t4.data(), 32, 16, GsBlockFormat::psmt4, out4.data());
    // Byte offset inside the block for each pixel of the top row. Pixel 3 has value 4 and must
    // land in byte 20; pixel 8 goes back to byte 2.
    const int bytes8[16] = {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54};
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(out8[static_cast<std::size_t>(bytes8[x])], x + 1) << x;
    }
    // Offsets in half bytes, the even ones being the low halves. Pixel 1 is at 8, the low half of
    // byte 4; pixel 7 is at 104, the low half of byte 52.
    const int nibbles4[8] = {0, 8, 32, 40, 64, 72, 96, 104};
    for (int x = 0; x < 8; ++x) {
        const int k = nibbles4[x];
        EXPECT_EQ((out4[static_cast<std::size_t>(k / 2)] >> (4 * (k & 1))) & 15, x + 1) << x;
    }
}

TEST(Palettes, SixteenBitEntriesAndCsm1Order) {
    std::vector<std::uint8_t> sixteen(32, 0);
    // Black with the top bit set, an all-zero entry, white with the top bit clear, and 1 in each
    // colour. Five-bit colours move up by three bits, so 31 becomes 0xF8 and 1 becomes 0x08. Alpha
    // is 0x80 even where the top bit is clear; just the all-zero entry stays 0.
    const std::uint16_t entries[4] = {0x8000, 0x0000, 0x7FFF, 0x0421};
    for (int i = 0; i < 4; ++i) {
        // Low byte first, as the palette is stored.
        sixteen[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(entries[i]);
        sixteen[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(entries[i] >> 8);
    }
    const std::vector<std::uint32_t> words = veskar2::expandPalette(sixteen.data(), 16, true);
    EXPECT_EQ(words[0], 0x80000000u);
    EXPECT_EQ(words[1], 0x00000000u);
    EXPECT_EQ(words[2], 0x80F8F8F8u);
    EXPECT_EQ(words[3], 0x80080808u);
    std::vector<std::uint8_t> big(1024);
    for (int i = 0; i < 256; ++i) {
        // Each stored entry holds its own index in its lowest byte and zeros above, so a word read
        // back tells which stored position it came from.
        big[static_cast<std::size_t>(4 * i)] = static_cast<std::uint8_t>(i);
    }
    const std::vector<std::uint32_t> ordered = veskar2::expandPalette(big.data(), 256, false);
    // Positions 8-15 and 16-23 trade places in every group of 32.
    EXPECT_EQ(ordered[0], 0u);
    EXPECT_EQ(ordered[8], 16u);
    EXPECT_EQ(ordered[16], 8u);
    EXPECT_EQ(ordered[31], 31u);
    // The swap repeats in the second group: 40 is 32 + 8, so it takes the entry stored at 32 + 16
    // = 48.
    EXPECT_EQ(ordered[40], 48u);
}

} // namespace
