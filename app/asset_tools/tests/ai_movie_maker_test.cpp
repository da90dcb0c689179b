// The AI-movie maker: the finder's edges on sparse images, real clips made
// into MP4 files by the system's ffmpeg and checked by ffprobe, and the run's
// failures, lock, recipe and resume with a stand-in ffmpeg.
#include "ai_movie_test_support.h"
#include "asset_test_support.h"
#include "temp_folder.h"
#include "veskar2/ai_movies.h"
#include "veskar2/asset_steps.h"
#include "veskar2/tool_steps.h"

#include "platform/file_lock.h"
#include "platform/program_paths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veskar2::DiscMovie;
using vxtest::packSector;

// One MiB holds 512 sectors of 2048 bytes, so an image of `mib` bytes ends with sector 511. The
// cases below count in these sectors.
constexpr std::uint64_t mib = 1 << 20;

// The expected lengths follow one sum: last pack minus first pack plus one, then 7 sectors more.
// Packs 100 to 110 give 11 + 7 = 18. An end code, the start of the next movie or the end of the
// image cuts that tail short.
TEST(DiscMovieFinder, FindsMoviesAndTheirLengths) {
    vxtest::TempFolder folder;
    const fs::path image = folder.path() / "disc.img";
    struct Case {
        const char* what;
        // The image size need not be a whole number of sectors; one case ends 1000 bytes into its
        // last one.
        std::uint64_t bytes;
        // Sector number and the bytes written there. Sectors left out stay holes in the sparse
        // file and read as zeros, which are no packs.
        std::vector<std::pair<std::uint64_t, std::string>> sectors;
        std::vector<DiscMovie> movies;
    };
    // Plain packs without a system header for the sectors from `from` to `to`, both included. They
    // can prolong a movie but not start one.
    const auto run = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::pair<std::uint64_t, std::string>> packs;
        for (std::uint64_t s = from; s <= to; ++s) {
            packs.emplace_back(s, packSector(false));
        }
        return packs;
    };
    // Takes the first list by value, so the result is a new list and the calls can be nested
    // inside the table.
    const auto with = [](std::vector<std::pair<std::uint64_t, std::string>> a,
                         const std::vector<std::pair<std::uint64_t, std::string>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // An MPEG-2 pack header has the bits 01 at the top of its fifth byte, an MPEG-1 one has 0010
    // there. With 0x21 the sector reads as MPEG-1 and must be passed over, system header or not.
    std::string mpeg1Pack = packSector(true);
    mpeg1Pack[4] = 0x21;
    // The program end code right after the pack header or the system header.
    const auto ended = [](std::string pack) {
        // The pack header is 14 bytes, so byte 17 is the last byte of the start code behind it.
        // 0xBB there means an 18-byte system header, which moves the next free place to 14 + 18 =
        // 32. The sum holds for packs without stuffing, the kind given to it here.
        const std::size_t at = pack[17] == '\xBB' ? 32 : 14;
        // The length is passed because the literal begins with a zero byte; without it the string
        // would come out empty.
        pack.replace(at, 4, std::string("\0\0\1\xB9", 4));
        return pack;
    };
    // A sector that is no pack at all but starts with the end code, as when a stream's last pack
    // is exactly full.
    std::string endSector(2048, '\0');
    endSector.replace(0, 4, std::string("\0\0\1\xB9", 4));
    // A pack whose clock reads later than the plain packs' zero.
    const auto late = [](std::string pack) {
        pack[5] = 0x10;
        return pack;
    };
    // Read the cases in groups: what is no movie, what ends one, how a second start is told from a
    // repeated header, and the edges of the image. A repeated header with the same clock stays in
    // the movie; a clock that goes back begins a new one. Gaps are sector differences: after pack
    // 500, pack 564 still belongs (564 - 200 + 1 + 7 = 372), while pack 565 does not, leaving 301
    // + 7 = 308.
    const std::vector<Case> cases = {
        {"no pack", mib, {}, {}},
        {"packs but no system header", mib, run(10, 20), {}},
        {"an MPEG-1 pack", mib, {{10, mpeg1Pack}}, {}},
        {"a system header repeated in the movie",
         mib,
         with(with(run(101, 109), {{100, packSector(true)}}), {{110, packSector(true)}}),
         {{100, 18}}},
        {"an end code after the last packet ends the movie",
         mib,
         with(with(run(101, 108), {{100, packSector(true)}, {109, ended(packSector(false))}}),
              {{110, packSector(true)}}),
         {{100, 10}, {110, 8}}},
        {"an end code in the sector after whole packs",
         mib,
         with(with(run(101, 108), {{100, packSector(true)}, {109, endSector}}),
              {{110, packSector(true)}}),
         {{100, 10}, {110, 8}}},
        {"an end code in a pack that starts the movie",
         mib,
         {{100, ended(packSector(true))}, {110, packSector(true)}},
         {{100, 1}, {110, 8}}},
        {"an end code outside a movie",
         mib,
         {{90, endSector}, {100, packSector(true)}},
         {{100, 8}}},
        {"two starts 10 apart, the clock going back",
         mib,
         {{100, late(packSector(true))}, {110, packSector(true)}},
         {{100, 8}, {110, 8}}},
        {"a stuffed pack header", mib, {{30, packSector(true, 3)}}, {{30, 8}}},
        {"a gap of 65 ends the run",
         2 * mib,
         with(with(run(201, 500), {{200, packSector(true)}}), {{565, packSector(false)}}),
         {{200, 308}}},
        {"a gap of 64 does not",
         2 * mib,
         with(with(run(201, 500), {{200, packSector(true)}}), {{564, packSector(false)}}),
         {{200, 372}}},
        {"the next movie 4 after the last pack",
         2 * mib,
         {{990, late(packSector(true))}, {1000, late(packSector(false))}, {1004, packSector(true)}},
         {{990, 14}, {1004, 8}}},
        {"a partial last sector is not looked at",
         10 * 2048 + 1000,
         {{0, packSector(true)}, {10, packSector(true).substr(0, 1000)}},
         {{0, 8}}},
        {"a whole number of MiB, a movie 3 from the end",
         mib,
         {{0, packSector(true)}, {509, packSector(true)}},
         {{0, 8}, {509, 3}}},
        {"a movie in the last sector of a partial block",
         3 * mib + 5 * 2048,
         {{512 * 3 + 4, packSector(true)}},
         {{512 * 3 + 4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, so the image has to be written anew, at its new size, before
        // the finder reads it.
        vxtest::writeSparseImage(image, c.bytes, c.sectors);
        std::string error;
        const std::vector<DiscMovie> found = veskar2::findDiscMovies(image, error);
        EXPECT_EQ(found, c.movies);
        // The message and an empty result go together: it is set when nothing was found and stays
        // empty otherwise.
        EXPECT_EQ(error, c.movies.empty() ? "No movies found on the disc image." : "");
    }
    std::string error;
    // An image that cannot be opened also gives an empty list, so the message is what tells it
    // from a disc without movies.
    EXPECT_TRUE(veskar2::findDiscMovies(folder.path() / "none.img", error).empty());
    EXPECT_EQ(error, "Could not open the disc image.");
}

// ffmpeg's DVD muxer repeats the system header all through a stream and
// writes no end code: streams end where their packs stop or where the next
// one's clock starts again.
TEST(DiscMovieFinder, RepeatedSystemHeadersOfFfmpegsDvdMuxerStayInOneMovie) {
    vxtest::TempFolder folder;
    const fs::path file = folder.path() / "dvd.mpg";
    int code = -1;
    // A group of 3 pictures over 60 frames gives the muxer many places to repeat its headers. The
    // size and pattern do not matter to the finder.
    vxtest::commandOutput("ffmpeg -v quiet -y -f lavfi -i testsrc=size=320x224:rate=30"
                          " -frames:v 60 -threads 1 -c:v mpeg2video -g 3 -f dvd '" +
                              file.string() + "'",
                          &code);
    ASSERT_EQ(code, 0);
    const std::string clip = vxtest::readFile(file);
    // The clip is laid on the disc sector by sector below, which works only if it is a whole
    // number of sectors.
    ASSERT_EQ(clip.size() % 2048, 0u);
    const std::uint64_t sectors = clip.size() / 2048;
    int headers = 0;
    for (std::size_t at = 0; at < clip.size(); at += 2048) {
        // The low three bits of byte 13 of an MPEG-2 pack header count the stuffing bytes behind
        // it, so the next start code lies at 14 plus that count.
        const std::size_t after = at + 14 + (static_cast<unsigned char>(clip[at + 13]) & 7);
        headers += clip.compare(after, 4, std::string("\0\0\1\xBB", 4)) == 0;
    }
    // Guards the premise: if the muxer wrote its system header just once, the test would pass
    // without testing repeated headers.
    ASSERT_GE(headers, 3);
    // Two streams back to back, a third after a gap.
    const std::uint64_t third = 100 + 2 * sectors + 300;
    const fs::path image = folder.path() / "disc.img";
    // The second copy follows the first without a gap, so the restarted clock alone parts them.
    // The 300 empty sectors before the third are well over the 64 that a movie may bridge, and 100
    // sectors are left behind it for its tail.
    vxtest::writeSparseImage(image, (third + sectors + 100) * 2048,
                             {{100, clip}, {100 + sectors, clip}, {third, clip}});
    std::string error;
    const auto length = static_cast<std::uint32_t>(sectors);
    // The first movie gets no extra 7 sectors because the second begins right behind it. The other
    // two have empty sectors after them and get the full tail.
    EXPECT_EQ(veskar2::findDiscMovies(image, error),
              (std::vector<DiscMovie>{{100, length},
                                      {100 + length, length + 7},
                                      {static_cast<std::uint32_t>(third), length + 7}}));
}

// The movie starts at 697 of 700 sectors, so its usual 8 sectors are cut to 3. The copy must agree
// with the finder about that limit.
TEST(DiscMovieFinder, AMovieAtTheImageEndIsCopiedWhole) {
    vxtest::TempFolder folder;
    const fs::path image = folder.path() / "disc.img";
    std::string last = packSector(true);
    // Marks the sector's contents, so that the comparison below would notice a copy taken from the
    // wrong place.
    last.replace(100, 4, "last");
    vxtest::writeSparseImage(image, 700 * 2048, {{697, last}});
    std::string error;
    const std::vector<DiscMovie> found = veskar2::findDiscMovies(image, error);
    ASSERT_EQ(found, (std::vector<DiscMovie>{{697, 3}}));
    const fs::path copy = folder.path() / "movie.pss";
    ASSERT_TRUE(veskar2::copyDiscMovie(image, found[0], copy));
    const std::string bytes = vxtest::readFile(copy);
    // The two sectors behind the single pack are empty but count as part of the movie, so the copy
    // has all three.
    EXPECT_EQ(bytes.size(), 3u * 2048);
    EXPECT_EQ(bytes.substr(0, 2048), last);
    // Sectors 697 to 700 would need one more than the image has. Reading past the end must be
    // reported as a failure, not give a short file.
    EXPECT_FALSE(veskar2::copyDiscMovie(image, {697, 4}, copy));
}

// Each case in a program folder of its own; the disc image and the tools
// beside the program.
class AiMovieMakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        image_ = folder_.path() / "disc.img";
    }
    void TearDown() override { clear(); }
    // The error code is dropped because a path that is not there is the usual case. The marker and
    // pid files that single tests put beside the program are not covered; those tests remove them
    // themselves.
    static void clear() {
        std::error_code ec;
        fs::remove_all(veskar2::exeFolder() / "movies", ec);
        // `remove_all` is needed because one case makes a folder with this name. For a symbolic
        // link it removes the link and leaves the real ffmpeg alone.
        fs::remove_all(veskar2::exeFolder() / "ffmpeg", ec);
        fs::remove(veskar2::exeFolder() / "ffmpeg.log", ec);
    }
    static fs::path ffmpeg() { return veskar2::exeFolder() / "ffmpeg"; }
    static fs::path ai() { return veskar2::exeFolder() / "movies" / "ai"; }
    // A stand-in ffmpeg: a shell script with `body` after a line that logs
    // its niceness, its working folder and its arguments.
    static void fakeFfmpeg(const std::string& body) {
        // The log is appended to: a line with niceness and folder, then one argument per line,
        // then an empty line to close the run. A test that wants the log of its last run alone has
        // to delete the file first.
        vxtest::writeFile(ffmpeg(),
                          "#!/bin/sh\n"
                          "{ echo \"nice $(nice) in $(pwd)\"; for a; do echo \"$a\"; done; "
                          "echo; } >> '" +
                              (veskar2::exeFolder() / "ffmpeg.log").string() + "'\n" + body + "\n");
        // The maker starts this as a program, so the script needs its execute bit.
        fs::permissions(ffmpeg(), fs::perms::owner_all);
    }
    // A fake disc of two movies of a few packs each.
    void smallDisc() {
        // Movie 100 has 4 packs and movie 3000 has 10. With the 7 sectors of tail they are 11 and
        // 17 long, 28 together, which is where the progress value 11 / 28 = 0.3929 in the resume
        // test comes from.
        std::vector<std::pair<std::uint64_t, std::string>> sectors;
        for (std::uint64_t s = 100; s < 104; ++s) {
            sectors.emplace_back(s, packSector(s == 100));
        }
        for (std::uint64_t s = 3000; s < 3010; ++s) {
            sectors.emplace_back(s, packSector(s == 3000));
        }
        vxtest::writeSparseImage(image_, 4000 * 2048, sectors);
    }
    // Runs the maker in a child process and returns its exit code and output. `std::exit` flushes
    // stdout on the way out, so buffered progress lines are not lost.
    vxtest::ChildRun make() const {
        return vxtest::inChild([this] { std::exit(veskar2::makeAiMovies(image_)); });
    }
    // Splits at line feeds and drops them. Text that ends in a line feed gives no empty last
    // entry.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    vxtest::TempFolder folder_;
    fs::path image_;
};

// The last argument of a stand-in's run is its output file.
const char* const writesOutput = "for last; do :; done; echo \"made by the stand-in\" > \"$last\"";

TEST_F(AiMovieMakerTest, MakesEveryMovieOfTheDiscWithTheSystemsFfmpeg) {
    const std::string first = vxtest::makeMpegClip(folder_.path(), 10, "first");
    const std::string second = vxtest::makeMpegClip(folder_.path(), 6, "second");
    // The second clip starts 300 sectors after the first one ends, far enough for the finder to
    // end the first movie and add its full tail.
    const std::uint64_t secondAt = 100 + first.size() / 2048 + 300;
    vxtest::writeSparseImage(image_, (secondAt + second.size() / 2048 + 200) * 2048,
                             {{100, first}, {secondAt, second}});
    std::string error;
    const std::vector<DiscMovie> movies = veskar2::findDiscMovies(image_, error);
    // The lines below index two entries, so a wrong count must stop the test here.
    ASSERT_EQ(movies.size(), 2u) << error;
    EXPECT_EQ(movies[0], (DiscMovie{100, static_cast<std::uint32_t>(first.size() / 2048 + 7)}));
    EXPECT_EQ(movies[1].startSector, secondAt);

    char halfway[16];
    // Progress is weighted by sectors, not by the number of movies. The share is worked out from
    // the found lengths because the size of the clips depends on the encoder.
    std::snprintf(halfway, sizeof halfway, "%.4f",
                  movies[0].length * 1.0 / (movies[0].length + movies[1].length));
    fs::create_symlink("/usr/bin/ffmpeg", ffmpeg());
    const vxtest::ChildRun run = make();
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "progress 0.0000 Finding the movies on the disc",
                                  "progress 0.0000 Sharpening movie 1 of 2",
                                  "progress " + std::string(halfway) + " Sharpening movie 2 of 2",
                                  "progress 1.0000 Done: 2 movies",
                              }));
    // The picture is twice the clip's size in both directions, and the 10 frames that went in come
    // out, none dropped or doubled.
    EXPECT_EQ(vxtest::probeMovie(ai() / "100.mp4"), "h264 1280 896 10");
    EXPECT_EQ(vxtest::probeMovie(ai() / (std::to_string(secondAt) + ".mp4")), "h264 1280 896 6");
    // The recipe line is stored with a CR LF ending, and both marker files hold the same text.
    const std::string recipe = std::string(veskar2::aiMovieRecipeLine) + "\r\n";
    EXPECT_EQ(vxtest::readFile(ai() / "done.txt"), recipe);
    EXPECT_EQ(vxtest::readFile(ai() / "recipe.txt"), recipe);
    // The work folder holds the copied stream and the unfinished MP4 and must be gone after a good
    // run.
    EXPECT_FALSE(fs::exists(veskar2::exeFolder() / "movies" / "work"));
    EXPECT_TRUE(veskar2::aiMovieRecipeCurrent());
}

TEST_F(AiMovieMakerTest, RunsFfmpegWithTheRecipesArgumentsAtNiceTen) {
    smallDisc();
    fakeFfmpeg(writesOutput);
    const vxtest::ChildRun run = make();
    EXPECT_EQ(run.code, 0) << run.out;
    const fs::path work = veskar2::exeFolder() / "movies" / "work";
    std::string expected;
    // Both runs are expected with the same arguments: the movies pass through the same two work
    // files in turn and get their sector number as a name afterwards. The layout built here has to
    // match what `fakeFfmpeg` logs.
    for (int i = 0; i < 2; ++i) {
        expected += "nice 10 in " + work.string() + "\n";
        for (const std::string& a :
             veskar2::aiMovieArguments(work / "movie.pss", work / "movie.mp4")) {
            expected += a + "\n";
        }
        expected += "\n";
    }
    EXPECT_EQ(vxtest::readFile(veskar2::exeFolder() / "ffmpeg.log"), expected);
    // The log above is compared with the function's own result and would follow any change to it.
    // The list written out here is what pins the recipe itself.
    EXPECT_EQ(veskar2::aiMovieArguments("in.pss", "out.mp4"),
              (std::vector<std::string>{
                  "-v",
                  "error",
                  "-xerror",
                  "-abort_on",
                  "empty_output",
                  "-y",
                  "-i",
                  "in.pss",
                  "-an",
                  "-fps_mode",
                  "passthrough",
                  "-vf",
                  "deblock=filter=weak:block=8,scale=iw*2:ih*2:flags=lanczos,cas=0.6",
                  "-c:v",
                  "libx264",
                  "-b:v",
                  "8M",
                  "-pix_fmt",
                  "nv12",
                  "out.mp4"}));
    EXPECT_EQ(vxtest::readFile(ai() / "100.mp4"), "made by the stand-in\n");
    EXPECT_EQ(vxtest::readFile(ai() / "3000.mp4"), "made by the stand-in\n");
}

// Without a usable ffmpeg the run stops with one message. Once ffmpeg can be tried, a failed movie
// does not stop the next, and a closing line counts the failures. All of these exit with 1 and
// leave no `done.txt`.
TEST_F(AiMovieMakerTest, FailuresOfFfmpegAndOfTheRunSayWhy) {
    smallDisc();
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<std::string> failureLines;
    };
    const std::vector<Case> cases = {
        {"no ffmpeg", [] {}, {"ffmpeg is missing next to veskar2: unpack the release again."}},
        {"a dangling link",
         [] { fs::create_symlink("/nonexistent/ffmpeg", ffmpeg()); },
         {"ffmpeg is missing next to veskar2: unpack the release again."}},
        {"a folder named ffmpeg",
         [] { fs::create_directories(ffmpeg()); },
         {"FFmpeg could not make movie 100 (its libx264 H.264 encoder is needed).",
          "FFmpeg could not make movie 3000 (its libx264 H.264 encoder is needed).",
          "2 of 2 movies could not be made; run Make again to retry them."}},
        {"an ffmpeg that fails",
         [] { fakeFfmpeg("exit 1"); },
         {"FFmpeg could not make movie 100 (its libx264 H.264 encoder is needed).",
          "FFmpeg could not make movie 3000 (its libx264 H.264 encoder is needed).",
          "2 of 2 movies could not be made; run Make again to retry them."}},
        {"an ffmpeg that fails once",
         [] {
             // The `*` pattern matches whatever the eighth argument is, so the marker file alone
             // decides. The first run creates it and exits with 3; the second finds it and writes
             // its output. Movie 100 therefore fails and movie 3000 is made.
             fakeFfmpeg("case \"$8\" in *) [ -e \"" +
                        (veskar2::exeFolder() / "failed-once").string() + "\" ] || { touch \"" +
                        (veskar2::exeFolder() / "failed-once").string() + "\"; exit 3; };; esac\n" +
                        writesOutput);
         },
         {"FFmpeg could not make movie 100 (its libx264 H.264 encoder is needed).",
          "1 of 2 movies could not be made; run Make again to retry them."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the movies, ffmpeg and log of the case before. The disc image is in the
        // temporary folder and stays for all cases.
        clear();
        c.setUp();
        const vxtest::ChildRun run = make();
        EXPECT_EQ(run.code, 1);
        std::vector<std::string> failures;
        for (const std::string& line : lines(run.out)) {
            // Progress lines depend on how far the run got, so they are left out and just the
            // messages are compared.
            if (line.compare(0, 9, "progress ") != 0) {
                failures.push_back(line);
            }
        }
        EXPECT_EQ(failures, c.failureLines) << run.out;
        EXPECT_FALSE(fs::exists(ai() / "done.txt"));
        // Holds for the case that fails once too, since it is the first movie that fails there.
        EXPECT_FALSE(fs::exists(ai() / "100.mp4"));
        EXPECT_FALSE(fs::exists(veskar2::exeFolder() / "movies" / "work"));
    }
    // `clear` does not touch the marker. Left in place, it would let the first movie succeed the
    // next time this case runs.
    std::error_code ec;
    fs::remove(veskar2::exeFolder() / "failed-once", ec);
}

// The folder a player reads in the message is written as the system
// writes paths. A folder in the way of done.txt stops its writing.
TEST_F(AiMovieMakerTest, AFailedDoneMarkNamesItsPathWithSlashes) {
    smallDisc();
    fakeFfmpeg(writesOutput);
    // A current recipe makes the maker resume. Without it the whole folder would be emptied first,
    // and the obstacle set up on the next line with it.
    vxtest::writeFile(ai() / "recipe.txt", std::string(veskar2::aiMovieRecipeLine) + "\r\n");
    vxtest::writeFile(ai() / "done.txt" / "in the way", "x");
    const vxtest::ChildRun run = make();
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("Could not write movies/ai/done.txt: run Make again.\n"),
              std::string::npos)
        << run.out;
}

TEST_F(AiMovieMakerTest, ASecondMakerChangesNothing) {
    smallDisc();
    fakeFfmpeg(writesOutput);
    // The lock file lies in this folder, which `clear` has just removed.
    fs::create_directories(veskar2::exeFolder() / "movies");
    // The lock has to stay in scope until the maker has run; once released, the second maker would
    // go ahead.
    veskar2::FileLock lock;
    ASSERT_EQ(lock.take(veskar2::exeFolder() / "movies" / "make.lock"),
              veskar2::FileLockResult::taken);
    const vxtest::ChildRun run = make();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out,
              "The movies are already being made (or the movies folder cannot be written).\n");
    // The refusal comes before anything is touched: no output folder is made and ffmpeg is not
    // started.
    EXPECT_FALSE(fs::exists(ai()));
    EXPECT_FALSE(fs::exists(veskar2::exeFolder() / "ffmpeg.log"));
}

TEST_F(AiMovieMakerTest, ANewRecipeEmptiesTheFolderAndACurrentOneResumes) {
    smallDisc();
    fakeFfmpeg(writesOutput);
    // Without recipe.txt every file in movies/ai is old.
    vxtest::writeFile(ai() / "100.mp4", "old");
    // No movie on the disc starts at sector 55, so nothing would overwrite this file. That it is
    // gone shows the folder was emptied.
    vxtest::writeFile(ai() / "55.mp4", "old");
    vxtest::writeFile(ai() / "done.txt", "1: an older recipe\r\n");
    vxtest::ChildRun run = make();
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(vxtest::readFile(ai() / "100.mp4"), "made by the stand-in\n");
    EXPECT_FALSE(fs::exists(ai() / "55.mp4"));

    // Resumed: what is there stays, a half-moved movie is no movie.
    fs::remove(ai() / "done.txt");
    fs::remove(ai() / "3000.mp4");
    vxtest::writeFile(ai() / "100.mp4", "kept");
    vxtest::writeFile(ai() / "100.mp4.part", "half");
    vxtest::writeFile(ai() / "3000.mp4.part", "half");
    fs::remove(veskar2::exeFolder() / "ffmpeg.log");
    run = make();
    EXPECT_EQ(run.code, 0) << run.out;
    // Movie 1 gets no line of its own, and progress starts at its share, 11 of 28 sectors.
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "progress 0.0000 Finding the movies on the disc",
                                  "progress 0.3929 Sharpening movie 2 of 2",
                                  "progress 1.0000 Done: 2 movies",
                              }));
    EXPECT_EQ(vxtest::readFile(ai() / "100.mp4"), "kept");
    EXPECT_EQ(vxtest::readFile(ai() / "3000.mp4"), "made by the stand-in\n");
    // Partial files go in both cases: beside a finished movie and where the movie had to be made
    // again.
    EXPECT_FALSE(fs::exists(ai() / "3000.mp4.part"));
    EXPECT_FALSE(fs::exists(ai() / "100.mp4.part"));
    EXPECT_TRUE(veskar2::aiMoviesDone());

    // Made: nothing more is run.
    fs::remove(veskar2::exeFolder() / "ffmpeg.log");
    run = make();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "progress 1.0000 Already made\n");
    // The log was deleted before the run, so its absence shows that ffmpeg was not started at all.
    EXPECT_FALSE(fs::exists(veskar2::exeFolder() / "ffmpeg.log"));

    // done.txt with more on its first line is not done.
    vxtest::writeFile(ai() / "done.txt", std::string(veskar2::aiMovieRecipeLine) + " \r\n");
    EXPECT_FALSE(veskar2::aiMoviesDone());
}

TEST_F(AiMovieMakerTest, AKilledMakerLeavesNoFfmpegAndNoMovie) {
    smallDisc();
    const fs::path pidFile = veskar2::exeFolder() / "ffmpeg.pid";
    // Writes part of its output, then works for a long time.
    fakeFfmpeg("for last; do :; done; echo partial > \"$last\"; echo $$ > '" + pidFile.string() +
               "'; exec sleep 60");
    // The fork copies whatever is still buffered for stdout. Flushing first keeps the child from
    // writing it a second time.
    std::fflush(stdout);
    const pid_t maker = ::fork();
    if (maker == 0) {
        // Keeps the maker's progress lines out of the test's own output. The `_exit` below ends
        // the child without running the test's teardown, which would delete the folders the parent
        // still uses.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::_exit(veskar2::makeAiMovies(image_));
    }
    vxtest::waitFor([&] { return !vxtest::readFile(pidFile).empty(); });
    const pid_t child = std::stoi(vxtest::readFile(pidFile));
    ::kill(maker, SIGKILL);
    int status = 0;
    ::waitpid(maker, &status, 0);
    vxtest::waitFor([&] { return vxtest::liveGroupMembers(child) == 0; });
    // The partial output exists by now, but must not appear under a finished movie's name.
    EXPECT_FALSE(fs::exists(ai() / "100.mp4"));
    EXPECT_FALSE(fs::exists(ai() / "done.txt"));
    fs::remove(pidFile);
}

} // namespace
