// The semaphore ping-pong through the runtime object: the runtime's own
// branch, loop-tick and system-call services, its dispatch hook and the
// scheduler it owns; each system call is made from the given number of host
// frames below the guest code (a game blocks from deep call chains). Then
// the cost of one kernel call (SignalSema, then PollSema) with one live
// semaphore and with 400 semaphores and 400 event flags. Figures are per
// second of the game thread's CPU time, so waits for real time do not count.
//
//   vx_kernel_runtime_bench [rounds] [host frames]

#include "guest/kernel_guest_layout.h"
#include "test_syscalls.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace veskar2;

namespace {

uint32_t hostFrames = 0;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool dispatchAt(uint32_t depth, int32_t number, uint8_t* rdram, R5900Context* ctx,
                PS2Runtime* runtime);

// One host frame of a game's call chain between the guest code and the
// system call; the volatile local keeps it a real frame.
__attribute__((noinline)) bool frame(uint32_t depth, int32_t number, uint8_t* rdram,
                                     R5900Context* ctx, PS2Runtime* runtime) {
    volatile uint32_t keep = depth;
    const bool handled = dispatchAt(keep - 1, number, rdram, ctx, runtime);
    keep = 0;
    return handled;
}

bool dispatchAt(uint32_t depth, int32_t number, uint8_t* rdram, R5900Context* ctx,
                PS2Runtime* runtime) {
    if (depth != 0)
        return frame(depth, number, rdram, ctx, runtime);
    EeScheduler* scheduler = eeScheduler(runtime);
    return scheduler != nullptr &&
           kernel_test::testSyscall(*scheduler, static_cast<uint32_t>(number), rdram, ctx, nullptr);
}

bool dispatch(int32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    return dispatchAt(hostFrames, number, rdram, ctx, runtime);
}

// Nanoseconds of one SignalSema or PollSema with the live objects given.
double kernelCallNs(uint32_t semaphores, uint32_t flags) {
    PS2Runtime runtime;
    if (!runtime.memory().initialize(0x2000000) || !runtime.syncCoreSubsystems())
        std::exit(1);
    uint8_t* rdram = runtime.memory().rdram();
    EeScheduler* scheduler = eeScheduler(runtime);
    scheduler->attachGameThread(rdram, runtime.mainContext());
    R5900Context ctx;
    scheduler->bindCallerContext(ctx, rdram);
    const int32_t id = scheduler->createSema(0, 1, 0, 0);
    for (uint32_t i = 1; i < semaphores; ++i)
        scheduler->createSema(0, 1, 0, 0);
    for (uint32_t i = 0; i < flags; ++i)
        scheduler->createEventFlag(0, 0, 0);
    constexpr uint32_t calls = 20000;
    const double begin = threadCpuSeconds();
    for (uint32_t i = 0; i < calls; ++i) {
        scheduler->signalSema(id, false);
        scheduler->pollSema(id);
    }
    return (threadCpuSeconds() - begin) * 1e9 / (2.0 * calls);
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t rounds =
        argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 500000;
    hostFrames = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    installEeKernel();
    SyscallHooks hooks;
    hooks.dispatchNumbered = &dispatch;
    setSyscallHooks(hooks);
    std::string error;
    GameCodeModule* module = loadCodeSetLibrary(VX_KERNEL_GUEST_LIBRARY, &error);
    const auto registerFn =
        module == nullptr
            ? nullptr
            : reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
    if (registerFn == nullptr || registerResidentSet(registerFn) != PS2_REGISTER_OK) {
        std::fprintf(stderr, "cannot register the scenario code set: %s\n", error.c_str());
        return 1;
    }

    const double oneObject = kernelCallNs(1, 0);
    const double manyObjects = kernelCallNs(400, 400);
    std::printf("kernel call: %.0f ns with 1 semaphore, %.0f ns with 400 semaphores and 400 "
                "event flags (%.1fx)\n",
                oneObject, manyObjects, manyObjects / oneObject);

    PS2Runtime runtime;
    if (!runtime.memory().initialize(0x2000000) || !runtime.syncCoreSubsystems())
        return 1;
    uint8_t* rdram = runtime.memory().rdram();
    std::memcpy(rdram + kguest::paramRounds, &rounds, 4);
    runtime.mainContext().pc = kguest::pingPongMain;
    runtime.mainContext().gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    EeScheduler* scheduler = eeScheduler(runtime);
    scheduler->attachGameThread(rdram, runtime.mainContext());

    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadCpuSeconds();
    scheduler->run();
    const double cpu = threadCpuSeconds() - cpuStarted;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    uint32_t done = 0;
    std::memcpy(&done, rdram + kguest::counter, 4);
    std::printf("semaphore ping-pong through the runtime, %u host frames deep: %u rounds, %u "
                "switches in %.3f s (%.3f s CPU): %.0f switches per CPU second\n",
                hostFrames, done, 2 * done, seconds, cpu, 2.0 * done / cpu);
    return done == rounds ? 0 : 1;
}
