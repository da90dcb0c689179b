// The libmpeg handlers' guest records and their small answers, called
// directly without a guest thread.

#include "abi/host_handlers.h"
#include "runtime/movie/mpeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace veskar2;

namespace {

constexpr uint32_t handle = 0x100000;
constexpr uint32_t work = 0x101002; // not word aligned: the record starts at 0x101004

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        rdram.assign(0x2000000, 0);
        mpegResetState();
    }
    void TearDown() override { mpegResetState(); }

    int64_t call(void (*fn)(uint8_t*, R5900Context*, PS2Runtime*),
                 std::initializer_list<uint32_t> args) {
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].u64[0] = a;
        fn(rdram.data(), &ctx, nullptr);
        return ctx.gpr[PS2_V0].s64[0];
    }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, rdram.data() + address, 4);
        return v;
    }
    void put(uint32_t address, uint32_t v) { std::memcpy(rdram.data() + address, &v, 4); }

    std::vector<uint8_t> rdram;
    R5900Context ctx{};
};

TEST_F(Handlers, CreateWritesTheRecordsTheGameReads) {
    // Too small after aligning the start: nothing is written.
    put(handle + 64, 0xAAAA);
    EXPECT_EQ(call(ps2_stubs::sceMpegCreate, {handle, work, 281}), 0);
    EXPECT_EQ(word(handle + 64), 0xAAAAu);

    const uint32_t w = 0x101004;
    EXPECT_EQ(call(ps2_stubs::sceMpegCreate, {handle, work, 0x1000}), w + 280);
    struct Word {
        uint32_t address, value;
    };
    const Word words[] = {
        {handle + 64, w},          {w + 264, w + 280},    {w + 268, 0x1000 - 2 - 280},
        {w + 272, w + 280},        {w + 276, w + 280},    {w + 68, w + 512},
        {handle + 16, 0xFFFFFFFF}, {handle + 32, 0},      {handle + 56, 0},
        {w + 28, 0x1209F8},        {w + 36, 0x120A08},    {w + 176, 1},
        {w + 128, 0xFFFFFFFF},     {w + 148, 0xFFFFFFFF}, {w + 240, 0xFFFFFFFF},
        {0x1717BC, handle},        {0x171800, 0x171A50},  {0x171820, 0x171BF0},
    };
    for (const Word& x : words)
        EXPECT_EQ(word(x.address), x.value) << std::hex << x.address;
}

TEST_F(Handlers, SmallAnswers) {
    call(ps2_stubs::sceMpegCreate, {handle, work, 0x1000});
    EXPECT_EQ(call(ps2_stubs::sceMpegDispWidth, {handle}), 320);
    EXPECT_EQ(call(ps2_stubs::sceMpegDispHeight, {handle}), 240);
    EXPECT_EQ(call(ps2_stubs::sceMpegSetDecodeMode, {handle, 7}), 0);
    EXPECT_EQ(call(ps2_stubs::sceMpegGetDecodeMode, {handle}), 7);
    EXPECT_EQ(call(ps2_stubs::sceMpegIsRefBuffEmpty, {handle}), 1);
    // Every pointer word 0: still 1.
    EXPECT_EQ(call(ps2_stubs::sceMpegClearRefBuff, {}), 1);
    put(0x171800, 0x180000);
    put(0x180000 + 40, 0x55);
    EXPECT_EQ(call(ps2_stubs::sceMpegClearRefBuff, {}), 1);
    EXPECT_EQ(word(0x180000 + 40), 0u);
    // The ids count from 1; a stream callback answers 0.
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {handle, 1, 0x200000, 0}), 1);
    ctx.gpr[PS2_T0].u64[0] = 9;
    EXPECT_EQ(call(ps2_stubs::sceMpegAddStrCallback, {handle, 2, 0, 0x200100}), 0);
    EXPECT_EQ(call(ps2_stubs::sceMpegAddCallback, {handle, 1, 0x200200, 0}), 3);
    // sceMpegReset leaves v0 alone and keeps the decode mode.
    ctx.gpr[PS2_V0].u64[0] = 0x4242;
    call(ps2_stubs::sceMpegReset, {handle});
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x4242u);
    EXPECT_EQ(call(ps2_stubs::sceMpegGetDecodeMode, {handle}), 7);
    // Not ended: no producer end yet.
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {handle}), 0);
}

// A fetch before any picture (the producer ended, nothing queued) writes
// 320 x 240 and fills the buffer with the blank word in the strip layout.
TEST_F(Handlers, AFetchBeforeAnyPictureFillsTheBlankWord) {
    call(ps2_stubs::sceMpegCreate, {handle, work, 0x1000});
    mpegNoteStreamBytes(0, true);
    mpegWakeStreamWaiters(nullptr);
    const uint32_t image = 0x400000;
    const uint32_t layout = 20 * 240 * 64;
    std::memset(rdram.data() + image, 0xCD, layout + 64);
    EXPECT_EQ(call(ps2_stubs::sceMpegGetPicture, {handle, image, 0}), 0);
    EXPECT_EQ(word(handle + 0), 320u);
    EXPECT_EQ(word(handle + 4), 240u);
    EXPECT_EQ(word(handle + 8), 0u);
    for (uint32_t i = 0; i < layout; i += 4)
        ASSERT_EQ(word(image + i), 0x80000000u) << i;
    EXPECT_EQ(word(image + layout), 0xCDCDCDCDu);
    EXPECT_EQ(word(0x101004 + 216), (image & 0x0FFFFFFFu) | 0x20000000u);
    EXPECT_EQ(word(0x101004 + 4), 0u);
    // The stream never started in this generation's handle: not the end.
    EXPECT_EQ(call(ps2_stubs::sceMpegIsEnd, {handle}), 0);
}

TEST_F(Handlers, DeleteForgetsTheHandle) {
    call(ps2_stubs::sceMpegCreate, {handle, work, 0x1000});
    call(ps2_stubs::sceMpegSetDecodeMode, {handle, 5});
    EXPECT_EQ(call(ps2_stubs::sceMpegDelete, {handle}), 0);
    EXPECT_EQ(call(ps2_stubs::sceMpegGetDecodeMode, {handle}), 0);
}

} // namespace
