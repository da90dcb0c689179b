#pragma once

// The IOP CD library cdvdman, answered on the host. Reads come from the
// player's disc image, or, when there is none, from a virtual ISO 9660 disc
// made from the host folder that stands for cdrom0: (directory sectors built
// in memory, file data read from the host on demand). Every sector read is
// offered to the disc-read hook before it lands in IOP RAM.

#include "iop_interpreter.h"
#include "iop_threadman.h"
#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plexo::iop::detail {

struct IopCdCallback {
    uint32_t function = 0;
    uint32_t gp = 0;
    uint32_t reason = 0;
    bool pending = false;
};

struct IopVirtualEntry {
    std::string hostPath;
    std::string isoName;
    uint64_t parent = 0;
    bool directory = false;
    uint32_t firstSector = 0;
    uint32_t size = 0;
    uint32_t sectors = 0;
    uint64_t handle = 0;
    std::vector<uint64_t> children;
};

// ";digits" at the end cut, the rest upper-cased.
std::string normalizeIsoName(std::string_view name);

class IopCdDrive {
public:
    static constexpr uint32_t sectorBytes = 2048;
    // Host files of the virtual disc kept open at once; the least recently
    // read one is closed to make room.
    static constexpr size_t openFileLimit = 16;

    IopCdDrive(IopHost& host, IopMemory& memory, IopThreadman& threads)
        : host_(host), memory_(memory), threads_(threads) {}
    ~IopCdDrive();
    IopCdDrive(const IopCdDrive&) = delete;
    IopCdDrive& operator=(const IopCdDrive&) = delete;

    bool dispatchImport(uint32_t index, IopCpuState& cpu);
    IopCdCallback takeCallback();
    void reset();

    bool read(uint32_t sector, uint32_t count, uint32_t destination);
    bool searchFile(uint32_t record, uint32_t path);
    bool readClock(uint32_t record);
    bool buildVirtualDisc();
    bool readVirtualSector(uint32_t sector, uint8_t* out);

    uint32_t lastError() const { return lastError_; }
    uint32_t volumeSectors() const { return volumeSectors_; }
    const std::vector<IopVirtualEntry>& entries() const { return entries_; }
    size_t openFileCount() const { return openOrder_.size(); }

private:
    bool walkFolder(uint64_t index, int depth);
    void layOut();
    std::vector<uint8_t> directoryBytes(const IopVirtualEntry& entry) const;
    void fail(const char* reason, uint32_t sector, uint32_t count, uint32_t destination);
    uint64_t fileHandle(uint64_t index);
    void closeAll();

    IopHost& host_;
    IopMemory& memory_;
    IopThreadman& threads_;
    uint32_t callbackFunction_ = 0;
    uint32_t callbackGp_ = 0;
    IopCdCallback pending_;
    bool initialised_ = false;
    uint32_t kept75_ = 0;
    uint32_t seekPosition_ = 0;
    uint32_t lastError_ = 0;
    uint32_t kept50First_ = 0;
    uint32_t kept50Second_ = 0;
    uint32_t eventFlag_ = 0;
    uint64_t imageHandle_ = 0;
    bool imageTried_ = false;
    bool built_ = false;
    bool buildOk_ = false;
    uint32_t volumeSectors_ = 0;
    std::vector<IopVirtualEntry> entries_;
    std::unordered_map<uint32_t, std::array<uint8_t, sectorBytes>> sectorMap_;
    // Files in the order of their first sectors, for the sector lookup.
    std::vector<uint64_t> filesBySector_;
    // Entry indices with an open host file, least recently read first.
    std::vector<uint64_t> openOrder_;
};

} // namespace plexo::iop::detail
