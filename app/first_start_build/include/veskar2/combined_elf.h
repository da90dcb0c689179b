#pragma once

// Combined ELF files: the boot program with overlays placed into the empty
// segments it reserves for them at their load addresses, so that the
// analyzer and the recompiler see the overlay code as ordinary loadable code.

#include "veskar2/disc_reading.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

using OverlayList = std::vector<std::reference_wrapper<const OverlayFile>>;

// Copies `bootProgram` into `output` and, for each overlay in order, appends
// its contents (aligned like its load address) and points the first unused
// program header with p_vaddr at the load address, no file bytes and room
// enough, and the first unused empty section at that address, at them.
// False with the reason in `error`; `output` is then not to be used.
bool embedOverlays(std::string_view bootProgram, const OverlayList& overlays, std::string& output,
                   std::string& error);

} // namespace veskar2
