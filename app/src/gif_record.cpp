/*
 * Keeps a running hash and packet count of the GIF packets handed to the GS hook, in total and per
 * path, and writes them as four text lines when the recording ends. Starting seeds the totals and
 * then installs the hook; ending removes the hook, then formats a copy of the totals. The totals
 * are shared between packet threads under one lock.
 */
#include "veskar2/gif_record.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/memory/gif.h"
#include "veskar2/vu1/kick_capture.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace veskar2 {

namespace {

// Packets come from the batch flush and from single register writes, on
// more than one thread.
std::mutex g_recordLock;
GifRecordTotals g_totals;
std::string g_recordPath;
bool g_recording = false;

void recordPacket(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    // Path and length, low byte first, go into the hash ahead of the data, so the same bytes split
    // into other packets hash differently: 0x120 bytes on path 2 give 02 20 01 00 00. A null
    // packet still counts, by this head alone.
    const uint8_t head[5] = {path, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8),
                             static_cast<uint8_t>(bytes >> 16), static_cast<uint8_t>(bytes >> 24)};
    std::lock_guard<std::mutex> guard(g_recordLock);
    uint64_t hash = vu1Hash64(g_totals.hash, head, sizeof head);
    if (packet != nullptr) {
        hash = vu1Hash64(hash, packet, bytes);
    }
    g_totals.hash = hash;
    ++g_totals.packets;
    // Any other path number counts in the overall totals only.
    if (path >= 1 && path <= 3) {
        PathRecordTotals& own = g_totals.paths[path - 1];
        own.hash = vu1Hash64(own.hash, head, sizeof head);
        if (packet != nullptr) {
            own.hash = vu1Hash64(own.hash, packet, bytes);
        }
        ++own.packets;
    }
}

} // namespace

bool startGifRecord() {
    const char* path = veskar2::env::text("VX_GIF_HASH");
    // Setting hooks replaces the whole set, so a packet hook already in place makes the start
    // fail.
    if (!veskar2::env::on("VX_GIF_HASH") || g_recording || getGsHooks()->onGifPacket != nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_recordLock);
        g_totals = GifRecordTotals{};
        g_totals.hash = kKickHashSeed;
        for (PathRecordTotals& own : g_totals.paths) {
            own.hash = kKickHashSeed;
        }
    }
    g_recordPath = path;
    g_recording = true;
    GsHooks hooks{};
    hooks.onGifPacket = recordPacket;
    setGsHooks(hooks);
    return true;
}

bool endGifRecord() {
    if (!g_recording) {
        return false;
    }
    // Unhooked before the totals are read, so that packets sent later stay out of the written
    // line.
    setGsHooks(GsHooks{});
    g_recording = false;
    const std::string line = gifRecordLine(gifRecordTotals());
    std::FILE* file = std::fopen(g_recordPath.c_str(), "wb");
    if (file == nullptr) {
        log::print(log::blocks::veskar2Err, "the GIF record could not be written to %s\n",
                   g_recordPath.c_str());
        return false;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // Buffered bytes may reach the disk only at the close, so its result counts too; closing comes
    // first so that a short write still releases the file.
    return std::fclose(file) == 0 && written;
}

GifRecordTotals gifRecordTotals() {
    std::lock_guard<std::mutex> guard(g_recordLock);
    return g_totals;
}

std::string gifRecordLine(const GifRecordTotals& totals) {
    // The longest line, a path line with a 20-digit count, takes 57 characters and the terminator.
    char line[64];
    std::snprintf(line, sizeof line, "packets %" PRIu64 " hash %016" PRIx64 "\n", totals.packets,
                  totals.hash);
    std::string text = line;
    for (int p = 0; p < 3; ++p) {
        std::snprintf(line, sizeof line, "path%d packets %" PRIu64 " hash %016" PRIx64 "\n", p + 1,
                      totals.paths[p].packets, totals.paths[p].hash);
        text += line;
    }
    return text;
}

} // namespace veskar2
