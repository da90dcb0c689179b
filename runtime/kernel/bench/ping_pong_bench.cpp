// Two guest threads ping-pong on two semaphores; every round is two thread
// switches, each a throw of EeDispatcherTransfer through the dispatch loop.
//
//   vx_kernel_bench [rounds]

#include "guest/kernel_guest_layout.h"
#include "guest_machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const uint32_t rounds =
        argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 500000;
    kernel_test::GuestMachine machine;
    machine.setWord(kguest::paramRounds, rounds);
    const auto started = std::chrono::steady_clock::now();
    machine.run(kguest::pingPongMain);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint32_t done = machine.word(kguest::counter);
    std::printf("semaphore ping-pong: %u rounds, %u switches in %.3f s: %.0f switches/s\n", done,
                2 * done, seconds, 2.0 * done / seconds);
    return done == rounds ? 0 : 1;
}
