/*
 * Packs a finished picture, four times the source size each way, into two binary layouts and
 * checks files already on disk against them. One layout keeps the source palette and indices
 * beside a picture reduced to twice the source size; the other replaces each finished pixel with
 * two palette entries and a blend between them. Both start with the same 12-byte header, built by
 * one helper for writers and checker alike, so a change of layout has to be made in the writer,
 * the checker and the size functions together.
 */
#include "veskar2/hd_textures.h"
#include "veskar2/hud_upscale.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

// Written to disk as it lies in memory, in the machine's byte order. The size assertion catches
// padding that would shift everything behind it.
struct HudFileHeader {
    char magic[4];
    std::int32_t width;
    std::int32_t height;
};
static_assert(sizeof(HudFileHeader) == 12);

HudFileHeader headerOf(const char* magic, const DiscTexture& texture) {
    HudFileHeader header{};
    // Copies exactly four characters; the literal's terminating zero is not stored.
    std::memcpy(header.magic, magic, 4);
    header.width = texture.width;
    header.height = texture.height;
    return header;
}

struct Rgb {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

float dot(const Rgb& a, const Rgb& b) {
    return a.r * b.r + a.g * b.g + a.b * b.b;
}
Rgb minus(const Rgb& a, const Rgb& b) {
    return {a.r - b.r, a.g - b.g, a.b - b.b};
}

} // namespace

// Expects finished to hold 4w x 4h RGBA pixels. Each output pixel averages a 2x2 block of them,
// alpha included.
bool writeSharpMap(const DiscTexture& texture, const std::vector<std::uint8_t>& finished,
                   const fs::path& path) {
    const int w2 = 2 * texture.width;
    const int h2 = 2 * texture.height;
    const std::size_t bw = 4 * static_cast<std::size_t>(texture.width);
    std::vector<std::uint8_t> sharp(static_cast<std::size_t>(w2) * h2 * 4);
    for (int y = 0; y < h2; ++y) {
        const std::uint8_t* top = &finished[static_cast<std::size_t>(2 * y) * bw * 4];
        const std::uint8_t* bottom = top + bw * 4;
        for (int x = 0; x < w2; ++x) {
            for (int c = 0; c < 4; ++c) {
                const std::size_t a = static_cast<std::size_t>(2 * x) * 4 + c;
                // Four bytes add up to at most 1020. Adding 2 before the shift rounds to nearest:
                // 10, 10, 11 and 11 sum to 42, and (42 + 2) >> 2 gives 11.
                const unsigned sum = top[a] + top[a + 4] + bottom[a] + bottom[a + 4];
                sharp[(static_cast<std::size_t>(y) * w2 + x) * 4 + c] =
                    static_cast<std::uint8_t>((sum + 2) >> 2);
            }
        }
    }
    const HudFileHeader header = headerOf("QNM1", texture);
    return writeFileAtomically(path,
                               {{&header, sizeof header},
                                {texture.palette.data(), texture.palette.size()},
                                {texture.indices.data(), texture.indices.size()},
                                {sharp.data(), sharp.size()}},
                               ".tmp");
}

// Looks for the pair of nearby palette colours whose connecting line in RGB passes closest to each
// finished pixel, and stores the pair with the position along that line. Finished alpha is not
// used.
bool writeSpriteSheet(const DiscTexture& texture, const std::vector<std::uint8_t>& finished,
                      const fs::path& path) {
    const int w = texture.width;
    const int h = texture.height;
    const int bw = 4 * w;
    const int bh = 4 * h;
    // The palette colours are recovered from the source pixels rather than from the palette bytes.
    // Entries no pixel uses stay black, but they never become candidates below.
    std::array<Rgb, 16> entry{};
    for (std::size_t i = 0; i < texture.indices.size(); ++i) {
        const std::uint8_t* p = &texture.pixels[i * 4];
        entry[texture.indices[i] & 15] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                          static_cast<float>(p[2])};
    }
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(bw) * bh * 2);
    for (int y = 0; y < bh; ++y) {
        const int sy = y / 4;
        for (int x = 0; x < bw; ++x) {
            const int sx = x / 4;
            // Candidates are the indices in the 3x3 source pixels around this one, clamped at the
            // picture's edges. This keeps out colours that do not occur nearby, even if they would
            // fit better.
            bool candidate[16] = {};
            for (int dy = -1; dy <= 1; ++dy) {
                const int ny = std::clamp(sy + dy, 0, h - 1);
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = std::clamp(sx + dx, 0, w - 1);
                    candidate[texture.indices[static_cast<std::size_t>(ny) * w + nx] & 15] = true;
                }
            }
            const std::size_t at = static_cast<std::size_t>(y) * bw + x;
            const std::uint8_t* p = &finished[at * 4];
            const Rgb c{static_cast<float>(p[0]), static_cast<float>(p[1]),
                        static_cast<float>(p[2])};
            int a = texture.indices[static_cast<std::size_t>(sy) * w + sx] & 15;
            int b = a;
            float t = 0.0f;
            const Rgb own = minus(c, entry[static_cast<std::size_t>(a)]);
            // The pixel's own entry gets a head start of 8 in squared distance, so small
            // deviations stay a pure colour. With an own error of 20 a blend must come below 12;
            // with an own error of 5 the bar is -3, which no blend can pass.
            float best = dot(own, own) - 8.0f;
            for (int j = 0; j < 16; ++j) {
                if (!candidate[j]) {
                    continue;
                }
                const Rgb& ej = entry[static_cast<std::size_t>(j)];
                for (int k = j + 1; k < 16; ++k) {
                    if (!candidate[k]) {
                        continue;
                    }
                    const Rgb d = minus(entry[static_cast<std::size_t>(k)], ej);
                    const float dd = dot(d, d);
                    const Rgb toC = minus(c, ej);
                    // Projects the colour onto the line from entry j to entry k and limits it to
                    // the segment. Two entries of equal colour give dd = 0, where t stays 0
                    // instead of dividing by zero.
                    const float tk = dd > 0.0f ? std::clamp(dot(toC, d) / dd, 0.0f, 1.0f) : 0.0f;
                    const Rgb off =
                        minus(c, Rgb{ej.r + tk * d.r, ej.g + tk * d.g, ej.b + tk * d.b});
                    const float error = dot(off, off);
                    if (best > error) {
                        best = error;
                        a = j;
                        b = k;
                        t = tk;
                    }
                }
            }
            // Low four bits hold the first entry, high four the second: a = 3 and b = 7 give 115.
            // The next byte is the weight of the second, so t = 0.5 is stored as 128.
            cells[at * 2] = static_cast<std::uint8_t>(a + 16 * b);
            cells[at * 2 + 1] = static_cast<std::uint8_t>(t * 255.0f + 0.5f);
        }
    }
    const HudFileHeader header = headerOf("QNS1", texture);
    return writeFileAtomically(path, {{&header, sizeof header}, {cells.data(), cells.size()}},
                               ".tmp");
}

// Judges a file by its exact size and its header; the data behind the header is not read.
bool hudFileValid(const DiscTexture& texture, const fs::path& path) {
    const bool map = texture.isMap();
    const std::uint64_t size = map ? sharpMapFileSize(texture.width, texture.height)
                                   : spriteSheetFileSize(texture.width, texture.height);
    std::error_code ec;
    // On an error file_size returns the largest value and sets ec, so a missing file ends here as
    // not valid.
    if (fs::file_size(path, ec) != size || ec) {
        return false;
    }
    HudFileHeader header{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) {
        return false;
    }
    const HudFileHeader expected = headerOf(map ? "QNM1" : "QNS1", texture);
    return std::memcmp(&header, &expected, sizeof header) == 0;
}

} // namespace veskar2
