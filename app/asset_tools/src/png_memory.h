#pragma once

// PNG pictures into and out of memory, over libpng.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskar2 {

// 8-bit RGB rows, no alpha. `fast`: lighter compression, no row filters.
bool encodeRgbPng(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& png, bool fast = false);
// 8-bit RGBA rows.
bool encodeRgbaPng(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& png, bool fast = false);
// The size in the file's header (signature, then IHDR), without decoding.
bool readPngSize(const std::uint8_t* data, std::size_t size, std::uint32_t& width,
                 std::uint32_t& height);
// Decodes to 8-bit RGBA, only when the header gives exactly the size asked
// for (so that a forged header allocates nothing).
bool decodePngRgba(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                   std::uint32_t height, std::vector<std::uint8_t>& rgba);

} // namespace veskar2
