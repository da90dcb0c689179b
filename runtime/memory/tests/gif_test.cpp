/*
 * Runs GIF packets from queueing to delivery and checks which ones arrive and in what order. Test
 * packets carry an id byte, the sink appends the id it reads to sinkOrder, and that list is
 * compared once flush() has run. Another group hands byte streams straight to
 * gifPacketWritesSignal, and the last tests drive the batcher through PS2Memory and from several
 * threads. GS hooks are process-wide, so the tests lean on the base fixture to reset them.
 */
#include "memory_fixture.h"

#include <atomic>
#include <thread>

namespace veskar2::test {
namespace {

// A packet whose first GIF tag carries an id in its register word, so the
// order of delivery can be read back.
std::vector<uint8_t> packet(uint8_t id, uint32_t flg = 0) {
    // NLOOP 0 means that no data follows, so the 16-byte tag is a complete packet. The id lands in
    // byte 8, the lowest byte of the register word.
    return gifTag(0, true, flg, 1, id);
}
uint8_t idOf(const uint8_t* p) {
    return p[8];
}

class GifTest : public MemoryTest {
public:
    void SetUp() override {
        MemoryTest::SetUp();
        batcher.setSink([this](const uint8_t* p, uint32_t) { sinkOrder.push_back(idOf(p)); });
    }
    GifPacketBatcher batcher;
    std::vector<uint8_t> sinkOrder;
};

// Packets are added in the order of in, and out lists their ids in the order the sink must see
// them. The image flag becomes FLG 2 in the tag.
struct OrderCase {
    const char* name;
    struct Packet {
        int path;
        bool directHl;
        bool image;
        uint8_t id;
    };
    std::vector<Packet> in;
    std::vector<uint8_t> out;
};

class BatchOrderTest : public GifTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(BatchOrderTest, DeliversInPathOrder) {
    for (const auto& p : GetParam().in) {
        // This buffer dies at the end of each pass, before flush() runs, so the test also depends
        // on add() keeping its own copy of the bytes.
        const std::vector<uint8_t> bytes = packet(p.id, p.image ? 2 : 0);
        batcher.add(p.path, bytes.data(), 16, p.directHl);
    }
    EXPECT_EQ(batcher.queued(), GetParam().in.size());
    batcher.flush();
    EXPECT_EQ(sinkOrder, GetParam().out);
    EXPECT_EQ(batcher.queued(), 0u);
}

// Lower paths go first and one path keeps its own order, except that a PATH3 image overtakes a
// PATH2 DIRECTHL packet. In cyclic_batch A precedes C by path order, C precedes B by path number
// and B precedes A by the image rule; the expected B, A, C lets the image rule win because A is
// the next PATH2 packet. In image_waits_for_the_directhl_head the plain packet 1 is next instead,
// so image 3 has to wait until 1 is out.
INSTANTIATE_TEST_SUITE_P(
    Gif, BatchOrderTest,
    ::testing::Values(
        OrderCase{"path1_first", {{3, false, false, 1}, {1, false, false, 2}}, {2, 1}},
        OrderCase{"image_before_directhl", {{2, true, false, 1}, {3, false, true, 2}}, {2, 1}},
        OrderCase{
            "plain_path3_after_directhl", {{2, true, false, 1}, {3, false, false, 2}}, {1, 2}},
        OrderCase{"one_path_keeps_order",
                  {{3, false, false, 1}, {3, false, true, 2}, {3, false, false, 3}},
                  {1, 2, 3}},
        OrderCase{
            "directhl_flag_only_on_path2", {{3, true, false, 1}, {2, false, false, 2}}, {2, 1}},
        // The batch that has no consistent sort order: DIRECTHL A, plain
        // PATH2 C, PATH3 image B.
        OrderCase{"cyclic_batch",
                  {{2, true, false, 'A'}, {2, false, false, 'C'}, {3, false, true, 'B'}},
                  {'B', 'A', 'C'}},
        OrderCase{"image_waits_for_the_directhl_head",
                  {{2, false, false, 1}, {2, true, false, 2}, {3, false, true, 3}},
                  {1, 3, 2}},
        OrderCase{"path1_even_before_an_image",
                  {{2, true, false, 1}, {3, false, true, 2}, {1, false, false, 3}},
                  {3, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GifTest, AddIgnoresShortPacketsAndMissingSink) {
    const std::vector<uint8_t> p = packet(1);
    // Each add breaks one condition: a size one byte short of a tag, null data, and a path outside
    // 1 to 3. The count staying at 0 shows that such packets are refused on entry, not dropped at
    // the flush.
    batcher.add(1, p.data(), 15, false);
    batcher.add(1, nullptr, 16, false);
    batcher.add(4, p.data(), 16, false);
    EXPECT_EQ(batcher.queued(), 0u);
    GifPacketBatcher noSink;
    noSink.add(1, p.data(), 16, false);
    EXPECT_EQ(noSink.queued(), 0u);
    noSink.flush();
}

// ---- GS hooks --------------------------------------------------------------------

struct HookLog {
    std::vector<std::pair<uint8_t, uint8_t>> seen; // path, id
    uint64_t user = 0;
};
// The hook is a plain function pointer and cannot capture the fixture, so its results go to a
// global that the test must clear before use.
HookLog gHookLog;

void recordPacket(uint64_t user, uint8_t path, const uint8_t* p, uint32_t) {
    gHookLog.user = user;
    gHookLog.seen.emplace_back(path, idOf(p));
}

// Builds 32 bytes: a tag, then one quadword whose byte 8 names the target register. The id cannot
// sit in byte 8 of the tag as in packet(), because the A+D descriptor 0xE is there.
std::vector<uint8_t> signalPacket(uint8_t id, uint8_t reg) {
    // PACKED, one A+D register; the data quadword writes register reg.
    std::vector<uint8_t> p = gifTag(1, true, 0, 1, 0xE);
    p[8] = 0xE;
    std::vector<uint8_t> data(16, 0);
    data[8] = reg;
    append(p, data);
    p[9] = id; // the register word's second byte is free with NREG 1
    return p;
}

TEST_F(GifTest, HooksSeeEveryPacketAndTheSinkOnlySignalsWhenSkipping) {
    gHookLog = {};
    // Replaces the fixture's sink, which would read 0xE from byte 8 of each of these packets.
    // recordPacket still reads that byte, so the test checks the hook's count, path and user value
    // but not its ids.
    batcher.setSink([this](const uint8_t* p, uint32_t) { sinkOrder.push_back(p[9]); });
    setGsHooks(GsHooks{recordPacket, nullptr, nullptr, 0x1234, 1});
    const std::vector<uint8_t> plain = signalPacket(1, 0x50);
    const std::vector<uint8_t> signal = signalPacket(2, 0x60);
    const std::vector<uint8_t> finish = signalPacket(3, 0x61);
    const std::vector<uint8_t> label = signalPacket(4, 0x62);
    for (const auto* p : {&plain, &signal, &finish, &label}) {
        batcher.add(2, p->data(), static_cast<uint32_t>(p->size()), false);
    }
    batcher.flush();
    EXPECT_EQ(gHookLog.seen.size(), 4u);
    EXPECT_EQ(gHookLog.user, 0x1234u);
    EXPECT_EQ(gHookLog.seen[0].first, 2);
    // The hook saw four packets, but with the skip flag set the write to 0x50 never reaches the
    // sink; 0x60, 0x61 and 0x62 do.
    EXPECT_EQ(sinkOrder, (std::vector<uint8_t>{2, 3, 4}));

    // Without the skip flag both see everything.
    sinkOrder.clear();
    setGsHooks(GsHooks{recordPacket, nullptr, nullptr, 0, 0});
    batcher.add(1, plain.data(), static_cast<uint32_t>(plain.size()), false);
    batcher.flush();
    EXPECT_EQ(sinkOrder, (std::vector<uint8_t>{1}));
    // The hook log was not cleared along with sinkOrder, so this is the earlier four plus one.
    EXPECT_EQ(gHookLog.seen.size(), 5u);
    EXPECT_EQ(getGsHooks()->onGifPacket, &recordPacket);
}

struct SignalCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool expected;
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        append(out, p);
    }
    return out;
}
// An A+D quadword holds the value in its low eight bytes, zero here, and the register number in
// byte 8.
std::vector<uint8_t> adWrite(uint8_t reg) {
    std::vector<uint8_t> q(16, 0);
    q[8] = reg;
    return q;
}

class SignalScanTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalScanTest, FindsSignalFinishAndLabel) {
    const auto& b = GetParam().bytes;
    EXPECT_EQ(gifPacketWritesSignal(b.data(), static_cast<uint32_t>(b.size())),
              GetParam().expected);
}

// Descriptors are read from the lowest nibble up, so 0xE1 with two loops gives 1, E, 1, E and only
// the fourth quadword's 0x61 counts. In after_reglist three 8-byte values take 24 bytes, padded to
// two quadwords, and the next tag is found behind them. NREG 0 stands for 16 registers, so
// huge_nloop claims 0x7FFF * 16 quadwords while one is present; the scan must stop at the given
// size.
INSTANTIATE_TEST_SUITE_P(
    Gif, SignalScanTest,
    ::testing::Values(
        SignalCase{"signal", concat({gifTag(1, true, 0, 1, 0xE), adWrite(0x60)}), true},
        SignalCase{"label", concat({gifTag(1, true, 0, 1, 0xE), adWrite(0x62)}), true},
        SignalCase{"other_register", concat({gifTag(1, true, 0, 1, 0xE), adWrite(0x63)}), false},
        SignalCase{"not_ad", concat({gifTag(1, true, 0, 1, 0x1), adWrite(0x60)}), false},
        SignalCase{"second_register_second_loop",
                   concat({gifTag(2, true, 0, 2, 0xE1), adWrite(0), adWrite(0), adWrite(0),
                           adWrite(0x61)}),
                   true},
        SignalCase{"after_reglist",
                   concat({gifTag(3, false, 1, 1, 0xE), adWrite(0x60), adWrite(0x60),
                           gifTag(1, true, 0, 1, 0xE), adWrite(0x61)}),
                   true},
        SignalCase{"reglist_data_does_not_count",
                   concat({gifTag(2, true, 1, 1, 0xE), adWrite(0x60)}), false},
        SignalCase{"image_data_does_not_count", concat({gifTag(1, true, 2, 0, 0), adWrite(0x60)}),
                   false},
        SignalCase{"truncated", concat({gifTag(2, true, 0, 1, 0xE), adWrite(0x50)}), false},
        SignalCase{"huge_nloop_stops_at_the_end",
                   concat({gifTag(0x7FFF, true, 0, 0, 0xEEEEEEEEEEEEEEEEull), adWrite(1)}), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Through the memory ----------------------------------------------------------

TEST_F(GifTest, SubmitFlushesOnlyWhenAsked) {
    mem->setGifBatcher(&batcher);
    const std::vector<uint8_t> a = packet(1), b = packet(2);
    mem->submitGifPacket(3, a.data(), 16, false, false);
    EXPECT_TRUE(sinkOrder.empty());
    // The fourth argument requests the flush. Packet 1 is still queued on PATH3 at this point, so
    // PATH1 packet 2 is delivered ahead of it.
    mem->submitGifPacket(1, b.data(), 16, true, false);
    EXPECT_EQ(sinkOrder, (std::vector<uint8_t>{2, 1}));
    mem->setGifBatcher(nullptr);
}

TEST_F(GifTest, DmaPath3GoesThroughTheBatchAndIsFlushed) {
    mem->setGifBatcher(&batcher);
    const std::vector<uint8_t> p = packet(7);
    std::memcpy(ram() + 0x100, p.data(), 16);
    // Address and quadword count must be set first, because the start bit 0x100 in the control
    // write begins the transfer. Interrupt 2 below is the number of the GIF's DMA channel.
    mem->writeIORegister(0x1000A010u, 0x100);
    mem->writeIORegister(0x1000A020u, 1);
    mem->writeIORegister(0x1000A000u, 0x100);
    EXPECT_EQ(sinkOrder, (std::vector<uint8_t>{7}));
    EXPECT_EQ(mem->takePendingInterrupts(), (std::vector<int32_t>{2}));
    mem->setGifBatcher(nullptr);
}

TEST_F(GifTest, SendersOnSeveralThreads) {
    // Each sender also flushes, so the sink may run on any of the three threads; hence an atomic
    // counter in place of sinkOrder.
    std::atomic<int> delivered{0};
    batcher.setSink([&](const uint8_t*, uint32_t) { delivered.fetch_add(1); });
    const std::vector<uint8_t> p = packet(1);
    auto sender = [&](int path) {
        for (int i = 0; i < 500; ++i) {
            batcher.add(path, p.data(), 16, false);
            if (i % 50 == 0) {
                batcher.flush();
            }
        }
    };
    std::thread a(sender, 1), b(sender, 3);
    sender(2);
    a.join();
    b.join();
    // The last flush inside a sender comes at i = 450, so up to 49 packets per sender can still be
    // queued. Flushing after both joins makes the total exactly 3 * 500.
    batcher.flush();
    EXPECT_EQ(delivered.load(), 1500);
}

} // namespace
} // namespace veskar2::test
