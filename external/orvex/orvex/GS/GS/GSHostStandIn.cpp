// The GS core's own answers to its host queries, for builds without the GS
// thread front. This unit holds nothing else, so a program that links the
// front's answers never pulls it in.

#include "orvex/GS/GSHost.h"

#include <string>

#include "orvex/common/Log.h"

void qngsHostAddOsdMessage(std::string_view key, std::string_view message, float durationSeconds) {
    logWriteFmt(kLogLevelWarning, kLogColourWarning, "OSD [{}] ({}s): {}", key, durationSeconds,
                message);
}

std::optional<OrvexGs::HostWindowDesc> qngsHostAcquireRenderWindow(bool) {
    // No window: the devices render without a swap chain.
    return OrvexGs::HostWindowDesc{};
}

void qngsReportError(std::string_view title, std::string_view message) {
    logWriteFmt(kLogLevelError, kLogColourError, "{}: {}", title, message);
}
