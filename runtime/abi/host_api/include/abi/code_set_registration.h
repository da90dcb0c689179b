#pragma once

// Loading the code-set libraries from the game code folder and registering
// their code sets through the two-call protocol of the guest ABI.

#include "abi/function_table.h"
#include "overlay_registry.h"
#include "ps2_guest_abi.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace veskar2 {

// The end of the 32 MiB of RDRAM; no code set reaches beyond it.
inline constexpr uint32_t rdramEnd = 0x2000000;

// "ok", "built for another guest ABI (rebuild the game code)", "its addresses
// do not fit the table", "is another set than the one asked for (a renamed or
// swapped game file: rebuild the game code)", or "unknown error".
const char* codeSetResultText(int32_t result);

// Asks the set for its range: calls registerFn with hostApi and a table that
// is all zero but for setId, and copies rangeStart and rangeEnd out whatever
// the result.
int32_t queryCodeSetRange(Ps2RegisterFn registerFn, const char* setId, uint32_t& start,
                          uint32_t& end);

// Fills the caller's slot array (slot 0 standing for slotBase): zeroes it,
// calls registerFn with hostApi and the array, and zeroes it again on a
// non-zero result.
int32_t registerCodeSet(Ps2RegisterFn registerFn, const char* setId, uint32_t slotBase,
                        std::span<HostHandler> slots);

// Registers the "resident" set of the registration function into table:
// queries its range, refuses with 2 a range that is not word-aligned, empty or
// beyond the 32 MiB of RDRAM, sizes the table to the range and fills it. Any
// non-zero result leaves the table empty and unpublished.
int32_t registerResidentSet(FunctionTable& table, Ps2RegisterFn registerFn);
// The same on the process-wide table.
int32_t registerResidentSet(Ps2RegisterFn registerFn);

// A loaded code-set library. Never unloaded: code sets keep pointers into
// each other and into the runtime for the whole run.
class GameCodeModule {
public:
    virtual ~GameCodeModule() = default;
    // The export of that name, or null.
    virtual void* findSymbol(const char* name) const = 0;
};

// The folder game/code in the program's folder.
std::filesystem::path gameCodeFolder();

// Loads a library from a path (RTLD_NOW | RTLD_LOCAL). Null on failure, with
// the loader's text in *loaderError when asked for.
GameCodeModule* loadCodeSetLibrary(const std::filesystem::path& path, std::string* loaderError);

// Loads fileName from the game code folder. Throws std::runtime_error "cannot
// find the exe's folder to load the game code" when that folder is not
// absolute. On failure returns null and, when asked for, sets *error to
// "<file> could not be loaded from <folder> (error <loader text>; security
// software may have removed or blocked it)".
GameCodeModule* loadGameDll(std::string_view fileName, std::string* error = nullptr);

// Loads the game and audit libraries, checks both registration exports and
// registers the resident set into FunctionTable::process(). Called once, on
// the main thread; false with the reason in error.
bool loadResidentGameCode(std::string& error);

// vxRegisterAudit of the audit library, or null; looked up once per process.
Ps2RegisterFn auditRegisterFn();

// vxOverlaySets of the overlay library, or null with the reason in *error.
// The library is loaded on the first call only.
const VXOverlaySet* overlaySetsTable(std::string* error = nullptr);

// The guest probe of the loaded game library: (host function, its argument,
// a value) returning the value plus one, with the host function called from
// a code-set frame. Null when the library is not loaded or lacks it.
using GuestProbeFn = int32_t (*)(void (*)(void*), void*, int32_t);
GuestProbeFn findGuestProbe();

// What the game code is made of ("code sets (.so)"), for log and self-test lines.
const char* gameCodeSetsLabel();

} // namespace veskar2
