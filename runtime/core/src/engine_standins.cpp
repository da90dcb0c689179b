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

} // namespace veskar2
