#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GSRendererSWShared.h"
#include "GSRingHeap.h"

namespace {

using isa_native::GSRingHeap;

std::uint64_t Usage(const GSRingHeap::Buffer* b) {
    return b->usage.load();
}
std::uint64_t QuarterCount(const GSRingHeap::Buffer* b, int q) {
    return (b->quarterCounts.load() >> (16 * q)) & 0xFFFF;
}

TEST(RingHeapTest, BlocksAreAlignedAndCounted) {
    GSRingHeap heap;
    const GSRingHeap::Buffer* b = heap.CurrentBuffer();
    EXPECT_EQ(b->size, 64u * 1024);
    EXPECT_EQ(Usage(b), 1u);
    void* p = heap.AllocatePlain(100, 31);
    void* q = heap.AllocatePlain(1, 63);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
    EXPECT_EQ(Usage(b), 1u + (100 + 16) + (1 + 16));
    EXPECT_EQ(QuarterCount(b, 0), 2u);
    GSRingHeap::FreePlain(p);
    GSRingHeap::FreePlain(q);
    EXPECT_EQ(Usage(b), 1u);
    EXPECT_EQ(QuarterCount(b, 0), 0u);
    // The current buffer survives the loss of its last block.
    EXPECT_EQ(heap.CurrentBuffer(), b);
    GSRingHeap::FreePlain(heap.AllocatePlain(64, 31));
    EXPECT_EQ(Usage(b), 1u);
}

TEST(RingHeapTest, LargeBlockMovesToALargerBufferAndTheOldOneWaitsForItsBlocks) {
    GSRingHeap heap;
    const GSRingHeap::Buffer* first = heap.CurrentBuffer();
    void* small = heap.AllocatePlain(256);
    void* large = heap.AllocatePlain(40 * 1024);
    const GSRingHeap::Buffer* second = heap.CurrentBuffer();
    ASSERT_NE(first, second);
    EXPECT_EQ(second->shift, 15u);
    // Only the small block keeps the first buffer.
    EXPECT_EQ(Usage(first), 256u + 16);
    GSRingHeap::FreePlain(small); // frees the first buffer (ASan checks the rest)
    GSRingHeap::FreePlain(large);
    EXPECT_EQ(Usage(second), 1u);
}

TEST(RingHeapTest, BusyQuartersMoveToAFreshBuffer) {
    GSRingHeap heap;
    const GSRingHeap::Buffer* first = heap.CurrentBuffer();
    std::vector<void*> blocks;
    while (heap.CurrentBuffer() == first)
        blocks.push_back(heap.AllocatePlain(7000));
    // The block that did not fit went to the new buffer; the others keep the
    // old one.
    EXPECT_GE(blocks.size(), 8u);
    EXPECT_EQ(Usage(first), (blocks.size() - 1) * (7000 + 16));
    for (int q = 0; q < 4; q++)
        EXPECT_GT(QuarterCount(first, q), 0u) << q;
    // Freeing some early ones lets the ring come round again in the new one.
    for (void* p : blocks)
        GSRingHeap::FreePlain(p);
    EXPECT_EQ(Usage(heap.CurrentBuffer()), 1u);
}

TEST(RingHeapTest, WrapReusesFreedQuartersInPlace) {
    GSRingHeap heap;
    const GSRingHeap::Buffer* b = heap.CurrentBuffer();
    // Allocate and free in order: the ring wraps without a new buffer.
    std::deque<void*> live;
    for (int i = 0; i < 200; i++) {
        live.push_back(heap.AllocatePlain(3000));
        if (live.size() > 4) {
            GSRingHeap::FreePlain(live.front());
            live.pop_front();
        }
    }
    EXPECT_EQ(heap.CurrentBuffer(), b);
    for (void* p : live)
        GSRingHeap::FreePlain(p);
}

// A block that would start exactly at the end of the buffer (its quarter is
// one past the last) goes to the start or to a fresh buffer; the quarter
// past the end is never marked (the sanitizer build sees the shift).
TEST(RingHeapTest, BlockStartingAtTheBufferEndWrapsWithoutMarkingAFifthQuarter) {
    GSRingHeap heap;
    const GSRingHeap::Buffer* first = heap.CurrentBuffer();
    ASSERT_EQ(first->size, 65536u);
    // Blocks at 80, 30096 and 50112 (16-byte aligned after a 16-byte
    // prefix) end the third one at exactly 65536.
    void* a = heap.AllocatePlain(30000, 15);
    void* b = heap.AllocatePlain(20000, 15);
    void* c = heap.AllocatePlain(15424, 15);
    ASSERT_EQ(first->position, 65536u);
    void* d = heap.AllocatePlain(64, 15);
    EXPECT_NE(heap.CurrentBuffer(), first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) & 15, 0u);
    for (void* p : {a, b, c, d})
        GSRingHeap::FreePlain(p);
}

TEST(RingHeapTest, RefusesToGrowPast64MiBAndStartsAnotherOfTheSameSize) {
    GSRingHeap heap;
    const std::size_t big = 20u << 20;
    std::vector<void*> blocks;
    blocks.push_back(heap.AllocatePlain(big));
    const GSRingHeap::Buffer* b64 = heap.CurrentBuffer();
    EXPECT_EQ(b64->size, 64u << 20);
    blocks.push_back(heap.AllocatePlain(big));
    blocks.push_back(heap.AllocatePlain(big));
    EXPECT_EQ(heap.CurrentBuffer(), b64);
    testing::internal::CaptureStderr();
    blocks.push_back(heap.AllocatePlain(big));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "GSRingHeap: Refusing to grow to 128mb\n");
    EXPECT_NE(heap.CurrentBuffer(), b64);
    EXPECT_EQ(heap.CurrentBuffer()->size, 64u << 20);
    // A block that no 64 MiB buffer can hold still gets one large enough.
    testing::internal::CaptureStderr();
    blocks.push_back(heap.AllocatePlain(40u << 20));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(heap.CurrentBuffer()->size, 128u << 20);
    for (void* p : blocks)
        GSRingHeap::FreePlain(p);
}

struct Counted {
    explicit Counted(std::atomic<int>* d) : deaths(d) {}
    virtual ~Counted() { deaths->fetch_add(1); }
    std::atomic<int>* deaths;
    std::uint8_t payload[100] = {};
};
struct CountedChild : Counted {
    using Counted::Counted;
    ~CountedChild() override { deaths->fetch_add(10); }
};

TEST(RingHeapTest, SharedPtrRunsTheVirtualDestructorOnceAcrossThreads) {
    GSRingHeap heap;
    std::atomic<int> deaths{0};
    for (int round = 0; round < 50; round++) {
        GSRingHeap::SharedPtr<Counted> p = heap.MakeShared<CountedChild>(&deaths);
        GSRingHeap::SharedPtr<Counted> a = p;
        GSRingHeap::SharedPtr<Counted> b = p;
        EXPECT_EQ(p.UseCount(), 3u);
        p.Reset();
        std::atomic<int> go{0};
        std::thread t1([&] {
            while (!go.load()) {
            }
            a.Reset();
        });
        std::thread t2([&] {
            while (!go.load()) {
            }
            b.Reset();
        });
        go.store(1);
        t1.join();
        t2.join();
    }
    EXPECT_EQ(deaths.load(), 50 * 11);
    EXPECT_EQ(Usage(heap.CurrentBuffer()), 1u);
}

// The GS thread allocates; four workers check and free blocks in random
// order; the heap grows to 64 MiB and past it.
TEST(RingHeapTest, StressFourFreeingThreads) {
    GSRingHeap heap;
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<void*, std::size_t>> items;
        bool done = false;
    };
    Queue queues[4];
    std::atomic<int> corrupt{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            std::mt19937 rng(w);
            std::vector<std::pair<void*, std::size_t>> held;
            for (;;) {
                std::unique_lock lock(queues[w].m);
                queues[w].cv.wait(lock, [&] { return queues[w].done || !queues[w].items.empty(); });
                const bool done = queues[w].done;
                held.insert(held.end(), queues[w].items.begin(), queues[w].items.end());
                queues[w].items.clear();
                lock.unlock();
                // Free in random order, keeping a few back for later.
                while (held.size() > (done ? 0u : 3u)) {
                    const std::size_t i = rng() % held.size();
                    auto [p, n] = held[i];
                    const auto* bytes = static_cast<const std::uint8_t*>(p);
                    const std::uint8_t tag = static_cast<std::uint8_t>(n * 7);
                    if (bytes[0] != tag || bytes[n / 2] != tag || bytes[n - 1] != tag)
                        corrupt.fetch_add(1);
                    GSRingHeap::FreePlain(p);
                    held[i] = held.back();
                    held.pop_back();
                }
                if (done)
                    return;
            }
        });
    }
    std::mt19937 rng(1234);
    std::size_t largest = 0;
    for (int i = 0; i < 4000; i++) {
        std::size_t n = 16 + rng() % 5000;
        if (i % 500 == 250)
            n = (i / 500 + 1) * (6u << 20); // up to 48 MiB: 64 MiB buffers and past
        void* p = heap.AllocatePlain(n);
        auto* bytes = static_cast<std::uint8_t*>(p);
        const std::uint8_t tag = static_cast<std::uint8_t>(n * 7);
        bytes[0] = bytes[n / 2] = bytes[n - 1] = tag;
        largest = std::max<std::size_t>(largest, heap.CurrentBuffer()->size);
        Queue& q = queues[rng() % 4];
        {
            std::lock_guard lock(q.m);
            q.items.emplace_back(p, n);
        }
        q.cv.notify_one();
    }
    for (Queue& q : queues) {
        {
            std::lock_guard lock(q.m);
            q.done = true;
        }
        q.cv.notify_one();
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_GT(largest, 64u << 20);
    EXPECT_EQ(Usage(heap.CurrentBuffer()), 1u);
}

} // namespace

namespace {

int g_released = 0;

// The last holder of a draw record undoes its page registration and returns
// its vertex block and copies to the heap, on whichever thread it runs.
TEST(DrawRecordTest, LastReleaseFreesEverythingTheRecordHolds) {
    g_released = 0;
    GSRingHeap heap;
    using isa_native::GSRendererSW;
    {
        GSRingHeap::SharedPtr<isa_native::GSRasterizerData> base;
        {
            GSRingHeap::SharedPtr<GSRendererSW::SharedData> rec =
                heap.MakeShared<GSRendererSW::SharedData>();
            EXPECT_EQ(rec->primitiveClass, 7);
            rec->AllocateGeometry(heap, 5, 9);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rec->vertices) % 32, 0u);
            EXPECT_EQ(reinterpret_cast<std::uint8_t*>(rec->indices),
                      reinterpret_cast<std::uint8_t*>(rec->vertices) + 5 * 64);
            rec->paletteCopy = heap.AllocatePlain(1024);
            rec->ditherCopy = heap.AllocatePlain(128);
            rec->pagesHeld = true;
            rec->releasePages = [](GSRendererSW::SharedData& d) {
                g_released++;
                EXPECT_TRUE(d.pagesHeld);
            };
            rec->pixelCounts[0] = 10;
            rec->pixelCounts[3] = 5;
            EXPECT_EQ(rec->PixelCount(), 15);
            GSRingHeap::SharedPtr<GSRendererSW::SharedData> copy = rec;
            base = std::move(copy);
        }
        EXPECT_EQ(g_released, 0);
        std::thread worker([b = std::move(base)]() mutable { b.Reset(); });
        worker.join();
    }
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(Usage(heap.CurrentBuffer()), 1u);
    // Serials rise by one per record.
    auto a = heap.MakeShared<isa_native::GSRasterizerData>();
    auto b = heap.MakeShared<isa_native::GSRasterizerData>();
    EXPECT_EQ(b->serial, a->serial + 1);
}

} // namespace
