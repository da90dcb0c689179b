#pragma once

// The SIF ELF and module loading calls. The EE programs a game loads are not
// run from the loaded bytes (their code was translated ahead of time), but
// their segments are placed in guest memory because the game reads its data
// from there; IOP modules go to the IOP side and are recorded by key.

#include "runtime/core/elf_image.h"

#include "ps2_guest_abi.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// The common body of the ELF calls: 0 or -1 (see the handlers).
int32_t loadGuestElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddress,
                     const std::string& sectionName, uint32_t resultAddress);

// Places every loadable segment of the ELF into guest memory. The target's
// translate and scratchpad come from guest memory; without them (an empty
// translate) every address is taken by its low 25 bits. On failure reason
// says why; segments loaded before the failure stay.
bool readElfSegments(const std::string& hostPath, uint8_t* rdram, const ElfLoadTarget& memory,
                     const std::string& sectionName, uint32_t& entry, uint32_t& gp,
                     std::string& reason);

// The gp of the MIPS register-information record (a program header of type
// 0x70000000, else a section of type 0x70000006). header is the 52-byte ELF
// header already read.
bool findElfGp(std::FILE* file, const uint8_t* header, uint32_t& gp);

// A guest path on the host, from the runtime's device roots; empty when it
// names no host file (ROM, unknown devices, drive paths) or would leave its
// root.
std::string resolveGuestPath(const std::string& guestPath);

// Backslashes to slashes, a ";<digits>" version suffix cut, leading slashes
// removed.
std::string normalizeGuestPath(const std::string& path);
std::string stripVersionSuffix(const std::string& path);

struct SifModuleRecord {
    int32_t id = 0;
    std::string path;
    std::string key;
    int32_t referenceCount = 0;
    bool loaded = false;
};

// The EE side's record of the IOP modules it loaded, by id and by key (the
// normalised path in lower case).
class SifModuleRegistry {
public:
    static SifModuleRegistry& instance();

    // The id, or -1 for an empty path or key or an id of 0 or less.
    int32_t registerModule(const std::string& path, int32_t id);
    // At most 24 lines per process.
    void log(const char* event, int32_t id, const std::string& path, int32_t referenceCount);

    bool find(int32_t id, SifModuleRecord& record);
    // A stop of the id: its reference count goes down by one (not below 0)
    // and it stays loaded while the count is above 0. False when the
    // registry has no entry for the id.
    bool noteStopped(int32_t id, SifModuleRecord& after);
    // The loaded entries, by ascending id.
    std::vector<SifModuleRecord> loadedModules();
    int32_t idForKey(const std::string& key);
    int32_t nextId();
    void resetForTest();

    static std::string keyOf(const std::string& path);

private:
    std::mutex lock_;
    std::unordered_map<int32_t, SifModuleRecord> byId_;
    std::unordered_map<std::string, int32_t> byKey_;
    int32_t nextId_ = 1;
    unsigned logLines_ = 0;
};

int32_t registerSifModule(const std::string& path, int32_t id);
void logSifModule(const char* event, int32_t id, const std::string& path, int32_t referenceCount);

} // namespace veskar2
