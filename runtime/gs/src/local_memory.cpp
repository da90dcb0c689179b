// GS local memory: the console's arrangement of pages, blocks and in-block
// elements per storage mode, and the accessors built on it.

#include "runtime/gs/gs.h"

#include "page_layout.h"

#include <cstring>
#include <immintrin.h>
#include <mutex>

namespace veskar2 {
namespace gs_layout {
// The first index is the start block within a page, 0 to 31, followed by row and column. The
// entries stay zero until buildPageLayouts has run, so code that reads the tables directly must
// call it first.
uint16_t pageLayout32[32 * 32 * 64];
uint16_t pageLayoutZ32[32 * 32 * 64];
// The 16-bit formats have pages of 64 rows, twice as many as the 32-bit ones, with the same 64
// columns.
uint16_t pageLayoutZ16S[32 * 64 * 64];
uint16_t pageLayout16[32 * 64 * 64];
uint16_t pageLayout16S[32 * 64 * 64];
uint16_t pageLayoutZ16[32 * 64 * 64];
} // namespace gs_layout
namespace {

// Block number inside a page for each block position (rows from the top).
constexpr uint8_t blockArrangement32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                              {2, 3, 6, 7, 18, 19, 22, 23},
                                              {8, 9, 12, 13, 24, 25, 28, 29},
                                              {10, 11, 14, 15, 26, 27, 30, 31}};
constexpr uint8_t blockArrangementZ32[4][8] = {{24, 25, 28, 29, 8, 9, 12, 13},
                                               {26, 27, 30, 31, 10, 11, 14, 15},
                                               {16, 17, 20, 21, 0, 1, 4, 5},
                                               {18, 19, 22, 23, 2, 3, 6, 7}};
// Eight rows of four, as the blocks of the 16-bit formats are 16 pixels wide and 8 high.
// pageLayout4 uses this arrangement too, with blocks of 32 by 16.
constexpr uint8_t blockArrangement16[8][4] = {{0, 2, 8, 10},    {1, 3, 9, 11},    {4, 6, 12, 14},
                                              {5, 7, 13, 15},   {16, 18, 24, 26}, {17, 19, 25, 27},
                                              {20, 22, 28, 30}, {21, 23, 29, 31}};
constexpr uint8_t blockArrangement16S[8][4] = {{0, 2, 16, 18},   {1, 3, 17, 19},  {8, 10, 24, 26},
                                               {9, 11, 25, 27},  {4, 6, 20, 22},  {5, 7, 21, 23},
                                               {12, 14, 28, 30}, {13, 15, 29, 31}};
constexpr uint8_t blockArrangementZ16[8][4] = {{24, 26, 16, 18}, {25, 27, 17, 19}, {28, 30, 20, 22},
                                               {29, 31, 21, 23}, {8, 10, 0, 2},    {9, 11, 1, 3},
                                               {12, 14, 4, 6},   {13, 15, 5, 7}};
constexpr uint8_t blockArrangementZ16S[8][4] = {{24, 26, 8, 10}, {25, 27, 9, 11},  {16, 18, 0, 2},
                                                {17, 19, 1, 3},  {28, 30, 12, 14}, {29, 31, 13, 15},
                                                {20, 22, 4, 6},  {21, 23, 5, 7}};

// Position of each pixel inside an 8 by 8 block, counted in 32-bit words: column 2 of row 1 is
// word 6. A block has 64 words, which is 256 bytes.
constexpr uint16_t blockElements32[8][8] = {
    {0, 1, 4, 5, 8, 9, 12, 13},       {2, 3, 6, 7, 10, 11, 14, 15},
    {16, 17, 20, 21, 24, 25, 28, 29}, {18, 19, 22, 23, 26, 27, 30, 31},
    {32, 33, 36, 37, 40, 41, 44, 45}, {34, 35, 38, 39, 42, 43, 46, 47},
    {48, 49, 52, 53, 56, 57, 60, 61}, {50, 51, 54, 55, 58, 59, 62, 63}};

// Counted in 16-bit units, 128 to a block. Neighbouring columns are often not neighbours in
// memory: column 7 is unit 26 and column 8 is unit 1.
constexpr uint16_t blockElements16[8][16] = {
    {0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27},
    {4, 6, 12, 14, 20, 22, 28, 30, 5, 7, 13, 15, 21, 23, 29, 31},
    {32, 34, 40, 42, 48, 50, 56, 58, 33, 35, 41, 43, 49, 51, 57, 59},
    {36, 38, 44, 46, 52, 54, 60, 62, 37, 39, 45, 47, 53, 55, 61, 63},
    {64, 66, 72, 74, 80, 82, 88, 90, 65, 67, 73, 75, 81, 83, 89, 91},
    {68, 70, 76, 78, 84, 86, 92, 94, 69, 71, 77, 79, 85, 87, 93, 95},
    {96, 98, 104, 106, 112, 114, 120, 122, 97, 99, 105, 107, 113, 115, 121, 123},
    {100, 102, 108, 110, 116, 118, 124, 126, 101, 103, 109, 111, 117, 119, 125, 127}};

// Counted in bytes, 256 to a block of 16 by 16.
constexpr uint16_t blockElements8[16][16] = {
    {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54},
    {8, 12, 24, 28, 40, 44, 56, 60, 10, 14, 26, 30, 42, 46, 58, 62},
    {33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23},
    {41, 45, 57, 61, 9, 13, 25, 29, 43, 47, 59, 63, 11, 15, 27, 31},
    {96, 100, 112, 116, 64, 68, 80, 84, 98, 102, 114, 118, 66, 70, 82, 86},
    {104, 108, 120, 124, 72, 76, 88, 92, 106, 110, 122, 126, 74, 78, 90, 94},
    {65, 69, 81, 85, 97, 101, 113, 117, 67, 71, 83, 87, 99, 103, 115, 119},
    {73, 77, 89, 93, 105, 109, 121, 125, 75, 79, 91, 95, 107, 111, 123, 127},
    {128, 132, 144, 148, 160, 164, 176, 180, 130, 134, 146, 150, 162, 166, 178, 182},
    {136, 140, 152, 156, 168, 172, 184, 188, 138, 142, 154, 158, 170, 174, 186, 190},
    {161, 165, 177, 181, 129, 133, 145, 149, 163, 167, 179, 183, 131, 135, 147, 151},
    {169, 173, 185, 189, 137, 141, 153, 157, 171, 175, 187, 191, 139, 143, 155, 159},
    {224, 228, 240, 244, 192, 196, 208, 212, 226, 230, 242, 246, 194, 198, 210, 214},
    {232, 236, 248, 252, 200, 204, 216, 220, 234, 238, 250, 254, 202, 206, 218, 222},
    {193, 197, 209, 213, 225, 229, 241, 245, 195, 199, 211, 215, 227, 231, 243, 247},
    {201, 205, 217, 221, 233, 237, 249, 253, 203, 207, 219, 223, 235, 239, 251, 255}};

// Counted in nibbles, 512 to a block of 32 by 16. An even number is the low half of its byte, an
// odd one the high half, as extract and writePixelT assume.
constexpr uint16_t blockElements4[16][32] = {
    {0, 8,  32, 40, 64, 72, 96,  104, 2, 10, 34, 42, 66, 74, 98,  106,
     4, 12, 36, 44, 68, 76, 100, 108, 6, 14, 38, 46, 70, 78, 102, 110},
    {16, 24, 48, 56, 80, 88, 112, 120, 18, 26, 50, 58, 82, 90, 114, 122,
     20, 28, 52, 60, 84, 92, 116, 124, 22, 30, 54, 62, 86, 94, 118, 126},
    {65, 73, 97,  105, 1, 9,  33, 41, 67, 75, 99,  107, 3, 11, 35, 43,
     69, 77, 101, 109, 5, 13, 37, 45, 71, 79, 103, 111, 7, 15, 39, 47},
    {81, 89, 113, 121, 17, 25, 49, 57, 83, 91, 115, 123, 19, 27, 51, 59,
     85, 93, 117, 125, 21, 29, 53, 61, 87, 95, 119, 127, 23, 31, 55, 63},
    {192, 200, 224, 232, 128, 136, 160, 168, 194, 202, 226, 234, 130, 138, 162, 170,
     196, 204, 228, 236, 132, 140, 164, 172, 198, 206, 230, 238, 134, 142, 166, 174},
    {208, 216, 240, 248, 144, 152, 176, 184, 210, 218, 242, 250, 146, 154, 178, 186,
     212, 220, 244, 252, 148, 156, 180, 188, 214, 222, 246, 254, 150, 158, 182, 190},
    {129, 137, 161, 169, 193, 201, 225, 233, 131, 139, 163, 171, 195, 203, 227, 235,
     133, 141, 165, 173, 197, 205, 229, 237, 135, 143, 167, 175, 199, 207, 231, 239},
    {145, 153, 177, 185, 209, 217, 241, 249, 147, 155, 179, 187, 211, 219, 243, 251,
     149, 157, 181, 189, 213, 221, 245, 253, 151, 159, 183, 191, 215, 223, 247, 255},
    {256, 264, 288, 296, 320, 328, 352, 360, 258, 266, 290, 298, 322, 330, 354, 362,
     260, 268, 292, 300, 324, 332, 356, 364, 262, 270, 294, 302, 326, 334, 358, 366},
    {272, 280, 304, 312, 336, 344, 368, 376, 274, 282, 306, 314, 338, 346, 370, 378,
     276, 284, 308, 316, 340, 348, 372, 380, 278, 286, 310, 318, 342, 350, 374, 382},
    {321, 329, 353, 361, 257, 265, 289, 297, 323, 331, 355, 363, 259, 267, 291, 299,
     325, 333, 357, 365, 261, 269, 293, 301, 327, 335, 359, 367, 263, 271, 295, 303},
    {337, 345, 369, 377, 273, 281, 305, 313, 339, 347, 371, 379, 275, 283, 307, 315,
     341, 349, 373, 381, 277, 285, 309, 317, 343, 351, 375, 383, 279, 287, 311, 319},
    {448, 456, 480, 488, 384, 392, 416, 424, 450, 458, 482, 490, 386, 394, 418, 426,
     452, 460, 484, 492, 388, 396, 420, 428, 454, 462, 486, 494, 390, 398, 422, 430},
    {464, 472, 496, 504, 400, 408, 432, 440, 466, 474, 498, 506, 402, 410, 434, 442,
     468, 476, 500, 508, 404, 412, 436, 444, 470, 478, 502, 510, 406, 414, 438, 446},
    {385, 393, 417, 425, 449, 457, 481, 489, 387, 395, 419, 427, 451, 459, 483, 491,
     389, 397, 421, 429, 453, 461, 485, 493, 391, 399, 423, 431, 455, 463, 487, 495},
    {401, 409, 433, 441, 465, 473, 497, 505, 403, 411, 435, 443, 467, 475, 499, 507,
     405, 413, 437, 445, 469, 477, 501, 509, 407, 415, 439, 447, 471, 479, 503, 511}};

// The page layout tables, [s][y][x] flattened.
using gs_layout::pageLayout16;
using gs_layout::pageLayout16S;
using gs_layout::pageLayout32;
using gs_layout::pageLayoutZ16;
using gs_layout::pageLayoutZ16S;
using gs_layout::pageLayoutZ32;
// Only code in this file reads these two, and they are filled together with the others.
uint16_t pageLayout8[32 * 64 * 128];
uint16_t pageLayout4[32 * 128 * 128];

// PW by PH is the page and BW by BH the block, in pixels. An entry is (block + s) * perBlock +
// element. For PSMCT32 with s = 3, x = 10, y = 9: block 3, element 6, so (3 + 3) * 64 + 6 = 390.
// The block sum is not wrapped at 32, so entries may point into the following page. The largest,
// for 4-bit pixels, is 62 * 512 + 511 = 32255, which fits 16 bits.
template <int PW, int PH, int BW, int BH, int AC, size_t EC>
void fillLayout(uint16_t* table, const uint8_t (*arrangement)[AC], const uint16_t (*elements)[EC]) {
    constexpr uint32_t perBlock = BW * BH;
    for (uint32_t s = 0; s < 32; ++s)
        for (uint32_t y = 0; y < PH; ++y)
            for (uint32_t x = 0; x < PW; ++x)
                table[(s * PH + y) * PW + x] = static_cast<uint16_t>(
                    (arrangement[y / BH][x / BW] + s) * perBlock + elements[y % BH][x % BW]);
}

// Guards the single filling of the tables, so that threads asking for readers at the same time
// don't see half-filled ones.
std::once_flag layoutsBuilt;

// ---- Address rule -------------------------------------------------------

enum class Kind { word32, word24, half16, byte8, nibble4, byte8h, nibble4l, nibble4h };

struct Geometry {
    uint32_t log2w, log2h; // page size
    // The count times the element size is 8192 bytes for each format: 2048 words, 4096 halves,
    // 8192 bytes or 16384 nibbles.
    uint32_t elementsPerPage;
    bool halfWidth; // PSMT8 and PSMT4 use bw / 2 pages per row
    const uint16_t* table;
};

// Worked out at compile time, so the accessors can choose their branch with if constexpr. The
// default stands for PSMT4HH, the one listed format without a case of its own.
template <uint8_t Psm> constexpr Kind kindOf() {
    switch (Psm) {
    case gs::PSMCT32:
    case gs::PSMZ32:
        return Kind::word32;
    case gs::PSMCT24:
    case gs::PSMZ24:
        return Kind::word24;
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        return Kind::half16;
    case gs::PSMT8:
        return Kind::byte8;
    case gs::PSMT4:
        return Kind::nibble4;
    case gs::PSMT8H:
        return Kind::byte8h;
    case gs::PSMT4HL:
        return Kind::nibble4l;
    default:
        return Kind::nibble4h;
    }
}

// Color and depth formats of one size differ only in their table. The formats that live in the top
// byte of a word use the PSMCT32 layout, since they share its words.
template <uint8_t Psm> inline Geometry geometryOf() {
    switch (Psm) {
    case gs::PSMZ32:
    case gs::PSMZ24:
        return {6, 5, 2048, false, pageLayoutZ32};
    case gs::PSMCT16:
        return {6, 6, 4096, false, pageLayout16};
    case gs::PSMCT16S:
        return {6, 6, 4096, false, pageLayout16S};
    case gs::PSMZ16:
        return {6, 6, 4096, false, pageLayoutZ16};
    case gs::PSMZ16S:
        return {6, 6, 4096, false, pageLayoutZ16S};
    case gs::PSMT8:
        return {7, 6, 8192, true, pageLayout8};
    case gs::PSMT4:
        return {7, 7, 16384, true, pageLayout4};
    default: // PSMCT32, PSMCT24, PSMT8H, PSMT4HL, PSMT4HH
        return {6, 5, 2048, false, pageLayout32};
    }
}

// Index of the pixel counted in elements of its format from the start of memory. Example for
// PSMCT32 with bp = 35, bw = 10, x = 70, y = 40: the page is 1 + 1 + 1 * 10 = 12, the table at
// start block 3, row 8, column 6 holds 332, and the result is 12 * 2048 + 332 = 24908.
template <uint8_t Psm> inline uint32_t elementOf(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    const Geometry g = geometryOf<Psm>();
    const uint32_t w = 1u << g.log2w;
    const uint32_t h = 1u << g.log2h;
    // An odd bw is rounded down for the half-width formats: 5 gives 2 pages per row.
    const uint32_t pagesPerRow = g.halfWidth ? bw / 2 : bw;
    const uint32_t pageIndex = bp / 32 + (x >> g.log2w) + (y >> g.log2h) * pagesPerRow;
    // The start block selects a table section rather than being added afterwards, because the
    // table already holds the shifted block numbers.
    return pageIndex * g.elementsPerPage +
           g.table[(((bp & 31) << g.log2h) + (y & (h - 1))) * w + (x & (w - 1))];
}

// Byte address of the element (for PSMT4 the byte that holds the nibble; for
// the formats inside a PSMCT32 word, byte 3 of that word).
template <uint8_t Psm>
inline uint32_t byteAddressOf(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    // Each branch scales the element to bytes and wraps at the end of local memory; the mask
    // requires a power of two. Element 24908 of PSMCT32 is at byte 99632. For PSMT4 two elements
    // share one address, so callers also need the element's parity.
    constexpr Kind k = kindOf<Psm>();
    const uint32_t e = elementOf<Psm>(bp, bw, x, y);
    if constexpr (k == Kind::word32 || k == Kind::word24)
        return (e * 4) & (gs::localMemoryBytes - 1);
    else if constexpr (k == Kind::half16)
        return (e * 2) & (gs::localMemoryBytes - 1);
    else if constexpr (k == Kind::byte8)
        return e & (gs::localMemoryBytes - 1);
    else if constexpr (k == Kind::nibble4)
        return (e / 2) & (gs::localMemoryBytes - 1);
    else
        return (e * 4 + 3) & (gs::localMemoryBytes - 1);
}

// Gives the raw stored value without any colour expansion. Only PSMT4 looks at element; callers of
// the other formats pass 0.
template <uint8_t Psm> inline uint32_t extract(const uint8_t* at, uint32_t element) {
    constexpr Kind k = kindOf<Psm>();
    if constexpr (k == Kind::word32) {
        uint32_t v;
        // Copied because the byte pointer may not be read directly as a wider integer under the
        // language's aliasing rules.
        std::memcpy(&v, at, 4);
        return v;
    } else if constexpr (k == Kind::word24) {
        uint32_t v;
        std::memcpy(&v, at, 4);
        // The top byte may hold a texel of another format that shares the word, so it is masked
        // away.
        return v & 0xFFFFFFu;
    } else if constexpr (k == Kind::half16) {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    } else if constexpr (k == Kind::byte8 || k == Kind::byte8h) {
        return *at;
    } else if constexpr (k == Kind::nibble4) {
        return (element & 1) ? (*at >> 4) : (*at & 0xF);
    } else if constexpr (k == Kind::nibble4l) {
        return *at & 0xF;
    } else {
        return *at >> 4;
    }
}

// Reads memory directly, without a page window, so it sees the latest writes. A null memory reads
// as 0.
template <uint8_t Psm>
uint32_t readPixelT(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    if (memory == nullptr)
        return 0;
    const uint32_t address = byteAddressOf<Psm>(bp, bw, x, y);
    uint32_t element = 0;
    // The address has lost the lowest bit of the nibble number, so the element is computed once
    // more; the other formats skip this at compile time.
    if constexpr (kindOf<Psm>() == Kind::nibble4)
        element = elementOf<Psm>(bp, bw, x, y);
    return extract<Psm>(memory + address, element);
}

// The counterpart of readPixelT: it takes the raw value in the format's own width, drops higher
// bits, and does nothing on null memory.
template <uint8_t Psm>
void writePixelT(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
                 uint32_t value) {
    if (memory == nullptr)
        return;
    constexpr Kind k = kindOf<Psm>();
    const uint32_t address = byteAddressOf<Psm>(bp, bw, x, y);
    uint8_t* at = memory + address;
    if constexpr (k == Kind::word32) {
        std::memcpy(at, &value, 4);
    } else if constexpr (k == Kind::word24) {
        // The three low bytes alone: byte 3 may be read as a PSMT8H or
        // PSMT4Hx texel by another band at the same time.
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at[2] = static_cast<uint8_t>(value >> 16);
    } else if constexpr (k == Kind::half16) {
        // Bits 16 and up are dropped, so the caller must already have packed the colour or depth
        // into 16 bits.
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(at, &v, 2);
    } else if constexpr (k == Kind::byte8 || k == Kind::byte8h) {
        *at = static_cast<uint8_t>(value);
    } else if constexpr (k == Kind::nibble4) {
        // The byte is read and written back whole to keep the other nibble, so writes to its two
        // halves must not run at the same time. Writing 5 to an odd element over 0xAB leaves 0x5B.
        const uint32_t element = elementOf<Psm>(bp, bw, x, y);
        if (element & 1)
            *at = static_cast<uint8_t>((*at & 0x0F) | ((value & 0xF) << 4));
        else
            *at = static_cast<uint8_t>((*at & 0xF0) | (value & 0xF));
    } else if constexpr (k == Kind::nibble4l) {
        *at = static_cast<uint8_t>((*at & 0xF0) | (value & 0xF));
    } else {
        *at = static_cast<uint8_t>((*at & 0x0F) | ((value & 0xF) << 4));
    }
}

// Lets selectPixelOffsetFunction hand out the address rule as a plain function pointer, for
// callers that access the bytes themselves.
template <uint8_t Psm> uint32_t pixelOffsetT(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    return byteAddressOf<Psm>(bp, bw, x, y);
}

// Like readPixelT, but a window, if given, chooses the source: it may serve its private copy of
// the page instead of live memory.
template <uint8_t Psm>
uint32_t texelReadT(TexturePageWindow* window, const uint8_t* memory, uint32_t bp, uint32_t bw,
                    uint32_t x, uint32_t y) {
    if (memory == nullptr)
        return 0;
    const uint32_t address = byteAddressOf<Psm>(bp, bw, x, y);
    uint32_t element = 0;
    if constexpr (kindOf<Psm>() == Kind::nibble4)
        element = elementOf<Psm>(bp, bw, x, y);
    const uint8_t* at = window != nullptr ? window->lookup(memory, address) : memory + address;
    return extract<Psm>(at, element);
}

// Reads the texels (x0,y0), (x1,y0), (x0,y1), (x1,y1) in this order, with the same values as four
// single reads.
template <uint8_t Psm>
void texelQuadT(TexturePageWindow& window, const uint8_t* memory, uint32_t bp, uint32_t bw,
                uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t out[4]) {
    if (memory == nullptr) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const Geometry g = geometryOf<Psm>();
    const uint32_t w = 1u << g.log2w;
    const uint32_t h = 1u << g.log2h;
    const uint32_t xs[4] = {x0, x1, x0, x1};
    const uint32_t ys[4] = {y0, y0, y1, y1};
    // The short path needs a true 2 by 2 square that does not cross a page edge of the layout.
    // With 64 columns, x0 = 62 qualifies and 63 does not; coordinates wrapped or clamped by the
    // caller also fail the test.
    if (x1 == x0 + 1 && y1 == y0 + 1 && (x0 & (w - 1)) < w - 1 && (y0 & (h - 1)) < h - 1) {
        uint32_t addresses[4];
        uint32_t elements[4] = {};
        for (int i = 0; i < 4; ++i) {
            addresses[i] = byteAddressOf<Psm>(bp, bw, xs[i], ys[i]);
            if constexpr (kindOf<Psm>() == Kind::nibble4)
                elements[i] = elementOf<Psm>(bp, bw, xs[i], ys[i]);
        }
        // Still checked, since a start block other than 0 can move part of a layout page into the
        // next memory page.
        const uint32_t page = addresses[0] & ~(gs::pageBytes - 1);
        bool samePage = true;
        for (int i = 1; i < 4; ++i)
            samePage = samePage && (addresses[i] & ~(gs::pageBytes - 1)) == page;
        if (samePage) {
            // One lookup serves all four texels. Stepping back to the page start works for the
            // window's copy and for live memory alike.
            const uint8_t* at = window.lookup(memory, addresses[0]);
            const uint8_t* pageStart = at - (addresses[0] & (gs::pageBytes - 1));
            // Adds the three lookups that were saved, so a traced window counts as if each texel
            // had been asked for. If the lookup had number 10, accessCount becomes 14 and the last
            // access is number 13.
            if (window.trace) {
                window.accessCount += 3;
                window.lastAccess.number = window.accessCount - 1;
            }
            for (int i = 0; i < 4; ++i)
                out[i] =
                    extract<Psm>(pageStart + (addresses[i] & (gs::pageBytes - 1)), elements[i]);
            return;
        }
    }
    // The general path, for repeated, wrapped or page-crossing coordinates.
    for (int i = 0; i < 4; ++i)
        out[i] = texelReadT<Psm>(&window, memory, bp, bw, xs[i], ys[i]);
}

// Whether xs[0..7] are eight consecutive columns of the one row ys[0].
inline bool isRun(const int32_t* xs, const int32_t* ys) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys));
    const __m256i wantX =
        _mm256_add_epi32(_mm256_set1_epi32(xs[0]), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(x, wantX),
                                          _mm256_cmpeq_epi32(y, _mm256_set1_epi32(ys[0])));
    // Equal lanes are all ones, so the mask of 32 byte signs is -1 only when all eight columns and
    // rows match. Eight values are loaded from each pointer, so the caller must make sure that
    // many remain.
    return _mm256_movemask_epi8(same) == -1;
}

// The single reader over a row of texels: the window is asked only when the
// page changes, which is all a window that does not trace does on the other
// reads of one page.
template <uint8_t Psm>
void texelRowT(TexturePageWindow* window, const uint8_t* memory, uint32_t bp, uint32_t bw,
               const int32_t* xs, const int32_t* ys, int32_t n, uint32_t* out) {
    if (memory == nullptr) {
        for (int32_t i = 0; i < n; ++i)
            out[i] = 0;
        return;
    }
    // No page is held yet, so the first texel goes through the window.
    uint32_t cachedPage = TexturePageWindow::none;
    const uint8_t* pageStart = nullptr;
    constexpr Kind kind = kindOf<Psm>();
    const Geometry g = geometryOf<Psm>();
    const uint32_t w = 1u << g.log2w;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t x = uint32_t(xs[i]), y = uint32_t(ys[i]);
        // PSMT4 is left out because each texel also needs its element's parity.
        if constexpr (kind != Kind::nibble4) {
            // Eight neighbours of one texel row inside one page (a sprite's
            // or a strip's row): one page, and eight adjacent entries of
            // the page's layout row, as the reads one by one would give.
            if (i + 8 <= n && (x & (w - 1)) <= w - 8 && isRun(xs + i, ys + i)) {
                // The last column at which a run can begin is w - 8, which is 56 in a page of 64
                // columns; the remaining texels take the single path below.
                const uint32_t address = byteAddressOf<Psm>(bp, bw, x, y);
                const uint32_t page = address & ~(gs::pageBytes - 1);
                if (page != cachedPage) {
                    const uint8_t* at =
                        window != nullptr ? window->lookup(memory, address) : memory + address;
                    pageStart = at - (address & (gs::pageBytes - 1));
                    cachedPage = page;
                }
                const uint16_t* entries =
                    g.table + (((bp & 31) << g.log2h) + (y & ((1u << g.log2h) - 1))) * w +
                    (x & (w - 1));
                // The elements differ from the first's only by their layout
                // entries, and stay inside its page.
                const uint32_t within = address & (gs::pageBytes - 1);
                for (int k = 0; k < 8; ++k) {
                    // Signed, as a later column may lie earlier in memory: in row 2 of a PSMT8
                    // block the fifth entry is 1 after a first of 33. The step is then scaled to
                    // bytes, by 4 for the formats stored inside words.
                    const int32_t step = int32_t(entries[k]) - int32_t(entries[0]);
                    int32_t offset;
                    if constexpr (kind == Kind::word32 || kind == Kind::word24)
                        offset = step * 4;
                    else if constexpr (kind == Kind::half16)
                        offset = step * 2;
                    else if constexpr (kind == Kind::byte8)
                        offset = step;
                    else
                        offset = step * 4;
                    out[i + k] = extract<Psm>(pageStart + (int32_t(within) + offset), 0);
                }
                // Seven here and one from the loop make eight texels.
                i += 7;
                continue;
            }
        }
        const uint32_t address = byteAddressOf<Psm>(bp, bw, x, y);
        uint32_t element = 0;
        if constexpr (kindOf<Psm>() == Kind::nibble4)
            element = elementOf<Psm>(bp, bw, x, y);
        const uint32_t page = address & ~(gs::pageBytes - 1);
        // Reuses the pointer while the page stays the same. That is valid because the window
        // replaces its copy only when a lookup moves to another page.
        if (page != cachedPage) {
            const uint8_t* at =
                window != nullptr ? window->lookup(memory, address) : memory + address;
            pageStart = at - (address & (gs::pageBytes - 1));
            cachedPage = page;
        }
        out[i] = extract<Psm>(pageStart + (address & (gs::pageBytes - 1)), element);
    }
}

// The quad reader over a row of footprints, the window asked as texelRowT
// asks it; out holds four texels per footprint in the quad reader's order.
template <uint8_t Psm>
void texelQuadRowT(TexturePageWindow* window, const uint8_t* memory, uint32_t bp, uint32_t bw,
                   const int32_t* x0s, const int32_t* x1s, const int32_t* y0s, const int32_t* y1s,
                   int32_t n, uint32_t* out) {
    if (memory == nullptr) {
        for (int32_t i = 0; i < 4 * n; ++i)
            out[i] = 0;
        return;
    }
    // Kept from one footprint to the next, so neighbouring footprints within one page need a
    // single lookup for the whole row.
    uint32_t cachedPage = TexturePageWindow::none;
    const uint8_t* pageStart = nullptr;
    for (int32_t i = 0; i < n; ++i) {
        // The corner order must equal texelQuadT's, so that callers can use either reader with the
        // same blend weights.
        const uint32_t xs[4] = {uint32_t(x0s[i]), uint32_t(x1s[i]), uint32_t(x0s[i]),
                                uint32_t(x1s[i])};
        const uint32_t ys[4] = {uint32_t(y0s[i]), uint32_t(y0s[i]), uint32_t(y1s[i]),
                                uint32_t(y1s[i])};
        for (int k = 0; k < 4; ++k) {
            const uint32_t address = byteAddressOf<Psm>(bp, bw, xs[k], ys[k]);
            uint32_t element = 0;
            if constexpr (kindOf<Psm>() == Kind::nibble4)
                element = elementOf<Psm>(bp, bw, xs[k], ys[k]);
            const uint32_t page = address & ~(gs::pageBytes - 1);
            if (page != cachedPage) {
                const uint8_t* at =
                    window != nullptr ? window->lookup(memory, address) : memory + address;
                pageStart = at - (address & (gs::pageBytes - 1));
                cachedPage = page;
            }
            out[4 * i + k] = extract<Psm>(pageStart + (address & (gs::pageBytes - 1)), element);
        }
    }
}

// Used for format codes without an accessor. It fills the whole output, four texels per footprint,
// so the caller never reads values that were not set.
void quadRowUnknown(TexturePageWindow*, const uint8_t*, uint32_t, uint32_t, const int32_t*,
                    const int32_t*, const int32_t*, const int32_t*, int32_t n, uint32_t* out) {
    for (int32_t i = 0; i < 4 * n; ++i)
        out[i] = 0;
}

// The row counterpart, with one zero per texel.
void rowUnknown(TexturePageWindow*, const uint8_t*, uint32_t, uint32_t, const int32_t*,
                const int32_t*, int32_t n, uint32_t* out) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = 0;
}

uint32_t readUnknown(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
// A write in an unknown format is dropped, so memory stays as it was.
void writeUnknown(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t texelUnknown(TexturePageWindow*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void quadUnknown(TexturePageWindow&, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                 uint32_t, uint32_t, uint32_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
}

// The formats that have accessors. Each user defines VX_CASE, expands the list inside its switch
// and undefines it again. A format added here reaches those switches, but kindOf, geometryOf,
// bitsPerPixel, pageRangeOf and selectPixelOffsetFunction keep cases of their own and need the
// change too.
#define VX_GS_FORMAT_CASES(MACRO)                                                                  \
    MACRO(gs::PSMCT32)                                                                             \
    MACRO(gs::PSMCT24)                                                                             \
    MACRO(gs::PSMCT16)                                                                             \
    MACRO(gs::PSMCT16S)                                                                            \
    MACRO(gs::PSMT8)                                                                               \
    MACRO(gs::PSMT4)                                                                               \
    MACRO(gs::PSMT8H)                                                                              \
    MACRO(gs::PSMT4HL)                                                                             \
    MACRO(gs::PSMT4HH)                                                                             \
    MACRO(gs::PSMZ32)                                                                              \
    MACRO(gs::PSMZ24)                                                                              \
    MACRO(gs::PSMZ16)                                                                              \
    MACRO(gs::PSMZ16S)

// Steps forward from page b to page a, going round the end of memory: from the third page before
// the end to page 2 it is 5. The mask requires a power of two. A page lies in a range when its
// distance from the first page is below the count.
uint32_t rangeDistance(uint32_t a, uint32_t b) {
    return (a - b) & (gs::pageCount - 1);
}

} // namespace

void buildPageLayouts() {
    // Later calls cost only a check of the flag, which is why each selector can afford to call
    // this function.
    std::call_once(layoutsBuilt, [] {
        fillLayout<64, 32, 8, 8, 8, 8>(pageLayout32, blockArrangement32, blockElements32);
        fillLayout<64, 32, 8, 8, 8, 8>(pageLayoutZ32, blockArrangementZ32, blockElements32);
        fillLayout<64, 64, 16, 8, 4, 16>(pageLayout16, blockArrangement16, blockElements16);
        fillLayout<64, 64, 16, 8, 4, 16>(pageLayout16S, blockArrangement16S, blockElements16);
        fillLayout<64, 64, 16, 8, 4, 16>(pageLayoutZ16, blockArrangementZ16, blockElements16);
        fillLayout<64, 64, 16, 8, 4, 16>(pageLayoutZ16S, blockArrangementZ16S, blockElements16);
        // PSMT8 reuses the PSMCT32 block arrangement, as both pages are 8 blocks wide and 4 high;
        // PSMT4 likewise reuses that of PSMCT16, 4 wide and 8 high.
        fillLayout<128, 64, 16, 16, 8, 16>(pageLayout8, blockArrangement32, blockElements8);
        fillLayout<128, 128, 32, 16, 4, 32>(pageLayout4, blockArrangement16, blockElements4);
    });
}

PixelReader pixelReaderFor(uint32_t psm) {
    // The functions handed out read the tables, so they must exist.
    buildPageLayouts();
    // Only the low six bits choose the format; higher bits are ignored here and in the other
    // selectors.
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &readPixelT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &readUnknown;
    }
}

// Never returns null, so callers can call the result unchecked; for an unknown format it is the
// writer that does nothing.
PixelWriter pixelWriterFor(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &writePixelT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &writeUnknown;
    }
}

// Unlike the other selectors this one returns null for what it doesn't cover, which includes the
// indexed texture formats such as PSMT8, so callers must test the result. Only the colour and
// depth formats have an entry.
PixelOffsetFunction selectPixelOffsetFunction(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
    case gs::PSMCT32:
        return &pixelOffsetT<gs::PSMCT32>;
    case gs::PSMCT24:
        return &pixelOffsetT<gs::PSMCT24>;
    case gs::PSMCT16:
        return &pixelOffsetT<gs::PSMCT16>;
    case gs::PSMCT16S:
        return &pixelOffsetT<gs::PSMCT16S>;
    case gs::PSMZ32:
        return &pixelOffsetT<gs::PSMZ32>;
    case gs::PSMZ24:
        return &pixelOffsetT<gs::PSMZ24>;
    case gs::PSMZ16:
        return &pixelOffsetT<gs::PSMZ16>;
    case gs::PSMZ16S:
        return &pixelOffsetT<gs::PSMZ16S>;
    default:
        return nullptr;
    }
}

// The result accepts a null window and then reads live memory. Choosing it once per draw avoids
// the switch on each texel.
TexelReader selectTexelReader(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &texelReadT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &texelUnknown;
    }
}

// The output must have room for n texels. The reader returned may go through the window once per
// page change and not once per texel.
TexelRowReader selectTexelRowReader(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &texelRowT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &rowUnknown;
    }
}

// The output must have room for 4 * n texels.
TexelQuadRowReader selectTexelQuadRowReader(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &texelQuadRowT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &quadRowUnknown;
    }
}

// This reader takes its window by reference, so unlike the row readers it can't be used without
// one.
TexelQuadReader selectTexelQuadReader(uint32_t psm) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return &texelQuadT<P>;
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return &quadUnknown;
    }
}

// Chooses the format on each call, which suits single reads; loops are better served by a selected
// reader. An unknown format gives 0.
uint32_t readPixelByFormat(TexturePageWindow* window, const uint8_t* memory, uint32_t psm,
                           uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    buildPageLayouts();
    switch (psm & 0x3F) {
#define VX_CASE(P)                                                                                 \
    case P:                                                                                        \
        return texelReadT<P>(window, memory, bp, bw, x, y);
        VX_GS_FORMAT_CASES(VX_CASE)
#undef VX_CASE
    default:
        return 0;
    }
}

// The 24-bit formats fall to the default and count as 32, the space their pixels take up in local
// memory. PSMT8H and the PSMT4H formats give the size of their texels, though each sits in a whole
// word.
uint32_t bitsPerPixel(uint32_t psm) {
    switch (psm & 0x3F) {
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        return 16;
    case gs::PSMT8:
    case gs::PSMT8H:
        return 8;
    case gs::PSMT4:
    case gs::PSMT4HL:
    case gs::PSMT4HH:
        return 4;
    default:
        return 32;
    }
}

// The pages a rectangle can touch, as one run that may wrap round memory; x1 and y1 are inclusive
// and must not lie before x0 and y0. For PSMCT32 with bp = 0, bw = 10 and corners (0,0) and
// (639,447): 10 pages per row, last page 9 + 10 * 13 = 139, so the count is 140.
PageRange pageRangeOf(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t x1,
                      uint32_t y1) {
    // Base-2 logarithms of the page size. The default of 64 by 32 covers the 32-bit and 24-bit
    // formats and those stored inside their words; the sizes must agree with geometryOf.
    uint32_t lw = 6, lh = 5;
    switch (psm & 0x3F) {
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        lw = 6;
        lh = 6;
        break;
    case gs::PSMT8:
        lw = 7;
        lh = 6;
        break;
    case gs::PSMT4:
        lw = 7;
        lh = 7;
        break;
    default:
        break;
    }
    // For the pages 128 pixels wide this is bw / 2, as in elementOf.
    const uint64_t pagesPerRow = (uint64_t(bw) * 64) >> lw;
    const uint64_t first = pagesPerRow * (y0 >> lh) + bp / 32 + (x0 >> lw);
    // With a start block other than 0 the pixels of a page spill into the next one, so one more
    // page is counted. A rectangle narrower than the buffer also takes in the pages between its
    // rows: the run may be too large, but it leaves no touched page out.
    const uint64_t last = (x1 >> lw) + bp / 32 + pagesPerRow * (y1 >> lh) + ((bp & 31) ? 1 : 0);
    uint64_t count = last - first + 1;
    // A longer run would go round memory more than once, so all pages are as many as it can name.
    if (count > gs::pageCount)
        count = gs::pageCount;
    return {static_cast<uint32_t>(first % gs::pageCount), static_cast<uint32_t>(count)};
}

// Turns a run of pages into a bit per page, which allows unions of separate runs that a PageRange
// can't express. An empty range gives an empty set.
PageSet PageSet::fromRange(PageRange range) {
    PageSet set;
    if (range.count == 0)
        return set;
    if (range.count >= gs::pageCount) {
        for (uint64_t& w : set.words)
            w = ~0ull;
        return set;
    }
    for (uint32_t i = 0; i < range.count; ++i) {
        // Wraps past the last page. Page 70 becomes bit 6 of word 1.
        const uint32_t page = (range.first + i) & (gs::pageCount - 1);
        set.words[page >> 6] |= 1ull << (page & 63);
    }
    return set;
}

bool PageSet::intersects(const PageSet& other) const {
    // Eight words of 64 bits hold 512 pages; one common bit is enough.
    for (int i = 0; i < 8; ++i)
        if (words[i] & other.words[i])
            return true;
    return false;
}

bool PageSet::intersects(PageRange range) const {
    // Builds a full set on each call, so to test one range many times it pays to convert it once.
    return intersects(fromRange(range));
}

PageSet& PageSet::operator|=(const PageSet& other) {
    for (int i = 0; i < 8; ++i)
        words[i] |= other.words[i];
    return *this;
}

bool PageSet::empty() const {
    for (uint64_t w : words)
        if (w != 0)
            return false;
    return true;
}

// Returns the address of a byte, either in memory or in the window's copy of its page. The pointer
// stays good for the rest of that page until a lookup of another page overwrites the copy.
const uint8_t* TexturePageWindow::lookup(const uint8_t* memory, uint32_t byteAddress) {
    const uint32_t page = byteAddress & ~(gs::pageBytes - 1);
    if (trace) {
        const uint32_t number = accessCount++;
        // At a change of page the last access to the page being left is kept, along with whether
        // it carried the same draw, row and column tags as the present one. The very first access
        // has no predecessor.
        if (page != lastTracedPage) {
            if (lastTracedPage != none) {
                previousAccess = lastAccess;
                previousSameTags = lastAccess.tagDraw == tagDraw && lastAccess.tagRow == tagRow &&
                                   lastAccess.tagColumn == tagColumn;
            }
            lastTracedPage = page;
        }
        lastAccess = {tagDraw, tagRow, tagColumn, number, true};
    }
    // The choice between copy and live memory is made on entering a page and then kept, so later
    // reads of that page don't see what the draw writes to it meanwhile.
    if (page != currentPage) {
        currentPage = page;
        servingCopy = false;
        if (protect) {
            for (int i = 0; i < 2; ++i) {
                // The two ranges are those of the frame and the depth buffer, as set by
                // prepareForDraw. A page outside both is not written by the draw and is read in
                // place, without the cost of a copy.
                if (rangeDistance(page / gs::pageBytes, rangeFirst[i]) < rangeCount[i]) {
                    std::memcpy(copy, memory + page, gs::pageBytes);
                    servingCopy = true;
                    break;
                }
            }
        }
    }
    // The offset within the page is the same in the copy and in memory.
    return (servingCopy ? copy : memory + page) + (byteAddress & (gs::pageBytes - 1));
}

bool pageRangesOverlap(PageRange a, PageRange b) {
    if (a.count == 0 || b.count == 0)
        return false;
    // Two runs on a ring are apart only if both fit side by side and neither starts inside the
    // other. Take a run of 4 from the second page before the end and a run of 2 from page 1: the
    // second starts 3 steps into the first, and 3 is below 4, so they overlap.
    if (a.count + b.count <= gs::pageCount && rangeDistance(a.first, b.first) >= b.count &&
        rangeDistance(b.first, a.first) >= a.count)
        return false;
    return true;
}

namespace {
bool rangesOverlap(PageRange a, PageRange b) {
    return pageRangesOverlap(a, b);
}
// An empty range contains no page, since no distance is below 0.
bool inRange(uint32_t page, PageRange r) {
    return rangeDistance(page, r.first) < r.count;
}
} // namespace

// Must run before the draw writes any pixel, because it may save a page that the draw is about to
// overwrite. It also sets the ranges and the flag by which lookup decides on copies during the
// draw.
void TexturePageWindow::prepareForDraw(const uint8_t* memory, const GSRasterPrim& prim) {
    const GSContext& c = prim.context;
    // A width of 0 would put all rows of pages on one another, so at least one page per row is
    // assumed.
    const uint32_t width = c.fbw == 0 ? 1 : c.fbw;
    // fbp counts pages and pageRangeOf takes blocks, 32 to a page. The range starts at (0,0) and
    // not at the scissor's upper left corner, so it may cover more than the draw can write.
    const PageRange frameRange = pageRangeOf(c.fbp * 32, width, c.framePsm, 0, 0, c.scax1, c.scay1);
    const PageRange zRange = pageRangeOf(c.zbp * 32, width, c.zbufPsm, 0, 0, c.scax1, c.scay1);
    // The page held from an earlier draw still points at live memory. If this draw can write to
    // it, its present contents are saved now, so that reads which stay in the page keep seeing
    // them.
    if (!servingCopy && currentPage != none && memory != nullptr) {
        const uint32_t page = currentPage / gs::pageBytes;
        if (inRange(page, frameRange) || inRange(page, zRange)) {
            std::memcpy(copy, memory + currentPage, gs::pageBytes);
            servingCopy = true;
        }
    }
    if (prim.attributes[2] == 0) {
        protect = false;
    } else {
        // The low two bits hold the horizontal mode and the next two the vertical one. For modes 2
        // and 3 the size of the texture doesn't bound the coordinates, so the full 1024 is
        // assumed. A size of 0 becomes 1, which keeps tw - 1 and th - 1 from wrapping.
        const uint32_t wms = c.clamp & 3;
        const uint32_t wmt = (c.clamp >> 2) & 3;
        const uint32_t tw = wms >= 2 ? 1024 : (prim.textureWidth == 0 ? 1 : prim.textureWidth);
        const uint32_t th = wmt >= 2 ? 1024 : (prim.textureHeight == 0 ? 1 : prim.textureHeight);
        const PageRange texRange =
            pageRangeOf(c.tex.tbp0, c.tex.tbw, c.tex.psm, 0, 0, tw - 1, th - 1);
        // Copies are made only if the texture can share pages with the frame or the depth buffer;
        // all other draws read memory directly.
        protect = rangesOverlap(texRange, frameRange) || rangesOverlap(texRange, zRange);
    }
    // Stored even when protect is false, as lookup ignores them in that case.
    rangeFirst[0] = frameRange.first;
    rangeCount[0] = frameRange.count;
    rangeFirst[1] = zRange.first;
    rangeCount[1] = zRange.count;
}

// For writes other than those of the prepared draw: call it before the written pages change, or
// the copy would already hold the new bytes. If a copy is being served it stays as it is, since it
// holds the older contents that reads of this page rely on.
void TexturePageWindow::protectAgainst(const uint8_t* memory, PageRange written) {
    if (servingCopy || currentPage == none || memory == nullptr)
        return;
    if (inRange(currentPage / gs::pageBytes, written)) {
        std::memcpy(copy, memory + currentPage, gs::pageBytes);
        servingCopy = true;
    }
}

} // namespace veskar2
