/*
 * Reports a GS thread front that never opens. Calls that send or configure do nothing, while reads
 * reset their outputs, so a caller never takes old contents for a new picture.
 */
#include "veskar2/gs_thread_front.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> openSaid{false};
} // namespace

void qngsSetLogCallback(QngsLogCallback) {}

bool qngs_open(void*, const QngsConfig&, uint64_t*, std::string& error) {
    if (!openSaid.exchange(true)) {
        std::cerr << "[veskar2] the Orvex GS is not available in this build yet\n";
    }
    // Set on every call, unlike the line above, so a repeated open still gets its reason.
    error = "the Orvex GS is not part of this build";
    return false;
}

void qngs_close() {}

bool qngs_is_open() {
    return false;
}

void qngs_update_config(const QngsConfig&) {}

void qngs_gif_transfer(int, const uint8_t*, uint32_t) {}

bool qngs_vsync(uint32_t, bool, int) {
    // The same answer as for a dropped vertical blank.
    return false;
}

// Without the Orvex GS there is no HUD rebuild to set.
void qnHudSetMode(int) {}
void qnIconsSetStyle(int) {}
void qnHudSetSharpFont(bool) {}

bool qngs_read_frame(std::vector<uint8_t>& rgba, int& width, int& height, int, int) {
    rgba.clear();
    width = height = 0;
    return false;
}

bool qngs_read_frame_scaled(std::vector<uint8_t>& rgba, int& width, int& height, int, int) {
    rgba.clear();
    width = height = 0;
    return false;
}

// Without a GS thread nothing applies a configuration.
void qngs_set_picture_queue(int32_t, int32_t, int32_t) {}

// Closed, nothing is ever captured.
void qngs_picture_queue_state(int64_t& first, int64_t& next) {
    // With first at -1 no configuration counts as applied, and next stays at 0 because no picture
    // id is used up.
    first = -1;
    next = 0;
}

int32_t qngs_read_picture(int64_t, std::vector<uint8_t>& rgba, int& width, int& height) {
    rgba.clear();
    width = height = 0;
    // Reports that there is no queue; 0 would mean the picture may still come.
    return -2;
}

void qngs_picture_queue_counts(uint64_t& captured, uint64_t& overwritten) {
    captured = 0;
    overwritten = 0;
}

} // namespace veskar2
