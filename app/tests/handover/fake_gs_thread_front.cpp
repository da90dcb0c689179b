/*
 * Keeps one shared Front record in place of a GS: packets and vertical blanks are noted there, and
 * reads make up pictures from the counts. An accepted blank's index in vsyncs is its picture id n,
 * and its colour bytes are n + 1 on direct and ring reads alike, so a test can tell which blank it
 * was shown. A ring set by qngs_set_picture_queue takes effect at the next accepted blank; until
 * then picture reads answer 0.
 */
#include "fake_gs_thread_front.h"

#include "qngs/qngs.h"

#include <algorithm>

namespace vxfake {

// One instance for the whole process: what a test leaves in it stays until a fresh Front is
// assigned.
Front& front() {
    static Front f;
    return f;
}

} // namespace vxfake

using vxfake::front;

namespace {

// The picture of the latest vertical blank: every colour byte is its number.
void drawPicture(std::vector<uint8_t>& rgba, int w, int h) {
    // Cut to a byte, so the numbers wrap: the 257th blank is drawn with 1 again.
    const auto number = static_cast<uint8_t>(front().vsyncs.size());
    rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, number);
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        rgba[i] = front().alpha;
    }
}

} // namespace

void qngs_set_log_callback(QngsLogCallback) {}

bool qngs_open(void*, const QngsConfig&, const void*, std::string*) {
    front().open = true;
    return true;
}

bool qngs_close() {
    const bool was = front().open;
    front().open = false;
    return was;
}

bool qngs_close_for_exit() {
    return qngs_close();
}

bool qngs_is_open() {
    return front().open;
}

void qngs_update_config(const QngsConfig&) {}

void qngs_gif_transfer(int path, const void* data, uint32_t quadwords) {
    const auto* packet = static_cast<const uint8_t*>(data);
    front().gifPaths.push_back(path);
    front().gifQuadwords.push_back(quadwords);
    // The bytes are copied, so a test can compare them after the caller's buffer is gone.
    front().gifPackets.emplace_back(packet, packet + size_t(quadwords) * 16);
}

bool qngs_vsync(uint32_t field, bool registersChanged, bool) {
    vxfake::Front& f = front();
    // A refused blank leaves before the push, so it uses up no picture number and captures
    // nothing.
    if (f.busy) {
        return false;
    }
    const auto n = static_cast<int64_t>(f.vsyncs.size());
    f.vsyncs.push_back({field, registersChanged});
    if (f.pendingConfiguration) {
        f.pendingConfiguration = false;
        f.held.assign(static_cast<std::size_t>(f.slots), 0);
        f.first = f.slots > 0 ? n : -1;
    }
    if (f.slots > 0) {
        // Stored as n + 1 so that 0 means an empty slot. With 14 slots, picture 15 lands in slot 1
        // as 16 and replaces picture 1's 2.
        f.held[static_cast<std::size_t>(n % f.slots)] = static_cast<uint64_t>(n) + 1;
        f.next = n + 1;
        ++f.captured;
    }
    return true;
}

int32_t qngs_vsyncs_in_flight() {
    return front().inFlight;
}

uint64_t qngs_last_vsync_number() {
    return front().vsyncs.size();
}

bool qngs_read_frame(std::vector<uint8_t>& rgba, int& width, int& height, int, int) {
    // Counted before the failure check, so failed reads count too.
    ++front().ownSizeReads;
    if (front().failReads || front().vsyncs.empty()) {
        rgba.clear();
        width = height = 0;
        return false;
    }
    width = front().width;
    height = front().height;
    drawPicture(rgba, width, height);
    return true;
}

bool qngs_read_frame_scaled(std::vector<uint8_t>& rgba, int& width, int& height, int maxWidth,
                            int maxHeight) {
    ++front().scaledReads;
    if (front().failReads || front().vsyncs.empty() || maxWidth < 1 || maxHeight < 1) {
        rgba.clear();
        width = height = 0;
        return false;
    }
    // Each side is clamped by itself, without keeping the aspect: 640x448 in a 64x32 box gives
    // 64x32.
    width = std::min(front().width, maxWidth);
    height = std::min(front().height, maxHeight);
    drawPicture(rgba, width, height);
    return true;
}

// A front whose copies are finished at once: the ring hands over the
// picture it was asked for at the same call.
int32_t qngs_read_frame_ring(std::vector<uint8_t>& rgba, int& width, int& height, int32_t maxWidth,
                             int32_t maxHeight, uint64_t serial, uint64_t, uint64_t& delivered) {
    if (!front().open) {
        return -2;
    }
    // Read into locals first, so a failed read leaves the caller's picture and size as they were.
    std::vector<uint8_t> read;
    int w = 0;
    int h = 0;
    const bool ok = maxWidth > 0 ? qngs_read_frame_scaled(read, w, h, maxWidth, maxHeight)
                                 : qngs_read_frame(read, w, h, 0, 0);
    if (!ok) {
        return 0;
    }
    rgba.swap(read);
    width = w;
    height = h;
    delivered = serial;
    return 1;
}

void qngs_set_picture_queue(int32_t slots, int32_t width, int32_t height) {
    vxfake::Front& f = front();
    f.configurations.push_back(slots);
    f.slots = slots;
    f.ringWidth = width;
    f.ringHeight = height;
    f.pendingConfiguration = true;
    f.first = -1;
}

void qngs_picture_queue_state(int64_t& first, int64_t& next) {
    first = front().pendingConfiguration ? -1 : front().first;
    next = front().next;
}

int32_t qngs_read_picture(int64_t id, std::vector<uint8_t>& rgba, int& width, int& height) {
    vxfake::Front& f = front();
    f.pictureReads.push_back(id);
    rgba.clear();
    width = height = 0;
    if (f.noRing || !f.open || f.slots == 0) {
        return -2;
    }
    // Must come before the lookup: slots is already the new count, while held keeps its old size
    // until the next accepted blank.
    if (f.pendingConfiguration) {
        return 0;
    }
    const uint64_t there = f.held[static_cast<std::size_t>(id % f.slots)];
    if (there == static_cast<uint64_t>(id) + 1) {
        width = f.ringWidth;
        height = f.ringHeight;
        rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
                    static_cast<uint8_t>(id + 1));
        return 1;
    }
    // A later picture has taken the slot; a smaller value means that this id has not been captured
    // yet.
    if (there > static_cast<uint64_t>(id) + 1) {
        ++f.overwritten;
        return -1;
    }
    return 0;
}

void qngs_picture_queue_counts(uint64_t& captured, uint64_t& overwritten) {
    captured = front().captured;
    overwritten = front().overwritten;
}
