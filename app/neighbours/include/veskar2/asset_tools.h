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

// The disc image the movie player and the HD textures read from.
void setMovieDisc(const std::filesystem::path& disc);
void setHdTextureDisc(const std::filesystem::path& disc);

} // namespace veskar2
