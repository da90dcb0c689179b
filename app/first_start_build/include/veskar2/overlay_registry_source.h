#pragma once

// overlay_registry.cpp, the table of the overlay sets (vxOverlaySets) in the
// overlay code-set library, against the shipped overlay_registry.h.

#include "veskar2/disc_reading.h"

#include <string>
#include <vector>

namespace veskar2 {

// One row per overlay, in the order given, then the all-zero row; LF line
// ends.
std::string overlayRegistrySource(const std::vector<OverlayFile>& overlays);

} // namespace veskar2
