#pragma once

// Internals of the media layer that its tests reach directly.

#include <cstddef>
#include <cstdint>

struct SDL_Window;

namespace veskar2::media::detail {

// Our key code for an SDL scancode; 0 for keys the program has no code for.
int keyFromScancode(int scancode);
// Our gamepad button for an SDL game-controller button; 0 for none.
int gamepadButtonFromSdl(int button);
// Our mouse button for an SDL mouse button; -1 for none.
int mouseButtonFromSdl(int button);

// SDL's raw axis readings in our ranges: sticks -1..1, triggers -1..1.
float stickAxisValue(int raw);
float triggerAxisValue(int raw);
// A trigger counts as a held button past this reading.
inline constexpr float kTriggerPressLevel = 0.1f;

// Scales interleaved samples by the master volume (0..1).
void scaleSamples(std::int16_t* samples, std::size_t count, float volume);

// The open window, or null.
SDL_Window* sdlWindow();

} // namespace veskar2::media::detail
