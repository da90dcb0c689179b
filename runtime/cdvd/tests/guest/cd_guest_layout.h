#pragma once

// Where the CD scenarios' guest code and the test meet in guest memory: the
// guest thread runs a list of operations the test writes, and notes results
// in a log the test reads.

#include "ps2_guest_abi.h"

namespace cdguest {

inline constexpr uint32_t interpreter = 0x100000;
inline constexpr uint32_t resume = 0x100010;
inline constexpr uint32_t callback = 0x100100;

inline constexpr uint32_t opIndex = 0x17FFF0;
inline constexpr uint32_t ops = 0x180000; // 6 words each: kind, slot, a0-a3
inline constexpr uint32_t logCount = 0x18FFF0;
inline constexpr uint32_t logBase = 0x190000;

enum OpKind : uint32_t {
    opStop = 0,       // ends the run
    opSdk = 1,        // table B slot with a0-a3; v0 is noted
    opNoteVblank = 2, // the vblank count is noted
};

// The test's system calls (v1).
enum : uint32_t {
    sysStop = 0x7100,
    sysNoteVblank = 0x7101,
};

// The callback's notes: the marker with a0 in the low byte, then gp.
inline constexpr uint32_t callbackMarker = 0xCB000000;

} // namespace cdguest
