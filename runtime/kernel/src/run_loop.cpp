// The run of the game: the game thread runs every guest EE thread through
// the scheduler while the main thread presents the guest's picture in the
// window, until the window closes, a stop is requested or the game ends.

#include "runtime/kernel/ee_scheduler.h"
#include "runtime/kernel/present.h"
#include "runtime/kernel/runtime_kernel.h"

#include "media/media.h"
#include "orvex/common/Threading.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/host_audio_output.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/gif.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veskar2 {

namespace {

constexpr int stagingWidth = 640;
constexpr int stagingHeight = 512;
constexpr int defaultPictureWidth = 640;
constexpr int defaultPictureHeight = 448;
// One staging picture: 640 * 512 * 4 = 1,310,720 bytes. Its rows are 640 pixels apart whatever the
// width of the picture copied into it, since the texture it fills has that same fixed size.
constexpr size_t stagingBytes = size_t{stagingWidth} * stagingHeight * 4;
constexpr media::Color magenta{255, 0, 255, 255};

// The values from here to pendingPictureSource are set through the setters below and read while
// the loop runs. The function pointers are stored with release and loaded with acquire, so that
// what was written before a setter call is visible to the thread that calls the pointer. Null
// means none is set, and each reader tests for it.
std::atomic<float> verticalScale{1.0f};
std::atomic<bool> mouseWakes{false};
std::atomic<FrameCountSource> frameCountSource{nullptr};
std::atomic<PictureFlipSource> pictureFlipSource{nullptr};
std::atomic<PresentFramingStep> presentFramingStep{nullptr};
std::atomic<PendingPictureSource> pendingPictureSource{nullptr};

// Written by the vertical-blank thread only; the kept numbers are read by
// the present loop, each under its entry's tag (vblank + 1, 0 while it is
// rewritten).
struct DisplayFlips {
    static constexpr size_t kept = 256;
    // False until the first vertical blank is noted. The page found then is the starting point and
    // no flip.
    bool seen = false;
    // The page shown at the last vertical blank: -1 when neither circuit is on, -2 when both are
    // on with different pages.
    int64_t page = -1;
    std::atomic<uint64_t> count{0};
    // The vertical blanks counted so far (the last one's number + 1).
    std::atomic<uint64_t> vblanks{0};
    // A tag is the vertical blank's number + 1, so that blank 0 differs from an entry that is
    // empty or being rewritten. Blank n uses entry n % 256, so an entry is taken over 256 blanks
    // later.
    std::atomic<uint64_t> tags[kept] = {};
    std::atomic<uint64_t> counts[kept] = {};
};
DisplayFlips displayFlips;

// Main thread only (the loop, and screenshot code on the same thread).
PresentState presentState;

// Memory from the aligned form of new[] has to go back through the matching aligned delete[]; the
// default deleter of unique_ptr would call the plain one.
struct AlignedDelete {
    void operator()(uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t(32)); }
};

// What buildPresentFrame keeps between passes (main thread only).
struct BuildState {
    std::unique_ptr<uint8_t[], AlignedDelete> staging;
    // presentState.pixels may point into this vector, so that pointer is good only until the next
    // buildPresentFrame, which can resize or overwrite it.
    std::vector<uint8_t> pixels;
    // The size given out by passes that leave the texture as it is. 0 means no picture was sized
    // yet, and the default 640 x 448 is used.
    int lastWidth = 0;
    int lastHeight = 0;
    // Holds the number of the vertical blank at the last rebuild, not a number of rebuilds.
    // rebuiltOnce goes with it, because blank 0 is a valid number and would otherwise look like
    // already built.
    uint64_t rebuildCount = 0;
    bool rebuiltOnce = false;
    // True once the texture has contents that can be drawn again, the magenta fill included.
    bool pictureExists = false;
    uint32_t displayFrameBuffer = 0;
    uint32_t sourceFrameBuffer = 0;
    uint8_t frameFlags = 0;
    // The flip number of the picture in the present texture.
    uint64_t pictureFlip = 0;

    bool perfStarted = false;
    std::chrono::steady_clock::time_point perfWindowStart;
    uint64_t perfWindowVblank = 0;
    uint32_t perfCalls = 0;
    uint32_t blackFrames = 0;
    uint64_t lastBlackTick = 0;
    uint32_t lastBlackDisplay = 0;
    uint32_t lastBlackSource = 0;
};
BuildState build;
media::Texture presentTexture;

// Creates the texture again only when its size changes, so passes with an unchanged size just
// update its pixels.
void resizePresentTexture(int width, int height) {
    if (presentTexture.valid() && presentTexture.width() == width &&
        presentTexture.height() == height)
        return;
    presentTexture.create(width, height);
}

// Allocated at the first use and kept: a run whose pictures all come from the readFrame hook has
// no need of it.
uint8_t* stagingImage() {
    if (!build.staging)
        build.staging.reset(new (std::align_val_t(32)) uint8_t[stagingBytes]);
    return build.staging.get();
}

// 0.2 s, or VX_LAST_PICTURE_WAIT_MS: the demo's end-to-end runs take the
// game's last pictures from the window however far behind a CPU Vulkan
// device draws them.
std::chrono::milliseconds lastPictureWait() {
    if (!veskar2::env::on("VX_LAST_PICTURE_WAIT_MS"))
        return std::chrono::milliseconds(200);
    // The value is in milliseconds and held between 0 and 600000 (ten minutes): -5 becomes 0,
    // 900000 becomes 600000.
    return std::chrono::milliseconds(
        std::clamp(veskar2::env::integer("VX_LAST_PICTURE_WAIT_MS"), 0LL, 600000LL));
}

// The switch is read once, at the first call; later changes of the environment have no effect on
// this run.
bool perfLogOn() {
    static const bool on = veskar2::env::on("PLEXO_PERF_LOG");
    return on;
}

uint64_t vblankCountOf(PS2Runtime& runtime) {
    EeSchedulerBase* scheduler = runtime.scheduler();
    return scheduler == nullptr ? 0 : scheduler->vblankCount();
}

// Compares the three colour bytes and leaves out the fourth, so an opaque black pixel counts as
// black. A buffer shorter than width * height * 4 is examined as far as it goes, and an empty one
// gives true, which is why the caller tests for empty first.
bool blackFrame(const std::vector<uint8_t>& pixels, int width, int height) {
    const size_t rowBytes = size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        const size_t start = size_t(y) * rowBytes;
        if (start >= pixels.size())
            break;
        const size_t end = std::min(start + rowBytes, pixels.size());
        for (size_t i = start; i + 3 <= end; i += 4) {
            if (pixels[i] != 0 || pixels[i + 1] != 0 || pixels[i + 2] != 0)
                return false;
        }
    }
    return true;
}

// Called once for each buildPresentFrame, so host_fps counts loop passes and not new pictures.
// With 300 passes and 250 vertical blanks in a window of 5.0 s the line says host_fps=60.0 and
// guest_vps=50.0.
void notePerfCall(uint64_t vblank) {
    if (!perfLogOn())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!build.perfStarted) {
        build.perfStarted = true;
        build.perfWindowStart = now;
        build.perfWindowVblank = vblank;
    }
    ++build.perfCalls;
    const double seconds = std::chrono::duration<double>(now - build.perfWindowStart).count();
    if (seconds < 5.0)
        return;
    // The audio fields are the changes of the host audio output's counters
    // over the window.
    static uint64_t audioSubmittedBefore = 0;
    static uint64_t audioUnderrunsBefore = 0;
    static uint64_t audioDroppedBefore = 0;
    const uint64_t audioSubmitted = veskar2::audioSubmittedFrameCount();
    const uint64_t audioUnderruns = veskar2::audioUnderrunCount();
    const uint64_t audioDropped = veskar2::audioDroppedFrameCount();
    // A new output counts from 0 again.
    const auto grown = [](uint64_t now, uint64_t before) {
        // With 1000 before and 1200 now the growth is 200. With 1000 before and 300 now the
        // counter started again, and the 300 counted since then are the growth; a plain
        // subtraction would wrap round to a huge number.
        return now >= before ? now - before : now;
    };
    log::print(log::blocks::perf,
               "vsync=%llu guest_vps=%.1f host_fps=%.1f black_frames=%u "
               "last_black(tick=%llu dispfbp=0x%x srcfbp=0x%x) audio_rate=%.0f "
               "audio_underruns=+%llu audio_dropped_frames=+%llu\n",
               static_cast<unsigned long long>(vblank),
               static_cast<double>(vblank - build.perfWindowVblank) / seconds,
               build.perfCalls / seconds, build.blackFrames,
               static_cast<unsigned long long>(build.lastBlackTick), build.lastBlackDisplay,
               build.lastBlackSource,
               static_cast<double>(grown(audioSubmitted, audioSubmittedBefore)) / seconds,
               static_cast<unsigned long long>(grown(audioUnderruns, audioUnderrunsBefore)),
               static_cast<unsigned long long>(grown(audioDropped, audioDroppedBefore)));
    // The values printed are kept as the next window's start. Reading the counters again here
    // would lose what was added since they were read above.
    audioSubmittedBefore = audioSubmitted;
    audioUnderrunsBefore = audioUnderruns;
    audioDroppedBefore = audioDropped;
    build.perfWindowStart = now;
    build.perfWindowVblank = vblank;
    build.perfCalls = 0;
    build.blackFrames = 0;
}

bool mouseActivity() {
    if (!mouseWakes.load(std::memory_order_relaxed))
        return false;
    if (media::mouseWheelMove() != 0.0f)
        return true;
    for (int button = 0; button < 5; ++button) {
        if (media::isMouseButtonPressed(button) || media::isMouseButtonReleased(button))
            return true;
    }
    return false;
}

// After an event poll: a key press, a resize or (when asked for) mouse use.
bool inputSince() {
    // Read into a variable first, so that the key is taken on every call, whatever the other two
    // tests give.
    const bool key = media::nextKeyPressed() != 0;
    return key || media::isWindowResized() || mouseActivity();
}

// Counters of new-only mode, reported every 5 s.
struct NewOnlyCounters {
    std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
    uint32_t newFrames = 0;
    uint32_t refreshes = 0;
    uint32_t skipped = 0;
    uint32_t gapsUnder25 = 0;
    uint32_t gapsOver42 = 0;

    // The fps fields are rates over the window, the gap fields plain counts. The reset builds
    // fresh counters and then puts the window's start at the given time, so that windows follow
    // each other without a hole.
    void report(std::chrono::steady_clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - windowStart).count();
        if (seconds < 5.0)
            return;
        log::print(log::blocks::present,
                   "new_fps=%.1f refresh_fps=%.1f same_skipped_fps=%.1f "
                   "gaps_under_25ms=%u over_42ms=%u\n",
                   newFrames / seconds, refreshes / seconds, skipped / seconds, gapsUnder25,
                   gapsOver42);
        *this = NewOnlyCounters{};
        windowStart = now;
    }
};

} // namespace

// ---- Presentation settings -------------------------------------------------

bool getPresentedPicture(const uint8_t** pixels, int* width, int* height, PresentRect* source,
                         PresentRect* destination) {
    // Each output may be null when the caller does not want it. A true result means that a picture
    // was drawn, not that pixels is set: it stays null for pictures that came from the GS display
    // frame or were kept from an earlier pass.
    if (pixels != nullptr)
        *pixels = presentState.pixels;
    if (width != nullptr)
        *width = presentState.width;
    if (height != nullptr)
        *height = presentState.height;
    if (source != nullptr)
        *source = presentState.source;
    if (destination != nullptr)
        *destination = presentState.destination;
    return presentState.width != 0 && presentState.height != 0;
}

uint64_t presentedPictureFlip() {
    return build.pictureFlip;
}

void setPresentVerticalScale(float scale) {
    // Only values strictly between 0.05 and 1 are kept: 0.75 stays, while 0, 0.05, 1.2 and a NaN
    // all give 1.0, since a NaN fails both comparisons. computePresentRects divides by the visible
    // height, so a scale of 0 must not get through.
    verticalScale.store(scale > 0.05f && scale < 1.0f ? scale : 1.0f, std::memory_order_relaxed);
}
float presentVerticalScale() {
    return verticalScale.load(std::memory_order_relaxed);
}
void setMouseActivityWakes(bool wakes) {
    mouseWakes.store(wakes, std::memory_order_relaxed);
}
void setFrameCountSource(FrameCountSource source) {
    frameCountSource.store(source, std::memory_order_release);
}

// Cuts the picture to its middle rows and fits those, centred, into the window. aspect is that of
// the visible part; 0 or less means square pixels. For 640 x 448 in a 1280 x 720 window with
// aspect 4:3 and scale 0.75, 336 rows from row 56 are visible, and they fill 960 x 720 at x = 160.
void computePresentRects(int width, int height, int windowWidth, int windowHeight, float aspect,
                         float scaleOfHeight, PresentRect* source, PresentRect* destination) {
    const float w = static_cast<float>(std::max(width, 1));
    const float h = static_cast<float>(std::max(height, 1));
    const float visible = h * scaleOfHeight;
    const float unitWidth = aspect > 0.0f ? visible * aspect : w;
    const float sw = static_cast<float>(windowWidth);
    const float sh = static_cast<float>(windowHeight);
    // The smaller of the two ratios makes both sides fit; the other side gets the bars.
    const float scale = std::min(sh / visible, sw / unitWidth);
    *destination = PresentRect{(sw - unitWidth * scale) / 2.0f, (sh - visible * scale) / 2.0f,
                               unitWidth * scale, visible * scale};
    *source = PresentRect{0.0f, (h - visible) / 2.0f, w, visible};
}

// A flip is a change of the displayed page from one vertical blank to the next. Pages 0, 0, 70,
// 70, 0 at five blanks give the counts 0, 0, 1, 1, 2. Several changes between two blanks count
// once, and a page changed and put back in between does not count.
void countDisplayFlip(uint64_t vblank, uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2) {
    DisplayFlips& f = displayFlips;
    // The low 9 bits of DISPFB are the frame buffer's base page; the width, format and offset
    // fields above them do not make a flip.
    const int64_t page1 = static_cast<int64_t>(dispfb1 & 0x1FF);
    const int64_t page2 = static_cast<int64_t>(dispfb2 & 0x1FF);
    // Bits 0 and 1 of PMODE switch the two read circuits on. One circuit, or two on the same page,
    // gives that page. Two on different pages give -2 whatever the pages are, so a change that
    // stays within that state is not counted.
    int64_t page = -1;
    if (pmode & 1)
        page = (pmode & 2) && page1 != page2 ? -2 : page1;
    else if (pmode & 2)
        page = page2;
    uint64_t count = f.count.load(std::memory_order_relaxed);
    if (!f.seen) {
        f.seen = true;
        f.page = page;
    } else if (page != f.page) {
        f.page = page;
        f.count.store(++count, std::memory_order_release);
    }
    f.vblanks.store(vblank + 1, std::memory_order_release);
    const size_t slot = vblank % DisplayFlips::kept;
    // The tag is cleared before the count changes and set again after it. A reader that overlaps
    // the rewrite therefore sees 0 or two different tags and does not take the count for the wrong
    // vertical blank.
    f.tags[slot].store(0, std::memory_order_seq_cst);
    f.counts[slot].store(count, std::memory_order_seq_cst);
    f.tags[slot].store(vblank + 1, std::memory_order_seq_cst);
}

uint64_t displayFlipCount() {
    return displayFlips.count.load(std::memory_order_acquire);
}

double displayGameSeconds() {
    // Game time, taken from the vertical blanks counted and not from the host's clock: it stands
    // still while the game is held and runs slow when the game does.
    return static_cast<double>(displayFlips.vblanks.load(std::memory_order_acquire)) *
           (static_cast<double>(eeClock::vblankPeriodNs) / 1e9);
}

// The flip count as it was at the given vertical blank. Blank 300 sits in entry 300 % 256 = 44
// under tag 301; asking for blank 44 after that finds 301 instead of 45 and gets the newest count
// instead.
uint64_t displayFlipAt(uint64_t vblank) {
    DisplayFlips& f = displayFlips;
    const size_t slot = vblank % DisplayFlips::kept;
    const uint64_t before = f.tags[slot].load(std::memory_order_seq_cst);
    const uint64_t count = f.counts[slot].load(std::memory_order_seq_cst);
    const uint64_t after = f.tags[slot].load(std::memory_order_seq_cst);
    if (before == vblank + 1 && after == before)
        return count;
    return displayFlipCount();
}

void setPendingPictureSource(PendingPictureSource source) {
    pendingPictureSource.store(source, std::memory_order_release);
}

void setPresentFramingStep(PresentFramingStep step) {
    presentFramingStep.store(step, std::memory_order_release);
}

void setPictureFlipSource(PictureFlipSource source) {
    pictureFlipSource.store(source, std::memory_order_release);
}

// ---- The hold at named flips ------------------------------------------------

void FlipHold::arm(std::vector<uint64_t> flips, std::chrono::milliseconds bound) {
    // Sorted and without duplicates, because reached walks the list forward with a single index.
    // An input of 20, 10, 20 becomes 10, 20.
    std::sort(flips.begin(), flips.end());
    flips.erase(std::unique(flips.begin(), flips.end()), flips.end());
    std::lock_guard<std::mutex> lock(mutex_);
    flips_ = std::move(flips);
    next_ = 0;
    shown_ = 0;
    anyShown_ = false;
    bound_ = bound;
    failed_.store(false, std::memory_order_release);
}

bool FlipHold::reached(uint64_t flips, const std::function<bool()>& stopped,
                       const std::function<void()>& meanwhile) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Several named flips can be due at once, and each is waited for in turn. With 10 and 20 named
    // and a count of 25, the call returns when a picture of flip 20 or later has been shown.
    while (next_ < flips_.size() && flips_[next_] <= flips) {
        const uint64_t flip = flips_[next_];
        // The bound is for each flip, not for the whole call: two flips due together may take up
        // to twice the bound.
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        // buildPresentFrame reads this on the main thread and takes the display frame anew on
        // every pass, although the vertical blank's number stands still meanwhile.
        holding_.store(true, std::memory_order_release);
        // The checks are a few milliseconds apart: meanwhile may be what
        // brings the picture, and a stop comes from another thread.
        while (!(anyShown_ && shown_ >= flip)) {
            // A stop ends the hold without failing the run. next_ is not moved, so a later call
            // finds the same flip due and ends at this test again, as long as the stop stands.
            if (stopped()) {
                holding_.store(false, std::memory_order_release);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                holding_.store(false, std::memory_order_release);
                failed_.store(true, std::memory_order_release);
                log::print(log::blocks::hold,
                           "flip %llu was not shown in the window within %lld s: the "
                           "run fails\n",
                           static_cast<unsigned long long>(flip),
                           static_cast<long long>(
                               std::chrono::duration_cast<std::chrono::seconds>(bound_).count()));
                log::flush(log::Stream::err);
                // With the list empty no later call waits, so the game thread can run on to the
                // stop that the caller requests on a false result.
                flips_.clear();
                return false;
            }
            // meanwhile runs without the lock, so that the main thread can enter shown while it
            // works. Holding the lock here would keep the window's thread waiting on the very work
            // it depends on.
            lock.unlock();
            meanwhile();
            lock.lock();
            // shown wakes this at once; the 2 ms are for a stop and for the deadline, neither of
            // which notifies. The outer condition is tested again after each wake, so a spurious
            // one does no harm.
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        }
        holding_.store(false, std::memory_order_release);
        log::print(log::blocks::hold, "flip %llu shown in the window, the game goes on\n",
                   static_cast<unsigned long long>(flip));
        ++next_;
    }
    return true;
}

void FlipHold::shown(uint64_t flip) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The shown flip only goes up: a picture of an older flip drawn again must not undo a hold
        // already met. anyShown_ tells flip 0 shown from nothing shown, so that flip 0 can be
        // named too.
        if (anyShown_ && flip <= shown_)
            return;
        anyShown_ = true;
        shown_ = flip;
    }
    changed_.notify_all();
}

void FlipHold::refuse(const std::string& line) {
    log::print(log::blocks::hold, "%s: the run fails\n", line.c_str());
    log::flush(log::Stream::err);
    failed_.store(true, std::memory_order_release);
}

// Accepts decimal numbers with single commas between them and nothing else: "3,17" gives 3 and 17,
// while "3,", "3,,17", "3, 17" and "-1" are refused. After a false result the list may hold the
// numbers read before the bad place, so it must not be used.
bool parseHeldFlips(const char* text, std::vector<uint64_t>* flips) {
    flips->clear();
    if (text == nullptr || *text == '\0')
        return false;
    const char* at = text;
    for (;;) {
        if (*at < '0' || *at > '9')
            return false;
        uint64_t value = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            // The limit is 1844674407370955160. At that value the next digit gives at most
            // 18446744073709551609, which still fits in 64 bits; anything larger is refused before
            // the multiplication can wrap.
            if (value > (UINT64_MAX - 9) / 10)
                return false;
            value = value * 10 + static_cast<uint64_t>(*at - '0');
        }
        flips->push_back(value);
        if (*at == '\0')
            return true;
        if (*at != ',')
            return false;
        ++at;
    }
}

FlipHold& flipHold() {
    static FlipHold hold;
    return hold;
}

// Blocks the thread that delivers the vertical blank, and with it the game, until the due flips
// have been shown. The main thread has to keep presenting meanwhile, as its call of shown is what
// ends the wait.
void holdAtNamedFlip(PS2Runtime& runtime) {
    FlipHold& hold = flipHold();
    if (!hold.armed())
        return;
    const PendingPictureSource pending = pendingPictureSource.load(std::memory_order_acquire);
    // A picture the GS refused at this vertical blank is presented by the
    // next one, which does not come while the game is held: it is offered
    // again as at the game's end.
    const bool held = hold.reached(
        displayFlipCount(), [&runtime] { return runtime.stopRequested(); },
        [pending] {
            if (pending != nullptr)
                pending(true);
        });
    if (!held)
        runtime.requestStop();
}

void setThreadName(const char* name) {
    Threading::NameCallingThread(name);
}

// ---- The game thread ---------------------------------------------------------

void gameThreadMain(PS2Runtime* runtime, std::atomic<bool>* finished) {
    setThreadName("GameThread");
    // An exception that left a thread's function would end the whole process. Caught here, it
    // becomes a log line and the normal end of the game.
    try {
        EeScheduler* scheduler = eeScheduler(runtime);
        if (scheduler == nullptr)
            throw std::logic_error("the runtime has no EE kernel");
        scheduler->attachGameThread(runtime->memory().rdram(), runtime->mainContext());
        scheduler->run();
        log::print(log::blocks::out, "Game thread returned. PC=0x%x RA=0x%x\n",
                   runtime->bootRecord().pc, runtime->mainContext().gpr[PS2_RA].u32[0]);
        log::flush(log::Stream::out);
    } catch (const std::exception& error) {
        log::print(log::blocks::err, "Error during program execution: %s\n", error.what());
    } catch (...) {
        log::print(log::blocks::err, "Error during program execution: unknown exception\n");
    }
    // Reached after a return and after an exception alike, and the last thing the thread does. The
    // main loop sees this flag even when no stop was requested.
    finished->store(true, std::memory_order_release);
}

} // namespace veskar2

using namespace veskar2;

// ---- The present frame -------------------------------------------------------

void PS2Runtime::buildPresentFrame(int& width, int& height) {
    const uint64_t vblank = vblankCountOf(*this);
    notePerfCall(vblank);
    // While the game is held no vertical blank comes, and the display frame of
    // the held flip may not have been taken yet.
    const bool fresh = !(build.rebuiltOnce && vblank == build.rebuildCount) || flipHold().holding();
    // Cleared first, so that each path which does not get pixels from readFrame leaves it null.
    // The loop then presents without comparing pixels.
    presentState.pixels = nullptr;

    const auto rememberedSize = [&] {
        width = build.lastWidth != 0 ? build.lastWidth : defaultPictureWidth;
        height = build.lastHeight != 0 ? build.lastHeight : defaultPictureHeight;
    };

    // Two sources of pictures: the readFrame hook when one is installed, otherwise the GS display
    // frame. A hook that has nothing yet falls through to the GS, but only until a first picture
    // exists; after that the last one stays on.
    const GsHooks* hooks = getGsHooks();
    if (hooks != nullptr && hooks->readFrame != nullptr) {
        int32_t w = 0;
        int32_t h = 0;
        // A hook's true is not enough: the size must be positive and the buffer long enough for
        // it, since the texture update gets just a pointer.
        if (hooks->readFrame(hooks->hookUser, &build.pixels, &w, &h) && w > 0 && h > 0 &&
            build.pixels.size() >= size_t(w) * size_t(h) * 4) {
            resizePresentTexture(w, h);
            presentTexture.update(build.pixels.data());
            presentState.pixels = build.pixels.data();
            build.lastWidth = w;
            build.lastHeight = h;
            build.rebuildCount = vblank;
            build.rebuiltOnce = true;
            build.pictureExists = true;
            const PictureFlipSource flipSource = pictureFlipSource.load(std::memory_order_acquire);
            build.pictureFlip = flipSource != nullptr ? flipSource() : displayFlipCount();
            width = w;
            height = h;
            return;
        }
        if (build.pictureExists) {
            rememberedSize();
            return;
        }
    } else {
        if (fresh) {
            gs().updateDisplayFrame();
            build.rebuildCount = vblank;
            build.rebuiltOnce = true;
        } else if (build.pictureExists) {
            rememberedSize();
            return;
        }
    }

    int w = 0;
    int h = 0;
    uint32_t display = 0;
    uint32_t source = 0;
    uint8_t flags = 0;
    if (gs().copyDisplayFrame(build.pixels, w, h, display, source, flags)) {
        if (perfLogOn() && fresh && !build.pixels.empty() && w > 0 && h > 0 &&
            blackFrame(build.pixels, w, h)) {
            ++build.blackFrames;
            build.lastBlackTick = vblank;
            build.lastBlackDisplay = display;
            build.lastBlackSource = source;
        }
        build.displayFrameBuffer = display;
        build.sourceFrameBuffer = source;
        build.frameFlags = flags;
        // The display frame may be older than the present moment, as the game thread runs on while
        // this pass works. Looking up the count at that frame's own vertical blank names the flip
        // really pictured.
        build.pictureFlip = displayFlipAt(gs().displayFrameVsync());
        build.lastWidth = w;
        build.lastHeight = h;

        uint8_t* staging = stagingImage();
        // Cleared first, because a picture smaller than the last would leave the old one's edge. A
        // 512 pixel wide picture copies 2048 bytes into each 2560 byte row and leaves 512 bytes at
        // the right at zero.
        std::memset(staging, 0, stagingBytes);
        if (w > 0 && h > 0) {
            const size_t rowBytes = size_t(std::min(w, stagingWidth)) * 4;
            const size_t sourceStride = size_t(w) * 4;
            // Goes row by row, since the source rows are w pixels apart and the staging rows 640.
            // Rows beyond 512 are left out, and the copy stops at the first row the source buffer
            // does not hold in full.
            for (int y = 0; y < std::min(h, stagingHeight); ++y) {
                const size_t offset = size_t(y) * sourceStride;
                if (offset + rowBytes > build.pixels.size())
                    break;
                std::memcpy(staging + size_t(y) * stagingWidth * 4, build.pixels.data() + offset,
                            rowBytes);
            }
        }
        resizePresentTexture(stagingWidth, stagingHeight);
        presentTexture.update(staging);
        width = w;
        height = h;
    } else {
        resizePresentTexture(stagingWidth, stagingHeight);
        // There is no display frame at all: the solid colour sets this apart from a game that
        // shows black.
        presentTexture.fill(magenta);
        build.lastWidth = defaultPictureWidth;
        build.lastHeight = defaultPictureHeight;
        width = defaultPictureWidth;
        height = defaultPictureHeight;
    }
    build.pictureExists = true;
}

// ---- The run -------------------------------------------------------------------

void PS2Runtime::run() {
    // First of all, so that a stop left from before does not end the new run, while one requested
    // further down, for a bad flip list, still counts.
    clearStop();
    iopReset();
    veskar2::runRunStartResets();
    if (uint8_t* rdram = memory_.rdram())
        refreshSyscallVectors(rdram);

    R5900Context& boot = mainContext_;
    boot.gpr[PS2_A0] = Ps2Reg128{};
    boot.gpr[PS2_A1] = Ps2Reg128{};
    boot.gpr[PS2_SP] = Ps2Reg128{};
    // 0x1FFFFF0 is 16 bytes below the end of the EE's 32 MB of memory (0x2000000) and keeps the
    // stack 16-byte aligned. The boot record is filled after this, so it holds the new stack
    // pointer.
    boot.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    bootRecord_.pc = boot.pc;
    bootRecord_.ra = boot.gpr[PS2_RA].u32[0];
    bootRecord_.sp = boot.gpr[PS2_SP].u32[0];
    bootRecord_.gp = boot.gpr[PS2_GP].u32[0];
    log::print(log::blocks::out, "Starting execution at address 0x%x\n", boot.pc);
    log::flush(log::Stream::out);

    presentTexture.create(stagingWidth, 512);

    // GS work runs on the backend's own thread unless PLEXO_GS_ASYNC says 0.
    if (veskar2::env::on("PLEXO_GS_ASYNC")) {
        std::unique_ptr<GSCpuBackend> backend(new GSCpuBackend);
        backend->setAsync(true);
        backend->setGuestMemory(memory_.gsPrivRegisters());
        gs_.setBackend(std::move(backend));
    }

    // Five minutes a hold: a window that shows a flip seconds late (a
    // sanitizer build on a busy machine) still passes; one that never does
    // fails the run instead of hanging it.
    if (const char* held = veskar2::env::text("VX_HOLD_AT_FLIP");
        veskar2::env::on("VX_HOLD_AT_FLIP")) {
        std::vector<uint64_t> flips;
        if (parseHeldFlips(held, &flips)) {
            flipHold().arm(std::move(flips), std::chrono::minutes(5));
        } else {
            flipHold().refuse(std::string("VX_HOLD_AT_FLIP=") + held +
                              " is not a list of flip numbers");
            requestStop();
        }
    }

    // Declared before the thread and its guard, so it is destroyed after them: the game thread
    // writes to it as it ends.
    std::atomic<bool> finished{false};
    std::thread game(&gameThreadMain, this, &finished);
    // Whatever ends the loop, the game thread is stopped and joined.
    struct JoinGuard {
        PS2Runtime* runtime;
        std::thread* thread;
        // Destroying a std::thread that is still joinable ends the process, so an exception out of
        // the loop must pass through this join. After a normal end the thread is already joined,
        // and only the repeated stop request remains.
        ~JoinGuard() {
            runtime->requestStop();
            if (thread->joinable())
                thread->join();
        }
    } joinGuard{this, &game};

    const bool newOnly = veskar2::env::on("PLEXO_PRESENT_NEW_ONLY");
    if (newOnly)
        media::setTargetFps(0);

    using Clock = std::chrono::steady_clock;
    // Input makes the next pass due, so that it draws even when the picture has not changed.
    bool inputSeen = false;
    bool havePresented = false;
    uint64_t lastCount = 0;
    Clock::time_point lastPresent = Clock::now();
    std::vector<uint8_t> lastPixels;
    NewOnlyCounters counters;
    // One line for each picture of another flip the window shows, after
    // the present that shows it, so that a line means it is on screen.
    bool flipShown = false;
    uint64_t shownFlip = 0;
    // The flips whose picture the window showed, each once: a flip counts
    // when a picture of it is shown after those of earlier flips only. The
    // picture on display before the game's first flip is no flip's.
    uint64_t picturesShown = 0;
    uint64_t newestShownFlip = 0;
    // Flips 0, 1, 2, 1, 3 shown in that order give five log lines but picturesShown = 3: 0 is the
    // picture before the first flip, and the second 1 is not newer than 2.
    const auto noteFlipShown = [&] {
        if (build.pictureExists && (!flipShown || build.pictureFlip != shownFlip)) {
            flipShown = true;
            shownFlip = build.pictureFlip;
            if (shownFlip > newestShownFlip) {
                newestShownFlip = shownFlip;
                ++picturesShown;
            }
            log::print(log::blocks::present, "flip %llu\n",
                       static_cast<unsigned long long>(shownFlip));
            flipHold().shown(shownFlip);
        }
    };

    // Used by passes that present nothing. Events must still be polled then, or the window would
    // stop answering. It returns false when the window is to close, and the loop breaks.
    const auto idlePass = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        media::pollEvents();
        inputSeen = inputSince();
        if (media::windowShouldClose()) {
            requestStop();
            return false;
        }
        return true;
    };

    // When the game ends, its last picture may still be on its way: the loop
    // goes on while it is, but for endWait at most, counted from the end. A
    // GS a frame or two behind still shows the game's final picture; one far
    // behind (a slow device, a sanitizer build) costs that picture, never a
    // window that stays on, dead, after the game.
    const auto endWait = lastPictureWait();
    bool endSeen = false;
    Clock::time_point endAt;
    // Says whether the loop is over, and is asked once for each pass. The time of the end is taken
    // the first time only, so the wait does not start again with each pass. Without a pending
    // picture source there is nothing to wait for, and the loop ends at once.
    const auto ending = [&] {
        const bool gameEnded = finished.load(std::memory_order_acquire);
        if (!stopRequested() && !gameEnded)
            return false;
        if (!endSeen) {
            endSeen = true;
            endAt = Clock::now();
        }
        const PendingPictureSource pending = pendingPictureSource.load(std::memory_order_acquire);
        return pending == nullptr || !pending(gameEnded) || Clock::now() - endAt > endWait;
    };
    while (!ending()) {
        int width = defaultPictureWidth;
        int height = defaultPictureHeight;
        if (newOnly) {
            const FrameCountSource source = frameCountSource.load(std::memory_order_acquire);
            const uint64_t count = source != nullptr ? source() : vblankCountOf(*this);
            const Clock::time_point now = Clock::now();
            // An unchanged picture is still presented every 100 ms, about ten times a second, or
            // right after input.
            const bool due = inputSeen || now - lastPresent >= std::chrono::milliseconds(100);
            inputSeen = false;
            // The cheap test: while the count stands still, the frame is not even built. The
            // comparison of pixels below catches the other case, a new count with the same
            // picture.
            if (havePresented && count == lastCount && !due) {
                if (!idlePass())
                    break;
                continue;
            }
            lastCount = count;
            buildPresentFrame(width, height);
            bool same = false;
            if (presentState.pixels != nullptr && width > 0 && height > 0) {
                const size_t bytes = size_t(width) * size_t(height) * 4;
                same = lastPixels.size() == bytes &&
                       std::memcmp(lastPixels.data(), presentState.pixels, bytes) == 0;
                if (same && !due) {
                    ++counters.skipped;
                    // The window shows these pixels already, so the picture
                    // of a later flip that looks the same is on screen.
                    noteFlipShown();
                    if (!idlePass())
                        break;
                    continue;
                }
                if (!same)
                    lastPixels.assign(presentState.pixels, presentState.pixels + bytes);
            }
            const Clock::time_point presented = Clock::now();
            // Measured from the last present of any kind, so a new picture 20 ms after a refresh
            // counts as a gap under 25 ms.
            const double gapMs =
                std::chrono::duration<double, std::milli>(presented - lastPresent).count();
            lastPresent = presented;
            havePresented = true;
            if (same) {
                ++counters.refreshes;
            } else {
                ++counters.newFrames;
                if (gapMs < 25.0)
                    ++counters.gapsUnder25;
                else if (gapMs > 42.0)
                    ++counters.gapsOver42;
            }
            counters.report(presented);
        } else {
            buildPresentFrame(width, height);
        }

        // Runs after the frame is built, as it needs the picture's flip, and before the rectangles
        // are computed, so that a vertical scale set in it applies to this same picture.
        if (const PresentFramingStep framing = presentFramingStep.load(std::memory_order_acquire))
            framing(build.pictureFlip);
        media::clearFrame({0, 0, 0, 255});
        PresentRect source;
        PresentRect destination;
        computePresentRects(width, height, media::windowWidth(), media::windowHeight(),
                            presentAspect(), presentVerticalScale(), &source, &destination);
        presentTexture.draw({source.x, source.y, source.width, source.height},
                            {destination.x, destination.y, destination.width, destination.height});
        // Filled in before the per-frame hook, so that getPresentedPicture called from it
        // describes the picture just drawn and not the one before.
        presentState.width = width;
        presentState.height = height;
        presentState.source = source;
        presentState.destination = destination;
        if (hooks_.windowReadyRan && hooks_.perFrame != nullptr)
            hooks_.perFrame(this, hooks_.user);
        media::endFrame();
        noteFlipShown();
        if (newOnly)
            inputSeen = inputSince();
        if (media::windowShouldClose()) {
            log::print(log::blocks::run, "window close requested, breaking out of loop\n");
            log::flush(log::Stream::out);
            requestStop();
            break;
        }
    }

    // The game thread is joined before anything is torn down: the hooks' shutdown and the closing
    // of the window then run with no guest code beside them, and the flip count printed below is
    // final.
    requestStop();
    if (game.joinable())
        game.join();
    log::print(log::blocks::present, "pictures_shown=%llu flips=%llu\n",
               static_cast<unsigned long long>(picturesShown),
               static_cast<unsigned long long>(displayFlipCount()));

    if (hooks_.windowReadyRan && hooks_.shutdown != nullptr) {
        hooks_.shutdown(this, hooks_.user);
        // Cleared so that shutdown does not run a second time for the same window.
        hooks_.windowReadyRan = false;
    }
    // The texture goes while the window it was made for is still open.
    presentTexture.destroy();
    media::closeWindow();
    windowOpen_ = false;
    log::print(log::blocks::run, "exiting loop\n");
    log::flush(log::Stream::out);
}
