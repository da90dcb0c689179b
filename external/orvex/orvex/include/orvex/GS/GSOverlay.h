#pragma once

// The on-screen overlay context that the devices draw when they finish a
// present. Nothing is put into it; its frame is closed and reopened around
// every present so the device's overlay pass always sees a valid frame.

namespace OrvexGs {

// Creates the context sized to the device's window and opens its first
// frame. Always true.
bool GSOverlayInit();
void GSOverlayNextFrame();
// Ends the frame the device did not present, then opens the next one.
void GSOverlaySkippedFrame();
void GSUpdateOverlayDisplaySize();
// Gives back the device's overlay textures and destroys the context.
void GSOverlayShutdown();

} // namespace OrvexGs
