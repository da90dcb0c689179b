// The overlay split's throughput on a generated 512 MiB archive (128 bytes
// read from every sector, every overlay hashed), next to sha256sum of the
// same file. Both run on a warm page cache.
//
//   vx_overlay_split_bench [--benchmark_...]
#include "veskar2/disc_reading.h"

#include "../tests/overlay_fixture.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// POSIX leaves it to the program to declare this; posix_spawnp below passes it on as the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 536870912 bytes, which still fits the 32-bit size of a directory entry.
constexpr std::size_t archiveBytes = 512u << 20;

// Owns the generated file for as long as the object lives. The process id in the name keeps two
// runs at once from writing to the same path.
struct Archive {
    fs::path path;
    veskar2::JsonValue digests;
    veskar2::IsoDirEntry entry;

    Archive() {
        path = fs::temp_directory_path() / ("vx_split_bench_" + std::to_string(::getpid()));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<std::pair<std::string, std::string>> listed;
        std::size_t written = 0;
        // Overlays of 4 MiB less a little, each followed by a sector of
        // filler, until the file is 512 MiB.
        for (std::uint32_t n = 1; written + (4u << 20) <= archiveBytes; ++n) {
            vxtest::OverlaySpec spec;
            spec.number = n;
            spec.loadAddress = 0x800000;
            spec.name = "ovl.bin";
            // 4194304 - 2688 = 4191616 bytes of body, which leaves 2048 for the filler sector and
            // 640 for what surrounds the body. The number seeds the pattern.
            spec.body = vxtest::patternBody((4u << 20) - 2048 - 128 - 512, n);
            // Built and written one overlay at a time, so the whole 512 MiB is never held in
            // memory.
            const std::string bytes =
                vxtest::ArchiveBuilder().overlay(vxtest::overlayBytes(spec)).filler(1).bytes();
            out << bytes;
            written += bytes.size();
            // The digest covers the overlay without its filler, under the file name the split is
            // checked against.
            listed.emplace_back(vxtest::fileNameOf(spec), vxtest::overlayBytes(spec));
        }
        const std::string filler = vxtest::ArchiveBuilder().filler(1).bytes();
        while (written < archiveBytes) {
            out << filler;
            written += filler.size();
        }
        digests = vxtest::digestsOf(listed);
        entry.name = "LINKDATA.BNS";
        entry.size = static_cast<std::uint32_t>(written);
    }
    ~Archive() {
        // The error_code overload does not throw on a failed removal, which in a destructor would
        // end the program.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so generating the
// file is not measured. It is shared by both and removed at program exit.
Archive& archive() {
    static Archive a;
    return a;
}

void BM_SplitOverlayArchive(benchmark::State& state) {
    Archive& a = archive();
    for (auto _ : state) {
        std::ifstream image(a.path, std::ios::binary);
        veskar2::BuildStopFlag stop{0};
        std::vector<veskar2::OverlayFile> overlays;
        std::string error;
        // A failed split ends the benchmark with its message, so no throughput is reported for it.
        if (!veskar2::splitOverlayArchive(image, a.entry, a.digests, stop, overlays, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(overlays.data());
    }
    // Widened first: eight iterations of 512 MiB already make 2^32 bytes, which would wrap in 32
    // bits.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * a.entry.size);
}
BENCHMARK(BM_SplitOverlayArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumOfTheSameFile(benchmark::State& state) {
    Archive& a = archive();
    const std::string file = a.path.string();
    for (auto _ : state) {
        char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
        // Released before the result is checked, so the early return below does not leak it.
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // posix_spawnp returns its error code. Testing rc first matters, because pid would still
        // be 0 after a failed start and waitpid(0) waits for any child in the process group.
        if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * a.entry.size);
}
// The hashing runs in a child process, whose CPU time is not this thread's, so only wall time
// compares fairly with the split.
BENCHMARK(BM_Sha256sumOfTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
