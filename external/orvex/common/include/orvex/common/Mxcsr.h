#pragma once

#include <cstdint>

// Loads MXCSR from a saved word, for example after an exception left code
// that had installed its own rounding and flush settings. Reserved bits (16
// and up) are ignored, so a damaged word cannot fault the load.
void restoreMxcsr(const std::uint32_t* saved);
