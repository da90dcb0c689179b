#include "runtime/core/engine_standins.h"

#include <cstdio>
#include <mutex>

namespace veskar2 {
namespace {

void logOnce(std::once_flag& flag, const char* line) {
    std::call_once(flag, [line] { std::fprintf(stderr, "%s\n", line); });
}

std::once_flag vuLogged[2];

} // namespace

VuInterpreter::VuInterpreter(int unit) : unit_(unit) {
    reset();
}

void VuInterpreter::reset() {
    registers_ = VuRegisterState{};
    registers_.vf[0].f[3] = 1.0f;
    registers_.q = 1.0f;
}

VuRunResult VuInterpreter::runMicroProgram(uint8_t*, uint32_t, uint8_t*, uint32_t, GsFrontend*,
                                           void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++programsRefused_;
    logOnce(vuLogged[unit_ & 1],
            unit_ == 0 ? "[vu0] VU interpreter not built yet: micro programs do not run"
                       : "[vu1] VU interpreter not built yet: micro programs do not run");
    return {};
}

VuRunResult VuInterpreter::continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data,
                                                uint32_t dataSize, GsFrontend* gs, void* memory,
                                                uint32_t top, uint32_t itop, uint32_t cycleBudget) {
    return runMicroProgram(micro, microSize, data, dataSize, gs, memory, 0, top, itop, cycleBudget);
}

bool selectRomProfile(RomProfiles& profiles, const RomProfileRequest&, std::string& error) {
    static std::once_flag logged;
    logOnce(logged, "[ROM0] no rom0: profiles built yet; the boot program runs without one");
    profiles.setChosenProfile({});
    error.clear();
    return true;
}

void SoundBank::handleLibSdRpc(uint32_t sid, uint32_t function, const uint8_t* send,
                               uint32_t sendSize) {
    static std::once_flag logged;
    logOnce(logged, "[sound] sound bank not built yet: libsd requests play nothing");
    ++libSdRequests_;
    lastLibSd_ = {sid, function, send, sendSize};
}

bool translateGuestPath(void*, std::string_view, const GuestPathRoots&,
                        std::filesystem::path& out) {
    static std::once_flag logged;
    logOnce(logged, "[files] guest path translation not built yet: IOP paths map to nothing");
    out.clear();
    return false;
}

} // namespace veskar2
