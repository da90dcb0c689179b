// The game's patches: the PS2-float matrix product, the widescreen
// projection, the frame-busy getter with its per-frame step (frame counts,
// elapsed vblanks, the 30 lock, the per-overlay 30-frames rule, the frame
// switch), the frame-interval setter, and their installation by guest
// address.

#include "patch_state.h"

#include "veskar2/perf_stats.h"
#include "veskar2/ps2_float.h"
#include "veskar2/timeline.h"
#include "veskar2/wide2d.h"

#include "abi/host_handlers.h"
#include "abi/overlay_sets.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/vu0/vu0_ps2_floats.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xmmintrin.h>

namespace veskar2 {

namespace patch_state {

// The settings below start at their off values: an empty mask, switch target 0 and interval -1 all
// mean the feature is not asked for.
bool animScaleInstalled = false;
bool lock30Armed = false;
double fakeWorkMs = 0.0;
uint64_t overlayMask = 0;
bool force30Globals = false;
uint64_t switchTarget = 0;
int32_t switchInterval = 0;
int32_t forcedInterval = -1;

HostHandler wrappedObjectUpdate = nullptr;
HostHandler wrappedScaleHelper = nullptr;
HostHandler wrappedClothUpdate = nullptr;
HostHandler wrappedIntervalSetter = nullptr;
HostHandler wrappedEventTimeline = nullptr;

// Host pointer to an object of the given size at a guest address, or null when rdram is null, the
// address maps nowhere or the object would run past the end of its region. Callers can then touch
// the whole object without further checks.
uint8_t* hostObject(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    if (rdram == nullptr)
        return nullptr;
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (host == nullptr || guestBytesToRegionEnd(rdram, address) < bytes)
        return nullptr;
    return host;
}

// An offset that does not fit reads as 0, and writeWord drops such a write, so hooks can pass a
// bad guest offset on without a test of their own. memcpy also allows unaligned offsets.
uint32_t readWord(uint8_t* rdram, uint32_t offset) {
    uint32_t value = 0;
    if (rdram != nullptr && wordFits(offset))
        std::memcpy(&value, rdram + offset, 4);
    return value;
}

void writeWord(uint8_t* rdram, uint32_t offset, uint32_t value) {
    if (rdram != nullptr && wordFits(offset))
        std::memcpy(rdram + offset, &value, 4);
}

float readGpFloat(uint8_t* rdram, uint32_t gp, uint32_t k) {
    return floatFromBits(readGp(rdram, gp, k));
}

void writeGpFloat(uint8_t* rdram, uint32_t gp, uint32_t k, float value) {
    writeGp(rdram, gp, k, floatBits(value));
}

} // namespace patch_state

namespace {

using namespace patch_state;

// ---- Settings, written on the main thread before the game thread starts ---

float aspect = 1.3333334f;
// 4:3 over the aspect. Exactly 1 at the default, which applyGamePatches takes as the sign that no
// projection hook is needed.
float xScale = 1.0f;
std::atomic<bool> idleSkip{true};
HostHandler wrappedProjection = nullptr;

// ---- Frame hub state (game thread; counters read from anywhere) ----------

std::atomic<uint64_t> polls{0};
std::atomic<uint64_t> waits{0};
std::atomic<uint64_t> frames{0};
std::atomic<uint64_t> slowFrames{0};
std::atomic<uint64_t> elapsedBuckets[6] = {};
std::atomic<uint64_t> cappedVblanks{0};

// 0 stands for no frame start measured yet, so the first one just records its number.
uint64_t lastFrameVsync = 0;
FrameStep step;

// The 30 lock: slow frames (work above 15 ms) in 5 of the last 16 lock the
// game to 30 frames a second; 150 fast frames in a row, times a backoff that
// doubles when it locks again within 20 s of a release, free it.
constexpr double slowWorkMs = 15.0;
constexpr int slowFramesToLock = 5;
constexpr int fastFramesToRelease = 150;
constexpr int maxBackoff = 8;
constexpr int64_t relockWindowNs = 20'000'000'000;

// Timing runs from a frame start to the first busy poll after it, and frameTimed marks that span
// as open. slowHistory holds one bit per timed frame, newest lowest; releaseTime 0 means the lock
// was never released.
struct Lock30 {
    bool locked = false;
    bool frameTimed = false;
    int64_t frameStart = 0;
    uint16_t slowHistory = 0;
    int32_t fastRun = 0;
    int32_t backoff = 1;
    int64_t releaseTime = 0;
};
Lock30 lock;
std::atomic<uint64_t> lockEngaged{0};
std::atomic<uint64_t> lockReleased{0};
std::atomic<uint64_t> framesLocked{0};
std::atomic<uint64_t> framesFree{0};

bool overlayForced = false;
bool globalsForced = false;
// The interval this hub last wrote, not what the game holds; overlayStep writes again when the
// wanted value differs from it.
int32_t intervalWritten = 0;

bool switchFired = false;
bool switchRechecked = false;
uint64_t switchFireVsync = 0;
int32_t cadenceLinesLeft = 0;

int64_t steadyClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t (*clockNs)() = &steadyClockNs;

int64_t steadyNs() {
    return clockNs();
}

void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

void returnToCaller(R5900Context* ctx) {
    ctx->pc = raOf(ctx);
}

uint64_t vsyncNumber(PS2Runtime* runtime) {
    EeSchedulerBase* scheduler = runtime != nullptr ? runtime->scheduler() : nullptr;
    return scheduler != nullptr ? scheduler->vblankCount() : 0;
}

// The game's frame interval and the fps variables for it.
void writeFrameGlobals(uint8_t* rdram, uint32_t gp, int32_t interval) {
    // Interval 0 gives 60 fps and 1 gives 30, with 1/30 second per frame and 900 as the squared
    // rate. All five variables are written together so that they agree.
    const float fps = 60.0f / static_cast<float>(interval + 1);
    const float spf = 1.0f / fps;
    writeGp(rdram, gp, game_variable::frameInterval, static_cast<uint32_t>(interval));
    writeGpFloat(rdram, gp, game_variable::framesPerSecond, fps);
    writeGpFloat(rdram, gp, game_variable::secondsPerFrame, spf);
    writeGpFloat(rdram, gp, game_variable::fpsSquared, fps * fps);
    writeGpFloat(rdram, gp, game_variable::spfSquared, spf * spf);
}

// ---- The frame-start steps ----------------------------------------------------

void measureFrameStart(uint8_t* rdram, uint32_t gp, uint64_t v) {
    if (lastFrameVsync != 0) {
        if (v > lastFrameVsync && v - lastFrameVsync >= 3)
            bump(slowFrames);
        // Two starts at the same vblank, or a count that went back, leave the last measurement and
        // the carry as they were.
        if (lastFrameVsync < v) {
            const uint64_t d = v - lastFrameVsync;
            step.elapsedVblanks = static_cast<uint32_t>(std::min<uint64_t>(d, 1000));
            if (gameUnlocked(rdram, gp)) {
                const size_t bucket = d <= 4 ? d - 1 : (d > 8 ? 5 : 4);
                bump(elapsedBuckets[bucket]);
                // Cloth is due one step per two vblanks, counted here in half steps. Starts 1
                // vblank apart give 0 steps with 1 carried, then 1 step; starts 3 apart give 1
                // with 1 carried, then 2. The cap of 4 plus a carry of 1 makes 5 at most: 2 steps,
                // 1 carried.
                const uint32_t half = std::min<uint32_t>(step.elapsedVblanks, 4) + step.clothCarry;
                step.clothSteps = std::min<uint32_t>(half / 2, 2);
                step.clothCarry = std::min<uint32_t>(half - 2 * step.clothSteps, 1);
                if (d > 4)
                    cappedVblanks.fetch_add(d - 4, std::memory_order_relaxed);
            }
        }
    }
    lastFrameVsync = v;
}

// Closes the span lock30Step opened. The busy getter may be polled repeatedly, so clearing
// frameTimed makes the first busy poll count and later ones of the same frame do nothing.
void measureFrameWork() {
    if (!lock30Armed || !lock.frameTimed)
        return;
    lock.frameTimed = false;
    // Nanoseconds to milliseconds; fakeWorkMs is added to each measured frame, so a value above 15
    // makes each one slow.
    const double work = static_cast<double>(steadyNs() - lock.frameStart) / 1e6 + fakeWorkMs;
    const bool slow = work > slowWorkMs;
    lock.slowHistory = static_cast<uint16_t>((lock.slowHistory << 1) | (slow ? 1 : 0));
    lock.fastRun = slow ? 0 : lock.fastRun + 1;
}

// Opens the timing span for the coming frame, then decides from the frames already measured. The
// decision is left in lock.locked; overlayStep, called right after, writes the interval to the
// game.
void lock30Step() {
    const int64_t now = steadyNs();
    lock.frameTimed = true;
    lock.frameStart = now;
    if (lock.locked) {
        bump(framesLocked);
        // Backoff 1 asks for 150 fast frames in a row, 2 for 300 and the top value 8 for 1200; one
        // slow frame sets the run back to 0.
        if (lock.fastRun >= lock.backoff * fastFramesToRelease) {
            lock.locked = false;
            lock.slowHistory = 0;
            lock.releaseTime = now;
            bump(lockReleased);
            log::put(log::blocks::veskar2Out, "30 lock: released\n");
        }
        return;
    }
    bump(framesFree);
    if (std::bitset<16>(lock.slowHistory).count() >= slowFramesToLock) {
        // Locking again 5 s after a release doubles the backoff, so a game on the edge switches
        // less often. Nothing but the test reset lowers it again.
        if (lock.releaseTime != 0 && now - lock.releaseTime < relockWindowNs &&
            lock.backoff < maxBackoff)
            lock.backoff *= 2;
        lock.locked = true;
        lock.fastRun = 0;
        bump(lockEngaged);
        log::print(log::blocks::veskar2Out, "30 lock: engaged (backoff x%d)\n", lock.backoff);
    }
}

// Brings the game's interval in line with the lock and the overlay rule, and writes to guest
// memory when the outcome changes, so repeated frames cost no writes.
void overlayStep(uint8_t* rdram, uint32_t gp) {
    const uint32_t o = overlayInSlot(patch_address::overlaySlot);
    // The mask has 64 bits and a shift by 64 or more is undefined, so a higher overlay number
    // counts as not forced.
    const bool forced = o < 64 && ((overlayMask >> o) & 1) != 0;
    if (forced != overlayForced) {
        overlayForced = forced;
        log::print(log::blocks::veskar2Out, "30 lock: overlay #%u%s\n", o,
                   forced ? " forces 30 fps" : " left, back to normal");
    }
    const bool want = lock.locked || overlayForced;
    const bool g = force30Globals && overlayForced;
    // Entering a forced overlay writes interval 1 and the 30 fps variables, leaving it writes
    // interval 0 and the 60 fps ones. intervalWritten follows, so a lock still held makes the next
    // test write 1 again.
    if (g != globalsForced) {
        writeFrameGlobals(rdram, gp, g ? 1 : 0);
        intervalWritten = g ? 1 : 0;
        globalsForced = g;
    }
    // This path changes the interval alone and leaves the fps variables as they are, so
    // gameUnlocked still holds under the lock and the animation scaling goes on.
    if (!globalsForced && static_cast<int32_t>(want) != intervalWritten) {
        intervalWritten = want ? 1 : 0;
        writeGp(rdram, gp, game_variable::frameInterval, static_cast<uint32_t>(intervalWritten));
    }
}

// Measures first, because the later steps may rewrite the fps variable that gameUnlocked reads.
// lock30Step comes before overlayStep so that a lock decided at this start takes effect in this
// frame.
void frameStart(uint8_t* rdram, uint32_t gp, uint64_t v) {
    measureFrameStart(rdram, gp, v);
    if (lock30Armed || overlayMask != 0) {
        // With the globals forced to 30 fps this reads 30, which fails the range test;
        // globalsForced keeps overlayStep running so it can notice the overlay leaving and put 60
        // back.
        const float f = readGpFloat(rdram, gp, game_variable::framesPerSecond);
        // The state, not the option: with no forced overlay in the slot the
        // globals are the game's and the lock runs as without the option.
        if ((f > 30.5f && f < 1000.0f) || globalsForced) {
            if (lock30Armed && !globalsForced)
                lock30Step();
            overlayStep(rdram, gp);
        }
    }
    frameSwitchStep(rdram, gp, v);
    ramSnapshotStep(rdram, v);
}

const char* result(bool ok) {
    return ok ? "installed" : "FAILED";
}

// The resident code's function table lasts the process, so a second
// installation finds the hook where the game's routine was: it takes the
// routine the hook replaced, never the hook itself.
struct GameRoutine {
    uint32_t address;
    HostHandler routine;
};
std::vector<GameRoutine> gameRoutines;

// Must run before the hook is installed at that address, because it reads the table's present
// entry. Returns null when there is no function there, or when the hook is found with no routine
// on record.
HostHandler wrappedAt(PS2Runtime* runtime, uint32_t address, HostHandler hook) {
    if (!runtime->hasFunction(address))
        return nullptr;
    const HostHandler found = runtime->lookupFunction(address);
    auto known = std::find_if(gameRoutines.begin(), gameRoutines.end(),
                              [address](const GameRoutine& r) { return r.address == address; });
    if (found == hook)
        return known != gameRoutines.end() ? known->routine : nullptr;
    if (known != gameRoutines.end())
        known->routine = found;
    else
        gameRoutines.push_back({address, found});
    return found;
}

void installAnimScale(PS2Runtime* runtime) {
    wrappedObjectUpdate = wrappedAt(runtime, patch_address::objectUpdate, &objectUpdateHook);
    wrappedScaleHelper = wrappedAt(runtime, patch_address::scaleHelper, &scaleHelperHook);
    wrappedClothUpdate = wrappedAt(runtime, patch_address::clothUpdate, &clothUpdateHook);
    const bool clothFix = veskar2::env::on("PLEXO_CLOTH_FIX");
    // Evaluation stops at the first failing part, so nothing is overridden unless the needed
    // routines were all found. The cloth routine is needed just when its fix is on.
    animScaleInstalled =
        wrappedObjectUpdate != nullptr && wrappedScaleHelper != nullptr &&
        (wrappedClothUpdate != nullptr || !clothFix) &&
        runtime->installOverride(patch_address::objectUpdate, &objectUpdateHook) &&
        runtime->installOverride(patch_address::scaleHelper, &scaleHelperHook) &&
        (!clothFix || runtime->installOverride(patch_address::clothUpdate, &clothUpdateHook));
    if (!clothFix)
        log::put(log::blocks::veskar2Out, "cloth hook OFF (PLEXO_CLOTH_FIX=0)\n");
    log::print(log::blocks::veskar2Out,
               "anim scale (object update 0x13FDD0, speed x E/2 when unlocked; scale helper "
               "0x127B58 at its 8 call sites gets the original; cloth update 0x16CA40 at 30 steps "
               "a second): %s\n",
               result(animScaleInstalled));
    // The forced overlays and the 30 lock are read past this point, so both stay off when the
    // animation scale is not installed.
    if (!animScaleInstalled)
        return;

    if (veskar2::env::on("PLEXO_FORCE30_OVERLAYS")) {
        const char* text = veskar2::env::text("PLEXO_FORCE30_OVERLAYS");
        // Reads a comma-separated list of decimal overlay numbers: "3,17" sets bits 3 and 17, mask
        // 0x20008. Numbers from 64 up are passed over, and the list ends at the first text that is
        // not a number.
        while (*text != '\0') {
            char* end = nullptr;
            const unsigned long n = std::strtoul(text, &end, 10);
            if (end == text)
                break;
            if (n < 64)
                overlayMask |= uint64_t{1} << n;
            text = end;
            if (*text == ',')
                ++text;
        }
        force30Globals = veskar2::env::on("PLEXO_FORCE30_GLOBALS");
        log::print(log::blocks::veskar2Out,
                   "30 fps forced in overlays (globals %s), mask 0x%" PRIx64 "\n",
                   force30Globals ? "30" : "60", overlayMask);
    }
    if (veskar2::env::on("PLEXO_FPS60_LOCK30")) {
        lock30Armed = true;
        if (veskar2::env::on("PLEXO_LOCK30_FAKE_WORK_MS"))
            fakeWorkMs = veskar2::env::real("PLEXO_LOCK30_FAKE_WORK_MS");
        log::print(log::blocks::veskar2Out,
                   "30 lock armed (work > %g ms in %d of 16 frames locks, %d fast frames "
                   "release)%s\n",
                   slowWorkMs, slowFramesToLock, fastFramesToRelease,
                   fakeWorkMs > 0.0 ? " FAKE WORK ADDED" : "");
    }
}

} // namespace

// ---- Settings ---------------------------------------------------------------

void setAspectRatio(float value) {
    aspect = value;
    // 16:9 gives about 0.75. The projection hook multiplies by this value, but applyGamePatches
    // installs it just when the scale differs from 1, so the aspect has to be set before
    // installation.
    xScale = 1.3333334f / value;
    setPresentAspect(value < 0.0f ? 0.0f : value);
    Wide2d::setAspect(value);
}

float patchAspect() {
    return aspect;
}

float widescreenXScale() {
    return xScale;
}

void setIdleSkip(bool on) {
    idleSkip.exchange(on);
}

// Both limits are strict: 60 passes, 30 does not, and a NaN fails.
bool gameUnlocked(uint8_t* rdram, uint32_t gp) {
    const float fps = readGpFloat(rdram, gp, game_variable::framesPerSecond);
    return fps > 30.5f && fps < 1000.0f;
}

FramePacingStats framePacingStats() {
    FramePacingStats stats;
    stats.polls = polls.load(std::memory_order_relaxed);
    stats.waits = waits.load(std::memory_order_relaxed);
    stats.frames = frames.load(std::memory_order_relaxed);
    stats.slowFrames = slowFrames.load(std::memory_order_relaxed);
    return stats;
}

FrameStep frameStep() {
    return step;
}

FrameStep& patch_state::currentFrameStep() {
    return step;
}

ElapsedHistogram elapsedHistogram() {
    ElapsedHistogram h;
    for (size_t i = 0; i < 6; ++i)
        h.buckets[i] = elapsedBuckets[i].load(std::memory_order_relaxed);
    h.cappedVblanks = cappedVblanks.load(std::memory_order_relaxed);
    return h;
}

patch_state::LockCounters patch_state::lockCounters() {
    LockCounters c;
    c.engaged = lockEngaged.load(std::memory_order_relaxed);
    c.released = lockReleased.load(std::memory_order_relaxed);
    c.framesLocked = framesLocked.load(std::memory_order_relaxed);
    c.framesFree = framesFree.load(std::memory_order_relaxed);
    return c;
}

// ---- Overrides --------------------------------------------------------------

void ps2FloatMulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    constexpr uint32_t matrixBytes = 64;
    // Each matrix must fit whole; if one does not, m0 keeps its contents and the call still
    // returns 0 to the guest.
    uint8_t* m0 = hostObject(rdram, ctx->gpr[PS2_A0].u32[0], matrixBytes);
    const uint8_t* m1 = hostObject(rdram, ctx->gpr[PS2_A1].u32[0], matrixBytes);
    const uint8_t* m2 = hostObject(rdram, ctx->gpr[PS2_A2].u32[0], matrixBytes);
    if (m0 != nullptr && m1 != nullptr && m2 != nullptr) {
        // Both sources first: m0 may be either of them.
        float a[4][4];
        float b[4][4];
        std::memcpy(a, m1, matrixBytes);
        std::memcpy(b, m2, matrixBytes);
        // The game thread may hold the VU's flush-to-zero mode; the IEEE
        // step needs the default one to see the results it checks.
        const unsigned int savedCsr = _mm_getcsr();
        // The low six bits are sticky exception flags that arithmetic leaves behind, so they are
        // masked out of the comparison. 0x1F80 is the default: exceptions masked, rounding to
        // nearest, no flushing to zero.
        const bool otherMode = (savedCsr & ~0x3Fu) != 0x1F80u;
        if (otherMode)
            _mm_setcsr(0x1F80u);
        auto exponent = [](float f) { return (floatBits(f) >> 23) & 0xFFu; };
        auto ieeeOr = [&](float r, auto console) {
            // Exponent 0 is a zero or denormal and 255 an infinity or NaN, results where the
            // console can differ. 2^100 x 2^100 overflows to infinity here, so ps2FloatMul works
            // it out; 0.37 x 0.37 keeps the IEEE result.
            const uint32_t e = exponent(r);
            return (e == 0 || e == 0xFFu) ? console() : r;
        };
        float out[4][4];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                float p[4];
                for (int k = 0; k < 4; ++k) {
                    // Element i,j is row i of m2 times column j of m1 as they lie in memory, which
                    // is the console's m1 x m2.
                    const float x = b[i][k];
                    const float y = a[k][j];
                    p[k] = ieeeOr(x * y, [&] { return ps2FloatMul(x, y); });
                }
                // The sums go strictly left to right, ((p0 + p1) + p2) + p3, since rounding and
                // clamping at each step make the order matter.
                float sum = p[0];
                for (int k = 1; k < 4; ++k) {
                    const float s = sum;
                    sum = ieeeOr(s + p[k], [&] { return ps2FloatAdd(s, p[k]); });
                }
                out[i][j] = sum;
            }
        }
        if (otherMode)
            _mm_setcsr(savedCsr);
        std::memcpy(m0, out, matrixBytes);
    }
    setGpr32(ctx, PS2_V0, 0);
    returnToCaller(ctx);
}

void widescreenProjectionHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Taken before the call, since the game's routine may overwrite a0.
    const uint32_t output = ctx->gpr[PS2_A0].u32[0];
    if (wrappedProjection != nullptr)
        wrappedProjection(rdram, ctx, runtime);
    uint8_t* first = hostObject(rdram, output, 4);
    if (first == nullptr)
        return;
    float value;
    std::memcpy(&value, first, 4);
    value *= xScale;
    std::memcpy(first, &value, 4);
}

// Every caller gets the flag, but a call returning to the main loop also drives the per-frame
// work: nonzero means the frame's work is done and the loop is waiting, zero means a new frame
// starts. Calls from elsewhere are kept out, or they would count as extra polls and frame starts.
void frameBusyGetter(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t gp = gpOf(ctx);
    const uint32_t busy = readGp(rdram, gp, game_variable::frameBusy);
    if (raOf(ctx) == patch_address::mainLoopReturn) {
        bump(polls);
        if (busy != 0) {
            PerfFrameStats::endFrame();
            timelineBusyFrame(vsyncNumber(runtime));
            // The work time must be taken before the wait below, or the idle vblank would count as
            // work.
            measureFrameWork();
            if (idleSkip.load(std::memory_order_relaxed) && runtime != nullptr) {
                bump(waits);
                // Runs this getter again after the vblank, with the same ra.
                runtime->eeWaitVSyncTicks(1, patch_address::frameBusy);
            }
        } else {
            bump(frames);
            PerfFrameStats::beginFrame();
            const uint64_t v = vsyncNumber(runtime);
            timelineFrameStart(v);
            frameStart(rdram, gp, v);
        }
    }
    // busy was read before the steps above, so the caller sees the value this call acted on.
    setGpr32(ctx, PS2_V0, busy);
    returnToCaller(ctx);
}

void frameIntervalSetterHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t requested = ctx->gpr[PS2_A0].u32[0];
    const uint32_t gp = gpOf(ctx);
    // The log needs the requested value, so it was saved before a0 is overwritten here; the fps
    // variables are read after the routine has run.
    setGpr32(ctx, PS2_A0, static_cast<uint32_t>(forcedInterval));
    wrappedIntervalSetter(rdram, ctx, runtime);
    const float fps = readGpFloat(rdram, gp, game_variable::framesPerSecond);
    const float spf = readGpFloat(rdram, gp, game_variable::secondsPerFrame);
    log::print(log::blocks::veskar2Out,
               "frame interval: game asks %u, using %d (gp=0x%x interval at 0x%x) fps=%g "
               "seconds_per_frame=%g\n",
               requested, forcedInterval, gp, gp - game_variable::frameInterval, fps, spf);
}

void logFrameGlobals(const char* tag, uint8_t* rdram, uint32_t gp, uint64_t v) {
    const uint32_t bits[4] = {readGp(rdram, gp, game_variable::framesPerSecond),
                              readGp(rdram, gp, game_variable::secondsPerFrame),
                              readGp(rdram, gp, game_variable::fpsSquared),
                              readGp(rdram, gp, game_variable::spfSquared)};
    log::print(log::blocks::veskar2Out,
               "frame switch %s vsync=%" PRIu64 " interval=%d fps=%g seconds_per_frame=%g "
               "fps^2=%g spf^2=%g (hex %x %x %x %x)\n",
               tag, v, static_cast<int32_t>(readGp(rdram, gp, game_variable::frameInterval)),
               floatFromBits(bits[0]), floatFromBits(bits[1]), floatFromBits(bits[2]),
               floatFromBits(bits[3]), bits[0], bits[1], bits[2], bits[3]);
}

// Fires once, at the first frame start at or past the target, as a start need not fall on that
// exact vblank. The 8 frame starts after it each log their distance, and one at least 60 vblanks
// later logs the variables again, which shows whether they kept the new values.
void frameSwitchStep(uint8_t* rdram, uint32_t gp, uint64_t v) {
    if (switchTarget == 0)
        return;
    if (!switchFired && v >= switchTarget) {
        logFrameGlobals("old", rdram, gp, v);
        writeFrameGlobals(rdram, gp, switchInterval);
        log::print(log::blocks::veskar2Out,
                   "frame switch fired: target vsync=%" PRIu64 " actual vsync=%" PRIu64
                   " interval -> %d\n",
                   switchTarget, v, switchInterval);
        logFrameGlobals("new", rdram, gp, v);
        switchFired = true;
        switchFireVsync = v;
        cadenceLinesLeft = 8;
        return;
    }
    if (cadenceLinesLeft > 0) {
        --cadenceLinesLeft;
        log::print(log::blocks::veskar2Out,
                   "frame switch cadence: release at vsync=%" PRIu64 " (+%" PRIu64 ")\n", v,
                   v - switchFireVsync);
    }
    if (switchFired && !switchRechecked && v >= switchFireVsync + 60) {
        switchRechecked = true;
        logFrameGlobals("recheck", rdram, gp, v);
    }
}

// ---- Installation ---------------------------------------------------------------

void applyGamePatches(PS2Runtime* runtime) {
    if (runtime == nullptr)
        return;
    const bool matrix = runtime->installOverride(patch_address::mulMatrix, &ps2FloatMulMatrix);
    log::print(log::blocks::veskar2Out, "override sceVu0MulMatrix 0x127928 (PS2 floats): %s\n",
               result(matrix));

    installVu0Ps2Floats(runtime);

    const bool sifFree =
        runtime->installOverride(patch_address::sifFreeSysMemory, &ps2_stubs::sceSifFreeSysMemory);
    log::print(log::blocks::veskar2Out,
               "override sceSifFreeSysMemory 0x111618 (host IOP heap): %s\n", result(sifFree));

    if (xScale != 1.0f) {
        wrappedProjection =
            wrappedAt(runtime, patch_address::projection, &widescreenProjectionHook);
        const bool wide =
            wrappedProjection != nullptr &&
            runtime->installOverride(patch_address::projection, &widescreenProjectionHook);
        log::print(log::blocks::veskar2Out,
                   "widescreen: aspect %g, projection X scale %g at 0x156F10: %s\n", aspect, xScale,
                   result(wide));
    }

    const bool getter = runtime->installOverride(patch_address::frameBusy, &frameBusyGetter);
    log::print(log::blocks::veskar2Out, "override frame-busy getter 0x14D960: %s%s\n",
               result(getter), idleSkip.load() ? "" : " (idle skip off)");

    log::print(log::blocks::veskar2Out, "rdram host base 0x%" PRIxPTR "\n",
               reinterpret_cast<uintptr_t>(runtime->memory().rdram()));

    if (veskar2::env::on("PLEXO_RAM_DUMP_AT"))
        armRamSnapshots(veskar2::env::text("PLEXO_RAM_DUMP_AT"));

    if (veskar2::env::on("PLEXO_ANIM_SCALE"))
        installAnimScale(runtime);

    if (veskar2::env::on("PLEXO_FRAME_INTERVAL_AT")) {
        const char* text = veskar2::env::text("PLEXO_FRAME_INTERVAL_AT");
        char* end = nullptr;
        switchTarget = std::strtoull(text, &end, 10);
        // "600:1" means interval 1 from vsync 600; without the colon the interval stays at its
        // default 0, which is 60 fps.
        if (*end == ':')
            switchInterval = std::atoi(end + 1);
        log::print(log::blocks::veskar2Out,
                   "frame switch armed: at vsync %" PRIu64 " to interval %d\n", switchTarget,
                   switchInterval);
    }

    if (veskar2::env::on("PLEXO_FRAME_INTERVAL")) {
        forcedInterval = static_cast<int>(veskar2::env::integer("PLEXO_FRAME_INTERVAL"));
        wrappedIntervalSetter =
            wrappedAt(runtime, patch_address::intervalSetter, &frameIntervalSetterHook);
        // A negative interval is refused here, and a missing routine too, because the hook calls
        // the wrapped one without a null test.
        const bool setter =
            wrappedIntervalSetter != nullptr && forcedInterval >= 0 &&
            runtime->installOverride(patch_address::intervalSetter, &frameIntervalSetterHook);
        log::print(log::blocks::veskar2Out, "override frame-interval setter 0x14D8A0 = %d: %s\n",
                   forcedInterval, result(setter));
    }
    log::flush(log::Stream::out);
}

void setPatchClockForTest(int64_t (*clock)()) {
    clockNs = clock != nullptr ? clock : &steadyClockNs;
}

void restoreGameRoutinesForTest(PS2Runtime* runtime) {
    for (const GameRoutine& r : gameRoutines)
        runtime->installOverride(r.address, r.routine);
}

// gameRoutines keeps its entries, since the function table may still have the hooks and the next
// wrappedAt has to find the routines behind them. The test clock stays as set too.
void resetGamePatchesForTest() {
    aspect = 1.3333334f;
    xScale = 1.0f;
    idleSkip.store(true);
    wrappedProjection = nullptr;
    for (std::atomic<uint64_t>* c : {&polls, &waits, &frames, &slowFrames, &cappedVblanks,
                                     &lockEngaged, &lockReleased, &framesLocked, &framesFree})
        c->store(0);
    for (auto& b : elapsedBuckets)
        b = 0;
    lastFrameVsync = 0;
    step = FrameStep{};
    lock = Lock30{};
    overlayForced = false;
    globalsForced = false;
    intervalWritten = 0;
    switchFired = false;
    switchRechecked = false;
    switchFireVsync = 0;
    cadenceLinesLeft = 0;
    animScaleInstalled = false;
    lock30Armed = false;
    fakeWorkMs = 0.0;
    overlayMask = 0;
    force30Globals = false;
    switchTarget = 0;
    switchInterval = 0;
    forcedInterval = -1;
    wrappedObjectUpdate = nullptr;
    wrappedScaleHelper = nullptr;
    wrappedClothUpdate = nullptr;
    wrappedIntervalSetter = nullptr;
    wrappedEventTimeline = nullptr;
    resetAnimScaleForTest();
    dropRamSnapshotsForTest();
}

} // namespace veskar2
