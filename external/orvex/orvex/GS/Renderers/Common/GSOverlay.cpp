// The overlay frame: a Dear ImGui context that stays empty.

#include "orvex/GS/GSOverlay.h"

#include <algorithm>

#include <imgui.h>

#include "orvex/GS/GSDevice.h"
#include "orvex/common/HiResTimer.h"

namespace OrvexGs {

namespace {

HiResTimer g_overlayTimer;

void setDisplaySizeFromDevice() {
    ImGuiIO& io = ImGui::GetIO();
    if (g_gs_device != nullptr) {
        const HostWindowDesc& window = g_gs_device->GetWindowInfo();
        io.DisplaySize = ImVec2(static_cast<float>(window.surfaceWidth),
                                static_cast<float>(window.surfaceHeight));
    } else {
        io.DisplaySize = ImVec2(0.0f, 0.0f);
    }
}

void openFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = static_cast<float>(std::max(0.001, g_overlayTimer.lapSeconds()));
    ImGui::NewFrame();
}

} // namespace

bool GSOverlayInit() {
    if (ImGui::GetCurrentContext() == nullptr) {
        ImGui::CreateContext();
    }
    ImGuiIO& io = ImGui::GetIO();
    // No keyboard navigation capture, no mouse.
    io.ConfigFlags |= 0x18;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    setDisplaySizeFromDevice();
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.Fonts->Build();
    g_overlayTimer.reset();
    openFrame();
    return true;
}

void GSOverlayNextFrame() {
    if (ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    // The device's overlay pass normally ends the frame; a device that drew
    // none must not leave it open, or the library refuses the next one.
    ImGui::EndFrame();
    openFrame();
}

void GSOverlaySkippedFrame() {
    if (ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    ImGui::EndFrame();
    openFrame();
}

void GSUpdateOverlayDisplaySize() {
    if (ImGui::GetCurrentContext() != nullptr) {
        setDisplaySizeFromDevice();
    }
}

void GSOverlayShutdown() {
    if (g_gs_device != nullptr) {
        g_gs_device->ReleaseImGuiTextures();
    }
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::DestroyContext();
    }
}

} // namespace OrvexGs
