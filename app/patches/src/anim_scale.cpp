// The animation scale: per-object speeds, the scale helper's argument and
// the event timeline scaled by the vblanks between the last two frame
// starts, and the cloth update run 0, 1 or 2 times a frame, so that the
// game's 60-frames-a-second mode keeps real-time speed.

#include "patch_state.h"

#include "veskar2/ps2_float.h"

#include "abi/overlay_sets.h"
#include "platform/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <sstream>

namespace veskar2 {
namespace {

using namespace patch_state;

// Return addresses of the object update's helper calls. scaleHelperHook compares ra with them, and
// the position found is also the index into helperFixed, so both arrays need the same length.
constexpr std::array<uint32_t, 8> helperSites = {0x13FF08, 0x13FF20, 0x13FF30, 0x13FF40,
                                                 0x140040, 0x140058, 0x140068, 0x140078};
constexpr uint32_t speedOffset = 0xF8;
constexpr uint32_t timelineT1 = 0x803094;
constexpr uint32_t timelineT2 = 0x803064;
constexpr uint32_t firstLogs = 5;

// What the innermost object update did to its object's speed. The speeds are raw float bits, so
// later tests are exact and a NaN or a signed zero compares like any other value.
struct AnimScaleWrapperState {
    uint8_t active = 0;
    uint8_t scaled = 0;
    uint8_t unused[2] = {};
    uint32_t object = 0;
    uint32_t unscaledSpeed = 0;
    uint32_t scaledSpeed = 0;
};
static_assert(sizeof(AnimScaleWrapperState) == 16);

AnimScaleWrapperState wrapper;

struct Counters {
    std::atomic<uint64_t> updatesScaled{0};
    std::atomic<uint64_t> notReturned{0};
    std::atomic<uint64_t> helperFixed[8] = {};
    std::atomic<uint64_t> wrapperInactive{0};
    std::atomic<uint64_t> valueMismatch{0};
    std::atomic<uint64_t> t1Fixed{0};
    std::atomic<uint64_t> noAdd{0};
    std::atomic<uint64_t> t2Fixed{0};
    std::atomic<uint64_t> undone{0};
    std::atomic<uint64_t> other{0};
    std::atomic<uint64_t> clothRun{0};
    std::atomic<uint64_t> clothSkipped{0};
    std::atomic<uint64_t> clothTwice{0};
};
Counters counters;
bool notReturnedSaid = false;

void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

uint64_t get(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

float readFloat(uint8_t* rdram, uint32_t offset) {
    return floatFromBits(readWord(rdram, offset));
}

void writeFloat(uint8_t* rdram, uint32_t offset, float value) {
    writeWord(rdram, offset, floatBits(value));
}

// The update's way out, normal or through the scheduler's transfer: the
// caller's wrapper state back, and the unscaled speed back unless the update
// changed the speed itself.
class ObjectUpdateExit {
public:
    // Takes its copy of wrapper here, so it must be built after wrapper describes this update;
    // saved is the state of the update around it, if any.
    ObjectUpdateExit(uint8_t* rdram, R5900Context* ctx, uint32_t ra, uint32_t speedAt, bool usable,
                     const AnimScaleWrapperState& saved)
        : rdram_(rdram), ctx_(ctx), ra_(ra), speedAt_(speedAt), usable_(usable), saved_(saved),
          mine_(wrapper) {}
    ObjectUpdateExit(const ObjectUpdateExit&) = delete;
    ObjectUpdateExit& operator=(const ObjectUpdateExit&) = delete;
    // Runs at scope exit, unwinding included. The outer state goes back first, even when nothing
    // was scaled, so a nested update does not leave its own speeds for the helper calls of the
    // outer one.
    ~ObjectUpdateExit() {
        wrapper = saved_;
        if (mine_.scaled == 0)
            return;
        // Execution is going on somewhere other than the caller; the event is counted each time
        // but printed once until the test reset.
        if (ctx_->pc != ra_) {
            bump(counters.notReturned);
            if (!notReturnedSaid) {
                notReturnedSaid = true;
                log::print(log::blocks::veskar2Out,
                           "anim scale: object update 0x%x did not return straight to its "
                           "caller; speed put back anyway\n",
                           mine_.object);
            }
        }
        // Bits still equal to the scaled speed mean no lasting change by the game. Scaled from 2.0
        // to 1.0, a speed left at 1.0 becomes 2.0 again, while one the update set to 5.0 stays
        // 5.0.
        if (usable_ && readWord(rdram_, speedAt_) == mine_.scaledSpeed)
            writeWord(rdram_, speedAt_, mine_.unscaledSpeed);
    }

private:
    uint8_t* rdram_;
    R5900Context* ctx_;
    uint32_t ra_;
    uint32_t speedAt_;
    bool usable_;
    AnimScaleWrapperState saved_;
    AnimScaleWrapperState mine_;
};

} // namespace

// Scales the speed in memory, describes the change in wrapper, then runs the game's routine; the
// exit object undoes both. scaleHelperHook reads wrapper during that run.
void objectUpdateHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t ra = raOf(ctx);
    const uint32_t object = ctx->gpr[PS2_A0].u32[0];
    const uint32_t speedAt = wrapped25(object + speedOffset);
    const bool usable = wordFits(speedAt);
    const float speed = usable ? readFloat(rdram, speedAt) : 0.0f;

    // The speed is meant for two vblanks, so the factor is k/2: 1 vblank gives 0.5, 3 give 1.5,
    // and 4 or more give 2.0. Two need no change and are skipped below.
    const uint32_t k = std::min<uint32_t>(currentFrameStep().elapsedVblanks, 4);
    float scaled = speed;
    bool didScale = false;
    if (gameUnlocked(rdram, gpOf(ctx)) && object != 0 && k != 2) {
        scaled = static_cast<float>(k) * 0.5f * speed;
        if (usable)
            writeFloat(rdram, speedAt, scaled);
        didScale = true;
        bump(counters.updatesScaled);
    }

    const AnimScaleWrapperState saved = wrapper;
    wrapper = AnimScaleWrapperState{};
    wrapper.active = 1;
    wrapper.scaled = didScale ? 1 : 0;
    wrapper.object = object;
    wrapper.unscaledSpeed = floatBits(speed);
    wrapper.scaledSpeed = floatBits(scaled);
    // Declared before the call so that its destructor runs when the routine returns or throws.
    ObjectUpdateExit exit(rdram, ctx, ra, speedAt, usable, saved);
    wrappedObjectUpdate(rdram, ctx, runtime);
}

// Gives the helper the unscaled speed when it is called from the object update's own sites with
// the scaled bits in f12. Other callers, and values it does not recognise, pass through unchanged,
// and the game's helper runs in every case.
void scaleHelperHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t ra = raOf(ctx);
    const auto site = std::find(helperSites.begin(), helperSites.end(), ra);
    if (site != helperSites.end()) {
        const uint32_t v = ctx->fpr[12].u;
        if (wrapper.active == 0) {
            bump(counters.wrapperInactive);
            // The count is raised first, so the first five cases are printed and later ones are
            // just counted.
            if (get(counters.wrapperInactive) <= firstLogs)
                log::print(log::blocks::veskar2Out,
                           "anim scale: helper call from 0x%x while the update wrapper is not "
                           "active: left alone\n",
                           ra);
        } else if (wrapper.scaled != 0) {
            if (v == wrapper.scaledSpeed) {
                ctx->fpr[12].u = wrapper.unscaledSpeed;
                bump(counters.helperFixed[site - helperSites.begin()]);
            } else if (v == (wrapper.scaledSpeed ^ 0x80000000u)) {
                // The site passed the negated speed: flipping bit 31 changes the sign alone, so
                // the replacement is negated in the same way.
                ctx->fpr[12].u = wrapper.unscaledSpeed ^ 0x80000000u;
                bump(counters.helperFixed[site - helperSites.begin()]);
            } else {
                bump(counters.valueMismatch);
                if (get(counters.valueMismatch) <= firstLogs)
                    log::print(log::blocks::veskar2Out,
                               "anim scale: helper call from 0x%x scalar 0x%x is not the scaled "
                               "value 0x%x (object 0x%x): left alone\n",
                               ra, v, wrapper.scaledSpeed, wrapper.object);
            }
        }
    }
    wrappedScaleHelper(rdram, ctx, runtime);
}

// Runs the cloth routine as often as measureFrameStart planned for this frame; a game that is not
// unlocked gets its usual single run.
void clothUpdateHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (!gameUnlocked(rdram, gpOf(ctx))) {
        wrappedClothUpdate(rdram, ctx, runtime);
        return;
    }
    const uint32_t a0 = ctx->gpr[PS2_A0].u32[0];
    const uint32_t ra = raOf(ctx);
    const uint32_t steps = currentFrameStep().clothSteps;
    if (steps == 0) {
        bump(counters.clothSkipped);
        // Skipping the routine still has to return to the guest caller, which the routine itself
        // would have done.
        ctx->pc = ra;
        return;
    }
    wrappedClothUpdate(rdram, ctx, runtime);
    bump(counters.clothRun);
    // A second run is made just when the first came straight back; a0 and ra are set again because
    // the routine may have overwritten them.
    if (steps == 2 && ctx->pc == ra) {
        setGpr32(ctx, PS2_A0, a0);
        setGpr32(ctx, PS2_RA, ra);
        wrappedClothUpdate(rdram, ctx, runtime);
        bump(counters.clothTwice);
    }
}

// Turns the routine's step of 30 into 30 per elapsed vblank. With e = 2, step is 60: T2 is raised
// by 30 beforehand and the routine's own 30 makes 60, while T1 is corrected afterwards from t1 +
// 30 to t1 + 60.
void eventTimelineHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t e = currentFrameStep().elapsedVblanks;
    if (!gameUnlocked(rdram, gpOf(ctx)) || e == 1) {
        wrappedEventTimeline(rdram, ctx, runtime);
        return;
    }
    const float t1 = readFloat(rdram, timelineT1);
    const float t2 = readFloat(rdram, timelineT2);
    // At most 30 vblanks count, so one call aims to move the timeline by no more than 900.
    const float step = static_cast<float>(std::min<uint32_t>(e, 30)) * 30.0f;
    const float pre = step - 30.0f + t2;
    writeFloat(rdram, timelineT2, pre);
    wrappedEventTimeline(rdram, ctx, runtime);

    // T1 is corrected when the routine added exactly 30; a reset, a jump or no step at all is left
    // as the game wrote it.
    if (readFloat(rdram, timelineT1) == t1 + 30.0f) {
        writeFloat(rdram, timelineT1, t1 + step);
        bump(counters.t1Fixed);
    } else {
        bump(counters.noAdd);
    }
    const float after = readFloat(rdram, timelineT2);
    if (after == pre + 30.0f) {
        bump(counters.t2Fixed);
    } else if (after != pre) {
        bump(counters.other);
    } else {
        // The routine did not advance T2, so the amount added in advance is taken out again.
        writeFloat(rdram, timelineT2, t2);
        bump(counters.undone);
    }
}

void installAnimScaleTimelineHook(PS2Runtime*) {
    if (!animScaleInstalled)
        return;
    // The overlay sets last the process: a second hooking gets the hook
    // back and keeps wrapping the game's routine it replaced first.
    static HostHandler gameEventTimeline = nullptr;
    const HostHandler previous = replaceOverlayFunction(2, 0x7F5260, &eventTimelineHook);
    if (previous != &eventTimelineHook)
        gameEventTimeline = previous;
    // A null previous means no function was found to replace, so the wrapped handler is null and
    // the line below says so.
    wrappedEventTimeline = previous != nullptr ? gameEventTimeline : nullptr;
    log::print(log::blocks::veskar2Out, "anim scale: event timeline 0x7F5260 (overlay #2) %s\n",
               wrappedEventTimeline != nullptr ? "hooked" : "NOT FOUND, not hooked");
}

void printPatchStats() {
    if (!animScaleInstalled)
        return;
    if (lock30Armed) {
        const LockCounters lock = lockCounters();
        log::print(log::blocks::veskar2Out,
                   "30 lock stats: engaged=%" PRIu64 " released=%" PRIu64 " frames_locked=%" PRIu64
                   " frames_free=%" PRIu64 "\n",
                   lock.engaged, lock.released, lock.framesLocked, lock.framesFree);
    }
    const ElapsedHistogram h = elapsedHistogram();
    std::ostringstream scale;
    scale << "anim scale stats: updates scaled=" << get(counters.updatesScaled)
          << " not_returned=" << get(counters.notReturned) << " helper fixed per site:";
    // Addresses print in hex, and dec is set back so the counts stay decimal.
    for (size_t i = 0; i < helperSites.size(); ++i)
        scale << " 0x" << std::hex << helperSites[i] << std::dec << '='
              << get(counters.helperFixed[i]);
    scale << " site_but_wrapper_inactive=" << get(counters.wrapperInactive)
          << " site_but_value_mismatch=" << get(counters.valueMismatch) << '\n';
    log::put(log::blocks::veskar2Out, scale.str());
    std::ostringstream step;
    step << "elapsed step stats:"
         << " frames by VBlanks (unlocked) 1=" << h.buckets[0] << " 2=" << h.buckets[1]
         << " 3=" << h.buckets[2] << " 4=" << h.buckets[3] << " 5-8=" << h.buckets[4]
         << " >8=" << h.buckets[5] << " anim_capped_vblanks=" << h.cappedVblanks
         << " timeline T1 fixed=" << get(counters.t1Fixed) << " no_add=" << get(counters.noAdd)
         << " T2 fixed=" << get(counters.t2Fixed) << " undone=" << get(counters.undone)
         << " other=" << get(counters.other) << " cloth steps run=" << get(counters.clothRun)
         << " skipped=" << get(counters.clothSkipped) << " twice=" << get(counters.clothTwice)
         << '\n';
    log::put(log::blocks::veskar2Out, step.str());
}

namespace patch_state {

void resetAnimScaleForTest() {
    wrapper = AnimScaleWrapperState{};
    notReturnedSaid = false;
    for (std::atomic<uint64_t>* c :
         {&counters.updatesScaled, &counters.notReturned, &counters.wrapperInactive,
          &counters.valueMismatch, &counters.t1Fixed, &counters.noAdd, &counters.t2Fixed,
          &counters.undone, &counters.other, &counters.clothRun, &counters.clothSkipped,
          &counters.clothTwice})
        c->store(0);
    for (auto& c : counters.helperFixed)
        c.store(0);
}

} // namespace patch_state
} // namespace veskar2
