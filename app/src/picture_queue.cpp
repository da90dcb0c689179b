#include "veskar2/picture_queue.h"

#include "qngs/qngs.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/kernel/ee_scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace veskar2 {

namespace {

constexpr int64_t msNs = 1000000;
constexpr uint64_t searchDepth = 128;
// A black picture of the box never grows past this on a side.
constexpr int32_t blackSideLimit = 8192;

// The queue's lines go to the file it was given, or to standard error
// without one.
__attribute__((format(printf, 2, 3))) void writeNote(std::FILE* file, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (file == nullptr) {
        log::vprint(log::blocks::picq1, format, args);
    } else {
        const std::string_view tag = log::blocks::picq1.tag;
        std::fwrite(tag.data(), 1, tag.size(), file);
        std::vfprintf(file, format, args);
    }
    va_end(args);
}

double toMs(int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

void deliverCopy(const ShownFrame& shown, std::vector<uint8_t>& pixels, int32_t& width,
                 int32_t& height) {
    pixels.assign(shown.pixels.begin(), shown.pixels.end());
    width = shown.width;
    height = shown.height;
}

} // namespace

double pictureQueueBudgetMsFor(const char* value) {
    if (value == nullptr || *value == '\0') {
        return 12.0;
    }
    const float budget = std::strtof(value, nullptr);
    if (!std::isfinite(budget)) {
        return 12.0;
    }
    return std::clamp(static_cast<double>(budget), 0.0, 100.0);
}

PictureQueue::PictureQueue(PictureQueueHost& host, int64_t runAheadMs, double budgetMs,
                           std::FILE* log)
    : m_host(host), m_runAheadMs(runAheadMs), m_budgetMs(budgetMs), m_log(log) {}

bool PictureQueue::take(ReadbackBox box, ShownFrame& shown, std::vector<uint8_t>& pixels,
                        int32_t& width, int32_t& height) {
    if (m_offForGood) {
        return false;
    }
    if (box.width <= 0) {
        if (m_configured) {
            m_host.setPictureQueue(0, 0, 0);
            m_configured = false;
        }
        m_lastShownId = -1;
        m_box = {};
        return false;
    }
    if (!m_configured || !(box == m_box)) {
        const int64_t slots = pictureQueueSlots(m_runAheadMs);
        if (slots > pictureQueueMaxSlots) {
            m_offForGood = true;
            writeNote(m_log, "run-ahead %lld ms needs %lld slots (> 64): picture queue off\n",
                      static_cast<long long>(m_runAheadMs), static_cast<long long>(slots));
            return false;
        }
        m_host.setPictureQueue(static_cast<int32_t>(slots), box.width, box.height);
        m_configured = true;
        m_box = box;
        m_lastShownId = -1;
        writeNote(m_log, "ring %lld slots, box %dx%d, run-ahead %lld ms, budget %.1f ms\n",
                  static_cast<long long>(slots), box.width, box.height,
                  static_cast<long long>(m_runAheadMs), m_budgetMs);
    }

    const uint64_t n = m_host.presentsRecorded();
    if (n == 0) {
        return false;
    }
    ++m_figures.calls;
    const int64_t now = m_host.nowNanoseconds();
    if (!m_statisticsStarted) {
        m_statisticsStarted = true;
        m_statisticsSince = now;
    }
    int64_t first = -1;
    int64_t next = 0;
    m_host.pictureQueueState(first, next);

    // The newest present whose picture is captured and due within the
    // budget.
    const int64_t budgetNs = static_cast<int64_t>(m_budgetMs * 1e6);
    bool found = false;
    uint64_t depth = 0;
    int64_t candidate = -1;
    int64_t due = 0;
    for (uint64_t i = 1; i <= searchDepth && i <= n; ++i) {
        const int64_t m = static_cast<int64_t>(n - i);
        int64_t entryDue = 0;
        if (first != -1 && m >= first && m + 1 <= next &&
            m_host.presentDue(static_cast<uint64_t>(m), entryDue) && entryDue - budgetNs <= now) {
            found = true;
            depth = i - 1;
            candidate = m;
            due = entryDue;
            break;
        }
    }

    if (!found) {
        ++m_figures.noneDue;
        // The GS thread stopped capturing: what was shown last is stale.
        int64_t newestDue = 0;
        if (m_host.presentDue(n - 1, newestDue) && now - newestDue > 1000 * msNs &&
            next <= static_cast<int64_t>(n - 1)) {
            m_lastShownId = -1;
            return false;
        }
        return finish(now, n, box, shown, pixels, width, height, true);
    }
    if (m_lastShownId != -1 && candidate <= m_lastShownId) {
        ++m_figures.repeat;
        return finish(now, n, box, shown, pixels, width, height, true);
    }

    int readWidth = 0;
    int readHeight = 0;
    const int32_t result = m_host.readPicture(candidate, m_readback, readWidth, readHeight);
    if (result == 1 && readWidth > 0 && readHeight > 0 &&
        m_readback.size() >=
            static_cast<std::size_t>(readWidth) * static_cast<std::size_t>(readHeight) * 4) {
        const int64_t after = m_host.nowNanoseconds();
        m_readback.resize(static_cast<std::size_t>(readWidth) *
                          static_cast<std::size_t>(readHeight) * 4);
        const double readMs = toMs(after - now);
        m_figures.readbackSumMs += readMs;
        m_figures.readbackMaxMs = std::max(m_figures.readbackMaxMs, readMs);
        m_figures.ageAfterMaxMs = std::max(m_figures.ageAfterMaxMs, toMs(after - due));
        if (m_haveReadback) {
            const double intervalMs = toMs(after - m_lastReadbackEnd);
            m_figures.intervalMaxMs = std::max(m_figures.intervalMaxMs, intervalMs);
            m_figures.over25 += intervalMs > 25.0 ? 1 : 0;
            m_figures.over50 += intervalMs > 50.0 ? 1 : 0;
        }
        m_haveReadback = true;
        m_lastReadbackEnd = after;
        if (m_lastShownId != -1 && candidate > m_lastShownId + 1) {
            m_figures.skippedSlots += static_cast<uint64_t>(candidate - m_lastShownId - 1);
        }
        m_lastShownId = candidate;
        makePictureOpaque(m_readback);
        std::swap(m_readback, shown.pixels);
        shown.width = readWidth;
        shown.height = readHeight;
        shown.serial = 0; // the next direct readback reads again
        ++m_figures.fresh;
        const double ageMs = toMs(now - due);
        m_figures.ageBeforeMinMs = std::min(m_figures.ageBeforeMinMs, ageMs);
        m_figures.ageBeforeMaxMs = std::max(m_figures.ageBeforeMaxMs, ageMs);
        m_figures.ageBeforeSumMs += ageMs;
        m_figures.depthMin = std::min(m_figures.depthMin, static_cast<double>(depth));
        m_figures.depthSum += static_cast<double>(depth);
        return finish(now, n, box, shown, pixels, width, height, true);
    }
    if (result == -2) {
        m_offForGood = true;
        writeNote(m_log, "ring unavailable: picture queue off, showing the current frame\n");
        m_lastShownId = -1;
        return false;
    }
    if (result == 0 || result == 1) {
        ++m_figures.missing; // a "read" without a whole picture counts as not there
    } else {
        ++m_figures.evicted;
    }
    if (m_lastShownId != -1) {
        return finish(now, n, box, shown, pixels, width, height, true);
    }
    if (now - due > 300 * msNs) {
        return false;
    }
    return finish(now, n, box, shown, pixels, width, height, false);
}

bool PictureQueue::finish(int64_t now, uint64_t recorded, ReadbackBox box, ShownFrame& shown,
                          std::vector<uint8_t>& pixels, int32_t& width, int32_t& height,
                          bool watch) {
    // A GS thread that stopped capturing while presents go on would freeze
    // the window on the last queued picture.
    if (watch && m_lastShownId != -1 && static_cast<int64_t>(recorded) - 1 - m_lastShownId > 90 &&
        now - m_lastReadbackEnd > 1500 * msNs) {
        ++m_figures.watchdog;
        m_lastShownId = -1;
        return false;
    }
    if (now - m_statisticsSince >= 5000 * msNs) {
        writeStatistics(now);
    }
    if (m_lastShownId != -1 && !shown.pixels.empty()) {
        deliverCopy(shown, pixels, width, height);
        return true;
    }
    width = std::min(box.width, blackSideLimit);
    height = std::min(box.height, blackSideLimit);
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    return true;
}

void PictureQueue::writeStatistics(int64_t now) {
    uint64_t captured = 0;
    uint64_t overwritten = 0;
    m_host.pictureQueueCounts(captured, overwritten);
    const Figures& f = m_figures;
    const double fresh = f.fresh > 0 ? static_cast<double>(f.fresh) : 1.0;
    writeNote(
        m_log,
        "calls=%llu new=%llu repeat=%llu none_due=%llu skipped_slots=%llu missing=%llu "
        "evicted=%llu interval_max_ms=%.1f >25ms=%llu >50ms=%llu age_before_readback_ms min=%.1f "
        "avg=%.1f max=%.1f age_after_max_ms=%.1f readback_ms avg=%.1f max=%.1f watchdog=%llu "
        "queue_frames min=%.1f avg=%.1f ring_captures=%llu ring_read_evicted=%llu\n",
        static_cast<unsigned long long>(f.calls), static_cast<unsigned long long>(f.fresh),
        static_cast<unsigned long long>(f.repeat), static_cast<unsigned long long>(f.noneDue),
        static_cast<unsigned long long>(f.skippedSlots), static_cast<unsigned long long>(f.missing),
        static_cast<unsigned long long>(f.evicted), f.intervalMaxMs,
        static_cast<unsigned long long>(f.over25), static_cast<unsigned long long>(f.over50),
        f.ageBeforeMinMs, f.ageBeforeSumMs / fresh, f.ageBeforeMaxMs, f.ageAfterMaxMs,
        f.readbackSumMs / fresh, f.readbackMaxMs, static_cast<unsigned long long>(f.watchdog),
        f.depthMin, f.depthSum / fresh, static_cast<unsigned long long>(captured),
        static_cast<unsigned long long>(overwritten));
    m_figures = Figures{};
    m_statisticsSince = now;
}

std::optional<std::string> PresentPacingStats::record(bool presented, int64_t dueNanoseconds,
                                                      int64_t nowNanoseconds) {
    ++m_attempts;
    if (presented) {
        const int64_t lead = (dueNanoseconds - nowNanoseconds) / 1000;
        m_leadMinMicroseconds = m_presents == 0 ? lead : std::min(m_leadMinMicroseconds, lead);
        m_leadSumMicroseconds += lead;
        ++m_presents;
        m_late += lead < 0 ? 1 : 0;
    } else {
        ++m_busy;
    }
    if (m_attempts < 300) {
        return std::nullopt;
    }
    char line[256];
    const double avgMs =
        m_presents > 0 ? static_cast<double>(m_leadSumMicroseconds) / m_presents / 1000.0 : 0.0;
    std::snprintf(line, sizeof line,
                  "%.*spres+busyskip=%u presents=%u skipped_busy=%u lead_at_present_ms "
                  "min=%.1f avg=%.1f late(lead<0)=%u\n",
                  static_cast<int>(log::blocks::picq.tag.size()), log::blocks::picq.tag.data(),
                  m_attempts, m_presents, m_busy,
                  static_cast<double>(m_leadMinMicroseconds) / 1000.0, avgMs, m_late);
    *this = PresentPacingStats{};
    return std::string(line);
}

std::optional<std::string> FrameTimingStats::record(int index, int64_t startNanoseconds,
                                                    int64_t endNanoseconds) {
    if (index < 0 || index > 2) {
        return std::nullopt;
    }
    m_sumMs[index] += toMs(endNanoseconds - startNanoseconds);
    ++m_count[index];
    if (!m_started) {
        m_started = true;
        m_windowStart = endNanoseconds;
    }
    if (endNanoseconds - m_windowStart < 5000 * msNs) {
        return std::nullopt;
    }
    const auto average = [this](int i) {
        return m_count[i] > 0 ? m_sumMs[i] / static_cast<double>(m_count[i]) : 0.0;
    };
    char line[160];
    std::snprintf(
        line, sizeof line, "%.*sreadback_ms=%.2f alpha_ms=%.2f copy_out_ms=%.2f calls=%llu\n",
        static_cast<int>(log::blocks::timingApp.tag.size()), log::blocks::timingApp.tag.data(),
        average(0), average(1), average(2), static_cast<unsigned long long>(m_count[2]));
    for (int i = 0; i < 3; ++i) {
        m_sumMs[i] = 0;
        m_count[i] = 0;
    }
    m_windowStart = endNanoseconds;
    return std::string(line);
}

namespace {

class FrontHost final : public PictureQueueHost {
public:
    void setPictureQueue(int32_t slots, int32_t width, int32_t height) override {
        qngs_set_picture_queue(slots, width, height);
    }
    void pictureQueueState(int64_t& first, int64_t& next) override {
        qngs_picture_queue_state(first, next);
    }
    int32_t readPicture(int64_t id, std::vector<uint8_t>& rgba, int& width, int& height) override {
        return qngs_read_picture(id, rgba, width, height);
    }
    void pictureQueueCounts(uint64_t& captured, uint64_t& overwritten) override {
        qngs_picture_queue_counts(captured, overwritten);
    }
    uint64_t presentsRecorded() override { return presentTimesRecorded(); }
    bool presentDue(uint64_t n, int64_t& dueNanoseconds) override {
        return readPresentTime(n, dueNanoseconds);
    }
    int64_t nowNanoseconds() override { return eeHostNowNs(); }
};

} // namespace

bool takeQueuedPicture(ShownFrame& shown, std::vector<uint8_t>& pixels, int32_t& width,
                       int32_t& height) {
    static FrontHost host;
    static PictureQueue queue(host, runAheadMs(),
                              pictureQueueBudgetMsFor(veskar2::env::text("PLEXO_PICQ_BUDGET_MS")));
    return queue.take(readbackSize(), shown, pixels, width, height);
}

void makePictureOpaque(std::vector<uint8_t>& rgba) {
    // A pixel at a time as one little-endian word, which the compiler turns
    // into wide ORs: a byte store every fourth byte ran at a third of the
    // speed of a copy of the picture.
    uint8_t* bytes = rgba.data();
    const std::size_t pixels = rgba.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes + i * 4, 4);
        word |= 0xFF000000u;
        std::memcpy(bytes + i * 4, &word, 4);
    }
}

void copyPictureOpaque(const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out) {
    out.resize(rgba.size());
    const uint8_t* __restrict from = rgba.data();
    uint8_t* __restrict to = out.data();
    const std::size_t pixels = rgba.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
        uint32_t word;
        std::memcpy(&word, from + i * 4, 4);
        word |= 0xFF000000u;
        std::memcpy(to + i * 4, &word, 4);
    }
    // A size that is not a whole number of pixels keeps its last bytes.
    for (std::size_t i = pixels * 4; i < rgba.size(); ++i) {
        to[i] = from[i];
    }
}

void recordPresentPacing(bool presented) {
    static const bool on = veskar2::env::on("PLEXO_PERF_LOG");
    if (!on) {
        return;
    }
    const int64_t due = lastVblankDeadline();
    if (due <= 0) {
        return;
    }
    // Only the vertical-blank thread presents; the lock keeps the figures
    // whole should another thread ever do so.
    static std::mutex lock;
    static PresentPacingStats stats;
    std::lock_guard<std::mutex> guard(lock);
    if (const auto line = stats.record(presented, due, eeHostNowNs())) {
        log::put(log::blocks::err, *line);
    }
}

void recordFrameTiming(int index, int64_t startNanoseconds, int64_t endNanoseconds) {
    static const bool on = veskar2::env::on("VX_FRAME_TIMING");
    if (!on) {
        return;
    }
    static std::mutex lock;
    static FrameTimingStats stats;
    std::lock_guard<std::mutex> guard(lock);
    if (const auto line = stats.record(index, startNanoseconds, endNanoseconds)) {
        log::put(log::blocks::err, *line);
    }
}

} // namespace veskar2
