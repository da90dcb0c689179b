/*
 * Drives a SoundBank through its public calls and checks which voices play and which clips it
 * keeps. Clips are built in memory as VAG files and registered under guest addresses; play
 * requests then go in as raw send buffers through handleLibSdRpc, and playingVoiceKeys tells the
 * outcome. Audio must be marked ready before a request can start a voice. The tests share one
 * audio device, opened for the suite, while the banks are made anew. Clips last a second or more
 * so that they are still playing when checked.
 */
#include "runtime/sound/sound_bank.h"
#include "vag_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using veskar2::SoundBank;
using veskar2::SoundClip;

// A clip of the given length whose samples are all 1.
std::vector<uint8_t> vagOfSeconds(double seconds, uint32_t rate) {
    // The cast cuts the fraction and the extra block makes up for it, so a clip is never shorter
    // than asked: 2 s at 8000 Hz is 16000 / 28 = 571 whole blocks, plus one gives 572 blocks or
    // 16016 samples.
    const size_t blocks = static_cast<size_t>(seconds * rate / 28) + 1;
    return vagtest::makeVag(std::vector<vagtest::Block>(blocks, vagtest::constantBlock(0x0C, 1)),
                            rate);
}

void registerClip(SoundBank& bank, uint32_t address, double seconds, uint32_t rate = 8000) {
    const std::vector<uint8_t> vag = vagOfSeconds(seconds, rate);
    bank.registerVag(vag.data(), static_cast<uint32_t>(vag.size()), address);
}

struct Request {
    // 99 lies past the 32 recent clips a bank keeps, so with w1 left alone the voice index picks
    // no clip and an unusable clip word falls through to the last one.
    uint32_t w0 = 99, w1 = 99;
    uint16_t pitch = 0x1000;
    uint32_t clip = 0;
};

std::vector<uint8_t> sendBuffer(const Request& r, size_t size = 28) {
    // Never smaller than 28 bytes, so the fixed offsets below stay in bounds; bytes no field
    // covers are zero.
    std::vector<uint8_t> bytes(size < 28 ? 28 : size, 0);
    std::memcpy(bytes.data(), &r.w0, 4);
    std::memcpy(bytes.data() + 4, &r.w1, 4);
    std::memcpy(bytes.data() + 8, &r.pitch, 2);
    std::memcpy(bytes.data() + 12, &r.clip, 4);
    return bytes;
}

void play(SoundBank& bank, uint32_t clip, uint32_t function = 0x8100) {
    Request r;
    r.clip = clip;
    const std::vector<uint8_t> send = sendBuffer(r);
    // The stated size of 20 is the smallest the filter accepts, although the buffer holds 28
    // bytes.
    bank.handleLibSdRpc(veskar2::libSdServerId, function, send.data(), 20);
}

class SoundBankTest : public ::testing::Test {
protected:
    // The driver name has to be in the environment before the device opens, since SDL picks its
    // driver at that point; the dummy driver needs no sound hardware.
    static void SetUpTestSuite() {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(veskar2::media::openAudioDevice());
    }
    static void TearDownTestSuite() { veskar2::media::closeAudioDevice(); }
};

TEST_F(SoundBankTest, TheRpcFilterPicksRequestsAndClips) {
    struct Case {
        const char* what;
        uint32_t server;
        uint32_t function;
        uint32_t size;
        uint32_t clipWord;
        bool nullData;
        std::vector<uint32_t> playing;
    };
    const Case cases[] = {
        {"a play request for a clip", 0x80000701, 0x8100, 20, 0x100000, false, {0x100000}},
        {"0x8010 plays", 0x80000701, 0x8010, 20, 0x100000, false, {0x100000}},
        {"0x8155 with 20 bytes plays", 0x80000701, 0x8155, 20, 0x100000, false, {0x100000}},
        {"0x81FF plays", 0x80000701, 0x81FF, 28, 0x100000, false, {0x100000}},
        {"another server is ignored", 0x80000702, 0x8100, 20, 0x100000, false, {}},
        {"0x8020 is ignored", 0x80000701, 0x8020, 20, 0x100000, false, {}},
        {"0x8200 is ignored", 0x80000701, 0x8200, 20, 0x100000, false, {}},
        {"19 bytes are ignored", 0x80000701, 0x8100, 19, 0x100000, false, {}},
        {"no send data is ignored", 0x80000701, 0x8100, 20, 0x100000, true, {}},
        {"a clip word below 0x1000 falls back to the last clip",
         0x80000701,
         0x8100,
         20,
         0xFFF,
         false,
         {0x200000}},
        {"a clip word above the key mask falls back",
         0x80000701,
         0x8100,
         20,
         0x2000000,
         false,
         {0x200000}},
        {"a mirror address names the clip", 0x80000701, 0x8100, 20, 0x1100000, false, {0x1100000}},
    };
    for (const Case& c : cases) {
        // A fresh bank per case keeps voices from carrying over. 0x200000 is registered last,
        // which makes a fallback to the last clip distinguishable from a hit on 0x100000.
        SoundBank bank;
        bank.setAudioReady(true);
        registerClip(bank, 0x100000, 2);
        registerClip(bank, 0x1100000, 2);
        registerClip(bank, 0x200000, 2);
        Request r;
        r.clip = c.clipWord;
        const std::vector<uint8_t> send = sendBuffer(r);
        bank.handleLibSdRpc(c.server, c.function, c.nullData ? nullptr : send.data(), c.size);
        EXPECT_EQ(bank.playingVoiceKeys(), c.playing) << c.what;
    }
}

TEST_F(SoundBankTest, AtMostFourVoicesPlayAndALongClipStopsTheOthers) {
    SoundBank bank;
    bank.setAudioReady(true);
    for (uint32_t i = 1; i <= 6; ++i)
        registerClip(bank, 0x100000 * i, 3);
    registerClip(bank, 0x800000, 6); // over 5 seconds

    // Five 3-second clips compete for four voices, so starting the fifth drops the oldest,
    // 0x100000. The keys are listed in the order the voices started.
    for (uint32_t i = 1; i <= 5; ++i)
        play(bank, 0x100000 * i);
    EXPECT_EQ(bank.playingVoiceKeys(),
              (std::vector<uint32_t>{0x200000, 0x300000, 0x400000, 0x500000}));

    // A playing clip is not restarted and takes no second voice.
    play(bank, 0x300000);
    EXPECT_EQ(bank.playingVoiceKeys(),
              (std::vector<uint32_t>{0x200000, 0x300000, 0x400000, 0x500000}));

    // At 6 s this clip counts as long and clears all four voices. The rule works at its start
    // only: the short clip played next joins it instead of being stopped or replacing it.
    play(bank, 0x800000);
    EXPECT_EQ(bank.playingVoiceKeys(), (std::vector<uint32_t>{0x800000}));
    play(bank, 0x600000);
    EXPECT_EQ(bank.playingVoiceKeys(), (std::vector<uint32_t>{0x800000, 0x600000}));
}

TEST_F(SoundBankTest, NothingPlaysWhileAudioIsNotReady) {
    SoundBank bank;
    // Registration does not depend on audio being ready, so the second request finds this clip
    // without registering it again.
    registerClip(bank, 0x100000, 2);
    play(bank, 0x100000);
    EXPECT_TRUE(bank.playingVoiceKeys().empty());
    bank.setAudioReady(true);
    play(bank, 0x100000);
    EXPECT_EQ(bank.playingVoiceKeys(), (std::vector<uint32_t>{0x100000}));
}

TEST_F(SoundBankTest, RecentClipsKeepTheLast32AndServeTheVoiceIndex) {
    SoundBank bank;
    bank.setAudioReady(true);
    // Keys run from 0x10000 to 0x10000 + 0x1000 * 32 = 0x30000. The 33rd pushes 0x10000 off the
    // recent list, but the clip itself stays stored, as the count of 33 and the later findClip
    // show.
    for (uint32_t i = 0; i < 33; ++i)
        registerClip(bank, 0x10000 + 0x1000 * i, 1);
    EXPECT_EQ(bank.clipCount(), 33u);
    const std::vector<uint32_t> recent = bank.recentKeys();
    ASSERT_EQ(recent.size(), 32u);
    EXPECT_EQ(recent.front(), 0x11000u);
    EXPECT_EQ(recent.back(), 0x30000u);
    EXPECT_EQ(bank.lastClipKey(), 0x30000u);

    // An unknown clip word with voice index 2 in w1 plays recent clip 2.
    Request r;
    r.w1 = 2;
    r.clip = 0x1F00000;
    const std::vector<uint8_t> send = sendBuffer(r);
    // The recent list now starts 0x11000, 0x12000, 0x13000, so index 2, counted from 0, gives
    // 0x13000 and not the last clip.
    bank.handleLibSdRpc(veskar2::libSdServerId, 0x8100, send.data(), 20);
    EXPECT_EQ(bank.playingVoiceKeys(), (std::vector<uint32_t>{0x13000}));

    // Registering a key again replaces its clip.
    const std::vector<uint8_t> longer = vagOfSeconds(2, 8000);
    // 0x80010000 reduces to the key 0x10000. The new clip has 16016 samples against the 8008 of
    // the old one, so the length proves the replacement and the unchanged count proves that no
    // second entry was made.
    bank.registerVag(longer.data(), static_cast<uint32_t>(longer.size()), 0x80010000);
    SoundClip clip;
    ASSERT_TRUE(bank.findClip(0x10000, clip));
    EXPECT_GT(clip.samples.size(), 16000u);
    EXPECT_EQ(bank.clipCount(), 33u);
}

TEST_F(SoundBankTest, ShortOrForeignFilesAreNotRegistered) {
    SoundBank bank;
    std::vector<uint8_t> vag = vagOfSeconds(1, 8000);
    // 47 bytes is one short of the 48-byte VAG header, so the file is refused although its magic
    // is right.
    bank.registerVag(vag.data(), 47, 0x100000);
    bank.registerVag(nullptr, 100, 0x100000);
    vag[0] = 'X';
    bank.registerVag(vag.data(), static_cast<uint32_t>(vag.size()), 0x100000);
    EXPECT_EQ(bank.clipCount(), 0u);
    // With nothing registered an RPC plays nothing.
    bank.setAudioReady(true);
    play(bank, 0x100000);
    EXPECT_TRUE(bank.playingVoiceKeys().empty());
}

// A file whose rate no sound can play is refused with a line naming it and
// the reason; one whose size field is past its data keeps the data's blocks.
TEST_F(SoundBankTest, HeaderFieldsPastTheirLimitsAreNotTrusted) {
    SoundBank bank;
    const std::vector<vagtest::Block> two = {vagtest::constantBlock(0x0C, 1),
                                             vagtest::constantBlock(0x0C, 2)};
    const std::vector<uint8_t> fast = vagtest::makeVag(two, 0xFFFFFFFF);
    testing::internal::CaptureStderr();
    // The address 0x2100000 appears in the message as its key, 0x0100000.
    bank.registerVag(fast.data(), static_cast<uint32_t>(fast.size()), 0x2100000);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[SoundBank] the VAG file read to 0x0100000 is not registered: its sample "
                   "rate of 4294967295 Hz is outside 1-192000 Hz\n");
    EXPECT_EQ(bank.clipCount(), 0u);

    // Two blocks of 28 samples are present, hence 56 samples whatever the size field claims.
    const std::vector<uint8_t> oversized = vagtest::makeVag(two, 22050, 0xFFFFFFFF);
    bank.registerVag(oversized.data(), static_cast<uint32_t>(oversized.size()), 0x100000);
    SoundClip clip;
    ASSERT_TRUE(bank.findClip(0x100000, clip));
    EXPECT_EQ(clip.samples.size(), 56u);
    EXPECT_EQ(clip.sampleRate, 22050u);
}

} // namespace
