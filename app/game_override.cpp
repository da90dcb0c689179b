// The game's override descriptor, registered before main so that loading the
// boot program applies the game's patches.
#include "veskar2/game_patches.h"

#include "runtime/core/game_overrides.h"

namespace {

// The CRC-32 of the supported US boot program's file identifies the release
// the game's patches are written for: they patch code by guest address, and
// on any other program (another release, a changed copy) they would corrupt
// it. This build does not know that release's CRC-32 or entry point yet.
// Zero would mean "any" and put the patches on every program named
// SLUS_297.13, so until the real value is filled in the descriptor carries a
// CRC-32 that stands for no known file and matches nothing: the patches are
// left out rather than laid on code they were not made for. The entry point
// stays 0; the CRC-32 identifies the file on its own.
constexpr uint32_t supportedBootEntryPoint = 0;
constexpr uint32_t supportedBootCrc32Unknown = 0xFFFFFFFFu;

const bool gameOverrideRegistered = [] {
    veskar2::GameOverrideDescriptor descriptor;
    descriptor.displayName = "Veskar II (SLUS-29713)";
    descriptor.bootFileName = "SLUS_297.13";
    descriptor.entryPoint = supportedBootEntryPoint;
    descriptor.crc32 = supportedBootCrc32Unknown;
    descriptor.apply = &veskar2::applyGamePatches;
    veskar2::registerGameOverride(descriptor);
    return true;
}();

} // namespace
