// The last link of the guest test chain: registers a translated code set as
// the resident set, loads the program's ELF into a runtime, runs it on the
// EE kernel until it publishes its results, and compares them with the
// host build's.
//
//   guest_chain_runner <code set.so> <program.elf> <expected.txt>
//                      <results address> <state address> <timeout seconds>
//                      [<marked code address> <decimal byte count>]
//
// With the last two, the words of guest code that the run marked as
// modified must be exactly those of that range.

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/syscalls/syscalls.h"

#include <chrono>
#include <cstdio>
#include <ctime>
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
    std::cerr << "guest_chain_runner: " << why << "\n";
    return 1;
}

bool parseWord(const char* text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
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
    if (argc != 7 && argc != 9)
        return fail("usage: <code set.so> <program.elf> <expected.txt> <results address> "
                    "<state address> <timeout seconds> [<marked code address> <byte count>]");
    uint32_t resultsAddress = 0, stateAddress = 0, markedAddress = 0, markedBytes = 0;
    if (!parseWord(argv[4], resultsAddress) || !parseWord(argv[5], stateAddress))
        return fail("the addresses are hexadecimal words");
    const bool checkMarks = argc == 9;
    if (checkMarks) {
        char* end = nullptr;
        const unsigned long bytes = std::strtoul(argv[8], &end, 10);
        if (!parseWord(argv[7], markedAddress) || end == argv[8] || *end != '\0' ||
            bytes > 0x1000000ul)
            return fail("the marked code range is a hexadecimal address and a decimal count");
        markedBytes = static_cast<uint32_t>(bytes);
    }
    const double timeout = std::atof(argv[6]);

    std::vector<uint32_t> expected;
    {
        std::ifstream in(argv[3]);
        std::string line;
        while (std::getline(in, line)) {
            uint32_t v;
            if (!line.empty() && parseWord(line.c_str(), v))
                expected.push_back(v);
        }
        if (expected.empty())
            return fail(std::string("no expected results in ") + argv[3]);
    }

    veskar2::installEeKernel();
    ps2_syscalls::installSyscallHooks();
    std::string error;
    veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(argv[1], &error);
    if (module == nullptr)
        return fail(error);
    const auto registerFn =
        reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
    if (registerFn == nullptr)
        return fail("the code set has no vxRegisterResident");
    if (const int32_t rc = veskar2::registerResidentSet(registerFn); rc != PS2_REGISTER_OK)
        return fail(std::string("the code set was refused: ") + veskar2::codeSetResultText(rc));
    const veskar2::FunctionTable& table = veskar2::FunctionTable::process();
    std::printf("code set: %u slots from 0x%x\n", table.slotCount(), table.base());

    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(0x2000000) || !runtime->syncCoreSubsystems())
        return fail("guest memory could not be set up");
    if (!runtime->loadELF(argv[2]))
        return fail(std::string("the runtime could not load ") + argv[2]);
    uint8_t* rdram = runtime->memory().rdram();
    runtime->refreshSyscallVectors(rdram);
    R5900Context& boot = runtime->mainContext();
    boot.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(*runtime);
    if (scheduler == nullptr)
        return fail("the runtime has no EE kernel");
    scheduler->attachGameThread(rdram, boot);

    std::string guestError;
    // The game thread's own CPU time leaves out the pacing, which sleeps.
    double gameCpuSeconds = 0;
    const auto begin = std::chrono::steady_clock::now();
    std::thread game([&] {
        try {
            scheduler->run();
        } catch (const std::exception& e) {
            guestError = e.what();
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        gameCpuSeconds = static_cast<double>(cpu.tv_sec) + 1e-9 * static_cast<double>(cpu.tv_nsec);
    });
    bool done = false;
    double seconds = 0;
    while (true) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (guestWord(rdram, stateAddress) == doneMark) {
            done = true;
            break;
        }
        if (seconds > timeout)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    runtime->requestStop();
    game.join();
    if (!guestError.empty())
        return fail("the guest run ended with: " + guestError);
    if (!done)
        return fail("the program did not finish within the time limit");
    std::printf("guest run: %.6f s\n", seconds);
    std::printf("game thread CPU: %.6f s\n", gameCpuSeconds);

    const uint32_t count = guestWord(rdram, stateAddress + 4);
    int mismatches = 0;
    if (count != expected.size()) {
        std::printf("result count %u, expected %zu\n", count, expected.size());
        ++mismatches;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const uint32_t got = guestWord(rdram, resultsAddress + 4 * static_cast<uint32_t>(i));
        if (got != expected[i]) {
            std::printf("result %zu: 0x%08x, expected 0x%08x\n", i, got, expected[i]);
            ++mismatches;
        }
    }
    if (checkMarks) {
        std::vector<uint32_t> marked;
        for (const veskar2::CodeRegion& region : runtime->memory().codeRegions())
            for (size_t bit = 0; bit < region.modified.size(); ++bit)
                if (region.modified[bit])
                    marked.push_back(region.start + 4 * static_cast<uint32_t>(bit));
        std::vector<uint32_t> wanted;
        for (uint32_t offset = 0; offset < markedBytes; offset += 4)
            wanted.push_back(markedAddress + offset);
        if (marked != wanted) {
            std::printf("%zu code words marked as modified, expected the %zu from 0x%x\n",
                        marked.size(), wanted.size(), markedAddress);
            for (uint32_t address : marked)
                std::printf("  marked 0x%x\n", address);
            ++mismatches;
        }
    }
    if (mismatches != 0)
        return 1;
    std::printf("all %zu results match the host build\n", expected.size());
    return 0;
}
