#pragma once

// The IOP side as the runtime holds it: the host adapter through which the
// IOP reaches the EE side, and the IOP facade. The adapter's guest scope is
// complete; the facade is a stand-in until the IOP emulator lands: it logs
// once and refuses every operation.

#include "ps2_guest_context.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class PS2Runtime;

namespace veskar2 {

inline constexpr uint32_t iopRamBytes = 0x200000;

// The layouts of the records belong to the IOP; the runtime sets only the
// request's token word.
struct IopRpcRequest {
    uint32_t callToken = 0;
    uint32_t serverId = 0;
    uint32_t function = 0;
    uint32_t sendAddress = 0;
    uint32_t sendSize = 0;
    uint32_t receiveAddress = 0;
    uint32_t receiveSize = 0;
    uint32_t mode = 0;
};

struct IopRpcResult {
    bool handled = false;
    int32_t value = 0;
};

struct IopModuleResult {
    bool loaded = false;
    int32_t moduleId = -1;
    int32_t result = -1;
};

struct IopTickRecord {
    uint64_t eeCycles = 0;
};

class PS2IopHostAdapter {
public:
    explicit PS2IopHostAdapter(PS2Runtime* runtime) : runtime_(runtime) {}
    PS2IopHostAdapter(const PS2IopHostAdapter&) = delete;
    PS2IopHostAdapter& operator=(const PS2IopHostAdapter&) = delete;

    // Binds a guest context and RDRAM to the adapter for the scope's life,
    // with a fresh non-zero call token. Scopes nest on one thread (the lock is
    // recursive); each restores what it found.
    class GuestScope {
    public:
        GuestScope(PS2IopHostAdapter& adapter, R5900Context* ctx, uint8_t* rdram);
        ~GuestScope();
        GuestScope(const GuestScope&) = delete;
        GuestScope& operator=(const GuestScope&) = delete;
        uint32_t token() const { return token_; }

    private:
        PS2IopHostAdapter& adapter_;
        R5900Context* savedContext_;
        uint8_t* savedRdram_;
        uint32_t savedToken_;
        uint32_t token_;
    };

    PS2Runtime* runtime() const { return runtime_; }
    // Valid inside a scope, on the scope's thread.
    R5900Context* guestContext() const { return context_; }
    uint8_t* guestRdram() const { return rdram_; }
    uint32_t callToken() const { return token_; }

    void setTokenCounterForTest(uint32_t value) { tokenCounter_ = value; }

private:
    PS2Runtime* runtime_;
    std::recursive_mutex guestCallLock_;
    R5900Context* context_ = nullptr;
    uint8_t* rdram_ = nullptr;
    uint32_t token_ = 0;
    uint32_t tokenCounter_ = 0;
};

class IopSystem {
public:
    explicit IopSystem(PS2IopHostAdapter& adapter) : adapter_(adapter) {}

    void reset();
    uint32_t allocate(uint32_t size, uint32_t alignment, uint32_t fixedAddress);
    bool freeMemory(uint32_t address);
    bool readMemory(uint32_t address, void* buffer, uint32_t length);
    bool writeMemory(uint32_t address, const void* bytes, uint32_t length);
    bool clearMemory(uint32_t address, uint32_t length);
    bool isRangeValid(uint32_t address, uint32_t length) const;
    IopRpcResult callRpc(const IopRpcRequest& request);
    int32_t adviseRpcCall(const IopRpcRequest& request);
    IopModuleResult loadModule(const std::string& devicePath, const uint8_t* arguments,
                               uint32_t length);
    IopModuleResult loadModuleBuffer(uint32_t imageAddress, const uint8_t* arguments,
                                     uint32_t length);
    bool stopModule(int32_t moduleId, int32_t& result);
    void tick(const IopTickRecord* record);
    bool hasServer(uint32_t serverId) const;
    int32_t moduleIdAt(uint32_t iopAddress) const;
    void advanceEeCycles(uint64_t cycles);

    PS2IopHostAdapter& adapter() { return adapter_; }

private:
    PS2IopHostAdapter& adapter_;
};

} // namespace veskar2
