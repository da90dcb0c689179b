#pragma once

// Helpers of the libmc handlers (the handlers themselves are ps2_stubs in
// abi/host_handlers.h).

#include <array>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace veskar2 {

// 0, seconds, minutes, hours, day, month (1-12), year (16-bit little-endian)
// of the local time; all zero when the breakdown fails.
using McDateTime = std::array<uint8_t, 8>;

#pragma pack(push, 1)
struct McDirEntry {
    uint8_t created[8];
    uint8_t modified[8];
    uint32_t size;
    uint16_t attributes; // 0x8093 file, 0x80A3 directory
    uint16_t reserved0;
    uint32_t reserved1;
    uint32_t reserved2;
    char name[32]; // at most 31 bytes, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(McDirEntry) == 64);

// "*" and "?" against the bytes of a name, case-sensitively.
bool matchMcWildcard(std::string_view pattern, std::string_view name);
McDateTime toMcDateTime(std::time_t seconds);

} // namespace veskar2
