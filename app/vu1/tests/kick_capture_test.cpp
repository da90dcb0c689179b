// The replay engine against the runtime's own VIF1 processing: the same
// sends, from the same VU1 memory and VIF registers, must give the same GIF
// packets of the same kinds in the same order and the same memory; and the
// cases at the edges of the command set one by one.

#include "veskar2/vu1/kick_capture.h"

#include "vif_streams.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"
#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "demo_vu1_data.h"

namespace {

using namespace veskar2;
using vu1_test::capturedPackets;
using vu1_test::Packet;
using vu1_test::Stream;
using vu1_test::vifCode;

// Runs the same VIF1 sends twice and compares what comes out: once through PS2Memory, whose
// callbacks start qnvu's VU1, and once through KickCapture::replaySend. Both sides work in the one
// VU1 memory that qnvu owns, so a comparison saves the starting bytes, runs live, puts the bytes
// back and only then replays. One sink receives XGKICK packets at a time, so it has to be switched
// before each side runs. Live packets gather in this global, while the capture keeps its own
// records. The later tests use the capture or the hash alone, with expected values written out by
// hand.
std::vector<Packet> livePackets;

// Kind 1 marks an XGKICK packet; the GIF callback set up in the fixture uses kind 2. The bytes are
// copied, so a stored packet stays the same when VU1 memory is overwritten later.
void liveSink(void*, const std::uint8_t* p, std::uint32_t size, std::uint32_t) {
    livePackets.push_back({1, std::vector<std::uint8_t>(p, p + size)});
}

// Both recompilers are off, and qnvuInit and useSink both build their options here, so switching
// the sink never changes how the programs are run.
QnvuConfig interpreterConfig(XgkickSink sink, void* context) {
    QnvuConfig c;
    c.vu1Recompiler = 0;
    c.vu0Recompiler = 0;
    c.sink = sink;
    c.sinkContext = context;
    return c;
}

// The engine is started once for the suite, while the runtime and the capture are new for each
// test. VU1 memory therefore carries over from test to test, and a test that depends on its
// contents has to fill it first.
class KickCaptureTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(qnvuInit(interpreterConfig(liveSink, nullptr), &error)) << error;
    }

    void SetUp() override {
        // The runtime must take qnvu's arrays as its VU1 memory while it is being set up. The
        // pointers are withdrawn afterwards, and the assertion on vu1Data shows that this runtime
        // still uses qnvu's array.
        setExternalVu1Memory(qnvuVu1MicroMemory(), qnvuVu1DataMemory());
        live = std::make_unique<PS2Memory>();
        ASSERT_TRUE(live->initialize(PS2Memory::rdramSize));
        setExternalVu1Memory(nullptr, nullptr);
        ASSERT_EQ(live->vu1Data(), qnvuVu1DataMemory());
        live->setGifPacketCallback([](const std::uint8_t* p, std::uint32_t n) {
            livePackets.push_back({2, std::vector<std::uint8_t>(p, p + n)});
        });
        // TOP and ITOP go to qnvu before the program runs, because the program may read them from
        // its first instruction on.
        live->setVu1StartCallback([](std::uint32_t pc, std::uint32_t top, std::uint32_t itop) {
            qnvuSetVif1Top(top, itop);
            qnvuExecVu1(pc, 16777216);
        });
        // The start address 0xFFFFFFFF stands for going on where the last program ended, which is
        // what MSCNT asks for.
        live->setVu1ContinueCallback([](std::uint32_t top, std::uint32_t itop) {
            qnvuSetVif1Top(top, itop);
            qnvuExecVu1(0xFFFFFFFFu, 16777216);
        });
        capture.dataMemory = qnvuVu1DataMemory();
        capture.microMemory = qnvuVu1MicroMemory();
        capture.timing = 0;
        livePackets.clear();
    }

    // Call this before running either side. With the wrong sink set, kicks would land in the other
    // side's record and the comparison would fail.
    void useSink(XgkickSink sink, void* context) {
        qnvuSetOptions(interpreterConfig(sink, context));
    }

    // The live VIF registers in the capture's form.
    void expectSameRegisters() {
        const VifRegisters& r = live->vif1Regs();
        EXPECT_EQ(capture.cycle, r.cycle);
        EXPECT_EQ(capture.mode, r.mode);
        EXPECT_EQ(capture.mask, r.mask);
        EXPECT_EQ(0, std::memcmp(capture.row, r.row, 16));
        EXPECT_EQ(0, std::memcmp(capture.col, r.col, 16));
        EXPECT_EQ(capture.offset, r.ofst);
        EXPECT_EQ(capture.base, r.base);
        EXPECT_EQ(capture.tops, r.tops);
        EXPECT_EQ(capture.itops, r.itops);
        // The capture keeps the double-buffer flag as a number of its own, while the runtime keeps
        // it as a bit of STAT, so only their truth values are compared.
        EXPECT_EQ(capture.dbf != 0, (r.stat & vifStatDbf) != 0);
        EXPECT_EQ(capture.pendingImage, live->directRemaining());
    }

    std::unique_ptr<PS2Memory> live;
    KickCapture capture;
};

// Sends run live, then again on the capture from the memory they started
// from, one after the other so that the VIF registers and a pending IMAGE
// carry from send to send on both sides.
TEST_F(KickCaptureTest, RandomStreamsReplayAsTheRuntimeRunsThem) {
    // The fixed seed gives the same streams each time, so the run number printed on a failure is
    // enough to find it again.
    std::mt19937 rng(0x5EED);
    std::vector<std::uint8_t> micro(kVu1MemoryBytes), data(kVu1MemoryBytes);
    int sendsChecked = 0;
    std::size_t packets = 0;
    int endedOwingImage = 0;
    std::uint32_t cycle = 0x0101;
    for (int run = 0; run < 60; ++run) {
        std::vector<Stream> sends;
        // The live registers are not reset between runs, so the CYCLE value used for building
        // sends is carried along too, through streamCycle and back into cycle at the end of the
        // run.
        std::uint32_t streamCycle = cycle;
        for (int n = 0; n < 4; ++n)
            sends.push_back(vu1_test::randomSend(rng, streamCycle));
        // Random data makes a stray or missing write show up in the memory comparison. Micro
        // memory starts from zero.
        for (std::size_t i = 0; i < kVu1MemoryBytes; ++i) {
            qnvuVu1DataMemory()[i] = static_cast<std::uint8_t>(rng());
            qnvuVu1MicroMemory()[i] = 0;
        }
        // Saved before the live run, which overwrites the very memory that the replay has to start
        // from.
        std::memcpy(data.data(), qnvuVu1DataMemory(), kVu1MemoryBytes);
        std::memcpy(micro.data(), qnvuVu1MicroMemory(), kVu1MemoryBytes);
        // Both sides start from the live registers.
        const VifRegisters startRegs = live->vif1Regs();
        // Read before the live run, like the registers, since an IMAGE left open by the previous
        // run decides how the first bytes of this one are taken.
        const std::uint32_t startPending = live->directRemaining();

        useSink(liveSink, nullptr);
        livePackets.clear();
        for (const Stream& s : sends)
            live->processVif1Data(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
        // The result is copied out here, along with both memories below, because the replay writes
        // over the same VU1 memory.
        const std::vector<Packet> expected = livePackets;
        std::vector<std::uint8_t> liveData(qnvuVu1DataMemory(),
                                           qnvuVu1DataMemory() + kVu1MemoryBytes);
        std::vector<std::uint8_t> liveMicro(qnvuVu1MicroMemory(),
                                            qnvuVu1MicroMemory() + kVu1MemoryBytes);

        std::memcpy(qnvuVu1DataMemory(), data.data(), kVu1MemoryBytes);
        std::memcpy(qnvuVu1MicroMemory(), micro.data(), kVu1MemoryBytes);
        // The capture is set from the registers as they were before the live run. Taking them from
        // the live side now would start the replay from the end state.
        capture.cycle = startRegs.cycle;
        capture.mode = startRegs.mode;
        capture.mask = startRegs.mask;
        std::memcpy(capture.row, startRegs.row, 16);
        std::memcpy(capture.col, startRegs.col, 16);
        capture.offset = startRegs.ofst;
        capture.base = startRegs.base;
        capture.tops = startRegs.tops;
        capture.itops = startRegs.itops;
        capture.dbf = (startRegs.stat & vifStatDbf) ? 1 : 0;
        capture.pendingImage = startPending;
        // The registers are already set at this point, so the replay relies on clear() dropping
        // the records and leaving the registers alone.
        capture.clear();
        useSink(KickCapture::collectSink, &capture);
        for (const Stream& s : sends)
            EXPECT_TRUE(
                capture.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
        ASSERT_EQ(capturedPackets(capture), expected) << "run " << run;
        ASSERT_EQ(0, std::memcmp(liveData.data(), qnvuVu1DataMemory(), kVu1MemoryBytes))
            << "run " << run;
        ASSERT_EQ(0, std::memcmp(liveMicro.data(), qnvuVu1MicroMemory(), kVu1MemoryBytes))
            << "run " << run;
        // Equal packets and memory do not show a wrong register that only a later send would use,
        // so the end registers are compared as well.
        expectSameRegisters();
        cycle = streamCycle;
        sendsChecked += 4;
        packets += expected.size();
        endedOwingImage += capture.pendingImage != 0;
    }
    // 60 runs of 4 sends make 240. The two checks after it keep the test from passing on streams
    // that produce hardly any packets or never leave an IMAGE open across runs.
    EXPECT_EQ(sendsChecked, 240);
    EXPECT_GT(packets, 100u);
    EXPECT_GT(endedOwingImage, 3);
}

// The demo's frames, its program loaded by the first: XGKICKs and memory
// as the runtime's VIF1 with qnvu's VU1 gives them.
TEST_F(KickCaptureTest, DemoSendsReplayWithTheirKicks) {
    // No registers are copied in this test: the runtime and the capture are both new from SetUp,
    // so it is enough to clear the memory before each side.
    std::memset(qnvuVu1DataMemory(), 0, kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    std::vector<Stream> sends;
    for (int frame = 0; frame < 4; ++frame) {
        Stream s;
        // The count is in words, hence the 4. The flag is true for frame 0 alone, so the later
        // frames depend on the program still being in micro memory.
        s.bytes.resize(demo_vif1_word_count(frame == 0) * 4);
        demo_vif1_words(reinterpret_cast<unsigned int*>(s.bytes.data()), frame, frame == 0);
        sends.push_back(s);
    }
    useSink(liveSink, nullptr);
    for (const Stream& s : sends)
        live->processVif1Data(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
    const std::vector<Packet> expected = livePackets;
    ASSERT_EQ(expected.size(), 4u);
    std::vector<std::uint8_t> liveData(qnvuVu1DataMemory(), qnvuVu1DataMemory() + kVu1MemoryBytes);

    std::memset(qnvuVu1DataMemory(), 0, kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    useSink(KickCapture::collectSink, &capture);
    for (const Stream& s : sends)
        EXPECT_TRUE(capture.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
    EXPECT_EQ(capturedPackets(capture), expected);
    EXPECT_EQ(0, std::memcmp(liveData.data(), qnvuVu1DataMemory(), kVu1MemoryBytes));
    EXPECT_EQ(capture.programsStarted, 4u);
    EXPECT_EQ(capture.mpgCount, 1u);
    ASSERT_EQ(capture.kickPrograms.size(), 4u);
    EXPECT_EQ(capture.kickPrograms[3], 3u) << "the counter before the program's own count";
    EXPECT_EQ(capture.kickReplayValues[0], 0xFFFFFFFFu);
    // There is one entry for each replaySend call, holding how many records existed when it began.
    // Each frame adds one kick, which gives 0, 1, 2, 3.
    EXPECT_EQ(capture.callStarts, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A quadword is 16 bytes and a lane 4, so quad 5, lane 2 is read at byte 88. Lanes run from 0 to
// 3.
std::uint32_t quadWord(std::uint32_t quad, int lane) {
    std::uint32_t v;
    std::memcpy(&v, qnvuVu1DataMemory() + quad * 16 + lane * 4, 4);
    return v;
}

// The address is in bytes and each pair is given as lower, then upper. The pair after the E bit
// still executes, so a nop pair is placed there and the whole program takes 16 bytes.
void placeEnd(std::uint32_t address) {
    vuasm::place(
        qnvuVu1MicroMemory(), address,
        {{vuasm::nopLower(), vuasm::nop() | vuasm::eBit}, {vuasm::nopLower(), vuasm::nop()}});
}

// A branch counts from the pair after it, so -1 leads back to the branch itself. The second pair
// is its delay slot. Micro memory is written directly here, so qnvu has to be told of the change.
void placeEndlessLoop() {
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    vuasm::place(qnvuVu1MicroMemory(), 0,
                 {{vuasm::b(-1), vuasm::nop()}, {vuasm::nopLower(), vuasm::nop()}});
    qnvuMicroMemoryChanged(0);
}

// Lets a program left running end at once.
void endTheLoop() {
    // The loop can be stopped at byte 0 or at byte 8, so both pairs get an E bit. The second call
    // overwrites the first one's delay slot and puts a new one at byte 16. The engine is shared by
    // the suite, so a program left running would reach into the next test.
    placeEnd(0);
    placeEnd(8);
    qnvuMicroMemoryChanged(0);
    qnvuFinishVu1(100);
    ASSERT_FALSE(qnvuVu1RunState());
}

// build fills the last send and may replay earlier ones on the same capture itself. The test then
// replays what is left in the stream, and check receives the result of that last replay only.
struct EdgeCase {
    const char* name;
    void (*build)(Stream&, KickCapture&);
    void (*check)(const KickCapture&, bool result);
};

// Each case gets a new capture, data memory filled with 0xEE and programs that end at once at the
// addresses used by its starts, so no case depends on another.
const EdgeCase kEdges[] = {
    {"a send under 4 bytes records nothing",
     [](Stream& s, KickCapture&) {
         s.bytes = {0x11, 0x00, 0x00};
     },
     [](const KickCapture& k, bool result) {
         EXPECT_TRUE(result);
         EXPECT_TRUE(k.order.empty());
         EXPECT_EQ(k.callStarts, (std::vector<std::uint64_t>{0}));
     }},
    {"two MSCALs after OFFSET double-buffer",
     [](Stream& s, KickCapture& k) {
         // BASE is 0x100 and OFFSET 0x80. The first MSCAL runs with TOP 0x100 and then sets TOPS
         // to 0x100 + 0x80 = 0x180 with DBF 1; the second swaps them back.
         s.words({vifCode(0x03, 0x100), vifCode(0x02, 0x80), vifCode(0x14, 0x3FF0)});
         EXPECT_TRUE(k.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
         EXPECT_EQ(k.tops, 0x180u) << "the first start ran with TOP = BASE";
         EXPECT_EQ(k.dbf, 1u);
         s = Stream{};
         s.word(vifCode(0x14, 0x3FF0));
     },
     [](const KickCapture& k, bool result) {
         EXPECT_TRUE(result);
         EXPECT_EQ(k.tops, 0x100u) << "the second ran with BASE + OFFSET";
         EXPECT_EQ(k.dbf, 0u);
         EXPECT_EQ(k.programsStarted, 2u);
     }},
    {"MSCNT and MSCALF are counted",
     [](Stream& s, KickCapture&) {
         s.words({vifCode(0x17, 0), vifCode(0x15, 0x3FF0)});
     },
     [](const KickCapture& k, bool) {
         EXPECT_EQ(k.mscnts, 1u);
         EXPECT_EQ(k.mscalfs, 1u);
     }},
    {"DIRECT 0 in a short send records what is there and ends",
     [](Stream& s, KickCapture&) {
         // Three NOP words put the DIRECT code in the last word of a quadword, so its data starts
         // aligned. A count of 0 means 65536 quadwords, far more than the two that follow.
         s.words({0, 0, 0, vifCode(0x50, 0)});
         s.quad(vu1_test::gifTag(1, true, 0, 1), 0x0E);
         s.quad(1, 2);
         s.words({vifCode(0x01, 0x0404)});
     },
     [](const KickCapture& k, bool result) {
         EXPECT_TRUE(result);
         ASSERT_EQ(k.directEntries.size(), 1u);
         // Only whole quadwords are recorded: the tag and one more make 32 bytes. The STCYCL word
         // still counts as DIRECT data and is not run, so CYCLE keeps its 0.
         EXPECT_EQ(k.directEntries[0].size, 32u);
         EXPECT_EQ(k.cycle, 0u) << "the words after it are not run";
     }},
    {"a long IMAGE continues into the next send with its own tags",
     [](Stream& s, KickCapture& k) {
         // The DIRECT carries the tag and one quadword, but the tag asks for three, so two are
         // still owed when the send ends.
         s.words({0, 0, 0, vifCode(0x50, 2)});
         s.quad(vu1_test::gifTag(3, true, 2, 0), 0);
         s.quad(0x11, 0x11);
         Stream next;
         next.quad(0x22, 0x22);
         next.quad(0x33, 0x33);
         k.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
         EXPECT_EQ(k.pendingImage, 2u);
         s = Stream{};
         s.quad(0x22, 0x22);
         k.replaySend(s.bytes.data(), 16);
         s = Stream{};
         s.quad(0x33, 0x33);
     },
     [](const KickCapture& k, bool) {
         EXPECT_EQ(k.pendingImage, 0u);
         // One entry comes from each send. Both continuations hold a new tag with NLOOP 1 and one
         // quadword of data, 32 bytes together.
         ASSERT_EQ(k.directEntries.size(), 3u);
         std::uint64_t tag1, tag2;
         std::memcpy(&tag1, k.directBytes.data() + k.directEntries[1].offset, 8);
         std::memcpy(&tag2, k.directBytes.data() + k.directEntries[2].offset, 8);
         EXPECT_EQ(tag1, vu1_test::gifTag(1, false, 2, 0));
         EXPECT_EQ(tag2, vu1_test::gifTag(1, true, 2, 0)) << "EOP only on the last piece";
         EXPECT_EQ(k.directEntries[2].size, 32u);
     }},
    {"CL 4 WL 2 skips",
     [](Stream& s, KickCapture&) {
         // CYCLE holds CL in its low byte and WL in the next. Two quadwords are written out of
         // every four addresses, so six of them land at 0, 1, 4, 5, 8 and 9.
         s.words({vifCode(0x01, 0x0204), vifCode(0x6C, 0, 6)});
         for (std::uint32_t i = 0; i < 6; ++i)
             s.quad(i + 1, 0);
     },
     [](const KickCapture&, bool) {
         const std::uint32_t at[] = {0, 1, 4, 5, 8, 9};
         for (std::uint32_t i = 0; i < 6; ++i)
             EXPECT_EQ(quadWord(at[i], 0), i + 1) << at[i];
         EXPECT_EQ(quadWord(2, 0), 0xEEEEEEEEu);
     }},
    {"CL 1 WL 2 fills from ROW",
     [](Stream& s, KickCapture&) {
         // The count of 5 covers written quadwords, filled ones included. Addresses 0, 2 and 4
         // take data and 1 and 3 take ROW, so three quadwords of input are the full amount.
         s.words({vifCode(0x30, 0), 7, 7, 7, 7, vifCode(0x01, 0x0201), vifCode(0x6C, 0, 5)});
         for (std::uint32_t i = 0; i < 3; ++i)
             s.quad(i + 1, 0);
     },
     [](const KickCapture& k, bool) {
         for (std::uint32_t i = 0; i < 5; ++i)
             EXPECT_EQ(quadWord(i, 0), i % 2 == 0 ? i / 2 + 1 : 7u) << i;
         EXPECT_EQ(k.unpacksIncomplete, 0u);
     }},
    {"MPG at 0x7FF wraps",
     [](Stream& s, KickCapture&) {
         // 0x7FF * 8 is 0x3FF8, the last instruction slot. Words 1 and 2 fill it, and the second
         // instruction, words 3 and 4, goes to address 0.
         s.word(vifCode(0x4A, 0x7FF, 4));
         for (std::uint32_t i = 0; i < 8; ++i)
             s.word(i + 1);
     },
     [](const KickCapture& k, bool) {
         std::uint32_t end, start;
         std::memcpy(&end, k.microMemory + 0x3FF8, 4);
         std::memcpy(&start, k.microMemory, 4);
         EXPECT_EQ(end, 1u);
         EXPECT_EQ(start, 3u);
         EXPECT_EQ(k.mpgCount, 1u);
         EXPECT_EQ(k.microChanged, 1u);
     }},
    {"an UNPACK short of data writes nothing and ends",
     [](Stream& s, KickCapture&) {
         // Two quadwords need eight words and five are there. Even the first quadword, which is
         // complete, must not be written.
         s.words({vifCode(0x6C, 0, 2), 1, 2, 3, 4, 5});
     },
     [](const KickCapture& k, bool result) {
         EXPECT_TRUE(result);
         EXPECT_EQ(k.unpacksIncomplete, 1u);
         EXPECT_EQ(quadWord(0, 0), 0xEEEEEEEEu);
     }},
    {"unknown codes are skipped",
     [](Stream& s, KickCapture&) {
         s.words({vifCode(0x08, 0), vifCode(0x7E & 0x5F, 0)});
     },
     [](const KickCapture& k, bool) { EXPECT_EQ(k.unknownCommands, 2u); }},
};

// The sink's context is the fixture's capture and not the k of each case. The programs placed here
// end without a kick; a case that kicks would need the sink set to its own k.
TEST_F(KickCaptureTest, EdgeCases) {
    useSink(KickCapture::collectSink, &capture);
    for (const EdgeCase& edge : kEdges) {
        SCOPED_TRACE(edge.name);
        KickCapture k;
        k.dataMemory = qnvuVu1DataMemory();
        k.microMemory = qnvuVu1MicroMemory();
        k.timing = 0;
        // The 0xEE fill lets a check tell a quadword that was skipped from one that was written.
        std::memset(qnvuVu1DataMemory(), 0xEE, kVu1MemoryBytes);
        // A program that ends at once, where the starts point.
        std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
        placeEnd(0);
        // MSCAL addresses count 8-byte instructions and wrap in 16 KB: 0x3FF0 * 8 is 0x1FF80,
        // which wraps to 0x3F80.
        placeEnd((0x3FF0 * 8) & 0x3FFF);
        qnvuMicroMemoryChanged(0);
        Stream s;
        edge.build(s, k);
        const bool result =
            k.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
        edge.check(k, result);
    }
}

TEST_F(KickCaptureTest, ACancelByteStopsTheReplay) {
    useSink(KickCapture::collectSink, &capture);
    // The byte is set before the call, so even the complete DIRECT packet at the front of the send
    // must not be recorded.
    std::uint8_t cancel = 1;
    capture.cancel = &cancel;
    Stream s;
    s.words({0, 0, 0, vifCode(0x50, 1)});
    s.quad(vu1_test::gifTag(0, true, 0, 1), 0);
    EXPECT_FALSE(capture.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
    EXPECT_TRUE(capture.order.empty());
    EXPECT_EQ(capture.stopped, 1u);
    // Stopped stays until a state is loaded.
    cancel = 0;
    EXPECT_FALSE(capture.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
    // Resetting the flag by hand lets the capture run again. Three bytes hold no whole command, so
    // the call succeeds without running anything.
    capture.stopped = 0;
    const std::uint8_t tiny[3] = {};
    EXPECT_TRUE(capture.replaySend(tiny, 3));
}

// A program that never ends, cut into slices: a cancel set from another
// thread stops it within one slice.
TEST_F(KickCaptureTest, ACancelFromAnotherThreadStopsWithinASlice) {
    useSink(KickCapture::collectSink, &capture);
    placeEndlessLoop();
    // The cancel byte is looked at between slices, so the slice length bounds how long a stop can
    // take. The limit is set to the largest value so that it does not end the loop first.
    capture.cycleSlice = 2048;
    capture.cycleLimit = 0xFFFFFFFFu;
    std::uint8_t cancel = 0;
    capture.cancel = &cancel;
    std::atomic<bool> started{false};
    std::thread setter([&] {
        while (!started.load())
            std::this_thread::yield();
        // The flag is a plain byte shared by two threads, so the store goes through atomic_ref. It
        // may land before the first slice or during any later one, and the result is the same.
        std::atomic_ref<std::uint8_t>(cancel).store(1);
    });
    Stream s;
    s.word(vifCode(0x14, 0));
    started.store(true);
    EXPECT_FALSE(capture.replaySend(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size())));
    setter.join();
    // A zero here shows that the cancel ended the program and not the cycle limit.
    EXPECT_EQ(capture.programsCut, 0u);
    EXPECT_EQ(capture.stopped, 1u);
    endTheLoop();
}

TEST_F(KickCaptureTest, ARunStepLimitAndTheCycleLimitStop) {
    useSink(KickCapture::collectSink, &capture);
    placeEndlessLoop();
    // Slices of 1000 cycles reach the limit of 5000 after five steps, and the program then counts
    // as cut.
    capture.cycleSlice = 1000;
    capture.cycleLimit = 5000;
    Stream s;
    s.word(vifCode(0x14, 0));
    EXPECT_FALSE(capture.replaySend(s.bytes.data(), 4));
    EXPECT_EQ(capture.programsCut, 1u);
    EXPECT_EQ(capture.steps, 5u);
    endTheLoop();
    placeEndlessLoop();
    capture.stopped = 0;
    capture.cycleLimit = 16777216;
    // The step limit is compared with the running total, which is not reset between sends: with 5
    // steps behind it, the limit is 7 and two more slices run.
    capture.stepLimit = capture.steps + 2;
    EXPECT_FALSE(capture.replaySend(s.bytes.data(), 4));
    EXPECT_EQ(capture.steps, capture.stepLimit);
    endTheLoop();
}

// An independent reading of the hash's rule.
std::uint64_t modelHash(std::uint64_t h, const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        std::uint64_t w = 0;
        // Going from byte 7 down leaves the first byte lowest, so the word is little-endian on any
        // host: 1, 2 and six zeros give 0x0201.
        for (int k = 7; k >= 0; --k)
            w = (w << 8) | b[i + static_cast<std::size_t>(k)];
        h = h ^ w;
        h = h * 0x9E3779B97F4A7C15ull;
        // Multiplication carries changes upwards only, so the shift brings the high bits back down
        // before the next word.
        h = h ^ (h >> 29);
    }
    // The bytes after the last whole word are mixed in one by one with a different multiplier. For
    // 8197 bytes that is 1024 words and then 5 bytes.
    for (; i < b.size(); ++i) {
        h = (h ^ b[i]) * 0x100000001B3ull;
    }
    return h;
}

TEST(Vu1Hash64, MatchesTheRule) {
    // With length 0 nothing is read, so null is accepted and the seed comes back unchanged.
    EXPECT_EQ(vu1Hash64(kKickHashSeed, nullptr, 0), kKickHashSeed);
    const std::vector<std::uint8_t> three = {1, 2, 3};
    std::uint64_t h = kKickHashSeed;
    for (std::uint8_t b : three)
        h = (h ^ b) * 0x100000001B3ull;
    EXPECT_EQ(vu1Hash64(kKickHashSeed, three.data(), 3), h);
    std::vector<std::uint8_t> big(8192 + 5);
    std::mt19937 rng(7);
    for (auto& b : big)
        b = static_cast<std::uint8_t>(rng());
    // 8192 divides by 8, so this block has no tail. The last check uses all 8197 bytes and another
    // seed, to cover both paths together.
    std::vector<std::uint8_t> block(big.begin(), big.begin() + 8192);
    EXPECT_EQ(vu1Hash64(kKickHashSeed, block.data(), block.size()),
              modelHash(kKickHashSeed, block));
    EXPECT_EQ(vu1Hash64(3, big.data(), big.size()), modelHash(3, big));
}

TEST(ReplayRecords, VersionWordAndFreshState) {
    EXPECT_EQ(kReplayVersionWord, 0x10001D8000320ull);
    Vu1State s;
    EXPECT_EQ(s.data.size(), kVu1MemoryBytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.data.data()) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.micro.data()) % 32, 0u);
    EXPECT_TRUE(s.snapshot.empty());
    // Taken before the move, since afterwards the storage belongs to the new state.
    const std::uint8_t* moved = s.data.data();
    Vu1State t = std::move(s);
    EXPECT_EQ(t.data.data(), moved) << "a move hands the storage over";
}

TEST_F(KickCaptureTest, OneStateAndSendReplayTheSameTwice) {
    useSink(KickCapture::collectSink, &capture);
    std::memset(qnvuVu1DataMemory(), 0, kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    // The first send carries the program and the later one does not, so the second can only kick
    // if the loaded state brings the program back.
    Stream first;
    first.bytes.resize(demo_vif1_word_count(1) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(first.bytes.data()), 0, 1);
    ASSERT_TRUE(
        capture.replaySend(first.bytes.data(), static_cast<std::uint32_t>(first.bytes.size())));
    Vu1State state;
    capture.saveState(state);
    EXPECT_EQ(std::string(state.snapshot.begin(), state.snapshot.begin() + 4), "QVU1");
    Stream send;
    send.bytes.resize(demo_vif1_word_count(0) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(send.bytes.data()), 7, 0);
    std::vector<std::uint8_t> images[2];
    for (auto& image : images) {
        // Something else runs in between.
        std::memset(qnvuVu1DataMemory(), 0x5A, kVu1MemoryBytes);
        ASSERT_TRUE(capture.loadState(state));
        capture.clear();
        ASSERT_TRUE(
            capture.replaySend(send.bytes.data(), static_cast<std::uint32_t>(send.bytes.size())));
        image = vu1_test::recordImage(capture);
    }
    // clear() runs before each replay, so this counts the kick of the last one alone.
    EXPECT_EQ(capture.kickEntries.size(), 1u);
    EXPECT_EQ(images[0], images[1]);
    // Only data memory is overwritten between the loads, so micro memory already matches the saved
    // state.
    EXPECT_EQ(capture.microReloads, 0u) << "an unchanged micro memory is not reloaded";
    // A snapshot that qnvu refuses.
    Vu1State broken = state;
    // This spoils the first letter of the QVU1 mark checked above.
    broken.snapshot[0] = 'X';
    EXPECT_FALSE(capture.loadState(broken));
}

} // namespace
