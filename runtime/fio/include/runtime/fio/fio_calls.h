#pragma once

// The EE kernel's fio calls (system-call table A, slots 81-90 and 115) and the
// small SDK file and stub families of table B that forward to them; the
// handlers themselves are declared in abi/host_handlers.h. What is left here
// is what their callers and tests share.

#include <cstddef>
#include <cstdint>

namespace veskar2 {

// The 8-byte fio time of seconds since 1970 in the host's local time zone:
// 0, second, minute, hour, day, month, year (16-bit little-endian); all zero
// when the conversion fails.
void toFioTime(int64_t seconds, uint8_t out[8]);

inline constexpr size_t fioStatBytes = 40;
// The most bytes one VAG read capture keeps.
inline constexpr size_t vagCaptureLimit = 0x1000000;

// Descriptors whose reads are being captured as a VAG file (tests).
size_t vagCapturesOpen();

} // namespace veskar2
