#pragma once

// The GS thread front: the one thread that owns the Orvex GS (device,
// renderer, texture cache) while the front is open. Every other thread
// reaches it through the command ring: GIF transfers, vsyncs, configuration
// changes, readbacks and the stop.

#include <cstdint>
#include <string>
#include <vector>

struct QngsConfig {
    std::int32_t renderer = 0; // 0 Direct3D 11, 1 Direct3D 12, 2 Vulkan, 3 software
    std::int32_t upscale = 1;  // used clamped to 1..8
    // 0 nearest, 1 forced bilinear, 2 as the game asks, 3 forced except
    // sprites; used clamped to 0..3.
    std::int32_t textureFiltering = 2;
    std::int32_t anisotropy = 0; // used clamped to 0..16
    bool fxaa = false;
    bool smaa = false; // only where the device has the SMAA pass
    bool hdTextures = false;
    bool dumpTextures = false;
    bool edgeAntiAliasing = false;
    std::int32_t aspectRatio = 0; // 0 4:3, 1 16:9, 2 stretch
    bool vsync = true;
    bool presentFilter = true;
    bool presentSharp = false;
    std::int32_t sharpen = 0; // 0..100, 0 off
    bool sharpenOnReadback = false;
    std::int32_t crop[4] = {0, 0, 0, 0}; // negative values count as 0
    bool vertexShaderExpand = true;
    bool pcrtcAntiBlur = true;
    std::int32_t interlaceMode = 0;   // used clamped to 0..9
    std::int32_t halfPixelOffset = 4; // used clamped to 0..5
    std::int32_t nativeScaling = 2;   // used clamped to 0..4
    std::int32_t spriteRounding = 0;  // used clamped to 0..2
    std::string adapter;
    bool useBasicRenderDriver = false;
    std::string resourcesDir; // empty: "resources" beside the program
    std::string cacheDir;     // empty: "cache" beside the program
    bool disableShaderCache = false;
    // A vsync is refused while more than this many are queued and unfinished
    // (at least 1 is used).
    std::int32_t framesInFlight = 1;
    bool resetPathAtTransferEnd = true;
    bool debugDevice = false;
};

// level: 0 error, 1 warning, 2 information.
using QngsLogCallback = void (*)(int level, const char* text);
// May be called before open; null removes the callback.
void qngs_set_log_callback(QngsLogCallback callback);

// Blocks until the GS thread has opened the GS core or failed. privRegs: a
// 0x2000-byte block laid out like the GS privileged registers; vsyncs copy
// from it. False with the reason in *error (when given) on failure.
bool qngs_open(void* window, const QngsConfig& config, const void* privRegs, std::string* error);
// False (doing nothing) when the front was not open.
bool qngs_close();
// As qngs_close for a process that ends next: the GS thread runs what was
// queued and writes the device's caches, but leaves the GS core and its
// device, and the GPU's queued work, to the process's end, so that the exit
// does not wait for frames nobody sees. Nothing may be opened after it.
bool qngs_close_for_exit();
bool qngs_is_open();

// Cut into pieces of at most 65536 quadwords; the path is clamped to 1..3.
void qngs_gif_transfer(int path, const void* data, std::uint32_t quadwords);
// False when the vsync is dropped: too many vsyncs in flight.
bool qngs_vsync(std::uint32_t field, bool registersWritten, bool wide);
// The number of the last vsync the calling thread's qngs_vsync queued: the
// vsyncs queued since the process started, that one included; 0 for none.
// The window's ring names each presented picture by this number when one
// thread queues the vsyncs.
std::uint64_t qngs_last_vsync_number();
// The vsyncs queued and not yet finished by the GS thread (0 when closed).
std::int32_t qngs_vsyncs_in_flight();
void qngs_update_config(const QngsConfig& config);

// The last presented frame as RGBA8 rows; with both snapshot sides above 0
// a GS snapshot of that size. False, with the pixels emptied and the sizes
// 0, when nothing could be read or the front is closed.
bool qngs_read_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                     std::int32_t snapshotWidth, std::int32_t snapshotHeight);
// Scaled down to fit the box, never enlarged; false at once when a bound is
// below 1.
bool qngs_read_frame_scaled(std::vector<std::uint8_t>& pixels, int& width, int& height,
                            std::int32_t maxWidth, std::int32_t maxHeight);

// The window's readback without anyone waiting: neither the GS thread for
// the GPU (a ring of copies with fences) nor the caller for the GS thread
// (the request goes on its way and its answer is found at a later call).
// Asks for a copy of presented picture `serial` (scaled down to fit the box
// when its sides are above 0) and delivers the newest finished picture newer
// than `shown` that an earlier call asked for with the same box. Once a call
// has named the box, the GS thread also starts the copy of every picture it
// presents, by its vsync's number (qngs_last_vsync_number), and hands the
// newest finished one over without the caller's request waiting behind the
// queued vsyncs. 1 delivered (pixels swapped in, its serial in delivered), 0
// nothing new yet (nothing touched), -2 closed.
std::int32_t qngs_read_frame_ring(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                  std::int32_t maxWidth, std::int32_t maxHeight,
                                  std::uint64_t serial, std::uint64_t shown,
                                  std::uint64_t& delivered);

// The picture queue: the GS thread copies each presented frame into a ring
// of `slots` render targets at vsync time. Slots are clamped to 0..255, the
// sides to 1..0xFFFFF; 0 slots turn it off. Applied at the next vsync.
void qngs_set_picture_queue(std::int32_t slots, std::int32_t width, std::int32_t height);
// first: the first picture id of the applied configuration (-1 until it is
// applied, and while the queue is off); next: the next id to be captured.
void qngs_picture_queue_state(std::int64_t& first, std::int64_t& next);
// 1 read, 0 not available, -1 overwritten, -2 queue off or front closed.
std::int32_t qngs_read_picture(std::int64_t id, std::vector<std::uint8_t>& pixels, int& width,
                               int& height);
void qngs_picture_queue_counts(std::uint64_t& captured, std::uint64_t& overwritten);
