// Game-thread time per send with the VU1 worker (hand-over, then the wait
// that comes after a frame's other work) against processing it in-thread;
// KickCapture replay throughput against the runtime's VIF1; how long a set
// cancel byte takes to stop a running replay.

#include "vu1_engine_testing.h"

#include "veskar2/vu1/kick_capture.h"
#include "veskar2/vu1_engine.h"
#include "vif_streams.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/vif.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "demo_vu1_data.h"

namespace {

using namespace veskar2;
using Clock = std::chrono::steady_clock;

// Both calls must get the same flag, since the first sizes the buffer that the second fills. Frame
// 0 is the only one built with the flag set, and the benchmarks send it before their timed loops.
std::vector<std::uint8_t> demoSend(int frame) {
    std::vector<std::uint8_t> bytes(demo_vif1_word_count(frame == 0) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(bytes.data()), frame, frame == 0);
    return bytes;
}

// Sets the mode first, so whatever reads the variable during the following steps sees the new
// value. The reset matters because benchmarks with different modes share one process. Callers run
// shutdownVu1 while the returned runtime is still alive.
std::unique_ptr<PS2Runtime> startEngine(const char* mode) {
    ::setenv("PLEXO_VU1_THREAD", mode, 1);
    resetVu1ForTest();
    prepareVu1(0);
    auto runtime = std::make_unique<PS2Runtime>();
    runtime->memory().initialize(PS2Memory::rdramSize);
    runtime->syncCoreSubsystems();
    installVu1(*runtime);
    return runtime;
}

// Busy-waits, because a sleep could overshoot by more than the few microseconds that matter here.
void spin(std::chrono::nanoseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
    }
}

// Sorts its own copy and rounds the index down: of 3000 values, p 0.99 gives 0.99 * 2999 =
// 2969.01, so element 2969. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The frame's other EE work between the hand-over and the wait.
constexpr std::chrono::microseconds kOtherWork{50};

void BM_SendInThread(benchmark::State& state) {
    auto runtime = startEngine("0");
    PS2Memory& memory = runtime->memory();
    std::vector<std::uint8_t> first = demoSend(0);
    memory.processVif1Data(first.data(), static_cast<std::uint32_t>(first.size()));
    int frame = 1;
    for (auto _ : state) {
        // Built before the clock starts, so making the data is not counted.
        std::vector<std::uint8_t> bytes = demoSend(frame++);
        const auto t0 = Clock::now();
        memory.processVif1Data(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        const auto t1 = Clock::now();
        // Comes after t1 and is not counted; it gives both send benchmarks the same pause between
        // sends.
        spin(kOtherWork);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    shutdownVu1();
}
BENCHMARK(BM_SendInThread)->UseManualTime()->Iterations(3000);

void BM_SendOnTheWorker(benchmark::State& state) {
    auto runtime = startEngine("1");
    PS2Memory& memory = runtime->memory();
    std::vector<std::uint8_t> first = demoSend(0);
    callVif1SendHook(memory, first);
    // Waits for the first send here, so that its work does not spill into the first timed
    // iteration.
    vu1WaitHook(2);
    int frame = 1;
    std::vector<double> waits, handovers;
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = demoSend(frame++);
        const auto t0 = Clock::now();
        callVif1SendHook(memory, bytes);
        const auto t1 = Clock::now();
        spin(kOtherWork);
        const auto t2 = Clock::now();
        vu1WaitHook(7);
        const auto t3 = Clock::now();
        waits.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        handovers.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Counts only what the game thread loses. A hand-over of 5 us and a wait of 20 us give 25
        // us; the 50 us of other work between them, during which the worker can get ahead, are
        // left out.
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    state.counters["wait_p50_us"] = percentile(waits, 0.5);
    state.counters["wait_p99_us"] = percentile(waits, 0.99);
    state.counters["handover_p50_us"] = percentile(handovers, 0.5);
    state.counters["handover_p99_us"] = percentile(handovers, 0.99);
    shutdownVu1();
}
BENCHMARK(BM_SendOnTheWorker)->UseManualTime()->Iterations(3000);

// Register codes, UNPACKs and DIRECTs, no programs: what both sides do alike.
std::vector<std::vector<std::uint8_t>> dataSends() {
    // The fixed seed gives both replay benchmarks the same 64 buffers, so their throughputs can be
    // compared.
    std::mt19937 rng(3);
    std::uint32_t cycle = 0x0101;
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 64; ++i) {
        vu1_test::Stream s;
        // Whole parts are appended until the size is reached, so a buffer may run past 16384
        // bytes; the benchmarks therefore add up real sizes.
        while (s.bytes.size() < 16384) {
            vu1_test::Stream part = vu1_test::randomSend(rng, cycle);
            s.bytes.insert(s.bytes.end(), part.bytes.begin(), part.bytes.end());
        }
        out.push_back(std::move(s.bytes));
    }
    return out;
}

void BM_LiveVif1(benchmark::State& state) {
    const auto sends = dataSends();
    // The external memory is set while this PS2Memory is initialized and cleared right after, so
    // objects made later do not pick it up.
    setExternalVu1Memory(qnvuVu1MicroMemory(), qnvuVu1DataMemory());
    PS2Memory memory;
    memory.initialize(PS2Memory::rdramSize);
    setExternalVu1Memory(nullptr, nullptr);
    memory.setGifPacketCallback(
        [](const std::uint8_t* p, std::uint32_t) { benchmark::DoNotOptimize(p); });
    std::size_t bytes = 0, i = 0;
    for (auto _ : state) {
        const auto& s = sends[i++ % sends.size()];
        memory.processVif1Data(s.data(), static_cast<std::uint32_t>(s.size()));
        bytes += s.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LiveVif1);

void BM_KickCaptureReplay(benchmark::State& state) {
    const auto sends = dataSends();
    std::string error;
    qnvuInit(QnvuConfig{}, &error);
    KickCapture capture;
    capture.dataMemory = qnvuVu1DataMemory();
    capture.microMemory = qnvuVu1MicroMemory();
    capture.timing = 0;
    std::size_t bytes = 0, i = 0;
    for (auto _ : state) {
        const auto& s = sends[i++ % sends.size()];
        // Without this the captured output would pile up over the iterations. It falls inside the
        // measured time.
        capture.clear();
        capture.stopped = 0;
        capture.replaySend(s.data(), static_cast<std::uint32_t>(s.size()));
        bytes += s.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_KickCaptureReplay);

// Measures from just before the cancel byte is set until replaySend returns, with a program that
// would never end by itself.
void BM_CancelLatency(benchmark::State& state) {
    std::string error;
    QnvuConfig config;
    KickCapture capture;
    config.sink = KickCapture::collectSink;
    config.sinkContext = &capture;
    qnvuInit(config, &error);
    qnvuSetOptions(config);
    capture.dataMemory = qnvuVu1DataMemory();
    capture.microMemory = qnvuVu1MicroMemory();
    capture.timing = 0;
    capture.cycleSlice = 2048;
    // The largest 32-bit value, to keep the limit from ending the endless program before the
    // cancel does.
    capture.cycleLimit = 0xFFFFFFFFu;
    using namespace vuasm;
    // The endless form branches back to its own instruction, with the second pair in the delay
    // slot. The other form carries the end bit on its first pair and stops after the second. The
    // engine is told of the change only once the new code is in place.
    auto program = [](bool endless) {
        if (endless)
            place(qnvuVu1MicroMemory(), 0, {{b(-1), nop()}, {nopLower(), nop()}});
        else
            place(qnvuVu1MicroMemory(), 0, {{nopLower(), nop() | eBit}, {nopLower(), nop()}});
        qnvuMicroMemoryChanged(0);
    };
    program(true);
    const std::uint8_t start[4] = {0, 0, 0, 0x14};
    std::vector<double> latencies;
    for (auto _ : state) {
        std::uint8_t cancel = 0;
        // Set anew each time, as the byte is a local of this iteration.
        capture.cancel = &cancel;
        capture.stopped = 0;
        std::atomic<Clock::time_point> asked{};
        // The 200 us delay gives the replay time to be running before the byte is set. The time is
        // stored first, so the latency includes the store to the byte itself.
        std::thread setter([&] {
            spin(std::chrono::microseconds(200));
            asked.store(Clock::now());
            std::atomic_ref<std::uint8_t>(cancel).store(1);
        });
        capture.replaySend(start, 4);
        const auto returned = Clock::now();
        // The return time is already taken, so joining is not counted. The join must precede the
        // load of asked and the end of cancel's scope, as the thread uses both.
        setter.join();
        const double s = std::chrono::duration<double>(returned - asked.load()).count();
        latencies.push_back(s * 1e6);
        state.SetIterationTime(s);
        // The stopped program ends before the next start would finish it.
        program(false);
        qnvuFinishVu1(100);
        // Puts the endless program back for the next iteration, only after the stopped one has
        // finished.
        program(true);
    }
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
}
// Manual time leaves out the 200 us delay and the program swaps. With 200 samples, p99 is element
// 197, the third largest.
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(200);

} // namespace

BENCHMARK_MAIN();
