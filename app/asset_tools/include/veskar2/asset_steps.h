#pragma once

// The asset-tool steps the launcher starts, stops and reports on: the HD
// textures and the sharper movies (the program itself as a tool child, its
// progress lines followed), and the AI upscaler of the battle HUD (its
// download in the background). All of them may be called from the main
// thread while a step runs. Built by vx_asset_tools.

#include <string>

namespace veskar2 {

void startHdTextureStep();
void stopHdTextureStep();
bool hdTextureStepRunning();
bool hdTextureStepFailed();
float hdTextureStepProgress();
std::string hdTextureStepStatus();

void startMovieStep();
void stopMovieStep();
bool movieStepRunning();
bool movieStepFailed();
float movieStepProgress();
std::string movieStepStatus();
bool aiMoviesDone();

void startGetUpscaler();
bool getUpscalerRunning();
bool upscalerInstalled();
// Whether this build names where the upscaler comes from (its address and
// digest); a build without never fetches it.
bool upscalerDownloadable();
std::string upscalerStatusText();
void stopHudUpscaler();

// The in-game side: the AI movie follows whether a movie plays (and the
// end of the run stops it), the HUD upscaler's results are picked up once a
// frame.
void updateAiMovie(bool moviePlaying);
void stopAiMovie();
void pollHudUpscale();

} // namespace veskar2
