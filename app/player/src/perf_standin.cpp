// The "[perf:ee]" report and the EE sampler are not built yet: a run asked
// for them says so once.

#include "veskar2/player_services.h"

#include <atomic>
#include <cstdlib>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> perfSaid{false};
} // namespace

void startPerfReport(PS2Runtime*) {
    if (std::getenv("PLEXO_PERF_LOG") != nullptr && !perfSaid.exchange(true)) {
        std::cerr << "[veskar2] the performance report and the EE sampler are not available in "
                     "this build yet\n";
    }
}

void stopPerfReport() {}

void startEeSampler(PS2Runtime*) {}

void stopEeSampler() {}

} // namespace veskar2
