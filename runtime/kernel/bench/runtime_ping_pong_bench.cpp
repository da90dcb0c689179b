// The semaphore ping-pong through the runtime object: the runtime's own
// branch, loop-tick and system-call services, its dispatch hook and the
// scheduler it owns.
//
//   vx_kernel_runtime_bench [rounds]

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
#include <string>

using namespace veskar2;

namespace {

bool dispatch(int32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler* scheduler = eeScheduler(runtime);
    return scheduler != nullptr &&
           kernel_test::testSyscall(*scheduler, static_cast<uint32_t>(number), rdram, ctx, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t rounds =
        argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 500000;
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
    scheduler->run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    uint32_t done = 0;
    std::memcpy(&done, rdram + kguest::counter, 4);
    std::printf("semaphore ping-pong through the runtime: %u rounds, %u switches in %.3f s: "
                "%.0f switches/s\n",
                done, 2 * done, seconds, 2.0 * done / seconds);
    return done == rounds ? 0 : 1;
}
