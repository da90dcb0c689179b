// The latency of overwriting a 128 KiB save through libmc (open, write,
// close with its commit) beside a plain write, fsync and rename of the same
// bytes, and of sceMcGetDir on a card holding 100 saves.

#include "abi/host_api.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/libc/guest_libc.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Times card commands called through the host API's stub table and, as a yardstick, the same bytes
// written with plain system calls. One shared Bench, built on first use, owns the temporary
// folder, the runtime and the guest memory that the fixed addresses here point into. A card
// command does not return its result directly: lastResult() fetches it with a sync call, which
// must follow the command it asks about.
constexpr uint32_t kSaveBytes = 128u << 10;
constexpr uint32_t kName = 0x100000;
constexpr uint32_t kBuffer = 0x200000;
constexpr uint32_t kTable = 0x400000;

// The folders and paths must be in place before the card is initialised, because initialising
// works on the port folders they name.
struct Bench {
    Bench() {
        base = fs::temp_directory_path() / ("vx_mc_bench_" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "mc0");
        veskar2::RuntimePaths paths;
        paths.elfDirectory = base;
        paths.hostRoot = base;
        paths.cdromRoot = base;
        paths.memoryCardRoot = base / "mc0";
        veskar2::setRuntimePaths(paths);
        runtime = std::make_unique<PS2Runtime>();
        runtime->memory().initialize(0x2000000);
        rdram = runtime->memory().rdram();
        call(289, {}); // sceMcInit
        std::memset(host(kBuffer), 'n', kSaveBytes);
    }
    // Initialising again closes any open card descriptors while the runtime and the folder still
    // exist.
    ~Bench() {
        call(289, {});
        runtime.reset();
        fs::remove_all(base);
    }
    uint8_t* host(uint32_t a) { return veskar2::ps2AddrToHostPtr(rdram, a); }
    void put(uint32_t a, const std::string& s) { std::memcpy(host(a), s.c_str(), s.size() + 1); }
    // Sync stores the command and the result just below the table, clear of any listing. It
    // reports each command once; asked again, it stores nothing and the older value is read.
    int32_t lastResult() {
        call(296, {0, kTable - 16, kTable - 12});
        int32_t r;
        std::memcpy(&r, host(kTable - 12), 4);
        return r;
    }
    void call(int slot, std::initializer_list<uint32_t> args) {
        // A fresh context keeps arguments of the previous call from leaking into this one.
        ctx = R5900Context{};
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].s64[0] = static_cast<int32_t>(a);
        veskar2::hostApi.stubTable[slot](rdram, &ctx, runtime.get());
    }

    fs::path base;
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_LibmcOverwrite128K(benchmark::State& state) {
    Bench& b = bench();
    // The file exists beforehand, so every pass overwrites and none creates.
    std::ofstream(b.base / "mc0" / "SAVE", std::ios::binary) << std::string(kSaveBytes, 'o');
    b.put(kName, "/SAVE");
    for (auto _ : state) {
        b.call(291, {0, 0, kName, 0x402}); // write | truncate
        const int32_t fd = b.lastResult();
        b.call(298, {uint32_t(fd), kBuffer, kSaveBytes});
        b.call(280, {uint32_t(fd)});
        // A failed open is caught here too: its negative result is no known descriptor, so the
        // close answers -4.
        if (b.lastResult() != 0)
            state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSaveBytes);
}
BENCHMARK(BM_LibmcOverwrite128K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFsyncRename128K(benchmark::State& state) {
    Bench& b = bench();
    const fs::path target = b.base / "plain";
    const fs::path temp = b.base / "plain.tmp";
    const uint8_t* data = b.host(kBuffer);
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::write(fd, data, kSaveBytes) != kSaveBytes || ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
        // Both names are in one folder, so the rename replaces the target without copying data.
        std::rename(temp.c_str(), target.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSaveBytes);
}
BENCHMARK(BM_WriteFsyncRename128K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetDir100Saves(benchmark::State& state) {
    Bench& b = bench();
    for (int i = 0; i < 100; ++i) {
        const fs::path save = b.base / "mc0" / ("BESLES-" + std::to_string(10000 + i));
        fs::create_directories(save);
        std::ofstream(save / "icon.sys") << "icon";
    }
    b.put(kName, "/*");
    for (auto _ : state) {
        // At least 102 entries match, the 100 saves plus "." and "..", which stays under the limit
        // of 128.
        b.call(285, {0, 0, kName, 0, 128, kTable});
        if (b.lastResult() < 100)
            state.SkipWithError("listing short");
    }
}
BENCHMARK(BM_GetDir100Saves)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
