#pragma once

// The asset-tool steps the launcher starts, stops and reports on: the HD
// textures, the sharper movies and the AI upscaler of the battle HUD. Until
// the asset tools are built, a start fails at once (the failed flag and the
// status text say so), nothing ever runs or counts as made, and the stops do
// nothing. All of them may be called from the main thread while a step runs.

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
std::string upscalerStatusText();
void stopHudUpscaler();

} // namespace veskar2
