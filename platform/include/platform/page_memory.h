#pragma once

// Large zeroed blocks straight from the system, in whole pages: a block
// starts on a page boundary, which the system's file reads copy into much
// faster than into a heap block that starts past one.

#include <cstddef>
#include <cstdint>

namespace veskar2 {

// The system's page size in bytes.
std::size_t pageBytes();

// A zeroed, page-aligned block of at least `bytes` bytes; null when the
// system has no memory for it (or `bytes` is 0).
std::uint8_t* allocatePages(std::size_t bytes);
// Gives back a block of allocatePages, with the size it was asked for; null
// is ignored.
void freePages(std::uint8_t* block, std::size_t bytes);

// `size` bytes of code memory, wholly within reach (±2 GiB) of every byte of
// the loaded image (executable or shared library) that holds `anchor`: the
// 256 MiB steps below the image are tried, then those above it. The block
// returned is readable and executable, never writable: its bytes are
// written through a second, read-write view of the same memory
// (writableCode). Null with errno set when no step is free; both views stay
// for the process's life.
void* mapExecutableNearImage(const void* anchor, std::size_t size);

// For an address in a block of mapExecutableNearImage, the distance from it
// to the same byte in the block's writable view; 0 for any other address
// (memory that is written where it runs).
std::ptrdiff_t codeWriteOffset(const void* code);
// The address `code`'s byte is written at.
std::uint8_t* writableCode(const void* code);

} // namespace veskar2
