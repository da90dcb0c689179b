// Guest calls per second through the branch service, loop ticks, and 32-bit
// loads and stores per second on the scratchpad fast path and through guest
// memory, on a runtime that owns the EE kernel (so every branch and tick is
// charged to a running guest thread). Rates are per second of the bench
// thread's CPU time, so the event pump's sleeps for real time (the pacing)
// do not count.

#include "runtime/core/ps2_runtime.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "abi/host_api.h"
#include "runtime/kernel/runtime_kernel.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using veskar2::hostApi;

struct BenchRuntime {
    BenchRuntime() : runtime(makeRuntime()) {
        std::string error;
        veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(VX_BENCH_CODE_SET, &error);
        auto fn = module ? reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"))
                         : nullptr;
        if (fn == nullptr || veskar2::registerResidentSet(fn) != PS2_REGISTER_OK) {
            std::fprintf(stderr, "cannot register the bench code set: %s\n", error.c_str());
            std::exit(1);
        }
        if (!runtime.memory().initialize(0x2000000) || !runtime.syncCoreSubsystems())
            std::exit(1);
        rdram = runtime.memory().rdram();
        scheduler = veskar2::eeScheduler(runtime);
        scheduler->attachGameThread(rdram, runtime.mainContext());
        scheduler->bindCallerContext(ctx, rdram); // thread 1 runs
    }
    static PS2Runtime& makeRuntime() {
        veskar2::installEeKernel();
        return *new PS2Runtime;
    }
    // What the dispatcher does when the guest code left for it.
    void serviceIfAsked(bool leave) {
        if (leave)
            scheduler->serviceEvents();
    }

    PS2Runtime& runtime;
    veskar2::EeScheduler* scheduler = nullptr;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

BenchRuntime& bench() {
    static BenchRuntime* instance = new BenchRuntime;
    return *instance;
}

// One jal into a leaf that returns with jr ra: two passes through the branch
// service per guest call.
void BM_GuestCallThroughHostBranch(benchmark::State& state) {
    BenchRuntime& b = bench();
    for (auto _ : state) {
        b.ctx.gpr[PS2_RA].u64[0] = 0x100008;
        const bool inLine = hostApi.branch(&b.runtime, b.rdram, &b.ctx, 0x100100, 0x100000,
                                           0x100008, PS2_BRANCH_DIRECT_CALL, "jal");
        benchmark::DoNotOptimize(inLine);
        b.serviceIfAsked(!inLine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestCallThroughHostBranch);

// Eight calls from inside guest code, as a translated caller makes them.
void BM_GuestCallsFromGuestCode(benchmark::State& state) {
    BenchRuntime& b = bench();
    const HostHandler caller = b.runtime.lookupFunction(0x100200);
    for (auto _ : state) {
        b.ctx.pc = 0x100200;
        caller(b.rdram, &b.ctx, &b.runtime);
        benchmark::DoNotOptimize(b.ctx.pc);
        b.serviceIfAsked(b.ctx.pc != 0);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_GuestCallsFromGuestCode);

// One loop back-edge of translated code: the tick service with the usual
// charge of a pass.
void BM_LoopTick(benchmark::State& state) {
    BenchRuntime& b = bench();
    for (auto _ : state)
        b.serviceIfAsked(hostApi.loopTick(&b.runtime, 32));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopTick);

// The same edge as recompiled code takes it now: a pass below the horizon
// inline on the runtime's loop clock, the service only at the horizon.
void BM_LoopPassInline(benchmark::State& state) {
    BenchRuntime& b = bench();
    Ps2LoopClock* clock = ps2LoopClockOf(&b.runtime);
    for (auto _ : state) {
        if (!ps2LoopPass(clock))
            b.serviceIfAsked(hostApi.loopTick(&b.runtime, 32));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopPassInline);

// The pass below the horizon alone (a clock whose horizon is never reached,
// so neither the service nor the pacing takes part).
void BM_LoopPassBelowHorizon(benchmark::State& state) {
    Ps2LoopClock clock{0, ~uint64_t{0}, 32};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ps2LoopPass(&clock));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopPassBelowHorizon);

// A loop that calls nothing: passes counted in locals and charged in grants.
void BM_LoopPassCounted(benchmark::State& state) {
    BenchRuntime& b = bench();
    Ps2LoopClock* clock = ps2LoopClockOf(&b.runtime);
    uint64_t grant = 0, left = 0;
    for (auto _ : state) {
        if (left != 0) {
            --left;
        } else {
            ps2SettlePasses(clock, grant, left);
            if (!ps2GrantPasses(clock, grant, left))
                b.serviceIfAsked(hostApi.loopTick(&b.runtime, 32));
        }
        benchmark::DoNotOptimize(left);
    }
    ps2SettlePasses(clock, grant, left);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopPassCounted);

void BM_HostRead32(benchmark::State& state) {
    BenchRuntime& b = bench();
    const uint32_t base = static_cast<uint32_t>(state.range(0));
    uint32_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hostApi.read32(&b.runtime, b.rdram, &b.ctx, base + offset));
        offset = (offset + 4) & 0x3FFC;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostRead32)->Arg(0x70000000)->ArgName("scratchpad");
BENCHMARK(BM_HostRead32)->Arg(0x00100000)->ArgName("rdram");

void BM_HostWrite32(benchmark::State& state) {
    BenchRuntime& b = bench();
    const uint32_t base = static_cast<uint32_t>(state.range(0));
    uint32_t offset = 0;
    for (auto _ : state) {
        hostApi.write32(&b.runtime, b.rdram, &b.ctx, base + offset, offset);
        offset = (offset + 4) & 0x3FFC;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostWrite32)->Arg(0x70000000)->ArgName("scratchpad");
BENCHMARK(BM_HostWrite32)->Arg(0x00100000)->ArgName("rdram");

} // namespace

BENCHMARK_MAIN();
