#pragma once

// The runtime's side of the IOP: the host adapter through which the IOP
// reaches EE memory, the private arena, the sound bank, the audio output,
// host folders and files, the memory cards and the EE-side SIF commands, and
// the guest scope with which the runtime brackets every call into the IOP.

#include "ps2_guest_context.h"
#include "runtime/iop/iop_host.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class PS2Runtime;

namespace veskar2 {

class HostAudioOutput;

struct HostFileEntry {
    std::FILE* stream = nullptr;
    uint64_t size = 0;
};

// The memory-card layer's entry for slot 20: runs the libmc host handler of
// the operation type (0-14) in ctx and answers the card state's last result.
// Until the memory-card layer installs its own, a stand-in answers -1 (said
// once).
using MemoryCardCallFunction = int32_t (*)(uint8_t* rdram, PS2Runtime* runtime, uint32_t type,
                                           R5900Context& ctx);
void setMemoryCardCallFunction(MemoryCardCallFunction function);

// The SIF command hand-off to the game's command handlers (runtime/sif,
// which builds on the runtime): (RDRAM base, runtime, command id, packet,
// length), true when a handler was queued to run. The SIF services set it
// when the game registers its first handler; until then no command has one,
// and sifCommand answers false.
using SifCommandDispatch = bool (*)(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId,
                                    const void* packet, uint64_t length);
void setSifCommandDispatch(SifCommandDispatch dispatch);

class PS2IopHostAdapter final : public plexo::iop::IopHost {
public:
    explicit PS2IopHostAdapter(PS2Runtime* runtime);
    ~PS2IopHostAdapter() override;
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
        uint64_t token() const { return token_; }

    private:
        std::recursive_mutex* lock_;
        bool locked_ = false;
        PS2IopHostAdapter* adapter_;
        R5900Context* savedContext_;
        uint8_t* savedRdram_;
        uint64_t savedToken_;
        uint64_t token_;
    };

    PS2Runtime* runtime() const { return runtime_; }
    // Valid inside a scope, on the scope's thread.
    R5900Context* guestContext() const { return context_; }
    uint8_t* guestRdram() const { return rdram_; }
    uint64_t callToken() const { return token_; }
    void setTokenCounterForTest(uint64_t value) { tokenCounter_ = value; }
    HostAudioOutput& audioOutput() { return *audio_; }

    // The EE scratch rings start over (the first SifInitRpc does this, so
    // that the proxy server records lie where the EE side expects them).
    static void resetScratchRings();

    // ---- plexo::iop::IopHost ----------------------------------------------------
    bool readEe(uint32_t address, void* destination, uint64_t length) override;
    bool writeEe(uint32_t address, const void* source, uint64_t length) override;
    bool clearEe(uint32_t address, uint64_t length) override;
    bool eeRdramOffset(uint32_t address, uint32_t& offset) override;
    bool readIop(uint32_t address, void* destination, uint64_t length) override;
    bool writeIop(uint32_t address, const void* source, uint64_t length) override;
    bool clearIop(uint32_t address, uint64_t length) override;
    bool iopPhysicalAddress(uint32_t address, uint32_t& physical) override;
    uint32_t eeScratchBlock(uint32_t kind) override;
    uint32_t eeAlloc(uint32_t size, uint32_t alignment) override;
    void eeFree(uint32_t address) override;
    void libSdRpc(uint32_t sid, uint32_t function, plexo::iop::EeSpan send,
                  plexo::iop::EeSpan receive) override;
    void submitAudio(const int16_t* frames, uint64_t frameCount) override;
    std::string hostDirectory(uint32_t kind) override;
    std::string resolveGuestPath(std::string_view guestPath) override;
    uint64_t openHostFile(std::string_view hostPath) override;
    bool hostFileSize(uint64_t handle, uint64_t& size) override;
    bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length,
                      uint64_t& bytesRead) override;
    void closeHostFile(uint64_t handle) override;
    int32_t memoryCardCall(const plexo::iop::McHostRequest& request) override;
    bool hasGuestFunction(uint32_t address) override;
    bool reservedQuery(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                       uint32_t* out) override;
    bool sifCommand(uint32_t commandId, const void* packet, uint64_t length) override;
    void log(int level, std::string_view text) override;

private:
    uint8_t* currentRdram() const;
    uint8_t* scratchpad() const;
    // The EE range as one host pointer, or null when it does not lie in one
    // block (RDRAM or scratchpad) without wrapping.
    uint8_t* eeRangeToHost(uint32_t address, uint64_t length) const;

    PS2Runtime* runtime_;
    std::recursive_mutex guestCallLock_;
    R5900Context* context_ = nullptr;
    uint8_t* rdram_ = nullptr;
    uint64_t token_ = 0;
    uint64_t tokenCounter_ = 1;
    std::mutex hostFileLock_;
    std::unordered_map<uint64_t, HostFileEntry> hostFiles_;
    uint64_t nextHandle_ = 1;
    std::unique_ptr<HostAudioOutput> audio_;
};

} // namespace veskar2
