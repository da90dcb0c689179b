#pragma once

// The engines of later parts of the program as the runtime holds them: the
// sound bank, the rom0: profiles and the guest
// file table (the GS front end is runtime/gs's own, the VU
// interpreters runtime/vu's). Each is the interface the runtime uses;
// until its engine lands it is a stand-in that says so in the log once and
// never reports work it did not do as done.

#include "ps2_guest_context.h"
#include "runtime/gs/gs.h"
#include "runtime/vu/vu_interpreter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// ---- Sound bank ----------------------------------------------------------

class SoundBank {
public:
    bool audioReady() const { return audioReady_; }
    void setAudioReady(bool ready) { audioReady_ = ready; }

private:
    bool audioReady_ = false;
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

struct GuestFileTable {
    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<IPS2OpenFile>> files;
    int nextDescriptor = 3;
};

} // namespace veskar2
