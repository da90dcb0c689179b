/*
 * Holds the global graphics settings and the rules that check or interpret them. Two
 * configurations can be compared for equal device settings, the upscale multiplier is limited by
 * the current device's texture size, and a draw is dumped only if both its windows contain it.
 * Clamping therefore depends on which device exists at the time of the call.
 */
#include "orvex/GS/GSConfig.h"

#include <fmt/format.h>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHost.h"

namespace OrvexGs {

EmulatorConfig EmuConfig;
GSConfigOptions GSConfig;

GSConfigOptions::GSConfigOptions() = default;

// A setting missing from this comparison can change without making the result false.
bool GSConfigOptions::SameDeviceSettings(const GSConfigOptions& other) const {
    return renderer == other.renderer && adapter == other.adapter &&
           debugDevice == other.debugDevice && dx11SwapChainSwitch == other.dx11SwapChainSwitch &&
           noShaderCache == other.noShaderCache &&
           DisableFramebufferFetch == other.DisableFramebufferFetch &&
           DisableVertexShaderExpand == other.DisableVertexShaderExpand &&
           featureOverrideA == other.featureOverrideA &&
           featureOverrideB == other.featureOverrideB &&
           edgeAntiAliasing == other.edgeAntiAliasing && vsIndexFetch == other.vsIndexFetch &&
           exclusiveFullscreenControl == other.exclusiveFullscreenControl;
}

int GSMaxUpscaleMultiplierForTextureSize(int maxTextureSize) {
    // 16384 / 1280 gives 12; anything below 1280, including 0, still allows 1x.
    const int largest = maxTextureSize / 1280;
    return largest < 1 ? 1 : largest;
}

void GSConfigOptions::ClampUpscaleMultiplier() {
    // Without a device the size counts as 0, so the limit becomes 1x.
    const int maxTextureSize = g_gs_device != nullptr ? g_gs_device->GetMaxTextureSize() : 0;
    const int largest = GSMaxUpscaleMultiplierForTextureSize(maxTextureSize);
    if (upscaleMultiplier > static_cast<float>(largest)) {
        // Built before the assignment below, since it prints the rejected multiplier.
        qngsHostAddOsdMessage(
            "GSUpscaleMultiplierInvalid",
            fmt::format("Configured upscale multiplier {}x is above your GPU's supported "
                        "multiplier of {}x.",
                        upscaleMultiplier, largest),
            10.0f);
        upscaleMultiplier = static_cast<float>(largest);
    } else if (upscaleMultiplier < 0.0f) {
        upscaleMultiplier = 0.0f;
    }
}

bool GSConfigOptions::InDumpWindow(const GSConfigOptions& options, std::uint64_t draw,
                                   std::uint64_t frame) {
    return options.dumpGSData && options.drawDumpWindow.Contains(draw) &&
           options.frameDumpWindow.Contains(frame);
}

bool GSUsesHardwareRenderer() {
    return GSConfig.renderer != GSRendererType::SW;
}

std::optional<bool> GSOptionalBoolFromInt(int value) {
    // Negative means unset: -1 gives nullopt, 0 false and 2 true.
    if (value < 0) {
        return std::nullopt;
    }
    return value != 0;
}

} // namespace OrvexGs
