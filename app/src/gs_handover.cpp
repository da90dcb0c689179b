#include "veskar2/gs_handover.h"

#include "veskar2/gs_engine.h"
#include "veskar2/gs_thread_front.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace veskar2 {

namespace {

// The part of the privileged block a present depends on: PMODE to BGCOLOR.
constexpr std::size_t presentRegisterBytes = 240;
constexpr std::size_t privilegedBlockBytes = 0x2000;

std::mutex g_traceLock;
std::FILE* g_traceFile = nullptr;

// Written by the vertical-blank thread only.
struct PresentState {
    bool hasPresent = false;
    uint8_t lastRegisters[presentRegisterBytes] = {};
};
PresentState g_present;
std::atomic<uint64_t> g_presentSerial{0};

// Guarded by the counters' readback lock.
struct Readback {
    std::vector<uint8_t> picture;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t serial = 0;
};
Readback g_readback;

void putWord(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// Under the trace lock.
void writeTraceRecord(uint32_t type, uint32_t value, const void* bytes, uint32_t count) {
    uint8_t header[12];
    putWord(header, type);
    putWord(header + 4, value);
    putWord(header + 8, count);
    std::fwrite(header, 1, sizeof header, g_traceFile);
    std::fwrite(bytes, 1, count, g_traceFile);
}

} // namespace

bool openGsTrace(const char* path) {
    std::lock_guard<std::mutex> guard(g_traceLock);
    if (g_traceFile == nullptr) {
        g_traceFile = std::fopen(path, "wb");
    }
    std::cout << "[gs] trace " << (g_traceFile != nullptr ? "recording to " : "could not open ")
              << path << "\n";
    return g_traceFile != nullptr;
}

void closeGsTrace() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    if (g_traceFile != nullptr) {
        std::fclose(g_traceFile);
        g_traceFile = nullptr;
    }
}

bool gsTraceOpen() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    return g_traceFile != nullptr;
}

void resetGsHandover() {
    g_present = PresentState{};
    g_presentSerial.store(0, std::memory_order_relaxed);
    GsHandoverCounters& counters = gsHandoverCounters();
    std::lock_guard<std::mutex> guard(counters.readbackLock);
    g_readback = Readback{};
}

void gsPacketCallback(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    if (path < 1 || path > 3 || bytes < 16 || packet == nullptr) {
        return;
    }
    const uint32_t quadwords = bytes / 16;
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        if (g_traceFile != nullptr) {
            writeTraceRecord(1, path, packet, quadwords * 16);
        }
    }
    GsHandoverCounters& counters = gsHandoverCounters();
    counters.pathPackets[path].fetch_add(1, std::memory_order_relaxed);
    counters.pathQuadwords[path].fetch_add(quadwords, std::memory_order_relaxed);
    qngs_gif_transfer(path, packet, quadwords);
    counters.packetsSincePresent.fetch_add(1, std::memory_order_relaxed);
}

void gsVsyncCallback(uint64_t, uint64_t, uint32_t field) {
    GsHandoverCounters& counters = gsHandoverCounters();
    counters.vsyncs.fetch_add(1, std::memory_order_relaxed);
    copyGsPrivilegedRegisters();
    const uint8_t* block = reinterpret_cast<const uint8_t*>(gsPrivilegedBlock());
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        if (g_traceFile != nullptr) {
            writeTraceRecord(2, field, block, privilegedBlockBytes);
        }
    }
    const bool changed = std::memcmp(block, g_present.lastRegisters, presentRegisterBytes) != 0;
    if (g_present.hasPresent && counters.packetsSincePresent.load() == 0 && !changed) {
        return; // nothing new to show
    }
    if (!qngs_vsync(field, changed || !g_present.hasPresent, 0)) {
        counters.skippedBusy.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters.packetsSincePresent.store(0, std::memory_order_relaxed);
    g_present.hasPresent = true;
    std::memcpy(g_present.lastRegisters, block, presentRegisterBytes);
    counters.presented.fetch_add(1, std::memory_order_release);
    g_presentSerial.fetch_add(1, std::memory_order_release);
}

bool gsReadbackCallback(uint64_t, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr) {
        return false;
    }
    GsHandoverCounters& counters = gsHandoverCounters();
    std::lock_guard<std::mutex> guard(counters.readbackLock);
    const uint64_t serial = g_presentSerial.load(std::memory_order_acquire);
    if (serial == 0) {
        *width = 640;
        *height = 448;
        pixels->assign(640u * 448u * 4u, 0);
        return true;
    }
    if (serial != g_readback.serial) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> picture;
        int w = 0;
        int h = 0;
        if (qngs_read_frame(picture, w, h, 0, 0) && w > 0 && h > 0 &&
            picture.size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
            for (std::size_t i = 3; i < picture.size(); i += 4) {
                picture[i] = 255;
            }
            g_readback.picture = std::move(picture);
            g_readback.width = w;
            g_readback.height = h;
            g_readback.serial = serial;
            ++counters.readbacks;
            counters.readbackSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    if (g_readback.picture.empty()) {
        return false;
    }
    *pixels = g_readback.picture;
    *width = g_readback.width;
    *height = g_readback.height;
    return true;
}

} // namespace veskar2
