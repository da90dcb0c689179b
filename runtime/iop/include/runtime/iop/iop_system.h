#pragma once

// The one object through which the EE side reaches the IOP: SIF RPCs, IRX
// module loads and stops, SIF DMA notices and IOP memory. It owns the
// emulated IOP and the host-side services (memory-card server, libsd,
// dbcman) and decides between them: an RPC goes to a server of an emulated
// IRX first and to the host service of its SID only when none served it; a
// module that cannot be loaded as an IRX but whose name is known becomes a
// host-side (HLE) module.

#include "runtime/iop/iop_host.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace plexo::iop {

// ---- Records exchanged with the EE side of SIF ---------------------------------

struct IopRpcRequest {
    uint64_t callToken = 0; // the guest scope's token, set by the runtime
    uint32_t clientAddress = 0;
    uint32_t serverAddress = 0;  // 0 when the client has no server record
    uint32_t serverFunction = 0; // of the server record, 0 without one
    uint32_t serverBuffer = 0;
    uint32_t sid = 0;
    uint32_t function = 0;
    uint32_t mode = 0;
    uint32_t sendAddress = 0;
    uint32_t sendSize = 0;
    uint32_t receiveAddress = 0;
    uint32_t receiveSize = 0;
    uint32_t endFunction = 0;
    uint32_t endParameter = 0;
};

// All zero: nobody served the call.
struct IopRpcReply {
    uint8_t handled = 0;
    uint32_t dataAddress = 0;
    uint8_t signalIfNoWait = 0;
    uint8_t signal = 0;
    uint32_t skipEndFunction = 0; // 1: do not run the end function
    uint32_t status = 0;          // 1: served by an IOP module
    uint32_t guestFunction = 0;   // EE function to run, 0 none
    uint32_t guestArguments[4] = {0, 0, 0, 0};
    uint32_t defaultDataAddress = 0; // when that function returns 0
};

struct IopRpcArgumentSet {
    uint32_t sendSize = 0;
    uint32_t receiveAddress = 0;
    uint32_t receiveSize = 0;
    uint32_t endFunction = 0;
    uint32_t endParameter = 0;
    uint8_t plausible = 0;
};

struct IopRpcAdvice {
    uint32_t sid = 0;
    uint32_t function = 0;
    IopRpcArgumentSet registers;
    IopRpcArgumentSet stack;
};

struct SifDmaNotice {
    uint32_t kind = 0; // 0 after an EE-to-IOP transfer, 1 after an IOP-to-EE copy
    uint32_t flags = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t size = 0;
};

struct IrxLoadResult {
    uint8_t kind = 1;
    int32_t moduleId = -1;    // -1: nothing was loaded
    int32_t startResult = -1; // 0 for an HLE module, -1: nothing was started
};

struct IopServiceStat {
    std::string name;
    uint64_t value = 0;
    uint8_t flag = 0;
};

class IopMemory;

namespace detail {

class IopEmulator;

// A host-side replacement of an IOP module that the EE talks to over SIF RPC.
class IopService {
public:
    virtual ~IopService() = default;
    virtual std::string_view name() const = 0;
    virtual std::span<const uint32_t> sids() const = 0;
    virtual std::span<const std::string_view> moduleNames() const = 0;
    virtual void reset() = 0;
    virtual int32_t adviseRpcCall(const IopRpcAdvice&) { return 0; }
    virtual IopRpcReply handleRpc(const IopRpcRequest& request) = 0;
    virtual void tick(const SifDmaNotice&) {}
    virtual void appendStats(std::vector<IopServiceStat>& stats) = 0;
};

namespace McservService {
std::unique_ptr<IopService> createService(IopHost& host);
}
namespace DbcmanService {
std::unique_ptr<IopService> createService(IopHost& host);
}
namespace LibSdService {
std::unique_ptr<IopService> createService(IopHost& host);
}

} // namespace detail

struct IopModuleEntry {
    std::string key;
    int32_t references = 0;
    uint8_t physical = 0; // 1 emulated IRX, 0 HLE module
};

// Loaded modules by name key (iopModuleKey).
class IopModuleRegistry {
public:
    static constexpr int32_t firstHleId = 0x40000000;

    IopModuleRegistry();
    static std::span<const std::string_view> coreModuleNameTable();

    bool isAnyLoaded(std::span<const std::string_view> names) const;
    void recordPhysicalModule(int32_t id, std::string_view path);
    IrxLoadResult registerHleModule(std::string_view path);
    bool stopHleModule(int32_t id, int32_t* out);
    void forgetPhysicalModule(int32_t id);
    void setProviderNames(const std::vector<std::string_view>& names);
    void reset();

    int32_t loadCount(const std::string& key) const;
    const std::unordered_map<int32_t, IopModuleEntry>& entries() const { return entries_; }
    bool isCoreName(const std::string& key) const { return coreModuleNames_.count(key) != 0; }
    bool isProviderName(const std::string& key) const { return providerNames_.count(key) != 0; }
    void setNextHleIdForTest(int32_t id) { nextHleId_ = id; }

private:
    void countLoad(const std::string& key);
    void releaseLoad(const std::string& key);

    std::unordered_set<std::string> coreModuleNames_;
    std::unordered_set<std::string> providerNames_;
    std::unordered_map<int32_t, IopModuleEntry> entries_;
    std::unordered_map<std::string, int32_t> hleIds_;
    std::unordered_map<std::string, int32_t> loadCounts_;
    int32_t nextHleId_ = firstHleId;
};

class IopSystem {
public:
    explicit IopSystem(IopHost& host);
    ~IopSystem();
    IopSystem(const IopSystem&) = delete;
    IopSystem& operator=(const IopSystem&) = delete;

    IopRpcReply callRpc(const IopRpcRequest& request);
    int32_t adviseRpcCall(const IopRpcAdvice& advice);
    IrxLoadResult loadModule(std::string_view path, const void* arguments, int32_t argumentLength);
    IrxLoadResult loadModuleBuffer(uint32_t imageAddress, const void* arguments,
                                   int32_t argumentLength);
    bool stopModule(int32_t id, int32_t* out);
    void tick(const SifDmaNotice& notice);
    void reset();
    void advanceEeCycles(uint64_t eeCycles);
    // EE cycles that may reach the IOP in one batch or in many alike (its
    // threads all wait and nothing falls due in them); 0 when unknown.
    uint64_t quietEeCycles();

    bool readMemory(uint32_t address, void* destination, uint64_t length);
    bool writeMemory(uint32_t address, const void* source, uint64_t length);
    bool clearMemory(uint32_t address, uint64_t length);
    bool isRangeValid(uint32_t address, uint64_t length);
    bool freeMemory(int32_t address);
    // IOP RAM from the IOP kernel's block allocator; 0 when it does not fit.
    uint32_t allocate(uint32_t size, uint32_t alignment, uint32_t fixedAddress = 0);
    // A SID is served when an active service owns it or an emulated IRX
    // registered a server with a handler for it.
    bool hasServer(uint32_t sid) const;
    // The emulated module that holds the IOP address, else -1.
    int32_t moduleIdAt(uint32_t address) const;

    // What the facade has said and decided, for tests and diagnostics.
    const std::vector<std::string>& fallbackMessages() const;
    const std::string& configError() const;
    const IopModuleRegistry& registry() const;
    std::vector<IopServiceStat> serviceStats() const;
    IopMemory& memory();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plexo::iop
