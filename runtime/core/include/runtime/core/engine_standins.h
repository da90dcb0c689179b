#pragma once

// The engines of later parts of the program as the runtime holds them (the
// GS front end is runtime/gs's own, the VU interpreters runtime/vu's, the
// rom0: files and the guest file table runtime/files', the sound bank
// runtime/sound's). What has not landed yet is a stand-in that says so in
// the log once and never reports work it did not do as done.

#include "ps2_guest_context.h"
#include "runtime/files/guest_files.h"
#include "runtime/files/rom_profiles.h"
#include "runtime/gs/gs.h"
#include "runtime/sound/sound_bank.h"
#include "runtime/vu/vu_interpreter.h"

#include <cstdint>

class PS2Runtime;

namespace ps2_stubs {

// Stand-in until the EE side of SIF lands: no command handler is registered
// anywhere, so nothing is handled (logged once).
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length);

} // namespace ps2_stubs
