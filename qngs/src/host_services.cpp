// What the GS core asks of its host: folders, the render window, settings,
// on-screen messages and error reports. The GS runs windowless here, has no
// settings store and no on-screen display.

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <mutex>

#include "front_state.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHost.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "qngs/front_parts.h"
#include "qngs/hud.h"

namespace {

std::mutex g_errorsLock;
std::string g_errors; // guarded by g_errorsLock
std::atomic<std::int32_t> g_windowGeneration{0};
std::atomic<void*> g_window{nullptr};
QngsFolders g_folders; // written by the GS thread before the GS core opens

std::string joined(const std::string& a, const char* b) {
    return a + "/" + b;
}

} // namespace

void qngsSetupFolders(const QngsConfig& config, const std::string& programFolder) {
    const std::string program =
        programFolder.empty() ? veskar2::exeFolder().string() : programFolder;
    g_folders.resources =
        config.resourcesDir.empty() ? joined(program, "resources") : config.resourcesDir;
    g_folders.cache = config.cacheDir.empty() ? joined(program, "cache") : config.cacheDir;
    g_folders.textures = joined(program, "textures");
    g_folders.maps = config.hdTextures ? joined(g_folders.textures, "SLUS-29713/maps") : "";
    OrvexGs::GSSetResourcesFolder(g_folders.resources);
    qnhud::setHudMapsFolder(config.hdTextures ? g_folders.maps.c_str() : nullptr);
    // A folder that cannot be made shows later, when something is written there.
    std::error_code ec;
    std::filesystem::create_directories(g_folders.textures, ec);
    if (!config.disableShaderCache) {
        std::filesystem::create_directories(g_folders.cache, ec);
    }
}

const QngsFolders& qngsFolders() {
    return g_folders;
}

void qngsHostSetWindow(void* handle) {
    g_window.store(handle);
}

void qngsErrorsClear() {
    std::lock_guard<std::mutex> guard(g_errorsLock);
    g_errors.clear();
}

std::string qngsErrorsText() {
    std::lock_guard<std::mutex> guard(g_errorsLock);
    return g_errors;
}

std::int32_t qngsWindowGeneration() {
    return g_windowGeneration.load(std::memory_order_acquire);
}

std::optional<OrvexGs::HostWindowDesc> qngsHostAcquireRenderWindow(bool recreate) {
    if (recreate) {
        g_windowGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    // The program shell opens the front without a window: a 0 x 0 surface.
    return OrvexGs::HostWindowDesc{};
}

void qngsReportError(std::string_view title, std::string_view message) {
    std::string text;
    text.reserve(title.size() + 2 + message.size());
    text.append(title).append(": ").append(message);
    // At the failure level, so the host hears it as an error, not as one of
    // its capped information lines.
    logWrite(kLogLevelError, kLogColourError, text);
    std::lock_guard<std::mutex> guard(g_errorsLock);
    if (!g_errors.empty()) {
        g_errors += '\n';
    }
    g_errors += text;
}

void qngsReportErrorFormatted(std::string_view title, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0u, '\0');
    if (length > 0) {
        std::vsnprintf(message.data(), message.size() + 1, format, args);
    }
    va_end(args);
    qngsReportError(title, message);
}

void qngsHostAddOsdMessage(std::string_view key, std::string_view message, float) {
    logWriteFmt(kLogLevelInfo, 0, "OSD [{}]: {}", key, message);
}

bool qngsHostGetBoolSetting(const char*, const char*, bool defaultValue) {
    return defaultValue;
}

std::string qngsHostGetStringSetting(const char*, const char*, const char* defaultValue) {
    return defaultValue != nullptr ? std::string(defaultValue) : std::string();
}

void qngsHostRemoveKeyedOsdMessage(std::string_view) {}

bool qngsHostIsFullscreen() {
    return false;
}
