#pragma once

// The count of movie pictures the game has been given, read by the player
// layer's framing once a frame: any change means a movie is on screen,
// whichever road decoded it.

#include <cstdint>

namespace veskar2 {

// The movie library's picture fetches (retries included) and the
// macroblocks the IPU's decode commands have made.
std::uint64_t moviePictureCount();

// Called by the IPU core for each macroblock a decode command outputs.
void countIpuMovieMacroblock();

} // namespace veskar2
