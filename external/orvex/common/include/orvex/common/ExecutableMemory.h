#pragma once

// Executable memory near the program image, so generated code reaches the
// image's functions and data with rel32 calls and RIP-relative operands.

#include <cstddef>
#include <cstdint>

// Maps `size` bytes readable and executable, wholly within reach (±2 GiB)
// of every byte of the loaded image (executable or shared library) that
// holds `anchor`. It tries the 256 MiB steps below the image, then those
// above it. Returns null with errno set when no step is free; the mapping is
// never unmapped by this layer. No page of it is writable: code is written
// through the block's read-write view, at the address plus
// ExecutableWriteOffset; every pointer handed out for running stays in the
// block itself.
void* MapExecutableNearImage(const void* anchor, std::size_t size);

// The distance from an address of a MapExecutableNearImage block to the same
// byte of its writable view; 0 for any other address.
std::ptrdiff_t ExecutableWriteOffset(const void* code);
