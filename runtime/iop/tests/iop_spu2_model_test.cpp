/*
 * Tests the SPU2 sound model through its registers, through the IOP memory that contains it, and
 * its ADPCM decoder alone. Encoded blocks are put into sound memory by the data port or by DMA, a
 * voice of core 1 is set up and keyed on, and mixing frames moves the voice forward and yields
 * left and right samples in turn. Key-on comes after the start address, volumes and pitch, which
 * it puts to use. Expected samples come from a reference decoder and from arithmetic repeated
 * here, and ffmpeg and sox serve as outside judges where they are installed.
 */
#include "iop_spu2_model.h"
#include "runtime/iop/iop_memory.h"
#include "spu2_oracles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using plexo::iop::detail::decodeAdpcmBlock;
using plexo::iop::detail::IopSpu2Model;
using vagtest::Block;

constexpr uint32_t spu2 = 0x1F900000;
// Core 1 registers: its output is the model's output.
constexpr uint32_t core1 = spu2 + 0x400;

class Spu2ModelTest : public testing::Test {
protected:
    // The model keeps working on this buffer through a raw pointer, as the DMA tests fill it
    // later. It must therefore be declared before `model` and must not be resized.
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
    IopSpu2Model model{ram.data(), static_cast<uint32_t>(ram.size())};

    void write(uint32_t address, uint16_t value) { model.writeRegister(address, value); }
    uint16_t read(uint32_t address) { return model.readRegister(address); }

    // Sound memory words from `address` on, through the data port of core 0.
    void store(uint32_t address, const std::vector<uint8_t>& bytes) {
        spu2test::storeThroughDataPort([this](uint32_t reg, uint16_t value) { write(reg, value); },
                                       address, bytes);
    }

    // Voice 0 of core 1 at full envelope, routed left and right to the output.
    void keyOnCore1Voice0(uint32_t start, uint16_t pitch) {
        // The start address is in 16-bit words and split over two registers, high part first.
        write(core1 + 0x1C0, static_cast<uint16_t>(start >> 16));
        write(core1 + 0x1C2, static_cast<uint16_t>(start));
        write(core1 + 0x0, 0x3FFF);
        write(core1 + 0x2, 0x3FFF);
        write(core1 + 0x4, pitch);
        write(core1 + 0x6, 0x000F); // sustain at full level
        write(core1 + 0x188, 1);
        write(core1 + 0x190, 1);
        write(core1 + 0x198, 0x0C00);
        write(spu2 + 0x788, 0x3FFF);
        write(spu2 + 0x78A, 0x3FFF);
        write(core1 + 0x1A0, 1);
        // Written after key-on to put the envelope at full level at once. `throughChain` counts on
        // that; a voice still in its attack would not match it.
        write(core1 + 0xA, 0x7FFF);
    }

    std::vector<int16_t> mixLeft(uint32_t frames) {
        std::vector<int16_t> out;
        while (frames > 0) {
            // Mixes in pieces of at most 256 frames. `out` holds left and right in turn, so the
            // even entries are the left channel.
            const uint32_t n = std::min<uint32_t>(frames, 256);
            model.mix(n, out);
            frames -= n;
        }
        std::vector<int16_t> left;
        for (size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
        return left;
    }
};

// A decoded sample through a full envelope, volume 0x3FFF and master 0x3FFF.
int16_t throughChain(int32_t sample) {
    // Each stage multiplies and then drops 15 bits, so the order and the number of stages matter
    // for an exact match: 1000 becomes 999 after the envelope, 998 after the voice volume and 997
    // after the master volume. The volume 0x3FFF acts as 0x7FFE, twice the value written.
    const int32_t voice = (sample * 0x7FFF >> 15) * 0x7FFE >> 15;
    return static_cast<int16_t>(std::clamp(voice, -32768, 32767) * 0x7FFE >> 15);
}

std::vector<Block> rampBlocks(int count) {
    std::vector<Block> blocks(count);
    for (int b = 0; b < count; ++b) {
        // Header 4 is shift 4 with filter 0, so a sample depends on its own nibble alone. The
        // nibbles count up through 0 to 15, so a voice that is one sample off gives different
        // values.
        blocks[b].header = 4;
        for (int i = 0; i < 28; ++i)
            blocks[b].nibbles[i] = static_cast<uint8_t>((b * 28 + i) & 15);
    }
    return blocks;
}

TEST_F(Spu2ModelTest, PitchSetsHowManyDecodedSamplesEachFrameAdvances) {
    const std::vector<Block> blocks = rampBlocks(4);
    const std::vector<int16_t> decoded =
        spu2test::referenceDecode(blocks, spu2test::OutOfRange::Folded);
    struct Case {
        uint16_t pitch;
        size_t (*played)(size_t frame); // the decoded sample heard at a frame
    };
    // 0x1000 advances one decoded sample a frame and 0x2000 two, so frame 5 plays sample 4 or
    // sample 10. The rows without a formula are compared with each other: the pitch stops at
    // 0x3FFF, so 0x7000 must give the same frames.
    const Case cases[] = {
        {0x1000, [](size_t n) { return n - 1; }},
        {0x2000, [](size_t n) { return 2 * n; }},
        {0x3FFF, nullptr},
        {0x7000, nullptr},
    };
    std::vector<int16_t> fastest;
    for (const Case& c : cases) {
        model.reset();
        store(0x3000, spu2test::blockBytes(blocks));
        keyOnCore1Voice0(0x3000, c.pitch);
        const std::vector<int16_t> left = mixLeft(40);
        if (c.played) {
            // Starts at frame 1 because n - 1 would wrap at 0.
            for (size_t n = 1; n < 40 && c.played(n) < decoded.size(); ++n)
                EXPECT_EQ(left[n], throughChain(decoded[c.played(n)]))
                    << "pitch 0x" << std::hex << c.pitch << std::dec << " frame " << n;
        } else if (fastest.empty()) {
            fastest = left;
        } else {
            EXPECT_EQ(left, fastest) << "0x7000 plays as 0x3FFF";
        }
    }
}

TEST_F(Spu2ModelTest, LoopFlagsRepeatOrSilenceTheVoice) {
    struct Case {
        uint8_t flags;
        bool playing;
    };
    // Flag 4 marks the loop start, and 1 marks the end of the sound. Adding 2 to the end flag
    // makes the voice jump back to the loop start instead of stopping.
    for (const Case c : {Case{3, true}, Case{1, false}}) {
        model.reset();
        std::vector<Block> blocks = rampBlocks(2);
        blocks[0].flags = 4;
        blocks[1].flags = c.flags;
        store(0x3000, spu2test::blockBytes(blocks));
        keyOnCore1Voice0(0x3000, 0x1000);
        mixLeft(80);
        // 80 frames at one sample each go past the 56 samples of the two blocks, so the end bit is
        // set in both cases. The envelope level tells them apart: it is zero for the voice that
        // stopped.
        EXPECT_EQ((read(core1 + 0x340) & 1) != 0, true) << "flags " << int{c.flags};
        EXPECT_EQ(read(core1 + 0xA) != 0, c.playing) << "flags " << int{c.flags};
        if (c.playing) {
            // 80 frames in: the third block fetched is the first again.
            EXPECT_EQ(read(core1 + 0x1C8), 0u);
            EXPECT_EQ(read(core1 + 0x1CA), 0x3000u);
        }
    }
}

TEST_F(Spu2ModelTest, AnAddressMatchRaisesTheInterruptOnceUntilRead) {
    // The interrupt address is 0x4000, split over two registers, and bit 0x40 of 0x19A switches
    // the interrupt on.
    write(spu2 + 0x19C, 0x0000);
    write(spu2 + 0x19E, 0x4000);
    write(spu2 + 0x19A, 0x0040);
    struct Step {
        const char* what;
        bool readInfo;
        uint32_t events;
    };
    const Step steps[] = {
        {"first hit", false, 1},
        {"second hit before 0x7C2 is read", false, 0},
        {"after 0x7C2 was read", true, 1},
    };
    for (const Step& s : steps) {
        if (s.readInfo) {
            // This read reports the core that raised the interrupt and also arms it again; without
            // it the next hit gives no event.
            EXPECT_EQ(read(spu2 + 0x7C2), 4u) << "core 0's bit";
        }
        store(0x4000, {0x11, 0x22});
        EXPECT_EQ(model.takeEvents(), s.events) << s.what;
    }
    write(spu2 + 0x19A, 0x0000);
    store(0x4000, {0x11, 0x22});
    EXPECT_EQ(model.takeEvents(), 0u) << "interrupt disabled";
}

TEST_F(Spu2ModelTest, VolumeRegistersGiveTheirEffectiveLevel) {
    struct Case {
        uint16_t written;
        uint16_t halved; // the effective level as 0xC reads it
    };
    // With bit 15 clear the other 15 bits are a signed level, so 0x7FFF is -1 and reads as 0xFFFF.
    // With bit 15 set the register holds a sweep, and the rows fix the level each one gives:
    // 0x8000 full, 0x9000 full with the sign turned, 0xA000 zero.
    const Case cases[] = {
        {0x3FFF, 0x3FFF},
        {0x0001, 0x0001},
        {0x7FFF, 0xFFFF},
        {0xA000, 0x0000},
        {0x9000, 0xC001} /*-0x3FFF*/,
        {0x8000, 0x3FFF},
    };
    for (const Case& c : cases) {
        write(spu2 + 0x10, c.written);
        EXPECT_EQ(read(spu2 + 0x1C), c.halved) << std::hex << c.written;
        EXPECT_EQ(read(spu2 + 0x10), c.written) << "VOLL reads as written";
    }
}

TEST_F(Spu2ModelTest, KeyOnFetchesTheBlockAtTheStartAddressItself) {
    store(0x3000, spu2test::blockBytes(rampBlocks(3)));
    keyOnCore1Voice0(0x3000, 0x1000);
    mixLeft(1);
    EXPECT_EQ(read(core1 + 0x1CA), 0x3000u) << "the first block, not the one after";
    mixLeft(28);
    // 29 frames in all go past the 28 samples of the first block. A block is 16 bytes, so the
    // address moves on by 8 words.
    EXPECT_EQ(read(core1 + 0x1CA), 0x3008u);
}

TEST_F(Spu2ModelTest, AutoDmaStaysBusyUntilTheRefillThatConsumesIt) {
    for (uint32_t i = 0; i < 0x800; ++i)
        ram[0x10000 + i] = static_cast<uint8_t>(i * 7);
    struct Case {
        uint32_t bytes;
        int refills; // refills until the transfer finishes
    };
    // A refill takes up to 0x400 bytes, which is 256 stereo frames. 0x500 bytes leave 0x100 for a
    // second refill, so they need two, just as 0x800 do.
    for (const Case c : {Case{0x400, 1}, Case{0x800, 2}, Case{0x500, 2}}) {
        model.reset();
        write(spu2 + 0x1B0, 1);
        // A low byte of 0 means that the transfer is still running; the plain DMA below returns 1
        // there.
        EXPECT_EQ(model.dma(0, 0x10000, c.bytes, 1) & 0xFF, 0u) << "busy";
        EXPECT_EQ(model.takeEvents(), 0u);
        for (int r = 1; r <= c.refills; ++r) {
            // The refill happens in the first frame of every 256, so one frame is enough to see
            // its event. The other 255 are mixed after the check to bring the next pass to a
            // refill again.
            mixLeft(1);
            EXPECT_EQ(model.takeEvents(), r == c.refills ? 2u : 0u)
                << c.bytes << " bytes, refill " << r;
            mixLeft(255);
        }
        EXPECT_EQ(model.soundMemory()[0x2000],
                  static_cast<uint16_t>(ram[0x10000] | ram[0x10001] << 8));
        EXPECT_EQ(read(spu2 + 0x344) & 0x80, 0x80) << "DMA ready again";
    }
}

TEST_F(Spu2ModelTest, PlainDmaCopiesAtTsaAndFinishesAtOnce) {
    for (uint32_t i = 0; i < 64; ++i)
        ram[0x1FFFC0 + i] = static_cast<uint8_t>(i + 1);
    // TSA 0xFFFF0 is 16 words before the end of sound memory, so 16 of the 32 words that remain go
    // there and the other 16 start again at 0.
    write(spu2 + 0x1A8, 0x000F);
    write(spu2 + 0x1AA, 0xFFF0);
    // 128 bytes asked for, 64 left in IOP RAM: the transfer is cut there and
    // wraps inside sound memory.
    EXPECT_EQ(model.dma(0, 0x1FFFC0, 128, 1) & 0xFF, 1u);
    // Word 15 of the source is bytes 31 and 32, 0x201F, and word 16 is bytes 33 and 34, 0x2221.
    // TSA wraps in the same way and ends at 0x10.
    EXPECT_EQ(model.soundMemory()[0xFFFFF], 0x201Fu);
    EXPECT_EQ(model.soundMemory()[0x0], 0x2221u);
    EXPECT_EQ(read(spu2 + 0x1AA), 0x0010u);
}

// PLEXO_SPU2_IRQ_LOG is read once per process, so the logged run is a
// fresh one.
TEST(Spu2ModelLog, TheInterruptLogSaysWhatHappened) {
    // The "threadsafe" style starts the test program again for the child instead of only forking,
    // so the variable is read there for the first time even if an earlier test has already made a
    // model here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("PLEXO_SPU2_IRQ_LOG", "1", 1);
    EXPECT_EXIT(
        {
            std::vector<uint8_t> ram(0x200000, 0);
            IopSpu2Model model(ram.data(), static_cast<uint32_t>(ram.size()));
            model.writeRegister(spu2 + 0x19E, 0x4000);
            model.writeRegister(spu2 + 0x19A, 0x0040);
            model.writeRegister(spu2 + 0x1AA, 0x4000);
            model.writeRegister(spu2 + 0x1AC, 1);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[spu2:irq\\] core0 IRQA=0x4000\n"
        "\\[spu2:irq\\] core0 ATTR=0x40 irqEnable=1 irqa=0x4000\n"
        "\\[spu2:irq\\] core0 IRQ raised: irqa=0x4000 access=0x4000\\+1\n");
    ::unsetenv("PLEXO_SPU2_IRQ_LOG");
}

// The road an IRX takes: sound data through channel 4, a voice keyed on by
// register writes, the frames stepped out of the IOP memory.
TEST(Spu2ModelRoad, AToneThroughTheIopMemory) {
    plexo::iop::IopMemory memory;
    const std::vector<uint8_t> bytes =
        spu2test::blockBytes(spu2test::encodeLoop(spu2test::sineLoop(336, 7, 8000)));
    memory.writeBlock(0x40000, bytes.data(), bytes.size());
    memory.write16(spu2 + 0x1A8, 0x0000);
    memory.write16(spu2 + 0x1AA, 0x3000);
    memory.write32(0x1F8010C0, 0x40000);
    // DMA blocks are 16 words or 64 bytes, and the division would cut off a remainder. 336 samples
    // at 28 per ADPCM block make 12 blocks, 192 bytes, so exactly three DMA blocks.
    memory.write32(0x1F8010C4, static_cast<uint32_t>(bytes.size() / 64) << 16 | 16);
    memory.write32(0x1F8010C8, 0x01000201);
    const auto event = memory.takeInterrupt();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->number, 36u);
    memory.write16(core1 + 0x1C2, 0x3000);
    memory.write16(core1 + 0x0, 0x3FFF);
    memory.write16(core1 + 0x2, 0x3FFF);
    memory.write16(core1 + 0x4, 0x1000);
    memory.write16(core1 + 0x6, 0x000F);
    memory.write16(core1 + 0x188, 1);
    memory.write16(core1 + 0x190, 1);
    memory.write16(core1 + 0x198, 0x0C00);
    memory.write16(spu2 + 0x788, 0x3FFF);
    memory.write16(spu2 + 0x78A, 0x3FFF);
    memory.write16(core1 + 0x1A0, 1);
    std::vector<int16_t> frames;
    for (int i = 0; i < 48000 / 256; ++i)
        memory.stepSpu2Model(256, frames);
    // A sine of amplitude 8000 has an RMS of about 5657. The margin leaves room for encoding loss
    // and for the start of the voice.
    EXPECT_NEAR(spu2test::rms(frames), 8000 / std::sqrt(2.0), 300);
}

// The model's decoder against the format and against ffmpeg's decoder.
TEST(Spu2ModelDecode, MatchesTheReferenceAndFfmpeg) {
    // A fixed seed, so that a failing block comes back on the next run.
    std::mt19937 random(34);
    const std::vector<Block> blocks = vagtest::randomBlocks(random, 0, 15, 0, 15);
    const std::vector<int16_t> reference =
        spu2test::referenceDecode(blocks, spu2test::OutOfRange::Folded);
    const std::vector<uint8_t> bytes = spu2test::blockBytes(blocks);
    std::vector<int16_t> model(blocks.size() * 28);
    // Holds the last two decoded samples, which the prediction of the next block needs. The blocks
    // must therefore be decoded in order with the same array.
    int32_t history[2] = {0, 0};
    for (size_t b = 0; b < blocks.size(); ++b)
        decodeAdpcmBlock(bytes.data() + 16 * b, history, model.data() + 28 * b);
    EXPECT_EQ(model, reference);

    if (!spu2test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    // ffmpeg leaves out the prediction's rounding, so it agrees exactly only
    // on unpredicted blocks with the shifts the format defines.
    const std::vector<Block> plain = vagtest::randomBlocks(random, 0, 0, 0, 12, 3);
    const spu2test::fs::path folder = spu2test::scratchFolder("model_decode");
    const std::vector<int16_t> ffmpeg = spu2test::ffmpegDecode(plain, folder);
    const std::vector<uint8_t> plainBytes = spu2test::blockBytes(plain);
    std::vector<int16_t> ours(plain.size() * 28);
    int32_t h[2] = {0, 0};
    for (size_t b = 0; b < plain.size(); ++b)
        decodeAdpcmBlock(plainBytes.data() + 16 * b, h, ours.data() + 28 * b);
    EXPECT_EQ(ffmpeg, ours);
    // With prediction the two differ by the rounding, which the filters
    // feed back: the level still agrees.
    const std::vector<Block> predicted = vagtest::randomBlocks(random, 1, 4, 4, 12);
    const std::vector<int16_t> rough = spu2test::ffmpegDecode(predicted, folder);
    const std::vector<int16_t> exact =
        spu2test::referenceDecode(predicted, spu2test::OutOfRange::Folded);
    ASSERT_EQ(rough.size(), exact.size());
    EXPECT_NEAR(spu2test::rms(rough), spu2test::rms(exact), 0.1 * spu2test::rms(exact));
}

// One voice plays a looped 1 kHz sine; sox measures it.
TEST(Spu2ModelTone, SoxHearsThePitchAndLevel) {
    if (!spu2test::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
    // Seven periods in 336 samples are 1,000 Hz at 48,000 samples a second, and pitch 0x2000 plays
    // them twice as fast.
    const std::vector<int16_t> sine = spu2test::sineLoop(336, 7, 8000);
    const std::vector<Block> blocks = spu2test::encodeLoop(sine);
    const spu2test::fs::path folder = spu2test::scratchFolder("model_tone");
    for (const uint16_t pitch : {uint16_t{0x1000}, uint16_t{0x2000}}) {
        // New RAM and a new model for each pitch, so nothing of the first tone is heard in the
        // second.
        std::vector<uint8_t> ram(0x200000, 0);
        IopSpu2Model model(ram.data(), static_cast<uint32_t>(ram.size()));
        spu2test::storeThroughDataPort(
            [&](uint32_t reg, uint16_t value) { model.writeRegister(reg, value); }, 0x3000,
            spu2test::blockBytes(blocks));
        model.writeRegister(core1 + 0x1C2, 0x3000);
        model.writeRegister(core1 + 0x0, 0x3FFF);
        model.writeRegister(core1 + 0x2, 0x3FFF);
        model.writeRegister(core1 + 0x4, pitch);
        model.writeRegister(core1 + 0x6, 0x000F);
        model.writeRegister(core1 + 0x8, 0x1FC0);
        model.writeRegister(core1 + 0x188, 1);
        model.writeRegister(core1 + 0x190, 1);
        model.writeRegister(core1 + 0x198, 0x0C00);
        model.writeRegister(spu2 + 0x788, 0x3FFF);
        model.writeRegister(spu2 + 0x78A, 0x3FFF);
        model.writeRegister(core1 + 0x1A0, 1);
        std::vector<int16_t> frames;
        for (int i = 0; i < 48000 / 256; ++i)
            model.mix(256, frames);
        const spu2test::fs::path wav = folder / "tone.wav";
        spu2test::writeWav(wav, frames);
        const spu2test::SoxStat stat = spu2test::soxStat(wav);
        const double hz = pitch == 0x1000 ? 1000 : 2000;
        EXPECT_NEAR(stat.roughFrequency, hz, hz * 0.05) << "pitch 0x" << std::hex << pitch;
        // sox gives levels as a fraction of full scale, hence the division by 32768; about 0.173
        // is expected at either pitch.
        EXPECT_NEAR(stat.rms, 8000 / std::sqrt(2.0) / 32768, 0.01)
            << "pitch 0x" << std::hex << pitch;
    }
}

} // namespace
