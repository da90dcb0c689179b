/*
 * Tests the helper worker from the outside: Poster hands it synthetic frames as jobs, waits for it
 * to go idle, and the tests then compare results, counters and captured stderr. Two posts with
 * consecutive numbers should give one FramePair that carries the number of the earlier one. The
 * remaining tests cover the frame log text, the buffer pool and the parsing of processor
 * statistics, which need no running worker.
 */
#include "vu1/figure/fig_helper_worker.h"

#include "figure_scene.h"
#include "temp_folder.h"

#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <new>
#include <thread>

namespace {

using veskar2::FigHelperJob;
using veskar2::FigHelperWorker;
using veskar2::FramePair;

// Frame k of a figure that turns 2 degrees a frame under a camera that
// turns 1 degree; `camera` false leaves the camera block out.
std::vector<std::uint8_t> frameSend(int k, bool camera = true) {
    vxtest::Scene s;
    s.camera = vxtest::cameraBlock(vxtest::rotationMat(0, 1, 0, k, 0, 0, 0), vxtest::identityMat());
    // Five parts spaced 300 apart. The z of the first vertex is the part's index, which gives each
    // part a vertex hash of its own.
    for (int i = 0; i < 5; ++i) {
        vxtest::ScenePart p;
        // Two bones from address 31 are uploaded at 31 and 35, which the scan joins into one part
        // of two matrices.
        p.firstAddress = 31;
        p.bones = {vxtest::rotationMat(0, 0, 1, 2.0 * k, 300.0 * i, 0, 0),
                   vxtest::rotationMat(0, 0, 1, 2.0 * k + 1, 300.0 * i, 10, 0)};
        p.vertices = {{0, 0, float(i)}, {1, 0, 0}, {0, 1, 0}};
        s.parts.push_back(p);
    }
    auto bytes = vxtest::encodeScene(s);
    if (!camera) {
        vxtest::Scene bare = s;
        vxtest::Vif1Encoder v;
        v.mpg(0, vxtest::sceneProgram());
        // Entry 0 must have been started before the matrices, or the scan would not take them as
        // parts. No block is written to address 0, so the scan finds no camera and the patch is
        // cut.
        v.mscal(0);
        for (const auto& p : s.parts) {
            for (std::size_t b = 0; b < p.bones.size(); ++b) {
                v.unpackFloats(vxtest::Vif1Encoder::V4_32, 31 + 4 * std::uint32_t(b),
                               std::vector<float>(p.bones[b].begin(), p.bones[b].end()));
            }
            v.mscal(0);
        }
        bytes = v.bytes;
    }
    return bytes;
}

// Plays the producer's side: takes a free job, fills it and posts it. It keeps a reference, so the
// worker must outlive it.
class Poster {
public:
    explicit Poster(FigHelperWorker& w) : worker_(w) {}
    void post(std::uint64_t number, const std::vector<std::uint8_t>& send) {
        FigHelperJob* job = worker_.takeFreeJob();
        job->number = number;
        job->send = pool_.acquire();
        job->send->assign(send.begin(), send.end());
        // Frames differ above the program's first 2048 bytes only.
        std::memset(job->microMemory, 0, sizeof job->microMemory);
        // The scan's program hash stops at byte 2048, so this changing byte does not alter
        // programKey.
        job->microMemory[4000] = static_cast<std::uint8_t>(number);
        job->postTime = veskar2::steadyNowNs();
        worker_.post(job);
    }
    // Waiting after each post keeps a job from being displaced by the next, so tests that need
    // every frame processed use this instead of post.
    void postAndWait(std::uint64_t number, const std::vector<std::uint8_t>& send) {
        post(number, send);
        waitIdle();
    }
    // However long the worker takes; one that never gets through its jobs
    // is a hang the test's time limit reports.
    void waitIdle() {
        while (worker_.pendingJobs() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    FigHelperWorker& worker_;
    veskar2::fighelper::BufPool pool_;
};

// Both posts come before start(), so the outcome does not depend on thread timing: the second
// replaces the first, and the one job that runs has no predecessor to pair with.
TEST(FigHelperWorker, TwoPostsBeforeTheWakeDisplaceTheFirst) {
    FigHelperWorker w;
    Poster p(w);
    p.post(1, frameSend(1));
    p.post(2, frameSend(2));
    w.start();
    p.waitIdle();
    w.stop();
    const auto s = w.snapshotStats();
    EXPECT_EQ(s.displaced, 1u);
    EXPECT_EQ(s.jobs, 1u);
    EXPECT_EQ(s.pairs, 0u);
    EXPECT_EQ(w.takeResult(), nullptr);
}

// Of the frames 5, 6, 8 and 9, frame 6 pairs with 5 and 9 with 8. Frame 8 does not follow 6
// directly, so it counts as a gap and gives no pair.
TEST(FigHelperWorker, PairsConsecutiveSendsAndCountsGaps) {
    FigHelperWorker w;
    w.setControlReplay(true);
    w.setFrameLog(true, 16);
    w.start();
    Poster p(w);
    std::vector<std::unique_ptr<FramePair>> pairs;
    for (std::uint64_t n : {5, 6, 8, 9}) {
        p.postAndWait(n, frameSend(int(n)));
        if (auto r = w.takeResult()) {
            pairs.push_back(std::move(r));
        }
    }
    w.stop();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0]->number, 5u);
    EXPECT_EQ(pairs[1]->number, 8u);
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair->patch.cut, 0);
        EXPECT_EQ(pair->match.matched, 5u);
        // Five parts with two bones each.
        EXPECT_EQ(pair->patches, 10u);
        ASSERT_TRUE(pair->earlier && pair->patched && pair->control);
        EXPECT_EQ(*pair->earlier, frameSend(int(pair->number)));
        // Patching replaces bytes in place, so the contents differ while the size stays the same.
        EXPECT_NE(*pair->patched, *pair->earlier);
        EXPECT_EQ(pair->patched->size(), pair->earlier->size());
        EXPECT_EQ(pair->processorStart, -1);
    }
    const auto s = w.snapshotStats();
    EXPECT_EQ(s.jobs, 4u);
    EXPECT_EQ(s.gaps, 1u);
    EXPECT_EQ(s.pairs, 2u);
    EXPECT_EQ(s.published, 2u);
    EXPECT_EQ(s.droppedUnclaimed, 0u);
    EXPECT_EQ(s.patchCopyMissed, 0u);
    ASSERT_EQ(w.frameLog().size(), 2u);
    EXPECT_EQ(w.frameLog()[1].number, 8u);
    const std::string rows = veskar2::figHelperFrameLogRows(w.frameLog());
    // rfind with position 0 matches only at the very start, so this checks the first row's prefix.
    EXPECT_EQ(rows.rfind("H 5 ", 0), 0u) << rows;
    EXPECT_NE(rows.find("\nH 8 "), std::string::npos) << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2);
}

TEST(FigHelperWorker, FrameLogRowsAsWritten) {
    using veskar2::FigFrameLogEntry;
    EXPECT_EQ(veskar2::figHelperFrameLogRows({}), "");
    // Ordinary values, the largest integers, and floats near the negative limit, which give the
    // longest row. The digits of those floats are not compared; the test checks the text up to the
    // first minus sign and then the tail, enough to show that the row was not cut off.
    const std::vector<FigFrameLogEntry> rows = {
        {7, 1000, 2500, 0.5f, 2.25f, 0.125f, 0},
        {~std::uint64_t{0}, 0, ~std::uint64_t{0}, 1234.5f, 0.0f, 1e-4f, 1},
        {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, -3e38f, -3e38f, -3e38f, 255}};
    const std::string text = veskar2::figHelperFrameLogRows(rows);
    const std::string start = "H 7 1000 2500 0.500 2.250 0.125 0\n"
                              "H 18446744073709551615 0 18446744073709551615 1234.500 0.000 "
                              "0.000 1\n"
                              "H 18446744073709551615 18446744073709551615 18446744073709551615 -";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(".000 255\n", start.size()), std::string::npos) << "the longest row whole";
}

// Frames 1 to 3 make two pairs. The first is still waiting when the second arrives, so it is
// replaced and counted, and the result taken is number 2.
TEST(FigHelperWorker, UntakenResultIsDroppedUnclaimed) {
    FigHelperWorker w;
    w.start();
    Poster p(w);
    for (std::uint64_t n : {1, 2, 3}) {
        p.postAndWait(n, frameSend(int(n)));
    }
    auto r = w.takeResult();
    w.stop();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->number, 2u);
    EXPECT_EQ(w.snapshotStats().droppedUnclaimed, 1u);
}

// Without a camera block the pair is cut but still published, with no patches. The dumper must
// write neither a file nor a message for it.
TEST(FigHelperWorker, CutPairIsPublishedAndNeverDumped) {
    vxtest::TempFolder dir;
    veskar2::FigNoneDumper dumper(dir.path().string());
    FigHelperWorker w;
    w.setNoneDumper(&dumper);
    w.start();
    Poster p(w);
    testing::internal::CaptureStderr();
    p.postAndWait(1, frameSend(1, false));
    p.postAndWait(2, frameSend(2, false));
    auto r = w.takeResult();
    w.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->patch.cut, 1);
    EXPECT_EQ(r->patches, 0u);
    EXPECT_EQ(w.snapshotStats().cuts, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(err.find("[fignone]"), std::string::npos);
}

TEST(FigHelperWorker, TimingOffLeavesTheInitialFieldsAndTimingOnFillsThem) {
    for (const char* value : {"0", "1"}) {
        ::setenv("VX_FIG_E2_TIMING", value, 1);
        // The variable is set only while the worker is constructed, so the test also requires the
        // switch to be read there and not in start().
        FigHelperWorker w;
        ::unsetenv("VX_FIG_E2_TIMING");
        testing::internal::CaptureStderr();
        w.start();
        Poster p(w);
        p.postAndWait(1, frameSend(1));
        p.postAndWait(2, frameSend(2));
        auto r = w.takeResult();
        w.stop();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(r, nullptr);
        if (value[0] == '0') {
            EXPECT_EQ(err.find("[e2t]"), std::string::npos);
            // -1 and 0 are the untouched initial values, which a reader can tell from measured
            // ones.
            EXPECT_EQ(r->processorStart, -1);
            EXPECT_EQ(r->processorEnd, -1);
            EXPECT_EQ(r->sibling, -1);
            EXPECT_EQ(r->siblingBusy, -1.0f);
            EXPECT_EQ(r->processorBusy, -1.0f);
            EXPECT_EQ(r->spinProbeNs, 0u);
            EXPECT_EQ(r->startTime, 0u);
            EXPECT_EQ(r->threadCpuNs, 0u);
        } else {
            EXPECT_EQ(err.rfind("[e2t] cycles_per_ns=", 0), 0u) << err;
            EXPECT_GE(r->processorStart, 0);
            EXPECT_GE(r->processorEnd, 0);
            EXPECT_GT(r->spinProbeNs, 0u);
            EXPECT_GT(r->startTime, 0u);
            EXPECT_GT(r->threadCpuNs, 0u);
            // Also holds on a machine without a sibling, where the value is -1 and processorStart
            // is at least 0.
            EXPECT_NE(r->sibling, r->processorStart);
        }
    }
}

// The hook throws in job 3, while the pair of 1 and 2 still waits. The failure must discard that
// pair, and jobs 4 and 5 must still be released, or waitIdle would hang, without giving a result.
TEST(FigHelperWorker, FailedJobTurnsTheHelperOffOnce) {
    FigHelperWorker w;
    w.setJobHookForTest([](const FigHelperJob& job) {
        if (job.number == 3) {
            throw std::bad_alloc();
        }
    });
    testing::internal::CaptureStderr();
    w.start();
    Poster p(w);
    p.postAndWait(1, frameSend(1));
    p.postAndWait(2, frameSend(2)); // a pair waits, untaken
    p.postAndWait(3, frameSend(3));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.takeResult(), nullptr);
    p.postAndWait(4, frameSend(4));
    p.postAndWait(5, frameSend(5));
    EXPECT_EQ(w.takeResult(), nullptr);
    w.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    // Compares the whole output, so a second message for jobs 4 or 5 would fail the test.
    EXPECT_EQ(err, "[fighelper] job failed (std::bad_alloc): helper off\n");
    const auto s = w.snapshotStats();
    // The pair of 1 and 2 had been published before the failure, and the failed job itself is not
    // counted in jobs.
    EXPECT_EQ(s.published, 1u);
    EXPECT_EQ(s.jobs, 2u);
}

TEST(FigHelperWorker, BufPoolReusesReturnedBuffersAcrossThreads) {
    veskar2::fighelper::BufPool pool;
    auto a = pool.acquire();
    a->assign(1000, 7);
    // The buffer is released on the other thread, and the join makes sure this has happened before
    // the next acquire.
    std::thread([b = std::move(a)]() mutable { b.reset(); }).join();
    auto c = pool.acquire();
    EXPECT_GE(c->capacity(), 1000u);
    EXPECT_EQ(pool.created(), 1u);
    // The first buffer is still held by c, so the pool has to create a second one.
    auto d = pool.acquire();
    EXPECT_EQ(pool.created(), 2u);
}

TEST(ProcessorTimes, ParsesTheSystemsStatisticsAndSiblingLists) {
    veskar2::ProcessorTimes t;
    ASSERT_TRUE(veskar2::parseProcessorTimes(
        "cpu  9 9 9 9 9 9 9 9 0 0\ncpu0 10 1 5 100 4 1 1 0 0 0\ncpu2 1 0 1 8\nintr 5\n", t));
    EXPECT_EQ(t.count, 3u);
    // Idle is the fourth and fifth columns together, 100 + 4. The total adds the first eight: 10 +
    // 1 + 5 + 100 + 4 + 1 + 1 + 0 = 122.
    EXPECT_EQ(t.idle[0], 104u);
    EXPECT_EQ(t.total[0], 122u);
    EXPECT_EQ(t.idle[2], 8u);
    EXPECT_EQ(t.total[2], 10u);
    // The text has no cpu1 line, so its total is zero, while count is the highest number plus one.
    // The summary line without a number is not counted as a processor.
    EXPECT_EQ(t.total[1], 0u);
    EXPECT_FALSE(veskar2::parseProcessorTimes("intr 5\n", t));
    // Lists may use commas or ranges. The result is the processor other than the one given, or -1
    // when there is none.
    EXPECT_EQ(veskar2::otherProcessorInList("0,8\n", 0), 8);
    EXPECT_EQ(veskar2::otherProcessorInList("0,8", 8), 0);
    EXPECT_EQ(veskar2::otherProcessorInList("2-3", 2), 3);
    EXPECT_EQ(veskar2::otherProcessorInList("5", 5), -1);
    EXPECT_EQ(veskar2::otherProcessorInList("", 5), -1);
    // From here on the calls ask the running machine, so only facts that do not depend on its size
    // are checked.
    EXPECT_TRUE(veskar2::readProcessorTimes(t));
    EXPECT_GT(t.count, 0u);
    EXPECT_EQ(veskar2::smtSibling(64), -1);
    EXPECT_EQ(veskar2::smtSibling(-1), -1);
}

} // namespace
