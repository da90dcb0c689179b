/*
 * Draws a HUD sheet at four times its size and sets its words again with smooth letters.
 * qnDrawHudSheet turns indices into colours, fills the output either by plain enlargement or with
 * colours taken from captured frames, and then draws the words over that picture. For each word,
 * analyseHudTextRegion measures the old letters and their two colours, and drawHudText replaces
 * them from a coverage mask. Words are shared among a small set of kept threads, while the sheet
 * buffers are static, so only one sheet may be drawn at a time.
 */
#include "qngs/hud.h"

#include "platform/system_info.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qnhud {
namespace {

// Only the value 1 has an effect, keeping all work on the calling thread. Any other value, 0
// included, lets the workers help and does not set their number.
std::atomic<unsigned> gDrawThreads{0};

// Workers for the per-word loop, started on first use and kept for the run:
// a sheet's words are a few milliseconds of work, less than starting threads
// for every sheet would cost.
class WordWorkers {
public:
    explicit WordWorkers(unsigned helpers) {
        for (unsigned t = 0; t < helpers; ++t) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    ~WordWorkers() {
        {
            // stop_ is set under the lock so that a worker between testing its condition and going
            // to sleep cannot miss the wake-up. The joins must finish before the mutex and
            // conditions are destroyed.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    // Runs body(i) for every i below count on the workers and the caller.
    void run(std::size_t count, const std::function<void(std::size_t)>& body) {
        {
            // The whole job is published under one lock, and the new epoch tells each worker that
            // it is there. Runs must not overlap, because there is room for only one job.
            std::lock_guard lock(mutex_);
            body_ = &body;
            count_ = count;
            next_.store(0);
            finished_ = 0;
            ++epoch_;
        }
        wake_.notify_all();
        take(body, count);
        std::unique_lock lock(mutex_);
        // Waits for every worker, even one that found no item left. body belongs to the caller and
        // next_ is reset by the next run, so no worker may still be in take when this returns.
        done_.wait(lock, [this] { return finished_ == threads_.size(); });
        body_ = nullptr;
    }

private:
    void take(const std::function<void(std::size_t)>& body, std::size_t count) {
        // fetch_add gives each index to one thread only. Each thread stops at its first number
        // that is not below count, so next_ ends higher than count.
        for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) {
            body(i);
        }
    }
    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Comparing epochs handles false wake-ups and late starters alike: a thread that first
            // gets here after run has raised the epoch to 1 still sees a difference from 0 and
            // joins in.
            wake_.wait(lock, [&] { return stop_ || epoch_ != seen; });
            if (stop_) {
                return;
            }
            seen = epoch_;
            const auto* body = body_;
            const std::size_t count = count_;
            // The lock is released during the work; otherwise the workers would run one after
            // another.
            lock.unlock();
            take(*body, count);
            lock.lock();
            if (++finished_ == threads_.size()) {
                done_.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t finished_ = 0;
    std::uint64_t epoch_ = 0;
    bool stop_ = false;
};

// Runs body(i) for every i below count: on the calling thread alone for one
// item or when set to one thread, otherwise shared with the workers.
void parallelItems(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) {
        return;
    }
    if (count == 1 || gDrawThreads.load() == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    // The caller works too, hence the minus one: 16 processors give 7 helpers, and a single one
    // still gives 1. The number is fixed at the first call that gets here.
    static WordWorkers workers(std::clamp(veskar2::usableProcessorCount(), 2u, 8u) - 1);
    workers.run(count, body);
}

bool opaque(std::uint32_t pixel) {
    // Alpha is the top byte, so any alpha of 1 or more counts as opaque.
    return pixel >= 0x01000000u;
}

} // namespace

void setHudDrawThreads(unsigned threads) {
    gDrawThreads.store(threads);
}

int luminance(std::uint32_t pixel) {
    const int r = int(pixel & 0xFF), g = int((pixel >> 8) & 0xFF), b = int((pixel >> 16) & 0xFF);
    // The weights add up to 10, so the result stays within 0 to 255: white gives 255 and pure
    // green 153.
    return (3 * r + 6 * g + b) / 10;
}

std::uint32_t channelMean(const std::uint32_t* pixels, std::size_t n) {
    std::uint64_t sums[4] = {};
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) {
            sums[c] += (pixels[i] >> (8 * c)) & 0xFF;
        }
    }
    std::uint32_t word = 0;
    for (int c = 0; c < 4; ++c) {
        // Adding n / 2 rounds to nearest: the values 1 and 2 give (3 + 1) / 2 = 2. n must not be
        // zero.
        word |= std::uint32_t((sums[c] + n / 2) / n) << (8 * c);
    }
    return word;
}

HudTextRegion analyseHudTextRegion(const std::uint32_t* expanded, const HudSheetItem& item) {
    HudTextRegion region;
    // The minimums start past the last column and row, so the first opaque pixel replaces them.
    // The maximums are exclusive, one past the last opaque pixel.
    region.minX = kSheetWidth;
    region.minY = kSheetHeight;
    std::vector<std::uint32_t> edge, inner;
    const int x0 = item.x0, x1 = item.x1, y0 = item.y0, y1 = item.y1;
    const int xEnd = std::min(x1, kSheetWidth), yEnd = std::min(y1, kSheetHeight);
    // Everything outside the item or the sheet counts as transparent, so a letter pixel on the
    // item's border is an edge pixel and a neighbouring word cannot hide it.
    const auto transparentAt = [&](int x, int y) {
        if (x < x0 || x >= x1 || y < y0 || y >= y1 || x >= kSheetWidth || y >= kSheetHeight ||
            x < 0 || y < 0) {
            return true;
        }
        return !opaque(expanded[std::size_t(y) * kSheetWidth + std::size_t(x)]);
    };
    for (int y = y0; y < yEnd; ++y) {
        for (int x = x0; x < xEnd; ++x) {
            const std::uint32_t p = expanded[std::size_t(y) * kSheetWidth + std::size_t(x)];
            if (!opaque(p)) {
                continue;
            }
            region.minX = std::min(region.minX, x);
            region.minY = std::min(region.minY, y);
            region.maxX = std::max(region.maxX, x + 1);
            region.maxY = std::max(region.maxY, y + 1);
            const bool isEdge = transparentAt(x - 1, y) || transparentAt(x + 1, y) ||
                                transparentAt(x, y - 1) || transparentAt(x, y + 1);
            (isEdge ? edge : inner).push_back(p);
        }
    }
    // Without both edge and inner pixels, or with less than 3 by 6 pixels, the two colours cannot
    // be told apart. The caller then leaves the enlarged picture of this item as it is.
    if (edge.empty() || inner.empty() || region.maxX - region.minX < 3 ||
        region.maxY - region.minY < 6) {
        return region;
    }
    region.outline = channelMean(edge.data(), edge.size());
    const int l = luminance(region.outline);
    // Puts the inner pixels that differ most in brightness from the outline first. The fill is the
    // mean of the first third, 10 of 30 for example, which keeps shades blended with the outline
    // out of it.
    std::stable_sort(inner.begin(), inner.end(), [l](std::uint32_t a, std::uint32_t b) {
        return std::abs(luminance(a) - l) > std::abs(luminance(b) - l);
    });
    region.fill = channelMean(inner.data(), std::max<std::size_t>(1, inner.size() / 3));
    region.ok = true;
    return region;
}

// Scales the mask into the old letters' box, works out each pixel's distance to the letters,
// clears the item and then paints the letters with an outline of the given radius. Sizes and
// radius are in output pixels.
void drawHudText(const HudTextMask& mask, const HudSheetItem& item, const HudTextRegion& region,
                 float radius, std::uint32_t* output) {
    const int W = 4 * (region.maxX - region.minX), H = 4 * (region.maxY - region.minY);
    const int r = int(radius + 0.5f);
    // Leaves room for the outline on all sides: a region of 20 by 8 gives 80 by 32, and radius 4
    // leaves 72 by 24 for the letters. If too little is left, the function returns before clearing
    // anything.
    const int iw = W - 2 * r, ih = H - 2 * r;
    if (iw < 2 || ih < 2 || mask.width <= 0 || mask.height <= 0 || mask.coverage.empty()) {
        return;
    }
    const int mw = mask.width, mh = mask.height;
    std::vector<float> C(std::size_t(W) * std::size_t(H), 0.0f);
    for (int i = 0; i < ih; ++i) {
        const int ys0 = int(std::int64_t(mh) * i / ih);
        // Each output row averages the mask rows it covers, and at least one. With 10 mask rows on
        // 24 output rows, the first reads row 0 and the last row 9.
        const int ys1 = std::max(int(std::int64_t(mh) * (i + 1) / ih), ys0 + 1);
        for (int j = 0; j < iw; ++j) {
            const int xs0 = int(std::int64_t(mw) * j / iw);
            const int xs1 = std::max(int(std::int64_t(mw) * (j + 1) / iw), xs0 + 1);
            std::uint32_t sum = 0;
            for (int ys = ys0; ys < ys1; ++ys) {
                const std::uint8_t* row = mask.coverage.data() + std::size_t(ys) * std::size_t(mw);
                for (int xs = xs0; xs < xs1; ++xs) {
                    sum += row[xs];
                }
            }
            C[std::size_t(i + r) * std::size_t(W) + std::size_t(j + r)] =
                float(sum) / float((ys1 - ys0) * (xs1 - xs0) * 255);
        }
    }
    const int DW = W + 2;
    // A border one pixel wide, filled with a huge distance, lets the passes below read all
    // neighbours without bounds checks.
    std::vector<float> D(std::size_t(DW) * std::size_t(H + 2), 1.0e9f);
    const auto at = [&](int x, int y) -> float& {
        return D[std::size_t(y + 1) * std::size_t(DW) + std::size_t(x + 1)];
    };
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (C[std::size_t(y) * std::size_t(W) + std::size_t(x)] >= 0.5f) {
                at(x, y) = 0.0f;
            }
        }
    }
    // The distance is found in two sweeps over the same array. This one carries it right and down,
    // the next one left and up; both are needed to reach pixels on every side of a letter. A
    // diagonal step costs 1.414.
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            float d = at(x, y);
            d = std::min({d, at(x - 1, y) + 1.0f, at(x, y - 1) + 1.0f,
                          std::min(at(x - 1, y - 1), at(x + 1, y - 1)) + 1.414f});
            at(x, y) = d;
        }
    }
    for (int y = H - 1; y >= 0; --y) {
        for (int x = W - 1; x >= 0; --x) {
            float d = at(x, y);
            d = std::min({d, at(x + 1, y) + 1.0f, at(x, y + 1) + 1.0f,
                          std::min(at(x - 1, y + 1), at(x + 1, y + 1)) + 1.414f});
            at(x, y) = d;
        }
    }
    // The cleared pixels keep the outline's colour with alpha 0, so that filtering across the edge
    // does not mix in a foreign colour.
    const std::uint32_t cleared = region.outline & 0x00FFFFFFu;
    for (int y = 4 * item.y0; y < std::min(4 * int(item.y1), kOutHeight); ++y) {
        for (int x = 4 * item.x0; x < std::min(4 * int(item.x1), kOutWidth); ++x) {
            output[std::size_t(y) * kOutWidth + std::size_t(x)] = cleared;
        }
    }
    const std::uint32_t o = region.outline, f = region.fill;
    const float outlineAlpha = float(o >> 24);
    for (int y = 0; y < H; ++y) {
        const int oy = 4 * region.minY + y;
        for (int x = 0; x < W; ++x) {
            const float c = C[std::size_t(y) * std::size_t(W) + std::size_t(x)];
            // The outline is full up to half a pixel inside the radius and gone half a pixel
            // beyond it: for radius 4, distance 3.5 gives 1, 4 gives 0.5 and 4.5 gives 0.
            const float g = std::clamp(radius + 0.5f - at(x, y), 0.0f, 1.0f);
            if (!(g > 0.0f || c > 0.0f)) {
                continue;
            }
            // From half coverage on, the pixel takes the fill's alpha; below that, the outline's
            // alpha faded by g. The colour blends separately, by coverage alone.
            const std::uint32_t alpha =
                c >= 0.5f ? (f >> 24) : std::uint32_t(outlineAlpha * g + 0.5f);
            const float t = std::min(1.0f, c);
            std::uint32_t word = alpha << 24;
            for (int ch = 0; ch < 3; ++ch) {
                const float oc = float((o >> (8 * ch)) & 0xFF), fc = float((f >> (8 * ch)) & 0xFF);
                word |= std::uint32_t(oc + (fc - oc) * t + 0.5f) << (8 * ch);
            }
            output[std::size_t(oy) * kOutWidth + std::size_t(4 * region.minX + x)] = word;
        }
    }
}

// Each pixel becomes four, and a corner takes a neighbour's colour only where the two neighbours
// beside it match and the others show a diagonal edge. No new colours arise, and pixels past the
// border count as equal to the centre. source must not lie in destination, which is resized first.
void scale2x(const std::uint32_t* source, int w, int h, std::vector<std::uint32_t>& destination) {
    destination.resize(std::size_t(4) * std::size_t(w) * std::size_t(h));
    const std::size_t dw = 2 * std::size_t(w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t E = source[std::size_t(y) * std::size_t(w) + std::size_t(x)];
            const std::uint32_t B = y > 0 ? source[std::size_t(y - 1) * std::size_t(w) + x] : E;
            const std::uint32_t H = y + 1 < h ? source[std::size_t(y + 1) * std::size_t(w) + x] : E;
            const std::uint32_t D = x > 0 ? source[std::size_t(y) * std::size_t(w) + x - 1] : E;
            const std::uint32_t F = x + 1 < w ? source[std::size_t(y) * std::size_t(w) + x + 1] : E;
            std::uint32_t* top = destination.data() + std::size_t(2 * y) * dw + 2 * std::size_t(x);
            std::uint32_t* bottom = top + dw;
            top[0] = (B == D && D != H && B != F) ? B : E;
            top[1] = (B == F && B != D && F != H) ? F : E;
            bottom[0] = (D == H && H != F && B != D) ? D : E;
            bottom[1] = (F == H && B != F && D != H) ? H : E;
        }
    }
}

// Learns which brightness in the captured frame stands for which palette colour, then colours the
// upscaled frame by that table. Every return of false comes before the first write to output, so
// the caller can still enlarge instead.
bool recolourHudFromFrames(const Frames& frames, const std::uint32_t* expanded,
                           const std::uint8_t* indices, const std::uint32_t* palette,
                           std::uint32_t* output) {
    if (frames.sourceWords.size() < kSheetTexels || frames.upscaledLuma.size() < kOutPixels) {
        return false;
    }
    double count[16] = {}, sum[16] = {};
    for (std::size_t j = 0; j < kSheetTexels; ++j) {
        const std::uint32_t word = frames.sourceWords[j];
        if (opaque(word)) {
            const int k = indices[j] & 0x0F;
            count[k] += 1.0;
            sum[k] += luminance(word);
        }
    }
    struct PointColour {
        float x;
        std::uint32_t colour;
    };
    std::vector<PointColour> points;
    double sw = 0, swx = 0, swy = 0, swxx = 0, swyy = 0, swxy = 0;
    for (int k = 0; k < 16; ++k) {
        if (count[k] == 0.0 || !opaque(palette[k])) {
            continue;
        }
        const double x = sum[k] / count[k];
        const double y = luminance(palette[k]);
        const double w = count[k];
        points.push_back({float(x), palette[k]});
        sw += w;
        swx += w * x;
        swy += w * y;
        swxx += w * x * x;
        swyy += w * y * y;
        swxy += w * x * y;
    }
    // Two points always lie on a line and would correlate perfectly, so at least three palette
    // colours are needed.
    if (points.size() < 3) {
        return false;
    }
    const double sxx = swxx - swx * swx / sw;
    const double syy = swyy - swy * swy / sw;
    // With no spread in either brightness the correlation would divide by zero. The negated form
    // also turns away NaN.
    if (!(sxx > 0.0) || !(syy > 0.0)) {
        return false;
    }
    const double correlation = (swxy - swx * swy / sw) / std::sqrt(sxx * syy);
    // Weighted by pixel count, frame and palette brightness must follow a line closely. The
    // absolute value also lets a reversed relation through, such as -0.9.
    if (!(std::fabs(correlation) >= 0.85)) {
        return false;
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const PointColour& a, const PointColour& b) { return a.x < b.x; });
    std::uint32_t table[256];
    for (int v = 0; v < 256; ++v) {
        std::size_t k = 0;
        while (k < points.size() && points[k].x < float(v)) {
            ++k;
        }
        if (k == 0) {
            table[v] = points.front().colour;
        } else if (k == points.size()) {
            table[v] = points.back().colour;
        } else {
            const PointColour& a = points[k - 1];
            const PointColour& b = points[k];
            // Between two points the colour is interpolated: with points at 100 and 200 and a
            // channel going from 40 to 80, brightness 150 gives 60. Brightness outside the points
            // takes the nearest end colour.
            const float t = (float(v) - a.x) / std::max(0.001f, b.x - a.x);
            std::uint32_t word = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const float ca = float((a.colour >> (8 * ch)) & 0xFF);
                const float cb = float((b.colour >> (8 * ch)) & 0xFF);
                word |= (std::uint32_t(int(t * (cb - ca) + ca + 0.5f)) & 0xFF) << (8 * ch);
            }
            table[v] = word;
        }
    }
    static std::vector<std::uint32_t> twice, fourTimes;
    scale2x(expanded, kSheetWidth, kSheetHeight, twice);
    scale2x(twice.data(), 2 * kSheetWidth, 2 * kSheetHeight, fourTimes);
    for (std::size_t j = 0; j < kOutPixels; ++j) {
        const std::uint32_t s = fourTimes[j];
        // Shape and alpha come from the sheet enlarged twice by two; the frame supplies only the
        // colour. The table's own alpha is masked off, since interpolated entries have none.
        output[j] =
            opaque(s) ? (s & 0xFF000000u) | (table[frames.upscaledLuma[j]] & 0x00FFFFFFu) : s;
    }
    return true;
}

} // namespace qnhud

using namespace qnhud;

void qnDrawHudSheet(std::uint64_t textureHash, std::uint64_t paletteHash,
                    const std::uint8_t* indices, const std::uint32_t* palette,
                    std::uint32_t* output) {
    static std::vector<std::uint32_t> expanded(kSheetTexels);
    for (std::size_t i = 0; i < kSheetTexels; ++i) {
        expanded[i] = palette[indices[i] & 0x0F];
    }
    std::shared_ptr<const Frames> frames;
    if (textureHash == kMainHudHash && qnHudMode() == 2) {
        frames = hudFramesForDraw(paletteHash, expanded.data());
    }
    if (!frames || !recolourHudFromFrames(*frames, expanded.data(), indices, palette, output)) {
        enlargeFourTimes(expanded.data(), kSheetWidth, output);
    }
    // Any hash other than the two name sheets selects sheet 0, not just the main HUD's.
    const int index = textureHash == kNameSheetAHash ? 1 : textureHash == kNameSheetBHash ? 2 : 0;
    const HudSheet& sheet = ensureHudSheets()[std::size_t(index)];
    const float radius = index == 0 ? 4.0f : 6.0f;
    // Runs after the background is complete, as the words are drawn over it. Each item writes only
    // inside its own rectangle times four, so the threads need no lock as long as the items of a
    // sheet do not overlap. masks and items must match index by index.
    parallelItems(sheet.items.size(), [&](std::size_t i) {
        const HudTextRegion region = analyseHudTextRegion(expanded.data(), sheet.items[i]);
        if (region.ok) {
            drawHudText(sheet.masks[i], sheet.items[i], region, radius, output);
        }
    });
}
