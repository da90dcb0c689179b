// The demo's VU1 microprogram on the toolkit's VU interpreter, with the data
// the boot program unpacks for a frame: the packet it kicks over PATH1 must
// be the GIF tag, the colours and each vertex moved by the frame's offset in
// the GS's 12.4 fixed point, as a scalar reference computes them from the
// same vertices. The same again from the frame's VIF1 stream, given to VIF1
// directly and sent by the DMA controller from its chain. And the same
// program through qnvu, compiled and on the Orvex interpreter, both with
// transfers in one piece and timed by the VU1 cycles. The mosaic's mesh
// program likewise, from its VIF1 stream and through qnvu: the packet it
// kicks must be the one the end-to-end test's reference draws.
#include "demo_layout.h"
#include "demo_mesh.h"
#include "demo_vu1_data.h"
#include "orvex/microVU/MicroVu.h"
#include "qnvu/Qnvu.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/vu/vu_interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::uint8_t>> kicked;

void record(std::uint64_t, std::uint8_t path, const std::uint8_t* packet, std::uint32_t bytes) {
    if (path == 1) {
        kicked.emplace_back(packet, packet + bytes);
    }
}

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t word) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + 4 * word, 4);
    return w;
}

// The packet of one frame: the tag and colours as unpacked, each vertex
// moved and in 12.4 fixed point.
void expectFramePacket(const std::vector<std::uint8_t>& packet, int frame) {
    unsigned int data[DEMO_VU1_QWORDS * 4];
    demo_vu1_data(data, frame);
    ASSERT_EQ(packet.size(), 7u * 16) << frame;
    for (std::size_t w = 0; w < 4; ++w) {
        EXPECT_EQ(wordAt(packet, w), data[w]) << "tag word " << w;
    }
    for (int v = 0; v < 3; ++v) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(wordAt(packet, (1 + 2 * v) * 4 + lane), data[(1 + 2 * v) * 4 + lane])
                << "colour of vertex " << v;
        }
        const double x = DEMO_ORIGIN_X + demo_vu1_corners[v][0] + demo_vu1_shift(frame);
        const double y = DEMO_ORIGIN_Y + demo_vu1_corners[v][1];
        const std::size_t at = (2 + 2 * v) * 4;
        EXPECT_EQ(wordAt(packet, at + 0), static_cast<std::uint32_t>(std::lround(x * 16)))
            << "x of vertex " << v << " in frame " << frame;
        EXPECT_EQ(wordAt(packet, at + 1), static_cast<std::uint32_t>(std::lround(y * 16)))
            << "y of vertex " << v << " in frame " << frame;
        EXPECT_EQ(wordAt(packet, at + 2), 0u);
        EXPECT_EQ(wordAt(packet, at + 3), 0u) << "ADC stays clear";
    }
}

class DemoVu1 : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
        batcher.setSink([](const std::uint8_t*, std::uint32_t) {});
        memory.setGifBatcher(&batcher);
        veskar2::setGsHooks(veskar2::GsHooks{record, nullptr, nullptr, 0, 1});
        vu = std::make_unique<veskar2::VuInterpreter>(1);
        kicked.clear();
    }
    void TearDown() override {
        veskar2::setGsHooks(veskar2::GsHooks{});
        memory.setGifBatcher(nullptr);
    }
    veskar2::VuRunResult run(std::uint32_t start) {
        return vu->runMicroProgram(memory.vu1Micro(), 0x4000, memory.vu1Data(), 0x4000, nullptr,
                                   &memory, start, 0, 0, 100000);
    }
    // VIF1's MSCAL starts the interpreter, as the runtime's callback does.
    void startOnMscal() {
        memory.setVu1StartCallback([this](std::uint32_t start, std::uint32_t, std::uint32_t) {
            starts.push_back(start);
            EXPECT_FALSE(run(start).budgetEnded);
        });
    }

    veskar2::PS2Memory memory;
    veskar2::GifPacketBatcher batcher;
    std::unique_ptr<veskar2::VuInterpreter> vu;
    std::vector<std::uint32_t> starts;
};

TEST_F(DemoVu1, KicksTheFramesTriangleOverPath1) {
    std::memcpy(memory.vu1Micro(), demo_vu1_code, sizeof demo_vu1_code);
    for (int frame : {0, 17, 59}) {
        kicked.clear();
        unsigned int data[DEMO_VU1_QWORDS * 4];
        demo_vu1_data(data, frame);
        std::memcpy(memory.vu1Data(), data, sizeof data);
        EXPECT_FALSE(run(0).budgetEnded) << frame;
        ASSERT_EQ(kicked.size(), 1u) << frame;
        expectFramePacket(kicked[0], frame);
    }
}

TEST_F(DemoVu1, FramesFromTheVif1Stream) {
    startOnMscal();
    for (int frame : {0, 1, 30}) {
        kicked.clear();
        starts.clear();
        const int load = frame == 0;
        std::vector<unsigned int> words(demo_vif1_word_count(load));
        ASSERT_EQ(demo_vif1_words(words.data(), frame, load), words.size());
        memory.processVif1Data(reinterpret_cast<const std::uint8_t*>(words.data()),
                               static_cast<std::uint32_t>(words.size() * 4));
        if (load) {
            EXPECT_EQ(std::memcmp(memory.vu1Micro(), demo_vu1_code, sizeof demo_vu1_code), 0);
        }
        EXPECT_EQ(starts, std::vector<std::uint32_t>{0}) << frame;
        ASSERT_EQ(kicked.size(), 1u) << frame;
        expectFramePacket(kicked[0], frame);
    }
}

// As the boot program sends it: an END tag whose upper words are the
// stream's first two, the channel sending them (TTE), from a chain.
TEST_F(DemoVu1, FrameSentByTheDmaControllerFromItsChain) {
    startOnMscal();
    const std::uint32_t base = 0x200000;
    const unsigned int count = demo_vif1_word_count(1);
    const unsigned int quadwords = (2 + count + 3) / 4; // the tag's own half included
    std::vector<unsigned int> packet(quadwords * 4, 0);
    demo_vif1_words(packet.data() + 2, 5, 1);
    packet[0] = (quadwords - 1) | 0x70000000u; // END, QWC after the tag
    std::memcpy(memory.rdram() + base, packet.data(), packet.size() * 4);
    ASSERT_TRUE(memory.writeIORegister(0x10009030, base));                             // TADR
    ASSERT_TRUE(memory.writeIORegister(0x10009000, 1u | 1u << 2 | 1u << 6 | 1u << 8)); // CHCR
    memory.runDmaChain();
    EXPECT_EQ(starts, std::vector<std::uint32_t>{0});
    ASSERT_EQ(kicked.size(), 1u);
    expectFramePacket(kicked[0], 5);
}

void expectMeshPacket(const std::vector<std::uint8_t>& packet) {
    std::vector<unsigned int> want(DEMO_MESH_QWORDS * 4);
    demo_mesh_packet(want.data());
    // The kick sends the tag and its loops: the positions behind them stay.
    const std::size_t words = (1 + 3 * DEMO_MESH_VERTICES) * 4;
    ASSERT_EQ(packet.size(), words * 4);
    for (std::size_t w = 0; w < words; ++w) {
        EXPECT_EQ(wordAt(packet, w), want[w]) << "word " << w << " of the mesh's packet";
    }
}

TEST_F(DemoVu1, MeshFromItsVif1Stream) {
    startOnMscal();
    for (const int load : {1, 0}) {
        kicked.clear();
        starts.clear();
        std::vector<unsigned int> words(demo_mesh_vif1_word_count(load));
        ASSERT_EQ(demo_mesh_vif1_words(words.data(), load), words.size());
        memory.processVif1Data(reinterpret_cast<const std::uint8_t*>(words.data()),
                               static_cast<std::uint32_t>(words.size() * 4));
        EXPECT_EQ(starts, std::vector<std::uint32_t>{DEMO_MESH_CODE * 8}) << load;
        ASSERT_EQ(kicked.size(), 1u) << load;
        expectMeshPacket(kicked[0]);
    }
}

void recordQnvu(void* context, const std::uint8_t* packet, std::uint32_t size, std::uint32_t) {
    static_cast<std::vector<std::vector<std::uint8_t>>*>(context)->emplace_back(packet,
                                                                                packet + size);
}

TEST(DemoVu1Qnvu, FramesThroughQnvuExecVu1) {
    std::vector<std::vector<std::uint8_t>> packets;
    QnvuConfig config;
    config.vu0Recompiler = 1;
    config.sink = recordQnvu;
    config.sinkContext = &packets;
    std::string error;
    ASSERT_TRUE(qnvuInit(config, &error)) << error;
    for (const bool recompiler : {true, false})
        for (const bool timed : {false, true}) {
            config.vu1Recompiler = recompiler ? 1 : 0;
            config.xgkickSync = timed ? 1 : 0;
            qnvuSetOptions(config);
            std::memcpy(qnvu::memories.vu1Micro, demo_vu1_code, sizeof demo_vu1_code);
            qnvuMicroMemoryChanged(0);
            for (int frame : {0, 1, 30, 59}) {
                packets.clear();
                unsigned int data[DEMO_VU1_QWORDS * 4];
                demo_vu1_data(data, frame);
                std::memcpy(qnvu::memories.vu1Data, data, sizeof data);
                qnvuExecVu1(0, 100000);
                EXPECT_FALSE(qnvuVu1RunState()) << frame;
                ASSERT_EQ(packets.size(), 1u)
                    << "frame " << frame << (recompiler ? " compiled" : " interpreted")
                    << (timed ? ", timed" : "");
                expectFramePacket(packets[0], frame);
            }
            if (recompiler) {
                EXPECT_GT(microVuBlockCount(1), 0u) << "the program ran compiled";
            }
            packets.clear();
            std::memcpy(qnvu::memories.vu1Micro + DEMO_MESH_CODE * 8, demo_mesh_code,
                        sizeof demo_mesh_code);
            qnvuMicroMemoryChanged(0);
            std::vector<unsigned int> mesh(DEMO_MESH_QWORDS * 4);
            demo_mesh_data(mesh.data());
            std::memcpy(qnvu::memories.vu1Data + DEMO_MESH_TAG * 16, mesh.data(), mesh.size() * 4);
            qnvuExecVu1(DEMO_MESH_CODE * 8, 100000);
            EXPECT_FALSE(qnvuVu1RunState());
            ASSERT_EQ(packets.size(), 1u)
                << "the mesh" << (recompiler ? " compiled" : " interpreted")
                << (timed ? ", timed" : "");
            expectMeshPacket(packets[0]);
        }
}

} // namespace
