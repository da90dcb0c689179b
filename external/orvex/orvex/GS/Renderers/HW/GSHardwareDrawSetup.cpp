/*
 * Zeroes a draw setup from its first byte through blend_multi_pass; members laid out after that
 * keep their values.
 */
#include "orvex/GS/GSHardwareDrawSetup.h"

#include <cstring>

namespace OrvexGs {

void GSHardwareDrawSetupClearDrawFields(GSHardwareDrawSetup& setup) {
    constexpr std::size_t end =
        offsetof(GSHardwareDrawSetup, blend_multi_pass) + sizeof(GSHardwareBlendMultiPass);
    std::memset(static_cast<void*>(&setup), 0, end);
}

} // namespace OrvexGs
