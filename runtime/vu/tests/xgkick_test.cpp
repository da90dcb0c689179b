// XGKICK: the packet moves one quadword every two cycles into the staging
// buffer and reaches PS2Memory::submitGifPacket on PATH1 when its EOP tag's
// data is complete; a recording GS hook sees it arrive.

#include "vu_rig.h"

#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vuasm;
using namespace vutest;

namespace {

constexpr uint32_t L = 0x8000033Cu;

struct Seen {
    uint8_t path;
    std::vector<uint8_t> bytes;
    uint64_t cycle;
};
std::vector<Seen> seen;
const veskar2::VuInterpreter* watched = nullptr;

void record(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    seen.push_back({path, std::vector<uint8_t>(packet, packet + bytes), watched->cycle});
}

// A GIF tag: NLOOP, EOP, FLG, NREG in the low word's fields.
void putTag(uint8_t* at, uint64_t nloop, bool eop, uint64_t flg, uint64_t nreg) {
    const uint64_t tag = nloop | (uint64_t{eop} << 15) | (flg << 58) | (nreg << 60);
    const uint64_t regs = 0xE; // A+D
    std::memcpy(at, &tag, 8);
    std::memcpy(at + 8, &regs, 8);
}

class VuXgkick : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
        batcher.setSink([](const uint8_t*, uint32_t) {});
        memory.setGifBatcher(&batcher);
        veskar2::setGsHooks(veskar2::GsHooks{record, nullptr, nullptr, 0, 1});
        vu = std::make_unique<veskar2::VuInterpreter>(1);
        watched = vu.get();
        seen.clear();
    }
    void TearDown() override {
        veskar2::setGsHooks(veskar2::GsHooks{});
        memory.setGifBatcher(nullptr);
    }
    void load(const std::vector<Pair>& program) { place(memory.vu1Micro(), 0, program); }
    veskar2::VuRunResult run(uint32_t budget) {
        return vu->runMicroProgram(memory.vu1Micro(), 0x4000, memory.vu1Data(), 0x4000, nullptr,
                                   &memory, 0, 0, 0, budget);
    }
    veskar2::VuRunResult resume(uint32_t budget) {
        return vu->continueMicroProgram(memory.vu1Micro(), 0x4000, memory.vu1Data(), 0x4000,
                                        nullptr, &memory, 0, 0, budget);
    }
    // Three quadwords at data quadword q: the tag (NLOOP 2, NREG 1, PACKED,
    // EOP) and two data quadwords marked with the byte m.
    void packet(uint32_t q, uint8_t m) {
        uint8_t* at = memory.vu1Data() + q * 16;
        putTag(at, 2, true, 0, 1);
        std::memset(at + 16, m, 32);
    }

    veskar2::PS2Memory memory;
    veskar2::GifPacketBatcher batcher;
    std::unique_ptr<veskar2::VuInterpreter> vu;
};

TEST_F(VuXgkick, AThreeQuadwordPacketArrivesFiveCycleAdvancesLater) {
    packet(0, 0xAB);
    load(std::vector<Pair>{
             {xgkick(0), nop()}, {L, nop()}, {L, nop()}, {L, nop()}, {L, nop()}, {L, nop()}} +
         ending());
    run(4);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(vu->kickActive);
    resume(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, 1);
    EXPECT_EQ(seen[0].cycle, 5u);
    ASSERT_EQ(seen[0].bytes.size(), 48u);
    EXPECT_EQ(seen[0].bytes[16], 0xAB);
    EXPECT_FALSE(vu->kickActive);
}

TEST_F(VuXgkick, ASecondXgkickWaitsForTheFirst) {
    packet(0, 0x11);
    packet(8, 0x22);
    vu->vi[1] = 8;
    load(std::vector<Pair>{{xgkick(0), nop()}, {xgkick(1), nop() | eBit}, {L, nop()}});
    run(1000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cycle, 5u);
    EXPECT_EQ(seen[0].bytes[16], 0x11);
    EXPECT_EQ(seen[1].cycle, 10u); // issued at 5 when the first had gone
    EXPECT_EQ(seen[1].bytes[16], 0x22);
    // The E bit's program returns only once the second packet has gone.
    EXPECT_EQ(vu->cycle, 10u);
}

TEST_F(VuXgkick, AStoreRightAfterTheKickIsPartOfThePacket) {
    packet(0, 0x00);
    vu->vf[1][0] = vu->vf[1][1] = vu->vf[1][2] = vu->vf[1][3] = 0x5A5A5A5Au;
    load({{xgkick(0), nop()}, {sq(XYZW, 1, 2, 0), nop() | eBit}, {L, nop()}});
    run(1000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes[32], 0x5A); // the third quadword, stored at the second advance
    EXPECT_EQ(seen[0].bytes[16], 0x00);
    EXPECT_EQ(vu->cycle, 5u);
}

TEST_F(VuXgkick, APacketTooLargeForStagingStopsWithCodeMinus5) {
    putTag(memory.vu1Data(), 0x7FFF, true, 0, 0); // 32767 x 16 quadwords
    load(std::vector<Pair>{{xgkick(0), nop()}} + ending());
    testing::internal::CaptureStderr();
    run(1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU1 reserved lower] cycle=1 pc=0x8 instruction=0xfffffffb\n");
    EXPECT_TRUE(vu->stopped);
    EXPECT_TRUE(seen.empty());
}

} // namespace
