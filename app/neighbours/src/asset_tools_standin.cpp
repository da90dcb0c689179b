/*
 * Answers a request for Japanese voices with one line on stderr; the atomic exchange lets a single
 * caller print it.
 */
#include "veskar2/asset_tools.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> voicesSaid{false};
} // namespace

void useJapaneseVoices(const std::filesystem::path&, const std::filesystem::path&) {
    if (!voicesSaid.exchange(true)) {
        std::cerr << "[veskar2] Japanese voices are not available in this build yet: keeping the "
                     "game's own\n";
    }
}

} // namespace veskar2
