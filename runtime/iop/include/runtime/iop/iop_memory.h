#pragma once

// The emulated IOP's physical address space: 2 MiB of RAM with a map of the
// bytes that hold data, the 1 KiB scratchpad, the hardware registers, the
// interrupt controller, the DMA channels whose transfers have an effect (the
// two SPU2 channels and the two SIO2 channels), the block allocator of the
// IOP kernel's memory services and the queue of scheduled interrupts. Every
// IOP-side component reaches IOP memory through it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plexo::iop {

inline constexpr uint32_t iopRamBytes = 0x200000;
inline constexpr uint32_t iopScratchpadBytes = 0x400;
inline constexpr uint32_t iopAllocatorStart = 0x10000;
inline constexpr uint32_t iopAllocatorEnd = 0x1F0000;
inline constexpr size_t iopWriteLogLimit = 256;

inline uint32_t iopPhys(uint32_t address) {
    return address & 0x1FFFFFFF;
}

// The table that switches an external SPU2 engine in. The engine is active
// only when register read, register write, DMA start and advance are all set.
struct IopSpu2Callbacks {
    void* context = nullptr;
    uint16_t (*readRegister)(void* context, uint32_t address, uint64_t cycle) = nullptr;
    void (*writeRegister)(void* context, uint32_t address, uint16_t value,
                          uint64_t cycle) = nullptr;
    // length in 16-bit units; direction 1 from RAM to the SPU2, 0 into RAM.
    void (*dmaStart)(void* context, int core, uint16_t* ram, uint32_t address, uint32_t length,
                     uint8_t direction, uint64_t cycle) = nullptr;
    uint32_t (*dmaAddress)(void* context, int core, uint32_t controlAddress,
                           uint32_t zero) = nullptr;
    void (*advance)(void* context, uint64_t cycle) = nullptr;
    // All ones when the engine has no event.
    uint64_t (*nextEvent)(void* context) = nullptr;
    void (*reset)(void* context, uint64_t cycle) = nullptr;
    uint64_t runSlice = 0;
};

void iopSetSpu2Callbacks(const IopSpu2Callbacks& callbacks);
bool spu2EngineActive();
IopSpu2Callbacks iopSpu2Callbacks();

// Fed by the engine's own host callbacks, consumed here on the same thread:
// bit 0 SPU2 interrupt, bit 1 core 0 DMA finished, bit 2 core 1 DMA finished.
std::atomic<uint32_t>& iopSpu2PendingFlags();
// Interleaved left, right samples the engine produced and nobody took yet.
std::vector<int16_t>& iopSpu2PendingOutput();

struct IopWriteRecord {
    uint32_t address = 0;
    uint32_t width = 0;
    uint64_t value = 0;
    bool operator==(const IopWriteRecord&) const = default;
};

struct IopMemoryBlock {
    uint32_t start = 0;
    uint32_t size = 0;
    bool operator==(const IopMemoryBlock&) const = default;
};

struct IopInterruptEvent {
    uint32_t number = 0;
    uint64_t delay = 0;
    bool operator==(const IopInterruptEvent&) const = default;
};

namespace detail {
class IopSio2;
class IopSpu2Model;
} // namespace detail

class IopMemory {
public:
    IopMemory();
    ~IopMemory();
    IopMemory(const IopMemory&) = delete;
    IopMemory& operator=(const IopMemory&) = delete;

    // 0 when the block does not fit (sizes are worked out in 64 bits, so a
    // request near 4 GiB fails instead of wrapping to a small block).
    uint32_t allocate(uint32_t size, uint32_t alignment,
                      std::optional<uint32_t> fixedAddress = std::nullopt);
    bool free(uint32_t start);
    std::optional<IopMemoryBlock> findBlock(uint32_t address) const;
    uint32_t largestFreeBlock() const;
    bool isRangeWritten(uint32_t address, uint64_t length) const;
    const std::vector<IopMemoryBlock>& blocks() const { return blocks_; }

    uint8_t read8(uint32_t address);
    uint16_t read16(uint32_t address);
    uint32_t read32(uint32_t address);
    void write8(uint32_t address, uint8_t value);
    void write16(uint32_t address, uint16_t value);
    void write32(uint32_t address, uint32_t value);

    bool readBlock(uint32_t address, void* destination, uint64_t length) const;
    bool writeBlock(uint32_t address, const void* source, uint64_t length);
    bool zeroBlock(uint32_t address, uint64_t length);
    std::string readCString(uint32_t address, uint32_t maximumLength);

    void queueInterrupt(uint32_t number, uint64_t delay);
    std::optional<IopInterruptEvent> takeInterrupt();
    bool hasQueuedInterrupts() const { return !interrupts_.empty(); }
    bool setCardImage(uint32_t port, const std::string& path);

    void setCycleCounters(const uint64_t* now, const uint64_t* base);
    uint64_t cycleNow() const;
    void reset();

    void syncSpu2Engine(std::vector<int16_t>& output);
    void stepSpu2Model(uint32_t samples, std::vector<int16_t>& output);
    // Frames of the model may then be mixed in any batches alike.
    bool spu2ModelRaisesNothing() const;

    // Poll-loop support: a log of RAM writes (at most 256 records).
    void startWriteLog();
    void stopWriteLog();
    const std::vector<IopWriteRecord>& writeLog() const { return writeLog_; }
    bool writeLogOverflow() const { return writeLogOverflow_; }

    uint64_t ramWriteCount() const { return ramWriteCount_; }
    uint64_t hardwareAccessCount() const { return hardwareAccessCount_; }
    uint32_t interruptStatus() const { return interruptStatus_; }
    uint32_t interruptMask() const { return interruptMask_; }
    uint32_t interruptControl() const { return interruptControl_; }
    // Raw RAM, for the fast paths of the interpreter and the SIF copies.
    uint8_t* ram() { return ram_.data(); }
    const uint8_t* ram() const { return ram_.data(); }

private:
    uint32_t readHardware(uint32_t phys);
    void writeHardware(uint32_t phys, uint32_t value);
    uint16_t readSpu2(uint32_t phys);
    void writeSpu2(uint32_t phys, uint16_t value);
    void applyEngineEvents();
    void finishEngineDma(int core);
    void markRam(uint32_t phys, uint64_t length);
    void logWrite(uint32_t phys, uint32_t width, uint64_t value);
    void noteUnloggedWrite();
    uint32_t registerValue(uint32_t phys) const;

    std::vector<uint8_t> ram_;
    std::vector<uint8_t> written_;
    std::vector<uint8_t> scratchpad_;
    std::unordered_map<uint32_t, uint32_t> registers_;
    std::vector<IopMemoryBlock> blocks_;
    uint32_t interruptStatus_ = 0;
    uint32_t interruptMask_ = 0;
    uint32_t interruptControl_ = 1;
    uint64_t ramWriteCount_ = 0;
    uint64_t hardwareAccessCount_ = 0;
    bool writeLogOn_ = false;
    std::vector<IopWriteRecord> writeLog_;
    bool writeLogOverflow_ = false;
    uint32_t spu2DmaToRam_ = 0;
    std::deque<IopInterruptEvent> interrupts_;
    std::unique_ptr<detail::IopSio2> sio2_;
    std::unique_ptr<detail::IopSpu2Model> spu2_;
    const uint64_t* cycleNow_ = nullptr;
    const uint64_t* cycleBase_ = nullptr;
};

} // namespace plexo::iop
