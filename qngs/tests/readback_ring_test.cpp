// The readback ring against a device whose fences signal late, out of turn
// or not at all for a while: every picture handed over is whole, in order,
// and the last one always arrives.

#include "qngs/readback_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int kWidth = 8;
constexpr int kHeight = 6;

// A copy fills the first half of the slot's rows when it is started and the
// rest when its fence signals, so a read before the fence shows a picture
// that is half the new one and half the old.
class LateFenceDevice final : public QngsReadbackRing::Device {
public:
    // The fence of the n-th start signals `lateness(n)` ticks after it.
    std::vector<int> latenessByStart;
    std::uint64_t currentPicture = 0;
    int tick = 0;
    int starts = 0;

    bool start(std::size_t slot, std::int32_t, std::int32_t) override {
        Slot& s = m_slots[slot];
        s.picture = currentPicture;
        const int late =
            latenessByStart.empty()
                ? 1
                : latenessByStart[static_cast<std::size_t>(starts) % latenessByStart.size()];
        s.signalAt = tick + late;
        ++starts;
        fill(s, 0, kHeight / 2);
        return true;
    }
    bool finished(std::size_t slot) override {
        Slot& s = m_slots[slot];
        if (tick < s.signalAt) {
            return false;
        }
        fill(s, kHeight / 2, kHeight);
        return true;
    }
    bool read(std::size_t slot, std::vector<std::uint8_t>& pixels, int& width,
              int& height) override {
        reads.push_back(tick >= m_slots[slot].signalAt);
        pixels = m_slots[slot].memory;
        width = kWidth;
        height = kHeight;
        return true;
    }
    std::vector<bool> reads; // each read: was its fence signalled

private:
    struct Slot {
        std::vector<std::uint8_t> memory =
            std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth * kHeight * 4), 0xEE);
        std::uint64_t picture = 0;
        int signalAt = 0;
    };
    static void fill(Slot& s, int fromRow, int toRow) {
        for (int y = fromRow; y < toRow; ++y) {
            for (int x = 0; x < kWidth * 4; ++x) {
                s.memory[static_cast<std::size_t>(y * kWidth * 4 + x)] =
                    static_cast<std::uint8_t>(s.picture);
            }
        }
    }
    Slot m_slots[QngsReadbackRing::kSlots];
};

// The picture number every byte of a handed-over picture must hold.
bool wholePicture(const std::vector<std::uint8_t>& pixels, std::uint64_t serial) {
    if (pixels.size() != static_cast<std::size_t>(kWidth * kHeight * 4)) {
        return false;
    }
    for (const std::uint8_t byte : pixels) {
        if (byte != static_cast<std::uint8_t>(serial)) {
            return false;
        }
    }
    return true;
}

struct GameRun {
    std::vector<std::uint64_t> shown;
    bool allWhole = true;
    int ticksToLast = -1;
};

// The game presents pictures 1..last, one a tick (none after `last`); the
// window asks once a tick, the way gsReadbackCallback does.
GameRun runGame(LateFenceDevice& device, QngsReadbackRing& ring, std::uint64_t last, int maxTicks) {
    GameRun run;
    std::uint64_t shownSerial = 0;
    for (int tick = 1; tick <= maxTicks; ++tick) {
        device.tick = tick;
        const std::uint64_t presented =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(tick), last);
        device.currentPicture = presented;
        if (shownSerial != presented) {
            ring.offer(device, presented, kWidth, kHeight);
            std::vector<std::uint8_t> pixels;
            int w = 0;
            int h = 0;
            std::uint64_t serial = 0;
            if (ring.take(device, shownSerial, pixels, w, h, serial)) {
                EXPECT_GT(serial, shownSerial) << "at tick " << tick;
                run.allWhole = run.allWhole && wholePicture(pixels, serial);
                shownSerial = serial;
                run.shown.push_back(serial);
            }
        }
        if (shownSerial == last) {
            run.ticksToLast = tick - static_cast<int>(last);
            break;
        }
    }
    return run;
}

TEST(QngsReadbackRing, FencesOneTickLateHandOverEveryPictureInOrder) {
    LateFenceDevice device;
    QngsReadbackRing ring;
    const GameRun run = runGame(device, ring, 40, 200);
    ASSERT_EQ(run.shown.size(), 40u);
    for (std::size_t i = 0; i < run.shown.size(); ++i) {
        EXPECT_EQ(run.shown[i], i + 1);
    }
    EXPECT_TRUE(run.allWhole);
    EXPECT_EQ(ring.dropped(), 0u);
    EXPECT_EQ(run.ticksToLast, 1) << "the held picture one tick after it was presented";
    EXPECT_FALSE(ring.pending());
}

TEST(QngsReadbackRing, LateAndOutOfTurnFencesNeverShowAHalfWrittenOrOlderPicture) {
    // Lateness per start, in ticks: late, in turn, out of turn, far beyond
    // the ring's depth.
    const std::vector<std::vector<int>> cases = {
        {2}, {3}, {5, 1, 1}, {1, 7, 2, 4}, {12, 1}, {0, 0, 9},
    };
    for (const std::vector<int>& lateness : cases) {
        LateFenceDevice device;
        device.latenessByStart = lateness;
        QngsReadbackRing ring;
        const GameRun run = runGame(device, ring, 60, 400);
        SCOPED_TRACE(testing::PrintToString(lateness));
        ASSERT_FALSE(run.shown.empty());
        EXPECT_TRUE(run.allWhole);
        for (std::size_t i = 1; i < run.shown.size(); ++i) {
            EXPECT_GT(run.shown[i], run.shown[i - 1]);
        }
        EXPECT_EQ(run.shown.back(), 60u) << "the held picture reaches the window";
        EXPECT_GE(run.ticksToLast, 0);
        for (const bool signalled : device.reads) {
            EXPECT_TRUE(signalled) << "a slot was read before its fence";
        }
        // Nothing is given up unless a newer picture was handed over.
        EXPECT_EQ(ring.delivered(), run.shown.size());
        EXPECT_LE(ring.started(), ring.delivered() + ring.dropped() + QngsReadbackRing::kSlots);
    }
}

TEST(QngsReadbackRing, AFinishedPictureWaitsForTheWindowAndANewerOneReplacesIt) {
    LateFenceDevice device;
    QngsReadbackRing ring;
    device.latenessByStart = {0};
    std::vector<std::uint8_t> pixels;
    int w = 0;
    int h = 0;
    std::uint64_t serial = 0;
    device.tick = 1;
    device.currentPicture = 1;
    EXPECT_TRUE(ring.offer(device, 1, kWidth, kHeight));
    EXPECT_FALSE(ring.offer(device, 1, kWidth, kHeight)) << "one copy of a picture";
    device.currentPicture = 2;
    EXPECT_TRUE(ring.offer(device, 2, kWidth, kHeight));
    device.tick = 5; // the window comes back late: both are finished
    ASSERT_TRUE(ring.take(device, 0, pixels, w, h, serial));
    EXPECT_EQ(serial, 2u);
    EXPECT_TRUE(wholePicture(pixels, 2));
    EXPECT_EQ(ring.dropped(), 1u) << "picture 1, finished but older";
    EXPECT_FALSE(ring.take(device, 2, pixels, w, h, serial));
    EXPECT_TRUE(wholePicture(pixels, 2)) << "nothing new leaves the window's picture alone";
}

} // namespace
