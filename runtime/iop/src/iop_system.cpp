/*
 * Joins the emulated IOP with host-side services that stand in for some of its modules. Module
 * loads and RPC calls go to the emulator first, except that rom paths skip it on load, and a
 * service steps in where the emulator did not deliver. The registry decides which services are
 * active, and the SID map is derived from it, so code that changes the registry must rebuild the
 * map afterwards. Memory and timing calls pass straight to the emulator.
 */
#include "runtime/iop/iop_system.h"

#include "iop_emulator.h"
#include "runtime/iop/iop_device_path.h"

#include <cstdio>
#include <optional>

namespace plexo::iop {

struct IopSystem::Impl {
    // Destroyed bottom-up: the emulator first, the services last.
    IopHost& host;
    std::vector<std::unique_ptr<detail::IopService>> services;
    // These pointers borrow from `services`, whose entries stay in place from construction on, so
    // they remain valid across a reset.
    std::unordered_map<uint32_t, detail::IopService*> sidMap;
    std::vector<std::string> fallbackMessages;
    std::unordered_set<std::string> fallbackLogged;
    // Empty while the active services have no SID in common.
    std::string configError;
    IopModuleRegistry registry;
    std::unique_ptr<detail::IopEmulator> emulator;

    explicit Impl(IopHost& h) : host(h) {}

    bool active(const detail::IopService& service) const {
        return registry.isAnyLoaded(service.moduleNames());
    }

    // Gathers the names of inactive services too, since a service becomes active only once one of
    // its modules is loaded.
    void registerProviders() {
        std::vector<std::string_view> names;
        for (const auto& service : services)
            if (service)
                for (std::string_view name : service->moduleNames())
                    names.push_back(name);
        registry.setProviderNames(names);
    }

    // Starts from nothing each time, so the SIDs of a service that is no longer active disappear.
    void rebuildSidMap() {
        sidMap.clear();
        configError.clear();
        for (const auto& service : services) {
            if (!service || !active(*service))
                continue;
            for (uint32_t sid : service->sids()) {
                if (sidMap.count(sid)) {
                    char text[80];
                    std::snprintf(text, sizeof text, "duplicate IOP SID 0x%x in core services",
                                  sid);
                    configError = text;
                    // One duplicate empties the whole map, so no service is reached by SID and RPC
                    // calls rest on the emulator alone until a later rebuild succeeds.
                    sidMap.clear();
                    return;
                }
                sidMap[sid] = service.get();
            }
        }
    }

    // Reports each path once, with its first outcome: a path that failed and later falls back gets
    // no second message. After 32 messages the host log is silent as well, until a reset.
    void logModuleFallback(std::string_view path, bool fellBack) {
        if (fallbackMessages.size() >= 32)
            return;
        if (!fallbackLogged.insert(std::string(path)).second)
            return;
        std::string message =
            fellBack ? "[IOP:HLE] fallback module='" + std::string(path) +
                           "' physical IRX unavailable; using registered HLE provider"
                     : "[IOP:load-failed] module='" + std::string(path) +
                           "' no HLE provider accepted the module; physical IRX was not loaded";
        fallbackMessages.push_back(message);
        host.log(fellBack ? 1 : 2, message);
    }
};

IopSystem::IopSystem(IopHost& host) : impl_(std::make_unique<Impl>(host)) {
    impl_->emulator = std::make_unique<detail::IopEmulator>(host);
    // This order is also the order in which services are asked for advice and ticked.
    impl_->services.push_back(detail::McservService::createService(host));
    impl_->services.push_back(detail::DbcmanService::createService(host));
    impl_->services.push_back(detail::LibSdService::createService(host));
    impl_->registerProviders();
    impl_->rebuildSidMap();
}

// The members go in reverse order: the emulator, the registry, the texts
// and maps, then the services.
IopSystem::~IopSystem() = default;

IopRpcReply IopSystem::callRpc(const IopRpcRequest& request) {
    const auto found = impl_->sidMap.find(request.sid);
    detail::IopService* service = found == impl_->sidMap.end() ? nullptr : found->second;
    const IopRpcReply reply = impl_->emulator->callRpc(request);
    // A server inside the emulator wins over a service with the same SID. If neither exists, the
    // caller gets the emulator's unhandled reply.
    if (reply.handled || !service)
        return reply;
    return service->handleRpc(request);
}

int32_t IopSystem::adviseRpcCall(const IopRpcAdvice& advice) {
    for (const auto& service : impl_->services) {
        if (!service || !impl_->active(*service))
            continue;
        // The first nonzero verdict ends the search, so an earlier service hides the later ones.
        // Zero means no service had advice.
        if (const int32_t verdict = service->adviseRpcCall(advice))
            return verdict;
    }
    return 0;
}

// Tries the real module first and an HLE provider second. Either success changes the registry, so
// the SID map is rebuilt before returning.
IrxLoadResult IopSystem::loadModule(std::string_view path, const void* arguments,
                                    int32_t argumentLength) {
    const IopDevicePath parsed = parseIopDevicePath(path);
    // A path without a known device fails here, before the emulator or registry is asked and
    // without a log entry.
    if (parsed.kind == IopDeviceKind::none)
        return {1, -1, -1};
    const bool rom = parsed.kind == IopDeviceKind::rom;
    // A rom path skips the emulator and can be met only by an HLE provider.
    if (!rom) {
        const IrxLoadResult loaded = impl_->emulator->loadModule(path, arguments, argumentLength);
        if (loaded.moduleId > 0) {
            impl_->registry.recordPhysicalModule(loaded.moduleId, path);
            impl_->rebuildSidMap();
            return loaded;
        }
    }
    const IrxLoadResult hle = impl_->registry.registerHleModule(path);
    if (hle.moduleId <= 0) {
        impl_->logModuleFallback(path, false);
        return {1, -1, -1};
    }
    impl_->rebuildSidMap();
    // Nothing was tried before the provider for a rom path, so there is no fallback to report.
    if (!rom)
        impl_->logModuleFallback(path, true);
    return {1, hle.moduleId, 0};
}

IrxLoadResult IopSystem::loadModuleBuffer(uint32_t imageAddress, const void* arguments,
                                          int32_t argumentLength) {
    // The registry is not told of this module, so loading from a buffer activates no service and
    // leaves the SID map alone.
    return impl_->emulator->loadModuleBuffer(imageAddress, arguments, argumentLength);
}

bool IopSystem::stopModule(int32_t id, int32_t* out) {
    // HLE modules are tried first. The registry forgets a physical module only after the emulator
    // has stopped it, and if neither knows the id, nothing changes.
    if (!impl_->registry.stopHleModule(id, out)) {
        if (!impl_->emulator->stopModule(id, out))
            return false;
        impl_->registry.forgetPhysicalModule(id);
    }
    impl_->rebuildSidMap();
    return true;
}

void IopSystem::tick(const SifDmaNotice& notice) {
    // Active services see the transfer notice before the emulator does.
    for (const auto& service : impl_->services)
        if (service && impl_->active(*service))
            service->tick(notice);
    impl_->emulator->sifNotice(notice);
}

void IopSystem::reset() {
    // The registry is emptied first and the map rebuilt last, because the map depends on which
    // modules count as loaded. The service objects are reset in place, inactive ones included.
    impl_->registry.reset();
    impl_->fallbackMessages.clear();
    impl_->fallbackLogged.clear();
    for (const auto& service : impl_->services)
        if (service)
            service->reset();
    impl_->emulator->reset();
    impl_->registerProviders();
    impl_->rebuildSidMap();
}

void IopSystem::advanceEeCycles(uint64_t eeCycles) {
    impl_->emulator->advanceEeCycles(eeCycles);
}

uint64_t IopSystem::quietEeCycles() {
    return impl_->emulator->quietEeCycles();
}

bool IopSystem::readMemory(uint32_t address, void* destination, uint64_t length) {
    return impl_->emulator->readMemory(address, destination, length);
}

bool IopSystem::writeMemory(uint32_t address, const void* source, uint64_t length) {
    return impl_->emulator->writeMemory(address, source, length);
}

bool IopSystem::clearMemory(uint32_t address, uint64_t length) {
    return impl_->emulator->clearMemory(address, length);
}

bool IopSystem::isRangeValid(uint32_t address, uint64_t length) {
    return impl_->emulator->isRangeValid(address, length);
}

bool IopSystem::freeMemory(int32_t address) {
    return impl_->emulator->freeMemory(address);
}

uint32_t IopSystem::allocate(uint32_t size, uint32_t alignment, uint32_t fixedAddress) {
    // A fixed address of 0 means no preference, so address 0 itself cannot be requested.
    return impl_->emulator->memory().allocate(
        size, alignment, fixedAddress ? std::optional<uint32_t>(fixedAddress) : std::nullopt);
}

bool IopSystem::hasServer(uint32_t sid) const {
    // The map holds only active services, so a service whose module is not loaded does not count
    // as a server.
    return impl_->sidMap.count(sid) != 0 || impl_->emulator->hasServer(sid);
}

int32_t IopSystem::moduleIdAt(uint32_t address) const {
    return impl_->emulator->moduleIdAt(iopPhys(address));
}

const std::vector<std::string>& IopSystem::fallbackMessages() const {
    // This is the live list, not a copy: later loads add to it and a reset empties it.
    return impl_->fallbackMessages;
}

const std::string& IopSystem::configError() const {
    return impl_->configError;
}

const IopModuleRegistry& IopSystem::registry() const {
    return impl_->registry;
}

std::vector<IopServiceStat> IopSystem::serviceStats() const {
    std::vector<IopServiceStat> stats;
    // Inactive services report their statistics too.
    for (const auto& service : impl_->services)
        if (service)
            service->appendStats(stats);
    return stats;
}

IopMemory& IopSystem::memory() {
    return impl_->emulator->memory();
}

} // namespace plexo::iop
