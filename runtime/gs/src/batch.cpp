// Draw batches: page hazards between the draws of a batch, the three flush
// modes, the band cut from the work histogram, the band job and the
// completion that leaves the serial page window as a serial run would.

#include "runtime/gs/gs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace veskar2 {
namespace {

// These formats keep their indices in the top byte of a 32-bit word, so they can share a page with
// a 24-bit buffer without sharing bytes. The hazard tests in queueDraw rest on this.
bool isHighTexture(uint32_t psm) {
    const uint32_t p = psm & 0x3F;
    return p == gs::PSMT8H || p == gs::PSMT4HL || p == gs::PSMT4HH;
}

// A 24-bit write leaves the top byte of the word alone, so for a high-byte texture such a buffer
// counts as not written.
bool is24Bit(uint32_t psm) {
    const uint32_t p = psm & 0x3F;
    return p == gs::PSMCT24 || p == gs::PSMZ24;
}

bool isPalettedFormat(uint32_t psm) {
    const uint32_t p = psm & 0x3F;
    return p == gs::PSMT4 || p == gs::PSMT8 || p == gs::PSMT8H || p == gs::PSMT4HL ||
           p == gs::PSMT4HH;
}

// Two rows of the buffer share memory: the scissor runs past the buffer's
// row of pages (so a pixel's page also belongs to a later row), or the range
// reaches the whole of local memory and wraps onto itself.
bool rowsShareMemory(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x1, uint32_t y1) {
    // Base-2 log of the page width in pixels: 64 by default, 128 for the 8-bit and 4-bit indexed
    // formats.
    uint32_t lw = 6;
    switch (psm & 0x3F) {
    case gs::PSMT8:
    case gs::PSMT4:
        lw = 7;
        break;
    default:
        break;
    }
    // With bw 10 and 64-pixel pages a row has 10 pages. x1 = 639 falls in page 9 and passes; x1 =
    // 640 falls in page 10, which is the first page of the next row of pages.
    const uint64_t pagesPerRow = (uint64_t(bw) * 64) >> lw;
    if ((uint64_t(x1) >> lw) >= pagesPerRow)
        return true;
    return pageRangeOf(bp, bw, psm, 0, 0, x1, y1).count >= gs::pageCount;
}

// Position of a texture access in serial drawing order: draw first, then row, column and the
// access number within the same pixel tags. Accesses from different bands become comparable
// through it.
struct AccessKey {
    uint32_t draw;
    int32_t row;
    int32_t column;
    uint32_t number;
    bool operator<(const AccessKey& o) const {
        if (draw != o.draw)
            return draw < o.draw;
        if (row != o.row)
            return row < o.row;
        if (column != o.column)
            return column < o.column;
        return number < o.number;
    }
};

AccessKey keyOf(const TexturePageWindow::Access& a) {
    return {a.tagDraw, int32_t(a.tagRow), int32_t(a.tagColumn), a.number};
}

} // namespace

// Gives the pixel box a draw may touch, clamped to the scissor. For example, x from 2048.5 to
// 2100.25 with ofx 32768 (2048 after the shift) and a scissor of 0 to 639 gives x0 = 0 and x1 =
// 53.
GSCpuBackend::DrawBox GSCpuBackend::drawBox(const GSRasterPrim& prim) {
    const GSContext& c = prim.context;
    const int n = std::clamp<int>(prim.vertexCount, 1, 3);
    float minX = prim.vertices[0].x, maxX = minX;
    float minY = prim.vertices[0].y, maxY = minY;
    bool nan = std::isnan(minX) || std::isnan(minY);
    for (int i = 1; i < n; ++i) {
        const float x = prim.vertices[i].x;
        const float y = prim.vertices[i].y;
        nan = nan || std::isnan(x) || std::isnan(y);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    // A NaN makes min and max meaningless, so the draw is charged with the whole scissor rather
    // than a box that might be too small.
    if (nan)
        return {c.scax0, c.scay0, c.scax1, c.scay1};
    const double ox = c.ofx >> 4;
    const double oy = c.ofy >> 4;
    if (c.scax0 > maxX - ox || minX - ox > c.scax1 + 1.0 || c.scay0 > maxY - oy ||
        minY - oy > c.scay1 + 1.0)
        return {};
    // The clamp is done in double before the cast, because converting an out-of-range floating
    // value to int32_t is undefined.
    auto clampTo = [](double v, double lo, double hi) {
        return static_cast<int32_t>(std::clamp(v, lo, hi));
    };
    DrawBox box;
    box.x0 = clampTo(std::floor(double(minX)) - ox, c.scax0, c.scax1);
    box.x1 = clampTo(std::ceil(double(maxX)) - ox, c.scax0, c.scax1);
    box.y0 = clampTo(std::floor(double(minY)) - oy, c.scay0, c.scay1);
    box.y1 = clampTo(std::ceil(double(maxY)) - oy, c.scay0, c.scay1);
    return box;
}

void GSCpuBackend::clearPending() {
    pending_.clear();
    lastPaletteVersion_ = ~0ull;
    writtenPages_ = frameWrittenPages_ = zWrittenPages_ = PageSet{};
    byte3WrittenPages_ = texturePages_ = lowTexturePages_ = PageSet{};
    batchTracked_ = false;
    batchTrackable_ = true;
    targetValid_ = false;
    workTotal_ = 0;
    std::fill(std::begin(workHistogram_), std::end(workHistogram_), 0);
}

// Drops the queued draws without drawing them. A batch already in flight is not touched.
void GSCpuBackend::resetBatchState() {
    clearPending();
}

void GSCpuBackend::runDrawAlone(const GSRasterPrim& prim) {
    // flushBatch may leave the queued draws running on the workers, so the second call has to wait
    // for them before this draw touches memory.
    flushBatch(gs::flushDrawAlone);
    completeInFlight();
    GsTimeScope scope(gs::timeAlone);
    ++aloneCount;
    if (gsStatsEnabled())
        gsStats().aloneDraws.fetch_add(1, std::memory_order_relaxed);
    DrawPrimitiveNow(prim, nullptr);
}

void GSCpuBackend::queueDraw(const GSRasterPrim& prim) {
    const GSContext& c = prim.context;
    const uint32_t fbw = c.fbw == 0 ? 1 : c.fbw;
    // The ranges start at 0,0 and not at the scissor's upper left corner, so they may cover more
    // pages than the draw writes. That can cost an extra flush but misses no hazard.
    const PageRange frameRange = pageRangeOf(c.fbp * 32, fbw, c.framePsm, 0, 0, c.scax1, c.scay1);
    const PageRange zRange = pageRangeOf(c.zbp * 32, fbw, c.zbufPsm, 0, 0, c.scax1, c.scay1);
    const bool textured = prim.attributes[2] != 0;
    PageRange texRange{0, 0};
    bool highTexture = false;
    if (textured) {
        const uint32_t wms = c.clamp & 3;
        const uint32_t wmt = (c.clamp >> 2) & 3;
        // Wrap modes 2 and 3 are the region modes, whose coordinates are not limited by the
        // texture size, so 1024 texels are assumed. A 256-wide texture with wms = 2 is therefore
        // checked as 1024 wide.
        const uint32_t tw = wms >= 2 ? 1024 : (prim.textureWidth == 0 ? 1 : prim.textureWidth);
        const uint32_t th = wmt >= 2 ? 1024 : (prim.textureHeight == 0 ? 1 : prim.textureHeight);
        texRange = pageRangeOf(c.tex.tbp0, c.tex.tbw, c.tex.psm, 0, 0, tw - 1, th - 1);
        highTexture = texRange.count != 0 && isHighTexture(c.tex.psm);
    }
    // Pages whose top byte may be written. The range is empty for a 24-bit buffer, which lets a
    // high-byte texture live in the same pages.
    const PageRange frameRange24 = is24Bit(c.framePsm) ? PageRange{0, 0} : frameRange;
    const PageRange zRange24 = is24Bit(c.zbufPsm) ? PageRange{0, 0} : zRange;

    // Bands are disjoint rows only when no two rows share memory.
    if (rowsShareMemory(c.fbp * 32, fbw, c.framePsm, c.scax1, c.scay1) ||
        rowsShareMemory(c.zbp * 32, fbw, c.zbufPsm, c.scax1, c.scay1)) {
        runDrawAlone(prim);
        return;
    }
    // Frame and Z in common pages, or a texture whose bytes the draw itself may overwrite, make
    // the result depend on pixel order across rows. Bands cannot keep that order.
    if (pageRangesOverlap(frameRange, zRange) ||
        (texRange.count != 0 &&
         (pageRangesOverlap(texRange, highTexture ? frameRange24 : frameRange) ||
          pageRangesOverlap(texRange, highTexture ? zRange24 : zRange)))) {
        runDrawAlone(prim);
        return;
    }
    // What is left here is a high-byte texture in the pages of a 24-bit buffer. The bytes are
    // disjoint but the page is shared, so the page copy a serial run would hold has to be rebuilt
    // from undo logs.
    const bool selfOverlap =
        pageRangesOverlap(texRange, frameRange) || pageRangesOverlap(texRange, zRange);
    const uint8_t type = prim.attributes[0] & 7;
    // Types 3 to 6 are the triangles and sprites; points and lines are not tracked.
    const bool trackable = textured && type >= 3 && type <= 6 &&
                           selectPixelOffsetFunction(c.framePsm) != nullptr &&
                           selectPixelOffsetFunction(c.zbufPsm) != nullptr;
    if (selfOverlap && !trackable) {
        runDrawAlone(prim);
        return;
    }
    const uint32_t target[5] = {c.fbp, fbw, c.framePsm, c.zbp, c.zbufPsm};
    const uint32_t tracked[4] = {frameRange.first & 0xFFFF, frameRange.count & 0xFFFF,
                                 zRange.first & 0xFFFF, zRange.count & 0xFFFF};
    const bool sameTracked = std::equal(tracked, tracked + 4, trackedKey_);

    if (!pending_.draws.empty()) {
        // The new draw would sample bytes that queued draws still have to write. A high-byte
        // texture conflicts just with writes that reach the top byte.
        const bool readsPending = highTexture ? byte3WrittenPages_.intersects(texRange)
                                              : writtenPages_.intersects(texRange);
        // The reverse case: the new draw would overwrite bytes that queued draws still have to
        // sample. Low textures conflict with any write to their pages, high-byte ones with writes
        // that reach the top byte.
        const bool writesPending =
            lowTexturePages_.intersects(frameRange) || lowTexturePages_.intersects(zRange) ||
            texturePages_.intersects(frameRange24) || texturePages_.intersects(zRange24);
        // Pages are shared although bytes are not, which is harmless to the pixels but matters for
        // the serial window.
        const bool needsTracking =
            batchTracked_ || selfOverlap || writtenPages_.intersects(texRange) ||
            texturePages_.intersects(frameRange) || texturePages_.intersects(zRange);
        // Tracking covers a batch as a whole, so the draws already queued must qualify too, and
        // they must use the same frame and Z ranges. An untracked batch can switch to tracking
        // just while clutDrawIndex is still 0.
        const bool canTrack = batchTrackable_ && trackable && sameTracked &&
                              (batchTracked_ || pending_.clutDrawIndex == 0);
        if (!targetValid_ || !std::equal(target, target + 5, targetKey_))
            flushBatch(gs::flushTargetChange);
        else if (zWrittenPages_.intersects(frameRange) || frameWrittenPages_.intersects(zRange))
            flushBatch(gs::flushTargetOverlap);
        else if (readsPending)
            flushBatch(gs::flushReadsPendingWrites);
        else if (writesPending)
            flushBatch(gs::flushWritesPendingReads);
        else if (needsTracking && !canTrack)
            flushBatch(gs::flushTrackMismatch);
    }

    // Reached with an empty queue either for a first draw or after one of the flushes above. The
    // new batch takes its ranges from this draw.
    if (pending_.draws.empty()) {
        std::copy(tracked, tracked + 4, trackedKey_);
        batchTrackable_ = trackable;
    }
    batchTrackable_ = batchTrackable_ && trackable && std::equal(tracked, tracked + 4, trackedKey_);
    if (!batchTracked_ &&
        (selfOverlap || writtenPages_.intersects(texRange) ||
         texturePages_.intersects(frameRange) || texturePages_.intersects(zRange))) {
        batchTracked_ = true;
        if (gsStatsEnabled()) {
            GSStatsCounters& s = gsStats();
            s.trackedStarts[selfOverlap ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
            const uint32_t last[7] = {c.fbp,      c.framePsm, c.zbp, c.zbufPsm,
                                      c.tex.tbp0, c.tex.psm,  type};
            for (int i = 0; i < 7; ++i)
                s.lastTrackedStart[i].exchange(last[i], std::memory_order_relaxed);
        }
    }
    std::copy(target, target + 5, targetKey_);
    targetValid_ = true;
    const PageSet frameSet = PageSet::fromRange(frameRange);
    const PageSet zSet = PageSet::fromRange(zRange);
    const PageSet texSet = PageSet::fromRange(texRange);
    // The sets grow after the tests, so a draw is compared with its predecessors and not with
    // itself.
    writtenPages_ |= frameSet;
    writtenPages_ |= zSet;
    frameWrittenPages_ |= frameSet;
    zWrittenPages_ |= zSet;
    byte3WrittenPages_ |= PageSet::fromRange(frameRange24);
    byte3WrittenPages_ |= PageSet::fromRange(zRange24);
    texturePages_ |= texSet;
    if (!highTexture)
        lowTexturePages_ |= texSet;

    int32_t paletteIndex = -1;
    if (textured && isPalettedFormat(c.tex.psm)) {
        const uint64_t key = uint64_t(prim.texa.aem) | uint64_t(prim.texa.ta1) << 8 |
                             uint64_t(prim.texa.ta0) << 16 | uint64_t(c.tex.psm) << 24 |
                             uint64_t(c.tex.csa) << 32 | uint64_t(c.tex.csm) << 40 |
                             uint64_t(c.tex.cpsm) << 48;
        // The palette is built while queuing, since the bands run later and read it through a
        // pointer. Just the last key is compared: draws using A, A, B, A yield three palettes with
        // indices 0, 0, 1, 2.
        if (pending_.palettes.empty() || clutVersion_ != lastPaletteVersion_ ||
            key != lastPaletteKey_) {
            pending_.palettes.emplace_back();
            buildPalette(c.tex, prim.texa, pending_.palettes.back());
            lastPaletteVersion_ = clutVersion_;
            lastPaletteKey_ = key;
        }
        paletteIndex = static_cast<int32_t>(pending_.palettes.size()) - 1;
    }
    const DrawBox box = drawBox(prim);
    const bool empty = box.x1 < box.x0 || box.y1 < box.y0;
    pending_.draws.push_back(prim);
    pending_.paletteIndex.push_back(paletteIndex);
    // The range is one row wider than the box on both sides. An empty box becomes 0 to -1, which
    // passes the test in runBandAlone for the band holding rows -1 and 0, so the draw still
    // reaches the first band and no other.
    pending_.rowRanges.emplace_back(empty ? 0 : box.y0 - 1, empty ? -1 : box.y1 + 1);
    if (!empty) {
        const uint64_t width = uint64_t(box.x1 - box.x0 + 1);
        // Buckets are 8 rows high, and 8 is added to the width as a fixed cost per row. A box 100
        // wide over rows 5 to 20 adds 3*108 = 324, 8*108 = 864 and 5*108 = 540 to buckets 0, 1 and
        // 2, while workTotal_ grows by the plain area, 1600.
        for (int32_t b = box.y0 / 8; b <= box.y1 / 8 && 8 * b < 2048; ++b) {
            if (b < 0)
                continue;
            const int32_t lo = std::max(box.y0, 8 * b);
            const int32_t hi = std::min(box.y1, 8 * b + 7);
            workHistogram_[b] += uint64_t(hi - lo + 1) * (width + 8);
        }
        workTotal_ += width * uint64_t(box.y1 - box.y0 + 1);
    }
    // Bounds the memory and delay of a batch. By area, the fifteenth full 640 by 448 draw reaches
    // the limit.
    if (pending_.draws.size() >= 8192 || workTotal_ >= 4194304)
        flushBatch(gs::flushFull);
}

void GSCpuBackend::flushBatch(uint8_t reason) {
    // At most one batch is in flight. It must be completed even when nothing is queued, since
    // callers rely on this to wait, and the window test below needs its final state.
    completeInFlight();
    if (pending_.draws.empty())
        return;
    const bool stats = gsStatsEnabled();
    if (reason < flushCounts.size())
        ++flushCounts[reason];
    if (stats && reason < 14)
        gsStats().flushes[reason].fetch_add(1, std::memory_order_relaxed);
    const bool parallel = workTotal_ >= 16384 && workerCount() >= 2;
    const bool stale = !serialWindowMatchesMemory(serialWindow_, memory_);
    int mode; // 0 tracked, 1 untracked, 2 serial
    bool inlineRun = false;
    // A tracked batch too small for the workers still runs through the launch path, as one band on
    // this thread. A window that no longer matches memory forces the serial path, because the
    // completion step reasons from memory contents.
    if (batchTracked_ && !stale) {
        mode = 0;
        inlineRun = !parallel;
    } else if (batchTracked_ || !parallel || stale) {
        mode = 2;
    } else {
        mode = 1;
        // The window was just found equal to memory, so the copy is not needed. LaunchInFlight
        // takes a fresh one if this batch writes the page.
        serialWindow_.servingCopy = false;
    }
    GsTimeScope scope(mode == 0   ? gs::timeTracked
                      : mode == 1 ? gs::timeUntracked
                                  : gs::timeSerialBatch);
    ++modeCounts[mode];
    modeDraws[mode] += pending_.draws.size();
    if (stats) {
        GSStatsCounters& s = gsStats();
        s.batches[mode].fetch_add(1, std::memory_order_relaxed);
        s.batchDraws[mode].fetch_add(pending_.draws.size(), std::memory_order_relaxed);
        s.batchWork[mode].fetch_add(workTotal_, std::memory_order_relaxed);
    }
    if (mode == 2) {
        for (size_t i = 0; i < pending_.draws.size(); ++i) {
            const int32_t p = pending_.paletteIndex[i];
            DrawPrimitiveNow(pending_.draws[i], p >= 0 ? &pending_.palettes[p] : nullptr);
        }
    } else {
        LaunchInFlight(mode == 0, inlineRun);
    }
    // After a launch pending_ holds the previous batch's vectors, swapped in, so this clears those
    // and not the running draws. The page sets and histogram may be cleared now because the launch
    // has already used them.
    clearPending();
}

// Cuts the rows into half-open bands of about equal work. Buckets 324, 864, 540 with two bands:
// the total is 1728, 2*324 is too little, 2*1188 = 2376 is enough, so the cut falls at row 16. The
// outer ends stay open so rows beyond the histogram belong to a band too.
void GSCpuBackend::cutBands(const uint64_t* buckets, uint32_t bandCount,
                            std::vector<std::pair<int32_t, int32_t>>& bands) {
    bands.assign(bandCount, {INT32_MIN, INT32_MAX});
    uint64_t total = 0;
    for (int b = 0; b < 256; ++b)
        total += buckets[b];
    uint32_t i = 0;
    int32_t start = INT32_MIN;
    uint64_t e = 0;
    for (int b = 0; b < 256; ++b) {
        e += buckets[b];
        // One heavy bucket can fill several shares at once. The extra bands then begin and end on
        // the same row, and runBandAlone skips them.
        while (i + 1 < bandCount && uint64_t(bandCount) * e >= total * (i + 1)) {
            bands[i] = {start, 8 * b + 8};
            start = 8 * b + 8;
            ++i;
        }
    }
    bands[i] = {start, INT32_MAX};
    for (uint32_t k = i + 1; k < bandCount; ++k)
        bands[k] = {INT32_MAX, INT32_MAX};
}

// Sorts band indices by falling work, so that long bands start early and short ones fill the end
// of the job. Equal bands keep their order from top to bottom.
void GSCpuBackend::orderBandsByWork(const uint64_t* buckets,
                                    const std::vector<std::pair<int32_t, int32_t>>& bands,
                                    std::vector<uint32_t>& order) {
    std::vector<uint64_t> work(bands.size(), 0);
    for (size_t i = 0; i < bands.size(); ++i) {
        const int64_t first = std::max<int64_t>(bands[i].first, 0) / 8;
        const int64_t last = (std::min<int64_t>(bands[i].second, 2048) + 7) / 8 - 1;
        for (int64_t b = first; b <= last && b < 256; ++b)
            work[i] += buckets[b];
    }
    order.resize(bands.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return work[a] > work[b]; });
}

void GSCpuBackend::LaunchInFlight(bool tracked, bool inlineRun) {
    // The batch is about to write the page the window reads straight from memory. A serial run
    // would go on sampling the old bytes until it changed pages, so they are saved before any band
    // starts.
    if (!serialWindow_.servingCopy && serialWindow_.currentPage != TexturePageWindow::none &&
        writtenPages_.contains(serialWindow_.currentPage / gs::pageBytes) && memory_ != nullptr) {
        std::memcpy(serialWindow_.copy, memory_ + serialWindow_.currentPage, gs::pageBytes);
        serialWindow_.servingCopy = true;
    }
    windowPageAtLaunch_ = serialWindow_.currentPage;
    // Many small bands per worker even out wrong work estimates: four workers share 128 bands. An
    // inline run needs one band for all rows.
    const uint32_t bandCount = inlineRun ? 1 : 32 * workerCount();
    if (!inlineRun)
        workers();
    cutBands(workHistogram_, bandCount, bandRanges_);
    orderBandsByWork(workHistogram_, bandRanges_, bandOrder_);
    inFlightTracked_ = tracked;
    // Only pages both sampled and written in this batch can differ from what a serial window would
    // hold, so bands get this set as their tracked pages.
    for (int w = 0; w < 8; ++w)
        readWrittenPages_.words[w] = texturePages_.words[w] & writtenPages_.words[w];
    while (bandWindows_.size() < bandCount)
        bandWindows_.push_back(std::make_unique<TexturePageWindow>());
    for (uint32_t b = 0; b < bandCount; ++b) {
        TexturePageWindow& w = *bandWindows_[b];
        w.forgetPage();
        w.protect = false;
        w.trace = tracked;
        w.lastTracedPage = TexturePageWindow::none;
        w.lastAccess = {};
        w.previousAccess = {};
        w.previousSameTags = false;
        w.accessCount = 0;
        w.rangeFirst[0] = w.rangeFirst[1] = 0;
        w.rangeCount[0] = w.rangeCount[1] = 0;
    }
    if (tracked) {
        if (undoLogs_.size() < bandCount)
            undoLogs_.resize(bandCount);
        for (uint32_t b = 0; b < bandCount; ++b)
            undoLogs_[b].clear();
    } else {
        sampleMarks_.assign(bandCount, GSSampleMark{});
    }
    if (countPixels)
        bandStats_.assign(bandCount, GSBandStats{});
    else
        bandStats_.clear();
    // The swap hands the draws to the bands and keeps the vectors' storage for reuse. It and the
    // fields below must be set before the job starts, as the bands read them without a lock.
    std::swap(pending_, inFlight_);
    bandCount_ = bandCount;
    nextBand_.store(0);
    if (!bandJob_)
        bandJob_ = [this](uint32_t participant) { runBand(participant); };
    inFlightActive_ = true;
    inFlightInline_ = inlineRun;
    // An inline run is finished on return, but its window and statistics are still merged later by
    // completeInFlight.
    if (inlineRun)
        runBandAlone(0);
    else
        workers_->start(&bandJob_);
}

void GSCpuBackend::runBand(uint32_t) {
    for (;;) {
        // The atomic counter gives out positions in bandOrder_, so no band is run twice, whichever
        // participant asks.
        const uint32_t position = nextBand_.fetch_add(1);
        if (position >= bandCount_)
            return;
        runBandAlone(bandOrder_[position]);
    }
}

void GSCpuBackend::runBandAlone(uint32_t index) {
    GSRasterBand band;
    band.rowBegin = bandRanges_[index].first;
    band.rowEnd = bandRanges_[index].second;
    band.pageWindow = bandWindows_[index].get();
    if (inFlightTracked_) {
        band.tracked = true;
        band.undoLog = &undoLogs_[index];
        band.trackedPages = &readWrittenPages_;
    } else {
        band.sampleMark = &sampleMarks_[index];
    }
    band.stats = bandStats_.empty() ? nullptr : &bandStats_[index];
    band.spansAllowed = true;
    if (band.rowBegin >= band.rowEnd)
        return;
    // Draws keep their queue order within a band, and bands own disjoint rows, so overlapping
    // pixels end up as in a serial run. The index also orders records from different bands.
    for (size_t i = 0; i < inFlight_.draws.size(); ++i) {
        const auto& range = inFlight_.rowRanges[i];
        if (range.second < band.rowBegin || range.first >= band.rowEnd)
            continue;
        band.drawIndex = static_cast<uint32_t>(i);
        const int32_t p = inFlight_.paletteIndex[i];
        band.clutSnapshot = p >= 0 ? &inFlight_.palettes[p] : nullptr;
        RasterizePrimitive(inFlight_.draws[i], band);
    }
}

// Waits for the running batch and folds its results into the serial state. Calling it again does
// nothing, because the active flag is cleared.
void GSCpuBackend::completeInFlight() {
    if (!inFlightActive_)
        return;
    if (!inFlightInline_) {
        GsTimeScope scope(inFlightTracked_ ? gs::timeTracked : gs::timeUntracked);
        workers_->join();
    }
    inFlightActive_ = false;
    for (const GSBandStats& s : bandStats_)
        addPixelTotals(s);
    if (gsStatsEnabled()) {
        if (inFlightTracked_) {
            uint64_t undo = 0;
            for (uint32_t b = 0; b < bandCount_; ++b)
                undo += undoLogs_[b].size();
            gsStats().undoRecords.fetch_add(undo, std::memory_order_relaxed);
        }
    }
    if (inFlightTracked_) {
        restoreTrackedWindow();
        return;
    }
    // Finds the band with the last sample in serial order. Draw 7 row 40 beats draw 7 row 39 and
    // also draw 6 row 200.
    int best = -1;
    for (uint32_t b = 0; b < bandCount_; ++b) {
        const GSSampleMark& m = sampleMarks_[b];
        if (!m.valid)
            continue;
        if (best < 0) {
            best = int(b);
            continue;
        }
        const GSSampleMark& o = sampleMarks_[best];
        const AccessKey mk{m.drawIndex, m.row, m.column, 0};
        const AccessKey ok{o.drawIndex, o.row, o.column, 0};
        if (ok < mk)
            best = int(b);
    }
    // A last sample from before clutDrawIndex leaves the window as it was. Otherwise the page can
    // be read from memory directly, since an untracked batch writes none of the pages it samples.
    if (best >= 0 && sampleMarks_[best].drawIndex >= inFlight_.clutDrawIndex &&
        bandWindows_[best]->currentPage != TexturePageWindow::none) {
        serialWindow_.currentPage = bandWindows_[best]->currentPage;
        serialWindow_.servingCopy = false;
    }
}

// Works out which page a serial run would have ended on and which bytes its copy would hold, by
// taking the batch's final memory and undoing the writes made after that page was loaded.
void GSCpuBackend::restoreTrackedWindow() {
    bool haveL = false;
    AccessKey latest{};
    uint32_t holder = 0;
    for (uint32_t b = 0; b < bandCount_; ++b) {
        const TexturePageWindow& w = *bandWindows_[b];
        if (!w.lastAccess.valid)
            continue;
        const AccessKey k = keyOf(w.lastAccess);
        if (!haveL || latest < k) {
            latest = k;
            holder = b;
            haveL = true;
        }
    }
    if (!haveL)
        return;
    const uint32_t c = inFlight_.clutDrawIndex;
    // Sorts after all pixels of draw c - 1 and before those of draw c.
    const AccessKey clutPoint{c, INT32_MIN, INT32_MIN, 0};
    if (c != 0 && !(clutPoint < latest))
        return;
    const uint32_t d = bandWindows_[holder]->lastTracedPage;
    if (d / gs::pageBytes >= gs::pageCount)
        throw std::out_of_range("invalid bitset position");
    // The page was not both read and written, so memory still has the bytes a serial run would
    // have loaded.
    if (!readWrittenPages_.contains(d / gs::pageBytes)) {
        serialWindow_.currentPage = d;
        serialWindow_.servingCopy = false;
        return;
    }
    // t becomes the last access to a page other than d, after which a serial run would load d and
    // keep it. A band that ended on d offers the access before its move there; other bands offer
    // their last one.
    bool haveT = false;
    bool inclusive = false;
    AccessKey t{};
    for (uint32_t b = 0; b < bandCount_; ++b) {
        const TexturePageWindow& w = *bandWindows_[b];
        const bool onD = w.lastTracedPage == d;
        const TexturePageWindow::Access& a = onD ? w.previousAccess : w.lastAccess;
        if (!a.valid)
            continue;
        const AccessKey k = keyOf(a);
        if (!haveT || t < k) {
            t = k;
            haveT = true;
            inclusive = onD && w.previousSameTags;
        }
    }
    // The window was changed at the start of draw c, so a load of d cannot date from before that
    // point.
    if (c != 0 && (!haveT || t < clutPoint)) {
        t = clutPoint;
        haveT = true;
        inclusive = false;
    }
    // The window was on d at launch and never left it, so the state saved at launch is still
    // right.
    if (!haveT && d == windowPageAtLaunch_)
        return;
    std::memcpy(pageCopy_.data(), memory_ + d, gs::pageBytes);
    // Writes up to t were already in memory when d was loaded and stay. With t at row 10, column
    // 20, a write at column 21 is undone and one at column 20 stays, unless inclusive is set: then
    // d was loaded within that same pixel step, before its write.
    auto earlierThanT = [&](const GSUndoRecord& r) {
        if (r.drawIndex != t.draw)
            return r.drawIndex < t.draw;
        if (r.row != t.row)
            return r.row < t.row;
        return inclusive ? r.column < t.column : r.column <= t.column;
    };
    for (uint32_t b = 0; b < bandCount_; ++b) {
        const std::vector<GSUndoRecord>& log = undoLogs_[b];
        // Newest first, so the oldest undone record has the last word. A value that went 5, 7, 9
        // is set back to 7 and then to 5. The order of the bands does not matter, as their rows
        // share no memory.
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->offset < d || it->offset - d >= gs::pageBytes)
                continue;
            if (haveT && earlierThanT(*it))
                continue;
            const uint32_t at = it->offset - d;
            // A record that starts near the end of the page is cut there, so the copy stays inside
            // pageCopy_.
            const uint32_t size = std::min<uint32_t>(it->size, gs::pageBytes - at);
            std::memcpy(pageCopy_.data() + at, &it->previous, size);
        }
    }
    std::memcpy(serialWindow_.copy, pageCopy_.data(), gs::pageBytes);
    serialWindow_.currentPage = d;
    // Memory already holds later writes, so the window must go on serving the rebuilt copy.
    serialWindow_.servingCopy = true;
}

} // namespace veskar2
