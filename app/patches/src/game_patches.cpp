// The game's patches: the PS2-float matrix product, the widescreen
// projection and the frame-busy getter with its per-frame step, and their
// installation by guest address.

#include "veskar2/game_patches.h"

#include "veskar2/ps2_float.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/vu0/vu0_ps2_floats.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <xmmintrin.h>

namespace veskar2 {
namespace {

// ---- Settings, written on the main thread before the game thread starts ---

float aspect = 1.3333334f;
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

uint64_t lastFrameVsync = 0;
FrameStep step;

// ---- Guest memory --------------------------------------------------------

// A host pointer to `bytes` bytes at a guest address, or null when they do
// not all lie in the address's host block.
uint8_t* hostObject(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    if (rdram == nullptr)
        return nullptr;
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (host == nullptr || guestBytesToRegionEnd(rdram, address) < bytes)
        return nullptr;
    return host;
}

// The game's gp-relative variables: outside RDRAM a read gives 0 and a
// write is skipped.
constexpr uint32_t gpVariable(uint32_t gp, uint32_t k) {
    return (gp - k) & 0x1FFFFFFu;
}
constexpr bool gpVariableInRange(uint32_t offset) {
    return offset <= 0x1FFFFFCu;
}

int32_t readGpI32(uint8_t* rdram, uint32_t gp, uint32_t k) {
    const uint32_t offset = gpVariable(gp, k);
    int32_t value = 0;
    if (rdram != nullptr && gpVariableInRange(offset))
        std::memcpy(&value, rdram + offset, 4);
    return value;
}

float readGpF32(uint8_t* rdram, uint32_t gp, uint32_t k) {
    return floatFromBits(static_cast<uint32_t>(readGpI32(rdram, gp, k)));
}

constexpr uint32_t frameBusyVariable = 0x6B60;
constexpr uint32_t framesPerSecondVariable = 0x7FA4;

uint32_t gpOf(const R5900Context* ctx) {
    return ctx->gpr[PS2_GP].u32[0];
}

void returnToCaller(R5900Context* ctx) {
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

void setV0(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

uint64_t vsyncNumber(PS2Runtime* runtime) {
    EeSchedulerBase* scheduler = runtime != nullptr ? runtime->scheduler() : nullptr;
    return scheduler != nullptr ? scheduler->vblankCount() : 0;
}

// ---- The frame-start step ---------------------------------------------------

void measureFrameStart(uint8_t* rdram, uint32_t gp, uint64_t v) {
    if (lastFrameVsync != 0) {
        if (v - lastFrameVsync >= 3 && v > lastFrameVsync)
            slowFrames.fetch_add(1, std::memory_order_relaxed);
        if (lastFrameVsync < v) {
            const uint64_t d = v - lastFrameVsync;
            step.elapsedVblanks = static_cast<uint32_t>(std::min<uint64_t>(d, 1000));
            if (gameUnlocked(rdram, gp)) {
                const size_t bucket = d <= 4 ? d - 1 : (d > 8 ? 5 : 4);
                elapsedBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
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

const char* result(bool ok) {
    return ok ? "installed" : "FAILED";
}

} // namespace

// ---- Settings ---------------------------------------------------------------

void setAspectRatio(float value) {
    aspect = value;
    xScale = 1.3333334f / value;
    setPresentAspect(value < 0.0f ? 0.0f : value);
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

bool gameUnlocked(uint8_t* rdram, uint32_t gp) {
    const float fps = readGpF32(rdram, gp, framesPerSecondVariable);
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

ElapsedHistogram elapsedHistogram() {
    ElapsedHistogram h;
    for (size_t i = 0; i < 6; ++i)
        h.buckets[i] = elapsedBuckets[i].load(std::memory_order_relaxed);
    h.cappedVblanks = cappedVblanks.load(std::memory_order_relaxed);
    return h;
}

// ---- Overrides --------------------------------------------------------------

void ps2FloatMulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    constexpr uint32_t matrixBytes = 64;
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
        _mm_setcsr(0x1F80u);
        auto exponent = [](float f) { return (floatBits(f) >> 23) & 0xFFu; };
        auto ieeeOr = [&](float r, auto console) {
            const uint32_t e = exponent(r);
            return (e == 0 || e == 0xFFu) ? console() : r;
        };
        float out[4][4];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                float p[4];
                for (int k = 0; k < 4; ++k) {
                    const float x = b[i][k];
                    const float y = a[k][j];
                    p[k] = ieeeOr(x * y, [&] { return ps2FloatMul(x, y); });
                }
                float sum = p[0];
                for (int k = 1; k < 4; ++k) {
                    const float s = sum;
                    sum = ieeeOr(s + p[k], [&] { return ps2FloatAdd(s, p[k]); });
                }
                out[i][j] = sum;
            }
        }
        _mm_setcsr(savedCsr);
        std::memcpy(m0, out, matrixBytes);
    }
    setV0(ctx, 0);
    returnToCaller(ctx);
}

void widescreenProjectionHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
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

void frameBusyGetter(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t gp = gpOf(ctx);
    const int32_t busy = readGpI32(rdram, gp, frameBusyVariable);
    if (ctx->gpr[PS2_RA].u32[0] == patch_address::mainLoopReturn) {
        polls.fetch_add(1, std::memory_order_relaxed);
        if (busy != 0) {
            if (idleSkip.load(std::memory_order_relaxed) && runtime != nullptr) {
                waits.fetch_add(1, std::memory_order_relaxed);
                // Runs this getter again after the vblank, with the same ra.
                runtime->eeWaitVSyncTicks(1, patch_address::frameBusy);
            }
        } else {
            frames.fetch_add(1, std::memory_order_relaxed);
            measureFrameStart(rdram, gp, vsyncNumber(runtime));
        }
    }
    setV0(ctx, busy);
    returnToCaller(ctx);
}

// ---- Installation ---------------------------------------------------------------

void applyGamePatches(PS2Runtime* runtime) {
    if (runtime == nullptr)
        return;
    const bool matrix = runtime->installOverride(patch_address::mulMatrix, &ps2FloatMulMatrix);
    std::cout << "[veskar2] override sceVu0MulMatrix 0x127928 (PS2 floats): " << result(matrix)
              << '\n';

    installVu0Ps2Floats(runtime);

    const bool sifFree =
        runtime->installOverride(patch_address::sifFreeSysMemory, &ps2_stubs::sceSifFreeSysMemory);
    std::cout << "[veskar2] override sceSifFreeSysMemory 0x111618 (host IOP heap): "
              << result(sifFree) << '\n';

    if (xScale != 1.0f) {
        wrappedProjection = runtime->hasFunction(patch_address::projection)
                                ? runtime->lookupFunction(patch_address::projection)
                                : nullptr;
        const bool wide =
            wrappedProjection != nullptr &&
            runtime->installOverride(patch_address::projection, &widescreenProjectionHook);
        std::cout << "[veskar2] widescreen: aspect " << aspect << ", projection X scale " << xScale
                  << " at 0x156F10: " << result(wide) << '\n';
    }

    const bool getter = runtime->installOverride(patch_address::frameBusy, &frameBusyGetter);
    std::cout << "[veskar2] override frame-busy getter 0x14D960: " << result(getter)
              << (idleSkip.load() ? "" : " (idle skip off)") << '\n';

    std::cout << "[veskar2] rdram host base 0x" << std::hex
              << reinterpret_cast<uintptr_t>(runtime->memory().rdram()) << std::dec << '\n';
    std::cout.flush();
}

void resetGamePatchesForTest() {
    aspect = 1.3333334f;
    xScale = 1.0f;
    idleSkip.store(true);
    wrappedProjection = nullptr;
    polls = 0;
    waits = 0;
    frames = 0;
    slowFrames = 0;
    for (auto& b : elapsedBuckets)
        b = 0;
    cappedVblanks = 0;
    lastFrameVsync = 0;
    step = FrameStep{};
}

} // namespace veskar2
