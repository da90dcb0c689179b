#pragma once

// Reading the boot program (a 32-bit little-endian MIPS executable) into
// guest memory. Every bound is checked in 64-bit arithmetic, so no field of a
// hostile file can wrap a check around.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace veskar2 {

// Where the segments go.
struct ElfLoadTarget {
    // Guest virtual address to physical offset; throws on a TLB miss.
    std::function<uint32_t(uint32_t)> translate;
    uint8_t* rdram = nullptr;      // 32 MiB, or null
    uint8_t* scratchpad = nullptr; // 16 KiB, or null
    // An executable segment's [start, end).
    std::function<void(uint32_t, uint32_t)> addCodeRegion;
    // Where the failure line and the "Loading segment" lines go; no
    // "Loading segment" lines without a progress stream.
    std::FILE* errors = stderr;
    std::FILE* progress = stdout;
};

struct ElfImageResult {
    bool headerAccepted = false; // entry is valid from here on
    uint32_t entry = 0;
    uint32_t rdramHighMark = 0x100000; // highest end of an RDRAM segment
    uint32_t lowestAddress = 0xFFFFFFFF;
    uint32_t highestEnd = 0;
    unsigned segmentsLoaded = 0;
};

// Checks the file and copies every PT_LOAD segment with a memory size (its
// .bss tail zeroed). On failure writes one line to standard error and returns
// false; segments loaded before the failure stay in memory. When the header
// passed its checks, onEntry is called with the entry point before any
// segment is read.
bool loadElfImage(const std::string& path, const ElfLoadTarget& target, ElfImageResult& result,
                  const std::function<void(uint32_t)>& onEntry = {});

// The standard CRC-32 (reflected 0xEDB88320) of a whole file, read in blocks
// of 16384 bytes. False when the file cannot be opened or read.
bool crc32File(const std::string& path, uint32_t& crc);

// The CRC-32 of a byte range, continuing from a previous value (0 to start).
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t length);

} // namespace veskar2
