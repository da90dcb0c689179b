/*
 * Prepares textures for a fourfold upscale and turns the upscaled picture into the final file.
 * Going out, the source is written as an RGB PNG with a border around it; coming back, the picture
 * must have exactly four times that bordered size. The border is then cut off, slow colour drift
 * is replaced by the source's own colours, and alpha is rebuilt from the source. The result goes
 * to the map writer, the sheet writer or a PNG, depending on the kind of texture. The border, the
 * blur and the grain test share one rule for wrapping or clamping at the edges, so they must keep
 * agreeing on it.
 */
#include "veskar2/hd_textures.h"
#include "veskar2/hud_upscale.h"

#include "png_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

// Border in source pixels on each side, which becomes 32 pixels after the upscale.
// writePaddedInput adds it and finishTexture removes it, so both depend on this one value.
constexpr int pad = 8;
constexpr int upscaledBorder = 4 * pad;
// The header is all that is read before the size is known to be right.
constexpr std::size_t pngHeaderBytes = 33;

struct EdgeModes {
    bool wrapAcross = false;
    bool wrapDown = false;
};

// Maps and sheets keep their edges; ordinary textures wrap where they
// repeat.
EdgeModes edgeModes(const DiscTexture& texture) {
    EdgeModes modes;
    // A texture with indices keeps both modes false, which means clamping, without its pixels
    // being measured.
    if (texture.indices.empty()) {
        modes.wrapAcross = repeatsAlong(texture, TextureAxis::across);
        modes.wrapDown = repeatsAlong(texture, TextureAxis::down);
    }
    return modes;
}

// Maps a position outside the line back into 0..n-1; n must be at least 1. The remainder of a
// negative number is negative in C++, hence the correction: with n = 8, position -3 becomes 5 when
// wrapping and 0 when clamping. Wrapping also holds for positions several lengths away, as with
// textures narrower than the border.
int edgeCoordinate(int p, int n, bool wrap) {
    if (wrap) {
        const int m = p % n;
        return m < 0 ? m + n : m;
    }
    return std::clamp(p, 0, n - 1);
}

// Cuts off the fraction, so callers that want rounding add 0.5 first.
std::uint8_t toByte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

} // namespace

// Sums the absolute red, green and blue differences between two columns (across) or two rows
// (down) and averages them over the line's pixels. Alpha is ignored. a and b must lie inside the
// texture.
double edgeDifference(const DiscTexture& texture, TextureAxis axis, int a, int b) {
    const int w = texture.width;
    const int lines = axis == TextureAxis::across ? texture.height : texture.width;
    if (lines <= 0) {
        return 0.0;
    }
    const std::uint8_t* p = texture.pixels.data();
    double sum = 0.0;
    for (int i = 0; i < lines; ++i) {
        const std::size_t at = axis == TextureAxis::across
                                   ? (static_cast<std::size_t>(i) * w + a) * 4
                                   : (static_cast<std::size_t>(a) * w + i) * 4;
        const std::size_t bt = axis == TextureAxis::across
                                   ? (static_cast<std::size_t>(i) * w + b) * 4
                                   : (static_cast<std::size_t>(b) * w + i) * 4;
        for (int c = 0; c < 3; ++c) {
            sum += std::abs(int{p[at + c]} - int{p[bt + c]});
        }
    }
    return sum / lines;
}

bool repeatsAlong(const DiscTexture& texture, TextureAxis axis) {
    const int n = axis == TextureAxis::across ? texture.width : texture.height;
    // With fewer than two lines there is no step to average, and n - 1 would be zero below.
    if (n < 2) {
        return false;
    }
    double steps = 0.0;
    for (int i = 1; i < n; ++i) {
        steps += edgeDifference(texture, axis, i - 1, i);
    }
    return 1.5 * steps / (n - 1) >= edgeDifference(texture, axis, 0, n - 1);
}

// Pixels must be tightly packed rows of three or four bytes per pixel, matching format. If
// encoding fails, no file is written.
bool writePngFile(const fs::path& path, const std::uint8_t* pixels, int width, int height,
                  PngPixels format) {
    std::vector<std::uint8_t> png;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // Texture pictures are many and large; light compression keeps the
    // maker's own share of the time small.
    const bool encoded = format == PngPixels::rgb24 ? encodeRgbPng(pixels, w, h, png, true)
                                                    : encodeRgbaPng(pixels, w, h, png, true);
    return encoded && writeFileAtomically(path, {{png.data(), png.size()}}, ".tmp");
}

// A 64 x 32 texture is written as 80 x 48, for which finishTexture later expects 320 x 192. Alpha
// is left out here and taken from the source again at the end.
bool writePaddedInput(const DiscTexture& texture, const fs::path& png) {
    const int w = texture.width;
    const int h = texture.height;
    const EdgeModes modes = edgeModes(texture);
    const int pw = w + 2 * pad;
    const int ph = h + 2 * pad;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pw) * ph * 3);
    std::uint8_t* out = rgb.data();
    for (int y = -pad; y < h + pad; ++y) {
        const int sy = edgeCoordinate(y, h, modes.wrapDown);
        for (int x = -pad; x < w + pad; ++x, out += 3) {
            const int sx = edgeCoordinate(x, w, modes.wrapAcross);
            const std::uint8_t* p = &texture.pixels[(static_cast<std::size_t>(sy) * w + sx) * 4];
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
        }
    }
    return writePngFile(png, rgb.data(), pw, ph, PngPixels::rgb24);
}

// Averages 17 neighbours, 8 on each side, with a running sum, so the cost does not grow with the
// width of the blur. stride is the distance in floats between successive positions, and lanes is
// how many adjacent values are blurred together. out must not overlap line, because values up to 8
// positions behind are still read after their output has been written. Lines shorter than 17 work
// too, since positions outside are wrapped or clamped.
void boxBlur17(const float* line, int count, int stride, float* out, bool wrap, int lanes) {
    if (count <= 0 || lanes <= 0) {
        return;
    }
    const auto at = [&](int p) {
        return line + static_cast<std::ptrdiff_t>(edgeCoordinate(p, count, wrap)) * stride;
    };
    const auto lanesOf = static_cast<std::size_t>(lanes);
    std::vector<float> sum(lanesOf, 0.0f);
    // Fills the window for position 0, which reaches from -8 to 8.
    for (int p = -8; p <= 8; ++p) {
        const float* v = at(p);
        for (std::size_t l = 0; l < lanesOf; ++l) {
            sum[l] += v[l];
        }
    }
    for (int i = 0; i < count; ++i) {
        float* o = out + static_cast<std::ptrdiff_t>(i) * stride;
        // Inside the line the positions need no wrapping or clamping.
        const bool inside = i >= 8 && i + 9 < count;
        // Once position i is written, the window moves on by one: i + 9 enters and i - 8 leaves.
        // For a count of 100 the direct path serves i = 8 to 90.
        const float* in = inside ? line + static_cast<std::ptrdiff_t>(i + 9) * stride : at(i + 9);
        const float* gone = inside ? line + static_cast<std::ptrdiff_t>(i - 8) * stride : at(i - 8);
        for (std::size_t l = 0; l < lanesOf; ++l) {
            o[l] = sum[l] / 17.0f;
            sum[l] += in[l] - gone[l];
        }
    }
}

void catmullRomPhaseWeights(float weights[4][4]) {
    for (int p = 0; p < 4; ++p) {
        const float c = (static_cast<float>(p) + 0.5f) * 0.25f - 0.5f;
        const float d = c - std::floor(c);
        weights[p][0] = ((1.0f - 0.5f * d) * d - 0.5f) * d;
        weights[p][1] = (1.5f * d - 2.5f) * d * d + 1.0f;
        weights[p][2] = ((2.0f - 1.5f * d) * d + 0.5f) * d;
        weights[p][3] = (0.5f * d - 0.5f) * d * d;
    }
}

// Pulls the average of each 4x4 block towards its source pixel. Every pass measures the remaining
// error per source pixel, enlarges it smoothly with the Catmull-Rom weights and adds it to the
// picture. Adding the plain error to whole blocks would leave visible steps at block borders.
// Alpha is untouched, and edges are clamped even for textures that wrap elsewhere.
void matchColourLevel(const DiscTexture& texture, std::vector<std::uint8_t>& finished, int passes) {
    // First of the four taps relative to the source pixel. Phases 0 and 1 lie before its centre
    // and start two pixels back; phases 2 and 3 lie after it and start one back.
    static constexpr int offsets[4] = {-2, -2, -1, -1};
    float weights[4][4];
    catmullRomPhaseWeights(weights);
    const int w = texture.width;
    const int h = texture.height;
    const int bw = 4 * w;
    const int bh = 4 * h;
    std::vector<float> u(static_cast<std::size_t>(bw) * bh);
    std::vector<float> residual(static_cast<std::size_t>(w) * h);
    std::vector<float> spread(static_cast<std::size_t>(bw) * h);
    for (int c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < u.size(); ++i) {
            // The channel stays in unclamped floats through all passes, so that small corrections
            // are not lost to rounding in between.
            u[i] = finished[i * 4 + c];
        }
        for (int pass = 0; pass < passes; ++pass) {
            for (int sy = 0; sy < h; ++sy) {
                for (int sx = 0; sx < w; ++sx) {
                    float sum = 0.0f;
                    for (int y = 4 * sy; y < 4 * sy + 4; ++y) {
                        const float* row = &u[static_cast<std::size_t>(y) * bw + 4 * sx];
                        for (int x = 0; x < 4; ++x) {
                            // Clamped for the measurement because the final bytes will be clamped
                            // too; the error then reflects what is really stored.
                            sum += std::clamp(row[x], 0.0f, 255.0f);
                        }
                    }
                    const std::size_t s = static_cast<std::size_t>(sy) * w + sx;
                    // 0.0625 is 1/16, the share of each pixel in the block. A source value of 100
                    // over a block averaging 96 leaves a residual of 4.
                    residual[s] = static_cast<float>(texture.pixels[s * 4 + c]) - sum * 0.0625f;
                }
            }
            // The enlargement is done in two steps, first across into spread (4w x h), then down
            // while adding to u. residual is complete before u changes, so every block in a pass
            // is measured against the same state.
            for (int sy = 0; sy < h; ++sy) {
                const float* r = &residual[static_cast<std::size_t>(sy) * w];
                float* t = &spread[static_cast<std::size_t>(sy) * bw];
                for (int k = 0; k < w; ++k) {
                    // Five source values cover the four phases of column k.
                    float v[5];
                    for (int j = 0; j < 5; ++j) {
                        v[j] = r[k >= 2 && k + 2 < w ? k - 2 + j : std::clamp(k - 2 + j, 0, w - 1)];
                    }
                    for (int phase = 0; phase < 4; ++phase) {
                        // Shifts the offsets -2 and -1 to starts 0 and 1 within the five fetched
                        // values.
                        const float* tap = v + (offsets[phase] + 2);
                        float sum = 0.0f;
                        for (int j = 0; j < 4; ++j) {
                            sum += weights[phase][j] * tap[j];
                        }
                        t[4 * k + phase] = sum;
                    }
                }
            }
            for (int y = 0; y < bh; ++y) {
                const int phase = y & 3;
                const float* rows[4];
                for (int j = 0; j < 4; ++j) {
                    rows[j] = &spread[static_cast<std::size_t>(
                                          std::clamp(y / 4 + offsets[phase] + j, 0, h - 1)) *
                                      bw];
                }
                float* out = &u[static_cast<std::size_t>(y) * bw];
                for (int x = 0; x < bw; ++x) {
                    float sum = 0.0f;
                    for (int j = 0; j < 4; ++j) {
                        sum += weights[phase][j] * rows[j][x];
                    }
                    out[x] += sum;
                }
            }
        }
        for (std::size_t i = 0; i < u.size(); ++i) {
            finished[i * 4 + c] = toByte(u[i] + 0.5f);
        }
    }
}

// Tells whether the upscale smoothed away fine texture. The finished picture is averaged back to
// source size, and the local brightness variation of both is compared there.
bool grainLost(const DiscTexture& texture, const std::vector<std::uint8_t>& finished) {
    const int w = texture.width;
    const int h = texture.height;
    const int bw = 4 * w;
    const EdgeModes modes = edgeModes(texture);
    const auto luma = [](const std::uint8_t* p) {
        return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    };
    std::vector<float> l0(static_cast<std::size_t>(w) * h);
    std::vector<float> l1(static_cast<std::size_t>(w) * h);
    for (int sy = 0; sy < h; ++sy) {
        for (int sx = 0; sx < w; ++sx) {
            const std::size_t s = static_cast<std::size_t>(sy) * w + sx;
            l0[s] = luma(&texture.pixels[s * 4]);
            float sum = 0.0f;
            for (int y = 4 * sy; y < 4 * sy + 4; ++y) {
                for (int x = 4 * sx; x < 4 * sx + 4; ++x) {
                    sum += luma(&finished[(static_cast<std::size_t>(y) * bw + x) * 4]);
                }
            }
            l1[s] = 0.0625f * sum;
        }
    }
    // Sums the squared difference between each pixel and the mean of its 3x3 neighbourhood, so
    // slow gradients count little and pixel-sized grain counts much.
    const auto detailEnergy = [&](const std::vector<float>& l) {
        double energy = 0.0;
        for (int sy = 0; sy < h; ++sy) {
            for (int sx = 0; sx < w; ++sx) {
                float sum = 0.0f;
                for (int dy = -1; dy <= 1; ++dy) {
                    const int y = edgeCoordinate(sy + dy, h, modes.wrapDown);
                    for (int dx = -1; dx <= 1; ++dx) {
                        sum += l[static_cast<std::size_t>(y) * w +
                                 edgeCoordinate(sx + dx, w, modes.wrapAcross)];
                    }
                }
                const double a = l[static_cast<std::size_t>(sy) * w + sx] - sum / 9.0f;
                energy += a * a;
            }
        }
        return energy;
    };
    // The energy is squared, so a quarter corresponds to half the contrast. With a source energy
    // of 400, a finished 90 counts as lost and 110 does not. A flat source has energy 0 and is
    // never reported as lost.
    return 0.25 * detailEnergy(l0) > detailEnergy(l1);
}

// Returns false if the upscaled file is unreadable, has another size or does not decode, or if the
// final write fails. The source pixels must be the same ones that writePaddedInput was given,
// since size, edges and colours are all derived from them again.
bool finishTexture(const DiscTexture& texture, const fs::path& upscaled,
                   const fs::path& finalFile) {
    const int w = texture.width;
    const int h = texture.height;
    const auto upW = static_cast<std::uint32_t>(4 * w + 2 * upscaledBorder);
    const auto upH = static_cast<std::uint32_t>(4 * h + 2 * upscaledBorder);
    // The header's size is checked before anything more is read or decoded:
    // a forged header must not make the decoder allocate gigabytes.
    {
        std::uint8_t header[pngHeaderBytes];
        std::ifstream in(upscaled, std::ios::binary);
        std::uint32_t headerW = 0;
        std::uint32_t headerH = 0;
        if (!in || !in.read(reinterpret_cast<char*>(header), sizeof header) ||
            !readPngSize(header, sizeof header, headerW, headerH) || headerW != upW ||
            headerH != upH) {
            return false;
        }
    }
    // An RGBA picture of that size with no compression at all, and more.
    const std::uintmax_t limit = std::uintmax_t{upW} * upH * 5 + (1u << 20);
    const std::vector<std::uint8_t> file = readWholeFile(upscaled, limit);
    std::vector<std::uint8_t> up;
    if (file.empty() || !decodePngRgba(file.data(), file.size(), upW, upH, up)) {
        return false;
    }

    const EdgeModes modes = edgeModes(texture);
    const int bw = 4 * w;
    const int bh = 4 * h;
    const std::size_t big = static_cast<std::size_t>(bw) * bh;
    // The source coordinates and fractions of every 4x column and row, for
    // the colours (edge modes) and for alpha (always clamped).
    struct Tap {
        int first, second, firstClamped, secondClamped;
        float fraction;
    };
    const auto taps = [](int n4, int n, bool wrap) {
        std::vector<Tap> list(static_cast<std::size_t>(n4));
        for (int i = 0; i < n4; ++i) {
            const float u = (static_cast<float>(i) + 0.5f) * 0.25f - 0.5f;
            // The cast cuts towards zero, so 1 is added first to make it round down for the
            // slightly negative positions at the start. For i = 0, u is -0.375, i0 becomes -1 and
            // the fraction 0.625; wrapping then blends in the last source pixel, while clamping
            // uses pixel 0 twice.
            const int i0 = static_cast<int>(u + 1.0f) - 1;
            list[static_cast<std::size_t>(i)] = {
                edgeCoordinate(i0, n, wrap), edgeCoordinate(i0 + 1, n, wrap),
                edgeCoordinate(i0, n, false), edgeCoordinate(i0 + 1, n, false),
                u - static_cast<float>(i0)};
        }
        return list;
    };
    const std::vector<Tap> across = taps(bw, w, modes.wrapAcross);
    const std::vector<Tap> down = taps(bh, h, modes.wrapDown);
    const std::uint8_t* src = texture.pixels.data();
    const auto sourceRow = [&](int y) { return src + static_cast<std::size_t>(y) * w * 4; };
    // Holds the source, enlarged bilinearly, minus the upscaled picture. Blurred and added back,
    // it restores the source's broad colours while the fine detail of the upscale survives.
    std::vector<float> difference(big * 3);
    std::vector<float> blurred(big * 3);
    std::vector<std::uint8_t> finished(big * 4);
    for (int y = 0; y < bh; ++y) {
        const Tap& ty = down[static_cast<std::size_t>(y)];
        const float fy = ty.fraction;
        const std::uint8_t* row0 = sourceRow(ty.first);
        const std::uint8_t* row1 = sourceRow(ty.second);
        const std::uint8_t* alpha0 = sourceRow(ty.firstClamped) + 3;
        const std::uint8_t* alpha1 = sourceRow(ty.secondClamped) + 3;
        // Starts 32 rows down and 32 pixels in, so the border is skipped.
        const std::uint8_t* upRow =
            &up[(static_cast<std::size_t>(y + upscaledBorder) * upW + upscaledBorder) * 4];
        float* diff = &difference[static_cast<std::size_t>(y) * bw * 3];
        std::uint8_t* alphaOut = &finished[static_cast<std::size_t>(y) * bw * 4 + 3];
        for (int x = 0; x < bw; ++x) {
            const Tap& tx = across[static_cast<std::size_t>(x)];
            const float fx = tx.fraction;
            const auto sample = [&](const std::uint8_t* p00, const std::uint8_t* p10,
                                    const std::uint8_t* p01, const std::uint8_t* p11) {
                return (static_cast<float>(*p00) * (1.0f - fx) + static_cast<float>(*p10) * fx) *
                           (1.0f - fy) +
                       (static_cast<float>(*p01) * (1.0f - fx) + static_cast<float>(*p11) * fx) *
                           fy;
            };
            const std::size_t x0 = static_cast<std::size_t>(tx.first) * 4;
            const std::size_t x1 = static_cast<std::size_t>(tx.second) * 4;
            for (std::size_t c = 0; c < 3; ++c) {
                diff[static_cast<std::size_t>(x) * 3 + c] =
                    sample(row0 + x0 + c, row0 + x1 + c, row1 + x0 + c, row1 + x1 + c) -
                    static_cast<float>(upRow[static_cast<std::size_t>(x) * 4 + c]);
            }
            const std::size_t a0 = static_cast<std::size_t>(tx.firstClamped) * 4;
            const std::size_t a1 = static_cast<std::size_t>(tx.secondClamped) * 4;
            // Alpha is the enlarged source alone, not blurred or corrected. It lies between 0 and
            // 255, so adding 0.5 rounds without leaving the byte.
            alphaOut[static_cast<std::size_t>(x) * 4] = static_cast<std::uint8_t>(
                sample(alpha0 + a0, alpha0 + a1, alpha1 + a0, alpha1 + a1) + 0.5f);
        }
    }
    // Along each row with the three colours side by side, then down all the
    // columns at once: the same sums per line as one line at a time.
    for (int y = 0; y < bh; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * bw * 3;
        boxBlur17(&difference[start], bw, 3, &blurred[start], modes.wrapAcross, 3);
    }
    // The second pass writes back into difference, whose old contents are no longer needed; from
    // here on it holds the blurred correction. The two buffers swap roles because the blur cannot
    // work in place.
    boxBlur17(blurred.data(), bh, bw * 3, difference.data(), modes.wrapDown, bw * 3);
    for (int y = 0; y < bh; ++y) {
        const std::uint8_t* upRow =
            &up[(static_cast<std::size_t>(y + upscaledBorder) * upW + upscaledBorder) * 4];
        for (int x = 0; x < bw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * bw + x;
            for (int c = 0; c < 3; ++c) {
                // An upscaled value of 120 with a correction of -4.3 gives 116.2 after the
                // rounding half, stored as 116.
                finished[i * 4 + c] =
                    toByte(static_cast<float>(upRow[x * 4 + c]) + difference[i * 3 + c] + 0.5f);
            }
        }
    }

    // Maps and sheets leave here with the blurred correction alone; the colour matching and the
    // grain test below do not apply to them.
    if (texture.isMap()) {
        return writeSharpMap(texture, finished, finalFile);
    }
    if (texture.isSpriteSheet()) {
        return writeSpriteSheet(texture, finished, finalFile);
    }
    // Textures without a palette get the block-by-block match and are written at 4x without a
    // grain test.
    if (texture.paletteSize == 0) {
        matchColourLevel(texture, finished);
        return writePngFile(finalFile, finished.data(), bw, bh, PngPixels::rgba32);
    }
    // If a palette texture lost its grain, the untouched source is written instead, so this final
    // file has the source's size and not four times it.
    if (grainLost(texture, finished)) {
        return writePngFile(finalFile, texture.pixels.data(), w, h, PngPixels::rgba32);
    }
    return writePngFile(finalFile, finished.data(), bw, bh, PngPixels::rgba32);
}

} // namespace veskar2
