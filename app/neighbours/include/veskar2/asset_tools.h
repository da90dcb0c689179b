#pragma once

// The asset tools as the player preparation uses them. Until they are built,
// nothing is made or swapped: the game keeps its own voices and HUD, and the
// HD textures never count as made.

#include <filesystem>

namespace veskar2 {

void useJapaneseVoices(const std::filesystem::path& usDisc,
                       const std::filesystem::path& japaneseDisc);
void loadUpscaledHudFrames();
bool hdTexturesDone();

} // namespace veskar2
