#pragma once

// Wrapped GS memory and small shared utilities of the GS core.

#include <cstddef>
#include <cstdint>

namespace OrvexGs {

// Reserves size × count bytes and shows the same `size` bytes in each
// repeat, so an access past one view's end lands in the next view. One such
// range exists at a time. Null on failure (logged, everything released).
void* GSAllocateWrappedMemory(std::size_t size, std::size_t count);
void GSFreeWrappedMemory(void* base, std::size_t size, std::size_t count);
// Tests: the wrapped ranges mapped so far in the process.
std::uint64_t GSWrappedMemoryMapsForTest();

// The smallest and largest alpha of `rows` rows of `width` 32-bit pixels,
// `pitch` bytes apart: out[0] the minimum, out[1] the maximum. Nothing past
// `width` is read. No rows: 255 and 0.
void GSComputeAlphaMinMax(std::uint8_t* out, const void* pixels, int width, int rows,
                          std::ptrdiff_t pitch);

} // namespace OrvexGs
