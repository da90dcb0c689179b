#pragma once

// Per-game additions to the generic runtime: descriptors registered before
// main and applied once the boot program they name is in guest memory.

#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

struct GameOverrideDescriptor {
    // Shown in the log; null or empty shows as "unnamed".
    const char* displayName = nullptr;
    // File name of the boot program; null or empty matches any.
    const char* bootFileName = nullptr;
    // The boot program's entry point; 0 matches any.
    uint32_t entryPoint = 0;
    // CRC-32 of the boot program's file; 0 matches any.
    uint32_t crc32 = 0;
    // What the override does; a descriptor without one is refused.
    void (*apply)(PS2Runtime* runtime) = nullptr;
};

// Adds a copy to the process-wide registry. Safe from any thread, static
// initialisers included.
void registerGameOverride(const GameOverrideDescriptor& descriptor);

// Applies, in registration order, every descriptor that matches the loaded
// boot program; a descriptor with a CRC-32 matches only when crcComputed. The
// apply callbacks run outside the registry lock, so they may register more
// descriptors (applied from the next call on). Exceptions of a callback pass
// through.
void applyGameOverrides(PS2Runtime* runtime, const std::string& elfPath, uint32_t entryPoint,
                        uint32_t crc32, bool crcComputed);

// The file name of a path: the text after the last '/' or '\' once a drive
// root ("C:") is skipped; the whole path when that text is empty.
std::string bootFileName(const std::string& path);

// Empties the registry (tests only).
void clearGameOverridesForTest();

} // namespace veskar2
