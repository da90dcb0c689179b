// Sounds beside the audio stream: WAV loading, the 48 kHz mixer and the calls
// without a device.

#include "media/media.h"
#include "media_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace veskar2::media;

// Tests sounds at three levels: the WAV parser on files built in memory, the mixer on its own, and
// the public sound calls first with no device and then on SDL's dummy one. wavOf makes the files
// for the parser and for the public calls: a 44-byte header followed by the samples. Its numbers
// are copied in the host's byte order, which matches the format on a little-endian machine. Tests
// of the parser then damage single bytes or the length of such a file.
std::vector<std::uint8_t> wavOf(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                int channels = 1) {
    std::vector<std::uint8_t> out(44 + samples.size() * 2);
    auto put32 = [&](size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto put16 = [&](size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
    std::memcpy(out.data(), "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file, so the header counts for 44 - 8 =
    // 36.
    put32(4, static_cast<std::uint32_t>(36 + samples.size() * 2));
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    // The length of the format block's body, followed by format tag 1, which is plain PCM.
    put32(16, 16);
    put16(20, 1);
    put16(22, static_cast<std::uint16_t>(channels));
    put32(24, rate);
    // Bytes per second, then bytes per frame: 22050 Hz mono gives 44100 and 2.
    put32(28, rate * 2 * channels);
    put16(32, static_cast<std::uint16_t>(2 * channels));
    put16(34, 16);
    std::memcpy(out.data() + 36, "data", 4);
    put32(40, static_cast<std::uint32_t>(samples.size() * 2));
    std::memcpy(out.data() + 44, samples.data(), samples.size() * 2);
    return out;
}

TEST(Wav, ParsesPcm16AndRefusesOtherFiles) {
    std::vector<std::int16_t> samples;
    int channels = 0;
    std::uint32_t rate = 0;
    const std::vector<std::uint8_t> mono = wavOf({1, -2, 3}, 22050);
    ASSERT_TRUE(detail::parseWav(mono.data(), mono.size(), samples, channels, rate));
    EXPECT_EQ(samples, (std::vector<std::int16_t>{1, -2, 3}));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 22050u);

    std::vector<std::uint8_t> eightBit = mono;
    // The low byte of the bits-per-sample field; 16 fits in one byte, so the high byte is already
    // 0 and the field now reads 8.
    eightBit[34] = 8;
    EXPECT_FALSE(detail::parseWav(eightBit.data(), eightBit.size(), samples, channels, rate));
    std::vector<std::uint8_t> cut = mono;
    // One byte short of a whole header.
    cut.resize(43);
    EXPECT_FALSE(detail::parseWav(cut.data(), cut.size(), samples, channels, rate));
    EXPECT_FALSE(detail::parseWav(nullptr, 100, samples, channels, rate));
    // A data chunk that claims more than the file holds keeps the whole frames.
    std::vector<std::uint8_t> longer = wavOf({5, 6, 7, 8}, 8000);
    // 52 bytes become 49 while the header still claims 8 bytes of samples. Five are left: two
    // whole samples and an odd byte, which is dropped.
    longer.resize(longer.size() - 3);
    ASSERT_TRUE(detail::parseWav(longer.data(), longer.size(), samples, channels, rate));
    EXPECT_EQ(samples, (std::vector<std::int16_t>{5, 6}));
}

// Frames the mixer fills before a sound ends: its frames times 48000 over
// (its rate times the pitch).
TEST(SoundMixer, ResamplesTo48kHzByRateAndPitch) {
    struct Case {
        std::uint32_t rate;
        float pitch;
        std::uint32_t sourceFrames;
        std::uint32_t mixedFrames;
    };
    // For example, 441 frames at 44100 Hz last 10 ms, which is 480 frames at 48 kHz, and 999
    // frames at half pitch last twice as long, 1998.
    const Case cases[] = {
        {24000, 1.0f, 1000, 2000}, {24000, 2.0f, 1000, 1000}, {48000, 1.0f, 1000, 1000},
        {48000, 0.5f, 999, 1998},  {44100, 1.0f, 441, 480},   {96000, 1.0f, 1000, 500},
    };
    for (const Case& c : cases) {
        detail::SoundMixer mixer;
        const std::uint32_t id =
            mixer.add(std::vector<std::int16_t>(c.sourceFrames, 1000), 1, c.rate);
        mixer.setPitch(id, c.pitch);
        mixer.play(id);
        std::uint32_t mixed = 0;
        // At most 25600 frames, far more than the longest case needs, so a sound that does not end
        // fails the check below instead of hanging the test.
        for (int pass = 0; pass < 100 && mixer.playing(id); ++pass) {
            // The buffer starts at zero for each pass and the source is a constant 1000, so a
            // non-zero frame is one the sound filled. A mono sound must reach both channels.
            std::vector<std::int16_t> frames(2 * 256, 0);
            mixer.mix(frames.data(), 256);
            for (std::uint32_t f = 0; f < 256; ++f) {
                if (frames[2 * f] != 0) {
                    EXPECT_EQ(frames[2 * f], 1000);
                    EXPECT_EQ(frames[2 * f + 1], 1000);
                    ++mixed;
                }
            }
        }
        EXPECT_FALSE(mixer.playing(id));
        EXPECT_EQ(mixed, c.mixedFrames) << c.rate << " Hz at pitch " << c.pitch;
    }
}

TEST(SoundMixer, AddsVolumeScaledAndSaturates) {
    detail::SoundMixer mixer;
    const std::uint32_t a = mixer.add(std::vector<std::int16_t>(8, 30000), 1, 48000);
    const std::uint32_t b = mixer.add(std::vector<std::int16_t>(8, 10000), 1, 48000);
    const std::uint32_t quiet = mixer.add(std::vector<std::int16_t>(8, -1000), 1, 48000);
    mixer.setVolume(quiet, 0.5f);
    // Starts at 7 rather than 0 to show that mix() adds to what the buffer holds: 7 - 1000 * 0.5 =
    // -493.
    std::vector<std::int16_t> frames(2 * 4, 7);
    mixer.play(quiet);
    mixer.mix(frames.data(), 4);
    EXPECT_EQ(frames[0], 7 - 500);
    mixer.play(a);
    mixer.play(b);
    mixer.mix(frames.data(), 4);
    // The second pass adds 30000, 10000 and -500 to the -493 already there. The sum, 39007, must
    // stop at the 16-bit maximum and not wrap round to a negative sample.
    EXPECT_EQ(frames[2], 32767);
    // Sounds a and b have four of their eight frames left, so the silence below comes from stop()
    // and not from their running out.
    mixer.stop(a);
    mixer.stop(b);
    mixer.stop(quiet);
    std::vector<std::int16_t> silent(2 * 4, 0);
    mixer.mix(silent.data(), 4);
    EXPECT_EQ(silent, std::vector<std::int16_t>(8, 0));
}

TEST(Sounds, EveryCallIsSafeWithoutADevice) {
    closeAudioDevice();
    const std::vector<std::uint8_t> wav = wavOf(std::vector<std::int16_t>(100, 1), 8000);
    Sound sound = loadSoundFromWav(wav.data(), wav.size());
    // Id 0 marks a sound that was not loaded, and the calls below must all accept such a handle.
    EXPECT_EQ(sound.id, 0u);
    EXPECT_EQ(sound.frameCount, 0u);
    setSoundPitch(sound, 2.0f);
    setSoundVolume(sound, 0.5f);
    playSound(sound);
    EXPECT_FALSE(isSoundPlaying(sound));
    stopSound(sound);
    unloadSound(sound);
}

TEST(Sounds, PlayOnTheDummyDevice) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(openAudioDevice());
    // One second of sound, long enough to be still playing when it is asked about right after the
    // start.
    const std::vector<std::uint8_t> wav = wavOf(std::vector<std::int16_t>(8000, 1), 8000);
    Sound sound = loadSoundFromWav(wav.data(), wav.size());
    ASSERT_NE(sound.id, 0u);
    EXPECT_EQ(sound.frameCount, 8000u);
    EXPECT_FALSE(isSoundPlaying(sound));
    playSound(sound);
    EXPECT_TRUE(isSoundPlaying(sound));
    stopSound(sound);
    EXPECT_FALSE(isSoundPlaying(sound));
    unloadSound(sound);
    // Unloading also resets the caller's handle.
    EXPECT_EQ(sound.id, 0u);
    closeAudioDevice();
}

} // namespace
