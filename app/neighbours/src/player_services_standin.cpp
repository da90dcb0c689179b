/*
 * Keeps the player layer, performance report, EE sampler and memory-card backup as functions that
 * do nothing, except that installing the player and asking for a backup each print one notice.
 */
#include "veskar2/player_services.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {

// exchange sets the flag and returns its old value in one atomic step, so one of several threads
// prints.
void sayOnce(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true)) {
        std::cerr << "[veskar2] " << what << " is not available in this build yet\n";
    }
}

std::atomic<bool> playerSaid{false};
std::atomic<bool> backupSaid{false};

} // namespace

void Player::install(float) {
    sayOnce(playerSaid, "the player layer (hot keys, rumble, mouse stick)");
}

bool Player::isInstalled() {
    return false;
}

void Player::applyWindowSettings() {}

void Player::handleHotkeys() {}

void Player::shutdown() {}

void startPerfReport(PS2Runtime*) {}

void stopPerfReport() {}

void startEeSampler(PS2Runtime*) {}

void stopEeSampler() {}

void backupMemoryCard(const std::filesystem::path&) {
    sayOnce(backupSaid, "the memory-card backup");
}

} // namespace veskar2
