#include "runtime/core/engine_standins.h"

#include <cstdio>
#include <mutex>

namespace veskar2 {
namespace {

void logOnce(std::once_flag& flag, const char* line) {
    std::call_once(flag, [line] { std::fprintf(stderr, "%s\n", line); });
}

} // namespace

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

namespace ps2_stubs {

bool dispatchSifCommand(uint8_t*, PS2Runtime*, uint32_t, const void*, uint64_t) {
    static std::once_flag logged;
    veskar2::logOnce(logged, "[sif] SIF command handlers not built yet: IOP commands are not "
                             "handled");
    return false;
}

} // namespace ps2_stubs
