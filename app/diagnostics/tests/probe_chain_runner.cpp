// The guest test chain's last link with probes in: registers the translated
// code set, loads the program, installs the probes of --probe, runs the
// program on the EE kernel until it publishes its results, prints the probe
// totals and compares the results with the host build's.
//
//   vx_probe_chain_runner --probe <addresses> <code set.so> <program.elf>
//                         <expected.txt> <results address> <state address>
//                         <timeout seconds>

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/sif/sif.h"
#include "runtime/syscalls/syscalls.h"
#include "veskar2/diagnostics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t doneMark = 0x600DF00Du;

int fail(const std::string& why) {
    std::cerr << "vx_probe_chain_runner: " << why << "\n";
    return 1;
}

bool parseWord(const char* text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

uint32_t guestWord(const uint8_t* rdram, uint32_t address) {
    uint32_t v;
    __atomic_load(reinterpret_cast<const uint32_t*>(rdram + (address & 0x1FFFFFCu)), &v,
                  __ATOMIC_ACQUIRE);
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 9 || std::strcmp(argv[1], "--probe") != 0) {
        return fail("usage: --probe <addresses> <code set.so> <program.elf> <expected.txt> "
                    "<results address> <state address> <timeout seconds>");
    }
    if (!veskar2::parseProbeList(argv[2])) {
        return fail("--probe needs up to 16 hex addresses separated by commas");
    }
    argv += 2;
    uint32_t resultsAddress = 0, stateAddress = 0;
    if (!parseWord(argv[4], resultsAddress) || !parseWord(argv[5], stateAddress)) {
        return fail("the addresses are hexadecimal words");
    }
    const double timeout = std::atof(argv[6]);
    std::vector<uint32_t> expected;
    {
        std::ifstream in(argv[3]);
        std::string line;
        uint32_t v;
        while (std::getline(in, line)) {
            if (!line.empty() && parseWord(line.c_str(), v)) {
                expected.push_back(v);
            }
        }
    }

    veskar2::installEeKernel();
    ps2_syscalls::installSyscallHooks();
    veskar2::installSifLibrary();
    std::string error;
    veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(argv[1], &error);
    if (module == nullptr) {
        return fail(error);
    }
    const auto registerFn =
        reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
    if (registerFn == nullptr) {
        return fail("the code set has no vxRegisterResident");
    }
    if (const int32_t rc = veskar2::registerResidentSet(registerFn); rc != PS2_REGISTER_OK) {
        return fail(std::string("the code set was refused: ") + veskar2::codeSetResultText(rc));
    }

    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(0x2000000) || !runtime->syncCoreSubsystems()) {
        return fail("guest memory could not be set up");
    }
    if (!runtime->loadELF(argv[2])) {
        return fail(std::string("the runtime could not load ") + argv[2]);
    }
    veskar2::installProbes(runtime.get());
    uint8_t* rdram = runtime->memory().rdram();
    runtime->refreshSyscallVectors(rdram);
    R5900Context& boot = runtime->mainContext();
    boot.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(*runtime);
    if (scheduler == nullptr) {
        return fail("the runtime has no EE kernel");
    }

    std::string guestError;
    scheduler->attachGameThread(rdram, boot);
    std::thread game([&] {
        try {
            scheduler->run();
        } catch (const std::exception& e) {
            guestError = e.what();
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    bool done = false;
    while (!done &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() <
               timeout) {
        done = guestWord(rdram, stateAddress) == doneMark;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    runtime->requestStop();
    game.join();
    veskar2::printProbeStats();
    if (!guestError.empty()) {
        return fail("the guest run ended with: " + guestError);
    }
    if (!done) {
        return fail("the program did not finish within the time limit");
    }
    int mismatches = 0;
    if (guestWord(rdram, stateAddress + 4) != expected.size()) {
        ++mismatches;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (guestWord(rdram, resultsAddress + 4 * static_cast<uint32_t>(i)) != expected[i]) {
            ++mismatches;
        }
    }
    if (mismatches != 0) {
        return fail(std::to_string(mismatches) + " results differ from the host build's");
    }
    std::printf("all %zu results match the host build\n", expected.size());
    return 0;
}
