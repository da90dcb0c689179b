#pragma once

// Memory that generated code runs from, placed near the program image so that
// 32-bit relative calls and jumps reach the image's functions.

#include <cstddef>

// Maps `size` bytes (rounded up to whole pages) readable, writable and
// executable, zero-filled, as close to the image that holds `anchor` as the
// address space allows: at the image base minus and then plus 256 MiB,
// 512 MiB, ... 1.5 GiB (the first that is free), and anywhere when none is.
// Null when nothing can be mapped (size 0 included). The mapping lives for
// the rest of the process.
void* MapExecutableNearImage(const void* anchor, std::size_t size);
