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

// The presented picture as RGBA bytes at its own size (a GS snapshot of
// that size when both snapshot sides are above 0). False, with the buffer
// emptied and the sizes 0, when nothing could be read.
bool qngs_read_frame(std::vector<uint8_t>& rgba, int& width, int& height, int snapshotWidth,
                     int snapshotHeight);
// The same, scaled down to fit the box; never enlarged. False at once when
// a side of the box is below 1.
bool qngs_read_frame_scaled(std::vector<uint8_t>& rgba, int& width, int& height, int maxWidth,
                            int maxHeight);

// The picture queue: the GS thread copies each presented picture into a
// ring of `slots` pictures of the box, so a later read only maps a slot.
// Picture ids are the GS thread's vsync numbers. (0, 0, 0) turns it off;
// slots are clamped to 0..255 and the sides to 1..0xFFFFF. Works whether or
// not the front is open; the GS thread applies it at its next vsync.
void qngs_set_picture_queue(int32_t slots, int32_t width, int32_t height);
// The first picture id of the applied configuration (-1 until it is
// applied, and while the queue is off) and the next id to be captured.
void qngs_picture_queue_state(int64_t& first, int64_t& next);
// 1 when picture `id` was read; 0 when it is not (yet) there, -1 when a
// newer picture took its slot, -2 when there is no queue or the front is
// not open.
int32_t qngs_read_picture(int64_t id, std::vector<uint8_t>& rgba, int& width, int& height);
// Pictures captured, and reads that found their picture overwritten.
void qngs_picture_queue_counts(uint64_t& captured, uint64_t& overwritten);

} // namespace veskar2
