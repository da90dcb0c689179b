// The picture queue against a GS thread front that keeps a real ring of
// slots, a present-time ring and a clock the test moves.
#include "veskar2/picture_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using veskar2::PictureQueue;
using veskar2::ReadbackBox;
using veskar2::ShownFrame;

constexpr int64_t ms = 1000000;

// Lines the queue writes, read back from a memory stream.
class LogCapture {
public:
    LogCapture() : file_(open_memstream(&data_, &size_)) {}
    ~LogCapture() {
        std::fclose(file_);
        std::free(data_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// The GS thread front's ring: picture n goes to slot n mod slots; a read
// finds its picture, a newer one (-1) or nothing yet (0).
class FakeFront final : public veskar2::PictureQueueHost {
public:
    void setPictureQueue(int32_t s, int32_t w, int32_t h) override {
        configurations.push_back({s, w, h});
        slots = s;
        width = w;
        height = h;
        first = -1;
        held.assign(static_cast<std::size_t>(s), 0);
    }
    void pictureQueueState(int64_t& f, int64_t& n) override {
        f = first;
        n = next;
    }
    int32_t readPicture(int64_t id, std::vector<uint8_t>& rgba, int& w, int& h) override {
        reads.push_back(id);
        clock += readCost;
        rgba.clear();
        w = h = 0;
        if (gone || slots == 0) {
            return -2;
        }
        const uint64_t there = held[static_cast<std::size_t>(id % slots)];
        if (there == static_cast<uint64_t>(id) + 1) {
            w = width;
            h = height;
            rgba.assign(static_cast<std::size_t>(w * h * 4), static_cast<uint8_t>(id));
            return 1;
        }
        if (there > static_cast<uint64_t>(id) + 1) {
            ++overwritten;
            return -1;
        }
        return 0;
    }
    void pictureQueueCounts(uint64_t& c, uint64_t& o) override {
        c = captured;
        o = overwritten;
    }
    uint64_t presentsRecorded() override { return due.size(); }
    bool presentDue(uint64_t n, int64_t& d) override {
        if (n >= due.size()) {
            return false;
        }
        d = due[n];
        return true;
    }
    int64_t nowNanoseconds() override { return clock; }

    // A present due at `at`; the GS thread captures it when asked.
    void present(int64_t at, bool capture = true) {
        const int64_t id = static_cast<int64_t>(due.size());
        due.push_back(at);
        if (capture && slots > 0) {
            if (first == -1) {
                first = id;
            }
            held[static_cast<std::size_t>(id % slots)] = static_cast<uint64_t>(id) + 1;
            next = id + 1;
            ++captured;
        }
    }

    struct Configuration {
        int32_t slots, width, height;
        bool operator==(const Configuration&) const = default;
    };
    std::vector<Configuration> configurations;
    std::vector<int64_t> reads;
    std::vector<int64_t> due;
    std::vector<uint64_t> held;
    int32_t slots = 0, width = 0, height = 0;
    int64_t first = -1, next = 0;
    uint64_t captured = 0, overwritten = 0;
    int64_t clock = 1000 * ms;
    int64_t readCost = 2 * ms;
    bool gone = false;
};

struct Take {
    bool delivered;
    std::vector<uint8_t> pixels;
    int32_t width, height;
};

class PictureQueueTest : public ::testing::Test {
protected:
    Take take(ReadbackBox box = {4, 2}) {
        Take t{};
        t.width = t.height = -1;
        t.delivered = queue.take(box, shown, t.pixels, t.width, t.height);
        return t;
    }
    // The id a delivered picture was read from (the fake fills it in).
    static int shownId(const Take& t) { return t.pixels.empty() ? -1 : t.pixels[0]; }

    FakeFront front;
    LogCapture log;
    ShownFrame shown;
    PictureQueue queue{front, 500, 12.0, log.file()};
};

TEST_F(PictureQueueTest, ConfiguresForEachNewBoxAndTurnsOffWithoutOne) {
    EXPECT_FALSE(take().delivered) << "nothing presented yet";
    EXPECT_FALSE(take().delivered);
    EXPECT_FALSE(take({8, 6}).delivered);
    EXPECT_FALSE(take({0, 0}).delivered);
    EXPECT_FALSE(take({0, 0}).delivered);
    const std::vector<FakeFront::Configuration> expected = {{38, 4, 2}, {38, 8, 6}, {0, 0, 0}};
    EXPECT_EQ(front.configurations, expected);
    EXPECT_EQ(log.text(), "[picq1] ring 38 slots, box 4x2, run-ahead 500 ms, budget 12.0 ms\n"
                          "[picq1] ring 38 slots, box 8x6, run-ahead 500 ms, budget 12.0 ms\n");
    EXPECT_FALSE(queue.offForGood());
}

TEST_F(PictureQueueTest, ShowsTheNewestDuePictureOnceItIsDue) {
    take(); // configures
    for (int i = 0; i < 4; ++i) {
        front.present(front.clock + i * 10 * ms);
    }
    // Pictures 0 and 1 are due within the 12 ms budget; the newest wins.
    Take t = take();
    ASSERT_TRUE(t.delivered);
    EXPECT_EQ(shownId(t), 1);
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 2);
    EXPECT_EQ(t.pixels.size(), 4u * 2u * 4u);
    // The GS's alpha (here the picture's id) is not the window's.
    for (std::size_t i = 0; i < t.pixels.size(); ++i)
        EXPECT_EQ(t.pixels[i], i % 4 == 3 ? 255 : 1) << i;
    EXPECT_EQ(shown.serial, 0u) << "a direct readback after it reads again";

    // Nothing newer is due: the same picture without another read.
    t = take();
    ASSERT_TRUE(t.delivered);
    EXPECT_EQ(shownId(t), 1);
    EXPECT_EQ(front.reads, std::vector<int64_t>({1}));

    // Time passes beyond picture 3: picture 2 is skipped.
    front.clock += 60 * ms;
    t = take();
    EXPECT_EQ(shownId(t), 3);
    EXPECT_EQ(front.reads, std::vector<int64_t>({1, 3}));

    // A due present the GS thread has not captured yet is not asked for.
    front.present(front.clock, false);
    EXPECT_EQ(shownId(take()), 3);
    EXPECT_EQ(front.reads, std::vector<int64_t>({1, 3}));
}

TEST_F(PictureQueueTest, APictureNotYetCapturedShowsBlackThenGivesUp) {
    take();
    front.present(front.clock, false);
    front.next = 1; // the GS says it is captured, yet its slot is empty
    front.first = 0;
    Take t = take();
    ASSERT_TRUE(t.delivered);
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 2);
    EXPECT_EQ(t.pixels, std::vector<uint8_t>(4 * 2 * 4, 0)) << "black of the box";
    front.clock += 301 * ms;
    EXPECT_FALSE(take().delivered) << "too far past its due time";
    EXPECT_EQ(front.reads, std::vector<int64_t>({0, 0}));
}

TEST_F(PictureQueueTest, NoRingTurnsTheQueueOffForGood) {
    take();
    front.present(front.clock);
    front.gone = true;
    EXPECT_FALSE(take().delivered);
    EXPECT_TRUE(queue.offForGood());
    EXPECT_NE(
        log.text().find("[picq1] ring unavailable: picture queue off, showing the current frame\n"),
        std::string::npos);
    const std::size_t reads = front.reads.size();
    front.gone = false;
    EXPECT_FALSE(take().delivered);
    EXPECT_EQ(front.reads.size(), reads) << "the front is not asked again";
}

TEST(PictureQueue, ARunAheadTooLongForTheRingNeverConfiguresIt) {
    FakeFront front;
    LogCapture log;
    ShownFrame shown;
    PictureQueue queue(front, 1000, 12.0, log.file());
    std::vector<uint8_t> pixels;
    int32_t w = 0;
    int32_t h = 0;
    EXPECT_FALSE(queue.take({4, 2}, shown, pixels, w, h));
    EXPECT_FALSE(queue.take({4, 2}, shown, pixels, w, h));
    EXPECT_TRUE(queue.offForGood());
    EXPECT_TRUE(front.configurations.empty());
    EXPECT_EQ(log.text(), "[picq1] run-ahead 1000 ms needs 68 slots (> 64): picture queue off\n");

    FakeFront front64;
    PictureQueue largest(front64, 933, 12.0, log.file());
    largest.take({4, 2}, shown, pixels, w, h);
    ASSERT_EQ(front64.configurations.size(), 1u);
    EXPECT_EQ(front64.configurations[0].slots, 64);
}

TEST_F(PictureQueueTest, BlackUntilTheGsCapturesThenTheDirectReadback) {
    take();
    // The GS thread has not applied the ring yet: nothing can be read.
    front.present(front.clock, false);
    Take t = take();
    ASSERT_TRUE(t.delivered);
    EXPECT_EQ(t.pixels, std::vector<uint8_t>(4 * 2 * 4, 0));
    front.clock += 1001 * ms;
    EXPECT_FALSE(take().delivered) << "the newest present is over 1 s late and not captured";
    EXPECT_TRUE(front.reads.empty());
}

TEST_F(PictureQueueTest, TheWatchdogLetsGoOfAPictureShownTooLong) {
    take();
    front.present(front.clock);
    ASSERT_TRUE(take().delivered);
    // Captured but never due (far in the future), while 91 presents go by.
    for (int i = 0; i < 91; ++i) {
        front.present(front.clock + 10000 * ms);
    }
    front.clock += 1000 * ms;
    EXPECT_TRUE(take().delivered) << "1 s since the readback: still within the watchdog";
    front.clock += 600 * ms;
    EXPECT_FALSE(take().delivered);
    front.clock += 6000 * ms;
    front.present(front.clock);
    EXPECT_EQ(shownId(take()), 92) << "a fresh picture is shown again";
    EXPECT_NE(log.text().find(" watchdog=1 "), std::string::npos) << log.text();
}

TEST_F(PictureQueueTest, TheStatisticsLineEveryFiveSeconds) {
    take();
    front.present(front.clock);
    take(); // new: read 2 ms after a due time of now
    front.present(front.clock + 20 * ms);
    front.present(front.clock + 40 * ms);
    front.clock += 45 * ms;
    take(); // new, picture 2; picture 1 skipped
    take(); // repeat
    front.clock += 5000 * ms;
    take(); // the line, then reset
    const std::string text = log.text();
    const std::size_t at = text.find("[picq1] calls=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at),
              "[picq1] calls=4 new=2 repeat=2 none_due=0 skipped_slots=1 missing=0 evicted=0 "
              "interval_max_ms=47.0 >25ms=1 >50ms=0 age_before_readback_ms min=0.0 avg=2.5 "
              "max=5.0 age_after_max_ms=7.0 readback_ms avg=2.0 max=2.0 watchdog=0 "
              "queue_frames min=0.0 avg=0.0 ring_captures=3 ring_read_evicted=0\n");
    front.clock += 5000 * ms;
    take();
    EXPECT_NE(log.text().find("[picq1] calls=1 new=0 repeat=1 ", at + 1), std::string::npos)
        << "the figures start again after each line";
}

// Every pixel's alpha becomes 255 and nothing else changes, in place or in
// a copy, in pictures of every length the readbacks give (a bare tail of
// under four bytes is no pixel and stays).
TEST(PictureQueue, MakingAPictureOpaqueSetsOnlyEachPixelsAlpha) {
    for (const std::size_t size : {0u, 3u, 4u, 7u, 64u, 640u * 448u * 4u + 2u}) {
        std::vector<uint8_t> rgba(size);
        for (std::size_t i = 0; i < size; ++i) {
            rgba[i] = static_cast<uint8_t>(i * 37u + (i >> 9));
        }
        std::vector<uint8_t> expected = rgba;
        for (std::size_t i = 3; i < size - size % 4; i += 4) {
            expected[i] = 255;
        }
        // Copied opaque into a buffer of another size, and in place.
        std::vector<uint8_t> copied(size / 2 + 5, 0x11);
        veskar2::copyPictureOpaque(rgba, copied);
        EXPECT_EQ(copied, expected) << size << " bytes copied";
        veskar2::makePictureOpaque(rgba);
        EXPECT_EQ(rgba, expected) << size << " bytes";
    }
}

TEST(PictureQueueBudget, ReadOnceAsAFloat) {
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor(nullptr), 12.0);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor(""), 12.0);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor("4.5"), 4.5);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor("-3"), 0.0);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor("250"), 100.0);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor("inf"), 12.0);
    EXPECT_EQ(veskar2::pictureQueueBudgetMsFor("nan"), 12.0);
}

TEST(PresentPacing, ALineEveryThreeHundredAttempts) {
    veskar2::PresentPacingStats stats;
    for (int i = 0; i < 299; ++i) {
        const bool presented = i % 3 != 0;
        // Leads of 4 ms, and one late present of -2 ms.
        const int64_t lead = i == 1 ? -2 * ms : 4 * ms;
        EXPECT_FALSE(stats.record(presented, 100 * ms + lead, 100 * ms).has_value());
    }
    const auto line = stats.record(true, 104 * ms, 100 * ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "[picq] pres+busyskip=300 presents=200 skipped_busy=100 "
                     "lead_at_present_ms min=-2.0 avg=4.0 late(lead<0)=1\n");
    EXPECT_FALSE(stats.record(true, 0, 0).has_value()) << "counted anew";
}

TEST(FrameTiming, AveragesOverWindowsOfFiveSeconds) {
    veskar2::FrameTimingStats stats;
    int64_t t = 1000 * ms;
    EXPECT_FALSE(stats.record(0, t, t + 2 * ms).has_value());
    EXPECT_FALSE(stats.record(1, t, t + 1 * ms).has_value());
    EXPECT_FALSE(stats.record(2, t, t + 1 * ms).has_value());
    t += 4998 * ms;
    EXPECT_FALSE(stats.record(2, t, t + 3 * ms).has_value()) << "the window began at 1002 ms";
    t += 10 * ms;
    const auto line = stats.record(0, t, t + 4 * ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "[timing:app] readback_ms=3.00 alpha_ms=1.00 copy_out_ms=2.00 calls=2\n");
    EXPECT_FALSE(stats.record(5, t, t).has_value()) << "no such index";
}

} // namespace
