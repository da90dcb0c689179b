// The GS core's own answers to its host queries, for builds without the GS
// thread front. This unit holds nothing else, so a program that links the
// front's answers never pulls it in.

#include "orvex/GS/GSHost.h"

#include <string>

#include "platform/log.h"

void qngsHostAddOsdMessage(std::string_view key, std::string_view message, float durationSeconds) {
    logWriteFmt(kLogLevelWarning, kLogColourWarning, "OSD [{}] ({}s): {}", key, durationSeconds,
                message);
}

namespace {
// No window unless a test sets one: the devices render without a swap chain.
OrvexGs::HostWindowDesc standInWindow;
} // namespace

std::optional<OrvexGs::HostWindowDesc> qngsHostAcquireRenderWindow(bool) {
    return standInWindow;
}

void GSHostStandInSetWindow(const OrvexGs::HostWindowDesc& window) {
    standInWindow = window;
}

void qngsReportError(std::string_view title, std::string_view message) {
    logWriteFmt(kLogLevelError, kLogColourError, "{}: {}", title, message);
}
