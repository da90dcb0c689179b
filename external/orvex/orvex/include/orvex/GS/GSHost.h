#pragma once

// What the GS core asks of the front that owns it: on-screen messages, the
// render window and error reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexGs {

// Where the devices present: type 0 (no window) or 1 (a native window).
struct HostWindowDesc {
    std::uint32_t type = 0;
    void* displayConnection = nullptr;
    void* windowHandle = nullptr;
    std::int32_t surfaceWidth = 0;
    std::int32_t surfaceHeight = 0;
    float surfaceScale = 1.0f;
    float surfaceRefreshRate = 0.0f;
};

// ---- The GS core's fixed answers to the emulator host it expects. ----

// The running game's serial: "SLUS-29713".
const char* GSHostGameSerial();
// The host's frame pacing mode; 0 here, so no frame is skipped as a
// duplicate.
int GSHostPacingMode();
// Whether the host wants to hear about a present; never here.
bool GSHostPresentQuery();
// The processors the software renderer may pin its threads to: none.
const std::vector<int>& GSProcessorList();
// Closes a descriptor handle (negative: none) and marks it closed.
void GSCloseHandle(std::uintptr_t unused, int* handle);
// Notifications the host would take; they do nothing.
void GSHostNotifyFrameStats(float gpuTime, const std::uint64_t pipelineStats[2]);
void GSHostNotifyPresentation(bool registersWritten, bool blitFrame, bool skipped);
void GSHostNotifySoftwareThreads(int count);

// The address for `offset` inside the process's 64 MiB code area near the
// program image: offsets 0x0F100000 to 0x13100000 (both included) map to the
// area's start to its end. Null for any other offset or without an area. The
// area is made at the first call, readable and executable (its bytes are
// written through its writable view, ExecutableWriteOffset away), and stays
// for the run.
void* ReserveNearImageCode(std::size_t offset);
inline constexpr std::size_t kNearImageCodeFirst = 0x0F100000;
inline constexpr std::size_t kNearImageCodeLast = 0x13100000;
inline constexpr std::size_t kNearImageCodeSize = 0x4000000;

} // namespace OrvexGs

// The front's answers. Until the GS thread front provides them, the GS core
// carries answers of its own: messages go to the log, and the window is
// "no window", so devices render without a swap chain.
void qngsHostAddOsdMessage(std::string_view key, std::string_view message, float durationSeconds);
std::optional<OrvexGs::HostWindowDesc> qngsHostAcquireRenderWindow(bool recreate);
// Builds without the GS thread front: the window the stand-in answer above
// hands out (none until set).
void GSHostStandInSetWindow(const OrvexGs::HostWindowDesc& window);
void qngsReportError(std::string_view title, std::string_view message);
