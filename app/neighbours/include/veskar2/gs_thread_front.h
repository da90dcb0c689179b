#pragma once

// The GS thread front (qngs) as the program shell uses it: the thread that
// owns the Orvex GS. Until it is built, opening it fails (said once), so every
// run keeps the CPU GS; the other calls do nothing.

#include <cstdint>
#include <string>
#include <vector>

namespace veskar2 {

struct QngsConfig {
    int32_t renderer = 0; // 0 Direct3D 11, 1 Direct3D 12, 2 Vulkan, 3 software
    int32_t upscale = 1;
    int32_t textureFilter = 2; // 0 nearest, 1 forced, 2 as the game asks, 3 forced sprites
    int32_t anisotropy = 0;
    bool fxaa = false;
    bool smaa = false;
    bool hdTextures = false;
    bool edgeAa = false;
    int32_t sharpen = 0;
    bool sharpenGiven = false;
    int32_t hpoLevel = 0;
    int32_t nativeLevel = 0;
    int32_t roundSpriteLevel = 1;
    int32_t framesInFlight = 2;
    std::string resourcesDir;
    std::string text2;
    std::string text3;
    bool flags[4] = {false, true, false, true};
    bool lastFlag = true;
};

// Severity 0 error, 1 warning, 2 other.
using QngsLogCallback = void (*)(int severity, const char* text);
void qngsSetLogCallback(QngsLogCallback callback);

// Starts the GS thread with the Orvex GS on a windowless device. False with
// the reason in `error` when it cannot open.
bool qngs_open(void* window, const QngsConfig& config, uint64_t* privilegedRegisters,
               std::string& error);
void qngs_close();
bool qngs_is_open();
void qngs_update_config(const QngsConfig& config);

void qngs_gif_transfer(int path, const uint8_t* data, uint32_t quadwords);
// False when the vertical blank is dropped: too many frames in flight.
bool qngs_vsync(uint32_t field, bool registersChanged, int reserved);
// The HUD rebuild of the Orvex GS: the battle-HUD mode (0 original, 1 sharp,
// 2 upscaled), the button-icon style (0 the game's, 1 and 2 vector icons) and
// the sharp menu font.
void qnHudSetMode(int mode);
void qnIconsSetStyle(int style);
void qnHudSetSharpFont(bool on);

bool qngs_read_frame(std::vector<uint8_t>& rgba, int& width, int& height, int maxWidth,
                     int maxHeight);

} // namespace veskar2
