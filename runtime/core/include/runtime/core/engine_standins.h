#pragma once

// The engines of later parts of the program as the runtime holds them: the
// toolkit VU interpreters (the GS front end is runtime/gs's own, the rom0:
// files and the guest file table runtime/files', the sound bank
// runtime/sound's). Each is the interface the runtime uses;
// until its engine lands it is a stand-in that says so in the log once and
// never reports work it did not do as done.

#include "ps2_guest_context.h"
#include "runtime/files/guest_files.h"
#include "runtime/files/rom_profiles.h"
#include "runtime/gs/gs.h"
#include "runtime/sound/sound_bank.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// ---- VU interpreters -----------------------------------------------------

// The VU registers a micro program sees.
struct VuRegisterState {
    Ps2Reg128 vf[32];
    int32_t vi[16];
    Ps2Reg128 acc;
    float q, p, i;
    uint32_t r; // one lane, fraction under the exponent of 1.0
    uint32_t tpc;
    uint32_t mac;
    uint32_t clip;
    uint32_t status;
    uint32_t itop;
    bool dBitEnabled;
    bool tBitEnabled;
};

struct VuRunResult {
    bool ran = false; // false: nothing was executed
    bool stoppedOnD = false;
    bool stoppedOnT = false;
};

class VuInterpreter {
public:
    explicit VuInterpreter(int unit);

    int unit() const { return unit_; }
    // Clears the registers (VF0.w = 1.0) and the pipeline.
    void reset();
    VuRegisterState& registers() { return registers_; }

    // Stand-in: runs nothing (logged once) and reports no D or T stop.
    VuRunResult runMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data,
                                uint32_t dataSize, GsFrontend* gs, void* memory,
                                uint32_t startAddress, uint32_t top, uint32_t itop,
                                uint32_t cycleBudget);
    VuRunResult continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data,
                                     uint32_t dataSize, GsFrontend* gs, void* memory, uint32_t top,
                                     uint32_t itop, uint32_t cycleBudget);

    uint64_t programsRefused() const { return programsRefused_; }

private:
    int unit_;
    VuRegisterState registers_{};
    uint64_t programsRefused_ = 0;
};

} // namespace veskar2

class PS2Runtime;

namespace ps2_stubs {

// Stand-in until the EE side of SIF lands: no command handler is registered
// anywhere, so nothing is handled (logged once).
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length);

} // namespace ps2_stubs
