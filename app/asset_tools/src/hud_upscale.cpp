/*
 * Turns one 512 x 128 sheet of HUD pixels into grey frames four times as wide and high by running
 * Real-ESRGAN on it, and hands them on through pushHudFrames. While the game runs, pollHudUpscale
 * takes a pending sheet and starts a detached worker, which saves the sheet and makes the frames.
 * The result is kept in frames.bin, which loadUpscaledHudFrames reads back so that the work is not
 * repeated. getAiHud does the same job as a tool step, from the sheet a worker saved earlier. The
 * busy and hudFramesReady flags in the shared state keep a poll from starting a second worker.
 */
#include "veskar2/hud_upscale.h"

#include "png_memory.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/hud_frames.h"
#include "veskar2/upscaler.h"

#include "platform/log.h"
#include "platform/program_paths.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t sheetWidth = 512;
constexpr std::uint32_t sheetHeight = 128;
constexpr std::uint32_t upscaledWidth = 2048;
constexpr std::uint32_t upscaledHeight = 512;
constexpr int bleedPasses = 6;
constexpr std::int32_t recheckFrames = 300;
// Far above any PNG of 2048 x 512 that the upscaler writes.
constexpr std::uintmax_t largestUpscalerOutput = 64u << 20;

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

fs::path hudFolder() {
    return exeFolder() / "hud";
}

// An empty result stands for every failure: a file that is missing, empty, larger than limit or
// cut short while being read.
std::vector<std::uint8_t> readWholeFile(const fs::path& path, std::uintmax_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uintmax_t>(size) > limit) {
        return {};
    }
    in.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return {};
    }
    return bytes;
}

// Writes all pieces to a temporary beside the target and renames it over the target, so a reader
// finds the old file or the whole new one. With a null suffix the name carries the process tag,
// which keeps two processes from writing to the same temporary. A given suffix makes the name
// fixed, and no leftovers are searched for.
bool writeFileAtomically(const fs::path& path, const FilePieces& pieces,
                         const char* temporarySuffix) {
    fs::path temporary = path;
    if (temporarySuffix != nullptr) {
        temporary += temporarySuffix;
    } else {
        // The temporaries of writers killed before their rename.
        removeDeadProcessNames(path.parent_path(), path.filename().string(), ".tmp");
        temporary += processTag() + ".tmp";
    }
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& [bytes, count] : pieces) {
            out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
        }
        out.flush();
        out.close();
        // Tested after close, so that errors in writing out the last buffered bytes count as well.
        written = !out.fail();
    }
    if (written) {
        std::error_code ec;
        fs::rename(temporary, path, ec);
        if (!ec) {
            return true;
        }
    }
    removeQuietly(temporary);
    return false;
}

// Succeeds when the file holds exactly the optional 8-byte magic and then size bytes. On failure
// the buffer may already be partly overwritten, so callers must not use it.
bool readExactFile(const fs::path& path, void* buffer, std::size_t size, const char* magic) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    if (magic != nullptr) {
        char head[8];
        if (!in.read(head, 8) || std::memcmp(head, magic, 8) != 0) {
            return false;
        }
    }
    if (!in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size))) {
        return false;
    }
    // A file with even one byte more is refused.
    return in.peek() == std::ifstream::traits_type::eof();
}

// Spreads the colours of filled pixels into the empty ones around them, so that the upscaler does
// not blend the edges with whatever colour the empty pixels hold. The words must cover the full
// 512 x 128 sheet; the result has three bytes per pixel and no alpha.
std::vector<std::uint8_t> bleedHudSheet(const std::uint32_t* words) {
    constexpr std::size_t pixels = std::size_t{sheetWidth} * sheetHeight;
    std::vector<std::uint8_t> rgb(pixels * 3);
    std::vector<std::uint8_t> mask(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t w = words[i];
        rgb[i * 3 + 0] = static_cast<std::uint8_t>(w);
        rgb[i * 3 + 1] = static_cast<std::uint8_t>(w >> 8);
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(w >> 16);
        // A pixel counts as filled when the top byte of its word is not zero.
        mask[i] = w >= 0x01000000u ? 1 : 0;
    }
    std::vector<std::uint8_t> next(pixels);
    for (int pass = 0; pass < bleedPasses; ++pass) {
        // Newly filled pixels are marked in next, not in mask, so that colour moves one pixel per
        // pass whatever the scan order. This also allows writing rgb in place, since a pixel
        // filled in this pass is not read until the following one.
        next = mask;
        for (std::uint32_t y = 0; y < sheetHeight; ++y) {
            const std::uint32_t up = (y + sheetHeight - 1) % sheetHeight;
            const std::uint32_t down = (y + 1) % sheetHeight;
            for (std::uint32_t x = 0; x < sheetWidth; ++x) {
                const std::size_t i = std::size_t{y} * sheetWidth + x;
                if (mask[i] != 0) {
                    continue;
                }
                // The neighbours wrap round the sheet: left of column 0 is column 511, and above
                // row 0 is row 127.
                const std::size_t around[4] = {
                    std::size_t{y} * sheetWidth + (x + sheetWidth - 1) % sheetWidth,
                    std::size_t{y} * sheetWidth + (x + 1) % sheetWidth,
                    std::size_t{up} * sheetWidth + x,
                    std::size_t{down} * sheetWidth + x,
                };
                unsigned sum[3] = {0, 0, 0};
                unsigned count = 0;
                for (const std::size_t n : around) {
                    if (mask[n] != 0) {
                        sum[0] += rgb[n * 3 + 0];
                        sum[1] += rgb[n * 3 + 1];
                        sum[2] += rgb[n * 3 + 2];
                        ++count;
                    }
                }
                if (count != 0) {
                    for (int c = 0; c < 3; ++c) {
                        // The mean of the filled neighbours, rounded down: two neighbours with 10
                        // and 21 give 15.
                        rgb[i * 3 + static_cast<std::size_t>(c)] =
                            static_cast<std::uint8_t>(sum[c] / count);
                    }
                    next[i] = 1;
                }
            }
        }
        mask.swap(next);
    }
    return rgb;
}

// Returns true once the frames have been pushed, even if frames.bin could not be written; saved
// tells the two cases apart and is left alone on the earlier failures.
bool upscaleHudFrames(const std::uint32_t* words, bool* saved) {
    const fs::path folder = hudFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    removeDeadProcessNames(folder, "in", ".png");
    removeDeadProcessNames(folder, "out", ".png");

    const std::vector<std::uint8_t> rgb = bleedHudSheet(words);
    std::vector<std::uint8_t> png;
    const fs::path input = folder / ("in" + processTag() + ".png");
    const fs::path output = folder / ("out" + processTag() + ".png");
    if (!encodeRgbPng(rgb.data(), sheetWidth, sheetHeight, png) ||
        !writeFileAtomically(input, {{png.data(), png.size()}})) {
        setUpscalerStatus("Could not write into the hud folder.");
        return false;
    }
    // An output left under the same name must not be taken for the result of this run.
    removeQuietly(output);
    if (!runRealEsrgan({"-i", input.string(), "-o", output.string(), "-n",
                        "realesrgan-x4plus-anime", "-s", "4"})) {
        removeQuietly(input);
        removeQuietly(output);
        setUpscalerStatus("Real-ESRGAN failed (it needs a Vulkan graphics driver).");
        return false;
    }
    // The size is read from the header before anything is decoded: a forged
    // header must not make the decoder allocate gigabytes.
    const std::vector<std::uint8_t> file = readWholeFile(output, largestUpscalerOutput);
    std::vector<std::uint8_t> rgba;
    const bool decoded = !file.empty() && decodePngRgba(file.data(), file.size(), upscaledWidth,
                                                        upscaledHeight, rgba);
    removeQuietly(input);
    removeQuietly(output);
    if (!decoded) {
        setUpscalerStatus("Real-ESRGAN gave no picture of the expected size.");
        return false;
    }
    std::vector<std::uint8_t> luma(hudLumaBytes);
    // Reads one RGBA pixel per grey byte, so hudLumaBytes must not exceed the 2048 x 512 = 1048576
    // pixels decoded.
    for (std::size_t i = 0; i < hudLumaBytes; ++i) {
        luma[i] = hudGrey(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
    }
    rgba = {};
    // loadUpscaledHudFrames relies on this order: magic, source words, grey bytes.
    const bool written = writeFileAtomically(
        folder / "frames.bin",
        {{hudFramesMagic, 8}, {words, hudSourceBytes}, {luma.data(), luma.size()}});
    if (saved != nullptr) {
        *saved = written;
    }
    setUpscalerStatus(written ? ""
                              : "Could not save hud/frames.bin: the frames are made again next "
                                "time.");
    pushHudFrames(luma.data(), words);
    hudUpscalerState().hudFramesReady.exchange(true);
    return true;
}

void hudUpscaleWorker(std::vector<std::uint32_t> words) {
    HudUpscalerState& state = hudUpscalerState();
    std::error_code ec;
    fs::create_directories(hudFolder(), ec);
    // Saved before the upscaling, so that getAiHud can work from this sheet even when the attempts
    // below fail.
    writeFileAtomically(hudFolder() / "source.bin", {{words.data(), hudSourceBytes}});
    bool made = upscaleHudFrames(words.data());
    if (!made) {
        // One retry after five seconds. The wait is cut into steps of 10 ms so that a cancel is
        // noticed quickly; a cancel also drops the retry.
        const auto end = state.now() + std::chrono::seconds(5);
        while (!state.cancel.load() && state.now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!state.cancel.load()) {
            made = upscaleHudFrames(words.data());
        }
    }
    if (made) {
        log::put(log::blocks::hudUpscaler, "upscaled frames made\n");
        log::flush(log::Stream::out);
    }
    // Comes last. If both attempts failed, a later poll may now take another sheet and try again.
    state.busy.exchange(false);
}

// Meant to be called again and again, and returns at once when there is nothing to do. Calls must
// not overlap, because they share the static request buffer.
void pollHudUpscale() {
    HudUpscalerState& state = hudUpscalerState();
    if (state.busy.load(std::memory_order_relaxed) ||
        state.hudFramesReady.load(std::memory_order_relaxed)) {
        return;
    }
    if (!state.knownInstalled) {
        // Spaces out the installation check: from a countdown of 300, the next 300 calls return
        // here and the one after them checks again. Once the upscaler is found the check is
        // skipped.
        if (--state.recheckCountdown >= 0) {
            return;
        }
        state.knownInstalled = upscalerInstalled();
        state.recheckCountdown = recheckFrames;
        if (!state.knownInstalled) {
            return;
        }
    }
    // Allocated on the first call that gets this far and reused afterwards. aligned_alloc wants a
    // size that is a multiple of the alignment, so hudSourceBytes has to stay a multiple of 32.
    static std::uint32_t* request = [] {
        void* memory = std::aligned_alloc(32, hudSourceBytes);
        if (memory != nullptr) {
            std::memset(memory, 0, hudSourceBytes);
        }
        return static_cast<std::uint32_t*>(memory);
    }();
    if (request == nullptr || !takeHudPending(request)) {
        return;
    }
    // Set before the thread exists; set afterwards, it could overwrite the worker's own reset and
    // block all later polls.
    state.busy.exchange(true);
    // The worker gets its own copy, since request is filled again by later polls.
    std::vector<std::uint32_t> words(request, request + hudSourceWords);
    try {
        std::thread(hudUpscaleWorker, std::move(words)).detach();
    } catch (...) {
        // No worker runs to clear the flag if the thread could not be started.
        state.busy.exchange(false);
        throw;
    }
}

// A missing file, a wrong magic or a wrong length leaves everything as it was, and the frames are
// then made by polling.
void loadUpscaledHudFrames() {
    std::vector<std::uint8_t> buffer(hudSourceBytes + hudLumaBytes);
    if (!readExactFile(hudFolder() / "frames.bin", buffer.data(), buffer.size(), hudFramesMagic)) {
        return;
    }
    std::vector<std::uint32_t> words(hudSourceWords);
    std::memcpy(words.data(), buffer.data(), hudSourceBytes);
    pushHudFrames(buffer.data() + hudSourceBytes, words.data());
    hudUpscalerState().hudFramesReady.exchange(true);
    log::put(log::blocks::hudUpscaler, "upscaled frames loaded\n");
    log::flush(log::Stream::out);
}

// Returns 0 as well when no sheet has been saved yet, because the upscaler is then in place and
// the frames follow later.
int getAiHud() {
    log::put(log::blocks::buildProgress, "0.1 Getting the HUD upscaler\n");
    log::flush(log::Stream::out);
    if (!getUpscaler()) {
        return 1;
    }
    std::vector<std::uint32_t> words(hudSourceWords);
    if (!readExactFile(hudFolder() / "source.bin", words.data(), hudSourceBytes, nullptr)) {
        log::put(log::blocks::hudUpscaler,
                 "upscaler ready: the frames are made the first time a battle shows them.\n");
        log::flush(log::Stream::out);
        return 0;
    }
    bool saved = false;
    // Frames that were made but not saved count as a failure here, since later runs depend on
    // frames.bin.
    if (upscaleHudFrames(words.data(), &saved) && saved) {
        log::put(log::blocks::hudUpscaler, "upscaled frames made\n");
        log::flush(log::Stream::out);
        return 0;
    }
    return 1;
}

} // namespace veskar2
