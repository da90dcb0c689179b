/*
 * Drives the GIF packet recorder from start to written file: packets go through a batcher, are
 * counted and hashed while a run is open, and endGifRecord leaves a text file that the tests
 * compare. VX_GIF_HASH names that file, so a test sets it before it starts a run. The GS hooks
 * outlive a single test, so the fixture ends the run and clears them each time. recorded() wraps
 * one whole run, while sendAll() alone adds packets to a run that is already open.
 */
#include "veskar2/gif_record.h"

#include "runtime/memory/gif.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const recordVariables[] = {"VX_GIF_HASH"};

// TearDown runs before the members are destroyed, so a run left open by a failed check still ends
// while its folder exists. dir_ stands before file_ because file_'s initializer uses it.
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
    // The batcher may still hold packets here, and they reach seen only through the callback, so
    // the flush has to come before the return.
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

// Unset and empty both leave the recorder off, and ending a run that never started returns false.
TEST_F(GifRecord, OffWithoutTheVariable) {
    EXPECT_FALSE(veskar2::startGifRecord());
    ::setenv("VX_GIF_HASH", "", 1);
    EXPECT_FALSE(veskar2::startGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr);
    EXPECT_FALSE(veskar2::endGifRecord());
}

// A packet hook that is already set makes startGifRecord refuse, even with the variable set, and
// the hook's pointer stays in place.
TEST_F(GifRecord, LeavesAHardwareGsHandOverAlone) {
    veskar2::GsHooks hardware{};
    hardware.onGifPacket = [](uint64_t, uint8_t, const uint8_t*, uint32_t) {};
    veskar2::setGsHooks(hardware);
    ::setenv("VX_GIF_HASH", file_.c_str(), 1);
    EXPECT_FALSE(veskar2::startGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, hardware.onGifPacket);
    EXPECT_FALSE(veskar2::endGifRecord());
}

// The file's first line: all packets in the order they came.
std::string allLine(const std::string& text) {
    // Keeps the newline. Without one, npos + 1 wraps to 0, so this returns an empty string and
    // pathLines returns the whole text.
    return text.substr(0, text.find('\n') + 1);
}
// The per-path lines.
std::string pathLines(const std::string& text) {
    return text.substr(text.find('\n') + 1);
}

TEST_F(GifRecord, CountsAndHashesEveryPacket) {
    const std::vector<Packet> packets = {
        {1, quadwords(2, 0x11)}, {2, quadwords(1, 0x22)}, {3, quadwords(4, 0x33)}};
    const std::string text = recorded(file_, packets);
    const std::string line = allLine(text);
    // Only the length of this sample counts: 15 characters before the hash, 16 hex digits and the
    // newline make 32. A shorter line must stop the test, since substr(15) below throws when fewer
    // than 15 characters are there.
    ASSERT_EQ(line.size(), std::string("packets 3 hash 0123456789abcdef\n").size()) << text;
    EXPECT_EQ(line.rfind("packets 3 hash ", 0), 0u) << text;
    const std::string paths = pathLines(text);
    for (const char* each :
         {"path1 packets 1 hash ", "\npath2 packets 1 hash ", "\npath3 packets 1 hash "}) {
        EXPECT_NE(paths.find(each), std::string::npos) << text;
    }
    // Equal text also shows that a new run replaces the file and carries no hash or count over
    // from the last one.
    EXPECT_EQ(recorded(file_, packets), text) << "a second run of the same packets";
    // With no packets, the hash of all packets and those of the three paths are the same starting
    // value.
    EXPECT_EQ(recorded(file_, {}), "packets 0 hash 14650fb0739d0383\n"
                                   "path1 packets 0 hash 14650fb0739d0383\n"
                                   "path2 packets 0 hash 14650fb0739d0383\n"
                                   "path3 packets 0 hash 14650fb0739d0383\n");

    // Each of these differs from the first run in one thing, and so does
    // the line of one path.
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
        const std::string other = recorded(file_, others[i]);
        // Skipping 15 characters leaves the count out, so the hash itself has to differ. Case 2
        // keeps three packets with the same bytes and moves one from path 2 to path 3, so the hash
        // must depend on the path too.
        EXPECT_NE(allLine(other).substr(15), line.substr(15)) << "case " << i;
        EXPECT_NE(pathLines(other), paths) << "case " << i;
    }
}

// Two flushes with the paths in another interleaving: the same packets of
// each path, in another order across paths.
TEST_F(GifRecord, PathLinesKeepEachPathsOrderOnly) {
    ::setenv("VX_GIF_HASH", file_.c_str(), 1);
    const auto twoBatches = [&](bool path1First) {
        EXPECT_TRUE(veskar2::startGifRecord());
        sendAll({{3, quadwords(2, 0x31)}});
        if (path1First) {
            sendAll({{1, quadwords(1, 0x11)}, {3, quadwords(2, 0x32)}});
        } else {
            // Each sendAll has its own batcher and flush, so path 1 cannot get ahead of this
            // packet. Path 3 sees 0x31 then 0x32 in both variants, and path 1 sees only 0x11.
            sendAll({{3, quadwords(2, 0x32)}});
            sendAll({{1, quadwords(1, 0x11)}});
        }
        EXPECT_TRUE(veskar2::endGifRecord());
        return vxtest::readAll(file_);
    };
    const std::string first = twoBatches(true);
    const std::string later = twoBatches(false);
    EXPECT_NE(allLine(first), allLine(later));
    EXPECT_EQ(pathLines(first), pathLines(later));
}

TEST_F(GifRecord, AFileThatCannotBeWrittenIsReported) {
    ::setenv("VX_GIF_HASH", (dir_.path() / "missing" / "gif.txt").c_str(), 1);
    // The folder "missing" is never created, yet the start succeeds: the failure shows only when
    // the run ends, and the hook is removed all the same.
    ASSERT_TRUE(veskar2::startGifRecord());
    sendAll({{1, quadwords(1, 0)}});
    EXPECT_FALSE(veskar2::endGifRecord());
    EXPECT_EQ(veskar2::getGsHooks()->onGifPacket, nullptr);
}

} // namespace
