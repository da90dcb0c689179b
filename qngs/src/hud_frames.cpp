/*
 * Passes sheet data between the drawing side and a supplier of enlarged frames, under one mutex.
 * The first suitable draw leaves a copy of its sheet as pending, the supplier takes it once and
 * pushes frames back, and later draws receive those.
 */
#include "qngs/hud.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace qnhud {
namespace {

struct HudShared {
    std::mutex mutex;
    std::shared_ptr<const Frames> current;
    std::vector<std::uint32_t> pending;
    bool taken = false;
};

HudShared& shared() {
    static HudShared state;
    return state;
}

std::atomic<std::int32_t> gHudGeneration{0};
std::atomic<std::int32_t> gHudMode{0};

} // namespace

std::shared_ptr<const Frames> hudFramesForDraw(std::uint64_t paletteHash,
                                               const std::uint32_t* expanded) {
    HudShared& s = shared();
    std::lock_guard lock(s.mutex);
    // Only one copy waits at a time, and none is made once frames exist or a copy was taken. The
    // result is null until the first push.
    if (!s.current && paletteHash == kReferencePaletteHash && !s.taken && s.pending.empty()) {
        s.pending.assign(expanded, expanded + kSheetTexels);
    }
    return s.current;
}

} // namespace qnhud

using namespace qnhud;

void qnHudPushFrames(const std::uint8_t* luma, const std::uint32_t* sourceWords) {
    auto frames = std::make_shared<Frames>();
    frames->upscaledLuma.assign(luma, luma + kOutPixels);
    frames->sourceWords.assign(sourceWords, sourceWords + kSheetTexels);
    // Declared outside the lock, so the replaced frames are released after the mutex is free. A
    // draw still holding them keeps them alive.
    std::shared_ptr<const Frames> previous;
    {
        HudShared& s = shared();
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.current, std::move(frames));
        s.pending.clear();
        s.pending.shrink_to_fit();
    }
    gHudGeneration.fetch_add(1);
}

bool qnHudTakePending(std::uint32_t* destination) {
    HudShared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.pending.empty()) {
        return false;
    }
    std::copy(s.pending.begin(), s.pending.end(), destination);
    s.pending.clear();
    s.pending.shrink_to_fit();
    // Stays set, so no second sheet is captured.
    s.taken = true;
    return true;
}

void qnHudSetMode(std::int32_t mode) {
    // The sheets are prepared before the mode becomes visible.
    if (mode != 0) {
        ensureHudSheets();
    }
    if (gHudMode.exchange(mode) != mode) {
        gHudGeneration.fetch_add(1);
    }
}

std::int32_t qnHudMode() {
    return gHudMode.load();
}
std::int32_t qnHudGeneration() {
    return gHudGeneration.load();
}
