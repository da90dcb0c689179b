/*
 * Turns a line of text into a tight mask of 8-bit coverage: fontconfig picks a font file, FreeType
 * draws the characters one after another onto a fixed canvas, and the box around the nonzero
 * pixels is cut out as the result. The library handle, font lookups and opened faces live in one
 * shared object for the life of the process, and both public functions lock its mutex before they
 * touch it. A failed step before drawing, or a canvas left blank, returns the mask as it was
 * constructed.
 */
#include "platform/text_mask.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace platform {
namespace {

constexpr int kCanvasWidth = 1024;
constexpr int kCanvasHeight = 200;
// Margin on the left and at the top, so that a glyph reaching left of the pen or above the ascent
// still lands on the canvas.
constexpr int kOrigin = 40;

struct FaceFile {
    std::string path;
    int index = 0;
};

// An empty path in the result means that no font was found. The index picks one face out of a file
// that holds several.
FaceFile matchFace(TextFace face) {
    FaceFile result;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
        return result;
    }
    FcPattern* pattern = FcPatternCreate();
    const bool bold = face == TextFace::BoldSerif;
    FcPatternAddString(pattern, FC_FAMILY,
                       reinterpret_cast<const FcChar8*>(bold ? "Times New Roman" : "Arial"));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult outcome = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &outcome)) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
            // The string belongs to the match pattern, so it is copied before that pattern is
            // destroyed.
            result.path = reinterpret_cast<const char*>(file);
            FcPatternGetInteger(match, FC_INDEX, 0, &result.index);
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return result;
}

// Slot 0 of the arrays is BoldSerif, slot 1 any other face.
struct Faces {
    std::mutex mutex;
    FT_Library library = nullptr;
    bool looked[2] = {};
    FaceFile files[2];
    FT_Face faces[2] = {};
};

Faces& faces() {
    static Faces f;
    return f;
}

// The caller holds the mutex. A lookup runs once per slot even if it fails, so the stored path
// never changes afterwards; the pointer that textFaceFile returns relies on this after the lock is
// gone.
const FaceFile& fileOf(Faces& f, TextFace face) {
    const int slot = face == TextFace::BoldSerif ? 0 : 1;
    if (!f.looked[slot]) {
        f.looked[slot] = true;
        f.files[slot] = matchFace(face);
    }
    return f.files[slot];
}

} // namespace

const char* textFaceFile(TextFace face) {
    Faces& f = faces();
    std::lock_guard lock(f.mutex);
    return fileOf(f, face).path.c_str();
}

TextCoverage renderTextCoverage(const char* text, TextFace face, int pixelHeight) {
    TextCoverage mask;
    if (text == nullptr || *text == '\0') {
        return mask;
    }
    Faces& f = faces();
    std::lock_guard lock(f.mutex);
    const int slot = face == TextFace::BoldSerif ? 0 : 1;
    if (f.library == nullptr && FT_Init_FreeType(&f.library) != 0) {
        f.library = nullptr;
        return mask;
    }
    if (f.faces[slot] == nullptr) {
        const FaceFile& file = fileOf(f, face);
        if (file.path.empty() ||
            FT_New_Face(f.library, file.path.c_str(), file.index, &f.faces[slot]) != 0) {
            f.faces[slot] = nullptr;
            return mask;
        }
    }
    FT_Face ft = f.faces[slot];
    if (FT_Set_Pixel_Sizes(ft, 0, FT_UInt(pixelHeight)) != 0) {
        return mask;
    }
    std::vector<std::uint8_t> canvas(std::size_t(kCanvasWidth) * kCanvasHeight, 0);
    // The cell's top is the origin; the baseline lies one ascent below it.
    const int baseline = kOrigin + int(ft->size->metrics.ascender >> 6);
    long penX = long(kOrigin) << 6;
    for (const char* c = text; *c != '\0'; ++c) {
        // The cast keeps bytes above 127 from becoming negative character codes.
        if (FT_Load_Char(ft, FT_ULong(static_cast<unsigned char>(*c)),
                         FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) {
            continue;
        }
        const FT_GlyphSlot g = ft->glyph;
        const int left = int(penX >> 6) + g->bitmap_left;
        const int top = baseline - g->bitmap_top;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
            const int y = top + int(row);
            if (y < 0 || y >= kCanvasHeight) {
                continue;
            }
            const unsigned char* src = g->bitmap.buffer + std::ptrdiff_t(row) * g->bitmap.pitch;
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                const int x = left + int(col);
                if (x < 0 || x >= kCanvasWidth) {
                    continue;
                }
                std::uint8_t& out = canvas[std::size_t(y) * kCanvasWidth + std::size_t(x)];
                // Neighbouring glyph boxes can overlap; the maximum keeps the stronger pixel,
                // where plain assignment would let one glyph's empty corner erase another's edge.
                out = std::max(out, std::uint8_t(src[col]));
            }
        }
        penX += g->advance.x;
    }
    int minX = kCanvasWidth, minY = kCanvasHeight, maxX = -1, maxY = -1;
    for (int y = 0; y < kCanvasHeight; ++y) {
        for (int x = 0; x < kCanvasWidth; ++x) {
            if (canvas[std::size_t(y) * kCanvasWidth + std::size_t(x)] != 0) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    // Text of spaces alone leaves maxX at -1.
    if (maxX < 0) {
        return mask;
    }
    mask.width = maxX - minX + 1;
    mask.height = maxY - minY + 1;
    mask.coverage.resize(std::size_t(mask.width) * std::size_t(mask.height));
    for (int y = 0; y < mask.height; ++y) {
        std::copy_n(canvas.begin() + std::ptrdiff_t(minY + y) * kCanvasWidth + minX, mask.width,
                    mask.coverage.begin() + std::ptrdiff_t(y) * mask.width);
    }
    return mask;
}

} // namespace platform
