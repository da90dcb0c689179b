#pragma once

// Antialiased text drawn with a system font, in the place of the Windows GDI
// text the HUD rebuild uses: white text on black in a 1024 x 200 canvas, the
// text's cell at (40, 40), cut to the bounding box of its covered pixels.

#include <cstdint>
#include <vector>

namespace platform {

struct TextCoverage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage; // width x height, rows from the top
};

enum class TextFace {
    BoldSerif,   // "Times New Roman", bold
    RegularSans, // "Arial", regular
};

// The face's character height is pixelHeight. Empty when the text draws
// nothing or no font can be loaded.
TextCoverage renderTextCoverage(const char* text, TextFace face, int pixelHeight);

// The file of the font chosen for the face, empty when there is none.
const char* textFaceFile(TextFace face);

} // namespace platform
