// Program-stream demultiplexing on ffmpeg-made streams: the payloads that the
// stream-callback events point at, concatenated, are ffmpeg's own elementary
// streams byte for byte, however the bytes are cut and wherever they lie.

#include "movie_streams.h"

#include "runtime/movie/mpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace veskar2;
using namespace movie_test;

namespace {

// The same key serves the callback list and the handle state, so registerStream and state() act on
// one movie handle.
constexpr uint32_t handle = 0x100000;

// Each test holds the movie lock from SetUp to TearDown, so its body may touch movieState()
// directly. Payloads and event counts add up over successive append calls; a test that loops over
// cases must clear whichever of them it checks.
class Demux : public ::testing::Test {
protected:
    void SetUp() override {
        lock = lockMovieState();
        clearMpegState();
        // Guest addresses index this vector directly, so any address a test uses, plus its data,
        // must stay below 0x2000000.
        rdram.assign(0x2000000, 0);
    }
    void TearDown() override {
        clearMpegState();
        lock.unlock();
    }

    // Puts the entry straight into the handle's list instead of calling a guest-facing handler.
    // clearMpegState drops the entries, so the loops register again after each clear.
    void registerStream(int32_t type) {
        MovieState& m = movieState();
        m.callbacks[handle].push_back(
            {type, 0, 0x200000u + uint32_t(type), 0, m.nextCallbackId++, true});
    }
    // Looked up afresh on each call, because tests clear the movie state between cases and a kept
    // reference might not survive that.
    MpegHandleState& state() { return movieState().handle(handle); }

    // Appends and demultiplexes now; each event's payload is read at once,
    // through ring (when given) as the game would.
    void append(uint32_t address, uint32_t size, uint32_t ringStart = 0, uint32_t ringSize = 0,
                uint32_t skip = 0) {
        std::vector<MpegStreamCallbackEvent> events;
        uint64_t counter = 0;
        // The whole range must be accepted, even when the demultiplexer only buffers it or drops
        // it after the stream's end.
        EXPECT_EQ(appendMpegStreamBytes(handle, state(), rdram.data(), address, size, events, true,
                                        counter),
                  size);
        for (const MpegStreamCallbackEvent& e : events) {
            std::vector<uint8_t>& out = payloads[e.streamType];
            // The skip applies to each audio event separately, since every payload carries its own
            // substream header; type 0, the video, is taken whole.
            for (uint32_t k = e.streamType == 0 ? 0 : skip; k < e.payloadLength; ++k) {
                uint32_t at = e.payloadAddress + k;
                // A payload may run over the ring's end. With a ring of 40960 bytes and a payload
                // starting at offset 40950, byte k = 12 lies at (40950 + 12) % 40960 = 2, near the
                // ring's start.
                if (ringSize != 0)
                    at = ringStart + (e.payloadAddress - ringStart + k) % ringSize;
                out.push_back(rdram[at]);
            }
            ++eventCount[e.streamType];
        }
    }

    std::unique_lock<std::mutex> lock;
    std::vector<uint8_t> rdram;
    std::map<int32_t, std::vector<uint8_t>> payloads;
    std::map<int32_t, int> eventCount;
};

TEST(ParsePesHeader, BothFormsAndTheirTimeStamps) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t offset;
        int64_t pts;
        int64_t dts;
    };
    // PTS 0x1_2345_6789 coded as the standard's five bytes with marker bits.
    const int64_t t = 0x123456789;
    // Spreads 33 bits over five bytes as 3, 8, 7, 8 and 7 bits, with a marker 1 ending the first,
    // third and fifth. For t and prefix 0x20 this gives 29 8D 15 CF 13 in hex. The top bit of t is
    // bit 32, so a parser that keeps only 32 bits fails.
    auto stamp = [](uint8_t prefix, int64_t v) {
        return std::vector<uint8_t>{uint8_t(prefix | ((v >> 29) & 0x0E) | 1), uint8_t(v >> 22),
                                    uint8_t(((v >> 14) & 0xFE) | 1), uint8_t(v >> 7),
                                    uint8_t((v << 1) | 1)};
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Expected offsets count these six bytes. The length field stays 0 because parsePesHeader is
    // given the size as an argument.
    const std::vector<uint8_t> head = {0, 0, 1, 0xE0, 0, 0};
    const std::vector<uint8_t> payload = {0xAA, 0xBB, 0xCC, 0xDD};
    // An MPEG-2 payload starts at 9 plus the header length byte, so a PTS gives 9 + 5 = 14. A
    // length of 0x40 would give 73 and is held to the packet's 13 bytes. A header length of 2
    // cannot hold a stamp, so the flag is ignored but the two bytes are still skipped. A stamp
    // that is absent or cut short reads as -1.
    const std::vector<Case> cases = {
        {"six bytes keep the defaults", head, 6, -1, -1},
        {"mpeg-2 without stamps", join({head, {0x80, 0x00, 0x00}, payload}), 9, -1, -1},
        {"mpeg-2 pts", join({head, {0x80, 0x80, 0x05}, stamp(0x20, t), payload}), 14, t, -1},
        {"mpeg-2 pts and dts",
         join({head, {0x80, 0xC0, 0x0A}, stamp(0x30, t), stamp(0x10, t - 3003), payload}), 19, t,
         t - 3003},
        {"mpeg-2 flags without room for the stamp", join({head, {0x80, 0x80, 0x02}, payload}), 11,
         -1, -1},
        {"mpeg-2 header length past the packet", join({head, {0x80, 0x00, 0x40}, payload}), 13, -1,
         -1},
        {"mpeg-1 stuffing then 0x0f", join({head, {0xFF, 0xFF, 0x0F}, payload}), 9, -1, -1},
        {"mpeg-1 buffer fields then pts", join({head, {0x40, 0x00}, stamp(0x20, t), payload}), 13,
         t, -1},
        {"mpeg-1 pts and dts", join({head, stamp(0x30, t), stamp(0x10, t - 1), payload}), 16, t,
         t - 1},
        {"mpeg-1 payload at once", join({head, {0x11, 0x22}}), 6, -1, -1},
        {"mpeg-1 truncated stamp", join({head, {0x21, 0x00}}), 6, -1, -1},
    };
    for (const Case& c : cases) {
        const MpegPesHeader h = parsePesHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.payloadOffset, c.offset) << c.name;
        EXPECT_EQ(h.pts, c.pts) << c.name;
        EXPECT_EQ(h.dts, c.dts) << c.name;
    }
}

// The buffer's edge cases: what is consumed, what waits and what is fed.
TEST_F(Demux, EdgeCasesOfTheBuffer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t left;     // bytes still buffered afterwards
        int videoEvents; // type-0 events made
        int audioEvents; // type-2 events made
    };
    // The length field counts what follows it: 3 header bytes and 4 payload bytes make 7, and the
    // whole packet is 6 + 7 = 13 bytes.
    const std::vector<uint8_t> video = {0, 0, 1, 0xE0, 0, 7, 0x80, 0, 0, 1, 2, 3, 4};
    const std::vector<uint8_t> audio = {0, 0, 1, 0xC0, 0, 7, 0x80, 0, 0, 9, 9, 9, 9};
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Three bytes stay when no start code is found, because a code may be split between two
    // appends. The incomplete packet declares 20 bytes after its first six, so it needs 26 and has
    // 8. In the MPEG-2 pack header the low three bits of 0xFA are 2, the number of stuffing bytes
    // after its 14 bytes.
    const std::vector<Case> cases = {
        {"no start code keeps the last three bytes", {1, 2, 3, 4, 5, 6, 7}, 3, 0, 0},
        {"bytes before the first start code go", join({9, 9, 9}, video), 0, 1, 0},
        {"an incomplete packet waits", {0, 0, 1, 0xE0, 0, 20, 0x80, 0}, 8, 0, 0},
        {"length 0 ends at the next start code",
         join({0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0, 5, 5, 5}, audio), 0, 1, 1},
        {"length 0 with nine bytes or fewer waits", {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0}, 9, 0, 0},
        {"payload offset past the packet is dropped unfed",
         {0, 0, 1, 0xE0, 0, 4, 0x80, 0, 0x20, 1},
         0,
         0,
         0},
        {"a padding packet is skipped", join({0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF}, audio), 0, 0, 1},
        {"a short pack header", join({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 1, 1}, audio), 0, 0,
         1},
        {"an mpeg-2 pack header with stuffing",
         join({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xFA, 0xFF, 0xFF}, audio), 0, 0,
         1},
        {"the program end code ends the stream", join(join(audio, {0, 0, 1, 0xB9}), video), 0, 0,
         1},
    };
    uint32_t address = 0x10000;
    for (const Case& c : cases) {
        // Clearing also removes the callbacks and any ended flag from the previous case, so it
        // must come before registerStream.
        clearMpegState();
        payloads.clear();
        eventCount.clear();
        registerStream(0);
        registerStream(2);
        std::memcpy(rdram.data() + address, c.bytes.data(), c.bytes.size());
        append(address, static_cast<uint32_t>(c.bytes.size()));
        // Three views of the same backlog must agree: the buffered bytes, one guest address for
        // each of them, and the running totals. For the seven bytes without a start code, 7
        // appended less 4 consumed leaves 3.
        EXPECT_EQ(state().demuxBuffer.size(), c.left) << c.name;
        EXPECT_EQ(state().byteAddresses.size(), c.left) << c.name;
        EXPECT_EQ(state().appended - state().consumed, c.left) << c.name;
        EXPECT_EQ(eventCount[0], c.videoEvents) << c.name;
        EXPECT_EQ(eventCount[2], c.audioEvents) << c.name;
    }
}

TEST_F(Demux, AudioIsOfferedOnceForEachRegisteredType) {
    const std::vector<uint8_t> audio = {0, 0, 1, 0xC0, 0, 7, 0x80, 0, 0, 9, 9, 9, 9, 0, 0, 1, 0xB9};
    std::memcpy(rdram.data() + 0x10000, audio.data(), audio.size());
    // With no callback, or only a type-0 one, the audio packet makes no event; with both audio
    // types it makes one for each.
    for (const auto& types : std::vector<std::vector<int32_t>>{{}, {2}, {3}, {2, 3}, {0}}) {
        clearMpegState();
        eventCount.clear();
        for (int32_t type : types)
            registerStream(type);
        append(0x10000, static_cast<uint32_t>(audio.size()));
        const int expected2 = std::count(types.begin(), types.end(), 2);
        const int expected3 = std::count(types.begin(), types.end(), 3);
        EXPECT_EQ(eventCount[2], expected2);
        EXPECT_EQ(eventCount[3], expected3);
        EXPECT_EQ(eventCount[0], 0);
    }
}

// The program stream in the three shapes the game hands it over: at once,
// in random pieces, and through a ring that wraps.
TEST_F(Demux, PayloadsAreFfmpegsElementaryStreams) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    struct Stream {
        const char* name;
        fs::path path;
        std::string audioFormat;
        int32_t audioType;
        // Private stream 1 begins each payload with its substream header
        // (id, frame count, first access unit), which the game reads and
        // ffmpeg's extraction leaves out.
        uint32_t substreamHeader;
    };
    const std::vector<Stream> streams = {
        {"vob with mp2", movie("m.vob"), "mp2", 2, 0},
        {"mpeg-1 system layer", movie("m1.mpg", "25", "-c:v mpeg2video -c:a mp2 -f mpeg"), "mp2", 3,
         0},
        {"ac3 in stream 0xbd", movie("ac3.vob", "30000/1001", "-c:v mpeg2video -c:a ac3 -f vob"),
         "ac3", 2, 4},
    };
    for (const Stream& stream : streams) {
        std::vector<uint8_t> bytes = readBytes(stream.path);
        ASSERT_GT(bytes.size(), 10000u) << stream.name;
        const std::vector<uint8_t> audio = extract(stream.path, "0:a", stream.audioFormat);
        const std::vector<uint8_t> video = extract(stream.path, "0:v", "mpeg2video");
        ASSERT_FALSE(audio.empty());
        ASSERT_FALSE(video.empty());
        // The end code is what lets streamEnded become true at the end of each shape.
        appendCode(bytes, 0xB9);
        const auto size = static_cast<uint32_t>(bytes.size());

        for (int shape = 0; shape < 3; ++shape) {
            SCOPED_TRACE(std::string(stream.name) + " shape " + std::to_string(shape));
            clearMpegState();
            payloads.clear();
            registerStream(0);
            registerStream(stream.audioType);
            // A fixed seed for each shape makes the same cuts on every run, so a failure can be
            // repeated.
            std::mt19937 random(7 + shape);
            if (shape == 0) {
                std::memcpy(rdram.data() + 0x100000, bytes.data(), size);
                append(0x100000, size, 0, 0, stream.substreamHeader);
            } else if (shape == 1) {
                std::memcpy(rdram.data() + 0x100000, bytes.data(), size);
                for (uint32_t at = 0; at < size;) {
                    // At least one byte is taken each time, so the loop always advances.
                    const uint32_t piece = std::min<uint32_t>(size - at, 1 + random() % 4096);
                    append(0x100000 + at, piece, 0, 0, stream.substreamHeader);
                    at += piece;
                }
            } else {
                // A 40 KiB ring written sector by sector ahead of the demux,
                // handed over up to its end and then from its start.
                const uint32_t ringStart = 0x300000, ringSize = 40 * 1024;
                // Both are running totals that never wrap; their difference is the unread amount,
                // and the remainder by ringSize is the place in the ring.
                uint32_t written = 0, read = 0;
                while (read < size) {
                    // Unread bytes are never overwritten, and neither is the sector that read
                    // stands in, so a packet begun there stays readable. With read at 5000,
                    // written stops at 45056, which replaces only the bytes before 45056 - 40960 =
                    // 4096.
                    while (written < size && written - read + 2048 <= ringSize) {
                        const uint32_t n = std::min<uint32_t>(2048, size - written);
                        for (uint32_t k = 0; k < n; ++k)
                            rdram[ringStart + (written + k) % ringSize] = bytes[written + k];
                        written += n;
                    }
                    const uint32_t chunk =
                        std::min<uint32_t>(written - read, 1 + random() % (3 * 4096));
                    const uint32_t offset = read % ringSize;
                    // One append must not run past the ring's end. At offset 40000 a chunk of 3000
                    // splits into 960 bytes there and 2040 from the ring's start.
                    const uint32_t first = std::min(chunk, ringSize - offset);
                    append(ringStart + offset, first, ringStart, ringSize, stream.substreamHeader);
                    if (chunk > first)
                        append(ringStart, chunk - first, ringStart, ringSize,
                               stream.substreamHeader);
                    read += chunk;
                }
            }
            EXPECT_TRUE(state().streamEnded);
            EXPECT_TRUE(payloads[stream.audioType] == audio)
                << payloads[stream.audioType].size() << " audio bytes, ffmpeg " << audio.size();
            EXPECT_TRUE(payloads[0] == video)
                << payloads[0].size() << " video bytes, ffmpeg " << video.size();
        }
    }
}

TEST_F(Demux, BytesAfterTheEndAreDroppedUntilANewGeneration) {
    const std::vector<uint8_t> end = {0, 0, 1, 0xB9};
    const std::vector<uint8_t> audio = {0, 0, 1, 0xC0, 0, 7, 0x80, 0, 0, 9, 9, 9, 9};
    std::memcpy(rdram.data() + 0x10000, end.data(), end.size());
    std::memcpy(rdram.data() + 0x20000, audio.data(), audio.size());
    registerStream(2);
    append(0x10000, 4);
    ASSERT_TRUE(state().streamEnded);
    // The append still reports the full size as taken, but appended stays at 4: the bytes are
    // neither buffered nor counted.
    append(0x20000, static_cast<uint32_t>(audio.size()));
    EXPECT_EQ(eventCount[2], 0);
    EXPECT_EQ(state().appended, 4u);
    // The new generation takes effect at the next append, which clears the ended flag. The
    // callback registered before it still gets its event, so registrations outlive the change.
    ++movieState().streamGeneration;
    append(0x20000, static_cast<uint32_t>(audio.size()));
    EXPECT_EQ(eventCount[2], 1);
    EXPECT_FALSE(state().streamEnded);
}

} // namespace
