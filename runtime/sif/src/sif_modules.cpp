// IOP module loading and stopping through the SIF, recorded in the module
// registry.

#include "internal.h"
#include "runtime/sif/sif.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/sif_loading.h"

#include <string>
#include <vector>

namespace veskar2 {
namespace {

// Read limits for guest input: up to 260 for the path, and up to 65536 argument bytes, which also
// bounds the host allocation made below.
constexpr uint32_t pathLimit = 260;
constexpr uint32_t argumentLimit = 0x10000;

// Returns the module id, which is at least 1, or -1. The guest's path and arguments are read in
// full before the port is called, so bad input starts no load, and the registry is touched only
// after the load has succeeded.
int32_t loadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const std::string path = readGuestCString(rdram, argWord(ctx, PS2_A0), pathLimit);
    if (path.empty())
        return -1;
    const uint32_t length = argWord(ctx, PS2_A1);
    const uint32_t address = argWord(ctx, PS2_A2);
    std::vector<uint8_t> arguments;
    // With length 0 the address is not looked at, so a null argument pointer is fine; the port
    // then gets nullptr and size 0.
    if (length != 0) {
        if (rdram == nullptr || address == 0 || length > argumentLimit)
            return -1;
        arguments.resize(length);
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t* p = ps2AddrToHostPtr(rdram, address + i);
            if (p == nullptr)
                return -1;
            arguments[i] = *p;
        }
    }
    if (runtime == nullptr)
        return -1;
    const plexo::iop::IrxLoadResult result =
        sifIopPort().loadModule(*runtime, path, arguments.empty() ? nullptr : arguments.data(),
                                static_cast<uint32_t>(arguments.size()));
    if (result.moduleId < 1)
        return -1;
    registerSifModule(path, result.moduleId);
    logSifModule("load-emulated", result.moduleId, path, 1);
    return result.moduleId;
}

// Stopping succeeds if either the port stops the module or the registry knows its id, so a module
// that exists only as a registry record can be stopped too.
int32_t stopModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const int32_t id = static_cast<int32_t>(argWord(ctx, PS2_A0));
    const uint32_t resultAddress = argWord(ctx, PS2_A3);
    int32_t moduleResult = -1;
    const bool stopped = runtime != nullptr && sifIopPort().stopModule(*runtime, id, moduleResult);
    SifModuleRecord entry;
    // The registry is told even when the port refused. entry is read further down only when known
    // is true.
    const bool known = id >= 1 && SifModuleRegistry::instance().noteStopped(id, entry);
    if (resultAddress != 0) {
        // A port result comes first, then 0 for a module known only to the registry, then -1. If
        // the port stops the module with result 5, the guest reads 5. The word is written before
        // the failure return, so a failed stop stores -1.
        if (uint8_t* p = mapGuestRecord(rdram, resultAddress, 4))
            storeLe32(p, static_cast<uint32_t>(stopped ? moduleResult : known ? 0 : -1));
    }
    if (!stopped && !known)
        return -1;
    logSifModule(stopped ? "stop-emulated" : "stop", id, known ? entry.path : std::string(),
                 known ? entry.referenceCount : 0);
    // Success is 0 here; the module's own result travels only through the A3 address.
    return 0;
}

} // namespace
} // namespace veskar2

namespace ps2_syscalls {

void SifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    veskar2::setGprS32(*ctx, PS2_V0, veskar2::loadModule(rdram, ctx, runtime));
}

void sceSifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifLoadModule(rdram, ctx, runtime);
}

void SifStopModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    veskar2::setGprS32(*ctx, PS2_V0, veskar2::stopModule(rdram, ctx, runtime));
}

} // namespace ps2_syscalls

namespace ps2_stubs {

void sceSifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::SifLoadModule(rdram, ctx, runtime);
}

} // namespace ps2_stubs
