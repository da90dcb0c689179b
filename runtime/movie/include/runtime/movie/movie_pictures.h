#pragma once

// The count of movie pictures the game has been given, read by the player
// layer's framing once a frame: any change means a movie is on screen,
// whichever road decoded it.

#include <cstdint>

namespace veskar2 {

// The movie library's picture fetches (retries included) and the
// macroblocks the IPU's decode commands have made.
std::uint64_t moviePictureCount();

// The game's flips (displayFlipCount) when that count last moved. The game
// fetches a picture before the flip that shows it, so the flip after this
// number is a movie picture's, however late the window reads the count.
std::uint64_t movieLastPictureFlips();
// Called with each picture the count takes, before it takes it.
void noteMoviePictureFlips();

// Called by the IPU core for each macroblock a decode command outputs.
void countIpuMovieMacroblock();

} // namespace veskar2
