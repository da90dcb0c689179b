// The demo's VU1 microprogram on the toolkit's VU interpreter, with the data
// the boot program unpacks for a frame: the packet it kicks over PATH1 must
// be the GIF tag, the colours and each vertex moved by the frame's offset in
// the GS's 12.4 fixed point, as a scalar reference computes them from the
// same vertices.
#include "demo_layout.h"
#include "demo_vu1.h"
#include "demo_vu1_data.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/vu/vu_interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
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

TEST(DemoVu1, KicksTheFramesTriangleOverPath1) {
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
    veskar2::GifPacketBatcher batcher;
    batcher.setSink([](const std::uint8_t*, std::uint32_t) {});
    memory.setGifBatcher(&batcher);
    veskar2::setGsHooks(veskar2::GsHooks{record, nullptr, nullptr, 0, 1});
    auto vu = std::make_unique<veskar2::VuInterpreter>(1);
    std::memcpy(memory.vu1Micro(), demo_vu1_code, sizeof demo_vu1_code);

    for (int frame : {0, 17, 59}) {
        kicked.clear();
        unsigned int data[DEMO_VU1_QWORDS * 4];
        demo_vu1_data(data, frame);
        std::memcpy(memory.vu1Data(), data, sizeof data);
        const veskar2::VuRunResult result = vu->runMicroProgram(
            memory.vu1Micro(), 0x4000, memory.vu1Data(), 0x4000, nullptr, &memory, 0, 0, 0, 100000);
        EXPECT_FALSE(result.budgetEnded) << frame;
        ASSERT_EQ(kicked.size(), 1u) << frame;
        const std::vector<std::uint8_t>& packet = kicked[0];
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
    veskar2::setGsHooks(veskar2::GsHooks{});
    memory.setGifBatcher(nullptr);
}

} // namespace
