// SMAA in place of the GS device's FXAA step: the switch, the failure latch,
// the installation through the device's FXAA override, and the pass-through
// copy when the passes cannot run.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "front_state.h"
#include "orvex/GS/GSDevice.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "qngs/front_parts.h"

using OrvexGs::GSDevice;
using OrvexGs::GSTexture;

namespace {

std::atomic<bool> g_smaaOn{false};
// Set by a failed run on a valid source and cleared only by qngsSetSmaa(true). While it is set the
// passes are not tried.
std::atomic<bool> g_smaaFailed{false};
std::atomic<QngsSmaaRunner> g_runner{nullptr};

bool sourceValid(const GSTexture* t) {
    return t != nullptr && t->GetState() == GSTexture::State::Written;
}

// Both pointers must be non-null; the callers test them first.
bool sameSize(const GSTexture* a, const GSTexture* b) {
    return a->GetWidth() == b->GetWidth() && a->GetHeight() == b->GetHeight();
}

bool runSmaa(GSDevice* device, GSTexture* source, GSTexture* destination) {
    const QngsSmaaRunner runner = g_runner.load(std::memory_order_acquire);
    if (runner == nullptr || !sourceValid(source) || destination == nullptr ||
        !sameSize(source, destination)) {
        return false;
    }
    // The settings are read from the environment on each run, so a changed variable reaches the
    // runner with the next frame.
    return runner(device, source, destination, qngsSmaaSettingsFromEnvironment());
}

void smaaOverride(void*, GSDevice* device, GSTexture* source, GSTexture* destination) {
    qngsSmaaDoFXAA(device, source, destination);
}

// A decimal number at the start of the text; the fraction of a count is
// dropped.
bool readNumber(const char* text, double& value) {
    // Null or empty text leaves value untouched, and the caller then keeps its default.
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    value = std::strtod(text, nullptr);
    return true;
}

} // namespace

bool qngsSmaaAvailable() {
    return g_runner.load(std::memory_order_acquire) != nullptr;
}

void qngsSetSmaaRunner(QngsSmaaRunner runner) {
    g_runner.store(runner, std::memory_order_release);
}

bool qngsSetSmaa(bool on) {
    const bool previous = g_smaaOn.exchange(on);
    // Switching on clears the latch even if SMAA was on already, which gives failed passes another
    // try.
    if (on) {
        g_smaaFailed.store(false);
    }
    return previous;
}

bool qngsSmaaFailed() {
    return g_smaaFailed.load();
}

// A runner must be set before this call, or nothing is installed. The on/off switch isn't looked
// at here: the override tests it on each frame, so it can change later without a new install.
void qngsSmaaInstall() {
    GSDevice* device = OrvexGs::g_gs_device;
    if (device == nullptr || device->GetGraphicsApi() != GSDevice::GraphicsApi::Vulkan ||
        !qngsSmaaAvailable()) {
        return;
    }
    // An override already in place is kept, which also makes repeated calls harmless.
    if (device->HasFXAAOverride()) {
        return;
    }
    if (GSDevice::FindDoFXAAVtableSlot() < 0) {
        logError("qngs: SMAA unavailable (DoFXAA vtable slot not found)");
        return;
    }
    device->SetFXAAOverride(smaaOverride, nullptr);
}

void qngsSmaaDoFXAA(GSDevice* device, GSTexture* source, GSTexture* destination) {
    if (!g_smaaOn.load()) {
        device->DoFXAA(source, destination);
        return;
    }
    // Once the latch is set, frames go straight to the copy below instead of repeating a failing
    // setup each time.
    if (!g_smaaFailed.load()) {
        if (runSmaa(device, source, destination)) {
            return;
        }
        // A source that isn't written yet says nothing about the passes, so it doesn't set the
        // latch. The exchange lets one caller see false, so the error is logged once per latching.
        if (sourceValid(source) && !g_smaaFailed.exchange(true)) {
            logError("qngs: SMAA failed, frames pass through unchanged");
        }
    }
    // The copy needs a written source and equal sizes, as it covers the full rectangle from the
    // origin. When that doesn't hold, the device's own step takes the frame.
    if (sourceValid(source) && destination != nullptr && sameSize(source, destination)) {
        device->CopyRectangle(source, destination,
                              OrvexGs::GSVector4i{0, 0, source->GetWidth(), source->GetHeight()}, 0,
                              0);
        destination->SetState(GSTexture::State::Written);
        return;
    }
    device->DoFXAA(source, destination);
}

QngsSmaaSettings qngsSmaaSettingsFrom(const char* threshold, const char* steps, const char* diag,
                                      const char* corner) {
    QngsSmaaSettings s;
    double v = 0;
    // Zero or a negative threshold is ignored and the default stays.
    if (readNumber(threshold, v) && v > 0) {
        s.threshold = static_cast<float>(v);
    }
    if (readNumber(steps, v)) {
        s.maxSearchSteps = static_cast<int>(v);
    }
    // The value also acts as a switch: "0" turns diagonal detection off, while "8" sets 8 steps
    // and leaves it on.
    if (readNumber(diag, v)) {
        s.maxSearchStepsDiag = static_cast<int>(v);
        s.disableDiag = s.maxSearchStepsDiag < 1;
    }
    if (readNumber(corner, v)) {
        s.cornerRounding = static_cast<int>(v);
        // A rounding of 100 or more turns corner detection off; 99 still leaves it on.
        s.disableCorner = s.cornerRounding > 99;
    }
    return s;
}

QngsSmaaSettings qngsSmaaSettingsFromEnvironment() {
    return qngsSmaaSettingsFrom(
        veskar2::env::text("QNGS_SMAA_THRESHOLD"), veskar2::env::text("QNGS_SMAA_STEPS"),
        veskar2::env::text("QNGS_SMAA_DIAG"), veskar2::env::text("QNGS_SMAA_CORNER"));
}

// Gives one "NAME value" line per macro, without the #define, which qngsSmaaShaderSource puts in
// front. Width and height must not be zero, as both are divided into 1. For 640 by 480 the first
// line holds 0.001562500000, 0.002083333333, 640.0, 480.0.
std::string qngsSmaaMacroText(const QngsSmaaSettings& s, int width, int height) {
    char line[160];
    std::string text;
    std::snprintf(line, sizeof line, "SMAA_RT_METRICS float4(%.12f, %.12f, %d.0, %d.0)\n",
                  1.0 / width, 1.0 / height, width, height);
    text += line;
    std::snprintf(line, sizeof line, "SMAA_THRESHOLD %.4f\n", static_cast<double>(s.threshold));
    text += line;
    std::snprintf(
        line, sizeof line,
        "SMAA_MAX_SEARCH_STEPS %d\nSMAA_MAX_SEARCH_STEPS_DIAG %d\nSMAA_CORNER_ROUNDING %d\n",
        s.maxSearchSteps, s.maxSearchStepsDiag, s.cornerRounding);
    text += line;
    if (s.disableDiag) {
        text += "SMAA_DISABLE_DIAG_DETECTION 1\n";
    }
    if (s.disableCorner) {
        text += "SMAA_DISABLE_CORNER_DETECTION 1\n";
    }
    return text;
}
