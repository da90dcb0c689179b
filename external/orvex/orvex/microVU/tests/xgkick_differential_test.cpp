// XGKICK on the VU1 recompiler against the interpreter: the GIF packets a
// recording sink receives, their positions and the state at the end.

#include "toolkit_oracle.h"
#include "vu_differential.h"
#include "vu_transform_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace vuasm;

namespace {

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t position;
    bool operator==(const Packet&) const = default;
};

void record(void* context, const std::uint8_t* data, std::uint32_t size, std::uint32_t position) {
    static_cast<std::vector<Packet>*>(context)->push_back(
        {std::vector<std::uint8_t>(data, data + size), position});
}

// A PACKED tag with one register (A+D): nloop data quadwords follow.
void putTag(std::uint32_t quad, std::uint32_t nloop, bool eop) {
    const std::uint64_t tag = nloop | (eop ? 1ull << 15 : 0) | 1ull << 60;
    const std::uint64_t regs = 0xE;
    std::memcpy(&qnvu::memories.vu1Data[quad * 16], &tag, 8);
    std::memcpy(&qnvu::memories.vu1Data[quad * 16 + 8], &regs, 8);
}

struct KickCase {
    const char* name;
    std::vector<std::uint32_t> lowers;
    std::vector<std::pair<int, std::uint16_t>> vi;
    std::size_t packets;
    // The pair whose upper has the T bit (with T stops enabled), or -1.
    int tPair = -1;
};

std::vector<KickCase> kickCases() {
    const std::uint32_t n = nopLower();
    return {
        {"two kicks in consecutive pairs", {xgkick(1), xgkick(2)}, {{1, 0x10}, {2, 0x20}}, 2},
        {"two kicks, pairs between", {xgkick(1), n, n, xgkick(2), n}, {{1, 0x10}, {2, 0x20}}, 2},
        {"three kicks back to back",
         {xgkick(1), xgkick(2), xgkick(3)},
         {{1, 0x10}, {2, 0x20}, {3, 0x30}},
         3},
        {"a kick in the last pair", {n, xgkick(2)}, {{2, 0x20}}, 1},
        {"a kick with a packet of two tags", {xgkick(3), n}, {{3, 0x30}}, 1},
        {"a kick past the end of data memory", {xgkick(4)}, {{4, 0x3FE}}, 1},
        {"the address from a vi set beside it", {iaddiu(5, 0, 0x20), xgkick(5)}, {{5, 0x10}}, 1},
        {"a T-bit stop on the kick's pair", {n, xgkick(1), n, n}, {{1, 0x10}}, 1, 1},
        {"a T-bit stop after the kick", {xgkick(1), xgkick(2), n}, {{1, 0x10}, {2, 0x20}}, 2, 1},
    };
}

// Packets at quadwords 0x10 (three quadwords), 0x20 (two), 0x30 (a tag
// without the end bit and one with it: one packet of five quadwords), and
// one wrapping the end of data memory.
void placePackets() {
    putTag(0x10, 2, true);
    putTag(0x20, 1, true);
    putTag(0x30, 1, false);
    putTag(0x32, 2, true);
    putTag(0x3FE, 3, true);
}

// One run with the packets placed after the set-up's data pattern.
vudiff::Outcome runPlaced(const vudiff::Setup& s, bool recompiler, std::vector<Packet>& out) {
    QnvuConfig config = vudiff::engines(true, recompiler);
    config.sink = record;
    config.sinkContext = &out;
    qnvuSetOptions(config);
    vudiff::prepare(s);
    placePackets();
    const std::uint64_t before = qnvu::vu1Block.cycleCount;
    qnvuExecVu1(s.start, s.budget);
    for (int r = 0; r < 64 && qnvuVu1RunState(); ++r)
        qnvuFinishVu1(s.budget);
    return vudiff::capture(s, before);
}

TEST(XgkickDifferential, PacketsAsOnTheInterpreter) {
    ASSERT_TRUE(vudiff::initOnce());
    for (const KickCase& c : kickCases()) {
        vudiff::Setup s;
        s.vu = 1;
        for (std::size_t k = 0; k < c.lowers.size(); ++k)
            s.pairs.push_back({c.lowers[k], nop() | (static_cast<int>(k) == c.tPair ? tBit : 0u)});
        if (c.tPair >= 0)
            s.fbrst = 0x800;
        s.pairs.push_back({nopLower(), nop() | eBit});
        s.pairs.push_back({nopLower(), nop()});
        for (auto [r, v] : c.vi)
            s.vi[r] = v;
        std::vector<Packet> ref, rec;
        const vudiff::Outcome refOut = runPlaced(s, false, ref);
        vudiff::Outcome recOut = runPlaced(s, true, rec);
        EXPECT_EQ(ref.size(), c.packets) << c.name;
        EXPECT_TRUE(rec == ref) << c.name << ": " << rec.size() << " packets vs " << ref.size();
        for (std::size_t k = 0; k < std::min(rec.size(), ref.size()); ++k)
            EXPECT_EQ(rec[k].position, ref[k].position) << c.name << " packet " << k;
        // The interpreter's transfer takes VU cycles; the recompiler's
        // untimed delivery none.
        recOut.cycles = refOut.cycles;
        EXPECT_EQ(vudiff::compare(recOut, refOut, 1), "") << c.name;
    }
}

// The vertex transform the engines are timed on: a loop of loads, FMACs,
// a divide with WAITQ, stores and the kick of its results. Registers,
// memories, cycles and the packet must be the interpreter's.
TEST(XgkickDifferential, TheTransformProgramAsOnTheInterpreter) {
    ASSERT_TRUE(vudiff::initOnce());
    vudiff::Setup s;
    s.vu = 1;
    s.pairs = transformProgram();
    s.budget = 0x1000000;
    s.setVf = true;
    for (int row = 0; row < 4; ++row)
        std::memcpy(s.vf[1 + row].f, transformMatrix[row], 16);
    auto runTransform = [&s](bool recompiler, std::vector<Packet>& out) {
        QnvuConfig config = vudiff::engines(true, recompiler);
        config.sink = record;
        config.sinkContext = &out;
        qnvuSetOptions(config);
        vudiff::prepare(s);
        placeTransformData(qnvu::memories.vu1Data);
        const std::uint64_t before = qnvu::vu1Block.cycleCount;
        qnvuExecVu1(0, s.budget);
        return vudiff::capture(s, before);
    };
    std::vector<Packet> ref, rec;
    const vudiff::Outcome refOut = runTransform(false, ref);
    const vudiff::Outcome recOut = runTransform(true, rec);
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(ref[0].bytes.size(), (transformVertices + 1) * 16u);
    EXPECT_TRUE(rec == ref);
    EXPECT_EQ(vudiff::compare(recOut, refOut, 1), "");
    EXPECT_EQ(recOut.cycles, refOut.cycles);
    // By hand, one cycle a pair plus the stalls: per vertex the 11 pairs
    // wait 3 cycles for the loaded VF5 (a 4-cycle result), 3 for VF6 before
    // the DIV reads its w, 6 in WAITQ for the 7-cycle divide and 3 for VF7
    // before the store; around the loop 4 set-up pairs and 3 at the end.
    EXPECT_EQ(recOut.cycles, 4u + transformVertices * (11u + 3u + 3u + 6u + 3u) + 3u);
    // The toolkit's interpreter: the same registers, memory and packet.
    std::vector<std::uint8_t> toolkitPacket;
    const vudiff::Outcome tool = vutool::run(
        s, [] { placeTransformData(qnvu::memories.vu1Data); }, &toolkitPacket);
    EXPECT_EQ(vutool::compareRegisters(recOut, tool), "");
    EXPECT_TRUE(toolkitPacket == ref[0].bytes);
    std::printf("transform: %llu VU1 cycles compiled, %llu on the interpreter, %llu on the "
                "toolkit's\n",
                static_cast<unsigned long long>(recOut.cycles),
                static_cast<unsigned long long>(refOut.cycles),
                static_cast<unsigned long long>(tool.cycles));
}

// The timed transfer (xgkickSync): the packet leaves data memory 16 bytes
// every two VU cycles while the program runs, so a store into it lands in
// the packet only where the transfer has not read yet. The store comes at
// every distance from the kick, into every quadword of an 8-quadword
// packet, in the kick's block or after a branch, with budgets that stop the
// program mid-transfer, and a second kick that flushes the first.
TEST(XgkickDifferential, TimedKicksAsOnTheInterpreter) {
    ASSERT_TRUE(vudiff::initOnce());
    auto runTimed = [](const vudiff::Setup& s, bool recompiler, std::vector<Packet>& out) {
        QnvuConfig config = vudiff::engines(true, recompiler);
        config.xgkickSync = 1;
        config.sink = record;
        config.sinkContext = &out;
        qnvuSetOptions(config);
        vudiff::prepare(s);
        putTag(0x10, 7, true);
        putTag(0x20, 3, true);
        const std::uint64_t before = qnvu::vu1Block.cycleCount;
        qnvuExecVu1(s.start, s.budget);
        for (int r = 0; r < 200 && qnvuVu1RunState(); ++r)
            qnvuFinishVu1(s.budget);
        return vudiff::capture(s, before);
    };
    int cases = 0, storesSent = 0, storesLate = 0, toolkitLater = 0;
    for (int shape = 0; shape < 3; ++shape)
        for (std::uint32_t budget : {100000u, 3u})
            for (int gap = 0; gap < 20; ++gap)
                for (int quad = 1; quad < 8; quad += 2) {
                    vudiff::Setup s;
                    s.vu = 1;
                    s.budget = budget;
                    s.setVf = true;
                    for (int c = 0; c < 4; ++c)
                        s.vf[1].u[c] = 0xA5A50000u + static_cast<std::uint32_t>(c);
                    s.vi[1] = 0x10;
                    s.vi[2] = 0x20;
                    s.vi[3] = static_cast<std::uint16_t>(0x10 + quad);
                    s.pairs.push_back({xgkick(1), nop()});
                    for (int g = 0; g < gap; ++g) {
                        // Shape 1 crosses into new blocks on the way.
                        if (shape == 1 && g % 3 == 0) {
                            s.pairs.push_back({b(1), nop()});
                            s.pairs.push_back({iaddiu(4, 4, 1), nop()});
                            continue;
                        }
                        s.pairs.push_back({nopLower(), nop()});
                    }
                    s.pairs.push_back({sq(XYZW, 1, 0, 3), nop()});
                    // Shape 2 kicks again three pairs later.
                    if (shape == 2)
                        s.pairs.push_back({nopLower(), nop()});
                    s.pairs.push_back({shape == 2 ? xgkick(2) : nopLower(), nop()});
                    s.pairs.push_back({nopLower(), nop()});
                    s.pairs.push_back({nopLower(), nop() | eBit});
                    s.pairs.push_back({nopLower(), nop()});
                    std::vector<Packet> ref, rec;
                    const vudiff::Outcome refOut = runTimed(s, false, ref);
                    vudiff::Outcome recOut = runTimed(s, true, rec);
                    const std::string name = "shape " + std::to_string(shape) + " budget " +
                                             std::to_string(budget) + " gap " +
                                             std::to_string(gap) + " quad " + std::to_string(quad);
                    ASSERT_EQ(ref.size(), shape == 2 ? 2u : 1u) << name;
                    EXPECT_TRUE(rec == ref) << name;
                    if (shape != 2) {
                        std::vector<std::uint8_t> toolkitPacket;
                        const vudiff::Outcome tool = vutool::run(
                            s,
                            [] {
                                putTag(0x10, 7, true);
                                putTag(0x20, 3, true);
                            },
                            &toolkitPacket);
                        // The toolkit's store lands a cycle later: a store
                        // in the cycle the transfer reads its quadword is
                        // in the Orvex packet, not in the toolkit's (which
                        // has the data pattern there).
                        std::vector<std::uint8_t> later = ref[0].bytes;
                        for (int k = 0; k < 16; ++k)
                            later[quad * 16 + k] =
                                static_cast<std::uint8_t>(((0x10 + quad) * 16 + k) * 7 + 3);
                        if (toolkitPacket != ref[0].bytes && toolkitPacket == later)
                            ++toolkitLater;
                        else
                            EXPECT_TRUE(toolkitPacket == ref[0].bytes) << name << " toolkit";
                        EXPECT_EQ(vutool::compareRegisters(recOut, tool), "") << name << " toolkit";
                    }
                    // The stored word inside the packet the sink got: the
                    // cases must see both.
                    std::uint32_t first = 0;
                    std::memcpy(&first, ref[0].bytes.data() + quad * 16, 4);
                    (first == 0xA5A50000u ? storesLate : storesSent) += 1;
                    // The interpreter's FMAC pipeline drains after the end;
                    // a block that starts with budget left runs to its end,
                    // and its overrun is not counted.
                    if ((refOut.cycles >= recOut.cycles && refOut.cycles <= recOut.cycles + 3) ||
                        budget < 100)
                        recOut.cycles = refOut.cycles;
                    EXPECT_EQ(vudiff::compare(recOut, refOut, 1), "") << name;
                    ++cases;
                }
    EXPECT_EQ(cases, 3 * 2 * 20 * 4);
    EXPECT_GT(storesSent, 0);
    EXPECT_GT(storesLate, 0);
    // Once for each quadword, shape and budget: only in the cycle of the read.
    EXPECT_EQ(toolkitLater, 2 * 2 * 4);
    // Untimed again for the tests that follow.
    qnvuSetOptions(vudiff::engines(true, true));
}

TEST(XgkickDifferential, NothingOnVu0) {
    ASSERT_TRUE(vudiff::initOnce());
    vudiff::Setup s;
    s.vu = 0;
    s.pairs = {{xgkick(1), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}};
    s.vi[1] = 0x10;
    std::vector<Packet> got;
    s.sink = record;
    s.sinkContext = &got;
    const vudiff::Outcome ref = vudiff::run(s, false);
    const vudiff::Outcome rec = vudiff::run(s, true);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(vudiff::compare(rec, ref, 0), "");
}

} // namespace
