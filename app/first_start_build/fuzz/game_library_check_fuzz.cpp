// The code-set library check and the static-initialiser scan on arbitrary
// bytes: never a crash or a read outside the input, and a reason for
// anything that is not a complete library.
#include "veskar2/game_code_build.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const std::map<std::string, bool> exports = {{"vxRegisterAudit", true}};
    static const std::map<std::string, bool> overlays = {{"vxOverlaySets", false},
                                                         {"vxRegisterOvl005", true}};
    const std::string reason = veskar2::checkGameDllBytes(bytes, exports);
    veskar2::checkGameDllBytes(bytes, overlays);
    veskar2::objectHasStaticInitialiser(bytes);
    if (size < 64 && reason != "unreadable") {
        std::abort();
    }
    return 0;
}
