// Checks what a run of the demo under veskar2 left behind, from the numbers
// the boot program itself is built from:
//   vx_demo_run_check picture WINDOW.XWD HELD_FRAME SPRITE_X SPRITE_Y
//   vx_demo_run_check save CARD_FILE
//   vx_demo_run_check second-save CARD_FILE
//   vx_demo_run_check movie WINDOW.XWD HELD.PPM OTHER.PPM [MEAN]
//   vx_demo_run_check framing WINDOW.XWD
//   vx_demo_run_check figure WINDOW.XWD FRAME.PPM
//   vx_demo_run_check same FRAME.PPM FRAME.PPM
// picture compares a picture of the demo's window (an XWD file, as xwd
// writes it) with a reference that a small scalar renderer makes here from
// the vertices the boot program draws (demo_picture.h, demo_vu1_data.h).
// The 640 x 448 frame fills the window (the program stretches it to the
// window's aspect), so each frame pixel is read at the middle of its part of
// the window. Pixels within two of an edge of the reference (a neighbour
// differs) are left out: the output is scaled with filtering and the
// rasteriser's edge rules are not the point. Of the others, at most 0.2 %
// may differ by more than 24 in any channel. The text is checked to be there
// (grey pixels above black in its box, none coloured), not read. So that
// the tolerance is known to be tight enough, the same comparison must fail
// against references that are wrong in one thing: the sprite 16 pixels off,
// the VU1 triangle of another frame, no VU1 triangle.
// save and second-save check that the card file holds the bytes the demo
// wrote to its first and second save.
// movie checks that the window, while the demo holds a movie picture, shows
// it framed as movies are (as framing below) and that its 4:3 middle is that
// picture as ffmpeg decodes it from the disc's movie file (HELD.PPM),
// enlarged with nearest texels over the whole frame as the demo draws it,
// by the rule of picture; so that the rule is known to tell
// movie pictures apart, the window must not match another picture of the
// movie (OTHER.PPM; the picture before it) by it. With MEAN the mean
// channel distance of the compared pixels must not pass it either: a decode
// of our own (the IPU's) whose few wrong coefficients stay inside the
// per-pixel tolerance moves the mean.
// framing checks that the window shows the picture framed for a movie: a
// 4:3 picture in the middle of a wider window, black bars at its sides.
// figure finds which moment of the figure scene a picture of the window
// shows, from where its parts stand: each part is a fan in a colour of its
// own about its bone's origin, so the middle of the pixels of its colour is
// that origin on the screen, which the scene's own formulas
// (demo_figure_data.h) give for every phase. It prints the phase of the
// half-frame steps 0 to 179.5 that fits best (after the one shift that fits
// it best, as the window's scaling moves the picture by a part of a pixel)
// with its misfit in pixels and the next best's, and writes the window's
// frame (640 x 448, as picture reads it) to FRAME.PPM. Exit 1 when the
// picture is no figure (a part missing).
// same compares two such frames: equal in every pixel that is not within one
// pixel of an edge (a neighbour of another colour in either frame). It
// prints how many pixels differ in all, as the frames of two steps of the
// scene next to each other differ within a pixel of edges only too.
// Exit 0 when it all holds, 1 otherwise, 2 for a bad input.
#include "demo_figure_data.h"
#include "demo_font_data.h"
#include "demo_layout.h"
#include "demo_picture.h"
#include "demo_scenes.h"
#include "demo_vu1_data.h"
#include "gs_manual.h"
#include "gs_sample_model.h"
#include "runtime/gs/gs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int W = DEMO_SCREEN_W;
constexpr int H = DEMO_SCREEN_H;
constexpr int channelTolerance = 24;
constexpr double differingShare = 0.002;
constexpr int edgeRadius = 2;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    Rgb& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
           std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

int shiftOf(std::uint32_t mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// An XWD file of a TrueColor window in Z format with 32 bits a pixel, the
// only kind an X server of depth 24 writes for a window.
bool readXwd(const char* path, Picture& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> d;
    std::array<char, 1 << 16> chunk;
    while (f.read(chunk.data(), chunk.size()) || f.gcount() > 0) {
        d.insert(d.end(), chunk.data(), chunk.data() + f.gcount());
    }
    if (d.size() < 100) {
        error = "not an XWD file";
        return false;
    }
    const std::uint32_t headerSize = be32(d, 0), version = be32(d, 4), format = be32(d, 8);
    const std::uint32_t width = be32(d, 16), height = be32(d, 20), byteOrder = be32(d, 28);
    const std::uint32_t bitsPerPixel = be32(d, 44), bytesPerLine = be32(d, 48);
    const std::uint32_t red = be32(d, 56), green = be32(d, 60), blue = be32(d, 64);
    const std::uint32_t colours = be32(d, 76);
    if (version != 7 || format != 2 || bitsPerPixel != 32 || width == 0 || height == 0 ||
        width > 16384 || height > 16384 || bytesPerLine < width * 4) {
        error = "an XWD file of a kind not read here (version " + std::to_string(version) +
                ", format " + std::to_string(format) + ", " + std::to_string(bitsPerPixel) +
                " bits a pixel)";
        return false;
    }
    const std::uint64_t start = std::uint64_t{headerSize} + std::uint64_t{colours} * 12;
    if (start + std::uint64_t{bytesPerLine} * height > d.size()) {
        error = "the XWD file is cut short";
        return false;
    }
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = d.data() + start + std::uint64_t{y} * bytesPerLine + x * 4;
            const std::uint32_t v = byteOrder == 0
                                        ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                              std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                                        : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 |
                                              std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24;
            out.at(static_cast<int>(x),
                   static_cast<int>(y)) = {static_cast<int>((v & red) >> shiftOf(red)),
                                           static_cast<int>((v & green) >> shiftOf(green)),
                                           static_cast<int>((v & blue) >> shiftOf(blue))};
        }
    }
    return true;
}

struct Vertex {
    double x, y;
    Rgb c;
};

// A Gouraud triangle: every pixel whose corner point lies inside (the GS
// samples at whole coordinates), its colour interpolated and truncated.
void triangle(Picture& p, const Vertex& a, const Vertex& b, const Vertex& c) {
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (area == 0) {
        return;
    }
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
    const int x1 = std::min(W - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
    const int y1 = std::min(H - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double wa = ((b.x - x) * (c.y - y) - (c.x - x) * (b.y - y)) / area;
            const double wb = ((c.x - x) * (a.y - y) - (a.x - x) * (c.y - y)) / area;
            const double wc = 1.0 - wa - wb;
            if (wa < 0 || wb < 0 || wc < 0) {
                continue;
            }
            p.at(x, y) = {static_cast<int>(wa * a.c.r + wb * b.c.r + wc * c.c.r),
                          static_cast<int>(wa * a.c.g + wb * b.c.g + wc * c.c.g),
                          static_cast<int>(wa * a.c.b + wb * b.c.b + wc * c.c.b)};
        }
    }
}

struct Scene {
    int vu1Frame = 0;
    bool vu1Triangle = true;
    int spriteX = 0, spriteY = 0;
};

Picture render(const Scene& s) {
    Picture p;
    p.width = W;
    p.height = H;
    p.pixels.assign(static_cast<std::size_t>(W) * H, Rgb{});
    std::array<Vertex, 4> strip{};
    for (int v = 0; v < 4; ++v) {
        strip[v] = {static_cast<double>(demo_strip[v][0]),
                    static_cast<double>(demo_strip[v][1]),
                    {demo_strip[v][2], demo_strip[v][3], demo_strip[v][4]}};
    }
    triangle(p, strip[0], strip[1], strip[2]);
    triangle(p, strip[1], strip[2], strip[3]);
    for (int y = 0; y < DEMO_SPRITE_SIZE; ++y) {
        for (int x = 0; x < DEMO_SPRITE_SIZE; ++x) {
            const int px = s.spriteX + x, py = s.spriteY + y;
            if (px < 0 || py < 0 || px >= W || py >= H) {
                continue;
            }
            const int scale = DEMO_SPRITE_SIZE / DEMO_TEXTURE_SIZE;
            const std::uint32_t texel = DEMO_TEXEL(x / scale, y / scale);
            p.at(px, py) = {static_cast<int>(texel & 0xFF), static_cast<int>((texel >> 8) & 0xFF),
                            static_cast<int>((texel >> 16) & 0xFF)};
        }
    }
    if (s.vu1Triangle) {
        std::array<Vertex, 3> t{};
        for (int v = 0; v < 3; ++v) {
            t[v] = {demo_vu1_corners[v][0] + demo_vu1_shift(s.vu1Frame),
                    demo_vu1_corners[v][1],
                    {static_cast<int>(demo_vu1_colours[v][0]),
                     static_cast<int>(demo_vu1_colours[v][1]),
                     static_cast<int>(demo_vu1_colours[v][2])}};
        }
        triangle(p, t[0], t[1], t[2]);
    }
    return p;
}

// ---- The text line, as the GS's rules draw it -------------------------------

// The palette entry of font texel (u, v) (REPEAT over the 128 x 64 texture).
int fontTexel(int u, int v) {
    u = ((u % DEMO_FONT_WIDTH) + DEMO_FONT_WIDTH) % DEMO_FONT_WIDTH;
    v = ((v % DEMO_FONT_HEIGHT) + DEMO_FONT_HEIGHT) % DEMO_FONT_HEIGHT;
    const int perRow = DEMO_FONT_WIDTH / DEMO_FONT_CELL;
    const std::size_t slot =
        static_cast<std::size_t>((v / DEMO_FONT_CELL) * perRow + u / DEMO_FONT_CELL);
    if (slot >= sizeof demo_glyphs / sizeof demo_glyphs[0]) {
        return 0;
    }
    const int col = u % DEMO_FONT_CELL - 1, row = v % DEMO_FONT_CELL;
    const bool lit =
        col >= 0 && col < 5 && row < 7 && ((demo_glyphs[slot].rows[row] >> (4 - col)) & 1);
    return lit ? DEMO_FONT_NIBBLE : 0;
}

// The font routine's palette as the GS reads it for a 4-bit texture: entry
// 0 clear, entries 1-7 grey 0x80 with alpha i x 128 / 15, entries 8-15 from
// the palette's empty second row.
std::uint32_t fontColour(int entry) {
    return entry == 0 || entry > 7 ? 0
                                   : 0x808080u | static_cast<std::uint32_t>(entry * 128 / 15) << 24;
}

// The demo's text line of the held frame on black, one 8 x 8 sprite a
// character from the pen at DEMO_TEXT_X, a cell's advance each: bilinear
// samples at `at` in each pixel (0: its integer position, where the GS takes
// them; 0.5: its centre), MODULATE by 0x80FFFFFF with TCC, then
// (Cs - Cd) x As + Cd over black. The pens of the glyphs drawn go to `pens`.
// A picture drawn at `scale` times the resolution takes scale x scale samples
// a pixel, each at its own integer position of the finer grid, blended there
// and averaged as the window's scaling averages them.
// A line of text drawn by the font routine's sprites into `p` at (x0, y0)
// in `colour` (RGBA, red in the low byte).
void renderLine(Picture& p, const char* text, int x0, int y0, std::uint32_t colour, double at,
                std::vector<int>* pens, int scale) {
    const int count = static_cast<int>(sizeof demo_glyphs / sizeof demo_glyphs[0]);
    const int perRow = DEMO_FONT_WIDTH / DEMO_FONT_CELL;
    const int vertex[3] = {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                           static_cast<int>((colour >> 16) & 0xFF)};
    for (int k = 0; text[k] != 0; ++k) {
        const int pen = x0 + DEMO_FONT_CELL * k;
        if (text[k] == ' ') {
            continue;
        }
        int slot = 0;
        while (slot < count && demo_glyphs[slot].c != text[k]) {
            ++slot;
        }
        const int cx = (slot % perRow) * DEMO_FONT_CELL, cy = (slot / perRow) * DEMO_FONT_CELL;
        if (pens != nullptr) {
            pens->push_back(pen);
        }
        for (int y = 0; y < DEMO_FONT_CELL; ++y) {
            for (int x = 0; x < DEMO_FONT_CELL; ++x) {
                int sum[3] = {0, 0, 0};
                for (int j = 0; j < scale; ++j) {
                    for (int i = 0; i < scale; ++i) {
                        double c[4];
                        sample_model::bilinear(
                            [](int u, int v) { return fontColour(fontTexel(u, v)); },
                            cx + x + at + static_cast<double>(i) / scale,
                            cy + y + at + static_cast<double>(j) / scale, c);
                        const int as = static_cast<int>(c[3]);
                        for (int ch = 0; ch < 3; ++ch) {
                            sum[ch] +=
                                std::min(255, vertex[ch] * static_cast<int>(c[ch]) >> 7) * as >> 7;
                        }
                    }
                }
                const int n = scale * scale;
                p.at(pen + x, y0 + y) = {(sum[0] + n / 2) / n, (sum[1] + n / 2) / n,
                                         (sum[2] + n / 2) / n};
            }
        }
    }
}

Picture blankPicture() {
    Picture p;
    p.width = W;
    p.height = H;
    p.pixels.assign(static_cast<std::size_t>(W) * H, Rgb{});
    return p;
}

Picture renderText(int frame, double at, std::vector<int>* pens = nullptr, int scale = 1) {
    Picture p = blankPicture();
    char text[64];
    std::snprintf(text, sizeof text, "VESKAR DEMO FRAME %d", frame);
    renderLine(p, text, DEMO_TEXT_X, DEMO_TEXT_Y, 0x80FFFFFFu, at, pens, scale);
    return p;
}

// How much light the text gives, the frame's and the reference's, in all and
// per glyph (its cell and a pixel round it, as the window's scaling spreads
// it). The text matches when the whole line has 0.75 to 1.33 times the
// reference's and each glyph 0.6 to 1.6 times its own: missing glyphs, text
// at half the brightness the GS gives it, or at twice, fail.
struct TextLight {
    double frame = 0, reference = 0;
    double lowest = 1e9, highest = 0; // of the glyphs' ratios
    int lowestGlyph = -1, highestGlyph = -1;
    bool matches() const {
        return reference > 0 && frame >= 0.75 * reference && frame <= 1.33 * reference &&
               lowest >= 0.6 && highest <= 1.6;
    }
};

TextLight compareText(const Picture& frame, const Picture& reference, const std::vector<int>& pens,
                      int top = DEMO_TEXT_Y) {
    TextLight t;
    auto light = [](Rgb p) { return std::max({p.r, p.g, p.b}); };
    for (std::size_t k = 0; k < pens.size(); ++k) {
        double f = 0, r = 0;
        for (int y = top - 1; y <= top + DEMO_FONT_CELL; ++y) {
            for (int x = pens[k] - 1; x <= pens[k] + DEMO_FONT_CELL; ++x) {
                f += light(frame.at(x, y));
                r += light(reference.at(x, y));
            }
        }
        t.frame += f;
        t.reference += r;
        const double ratio = r > 0 ? f / r : 0;
        if (ratio < t.lowest) {
            t.lowest = ratio;
            t.lowestGlyph = static_cast<int>(k);
        }
        if (ratio > t.highest) {
            t.highest = ratio;
            t.highestGlyph = static_cast<int>(k);
        }
    }
    return t;
}

void printText(const char* what, const TextLight& t) {
    std::printf("%s: light %.0f of the reference's %.0f (%.2f); glyphs from %.2f (glyph %d) to "
                "%.2f (glyph %d)\n",
                what, t.frame, t.reference, t.reference > 0 ? t.frame / t.reference : 0.0, t.lowest,
                t.lowestGlyph, t.highest, t.highestGlyph);
}

bool inTextBox(int x, int y) {
    return x >= DEMO_TEXT_X - 8 && x < DEMO_TEXT_X + DEMO_TEXT_BOX_W && y >= DEMO_TEXT_Y - 8 &&
           y < DEMO_TEXT_Y + DEMO_TEXT_BOX_H;
}

// The mosaic, and the pixels next to it that the window's scaling blends
// with it: checked tile by tile against the CPU GS (checkMosaic).
bool inMosaic(int x, int y) {
    const int margin = edgeRadius + 1;
    return x < DEMO_MOSAIC_W + margin && y >= DEMO_MOSAIC_Y - margin &&
           y < DEMO_MOSAIC_Y + DEMO_MOSAIC_H + margin;
}

int channelDistance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The window's picture at each frame pixel's middle; the frame fills the
// window, or with `framed` its 4:3 middle, between bars, as movies are shown.
Picture frameOf(const Picture& window, bool framed = false) {
    const int left = framed ? (window.width - window.height * 4 / 3) / 2 : 0;
    const int across = window.width - 2 * left;
    Picture f;
    f.width = W;
    f.height = H;
    f.pixels.resize(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int wx =
                std::min(window.width - 1, left + static_cast<int>((x + 0.5) * across / W));
            const int wy =
                std::min(window.height - 1, static_cast<int>((y + 0.5) * window.height / H));
            f.at(x, y) = window.at(wx, wy);
        }
    }
    return f;
}

struct Comparison {
    long compared = 0, edges = 0, differing = 0;
    double meanDistance = 0;
    bool matches() const { return differing <= differingShare * compared; }
};

// Pixels within `border` of the frame's sides are left out too, and with
// `withoutMosaic` the mosaic, which checkMosaic checks.
Comparison compare(const Picture& frame, const Picture& reference, int border = 0,
                   bool withoutMosaic = false) {
    Comparison c;
    double total = 0;
    for (int y = border; y < H - border; ++y) {
        for (int x = border; x < W - border; ++x) {
            if (inTextBox(x, y) || (withoutMosaic && inMosaic(x, y))) {
                continue;
            }
            const Rgb want = reference.at(x, y);
            bool edge = false;
            for (int dy = -edgeRadius; dy <= edgeRadius && !edge; ++dy) {
                for (int dx = -edgeRadius; dx <= edgeRadius && !edge; ++dx) {
                    const int nx = std::clamp(x + dx, 0, W - 1), ny = std::clamp(y + dy, 0, H - 1);
                    edge = channelDistance(reference.at(nx, ny), want) > channelTolerance;
                }
            }
            if (edge) {
                ++c.edges;
                continue;
            }
            const int d = channelDistance(frame.at(x, y), want);
            ++c.compared;
            total += d;
            if (d > channelTolerance) {
                ++c.differing;
            }
        }
    }
    c.meanDistance = c.compared > 0 ? total / static_cast<double>(c.compared) : 0;
    return c;
}

void print(const char* what, const Comparison& c) {
    std::printf("%s: %ld pixels compared, %ld at edges left out, %ld differ (%.3f %%), mean "
                "channel distance %.2f\n",
                what, c.compared, c.edges, c.differing,
                c.compared > 0
                    ? 100.0 * static_cast<double>(c.differing) / static_cast<double>(c.compared)
                    : 0.0,
                c.meanDistance);
}

// ---- The mosaic ------------------------------------------------------------

// The mosaic as the CPU GS draws it from the words the boot program sends:
// its uploads, then a frame's tiles into the frame buffer at page 0, the
// packet the VU1 mesh's microprogram kicks in between. The text is not in
// it (the font routine writes those packets in the game): its tile stays
// black.
Picture renderMosaic() {
    std::vector<std::uint8_t> memory(veskar2::gs::localMemoryBytes);
    std::vector<std::uint64_t> privileged(256);
    veskar2::GsFrontend gs;
    gs.initialize(memory.data(), veskar2::gs::localMemoryBytes, privileged.data());
    auto owned = std::make_unique<veskar2::GSCpuBackend>();
    veskar2::GSCpuBackend* backend = owned.get();
    gs.setBackend(std::move(owned));
    // What the double buffer's drawing environment sets and the mosaic does
    // not: PRMODECONT and COLCLAMP.
    gs.writeRegister(0x1A, 1);
    gs.writeRegister(0x46, 1);
    std::vector<std::uint32_t> words(1 << 16);
    auto send = [&](unsigned int count) {
        gs.processGifPacket(reinterpret_cast<const std::uint8_t*>(words.data()), count * 4);
    };
    send(demo_mosaic_setup(words.data()));
    send(demo_mosaic_before_mesh(words.data(), 0));
    demo_mesh_packet(words.data());
    send(DEMO_MESH_QWORDS * 4);
    send(demo_mosaic_after_mesh(words.data(), 0, 1));
    std::vector<std::uint8_t> local;
    backend->copyLocalMemory(local);
    Picture p = blankPicture();
    for (int y = DEMO_MOSAIC_Y; y < DEMO_MOSAIC_Y + DEMO_MOSAIC_H; ++y) {
        for (int x = 0; x < DEMO_MOSAIC_W; ++x) {
            const std::uint32_t v = gs_manual::readAt(
                local.data(), gs_manual::PSMCT32,
                gs_manual::locate(gs_manual::PSMCT32, 0, 10, static_cast<std::uint32_t>(x),
                                  static_cast<std::uint32_t>(y)));
            p.at(x, y) = {static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                          static_cast<int>((v >> 16) & 0xFF)};
        }
    }
    return p;
}

const char* const tileNames[DEMO_MOSAIC_TILES] = {
    "the VU1 mesh through the depth test",
    "PSMCT32, nearest",
    "PSMCT24 uploaded in two pieces",
    "PSMT8 with a 32-bit CLUT",
    "PSMCT16, bilinear",
    "PSMT8 with a 16-bit CLUT, bilinear",
    "PSMT4 with a 32-bit CLUT at CSA 3",
    "PSMT4 with a 16-bit CLUT at CSA 5",
    "PSMT4 with the CLUT of CSA 3 kept",
    "mipmapped, level 1",
    "REGION_REPEAT",
    "render to texture, sampled back flipped",
    "a draw that samples its own frame",
    "lines and a line strip",
    "sprites blended by destination alpha",
    "an alpha-test cut-out",
    "text in two colours",
};

// A tile matches when, of its pixels not within two of an edge of the
// reference, at most 2 % differ by more than the channel tolerance, and of
// the pixels the tile's drawing gives (those off its background), at most
// 8 % find no pixel near their colour within one pixel in the frame: a
// missing or black tile fails the first, a broken or faint line the second.
// (Drawn at 6x, the second buffer's picture is sharper than the 1x one its
// bilinear read blurs: some 5 % of that tile's pixels stand apart.)
struct TileCheck {
    long compared = 0, differing = 0, drawn = 0, unfound = 0;
    bool matches() const {
        return differing <= 0.02 * static_cast<double>(compared) &&
               unfound <= 0.08 * static_cast<double>(drawn);
    }
};

TileCheck compareTile(const Picture& frame, const Picture& reference, unsigned t) {
    TileCheck c;
    const int x0 = static_cast<int>(t % DEMO_MOSAIC_COLUMNS) * DEMO_TILE;
    const int y0 = DEMO_MOSAIC_Y + static_cast<int>(t / DEMO_MOSAIC_COLUMNS) * DEMO_TILE;
    const Rgb background = reference.at(DEMO_TILE_X(t), DEMO_TILE_Y(t) + DEMO_TILE_INNER - 1);
    for (int y = y0; y < y0 + DEMO_TILE; ++y) {
        for (int x = x0; x < x0 + DEMO_TILE; ++x) {
            const Rgb want = reference.at(x, y);
            // The picture beside the mosaic is not in the reference: what the
            // window's scaling blends in from there is left out too.
            const int margin = edgeRadius + 1;
            bool edge = x >= DEMO_MOSAIC_W - margin || y < DEMO_MOSAIC_Y + margin ||
                        y >= DEMO_MOSAIC_Y + DEMO_MOSAIC_H - margin;
            for (int dy = -edgeRadius; dy <= edgeRadius && !edge; ++dy) {
                for (int dx = -edgeRadius; dx <= edgeRadius && !edge; ++dx) {
                    const int nx = std::clamp(x + dx, 0, W - 1), ny = std::clamp(y + dy, 0, H - 1);
                    edge = channelDistance(reference.at(nx, ny), want) > channelTolerance;
                }
            }
            if (!edge) {
                ++c.compared;
                c.differing += channelDistance(frame.at(x, y), want) > channelTolerance;
            }
            const bool inner = x >= DEMO_TILE_X(t) && x < DEMO_TILE_X(t) + DEMO_TILE_INNER &&
                               y >= DEMO_TILE_Y(t) && y < DEMO_TILE_Y(t) + DEMO_TILE_INNER;
            if (!inner || channelDistance(want, background) <= channelTolerance) {
                continue;
            }
            ++c.drawn;
            // Nearer the drawing's colour than half its way from the
            // background: a one-pixel line the window's scaling spreads over
            // two still counts, one drawn a sixth as wide does not.
            const int near = std::max(2 * channelTolerance, channelDistance(want, background) / 2);
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy) {
                for (int dx = -1; dx <= 1 && !found; ++dx) {
                    found = channelDistance(frame.at(x + dx, y + dy), want) <= near;
                }
            }
            c.unfound += !found;
        }
    }
    return c;
}

void printTile(const char* what, unsigned t, const TileCheck& c) {
    std::printf("mosaic tile %u (%s)%s: %ld pixels compared, %ld differ; %ld drawn pixels, %ld "
                "not found\n",
                t, tileNames[t], what, c.compared, c.differing, c.drawn, c.unfound);
}

// The text tile: each line's light against the font's rules (as the frame's
// text line), and its colour: the share of each channel in the line's light
// within 0.1 of the reference's.
struct LineColour {
    double share[3] = {0, 0, 0};
};

LineColour lineColour(const Picture& p, int top) {
    double sum[3] = {0, 0, 0};
    for (int y = top - 1; y <= top + DEMO_FONT_CELL; ++y) {
        for (int x = DEMO_MOSAIC_TEXT_X - 1; x < DEMO_MOSAIC_TEXT_X + DEMO_TILE_INNER; ++x) {
            const Rgb c = p.at(x, y);
            sum[0] += c.r;
            sum[1] += c.g;
            sum[2] += c.b;
        }
    }
    LineColour l;
    const double total = sum[0] + sum[1] + sum[2];
    for (int ch = 0; ch < 3; ++ch) {
        l.share[ch] = total > 0 ? sum[ch] / total : 0;
    }
    return l;
}

bool sameColour(const LineColour& a, const LineColour& b) {
    for (int ch = 0; ch < 3; ++ch) {
        if (std::abs(a.share[ch] - b.share[ch]) > 0.1) {
            return false;
        }
    }
    return true;
}

bool checkMosaicText(const Picture& frame, int scale) {
    struct Line {
        const char* text;
        int top;
        std::uint32_t colour, other;
    };
    const Line lines[2] = {
        {DEMO_MOSAIC_TEXT_1, DEMO_MOSAIC_TEXT_Y1, DEMO_MOSAIC_COLOUR_1, DEMO_MOSAIC_COLOUR_2},
        {DEMO_MOSAIC_TEXT_2, DEMO_MOSAIC_TEXT_Y2, DEMO_MOSAIC_COLOUR_2, DEMO_MOSAIC_COLOUR_1}};
    bool ok = true;
    for (const Line& l : lines) {
        Picture want = blankPicture(), swapped = blankPicture();
        std::vector<int> pens;
        renderLine(want, l.text, DEMO_MOSAIC_TEXT_X, l.top, l.colour, 0.0, &pens, scale);
        renderLine(swapped, l.text, DEMO_MOSAIC_TEXT_X, l.top, l.other, 0.0, nullptr, scale);
        char what[96];
        std::snprintf(what, sizeof what, "mosaic text '%s'", l.text);
        const TextLight light = compareText(frame, want, pens, l.top);
        printText(what, light);
        const LineColour seen = lineColour(frame, l.top);
        const LineColour wanted = lineColour(want, l.top);
        std::printf("%s: colour shares %.2f %.2f %.2f, the reference's %.2f %.2f %.2f\n", what,
                    seen.share[0], seen.share[1], seen.share[2], wanted.share[0], wanted.share[1],
                    wanted.share[2]);
        if (!light.matches()) {
            std::printf("FAIL: %s is missing or not as bright as the GS draws it\n", what);
            ok = false;
        }
        if (!sameColour(seen, wanted)) {
            std::printf("FAIL: %s is not in its colour\n", what);
            ok = false;
        }
        if (sameColour(seen, lineColour(swapped, l.top))) {
            std::printf("FAIL: the comparison cannot tell %s in the other line's colour\n", what);
            ok = false;
        }
    }
    return ok;
}

bool writePpm(const char* path, const Picture& p);

// The mipmapped tile as the GS's rule draws it: with the level of detail
// fixed (LCM 1) at K = 1.0, NEAREST_MIPMAP_NEAREST takes level 1, whose
// texel of a pixel is the level-0 coordinate the sprite gives it at its
// integer position, halved. The CPU GS samples the base level whatever
// TEX1 says (it has no mipmapping), so its picture of this tile is the
// reference only for a run on the CPU GS.
void mipTileByTheRule(Picture& p) {
    const unsigned t = 9;
    for (int y = 0; y < DEMO_TILE_INNER; ++y) {
        for (int x = 0; x < DEMO_TILE_INNER; ++x) {
            const unsigned u = static_cast<unsigned>(x * 32 / DEMO_TILE_INNER) >> 1;
            const unsigned v = static_cast<unsigned>(y * 32 / DEMO_TILE_INNER) >> 1;
            const std::uint32_t c = demo_mip_texel(1, u, v);
            p.at(DEMO_TILE_X(t) + x, DEMO_TILE_Y(t) + y) = {static_cast<int>(c & 0xFF),
                                                            static_cast<int>((c >> 8) & 0xFF),
                                                            static_cast<int>((c >> 16) & 0xFF)};
        }
    }
}

// Each tile against the CPU GS's (on another GS the mipmapped one against
// the rule, VX_DEMO_GS naming the GS that drew), and against the tile's
// background alone (the drawing missing), which it must not match. When a tile fails, the
// frame and the CPU GS's mosaic are written beside the window's picture
// (`keep`.frame.ppm and `keep`.cpu_gs.ppm).
bool checkMosaic(const Picture& frame, int scale, const std::string& keep) {
    Picture reference = renderMosaic();
    const char* gs = std::getenv("VX_DEMO_GS");
    if (gs != nullptr && std::string(gs) != "cpu") {
        mipTileByTheRule(reference);
        std::printf("mosaic tile 9 (%s): the GS's rule, not the CPU GS's base level\n",
                    tileNames[9]);
    }
    bool ok = true;
    for (unsigned t = 0; t < DEMO_MOSAIC_TILES; ++t) {
        if (t == DEMO_TEXT_TILE) {
            continue;
        }
        const TileCheck c = compareTile(frame, reference, t);
        printTile("", t, c);
        if (!c.matches()) {
            std::printf("FAIL: mosaic tile %u (%s) is not the CPU GS's\n", t, tileNames[t]);
            ok = false;
        }
        Picture missing = reference;
        const Rgb background = reference.at(DEMO_TILE_X(t), DEMO_TILE_Y(t) + DEMO_TILE_INNER - 1);
        for (int y = DEMO_TILE_Y(t); y < DEMO_TILE_Y(t) + DEMO_TILE_INNER; ++y) {
            for (int x = DEMO_TILE_X(t); x < DEMO_TILE_X(t) + DEMO_TILE_INNER; ++x) {
                missing.at(x, y) = background;
            }
        }
        const TileCheck m = compareTile(frame, missing, t);
        if (m.matches()) {
            printTile(" against its background alone", t, m);
            std::printf("FAIL: the comparison cannot tell mosaic tile %u (%s) missing\n", t,
                        tileNames[t]);
            ok = false;
        }
    }
    ok = checkMosaicText(frame, scale) && ok;
    if (!ok && (!writePpm((keep + ".frame.ppm").c_str(), frame) ||
                !writePpm((keep + ".cpu_gs.ppm").c_str(), reference))) {
        std::printf("the pictures could not be written beside %s\n", keep.c_str());
    }
    return ok;
}

int checkPicture(char** argv) {
    Picture window;
    std::string error;
    if (!readXwd(argv[1], window, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    Scene scene;
    scene.vu1Frame = std::atoi(argv[2]);
    scene.spriteX = std::atoi(argv[3]);
    scene.spriteY = std::atoi(argv[4]);
    const Picture frame = frameOf(window);
    std::printf("window %d x %d, frame %d, sprite at %d,%d\n", window.width, window.height,
                scene.vu1Frame, scene.spriteX, scene.spriteY);

    bool ok = true;
    const Comparison same = compare(frame, render(scene), 0, true);
    print("reference", same);
    if (!same.matches()) {
        std::printf("FAIL: the window's picture is not the reference's\n");
        ok = false;
    }

    // The font is grey on black; a coloured pixel in its box is something
    // else showing through.
    long lit = 0;
    long coloured = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (!inTextBox(x, y)) {
                continue;
            }
            const Rgb p = frame.at(x, y);
            const int high = std::max({p.r, p.g, p.b});
            const int low = std::min({p.r, p.g, p.b});
            if (high > 16) {
                (high - low <= 12 ? lit : coloured) += 1;
            }
        }
    }
    std::printf("text box: %ld lit pixels, %ld coloured\n", lit, coloured);
    if (lit < 200) {
        std::printf("FAIL: no text in the text box\n");
        ok = false;
    }
    if (coloured > 20) {
        std::printf("FAIL: coloured pixels in the text box\n");
        ok = false;
    }

    // The text's light against the GS's rules for its draw: the GS takes a
    // pixel's bilinear samples at its integer position, which spreads a
    // one-texel stroke over two pixels at a quarter of its light each.
    // The hardware renderer draws at its internal resolution
    // (VX_DEMO_TEXT_SCALE), where a stroke spreads less.
    const char* scaleText = std::getenv("VX_DEMO_TEXT_SCALE");
    const int scale = scaleText != nullptr ? std::clamp(std::atoi(scaleText), 1, 8) : 1;
    std::vector<int> pens;
    const Picture text = renderText(scene.vu1Frame, 0.0, &pens, scale);
    const TextLight light = compareText(frame, text, pens);
    printText("text", light);
    if (!light.matches()) {
        std::printf("FAIL: the text is missing or not as bright as the GS draws it\n");
        ok = false;
    }
    Picture halfText = text;
    for (Rgb& p : halfText.pixels) {
        p = {p.r / 2, p.g / 2, p.b / 2};
    }
    // Drawn finer, the text lies between the native draw and one sampled at
    // the pixels' centres: there the native draw is the wrong one to tell.
    const std::pair<const char*, Picture> wrongText[] = {
        {"text of half the light", halfText},
        scale == 1 ? std::pair<const char*, Picture>{"text sampled at the pixels' centres",
                                                     renderText(scene.vu1Frame, 0.5)}
                   : std::pair<const char*, Picture>{"text drawn at the native resolution",
                                                     renderText(scene.vu1Frame, 0.0)}};
    for (const auto& [what, reference] : wrongText) {
        const TextLight t = compareText(frame, reference, pens);
        printText(what, t);
        if (t.matches()) {
            std::printf("FAIL: the text's comparison cannot tell %s\n", what);
            ok = false;
        }
    }

    if (!checkMosaic(frame, scale, argv[1])) {
        ok = false;
    }

    Scene moved = scene;
    moved.spriteX += scene.spriteX + 16 + DEMO_SPRITE_SIZE <= W ? 16 : -16;
    Scene otherFrame = scene;
    otherFrame.vu1Frame += 20;
    Scene noTriangle = scene;
    noTriangle.vu1Triangle = false;
    const std::pair<const char*, Scene> wrong[] = {
        {"the sprite 16 pixels off", moved},
        {"the VU1 triangle of another frame", otherFrame},
        {"no VU1 triangle", noTriangle}};
    for (const auto& [what, s] : wrong) {
        const Comparison c = compare(frame, render(s), 0, true);
        print(what, c);
        if (c.matches()) {
            std::printf("FAIL: the comparison cannot tell %s\n", what);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

// A card file: `size` bytes, byte i being byteAt(i).
int checkSave(const char* path, unsigned size, unsigned (*byteAt)(unsigned)) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
        std::printf("FAIL: %s cannot be read\n", path);
        return 1;
    }
    if (bytes.size() != size) {
        std::printf("FAIL: %s holds %zu bytes, not %u\n", path, bytes.size(), size);
        return 1;
    }
    for (unsigned i = 0; i < size; ++i) {
        const unsigned got = static_cast<unsigned char>(bytes[i]);
        if (got != byteAt(i)) {
            std::printf("FAIL: byte %u of %s is %u, the demo wrote %u\n", i, path, got, byteAt(i));
            return 1;
        }
    }
    std::printf("%s: the %u bytes the demo wrote\n", path, size);
    return 0;
}

// ---- the figure scene

// A frame as 8-bit RGB in a binary PPM.
bool writePpm(const char* path, const Picture& p) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(p.pixels.size() * 3);
    for (const Rgb& c : p.pixels) {
        bytes.push_back(static_cast<std::uint8_t>(c.r));
        bytes.push_back(static_cast<std::uint8_t>(c.g));
        bytes.push_back(static_cast<std::uint8_t>(c.b));
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool readPpm(const char* path, Picture& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    f >> magic >> width >> height >> maximum;
    f.get();
    if (!f || magic != "P6" || maximum != 255 || width <= 0 || height <= 0 || width > 16384 ||
        height > 16384) {
        error = "not a binary PPM file of 8-bit channels";
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (f.gcount() != static_cast<std::streamsize>(bytes.size())) {
        error = "the PPM file is cut short";
        return false;
    }
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        out.pixels[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    }
    return true;
}

Rgb figurePartColour(unsigned p) {
    return {static_cast<int>(0x40u + (p * 53u) % 192u), static_cast<int>(0x40u + (p * 97u) % 192u),
            static_cast<int>(0x40u + (p * 29u) % 192u)};
}

struct Point {
    double x = 0, y = 0;
};

// Where part p's bone origin lands in the frame at `phase`: the origin row
// through the bone, the object matrix and the camera's screen matrix, as
// the microprogram multiplies them, less the drawing offset.
Point figurePartOrigin(unsigned p, float phase) {
    float bone[16], object[16], camera[48];
    demo_fig_bone(bone, p, phase);
    demo_fig_turn(object, 0.0f, 0.0f, 1.0f, 0.0f, -20.0f, 0.0f, 0.0f);
    demo_fig_camera(camera, phase);
    const float* screen = camera + 16;
    double row[4] = {bone[12], bone[13], bone[14], 1.0};
    for (const float* m : {static_cast<const float*>(object), screen}) {
        double next[4] = {0, 0, 0, 0};
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                next[c] += row[r] * m[r * 4 + c];
            }
        }
        std::copy(std::begin(next), std::end(next), std::begin(row));
    }
    return {row[0] - 2048.0 + W / 2, row[1] - 2048.0 + H / 2};
}

constexpr int figurePhases = 2 * DEMO_FIG_FRAMES; // half-frame steps
constexpr long figurePartPixels = 100;            // in the window
constexpr std::size_t figureMinParts = 12;

int checkFigure(char** argv) {
    Picture window;
    std::string error;
    if (!readXwd(argv[1], window, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    const Picture frame = frameOf(window);
    if (!writePpm(argv[2], frame)) {
        std::fprintf(stderr, "%s cannot be written\n", argv[2]);
        return 2;
    }
    // The parts' colours differ in red alone.
    std::array<int, 256> partOfRed;
    partOfRed.fill(-1);
    for (unsigned p = 0; p < DEMO_FIG_PARTS; ++p) {
        partOfRed[static_cast<std::size_t>(figurePartColour(p).r)] = static_cast<int>(p);
    }
    struct Sums {
        long n = 0;
        double x = 0, y = 0;
        int left = 0, right = 0, top = 0, bottom = 0;
    };
    // Read in the window, where the scaling's filter wears every part's
    // border down alike, so that the middle of what keeps the part's own
    // colour stays its middle.
    std::array<Sums, DEMO_FIG_PARTS> sums{};
    for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
            const Rgb c = window.at(x, y);
            const int p = partOfRed[static_cast<std::size_t>(c.r)];
            if (p < 0 || channelDistance(c, figurePartColour(static_cast<unsigned>(p))) != 0) {
                continue;
            }
            Sums& s = sums[static_cast<std::size_t>(p)];
            if (s.n++ == 0) {
                s.left = s.right = x;
                s.top = s.bottom = y;
            }
            s.x += x;
            s.y += y;
            s.left = std::min(s.left, x);
            s.right = std::max(s.right, x);
            s.top = std::min(s.top, y);
            s.bottom = std::max(s.bottom, y);
        }
    }
    // Parts cut by the window's sides, or seen so nearly edge on that few of
    // their pixels keep their own colour, are not used.
    std::vector<unsigned> parts;
    std::array<Point, DEMO_FIG_PARTS> seen{};
    const double toFrameX = static_cast<double>(W) / window.width;
    const double toFrameY = static_cast<double>(H) / window.height;
    for (unsigned p = 0; p < DEMO_FIG_PARTS; ++p) {
        const Sums& s = sums[p];
        if (s.n < figurePartPixels || s.left <= 2 || s.top <= 2 || s.right >= window.width - 3 ||
            s.bottom >= window.height - 3) {
            continue;
        }
        parts.push_back(p);
        seen[p] = {(s.x / static_cast<double>(s.n) + 0.5) * toFrameX - 0.5,
                   (s.y / static_cast<double>(s.n) + 0.5) * toFrameY - 0.5};
    }
    if (parts.size() < figureMinParts) {
        std::printf("no figure: %zu parts seen whole\n", parts.size());
        return 1;
    }
    std::array<double, DEMO_FIG_PARTS> weight{};
    double pixels = 0;
    for (unsigned p : parts) {
        pixels += static_cast<double>(sums[p].n);
    }
    for (unsigned p : parts) {
        weight[p] = static_cast<double>(sums[p].n) / pixels;
    }
    // Each phase's misfit: the root mean square distance of the parts after
    // the shift that fits that phase best.
    int best = -1;
    double bestMisfit = 0, nextMisfit = 0;
    Point bestShift;
    for (int step = 0; step < figurePhases; ++step) {
        std::array<Point, DEMO_FIG_PARTS> model{};
        // Weighed by their pixels: a large part's middle is the surer.
        Point shift;
        for (unsigned p : parts) {
            model[p] = figurePartOrigin(p, 0.5f * static_cast<float>(step));
            shift.x += (seen[p].x - model[p].x) * weight[p];
            shift.y += (seen[p].y - model[p].y) * weight[p];
        }
        double sum = 0;
        for (unsigned p : parts) {
            const double dx = seen[p].x - model[p].x - shift.x;
            const double dy = seen[p].y - model[p].y - shift.y;
            sum += (dx * dx + dy * dy) * weight[p];
        }
        const double misfit = std::sqrt(sum);
        if (best < 0 || misfit < bestMisfit) {
            nextMisfit = best < 0 ? misfit : bestMisfit;
            best = step;
            bestMisfit = misfit;
            bestShift = shift;
        } else if (misfit < nextMisfit || nextMisfit == bestMisfit) {
            nextMisfit = misfit;
        }
    }
    std::printf("phase %.1f misfit %.3f next %.3f shift %.2f,%.2f parts %zu\n", 0.5 * best,
                bestMisfit, nextMisfit, bestShift.x, bestShift.y, parts.size());
    return 0;
}

int checkSame(char** argv) {
    Picture a, b;
    std::string error;
    if (!readPpm(argv[1], a, error) || !readPpm(argv[2], b, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (a.width != b.width || a.height != b.height) {
        std::printf("FAIL: %d x %d against %d x %d\n", a.width, a.height, b.width, b.height);
        return 1;
    }
    auto nearEdge = [](const Picture& p, int x, int y) {
        const Rgb c = p.at(x, y);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = std::clamp(x + dx, 0, p.width - 1);
                const int ny = std::clamp(y + dy, 0, p.height - 1);
                if (channelDistance(p.at(nx, ny), c) != 0) {
                    return true;
                }
            }
        }
        return false;
    };
    long differing = 0, offEdges = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (channelDistance(a.at(x, y), b.at(x, y)) == 0) {
                continue;
            }
            ++differing;
            offEdges += !nearEdge(a, x, y) && !nearEdge(b, x, y);
        }
    }
    std::printf("%ld pixels differ, %ld of them not within a pixel of an edge\n", differing,
                offEdges);
    return offEdges == 0 ? 0 : 1;
}

// ---- the movie

// A movie picture as the demo shows it: each pixel a square of
// DEMO_MOVIE_SCALE x DEMO_MOVIE_SCALE frame pixels.
Picture enlargedMovie(const Picture& movie) {
    Picture f;
    f.width = W;
    f.height = H;
    f.pixels.resize(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            f.at(x, y) = movie.at(std::min(movie.width - 1, x / DEMO_MOVIE_SCALE),
                                  std::min(movie.height - 1, y / DEMO_MOVIE_SCALE));
        }
    }
    return f;
}

// Whether the window shows a picture framed for a movie: a 4:3 picture in
// the middle of the wider window, black bars at its sides.
bool framedBetweenBars(const Picture& window) {
    // The 4:3 picture's width in the window, and a margin for its filtered
    // edges.
    const int inner = window.height * 4 / 3;
    const int bar = (window.width - inner) / 2;
    const int margin = 4;
    if (bar < 4 * margin) {
        std::printf("FAIL: a window of %d x %d has no room for bars\n", window.width,
                    window.height);
        return false;
    }
    long barPixels = 0, litInBars = 0, picturePixels = 0, litInPicture = 0;
    for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
            const Rgb p = window.at(x, y);
            const bool lit = std::max({p.r, p.g, p.b}) > 16;
            if (x < bar - margin || x >= window.width - bar + margin) {
                ++barPixels;
                litInBars += lit;
            } else if (x >= bar + margin && x < window.width - bar - margin) {
                ++picturePixels;
                litInPicture += lit;
            }
        }
    }
    std::printf("window %d x %d: bars of %d pixels, %ld of %ld lit; picture %ld of %ld lit\n",
                window.width, window.height, bar, litInBars, barPixels, litInPicture,
                picturePixels);
    if (litInBars > barPixels / 1000 || litInPicture < picturePixels / 2) {
        std::printf("FAIL: the window's picture is not framed for a movie\n");
        return false;
    }
    return true;
}

int checkMovie(char** argv, const char* meanBound) {
    Picture window, held, other;
    std::string error;
    if (!readXwd(argv[1], window, error) || !readPpm(argv[2], held, error) ||
        !readPpm(argv[3], other, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    for (const Picture* p : {&held, &other}) {
        if (p->width != DEMO_MOVIE_WIDTH || p->height != DEMO_MOVIE_HEIGHT) {
            std::fprintf(stderr, "a movie picture of %d x %d, not %d x %d\n", p->width, p->height,
                         DEMO_MOVIE_WIDTH, DEMO_MOVIE_HEIGHT);
            return 2;
        }
    }
    // A movie picture is framed as movies are, whichever road decoded it
    // and however long the game holds it: between bars, the picture the
    // 4:3 middle. The window's outermost pixels mix the picture with what
    // lies beyond it as the window scales it: the frame's outermost line is
    // left out.
    bool ok = framedBetweenBars(window);
    const Picture framed = frameOf(window, true);
    const Comparison same = compare(framed, enlargedMovie(held), 1);
    const Comparison wrong = compare(framed, enlargedMovie(other), 1);
    print("the held movie picture", same);
    print("another movie picture", wrong);
    if (!same.matches()) {
        std::printf("FAIL: the window's picture is not ffmpeg's decode of the held picture\n");
        ok = false;
    }
    if (wrong.matches()) {
        std::printf("FAIL: the window's picture matches another movie picture too\n");
        ok = false;
    }
    if (meanBound != nullptr && same.meanDistance > std::atof(meanBound)) {
        std::printf("FAIL: the mean channel distance %.2f passes %s\n", same.meanDistance,
                    meanBound);
        ok = false;
    }
    return ok ? 0 : 1;
}

int checkFraming(const char* path) {
    Picture window;
    std::string error;
    if (!readXwd(path, window, error)) {
        std::fprintf(stderr, "%s: %s\n", path, error.c_str());
        return 2;
    }
    return framedBetweenBars(window) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "picture") {
        return checkPicture(argv + 1);
    }
    if (argc == 3 && std::string(argv[1]) == "save") {
        return checkSave(argv[2], DEMO_SAVE_BYTES, [](unsigned i) { return DEMO_SAVE_BYTE(i); });
    }
    if (argc == 3 && std::string(argv[1]) == "second-save") {
        return checkSave(argv[2], DEMO_SAVE2_BYTES, [](unsigned i) { return DEMO_SAVE2_BYTE(i); });
    }
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "movie") {
        return checkMovie(argv + 1, argc == 6 ? argv[5] : nullptr);
    }
    if (argc == 3 && std::string(argv[1]) == "framing") {
        return checkFraming(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "figure") {
        return checkFigure(argv + 1);
    }
    if (argc == 4 && std::string(argv[1]) == "same") {
        return checkSame(argv + 1);
    }
    std::fprintf(stderr,
                 "usage: vx_demo_run_check picture WINDOW.XWD HELD_FRAME SPRITE_X SPRITE_Y\n"
                 "       vx_demo_run_check save CARD_FILE\n"
                 "       vx_demo_run_check second-save CARD_FILE\n"
                 "       vx_demo_run_check movie WINDOW.XWD HELD.PPM OTHER.PPM [MEAN]\n"
                 "       vx_demo_run_check framing WINDOW.XWD\n"
                 "       vx_demo_run_check figure WINDOW.XWD FRAME.PPM\n"
                 "       vx_demo_run_check same FRAME.PPM FRAME.PPM\n");
    return 2;
}
