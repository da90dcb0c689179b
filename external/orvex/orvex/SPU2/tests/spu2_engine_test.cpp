/*
 * Tests the engine through the host's entry points and, where these don't show enough, through the
 * state behind engine(). The fixture opens the engine with callbacks that collect output,
 * interrupts, DMA completions and log lines in a Captured, and its write, read and run helpers
 * share one cycle count, which only moves when a test advances it. Many tests walk a table of
 * cases and reset the engine before each, so that no case inherits registers from the last. The
 * reverb filters, the decoder and the Gaussian table are tested without the fixture.
 */
#include "Spu2Internal.h"
#include "spu2_oracles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace OrvexSpu2;
using vagtest::Block;

constexpr uint32_t spu2 = 0x1F900000;
// Core 1's registers lie 0x400 above core 0's, except the volume and reverb coefficient block at
// 0x760, whose core 1 copy starts at 0x788.
constexpr uint32_t core1 = spu2 + 0x400;

struct Captured {
    // One entry per onOutput call, holding its frame count, so the tests can see how the output
    // was split.
    std::vector<uint32_t> blocks;
    // Interleaved left and right, so frame t is at 2 * t and 2 * t + 1 and the size is twice the
    // frame count.
    std::vector<int16_t> samples;
    int interrupts = 0;
    // The core number of each completion, in order of arrival; a vector rather than a flag, so
    // that a second completion would show.
    std::vector<int> dmaDone;
    std::vector<std::string> logs;
};

Captured* captured = nullptr;

// Opens the engine before each test and closes it after. The helpers that the case tables need are
// public, because their lambdas reach the fixture through a plain Spu2EngineTest reference, which
// would not give a derived test class access to protected members.
class Spu2EngineTest : public testing::Test {
public:
    Captured seen;
    // The IOP cycle handed to each call. It keeps counting across qnspu2_reset and goes back to 0
    // only in open.
    uint64_t cycle = 0;

protected:
    void SetUp() override { open(0); }
    void TearDown() override {
        // The close comes while seen still exists, since the callbacks write into it. Tests that
        // have closed the engine themselves come through here too, so a second close has to be
        // accepted.
        qnspu2_close();
        captured = nullptr;
    }

    // Also called by a test that wants the DC filter, which must close the engine that SetUp
    // opened first. Output goes on collecting in the same seen.
    void open(uint8_t dcFilter) {
        captured = &seen;
        Spu2HostCallbacks callbacks;
        callbacks.context = &seen;
        // The callbacks are plain function pointers, so these lambdas can't capture; the Captured
        // comes back to them through context.
        callbacks.onInterrupt = [](void* c) { static_cast<Captured*>(c)->interrupts++; };
        callbacks.onDmaDone = [](void* c, int core) {
            static_cast<Captured*>(c)->dmaDone.push_back(core);
        };
        callbacks.onOutput = [](void* c, const int16_t* s, uint32_t frames) {
            auto* seen = static_cast<Captured*>(c);
            seen->blocks.push_back(frames);
            seen->samples.insert(seen->samples.end(), s, s + 2 * frames);
        };
        callbacks.onLog = [](void* c, int, const char* text) {
            static_cast<Captured*>(c)->logs.push_back(text);
        };
        // TheRingFillsThenCountsDroppedFrames relies on this number: it runs 1024 frames before it
        // expects a drop.
        callbacks.blockFrames = 1024;
        callbacks.dcFilter = dcFilter;
        ASSERT_TRUE(qnspu2_open(callbacks));
        cycle = 0;
    }

public:
    void write(uint32_t address, uint16_t value) { qnspu2_write(address, value, cycle); }
    uint16_t read(uint32_t address) { return qnspu2_read(address, cycle); }
    // Advances by whole frames of 768 cycles: run(300) adds 230400. The output has reached seen by
    // the time it returns.
    void run(uint64_t frames) {
        cycle += frames * 768;
        qnspu2_advance(cycle);
    }
    uint64_t frames() {
        Qnspu2Stats stats;
        // The 0 leaves the peaks alone, so counting frames doesn't disturb a test that looks at
        // them.
        return qnspu2_stats(stats, 0).framesDelivered;
    }

    void store(uint32_t address, const std::vector<uint8_t>& bytes) {
        // The address counts halfwords of sound RAM while the data is given in bytes, so one
        // 16-byte block takes 8 addresses. The writes happen at the current cycle, without running
        // a frame.
        spu2test::storeThroughDataPort([this](uint32_t reg, uint16_t value) { write(reg, value); },
                                       address, bytes);
    }

    // Voice v of core 1, full volume left and right, keyed on at the next tick.
    void keyOn(int v, uint32_t start, uint16_t pitch, uint16_t adsr1 = 0x000F,
               uint16_t adsr2 = 0x0000) {
        const uint32_t voice = core1 + 0x10 * v;
        // The address registers are 12 bytes apart per voice, the volume, pitch and envelope
        // registers 16.
        const uint32_t address = core1 + 0x1C0 + 0xC * v;
        write(address, static_cast<uint16_t>(start >> 16));
        write(address + 2, static_cast<uint16_t>(start));
        write(voice + 0x0, 0x3FFF);
        write(voice + 0x2, 0x3FFF);
        write(voice + 0x4, pitch);
        write(voice + 0x6, adsr1);
        write(voice + 0x8, adsr2);
        // Core 1's master volumes are set here as well, so that a test needs no other call to hear
        // the voice. PlayModesChooseWhatReachesTheOutput writes the same two by hand when it
        // leaves the voice out.
        write(spu2 + 0x788, 0x3FFF);
        write(spu2 + 0x78A, 0x3FFF);
        // Voices 0 to 15 have their key-on bits in 0x1A0 and the others in 0x1A2: voice 17 writes
        // 1 << 1 to 0x1A2.
        write(v < 16 ? core1 + 0x1A0 : core1 + 0x1A2, static_cast<uint16_t>(1u << (v & 15)));
    }

    Voice& voice(int core, int v) { return engine().cores[core].voices[v]; }
};

// ---- host adapter -----------------------------------------------------------

TEST_F(Spu2EngineTest, FramesArriveInBlocksOfAtMost256) {
    // A full 256 frames go out as one block and the other 44 follow when the call ends, although
    // blockFrames is 1024.
    run(300);
    EXPECT_EQ(seen.blocks, (std::vector<uint32_t>{256, 44}));
    qnspu2_advance(cycle);
    EXPECT_EQ(frames(), 300u) << "the same cycle again produces nothing";
    qnspu2_advance(cycle - 768 * 4);
    EXPECT_EQ(frames(), 300u) << "an older cycle is ignored";
}

// The engine stands at cycle 7680 when it is read at cycle 5. The read must still return the
// register, and the clock must neither go back nor produce frames.
TEST_F(Spu2EngineTest, AReadBehindTheEngineCycleStillHappens) {
    run(10);
    write(spu2 + 0x1A8, 0x0003);
    EXPECT_EQ(qnspu2_read(spu2 + 0x1A8, 5), 0x0003);
    EXPECT_EQ(frames(), 10u);
}

TEST_F(Spu2EngineTest, TheRingFillsThenCountsDroppedFrames) {
    run(1024);
    Qnspu2Stats stats;
    EXPECT_EQ(qnspu2_stats(stats, 0).framesDropped, 0u);
    // The ring holds 1024 frames that no one has taken, so these 100 are all counted as dropped.
    // The count concerns the ring only: onOutput still receives all 1124.
    run(100);
    EXPECT_EQ(qnspu2_stats(stats, 0).framesDropped, 100u);
    EXPECT_EQ(seen.samples.size(), 2u * 1124) << "the frames still reach the host";
}

TEST_F(Spu2EngineTest, PeaksAreLeftAndRightAndResetOnRequest) {
    Qnspu2Stats stats;
    // An open keeps the peaks of the output before it, so they go first.
    qnspu2_stats(stats, 1);
    // Peaks are magnitudes: right takes 200 from -200, and left takes 32767 because 32768 doesn't
    // fit the int16_t field.
    OutputFrame(-32768, 100);
    OutputFrame(5, -200);
    FlushOutput();
    // With 1 the call first reports the peaks and then clears them, so the next call reads 0.
    qnspu2_stats(stats, 1);
    EXPECT_EQ(stats.peakLeft, 32767);
    EXPECT_EQ(stats.peakRight, 200);
    qnspu2_stats(stats, 0);
    EXPECT_EQ(stats.peakLeft, 0);
    EXPECT_EQ(stats.peakRight, 0);
}

TEST_F(Spu2EngineTest, TheDcFilterLetsAConstantDecay) {
    qnspu2_close();
    open(1);
    for (int i = 0; i < 4; ++i)
        OutputFrame(1000, 1000);
    // Four frames are fewer than a block, so they reach seen only through a flush.
    FlushOutput();
    // The first frame passes whole and each later one falls by about half a percent: 1000, 995,
    // 990, 985.
    EXPECT_EQ(seen.samples, (std::vector<int16_t>{1000, 1000, 995, 995, 990, 990, 985, 985}));
}

TEST_F(Spu2EngineTest, ShortDmaLengthsStoreOneBlock) {
    // Lengths 0 and 1 must still give a block count of 1 in the upper half of BCR, where the 64
    // halfwords below give 32.
    for (uint32_t length : {0u, 1u}) {
        qnspu2_dma(0, nullptr, length, 0x1000, cycle, 1);
        EXPECT_EQ(engine().cores[0].bcr, (1u << 16) | 1) << length;
    }
    uint16_t buffer[64] = {};
    qnspu2_dma(1, buffer, 64, 0x2000, cycle, 0);
    EXPECT_EQ(engine().cores[1].bcr, (32u << 16) | 1);
    EXPECT_EQ(engine().cores[1].chcr, 0x01000200u);
}

TEST_F(Spu2EngineTest, ClosedEngineIgnoresCalls) {
    qnspu2_close();
    // Each call here would have an effect on an open engine: the read would give 3 and the advance
    // would deliver ten frames.
    write(spu2 + 0x1A8, 3);
    EXPECT_EQ(qnspu2_read(spu2 + 0x1A8, 0), 0u);
    qnspu2_advance(768 * 10);
    EXPECT_TRUE(seen.blocks.empty());
}

// ---- registers --------------------------------------------------------------

TEST_F(Spu2EngineTest, RegistersReadBackAsTheirWritesLeaveThem) {
    // address is read after setUp and compared with expected. A null setUp checks the value that
    // the reset alone leaves.
    struct Case {
        const char* what;
        void (*setUp)(Spu2EngineTest&);
        uint32_t address;
        uint16_t expected;
    };
    // A fixed volume reads back doubled: 0x1000 gives 0x2000, and 0x7FFF gives 0xFFFE, which is -2
    // in 16 bits. Past 0x800 the two directions differ: a write to 0x9A8 lands in 0x1A8, while a
    // read of 0x9A8 looks elsewhere and finds 0.
    const Case cases[] = {
        {"IRQA high after reset", nullptr, spu2 + 0x19C, 0},
        {"IRQA low after reset", nullptr, spu2 + 0x19E, 0x800},
        {"STATX after reset", nullptr, spu2 + 0x344, 0x80},
        {"ENDX low after reset", nullptr, spu2 + 0x340, 0xFFFF},
        {"ENDX high after reset", nullptr, spu2 + 0x342, 0x00FF},
        {"SSAL keeps the high bits and aligns",
         [](Spu2EngineTest& t) {
             // The high part 0x50000 stays, and the low write 0x1234 loses its bottom three bits,
             // which gives 0x51230.
             t.voice(0, 0).start = 0x5ABCD;
             t.write(spu2 + 0x1C2, 0x1234);
             EXPECT_EQ(t.voice(0, 0).start, 0x51230u);
         },
         spu2 + 0x1C2, 0x1230},
        {"ENDX low clears bits 0-15 only", [](Spu2EngineTest& t) { t.write(spu2 + 0x340, 0x1234); },
         spu2 + 0x342, 0x00FF},
        {"ENDX low reads 0 after the clear", [](Spu2EngineTest& t) { t.write(spu2 + 0x340, 0); },
         spu2 + 0x340, 0},
        {"EEA high 4 gives 0x4FFFF",
         [](Spu2EngineTest& t) {
             t.write(spu2 + 0x33C, 0x0004);
             // The low half can't be set: it stays 0xFFFF whatever is written here, so the end is
             // the last word of its 64 Ki page.
             t.write(spu2 + 0x33E, 0x1234);
             EXPECT_EQ(engine().cores[0].eea, 0x4FFFFu);
         },
         spu2 + 0x33E, 0xFFFF},
        {"a data-port write at 0xFFFFF wraps TSA",
         [](Spu2EngineTest& t) {
             t.write(spu2 + 0x1A8, 0x000F);
             t.write(spu2 + 0x1AA, 0xFFFF);
             // The halfword goes to the last address, 0xFFFFF, and the address after it is 0, not
             // 0x100000.
             t.write(spu2 + 0x1AC, 0x4321);
             EXPECT_EQ(engine().soundRam[0xFFFFF], 0x4321);
         },
         spu2 + 0x1AA, 0},
        {"NAX sets the data halfword bit", [](Spu2EngineTest& t) { t.write(spu2 + 0x1CA, 0x3000); },
         spu2 + 0x1CA, 0x3001},
        {"volume 0x7FFF is a fixed level of -2",
         [](Spu2EngineTest& t) { t.write(spu2 + 0x0, 0x7FFF); }, spu2 + 0xC, 0xFFFE},
        {"core 1 master volume lives at 0x788",
         [](Spu2EngineTest& t) { t.write(spu2 + 0x788, 0x1000); }, spu2 + 0x798, 0x2000},
        {"writes past 0x800 wrap into the register table",
         [](Spu2EngineTest& t) { t.write(spu2 + 0x9A8, 0x0005); }, spu2 + 0x1A8, 0x0005},
        {"reads past 0x800 read the plain area",
         [](Spu2EngineTest& t) { t.write(spu2 + 0x9A8, 0x0005); }, spu2 + 0x9A8, 0},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        if (c.setUp)
            c.setUp(*this);
        EXPECT_EQ(read(c.address), c.expected) << c.what;
    }
}

TEST_F(Spu2EngineTest, MaskRegistersSetGatesOnlyWhenTheyChange) {
    // A set bit gives its voice a gate of -1, a clear bit gives 0, so voice 0 stays open and voice
    // 1 closes.
    write(spu2 + 0x188, 0x0001);
    EXPECT_EQ(voice(0, 0).gateDryL, -1);
    EXPECT_EQ(voice(0, 1).gateDryL, 0);
    // Changed behind the register's back: if the same value written again were applied again, this
    // would go back to 0.
    voice(0, 1).gateDryL = -1;
    write(spu2 + 0x188, 0x0001);
    EXPECT_EQ(voice(0, 1).gateDryL, -1) << "the same value again changes no gate";
    write(spu2 + 0x198, 0x0FFF);
    // Or-ing two gates to 0 proves both are 0; the and giving -1 for core 1 proves both are -1.
    EXPECT_EQ(engine().cores[0].dryExtL | engine().cores[0].wetExtR, 0) << "core 0 has no Ext";
    write(core1 + 0x198, 0x0FFF);
    EXPECT_EQ(engine().cores[1].dryExtL & engine().cores[1].wetExtR, -1);
    // Bit 0 is written but must not take effect, since a voice is modulated by the one before it
    // and voice 0 has none.
    write(spu2 + 0x180, 0x0003);
    EXPECT_EQ(voice(0, 0).pitchMod, 0) << "voice 0 is never modulated";
    EXPECT_EQ(voice(0, 1).pitchMod, 1);
}

TEST_F(Spu2EngineTest, AttrIrqEnableFromOneToZeroClearsTheCoresFlag) {
    // Bit 6 of ATTR enables the interrupt. IRQA still holds its reset value 0x800, so a data-port
    // write at that address has to raise it.
    write(spu2 + 0x19A, 0x0040);
    write(spu2 + 0x1A8, 0);
    write(spu2 + 0x1AA, 0x800);
    write(spu2 + 0x1AC, 1); // at IRQA 0x800
    EXPECT_EQ(seen.interrupts, 1);
    write(spu2 + 0x1AC, 1);
    EXPECT_EQ(read(spu2 + 0x7C2), 4u);
    // The flag for core 0 reads as 4 in 0x7C2 until the enable bit falls from 1 to 0.
    write(spu2 + 0x19A, 0x0000);
    EXPECT_EQ(read(spu2 + 0x7C2), 0u);
    // IRQA's low half is still 0x800, so this makes 0x100800, beyond the last word 0xFFFFF. That
    // is accepted, but logged.
    write(spu2 + 0x19C, 0x0010);
    write(spu2 + 0x19A, 0x0040);
    ASSERT_EQ(seen.logs.size(), 1u);
    EXPECT_EQ(seen.logs[0], "SPU2: Core 0 IRQA Outside of SPU2 memory, Addr 100800");
}

TEST_F(Spu2EngineTest, Ps1WindowReachesCoreZero) {
    qnspu2_write(0x1F801C06, 0x0300, cycle); // start address in 8-byte units
    // 0x300 units of 4 halfwords plus the base 0xC0000 give 0xC0C00. Read back, the address
    // shifted right by 2 is 0x30300, and 16 bits of it are the 0x0300 that was written.
    EXPECT_EQ(voice(0, 0).start, 0x300u * 4 + 0xC0000);
    EXPECT_EQ(qnspu2_read(0x1F801C06, cycle), static_cast<uint16_t>((0x300 * 4 + 0xC0000) >> 2));
    // The transfer address has the same unit but not the base: 0x10 * 4 is 0x40.
    qnspu2_write(0x1F801DA6, 0x0010, cycle);
    qnspu2_write(0x1F801DA8, 0xBEEF, cycle);
    EXPECT_EQ(engine().soundRam[0x40], static_cast<int16_t>(0xBEEF));
}

// ---- voices and envelopes ---------------------------------------------------

std::vector<Block> rampBlocks(int count, uint8_t header = 4) {
    // Builds blocks whose nibbles count 1 to 7 and then 0, on and on across block borders: block 0
    // ends with 4 and block 1 starts with 5. No nibble has its sign bit set. The default header 4
    // means shift 4 and no prediction.
    std::vector<Block> blocks(count);
    for (int b = 0; b < count; ++b) {
        blocks[b].header = header;
        for (int i = 0; i < 28; ++i)
            blocks[b].nibbles[i] = static_cast<uint8_t>((b * 28 + i + 1) & 7);
    }
    return blocks;
}

// Each case sets up core 1's voices from a fresh reset. Pitch 0x1000 uses one sample a tick and
// 0x3FFF just under four, fast enough that the queue takes a new halfword of four samples every
// tick.
TEST_F(Spu2EngineTest, VoiceEdgeCases) {
    struct Case {
        const char* what;
        void (*check)(Spu2EngineTest&);
    };
    const Case cases[] = {
        {"PITCH 0 keeps its read position and stops refilling at 16 queued",
         [](Spu2EngineTest& t) {
             t.store(0x3000, spu2test::blockBytes(rampBlocks(2)));
             t.keyOn(0, 0x3000, 0);
             t.run(20);
             EXPECT_EQ(t.voice(1, 0).queueRead, 0u);
             // Four refills of four samples reach 16; the remaining ticks add nothing, as nothing
             // is read out.
             EXPECT_EQ(t.voice(1, 0).queueWrite, 16u);
         }},
        {"a loop end without repeat sets ENDX and stops the voice in that sample",
         [](Spu2EngineTest& t) {
             std::vector<Block> blocks = rampBlocks(1);
             // Flag 1 marks the end without the repeat bit, so the voice has nowhere to go on to.
             // The 28 samples of the block take seven halfwords.
             blocks[0].flags = 1;
             t.store(0x3000, spu2test::blockBytes(blocks));
             t.keyOn(0, 0x3000, 0x3FFF);
             // One refill of a data halfword a sample: the seventh ends the block.
             t.run(6);
             EXPECT_NE(t.voice(1, 0).env.phase, 0);
             // One tick before the end the voice still runs and its ENDX bit is clear; both must
             // change in the same tick.
             EXPECT_EQ(t.read(core1 + 0x340) & 1, 0);
             t.run(1);
             EXPECT_EQ(t.voice(1, 0).env.phase, 0);
             EXPECT_EQ(t.read(core1 + 0x340) & 1, 1);
         }},
        {"a loop-start flag moves nothing after LSAX was written",
         [](Spu2EngineTest& t) {
             std::vector<Block> blocks = rampBlocks(2);
             blocks[1].flags = 4;
             t.store(0x3000, spu2test::blockBytes(blocks));
             t.keyOn(0, 0x3000, 0x3FFF);
             // This tick lets the key-on take effect before LSAX is written, so that the write
             // belongs to the playing voice.
             t.run(1);
             t.write(core1 + 0x1C6, 0x5000);
             // Nine ticks in all carry the voice past the seven of block 0 and into block 1, where
             // the loop-start flag sits.
             t.run(8);
             EXPECT_EQ(t.voice(1, 0).loopStart, 0x5000u);
         }},
        {"without LSAX the loop-start flag sets the loop address",
         [](Spu2EngineTest& t) {
             std::vector<Block> blocks = rampBlocks(2);
             blocks[1].flags = 4;
             t.store(0x3000, spu2test::blockBytes(blocks));
             t.keyOn(0, 0x3000, 0x3FFF);
             // Seven ticks finish block 0 and the eighth reads block 1, which begins 8 halfwords
             // on, at 0x3008.
             t.run(8);
             EXPECT_EQ(t.voice(1, 0).loopStart, 0x3008u);
         }},
        {"pitch modulation with OutX -0x8000 gives step 0",
         [](Spu2EngineTest& t) {
             t.store(0x3000, spu2test::blockBytes(rampBlocks(2)));
             t.keyOn(1, 0x3000, 0x1000);
             t.write(core1 + 0x180, 0x0003);
             t.run(1);
             // Voice 1's step is scaled by voice 0's outX, and the most negative value scales it
             // to 0. Voice 0 is held stopped so that voice 1 sees the value planted here.
             t.voice(1, 0).outX = -0x8000;
             t.voice(1, 0).env.phase = 0;
             const uint32_t read = t.voice(1, 1).queueRead;
             const uint32_t counter = t.voice(1, 1).pitchCounter;
             t.run(1);
             // Both the whole and the fractional part of the read position must stand still.
             EXPECT_EQ(t.voice(1, 1).queueRead, read);
             EXPECT_EQ(t.voice(1, 1).pitchCounter, counter);
         }},
        {"key-off and key-on in one tick: the voice starts",
         [](Spu2EngineTest& t) {
             t.store(0x3000, spu2test::blockBytes(rampBlocks(2)));
             // The key-off is written first and the key-on in the same cycle, before a tick runs.
             // Phase 1, the attack, shows that the key-on wins.
             t.write(core1 + 0x1A4, 1);
             t.keyOn(0, 0x3000, 0x1000);
             t.run(1);
             EXPECT_EQ(t.voice(1, 0).env.phase, 1);
         }},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        SCOPED_TRACE(c.what);
        c.check(*this);
    }
}

TEST_F(Spu2EngineTest, TheDecodeCacheDecodesABlockOncePerPredictorState) {
    // One unpredicted block that loops on itself: every pass arrives with
    // the same predictors as the first once the loop has gone round once.
    std::vector<Block> blocks = rampBlocks(1, 0x04);
    // Loop start, repeat and end together make the block its own loop, one pass in about seven
    // ticks.
    blocks[0].flags = 4 | 3;
    store(0x3000, spu2test::blockBytes(blocks));
    keyOn(0, 0x3000, 0x3FFF);
    run(200);
    const AdpcmCache& cache = engine().cache;
    const uint64_t decodes = cache.decodes;
    // An entry covers 8 halfwords, hence the shift by 3 from address to index.
    EXPECT_TRUE(cache.entries[0x3000 >> 3].valid);
    run(200);
    // Some 28 passes fit into 200 ticks, so without the cache this would be far more than 1.
    EXPECT_LE(cache.decodes - decodes, 1u) << "the loop plays from the cache";
    EXPECT_GT(cache.hits, 0u);
    // Two bytes in the middle are enough to drop the whole block. No tick runs before the check,
    // or the playing voice would decode it again.
    store(0x3004, {0x00, 0x00});
    EXPECT_FALSE(cache.entries[0x3000 >> 3].valid) << "a write into the block drops it";
    // Blocks below 0x2800 change every sample: they are never kept.
    store(0x2000, spu2test::blockBytes(blocks));
    keyOn(1, 0x2000, 0x3FFF);
    run(100);
    EXPECT_FALSE(cache.entries[0x2000 >> 3].valid);
}

TEST_F(Spu2EngineTest, AMisalignedStartIsSaidOncePerKeyOn) {
    // Set in the state directly, because a write to the address register drops the low three bits.
    voice(1, 0).start = 0x3003;
    testing::internal::CaptureStderr();
    write(core1 + 0x1A0, 1);
    // Three ticks, so that a message repeated per tick would show up as more than the one line
    // expected.
    run(3);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, " *** Misaligned StartA 03003!\n");
}

TEST_F(Spu2EngineTest, EnvelopeAndSlideSteps) {
    // An exponential attack slows to a quarter above 0x6000.
    Envelope env;
    env.adsr1 = 0x8000 | (12 << 10); // exponential, shift 12
    // Steps work from values derived from the registers, so they must be rebuilt after adsr1
    // changes and before the first step.
    RebuildPhases(env);
    env.phase = 1;
    env.level = 0x5000;
    EnvelopeStep(env);
    // The counter shows the rate: 0x4000 a sample below 0x6000, and a quarter of it, 0x1000, from
    // level 0x6001.
    EXPECT_EQ(env.counter, 0x4000u);
    env.level = 0x6001;
    // Cleared so that the counter shows the second step alone.
    env.counter = 0;
    EnvelopeStep(env);
    EXPECT_EQ(env.counter, 0x1000u);
    // Release runs down to 0 and then reports the end.
    Envelope release;
    release.adsr2 = 0; // linear, shift 0: -8 << 11 a sample
    RebuildPhases(release);
    release.phase = 4;
    release.level = 0x5000;
    // The step is -0x4000: 0x5000 falls to 0x1000, and the next one would pass 0, so it ends the
    // release and returns false.
    EXPECT_TRUE(EnvelopeStep(release));
    EXPECT_EQ(release.level, 0x1000);
    EXPECT_FALSE(EnvelopeStep(release));
    struct Slide {
        const char* what;
        uint16_t reg;
        int32_t from, to;
    };
    // 7 << 11 is 0x3800, so the first two rows end at 0x3A00 and -0x3600. In the exponential row
    // the full step of -0x4000 is scaled by the level 0x4000 out of 0x8000, which leaves -0x2000.
    const Slide slides[] = {
        {"linear increase, shift 0", 0x8000, 0x200, 0x200 + (7 << 11)},
        {"the phase bit turns an increase round", 0x9000, 0x200, 0x200 - (7 << 11)},
        {"a linear decrease with the phase bit stays at or below 0", 0xB000, 0x200, 0},
        {"an exponential decrease scales with the level", 0xE000, 0x4000, 0x2000},
        {"no slide without bit 15", 0x6000, 0x300, 0x300},
    };
    for (const Slide& c : slides) {
        VolumeSlide slide;
        // level and reg are set directly, without VolumeSlideWrite, so each row chooses its own
        // starting level.
        slide.level = c.from;
        slide.reg = c.reg;
        VolumeSlideStep(slide);
        EXPECT_EQ(slide.level, c.to) << c.what;
    }
}

// ---- clock and DMA ----------------------------------------------------------

TEST_F(Spu2EngineTest, ClockUpdates) {
    struct Case {
        const char* what;
        // Cycles from the engine's present tick clock to the target; negative for a target in the
        // past.
        int64_t ahead;
        uint64_t frames;
        int64_t left; // cycles the tick clock stays behind
    };
    // Ten seconds would be 480000 frames, but only 4800 are made up; with nothing left over, the
    // clock has still jumped the whole way. In the first row the five spare cycles stay for the
    // next update.
    const Case cases[] = {
        {"ten samples and five cycles", 768 * 10 + 5, 10, 5},
        {"ten seconds catch up 0.1 s", int64_t{36864000} * 10, 4800, 0},
        {"three cycles behind", -3, 0, -3},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        const uint64_t before = frames();
        const uint64_t tick = engine().tickClock;
        // Called directly rather than through qnspu2_advance, so the flush after it is needed
        // before the frames count as delivered.
        TimeUpdate(static_cast<uint64_t>(static_cast<int64_t>(tick) + c.ahead));
        FlushOutput();
        EXPECT_EQ(frames() - before, c.frames) << c.what;
        if (c.ahead >= 0)
            EXPECT_EQ(static_cast<int64_t>(tick) + c.ahead -
                          static_cast<int64_t>(engine().tickClock),
                      c.left)
                << c.what;
        else
            EXPECT_EQ(engine().tickClock, tick) << c.what;
    }
}

TEST_F(Spu2EngineTest, ADmaWriteWrapsAtTheEndOfSoundRam) {
    std::vector<uint16_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint16_t>(i + 1);
    write(spu2 + 0x1A8, 0x000F);
    // 0xFFF00 leaves 256 halfwords to the end of sound RAM, so the transfer has to carry on from
    // 0.
    write(spu2 + 0x1AA, 0xFF00);
    qnspu2_dma(0, data.data(), 1000, 0x10000, cycle, 1);
    // data[i] is i + 1, so a value tells its place in the buffer: 256 is the last before the wrap
    // and 257 the first after it.
    EXPECT_EQ(engine().soundRam[0xFFF00], 1);
    EXPECT_EQ(engine().soundRam[0xFFFFF], 256);
    // The first chunk is 256 + 1000 / 24 halfwords: 41 of them from 0.
    EXPECT_EQ(engine().soundRam[0], 257);
    EXPECT_EQ(engine().soundRam[40], 297);
    // 256 + 41 halfwords move at once; the 298th must wait for the countdown, and TSA stands at
    // 41.
    EXPECT_EQ(engine().soundRam[41], 0);
    EXPECT_EQ(read(spu2 + 0x1AA), 41u);
    // A halfword takes 24 cycles, so 1000 need 24000, well within ten steps of 6144. The limit
    // keeps a lost completion from looping for ever.
    for (int i = 0; i < 10 && seen.dmaDone.empty(); ++i) {
        cycle += 256 * 24;
        qnspu2_advance(cycle);
    }
    EXPECT_EQ(seen.dmaDone, (std::vector<int>{0}));
    // The last value, 1000, sits at index 999, of which 256 went before the wrap.
    EXPECT_EQ(engine().soundRam[999 - 256], 1000);
}

TEST_F(Spu2EngineTest, ASizeOneWriteWritesNothingAndCompletesAfter24Cycles) {
    uint16_t one = 0x7777;
    // A reset keeps TSA, so both halves are written.
    write(spu2 + 0x1A8, 0);
    write(spu2 + 0x1AA, 0x4000);
    qnspu2_dma(1, &one, 1, 0x100, cycle, 1);
    EXPECT_EQ(engine().soundRam[0x4000], 0);
    // One halfword's time is 24 cycles: at 23 nothing may be reported yet, at 24 the completion
    // must be there.
    qnspu2_advance(cycle + 23);
    EXPECT_TRUE(seen.dmaDone.empty());
    qnspu2_advance(cycle + 24);
    EXPECT_EQ(seen.dmaDone, (std::vector<int>{1}));
    Qnspu2Stats stats;
    EXPECT_EQ(qnspu2_stats(stats, 0).dmaCompletions1, 1u);
}

TEST_F(Spu2EngineTest, ADmaReadMovesChunksAsItsCountdownRunsOut) {
    for (uint32_t i = 0; i < 600; ++i)
        engine().soundRam[0x5000 + i] = static_cast<int16_t>(i);
    write(spu2 + 0x1A8, 0);
    write(spu2 + 0x1AA, 0x5000);
    // Filled with 0xFFFF, which the source values 0 to 599 never reach, so an untouched entry can
    // be told from a copied one.
    std::vector<uint16_t> buffer(600, 0xFFFF);
    qnspu2_dma(0, buffer.data(), 600, 0x8000, cycle, 0);
    EXPECT_EQ(buffer[0], 0xFFFF) << "nothing moves before the countdown";
    // The first countdown covers 256 halfwords at 24 cycles each, 6144.
    EXPECT_EQ(qnspu2_dma_countdown(0), 256 * 24);
    for (int i = 0; i < 10 && seen.dmaDone.empty(); ++i) {
        cycle += 256 * 24;
        qnspu2_advance(cycle);
    }
    EXPECT_EQ(buffer[599], 599);
    EXPECT_EQ(seen.dmaDone, (std::vector<int>{0}));
    // MADR counts bytes, so 600 halfwords move it by 1200.
    EXPECT_EQ(qnspu2_dma_madr(0), 0x8000u + 1200);
}

// ---- reverb -----------------------------------------------------------------

TEST(Spu2Reverb, VectorFiltersEqualTheScalarForm) {
    // A fixed seed makes a failing round come out the same on the next run.
    std::mt19937 random(126);
    alignas(32) int16_t history[128];
    for (int round = 0; round < 2000; ++round) {
        // Loud rounds use the full 16-bit range, where sums saturate and the order of additions
        // matters. Quiet ones, -1000 to 1000, leave rounding as the thing that could differ.
        const bool loud = round % 2 == 0;
        for (int16_t& h : history)
            h = static_cast<int16_t>(loud ? random() : (random() % 2001) - 1000);
        const uint32_t start = random() % 64;
        ASSERT_EQ(ReverbDownsample(history, start),
                  ReverbFilterScalar(history, start, DownsampleTaps))
            << "round " << round;
        int16_t l, r;
        // The right side reads 16 entries further on, so swapped outputs would show. The furthest
        // read is entry 16 + 63 + 47 = 126 of the 128.
        ReverbUpsample(history, history + 16, start, l, r);
        ASSERT_EQ(l, ReverbFilterScalar(history, start, UpsampleTaps)) << "round " << round;
        ASSERT_EQ(r, ReverbFilterScalar(history + 16, start, UpsampleTaps)) << "round " << round;
    }
}

// A single loud block into core 1, dry or wet; only the wet path rings on.
class Spu2ReverbPath : public Spu2EngineTest {
protected:
    // Plays one block on either the dry or the wet path and returns half a second of output,
    // interleaved. It starts from a reset and an empty seen.samples, because the test calls it
    // twice.
    std::vector<int16_t> impulse(bool wet) {
        qnspu2_reset();
        seen.samples.clear();
        std::vector<Block> blocks(1);
        // Shift 0 puts the nibble 7 at 0x7000, one loud sample. Flag 1 then stops the voice, so
        // later sound has to come from the reverb.
        blocks[0].header = 0;
        blocks[0].nibbles[0] = 7;
        blocks[0].flags = 1;
        store(0x3000, spu2test::blockBytes(blocks));
        // The two paths exclude each other: voice 0's bit is set in either the dry or the wet
        // masks, left and right.
        const uint16_t dry = wet ? 0 : 1, wetBit = wet ? 1 : 0;
        write(core1 + 0x188, dry);
        write(core1 + 0x190, dry);
        write(core1 + 0x18C, wetBit);
        write(core1 + 0x194, wetBit);
        write(core1 + 0x2E0, 0x000E); // ESA 0xE0000, EEA 0xFFFFF
        write(core1 + 0x2E2, 0x0000);
        // Distances between these offsets are delays, at one word per two frames. mLCOMB1 lies
        // 0x100 below mLSAME, so a reflection is heard 512 frames after it is written; dLSAME lies
        // 0x200 below, so it feeds back after 1024. The right side has the same spacing.
        write(core1 + 0x2E4 + 4 * 2 + 2, 0x1000); // mLSAME
        write(core1 + 0x2E4 + 4 * 3 + 2, 0x1800); // mRSAME
        write(core1 + 0x2E4 + 4 * 4 + 2, 0x0F00); // mLCOMB1
        write(core1 + 0x2E4 + 4 * 5 + 2, 0x1700); // mRCOMB1
        write(core1 + 0x2E4 + 4 * 8 + 2, 0x0E00); // dLSAME
        write(core1 + 0x2E4 + 4 * 9 + 2, 0x1600); // dRSAME
        // The all-pass stages only delay (their coefficients are 0).
        write(core1 + 0x2E4 + 4 * 0 + 2, 0x0010);  // dAPF1
        write(core1 + 0x2E4 + 4 * 1 + 2, 0x0010);  // dAPF2
        write(core1 + 0x2E4 + 4 * 18 + 2, 0x2000); // mLAPF1
        write(core1 + 0x2E4 + 4 * 19 + 2, 0x2800); // mRAPF1
        write(core1 + 0x2E4 + 4 * 20 + 2, 0x3000); // mLAPF2
        write(core1 + 0x2E4 + 4 * 21 + 2, 0x3800); // mRAPF2
        write(spu2 + 0x788 + 0x04, 0x7FFF);        // EVOLL, EVOLR
        write(spu2 + 0x788 + 0x06, 0x7FFF);
        write(spu2 + 0x788 + 0x14, 0x6000); // vIIR
        write(spu2 + 0x788 + 0x16, 0x7000); // vCOMB1
        // Half of each reflection returns on the next pass, which is what makes the tail decay.
        write(spu2 + 0x788 + 0x1E, 0x4000); // vWALL
        write(spu2 + 0x788 + 0x24, 0x7FFF); // vLIN
        write(spu2 + 0x788 + 0x26, 0x7FFF); // vRIN
        // Needed for the tail, since DoReverb writes no sound RAM without it.
        write(core1 + 0x19A, 0x0080);       // effects on
        keyOn(0, 0x3000, 0x1000);
        run(48000 / 2);
        return seen.samples;
    }
};

TEST_F(Spu2ReverbPath, AnImpulseIntoTheWetPathLeavesADecayingTail) {
    // from and to count frames and both channels are summed; reading stops at the end of s.
    auto energy = [](const std::vector<int16_t>& s, size_t from, size_t to) {
        double sum = 0;
        for (size_t i = 2 * from; i < 2 * to && i < s.size(); ++i)
            sum += double(s[i]) * s[i];
        return sum;
    };
    const std::vector<int16_t> dry = impulse(false);
    const std::vector<int16_t> wet = impulse(true);
    EXPECT_GT(energy(dry, 0, 100), 0.0) << "the dry path carries the impulse";
    // Exactly 0 is wanted, as the voice has ended long before frame 1000 and nothing else should
    // sound.
    EXPECT_EQ(energy(dry, 1000, 24000), 0.0) << "and nothing after it";
    const double early = energy(wet, 1000, 8000);
    // The late window is 1000 frames longer than the early one, so a smaller sum can't come from
    // its length.
    const double late = energy(wet, 16000, 24000);
    EXPECT_GT(early, 0.0) << "the wet path rings on";
    EXPECT_LT(late, early) << "and the ringing decays";
}

TEST_F(Spu2EngineTest, AReverbWithoutAWorkAreaIsSilentAndWritesNothing) {
    struct Case {
        const char* what;
        uint16_t esaHigh, esaLow, eeaHigh;
    };
    const Case cases[] = {
        {"ESA at EEA", 0x000E, 0xFFFF, 0x000E},
        {"EEA high 0x40 folds to a work area of size 0", 0x0001, 0x0000, 0x0040},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        write(core1 + 0x2E0, c.esaHigh);
        write(core1 + 0x2E2, c.esaLow);
        write(core1 + 0x33C, c.eeaHigh);
        // The first row needs ESA and EEA exactly equal, so it is set in the state. The second
        // works through the registers: masking takes the end's high half to 0, and 0xFFFF -
        // 0x10000 + 1 is 0.
        if (c.esaLow == 0xFFFF)
            engine().cores[1].esa = engine().cores[1].eea;
        write(core1 + 0x19A, 0x0080);
        // Full input volume and reflection gain, with effects on, so that a missing early return
        // would leave traces in sound RAM.
        write(spu2 + 0x788 + 0x24, 0x7FFF);
        write(spu2 + 0x788 + 0x14, 0x7FFF);
        // Sound RAM from 0x2800 up is compared; what lies below changes with every sample the
        // engine mixes.
        std::vector<int16_t> before(engine().soundRam + 0x2800, engine().soundRam + 0x100000);
        // Starting from 1 shows that DoReverb itself sets both outputs to 0 before it returns.
        int32_t l = 1, r = 1;
        for (int i = 0; i < 64; ++i)
            DoReverb(1, 20000, -20000, l, r);
        EXPECT_EQ(l, 0) << c.what;
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), engine().soundRam + 0x2800)) << c.what;
    }
}

// ---- the noise generator, the play modes and a long input stream ----------

TEST_F(Spu2EngineTest, TheNoiseGeneratorStepsAtItsClocksRate) {
    // The noise clock (ATTR bits 8-13) halves the interval between steps per
    // 4 and, with a nonzero low pair, halves it once more; never below one
    // sample.
    struct Case {
        uint16_t clock;
        uint32_t interval; // samples between steps, once running
    };
    // From 0x3C down, each 4 doubles the interval: 0x38 gives 2, 0x30 gives 8, 0x28 gives 32.
    // Which low pair is set makes no difference: 0x31 and 0x33 both give 4.
    const Case cases[] = {{0x3F, 1}, {0x3C, 1}, {0x38, 2},  {0x39, 1},  {0x30, 8},
                          {0x31, 4}, {0x33, 4}, {0x28, 32}, {0x2B, 16}, {0x20, 128}};
    for (const Case& c : cases) {
        qnspu2_reset();
        write(core1 + 0x19A, static_cast<uint16_t>(c.clock << 8));
        std::vector<uint32_t> steps;
        int32_t last = engine().cores[1].noiseValue;
        // Long enough for about 40 steps, so the 30 asked for below leave room for a late start.
        for (uint32_t t = 0; t < 40 * c.interval + 8; ++t) {
            run(1);
            if (engine().cores[1].noiseValue != last)
                steps.push_back(t);
            last = engine().cores[1].noiseValue;
        }
        ASSERT_GE(steps.size(), 30u) << "clock " << c.clock;
        // The first gap is left out, since the generator may not have reached its steady interval
        // by then.
        for (size_t i = 2; i < steps.size(); ++i)
            ASSERT_EQ(steps[i] - steps[i - 1], c.interval) << "clock " << c.clock << " step " << i;
        EXPECT_EQ(engine().cores[0].noiseValue, 0) << "core 0 keeps its own generator";
    }
}

TEST_F(Spu2EngineTest, TheNoiseIsTheDocumentedShiftRegisterAndAVoicePlaysIt) {
    // Taps 15, 12, 11 and 10, inverted, shifted in from the bottom.
    write(core1 + 0x19A, 0x3F00);
    // From 0 the inverted taps shift in ones until bit 10 is set at 0x7FF, which shifts in a 0 and
    // gives 0xFFE. Bits 10 and 11 then cancel, so a 1 follows and gives 0x1FFD.
    const uint32_t expected[] = {0x1,   0x3,   0x7,   0xF,   0x1F,   0x3F,   0x7F,   0xFF,
                                 0x1FF, 0x3FF, 0x7FF, 0xFFE, 0x1FFD, 0x3FFA, 0x7FF4, 0xFFE8};
    for (uint32_t value : expected) {
        run(1);
        EXPECT_EQ(static_cast<uint32_t>(engine().cores[1].noiseValue), value);
    }
    // A noise voice (NON) plays the generator's low 16 bits as its sample:
    // at full envelope and volume each output sample follows the sign of the
    // value the generator held before that sample's step.
    qnspu2_reset();
    seen.samples.clear();
    // Clock 0x30 steps every 8 samples, which is where the 4000 / 8 changes at the end come from.
    write(core1 + 0x19A, 0x3000);
    write(core1 + 0x184, 1);
    keyOn(0, 0x3000, 0x1000);
    run(8); // the envelope's attack
    int agreed = 0, compared = 0, changes = 0;
    // Taken before the tick, because the voice plays the value held before that tick's step.
    int16_t before = static_cast<int16_t>(engine().cores[1].noiseValue);
    const size_t first = seen.samples.size() / 2;
    for (int t = 0; t < 4000; ++t) {
        run(1);
        const int16_t sample = seen.samples[2 * (first + t)];
        if (before <= -8 || before >= 8) { // small values scale to 0 or -1
            ++compared;
            // Silence doesn't count as agreement, or a muted voice would pass for half of the
            // values.
            agreed += (sample < 0) == (before < 0) && sample != 0;
        }
        const int16_t now = static_cast<int16_t>(engine().cores[1].noiseValue);
        changes += now != before;
        before = now;
    }
    // Guards the check itself: it shows that the small values skipped above are few.
    EXPECT_GT(compared, 3900);
    EXPECT_EQ(agreed, compared);
    EXPECT_EQ(changes, 4000 / 8);
}

TEST_F(Spu2EngineTest, PlayModesChooseWhatReachesTheOutput) {
    // Core 0 plays its input (a constant in its input buffer) and a voice;
    // core 1 plays a voice; core 1's input buffer holds 32-bit words whose
    // upper halves carry a ramp.
    struct Case {
        const char* what;
        uint16_t spdifOut, spdifMode;
        // The sources that this mode should let through; the expected output is made by playing
        // just these. hiFi rows are compared with the ramp in the input buffer instead.
        bool core0Input, core0Voice, core1Voice, hiFi;
    };
    const Case cases[] = {
        {"PlayMode 0: everything mixed", 0x0000, 0x0000, true, true, true, false},
        {"PlayMode 1 mixes as 0", 0x0020, 0x0000, true, true, true, false},
        {"PlayMode 4: no external input into core 1", 0x0100, 0x0000, false, false, true, false},
        {"PlayMode 2: core 0's input silent", 0x0100, 0x0002, false, true, true, false},
        {"PlayMode 8: core 1's input buffer, 32 bits a sample", 0x0004, 0x0000, false, false, false,
         true},
    };
    const std::vector<uint8_t> tone = spu2test::blockBytes(rampBlocks(4));
    for (const Case& c : cases) {
        qnspu2_reset();
        seen.samples.clear();
        store(0x3000, tone);
        for (uint32_t i = 0; i < 512; ++i) {
            engine().soundRam[0x2000 + i] = 3000; // core 0 input, left
            engine().soundRam[0x2200 + i] = 3000; // and right
            // Each 32-bit word has its lower half at the even index, a constant that must not be
            // heard, and the ramp at the odd one.
            const int16_t word = (i & 1) ? static_cast<int16_t>(-10000 + 37 * (i >> 1)) : 0x1234;
            engine().soundRam[0x2400 + i] = word;
            engine().soundRam[0x2600 + i] = static_cast<int16_t>(-word);
        }
        write(spu2 + 0x760, 0x3FFF); // core 0 master volume
        write(spu2 + 0x762, 0x3FFF);
        write(core1 + 0x198, 0x0F0C); // core 1: voices dry and the external input dry
        write(spu2 + 0x198, 0x0FC0);  // core 0: voices and input dry
        write(spu2 + 0x10 * 0 + 0x0, 0x3FFF);
        write(spu2 + 0x10 * 0 + 0x2, 0x3FFF);
        write(spu2 + 0x10 * 0 + 0x4, 0x1000);
        write(spu2 + 0x10 * 0 + 0x6, 0x000F);
        write(spu2 + 0x1C2, 0x3000);
        // The two registers act together: with SPDIF_OUT at 0x0100, mode 0x0002 gives PlayMode 2
        // and mode 0 gives PlayMode 4.
        write(spu2 + 0x7C6, c.spdifMode);
        write(spu2 + 0x7C0, c.spdifOut);
        // Core 0's voice 0 and core 1's voice 1 (a different pitch), keyed
        // on together.
        write(spu2 + 0x1A0, 1);
        // Half of core 0's pitch, so the two voices differ and one can't stand in for the other.
        keyOn(1, 0x3000, 0x0800);
        run(512);
        ASSERT_EQ(seen.samples.size(), 2u * 512) << c.what;
        // What each source leaves: core 0's input a constant, the voices the
        // ramp; measured against the same run with each source alone.
        auto alone = [&](bool input, bool voice0, bool voice1) {
            // Plays the chosen sources in PlayMode 0, since 0x7C0 and 0x7C6 are not written after
            // the reset.
            qnspu2_reset();
            std::vector<int16_t> saved;
            // Sets the case's own output aside and records into an empty vector. The second swap
            // puts it back and returns the new recording, so the comparisons below still see the
            // case's output.
            std::swap(saved, seen.samples);
            store(0x3000, tone);
            for (uint32_t i = 0; i < 512; ++i)
                engine().soundRam[0x2000 + i] = engine().soundRam[0x2200 + i] = input ? 3000 : 0;
            write(spu2 + 0x760, 0x3FFF);
            write(spu2 + 0x762, 0x3FFF);
            write(core1 + 0x198, 0x0F0C);
            write(spu2 + 0x198, 0x0FC0);
            write(spu2 + 0x0, 0x3FFF);
            write(spu2 + 0x2, 0x3FFF);
            write(spu2 + 0x4, 0x1000);
            write(spu2 + 0x6, 0x000F);
            write(spu2 + 0x1C2, 0x3000);
            if (voice0)
                write(spu2 + 0x1A0, 1);
            if (voice1)
                keyOn(1, 0x3000, 0x0800);
            else
                write(spu2 + 0x788, 0x3FFF), write(spu2 + 0x78A, 0x3FFF);
            run(512);
            std::swap(saved, seen.samples);
            return saved;
        };
        if (c.hiFi) {
            for (uint32_t t = 0; t < 512; ++t) {
                // 512 halfwords hold 256 words, so the ramp plays twice in 512 frames, from -10000
                // to -565 each time.
                const uint32_t k = t & 255;
                const int16_t upper = static_cast<int16_t>(-10000 + 37 * k);
                ASSERT_EQ(seen.samples[2 * t], upper) << c.what << " frame " << t;
                ASSERT_EQ(seen.samples[2 * t + 1], static_cast<int16_t>(-upper))
                    << c.what << " frame " << t;
            }
            continue;
        }
        const std::vector<int16_t> expected = alone(c.core0Input, c.core0Voice, c.core1Voice);
        EXPECT_EQ(seen.samples, expected) << c.what;
        const std::vector<int16_t> silent = alone(false, false, false);
        // Without this a mode that muted everything could match an expected output that was silent
        // as well.
        EXPECT_NE(seen.samples, silent) << c.what;
    }
}

TEST_F(Spu2EngineTest, AResetLeavesNoPlayModeNoiseOrPitchModulationBehind) {
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t value;
    };
    const Case cases[] = {
        {"SPDIF_OUT bit 2 (PlayMode 8)", spu2 + 0x7C0, 0x0004},
        {"SPDIF_OUT bit 8 (PlayMode 4)", spu2 + 0x7C0, 0x0100},
        {"NON of core 1's voice 0", core1 + 0x184, 0x0001},
        {"PMON of core 1's voice 0 and 1", core1 + 0x180, 0x0003},
    };
    for (const Case& c : cases) {
        // Written before the reset, unlike in the other tables, because what the reset leaves
        // behind is the question here.
        write(c.address, c.value);
        qnspu2_reset();
        seen.samples.clear();
        EXPECT_EQ(read(c.address), 0) << c.what;
        EXPECT_EQ(engine().playMode, 0u) << c.what;
        for (int v = 0; v < 24; ++v) {
            EXPECT_EQ(voice(1, v).noise, 0) << c.what;
            EXPECT_EQ(voice(1, v).pitchMod, 0) << c.what;
        }
        // A voice keyed on after the reset plays its sample at its pitch.
        store(0x3000, spu2test::blockBytes(rampBlocks(4)));
        keyOn(1, 0x3000, 0x1000);
        run(64);
        // Pitch 0x1000 uses one sample a tick, so any modulation left over would move this away
        // from 64.
        EXPECT_EQ(voice(1, 1).queueRead, 64u) << c.what;
        const bool heard =
            std::any_of(seen.samples.begin(), seen.samples.end(), [](int16_t s) { return s != 0; });
        EXPECT_TRUE(heard) << c.what;
    }
}

TEST_F(Spu2EngineTest, ALongAutoDmaStreamArrivesWholeAndInOrder) {
    // 1 KiB blocks of 256 left then 256 right samples, each piece numbered,
    // streamed into core 0's input; the buffers are looked at every 128
    // samples, more often than a half is rewritten.
    struct Case {
        const char* what;
        uint32_t halfwords;
    };
    const Case cases[] = {
        {"64 whole blocks", 64 * 512},
        {"100 blocks and a left half", 100 * 512 + 256},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        seen.dmaDone.clear();
        std::vector<uint16_t> stream(c.halfwords);
        for (uint32_t i = 0; i < c.halfwords; ++i) {
            // A value names its own place: bit 15 is the side, bits 8 to 14 the block and the low
            // byte the offset. Index 773 is offset 5 of piece 3, the right half of block 1, so it
            // holds 0x8105. At most 101 blocks fit those seven bits.
            const uint32_t piece = i / 256, offset = i % 256;
            stream[i] = static_cast<uint16_t>((piece & 1) ? 0x8000 | (piece / 2) << 8 | offset
                                                          : (piece / 2) << 8 | offset);
        }
        // Switches core 0 to auto-DMA, so the transfer below feeds its input buffers.
        write(spu2 + 0x1B0, 1);
        qnspu2_dma(0, stream.data(), c.halfwords, 0x100000, cycle, 1);
        std::vector<int> left, right; // piece numbers in the order they appear
        // Checks both 256-sample halves of one input buffer and notes each piece when first seen.
        // A half that mixes two pieces fails.
        auto look = [&](uint32_t base, bool isRight, std::vector<int>& order) {
            for (uint32_t half = 0; half < 2; ++half) {
                const int16_t* p = engine().soundRam + base + 0x100 * half;
                const uint16_t first = static_cast<uint16_t>(p[0]);
                // Both samples are needed to call a half empty, as the very first left piece also
                // starts with 0 but goes on with 1.
                if (first == 0 && p[1] == 0)
                    continue;
                const int piece = (first >> 8) & 0x7F;
                for (uint32_t k = 0; k < 256; ++k)
                    ASSERT_EQ(static_cast<uint16_t>(p[k]),
                              static_cast<uint16_t>((isRight ? 0x8000 : 0) | piece << 8 | k))
                        << c.what << " piece " << piece << " sample " << k;
                if (order.empty() || order.back() != piece)
                    if (std::find(order.begin(), order.end(), piece) == order.end())
                        order.push_back(piece);
            }
        };
        // Rounded up: the second case has 101 left pieces but only 100 right ones.
        const uint32_t blocks = (c.halfwords + 511) / 512;
        // The transfer completes once the last block is in the buffers, a
        // block ahead of its playing.
        uint64_t doneAt = 0;
        size_t piecesAtDone = 0;
        for (uint32_t t = 0; t < (blocks + 4) * 256; t += 128) {
            look(0x2000, false, left);
            look(0x2200, true, right);
            run(128);
            if (!seen.dmaDone.empty() && doneAt == 0) {
                doneAt = t + 128;
                // Looks again before another tick runs, so that a piece which came in during these
                // 128 samples is counted.
                look(0x2000, false, left);
                look(0x2200, true, right);
                piecesAtDone = left.size() + right.size();
            }
        }
        std::vector<int> leftWanted(blocks), rightWanted(c.halfwords / 512);
        for (uint32_t j = 0; j < leftWanted.size(); ++j)
            leftWanted[j] = static_cast<int>(j);
        for (uint32_t j = 0; j < rightWanted.size(); ++j)
            rightWanted[j] = static_cast<int>(j);
        EXPECT_EQ(left, leftWanted) << c.what;
        EXPECT_EQ(right, rightWanted) << c.what;
        EXPECT_EQ(seen.dmaDone, (std::vector<int>{0})) << c.what << ": one completion";
        EXPECT_EQ(piecesAtDone, leftWanted.size() + rightWanted.size())
            << c.what << ": not before the last block is in";
        // A block plays for 256 samples, so with 64 blocks the completion must be seen between
        // 15872 and 16640.
        EXPECT_GE(doneAt, (blocks - 2) * 256u) << c.what;
        EXPECT_LE(doneAt, (blocks + 1) * 256u) << c.what;
        EXPECT_EQ(engine().cores[0].dataLeft, 0u) << c.what;
    }
}

// ---- transfers and work areas the guest can set up badly -----------------

TEST_F(Spu2EngineTest, AnAutoDmaNeverReadsPastTheBufferHandedOver) {
    // IOP RAM as the host lays it out: the transfer ends at its last byte.
    std::vector<uint16_t> ram(0x100000);
    for (size_t i = 0; i < ram.size(); ++i)
        ram[i] = static_cast<uint16_t>(i | 1);
    // 288 halfwords are a full left piece and 32 samples of the right one, and they end with the
    // last element of ram.
    uint16_t* start = ram.data() + ram.size() - 288;
    write(spu2 + 0x1B0, 1);
    qnspu2_dma(0, start, 288, 0x200000 - 576, cycle, 1);
    Core& c = engine().cores[0];
    // The first piece goes to the second half of the buffer, at 0x2100, with its right partner at
    // 0x2300.
    EXPECT_EQ(engine().soundRam[0x2100], static_cast<int16_t>(start[0]));
    EXPECT_EQ(engine().soundRam[0x2300 + 31], static_cast<int16_t>(start[287]));
    EXPECT_EQ(engine().soundRam[0x2300 + 32], 0) << "the rest of the piece is silence";
    EXPECT_EQ(c.dataLeft, 0u) << "data left stops at 0";
    // Runs on long after the stream is used up, to show that it is neither read again nor
    // completed twice.
    run(2048);
    EXPECT_EQ(c.dataLeft, 0u);
    EXPECT_EQ(seen.dmaDone, (std::vector<int>{0}));
}

TEST_F(Spu2EngineTest, ScratchTransfersStayInsideTheScratchArea) {
    struct Case {
        const char* what;
        uint8_t direction;
        uint32_t madr;
    };
    const Case cases[] = {
        {"a 2 MiB write from near the end of the area", 1, 0x7FFFF0},
        {"a 2 MiB read into near the end of the area", 0, 0x7FFF00},
    };
    for (const Case& c : cases) {
        qnspu2_reset();
        seen.dmaDone.clear();
        // A null buffer selects the 8 MiB scratch area. The rows start 16 and 256 bytes before its
        // end, so nearly the whole transfer comes after the wrap.
        qnspu2_dma(0, nullptr, 0x100000, c.madr, cycle, c.direction);
        // 0x100000 halfwords at 256 a step take 4096 steps, within the 5000 allowed.
        for (int i = 0; i < 5000 && seen.dmaDone.empty(); ++i) {
            cycle += 256 * 24;
            qnspu2_advance(cycle);
        }
        EXPECT_EQ(seen.dmaDone, (std::vector<int>{0})) << c.what;
    }
}

// ---- the decoder and a tone -----------------------------------------------

TEST(Spu2EngineDecode, MatchesTheReferenceAndFfmpeg) {
    std::mt19937 random(125);
    const std::vector<Block> blocks = vagtest::randomBlocks(random, 0, 15, 0, 15);
    const std::vector<int16_t> reference =
        spu2test::referenceDecode(blocks, spu2test::OutOfRange::AsGiven);
    const std::vector<uint8_t> bytes = spu2test::blockBytes(blocks);
    std::vector<int16_t> ours(blocks.size() * 28);
    // The predictors carry over from block to block, so they live outside the loop.
    int32_t p1 = 0, p2 = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
        DecodeAdpcmBlock(reinterpret_cast<const int16_t*>(bytes.data() + 16 * b), p1, p2,
                         ours.data() + 28 * b);
    EXPECT_EQ(ours, reference);

    // Skipped only after the engine has been compared with the reference, so that part also runs
    // without ffmpeg.
    if (!spu2test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::vector<Block> plain = vagtest::randomBlocks(random, 0, 0, 0, 12, 3);
    const spu2test::fs::path folder = spu2test::scratchFolder("engine_decode");
    const std::vector<int16_t> ffmpeg = spu2test::ffmpegDecode(plain, folder);
    // This compares the reference with ffmpeg, not the engine, so the first comparison rests on an
    // independent decoder.
    EXPECT_EQ(ffmpeg, spu2test::referenceDecode(plain, spu2test::OutOfRange::AsGiven));
}

TEST_F(Spu2EngineTest, SoxHearsTheTonesPitchAndLevel) {
    if (!spu2test::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
    // 336 samples with 7 periods are 48 samples a period, 1000 Hz at pitch 0x1000, and fill
    // exactly 12 blocks.
    const std::vector<Block> blocks = spu2test::encodeLoop(spu2test::sineLoop(336, 7, 8000));
    const spu2test::fs::path folder = spu2test::scratchFolder("engine_tone");
    for (const uint16_t pitch : {uint16_t{0x1000}, uint16_t{0x2000}}) {
        qnspu2_reset();
        seen.samples.clear();
        store(0x3000, spu2test::blockBytes(blocks));
        keyOn(0, 0x3000, pitch);
        run(48000);
        const spu2test::fs::path wav = folder / "tone.wav";
        spu2test::writeWav(wav, seen.samples);
        const spu2test::SoxStat stat = spu2test::soxStat(wav);
        const double hz = pitch == 0x1000 ? 1000 : 2000;
        EXPECT_NEAR(stat.roughFrequency, hz, hz * 0.05) << "pitch 0x" << std::hex << pitch;
        // A sine's RMS is its peak over the square root of 2: 8000 gives about 0.173 of full
        // scale.
        EXPECT_NEAR(stat.rms, 8000 / std::sqrt(2.0) / 32768, 0.01)
            << "pitch 0x" << std::hex << pitch;
    }
}

TEST(Spu2Gaussian, TheTableHasTheDocumentedValuesAndLayout) {
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(GaussianTable[i], -1) << i;
    EXPECT_EQ(GaussianTable[255], 4807);
    EXPECT_EQ(GaussianTable[256], 4871);
    EXPECT_EQ(GaussianTable[511], 22963);
    // The rows fix the layout: row 0 matches table entries 255, 511, 256 and 0, and row 255 has
    // the same four values in reverse.
    struct Row {
        int index;
        int16_t taps[4];
    };
    for (const Row& r : {Row{0, {4807, 22963, 4871, -1}}, Row{128, {412, 15855, 15948, 424}},
                         Row{255, {-1, 4871, 22963, 4807}}})
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(GaussianRows[r.index][k], r.taps[k]) << "row " << r.index << " tap " << k;
    // Each row weighs four samples to just under unity.
    for (int i = 0; i < 256; ++i) {
        const int sum =
            GaussianRows[i][0] + GaussianRows[i][1] + GaussianRows[i][2] + GaussianRows[i][3];
        // 32640 of 32768 is about 0.996; the 2 allows for rounding, as in row 128, whose taps add
        // up to 32639.
        EXPECT_NEAR(sum, 32640, 2) << "row " << i;
    }
}

} // namespace
