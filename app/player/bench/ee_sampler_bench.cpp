// A compute loop on a thread named GameThread, unsampled and sampled every
// 1 ms; the counter "sample_us" is the sampler's mean cost of one sample
// (its report line's value).
//
// On a 15-core x86-64 build machine under a load average of about 20 (dev
// preset, Release): 50 M rounds in 100-128 ms unsampled, 111-131 ms sampled;
// 25-112 us a sample. The numbers move with the machine's load; the walk of
// the stack in the signal handler is most of a sample's cost.
#include "veskar2/ee_sampler.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

[[gnu::noinline]] unsigned computeLoop(unsigned rounds) {
    unsigned x = 1;
    for (unsigned i = 0; i < rounds; ++i) {
        x = x * 1664525u + 1013904223u;
        x ^= x >> 13;
    }
    return x;
}

void BM_GameThreadCompute(benchmark::State& state) {
    const bool sampled = state.range(0) != 0;
    constexpr unsigned kRounds = 50'000'000;
    double costUs = 0.0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<bool> named{false};
        std::atomic<bool> stop{false};
        veskar2::EeSampleRun run;
        std::thread game([&] {
            pthread_setname_np(pthread_self(), "GameThread");
            named = true;
            benchmark::DoNotOptimize(computeLoop(kRounds));
            done = true;
            stop = true;
        });
        while (!named) {
            std::this_thread::yield();
        }
        if (sampled) {
            veskar2::EeSamplerSettings settings;
            settings.periodUs = 1000;
            settings.seconds = 5;
            veskar2::sampleGameThread(settings, {}, stop, run);
            costUs = run.meanCostUs;
        }
        game.join();
    }
    state.counters["sample_us"] = costUs;
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_GameThreadCompute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
