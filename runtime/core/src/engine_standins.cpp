#include "runtime/core/engine_standins.h"

#include <cstdio>
#include <mutex>

namespace ps2_stubs {

bool dispatchSifCommand(uint8_t*, PS2Runtime*, uint32_t, const void*, uint64_t) {
    static std::once_flag logged;
    std::call_once(logged, [] {
        std::fprintf(stderr,
                     "[sif] SIF command handlers not built yet: IOP commands are not handled\n");
    });
    return false;
}

} // namespace ps2_stubs
