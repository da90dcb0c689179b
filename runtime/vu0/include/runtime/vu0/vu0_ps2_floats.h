#pragma once

// The PS2-float variants of libvu0: twelve of the game's libvu0 routines bound
// in the function table to the game's own copies from the audit code set,
// which keep the console's float behaviour. Eleven are bound through a
// wrapper that, with PLEXO_PERF_LOG set, also runs the host version and logs
// the first difference that matters.

#include "ps2_guest_abi.h"

#include <array>
#include <cstdint>

namespace veskar2 {

struct Vu0Ps2FloatRow {
    const char* name;
    uint32_t start;    // first guest address of the game's routine
    uint32_t end;      // just past its last word
    HostHandler host;  // the host version compared with it, or null
    uint32_t compared; // 4 or 16 words at a0; 0 for f0 or no comparison
};

extern const std::array<Vu0Ps2FloatRow, 12> vu0Ps2FloatRows;

// Binds the rows to the audit set's routines (once per run, after the boot
// program is loaded and the resident set is registered) and prints how many
// of the 12 were bound.
void installVu0Ps2Floats(PS2Runtime* runtime);

// The same with a given registration export (null: no audit set).
void installVu0Ps2FloatsFrom(PS2Runtime* runtime, Ps2RegisterFn auditExport);

} // namespace veskar2
