// The whole game-code build of a large generated program (about 5 MB of
// guest code made by elfsift's benchmark generator), with the wall time of
// each step and the job count as counters; then the start-up check of the
// built code beside sha256sum of the three libraries.
//
//   cmake --build --preset dev --target vx_game_code_bench_fixture vx_game_code_build_bench
//   build/dev/bin/vx_game_code_build_bench
//
// The goal: the whole build in under 5 minutes on 8 cores.
//
// On a 15-core x86-64 build machine shared with other builds (load 12-37),
// the benchmark pinned to 8 cores (taskset -c 0-7; the job count, 14, still
// comes from the 15 hardware threads), dev preset: 4.95 MB of guest code,
// 65.5 MB of libraries. Whole build 150 s: tools check 0.01 s, disc 0.02 s,
// preparing 0.03 s, analysing and translating 3.4 s, compiling 23 batches
// 145 s, linking and placing 1.3 s. With 6000 instructions per generated
// file (four 50 MB resident batches) the same build took 364 s, 358 s of it
// compiling. The start-up check of the built code (three SHA-256 digests)
// takes 56-69 ms, sha256sum of the same three files 203-319 ms.

#include "abi/code_sets.h"
#include "veskar2/built_stamp.h"
#include "veskar2/game_code_build.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path fixture = VX_GAME_CODE_BENCH_FIXTURE;

// A program folder with the fixture's compiler folder and disc; kept for
// the check benchmarks after the build one.
const fs::path& programFolder() {
    static const fs::path folder = [] {
        std::string name = (fs::temp_directory_path() / "vx_build_bench_XXXXXX").string();
        const fs::path made = ::mkdtemp(name.data());
        fs::copy(fixture / "compiler", made / "compiler",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy_file(fixture / "fixture.iso", made / "fixture.iso");
        return made;
    }();
    return folder;
}

// The first word of a progress text names its step; the reports of a step
// all start with it.
std::string stepOf(const std::string& text) {
    return text.substr(0, text.find(' '));
}

void BM_WholeBuild(benchmark::State& state) {
    veskar2::BuildSetup setup;
    setup.programFolder = programFolder();
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(setup.programFolder / "game", ec);
        // The first and the last report of each step. The single steps
        // report as they start, the parallel ones as each job ends.
        std::mutex mutex;
        std::map<std::string, Clock::time_point> first;
        std::map<std::string, Clock::time_point> last;
        const Clock::time_point begin = Clock::now();
        const veskar2::BuildProgress progress = [&](double, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string step = stepOf(text);
            first.emplace(step, Clock::now());
            last[step] = Clock::now();
        };
        veskar2::BuildStopFlag stop{0};
        std::string message;
        const int code = veskar2::runGameCodeBuild(setup, programFolder() / "fixture.iso", progress,
                                                   stop, message);
        if (code != 0) {
            state.SkipWithError(("the build failed: " + message).c_str());
            return;
        }
        const auto seconds = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double>(to - from).count();
        };
        state.counters["1_tools_s"] = seconds(begin, first["Reading"]);
        state.counters["2_disc_s"] = seconds(first["Reading"], first["Preparing"]);
        state.counters["3_prepare_s"] = seconds(first["Preparing"], first["Analysing"]);
        state.counters["4_analyse_translate_s"] = seconds(first["Analysing"], last["Translating"]);
        state.counters["5_compile_s"] = seconds(last["Translating"], last["Compiling"]);
        state.counters["6_link_place_s"] = seconds(last["Compiling"], first["Built"]);
        state.counters["total_s"] = seconds(begin, first["Built"]);
    }
    state.counters["jobs"] = static_cast<double>(veskar2::buildJobCount(
        std::thread::hardware_concurrency(), veskar2::availableMemoryBytes()));
    std::uintmax_t bytes = 0;
    for (std::string_view file : veskar2::codeSetFiles) {
        bytes += fs::file_size(programFolder() / "game" / "code" / file);
    }
    state.counters["library_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WholeBuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CheckBuiltGameCode(benchmark::State& state) {
    const veskar2::BuildPaths paths = veskar2::buildPathsFor(programFolder());
    for (auto _ : state) {
        std::string reason;
        if (!veskar2::checkBuiltGameCode(paths, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
    }
}
BENCHMARK(BM_CheckBuiltGameCode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumOfTheLibraries(benchmark::State& state) {
    const fs::path code = programFolder() / "game" / "code";
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::freopen("/dev/null", "w", stdout);
            ::execlp("sha256sum", "sha256sum", (code / veskar2::gameCodeSetFile).c_str(),
                     (code / veskar2::overlayCodeSetFile).c_str(),
                     (code / veskar2::auditCodeSetFile).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_Sha256sumOfTheLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
