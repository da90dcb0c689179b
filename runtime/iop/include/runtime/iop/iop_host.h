#pragma once

// Everything the IOP side needs from the rest of the program goes through
// this one interface: EE memory, IOP memory through the runtime, EE scratch
// blocks and arena allocation, the libsd hand-over to the sound bank, audio
// submission, host folders, guest-path resolution, read-only host files,
// memory-card operations, the guest-function test, SIF commands and the log.

#include <cstdint>
#include <string>
#include <string_view>

namespace plexo::iop {

// An EE buffer: its address and size in bytes.
struct EeSpan {
    uint32_t address = 0;
    uint32_t size = 0;
};

// A memory-card operation (0 sceMcInit ... 14 sceMcMkdir) and its five
// argument words.
struct McHostRequest {
    uint32_t type = 0;
    uint32_t arguments[5] = {0, 0, 0, 0, 0};
};

class IopHost {
public:
    virtual ~IopHost() = default;

    virtual bool readEe(uint32_t address, void* destination, uint64_t length) = 0;
    virtual bool writeEe(uint32_t address, const void* source, uint64_t length) = 0;
    virtual bool clearEe(uint32_t address, uint64_t length) = 0;
    virtual bool eeRdramOffset(uint32_t address, uint32_t& offset) = 0;
    virtual bool readIop(uint32_t address, void* destination, uint64_t length) = 0;
    virtual bool writeIop(uint32_t address, const void* source, uint64_t length) = 0;
    virtual bool clearIop(uint32_t address, uint64_t length) = 0;
    virtual bool iopPhysicalAddress(uint32_t address, uint32_t& physical) = 0;
    virtual uint32_t eeScratchBlock(uint32_t kind) = 0;
    virtual uint32_t eeAlloc(uint32_t size, uint32_t alignment) = 0;
    virtual void eeFree(uint32_t address) = 0;
    virtual void libSdRpc(uint32_t sid, uint32_t function, EeSpan send, EeSpan receive) = 0;
    virtual void submitAudio(const int16_t* frames, uint64_t frameCount) = 0;
    virtual std::string hostDirectory(uint32_t kind) = 0;
    // Empty when the path cannot be mapped.
    virtual std::string resolveGuestPath(std::string_view guestPath) = 0;
    // 0 when the file cannot be opened.
    virtual uint64_t openHostFile(std::string_view hostPath) = 0;
    virtual bool hostFileSize(uint64_t handle, uint64_t& size) = 0;
    virtual bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length,
                              uint64_t& bytesRead) = 0;
    virtual void closeHostFile(uint64_t handle) = 0;
    // -1 for an unknown operation.
    virtual int32_t memoryCardCall(const McHostRequest& request) = 0;
    virtual bool hasGuestFunction(uint32_t address) = 0;
    virtual bool reservedQuery(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                               uint32_t f, uint32_t* out) = 0;
    virtual bool sifCommand(uint32_t commandId, const void* packet, uint64_t length) = 0;
    // 1 information, 2 warning, 3 error.
    virtual void log(int level, std::string_view text) = 0;
};

} // namespace plexo::iop
