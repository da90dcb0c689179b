#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "recording_host.h"
#include "runtime/iop/iop_reports.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace {

using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::iopSettingsForTest;

constexpr double iopHz = 36864000.0;

// The calling thread's CPU time: on a machine shared with other work the
// wall clock also counts the time other programs held this core.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CRC-32 over 64 KiB, cross-compiled at -O2, as one host-initiated call;
// argument 1 through the decode cache, 0 one step at a time (as before it).
// Rates are per second of this thread's CPU time.
void BM_IopCrc64KiB(benchmark::State& state) {
    const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_ORACLE);
    iopSettingsForTest().decodeCache = state.range(0) != 0;
    iop_test::RecordingHost host;
    IopEmulator emulator(host);
    IopEmulator::Impl& iop = emulator.impl();
    image.place(iop.memory);
    const uint32_t entry = image.at("oracle_crc32");
    uint64_t steps = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t before = iop.instructions;
        const double start = threadSeconds();
        benchmark::DoNotOptimize(iop.callWithBudget(entry, 65536, 0, 0, 0, 0, 400000000));
        seconds += threadSeconds() - start;
        steps += iop.instructions - before;
    }
    state.counters["iop_instr_per_s"] = steps / seconds;
    state.counters["ratio_to_36.864MHz"] = steps / seconds / iopHz;
    state.counters["ns_per_step"] = seconds * 1e9 / steps;
    iopSettingsForTest().decodeCache = true;
}
BENCHMARK(BM_IopCrc64KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One IOP second of a thread polling an event flag that a timer handler sets
// at its end; argument 1 with the poll-loop fast-forward, 0 without.
void BM_IopIdlePollSecond(benchmark::State& state) {
    const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_THREADS);
    iopSettingsForTest().pollSkip = state.range(0) != 0;
    iop_test::RecordingHost host;
    IopEmulator emulator(host);
    IopEmulator::Impl& iop = emulator.impl();
    double skippedShare = 0;
    double hostSeconds = 0;
    for (auto _ : state) {
        iop.reset();
        image.place(iop.memory);
        const int32_t flag = iop.callWithBudget(image.at("make_flag"), 0, 0, 0, 0, 0, 100000);
        iop.callWithBudget(image.at("idle_setup"), static_cast<uint32_t>(flag), 36000000, 0, 0, 0,
                           100000);
        const uint32_t param = 0x8000;
        const uint32_t words[5] = {0, 0, image.at("poll_same_store"), 0x800, 10};
        iop.memory.writeBlock(param, words, sizeof words);
        plexo::iop::detail::IopCpuState cpu;
        cpu.gpr[4] = param;
        iop.threadman.dispatchThbase(4, cpu, iop.now);
        const int32_t tid = static_cast<int32_t>(cpu.gpr[2]);
        cpu.gpr[4] = static_cast<uint32_t>(tid);
        cpu.gpr[5] = static_cast<uint32_t>(flag);
        iop.threadman.dispatchThbase(6, cpu, iop.now);
        iop.threadman.findThread(tid)->cpu.gpr[5] = 0x9000;
        const uint64_t start = iop.now, busy = iop.instructions;
        const auto t0 = std::chrono::steady_clock::now();
        iop.runCycles(static_cast<uint64_t>(iopHz));
        hostSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cycles = static_cast<double>(iop.now - start);
        skippedShare += (cycles - static_cast<double>(iop.instructions - busy)) / cycles;
    }
    state.counters["skipped_share"] = skippedShare / state.iterations();
    state.counters["host_ms_per_iop_s"] = hostSeconds * 1e3 / state.iterations();
    iopSettingsForTest().pollSkip = true;
}
BENCHMARK(BM_IopIdlePollSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
