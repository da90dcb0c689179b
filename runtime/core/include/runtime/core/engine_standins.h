#pragma once

// The engines the runtime object holds, each from its own component: the GS
// front end (runtime/gs), the VU interpreters (runtime/vu), the rom0: files
// and the guest file table (runtime/files) and the sound bank
// (runtime/sound); and the SIF command hand-off to the game's handlers
// (runtime/sif).

#include "ps2_guest_context.h"
#include "runtime/files/guest_files.h"
#include "runtime/files/rom_profiles.h"
#include "runtime/gs/gs.h"
#include "runtime/sound/sound_bank.h"
#include "runtime/vu/vu_interpreter.h"

#include <cstdint>

class PS2Runtime;

namespace ps2_stubs {

// A SIF command from the IOP side to the game's handler for it (runtime/sif):
// true when the handler was queued to run.
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length);

} // namespace ps2_stubs
