#include "veskar2/gif_record.h"

#include "runtime/memory/gif.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const recordVariables[] = {"VX_GIF_HASH"};

class GifRecord : public testing::Test {
protected:
    void TearDown() override {
        veskar2::endGifRecord();
        veskar2::setGsHooks(veskar2::GsHooks{});
    }
    vxtest::TempFolder dir_;
    std::string file_ = (dir_.path() / "gif.txt").string();

private:
    vxtest::ClearedVariables cleared_{recordVariables};
};

struct Packet {
    int path;
    std::vector<uint8_t> bytes;
};

// The packets through a batch, as the runtime hands them on; what the CPU
// GS would have seen comes back.
std::vector<std::vector<uint8_t>> sendAll(const std::vector<Packet>& packets) {
    std::vector<std::vector<uint8_t>> seen;
    veskar2::GifPacketBatcher batch(
        [&](const uint8_t* packet, uint32_t bytes) { seen.emplace_back(packet, packet + bytes); });
    for (const Packet& p : packets) {
        batch.add(p.path, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), false);
    }
    batch.flush();
    return seen;
}

// The file's line after recording the packets in a run of their own.
std::string recorded(const std::string& file, const std::vector<Packet>& packets) {
    ::setenv("VX_GIF_HASH", file.c_str(), 1);
    EXPECT_TRUE(veskar2::startGifRecord());
    const auto seen = sendAll(packets);
    EXPECT_EQ(seen.size(), packets.size()) << "the CPU GS still gets every packet";
    EXPECT_TRUE(veskar2::endGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr);
    return vxtest::readAll(file);
}

std::vector<uint8_t> quadwords(int count, uint8_t fill) {
    return std::vector<uint8_t>(static_cast<size_t>(count) * 16, fill);
}

TEST_F(GifRecord, OffWithoutTheVariable) {
    EXPECT_FALSE(veskar2::startGifRecord());
    ::setenv("VX_GIF_HASH", "", 1);
    EXPECT_FALSE(veskar2::startGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr);
    EXPECT_FALSE(veskar2::endGifRecord());
}

TEST_F(GifRecord, LeavesAHardwareGsHandOverAlone) {
    veskar2::GsHooks hardware{};
    hardware.onGifPacket = [](uint64_t, uint8_t, const uint8_t*, uint32_t) {};
    veskar2::setGsHooks(hardware);
    ::setenv("VX_GIF_HASH", file_.c_str(), 1);
    EXPECT_FALSE(veskar2::startGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, hardware.onGifPacket);
    EXPECT_FALSE(veskar2::endGifRecord());
}

TEST_F(GifRecord, CountsAndHashesEveryPacket) {
    const std::vector<Packet> packets = {
        {1, quadwords(2, 0x11)}, {2, quadwords(1, 0x22)}, {3, quadwords(4, 0x33)}};
    const std::string line = recorded(file_, packets);
    ASSERT_EQ(line.size(), std::string("packets 3 hash 0123456789abcdef\n").size()) << line;
    EXPECT_EQ(line.rfind("packets 3 hash ", 0), 0u) << line;
    EXPECT_EQ(recorded(file_, packets), line) << "a second run of the same packets";
    EXPECT_EQ(recorded(file_, {}), "packets 0 hash 14650fb0739d0383\n");

    // Each of these differs from the first run in one thing.
    const std::vector<std::vector<Packet>> others = {
        {{1, quadwords(2, 0x11)}, {2, quadwords(1, 0x22)}},
        {{1, quadwords(2, 0x11)}, {2, quadwords(1, 0x23)}, {3, quadwords(4, 0x33)}},
        {{1, quadwords(2, 0x11)}, {3, quadwords(1, 0x22)}, {3, quadwords(4, 0x33)}},
        {{1, quadwords(2, 0x11)}, {2, quadwords(2, 0x22)}, {3, quadwords(4, 0x33)}},
        {{1, quadwords(1, 0x11)},
         {1, quadwords(1, 0x11)},
         {2, quadwords(1, 0x22)},
         {3, quadwords(3, 0x33)}},
    };
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_NE(recorded(file_, others[i]).substr(15), line.substr(15)) << "case " << i;
    }
}

TEST_F(GifRecord, AFileThatCannotBeWrittenIsReported) {
    ::setenv("VX_GIF_HASH", (dir_.path() / "missing" / "gif.txt").c_str(), 1);
    ASSERT_TRUE(veskar2::startGifRecord());
    sendAll({{1, quadwords(1, 0)}});
    EXPECT_FALSE(veskar2::endGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr);
}

} // namespace
