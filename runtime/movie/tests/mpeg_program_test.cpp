// A MIPS program plays an ffmpeg-made movie on the EE kernel through the
// translated code set: every picture reaches its buffer as ffmpeg decodes
// it, paced to the vblank clock; the audio reaches its callbacks byte for
// byte; sceMpegIsEnd turns 1 after the last picture.

#include "movie_program.h"

#include "movie_cd.h"

#include <set>

using namespace movie_program;

namespace {

TEST_F(MovieProgram, PlaysAMoviePacedWithItsAudioAndEnds) {
    const fs::path path = movieWithSequenceEnd();
    const std::vector<uint8_t> reference = referencePictures(movie("m.vob"));
    const std::vector<uint8_t> mp2 = extract(path, "0:a", "mp2");
    const int frames = probedFrameCount(path);
    std::vector<uint8_t> stream = readBytes(path);
    appendCode(stream, 0xB9);
    put(symbol("movie_refuse_first"), 1);
    run(stream, &reference);
    EXPECT_EQ(current.cdStarts, 1);
    EXPECT_EQ(current.delivered, stream.size());

    // Every picture reached the buffer as ffmpeg decodes it, in order.
    const std::vector<const PictureNote*> served = servedPictures();
    ASSERT_TRUE(expectServedInOrderAndPaced(served, size_t(frames)));

    // The audio reached the type-2 callback byte for byte, the refused
    // packet offered again; the type-3 callback saw each packet once.
    EXPECT_EQ(variable("movie_refused"), 1u);
    EXPECT_EQ(audio(), mp2);
    EXPECT_EQ(variable("movie_audio2_calls"), variable("movie_audio3_calls") + 1);

    // The refusal: that call returned the bytes before the packet, and the
    // next one offered the rest again.
    for (size_t i = 0; i + 1 < current.demuxCalls.size(); ++i) {
        const auto [accepted, offered] = current.demuxCalls[i];
        if (accepted > 0 && accepted < offered) {
            EXPECT_GE(current.demuxCalls[i + 1].second, offered - accepted);
        }
    }
    EXPECT_EQ(refusingDemuxCalls(stream), 1u);
    // Back-pressure: a demux call at 8 queued pictures takes nothing.
    EXPECT_GE(current.queuedAtBackPressure, 8u);

    // sceMpegIsEnd turns 1 once, at the last check, after the producer end
    // and once the last picture has had its two vblanks.
    ASSERT_FALSE(current.ends.empty());
    for (size_t i = 0; i + 1 < current.ends.size(); ++i)
        EXPECT_EQ(current.ends[i].result, 0) << i;
    EXPECT_EQ(current.ends.back().result, 1);
    EXPECT_TRUE(current.ends.back().producerEnded);
    EXPECT_GE(current.ends.back().vblank, served.back()->vblank + 2);
    EXPECT_EQ(mpegLastPictureHeight(), height);
    // The sequence end code made the last picture the end of the sequence.
    EXPECT_EQ(word(word(movieHandle() + 64)), 1u);
}

TEST_F(MovieProgram, ASmallBufferGetsItsMacroblocksOnly) {
    const fs::path path = movie("m.vob");
    const std::vector<uint8_t> reference = referencePictures(path);
    std::vector<uint8_t> stream = readBytes(path);
    appendCode(stream, 0xB9);
    put(symbol("movie_macroblocks"), 100);
    std::memset(host(current.image), 0xCD, imageBytes);
    run(stream, &reference);
    const std::vector<const PictureNote*> served = servedPictures();
    EXPECT_EQ(served.size(), size_t(probedFrameCount(path)));
    for (const PictureNote* note : served) {
        EXPECT_LE(note->largestDifference, 1);
        EXPECT_TRUE(note->restKept);
    }
    EXPECT_EQ(audio(), extract(path, "0:a", "mp2"));
}

// A ring of a few sectors, refilled as soon as the player has handed its
// bytes over: a packet whose bytes a call leaves incomplete is handed back
// and waits in the ring, so the audio callbacks still find its payload
// there once it is whole, and no call takes the stream up to a point
// inside a packet.
TEST_F(MovieProgram, APacketACallLeavesIncompleteWaitsInTheRing) {
    const fs::path path = movie("m.vob");
    std::vector<uint8_t> stream = readBytes(path);
    appendCode(stream, 0xB9);
    run(stream, nullptr, 6 * 2048 + 1000);
    std::set<uint64_t> boundaries = {0};
    for (uint64_t at = 0; at < stream.size();) {
        at = itemEnd(stream, at);
        ASSERT_NE(at, 0u);
        boundaries.insert(at);
    }
    uint64_t read = 0;
    size_t handedBack = 0;
    for (const auto& [accepted, offered] : current.demuxCalls) {
        handedBack += accepted > 0 && accepted < offered ? 1 : 0;
        read += accepted;
        EXPECT_EQ(boundaries.count(read), 1u) << "a call took the stream up to byte " << read;
    }
    EXPECT_EQ(read, stream.size());
    EXPECT_GT(handedBack, 0u);
    EXPECT_EQ(audio(), extract(path, "0:a", "mp2"));
}

TEST_F(MovieProgram, DeletingTheHandleWakesAWaitingFetch) {
    put(symbol("movie_delete_while_waiting"), 1);
    std::vector<uint8_t> stream = readBytes(movie("m.vob"));
    run(stream, nullptr, 0, true);
    ASSERT_EQ(current.pictures.size(), 1u);
    EXPECT_EQ(current.pictures[0].result, -425);
    EXPECT_EQ(current.pictures[0].served, 0u);
    EXPECT_EQ(variable("movie_delete_result"), 0u);
    auto lock = lockMovieState();
    EXPECT_EQ(movieState().handles.count(movieHandle()), 0u);
}

// The same player streams the movie from a disc image through sceCdSt*: CD
// streaming tells the movie library of the stream's start, its bytes and
// its end.
TEST_F(MovieProgram, StreamsAMovieFromTheDisc) {
    const fs::path path = movieWithSequenceEnd();
    const std::vector<uint8_t> reference = referencePictures(movie("m.vob"));
    const fs::path iso = movieDiscImage(path, "program_disc");
    ASSERT_FALSE(iso.empty()) << "xorriso could not make the disc image";
    {
        const DiscImageInUse disc(iso);
        put(symbol("movie_from_disc"), 1);
        run({}, &reference, 0x10000);
    }

    EXPECT_EQ(current.cdStarts, 0);
    const std::vector<const PictureNote*> served = servedPictures();
    // The disc keeps ahead of the pictures.
    ASSERT_TRUE(expectServedInOrderAndPaced(served, size_t(probedFrameCount(path))));
    EXPECT_EQ(audio(), extract(path, "0:a", "mp2"));
    ASSERT_FALSE(current.ends.empty());
    EXPECT_EQ(current.ends.back().result, 1);
    EXPECT_TRUE(current.ends.back().producerEnded);
}

} // namespace
