#include "temp_folder.h"
#include "veskar2/ee_sampler.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

unsigned vxSamplerHiddenSpin(const std::atomic<bool>& stop);

// Exported (the program has ENABLE_EXPORTS), so the sampler names them.
[[gnu::noinline]] unsigned samplerHotLeaf(unsigned x) {
    for (int i = 0; i < 1000; ++i) {
        x = x * 2654435761u + 7u;
    }
    return x;
}

// The caller's rounds of the hot leaf, so that a test can see it run.
std::atomic<std::uint64_t> samplerRounds{0};

[[gnu::noinline]] unsigned samplerCaller(const std::atomic<bool>& stop) {
    unsigned x = 3;
    while (!stop.load(std::memory_order_relaxed)) {
        x = samplerHotLeaf(x);
        samplerRounds.fetch_add(1, std::memory_order_relaxed);
    }
    return x;
}

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A thread named GameThread running `body` until the fixture ends.
class GameThread {
public:
    template <typename Body>
    explicit GameThread(Body body)
        : thread_([this, body] {
              pthread_setname_np(pthread_self(), "GameThread");
              started_ = true;
              body(stop_);
          }) {
        while (!started_) {
            std::this_thread::yield();
        }
    }
    ~GameThread() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

struct Sampled {
    EeSampleRun run;
    std::string report;
    std::string raw;
};

// What the sampler asks of the run once a sample is taken: here the count,
// which stops the sampling at the wanted number of samples however long the
// machine takes to give them. With `rounds`, the next sample waits for the
// game thread to go round its loop again: a thread held back from running
// (a loaded machine) would otherwise be signalled while still leaving the
// handler of the sample before, and under the thread sanitizer, which hands
// the signal over only at its own calls, that is where the sample would
// land.
struct SampleCounter {
    std::size_t wanted = 0;
    std::size_t taken = 0;
    std::atomic<bool> stop{false};
    const std::atomic<std::uint64_t>* rounds = nullptr;
};

std::uint32_t countSample(void* user) {
    auto* counter = static_cast<SampleCounter*>(user);
    if (++counter->taken >= counter->wanted) {
        counter->stop = true;
    } else if (counter->rounds != nullptr) {
        const std::uint64_t from = counter->rounds->load();
        while (counter->rounds->load() < from + 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return 0;
}

// `wanted` samples of the game thread, or what a generous limit of time
// gave (the sampler's seconds).
Sampled sample(std::size_t wanted, const std::atomic<std::uint64_t>* rounds = nullptr) {
    EeSamplerSettings settings;
    settings.reportPath = (vxtest::scratchBase() / "vx_sampler.txt").string();
    settings.periodUs = 1000;
    settings.seconds = 120;
    settings.raw = true;
    SampleCounter counter;
    counter.wanted = wanted;
    counter.rounds = rounds;
    EeSamplerSources sources;
    sources.guestPc = &countSample;
    sources.user = &counter;
    Sampled s;
    EXPECT_TRUE(sampleGameThread(settings, sources, counter.stop, s.run));
    EXPECT_EQ(s.run.filled, wanted) << "samples taken in " << settings.seconds << " s";
    writeEeProfileReport(settings, s.run);
    s.report = readAll(settings.reportPath);
    s.raw = readAll(settings.reportPath + ".raw");
    fs::remove(settings.reportPath);
    fs::remove(settings.reportPath + ".raw");
    return s;
}

// ThreadSanitizer holds a signal back until the thread reaches code it
// instruments, and its own calls stand between the sampled code and the
// frames the test looks for; what these tests check cannot be seen there.
#if defined(__SANITIZE_THREAD__)
#define VX_SIGNALS_DEFERRED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_SIGNALS_DEFERRED 1
#endif
#endif
#ifdef VX_SIGNALS_DEFERRED
constexpr bool kSignalsAreDeferred = true;
#else
constexpr bool kSignalsAreDeferred = false;
#endif

// The first entry line after a section's title.
std::string firstEntry(const std::string& report, const std::string& title) {
    const std::size_t at = report.find("== " + title);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t line = report.find('\n', at) + 1;
    return report.substr(line, report.find('\n', line) - line);
}

TEST(EeSampler, NamesTheHotLeafAndItsCaller) {
    GameThread game([](const std::atomic<bool>& stop) { samplerCaller(stop); });
    const Sampled s = sample(100, &samplerRounds);
    ASSERT_EQ(s.run.filled, 100u) << s.report;
    EXPECT_NE(firstEntry(s.report, "self").find("samplerHotLeaf(unsigned int)"), std::string::npos)
        << s.report;
    EXPECT_NE(firstEntry(s.report, "leaf <- caller")
                  .find("samplerHotLeaf(unsigned int)  <-  samplerCaller("),
              std::string::npos)
        << s.report;
    EXPECT_EQ(s.report.rfind("EE host thread samples: ", 0), 0u);
    EXPECT_NE(s.report.find(", period 1000 us, mean cost of one sample "), std::string::npos);
    // The raw dump names each function once, before the first sample that
    // holds it (which function comes first is the timer's luck: under the
    // thread sanitizer a sample may land in its own atomics), then one line
    // per sample.
    int names = 0;
    std::istringstream rawLines(s.raw);
    for (std::string line; std::getline(rawLines, line);) {
        const std::string leaf = " samplerHotLeaf(unsigned int)";
        names += line.rfind("N ", 0) == 0 && line.size() > leaf.size() &&
                 line.compare(line.size() - leaf.size(), leaf.size(), leaf) == 0;
    }
    EXPECT_EQ(names, 1) << s.raw;
    EXPECT_NE(s.raw.find("\nS 0 "), std::string::npos);
    std::size_t sampleLines = 0;
    for (std::size_t at = s.raw.find("S "); at != std::string::npos;
         at = s.raw.find("\nS ", at + 1)) {
        ++sampleLines;
    }
    EXPECT_EQ(sampleLines, s.run.filled);
}

TEST(EeSampler, HiddenCodeReadsAsItsModule) {
    if (kSignalsAreDeferred) {
        GTEST_SKIP() << "the sanitizer defers the sampling signal past the sampled code";
    }
    GameThread game([](const std::atomic<bool>& stop) { vxSamplerHiddenSpin(stop); });
    const Sampled s = sample(200);
    ASSERT_EQ(s.run.filled, 200u);
    EXPECT_NE(firstEntry(s.report, "self").find("  ?libvx_sampler_hidden.so"), std::string::npos)
        << s.report;
}

TEST(EeSampler, CodeWithoutUnwindDataGivesTwoFrameSamples) {
    if (kSignalsAreDeferred) {
        GTEST_SKIP() << "the sanitizer defers the sampling signal past the sampled code";
    }
    // dec ecx; jnz -4 ... : a loop, then ret, in an anonymous mapping.
    void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(code, MAP_FAILED);
    const unsigned char loop[] = {0xB9, 0x00, 0x00, 0x00, 0x10, // mov ecx, 0x10000000
                                  0xFF, 0xC9,                   // dec ecx
                                  0x75, 0xFC,                   // jnz -4
                                  0xC3};                        // ret
    std::memcpy(code, loop, sizeof loop);
    ASSERT_EQ(::mprotect(code, 4096, PROT_READ | PROT_EXEC), 0);
    using Spin = void (*)();
    const Spin spin = reinterpret_cast<Spin>(code);
    {
        GameThread game([spin](const std::atomic<bool>& stop) {
            while (!stop.load()) {
                spin();
            }
        });
        const Sampled s = sample(200);
        ASSERT_EQ(s.run.filled, 200u);
        std::size_t jit = 0;
        for (std::size_t i = 0; i < s.run.filled; ++i) {
            const EeSample& e = s.run.samples[i];
            if (e.depth >= 1 && eeSymbolName(e.frames[0]) == "?jit-or-unknown") {
                ++jit;
                EXPECT_EQ(e.depth, 2u);
            }
        }
        EXPECT_GT(jit, s.run.filled / 2) << s.report;
    }
    ::munmap(code, 4096);
}

// A game thread that never answers (here it holds every signal back, as one
// held from running would for as long): the sampling ends at once, and both
// the run and its report say it ended early.
TEST(EeSampler, AThreadThatDoesNotAnswerEndsTheRunAndTheReportSaysSo) {
    std::atomic<bool> masked{false};
    GameThread game([&masked](const std::atomic<bool>& stop) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        masked = true;
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!masked.load()) {
        std::this_thread::yield();
    }
    EeSamplerSettings settings;
    settings.reportPath = (vxtest::scratchBase() / "vx_sampler_unanswered.txt").string();
    settings.periodUs = 1000;
    settings.seconds = 120;
    const std::atomic<bool> stop{false};
    EeSampleRun run;
    ASSERT_TRUE(sampleGameThread(settings, EeSamplerSources{}, stop, run));
    EXPECT_TRUE(run.unanswered);
    EXPECT_EQ(run.filled, 0u);
    writeEeProfileReport(settings, run);
    const std::string report = readAll(settings.reportPath);
    fs::remove(settings.reportPath);
    EXPECT_NE(report.find("\nsampling ended early: GameThread did not answer sample 1\n"),
              std::string::npos)
        << report;
}

TEST(EeSampler, SharesAreOfAllSamples) {
    EeSamplerSettings settings;
    settings.reportPath = (vxtest::scratchBase() / "vx_sampler_share").string();
    EeSampleRun run;
    run.samples.assign(10, EeSample{});
    run.filled = 10;
    for (EeSample& e : run.samples) {
        e.depth = 1;
        e.frames[0] = reinterpret_cast<std::uintptr_t>(&samplerCaller);
    }
    run.samples[3].frames[0] = reinterpret_cast<std::uintptr_t>(&samplerHotLeaf);
    run.samples[7].frames[0] = reinterpret_cast<std::uintptr_t>(&samplerHotLeaf);
    writeEeProfileReport(settings, run);
    const std::string report = readAll(settings.reportPath);
    fs::remove(settings.reportPath);
    EXPECT_NE(
        report.find("\n== self (leaf function) (top 2 of 2)\n 80.00%        8  samplerCaller("),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("\n 20.00%        2  samplerHotLeaf(unsigned int)\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("== guest PC at the sample"), std::string::npos);
    EXPECT_NE(report.find("100.00%       10  0x00000000\n"), std::string::npos) << report;
}

TEST(EeSampler, NoGameThread) {
    EeSamplerSettings settings;
    settings.reportPath = "/nonexistent/report";
    std::atomic<bool> stop{false};
    EeSampleRun run;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sampleGameThread(settings, {}, stop, run));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sampler] GameThread not found\n");
}

// A game that never reaches a vblank, counting how often the sampler asks.
std::uint64_t noVblanks(void* user) {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

// The sampler looks at the count on each of its polls and at the stop before
// each look: once stopped it asks at most once more (a look already under
// way) and writes nothing.
TEST(EeSampler, AnUnreachedStartVblankWritesNothing) {
    EeSamplerSettings settings;
    settings.reportPath = (vxtest::scratchBase() / "vx_sampler_never").string();
    std::atomic<int> asked{0};
    EeSamplerSources sources;
    sources.vblanks = &noVblanks;
    sources.user = &asked;
    std::atomic<bool> stop{false};
    std::thread sampler([&] { runEeSampler(settings, sources, stop); });
    while (asked.load() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int askedBeforeStop = asked.load();
    stop = true;
    sampler.join();
    EXPECT_LE(asked.load() - askedBeforeStop, 1);
    EXPECT_FALSE(fs::exists(settings.reportPath));
}

TEST(EeSampler, SampleRoomIsCheckedAndCapped) {
    bool capped = true;
    EXPECT_EQ(eeSampleCount(120, 100, capped), 1200016u);
    EXPECT_FALSE(capped);
    EXPECT_EQ(eeSampleCount(120, 1000, capped), 120016u);
    EXPECT_EQ(eeSampleCount(100000, 100, capped), kEeSampleLimit);
    EXPECT_TRUE(capped);
    EXPECT_EQ(eeSampleCount(~0ull, 100, capped), kEeSampleLimit) << "seconds x 1e6 overflows";
    EXPECT_TRUE(capped);
    ::setenv("PLEXO_EE_SAMPLE_US", "50", 1);
    EXPECT_EQ(readEeSamplerSettings().periodUs, 100u);
    ::unsetenv("PLEXO_EE_SAMPLE_US");
    EXPECT_EQ(readEeSamplerSettings().periodUs, 1000u);
}

} // namespace
} // namespace veskar2
