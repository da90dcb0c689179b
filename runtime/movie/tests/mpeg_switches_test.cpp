// The movie library's environment switches, read once per process: ctest runs
// each group here in a process of its own with the switches set
// (runtime/movie/tests/CMakeLists.txt); a group whose switches are not set as
// it needs is skipped. The MIPS player of tests/guest/movie.c plays the movie,
// its type-2 callback refusing its first packet.

#include "movie_program.h"
#include "std_regex.h"

#include <cstdlib>

using namespace movie_program;

namespace {

bool switchIs(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

// The audio log's line for a packet, the ring holding stream byte k at
// ring + k mod ring size.
std::string audioLine(const std::vector<uint8_t>& s, const AudioPacket& a) {
    const uint64_t end = a.length + 6;
    const uint64_t length = end - a.payload;
    const uint32_t first = current.ring + uint32_t((a.offset + a.payload) % current.ringSize);
    const uint32_t last = current.ring + uint32_t((a.offset + end - 1) % current.ringSize);
    char text[200];
    std::snprintf(text, sizeof text,
                  "[mpeg:audio] gen=1 id=0x%x pes_len=0x%x payload_off=0x%llx len=0x%llx "
                  "guest=0x%x..0x%x contiguous=%d hdr=",
                  a.id, a.length, static_cast<unsigned long long>(a.payload),
                  static_cast<unsigned long long>(length), first, last,
                  last - first == length - 1 ? 1 : 0);
    std::string line = text;
    for (uint64_t i = 0; i < std::min(a.payload + 8, end); ++i) {
        if (i == a.payload)
            line += "| ";
        std::snprintf(text, sizeof text, "%x ", s[a.offset + i]);
        line += text;
    }
    return line;
}

std::vector<std::string> linesStarting(const std::string& output, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(tag, 0) == 0)
            lines.push_back(line);
    return lines;
}

// Where the first line matching the pattern is among the lines, and how
// many match.
std::pair<size_t, size_t> find(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    size_t at = lines.size(), count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], re)) {
            at = std::min(at, i);
            ++count;
        }
    }
    return {at, count};
}

class MovieSwitches : public MovieProgram {
protected:
    void play() {
        path = movieWithSequenceEnd();
        reference = referencePictures(movie("m.vob"));
        stream = readBytes(path);
        appendCode(stream, 0xB9);
        put(symbol("movie_refuse_first"), 1);
        run(stream, &reference);
        packets = audioPackets(stream);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(servedPictures().size(), size_t(probedFrameCount(path)));
        EXPECT_EQ(variable("movie_refused"), 1u);
    }
    size_t fetchesFromTheLastPicture() const {
        size_t last = 0;
        for (size_t i = 0; i < current.pictures.size(); ++i)
            if (current.pictures[i].largestDifference >= 0)
                last = i;
        return current.pictures.size() - last;
    }

    fs::path path;
    std::vector<uint8_t> reference;
    std::vector<uint8_t> stream;
    std::vector<AudioPacket> packets;
};

// PLEXO_MPEG_END_LOG=1 and PLEXO_MPEG_AUDIO_LOG=1.
TEST_F(MovieSwitches, EndAndAudioLogs) {
    if (!switchIs("PLEXO_MPEG_END_LOG", "1") || !switchIs("PLEXO_MPEG_AUDIO_LOG", "1") ||
        std::getenv("PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT") != nullptr)
        GTEST_SKIP() << "runs with PLEXO_MPEG_END_LOG=1 and PLEXO_MPEG_AUDIO_LOG=1 only";
    play();
    const int frames = probedFrameCount(path);
    const std::string size = std::to_string(stream.size());

    // One audio line per packet demultiplexed: the refused first packet
    // twice, as it came back.
    std::vector<std::string> wanted;
    for (const AudioPacket& a : packets)
        wanted.push_back(audioLine(stream, a));
    wanted.insert(wanted.begin(), wanted.front());
    EXPECT_EQ(linesStarting(output, "[mpeg:audio]"), wanted);
    // The ring's end cuts some packets: their addresses are not contiguous.
    EXPECT_NE(std::count_if(
                  wanted.begin(), wanted.end(),
                  [](const std::string& l) { return l.find("contiguous=0") != std::string::npos; }),
              0);

    const std::vector<std::string> end = linesStarting(output, "[mpeg:end]");
    const AudioPacket& refused = packets.front();
    const struct {
        std::string pattern;
        size_t count;
    } cases[] = {
        {"\\[mpeg:end\\] refusal #1 stream type 2 len=" +
             std::to_string(refused.length + 6 - refused.payload) + " at stream byte " +
             std::to_string(refused.offset),
         1},
        {"\\[mpeg:end\\] sequence end code in the video stream, frames_queued=[0-9]+", 1},
        {"\\[mpeg:end\\] program end code at stream byte " + std::to_string(stream.size() - 4) +
             " frames_queued=[0-9]+",
         1},
        {"\\[mpeg:end\\] producer EOF: produced=" + size + " demuxed=" + size, 1},
        // Every fetch from the last picture on finds the sequence ended.
        {"\\[mpeg:end\\] last picture of the video sequence served \\(" + std::to_string(frames) +
             " pictures\\): end word set",
         fetchesFromTheLastPicture()},
        {"\\[mpeg:end\\] picture fetch #1 found nothing: served=0 seqEnd=0 buffered=[0-9]+ "
         "appended=[0-9]+ noData=1 produced=[0-9]+ demuxed=[0-9]+",
         1},
    };
    std::vector<size_t> order;
    for (const auto& c : cases) {
        const auto [at, count] = find(end, c.pattern);
        EXPECT_EQ(count, c.count) << c.pattern;
        order.push_back(at);
    }
    // The stream's end in the order it happens.
    EXPECT_LT(order[1], order[2]);
    EXPECT_LT(order[2], order[3]);
    EXPECT_LT(order[3], order[4]);
    // The empty fetches are numbered from 1, the first five of them logged.
    const auto [firstFetch, fetches] =
        find(end, "\\[mpeg:end\\] picture fetch #[0-9]+ found nothing: .*");
    ASSERT_GE(fetches, 1u);
    EXPECT_LE(fetches, 5u);
    for (size_t k = 1; k <= fetches; ++k)
        EXPECT_EQ(find(end, "\\[mpeg:end\\] picture fetch #" + std::to_string(k) + " .*").second,
                  1u);
    // Nothing else.
    const size_t known = 4 + fetchesFromTheLastPicture() + fetches;
    EXPECT_EQ(end.size(), known) << output;
}

// PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT=1: a callback's 0 is taken like
// any other result.
TEST_F(MovieSwitches, IgnoredCallbackResult) {
    if (!switchIs("PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT", "1") ||
        !switchIs("PLEXO_MPEG_END_LOG", "1"))
        GTEST_SKIP() << "runs with PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT=1 and "
                        "PLEXO_MPEG_END_LOG=1 only";
    play();
    // The refused packet is not offered again: the type-2 callback missed
    // it, the type-3 callback saw it, and no demux call stopped at a whole
    // packet.
    const std::vector<uint8_t> mp2 = extract(path, "0:a", "mp2");
    const AudioPacket& first = packets.front();
    const size_t missed = first.length + 6 - first.payload;
    ASSERT_LT(missed, mp2.size());
    EXPECT_EQ(audio(), std::vector<uint8_t>(mp2.begin() + std::ptrdiff_t(missed), mp2.end()));
    EXPECT_EQ(variable("movie_audio2_calls"), variable("movie_audio3_calls"));
    EXPECT_EQ(variable("movie_audio2_calls"), packets.size());
    EXPECT_EQ(refusingDemuxCalls(stream), 0u);
    EXPECT_EQ(find(linesStarting(output, "[mpeg:end]"), "\\[mpeg:end\\] refusal .*").second, 0u);
}

// Switches set to anything but "1" are off: the refusal holds, and nothing
// is logged.
TEST_F(MovieSwitches, SwitchesOtherThanOneAreOff) {
    if (!switchIs("PLEXO_MPEG_IGNORE_STREAM_CALLBACK_RESULT", "true") ||
        !switchIs("PLEXO_MPEG_END_LOG", "11") || !switchIs("PLEXO_MPEG_AUDIO_LOG", "yes"))
        GTEST_SKIP() << "runs with the three switches set to other values than 1 only";
    play();
    EXPECT_EQ(audio(), extract(path, "0:a", "mp2"));
    EXPECT_EQ(variable("movie_audio2_calls"), variable("movie_audio3_calls") + 1);
    EXPECT_EQ(refusingDemuxCalls(stream), 1u);
    EXPECT_TRUE(linesStarting(output, "[mpeg:").empty()) << output;
}

} // namespace
