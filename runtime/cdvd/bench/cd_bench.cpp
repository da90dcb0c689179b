// sceCdRead from a disc image against a pread loop over the same sectors on
// one open descriptor, also after 10,000 files were looked up; and
// sceCdStRead with a full ring in sectors per host second, also as a multiple
// of the disc's 2700 sectors a second. Run in one process and compare that
// run's figures.

#include "abi/host_handlers.h"
#include "runtime/cdvd/cd_host.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t imageSectors = 32768; // 64 MiB

// The static local makes the first call write the image and later calls return just the path.
// Callers reach it before their timed loops, so writing 64 MiB is not measured.
const fs::path& imagePath() {
    static const fs::path path = [] {
        const fs::path p =
            fs::temp_directory_path() / ("vx_cd_bench_" + std::to_string(::getpid()) + ".iso");
        std::ofstream out(p, std::ios::binary);
        // The fixed seed gives the same bytes in every run. Each sector is 512 words of 4 bytes,
        // which makes 2048.
        std::mt19937 random(7);
        std::vector<uint32_t> sector(512);
        for (uint32_t s = 0; s < imageSectors; ++s) {
            for (uint32_t& w : sector)
                w = random();
            out.write(reinterpret_cast<const char*>(sector.data()), 2048);
        }
        std::atexit([] { fs::remove(imagePath()); });
        return p;
    }();
    return path;
}

// Gives each benchmark 32 MiB of guest memory and a fresh CD state. That state is process-wide, so
// without the reset a benchmark would start with the read position and found files of the one
// before it.
std::unique_ptr<PS2Runtime> makeRuntime() {
    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(0x2000000))
        std::abort();
    veskar2::resetCdHostStateForTest();
    veskar2::getRuntimePaths().discImagePath = imagePath();
    return runtime;
}

// Fills consecutive argument registers from PS2_A0 on. Each value is zero-extended into the low 64
// bits; the rest of the register keeps what it held.
void setArgs(R5900Context& ctx, std::initializer_list<uint32_t> args) {
    int reg = PS2_A0;
    for (uint32_t a : args)
        ctx.gpr[reg++].u64[0] = a;
}

void BM_SceCdRead(benchmark::State& state) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    const auto sectors = static_cast<uint32_t>(state.range(0));
    R5900Context ctx{};
    uint32_t lbn = 0;
    for (auto _ : state) {
        // Start block, sector count, guest destination and a zero fourth argument. The largest
        // read, 256 sectors, fills 0x400000 up to 0x480000, well inside guest memory.
        setArgs(ctx, {lbn, sectors, 0x400000, 0});
        ps2_stubs::sceCdRead(rdram, &ctx, runtime.get());
        if (ctx.gpr[PS2_V0].u32[0] != 1)
            state.SkipWithError("read failed");
        // Keeps lbn below imageSectors - sectors, so a read never passes the end of the image.
        // With 256 sectors the modulus is 32512: after the read at 32256 the next one starts at 0
        // again.
        lbn = (lbn + sectors) % (imageSectors - sectors);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 2048);
}
// The same sizes as BM_PreadLoop (2 KiB, 32 KiB and 512 KiB), so the figures compare pair by pair.
BENCHMARK(BM_SceCdRead)->Arg(1)->Arg(16)->Arg(256);

// One-sector reads of the image once `range(0)` loose files were found.
void BM_SceCdReadAfterLookups(benchmark::State& state) {
    auto runtime = makeRuntime();
    const fs::path loose =
        fs::temp_directory_path() / ("vx_cd_bench_loose_" + std::to_string(::getpid()));
    fs::create_directories(loose);
    // This path is process-wide too and makeRuntime does not set it, so it is cleared after the
    // loop to keep later benchmarks from seeing the folder.
    veskar2::getRuntimePaths().cdromRoot = loose;
    const auto lookups = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 0; i < lookups; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'F');
        name += ".BIN";
        std::ofstream(loose / name, std::ios::binary) << name;
        if (!veskar2::resolveCdFile(name)) {
            state.SkipWithError("lookup failed");
            // Leaves only the lookup loop. Once an error is set the timed loop runs no iterations,
            // and the clean-up below still happens.
            break;
        }
    }
    uint8_t* rdram = runtime->memory().rdram();
    R5900Context ctx{};
    uint32_t lbn = 0;
    for (auto _ : state) {
        // Loose files are numbered from 0x100000 and the image ends at block 0x8000, so these
        // reads still go to the image however many files were found.
        setArgs(ctx, {lbn, 1, 0x400000, 0});
        ps2_stubs::sceCdRead(rdram, &ctx, runtime.get());
        if (ctx.gpr[PS2_V0].u32[0] != 1)
            state.SkipWithError("read failed");
        lbn = (lbn + 1) % (imageSectors - 1);
        benchmark::ClobberMemory();
    }
    veskar2::getRuntimePaths().cdromRoot.clear();
    std::error_code ec;
    fs::remove_all(loose, ec);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
// The run with 0 lookups is the baseline; the gap to the run with 10,000 is what the found files
// cost a read.
BENCHMARK(BM_SceCdReadAfterLookups)->Arg(0)->Arg(10000);

void BM_PreadLoop(benchmark::State& state) {
    const int fd = ::open(imagePath().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    const auto sectors = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buffer(size_t{sectors} * 2048);
    uint32_t lbn = 0;
    for (auto _ : state) {
        // pread takes its offset as an argument, so no seek is timed. Widening lbn to off_t first
        // keeps the byte offset from being computed in 32 bits, and a short read counts as a
        // failure.
        if (::pread(fd, buffer.data(), buffer.size(), off_t{lbn} * 2048) !=
            static_cast<ssize_t>(buffer.size()))
            state.SkipWithError("pread failed");
        lbn = (lbn + sectors) % (imageSectors - sectors);
        benchmark::ClobberMemory();
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 2048);
}
BENCHMARK(BM_PreadLoop)->Arg(1)->Arg(16)->Arg(256);

// The same one-sector preads into the guest buffer sceCdRead fills, so that
// what the kernel's copy costs at that address is told apart from the layer.
void BM_PreadIntoGuestBuffer(benchmark::State& state) {
    auto runtime = makeRuntime();
    // The runtime is built only for its memory; no handler runs in this benchmark.
    uint8_t* buffer = runtime->memory().rdram() + 0x400000;
    const int fd = ::open(imagePath().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    uint32_t lbn = 0;
    for (auto _ : state) {
        if (::pread(fd, buffer, 2048, off_t{lbn} * 2048) != 2048)
            state.SkipWithError("pread failed");
        lbn = (lbn + 1) % (imageSectors - 1);
        benchmark::ClobberMemory();
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_PreadIntoGuestBuffer);

// A vblank clock the benchmark moves: every read finds the ring full.
class BenchClock final : public veskar2::EeSchedulerBase {
public:
    bool chargeCycles(uint32_t) override { return false; }
    void requestStop() override {}
    uint64_t vblankCount() const override { return count; }
    [[noreturn]] void waitVblankThen(uint64_t, int32_t, veskar2::GuestContinuation) override {
        std::abort(); // a full ring never waits
    }
    uint64_t count = 1;
};

void BM_StreamReadFullRing(benchmark::State& state) {
    // The factory has to be in place before makeRuntime, so that the runtime gets a BenchClock. It
    // is taken out right after, so that later runtimes do not, and the static_cast below relies on
    // this order.
    veskar2::setSchedulerFactory([](PS2Runtime&) -> std::unique_ptr<veskar2::EeSchedulerBase> {
        return std::make_unique<BenchClock>();
    });
    auto runtime = makeRuntime();
    veskar2::setSchedulerFactory(nullptr);
    auto* clock = static_cast<BenchClock*>(runtime->scheduler());
    // Empty functions rather than null members, because null would bring back the defaults, which
    // log.
    veskar2::setCdMovieHooks({[](PS2Runtime*) {}, [](uint32_t, bool) {}, [](PS2Runtime*) {}});
    uint8_t* rdram = runtime->memory().rdram();
    R5900Context ctx{};
    setArgs(ctx, {16, 0x1A0000});
    ps2_stubs::sceCdStStart(rdram, &ctx, runtime.get());
    uint64_t sectors = 0;
    for (auto _ : state) {
        // Even from an empty ring two steps are enough: one vblank brings about 45 sectors at 2700
        // a second, short of 64, and two pass it.
        clock->count += 2; // 90 sectors earned: the ring is full (64)
        setArgs(ctx, {16, 0x400000, 0, 0x1A0010});
        ps2_stubs::sceCdStRead(rdram, &ctx, runtime.get());
        // Adds the count the handler returned, not the 16 asked for, so a short read would not
        // inflate the rate.
        sectors += ctx.gpr[PS2_V0].u32[0];
        // Goes back to block 16 once the position passes 32704. A read of 16 from there or below
        // ends by 32720, inside the image, and the seek comes only about once in 2,044 full reads.
        if (veskar2::cdHostState().readPosition > imageSectors - 64) {
            setArgs(ctx, {16});
            ps2_stubs::sceCdStSeek(rdram, &ctx, runtime.get());
        }
    }
    state.counters["sectors_per_s"] =
        benchmark::Counter(double(sectors), benchmark::Counter::kIsRate);
    // 1.0 here means the disc's own speed; 5,400,000 sectors a second would show as 2000.
    state.counters["x_disc_rate"] =
        benchmark::Counter(double(sectors) / 2700.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamReadFullRing);

} // namespace

BENCHMARK_MAIN();
