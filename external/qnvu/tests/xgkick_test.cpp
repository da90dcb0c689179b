// XGKICK delivery through a recording sink: the tag walk, the in-place and
// buffered paths, the wrap at the end of data memory, the timed transfer,
// the check mode and a force stop in the middle of a timed transfer.

#include "qnvu/Qnvu.h"

#include "child_run.h"
#include "platform/log.h"
#include "vu_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vuasm;

namespace {

struct Delivery {
    std::vector<std::uint8_t> bytes;
    std::uint32_t position;
    bool marker; // a log line ("force-stopping") arrived here instead
    std::string line;
};
std::vector<Delivery> seen;

void recordPacket(void* context, const std::uint8_t* packet, std::uint32_t size,
                  std::uint32_t position) {
    EXPECT_EQ(context, &seen);
    seen.push_back({{packet, packet + size}, position, false, {}});
}
void recordLine(int, int, std::string_view text) {
    seen.push_back({{}, 0, true, std::string(text)});
}

// A GIF tag: NLOOP, EOP, FLG, NREG (0 stands for 16).
void putTag(std::uint8_t* at, std::uint32_t nloop, bool eop, std::uint32_t flg,
            std::uint32_t nreg) {
    const std::uint64_t tag = (nloop & 0x7FFF) | (std::uint64_t{eop} << 15) |
                              (std::uint64_t{flg & 3} << 58) | (std::uint64_t{nreg & 15} << 60);
    std::memcpy(at, &tag, 8);
    std::memset(at + 8, 0, 8);
}

// An image packet of one tag at a data-memory byte offset: 16 + 16 x nloop
// bytes, the data quadwords filled with a pattern of the seed.
std::uint32_t putImagePacket(std::uint32_t offset, std::uint32_t nloop, std::uint8_t seed) {
    std::uint8_t* data = qnvu::memories.vu1Data;
    offset &= 0x3FFF;
    putTag(data + offset, nloop, true, 2, 1);
    for (std::uint32_t i = 16; i < 16 + 16 * nloop; ++i)
        data[(offset + i) & 0x3FFF] = static_cast<std::uint8_t>(seed + i);
    return 16 + 16 * nloop;
}

std::vector<std::uint8_t> dataBytes(std::uint32_t offset, std::uint32_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::uint32_t i = 0; i < size; ++i)
        out[i] = qnvu::memories.vu1Data[(offset + i) & 0x3FFF];
    return out;
}

// qnvu's two ms_abi entry points, called through plain functions of their
// own: GCC 12 under ThreadSanitizer got the stack-slot offsets wrong after
// the shadow-space adjustment of such a call made straight from a test body
// with a realigned frame (the check after the first kick read its operands
// and its result slot from the wrong places and crashed).
[[gnu::noinline]] void kick(std::uint32_t vi) {
    qnvuXgkick(vi);
}
[[gnu::noinline]] void transfer(std::uint32_t flush) {
    qnvuXgkickTransfer(flush);
}

std::size_t buffered() {
    std::size_t size = 0;
    std::uint32_t start = 0;
    qnvu::copyBufferBytes(&size, &start);
    return size;
}

class QnvuXgkick : public ::testing::Test {
protected:
    void SetUp() override { configure(false, true); }
    void TearDown() override {
        logSetSink(0, nullptr);
        configure(false, false, true);
    }
    // The untimed XGKICK call serves compiled code, so VU1 is on its
    // recompiler unless a test asks for the interpreter.
    void configure(bool timed, bool withSink, bool interpreter = false) {
        QnvuConfig c;
        c.vu1Recompiler = interpreter ? 0 : 1;
        c.xgkickSync = timed ? 1 : 0;
        c.sink = withSink ? recordPacket : nullptr;
        c.sinkContext = withSink ? &seen : nullptr;
        std::string error;
        ASSERT_TRUE(qnvuInit(c, &error));
        qnvu::resetRegisterBlocks();
        std::memset(&qnvu::memories, 0, sizeof(qnvu::memories));
        seen.clear();
    }
};

TEST_F(QnvuXgkick, PacketSizesFollowTheTags) {
    std::uint8_t* data = qnvu::memories.vu1Data;
    struct Case {
        std::uint32_t nloop, flg, nreg, bytes;
    };
    const Case cases[] = {
        {1, 0, 0, 272},     // packed, NREG 0 counts as 16
        {3, 0, 2, 16 + 96}, // packed: NLOOP x NREG quadwords
        {3, 1, 3, 16 + 80}, // reglist: (9 + 1) / 2 quadwords
        {2, 1, 1, 16 + 16}, // reglist: (2 + 1) / 2 rounds down
        {5, 2, 7, 16 + 80}, // image: NLOOP quadwords whatever NREG says
        {4, 3, 0, 16 + 64}, // FLG 3 is image too
        {0, 0, 4, 16},      // a tag with no data
    };
    for (const Case& c : cases) {
        putTag(data + 0x100, c.nloop, true, c.flg, c.nreg);
        EXPECT_EQ(qnvuGifPacketSize(0, data, 0x100, 0xFFFFFFFFu, false), c.bytes)
            << c.nloop << " " << c.flg << " " << c.nreg;
        seen.clear();
        kick(0x10);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].bytes.size(), c.bytes);
        EXPECT_EQ(seen[0].position, 0x10u);
    }
    // The size limit cuts the walk short.
    putTag(data + 0x100, 1, true, 0, 0);
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x100, 100, false), 100u);
}

TEST_F(QnvuXgkick, TwoTagsWithOneEopAreOnePacket) {
    std::uint8_t* data = qnvu::memories.vu1Data;
    putTag(data + 0x200, 2, false, 2, 1); // 48 bytes
    putTag(data + 0x230, 1, true, 0, 3);  // 64 bytes
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x200, 0xFFFFFFFFu, false), 112u);
    kick(0x20);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x200, 112));
    EXPECT_EQ(seen[0].position, 0x20u);
    EXPECT_EQ(buffered(), 0u);
}

TEST_F(QnvuXgkick, EightBytesTakeTheBufferedPathAndTheRestCompletesThePacket) {
    const std::uint32_t size = putImagePacket(0x400, 2, 9);
    const std::uint64_t before = qnvuXgkickPacketCount();
    EXPECT_EQ(qnvuXgkickDeliver(qnvu::memories.vu1Data + 0x400, 8), 8u);
    EXPECT_TRUE(seen.empty());
    std::size_t held = 0;
    std::uint32_t start = 0;
    qnvu::copyBufferBytes(&held, &start);
    EXPECT_EQ(held, 8u);
    EXPECT_EQ(start, 0x40u);
    qnvuXgkickDeliver(qnvu::memories.vu1Data + 0x408, size - 8);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x400, size));
    EXPECT_EQ(seen[0].position, 0x40u);
    EXPECT_EQ(qnvuXgkickPacketCount(), before + 1);
    EXPECT_EQ(buffered(), 0u);
}

TEST_F(QnvuXgkick, APacketFrom0x3FF0IsDeliveredOnceAcrossTheWrap) {
    putImagePacket(0x3FF0, 2, 0x31); // 48 bytes: one quadword before the end
    kick(0x3FF);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].position, 0x3FFu);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x3FF0, 48));
    EXPECT_EQ(buffered(), 0u);
    // The VI value is masked to a quadword of data memory.
    seen.clear();
    kick(0xFFFF);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].position, 0x3FFu);
}

TEST_F(QnvuXgkick, WithoutASinkPacketsAreStillCounted) {
    configure(false, false);
    putImagePacket(0, 1, 1);
    putImagePacket(32, 3, 2);
    const std::uint64_t before = qnvuXgkickPacketCount();
    kick(0);
    kick(2);
    qnvuXgkickDeliver(qnvu::memories.vu1Data, 32 + 64);
    EXPECT_EQ(qnvuXgkickPacketCount(), before + 4);
}

TEST_F(QnvuXgkick, EachPacketOfABufferedPassHasItsOwnPosition) {
    // Three packets behind 8 bytes already buffered: one pass of the buffer
    // delivers them all.
    std::uint32_t at = 0x600;
    const std::uint32_t first = putImagePacket(at, 1, 3);
    const std::uint32_t second = putImagePacket(at + first, 4, 5);
    const std::uint32_t third = putImagePacket(at + first + second, 2, 7);
    const std::uint32_t total = first + second + third;
    qnvuXgkickDeliver(qnvu::memories.vu1Data + at, 8);
    qnvuXgkickDeliver(qnvu::memories.vu1Data + at + 8, total - 8);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].position, 0x60u);
    EXPECT_EQ(seen[1].position, 0x60u + first / 16);
    EXPECT_EQ(seen[2].position, 0x60u + (first + second) / 16);
    EXPECT_EQ(seen[1].bytes, dataBytes(at + first, second));

    // Positions wrap at 1024 quadwords: packets that follow a wrapped one.
    seen.clear();
    at = 0x3FE0;
    const std::uint32_t a = putImagePacket(at, 2, 11);      // 0x3FE0-0x400F
    const std::uint32_t b2 = putImagePacket(at + a, 1, 13); // quadword 1
    qnvuXgkickDeliver(qnvu::memories.vu1Data + at, 32);
    qnvuXgkickDeliver(qnvu::memories.vu1Data, a + b2 - 32);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].position, 0x3FEu);
    EXPECT_EQ(seen[1].position, 0x001u);
}

TEST_F(QnvuXgkick, TheTimedTransferSendsAsTheCyclesAllowOverSeveralPairs) {
    configure(true, true);
    std::uint8_t* data = qnvu::memories.vu1Data;
    putTag(data + 0x40, 2, false, 2, 1); // 48 bytes
    putTag(data + 0x70, 3, true, 2, 1);  // 64 bytes
    for (std::uint32_t i = 0; i < 32; ++i)
        data[0x50 + i] = static_cast<std::uint8_t>(i);
    // Tag by tag while timed.
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x40, 0xFFFFFFFFu, false), 48u);
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x70, 0xFFFFFFFFu, false), 64u | 0x80000000u);
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x40, 0xFFFFFFFFu, true), 112u | 0x80000000u);

    // What the recompiled XGKICK sets when it starts a transfer.
    VuRegisterBlock& b = qnvu::vu1Block;
    b.kickPending = 1;
    b.kickLastPacket = 0;
    b.kickBytesLeft = 0;
    b.kickCredit = 0;
    b.kickAddress = 0x40;
    const std::uint64_t cycles = b.cycleCount;
    // One cycle a pair: 112 bytes need 14 cycles of 8 bytes.
    int pairs = 0;
    while (b.kickPending != 0 && pairs < 100) {
        ++pairs;
        b.kickCredit += 1;
        transfer(0);
        if (pairs == 1) {
            EXPECT_EQ(b.kickBytesLeft, 0u) << "one cycle is too few to send";
            EXPECT_EQ(buffered(), 0u);
        }
        if (pairs == 2) {
            EXPECT_EQ(b.kickBytesLeft, 48u - 16u);
            EXPECT_EQ(b.kickAddress, 0x50u);
        }
        if (b.kickPending != 0) {
            EXPECT_TRUE(seen.empty()) << pairs;
        }
    }
    EXPECT_EQ(pairs, 14);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x40, 112));
    EXPECT_EQ(seen[0].position, 4u);
    EXPECT_EQ(b.kickAddress, 0xB0u);
    EXPECT_EQ(b.kickLastPacket, 1u);
    EXPECT_EQ(b.cycleCount, cycles) << "only a flush adds cycles";

    // A flush sends what is left at once and charges its cycles.
    seen.clear();
    b.kickPending = 1;
    b.kickLastPacket = 0;
    b.kickBytesLeft = 0;
    b.kickCredit = 3;
    b.kickAddress = 0x40;
    transfer(0); // 24 bytes
    EXPECT_EQ(buffered(), 24u);
    transfer(1);
    EXPECT_EQ(b.kickPending, 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x40, 112));
    EXPECT_EQ(b.cycleCount, cycles + (112 - 24) / 8);
    EXPECT_EQ(static_cast<std::int32_t>(b.kickCredit), 0 - (112 - 24) / 8);
}

TEST_F(QnvuXgkick, ATimedTransferWrapsAndAnOversizedPacketEndsIt) {
    configure(true, true);
    putImagePacket(0x3FE0, 3, 0x20); // 64 bytes, the last 32 from offset 0
    VuRegisterBlock& b = qnvu::vu1Block;
    b.kickPending = 1;
    b.kickAddress = 0x3FE0;
    b.kickCredit = 1000;
    transfer(0);
    EXPECT_EQ(b.kickPending, 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].position, 0x3FEu);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x3FE0, 64));
    EXPECT_EQ(b.kickAddress, 0x20u);

    // A tag that claims more than all of data memory: nothing is sent.
    seen.clear();
    putTag(qnvu::memories.vu1Data + 0x100, 0x7FFF, true, 2, 1);
    b.kickPending = 1;
    b.kickAddress = 0x100;
    b.kickBytesLeft = 0;
    transfer(1);
    EXPECT_EQ(b.kickPending, 0u);
    EXPECT_TRUE(seen.empty());
}

TEST_F(QnvuXgkick, TagsThatNeverEndDoNotPileUpInTheBuffer) {
    // Zeroed data memory is an endless run of 16-byte tags without EOP; a
    // timed transfer goes on walking it, round and round.
    configure(true, true);
    VuRegisterBlock& b = qnvu::vu1Block;
    b.kickPending = 1;
    b.kickAddress = 0;
    std::size_t most = 0;
    for (int pair = 0; pair < 20000; ++pair) {
        b.kickCredit += 4;
        transfer(0);
        most = std::max(most, buffered());
    }
    EXPECT_EQ(b.kickPending, 1u);
    EXPECT_LT(most, 0x4000u);
    EXPECT_TRUE(seen.empty());
    // A real packet after them is whole.
    b.kickPending = 0;
    qnvu::clearCopyBuffer();
    const std::uint32_t size = putImagePacket(0x800, 5, 1);
    b.kickPending = 1;
    b.kickBytesLeft = 0;
    b.kickLastPacket = 0;
    b.kickAddress = 0x800;
    b.kickCredit = 1000;
    transfer(0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, dataBytes(0x800, size));
}

TEST_F(QnvuXgkick, AForceStopDuringATimedTransferDropsItsBytes) {
    // VU1 on its interpreter, whose XGKICK runs as a timed transfer: an
    // endless loop kicking a long packet is always in the middle of one.
    configure(false, true, true);
    const std::uint32_t longPacket = putImagePacket(0x100, 400, 0x55); // 6416 bytes
    const std::uint32_t shortPacket = putImagePacket(0x3000, 3, 0x77);
    // The kick, 600 pairs while the packet moves, the branch back and its
    // delay slot.
    std::vector<Pair> loop{{xgkick(1), nop()}};
    loop.resize(601, Pair{nopLower(), nop()});
    loop.push_back({b(-602), nop()});
    loop.push_back({nopLower(), nop()});
    place(qnvu::memories.vu1Micro, 0, loop);
    place(qnvu::memories.vu1Micro, 0x3000,
          {{xgkick(2), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    qnvu::vu1Block.VI[1].u = 0x10;
    qnvu::vu1Block.VI[2].u = 0x300;
    qnvuExecVu1(0, 300);
    ASSERT_TRUE(qnvuVu1RunState());
    ASSERT_EQ(qnvu::vu1Block.kickPending, 1u);

    logSetSink(3, recordLine);
    qnvuExecVu1(0x3000, 10000);
    logSetSink(0, nullptr);
    EXPECT_FALSE(qnvuVu1RunState());

    std::size_t stop = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].marker && seen[i].line == "qnvu: force-stopping VU1, it ran for too long") {
            stop = i;
            break;
        }
    ASSERT_LT(stop, seen.size());
    for (std::size_t i = 0; i < stop; ++i)
        EXPECT_EQ(seen[i].bytes, dataBytes(0x100, longPacket)) << i;
    // After the stop only the new program's packet, not the rest of the
    // old one.
    std::vector<const Delivery*> packets;
    std::vector<std::string> notes;
    for (std::size_t i = stop + 1; i < seen.size(); ++i) {
        if (seen[i].marker)
            notes.push_back(seen[i].line);
        else
            packets.push_back(&seen[i]);
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->bytes, dataBytes(0x3000, shortPacket));
    EXPECT_EQ(packets[0]->position, 0x300u);
    // The dropped count on a line of its own.
    ASSERT_EQ(notes.size(), 1u);
    const std::string head = "qnvu: dropped ";
    const std::string tail = " bytes of an unfinished XGKICK transfer";
    const std::string& note = notes[0];
    ASSERT_TRUE(note.size() > head.size() + tail.size() && note.starts_with(head) &&
                note.ends_with(tail))
        << note;
    const std::string digits = note.substr(head.size(), note.size() - head.size() - tail.size());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << note;
    const long count = std::strtol(digits.c_str(), nullptr, 10);
    // One tag: the bytes buffered and those not yet sent are the packet.
    EXPECT_EQ(count, static_cast<long>(longPacket));
    EXPECT_EQ(buffered(), 0u);
    EXPECT_EQ(qnvu::vu1Block.kickPending, 0u);
}

// Runs in a child with QNVU_XGKICK_CHECK=1 (the option is read once at
// start-up).
TEST_F(QnvuXgkick, DISABLED_CheckModeChild) {
    configure(false, false);
    putImagePacket(0x80, 0, 0);
    for (int i = 0; i < 1000001; ++i)
        qnvuXgkickDeliver(qnvu::memories.vu1Data + 0x80, 16);
}

TEST_F(QnvuXgkick, CheckModeWritesItsSummaryEvery500000Transfers) {
    const ChildResult child =
        runChildTest("QnvuXgkick.DISABLED_CheckModeChild", "QNVU_XGKICK_CHECK=1");
    ASSERT_EQ(child.status, 0) << child.output;
    const std::string first = "[qnvu] XGKICK check: 500000 transfers, 0 mismatches\n";
    const std::string second = "[qnvu] XGKICK check: 1000000 transfers, 0 mismatches\n";
    const std::size_t at = child.output.find(first);
    ASSERT_NE(at, std::string::npos) << child.output;
    EXPECT_NE(child.output.find(second, at), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("XGKICK check:", at + first.size() + second.size()),
              std::string::npos);
    EXPECT_EQ(child.output.find("MISMATCH"), std::string::npos);
    // Off unless asked for.
    const ChildResult quiet = runChildTest("QnvuXgkick.DISABLED_CheckModeChild", "");
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find("XGKICK check"), std::string::npos);
}

} // namespace
