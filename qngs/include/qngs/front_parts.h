#pragma once

// The front's own operations beneath the public interface: the GS options,
// the host services the GS core calls, the per-vsync diagnostics and the
// SMAA switch. The GS thread runs them; the tests call them directly.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "orvex/GS/GSConfig.h"
#include "qngs/qngs.h"

namespace OrvexGs {
class GSDevice;
class GSTexture;
} // namespace OrvexGs

// ---- GS options. ----

// The configuration as GS options: the GS defaults, then the fields, then
// the QNGS_GS_OPTS overrides (read each time).
OrvexGs::GSConfigOptions qngsBuildGsOptions(const QngsConfig& config);
// The overrides of a "name=value,name=value" text on top of options.
void qngsApplyGsOptionOverrides(std::string_view text, OrvexGs::GSConfigOptions& options);
// The GS thread's step for a configuration command; owns the copy.
void qngsApplyConfig(QngsConfig* config);

// ---- Host services. ----

// The resources, cache and textures folders, the HUD maps folder, and the
// folders made on disk. programFolder: empty for the running program's.
void qngsSetupFolders(const QngsConfig& config, const std::string& programFolder = {});
struct QngsFolders {
    std::string resources;
    std::string cache;
    std::string textures;
    std::string maps; // empty without hdTextures
};
const QngsFolders& qngsFolders();
void qngsHostSetWindow(void* handle);
void qngsErrorsClear();
std::string qngsErrorsText();
std::int32_t qngsWindowGeneration();
// printf-style message, then as qngsReportError.
void qngsReportErrorFormatted(std::string_view title, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool qngsHostGetBoolSetting(const char* section, const char* key, bool defaultValue);
std::string qngsHostGetStringSetting(const char* section, const char* key,
                                     const char* defaultValue);
void qngsHostRemoveKeyedOsdMessage(std::string_view key);
bool qngsHostIsFullscreen();

// ---- Per-vsync diagnostics. ----

// One step of the frame-delay generator; the wait in milliseconds it gives
// (0 or less: no sleep).
std::int32_t qngsFrameDelayWait(std::uint32_t& state, std::int32_t delayMs, std::int32_t jitterMs);
// The fake FIFO's tick for a vsync at `elapsedSeconds` after the first use:
// its own tick of the rate, at least the last + 1. Updates lastTick.
std::int64_t qngsFakeFifoTick(double elapsedSeconds, double rateHz, std::int64_t& lastTick);
// QN_TEST_PRESENT_STALL "N,M": every N-th vsync stalls M ms; false when the
// text does not read as two numbers.
bool qngsParsePresentStall(const char* text, long& every, long& milliseconds);
// The clock and sleeps the diagnostics use (tests give their own; null
// restores the steady clock).
struct QngsClock {
    std::function<std::int64_t()> nowNs;
    std::function<void(std::int64_t)> sleepNs;
};
void qngsSetClockForTest(const QngsClock* clock);
// The waits of the diagnostic steps for one vsync, in nanoseconds, with the
// variables as given (null: unset); for tests, run on the calling thread.
struct QngsPacingVariables {
    const char* frameDelayMs = nullptr;
    const char* frameJitterMs = nullptr;
    const char* fakeFifoHz = nullptr;
    const char* presentFps = nullptr;
    const char* presentSleepUs = nullptr;
    const char* presentStall = nullptr;
};
// Replaces the variables read from the environment (before the first vsync).
void qngsSetPacingVariablesForTest(const QngsPacingVariables& variables);
// The pacing of a vsync, after the GS core's own vsync: the frame-delay wait,
// then the FIFO and present test waits.
void qngsRunVsyncPacing();

// ---- SMAA. ----

// Sets the switch; switching on clears the failure latch. The previous value.
bool qngsSetSmaa(bool on);
bool qngsSmaaFailed();
// Makes the current GS device use the SMAA pass in place of its FXAA, where
// the device has one.
void qngsSmaaInstall();
void qngsSmaaDoFXAA(OrvexGs::GSDevice* device, OrvexGs::GSTexture* source,
                    OrvexGs::GSTexture* destination);
struct QngsSmaaSettings {
    float threshold = 0.1f;
    int maxSearchSteps = 16;
    int maxSearchStepsDiag = 8;
    int cornerRounding = 25;
    bool disableDiag = false;
    bool disableCorner = false;
};
// From QNGS_SMAA_THRESHOLD, _STEPS, _DIAG and _CORNER as given (null: unset).
QngsSmaaSettings qngsSmaaSettingsFrom(const char* threshold, const char* steps, const char* diag,
                                      const char* corner);
QngsSmaaSettings qngsSmaaSettingsFromEnvironment();
// The shader macros for a picture size, as "NAME VALUE" pairs in order.
std::string qngsSmaaMacroText(const QngsSmaaSettings& settings, int width, int height);
// The device side that runs the three passes; null on a device without it.
// True when the destination holds the filtered picture.
using QngsSmaaRunner = bool (*)(OrvexGs::GSDevice* device, OrvexGs::GSTexture* source,
                                OrvexGs::GSTexture* destination, const QngsSmaaSettings& settings);
void qngsSetSmaaRunner(QngsSmaaRunner runner);

// ---- Test seams. ----

// The GS core opens this renderer in place of the configured one (Null for
// the tests on the CPU device); 0 restores the configured one.
void qngsSetRendererTypeForTest(int gsRendererType);
// Called on the GS thread with every GIF piece (path, quadwords, last).
using QngsGifObserver = void (*)(int path, std::uint32_t quadwords, bool last,
                                 const std::uint8_t* data);
void qngsSetGifObserverForTest(QngsGifObserver observer);
// Called on the GS thread after each vsync, once the GS core has run its own.
void qngsSetVsyncObserverForTest(void (*observer)(std::uint64_t vsyncNumber));
// The vsync numbers handled so far in the process.
std::uint64_t qngsVsyncNumber();
// Nanoseconds producers have waited for ring room since the last report.
std::uint64_t qngsProducerHeldBackNanoseconds();
// The ring's published write position (0 before the first open).
std::uint64_t qngsRingPublishedPositionForTest();
// The stored picture-queue configuration.
void qngsPictureQueueConfiguration(std::uint32_t& slots, std::uint32_t& width,
                                   std::uint32_t& height);
