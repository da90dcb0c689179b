#pragma once

// Executable memory near the program image, so generated code reaches the
// image's functions and data with rel32 calls and RIP-relative operands.

#include <cstddef>

// Maps `size` bytes readable, writable and executable, wholly within reach
// (±2 GiB) of every byte of the loaded image (executable or shared library)
// that holds `anchor`. It tries the 256 MiB steps below the image, then those
// above it. Returns null with errno set when no step is free; the mapping is
// never unmapped by this layer.
void* MapExecutableNearImage(const void* anchor, std::size_t size);
