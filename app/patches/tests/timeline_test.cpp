// The timeline file, read back by the byte offsets of its records: the frame
// hub's "R" and "Y" events, the GS glue's kind of record, the flush at 4096
// records and the flush at the end of a run. The recorder is opened once
// per process, so this program names its file before any test runs.

#include "temp_folder.h"
#include "veskar2/timeline.h"

#include "veskar2/game_patches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string timelinePath = [] {
    const std::string path = (vxtest::folderUntilExit("vx_timeline") / "timeline.bin").string();
    setenv("VX_TIMELINE", path.c_str(), 1);
    return path;
}();
// Registered before the recorder exists, so it runs after the recorder's
// last flush at exit.
const int timelineRemoved = std::atexit([] { std::remove(timelinePath.c_str()); });

struct Record {
    uint64_t time;
    char kind;
    uint8_t reserved;
    uint16_t a;
    uint32_t b;
    uint64_t c;
    uint64_t d;
};

std::vector<Record> readTimeline() {
    std::ifstream in(timelinePath, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.size() % 32, 0u);
    std::vector<Record> records;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        Record r{};
        std::memcpy(&r.time, &bytes[at], 8);
        r.kind = bytes[at + 8];
        r.reserved = static_cast<uint8_t>(bytes[at + 9]);
        std::memcpy(&r.a, &bytes[at + 10], 2);
        std::memcpy(&r.b, &bytes[at + 12], 4);
        std::memcpy(&r.c, &bytes[at + 16], 8);
        std::memcpy(&r.d, &bytes[at + 24], 8);
        records.push_back(r);
    }
    return records;
}

class TimelineTest : public testing::Test {
protected:
    void SetUp() override {
        veskar2::resetGamePatchesForTest();
        veskar2::setIdleSkip(false);
        rdram.assign(0x2000000, 0);
        ctx = R5900Context{};
        ctx.gpr[PS2_GP].u64[0] = gp;
        ctx.gpr[PS2_RA].u64[0] = veskar2::patch_address::mainLoopReturn;
        veskar2::timelineFlush();
        skip = readTimeline().size();
    }
    void poll(uint32_t busy) {
        std::memcpy(&rdram[gp - 0x6B60], &busy, 4);
        veskar2::frameBusyGetter(rdram.data(), &ctx, nullptr);
    }
    std::vector<Record> newRecords() {
        std::vector<Record> all = readTimeline();
        return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
    }

    static constexpr uint32_t gp = 0x00C08000;
    std::vector<uint8_t> rdram;
    R5900Context ctx{};
    size_t skip = 0;
};

TEST_F(TimelineTest, OneBusyRecordPerFrameWhateverThePolls) {
    ASSERT_TRUE(veskar2::timelineEnabled());
    const uint64_t first = veskar2::timelineFrameNumber() + 1;
    poll(0);
    poll(1);
    poll(1);
    poll(1);
    poll(0);
    poll(1);
    veskar2::timelineFlush();
    const std::vector<Record> records = newRecords();
    ASSERT_EQ(records.size(), 4u);
    const char kinds[] = {'R', 'Y', 'R', 'Y'};
    const uint64_t frames[] = {first, first, first + 1, first + 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].kind, kinds[i]) << i;
        EXPECT_EQ(records[i].c, frames[i]) << i;
        EXPECT_EQ(records[i].reserved, 0u);
        EXPECT_EQ(records[i].a, 0u);
        EXPECT_EQ(records[i].d, 0u);
        EXPECT_NE(records[i].time, 0u);
    }
    EXPECT_LE(records[0].time, records[3].time);
}

TEST_F(TimelineTest, RecordsKeepTheirFieldsAndAGivenTime) {
    veskar2::timelineRecord('V', 0x12345678u, 0xCAFEF00Du, 0x1122334455667788ull, 0x99ull, 77);
    veskar2::timelineFlush();
    const std::vector<Record> records = newRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].time, 77u);
    EXPECT_EQ(records[0].kind, 'V');
    EXPECT_EQ(records[0].a, 0x5678u);
    EXPECT_EQ(records[0].b, 0xCAFEF00Du);
    EXPECT_EQ(records[0].c, 0x1122334455667788ull);
    EXPECT_EQ(records[0].d, 0x99u);
}

TEST_F(TimelineTest, FrameStartFlushesFrom4096Records) {
    for (int i = 0; i < 4094; ++i)
        veskar2::timelineRecord('E', 0, 1, 2, 3, 0);
    poll(0); // record 4095: stays buffered
    EXPECT_EQ(newRecords().size(), 0u);
    poll(1);
    poll(0); // record 4097 with the busy poll's: written
    EXPECT_EQ(newRecords().size(), 4097u);
}

} // namespace
