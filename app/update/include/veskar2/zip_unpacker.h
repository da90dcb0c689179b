#pragma once

// The zip unpacker for downloaded archives. An archive from the network is
// hostile: only stored and deflated entries are unpacked, every size and the
// compression ratio are bounded, each entry's CRC-32 is checked, and zip64,
// encryption, links, unsafe names, files listed twice and folders reached
// through links are refused. DEFLATE is decoded here, not by a library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace veskar2 {

// Unpacks `zip` into `dest`, which must be new or an empty folder. False with
// one message in `error` at the first failure; what was written by then
// stays in `dest` (the caller owns it). Throws nothing.
bool unzipTo(const std::filesystem::path& zip, const std::filesystem::path& dest,
             std::string& error, std::uint64_t maxTotalBytes, const std::atomic<bool>* stop,
             std::uint32_t timeLimitMs);

// The name rule: '\' becomes '/' in place; false for an absolute, empty or
// device name, a "." or ".." component, an empty inner component, a trailing
// dot or blank, and the characters no file name may hold.
bool isSafeZipName(std::string& name);

// Creates the folders of `target` below `root`, one at a time from `root`'s
// own descriptor, never passing through a symbolic link. False when the
// target is not below the root, or a link or a non-folder is in the way.
bool createDirsInside(const std::filesystem::path& root, const std::filesystem::path& target);

// Whether the path itself (not followed) is a symbolic link.
bool isReparsePoint(const std::filesystem::path& path);

// The CRC-32 of zip (reflected 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF).
std::uint32_t crc32(const void* bytes, std::size_t length);

// Raw DEFLATE: true only when the data ends with a proper final block and
// fills the output exactly.
bool inflateRaw(const void* input, std::size_t inputLength, void* output,
                std::size_t outputCapacity);

// What one decode found, for comparing this decoder with another one: the
// bytes produced, and whether a code of a single symbol longer than one bit
// or a distance code without any symbol was met (streams that other decoders
// judge differently).
struct InflateReport {
    std::size_t produced = 0;
    bool oneSymbolLongCode = false;
    bool emptyDistanceCode = false;
};

// Decodes into at most `outputCapacity` bytes; true when the data ends with
// a proper final block within that room, whether or not the room is full.
bool inflateRawMeasure(const void* input, std::size_t inputLength, void* output,
                       std::size_t outputCapacity, InflateReport& report);

} // namespace veskar2
