#pragma once

// The engines the runtime object holds, each from its own component: the GS
// front end (runtime/gs), the VU interpreters (runtime/vu), the rom0: files
// and the guest file table (runtime/files) and the sound bank
// (runtime/sound).

#include "ps2_guest_context.h"
#include "runtime/files/guest_files.h"
#include "runtime/files/rom_profiles.h"
#include "runtime/gs/gs.h"
#include "runtime/sound/sound_bank.h"
#include "runtime/vu/vu_interpreter.h"
