#pragma once

// The EE-side pad libraries on the host (libpad, libpad2 and the two
// vibration routines): two controller ports with one slot each, always a
// ready DualShock 2, whose 32-byte report comes from the host's input
// through the runtime's PadInputHook.

#include <cstdint>

class PS2Runtime;

namespace veskar2 {

// Observes every report built: (port, the 32 bytes, whether the runtime's
// input hook supplied the input, 255). Input replay checks with it that the
// replayed input reached the game.
using PadReadHook = void (*)(int port, const uint8_t* report, bool hookUsed, int reserved);
// Vibration: (port, the guest's actuator bytes or null, their guest address).
using PadRumbleCallback = void (*)(int port, const uint8_t* actuator, uint32_t guestAddress);

// Process-wide, empty until the player layer installs them; null empties.
void setPadReadHook(PadReadHook hook);
void setPadRumbleCallback(PadRumbleCallback callback);

// Both ports closed, digital, no pressure, full mask (libpad init and end).
void resetPadPorts();

// Builds one report for an open port into 32 bytes at dest (guestAddress is
// where they lie in guest memory). False for a null destination, a port
// above 1, a slot other than 0 or a closed port.
bool readPadReport(int port, int slot, PS2Runtime* runtime, uint8_t* dest, uint32_t guestAddress);

// Host input conversions, kept apart so that they round the same way in
// every build: a raylib-style axis value (-1..1) to a stick byte.
uint8_t padAxisToStickByte(float axis);        // truncated: -1 -> 1, 0 -> 128, 1 -> 255
uint8_t padAxisToStickByteRounded(float axis); // rounded: -1 -> 0, 0 -> 128, 1 -> 255

} // namespace veskar2
