// Speed of the HLE audit: the whole run of the catalogue over the test
// libraries (an audit set and a resident set that agree), and the time one
// case takes. Each case copies the 32 MiB of RDRAM four times and compares
// it once, so the time per case is about that of the copies.

#include "veskar2/hle_audit.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "runtime/core/ps2_runtime.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr double catalogueCases = 502;

Ps2RegisterFn load(const char* path, const char* name) {
    std::string error;
    veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(path, &error);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return reinterpret_cast<Ps2RegisterFn>(module->findSymbol(name));
}

void wholeAudit(benchmark::State& state) {
    static const int registered =
        veskar2::registerResidentSet(load(VX_AUDIT_HOST_SET, "vxRegisterResident"));
    if (registered != 0)
        std::exit(1);
    const Ps2RegisterFn audit = load(VX_AUDIT_GAME_SET, "vxRegisterAudit");
    PS2Runtime runtime;
    if (!runtime.memory().initialize(0x2000000))
        std::exit(1);

    // The audit's report would drown the benchmark's.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    int mismatches = 0;
    for (auto _ : state)
        mismatches += veskar2::runHleAuditWith(runtime, audit);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);
    if (mismatches != 0)
        state.SkipWithError("the sides differ");

    state.counters["cases"] = catalogueCases;
    // Seconds of real time per case, over all iterations.
    state.counters["time_per_case"] =
        benchmark::Counter(catalogueCases, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}
BENCHMARK(wholeAudit)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
