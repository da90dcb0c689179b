#pragma once

// The HD-texture maker: the textures found on the player's disc image, their
// names as the GS side looks them up, the steps around the AI upscale, the
// sharp maps (.qnm) and sprite sheets (.qns) of the HUD rebuild, and the
// --make-hd-textures tool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace veskar2 {

// One texture found on the disc. Pixels are width x height x 4 bytes (red,
// green, blue, alpha, alpha 128 opaque), rows from the top. Maps and sprite
// sheets carry one palette index per pixel; maps also their 256-entry
// palette (4 bytes each, in index order).
struct DiscTexture {
    std::string name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // 0: a 32-bit texture, which gets the full-colour treatment.
    std::int32_t paletteSize = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> indices;
    std::vector<std::uint8_t> palette;

    bool isMap() const { return !indices.empty() && !palette.empty(); }
    bool isSpriteSheet() const { return !indices.empty() && palette.empty(); }
};

using TextureCollector = std::function<void(DiscTexture&&)>;

// The most texture pixels one make takes (about 512 MiB of RGBA).
inline constexpr std::uint64_t texturePixelBudget = 134217728;

// Every texture of the image: maps, then sprite sheets, then ordinary
// textures, each in the order of their place in the image. False when the
// image cannot be opened or mapped, or its textures pass the budget (then
// `overBudget` is set when given). An empty image holds no textures.
bool findTextures(const std::filesystem::path& image, std::vector<DiscTexture>& textures,
                  bool* overBudget = nullptr);

// The finders over the mapped bytes; each produces a texture stored several
// times once.
void findMaps(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect);
void findSpriteSheets(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect);
void findPlainTextures(const std::uint8_t* bytes, std::size_t size,
                       const TextureCollector& collect);

// The known HUD sheet bands are fixed; a test adds the hashes of its own
// bands (nothing clears them).
void addSpriteSheetHashForTests(std::uint64_t hash);

// The builders of the plain finder. `names` are the names produced so far;
// a name already there builds nothing.
void addFullColourTexture(const std::uint8_t* pixels, int width, int storedHeight,
                          std::unordered_set<std::string>& names, const TextureCollector& collect);
void addIndexedTexture(int width, int height, bool fourBit, const std::uint8_t* pixels,
                       const std::uint8_t* palette, bool sixteenBitPalette,
                       std::unordered_set<std::string>& names, const TextureCollector& collect);

// 16 or 256 entries as 32-bit words (red in the low byte) in index order;
// a 256-entry palette is read in the GS's CSM1 order.
std::vector<std::uint32_t> expandPalette(const std::uint8_t* palette, int entries, bool sixteenBit);

enum class GsBlockFormat { psmct32, psmt8, psmt4 };
// The texture cut into 256-byte GS blocks in raster order, each laid out as
// GS local memory holds it. Input: 4 bytes per pixel for PSMCT32, one index
// per byte otherwise; width and height are whole blocks (8 x 8, 16 x 16,
// 32 x 16). Output: width x height x bits / 8 bytes.
void arrangeInGsBlocks(const std::uint8_t* elements, int width, int height, GsBlockFormat format,
                       std::uint8_t* out);

// The 64-bit XXH3 hash with seed 0 that names the textures.
std::uint64_t textureHash(const void* bytes, std::size_t size);

// Image steps around the upscale.
enum class TextureAxis { across, down };
bool repeatsAlong(const DiscTexture& texture, TextureAxis axis);
// Mean absolute red + green + blue difference of two columns (across) or
// two rows (down).
double edgeDifference(const DiscTexture& texture, TextureAxis axis, int a, int b);
// The texture padded by 8 pixels, wrapped where it repeats, as RGB PNG.
bool writePaddedInput(const DiscTexture& texture, const std::filesystem::path& png);
// The upscale of the padded input finished into the texture's final file.
bool finishTexture(const DiscTexture& texture, const std::filesystem::path& upscaled,
                   const std::filesystem::path& finalFile);
// The 17-tap mean of each value of a line (positions outside wrapped or
// clamped), as a sliding sum. `out` has the same stride. With `lanes`, that
// many lines side by side (each position's values adjacent) at once.
void boxBlur17(const float* line, int count, int stride, float* out, bool wrap, int lanes = 1);
// The Catmull-Rom weights of the four 4x phases.
void catmullRomPhaseWeights(float weights[4][4]);
// Back-projection passes (eight in the maker) that bring each 4x4 block's
// mean to the source pixel.
void matchColourLevel(const DiscTexture& texture, std::vector<std::uint8_t>& finished,
                      int passes = 8);
bool grainLost(const DiscTexture& texture, const std::vector<std::uint8_t>& finished);
enum class PngPixels { rgb24, rgba32 };
bool writePngFile(const std::filesystem::path& path, const std::uint8_t* pixels, int width,
                  int height, PngPixels format);

// Sharp maps and sprite sheets.
inline constexpr std::uint64_t sharpMapFileSize(std::uint64_t width, std::uint64_t height) {
    return 1036 + 17 * width * height;
}
inline constexpr std::uint64_t spriteSheetFileSize(std::uint64_t width, std::uint64_t height) {
    return 12 + 32 * width * height;
}
bool writeSharpMap(const DiscTexture& texture, const std::vector<std::uint8_t>& finished,
                   const std::filesystem::path& path);
bool writeSpriteSheet(const DiscTexture& texture, const std::vector<std::uint8_t>& finished,
                      const std::filesystem::path& path);
// The file is there with the size, magic and width and height of its kind.
bool hudFileValid(const DiscTexture& texture, const std::filesystem::path& path);

// The maker's folders, beside the program.
std::filesystem::path hdTexturesFolder();
std::filesystem::path hdReplacementsFolder();
std::filesystem::path hdMapsFolder();
std::filesystem::path hdWorkFolder();
std::filesystem::path hdTextureOutputPath(const DiscTexture& texture);

// The --make-hd-textures tool: its exit code.
int makeHdTextures(const std::filesystem::path& image);

} // namespace veskar2
