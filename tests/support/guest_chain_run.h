// The steps every runner of the guest test chain takes: register a
// translated code set as the resident set, load the program's ELF into a
// runtime with the console's guest memory, start it on the EE kernel's game
// thread and wait until it publishes its results (the done mark in its state
// word, the result count after it).
#pragma once

#include "resident_code_set.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/sif/sif.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace veskar2::guest_chain {

// What a program writes in its state word once its results are in place.
constexpr uint32_t doneMark = 0x600DF00Du;

inline bool parseWord(const char* text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The game thread writes these words while the runner reads them.
inline uint32_t guestWord(const uint8_t* rdram, uint32_t address) {
    uint32_t v;
    __atomic_load(reinterpret_cast<const uint32_t*>(rdram + (address & 0x1FFFFFCu)), &v,
                  __ATOMIC_ACQUIRE);
    return v;
}

inline void setGuestWord(uint8_t* rdram, uint32_t address, uint32_t value) {
    __atomic_store(reinterpret_cast<uint32_t*>(rdram + (address & 0x1FFFFFCu)), &value,
                   __ATOMIC_RELEASE);
}

// The host build's results: one hexadecimal word a line.
inline std::vector<uint32_t> readExpectedWords(const std::string& path) {
    std::vector<uint32_t> words;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        uint32_t v;
        if (!line.empty() && parseWord(line.c_str(), v))
            words.push_back(v);
    }
    return words;
}

// The words the program published: as many as its result count says.
inline std::vector<uint32_t> publishedResults(const uint8_t* rdram, uint32_t resultsAddress,
                                              uint32_t stateAddress) {
    const uint32_t count = guestWord(rdram, stateAddress + 4);
    std::vector<uint32_t> results;
    for (uint32_t i = 0; i < count; ++i)
        results.push_back(guestWord(rdram, resultsAddress + 4 * i));
    return results;
}

// Installs the EE kernel, the syscall hooks and the SIF library, then loads
// the code set and registers it as the resident set. Empty on success,
// otherwise why not.
inline std::string registerResidentCodeSet(const char* codeSetPath) {
    installEeKernel();
    ps2_syscalls::installSyscallHooks();
    installSifLibrary();
    return test_support::registerResidentLibrary(codeSetPath);
}

// The console's guest memory, for a run without a window.
inline bool setUpGuestMemory(PS2Runtime& runtime) {
    return runtime.memory().initialize(0x2000000) && runtime.syncCoreSubsystems();
}

// The boot thread's registers as the kernel hands them over, once the
// program (and whatever the runner installs around it) is in place. Null
// when the runtime has no EE kernel.
inline EeScheduler* prepareBoot(PS2Runtime& runtime) {
    runtime.refreshSyscallVectors(runtime.memory().rdram());
    runtime.mainContext().gpr[PS2_SP].u64[0] = 0x1FFFFF0;
    return eeScheduler(runtime);
}

// The kernel's scheduler on a thread of its own, from the boot context.
class GameThread {
public:
    void start(EeScheduler& scheduler, PS2Runtime& runtime) {
        scheduler.attachGameThread(runtime.memory().rdram(), runtime.mainContext());
        thread_ = std::thread([this, &scheduler] {
            try {
                scheduler.run();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
            // The thread's own CPU time leaves out the pacing, which sleeps.
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuSeconds_ = static_cast<double>(cpu.tv_sec) + 1e-9 * static_cast<double>(cpu.tv_nsec);
        });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    ~GameThread() { join(); }
    // What the guest run threw, after join.
    const std::string& error() const { return error_; }
    double cpuSeconds() const { return cpuSeconds_; }

private:
    std::thread thread_;
    std::string error_;
    double cpuSeconds_ = 0;
};

struct Wait {
    bool done = false;
    double seconds = 0;
};

// Polls the state word every `poll` until the done mark or the timeout
// (counted from `begin`), then stops the runtime.
inline Wait waitForDone(PS2Runtime& runtime, uint32_t stateAddress,
                        std::chrono::steady_clock::time_point begin, double timeout,
                        std::chrono::microseconds poll) {
    const uint8_t* rdram = runtime.memory().rdram();
    Wait wait;
    while (true) {
        wait.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (guestWord(rdram, stateAddress) == doneMark) {
            wait.done = true;
            break;
        }
        if (wait.seconds > timeout)
            break;
        std::this_thread::sleep_for(poll);
    }
    runtime.requestStop();
    return wait;
}

// The published results held against the host build's; with `report`, each
// difference is printed. The number of differences.
inline int countMismatches(const uint8_t* rdram, uint32_t resultsAddress, uint32_t stateAddress,
                           const std::vector<uint32_t>& expected, bool report) {
    int mismatches = 0;
    const uint32_t count = guestWord(rdram, stateAddress + 4);
    if (count != expected.size()) {
        if (report)
            std::printf("result count %u, expected %zu\n", count, expected.size());
        ++mismatches;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const uint32_t got = guestWord(rdram, resultsAddress + 4 * static_cast<uint32_t>(i));
        if (got != expected[i]) {
            if (report)
                std::printf("result %zu: 0x%08x, expected 0x%08x\n", i, got, expected[i]);
            ++mismatches;
        }
    }
    return mismatches;
}

} // namespace veskar2::guest_chain
