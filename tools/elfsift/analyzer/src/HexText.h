#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mipforge {

// Lower-case hexadecimal without "0x" or padding, as the analyzer's
// messages print most numbers.
inline std::string hexText(std::uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

} // namespace mipforge
