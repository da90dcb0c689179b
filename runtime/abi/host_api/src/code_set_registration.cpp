/*
 * Loads the code-set libraries from the game code folder and turns what they export into entries
 * of host tables. Registering a set takes two calls of its register function: one with an empty
 * table to learn the guest address range, then one with slots to fill. loadResidentGameCode runs
 * this for the resident set and ends with a published FunctionTable, while overlaySetsTable only
 * finds the overlay table and leaves its registration to its caller. Loaded modules go into a list
 * that lives as long as the process, so function pointers taken from them stay usable.
 */
#include "abi/code_set_registration.h"

#include "abi/code_sets.h"
#include "abi/function_table.h"
#include "abi/host_api.h"
#include "orvex/common/Error.h"
#include "orvex/common/SharedLibrary.h"
#include "platform/fs_path.h"
#include "platform/log.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veskar2 {

const char* codeSetResultText(int32_t result) {
    switch (result) {
    case PS2_REGISTER_OK:
        return "ok";
    case PS2_REGISTER_OTHER_ABI:
        return "built for another guest ABI (rebuild the game code)";
    case PS2_REGISTER_OUT_OF_TABLE:
        return "its addresses do not fit the table";
    case PS2_REGISTER_OTHER_SET:
        return "is another set than the one asked for (a renamed or swapped game file: rebuild "
               "the game code)";
    default:
        return "unknown error";
    }
}

// Passes only the set id, with no slots to fill, and reads the range back from the table. start
// and end are written even when the call is refused, so the caller must test the result before
// using them.
int32_t queryCodeSetRange(Ps2RegisterFn registerFn, const char* setId, uint32_t& start,
                          uint32_t& end) {
    Ps2GuestTable table{};
    table.setId = setId;
    const int32_t result = registerFn(&hostApi, &table);
    start = table.rangeStart;
    end = table.rangeEnd;
    return result;
}

// slotBase is the guest address of slots[0], and each slot stands for one 4-byte instruction word.
// Slots are cleared before the call, so addresses without a function read as null, and again after
// a refusal, so no function of a half-registered set remains.
int32_t registerCodeSet(Ps2RegisterFn registerFn, const char* setId, uint32_t slotBase,
                        std::span<HostHandler> slots) {
    std::fill(slots.begin(), slots.end(), nullptr);
    Ps2GuestTable table{};
    table.slots = slots.data();
    table.slotBase = slotBase;
    table.slotCount = static_cast<uint32_t>(slots.size());
    table.setId = setId;
    const int32_t result = registerFn(&hostApi, &table);
    if (result != PS2_REGISTER_OK)
        std::fill(slots.begin(), slots.end(), nullptr);
    return result;
}

// The old table is withdrawn before the query, so any failure leaves the table answering nothing
// instead of keeping an earlier set.
int32_t registerResidentSet(FunctionTable& table, Ps2RegisterFn registerFn) {
    table.unpublish();

    uint32_t start = 0;
    uint32_t end = 0;
    const int32_t query = queryCodeSetRange(registerFn, "resident", start, end);
    if (query != PS2_REGISTER_OK)
        return query;
    // fill relies on these checks: with start 0x100 and end 0x80 the unsigned difference would
    // wrap to 0xFFFFFF80 and ask for 0x3FFFFFE0 slots.
    if (start % 4 != 0 || end % 4 != 0 || end <= start || end > rdramEnd)
        return PS2_REGISTER_OUT_OF_TABLE;
    // fill sizes the slots from the range just checked and publishes them only if this
    // registration answers PS2_REGISTER_OK. A refusal comes back unchanged as the result.
    return table.fill(start, end, [&](std::span<HostHandler> slots) {
        return registerCodeSet(registerFn, "resident", start, slots);
    });
}

int32_t registerResidentSet(Ps2RegisterFn registerFn) {
    return registerResidentSet(FunctionTable::process(), registerFn);
}

namespace {

class LoadedLibrary final : public GameCodeModule {
public:
    explicit LoadedLibrary(SharedLibrary library) : library_(std::move(library)) {}
    void* findSymbol(const char* name) const override { return library_.FindSymbol(name); }

private:
    SharedLibrary library_;
};

// Every library loaded, kept until the process ends: code sets are never
// unloaded, and the registry itself is never destroyed so that no static
// destructor unloads them either.
struct LoadedLibraries {
    std::mutex mutex;
    // Held by pointer so that a module keeps its address when the vector grows; callers keep the
    // raw pointers.
    std::vector<std::unique_ptr<LoadedLibrary>> libraries;
};

LoadedLibraries& loadedLibraries() {
    static LoadedLibraries* const libraries = new LoadedLibraries;
    return *libraries;
}

// The process-wide handles, each set once on the main thread.
struct LoadedGameCode {
    std::mutex mutex;
    // Not owned: the module belongs to the LoadedLibraries list. Null before the first load and
    // after a failed one.
    GameCodeModule* game = nullptr;
};

LoadedGameCode& loadedGameCode() {
    static LoadedGameCode loaded;
    return loaded;
}

} // namespace

std::filesystem::path gameCodeFolder() {
    return exeFolder() / "game" / "code";
}

// The returned module is owned by the library list and must not be deleted. Each successful call
// appends an entry, even for a path loaded before. loaderError may be null and is written only on
// failure.
GameCodeModule* loadCodeSetLibrary(const std::filesystem::path& path, std::string* loaderError) {
    // Load takes the name in either form of separator.
    const std::string file = path.string();
    SharedLibrary library;
    Error error;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call into the library,
    // and RTLD_LOCAL keeps its names from resolving symbols of libraries loaded afterwards.
    if (!library.Load(file.c_str(), &error, RTLD_NOW | RTLD_LOCAL)) {
        if (loaderError != nullptr) {
            // The loader's own reason; it names the file itself.
            const std::string prefix = "Loading " + file + " failed: ";
            *loaderError = error.message.starts_with(prefix) ? error.message.substr(prefix.size())
                                                             : error.message;
        }
        return nullptr;
    }
    LoadedLibraries& loaded = loadedLibraries();
    const std::lock_guard<std::mutex> lock(loaded.mutex);
    loaded.libraries.push_back(std::make_unique<LoadedLibrary>(std::move(library)));
    return loaded.libraries.back().get();
}

GameCodeModule* loadGameDll(std::string_view fileName, std::string* error) {
    const std::filesystem::path folder = gameCodeFolder();
    const std::filesystem::path path = folder / std::filesystem::path(fsPathText(fileName));
    // A relative path means the exe's folder is unknown; the load would then depend on the current
    // directory. This case throws, whereas an ordinary load failure returns null.
    if (!path.is_absolute())
        throw std::runtime_error("cannot find the exe's folder to load the game code");

    std::string loaderError;
    GameCodeModule* module = loadCodeSetLibrary(path, &loaderError);
    if (module == nullptr && error != nullptr) {
        *error = std::string(fileName) + " could not be loaded from " + folder.string() +
                 " (error " + loaderError + "; security software may have removed or blocked it)";
    }
    return module;
}

// Loads and looks up on the first call only and keeps the answer, null included, so a failure is
// not retried here. Null stands for both a library that did not load and one without the export.
Ps2RegisterFn auditRegisterFn() {
    static const Ps2RegisterFn registerFn = [] {
        GameCodeModule* audit = loadGameDll(auditCodeSetFile);
        if (audit == nullptr)
            return Ps2RegisterFn{nullptr};
        // findSymbol needs a terminated string, which a string_view does not promise; the
        // temporary std::string lasts until the call has returned.
        return reinterpret_cast<Ps2RegisterFn>(
            audit->findSymbol(std::string(auditRegisterExport).c_str()));
    }();
    return registerFn;
}

// Returns false with the reason in error when a library, an export or the registration fails. The
// folder check in loadGameDll can still throw.
bool loadResidentGameCode(std::string& error) {
    GameCodeModule* game = loadGameDll(gameCodeSetFile, &error);
    {
        LoadedGameCode& loaded = loadedGameCode();
        const std::lock_guard<std::mutex> lock(loaded.mutex);
        // Stored before the null test, so after a failed load findGuestProbe finds null and not an
        // earlier module.
        loaded.game = game;
    }
    if (game == nullptr)
        return false;

    const auto registerResident = reinterpret_cast<Ps2RegisterFn>(
        game->findSymbol(std::string(residentRegisterExport).c_str()));
    if (registerResident == nullptr) {
        error = std::string(gameCodeSetFile) + " has no " + std::string(residentRegisterExport);
        return false;
    }

    // Both registration exports must exist before the resident set goes in.
    if (auditRegisterFn() == nullptr) {
        // auditRegisterFn gives no reason for its null, so the load is repeated to find one: if it
        // fails it fills error itself, and if it succeeds the export must be the missing part.
        if (loadGameDll(auditCodeSetFile, &error) != nullptr)
            error = std::string(auditCodeSetFile) + " has no " + std::string(auditRegisterExport);
        return false;
    }

    const int32_t result = registerResidentSet(registerResident);
    if (result != PS2_REGISTER_OK) {
        error = std::string("the game code ") + codeSetResultText(result);
        return false;
    }

    const FunctionTable& table = FunctionTable::process();
    log::print(log::blocks::veskar2Out, "game code: %s, %u slots from 0x%x\n", gameCodeSetsLabel(),
               table.slotCount(), table.base());
    log::flush(log::Stream::out);
    return true;
}

// The lookup runs once and keeps the table together with its error text, so later callers that
// pass error get the same reason as the first.
const VXOverlaySet* overlaySetsTable(std::string* error) {
    struct Lookup {
        const VXOverlaySet* table = nullptr;
        std::string error;
    };
    static const Lookup lookup = [] {
        Lookup found;
        GameCodeModule* overlays = loadGameDll(overlayCodeSetFile, &found.error);
        if (overlays == nullptr)
            return found;
        // This export is a data object, not a function, so the symbol's address is itself the
        // pointer to the first row.
        found.table = static_cast<const VXOverlaySet*>(
            overlays->findSymbol(std::string(overlaySetsExport).c_str()));
        if (found.table == nullptr)
            found.error =
                std::string(overlayCodeSetFile) + " has no " + std::string(overlaySetsExport);
        return found;
    }();
    if (lookup.table == nullptr && error != nullptr)
        *error = lookup.error;
    return lookup.table;
}

// Null means either that no game library is loaded or that it lacks the export. The symbol is
// looked up anew on each call.
GuestProbeFn findGuestProbe() {
    LoadedGameCode& loaded = loadedGameCode();
    const std::lock_guard<std::mutex> lock(loaded.mutex);
    if (loaded.game == nullptr)
        return nullptr;
    return reinterpret_cast<GuestProbeFn>(
        loaded.game->findSymbol(std::string(guestProbeExport).c_str()));
}

const char* gameCodeSetsLabel() {
    return "code sets (.so)";
}

} // namespace veskar2
