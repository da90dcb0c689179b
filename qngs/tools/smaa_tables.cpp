// Writes the two lookup tables of the SMAA pass as a C++ source file:
//
// - the area table, 160 x 560 texels of two bytes: seven subtables of 80
//   rows, one per subsample offset. The left 80 columns of a subtable are
//   the orthogonal patterns: a 5 x 5 grid of 16 x 16 tiles, one tile per pair
//   of crossing-edge codes at the two ends of an edge line, each texel the
//   area the reconstructed silhouette cuts from one pixel of the line. The
//   right 80 columns hold the diagonal patterns in the same layout; only
//   the tiles of end kinds 0 and 1 are used, the rest stay zero.
// - the search table, 64 x 16 bytes, which turns one bilinear fetch of two
//   edge pixels into the number of them that still belong to the line.
//
// Usage: smaa_tables <output.cpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kAreaWidth = 160;
constexpr int kAreaHeight = 560;
constexpr int kSubtableRows = 80;
constexpr int kTile = 16;
constexpr int kSearchWidth = 64;
constexpr int kSearchHeight = 16;

// The subsample offsets of the subtables; the single-sample pass reads the
// first.
constexpr double kOffsets[7] = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};

// ---- Area. ----
//
// An edge line lies along y = 0 from x = 0 to x = d (d pixels); the current
// row is below it (y > 0), the other row above. At each end a crossing edge
// may run down (in the current row), up (in the other row), both ways or not
// at all; its code is 0.75 x down + 0.25 x up scaled by 4: 0 none, 1 up, 3
// down, 4 both (2 never occurs). Following the morphological method, the
// true silhouette is taken as the line from the middle of a one-sided
// crossing edge (height +-0.5 plus the subsample offset) to the middle of
// the line, on each half; an end without a one-sided crossing keeps its half
// on the line. A pixel covering [x, x + 1] takes the area between the line
// and the silhouette: below the line it belongs to the current pixel, which
// blends in the other row's colour; above it to the other row's pixel.

double endHeight(int code, double offset) {
    switch (code) {
    case 1:
        return -0.5 + offset;
    case 3:
        return 0.5 + offset;
    default:
        return 0.0;
    }
}

// Adds the area of max(f, 0) and max(-f, 0) over [a, b] for f linear from
// (x0, y0) to (x1, y1).
void addLinear(double x0, double y0, double x1, double y1, double a, double b, double& below,
               double& above) {
    a = std::max(a, x0);
    b = std::min(b, x1);
    if (b <= a) {
        return;
    }
    const auto f = [&](double x) { return y0 + (y1 - y0) * (x - x0) / (x1 - x0); };
    const double fa = f(a);
    const double fb = f(b);
    const auto add = [&](double u, double v, double width) {
        const double mean = (u + v) / 2;
        if (mean >= 0) {
            below += mean * width;
        } else {
            above -= mean * width;
        }
    };
    if ((fa >= 0) == (fb >= 0) || fa == 0 || fb == 0) {
        add(fa, fb, b - a);
        return;
    }
    const double root = a + (b - a) * fa / (fa - fb);
    add(fa, 0, root - a);
    add(0, fb, b - root);
}

void pixelArea(int left, int right, int code1, int code2, double offset, double& below,
               double& above) {
    below = above = 0;
    const double d = left + right + 1;
    const double h1 = endHeight(code1, offset);
    const double h2 = endHeight(code2, offset);
    addLinear(0, h1, d / 2, 0, left, left + 1.0, below, above);
    addLinear(d / 2, 0, d, h2, left, left + 1.0, below, above);
}

// A diagonal is a staircase of single pixel edges, alternately vertical and
// horizontal, one pixel each. Its line runs through the middle of every
// segment, so between the middles of two neighbouring segments it cuts a
// right triangle from the pixel whose corner the two segments share, with
// legs of half a pixel: 1/8 of that pixel lies across the line. Each segment
// therefore has two parts: the one before its middle (towards the start of
// the run) cuts one of the segment's two pixels, the one after cuts the
// other. A part exists where the run goes on: d1 segments before and d2
// after, and at each end the kind 1 (the line runs on: the search ended at
// its limit or the picture's side, or a straight line carries on from the
// last segment, so the corner where the two meet lies on that line, past
// this segment) or 0 (nothing follows: the shape turns at the middle of the
// last segment and nothing beyond that is cut). A subsample offset o slides
// the crossing point along each segment from its middle to 0.5 + o, which
// makes each triangle's legs 0.5 + o and 0.5 - o.
// Texel (tx, ty) of tile (kind1, kind2) is for d1 = tx^2, d2 = ty^2; red the
// part before the middle, green the part after.
void diagonalArea(int d1, int d2, int kind1, int kind2, double offset, double& before,
                  double& after) {
    const double triangle = (0.5 + offset) * (0.5 - offset) / 2;
    before = d1 > 0 || kind1 == 1 ? triangle : 0;
    after = d2 > 0 || kind2 == 1 ? triangle : 0;
}

std::uint8_t toByte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

std::vector<std::uint8_t> areaTable() {
    std::vector<std::uint8_t> table(kAreaWidth * kAreaHeight * 2, 0);
    const int codes[4] = {0, 1, 3, 4};
    for (int s = 0; s < 7; ++s) {
        for (int c1 : codes) {
            for (int c2 : codes) {
                for (int ty = 0; ty < kTile; ++ty) {
                    for (int tx = 0; tx < kTile; ++tx) {
                        // Distances are stored by their square roots, so the
                        // 16 texels reach 225 pixels.
                        double below = 0;
                        double above = 0;
                        pixelArea(tx * tx, ty * ty, c1, c2, kOffsets[s], below, above);
                        const int x = kTile * c1 + tx;
                        const int y = s * kSubtableRows + kTile * c2 + ty;
                        std::uint8_t* texel = &table[(y * kAreaWidth + x) * 2];
                        texel[0] = toByte(below);
                        texel[1] = toByte(above);
                    }
                }
            }
        }
        for (int kind1 = 0; kind1 < 2; ++kind1) {
            for (int kind2 = 0; kind2 < 2; ++kind2) {
                for (int ty = 0; ty < kTile; ++ty) {
                    for (int tx = 0; tx < kTile; ++tx) {
                        double before = 0;
                        double after = 0;
                        diagonalArea(tx * tx, ty * ty, kind1, kind2, kOffsets[s], before, after);
                        const int x = kAreaWidth / 2 + kTile * kind1 + tx;
                        const int y = s * kSubtableRows + kTile * kind2 + ty;
                        std::uint8_t* texel = &table[(y * kAreaWidth + x) * 2];
                        texel[0] = toByte(before);
                        texel[1] = toByte(after);
                    }
                }
            }
        }
    }
    return table;
}

// ---- Search. ----
//
// A search step samples the edges texture between two pixels of the line
// (the near one weighted 3/4, the far one 1/4) and a quarter pixel towards
// the other row's side, so the row of the line weighs 7/8 and the other row
// 1/8. Each channel then reads as a sum of 21/32, 7/32, 3/32 and 1/32 for
// near-current, far-current, near-other and far-other, unique per set.
// Columns: half (0 towards lower, 1 towards higher coordinates) x 32 +
// crossing code (x 32, 32 read as 31); rows: line code (x 32) / 2, 32 read
// as 15. The entry is how many of the two pixels, from the near one, are
// still on the line.
//
// Towards lower coordinates a crossing edge stands on the far side of its
// pixel, so that pixel is the last one; towards higher coordinates on the
// near side, so the line ends before it.

int searchCount(int half, bool lineNear, bool lineFar, bool crossNear, bool crossFar) {
    if (half == 0) {
        if (!lineNear) {
            return 0;
        }
        if (crossNear || !lineFar) {
            return 1;
        }
        return 2;
    }
    if (crossNear || !lineNear) {
        return 0;
    }
    if (crossFar || !lineFar) {
        return 1;
    }
    return 2;
}

bool searchTable(std::vector<std::uint8_t>& table) {
    table.assign(kSearchWidth * kSearchHeight, 0);
    std::vector<int> written(table.size(), -1);
    for (int half = 0; half < 2; ++half) {
        for (int bits = 0; bits < 256; ++bits) {
            const int line = bits & 15;
            const int cross = bits >> 4;
            const auto code = [](int b) {
                return ((b & 1) ? 21 : 0) + ((b & 2) ? 7 : 0) + ((b & 4) ? 3 : 0) +
                       ((b & 8) ? 1 : 0);
            };
            const bool crossNear = (cross & 1) || (cross & 4);
            const bool crossFar = (cross & 2) || (cross & 8);
            const int count = searchCount(half, line & 1, line & 2, crossNear, crossFar);
            const int column = half * 32 + std::min(code(cross), 31);
            const int row = std::min(code(line) >> 1, 15);
            const int at = row * kSearchWidth + column;
            if (written[at] >= 0 && written[at] != count) {
                std::fprintf(stderr, "search table: two cases meet at %d, %d\n", column, row);
                return false;
            }
            written[at] = count;
            table[at] = static_cast<std::uint8_t>(count);
        }
    }
    return true;
}

void writeArray(std::FILE* out, const char* name, const std::vector<std::uint8_t>& bytes) {
    std::fprintf(out, "extern const std::uint8_t %s[%zu];\n", name, bytes.size());
    std::fprintf(out, "const std::uint8_t %s[%zu] = {", name, bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::fprintf(out, "%s%u,", i % 32 == 0 ? "\n" : "", bytes[i]);
    }
    std::fprintf(out, "\n};\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smaa_tables <output.cpp>\n");
        return 2;
    }
    std::vector<std::uint8_t> search;
    if (!searchTable(search)) {
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated by qngs/tools/smaa_tables.cpp; do not edit.\n"
                      "#include <cstdint>\n");
    writeArray(out, "kQngsSmaaAreaTable", areaTable());
    writeArray(out, "kQngsSmaaSearchTable", search);
    return std::fclose(out) == 0 ? 0 : 1;
}
