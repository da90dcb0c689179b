// Checks what a run of the demo under veskar2 left behind, from the numbers
// the boot program itself is built from:
//   vx_demo_run_check picture WINDOW.XWD HELD_FRAME SPRITE_X SPRITE_Y
//   vx_demo_run_check save CARD_FILE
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
// save checks that the card file holds the bytes the demo wrote.
// Exit 0 when it all holds, 1 otherwise, 2 for a bad input.
#include "demo_layout.h"
#include "demo_picture.h"
#include "demo_vu1_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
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

bool inTextBox(int x, int y) {
    return x >= DEMO_TEXT_X - 8 && x < DEMO_TEXT_X + DEMO_TEXT_BOX_W && y >= DEMO_TEXT_Y - 8 &&
           y < DEMO_TEXT_Y + DEMO_TEXT_BOX_H;
}

int channelDistance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The window's picture at each frame pixel's middle.
Picture frameOf(const Picture& window) {
    Picture f;
    f.width = W;
    f.height = H;
    f.pixels.resize(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int wx =
                std::min(window.width - 1, static_cast<int>((x + 0.5) * window.width / W));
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

Comparison compare(const Picture& frame, const Picture& reference) {
    Comparison c;
    double total = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (inTextBox(x, y)) {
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
    const Comparison same = compare(frame, render(scene));
    print("reference", same);
    if (!same.matches()) {
        std::printf("FAIL: the window's picture is not the reference's\n");
        ok = false;
    }

    // The font is grey on black. How bright its strokes come out depends on
    // where the GS takes the glyphs' bilinear samples (at the pixel's centre
    // on the CPU GS, at its integer position on the Orvex GS, which halves a
    // one-texel stroke), so any grey well above black counts; a coloured
    // pixel there is something else showing through.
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
        const Comparison c = compare(frame, render(s));
        print(what, c);
        if (c.matches()) {
            std::printf("FAIL: the comparison cannot tell %s\n", what);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

int checkSave(const char* path) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
        std::printf("FAIL: %s cannot be read\n", path);
        return 1;
    }
    if (bytes.size() != DEMO_SAVE_BYTES) {
        std::printf("FAIL: %s holds %zu bytes, not %u\n", path, bytes.size(), DEMO_SAVE_BYTES);
        return 1;
    }
    for (unsigned i = 0; i < DEMO_SAVE_BYTES; ++i) {
        const unsigned got = static_cast<unsigned char>(bytes[i]);
        if (got != DEMO_SAVE_BYTE(i)) {
            std::printf("FAIL: byte %u of %s is %u, the demo wrote %u\n", i, path, got,
                        DEMO_SAVE_BYTE(i));
            return 1;
        }
    }
    std::printf("%s: the %u bytes the demo wrote\n", path, DEMO_SAVE_BYTES);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "picture") {
        return checkPicture(argv + 1);
    }
    if (argc == 3 && std::string(argv[1]) == "save") {
        return checkSave(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: vx_demo_run_check picture WINDOW.XWD HELD_FRAME SPRITE_X SPRITE_Y\n"
                 "       vx_demo_run_check save CARD_FILE\n");
    return 2;
}
