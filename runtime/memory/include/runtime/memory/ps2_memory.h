#pragma once

// Guest memory and the memory-side devices of the EE: RDRAM, scratchpad, the
// VU memories, GS local memory and privileged registers, the EE register
// space with its timers and DMA controller, VIF0/VIF1, the GIF paths, the IPU
// and the code regions.

#include "runtime/memory/dma.h"
#include "runtime/memory/ipu_device.h"
#include "runtime/memory/vif.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace veskar2 {

class GifPacketBatcher;

// A guest memory fault: an unaligned access, a TLB miss or an access past a
// block. The text names the access and ends with "0x" and the guest address in
// hexadecimal; the host API turns it into the guest's address error.
class GuestMemoryFault : public std::runtime_error {
public:
    GuestMemoryFault(const std::string& what, uint32_t address)
        : std::runtime_error(what), address_(address) {}
    uint32_t address() const { return address_; }

private:
    uint32_t address_;
};

// 16 bytes of guest memory.
struct Quad {
    alignas(16) uint8_t bytes[16];

    uint64_t lo() const {
        uint64_t v;
        std::memcpy(&v, bytes, 8);
        return v;
    }
    uint64_t hi() const {
        uint64_t v;
        std::memcpy(&v, bytes + 8, 8);
        return v;
    }
    static Quad fromHalves(uint64_t lo, uint64_t hi) {
        Quad q;
        std::memcpy(q.bytes, &lo, 8);
        std::memcpy(q.bytes + 8, &hi, 8);
        return q;
    }
    bool operator==(const Quad& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

struct TlbEntry {
    uint32_t page = 0;  // bits 12-31
    uint32_t frame = 0; // 20 bits
    uint32_t mask = 0;  // bits 13-24, as in the EE PageMask register
    uint8_t valid = 0;
};

struct EeTimer {
    uint32_t count = 0; // 16 bits used
    uint32_t mode = 0;
    uint32_t comp = 0; // 16 bits used
    uint32_t hold = 0; // 16 bits used; stored, not used
    // Fraction of a tick carried between steps, in units of 1/294912000 s.
    uint64_t remainder = 0;
};

// A guest range that holds translated code, one bit per 32-bit word set when
// the guest overwrites it.
struct CodeRegion {
    uint32_t start = 0;
    uint32_t end = 0; // exclusive
    std::vector<bool> modified;
};

enum class MemoryStat : int {
    dmaStarts = 0,
    path3Sends = 1,
    gsPrivWrites = 2,
    vifRegisterWrites = 3,
    vu0MicroGeneration = 4,
    vu1MicroGeneration = 5,
};

// GS privileged register slots.
enum GsPrivSlot : int {
    gsPmode = 0,
    gsSmode1 = 1,
    gsSmode2 = 2,
    gsSrfsh = 3,
    gsSynch1 = 4,
    gsSynch2 = 5,
    gsSyncv = 6,
    gsDispfb1 = 7,
    gsDisplay1 = 8,
    gsDispfb2 = 9,
    gsDisplay2 = 10,
    gsExtbuf = 11,
    gsExtdata = 12,
    gsExtwrite = 13,
    gsBgcolor = 14,
    gsCsrSlot = 15,
    gsVblankCount = 16,
    gsImr = 17,
    gsBusdir = 18,
    gsSiglblid = 19,
    gsPrivSlotCount = 20,
};

class PS2Memory {
public:
    static constexpr uint32_t rdramSize = 0x2000000;
    static constexpr uint32_t scratchpadSize = 0x4000;
    static constexpr uint32_t iopSideBlockSize = 0x200000;
    static constexpr uint32_t gsLocalMemorySize = 0x400000;
    static constexpr uint32_t vu0MemorySize = 0x1000;
    static constexpr uint32_t vu1MemorySize = 0x4000;
    static constexpr uint32_t tlbSize = 48;

    using GifPacketCallback = std::function<void(const uint8_t* packet, uint32_t bytes)>;
    using Vu1StartCallback = std::function<void(uint32_t startByte, uint32_t top, uint32_t itop)>;
    using Vu1ContinueCallback = std::function<void(uint32_t top, uint32_t itop)>;

    PS2Memory();
    ~PS2Memory();
    PS2Memory(const PS2Memory&) = delete;
    PS2Memory& operator=(const PS2Memory&) = delete;

    // Allocates and clears every block. RDRAM is never smaller than the 32 MiB
    // every access path assumes. False (after a line on standard error) when an
    // allocation fails.
    bool initialize(uint64_t rdramBytes);

    // ---- Memory map and access -------------------------------------------

    // Physical offset of a guest address; throws on a TLB miss.
    uint32_t translate(uint32_t address) const;
    bool setTlbEntry(uint32_t index, uint32_t page, uint32_t frame, uint32_t mask, uint8_t valid);
    const std::vector<TlbEntry>& tlb() const { return tlb_; }

    uint64_t read8(uint32_t address);
    uint64_t read16(uint32_t address);
    uint64_t read32(uint32_t address);
    uint64_t read64(uint32_t address);
    Quad read128(uint32_t address);
    void write8(uint32_t address, uint8_t value);
    void write16(uint32_t address, uint16_t value);
    void write32(uint32_t address, uint32_t value);
    void write64(uint32_t address, uint64_t value);
    void write128(uint32_t address, const Quad& value);

    // A host pointer to 16 readable bytes of RDRAM or scratchpad, or null.
    uint8_t* guestQuadPointer(uint32_t address);
    // Appends byteCount bytes of RDRAM or scratchpad; false when the range
    // does not lie wholly inside one of them.
    bool copyGuestRange(uint32_t address, uint32_t byteCount, std::vector<uint8_t>& out);
    // The VU memory block behind a physical offset when the whole access lies
    // inside it, else null.
    uint8_t* vuWindow(uint32_t physical, uint32_t byteCount, uint32_t* offsetInBlock,
                      uint32_t* blockSize);
    // Slot of a GS privileged address, -1 for none (CSR included).
    static int gsPrivSlot(uint32_t address);
    // Throws "<access> out-of-bounds at address: 0x<address>" unless
    // offset + bytes <= blockSize.
    static void checkRange(uint32_t offset, uint64_t bytes, uint64_t blockSize, const char* access,
                           uint32_t address);

    uint8_t* rdram() { return rdram_.get(); }
    uint8_t* scratchpad() { return scratchpad_.get(); }
    uint8_t* iopSideBlock() { return iopSideBlock_.get(); }
    uint8_t* gsLocalMemory() { return gsLocalMemory_.get(); }
    uint8_t* vu0Micro() { return vu0Micro_; }
    uint8_t* vu0Data() { return vu0Data_; }
    uint8_t* vu1Micro() { return vu1Micro_; }
    uint8_t* vu1Data() { return vu1Data_; }
    bool vu1Borrowed() const { return vu1Borrowed_; }
    // The 20 privileged register slots; the GS reads them on other threads,
    // so they are only ever accessed whole and atomically.
    uint64_t* gsPrivRegisters() { return gsPriv_.data(); }
    uint64_t csr() const;
    uint64_t gsPrivLoad(int slot) const;
    bool path3Sent() const { return path3Sent_; }
    uint64_t memoryStat(MemoryStat which) const {
        return memoryStats_[static_cast<int>(which)].load(std::memory_order_relaxed);
    }

    // ---- EE registers, timers and DMA status ------------------------------

    uint32_t readIORegister(uint32_t address);
    bool writeIORegister(uint32_t address, uint32_t value);
    // Bit n of the result: timer n raised an interrupt in this step.
    uint32_t stepTimers(uint64_t eeCycles);
    // EE cycles to the nearest armed timer interrupt (at least 1), all ones
    // when none is armed.
    uint64_t cyclesToNextTimerEvent() const;
    // EE cycles that may pass before the next stepTimers without anything
    // but counting (the timers, the IPU's clock) happening in them: fewer
    // than would raise a timer interrupt, or 0 when a step now has more to do
    // (an IPU_FROM transfer, a GIF waiting for PATH3, the timer log).
    uint64_t quietTimerCycles();
    // The clock's owner may step the timers late, in one batch; it is asked
    // to catch up before every I/O register access, so that no register
    // shows a state the batch would have changed.
    using ClockSettleHook = void (*)(void* user);
    void setClockSettleHook(ClockSettleHook hook, void* user) {
        clockSettleUser_ = user;
        clockSettleHook_ = hook;
    }
    void resetTimers();
    const EeTimer& timer(int index) const { return timers_[index]; }

    void completeDmaChannel(uint32_t chcrAddress, int32_t channel);
    void setDmaStatBit(int32_t channel);
    void pushDmaCompletion(int32_t channel);
    // Completed channels in completion order; empty without locking when none
    // are pending.
    std::vector<int32_t> takePendingInterrupts();

    // ---- DMA channels and chains ------------------------------------------

    void runDmaChain();
    bool runSprDma(uint32_t chcrAddress, uint32_t chcr);
    bool runSprToChain(uint32_t chcr);
    void serviceIpuFrom();
    uint32_t readIpuTo(uint8_t* destination, uint32_t maxQuads);
    void queueNormalTransfer(uint32_t chcrAddress, uint32_t madr, uint32_t qwc);
    bool checkDmaStall(uint32_t chcrAddress, uint32_t dataAddress, uint32_t qwc);
    void updateStallAddress(int source, uint32_t endOffset);
    uint32_t stalledChannel() const { return stalledChannel_; }
    size_t queuedTransfers(int channel) const;

    IpuDevice& ipu() { return *ipu_; }
    // Installs the IPU engine and binds its input to the IPU_TO channel.
    void setIpu(std::unique_ptr<IpuDevice> ipu);
    // Set by the movie service when it decodes the movies on the host: IPU_TO
    // transfers are then consumed without the IPU.
    void setIpuBypass(bool on) { ipuBypass_ = on; }
    bool ipuBypass() const { return ipuBypass_; }
    bool ipuToEnded() const { return ipuToEnded_; }

    // ---- VIF and GIF -------------------------------------------------------

    void processVif1Data(const uint8_t* data, uint32_t byteCount);
    void processVif0Data(const uint8_t* data, uint32_t byteCount);
    void vif0FromRdram(uint32_t offset, uint32_t byteCount);
    void vif1FromRdram(uint32_t offset, uint32_t byteCount);
    void submitGifPacket(int path, const uint8_t* bytes, uint32_t size, bool flushAfter,
                         bool directHl);
    void flushHeldPath3(bool flushAfter);

    VifRegisters& vif0Regs() { return vif0Regs_; }
    VifRegisters& vif1Regs() { return vif1Regs_; }
    bool path3Masked() const { return path3Masked_; }
    uint32_t directRemaining() const { return directRemaining_; }
    bool directRemainingHl() const { return directRemainingHl_; }
    size_t heldPath3Packets() const { return heldPath3_.size(); }
    uint64_t heldPath3Bytes() const { return heldPath3Bytes_; }
    // The GIF channel waits, busy, for PATH3 to be unmasked: sending its
    // transfers would hold more than the chain byte limit.
    bool gifWaitsForPath3() const { return gifWaitsForPath3_; }

    void setGifPacketCallback(GifPacketCallback callback) {
        gifPacketCallback_ = std::move(callback);
    }
    void setGifBatcher(GifPacketBatcher* batcher) { gifBatcher_ = batcher; }
    GifPacketBatcher* gifBatcher() const { return gifBatcher_; }
    void setVu1StartCallback(Vu1StartCallback callback) { vu1StartCallback_ = std::move(callback); }
    void setVu1ContinueCallback(Vu1ContinueCallback callback) {
        vu1ContinueCallback_ = std::move(callback);
    }

    // ---- Code regions ------------------------------------------------------

    void registerCodeRegion(uint32_t start, uint32_t end);
    bool isCodeAddress(uint32_t address) const;
    void markCodeModified(uint32_t address, uint32_t byteCount);
    const std::vector<CodeRegion>& codeRegions() const { return codeRegions_; }

private:
    // Guest memory blocks are whole pages from the system, zeroed.
    struct PageDeleter {
        PageDeleter() noexcept : bytes(0) {}
        explicit PageDeleter(size_t size) noexcept : bytes(size) {}
        size_t bytes;
        void operator()(uint8_t* p) const;
    };
    using Block = std::unique_ptr<uint8_t, PageDeleter>;
    static Block zeroedBlock(size_t bytes);

    void freeBlocks();
    // The scratchpad and RDRAM blocks of an access; a memory fault naming the
    // access when the memory was never initialised.
    uint8_t* scratchpadFor(const char* access, uint32_t address);
    uint8_t* rdramFor(const char* access, uint32_t address);

    // Register map helpers: no side effects, absent words read as 0.
    uint32_t reg(uint32_t address) const {
        auto it = ioRegisters_.find(address);
        return it == ioRegisters_.end() ? 0 : it->second;
    }
    bool hasReg(uint32_t address) const { return ioRegisters_.count(address) != 0; }
    // A new word bumps the generation, so cached lookups see it.
    void setReg(uint32_t address, uint32_t value) {
        auto [it, inserted] = ioRegisters_.try_emplace(address, value);
        if (inserted) {
            ++registerGeneration_;
        } else {
            it->second = value;
        }
    }

    // GS privileged access of the 32- and 64-bit paths.
    uint32_t gsPrivRead32(uint32_t address);
    uint64_t gsPrivRead64(uint32_t address);
    void gsPrivWrite32(uint32_t address, uint32_t value);
    void gsPrivWrite64(uint32_t address, uint64_t value);
    void countGsPoll();

    // Timer registers: true when the address is one.
    bool readTimerRegister(uint32_t address, uint32_t* value) const;
    bool writeTimerRegister(uint32_t address, uint32_t value);
    // The word an 8- or 16-bit store into the register space merges into: the
    // register's current value, with its write-one-to-clear and toggle bits
    // at 0 so that the lanes not written change nothing.
    uint32_t narrowMergeBase(uint32_t word) const;
    void writeVif1Register(uint32_t address, uint32_t value);

    // DMA internals.
    void startDmaChannel(uint32_t chcrAddress, int channel, uint32_t chcr);
    bool walkSourceChain(uint32_t chcrAddress, int channel, uint32_t chcr,
                         std::vector<uint8_t>& out);
    void bypassIpuTo(uint32_t chcr);
    // Host block and offset of a DMA address (after the scratchpad convention
    // and translation); null when it does not translate or lies in neither.
    uint8_t* dmaBlock(uint32_t address, uint32_t* offset, uint32_t* blockSize, bool* scratch);
    void appendWrapped(uint8_t* block, uint32_t blockSize, uint32_t offset, uint32_t bytes,
                       std::vector<uint8_t>& out);
    void sendNormalTransfer(const QueuedTransfer& transfer, int channel);
    void completeQueuedChannel(int channel);
    // Sends the GIF transfers that waited for PATH3 once it is unmasked; on
    // the game thread only (it runs runDmaChain).
    void resumeGifAfterPath3();

    template <bool Vif1> void processVifData(const uint8_t* data, uint32_t byteCount);
    template <bool Vif1>
    uint32_t unpack(VifRegisters& regs, uint32_t code, const uint8_t* data, uint32_t remaining,
                    bool* stop);
    void walkDirectTags(const uint8_t* bytes, uint32_t size, bool directHl);
    void deliverGifPacket(int path, const uint8_t* bytes, uint32_t size, bool directHl);

    // Blocks.
    Block rdram_;
    uint32_t rdramBytes_ = 0;
    Block scratchpad_;
    Block iopSideBlock_;
    Block gsLocalMemory_;
    Block vu0MicroOwned_, vu0DataOwned_, vu1MicroOwned_, vu1DataOwned_;
    uint8_t* vu0Micro_ = nullptr;
    uint8_t* vu0Data_ = nullptr;
    uint8_t* vu1Micro_ = nullptr;
    uint8_t* vu1Data_ = nullptr;
    bool vu1Borrowed_ = false;

    bool path3Sent_ = false;
    std::array<std::atomic<uint64_t>, 6> memoryStats_{};

    std::unordered_map<uint32_t, uint32_t> ioRegisters_;
    // Cached map entries of the timer step (unordered_map entries keep their
    // address until the map is cleared, which bumps the generation).
    uint64_t registerGeneration_ = 0;
    uint64_t cacheGeneration_ = ~0ull;
    uint32_t* cachedIpuFromChcr_ = nullptr;
    uint32_t* cachedGifStat_ = nullptr;

    std::array<uint64_t, gsPrivSlotCount> gsPriv_{};
    VifRegisters vif0Regs_{};
    VifRegisters vif1Regs_{};
    std::vector<TlbEntry> tlb_;

    GifPacketCallback gifPacketCallback_;
    GifPacketBatcher* gifBatcher_ = nullptr;
    Vu1StartCallback vu1StartCallback_;
    Vu1ContinueCallback vu1ContinueCallback_;

    bool path3Masked_ = false;
    uint32_t directRemaining_ = 0;
    bool directRemainingHl_ = false;
    std::vector<std::vector<uint8_t>> heldPath3_;
    uint64_t heldPath3Bytes_ = 0;
    bool gifWaitsForPath3_ = false;
    ClockSettleHook clockSettleHook_ = nullptr;
    void* clockSettleUser_ = nullptr;

    std::vector<QueuedTransfer> gifQueue_, vif0Queue_, vif1Queue_;

    std::mutex pendingLock_;
    std::vector<int32_t> pendingCompletions_;

    std::vector<CodeRegion> codeRegions_;
    // Bounds of all regions, so that stores outside them return at once.
    uint32_t codeLow_ = ~0u;
    uint32_t codeHigh_ = 0;

    std::array<EeTimer, 4> timers_{};
    uint32_t stalledChannel_ = 0;

    std::unique_ptr<IpuDevice> ipu_;
    bool ipuToEnded_ = false;
    bool ipuBypass_ = false;
};

// The VU0 blocks the VU engines use; initialize takes them instead of
// allocating when both are given (null, null drops the pair).
void setExternalVu0Memory(uint8_t* micro, uint8_t* data);
// The VU1 micro and data blocks of the VU recompiler, borrowed by initialize
// when both are given.
void setExternalVu1Memory(uint8_t* micro, uint8_t* data);
// The scratchpad of the initialised memory, for the fast guest-pointer
// helpers; null when none.
uint8_t* publishedScratchpad();
// VU1 window accesses, VIF1 register reads, VIF1 channel register reads,
// D_STAT reads, GS privileged accesses (counted with the memory perf log on).
void readRegisterPollCounters(uint64_t out[5]);
// Completions waiting in all memory objects.
uint64_t pendingDmaCompletionCount();

namespace detail {
extern std::atomic<uint64_t> pendingDmaCompletions;
} // namespace detail
// Whether any completion waits, in one load: the store services test it
// inline before they deliver interrupts.
inline bool dmaCompletionsPending() {
    return detail::pendingDmaCompletions.load(std::memory_order_acquire) != 0;
}

} // namespace veskar2
