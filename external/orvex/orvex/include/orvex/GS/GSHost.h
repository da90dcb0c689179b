#pragma once

// What the GS core asks of the front that owns it: on-screen messages, the
// render window and error reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace OrvexGs

// The front's answers. Until the GS thread front provides them, the GS core
// carries answers of its own: messages go to the log, and the window is
// "no window", so devices render without a swap chain.
void qngsHostAddOsdMessage(std::string_view key, std::string_view message, float durationSeconds);
std::optional<OrvexGs::HostWindowDesc> qngsHostAcquireRenderWindow(bool recreate);
void qngsReportError(std::string_view title, std::string_view message);
