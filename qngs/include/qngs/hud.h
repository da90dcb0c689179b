#pragma once

// The HUD rebuild: sharp replacements for the game's controller icons, menu
// font, battle HUD sheets, maps and sprite sheets, made on the GS thread when
// the texture cache uploads the game's own textures. The switches are set from
// the program shell's thread; each has a generation that moves on every
// change so the GS thread knows when to drop the textures it rebuilt.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "qngs/hud_raster.h"

// Controller icons. Styles: 0 the game's own, 1 "playstation", 2 "xbox".
void qnIconsSetStyle(std::int32_t style);
std::int32_t qnIconsStyle();
std::int32_t qnIconsGeneration();
bool qnIsIconTexture(std::uint64_t hash);
// source: 512 x 128 texels, stride words a row; output: 2048 x 512 words.
void qnIconsBuild(const std::uint32_t* source, int stride, std::uint32_t* output,
                  std::int32_t style);
const std::vector<qnhud::RecordedFill>& qnIconsRecorded(std::int32_t style);
namespace qnhud {
// One recording run of a style's 33 fills, appended to into.
void recordIconLayout(int style, std::vector<RecordedFill>& into);
} // namespace qnhud

// Sharp menu font.
void qnFontSetSharp(bool on);
bool qnFontSharp();
std::int32_t qnFontGeneration();
bool qnIsFontTexture(std::uint64_t hash);
void qnFontBuild(const std::uint32_t* source, int stride, std::uint32_t* output);
// The 2048 x 512 coverage atlas of the letters, drawn once per process.
const std::vector<std::uint8_t>& qnFontAtlas();

namespace qnhud {
// The glyph path language on a 2048 x 512 byte canvas (one unit = 4 pixels).
void drawGlyphPath(std::uint8_t* canvas, const char* path, float originX, float originY);
void strokeSegment(std::uint8_t* canvas, float x0, float y0, float x1, float y1, float width);
} // namespace qnhud

// HUD frames hand-off with the asset tools' upscaler.
namespace qnhud {
struct Frames {
    std::vector<std::uint8_t> upscaledLuma; // 2048 x 512 luminance bytes
    std::vector<std::uint32_t> sourceWords; // the 512 x 128 words upscaled
};
inline constexpr std::uint64_t kMainHudHash = 0x821671af0ccbfc28ull;
inline constexpr std::uint64_t kNameSheetAHash = 0x0e919288068da0abull;
inline constexpr std::uint64_t kNameSheetBHash = 0xefdb177d22e397b4ull;
inline constexpr std::uint64_t kReferencePaletteHash = 0x825b147cb06299b2ull;

// The GS thread's side: the current frames (or none), after capturing the
// pending words from the expanded main sheet when the capture rule allows.
std::shared_ptr<const Frames> hudFramesForDraw(std::uint64_t paletteHash,
                                               const std::uint32_t* expanded);
} // namespace qnhud

void qnHudPushFrames(const std::uint8_t* luma, const std::uint32_t* sourceWords);
// destination: 65,536 words.
bool qnHudTakePending(std::uint32_t* destination);
void qnHudSetMode(std::int32_t mode);
std::int32_t qnHudMode();
std::int32_t qnHudGeneration();

// HUD text sheets.
namespace qnhud {
struct HudSheetItem {
    const char* text;
    std::uint16_t x0, x1;
    std::uint16_t y0, y1;
    std::uint32_t style; // 0 bold serif, 1 regular sans-serif
};
struct HudTextMask {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> coverage;
};
struct HudSheet {
    std::vector<HudSheetItem> items;
    std::vector<HudTextMask> masks;
};
struct HudNameLine {
    std::uint16_t y0, y1;
    const char* words; // separated by single blanks
    std::uint16_t boundaries[16];
};
struct HudNameEntry {
    std::uint64_t hash;
    HudNameLine lines[3];
};
extern const HudNameEntry kHudNameTable[2];

std::vector<HudSheet>& ensureHudSheets();
void buildHudSheets(std::vector<HudSheet>& sheets);
std::vector<HudSheetItem> splitHudNameLines(const HudNameEntry& entry);
HudTextMask renderHudTextMask(const char* text, std::uint32_t style);
} // namespace qnhud
bool qnIsHudTexture(std::uint64_t hash);

// HUD sheet drawing.
namespace qnhud {
struct HudTextRegion {
    std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::uint32_t outline = 0;
    std::uint32_t fill = 0;
    bool ok = false;
};
HudTextRegion analyseHudTextRegion(const std::uint32_t* expanded, const HudSheetItem& item);
void drawHudText(const HudTextMask& mask, const HudSheetItem& item, const HudTextRegion& region,
                 float radius, std::uint32_t* output);
std::uint32_t channelMean(const std::uint32_t* pixels, std::size_t n);
int luminance(std::uint32_t pixel);

bool recolourHudFromFrames(const Frames& frames, const std::uint32_t* expanded,
                           const std::uint8_t* indices, const std::uint32_t* palette,
                           std::uint32_t* output);
void scale2x(const std::uint32_t* source, int w, int h, std::vector<std::uint32_t>& destination);

// 1 runs the per-word loop on the calling thread alone; any other value
// shares it with the word workers (the default).
void setHudDrawThreads(unsigned threads);
} // namespace qnhud

// indices: 512 x 128 bytes; palette: 16 words; output: 2048 x 512 words.
void qnDrawHudSheet(std::uint64_t textureHash, std::uint64_t paletteHash,
                    const std::uint8_t* indices, const std::uint32_t* palette,
                    std::uint32_t* output);

// Sharp maps (.qnm) and sprite sheets (.qns).
namespace qnhud {
struct SharpMap {
    std::filesystem::path path;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> palette; // 256
    std::vector<std::uint8_t> indices;  // width x height
};
struct SpriteSheet {
    std::uint64_t hash = 0;
    std::vector<std::uint8_t> codes; // 2048 x 512 little-endian 16-bit codes
};
struct SharpMapHit {
    std::int32_t map = -1;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
// The file readers of the loader: none for a file that fails any check.
std::optional<SharpMap> readSharpMap(const std::filesystem::path& file);
std::optional<SpriteSheet> readSpriteSheet(const std::filesystem::path& file);

void setHudMapsFolder(const char* utf8Path);
void loadHudMaps();
bool sharpMapPaletteMatches(const std::uint32_t* palette);
bool findInSharpMaps(const std::uint8_t* indices, int width, int height,
                     const std::uint32_t* palette, SharpMapHit* hit);
bool buildSharpMapImage(const SharpMapHit& hit, int width, int height, const std::uint32_t* palette,
                        std::uint32_t* destination);
bool hasSpriteSheet(std::uint64_t hash);
bool buildSpriteSheetImage(std::uint64_t hash, const std::uint32_t* palette,
                           std::uint32_t* destination);
} // namespace qnhud
