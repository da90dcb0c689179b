// The upscaled battle HUD: the colour bleed against a model of its rules,
// the whole job through the stand-in upscaler, the frames cache and the
// --get-ai-hud tool.
#include "asset_test_support.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/hud_upscale.h"

#include <png.h>

#include <array>
#include <cstring>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxtest::hudFake;
using vxtest::inChild;
using vxtest::readFile;
using vxtest::writeFile;

// The sheet is W * H = 65536 words, row by row, so pixel (x, y) is word y * W + x and a whole
// sheet is 262144 bytes. The enlarged map is four times that each way, 2048 x 512, with one grey
// byte per pixel.
constexpr int W = 512;
constexpr int H = 128;

// Red sits in the lowest byte and alpha in the highest: word(9, 8, 7, 255) is 0xff070809. Alpha is
// cast before its shift because 255 << 24 does not fit a signed int.
std::uint32_t word(int r, int g, int b, int a) {
    return static_cast<std::uint32_t>(r | g << 8 | b << 16) | static_cast<std::uint32_t>(a) << 24;
}

// The bleed's rules written out again: per pass, every pixel that was
// transparent when the pass began takes the truncated mean of the neighbours
// (left, right, up, down, around the edges) that were opaque or filled then.
std::vector<std::uint8_t> modelBleed(const std::vector<std::uint32_t>& words) {
    struct Px {
        int c[3];
        bool filled;
    };
    std::vector<Px> now(W * H);
    for (int i = 0; i < W * H; ++i) {
        // Any alpha but 0 counts as opaque, so a pixel of alpha 1 spreads its colour just as one
        // of alpha 255 does. The colour bytes of transparent pixels are kept too, for those the
        // bleed never reaches.
        now[i] = {{int(words[i] & 255), int(words[i] >> 8 & 255), int(words[i] >> 16 & 255)},
                  (words[i] >> 24) != 0};
    }
    for (int pass = 0; pass < 6; ++pass) {
        // Reads come from `now` and writes go to `next`. With a single buffer a pixel filled in
        // this pass would feed the one to its right or below in the same pass, and the colour
        // would run across the sheet instead of moving one step a pass.
        std::vector<Px> next = now;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                // A pixel filled in an earlier pass counts as done as well: its colour is not
                // averaged again when more of its neighbours fill up later.
                if (now[y * W + x].filled) {
                    continue;
                }
                const int at[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
                int sum[3] = {0, 0, 0};
                int n = 0;
                for (const auto& p : at) {
                    // The size is added before the remainder because -1 % 512 is -1 in C++. Column
                    // -1 becomes 511 % 512 = 511, and column 512 becomes 1024 % 512 = 0.
                    const Px& q = now[((p[1] + H) % H) * W + (p[0] + W) % W];
                    if (q.filled) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += q.c[c];
                        }
                        ++n;
                    }
                }
                // With no filled neighbour the pixel keeps its own colour and stays unfilled, so a
                // later pass can still reach it. This also keeps the division below from dividing
                // by 0.
                if (n > 0) {
                    Px& out = next[y * W + x];
                    for (int c = 0; c < 3; ++c) {
                        out.c[c] = sum[c] / n;
                    }
                    out.filled = true;
                }
            }
        }
        now = next;
    }
    std::vector<std::uint8_t> rgb;
    for (const Px& p : now) {
        for (int c = 0; c < 3; ++c) {
            rgb.push_back(static_cast<std::uint8_t>(p.c[c]));
        }
    }
    return rgb;
}

// The same seed gives the same sheet, as the standard fixes the sequence of mt19937, so a failing
// seed can be run again. About one pixel in nine is opaque; the OR with 0x01000000 keeps its
// random alpha from being 0.
std::vector<std::uint32_t> randomSheet(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> words(W * H);
    for (std::uint32_t& w : words) {
        // Mostly transparent, with colour bytes of their own.
        w = random() % 9 == 0 ? (static_cast<std::uint32_t>(random()) | 0x01000000u)
                              : (static_cast<std::uint32_t>(random()) & 0x00ffffffu);
    }
    return words;
}

std::array<int, 3> pixel(const std::vector<std::uint8_t>& rgb, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * W + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The random sheets compare every byte with the model. The cases after them also state their
// colours as plain numbers, so a mistake that the bleed and the model had in common would still
// show.
TEST(HudBleed, MatchesTheModelAndItsEdges) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const std::vector<std::uint32_t> words = randomSheet(seed);
        EXPECT_EQ(veskar2::bleedHudSheet(words.data()), modelBleed(words)) << seed;
    }
    // `opaque` lists {x, y} positions with their words, `at` is the pixel looked at afterwards and
    // `colour` its expected red, green and blue.
    struct EdgeCase {
        const char* name;
        std::vector<std::pair<std::array<int, 2>, std::uint32_t>> opaque;
        std::array<int, 2> at;
        std::array<int, 3> colour;
    };
    // Each pass carries colour one step, so six passes carry it six: from (300, 60) the pixel at x
    // = 306 is filled in the last pass and x = 307 is not. In the case of two neighbours, (10 +
    // 11) / 2 gives 10, which would be 11 if the mean were rounded.
    const EdgeCase cases[] = {
        {"column 0 from column 511", {{{511, 40}, word(9, 8, 7, 255)}}, {0, 40}, {9, 8, 7}},
        {"column 511 from column 0", {{{0, 40}, word(9, 8, 7, 1)}}, {511, 40}, {9, 8, 7}},
        {"row 0 from row 127", {{{100, 127}, word(1, 2, 3, 255)}}, {100, 0}, {1, 2, 3}},
        {"row 127 from row 0", {{{100, 0}, word(1, 2, 3, 255)}}, {100, 127}, {1, 2, 3}},
        {"two neighbours: truncated mean",
         {{{10, 10}, word(10, 20, 30, 255)}, {{12, 10}, word(11, 21, 31, 255)}},
         {11, 10},
         {10, 20, 30}},
        {"two steps away: from the first pass's pixel",
         {{{200, 60}, word(50, 60, 70, 255)}},
         {202, 60},
         {50, 60, 70}},
        {"six steps away is reached", {{{300, 60}, word(5, 6, 7, 255)}}, {306, 60}, {5, 6, 7}},
        {"seven steps away keeps its own colour",
         {{{300, 60}, word(5, 6, 7, 255)}},
         {307, 60},
         {0x11, 0x22, 0x33}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The background is transparent but not black: its bytes 0x11, 0x22, 0x33 are what the
        // case seven steps away expects to find untouched.
        std::vector<std::uint32_t> words(W * H, 0x00332211u);
        for (const auto& [at, w] : c.opaque) {
            words[at[1] * W + at[0]] = w;
        }
        const std::vector<std::uint8_t> rgb = veskar2::bleedHudSheet(words.data());
        EXPECT_EQ(pixel(rgb, c.at[0], c.at[1]), c.colour);
        EXPECT_EQ(rgb, modelBleed(words));
    }
    // Nothing opaque: the sheet goes on as it is.
    const std::vector<std::uint32_t> clear(W * H, 0x00a0b0c0u);
    const std::vector<std::uint8_t> rgb = veskar2::bleedHudSheet(clear.data());
    // Read from the low byte up, 0x00a0b0c0 is red 0xc0, green 0xb0, blue 0xa0, so this also
    // catches swapped channels.
    EXPECT_EQ(pixel(rgb, 77, 77), (std::array<int, 3>{0xc0, 0xb0, 0xa0}));
}

// The weights are 3, 6 and 1 tenths, truncated after the sum: 3 * 255 / 10 = 76, 6 * 255 / 10 =
// 153 and 255 / 10 = 25. White must give 255, whereas truncating each channel by itself would give
// 76 + 153 + 25 = 254.
TEST(HudBleed, GreyLevels) {
    EXPECT_EQ(veskar2::hudGrey(255, 255, 255), 255);
    EXPECT_EQ(veskar2::hudGrey(255, 0, 0), 76);
    EXPECT_EQ(veskar2::hudGrey(0, 255, 0), 153);
    EXPECT_EQ(veskar2::hudGrey(0, 0, 255), 25);
}

// The map the job must hand over: the bleed enlarged 4x by nearest
// neighbour (what the stand-in does), in grey levels.
std::vector<std::uint8_t> expectedMap(const std::vector<std::uint32_t>& words) {
    const std::vector<std::uint8_t> rgb = modelBleed(words);
    std::vector<std::uint8_t> map(2048 * 512);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 2048; ++x) {
            const auto p = pixel(rgb, x / 4, y / 4);
            // Map columns 4 to 7 all read sheet column 1, and rows go the same way. The sum is at
            // most 2550, so the result fits a byte.
            map[y * 2048 + x] = static_cast<std::uint8_t>((3 * p[0] + 6 * p[1] + p[2]) / 10);
        }
    }
    return map;
}

// The tests run the jobs in child processes and check them from both sides: inside the child
// through the fake and the upscaler's state, outside through exit code, output and the files left
// behind. The state of one child does not carry over to the next, which is why a second child
// again expects a single push.
class HudFrames : public vxtest::ProgramFolderTest {
protected:
    static fs::path hud() { return veskar2::exeFolder() / "hud"; }
    static fs::path upscaler() { return veskar2::upscalerFolder(); }
    static std::vector<std::string> hudEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception. The
        // names are sorted below because a directory is listed in no particular order.
        for (const auto& e : fs::directory_iterator(hud(), ec)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The layout of frames.bin: 8 bytes of magic, the 262144 bytes of the source sheet, then the
    // 1048576 bytes of the map, 1310728 in all. The words go in as they lie in memory.
    static std::string framesFile(const std::vector<std::uint32_t>& words,
                                  const std::vector<std::uint8_t>& map) {
        std::string file = "VXHUD001";
        file.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
        file.append(reinterpret_cast<const char*>(map.data()), map.size());
        return file;
    }
    // The fake's lock is needed because a worker may be using the fake meanwhile. An offer is
    // handed out once: takeHudPending copies a full sheet from it and then drops it, so `words`
    // must hold all W * H words.
    static void offer(const std::vector<std::uint32_t>& words) {
        const std::lock_guard<std::mutex> hold(hudFake().mutex);
        hudFake().pending = words;
    }
    static std::size_t pushes() {
        const std::lock_guard<std::mutex> hold(hudFake().mutex);
        return hudFake().pushedLumas.size();
    }
    static bool ready() { return veskar2::hudUpscalerState().hudFramesReady.load(); }
    static bool busy() { return veskar2::hudUpscalerState().busy.load(); }
};

TEST_F(HudFrames, ASheetOfferedInGameBecomesTheFramesCache) {
    vxtest::installStandIn(upscaler());
    const std::vector<std::uint32_t> words = randomSheet(7);
    const vxtest::ChildRun run = inChild([&] {
        offer(words);
        veskar2::pollHudUpscale();
        // This holds only if the poll marks the job as busy before it returns; otherwise the wait
        // below could end before the job had begun.
        EXPECT_TRUE(busy());
        vxtest::waitFor([] { return !busy(); });
        EXPECT_TRUE(ready());
        // ASSERT leaves the lambda on failure, so the [0] below is not reached with an empty list.
        // The lists are read without the lock because the worker has finished by now.
        ASSERT_EQ(pushes(), 1u);
        EXPECT_EQ(hudFake().pushedSources[0], words);
        EXPECT_EQ(hudFake().pushedLumas[0], expectedMap(words));
        // Made: no further offer is taken.
        const int calls = hudFake().takeCalls;
        // The fake counts each call, even one that finds nothing. An unchanged count therefore
        // shows that the poll stopped before asking, although a sheet is waiting.
        offer(words);
        veskar2::pollHudUpscale();
        EXPECT_EQ(hudFake().takeCalls, calls);
    });
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "[hud] upscaled frames made\n");
    EXPECT_EQ(readFile(hud() / "frames.bin"), framesFile(words, expectedMap(words)));
    EXPECT_EQ(readFile(hud() / "source.bin"),
              std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    // Just the two lasting files may remain, so this also checks that the job removed the pictures
    // it exchanged with the upscaler.
    EXPECT_EQ(hudEntries(), (std::vector<std::string>{"frames.bin", "source.bin"}));
    const auto runs = vxtest::standInRuns(upscaler());
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 8u);
    EXPECT_EQ(runs[0][0], "-i");
    EXPECT_EQ(fs::path(runs[0][1]).parent_path(), hud());
    // rfind with position 0 tests for a prefix. What follows "in." and "out." in the names is left
    // open.
    EXPECT_EQ(fs::path(runs[0][1]).filename().string().rfind("in.", 0), 0u);
    EXPECT_EQ(runs[0][2], "-o");
    EXPECT_EQ(fs::path(runs[0][3]).filename().string().rfind("out.", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 4, runs[0].end()),
              (std::vector<std::string>{"-n", "realesrgan-x4plus-anime", "-s", "4"}));

    // The next start loads them and makes nothing.
    const vxtest::ChildRun next = inChild([&] {
        veskar2::loadUpscaledHudFrames();
        EXPECT_TRUE(ready());
        ASSERT_EQ(pushes(), 1u);
        EXPECT_EQ(hudFake().pushedLumas[0], expectedMap(words));
        EXPECT_EQ(hudFake().pushedSources[0], words);
        offer(words);
        veskar2::pollHudUpscale();
        EXPECT_EQ(hudFake().takeCalls, 0);
    });
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(next.out, "[hud] upscaled frames loaded\n");
}

TEST_F(HudFrames, OnlyAnExactFramesCacheIsLoaded) {
    const std::vector<std::uint32_t> words = randomSheet(3);
    // A map of nothing but 9s is not what a job would make of this sheet, yet the exact case
    // expects it to load: length and magic decide, and the picture is not checked against its
    // source. The two altered magics change the last and the first of the 8 bytes.
    const std::string good = framesFile(words, std::vector<std::uint8_t>(2048 * 512, 9));
    std::string otherMagic = good;
    otherMagic[7] = '2';
    std::string firstByte = good;
    firstByte[0] = 'W';
    struct CacheCase {
        const char* name;
        std::string file;
        bool loaded;
    };
    const CacheCase cases[] = {
        {"one byte short", good.substr(0, good.size() - 1), false},
        {"one byte more", good + "x", false},
        {"magic VXHUD002", otherMagic, false},
        {"magic WXHUD001", firstByte, false},
        {"empty", "", false},
        {"exact", good, true},
    };
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(hud() / "frames.bin", c.file);
        const vxtest::ChildRun run = inChild([&] {
            veskar2::loadUpscaledHudFrames();
            EXPECT_EQ(ready(), c.loaded);
            EXPECT_EQ(pushes(), c.loaded ? 1u : 0u);
        });
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(run.out, c.loaded ? "[hud] upscaled frames loaded\n" : "");
        EXPECT_EQ(readFile(hud() / "frames.bin"), c.file) << "the file is left as it is";
    }
}

// What goes wrong in a job, with the stand-in steered to it.
TEST_F(HudFrames, FailedJobsSayWhy) {
    struct FailCase {
        const char* name;
        const char* mode;
        bool hudIsAFile;
        const char* message;
    };
    const FailCase cases[] = {
        {"the upscaler fails", "fail", false,
         "Real-ESRGAN failed (it needs a Vulkan graphics driver)."},
        {"one row short", "short", false, "Real-ESRGAN gave no picture of the expected size."},
        {"no output", "nothing", false, "Real-ESRGAN gave no picture of the expected size."},
        {"a forged 60000 x 60000 header", "forged", false,
         "Real-ESRGAN gave no picture of the expected size."},
        {"the hud folder cannot be written", "", true, "Could not write into the hud folder."},
    };
    vxtest::installStandIn(upscaler());
    const std::vector<std::uint32_t> words = randomSheet(5);
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(hud(), ec);
        if (c.hudIsAFile) {
            writeFile(hud(), "not a folder");
        }
        const vxtest::ChildRun run = inChild([&] {
            ::setenv("FAKE_REALESRGAN", c.mode, 1);
            // It starts as true so that a write to it by the failing job would show. The job is
            // called directly here, without the worker, so there is no second attempt and one
            // message is expected.
            bool saved = true;
            EXPECT_FALSE(veskar2::upscaleHudFrames(words.data(), &saved));
            EXPECT_TRUE(saved) << "not touched before frames.bin";
            EXPECT_EQ(veskar2::upscalerStatusText(), c.message);
            EXPECT_EQ(pushes(), 0u);
            EXPECT_FALSE(ready());
        });
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(run.out, "[hud] " + std::string(c.message) + "\n");
        // Where hud is a file, hudEntries() would be empty anyway because the listing fails, so
        // the check would prove nothing there.
        if (!c.hudIsAFile) {
            EXPECT_EQ(hudEntries(), std::vector<std::string>{}) << "both pictures removed";
        }
        fs::remove_all(hud(), ec);
    }
}

TEST_F(HudFrames, AFramesCacheThatCannotBeSavedStillHandsTheFramesOver) {
    vxtest::installStandIn(upscaler());
    const std::vector<std::uint32_t> words = randomSheet(6);
    // A folder that is not empty stands under the name of the cache file: it can be neither opened
    // for writing nor removed by a plain remove(). The rest of the hud folder stays writable, so
    // only the last save fails.
    fs::create_directories(hud() / "frames.bin" / "in the way");
    const vxtest::ChildRun run = inChild([&] {
        bool saved = true;
        // The return value and `saved` tell two things apart: the frames were made and handed
        // over, but they will not be there at the next start.
        EXPECT_TRUE(veskar2::upscaleHudFrames(words.data(), &saved));
        EXPECT_FALSE(saved);
        EXPECT_EQ(pushes(), 1u);
        EXPECT_TRUE(ready());
    });
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out,
              "[hud] Could not save hud/frames.bin: the frames are made again next time.\n");
}

// The clock of the worker's and the stop's waits as a test drives it: each
// reading is `step` past the one before, from 0. A step of 0 stops the clock,
// so only what the wait waits for can end it.
struct SteppedClock {
    static inline std::atomic<std::int64_t> nextMs{0};
    static inline std::atomic<std::int64_t> lastMs{-1};
    static inline std::int64_t stepMs = 0;
    static void start(std::chrono::milliseconds step) {
        stepMs = step.count();
        nextMs = 0;
        lastMs = -1;
        veskar2::hudUpscalerState().now = &now;
    }
    static std::chrono::steady_clock::time_point now() {
        // fetch_add returns the value before the addition, so with a step of 1 s the readings are
        // 0, 1000, 2000 and so on. next() is thus the reading still to come and last() the latest
        // one stored, or -1 ms before the first.
        const std::int64_t ms = nextMs.fetch_add(stepMs);
        lastMs = ms;
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
    }
    static std::chrono::milliseconds next() { return std::chrono::milliseconds(nextMs.load()); }
    static std::chrono::milliseconds last() { return std::chrono::milliseconds(lastMs.load()); }
};

// The worker's second attempt once 5 s have passed, and a stop that ends the
// wait.
TEST_F(HudFrames, TheWorkerTriesOnceMore) {
    vxtest::installStandIn(upscaler());
    const std::vector<std::uint32_t> words = randomSheet(8);
    const vxtest::ChildRun retried = inChild([&] {
        ::setenv("FAKE_REALESRGAN", "fail-once", 1);
        SteppedClock::start(1s);
        // The worker is called on this thread, without the poll, so the test sets the busy mark
        // itself. The worker has to clear it at its end.
        veskar2::hudUpscalerState().busy.exchange(true);
        veskar2::hudUpscaleWorker(words);
        // The second attempt came at the first reading 5 s after the first.
        EXPECT_EQ(SteppedClock::last(), 5s);
        EXPECT_FALSE(busy());
        EXPECT_EQ(pushes(), 1u);
    });
    EXPECT_EQ(retried.code, 0) << retried.out;
    EXPECT_EQ(retried.out, "[hud] Real-ESRGAN failed (it needs a Vulkan graphics driver).\n"
                           "[hud] upscaled frames made\n");
    EXPECT_EQ(vxtest::standInRuns(upscaler()).size(), 2u);

    // The log is removed so that the count of runs at the end covers the second child alone.
    fs::remove(upscaler() / "argv.log");
    // With the clock stopped the worker's pause never ends by itself: only
    // the stop ends it, and the stop's own wait ends when the worker does.
    const vxtest::ChildRun stopped = inChild([&] {
        ::setenv("FAKE_REALESRGAN", "fail", 1);
        SteppedClock::start(0s);
        offer(words);
        veskar2::pollHudUpscale();
        // A status text means that the first attempt has failed and the pause is next. A stop sent
        // earlier could meet the upscaler still running, and the pause would go untested.
        vxtest::waitFor([] { return !veskar2::upscalerStatusText().empty(); });
        veskar2::stopHudUpscaler();
        EXPECT_FALSE(busy());
    });
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_EQ(stopped.out.find("did not stop"), std::string::npos) << stopped.out;
    EXPECT_EQ(vxtest::standInRuns(upscaler()).size(), 1u) << "no second run after the stop";
}

// While the upscaler is missing every 301st call looks again.
TEST_F(HudFrames, TheInstallIsLookedForEvery301Calls) {
    const vxtest::ChildRun run = inChild([&] {
        offer(randomSheet(2));
        veskar2::pollHudUpscale(); // looks at once: missing
        vxtest::installStandIn(upscaler());
        // Calls 2 to 301 are 300 polls that do not look, though the upscaler is there by now. The
        // first look was call 1, so the next is call 1 + 301 = 302.
        for (int call = 2; call <= 301; ++call) {
            veskar2::pollHudUpscale();
        }
        // While the upscaler is missing the poll does not ask for the sheet at all. The offer
        // therefore still waits when the install is found.
        EXPECT_EQ(hudFake().takeCalls, 0);
        ::setenv("FAKE_REALESRGAN", "nothing", 1);
        veskar2::pollHudUpscale(); // the 302nd call looks again
        EXPECT_EQ(hudFake().takeCalls, 1);
        // The poll has started a worker whose attempt brings no picture. The stop ends it, pause
        // included, before the child does.
        veskar2::stopHudUpscaler();
        EXPECT_FALSE(busy());
    });
    EXPECT_EQ(run.code, 0) << run.out;
}

// A task that does not see the stop holds the end for 10 s at most.
TEST_F(HudFrames, TheStopWaitsTenSecondsAtMost) {
    vxtest::installStandIn(upscaler());
    const vxtest::ChildRun run = inChild([&] {
        // The fake push sleeps in a loop until this flag is cleared and knows nothing of the stop,
        // so it plays the task that will not end.
        hudFake().holdPush.exchange(true);
        SteppedClock::start(1s);
        offer(randomSheet(4));
        veskar2::pollHudUpscale();
        // The cache is written before the frames are handed over, so its presence shows that the
        // worker has reached the held push or is about to. Were the order reversed, the file would
        // never appear here.
        vxtest::waitFor([] { return fs::exists(hud() / "frames.bin"); });
        // This is the reading the stop will get first. If it is S, the stop reads S, S + 1 s and
        // so on, and gives up at S + 10 s.
        const std::chrono::milliseconds start = SteppedClock::next();
        veskar2::stopHudUpscaler();
        // The stop gave up at its first reading 10 s after its start.
        EXPECT_EQ(SteppedClock::last() - start, 10s);
        EXPECT_TRUE(busy());
        // _exit does not flush stdio, so without this the message checked below could be lost.
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0); // the held push never returns
    });
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("[hud] the upscaler did not stop in 10 s\n"), std::string::npos)
        << run.out;
}

TEST_F(HudFrames, GetAiHudExitCodes) {
    const std::vector<std::uint32_t> words = randomSheet(9);
    const std::string source(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    // `code` and `out` are the tool's exit code and its whole output; `framesMade` says whether
    // frames.bin must exist afterwards.
    struct ToolCase {
        const char* name;
        bool installed;
        bool sourceBin;
        const char* mode;
        int code;
        const char* out;
        bool framesMade;
    };
    const ToolCase cases[] = {
        {"no download in this build", false, true, "", 1,
         "progress 0.1 Getting the HUD upscaler\n"
         "[hud] This build cannot download the AI upscaler. Choose Sharp for the redrawn names "
         "and numbers without it.\n",
         false},
        {"installed, no source.bin", true, false, "", 0,
         "progress 0.1 Getting the HUD upscaler\n"
         "[hud] upscaler ready: the frames are made the first time a battle shows them.\n",
         false},
        {"installed with source.bin", true, true, "", 0,
         "progress 0.1 Getting the HUD upscaler\n[hud] upscaled frames made\n", true},
        {"the upscaler fails", true, true, "fail", 1,
         "progress 0.1 Getting the HUD upscaler\n"
         "[hud] Real-ESRGAN failed (it needs a Vulkan graphics driver).\n",
         false},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave things behind that would change the next: the first leaves a source.bin that
        // the second must not find, and the third a frames.bin that the fourth expects to be
        // absent.
        clear();
        if (c.installed) {
            vxtest::installStandIn(upscaler());
        }
        if (c.sourceBin) {
            writeFile(hud() / "source.bin", source);
        }
        const vxtest::ChildRun run = inChild([&] {
            veskar2::setUpscalerSource({});
            ::setenv("FAKE_REALESRGAN", c.mode, 1);
            // The tool's result becomes the child's exit code. A failed expectation inside the
            // child exits with 100 instead, which cannot be mistaken for the 0 or 1 of the cases.
            const int code = veskar2::getAiHud();
            std::fflush(stdout);
            ::_exit(::testing::Test::HasFailure() ? 100 : code);
        });
        EXPECT_EQ(run.code, c.code) << run.out;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(fs::exists(hud() / "frames.bin"), c.framesMade);
        if (c.framesMade) {
            EXPECT_EQ(readFile(hud() / "frames.bin"), framesFile(words, expectedMap(words)));
        }
        if (!c.installed) {
            EXPECT_FALSE(fs::exists(upscaler() / "argv.log"));
        }
    }
}

} // namespace
