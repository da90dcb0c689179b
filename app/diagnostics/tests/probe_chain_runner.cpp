// The guest test chain's last link with probes in: registers the translated
// code set, loads the program, installs the probes of --probe, runs the
// program on the EE kernel until it publishes its results, prints the probe
// totals and compares the results with the host build's.
//
//   vx_probe_chain_runner --probe <addresses> <code set.so> <program.elf>
//                         <expected.txt> <results address> <state address>
//                         <timeout seconds>

#include "guest_chain_run.h"

#include "runtime/core/ps2_runtime.h"
#include "veskar2/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using veskar2::guest_chain::parseWord;

int fail(const std::string& why) {
    std::cerr << "vx_probe_chain_runner: " << why << "\n";
    return 1;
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
    const std::vector<uint32_t> expected = veskar2::guest_chain::readExpectedWords(argv[3]);

    if (const std::string error = veskar2::guest_chain::registerResidentCodeSet(argv[1]);
        !error.empty()) {
        return fail(error);
    }

    auto runtime = std::make_unique<PS2Runtime>();
    if (!veskar2::guest_chain::setUpGuestMemory(*runtime)) {
        return fail("guest memory could not be set up");
    }
    if (!runtime->loadELF(argv[2])) {
        return fail(std::string("the runtime could not load ") + argv[2]);
    }
    veskar2::installProbes(runtime.get());
    veskar2::EeScheduler* scheduler = veskar2::guest_chain::prepareBoot(*runtime);
    if (scheduler == nullptr) {
        return fail("the runtime has no EE kernel");
    }

    veskar2::guest_chain::GameThread game;
    game.start(*scheduler, *runtime);
    const veskar2::guest_chain::Wait wait =
        veskar2::guest_chain::waitForDone(*runtime, stateAddress, std::chrono::steady_clock::now(),
                                          timeout, std::chrono::microseconds(200));
    game.join();
    veskar2::printProbeStats();
    if (!game.error().empty()) {
        return fail("the guest run ended with: " + game.error());
    }
    if (!wait.done) {
        return fail("the program did not finish within the time limit");
    }
    const int mismatches = veskar2::guest_chain::countMismatches(
        runtime->memory().rdram(), resultsAddress, stateAddress, expected, false);
    if (mismatches != 0) {
        return fail(std::to_string(mismatches) + " results differ from the host build's");
    }
    std::printf("all %zu results match the host build\n", expected.size());
    return 0;
}
