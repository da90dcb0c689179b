#pragma once

// The program's one way to write text to standard output and standard
// error, in two parts.
//
// Lines of the program's blocks: each block is a row of the table below,
// which names its tag (the prefix its lines start with) and the stream its
// lines go to. `print` and `put` write the tag and the text in one write.
//
// The leveled channel of the GS, VU and SPU2 engines (logError, logDev, ...):
// messages are cut into lines and handed to the sink the engine's host
// installs; a message above the enabled level is dropped before it is
// formatted. Smaller levels are more important: 1 failures, 2 warnings,
// 3 information, 4 developer detail. The host's sink ends in `put`.
//
// Thread rule: any thread may call any of these at any time. Each call
// reaches its stream as one write under the stream's lock, so a line is
// never cut by another thread's; lines of different threads come in the
// order their writes took that lock. Where the streams go (the console, the
// log file, the start error's capture) is set by the program's start, before
// its threads; writes go through the standard C++ streams, so a redirection
// of std::cout or std::cerr takes them along.

#include <cstdarg>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace veskar2::log {

enum class Stream : unsigned char { out, err };

// A block that writes lines: the tag each of its lines starts with (empty
// for text that is the program's plain output) and the stream they go to.
struct Block {
    std::string_view tag;
    Stream stream;
};

// The table of blocks: each tag is named here and nowhere else.
namespace blocks {
// Plain text: a tool mode's output, usage, the guest's console.
inline constexpr Block out{"", Stream::out};
inline constexpr Block err{"", Stream::err};

// ---- the program's start, settings, launcher, updater and first build
inline constexpr Block veskar2Out{"[veskar2] ", Stream::out};
inline constexpr Block veskar2Err{"[veskar2] ", Stream::err};
// The update check and install.
inline constexpr Block updater{"[veskar2] update: ", Stream::out};
// The launcher's test pictures (VX_LAUNCHER_SHOT).
inline constexpr Block launcher{"[launcher] ", Stream::err};
inline constexpr Block settings{"[settings] ", Stream::err};
// The console build's progress, read line by line by whoever started it.
inline constexpr Block buildProgress{"progress ", Stream::out};
// The GS engine's choice, its trace and its internal resolution.
inline constexpr Block gsOut{"[gs] ", Stream::out};
inline constexpr Block gsErr{"[gs] ", Stream::err};
// The GS core's messages, passed on by the program's GS engine.
inline constexpr Block qngsErr{"[qngs] ", Stream::err};
// The SPU2 engine's choice.
inline constexpr Block spu2Out{"[spu2] ", Stream::out};
inline constexpr Block spu2Err{"[spu2] ", Stream::err};
// The SPU2 core's messages.
inline constexpr Block qnspu2{"[qnspu2] ", Stream::err};
// The in-between present's wait for the GS thread (a test switch).
inline constexpr Block figpresent{"[figpresent] ", Stream::err};
// The picture queue of the GS hand-over.
inline constexpr Block picq1{"[picq1] ", Stream::err};

// ---- the VU1 hosts, the player and the game's patches

// ---- diagnostics and the asset tools

// ---- the guest runtime: IOP, C library, kernel, core, memory, SIF, VU

// ---- the guest runtime: files, movie, disc, system calls, GS, pad, cards

// ---- the platform and media layers, the GS front and the engines
inline constexpr Block media{"[media] ", Stream::err};
// The software renderer's choice of vector instructions.
inline constexpr Block qngsOut{"[qngs] ", Stream::out};
// The GS front's readback timing (VX_FRAME_TIMING) and its output passes' GPU time.
inline constexpr Block timingGs{"[timing:gs] ", Stream::err};
inline constexpr Block timingGpu{"[timing:gpu] ", Stream::err};
// The HUD rebuild: controller icons, menu font, battle HUD sheets, maps.
inline constexpr Block icons{"[icons] ", Stream::err};
inline constexpr Block font{"[font] ", Stream::err};
inline constexpr Block hud{"[hud] ", Stream::err};
inline constexpr Block maps{"[maps] ", Stream::err};
// The VU front and its XGKICK check.
inline constexpr Block qnvu{"[qnvu] ", Stream::err};
// The software renderer: a texture without memory, the band table, the ring heap.
inline constexpr Block gsSoftware{"GS: ", Stream::out};
inline constexpr Block gsRasterizer{"GS software renderer: ", Stream::err};
inline constexpr Block gsRingHeap{"GSRingHeap: ", Stream::err};
// The Vulkan loader's missing entry points.
inline constexpr Block vulkanLoader{"Vulkan: ", Stream::err};

} // namespace blocks

// `text` to `stream` as it stands, in one write.
void write(Stream stream, std::string_view text);

// The block's tag and `text` (which ends its line with its own '\n', or
// with none to leave the line open) in one write.
void put(const Block& block, std::string_view text);

// The block's tag and the printf-style text, in one write.
void print(const Block& block, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(const Block& block, const char* format, std::va_list args)
    __attribute__((format(printf, 2, 0)));

// What was written to `stream` and is still buffered, on its way.
void flush(Stream stream);

} // namespace veskar2::log

// The leveled channel. Its names stay outside the program's namespace:
// the engines call them unqualified in hundreds of places.

// The sink: level, colour code (passed through unchanged) and one line of
// text. The view is valid only during the call. It is called on the writing
// thread without a lock, so it must be safe to call from several threads.
using LogCallback = void (*)(int level, int colour, std::string_view text);

namespace orvex_log_detail {
// The largest level that can reach the sink; 0 while none is installed.
int maxLevel() noexcept;
} // namespace orvex_log_detail

// The maximum level: a message above it is dropped before it is formatted.
inline int logMaxLevel() noexcept {
    return orvex_log_detail::maxLevel();
}

// Installs the sink (or removes it when sink is null). The sink level becomes
// `level` with a sink and 0 without one. Install it before the threads that
// log are started.
void logSetSink(int level, LogCallback sink) noexcept;

// Splits `text` at line feeds and hands each piece to the sink when the level
// is enabled for it. Does not check the maximum level first.
void logDispatch(int level, int colour, std::string_view text);

// Delivers a finished text.
void logWrite(int level, int colour, std::string_view text);

// Formats with the fmt library (500 characters inline, the heap beyond).
void logWriteFmt(int level, int colour, fmt::string_view format, fmt::format_args args);

template <typename... Args>
inline void logWriteFmt(int level, int colour, fmt::format_string<Args...> format, Args&&... args) {
    if (level > logMaxLevel()) {
        return;
    }
    logWriteFmt(level, colour, fmt::string_view(format),
                fmt::format_args(fmt::make_format_args(args...)));
}

// printf-style formatting (a 512-byte stack buffer, the heap beyond). An empty
// result or a formatting failure delivers nothing.
void logWriteV(int level, int colour, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));

// A second receiver beside the sink (the GS core's host output): messages at
// or below `level` reach it too. A null output stores level 0. The enabled
// level becomes the highest of the sink's and the output's.
void logSetHostOutput(int level, LogCallback output) noexcept;

// Levels and colours of the GS core's messages. Failures stay at level 1 and
// warnings at 2, so a host output that passes errors on as errors can tell
// them apart by level as well as by colour.
inline constexpr int kLogLevelError = 1;
inline constexpr int kLogLevelWarning = 2;
inline constexpr int kLogLevelInfo = 3;
inline constexpr int kLogColourError = 12;
inline constexpr int kLogColourWarning = 16;

// One printf-style line: failures (level 1, the error colour), warnings
// (level 2, the warning colour), information (level 3, default colour or the
// given one).
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfoColored(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Brace-style formatting, written only when the level is enabled.
template <typename... Args>
inline void logFormat(int level, int colour, fmt::format_string<Args...> format, Args&&... args) {
    logWriteFmt(level, colour, format, std::forward<Args>(args)...);
}

// Developer detail: level 4, colour 0.
void logDev(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Developer detail in the warning colour: level 4, colour 16.
void logDevWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Developer detail in a given colour (level 4), and in the error colour.
void logDevColored(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDevError(const char* format, ...) __attribute__((format(printf, 1, 2)));
