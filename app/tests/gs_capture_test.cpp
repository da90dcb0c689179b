// The GS trace's display marks, the bug capture and the picture history.
#include "veskar2/gs_engine.h"
#include "veskar2/gs_handover.h"

#include "runtime/memory/ps2_memory.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Copies the bytes because a record may begin at an offset that is not aligned for a uint32_t. The
// caller makes sure that four bytes are there.
uint32_t wordAt(const std::string& bytes, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// One trace record: a header of three 32-bit words, then count bytes of data. payload is the
// offset of that data in the file, not in the record.
struct Record {
    uint32_t type, value, count;
    std::size_t payload;
};

// Steps from header to header, 12 + count bytes at a time. The four records of the marks test
// begin at 0, 36, 8240 and 8284 and end at 8312. A count that runs past the end carries at beyond
// the size, which ends the loop and fails the check below.
std::vector<Record> records(const std::string& bytes) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at + 12 <= bytes.size()) {
        Record r{wordAt(bytes, at), wordAt(bytes, at + 4), wordAt(bytes, at + 8), at + 12};
        out.push_back(r);
        at += 12 + r.count;
    }
    EXPECT_EQ(at, bytes.size()) << "the records fill the file exactly";
    return out;
}

TEST(GsTrace, DisplayMarksComeFromTheVerticalBlankThreadWhenTheyMove) {
    ::setenv("VX_GS_TRACE_MARKS", "1", 1);
    vxtest::TempFolder dir;
    const std::string path = (dir.path() / "marks.gstrace").string();
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
    uint64_t* slots = memory.gsPrivRegisters();
    slots[veskar2::gsPmode] = 0x66;
    slots[veskar2::gsDispfb1] = 0x1400;
    // Wider than 32 bits on purpose, so that the checks below can tell whether the upper half of
    // the register reaches the trace.
    slots[veskar2::gsDispfb2] = 0x123456789ull;
    veskar2::copyGsPrivilegedRegisters(memory);

    veskar2::resetGsHandover();
    vxtest::StreamGrab out(std::cout);
    ASSERT_TRUE(veskar2::openGsTrace(path.c_str()));
    const uint8_t packet[32] = {1, 2, 3};
    veskar2::gsVsyncCallback(0, 0, 1);           // marks, then the vertical blank
    veskar2::gsPacketCallback(0, 1, packet, 32); // marks unchanged: none
    std::thread other([&] {
        veskar2::gsPacketCallback(0, 2, packet, 20); // another thread: never marks
    });
    // The join comes before the close, so the other thread's packet is in the trace and its place
    // as the last record is fixed.
    other.join();
    veskar2::closeGsTrace();
    ::unsetenv("VX_GS_TRACE_MARKS");

    const std::string bytes = vxtest::readAll(path);
    const std::vector<Record> r = records(bytes);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].type, 3u);
    EXPECT_EQ(r[0].value, 0u);
    // The payload reads below go up to byte 24, so a shorter record has to stop the test here.
    ASSERT_EQ(r[0].count, 24u);
    EXPECT_EQ(wordAt(bytes, r[0].payload), 0x66u);
    EXPECT_EQ(wordAt(bytes, r[0].payload + 8), 0x1400u);
    // Each mark takes eight bytes, low word first: PMODE at 0, DISPFB1 at 8, DISPFB2 at 16.
    // 0x123456789 therefore splits into 0x23456789 at 16 and 1 at 20.
    EXPECT_EQ(wordAt(bytes, r[0].payload + 16), 0x23456789u);
    EXPECT_EQ(wordAt(bytes, r[0].payload + 20), 0x1u);
    EXPECT_EQ(r[1].type, 2u);
    EXPECT_EQ(r[1].value, 1u);
    EXPECT_EQ(r[1].count, 8192u);
    EXPECT_EQ(r[2].type, 1u);
    EXPECT_EQ(r[2].value, 1u);
    EXPECT_EQ(r[2].count, 32u);
    EXPECT_EQ(r[3].type, 1u);
    EXPECT_EQ(r[3].value, 2u);
    EXPECT_EQ(r[3].count, 16u) << "rounded down to whole quadwords";
}

TEST(GsCapture, RefusedWithoutTheEnginesMemory) {
    vxtest::TempFolder dir;
    const std::string base = (dir.path() / "capture").string();
    // The engine is shared by the whole process, so it is shut down here in case something before
    // this test started it. The refused capture must leave neither of its two files behind.
    veskar2::shutdownGsEngine();
    EXPECT_EQ(veskar2::gsEngineMemory(), nullptr);
    EXPECT_FALSE(veskar2::dumpRamAndScratchpad(base));
    EXPECT_FALSE(std::filesystem::exists(base + ".ram"));
    EXPECT_FALSE(std::filesystem::exists(base + ".gstrace"));
}

TEST(GsHandover, PictureHistoryAndBusyTimes) {
    veskar2::resetGsHandover();
    // The text keeps eight letters with the newest picture at the right; a reset fills it with R.
    EXPECT_EQ(veskar2::lastPicturesText(), "RRRRRRRR");
    veskar2::markInBetweenPicture();
    EXPECT_EQ(veskar2::lastPicturesText(), "RRRRRRRI");

    // The arrays start at 9 so that an entry the call leaves unwritten shows up. Paths are
    // numbered 1 to 3, and entry 0 must still be set to 0.
    uint64_t packets[4] = {9, 9, 9, 9};
    uint64_t busy[4] = {9, 9, 9, 9};
    veskar2::readGsPathBusyTimes(packets, busy);
    EXPECT_EQ(packets[0], 0u);
    EXPECT_EQ(busy[0], 0u);
    veskar2::GsHandoverCounters& counters = veskar2::gsHandoverCounters();
    for (int p = 1; p < 4; ++p) {
        EXPECT_EQ(packets[p], counters.pathPackets[p].load()) << p;
    }
}

} // namespace

namespace {

// A null value stands for an unset variable, and an empty box means no limit.
struct BoxCase {
    const char* value;
    bool shown;
    veskar2::ReadbackBox box;
};

TEST(ReadbackSize, ValuesAndTheAutomaticBox) {
    veskar2::ShownPicture picture;
    picture.shown = true;
    picture.pictureHeight = 448;
    picture.sourceHeight = 448;
    picture.destinationWidth = 1280.4f;
    picture.destinationHeight = 720;
    picture.renderWidth = picture.screenWidth = 1280;
    picture.renderHeight = picture.screenHeight = 720;
    // Only an unset value or "auto" gives the automatic box, and only for a shown picture. A
    // written size holds even when nothing is shown, and malformed text gives no limit instead of
    // falling back to automatic.
    const BoxCase cases[] = {
        {"off", true, {}},
        {"800x600", true, {800, 600}},
        {"800x600", false, {800, 600}},
        {"0x600", true, {}},
        {"800x0", true, {}},
        {"-5x600", true, {}},
        {"800x600junk", true, {}},
        {"800", true, {}},
        {"large", true, {}},
        {"", true, {}},
        {nullptr, true, {1280, 720}},
        {"auto", true, {1280, 720}},
        {nullptr, false, {}},
    };
    for (const BoxCase& c : cases) {
        veskar2::ShownPicture p = picture;
        p.shown = c.shown;
        // The message replaces null with "unset" because a null char pointer must not be streamed.
        EXPECT_EQ(veskar2::readbackSizeFor(c.value, p), c.box) << (c.value ? c.value : "unset");
    }
    // A picture shown at half its rows (the middle of a taller one) asks for
    // twice the height; a zero source or screen gives no limit.
    veskar2::ShownPicture half = picture;
    // The height grows by pictureHeight / sourceHeight: 720 * 448 / 224 = 1440. The width stays
    // 1280, the 1280.4 of the destination without its fraction.
    half.sourceHeight = 224;
    EXPECT_EQ(veskar2::readbackSizeFor(nullptr, half), (veskar2::ReadbackBox{1280, 1440}));
    half.sourceHeight = 0;
    EXPECT_EQ(veskar2::readbackSizeFor(nullptr, half), veskar2::ReadbackBox{});
    veskar2::ShownPicture noScreen = picture;
    noScreen.screenWidth = 0;
    EXPECT_EQ(veskar2::readbackSizeFor("auto", noScreen), veskar2::ReadbackBox{});
}

} // namespace

namespace {

TEST(PictureQueue, RunAheadAndSlots) {
    EXPECT_EQ(veskar2::runAheadMsFor(nullptr), 0);
    EXPECT_EQ(veskar2::runAheadMsFor(""), 0);
    EXPECT_EQ(veskar2::runAheadMsFor("500"), 500);
    EXPECT_EQ(veskar2::runAheadMsFor("-3"), 0);
    EXPECT_EQ(veskar2::runAheadMsFor("99999"), 2000);
    EXPECT_EQ(veskar2::runAheadMsFor("abc"), 0);

    // These values fit 60 pictures a second, rounded up, plus 8: 933 ms is 55.98, so 56 + 8 = 64,
    // while 934 ms is 56.04, so 57 + 8 = 65. The result is not capped, as the last check shows, so
    // a caller has to mind pictureQueueMaxSlots itself.
    EXPECT_EQ(veskar2::pictureQueueSlots(500), 38);
    EXPECT_EQ(veskar2::pictureQueueSlots(933), 64);
    EXPECT_EQ(veskar2::pictureQueueSlots(934), 65);
    EXPECT_EQ(veskar2::pictureQueueSlots(1000), 68);
    EXPECT_GT(veskar2::pictureQueueSlots(1000), veskar2::pictureQueueMaxSlots);
}

TEST(PictureQueue, PresentTimeRingKeepsTheLast128) {
    // Present numbers keep counting across tests, so all the indices below are relative to this
    // one. After 130 records the ring holds first + 2 to first + 129, with the times 1002 to 1129.
    const uint64_t first = veskar2::presentTimesRecorded();
    for (uint64_t i = 0; i < 130; ++i) {
        veskar2::recordPresentTimeAt(static_cast<int64_t>(1000 + i));
    }
    EXPECT_EQ(veskar2::presentTimesRecorded(), first + 130);
    int64_t due = 0;
    EXPECT_FALSE(veskar2::readPresentTime(first, due)) << "overwritten by present 128";
    EXPECT_FALSE(veskar2::readPresentTime(first + 1, due));
    ASSERT_TRUE(veskar2::readPresentTime(first + 2, due));
    EXPECT_EQ(due, 1002);
    ASSERT_TRUE(veskar2::readPresentTime(first + 129, due));
    EXPECT_EQ(due, 1129);
    EXPECT_FALSE(veskar2::readPresentTime(first + 130, due)) << "not recorded yet";
}

TEST(PictureQueue, ReadersNeverSeeAHalfWrittenEntry) {
    const uint64_t first = veskar2::presentTimesRecorded();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 0; i < 20000; ++i) {
            // Each time is seven times its own present number, so the reader can check an entry
            // from its index alone. This holds only while no other thread records.
            veskar2::recordPresentTimeAt(static_cast<int64_t>(first + i) * 7);
        }
        done = true;
    });
    while (!done) {
        const uint64_t n = veskar2::presentTimesRecorded();
        int64_t due = 0;
        // n > first leaves out entries of earlier tests, which do not follow the times-seven rule,
        // and keeps n - 1 from wrapping at zero. A read may fail when the writer has already gone
        // round the ring, and such a pass is skipped.
        if (n > first && veskar2::readPresentTime(n - 1, due)) {
            EXPECT_EQ(due, static_cast<int64_t>(n - 1) * 7);
        }
    }
    writer.join();
}

} // namespace
