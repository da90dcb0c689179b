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
// The picture queue of the GS hand-over, its present pacing (PLEXO_PERF_LOG)
// and its present loop's timing (VX_FRAME_TIMING).
inline constexpr Block picq1{"[picq1] ", Stream::err};
inline constexpr Block picq{"[picq] ", Stream::err};
inline constexpr Block timingApp{"[timing:app] ", Stream::err};

// ---- the VU1 hosts, the player and the game's patches
inline constexpr Block player{"[player] ", Stream::out};
// The guest-event timeline recorder (VX_TIMELINE).
inline constexpr Block timeline{"[timeline] ", Stream::err};
// The EE stack sampler of the game thread.
inline constexpr Block sampler{"[sampler] ", Stream::err};
// The frame-timing lines of PLEXO_PERF_LOG runs and the stall reporter.
inline constexpr Block perfCpuCal{"[perf:cpucal] ", Stream::err};
inline constexpr Block perfSlow{"[perf:slow] ", Stream::err};
inline constexpr Block perfHitch{"[perf:hitch] ", Stream::err};
inline constexpr Block stall{"[stall] ", Stream::err};
inline constexpr Block stallEnd{"[stall:end] ", Stream::err};
// The PLEXO_PERF_LOG interval report, its frame line and the cores line.
inline constexpr Block perfEe{"[perf:ee] ", Stream::err};
inline constexpr Block perfLate{"[perf:late] ", Stream::err};
inline constexpr Block perfSync{"[perf:sync] ", Stream::err};
inline constexpr Block perfFrame{"[perf:frame] ", Stream::err};
inline constexpr Block perfCores{"[perf:cores] ", Stream::err};
inline constexpr Block vu1Out{"[vu1] ", Stream::out};
inline constexpr Block vu1Err{"[vu1] ", Stream::err};
inline constexpr Block vu0Out{"[vu0] ", Stream::out};
inline constexpr Block vu0Err{"[vu0] ", Stream::err};
// The check of the VU0 recompiler against the interpreter.
inline constexpr Block vu0Verify{"[vu0:verify] ", Stream::err};
// The second VU1 engine's host.
inline constexpr Block engine2{"[engine2] ", Stream::err};
// The VU1 replay shadow and its figure helper.
inline constexpr Block figShadowOut{"[figshadow] ", Stream::out};
inline constexpr Block figShadowErr{"[figshadow] ", Stream::err};
inline constexpr Block figHelperOut{"[fighelper] ", Stream::out};
inline constexpr Block figHelperErr{"[fighelper] ", Stream::err};
// The split of the game thread's VU1 waits.
inline constexpr Block waitSplitOut{"[waitsplit] ", Stream::out};
inline constexpr Block waitSplitErr{"[waitsplit] ", Stream::err};
// The presenter of in-between frames and its statistics lines.
inline constexpr Block figPresent{"[figpresent] ", Stream::err};
inline constexpr Block figLate{"[figlate] ", Stream::err};
inline constexpr Block figTail{"[figtail] ", Stream::err};
inline constexpr Block figSafe{"[figsafe] ", Stream::err};
inline constexpr Block figSeq{"[figseq] ", Stream::err};
// No space of its own: each late time it lists starts with one.
inline constexpr Block figMs{"[figms]", Stream::err};
// The figure helper's replay timing.
inline constexpr Block e2t{"[e2t] ", Stream::err};
// The figure scan mode, the unpatched-pair dumper and the bones check.
inline constexpr Block figInterp{"[figinterp] ", Stream::err};
inline constexpr Block figNone{"[fignone] ", Stream::err};
inline constexpr Block figBones{"[figbones] ", Stream::err};

// ---- diagnostics and the asset tools
// The self-test's checks and summary.
inline constexpr Block selftest{"[selftest] ", Stream::out};
// The HLE audit's table of routines.
inline constexpr Block audit{"[audit] ", Stream::out};
// The probes: installs, logged calls and the end-of-run totals.
inline constexpr Block probe{"[probe] ", Stream::out};
// The AI upscaler and the upscaled battle-HUD frames.
inline constexpr Block hudUpscaler{"[hud] ", Stream::out};
// The AI movies as the player opens and ends them.
inline constexpr Block aiMovies{"[ai-movies] ", Stream::out};
// The flip counter (VX_FLIP_COUNT): its lines every 5 seconds; its closing
// report goes with the GS statistics to standard output.
inline constexpr Block flipDisp{"[flipdisp] ", Stream::err};
inline constexpr Block flip{"[flip] ", Stream::err};
inline constexpr Block flipCount{"[flipcount] ", Stream::err};
// The Japanese voice swap and its check.
inline constexpr Block voiceOut{"[voice] ", Stream::out};
inline constexpr Block voiceErr{"[voice] ", Stream::err};

// ---- the guest runtime: IOP, C library, kernel, core, memory, SIF, VU
inline constexpr Block functionTable{"[function-table] ", Stream::err};
// A jump or call to a guest address with no recompiled function.
inline constexpr Block missingTarget{"[guest-branch:missing-target] ", Stream::err};
inline constexpr Block gameOverridesOut{"[game_overrides] ", Stream::out};
inline constexpr Block gameOverridesErr{"[game_overrides] ", Stream::err};
// The runtime core: the guest heap and the pieces not built yet.
inline constexpr Block runtime{"[runtime] ", Stream::err};
inline constexpr Block runtimeTeardown{"[~PS2Runtime] ", Stream::err};
// The host's audio output and its capture to a WAV file.
inline constexpr Block audio{"[audio] ", Stream::err};
inline constexpr Block audioDrop{"[audio:drop] ", Stream::err};
// The memory card's side of the IOP's host writes under the cards' mcErr.
// The IOP's messages through its host, by level.
inline constexpr Block plexoIop{"[plexoIOP] ", Stream::err};
inline constexpr Block plexoIopWarning{"[plexoIOP:warning] ", Stream::err};
inline constexpr Block plexoIopError{"[plexoIOP:error] ", Stream::err};
// The game's ROM profile.
inline constexpr Block rom0{"[ROM0] ", Stream::err};
inline constexpr Block iop{"[IOP] ", Stream::err};
inline constexpr Block iopCd{"[iop-cd] ", Stream::err};
inline constexpr Block iopLongWait{"[iop:longwait] ", Stream::err};
inline constexpr Block iopDescribe{"[iop:describe] ", Stream::err};
inline constexpr Block iopImport{"[iop:import] ", Stream::err};
inline constexpr Block iopWait{"[iop:wait] ", Stream::err};
inline constexpr Block iopTimer{"[iop:timer] ", Stream::err};
inline constexpr Block perfIop{"[perf:iop] ", Stream::err};
// The IOP's SPU2 model: its interrupt address, the loops and DMA near it.
inline constexpr Block spu2Irq{"[spu2:irq] ", Stream::err};
inline constexpr Block eeScheduler{"[EeScheduler] ", Stream::err};
// How far the guest's vblanks run ahead of the host's clock.
inline constexpr Block runahead{"[runahead] ", Stream::err};
inline constexpr Block eeTimer{"[ee-timer] ", Stream::err};
// The run loop's interval report.
inline constexpr Block perf{"[perf] ", Stream::err};
// The flips and the pictures the window shows.
inline constexpr Block present{"[present] ", Stream::err};
// A run held at a flip until the window shows it.
inline constexpr Block hold{"[hold] ", Stream::err};
inline constexpr Block run{"[run] ", Stream::out};
// The guest C library's sprintf trace.
inline constexpr Block sprintfTrace{"[sprintf] ", Stream::err};
// The guest's sprintf into the watched window of guest memory.
inline constexpr Block watchSprintf{"[watch:sprintf] ", Stream::out};
inline constexpr Block dma{"[dma] ", Stream::err};
// The DMA pool's chains.
inline constexpr Block perfChain{"[perf:chain] ", Stream::err};
// The IPU's stand-in while no engine is installed.
inline constexpr Block ipuAbsent{"[ipu] ", Stream::err};
// ADPCM data handed to the IOP that does not look like sound.
inline constexpr Block sifAdpcm{"[sif:adpcm] ", Stream::err};
inline constexpr Block sceSifSendCmd{"[sceSifSendCmd] ", Stream::out};
inline constexpr Block sifInitRpc{"[SifInitRpc] ", Stream::out};
inline constexpr Block sifRegisterRpc{"[SifRegisterRpc] ", Stream::out};
// A call to an IOP server no handler answered.
inline constexpr Block iopRpcUnhandled{"[IOP/RPC trace:unhandled] ", Stream::err};
inline constexpr Block soundBank{"[SoundBank] ", Stream::err};
// The VU0 routines checked against the game's own code.
inline constexpr Block vu0Ps2{"[vu0ps2] ", Stream::out};

// ---- the guest runtime: files, movie, disc, system calls, GS, pad, cards
// Disc: the movie stream's side, and the libcdvd call traces.
inline constexpr Block cdvd{"[cdvd] ", Stream::err};
inline constexpr Block sceCdCallback{"[sceCdCallback] ", Stream::err};
inline constexpr Block sceCdReadOut{"[sceCdRead] ", Stream::out};
inline constexpr Block sceCdReadErr{"[sceCdRead] ", Stream::err};
inline constexpr Block sceCdReadIopm{"[sceCdReadIOPm] ", Stream::err};
inline constexpr Block sceCdSearchFileOut{"[sceCdSearchFile] ", Stream::out};
inline constexpr Block sceCdSearchFileErr{"[sceCdSearchFile] ", Stream::err};
inline constexpr Block sceCdSearchFileOk{"[sceCdSearchFile:ok] ", Stream::out};
inline constexpr Block sceCdStRead{"[sceCdStRead] ", Stream::err};
inline constexpr Block sceCdStStart{"[sceCdStStart] ", Stream::err};
// The game's code sets: the overlays (the resident set's line is the
// program's own, veskar2Out).
inline constexpr Block overlayOut{"[overlay] ", Stream::out};
inline constexpr Block overlayErr{"[overlay] ", Stream::err};
// libdma's call traces: the send, and the head tag of a chain.
inline constexpr Block sceDmaSend{"[sceDmaSend] ", Stream::out};
inline constexpr Block sceDmaSendHead{"[sceDmaSend:head] ", Stream::out};
// The CPU GS: its statistics and its thread's failures (its transfer lines
// are the GS's, gsErr).
inline constexpr Block gsStats{"[gsstats] ", Stream::err};
inline constexpr Block gsThread{"[GS] ", Stream::err};
// Memory cards: libmc's call traces, and the saves.
inline constexpr Block mcCall{"[MC] ", Stream::out};
inline constexpr Block mcOpen{"[mc:open] ", Stream::out};
inline constexpr Block mcDelete{"[mc:delete] ", Stream::out};
inline constexpr Block mcOut{"[mc] ", Stream::out};
inline constexpr Block mcErr{"[mc] ", Stream::err};
// Movies: the IPU, the MPEG decoder and the end of a movie's stream.
inline constexpr Block ipu{"[IPU] ", Stream::err};
inline constexpr Block mpeg{"[MPEG] ", Stream::err};
inline constexpr Block mpegGetPicture{"[MPEG:GetPicture] ", Stream::err};
inline constexpr Block mpegEnd{"[mpeg:end] ", Stream::out};
inline constexpr Block mpegAudio{"[mpeg:audio] ", Stream::out};
// The pad library's trace (PLEXO_PAD_LOG).
inline constexpr Block pad{"[pad] ", Stream::out};
// System calls: an unknown number, and the SIF calls' host side.
inline constexpr Block syscallTodo{"[Syscall TODO] ", Stream::err};
inline constexpr Block sifCallRpc{"[SifCallRpc] ", Stream::err};
inline constexpr Block sifLoadElfPartOut{"[SifLoadElfPart] ", Stream::out};
inline constexpr Block sifLoadElfPartErr{"[SifLoadElfPart] ", Stream::err};
inline constexpr Block sifModule{"[SIF module] ", Stream::out};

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
