/*
 * Checks decodeVag and buildWavFile against outside tools and against values worked out by hand.
 * VAG files are assembled in memory from blocks of a header byte and 28 nibbles, decoded, and
 * compared sample by sample. Blocks without prediction are compared with ffmpeg's output;
 * predicted ones are checked by arithmetic, because the rounding differs there. The WAV writer is
 * checked by letting sox read its file back. Tests that need a tool are skipped when it is not
 * installed.
 */
#include "runtime/sound/sound_bank.h"
#include "spu2_oracles.h"
#include "vag_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using vagtest::Block;
using vagtest::constantBlock;
using vagtest::makeVag;
using veskar2::SoundClip;

using spu2test::haveTool;
using spu2test::readBytes;
using spu2test::writeBytes;

// Named after the running test, so two tests do not share a folder. It must be called from inside
// a test: current_test_info() is null elsewhere.
fs::path scratchFolder() {
    std::string name = "vag_";
    name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return spu2test::scratchFolder(name);
}

// The command's output without its closing line end.
std::string runText(const std::string& command) {
    std::string text = spu2test::runText(command);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Low byte first, the layout of ffmpeg's s16le output, whatever the host's byte order. The cast to
// uint16_t makes the shift work on the bit pattern and not on a negative number.
std::vector<uint8_t> samplesAsBytes(const SoundClip& clip) {
    std::vector<uint8_t> bytes;
    for (int16_t s : clip.samples) {
        bytes.push_back(uint8_t(s & 0xFF));
        bytes.push_back(uint8_t((uint16_t(s) >> 8) & 0xFF));
    }
    return bytes;
}

TEST(DecodeVag, UnpredictedBlocksEqualFfmpegsDecoder) {
    if (!haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    // A fixed seed makes the engine yield the same numbers on each run, so a mismatch can be
    // repeated.
    std::mt19937 random(19);
    const std::vector<Block> blocks = vagtest::randomBlocks(random, 0, 0, 0, 12, 3);
    const fs::path folder = scratchFolder();
    writeBytes(folder / "x.vag", makeVag(blocks, 22050));
    // The output is raw s16le without a header, so the whole file can be compared with the decoded
    // samples byte for byte.
    const std::string command = "ffmpeg -v error -y -f vag -i '" + (folder / "x.vag").string() +
                                "' -f s16le -acodec pcm_s16le '" + (folder / "x.raw").string() +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> reference = readBytes(folder / "x.raw");

    const std::vector<uint8_t> vag = makeVag(blocks, 22050);
    SoundClip clip;
    ASSERT_TRUE(veskar2::decodeVag(vag.data(), vag.size(), clip));
    EXPECT_EQ(clip.sampleRate, 22050u);
    ASSERT_EQ(clip.samples.size(), blocks.size() * 28);
    EXPECT_EQ(samplesAsBytes(clip), reference);
}

TEST(DecodeVag, PredictionFiltersAndShiftsGiveTheWorkedValues) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        size_t index; // the sample looked at
        int16_t value;
    };
    // Without prediction a sample is the signed nibble times 4096, shifted right by the header's
    // low four bits. Shift 9 turns 1 into 4096 >> 9 = 8 and 0xF, which is -1, into -8; shift 8
    // turns 8, which is -8, into -128. In the clamp case the first block gives 7 * 4096 = 28672,
    // filter 1 predicts 26880 from it, and the sum of 55552 is cut to 32767. Index 28 is the first
    // sample of the second block.
    Case cases[] = {
        {"shift 12, filter 0, nibbles 7 give 7", {constantBlock(0x0C, 7)}, 27, 7},
        {"shift 13 decodes as shift 9", {constantBlock(0x0D, 1)}, 0, 8},
        {"shift 15 decodes as shift 9", {constantBlock(0x0F, 0xF)}, 5, -8},
        {"filter 5 decodes as filter 0", {constantBlock(0x0C, 1), constantBlock(0x5C, 1)}, 28, 1},
        {"filter 7 decodes as filter 0", {constantBlock(0x0C, 1), constantBlock(0x7C, 2)}, 30, 2},
        {"negative nibbles", {constantBlock(0x08, 8)}, 0, -128},
        {"shift 0 clamps", {constantBlock(0x00, 7), constantBlock(0x10, 7)}, 28, 32767},
    };
    for (const Case& c : cases) {
        // The stated rate of 0 also exercises the default of 44100 Hz.
        const std::vector<uint8_t> vag = makeVag(c.blocks, 0);
        SoundClip clip;
        ASSERT_TRUE(veskar2::decodeVag(vag.data(), vag.size(), clip)) << c.what;
        EXPECT_EQ(clip.sampleRate, 44100u) << c.what;
        ASSERT_GT(clip.samples.size(), c.index) << c.what;
        EXPECT_EQ(clip.samples[c.index], c.value) << c.what;
    }
}

// The predictions of filters 1-4 from a known history, against the sums the
// filters are defined by (ffmpeg rounds these differently).
TEST(DecodeVag, PredictionTruncatesTowardZero) {
    // Shift 2: a nibble n gives n * 1024, so the history block's samples are
    // exact; its last two samples become s2 and s1.
    struct Case {
        // High four bits: the filter. Low four bits: the shift, 12 here, which has no effect on
        // the zero nibbles used.
        uint8_t filterHeader;
        int s2nibble, s1nibble; // shift-2 history
        int32_t s1, s2;
    };
    // The second case shows the truncation: (60 * -1024 + 32) / 64 is -959.5, which becomes -959,
    // where an arithmetic right shift would give -960.
    const Case cases[] = {
        {0x1C, 1, 1, 1024, 1024},   {0x1C, 7, -1, -1024, 7168}, {0x2C, 2, 3, 3072, 2048},
        {0x3C, -4, 5, 5120, -4096}, {0x4C, 6, -7, -7168, 6144},
    };
    for (const Case& c : cases) {
        Block history = constantBlock(0x02, 0);
        // Masking with 15 keeps the 4-bit two's complement form, so -7 is stored as 9. Filter 0 in
        // the history block leaves these two samples independent of each other.
        history.nibbles[26] = static_cast<uint8_t>(c.s2nibble & 15);
        history.nibbles[27] = static_cast<uint8_t>(c.s1nibble & 15);
        const Block predicted = constantBlock(c.filterHeader, 0); // n = 0: x = p
        const std::vector<uint8_t> vag = makeVag({history, predicted}, 44100);
        SoundClip clip;
        ASSERT_TRUE(veskar2::decodeVag(vag.data(), vag.size(), clip));
        ASSERT_EQ(clip.samples.size(), 56u);
        // The history is confirmed first, so that a failure below can only concern the prediction.
        ASSERT_EQ(clip.samples[27], c.s1);
        ASSERT_EQ(clip.samples[26], c.s2);
        const int filter = c.filterHeader >> 4;
        const int32_t coefficients[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
        // C++ integer division truncates toward zero, which is the rounding under test. Only
        // sample 28 is compared, since later samples are predicted from decoded output and no
        // longer from s1 and s2 alone.
        const int32_t expected =
            (coefficients[filter][0] * c.s1 + coefficients[filter][1] * c.s2 + 32) / 64;
        EXPECT_EQ(clip.samples[28], expected) << "filter " << filter;
    }
}

TEST(DecodeVag, TheWorkedValues938AndMinus937) {
    // Histories of exactly 1000 and -1001: the last two samples of a block,
    // (1 * 256, then 2 * 256 + (122 * 256 + 32) / 64) with shift 4 and
    // filter 4, and (-5 * 64, then -8 * 64 + (98 * -320 + 32) / 64) with
    // shift 6 and filter 3. The next block (filter 1, shift 12, nibble 0)
    // starts with the prediction alone.
    struct Case {
        uint8_t header;
        // Nibbles 26 and 27 of the history block. The 26 before them are zero, so the filter
        // starts from silence and n1 is decoded without any prediction.
        int n1, n2;
        int16_t s1, prediction;
    };
    // From 1000 filter 1 gives (60000 + 32) / 64 = 938 exactly. From -1001 it gives (-60060 + 32)
    // / 64, about -937.9, which truncates to -937; rounding down would give -938.
    const Case cases[] = {{0x44, 1, 2, 1000, 938}, {0x36, -5, -8, -1001, -937}};
    for (const Case& c : cases) {
        Block history = constantBlock(c.header, 0);
        history.nibbles[26] = static_cast<uint8_t>(c.n1 & 15);
        history.nibbles[27] = static_cast<uint8_t>(c.n2 & 15);
        const std::vector<uint8_t> vag = makeVag({history, constantBlock(0x1C, 0)}, 44100);
        SoundClip clip;
        ASSERT_TRUE(veskar2::decodeVag(vag.data(), vag.size(), clip));
        ASSERT_EQ(clip.samples.size(), 56u);
        EXPECT_EQ(clip.samples[27], c.s1);
        EXPECT_EQ(clip.samples[28], c.prediction);
    }
}

TEST(DecodeVag, HeaderEdges) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool decodes;
        // A refused file leaves the clip with its default of 44100 Hz and no samples.
        uint32_t rate;
        size_t samples;
    };
    const std::vector<Block> two = {constantBlock(0x0C, 1), constantBlock(0x0C, 2)};
    std::vector<uint8_t> cut = makeVag(two, 8000);
    // One byte less leaves 15 of the second block's 16 bytes. A stated size rounds up to whole
    // blocks, but data that is present counts only in whole blocks.
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> shortFile = makeVag({}, 8000);
    shortFile.resize(47);
    const Case cases[] = {
        {"rate 0 is 44100", makeVag(two, 0), true, 44100, 56},
        {"a size above the data gives the whole blocks", makeVag(two, 8000, 1000), true, 8000, 56},
        {"a size of 20 rounds up to two blocks", makeVag(two, 8000, 20), true, 8000, 56},
        {"a size of 16 is one block", makeVag(two, 8000, 16), true, 8000, 28},
        {"size 0 is an empty clip", makeVag(two, 8000, 0), true, 8000, 0},
        {"a cut block is left out", cut, true, 8000, 28},
        {"the reversed magic", makeVag(two, 8000, -1, true), true, 8000, 56},
        {"47 bytes", shortFile, false, 44100, 0},
        {"no magic", std::vector<uint8_t>(64, 0), false, 44100, 0},
    };
    for (const Case& c : cases) {
        SoundClip clip;
        EXPECT_EQ(veskar2::decodeVag(c.file.data(), c.file.size(), clip), c.decodes) << c.what;
        EXPECT_EQ(clip.sampleRate, c.rate) << c.what;
        EXPECT_EQ(clip.samples.size(), c.samples) << c.what;
    }
    SoundClip clip;
    // A null pointer is refused even when the size with it is large enough for a header.
    EXPECT_FALSE(veskar2::decodeVag(nullptr, 100, clip));
}

// The header's size and rate against the data and the rates a WAV file and
// the voices can hold: the smaller of the stated and the present blocks, and
// no rate above 192,000 Hz.
TEST(DecodeVag, HeaderSizeAndRateAreCheckedAgainstTheData) {
    struct Case {
        const char* what;
        uint32_t rate;
        // Wide enough to keep -1, used here where the size field is not under test, apart from the
        // stated size 0xFFFFFFFF.
        int64_t size;
        bool decodes;
        size_t samples;
    };
    // The sizes lie on both sides of a 32-bit wrap: rounding up to 16 bytes adds 15, which takes
    // 0xFFFFFFF1 to 0 but 0xFFFFFFF0 only to 0xFFFFFFFF. A sum that wrapped would yield no blocks
    // in place of the two present.
    const Case cases[] = {
        {"size 0xFFFFFFFF gives the blocks present", 8000, 0xFFFFFFFF, true, 56},
        {"size 0xFFFFFFF1 gives the blocks present", 8000, 0xFFFFFFF1, true, 56},
        {"size 0xFFFFFFF0 gives the blocks present", 8000, 0xFFFFFFF0, true, 56},
        {"rate 1", 1, -1, true, 56},
        {"rate 192000", 192000, -1, true, 56},
        {"rate 192001", 192001, -1, false, 0},
        {"rate 0xFFFFFFFF", 0xFFFFFFFF, -1, false, 0},
    };
    const std::vector<Block> two = {constantBlock(0x0C, 1), constantBlock(0x0C, 2)};
    for (const Case& c : cases) {
        const std::vector<uint8_t> vag = makeVag(two, c.rate, c.size);
        SoundClip clip;
        std::string refusal;
        EXPECT_EQ(veskar2::decodeVag(vag.data(), vag.size(), clip, &refusal), c.decodes) << c.what;
        EXPECT_EQ(clip.samples.size(), c.samples) << c.what;
        if (c.decodes) {
            EXPECT_EQ(clip.sampleRate, c.rate) << c.what;
            EXPECT_EQ(refusal, "") << c.what;
        } else {
            // The reason has no subject of its own, so a caller can put the file's name before it,
            // as SoundBank does in its log line. Rate 0 does not get here: it is read as 44100.
            EXPECT_EQ(refusal,
                      "its sample rate of " + std::to_string(c.rate) + " Hz is outside 1-192000 Hz")
                << c.what;
        }
    }
}

TEST(BuildWavFile, SoxReadsTheHeaderAndTheSamples) {
    if (!haveTool("sox") || !haveTool("soxi"))
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
    SoundClip clip;
    clip.sampleRate = 22050;
    // The ramp starts at -20000 and passes 32767 at i = 544, where 544 * 97 - 20000 = 32768 wraps
    // to -32768, so both signs and many byte patterns occur. The two extremes are added after it.
    for (int i = 0; i < 1001; ++i)
        clip.samples.push_back(static_cast<int16_t>(i * 97 - 40000 / 2));
    clip.samples.push_back(-32768);
    clip.samples.push_back(32767);
    const std::vector<uint8_t> wav = veskar2::buildWavFile(clip);
    // A 44-byte header and two bytes per sample: 1003 samples make 2050 bytes.
    ASSERT_EQ(wav.size(), 44 + clip.samples.size() * 2);
    const fs::path folder = scratchFolder();
    const fs::path file = folder / "x.wav";
    writeBytes(file, wav);
    std::string quoted = "'";
    quoted += file.string();
    quoted += '\'';
    // The four queries read the rate, the channel count, the bits per sample and the sample count
    // from the header.
    EXPECT_EQ(runText("soxi -r " + quoted), "22050");
    EXPECT_EQ(runText("soxi -c " + quoted), "1");
    EXPECT_EQ(runText("soxi -b " + quoted), "16");
    EXPECT_EQ(runText("soxi -s " + quoted), std::to_string(clip.samples.size()));
    ASSERT_EQ(
        std::system(("sox " + quoted + " -t s16 '" + (folder / "x.raw").string() + "'").c_str()),
        0);
    EXPECT_EQ(readBytes(folder / "x.raw"), samplesAsBytes(clip));
}

} // namespace
