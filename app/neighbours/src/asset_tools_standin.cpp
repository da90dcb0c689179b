#include "veskar2/asset_tools.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> voicesSaid{false};
std::atomic<bool> hudSaid{false};
} // namespace

void useJapaneseVoices(const std::filesystem::path&, const std::filesystem::path&) {
    if (!voicesSaid.exchange(true)) {
        std::cerr << "[veskar2] Japanese voices are not available in this build yet: keeping the "
                     "game's own\n";
    }
}

void loadUpscaledHudFrames() {
    if (!hudSaid.exchange(true)) {
        std::cerr << "[veskar2] the upscaled HUD is not available in this build yet\n";
    }
}

void setMovieDisc(const std::filesystem::path&) {}

void setHdTextureDisc(const std::filesystem::path&) {}

} // namespace veskar2
