#pragma once

// The asset tools as the player preparation uses them: the upscaled HUD
// frames kept from an earlier run, whether the HD textures are made, and the
// disc image the steps hand their tools, and the Japanese voices (false, with
// the reason on standard error, when the game keeps its own).

#include <filesystem>

namespace veskar2 {

bool useJapaneseVoices(const std::filesystem::path& usDisc,
                       const std::filesystem::path& japaneseDisc);
void loadUpscaledHudFrames();
bool hdTexturesDone();

// The disc image the movie player and the HD textures read from.
void setMovieDisc(const std::filesystem::path& disc);
void setHdTextureDisc(const std::filesystem::path& disc);

} // namespace veskar2
