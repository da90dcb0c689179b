/*
 * Drives the DMA channels through their registers and checks the data delivered, the final
 * register values and the interrupts raised. A test lays out tags and quadwords in RDRAM or the
 * scratchpad, starts a channel, and then looks at what the GIF callback, the VIF1 send hook or a
 * recording IPU received. Pending interrupts are taken from the memory by the call that checks
 * them, so tests with several transfers check them step by step. The last tests cover the pool of
 * send buffers, whose state and statistics are reached through free functions, not through the
 * memory object.
 */
#include "memory_fixture.h"

#include <deque>
#include <functional>

namespace veskar2::test {
namespace {

// These are the CHCR addresses. The other registers of a channel are reached by offset: MADR at
// +0x10, QWC at +0x20, TADR at +0x30, ASR0 at +0x40 and, for the scratchpad channels, SADR at
// +0x80.
constexpr uint32_t vif0Chcr = 0x10008000u;
constexpr uint32_t vif1Chcr = 0x10009000u;
constexpr uint32_t gifChcr = 0x1000A000u;
constexpr uint32_t ipuFromChcr = 0x1000B000u;
constexpr uint32_t ipuToChcr = 0x1000B400u;
constexpr uint32_t fromSprChcr = 0x1000D000u;
constexpr uint32_t toSprChcr = 0x1000D400u;

// CHCR bits. chain and interleave are two values of the same mode field, so a start uses one or
// the other; neither means a normal transfer.
constexpr uint32_t str = 0x100, chain = 0x4, interleave = 0x8, tte = 0x40, tie = 0x80, dir = 1;
// Tag ids in their encoded order. After a chain, the id of its last tag can be read in bits 28-30
// of CHCR.
enum : uint32_t { refe = 0, cnt = 1, nxt = 2, ref = 3, refs = 4, call = 5, ret = 6, end = 7 };

// Makes one quadword of 16 equal bytes for each id, so the order in which data was gathered can be
// read from the result.
std::vector<uint8_t> quads(std::initializer_list<uint8_t> ids) {
    std::vector<uint8_t> out;
    for (uint8_t id : ids) {
        out.insert(out.end(), 16, id);
    }
    return out;
}

class DmaTest : public MemoryTest {
public:
    void SetUp() override {
        MemoryTest::SetUp();
        // Each packet is copied, so it can be compared after the transfer without relying on the
        // sender's buffer.
        mem->setGifPacketCallback(
            [this](const uint8_t* p, uint32_t n) { packets.emplace_back(p, p + n); });
    }
    void putQuads(uint32_t offset, std::initializer_list<uint8_t> ids) {
        const std::vector<uint8_t> bytes = quads(ids);
        std::memcpy(ram() + offset, bytes.data(), bytes.size());
    }
    // CHCR is written last because setting STR starts the transfer at once, and it must find the
    // other registers in place.
    void start(uint32_t chcrAddress, uint32_t chcr, uint32_t madr, uint32_t qwc, uint32_t tadr) {
        mem->writeIORegister(chcrAddress + 0x10, madr);
        mem->writeIORegister(chcrAddress + 0x20, qwc);
        mem->writeIORegister(chcrAddress + 0x30, tadr);
        mem->writeIORegister(chcrAddress, chcr);
    }
    uint32_t regValue(uint32_t address) {
        // Through the raw 64-bit view, which has no side effects.
        return static_cast<uint32_t>(mem->read64(address & ~7u) >> (8 * (address & 4)));
    }
    // Joins the packets so that a test can compare the data without depending on how it was split.
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (const auto& p : packets) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    std::vector<std::vector<uint8_t>> packets;
};

// ---- Source chains: every tag id -------------------------------------------------

struct ChainCase {
    const char* name;
    std::function<void(DmaTest&)> build; // the chain starts at 0x1000
    // OR-ed into the start value of CHCR, for example TIE.
    uint32_t chcrExtra;
    std::vector<uint8_t> expected;
    // Which tag TADR ends on depends on how the chain ended, so each case states it.
    uint32_t tadrAfter;
    // The depth of the call stack, from CHCR bits 4-5; nested calls must be back at 0 here.
    uint32_t aspAfter;
};

class ChainTest : public DmaTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, GathersTheChainsData) {
    const ChainCase& c = GetParam();
    c.build(*this);
    start(gifChcr, str | chain | c.chcrExtra, 0, 0, 0x1000);
    EXPECT_EQ(joined(), c.expected);
    // A chain that gathers nothing sends no packet and raises no interrupt.
    if (c.expected.empty()) {
        EXPECT_TRUE(packets.empty());
        EXPECT_TRUE(mem->takePendingInterrupts().empty());
    } else {
        // The whole chain arrives as one packet, however many tags it had.
        EXPECT_EQ(packets.size(), 1u);
        // The GIF is channel 2, so its completion is reported as 2.
        EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
        EXPECT_EQ(regValue(gifChcr) & str, 0u);
    }
    EXPECT_EQ(regValue(gifChcr + 0x30), c.tadrAfter);
    EXPECT_EQ((regValue(gifChcr) >> 4) & 3, c.aspAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Dma, ChainTest,
    ::testing::Values(ChainCase{"cnt_then_end",
                                [](DmaTest& t) {
                                    // cnt data follows the tag, and the next tag follows the data:
                                    // 0x1000 + 16 + 2 * 16 = 0x1030. TADR stays on the end tag at
                                    // 0x1050.
                                    t.putTag(0x1000, 2, cnt, 0);
                                    t.putQuads(0x1010, {1, 2});
                                    t.putTag(0x1030, 1, cnt, 0);
                                    t.putQuads(0x1040, {3});
                                    t.putTag(0x1050, 1, end, 0);
                                    t.putQuads(0x1060, {4});
                                },
                                0, quads({1, 2, 3, 4}), 0x1050, 0},
                      ChainCase{"next_jumps",
                                [](DmaTest& t) {
                                    // nxt also sends the data behind its tag but takes the address
                                    // as the place of the next tag.
                                    t.putTag(0x1000, 1, nxt, 0x3000);
                                    t.putQuads(0x1010, {1});
                                    t.putTag(0x3000, 1, end, 0);
                                    t.putQuads(0x3010, {2});
                                },
                                0, quads({1, 2}), 0x3000, 0},
                      ChainCase{"ref_and_refe",
                                [](DmaTest& t) {
                                    // The ref family reads data from the address, and the next tag
                                    // follows directly. refe ends the chain with TADR one tag
                                    // further, at 0x1030, whereas end leaves TADR on itself.
                                    t.putTag(0x1000, 2, ref, 0x5000);
                                    t.putTag(0x1010, 1, refs, 0x6000);
                                    t.putTag(0x1020, 1, refe, 0x7000);
                                    t.putQuads(0x5000, {1, 2});
                                    t.putQuads(0x6000, {3});
                                    t.putQuads(0x7000, {4});
                                },
                                0, quads({1, 2, 3, 4}), 0x1030, 0},
                      ChainCase{"call_and_ret",
                                [](DmaTest& t) {
                                    // call sends the data behind it, saves 0x1020 as the return
                                    // address and jumps to 0x4000.
                                    t.putTag(0x1000, 1, call, 0x4000);
                                    t.putQuads(0x1010, {1});
                                    t.putTag(0x1020, 1, end, 0); // reached through ret
                                    t.putQuads(0x1030, {5});
                                    t.putTag(0x4000, 1, call, 0x4100); // nested: ASP 2
                                    t.putQuads(0x4010, {2});
                                    // Reached after the nested call: the ret at 0x4100 pops
                                    // 0x4020, and this one then pops 0x1020, which gives the data
                                    // order 1 to 5.
                                    t.putTag(0x4020, 1, ret, 0);
                                    t.putQuads(0x4030, {4});
                                    t.putTag(0x4100, 1, ret, 0);
                                    t.putQuads(0x4110, {3});
                                },
                                0, quads({1, 2, 3, 4, 5}), 0x1020, 0},
                      ChainCase{"call_at_asp2_keeps_nothing",
                                [](DmaTest& t) {
                                    // The calls at 0x1000 and 0x2000 fill both slots with 0x1010
                                    // and 0x2010. The third call still jumps, but the two returns
                                    // come back to those saved addresses.
                                    t.putTag(0x1000, 0, call, 0x2000);
                                    t.putTag(0x2000, 0, call, 0x3000);
                                    t.putTag(0x3000, 1, call, 0x4000); // third call: no slot left
                                    t.putQuads(0x3010, {1});
                                    t.putTag(0x4000, 1, ret, 0); // back to 0x2010
                                    t.putQuads(0x4010, {2});
                                    t.putTag(0x2010, 1, ret, 0); // back to 0x1010
                                    t.putQuads(0x2020, {3});
                                    // With the stack empty, ret sends its own data and then ends
                                    // the chain.
                                    t.putTag(0x1010, 1, ret, 0); // ASP 0: ends here
                                    t.putQuads(0x1020, {4});
                                },
                                0, quads({1, 2, 3, 4}), 0x1010, 0},
                      ChainCase{"irq_with_tie_ends_after_the_data",
                                [](DmaTest& t) {
                                    // With both the tag's interrupt bit and TIE set, the chain
                                    // ends after this tag's data. TADR already points at the
                                    // following tag, 0x1020, which is not run.
                                    t.putTag(0x1000, 1, cnt, 0, true);
                                    t.putQuads(0x1010, {1});
                                    t.putTag(0x1020, 1, end, 0);
                                    t.putQuads(0x1030, {2});
                                },
                                tie, quads({1}), 0x1020, 0},
                      ChainCase{"irq_without_tie_goes_on",
                                [](DmaTest& t) {
                                    // The same chain without TIE ignores the interrupt bit and
                                    // runs to the end tag.
                                    t.putTag(0x1000, 1, cnt, 0, true);
                                    t.putQuads(0x1010, {1});
                                    t.putTag(0x1020, 1, end, 0);
                                    t.putQuads(0x1030, {2});
                                },
                                0, quads({1, 2}), 0x1020, 0},
                      ChainCase{"scratchpad_tags_and_data",
                                [](DmaTest& t) {
                                    // The chain continues in the scratchpad through the
                                    // address flag of the tag and of the data word.
                                    t.putTag(0x1000, 1, nxt, 0x80000100u);
                                    t.putQuads(0x1010, {1});
                                    // Bit 31 of a tag address selects the scratchpad, so this tag
                                    // lies at scratchpad offset 0x100 and its data at 0x200. The
                                    // end tag follows at 0x110 with its data at 0x120, and TADR
                                    // reports the position as 0x70000110.
                                    t.mem->write64(0x70000100u,
                                                   MemoryTest::dmaTag(1, ref, 0x80000200u));
                                    t.mem->write64(0x70000110u, MemoryTest::dmaTag(1, end, 0));
                                    std::memset(t.mem->scratchpad() + 0x200, 2, 16);
                                    std::memset(t.mem->scratchpad() + 0x120, 3, 16);
                                },
                                0, quads({1, 2, 3}), 0x70000110u, 0},
                      ChainCase{"data_wraps_at_the_end_of_rdram",
                                [](DmaTest& t) {
                                    // The data starts in the last quadword of RDRAM, so the second
                                    // quadword is read from address 0.
                                    t.putTag(0x1000, 2, refe, 0x01FFFFF0u);
                                    t.putQuads(0x01FFFFF0u, {1});
                                    t.putQuads(0, {2});
                                },
                                0, quads({1, 2}), 0x1010, 0},
                      ChainCase{"tag_outside_memory_ends_the_walk",
                                [](DmaTest& t) {
                                    // The jump lands just past the 32 MiB of RDRAM. Data gathered
                                    // before it is still sent, and TADR keeps the unreadable
                                    // address.
                                    t.putTag(0x1000, 1, nxt, 0x02000000u);
                                    t.putQuads(0x1010, {1});
                                },
                                0, quads({1}), 0x02000000u, 0},
                      ChainCase{"ret_at_asp0_ends_with_nothing",
                                [](DmaTest& t) { t.putTag(0x1000, 0, ret, 0); },
                                0,
                                {},
                                0x1000,
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, ChcrKeepsTheLastTagsUpperBits) {
    putTag(0x1000, 1, cnt, 0);
    putQuads(0x1010, {1});
    // The extra bits merge with the tag's id: 0xABCD0000 | 0x70000000 = 0xFBCD0000. That becomes
    // the upper half of CHCR, while the lower half keeps the written mode bits and loses STR.
    put64(0x1020, dmaTag(0, end, 0) | 0xABCD0000ull);
    start(gifChcr, str | chain | 0x0800, 0, 0, 0x1000);
    EXPECT_EQ(regValue(gifChcr), (0xABCD0000u | 0x0800u | chain | 0x70000000u) & ~str);
}

TEST_F(DmaTest, TteSendsTheTagsUpperHalfOnVif) {
    std::vector<std::vector<uint8_t>> sent;
    setVif1SendHook([&](PS2Memory&, std::vector<uint8_t>& bytes) {
        sent.push_back(bytes);
        return true;
    });
    // With TTE the upper eight bytes of each tag go out ahead of its data, so a tag without
    // quadwords still adds eight bytes.
    putTag(0x1000, 1, cnt, 0, false, 0x1122334455667788ull);
    putQuads(0x1010, {1});
    putTag(0x1020, 0, end, 0, false, 0x99AABBCCDDEEFF00ull);
    start(vif1Chcr, str | chain | tte | dir, 0, 0, 0x1000);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> expected(8);
    uint64_t upper = 0x1122334455667788ull;
    std::memcpy(expected.data(), &upper, 8);
    append(expected, quads({1}));
    upper = 0x99AABBCCDDEEFF00ull;
    expected.resize(expected.size() + 8);
    // The second tag half belongs after the first half and one quadword: 8 + 16 = 24.
    std::memcpy(expected.data() + 24, &upper, 8);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{1}));
}

TEST_F(DmaTest, LoopingChainStopsAtTheTagLimit) {
    putTag(0x1000, 1, cnt, 0);
    putQuads(0x1010, {7});
    // This tag carries no data, so the byte limit can never stop the loop and the count of tags
    // has to.
    putTag(0x1020, 0, nxt, 0x1020); // jumps to itself for ever
    ::testing::internal::CaptureStderr();
    start(gifChcr, str | chain, 0, 0, 0x1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dma] chain on channel 0x1000A000 exceeded the tag limit at TADR 0x1020\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[dma] longest chain so far: 1048576 tags on channel 0x1000A000\n"),
              std::string::npos)
        << err;
    // What was gathered before the limit is still sent, and the channel completes with its
    // interrupt.
    EXPECT_EQ(joined(), quads({7}));
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
    EXPECT_EQ(dmaChainStats().longestChainTags, 1048576u);
}

TEST_F(DmaTest, LoopingChainStopsAtTheByteLimit) {
    // Each pass gathers 0xFFFF quadwords; 32 passes fit in 32 MiB, the 33rd
    // does not.
    putTag(0x1000, 0xFFFF, nxt, 0x1000);
    std::vector<uint32_t> sizes;
    // Keeps just the sizes, as one packet here is nearly 32 MiB.
    mem->setGifPacketCallback([&](const uint8_t*, uint32_t n) { sizes.push_back(n); });
    ::testing::internal::CaptureStderr();
    start(gifChcr, str | chain, 0, 0, 0x1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("[dma] chain on channel 0x1000A000 exceeded the byte limit at TADR 0x1000\n"),
        std::string::npos)
        << err;
    // 32 passes are 32 * 1048560 = 33553920 bytes, below the limit of 33554432; one more would
    // make 34602480.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{32u * 0xFFFFu * 16u}));
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
    EXPECT_EQ(regValue(gifChcr + 0x30), 0x1000u);
}

// ---- Stall control -----------------------------------------------------------------

TEST_F(DmaTest, RefsStallsUntilTheSourceMovesPast) {
    std::vector<std::vector<uint8_t>> sent;
    setVif1SendHook([&](PS2Memory&, std::vector<uint8_t>& bytes) {
        sent.push_back(bytes);
        return true;
    });
    // DMAE, stall source fromSPR, stall drain VIF1.
    mem->writeIORegister(0x1000E000u, 1 | (2 << 4) | (1 << 6));
    putTag(0x1000, 1, cnt, 0);
    putQuads(0x1010, {1});
    // This transfer would end at 0x2010, beyond the stall address, so the walk must wait at this
    // tag.
    putTag(0x1020, 1, refs, 0x2000);
    putTag(0x1030, 0, end, 0);
    start(vif1Chcr, str | chain | dir, 0, 0, 0x1000);
    // The part before the stall went out; the channel is still busy.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], quads({1}));
    EXPECT_EQ(mem->stalledChannel(), vif1Chcr);
    // Reading CHCR does not finish a stalled channel, unlike a transfer that was left unhandled.
    EXPECT_EQ(mem->readIORegister(vif1Chcr) & str, str);
    // TADR stays on the refs tag, so the restart reads the tag again.
    EXPECT_EQ(mem->readIORegister(vif1Chcr + 0x30), 0x1020u);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());

    // fromSPR writes 0x2000-0x200F: the stall address moves to 0x2010 and the
    // walk restarts at the refs tag.
    std::memset(mem->scratchpad(), 9, 16);
    // This one start completes two channels: fromSPR itself and then the VIF1 chain it releases,
    // hence the interrupts 8 and 1 in that order.
    start(fromSprChcr, str, 0x2000, 1, 0);
    EXPECT_EQ(regValue(0x1000E020u), 0x2010u);
    ASSERT_EQ(sent.size(), 2u);
    // The value 9 is what fromSPR has just written, so the stalled data was read on the restart,
    // not when the stall began.
    EXPECT_EQ(sent[1], quads({9}));
    EXPECT_EQ(mem->stalledChannel(), 0u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{8, 1}));
}

TEST_F(DmaTest, StallNeedsAMatchingDrainAndSource) {
    EXPECT_FALSE(mem->checkDmaStall(vif1Chcr, 0x2000, 1)); // no D_CTRL
    mem->writeIORegister(0x1000E000u, 1 | (1 << 6));       // drain VIF1, no source
    EXPECT_FALSE(mem->checkDmaStall(vif1Chcr, 0x2000, 1));
    // The drain field now names the GIF, so the same request no longer stalls VIF1.
    mem->writeIORegister(0x1000E000u, 1 | (3 << 4) | (2 << 6)); // IPU_FROM -> GIF
    EXPECT_FALSE(mem->checkDmaStall(vif1Chcr, 0x2000, 1));
    EXPECT_TRUE(mem->checkDmaStall(gifChcr, 0x2000, 1));
    // Data in the scratchpad is exempt from stall control.
    EXPECT_FALSE(mem->checkDmaStall(gifChcr, 0x70000000u, 1)); // scratchpad data
    mem->updateStallAddress(3, 0x201Fu);
    // The stall address drops its low four bits: 0x201F is stored as 0x2010.
    EXPECT_EQ(regValue(0x1000E020u), 0x2010u);
    // One quadword ends exactly at the stall address and may go; two end at 0x2020 and must wait.
    EXPECT_FALSE(mem->checkDmaStall(gifChcr, 0x2000, 1));
    EXPECT_TRUE(mem->checkDmaStall(gifChcr, 0x2000, 2));
    mem->updateStallAddress(2, 0x8000u); // not the named source: unchanged
    EXPECT_EQ(regValue(0x1000E020u), 0x2010u);
}

// ---- Normal transfers ----------------------------------------------------------------

TEST_F(DmaTest, NormalGifTransferWrapsAtTheEndOfRdram) {
    // Two quadwords lie before the end of RDRAM and two after the wrap.
    putQuads(0x01FFFFE0u, {1, 2});
    putQuads(0, {3, 4});
    start(gifChcr, str, 0x01FFFFE0u, 4, 0);
    // A normal transfer sends the parts before and after the wrap as separate packets, and both
    // count in path3Sends. A chain that wraps is gathered into one.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], quads({1, 2}));
    EXPECT_EQ(packets[1], quads({3, 4}));
    EXPECT_TRUE(mem->path3Sent());
    EXPECT_EQ(mem->memoryStat(MemoryStat::path3Sends), 2u);
    EXPECT_EQ(regValue(gifChcr + 0x20), 0u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
}

TEST_F(DmaTest, GifWaitsForASink) {
    // With no callback there is nowhere to deliver the data, so the transfer stays queued with no
    // interrupt and no status bit.
    mem->setGifPacketCallback(nullptr);
    putQuads(0x100, {5});
    start(gifChcr, str, 0x100, 1, 0);
    EXPECT_EQ(mem->queuedTransfers(2), 1u);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    EXPECT_EQ(regValue(0x1000E010u), 0u);
    // A VIF0 start on the way does not drop it.
    start(vif0Chcr, str, 0x200, 1, 0);
    EXPECT_EQ(mem->queuedTransfers(2), 1u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{0}));

    mem->setGifPacketCallback(
        [this](const uint8_t* p, uint32_t n) { packets.emplace_back(p, p + n); });
    // Setting the callback alone does not deliver anything in this test; this call runs the queue
    // again.
    mem->runDmaChain();
    EXPECT_EQ(joined(), quads({5}));
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
    // Bits 0 and 2: the VIF0 completion from before and now the GIF.
    EXPECT_EQ(regValue(0x1000E010u), 0x5u);
}

TEST_F(DmaTest, MaskedPath3HoldsAtMostTheChainByteLimitAndTheGifChannelWaits) {
    // Feeds a single code word straight to VIF1, without using a DMA channel.
    const auto runVif1 = [&](uint32_t code) {
        mem->processVif1Data(reinterpret_cast<const uint8_t*>(&code), 4);
    };
    const auto gifBusy = [&] { return (mem->readIORegister(gifChcr) & str) != 0; };
    // Transfer i starts at its own quadword, which carries i.
    for (uint32_t i = 0; i < 64; ++i) {
        // The transfers start 16 bytes apart and overlap, so just the first byte of each one
        // identifies it.
        ram()[0x100000 + 16 * i] = static_cast<uint8_t>(i);
    }
    runVif1(0x06008000u); // MSKPATH3 on
    // 0xFFFF quadwords a transfer: 32 fit under 32 MiB, the 33rd waits.
    uint32_t started = 0;
    // The bound of 40 ends the loop even if the channel never becomes busy, so that case shows up
    // as a wrong count and not as a hang.
    while (started < 40 && !gifBusy()) {
        start(gifChcr, str, 0x100000 + 16 * started, 0xFFFF, 0);
        ++started;
    }
    EXPECT_EQ(started, 33u);
    EXPECT_EQ(mem->heldPath3Packets(), 32u);
    EXPECT_TRUE(packets.empty());
    // A held transfer has already given up its data, so its channel completes at once; the 33rd
    // has not and raises nothing yet.
    EXPECT_EQ(mem->takePendingInterrupts(), std::vector<int32_t>(32, 2));
    EXPECT_TRUE(gifBusy()) << "reading CHCR does not finish a waiting channel";
    // Running the queue by hand must not get round the mask.
    mem->runDmaChain();
    EXPECT_TRUE(gifBusy());
    EXPECT_TRUE(mem->takePendingInterrupts().empty());

    // Lifting the mask sends the held packets first and then lets the waiting transfer finish,
    // which keeps the starting order.
    runVif1(0x06000000u); // MSKPATH3 off
    EXPECT_FALSE(gifBusy());
    ASSERT_EQ(packets.size(), 33u);
    for (uint32_t i = 0; i < 33; ++i) {
        EXPECT_EQ(packets[i].size(), 0xFFFF0u) << i;
        EXPECT_EQ(packets[i][0], i) << "in the order the transfers started";
    }
    EXPECT_EQ(mem->heldPath3Packets(), 0u);
    // The first 32 interrupts were taken above, so just the one for the waiting transfer is left.
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));

    // A VIF1 reset lifts the mask as well.
    packets.clear();
    runVif1(0x06008000u);
    for (uint32_t i = 0; i < 33; ++i) {
        start(gifChcr, str, 0x100000 + 16 * i, 0xFFFF, 0);
    }
    EXPECT_TRUE(gifBusy());
    // Clears the 32 interrupts of the held transfers so that the last check sees just the one
    // caused by the reset.
    mem->takePendingInterrupts();
    // Bit 0 of this VIF1 register is the reset; it has the same effect on held and waiting data as
    // MSKPATH3 off.
    mem->writeIORegister(0x10003C10u, 1);
    EXPECT_FALSE(gifBusy());
    EXPECT_EQ(packets.size(), 33u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
}

TEST_F(DmaTest, QueuedGifTransfersSetTheFifoCountAndTellTheObserver) {
    std::vector<int> events;
    setVifObserver([&](int e) { events.push_back(e); });
    uint32_t fqcSeen = 0;
    mem->setGifPacketCallback([&](const uint8_t*, uint32_t) {
        // The FIFO count is in bits 24-28 of the GIF status. It is sampled inside the callback
        // because that is when the data is on its way.
        fqcSeen = (static_cast<uint32_t>(mem->read64(0x10003020u)) >> 24) & 0x1F;
    });
    start(gifChcr, str, 0x100, 40, 0);
    // The transfer has 40 quadwords, but the count is capped at the 16 that the FIFO holds.
    EXPECT_EQ(fqcSeen, 16u);
    EXPECT_EQ(events, (std::vector<int>{7}));
}

TEST_F(DmaTest, Vif0NormalTransferRunsTheCodes) {
    put32(0x300, 0x01000307u); // STCYCL
    start(vif0Chcr, str, 0x300, 1, 0);
    // CL is 7 and WL is 3, kept together in one register as the code's immediate gave them.
    EXPECT_EQ(mem->vif0Regs().cycle, 0x0307u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{0}));
}

TEST_F(DmaTest, InterleaveQueuesNothingAndDmaeOffIgnoresStarts) {
    start(gifChcr, str | interleave, 0x100, 1, 0);
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    // Clears DMAE, bit 0 of D_CTRL, which the start below then finds off.
    mem->writeIORegister(0x1000E000u, 0);
    start(gifChcr, str, 0x100, 1, 0);
    EXPECT_TRUE(packets.empty());
    // The interleave start was counted although it queued nothing; the one made with DMAE off was
    // not.
    EXPECT_EQ(mem->memoryStat(MemoryStat::dmaStarts), 1u);
}

TEST_F(DmaTest, Vif1ReadbackStartIsReported) {
    setVif1SendHook([](PS2Memory&, std::vector<uint8_t>&) { return true; });
    ::testing::internal::CaptureStderr();
    // Without dir the transfer goes from VIF1 to memory. The message shows the address without its
    // segment bits: 0x80101230 becomes 0x101230.
    start(vif1Chcr, str, 0x80101230u, 3, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[gs] VIF1 DMA to memory (GS readback) #1: madr=0x101230 qwc=3\n");
}

TEST_F(DmaTest, DeclinedVif1SendsRunOnTheGameThread) {
    // Returning false declines the bytes, so the codes must have run by the time start returns.
    setVif1SendHook([](PS2Memory&, std::vector<uint8_t>&) { return false; });
    put32(0x400, 0x01000405u);
    start(vif1Chcr, str | dir, 0x400, 1, 0);
    EXPECT_EQ(mem->vif1Regs().cycle, 0x0405u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{1}));
}

// ---- Scratchpad channels ---------------------------------------------------------------

TEST_F(DmaTest, ToSprNormalWrapsTheScratchpad) {
    putQuads(0x1000, {1, 2});
    // 0x3FF0 is the last quadword of the 16 KiB scratchpad, so the second one lands at 0.
    mem->writeIORegister(toSprChcr + 0x80, 0x3FF0u);
    start(toSprChcr, str, 0x80001000u, 2, 0);
    EXPECT_EQ(mem->scratchpad()[0x3FF0], 1);
    EXPECT_EQ(mem->scratchpad()[0x0000], 2);
    // MADR advances by two quadwords and loses the segment bit it was written with.
    EXPECT_EQ(regValue(toSprChcr + 0x10), 0x1020u);
    EXPECT_EQ(regValue(toSprChcr + 0x20), 0u);
    // 0x3FF0 + 0x20 = 0x4010, which wraps to 0x0010.
    EXPECT_EQ(regValue(toSprChcr + 0x80), 0x0010u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{9}));
}

TEST_F(DmaTest, FromSprNormalMarksCode) {
    // The region covers just the first half of the 32 bytes, so four words are reported and not
    // eight.
    mem->registerCodeRegion(0x2000, 0x2010);
    std::memset(mem->scratchpad() + 0x40, 0xAB, 32);
    mem->writeIORegister(fromSprChcr + 0x80, 0x40);
    ::testing::internal::CaptureStdout();
    start(fromSprChcr, str, 0x2000, 2, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ram()[0x2000], 0xAB);
    EXPECT_EQ(ram()[0x201F], 0xAB);
    EXPECT_EQ(out, "Marked code at 2000 as modified\nMarked code at 2004 as modified\n"
                   "Marked code at 2008 as modified\nMarked code at 200c as modified\n");
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{8}));
}

TEST_F(DmaTest, SprTransferPastRdramIsLeftUnhandled) {
    // The second quadword would lie past the end of RDRAM. Unlike the GIF channel, this one does
    // not wrap, and no interrupt is raised.
    start(toSprChcr, str, 0x01FFFFF0u, 2, 0);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    EXPECT_EQ(mem->readIORegister(toSprChcr) & str, 0u); // a read finishes it
}

TEST_F(DmaTest, ToSprChainWithCallAndRet) {
    // Saves 0x1020 as the return address; the ret at 0x3000 comes back there after its data.
    putTag(0x1000, 1, call, 0x3000);
    putQuads(0x1010, {1});
    putTag(0x1020, 1, ref, 0x5000);
    putTag(0x1030, 0, end, 0);
    putTag(0x3000, 1, ret, 0);
    putQuads(0x3010, {2});
    putQuads(0x5000, {3});
    mem->writeIORegister(toSprChcr + 0x80, 0x100);
    start(toSprChcr, str | chain, 0, 0, 0x1000);
    EXPECT_EQ(mem->scratchpad()[0x100], 1);
    EXPECT_EQ(mem->scratchpad()[0x110], 2);
    EXPECT_EQ(mem->scratchpad()[0x120], 3);
    EXPECT_EQ(regValue(toSprChcr + 0x80), 0x130u);
    // The end tag has no data and TADR stays on it.
    EXPECT_EQ(regValue(toSprChcr + 0x30), 0x1030u);
    // Returning lowers ASP but does not clear the saved address, so ASR0 still shows 0x1020.
    EXPECT_EQ(regValue(toSprChcr + 0x40), 0x1020u);
    EXPECT_EQ((regValue(toSprChcr) >> 4) & 3, 0u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{9}));
}

TEST_F(DmaTest, LoopingToSprChainStopsAtTheByteLimit) {
    // Each pass moves 0xFFFF quadwords; 32 passes fit in 32 MiB, the 33rd
    // does not, and the chain ends at that tag.
    putTag(0x1000, 0xFFFF, nxt, 0x1000);
    ::testing::internal::CaptureStderr();
    start(toSprChcr, str | chain, 0, 0, 0x1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("[dma] chain on channel 0x1000D400 exceeded the byte limit at TADR 0x1000\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(regValue(toSprChcr + 0x30), 0x1000u);
    // MADR restarts behind the tag on each pass, so it shows the end of a single pass: 0x1010 +
    // 0xFFFF0 = 0x101000.
    EXPECT_EQ(regValue(toSprChcr + 0x10), 0x1010u + 0xFFFF0u);
    // SADR keeps counting over the passes: 32 * 0xFFFF0 = 0x1FFFE00, which wraps to 0x3E00.
    EXPECT_EQ(regValue(toSprChcr + 0x80), (32u * 0xFFFF0u) & 0x3FF0u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{9}));
}

TEST_F(DmaTest, ToSprChainStopsAtAnUnreadableTag) {
    // The next tag would lie just past RDRAM. The data of this tag is still moved, and the channel
    // completes with its interrupt.
    putTag(0x1000, 1, nxt, 0x02000000u);
    putQuads(0x1010, {4});
    start(toSprChcr, str | chain, 0, 0, 0x1000);
    EXPECT_EQ(mem->scratchpad()[0], 4);
    EXPECT_EQ(regValue(toSprChcr + 0x30), 0x02000000u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{9}));
}

// ---- IPU channels ----------------------------------------------------------------------

class RecorderIpu final : public IpuDevice {
public:
    void tick(uint64_t cycles) override { ticks += cycles; }
    // The result depends on the address, so a test can tell which register was read.
    uint32_t readRegister(uint32_t address) override { return address ^ 0xFFu; }
    void writeRegister(uint32_t address, uint32_t value) override {
        writes.emplace_back(address, value);
    }
    bool popOutputQuadword(uint8_t destination[16]) override {
        // A partial quadword is left in the queue: the caller gets zeros and false, and the bytes
        // wait for the rest.
        if (out.size() < 16) {
            std::memset(destination, 0, 16);
            return false;
        }
        readOutput(destination, 16);
        return true;
    }
    uint32_t readOutput(uint8_t* destination, uint32_t byteCount) override {
        // Hands over what is there when less than the request is queued, and returns the count.
        const uint32_t n = std::min<uint32_t>(byteCount, static_cast<uint32_t>(out.size()));
        for (uint32_t i = 0; i < n; ++i) {
            destination[i] = out.front();
            out.pop_front();
        }
        return n;
    }
    uint32_t readyOutputBytes() const override { return static_cast<uint32_t>(out.size()); }
    void writeInFifo(const uint8_t quad[16]) override { in.insert(in.end(), quad, quad + 16); }
    void resumeFromDma() override {
        ++resumes;
        uint8_t buffer[16 * 8];
        uint32_t n;
        // Pulls up to eight quadwords at a time until the source returns 0. The count is in
        // quadwords, hence the factor of 16. The source must have been set before this runs.
        while ((n = source(buffer, 8)) != 0) {
            in.insert(in.end(), buffer, buffer + n * 16);
        }
    }
    void setInputSource(IpuInputSource s) override { source = std::move(s); }

    std::deque<uint8_t> out;
    std::vector<uint8_t> in;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    IpuInputSource source;
    uint64_t ticks = 0;
    int resumes = 0;
};

class IpuDmaTest : public DmaTest {
protected:
    void SetUp() override {
        DmaTest::SetUp();
        auto recorder = std::make_unique<RecorderIpu>();
        // The raw pointer is taken before ownership moves to the memory, and it is usable just as
        // long as the memory keeps this device.
        ipu = recorder.get();
        mem->setIpu(std::move(recorder));
    }
    void produce(std::initializer_list<uint8_t> ids) {
        for (uint8_t id : ids) {
            ipu->out.insert(ipu->out.end(), 16, id);
        }
    }
    RecorderIpu* ipu = nullptr;
};

TEST_F(IpuDmaTest, RegistersGoToTheIpu) {
    // The recorder flips the low byte: 0x10 ^ 0xFF = 0xEF.
    EXPECT_EQ(mem->readIORegister(0x10002010u), 0x100020EFu);
    // A 64-bit read is made of two register reads, with the one at 0x10002004 in the upper half.
    EXPECT_EQ(mem->read64(0x10002000u), (uint64_t{0x100020FBu} << 32) | 0x100020FFu);
    EXPECT_TRUE(mem->writeIORegister(0x10002000u, 0x70000000u));
    EXPECT_EQ(ipu->writes,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x10002000u, 0x70000000u}}));
    mem->write128(0x10007010u, Quad::fromHalves(1, 2));
    EXPECT_EQ(ipu->in.size(), 16u);
    produce({7});
    Quad sevens;
    std::memset(sevens.bytes, 7, 16);
    EXPECT_EQ(mem->read128(0x10007000u), sevens);
    // The first read took the only quadword, so the second finds the output empty and returns
    // zeros.
    EXPECT_EQ(mem->read128(0x10007000u), Quad{});
    mem->stepTimers(123);
    EXPECT_EQ(ipu->ticks, 123u);
}

TEST_F(IpuDmaTest, IpuFromDrainsOutputIntoMemory) {
    mem->registerCodeRegion(0x4000, 0x4004);
    // The IPU has no output yet, so the channel stays active and waits.
    start(ipuFromChcr, str, 0x4000, 3, 0);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    produce({1, 2});
    ::testing::internal::CaptureStdout();
    // Stepping the timers also services the waiting channel. Just one of the two stored quadwords
    // touches the four-byte code region, so one word is reported.
    mem->stepTimers(1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Marked code at 4000 as modified\n");
    EXPECT_EQ(ram()[0x4000], 1);
    EXPECT_EQ(ram()[0x4010], 2);
    // Two of three quadwords have arrived: QWC shows the one still due, and MADR has moved by
    // 0x20.
    EXPECT_EQ(regValue(ipuFromChcr + 0x20), 1u);
    EXPECT_EQ(regValue(ipuFromChcr + 0x10), 0x4020u);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
    produce({3});
    mem->readIORegister(0x1000E010u); // a D_STAT poll services the channel too
    EXPECT_EQ(ram()[0x4020], 3);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{3}));
}

TEST_F(IpuDmaTest, IpuFromKeepsOutputThatHasNoRoom) {
    // Just eight bytes remain before the end of RDRAM, too few for a quadword.
    start(ipuFromChcr, str, 0x01FFFFF8u, 2, 0);
    produce({1});
    mem->serviceIpuFrom();
    // The quadword must not be popped when it cannot be stored, or its data would be lost.
    EXPECT_EQ(ipu->out.size(), 16u);
    EXPECT_TRUE(mem->takePendingInterrupts().empty());
}

TEST_F(IpuDmaTest, IpuToFeedsNormalAndChainTransfers) {
    putQuads(0x6000, {1, 2});
    start(ipuToChcr, str, 0x6000, 2, 0);
    // Starting the channel wakes the IPU once, and the IPU then pulls the data through its input
    // source.
    EXPECT_EQ(ipu->resumes, 1);
    EXPECT_EQ(ipu->in, quads({1, 2}));
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{4}));

    ipu->in.clear();
    putTag(0x7000, 1, cnt, 0);
    putQuads(0x7010, {3});
    putTag(0x7020, 1, call, 0x7100);
    putQuads(0x7030, {4});
    putTag(0x7040, 1, end, 0);
    putQuads(0x7050, {6});
    putTag(0x7100, 1, ret, 0);
    putQuads(0x7110, {5});
    start(ipuToChcr, str | chain, 0, 0, 0x7000);
    // The call at 0x7020 sends 4, the ret at 0x7100 sends 5, and the chain resumes at 0x7040 with
    // 6.
    EXPECT_EQ(ipu->in, quads({3, 4, 5, 6}));
    EXPECT_TRUE(mem->ipuToEnded());
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{4}));
}

TEST_F(IpuDmaTest, BypassConsumesWithoutTheIpu) {
    mem->setIpuBypass(true);
    start(ipuToChcr, str, 0x6000, 5, 0);
    EXPECT_EQ(ipu->resumes, 0);
    // The address advances as if the data had been read: 0x6000 + 5 * 16 = 0x6050.
    EXPECT_EQ(regValue(ipuToChcr + 0x10), 0x6050u);
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{4}));

    // No data is written for these tags, since the bypass just steps through them.
    putTag(0x7000, 2, cnt, 0);
    putTag(0x7030, 1, ref, 0x9000);
    putTag(0x7040, 3, refe, 0xA000);
    start(ipuToChcr, str | chain, 0, 0, 0x7000);
    // MADR ends after the data of the last tag, 0xA000 + 3 * 16, and TADR ends behind that refe
    // tag.
    EXPECT_EQ(regValue(ipuToChcr + 0x10), 0xA030u);
    EXPECT_EQ(regValue(ipuToChcr + 0x30), 0x7050u);
    EXPECT_EQ(regValue(ipuToChcr + 0x20), 0u);
    EXPECT_TRUE(ipu->in.empty());
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{4}));
}

// ---- Send pool ------------------------------------------------------------------------

TEST_F(DmaTest, SendPoolKeepsOnlyLargeBuffersAndPicksTheBestFit) {
    std::vector<uint8_t> small;
    small.reserve(40 << 10);
    releaseVif1SendBuffer(std::move(small));
    // A 40 KiB buffer is too small to be worth a slot and is not kept.
    EXPECT_EQ(dmaChainStats().pooledBuffers, 0u);

    for (size_t kib : {128, 256, 1024}) {
        std::vector<uint8_t> b;
        b.reserve(kib << 10);
        releaseVif1SendBuffer(std::move(b));
    }
    EXPECT_EQ(dmaChainStats().pooledBuffers, 3u);
    EXPECT_EQ(takeSendBuffer(100).capacity(), 0u);               // small requests get a fresh one
    EXPECT_EQ(takeSendBuffer(200 << 10).capacity(), 256u << 10); // smallest that fits, <= 4x
    EXPECT_EQ(takeSendBuffer(200 << 10).capacity(), 0u);         // 1 MiB is over 4x
    // Taking a buffer removes it from the pool, so the next request for the largest gets the 128
    // KiB one and the third finds the pool empty.
    EXPECT_EQ(takeSendBuffer(0).capacity(), 1024u << 10);        // 0: the largest
    EXPECT_EQ(takeSendBuffer(0).capacity(), 128u << 10);
    EXPECT_EQ(takeSendBuffer(0).capacity(), 0u);
}

TEST_F(DmaTest, FullPoolKeepsTheLargerBuffer) {
    // Fills the eight slots with buffers of 128 to 135 KiB.
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> b;
        b.reserve(static_cast<size_t>(128 + i) << 10);
        releaseVif1SendBuffer(std::move(b));
    }
    std::vector<uint8_t> big;
    big.reserve(4 << 20);
    releaseVif1SendBuffer(std::move(big));
    // The count stays at 8, so the 4 MiB buffer took the place of a smaller one, and that one is
    // what returnedAndFreed counts.
    EXPECT_EQ(dmaChainStats().pooledBuffers, 8u);
    EXPECT_EQ(dmaChainStats().returnedAndFreed, 1u);
    EXPECT_EQ(takeSendBuffer(0).capacity(), 4u << 20);

    // With the pool off nothing is swapped, and 20 MiB is over its cap.
    setMemorySwitches(MemorySwitches{.chainPool = false});
    std::vector<uint8_t> huge;
    huge.reserve(20 << 20);
    releaseVif1SendBuffer(std::move(huge));
    EXPECT_EQ(dmaChainStats().returnedAndFreed, 2u);
}

TEST_F(DmaTest, VifChainToTheHookReservesForTheLargestSend) {
    std::vector<std::vector<uint8_t>> sent;
    setVif1SendHook([&](PS2Memory&, std::vector<uint8_t>& bytes) {
        // Moves the bytes out, as a real receiver may, so the storage belongs to the test until it
        // is handed back.
        sent.push_back(std::move(bytes));
        return true;
    });
    putTag(0x1000, 0x100, refe, 0x10000);
    start(vif1Chcr, str | chain | dir, 0, 0, 0x1000);
    ASSERT_EQ(sent.size(), 1u);
    // 0x100 quadwords are 0x1000 bytes.
    EXPECT_EQ(dmaChainStats().largestVif1Send, 0x1000u);
    EXPECT_EQ(dmaChainStats().otherChains, 0u);
    // The worker hands the buffer back; the next walk starts from it.
    std::vector<uint8_t> back = std::move(sent[0]);
    back.reserve(1 << 20);
    // Taken after reserve, which may move the storage. Moving the vector into the pool keeps the
    // pointer, so an equal address below proves that the buffer was reused.
    const uint8_t* storage = back.data();
    releaseVif1SendBuffer(std::move(back));
    start(vif1Chcr, str | chain | dir, 0, 0, 0x1000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data(), storage);
    // A GIF chain is not a hook send.
    start(gifChcr, str | chain, 0, 0, 0x1000);
    EXPECT_EQ(dmaChainStats().otherChains, 1u);
}

} // namespace
} // namespace veskar2::test
