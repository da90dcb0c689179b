/*
 * Gives each test a fresh runtime with 32 MB of console memory, plus direct ways to write guest
 * memory, run patch routines and check the registers they leave. The resident routines are
 * registered once per process, while the runtime and patch state are built and undone around each
 * test. The scheduler reads its vblank count from a static that tests set, and answers a vblank
 * wait by throwing, so the wait unwinds straight back to the caller. The getter fixture builds on
 * this and turns one call into a yes or no answer. Patch variables go into the environment before
 * the patches are applied.
 */
#pragma once

// A runtime with the console's memory over the patches' resident code set
// (tests/guest/patches_resident_set.cpp), a scheduler whose vblanks the
// test sets, and the frame-busy getter driven from the main loop's site.

#include "veskar2/game_patches.h"

#include "veskar2/ps2_float.h"

#include "abi/code_set_registration.h"
#include "abi/code_sets.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace patches_test {

using veskar2::floatBits;
using veskar2::floatFromBits;

constexpr uint32_t returnAddress = 0x120040;
constexpr uint32_t gp = 0x00C08000;

// The vblanks the test sets; a vblank wait leaves by this exception.
struct VblankWait {
    uint64_t target;
};

class TestScheduler final : public veskar2::EeSchedulerBase {
public:
    // Static, because the factory creates the scheduler and tests hold no pointer to it. The value
    // outlives a runtime, so SetUp puts it back to 0.
    static inline uint64_t vblanks = 0;
    bool chargeCycles(uint32_t) override { return false; }
    void requestStop() override {}
    uint64_t vblankCount() const override { return vblanks; }
    [[noreturn]] void waitVblankThen(uint64_t target, int32_t,
                                     veskar2::GuestContinuation) override {
        throw VblankWait{target};
    }
};

inline std::unique_ptr<veskar2::EeSchedulerBase> makeTestScheduler(PS2Runtime&) {
    return std::make_unique<TestScheduler>();
}

using Matrix = std::array<uint32_t, 16>;

// TearDown unsets these so that one test's settings do not reach the next. A variable that a new
// test sets belongs in this list too.
inline const char* const patchVariables[] = {
    "PLEXO_ANIM_SCALE",      "PLEXO_CLOTH_FIX",         "PLEXO_FORCE30_OVERLAYS",
    "PLEXO_FORCE30_GLOBALS", "PLEXO_FPS60_LOCK30",      "PLEXO_LOCK30_FAKE_WORK_MS",
    "PLEXO_FRAME_INTERVAL",  "PLEXO_FRAME_INTERVAL_AT", "PLEXO_RAM_DUMP_AT"};

class GamePatchesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // gtest calls this for each suite, derived fixtures included, so the flag keeps the set
        // from being registered twice in one process.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        std::string error;
        veskar2::GameCodeModule* module =
            veskar2::loadCodeSetLibrary(VX_PATCHES_RESIDENT_SET, &error);
        ASSERT_NE(module, nullptr) << error;
        auto fn = reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
        ASSERT_EQ(veskar2::registerResidentSet(fn), 0);
    }

    void SetUp() override {
        veskar2::resetGamePatchesForTest();
        // The factory is in place before the runtime is constructed, and TearDown removes it only
        // after the runtime is gone.
        veskar2::setSchedulerFactory(&makeTestScheduler);
        TestScheduler::vblanks = 0;
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        // Borrowed from the runtime's memory, so it is valid only until TearDown resets the
        // runtime.
        rdram = runtime->memory().rdram();
        ctx = R5900Context{};
        ctx.gpr[PS2_RA].u64[0] = returnAddress;
        ctx.gpr[PS2_GP].u64[0] = gp;
    }
    void TearDown() override {
        for (const char* name : patchVariables)
            unsetenv(name);
        // Needs the live runtime, so it comes before the reset.
        veskar2::restoreGameRoutinesForTest(runtime.get());
        runtime.reset();
        veskar2::setSchedulerFactory(nullptr);
        veskar2::resetGamePatchesForTest();
    }

    uint8_t* host(uint32_t address) { return veskar2::ps2AddrToHostPtr(rdram, address); }
    void putMatrix(uint32_t address, const Matrix& m) { std::memcpy(host(address), m.data(), 64); }
    Matrix getMatrix(uint32_t address) {
        Matrix m;
        std::memcpy(m.data(), host(address), 64);
        return m;
    }
    void putWord(uint32_t address, uint32_t value) { std::memcpy(host(address), &value, 4); }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, host(address), 4);
        return v;
    }

    void multiply(uint32_t m0, uint32_t m1, uint32_t m2) {
        ctx.gpr[PS2_A0].u64[0] = m0;
        ctx.gpr[PS2_A1].u64[0] = m1;
        ctx.gpr[PS2_A2].u64[0] = m2;
        // A value the routine must overwrite: the check for 0 below would prove nothing if V0
        // started at 0. The cleared pc does the same for the return address.
        ctx.gpr[PS2_V0].u64[0] = 0x77;
        ctx.pc = 0;
        veskar2::ps2FloatMulMatrix(rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
        EXPECT_EQ(ctx.pc, returnAddress);
    }

    std::string apply() {
        testing::internal::CaptureStdout();
        veskar2::applyGamePatches(runtime.get());
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx{};
};

// ---- The frame-busy getter --------------------------------------------------------

constexpr uint32_t busyVariable = (gp - 0x6B60) & 0x1FFFFFF;
// The mask keeps the address within 32 MB: 0xC08000 - 0x7FA4 = 0xC0005C.
constexpr uint32_t fpsVariable = (gp - 0x7FA4) & 0x1FFFFFF;

class FrameBusyGetterTest : public GamePatchesTest {
protected:
    void SetUp() override {
        GamePatchesTest::SetUp();
        putWord(fpsVariable, floatBits(60.0f));
        ctx.gpr[PS2_RA].u64[0] = veskar2::patch_address::mainLoopReturn;
    }
    // One getter call at vblank v; true when it waited for a vblank.
    bool poll(uint32_t busy, uint64_t v) {
        TestScheduler::vblanks = v;
        putWord(busyVariable, busy);
        ctx.pc = 0;
        ctx.gpr[PS2_V0].u64[0] = 0x99;
        try {
            veskar2::frameBusyGetter(rdram, &ctx, runtime.get());
        } catch (const VblankWait& wait) {
            EXPECT_EQ(wait.target, v);
            // A call that waits has not returned to the guest, so pc still holds the 0 set above.
            EXPECT_EQ(ctx.pc, 0u);
            return true;
        }
        // The 32-bit value comes back sign-extended to 64 bits: 0x80000000 would read as
        // 0xFFFFFFFF80000000. The register's upper half must be 0.
        EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], static_cast<int32_t>(busy));
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
        EXPECT_EQ(ctx.pc, veskar2::patch_address::mainLoopReturn);
        return false;
    }
};

} // namespace patches_test
