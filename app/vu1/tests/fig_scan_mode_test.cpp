// Scan mode through the VU1 worker: with VX_FIG_INTERP=scan every job's send
// reaches the run's scan, big sends start frames, and a figure that moves a
// little from frame to frame has its parts matched. Its own binary: the mode
// is read once per process.

#include "vu1_engine_testing.h"

#include "veskar2/vu1_engine.h"
#include "vu1/figure/fig_interp.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/vif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "figure_scene.h"

namespace {

using namespace veskar2;

const bool kScanMode = [] {
    ::setenv("VX_FIG_INTERP", "scan", 1);
    return true;
}();

// Frame k of three parts turning k degrees, padded with NOPs to `bytes`.
std::vector<std::uint8_t> frameSend(int k, std::size_t bytes) {
    vxtest::Scene s;
    s.camera = vxtest::cameraBlock(vxtest::identityMat(), vxtest::identityMat());
    for (int i = 0; i < 3; ++i) {
        vxtest::ScenePart p;
        p.bones = {vxtest::rotationMat(0, 0, 1, k, 400.0 * i, 0, 0)};
        p.vertices = {{0, 0, float(i)}, {1, 0, 0}};
        s.parts.push_back(p);
    }
    vxtest::Vif1Encoder v;
    vxtest::encodeScene(s, v);
    while (v.bytes.size() < bytes)
        v.nop();
    return v.bytes;
}

TEST(FigScanMode, EveryWorkerJobIsScannedAndFramesAreMatched) {
    ASSERT_TRUE(kScanMode);
    ASSERT_EQ(figInterpMode(), 1);
    ::setenv("PLEXO_VU1_THREAD", "1", 1);
    ::setenv("PLEXO_VU0_JIT", "1", 1);
    resetVu1ForTest();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(prepareVu1(0));
    auto runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
    ASSERT_TRUE(runtime->syncCoreSubsystems());
    installVu1(*runtime);
    ASSERT_TRUE(vu1WorkerForTest().running());

    const FigInterpScanState& scan = figInterpScanState();
    const std::uint64_t sendsBefore = scan.sends();
    // A small send inside frame 0 joins it; each big one starts a frame.
    std::vector<std::vector<std::uint8_t>> sends = {frameSend(0, 100000), frameSend(0, 99996),
                                                    frameSend(1, 120000), frameSend(2, 100000),
                                                    frameSend(3, 100000)};
    for (auto& bytes : sends) {
        PS2Memory& memory = runtime->memory();
        ASSERT_TRUE(callVif1SendHook(memory, bytes)) << "the send did not go to the worker";
    }
    shutdownVu1();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    runtime.reset();
    resetVu1ForTest();
    ::unsetenv("PLEXO_VU1_THREAD");
    ::unsetenv("PLEXO_VU0_JIT");

    EXPECT_EQ(scan.sends() - sendsBefore, 5u);
    EXPECT_EQ(scan.frames(), 3u);
    EXPECT_EQ(scan.framesTimed(), 2u);
    // Frames 1 and 2 matched against the one before, three parts each.
    // Frame 0 holds every part twice (its two sends), so frame 1's are
    // ambiguous; frame 2 finds each of frame 1's after a degree's turn.
    EXPECT_EQ(scan.matchStats().parts, 6u);
    EXPECT_EQ(scan.matchStats().ambiguous, 3u);
    EXPECT_EQ(scan.matchStats().matched, 3u);
    EXPECT_EQ(err.find("[figinterp] unknown"), std::string::npos) << err;
}

} // namespace
