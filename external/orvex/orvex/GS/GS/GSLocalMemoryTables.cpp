/*
 * Builds the address tables for five storage layouts once and serves them to the texture readers.
 * Small formulas give the block's place in a page and the texel's place in a block; build()
 * combines them into row and column tables whose sum is a unit address, counted in words,
 * halfwords, bytes or nibbles depending on the layout. Pointers to these tables are then collected
 * in each layout's address part. The result is never freed or changed, so those pointers remain
 * valid for the life of the program.
 */
#include "GSLocalMemoryTables.h"

#include <mutex>
#include <vector>

namespace OrvexGs::detail {

namespace {

// Block number inside a page by block row and column.
constexpr std::uint8_t kGrid32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                        {2, 3, 6, 7, 18, 19, 22, 23},
                                        {8, 9, 12, 13, 24, 25, 28, 29},
                                        {10, 11, 14, 15, 26, 27, 30, 31}};
// Pages here are 4 blocks wide and 8 high, against 8 by 4 in kGrid32, but both number 32 blocks.
constexpr std::uint8_t kGrid16[8][4] = {{0, 2, 8, 10},    {1, 3, 9, 11},    {4, 6, 12, 14},
                                        {5, 7, 13, 15},   {16, 18, 24, 26}, {17, 19, 25, 27},
                                        {20, 22, 28, 30}, {21, 23, 29, 31}};
// Same shape as kGrid16 with another numbering: row 0, column 2 is block 16 here and 8 there.
constexpr std::uint8_t kGrid16S[8][4] = {{0, 2, 16, 18},   {1, 3, 17, 19},  {8, 10, 24, 26},
                                         {9, 11, 25, 27},  {4, 6, 20, 22},  {5, 7, 21, 23},
                                         {12, 14, 28, 30}, {13, 15, 29, 31}};

// The shifts must be the base-2 logarithms of the sizes beside them: unitInPage divides by the
// sizes, while readers use the shifts. classMask is applied to the row number to choose a column
// table.
struct Geometry {
    int pageW, pageH, blockW, blockH;
    std::uint8_t psx, psy, bsx, bsy;
    std::uint32_t unitsPerBlock;
    std::uint32_t classMask;
};

constexpr Geometry kGeometry[kLayoutCount] = {
    {64, 32, 8, 8, 6, 5, 3, 3, 64, 0},      // 32-bit words
    {64, 64, 16, 8, 6, 6, 4, 3, 128, 0},    // 16-bit halfwords
    {64, 64, 16, 8, 6, 6, 4, 3, 128, 0},    // 16-bit S
    {128, 64, 16, 16, 7, 6, 4, 4, 256, 7},  // 8-bit bytes
    {128, 128, 32, 16, 7, 7, 5, 4, 512, 7}, // 4-bit nibbles
};

// The masks repeat the grid, so the 8 by 8 block table can be filled for both page shapes: rows 4
// to 7 repeat 0 to 3 in the 32-bit grid, and columns 4 to 7 repeat 0 to 3 in the 16-bit ones.
int gridBlock(Layout layout, int bx, int by) {
    switch (layout) {
    case kLayout32:
    case kLayout8:
        return kGrid32[by & 3][bx & 7];
    case kLayout16:
    case kLayout4:
        return kGrid16[by & 7][bx & 3];
    case kLayout16S:
        return kGrid16S[by & 7][bx & 3];
    default:
        return 0;
    }
}

int unitInBlock(Layout layout, int x, int y) {
    switch (layout) {
    case kLayout32:
        return 16 * (y >> 1) + 4 * ((x >> 1) & 3) + 2 * (y & 1) + (x & 1);
    case kLayout16:
    case kLayout16S:
        // The last term places texels x and x + 8 in the two halves of one word: in row 0, x = 1
        // is halfword 2 and x = 9 is halfword 3.
        return 32 * (y >> 1) + 8 * ((x >> 1) & 3) + 4 * (y & 1) + 2 * (x & 1) + ((x >> 3) & 1);
    case kLayout8:
    case kLayout4: {
        const int r = y & 3;
        const int c = y >> 2;
        // g swaps neighbouring groups of four texels in the lower two rows of a column, and again
        // in odd columns. In 8-bit row 0, texels 0 and 4 are bytes 0 and 32; in row 2 they are
        // bytes 33 and 1.
        const int g = ((x >> 2) & 1) ^ (r >> 1) ^ (c & 1);
        const int w = (x & 1) + 4 * ((x >> 1) & 1) + 8 * g + 2 * (r & 1);
        const int k = 2 * (x >> 3) + (r >> 1);
        return layout == kLayout8 ? 64 * c + 4 * w + k : 128 * c + 8 * w + k;
    }
    default:
        return 0;
    }
}

int unitInPage(Layout layout, int x, int y) {
    const Geometry& g = kGeometry[layout];
    const int block = gridBlock(layout, x / g.blockW, y / g.blockH);
    return block * static_cast<int>(g.unitsPerBlock) +
           unitInBlock(layout, x % g.blockW, y % g.blockH);
}

// The address parts point into this object and into the vectors' storage, so it must not be copied
// or the vectors resized once built.
struct AllTables {
    LayoutTables layouts[kLayoutCount];
    std::vector<std::int32_t> columns[kLayoutCount][2];
};

AllTables* build() {
    auto* all = new AllTables();
    for (int l = 0; l < kLayoutCount; ++l) {
        const Layout layout = static_cast<Layout>(l);
        const Geometry& g = kGeometry[l];
        LayoutTables& t = all->layouts[l];
        const int pageUnits = 32 * static_cast<int>(g.unitsPerBlock);
        for (int by = 0; by < 8; ++by) {
            for (int bx = 0; bx < 8; ++bx) {
                t.blockTable[by * 8 + bx] = static_cast<std::uint8_t>(gridBlock(layout, bx, by));
            }
        }
        for (int y = 0; y < g.pageH; ++y) {
            t.rowTable[y] = unitInPage(layout, 0, y);
        }
        // The x part of an address depends on the row class only (rows 0, 1,
        // 6, 7 of each 8 against rows 2-5 in the 8- and 4-bit layouts).
        const int classes = g.classMask != 0 ? 2 : 1;
        for (int c = 0; c < classes; ++c) {
            const int yRep = c == 0 ? 0 : 2;
            std::vector<std::int32_t>& col = all->columns[l][c];
            col.resize(kColumnEntries);
            for (int x = 0; x < kColumnEntries; ++x) {
                // Whole pages to the left, plus the distance from column 0 in the same row. The
                // distance can be negative, hence the signed type: for 8-bit row 2, x = 4 gives 1
                // - 33 = -32, while row 0 gives +32.
                col[x] = (x / g.pageW) * pageUnits + unitInPage(layout, x % g.pageW, yRep) -
                         unitInPage(layout, 0, yRep);
            }
        }
        for (int cls = 0; cls < 8; ++cls) {
            // The test is true for cls 2 to 5, matching row 2 as the representative of the second
            // table. Layouts with a zero mask point all eight entries at their single table.
            const int c = (g.classMask != 0 && (((cls >> 1) ^ (cls >> 2)) & 1) != 0) ? 1 : 0;
            t.columnTables[cls] = all->columns[l][c].data();
        }
        for (int y = 0; y < g.blockH; ++y) {
            for (int x = 0; x < g.blockW; ++x) {
                t.inBlock[y * g.blockW + x] = unitInBlock(layout, x, y);
            }
        }
        t.unitsPerBlock = g.unitsPerBlock;
        // 16384 blocks of 256 bytes are 4 MiB, which makes 1048576 units in 32-bit words and
        // 8388608 in nibbles.
        t.totalUnits = 16384u * g.unitsPerBlock;
        GSAddressPart& p = t.part;
        p.blockTable = t.blockTable;
        p.rowTable = t.rowTable;
        p.columnTables = t.columnTables;
        p.pageMaskX = static_cast<std::uint32_t>(g.pageW - 1);
        p.pageMaskY = static_cast<std::uint32_t>(g.pageH - 1);
        p.blockMaskX = static_cast<std::uint32_t>(g.blockW - 1);
        p.blockMaskY = static_cast<std::uint32_t>(g.blockH - 1);
        p.columnClassMask = g.classMask;
        p.pageShiftX = g.psx;
        p.pageShiftY = g.psy;
        p.blockShiftX = g.bsx;
        p.blockShiftY = g.bsy;
        p.blockXor = 0;
        p.pixelXor = 0;
    }
    return all;
}

const AllTables& tables() {
    static const AllTables* all = build();
    return *all;
}

} // namespace

const LayoutTables& layoutTables(Layout layout) {
    return tables().layouts[layout];
}

// Formats 27, 36 and 44 reach the default because their indices live inside 32-bit words.
Layout layoutOfPsm(std::uint32_t psm) {
    switch (psm) {
    case 2:
    case 18:
    case 50:
        return kLayout16;
    case 10:
    case 58:
        return kLayout16S;
    case 19:
        return kLayout8;
    case 20:
        return kLayout4;
    default:
        return kLayout32;
    }
}

// The layout alone cannot tell these formats apart: 48 shares kLayout32 with format 0, 50 shares
// kLayout16 with 2, and 58 shares kLayout16S with 10.
bool isZPsm(std::uint32_t psm) {
    return psm == 48 || psm == 49 || psm == 50 || psm == 58;
}

} // namespace OrvexGs::detail
