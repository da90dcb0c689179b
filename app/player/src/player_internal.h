#pragma once

// The player layer's process-wide state, shared by its units (main thread).

#include "media/media.h"
#include "veskar2/mouse_pad.h"
#include "veskar2/player_services.h"

#include <cstdint>
#include <future>
#include <string>

namespace veskar2 {

struct PlayerState {
    bool installed = false;
    float displayAspect = 16.0f / 9.0f;
    float appliedAspect = 16.0f / 9.0f;
    float appliedZoom = 1.0f;
    bool fpsVisible = true;
    std::string note;
    double noteExpiry = 0.0;

    // Mouse (main thread).
    bool captured = false;
    bool swallowLeft = false;
    int ignoreMotion = 0;
    media::Point lastPosition{0, 0};
    bool previousLeft = false;
    double lastMouseUpdate = 0.0;
    MousePad mousePad;

    // The icon style's hand-over (main thread): the first choice of vector
    // icons runs on a thread of its own until its shapes are recorded.
    std::future<void> iconRecording;
    bool iconsRecorded = false;

    // The per-frame step.
    double framesPerSecond = 0.0;
    std::uint64_t frames = 0;
    std::uint64_t framesAtMeasure = 0;
    double measuredAt = 0.0;
    bool measured = false;
};

PlayerState& playerState();

} // namespace veskar2
