// The "QVU1" image of the VU1 state: its layout, round trips through save
// and load, the images load refuses, the VPU_STAT bits it leaves alone and
// a load on a thread other than the writer.

#include "qnvu/Qnvu.h"

#include "orvex/microVU/MicroVu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Fills the VU1 globals with recognisable patterns, saves them, disturbs the live state and checks
// what a load or reset leaves behind. Header fields are read at fixed byte offsets, so a change of
// layout fails here even if save and load still agree with each other. The helpers copy the block,
// pipeline state and XGKICK buffer out, which lets a test compare them after the globals have
// changed. The state is global, so the fixture resets it around each test.
std::uint32_t word32(const std::vector<std::uint8_t>& v, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, v.data() + at, 4);
    return w;
}
std::uint64_t word64(const std::vector<std::uint8_t>& v, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + at, 8);
    return w;
}
// Used to forge the buffer length at offset 24.
void setWord64(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t w) {
    std::memcpy(v.data() + at, &w, 8);
}

// Returns a copy, so the result stays good after the live buffer is replaced or cleared.
std::vector<std::uint8_t> bufferBytes(std::uint32_t* start) {
    std::size_t size = 0;
    const std::uint8_t* bytes = qnvu::copyBufferBytes(&size, start);
    return {bytes, bytes + size};
}

// Every byte of VU1's register block except its two memory pointers.
std::vector<std::uint8_t> blockBytes() {
    std::vector<std::uint8_t> out(sizeof(VuRegisterBlock));
    std::memcpy(out.data(), static_cast<const void*>(&qnvu::vu1Block), out.size());
    // Load keeps the live addresses, so they are blanked to leave only what must match. The 16
    // bytes cover both pointers and rely on the two lying side by side.
    std::memset(out.data() + offsetof(VuRegisterBlock, dataMemoryBase), 0, 16);
    return out;
}

std::vector<std::uint8_t> pipelineBytes() {
    std::vector<std::uint8_t> out(sizeof(MicroPipelineState));
    std::memcpy(out.data(), &microVU1.savedState, out.size());
    return out;
}

class QnvuSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(qnvuInit(QnvuConfig{}, &error));
        qnvu::resetRegisterBlocks();
        qnvu::threadPendingInterrupts = 0;
        std::memset(&microVU1.savedState, 0, sizeof microVU1.savedState);
        qnvu::setXgkickPacketCount(0);
    }
    // Tests leave patterned registers and pending interrupts in globals that later tests in the
    // same process would otherwise start from.
    void TearDown() override {
        qnvu::resetRegisterBlocks();
        qnvu::threadPendingInterrupts = 0;
        std::memset(&microVU1.savedState, 0, sizeof microVU1.savedState);
    }

    // A VU1 state where every part of the image has a value of its own.
    static void fill(std::size_t buffered) {
        auto* raw = reinterpret_cast<std::uint8_t*>(&qnvu::vu1Block);
        // The two memory pointers are skipped, because the blocks must keep pointing at real
        // memory. As 7 is odd, the pattern repeats only after 256 bytes, so a shifted copy shows
        // up.
        for (std::size_t i = 0; i < sizeof(VuRegisterBlock); ++i)
            if (i < offsetof(VuRegisterBlock, dataMemoryBase) ||
                i >= offsetof(VuRegisterBlock, kickAddress))
                raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto* state = reinterpret_cast<std::uint8_t*>(&microVU1.savedState);
        // 96 bytes from 0xA0 run exactly to 0xFF, so none is zero and a cleared state cannot pass
        // for a restored one.
        for (std::size_t i = 0; i < sizeof(MicroPipelineState); ++i)
            state[i] = static_cast<std::uint8_t>(0xA0 + i);
        // The four bytes differ, which shows which part of the word save picks: 0x12, VU1's half.
        qnvu::threadVu0Block->VI[vuVpuStat].u = 0xABCD1234u;
        qnvu::threadPendingInterrupts = 0xC5;
        qnvu::setXgkickPacketCount(0x1122334455667788ull);
        std::vector<std::uint8_t> bytes(buffered);
        for (std::size_t i = 0; i < buffered; ++i)
            bytes[i] = static_cast<std::uint8_t>(0x40 + i);
        // The start value is set even for an empty buffer, since the image must carry it in that
        // case too.
        qnvu::replaceCopyBuffer(bytes.data(), bytes.size(), 0x2F5);
    }
};

TEST_F(QnvuSnapshot, AnEmptyBufferGivesExactly1816BytesAndLoadsBackEmpty) {
    fill(0);
    // Larger than needed and filled with 0xEE, to show that save shrinks the vector and overwrites
    // old contents.
    std::vector<std::uint8_t> image(5000, 0xEE);
    qnvuSnapshotSave(image);
    ASSERT_EQ(image.size(), 1816u);
    EXPECT_EQ(std::memcmp(image.data(), "QVU1", 4), 0);
    EXPECT_EQ(word32(image, 4), 1680u);
    EXPECT_EQ(word32(image, 8), 96u);
    // 0xABCD1234 & 0xFF00.
    EXPECT_EQ(word32(image, 12), 0x1200u);
    EXPECT_EQ(word32(image, 16), 0x2F5u);
    EXPECT_EQ(word32(image, 20), 0xC5u);
    EXPECT_EQ(word64(image, 24), 0u);
    EXPECT_EQ(word64(image, 32), 0x1122334455667788ull);
    EXPECT_EQ(std::memcmp(image.data() + 40, &qnvu::vu1Block, 1680), 0);
    // 1720 = 40 + 1680, the end of the register block.
    EXPECT_EQ(std::memcmp(image.data() + 1720, &microVU1.savedState, 96), 0);

    // Eight bytes are put in place first, so the load has to empty the buffer and not merely skip
    // it.
    qnvu::replaceCopyBuffer(reinterpret_cast<const std::uint8_t*>("leftover"), 8, 3);
    ASSERT_TRUE(qnvuSnapshotLoad(image));
    std::uint32_t start = 0;
    EXPECT_TRUE(bufferBytes(&start).empty());
    EXPECT_EQ(start, 0x2F5u);
}

TEST_F(QnvuSnapshot, ARoundTripRestoresEveryPartAndKeepsTheMemoryPointers) {
    fill(48);
    // Taken before the save, so the comparison after the load does not rest on the image itself.
    const std::vector<std::uint8_t> block = blockBytes();
    const std::vector<std::uint8_t> pipeline = pipelineBytes();
    std::vector<std::uint8_t> image;
    qnvuSnapshotSave(image);
    ASSERT_EQ(image.size(), 1816u + 48u);
    EXPECT_EQ(word64(image, 24), 48u);
    // The buffer starts right after the fixed part; its 48 bytes run from 0x40 to 0x6F.
    EXPECT_EQ(image[1816], 0x40);
    EXPECT_EQ(image.back(), 0x40 + 47);

    // Another state in between, also another place for the memories.
    qnvuSnapshotReset();
    // This overwrites the two pointers as well, so they are set again by hand before the load,
    // which keeps whatever it finds there.
    std::memset(static_cast<void*>(&qnvu::vu1Block), 0x5A, sizeof(VuRegisterBlock));
    qnvu::vu1Block.dataMemoryBase = qnvu::memories.vu1Data;
    qnvu::vu1Block.microMemoryBase = qnvu::memories.vu1Micro;
    qnvu::setXgkickPacketCount(9);
    qnvu::threadPendingInterrupts = 0;

    ASSERT_TRUE(qnvuSnapshotLoad(image));
    EXPECT_EQ(blockBytes(), block);
    EXPECT_EQ(qnvu::vu1Block.dataMemoryBase, qnvu::memories.vu1Data);
    EXPECT_EQ(qnvu::vu1Block.microMemoryBase, qnvu::memories.vu1Micro);
    EXPECT_EQ(pipelineBytes(), pipeline);
    EXPECT_EQ(qnvuXgkickPacketCount(), 0x1122334455667788ull);
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0xC5u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u & 0xFF00, 0x1200u);
    std::uint32_t start = 0;
    const std::vector<std::uint8_t> buffered = bufferBytes(&start);
    ASSERT_EQ(buffered.size(), 48u);
    EXPECT_EQ(std::memcmp(buffered.data(), image.data() + 1816, 48), 0);
    EXPECT_EQ(start, 0x2F5u);
}

TEST_F(QnvuSnapshot, ABrokenImageIsRefusedAndChangesNothing) {
    fill(32);
    std::vector<std::uint8_t> good;
    qnvuSnapshotSave(good);
    ASSERT_EQ(good.size(), 1848u);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // One byte less than the header.
    cases.push_back({"39 bytes", {good.begin(), good.begin() + 39}});
    cases.push_back({"magic", good});
    cases.back().image[3] = '2';
    cases.push_back({"block size", good});
    // The size 1680 is 0x690, so 0x91 in its lowest byte makes it 1681.
    cases.back().image[4] = 0x91;
    cases.push_back({"state size", good});
    cases.back().image[8] = 97;
    cases.push_back({"1815 bytes, valid header", {good.begin(), good.begin() + 1815}});
    // With a length of zero, the image is wrong only in falling one byte short of the fixed part.
    setWord64(cases.back().image, 24, 0);
    cases.push_back({"one byte too many", good});
    // Now 33 bytes follow the fixed part while the header still says 32.
    cases.back().image.push_back(0);
    cases.push_back({"one byte short", {good.begin(), good.end() - 1}});
    cases.push_back({"length past the vector", good});
    // Added to 1816 this length would wrap to 1815, so a check by addition could take the
    // 1848-byte image as long enough.
    setWord64(cases.back().image, 24, ~0ull);

    // Another state, so a partial restore would show.
    qnvuSnapshotReset();
    // Only the vector registers are overwritten, so the memory pointers stay usable.
    std::memset(static_cast<void*>(&qnvu::vu1Block.VF), 0x11, sizeof qnvu::vu1Block.VF);
    qnvu::setXgkickPacketCount(77);
    qnvu::threadPendingInterrupts = 0x3;
    const std::vector<std::uint8_t> block = blockBytes();
    const std::vector<std::uint8_t> pipeline = pipelineBytes();
    // Read after the reset, so it lacks the 0x12 that the images carry and a partial load would
    // change it.
    const std::uint32_t stat = qnvu::threadVu0Block->VI[vuVpuStat].u;
    for (const Case& c : cases) {
        EXPECT_FALSE(qnvuSnapshotLoad(c.image)) << c.what;
        EXPECT_EQ(blockBytes(), block) << c.what;
        EXPECT_EQ(pipelineBytes(), pipeline) << c.what;
        EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u, stat) << c.what;
        EXPECT_EQ(qnvuXgkickPacketCount(), 77u) << c.what;
        EXPECT_EQ(qnvu::threadPendingInterrupts, 0x3u) << c.what;
        std::uint32_t start = 0;
        EXPECT_TRUE(bufferBytes(&start).empty()) << c.what;
    }
    // The unedited image still loads, so the refusals above came from the edits.
    EXPECT_TRUE(qnvuSnapshotLoad(good));
}

TEST_F(QnvuSnapshot, LoadKeepsTheOtherVpuStatBits) {
    fill(0);
    std::vector<std::uint8_t> image;
    qnvuSnapshotSave(image); // VU1 half 0x1200
    // The all-ones value shows that the old VU1 half is replaced and not ORed; 0x0001FF01 must
    // become 0x00011201.
    for (const std::uint32_t before : {0x00000000u, 0xFFFFFFFFu, 0x5A5A00A5u, 0x0001FF01u}) {
        qnvu::threadVu0Block->VI[vuVpuStat].u = before;
        ASSERT_TRUE(qnvuSnapshotLoad(image));
        EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u, (before & 0xFFFF00FFu) | 0x1200u)
            << std::hex << before;
    }
}

TEST_F(QnvuSnapshot, ALoadOnAnotherThreadSetsThatThreadsWords) {
    fill(16);
    std::vector<std::uint8_t> image;
    qnvuSnapshotSave(image);
    // The main thread's words are moved away from the saved values, so a load that wrote to them
    // would be noticed.
    qnvu::threadPendingInterrupts = 0x1;
    qnvu::threadVu0Block->VI[vuVpuStat].u = 0;
    qnvu::workerVu0Block.VI[vuVpuStat].u = 0x00FF0003u;
    std::uint32_t workerPending = 0;
    bool loaded = false;
    std::thread worker([&] {
        // A new thread starts on the main VU0 block, so it has to switch before the load or the
        // status bits would land there.
        qnvuUseThreadVu0Block();
        loaded = qnvuSnapshotLoad(image);
        // Copied out here because the thread's own word ends with the thread.
        workerPending = qnvu::threadPendingInterrupts;
    });
    worker.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(workerPending, 0xC5u);
    // 0x00FF0003 keeps its other bits and gains 0x1200.
    EXPECT_EQ(qnvu::workerVu0Block.VI[vuVpuStat].u, 0x00FF1203u);
    // The writer's own words stay as they were.
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0x1u);
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u, 0u);
    // Unlike those words, the XGKICK buffer is shared: the worker's load is visible from this
    // thread.
    std::uint32_t start = 0;
    EXPECT_EQ(bufferBytes(&start).size(), 16u);
}

TEST_F(QnvuSnapshot, ResetClearsTheVu1HalfThePipelineTheBufferAndTheVu1Interrupt) {
    fill(64);
    qnvuSnapshotReset();
    // 0xABCD1234 loses only its 0x12 byte.
    EXPECT_EQ(qnvu::threadVu0Block->VI[vuVpuStat].u, 0xABCD0034u);
    EXPECT_EQ(pipelineBytes(), std::vector<std::uint8_t>(96, 0));
    std::uint32_t start = 1;
    EXPECT_TRUE(bufferBytes(&start).empty());
    // 0xC5 without bit 7 is 0x45; the other pending interrupts survive.
    EXPECT_EQ(qnvu::threadPendingInterrupts, 0x45u);
    std::vector<std::uint8_t> image;
    qnvuSnapshotSave(image);
    // With the buffer cleared, a new save is back to the fixed part alone.
    EXPECT_EQ(image.size(), 1816u);
}

} // namespace
