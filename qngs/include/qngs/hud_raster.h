#pragma once

// The analytic rasteriser the controller icons are drawn with: 16 samples per
// output pixel of the 2048 x 512 replacement, evaluated once per style into
// per-pixel coverage lists (recording) and resolved from the current palette
// on every rebuild (replay).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qnhud {

inline constexpr int kSheetWidth = 512;
inline constexpr int kSheetHeight = 128;
inline constexpr int kOutWidth = 2048;
inline constexpr int kOutHeight = 512;
inline constexpr std::size_t kSheetTexels = std::size_t{kSheetWidth} * kSheetHeight;
inline constexpr std::size_t kOutPixels = std::size_t{kOutWidth} * kOutHeight;

struct PaletteColour {
    std::int32_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const PaletteColour&) const = default;
};

PaletteColour colourOf(std::uint32_t texel);

// The 512 x 128 sheet enlarged four times by nearest neighbour.
void enlargeFourTimes(const std::uint32_t* source, int stride, std::uint32_t* output);

struct Paint {
    std::int32_t slot = -1; // negative: nothing there, the sample is not recorded
    float intensity = 1.0f;
    std::uint8_t background = 0;
};

struct CoverageEntry {
    std::uint8_t slot;
    std::uint8_t background;
    std::uint8_t count;
    float intensitySum;
};

struct CoveragePixel {
    std::uint32_t index;
    std::uint16_t reserved;
    std::uint16_t entryCount;
};

struct RecordedFill {
    std::vector<CoveragePixel> pixels;
    std::vector<CoverageEntry> entries;
    std::vector<std::uint32_t> firstEntry;
};

struct IconCanvas {
    const std::uint32_t* source = nullptr;
    int sourceStride = kSheetWidth;
    std::uint32_t* output = nullptr;
    std::vector<RecordedFill>* recorder = nullptr;
    const std::vector<RecordedFill>* replay = nullptr;
    std::size_t replayCursor = 0;
    bool recording() const { return recorder != nullptr; }
};

// Adds one sample's paint to a pixel's entry list (the merge rule of the
// recording); entries holds at most 16.
void addSample(std::vector<CoverageEntry>& entries, const Paint& paint);

// Resolves one recorded fill into the output from the palette.
void resolveFill(const RecordedFill& fill, std::span<const PaletteColour> palette,
                 std::uint32_t* output);

// The common body of every shape fill: records the rule's paints over the
// rectangle or replays the next recorded fill with the palette.
template <class Rule>
void rasterFill(IconCanvas& canvas, int x0, int y0, int x1, int y1,
                std::span<const PaletteColour> palette, Rule&& rule) {
    if (!canvas.recording()) {
        const RecordedFill& fill = (*canvas.replay)[canvas.replayCursor++];
        resolveFill(fill, palette, canvas.output);
        return;
    }
    RecordedFill fill;
    const std::size_t count = std::size_t(4 * (x1 - x0)) * std::size_t(4 * (y1 - y0));
    fill.pixels.reserve(count);
    fill.firstEntry.reserve(count);
    fill.entries.reserve(count + count / 4);
    std::vector<CoverageEntry> local;
    local.reserve(16);
    for (int py = 4 * y0; py < 4 * y1; ++py) {
        for (int px = 4 * x0; px < 4 * x1; ++px) {
            local.clear();
            for (int j = 0; j < 4; ++j) {
                const float v = (float(py) + (float(j) + 0.5f) / 4.0f) / 4.0f - float(y0);
                for (int i = 0; i < 4; ++i) {
                    const float u = (float(px) + (float(i) + 0.5f) / 4.0f) / 4.0f - float(x0);
                    addSample(local, rule(u, v));
                }
            }
            fill.pixels.push_back(
                {std::uint32_t(py * kOutWidth + px), 0, std::uint16_t(local.size())});
            fill.firstEntry.push_back(std::uint32_t(fill.entries.size()));
            fill.entries.insert(fill.entries.end(), local.begin(), local.end());
        }
    }
    canvas.recorder->push_back(std::move(fill));
}

struct Point {
    float x, y;
};

bool filletRectHit(float px, float py, float x0, float y0, float x1, float y1, float r);
bool convexPolygonHit(float px, float py, std::span<const Point> points, float inset);

// A convex polygon of up to five points with its orientation and edge
// lengths worked out once; hit() answers exactly as convexPolygonHit.
struct PreparedPolygon {
    explicit PreparedPolygon(std::span<const Point> points);
    bool hit(float px, float py, float inset) const;
    Point p[5];
    float ex[5], ey[5], length[5];
    float sign = 1.0f;
    int n = 0;
};
float segmentDistance(float px, float py, float ax, float ay, float bx, float by);
bool labelTextHit(float px, float py, std::string_view text, float x0, float y0, float x1, float y1,
                  float stroke);
PaletteColour dominantColour(const std::uint32_t* source, int stride, int x0, int y0, int x1,
                             int y1);

} // namespace qnhud
