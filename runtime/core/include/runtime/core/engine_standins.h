#pragma once

// The engines of later parts of the program as the runtime holds them: the
// toolkit VU interpreters, the sound bank, the rom0: profiles and the guest
// file table (the GS front end is runtime/gs's own). Each is the interface the runtime uses;
// until its engine lands it is a stand-in that says so in the log once and
// never reports work it did not do as done.

#include "ps2_guest_context.h"
#include "runtime/gs/gs.h"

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

// ---- Sound bank ----------------------------------------------------------

// A libsd request as the bank received it.
struct LibSdRequest {
    uint32_t sid = 0;
    uint32_t function = 0;
    const uint8_t* send = nullptr;
    uint32_t sendSize = 0;
};

class SoundBank {
public:
    bool audioReady() const { return audioReady_; }
    void setAudioReady(bool ready) { audioReady_ = ready; }

    // Stand-in: no clip is played (logged once); the request is only kept.
    // The send size is trusted: the caller cuts it at the end of the send
    // buffer's memory block.
    void handleLibSdRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint32_t sendSize);
    uint64_t libSdRequests() const { return libSdRequests_; }
    const LibSdRequest& lastLibSdRequest() const { return lastLibSd_; }

private:
    bool audioReady_ = false;
    uint64_t libSdRequests_ = 0;
    LibSdRequest lastLibSd_;
};

// ---- rom0: profiles and guest files --------------------------------------

class RomProfiles {
public:
    const std::string& chosenProfile() const { return chosen_; }
    void setChosenProfile(std::string name) { chosen_ = std::move(name); }

private:
    std::string chosen_;
};

struct RomProfileRequest {
    std::string bootFileName;
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0;
};

// Stand-in: there are no profiles yet, and no candidate counts as success.
bool selectRomProfile(RomProfiles& profiles, const RomProfileRequest& request, std::string& error);

// An open guest file.
class IPS2OpenFile {
public:
    virtual ~IPS2OpenFile() = default;
};

// The three roots a guest path is mapped under.
struct GuestPathRoots {
    std::filesystem::path hostRoot;
    std::filesystem::path cdromRoot;
    std::filesystem::path memoryCardRoot;
};

// Stand-in until the guest file layer lands: maps nothing (logged once), so
// every caller sees "cannot be mapped".
bool translateGuestPath(void* context, std::string_view guestPath, const GuestPathRoots& roots,
                        std::filesystem::path& out);

struct GuestFileTable {
    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<IPS2OpenFile>> files;
    int nextDescriptor = 3;
};

} // namespace veskar2

class PS2Runtime;

namespace ps2_stubs {

// A SIF command from the IOP side to the game's handler for it (runtime/sif):
// true when the handler was queued to run.
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length);

} // namespace ps2_stubs
