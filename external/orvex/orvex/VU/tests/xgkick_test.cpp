// XGKICK through a recording sink: the packets against hand-built bytes,
// the transfer's timing, its end and the delivery's packet cutting.

#include "orvex_rig.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvextest;
using namespace vuasm;

namespace {

constexpr uint32_t L = 0x8000033Cu;

struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t position;
};
// Shared by the tests below, so KickRig empties it before each use.
std::vector<Packet> packets;

// The context must come back as the pointer given to configure. The bytes are copied, so later
// changes to VU memory cannot alter a recorded packet.
void recordPacket(void* context, const uint8_t* data, uint32_t size, uint32_t position) {
    EXPECT_EQ(context, &packets);
    packets.push_back({std::vector<uint8_t>(data, data + size), position});
}

// A PACKED tag with NREG 1: nloop data quadwords follow.
void putTag(uint8_t* data, uint32_t byte, uint32_t nloop, bool eop) {
    // NLOOP takes the low bits, EOP is bit 15 and NREG the top four bits; FLG stays 0, which is
    // PACKED.
    const uint64_t tag = nloop | (eop ? 1ull << 15 : 0) | 1ull << 60;
    const uint64_t regs = 0xE; // A+D
    std::memcpy(data + byte, &tag, 8);
    std::memcpy(data + byte + 8, &regs, 8);
}
void fillData(uint8_t* data, uint32_t byte, uint32_t quads, uint8_t seed) {
    // The mask wraps at the 16 KB of VU1 data memory, as the transfer does; bytesAt reads back
    // with the same wrap.
    for (uint32_t i = 0; i < quads * 16; ++i)
        data[(byte + i) & 0x3FFF] = static_cast<uint8_t>(seed + i);
}
std::vector<uint8_t> bytesAt(const uint8_t* data, uint32_t byte, uint32_t size) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < size; ++i)
        out.push_back(data[(byte + i) & 0x3FFF]);
    return out;
}

struct KickRig : Rig {
    // The base constructor configures without a sink, so the recording one has to be installed
    // after it.
    KickRig() : Rig(1) {
        packets.clear();
        configure(-1, 1, recordPacket, &packets);
    }
    ~KickRig() { configure(); }
};

std::vector<Pair> nops(int n) {
    return std::vector<Pair>(n, Pair{L, nop()});
}

TEST(VuXgkick, APacketWrapsAtQuadword0x3FF) {
    KickRig rig;
    putTag(rig.data(), 0x3FF0, 2, true);
    fillData(rig.data(), 0x0000, 2, 0x40);
    // VI holds a quadword address: 0x3FF is byte 0x3FF0, the last quadword, so the tag ends the
    // memory and its two data quadwords start again at byte 0.
    rig.b().VI[1].u = 0x3FF;
    rig.run(std::vector<Pair>{{xgkick(1), nop()}} + nops(10) + ending());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0x3FF0, 48));
    EXPECT_EQ(packets[0].position, 0x3FFu);
    EXPECT_EQ(rig.b().kickPending, 0u);
}

TEST(VuXgkick, TheStartAddressKeepsTenBitsOfVi) {
    KickRig rig;
    putTag(rig.data(), 0, 1, true);
    fillData(rig.data(), 16, 1, 5);
    // 0x400 loses its eleventh bit and becomes 0, so the tag is taken from byte 0.
    rig.b().VI[1].u = 0x400;
    rig.run(std::vector<Pair>{{xgkick(1), nop()}} + nops(6) + ending());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0, 32));
    EXPECT_EQ(packets[0].position, 0u);
}

TEST(VuXgkick, TwoTagsAreOnePacketAndTheTransferCompletes) {
    KickRig rig;
    putTag(rig.data(), 0x100, 1, false);
    fillData(rig.data(), 0x110, 1, 1);
    putTag(rig.data(), 0x120, 1, true);
    fillData(rig.data(), 0x130, 1, 9);
    rig.b().VI[1].u = 0x10;
    qnvu::vif1Regs.reg[qnvu::vifStat].u = 8;
    rig.start(std::vector<Pair>{{xgkick(1), nop()}} + nops(12) + ending());
    // The packet is four quadwords, 8 cycles at two cycles each. Six cycles into the run it is
    // still going; after ten it is over, while the program has NOPs left to run.
    rig.resume(6);
    EXPECT_EQ(rig.control().VI[vuVpuStat].u & 0x1000, 0x1000u);
    EXPECT_TRUE(packets.empty());
    rig.resume(4);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0x100, 64));
    EXPECT_EQ(packets[0].position, 0x10u);
    EXPECT_EQ(rig.control().VI[vuVpuStat].u & 0x1000, 0u);
    EXPECT_EQ(qnvu::vif1Regs.reg[qnvu::vifStat].u, 0u);
    EXPECT_TRUE(rig.running());
}

TEST(VuXgkick, TheEndFlushesWithoutCycles) {
    KickRig rig;
    putTag(rig.data(), 0x200, 9, true);
    fillData(rig.data(), 0x210, 9, 3);
    rig.b().VI[1].u = 0x20;
    // Ten quadwords would need 20 cycles, yet the run counts only its three pairs: the end sends
    // the rest without advancing the clock.
    EXPECT_EQ(rig.run({{xgkick(1), nop()}, {L, nop() | eBit}, {L, nop()}}), 3u);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0x200, 160));
    EXPECT_EQ(rig.b().kickPending, 0u);
}

TEST(VuXgkick, ASecondKickSendsTheRestAtTwoCyclesAQuadword) {
    KickRig rig;
    putTag(rig.data(), 0x200, 9, true);
    fillData(rig.data(), 0x210, 9, 3);
    rig.b().VI[1].u = 0x20;
    // Two quadwords leave in the four pairs after the kick; the second kick
    // finds eight left.
    const uint64_t cycles = rig.run(std::vector<Pair>{{xgkick(1), nop()}} + nops(3) +
                                    std::vector<Pair>{{xgkick(1), nop()}} + ending());
    // Five pairs, eight quadwords at two cycles each and the two pairs of the ending. The second
    // packet is then flushed at the end without cycles.
    EXPECT_EQ(cycles, 5u + 16u + 2u);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0x200, 160));
    EXPECT_EQ(packets[1].bytes, packets[0].bytes);
}

TEST(VuXgkick, AStallCreditsItsCyclesAtOnce) {
    KickRig rig;
    putTag(rig.data(), 0x400, 15, true);
    fillData(rig.data(), 0x410, 15, 7);
    rig.b().VI[1].u = 0x40;
    rig.setVf(2, 1, 0, 0, 0);
    rig.start(std::vector<Pair>{{rsqrt(2, lx, 2, lx), nop()},
                                {xgkick(1), nop()},
                                {L, nop()},
                                {L, nop()},
                                {waitq(), nop()}} +
              nops(40) + ending());
    // Pair 3 sends the tag and leaves no credit; WAITQ stalls 9 cycles.
    rig.resume(4);
    EXPECT_EQ(rig.b().kickAddress, 0x410u);
    EXPECT_EQ(rig.b().kickCredit, 0u);
    rig.resume(1);
    // RSQRT issues in cycle 1 with a latency of 13, so the wait ends at 14.
    EXPECT_EQ(rig.b().cycleCount, 14u);
    // The 9 stall cycles and the pair's own cycle make ten, which pay for five quadwords in a
    // single step.
    EXPECT_EQ(rig.b().kickAddress, 0x410u + 5 * 16);
    EXPECT_EQ(rig.b().kickBytesLeft, 256u - 16 - 80);
    rig.resume(1000);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(rig.data(), 0x400, 256));
}

std::vector<std::string> lines;
void recordLine(int, int, std::string_view text) {
    lines.emplace_back(text);
}

// A tag too large for VU memory is never sent, and the transfer ends as a
// finished one so VIF1 does not wait for the GIF for ever.
TEST(VuXgkick, AnOversizedTagEndsTheTransferAndItsWaits) {
    KickRig rig;
    // 1023 data quadwords and the tag come to 16,384 bytes, exactly the size of the memory, which
    // already counts as too large.
    putTag(rig.data(), 0, 1023, true);
    qnvu::vif1Regs.reg[qnvu::vifStat].u = 8 | 4;
    lines.clear();
    logSetSink(4, recordLine);
    rig.start(std::vector<Pair>{{xgkick(0), nop()}} + nops(6) + ending());
    rig.resume(5);
    logSetSink(0, nullptr);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(rig.b().kickPending, 0u);
    EXPECT_EQ(rig.control().VI[vuVpuStat].u & 0x1000, 0u);
    EXPECT_EQ(qnvu::vif1Regs.reg[qnvu::vifStat].u & 8, 0u);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Gif Unit - GS packet size exceeded VU memory size!"),
        lines.end());
    // The flush at the program's end must not send the refused packet either.
    rig.resume(100);
    EXPECT_TRUE(packets.empty());
}

// ---- the delivery ---------------------------------------------------------

TEST(XgkickDelivery, PacketSizeWalk) {
    KickRig rig;
    uint8_t* data = rig.data();
    putTag(data, 0, 1, false);
    putTag(data, 32, 2, true);
    // NREG 0 counts as 16.
    const uint64_t wide = 1 | 1ull << 15;
    std::memcpy(data + 0x100, &wide, 8);
    // REGLIST: (NLOOP x NREG + 1) / 2; IMAGE: NLOOP.
    const uint64_t reglist = 3 | 1ull << 15 | 1ull << 58 | 3ull << 60;
    std::memcpy(data + 0x200, &reglist, 8);
    const uint64_t image = 5 | 1ull << 15 | 2ull << 58;
    std::memcpy(data + 0x300, &image, 8);
    // With false the walk stops after one tag, 16 + 16 bytes. With true it goes on to the tag with
    // EOP, 32 + 48 = 80, and the top bit of the result reports that EOP was reached.
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0, 0xFFFFFFFFu, false), 32u);
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0, 0xFFFFFFFFu, true), 80u | 0x80000000u);
    // One loop of 16 registers: 16 + 16 * 16 = 272.
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x100, 0xFFFFFFFFu, false), 272u | 0x80000000u);
    // Nine 8-byte registers round up to five quadwords, 80 bytes, and the tag adds 16.
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x200, 0xFFFFFFFFu, false), (16u + 80u) | 0x80000000u);
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0x300, 0xFFFFFFFFu, false), 96u | 0x80000000u);
    // A limit shorter than the packet cuts the size to the limit and leaves the top bit clear,
    // even though a later tag has EOP.
    EXPECT_EQ(qnvuGifPacketSize(0, data, 0, 20, true), 20u);
}

TEST(XgkickDelivery, PiecesAreJoinedIntoWholePackets) {
    KickRig rig;
    uint8_t* data = rig.data();
    putTag(data, 0, 1, false);
    fillData(data, 16, 1, 1);
    putTag(data, 32, 1, true);
    fillData(data, 48, 1, 2);
    // The count carries on through the configure call below, so the checks compare with its value
    // at entry.
    const uint64_t before = qnvuXgkickPacketCount();
    // An 8-byte piece takes the buffered path.
    qnvuXgkickDeliver(data, 8);
    // This brings the total to 48 bytes: the second tag is in but its 16 data bytes are not, so
    // nothing may reach the sink yet.
    qnvuXgkickDeliver(data + 8, 40);
    EXPECT_TRUE(packets.empty());
    qnvuXgkickDeliver(data + 48, 16);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, bytesAt(data, 0, 64));
    EXPECT_EQ(packets[0].position, 0u);
    // In place, whole.
    qnvuXgkickDeliver(data, 64);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].bytes, bytesAt(data, 0, 64));
    EXPECT_EQ(qnvuXgkickPacketCount(), before + 2);
    // With no sink the packet is still counted.
    configure();
    qnvuXgkickDeliver(data, 64);
    EXPECT_EQ(qnvuXgkickPacketCount(), before + 3);
    EXPECT_EQ(packets.size(), 2u);
}

} // namespace
