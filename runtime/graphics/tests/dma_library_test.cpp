// libdma on the landed register model: channel names, the count rule, the
// poll-once sync rule, the send log and its limit, the environment, and a
// source chain arriving at the GS byte for byte.

#include "graphics_fixture.h"

#include "runtime/core/sdk_traces.h"
#include "runtime/graphics/graphics.h"

#include <gtest/gtest.h>

using namespace graphics_test;

namespace {

constexpr uint32_t vif1 = 0x10009000, gif = 0x1000A000, dmaControl = 0x1000E000,
                   dmaStall = 0x1000E060;

class DmaLibrary : public GraphicsFixture {
protected:
    const veskar2::SdkCallTracesScope traces{true};
};

TEST_F(DmaLibrary, ChannelNamesResolveToTheirBase) {
    setWord(0x200000, vif1);
    setWord(0x200104, gif); // only the second word names a channel
    struct Case {
        uint32_t value;
        uint32_t base;
    } cases[] = {
        {1, vif1},       {vif1, vif1},    {vif1 + 0x10, vif1}, {0x200000, vif1},
        {0x200100, gif}, {10, 0},         {9, 0x1000D400},     {0x1000A0FC, gif},
        {0x300000, 0},   {0x7FFFFFFC, 0}, // an address past every block
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint32_t(call(ps2_stubs::sceDmaGetChan, {c.value})), c.base)
            << std::hex << c.value;
    setWord(14, gif);
    EXPECT_EQ(uint32_t(call(ps2_stubs::sceDmaGetChan, {10})), gif);
}

TEST_F(DmaLibrary, DmaAddressesFoldAsTheControllerTakesThem) {
    struct Case {
        uint32_t in, out;
    } cases[] = {{0x80001230, 0x70001230}, {0xF0002000, 0x70002000}, {0x00123450, 0x00123450},
                 {0x20123450, 0x00123450}, {0x80123450, 0x00123450}, {0xB0000010, 0x10000010}};
    for (const Case& c : cases)
        EXPECT_EQ(veskar2::dmaAddress(c.in), c.out) << std::hex << c.in;
}

TEST_F(DmaLibrary, NormalSendCountsFollowTheQuadwordRuleInTheLog) {
    struct Case {
        uint32_t count;
        const char* qwc;
    } cases[] = {{0x20000, "qwc=0x2000 "},
                 {0xFFFF, "qwc=0xffff "},
                 {0x100000, "qwc=0xffff "},
                 {0, "qwc=0x0 "},
                 {0x10001, "qwc=0x1001 "}};
    for (const Case& c : cases) {
        const size_t mark = historyMark();
        // VIF0 with zero words moves VIF NOPs.
        EXPECT_EQ(call(ps2_stubs::sceDmaSendN, {0, 0x80400000, c.count}), 0);
        const auto lines = historySince(mark);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.qwc), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("madr=0x400000 "), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].rfind("[sceDmaSend] ch=0x10008000 ", 0), 0u) << lines[0];
    }
}

TEST_F(DmaLibrary, SyncReportsBusyToOnePollAfterASend) {
    setQuad(0x200000, 0x70000000, 0); // end tag, no data
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {1, 0x200000}), 0);
    EXPECT_EQ(reg(vif1) & 0x100, 0u); // the model has run it
    EXPECT_EQ(call(ps2_stubs::sceDmaSync, {1, 1}), 1);
    EXPECT_EQ(call(ps2_stubs::sceDmaSync, {1, 1}), 0);
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {1, 0x200000}), 0);
    EXPECT_EQ(call(ps2_stubs::sceDmaSyncN, {vif1, 0}), 0);
    EXPECT_EQ(call(ps2_stubs::sceDmaSync, {1, 1}), 0);
    EXPECT_EQ(call(ps2_stubs::sceDmaSync, {0x300000, 1}), -1);
    EXPECT_EQ(call(ps2_stubs::sceDmaSend, {0x300000, 0x200000}), -1);
}

TEST_F(DmaLibrary, TheSendLogStopsAfterSixtyFourSendsAndShowsTheHeadTag) {
    setQuad(0x200000, 0x7000000000000000ull | 0x70000000, 0x1122334455667788ull);
    size_t mark = historyMark();
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {1, 0x200000}), 0);
    auto lines = historySince(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[sceDmaSend] ch=0x10009000 madr=0x0 qwc=0x0 tadr=0x200000 chcr=0x105\n");
    EXPECT_EQ(lines[1], "[sceDmaSend:head] ch=0x10009000 tagQwc=0x0 id=0x7 irq=0x0 "
                        "addr=0x70000000 w2=0x55667788 w3=0x11223344\n");
    for (int i = 1; i < 64; ++i)
        call(ps2_stubs::sceDmaSendN, {0, 0x400000, 0});
    mark = historyMark();
    call(ps2_stubs::sceDmaSendN, {0, 0x400000, 0});
    EXPECT_TRUE(historySince(mark).empty());
}

// Without the SDK call traces a send writes no line and leaves the 64 whole.
TEST_F(DmaLibrary, NoSendLogWithoutTheSdkCallTraces) {
    {
        const veskar2::SdkCallTracesScope off(false);
        testing::internal::CaptureStdout();
        const size_t mark = historyMark();
        for (int i = 0; i < 70; ++i)
            ASSERT_EQ(call(ps2_stubs::sceDmaSendN, {0, 0x400000, 0}), 0);
        EXPECT_TRUE(historySince(mark).empty());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    const size_t mark = historyMark();
    ASSERT_EQ(call(ps2_stubs::sceDmaSendN, {0, 0x400000, 0}), 0);
    EXPECT_EQ(historySince(mark).size(), 1u);
}

TEST_F(DmaLibrary, TheHeadTagIsShownOnlyWhenItLiesWhollyInItsBlock) {
    const size_t mark = historyMark();
    // A tag in the last 8 bytes of the scratchpad (bit 31 names the
    // scratchpad): the send goes, the head line does not.
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {1, 0x80003FF8}), 0);
    const auto lines = historySince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[sceDmaSend] ", 0), 0u);
}

TEST_F(DmaLibrary, EnvironmentChecksCodesAndSetsTheControlRegister) {
    struct Case {
        uint8_t bytes[4];
        int64_t result;
    } cases[] = {{{10, 0, 0, 0}, -1}, {{0, 10, 0, 0}, -2}, {{0, 0, 10, 0}, -3}, {{0, 0, 0, 7}, -4}};
    runtime->memory().writeIORegister(dmaControl, 0x1);
    for (const Case& c : cases) {
        std::memcpy(host(0x200000), c.bytes, 4);
        EXPECT_EQ(call(ps2_stubs::sceDmaPutEnv, {0x200000}), c.result);
        EXPECT_EQ(reg(dmaControl), 0x1u);
    }
    // Stall source SIF0, drain GIF, MFIFO drain VIF1, release code 3.
    const uint8_t env[20] = {5, 2, 1, 3,    0x44, 0, 0,    0, 0x55, 0,
                             0, 0, 0, 0x10, 0,    0, 0xF0, 0, 0,    0};
    std::memcpy(host(0x200000), env, sizeof env);
    EXPECT_EQ(call(ps2_stubs::sceDmaPutEnv, {0x200000}), 0);
    EXPECT_EQ(reg(dmaControl), 0x1u | 2 | 2 << 2 | 1 << 4 | 2 << 6 | 2 << 8);
    std::memset(host(0x210000), 0xEE, 20);
    EXPECT_EQ(call(ps2_stubs::sceDmaGetEnv, {0x210000}), 0x210000);
    EXPECT_EQ(std::memcmp(host(0x210000), env, sizeof env), 0);
    // An environment that runs past the end of RDRAM or the scratchpad.
    EXPECT_EQ(call(ps2_stubs::sceDmaPutEnv, {0x1FFFFF0}), -1);
    EXPECT_EQ(call(ps2_stubs::sceDmaPutEnv, {0x70003FF0}), -1);
    EXPECT_EQ(call(ps2_stubs::sceDmaGetEnv, {0x70003FF0}), 0x70003FF0);

    EXPECT_EQ(call(ps2_stubs::sceDmaReset, {}), 0);
    EXPECT_EQ(reg(dmaControl), 0x1u);
    call(ps2_stubs::sceDmaGetEnv, {0x210000});
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(host(0x210000)[i], 0);
}

TEST_F(DmaLibrary, StallAddressReadsWithoutChangeForAllOnes) {
    call(ps2_stubs::sceDmaPutStallAddr, {0x123450});
    EXPECT_EQ(call(ps2_stubs::sceDmaPutStallAddr, {0xFFFFFFFF}), 0x123450);
    EXPECT_EQ(reg(dmaStall), 0x123450u);
    EXPECT_EQ(call(ps2_stubs::sceDmaPutStallAddr, {0x200000}), 0x123450);
    EXPECT_EQ(reg(dmaStall), 0x200000u);
}

// A cnt, a ref and an end tag on the GIF channel: the GS gets every data
// quadword the tags name, in order, and nothing else.
TEST_F(DmaLibrary, AChainOfCntRefAndEndTagsArrivesByteForByte) {
    const uint64_t adTag = 1 | uint64_t(1) << 60;
    setQuad(0x200000, 0x10000002, 0); // cnt, 2 quadwords
    setQuad(0x200010, adTag, 0x0E);
    setQuad(0x200020, 0x11223344, 0x01);                         // RGBAQ
    setQuad(0x200030, 0x30000002 | uint64_t(0x300000) << 32, 0); // ref, 2 quadwords
    setQuad(0x300000, adTag, 0x0E);
    setQuad(0x300010, 0x55667788, 0x01);
    setQuad(0x200040, 0x70000002, 0); // end, 2 quadwords
    setQuad(0x200050, adTag | 0x8000, 0x0E);
    setQuad(0x200060, 0x99AABBCC, 0x01);
    takeRecorded();
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {2, 0x200000}), 0);
    const ChainWalk walk = walkSourceChain(rdram, 0x200000, false);
    ASSERT_TRUE(walk.ended);
    ASSERT_EQ(walk.payload.size(), 6u * 16);
    EXPECT_EQ(deliveredOn(3), walk.payload);
    EXPECT_EQ(reg(gif) & 0x100, 0u);
}

} // namespace
