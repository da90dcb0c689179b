// The overlay library of the road's game code: a table without sets.
// clang-format off
#include "overlay_registry.h"

VX_OVERLAY_REGISTRY_EXPORT const VXOverlaySet vxOverlaySets[] = {
    {0u, nullptr, 0u, nullptr, nullptr}, // terminator
};
