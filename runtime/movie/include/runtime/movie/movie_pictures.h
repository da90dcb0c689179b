#pragma once

// The movie player's count of pictures shown, read by the player layer's
// framing once a frame.

#include <cstdint>

namespace veskar2 {

std::uint64_t moviePictureCount();

} // namespace veskar2
