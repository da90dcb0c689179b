#include "veskar2/updates.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> checkSaid{false};
} // namespace

const char* programVersionText() {
    return "1.0.3";
}

// This build has never installed an update, so nothing can be left over.
void Updater::cleanupOldFiles() {}

bool Updater::run(bool checkUpdates) {
    if (checkUpdates && !checkSaid.exchange(true)) {
        std::cerr << "[veskar2] the update check is not available in this build yet\n";
    }
    return false;
}

} // namespace veskar2
