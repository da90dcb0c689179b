// The rasterizer threads: which workers a draw goes to, idle and pixel-count
// rules, and whole scenes of Gouraud, depth-tested and blended triangles and
// sprites, drawn through generated setup code, whose local memory with 1 to 8
// workers and band shifts 1 to 8 equals the single rasterizer's.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "GSRasterizerList.h"
#include "orvex/GS/GSStatistics.h"
#include "sw_pixel_model.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSRasterizerData;
using isa_native::GSRasterizerList;
using isa_native::GSRingHeap;
using isa_native::GSSingleRasterizer;
using isa_native::GSVertexSW;
using isa_native::IRasterizer;
using isa_native::ScanlineKey;
using DrawPtr = GSRingHeap::SharedPtr<GSRasterizerData>;

struct SceneDraw {
    int cls;
    ScanlineKey key;
    std::vector<GSVertexSW> vertices;
    int rect[4];
};

ScanlineKey SceneKey(int cls, bool blend) {
    ScanlineKey k;
    k.prim = static_cast<std::uint64_t>(cls);
    k.fwrite = 1;
    k.zw = 1;
    k.ztest = 1;
    k.ztst = 2; // GEQUAL
    k.atst = 1; // ALWAYS
    k.iip = cls == 2 ? 1 : 0;
    k.tfx = 4;
    k.fst = 1;
    if (blend) {
        k.abe = 1;
        k.abea = 0;
        k.abeb = 1;
        k.abec = 0;
        k.abed = 1;
    }
    return k;
}

std::vector<SceneDraw> RandomScene(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-10.0f, 200.0f), col(0.0f, 255.0f * 128.0f);
    std::uniform_int_distribution<std::uint32_t> depth(0x30000000u, 0xFFFFFF00u);
    std::vector<SceneDraw> draws;
    for (int i = 0; i < 24; i++) {
        SceneDraw d;
        d.cls = i % 3 == 2 ? 3 : 2;
        d.key = SceneKey(d.cls, i % 2 == 1);
        const int n = d.cls == 2 ? 3 : 2;
        float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
        for (int v = 0; v < n; v++) {
            GSVertexSW x{};
            x.pos[0] = std::round(pos(rng) * 16.0f) / 16.0f;
            x.pos[1] = std::round(pos(rng) * 16.0f) / 16.0f;
            if (d.cls == 2) {
                x.p.zd = static_cast<double>(depth(rng));
            } else {
                x.pos[2] = 0.0f;
                x.texU[3] = depth(rng);
            }
            for (float& c : x.rgba)
                c = std::floor(col(rng));
            d.vertices.push_back(x);
            minX = std::min(minX, x.pos[0]);
            maxX = std::max(maxX, x.pos[0]);
            minY = std::min(minY, x.pos[1]);
            maxY = std::max(maxY, x.pos[1]);
        }
        if (d.cls == 3 && d.vertices[0].pos[0] > d.vertices[1].pos[0])
            std::swap(d.vertices[0], d.vertices[1]);
        d.rect[0] = std::max(0, static_cast<int>(std::floor(minX)));
        d.rect[1] = std::max(0, static_cast<int>(std::floor(minY)));
        d.rect[2] = std::min(192, static_cast<int>(std::ceil(maxX)) + 1);
        d.rect[3] = std::min(192, static_cast<int>(std::ceil(maxY)) + 1);
        draws.push_back(std::move(d));
    }
    return draws;
}

class RasterizerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        mem = &SharedLocalMemory();
        OrvexGs::GIFRegFRAME frame;
        frame.FBP = sw_test::kFbp;
        frame.FBW = sw_test::kBw;
        frame.PSM = sw_test::kFramePsm[0];
        OrvexGs::GIFRegZBUF zbuf;
        zbuf.ZBP = sw_test::kZbp;
        zbuf.PSM = sw_test::kDepthPsm[0];
        const OrvexGs::GSFrameZAddressTable* table = mem->GetFrameZAddressTable(frame, zbuf);
        rows = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
        columns = reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
    }

    DrawPtr Record(const SceneDraw& s) {
        DrawPtr p = heap.MakeShared<GSRasterizerData>();
        GSRasterizerData& d = *p;
        d.AllocateGeometry(heap, static_cast<int>(s.vertices.size()),
                           static_cast<int>(s.vertices.size()));
        for (std::size_t i = 0; i < s.vertices.size(); i++) {
            d.vertices[i] = s.vertices[i];
            d.indices[i] = static_cast<std::uint16_t>(i);
        }
        d.primitiveClass = s.cls;
        d.clipRect[0] = d.clipRect[1] = 0;
        d.clipRect[2] = d.clipRect[3] = 192;
        std::memcpy(d.drawRect, s.rect, sizeof s.rect);
        d.scanData.key = s.key;
        d.scanData.localMem = mem->data();
        d.scanData.rowOffsets = rows;
        d.scanData.columnOffsets = columns;
        d.scanData.frameMask = 0;
        d.scanData.depthMask = 0;
        return p;
    }

    std::vector<std::uint8_t> Draw(IRasterizer& r, const std::vector<SceneDraw>& scene) {
        std::memset(mem->data(), 0x40, OrvexGs::GSLocalMemory::kMemorySize);
        for (const SceneDraw& s : scene)
            r.Submit(Record(s));
        r.WaitIdle();
        return std::vector<std::uint8_t>(mem->data(),
                                         mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
    }

    OrvexGs::GSLocalMemory* mem = nullptr;
    const std::uint32_t* rows = nullptr;
    const std::uint32_t* columns = nullptr;
    GSRingHeap heap;
};

TEST_F(RasterizerThreads, WorkersAndBandShiftsGiveTheSingleRasterizersMemory) {
    const auto scene = RandomScene(111);
    for (const SceneDraw& s : scene)
        ASSERT_TRUE(isa_native::ScanlineKeyValid(s.key)) << isa_native::ScanlineKeyFault(s.key);
    auto single = GSRasterizerList::Create(0, 4);
    const auto expected = Draw(*single, scene);
    const std::uint32_t pixels = single->TakePixelCount(true);
    EXPECT_GT(pixels, 10000u);
    single.reset();
    // Something was drawn.
    std::vector<std::uint8_t> blank(expected.size(), 0x40);
    ASSERT_NE(std::memcmp(expected.data(), blank.data(), expected.size()), 0);
    for (int threads = 1; threads <= 8; threads++) {
        for (int shift = 1; shift <= 8; shift++) {
            auto list = GSRasterizerList::Create(threads, shift);
            const auto got = Draw(*list, scene);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size()), 0)
                << threads << " workers, band shift " << shift;
            EXPECT_EQ(list->TakePixelCount(true), pixels) << threads << " " << shift;
            EXPECT_EQ(list->TakePixelCount(true), 0u);
        }
    }
}

// Draws small enough that a worker is often done before the next one comes,
// with pauses of random length between them: a worker that has drawn
// everything gets a post, one still drawing finds the draw before it waits,
// and none is left undrawn when WaitIdle returns.
TEST_F(RasterizerThreads, SmallDrawsWithPausesAreAllDrawnByWaitIdle) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> row(0, 180), col(0, 180), pause(0, 3000);
    std::vector<SceneDraw> scene;
    for (int i = 0; i < 3000; i++) {
        SceneDraw s;
        s.cls = 3;
        s.key = SceneKey(3, false);
        GSVertexSW a{}, b{};
        a.pos[0] = static_cast<float>(col(rng));
        a.pos[1] = static_cast<float>(row(rng));
        b.pos[0] = a.pos[0] + 5;
        b.pos[1] = a.pos[1] + 3;
        a.texU[3] = b.texU[3] = 0x40000000u + static_cast<std::uint32_t>(i);
        s.vertices = {a, b};
        s.rect[0] = static_cast<int>(a.pos[0]);
        s.rect[1] = static_cast<int>(a.pos[1]);
        s.rect[2] = static_cast<int>(b.pos[0]);
        s.rect[3] = static_cast<int>(b.pos[1]);
        scene.push_back(std::move(s));
    }
    std::vector<int> pauses(scene.size());
    for (int& p : pauses)
        p = pause(rng);
    std::vector<std::uint8_t> expected;
    std::uint32_t expectedPixels = 0;
    std::atomic<int> sink{0};
    for (int threads : {0, 1, 2, 4, 8}) {
        auto r = GSRasterizerList::Create(threads, 4);
        std::memset(mem->data(), 0x40, OrvexGs::GSLocalMemory::kMemorySize);
        std::uint32_t pixels = 0;
        for (std::size_t i = 0; i < scene.size(); i++) {
            r->Submit(Record(scene[i]));
            for (int spin = 0; spin < pauses[i]; spin++)
                sink.store(spin, std::memory_order_relaxed);
            if (i % 500 == 499) {
                r->WaitIdle();
                pixels += r->TakePixelCount(true);
            }
        }
        r->WaitIdle();
        pixels += r->TakePixelCount(true);
        if (threads == 0) {
            expected.assign(mem->data(), mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
            expectedPixels = pixels;
            EXPECT_EQ(pixels, 3000u * 15u);
            continue;
        }
        EXPECT_EQ(pixels, expectedPixels) << threads << " workers";
        EXPECT_EQ(std::memcmp(mem->data(), expected.data(), expected.size()), 0)
            << threads << " workers";
    }
}

TEST_F(RasterizerThreads, CreateAndBandOwners) {
    EXPECT_NE(dynamic_cast<GSSingleRasterizer*>(GSRasterizerList::Create(0, 4).get()), nullptr);
    EXPECT_NE(dynamic_cast<GSSingleRasterizer*>(GSRasterizerList::Create(-3, 4).get()), nullptr);
    auto one = GSRasterizerList::Create(1, 4);
    auto* list1 = dynamic_cast<GSRasterizerList*>(one.get());
    ASSERT_NE(list1, nullptr);
    EXPECT_EQ(list1->WorkerCount(), 1);

    auto three = GSRasterizerList::Create(3, 4);
    auto* list = dynamic_cast<GSRasterizerList*>(three.get());
    ASSERT_NE(list, nullptr);
    for (int b = 0; b < 12; b++)
        EXPECT_EQ(list->BandOwners()[b], b % 3);

    // Rows [top, bottom) of a sprite and the draws each worker got.
    struct Case {
        int workers, top, bottom;
        std::uint64_t queued[3];
    };
    const Case cases[] = {
        {3, 0, 16, {1, 0, 0}},  {3, 10, 41, {1, 1, 1}}, {2, 0, 101, {1, 1, 0}},
        {3, 20, 20, {0, 1, 0}}, {3, 16, 16, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto r = GSRasterizerList::Create(c.workers, 4);
        auto* l = static_cast<GSRasterizerList*>(r.get());
        SceneDraw s;
        s.cls = 3;
        s.key = SceneKey(3, false);
        GSVertexSW a{}, b{};
        a.pos[0] = 0;
        a.pos[1] = static_cast<float>(c.top);
        b.pos[0] = 4;
        b.pos[1] = static_cast<float>(c.bottom);
        s.vertices = {a, b};
        s.rect[0] = 0;
        s.rect[1] = c.top;
        s.rect[2] = 4;
        s.rect[3] = c.bottom;
        r->Submit(Record(s));
        r->WaitIdle();
        for (int w = 0; w < c.workers; w++)
            EXPECT_EQ(l->DrawsQueued(w), c.queued[w])
                << c.top << "-" << c.bottom << " worker " << w;
    }
}

TEST_F(RasterizerThreads, WaitIdleOnEmptyRingsCountsNoSyncPoint) {
    auto r = GSRasterizerList::Create(2, 4);
    const double before =
        OrvexGs::g_gs_statistics.counters[static_cast<int>(OrvexGs::GSPerfCounter::SyncPoint)];
    EXPECT_TRUE(r->IsIdle());
    r->WaitIdle();
    EXPECT_EQ(
        OrvexGs::g_gs_statistics.counters[static_cast<int>(OrvexGs::GSPerfCounter::SyncPoint)],
        before);
}

TEST_F(RasterizerThreads, ADrawWithoutCodeIsDroppedAfterOneReset) {
    // An area too small for any function: both PrepareDraw calls fail.
    isa_native::SwJitCodeArea::LimitForTest(100);
    {
        auto r = GSRasterizerList::Create(2, 4);
        const auto scene = RandomScene(5);
        std::memset(mem->data(), 0x40, 4096);
        r->Submit(Record(scene[0]));
        r->Submit(Record(scene[0]));
        r->WaitIdle();
        EXPECT_EQ(r->TakePixelCount(false), 0u);
    }
    isa_native::SwJitCodeArea::LimitForTest(0);
}

// The worker is held inside its first draw, so the ring fills with nothing
// taken from it: the submit after 65535 waiting draws must wait (not drop,
// not overwrite) until the worker frees a slot, and every draw is drawn.
TEST_F(RasterizerThreads, AFullRingHoldsTheNextSubmitUntilTheWorkerTakesADraw) {
    auto r = GSRasterizerList::Create(1, 4);
    auto* list = static_cast<GSRasterizerList*>(r.get());
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
    } gate;
    list->SetBeforeDrawForTest(
        0,
        [](void* p) {
            Gate& g = *static_cast<Gate*>(p);
            std::unique_lock<std::mutex> lock(g.m);
            if (g.entered)
                return;
            g.entered = true;
            g.cv.notify_all();
            g.cv.wait(lock, [&] { return g.open; });
        },
        &gate);

    SceneDraw s;
    s.cls = 3;
    s.key = SceneKey(3, false);
    GSVertexSW a{}, b{};
    a.pos[0] = 2;
    a.pos[1] = 4;
    b.pos[0] = 7;
    b.pos[1] = 7;
    a.texU[3] = b.texU[3] = 0x40000000u;
    s.vertices = {a, b};
    s.rect[0] = 2;
    s.rect[1] = 4;
    s.rect[2] = 7;
    s.rect[3] = 7;
    std::memset(mem->data(), 0x40, OrvexGs::GSLocalMemory::kMemorySize);
    const DrawPtr draw = Record(s);

    r->Submit(draw);
    {
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    // The slot of the draw being drawn is still taken: 65535 in the ring.
    const std::uint32_t waiting = GSRasterizerList::kRingSlots - 1;
    for (std::uint32_t i = 1; i < waiting; i++)
        r->Submit(draw);
    EXPECT_EQ(list->DrawsQueued(0), waiting);
    EXPECT_EQ(list->RingFullWaits(0), 0u);
    EXPECT_FALSE(r->IsIdle());

    std::atomic<bool> returned{false};
    std::thread submitter([&] {
        r->Submit(draw);
        returned.store(true, std::memory_order_release);
    });
    while (list->RingFullWaits(0) == 0)
        std::this_thread::yield();
    // The worker is still held, so no slot can have been freed.
    EXPECT_FALSE(returned.load(std::memory_order_acquire));
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    submitter.join();
    EXPECT_TRUE(returned.load());
    r->WaitIdle();
    EXPECT_EQ(list->DrawsQueued(0), std::uint64_t{waiting} + 1);
    EXPECT_EQ(list->RingFullWaits(0), 1u);
    EXPECT_EQ(r->TakePixelCount(true), (std::uint32_t{waiting} + 1) * 15u);
}

} // namespace
