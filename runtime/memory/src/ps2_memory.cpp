/*
 * Routes guest loads and stores to host memory, devices or registers. The typed accessors
 * translate the address and then choose a target by where it lands: scratchpad, RDRAM, a VU
 * window, a FIFO or the register space. GS privileged registers are caught before translation in
 * the 32- and 64-bit accessors. The blocks exist only after initialize has succeeded; until then
 * scratchpad and RDRAM accesses throw GuestMemoryFault. Writes to VU micro memory raise a
 * generation counter, and RDRAM writes of 32 bits and wider are reported to markCodeModified.
 */
#include "runtime/memory/ps2_memory.h"

#include "internal.h"
#include "runtime/memory/ee_registers.h"
#include "runtime/memory/switches.h"

#include "platform/log.h"
#include "platform/page_memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace veskar2 {

namespace detail {

std::atomic<uint64_t> pollCounters[5];
// A total over all PS2Memory instances: each one takes off the size of its own queue when it is
// reinitialized or destroyed.
std::atomic<uint64_t> pendingDmaCompletions{0};

void countPoll(PollCounter which) {
    // The counters stand still while the performance log is off. Relaxed order is enough because
    // no other data is published through them.
    if (memoryPerfLogEnabled()) {
        pollCounters[which].fetch_add(1, std::memory_order_relaxed);
    }
}

std::string hexText(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

} // namespace detail

using namespace detail;

namespace {

// Set by the last successful allocation in initialize, whichever instance ran it. Readers go
// through publishedScratchpad, whose acquire load pairs with the release store there.
std::atomic<uint8_t*> gScratchpad{nullptr};
uint8_t* gExternalVu0Micro = nullptr;
uint8_t* gExternalVu0Data = nullptr;
uint8_t* gExternalVu1Micro = nullptr;
uint8_t* gExternalVu1Data = nullptr;

[[noreturn]] void fault(const char* what, uint32_t address) {
    throw GuestMemoryFault(std::string(what) + "0x" + hexText(address), address);
}

[[noreturn]] void notInitialized(const char* access, uint32_t address) {
    throw GuestMemoryFault(std::string(access) +
                               ": guest memory is not initialized, at address: 0x" +
                               hexText(address),
                           address);
}

inline bool inRegisterSpace(uint32_t p) {
    // One unsigned comparison covers both bounds, since an address below the start wraps to a huge
    // difference. The end address itself is included.
    return p - ee::registerSpaceBegin <= ee::registerSpaceEnd - ee::registerSpaceBegin;
}
inline bool inGsPriv(uint32_t address) {
    return address - ee::gsPrivBegin <= ee::gsPrivEnd - ee::gsPrivBegin;
}
inline bool isCsr(uint32_t address) {
    // Spans all 8 bytes, so a 32-bit access to the upper half at offset 4 is treated as CSR too.
    return address - ee::gsCsr <= 7;
}

} // namespace

// Read only by initialize, so it has to be called before that, and it counts only when both
// pointers are non-null. The caller keeps ownership, and each buffer must hold vu0MemorySize bytes
// because initialize clears it.
void setExternalVu0Memory(uint8_t* micro, uint8_t* data) {
    gExternalVu0Micro = micro;
    gExternalVu0Data = data;
}

// The same contract as for VU0, with vu1MemorySize bytes per buffer; initialize also records the
// loan in vu1Borrowed_.
void setExternalVu1Memory(uint8_t* micro, uint8_t* data) {
    gExternalVu1Micro = micro;
    gExternalVu1Data = data;
}

uint8_t* publishedScratchpad() {
    return gScratchpad.load(std::memory_order_acquire);
}

void readRegisterPollCounters(uint64_t out[5]) {
    // Each counter is loaded on its own, so the five values are not one consistent snapshot.
    for (int i = 0; i < 5; ++i) {
        out[i] = pollCounters[i].load(std::memory_order_relaxed);
    }
}

uint64_t pendingDmaCompletionCount() {
    return pendingDmaCompletions.load(std::memory_order_acquire);
}

void PS2Memory::PageDeleter::operator()(uint8_t* p) const {
    freePages(p, bytes);
}

PS2Memory::Block PS2Memory::zeroedBlock(size_t bytes) {
    uint8_t* block = allocatePages(bytes);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // The deleter carries the byte count because freePages needs it along with the pointer.
    return Block(block, PageDeleter(bytes));
}

PS2Memory::PS2Memory() : ipu_(makeIpu()) {
    // The lambda captures this, so the object must stay at the same address for as long as the
    // device can call its input source.
    ipu_->setInputSource([this](uint8_t* destination, uint32_t maxQuads) {
        return readIpuTo(destination, maxQuads);
    });
    // Construction withdraws the published scratchpad, whichever instance published it; the
    // pointer returns with the next initialize.
    gScratchpad.store(nullptr, std::memory_order_release);
}

PS2Memory::~PS2Memory() {
    freeBlocks();
    ++registerGeneration_;
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        // Subtracted under the same lock as the clear, so the amount taken off the process-wide
        // total matches the queue being emptied.
        pendingDmaCompletions.fetch_sub(pendingCompletions_.size(), std::memory_order_acq_rel);
        pendingCompletions_.clear();
    }
}

void PS2Memory::setIpu(std::unique_ptr<IpuDevice> ipu) {
    // A null argument selects the absent device, which keeps ipu_ non-null for the register and
    // FIFO paths that use it unchecked.
    ipu_ = ipu ? std::move(ipu) : makeAbsentIpu();
    // The new device knows nothing of the old one's source, so it has to be bound again.
    ipu_->setInputSource([this](uint8_t* destination, uint32_t maxQuads) {
        return readIpuTo(destination, maxQuads);
    });
}

void PS2Memory::freeBlocks() {
    rdram_.reset();
    rdramBytes_ = 0;
    uint8_t* expected = scratchpad_.get();
    if (expected != nullptr) {
        // Withdraws the pointer only if it is still this instance's block; another instance may
        // have published its own since. It happens before the block is freed, so no new reader can
        // pick up a dead pointer.
        gScratchpad.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    scratchpad_.reset();
    iopSideBlock_.reset();
    gsLocalMemory_.reset();
    vu0MicroOwned_.reset();
    vu0DataOwned_.reset();
    vu1MicroOwned_.reset();
    vu1DataOwned_.reset();
    // These point either into the owned blocks just released or at external memory, which is
    // dropped here but not freed.
    vu0Micro_ = vu0Data_ = vu1Micro_ = vu1Data_ = nullptr;
    vu1Borrowed_ = false;
}

// May be called again on a live object: the old blocks are freed first, so pointers into them
// become invalid. It returns false with all blocks released when an allocation throws.
bool PS2Memory::initialize(uint64_t rdramBytes) {
    freeBlocks();
    path3Sent_ = false;
    for (int i = 0; i < 4; ++i) {
        memoryStats_[i].store(0, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        pendingDmaCompletions.fetch_sub(pendingCompletions_.size(), std::memory_order_acq_rel);
        pendingCompletions_.clear();
    }
    codeRegions_.clear();
    codeLow_ = ~0u;
    codeHigh_ = 0;
    path3Masked_ = false;
    heldPath3_.clear();
    heldPath3Bytes_ = 0;
    gifWaitsForPath3_ = false;
    directRemaining_ = 0;
    directRemainingHl_ = false;
    timers_ = {};
    try {
        // Every access path indexes RDRAM up to 32 MiB, so a smaller request
        // still gets the whole block.
        const uint64_t bytes = rdramBytes < rdramSize ? rdramSize : rdramBytes;
        rdram_ = zeroedBlock(bytes);
        // The size is kept in 32 bits, so a request of 4 GiB or more is recorded as 0xFFFFFFFF
        // although the block has the full size.
        rdramBytes_ = static_cast<uint32_t>(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes);
        scratchpad_ = zeroedBlock(scratchpadSize);
        gScratchpad.store(scratchpad_.get(), std::memory_order_release);
        tlb_.assign(tlbSize, TlbEntry{});
        iopSideBlock_ = zeroedBlock(iopSideBlockSize);
        ioRegisters_.clear();
        ++registerGeneration_;
        gsPriv_.fill(0);
        std::atomic_ref<uint64_t>(gsPriv_[gsCsrSlot]).store(0);
        gsPriv_[gsDispfb1] = 0x1400;
        gsPriv_[gsDispfb2] = 0x1400;
        gsPriv_[gsDisplay1] = 0x001BF27F00000000ull;
        gsPriv_[gsDisplay2] = 0x001BF27F00000000ull;
        gsLocalMemory_ = zeroedBlock(gsLocalMemorySize);
        // Both pointers or neither: with just one set, VU0 gets two owned blocks and the external
        // one is ignored.
        if (gExternalVu0Micro != nullptr && gExternalVu0Data != nullptr) {
            vu0Micro_ = gExternalVu0Micro;
            vu0Data_ = gExternalVu0Data;
        } else {
            vu0MicroOwned_ = zeroedBlock(vu0MemorySize);
            vu0DataOwned_ = zeroedBlock(vu0MemorySize);
            vu0Micro_ = vu0MicroOwned_.get();
            vu0Data_ = vu0DataOwned_.get();
        }
        // External buffers can still hold data from earlier use, so they are cleared like fresh
        // ones.
        std::memset(vu0Micro_, 0, vu0MemorySize);
        std::memset(vu0Data_, 0, vu0MemorySize);
        if (gExternalVu1Micro != nullptr && gExternalVu1Data != nullptr) {
            vu1Micro_ = gExternalVu1Micro;
            vu1Data_ = gExternalVu1Data;
            vu1Borrowed_ = true;
        } else {
            vu1MicroOwned_ = zeroedBlock(vu1MemorySize);
            vu1DataOwned_ = zeroedBlock(vu1MemorySize);
            vu1Micro_ = vu1MicroOwned_.get();
            vu1Data_ = vu1DataOwned_.get();
        }
        std::memset(vu1Micro_, 0, vu1MemorySize);
        std::memset(vu1Data_, 0, vu1MemorySize);
        memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
        memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
        vif0Regs_ = {};
        vif1Regs_ = {};
    } catch (const std::exception& e) {
        log::print(log::blocks::err, "Error initializing PS2 memory: %s\n", e.what());
        log::flush(log::Stream::err);
        // Releases what was allocated before the failure, and withdraws the scratchpad pointer
        // that may already be published.
        freeBlocks();
        return false;
    }
    return true;
}

// ---- Translation ----------------------------------------------------------

uint32_t PS2Memory::translate(uint32_t address) const {
    // The result for scratchpad addresses is an offset into that block, which overlaps the offsets
    // of low RDRAM. Callers therefore have to test the original address with isScratchpadAddress
    // before they compare the result with rdramSize.
    if (address - 0x70000000u <= 0x3FFFu) {
        return address - 0x70000000u;
    }
    if ((address & 0x80000000u) && (address & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFFu) {
        return (address & 0x7FFFFFFFu) - 0x70000000u;
    }
    // This window reaches RDRAM only: the mask keeps 25 bits, so 0x20100000 and 0x22100000 both
    // become 0x00100000.
    if (address >= 0x20000000u && address <= 0x3FFFFFFFu) {
        return address & 0x01FFFFFFu;
    }
    // 29 bits survive here, so device addresses stay reachable as well: 0x80100000 becomes
    // 0x00100000 and 0xB0003000 becomes 0x10003000.
    if (address >= 0x80000000u && address <= 0xBFFFFFFFu) {
        return address & 0x1FFFFFFFu;
    }
    if (address >= 0xC0000000u) {
        // Entries are tried in index order and the first valid match wins, so overlapping mappings
        // depend on their index.
        for (const TlbEntry& e : tlb_) {
            if (!e.valid) {
                continue;
            }
            // m marks the bits taken from the address itself. With mask 0 it is 0xFFF, a 4 KiB
            // page: page 0xC0001000 and frame 0x123 turn 0xC0001234 into 0x00123234.
            const uint32_t m = (e.mask & 0x01FFE000u) | 0xFFFu;
            if ((address & ~m) == (e.page & ~m)) {
                return (address & m) | (e.frame << 12);
            }
        }
        fault("TLB miss for address: ", address);
    }
    return address;
}

bool PS2Memory::setTlbEntry(uint32_t index, uint32_t page, uint32_t frame, uint32_t mask,
                            uint8_t valid) {
    if (index >= tlb_.size()) {
        return false;
    }
    // page is an address with its low 12 bits dropped, while frame is a page number that translate
    // shifts left by 12. initialize resets the table, so mappings have to be set after it.
    tlb_[index] = TlbEntry{page & 0xFFFFF000u, frame & 0xFFFFFu, mask & 0x01FFE000u, valid};
    return true;
}

void PS2Memory::checkRange(uint32_t offset, uint64_t bytes, uint64_t blockSize, const char* access,
                           uint32_t address) {
    // Adding in 64 bits keeps an offset near 4 GiB from wrapping to a small sum that would pass.
    if (static_cast<uint64_t>(offset) + bytes <= blockSize) {
        return;
    }
    throw GuestMemoryFault(std::string(access) + " out-of-bounds at address: 0x" + hexText(address),
                           address);
}

uint8_t* PS2Memory::scratchpadFor(const char* access, uint32_t address) {
    uint8_t* block = scratchpad_.get();
    if (block == nullptr) [[unlikely]] {
        notInitialized(access, address);
    }
    return block;
}

uint8_t* PS2Memory::rdramFor(const char* access, uint32_t address) {
    uint8_t* block = rdram_.get();
    if (block == nullptr) [[unlikely]] {
        notInitialized(access, address);
    }
    return block;
}

// Finds the VU block behind a physical address and returns its base, not the addressed byte, so
// that writers can compare it with vu0Micro_ and vu1Micro_. It returns null outside the windows,
// for an access that crosses a window's end and for a missing block; the two outputs are set only
// on success.
uint8_t* PS2Memory::vuWindow(uint32_t physical, uint32_t byteCount, uint32_t* offsetInBlock,
                             uint32_t* blockSize) {
    struct Window {
        uint32_t begin;
        uint32_t size;
        uint8_t* PS2Memory::*block;
        bool vu1;
    };
    static constexpr Window windows[] = {
        {0x11000000u, vu0MemorySize, &PS2Memory::vu0Micro_, false},
        {0x11004000u, vu0MemorySize, &PS2Memory::vu0Data_, false},
        {0x11008000u, vu1MemorySize, &PS2Memory::vu1Micro_, true},
        {0x1100C000u, vu1MemorySize, &PS2Memory::vu1Data_, true},
    };
    for (const Window& w : windows) {
        // Wraps for addresses below the window, so the single test against the size rejects both
        // sides.
        const uint32_t offset = physical - w.begin;
        if (offset >= w.size) {
            continue;
        }
        if (static_cast<uint64_t>(offset) + byteCount > w.size) {
            return nullptr;
        }
        uint8_t* block = this->*w.block;
        if (block == nullptr) {
            return nullptr;
        }
        // VU1 accesses are counted and announced to the observer before the caller touches the
        // data, for reads and writes alike.
        if (w.vu1) {
            countPoll(pollVu1Window);
            notifyVifObserver(VifEvent::vu1WindowAccess);
        }
        *offsetInBlock = offset;
        *blockSize = w.size;
        return block;
    }
    return nullptr;
}

int PS2Memory::gsPrivSlot(uint32_t address) {
    const uint32_t offset = (address - ee::gsPrivBegin) & ~7u;
    // Registers up to 0xE0 sit 16 bytes apart and map straight to slots: offset 0x74 rounds down
    // to 0x70 and gives slot 7. Offset 0x18 is in a gap and ends in -1, which callers treat as
    // read zero and ignore writes.
    if (offset <= 0xE0 && (offset & 0xF) == 0) {
        return static_cast<int>(offset >> 4);
    }
    switch (offset) {
    case 0x1010:
        return gsImr;
    case 0x1040:
        return gsBusdir;
    case 0x1080:
        return gsSiglblid;
    default:
        return -1;
    }
}

// The GS reads the display registers and the vblank count from other
// threads, so every slot is accessed whole and atomically.
uint64_t PS2Memory::gsPrivLoad(int slot) const {
    // atomic_ref needs a non-const object; the cast is sound because only a load follows.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(gsPriv_[slot]))
        .load(std::memory_order_acquire);
}

uint64_t PS2Memory::csr() const {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(gsPriv_[gsCsrSlot]))
        .load(std::memory_order_acquire);
}

// ---- GS privileged registers ---------------------------------------------

void PS2Memory::countGsPoll() {
    countPoll(pollGsPriv);
}

uint32_t PS2Memory::gsPrivRead32(uint32_t address) {
    // Picks the half of the 64-bit register: 0 for the low word and 32 for the word at offset 4.
    const unsigned shift = 8 * (address & 7);
    if (isCsr(address)) {
        return static_cast<uint32_t>(csr() >> shift);
    }
    const int slot = gsPrivSlot(address);
    return slot < 0 ? 0 : static_cast<uint32_t>(gsPrivLoad(slot) >> shift);
}

uint64_t PS2Memory::gsPrivRead64(uint32_t address) {
    if (isCsr(address)) {
        return csr();
    }
    const int slot = gsPrivSlot(address);
    return slot < 0 ? 0 : gsPrivLoad(slot);
}

void PS2Memory::gsPrivWrite32(uint32_t address, uint32_t value) {
    const unsigned shift = 8 * (address & 7);
    if (isCsr(address)) {
        std::atomic_ref<uint64_t> csrRef(gsPriv_[gsCsrSlot]);
        uint64_t old = csrRef.load(std::memory_order_acquire);
        uint64_t next;
        // A failed exchange reloads old, and next is worked out again from it, so a bit that
        // another thread sets in the meantime is not lost. For the low word, old bits 3 and a
        // written 1 leave 2: bit 0 is cleared and bit 1 stays.
        do {
            if (shift == 0) {
                // SIGNAL and FINISH are cleared by writing 1.
                next = (old & 0xFFFFFFFF00000000ull) | (value & 0xFFFFFFFCu) | (old & 3 & ~value);
            } else {
                // The upper word is simply replaced; the write-1-to-clear rule concerns only the
                // low one.
                next = (old & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32);
            }
        } while (!csrRef.compare_exchange_weak(old, next, std::memory_order_acq_rel));
        return;
    }
    const int slot = gsPrivSlot(address);
    if (slot < 0) {
        return;
    }
    // Selects the half being written. The loop below puts it in place while keeping the other half
    // as it stands at the moment of the exchange.
    const uint64_t mask = 0xFFFFFFFFull << shift;
    std::atomic_ref<uint64_t> ref(gsPriv_[slot]);
    uint64_t old = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(old, (old & ~mask) | (static_cast<uint64_t>(value) << shift),
                                      std::memory_order_acq_rel)) {
    }
}

void PS2Memory::gsPrivWrite64(uint32_t address, uint64_t value) {
    if (isCsr(address)) {
        std::atomic_ref<uint64_t> csrRef(gsPriv_[gsCsrSlot]);
        uint64_t old = csrRef.load(std::memory_order_acquire);
        uint64_t next;
        do {
            // Bits 2 to 63 take the new value, while the two lowest are cleared where a 1 is
            // written: old 3 with value 2 leaves 1.
            next = (value & ~3ull) | (old & 3 & ~value);
        } while (!csrRef.compare_exchange_weak(old, next, std::memory_order_acq_rel));
        return;
    }
    const int slot = gsPrivSlot(address);
    if (slot >= 0) {
        // No exchange loop is needed, as the write replaces the whole slot.
        std::atomic_ref<uint64_t>(gsPriv_[slot]).store(value, std::memory_order_release);
    }
}

// ---- Reads -----------------------------------------------------------------

uint64_t PS2Memory::read8(uint32_t address) {
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        return scratchpadFor("read8", address)[p];
    }
    if (p < rdramSize) {
        return rdramFor("read8", address)[p];
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 1, &offset, &size)) {
        return block[offset];
    }
    if (inRegisterSpace(p)) {
        // Registers are read as aligned words and the byte is cut out afterwards: p & 3 equal to 2
        // yields bits 16 to 23.
        return (readIORegister(p & ~3u) >> (8 * (p & 3))) & 0xFF;
    }
    return 0;
}

uint64_t PS2Memory::read16(uint32_t address) {
    if (address & 1) {
        fault("Unaligned 16-bit read at address: ", address);
    }
    const uint32_t p = translate(address);
    uint16_t v;
    if (isScratchpadAddress(address)) {
        checkRange(p, 2, scratchpadSize, "read16 scratchpad", address);
        std::memcpy(&v, scratchpadFor("read16", address) + p, 2);
        return v;
    }
    if (p < rdramSize) {
        checkRange(p, 2, rdramSize, "read16 rdram", address);
        std::memcpy(&v, rdramFor("read16", address) + p, 2);
        return v;
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 2, &offset, &size)) {
        checkRange(offset, 2, size, "read16 vu", address);
        std::memcpy(&v, block + offset, 2);
        return v;
    }
    if (inRegisterSpace(p)) {
        // p is even here, so p & 2 alone selects the lower or upper half of the word.
        return (readIORegister(p & ~3u) >> (8 * (p & 2))) & 0xFFFF;
    }
    return 0;
}

uint64_t PS2Memory::read32(uint32_t address) {
    if (address & 3) {
        fault("Unaligned 32-bit read at address: ", address);
    }
    // Tested on the guest address, before translation, so these registers never reach
    // readIORegister from here.
    if (inGsPriv(address)) {
        countGsPoll();
        return gsPrivRead32(address);
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 4, scratchpadSize, "read32 scratchpad", address);
        return load32(scratchpadFor("read32", address) + p);
    }
    if (p < rdramSize) {
        checkRange(p, 4, rdramSize, "read32 rdram", address);
        return load32(rdramFor("read32", address) + p);
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 4, &offset, &size)) {
        checkRange(offset, 4, size, "read32 vu", address);
        return load32(block + offset);
    }
    if (inRegisterSpace(p)) {
        return readIORegister(p);
    }
    return 0;
}

uint64_t PS2Memory::read64(uint32_t address) {
    if (address & 7) {
        fault("Unaligned 64-bit read at address: ", address);
    }
    if (inGsPriv(address)) {
        countGsPoll();
        return gsPrivRead64(address);
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 8, scratchpadSize, "read64 scratchpad", address);
        return load64(scratchpadFor("read64", address) + p);
    }
    if (p < rdramSize) {
        checkRange(p, 8, rdramSize, "read64 rdram", address);
        return load64(rdramFor("read64", address) + p);
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 8, &offset, &size)) {
        checkRange(offset, 8, size, "read64 vu", address);
        return load64(block + offset);
    }
    if (address >= ee::ipuCmd && address <= ee::ipuRegsEnd) {
        // Runs ahead of the register reads, so the value reflects the device after servicing. The
        // low word is read before the high one.
        serviceIpuFrom();
        const uint64_t lo = ipu_->readRegister(address);
        const uint64_t hi = ipu_->readRegister(address + 4);
        return lo | (hi << 32);
    }
    // The test uses the guest address, not p. A register reached through a mirror such as
    // 0xB0003000 is read as two words, and read32 translates each again. Addresses that nothing
    // claims also come this way and give 0.
    if (!inRegisterSpace(address)) {
        const uint64_t lo = read32(address);
        const uint64_t hi = read32(address + 4);
        return lo | (hi << 32);
    }
    // Both words come from reg() here, whereas read32 goes through readIORegister.
    return static_cast<uint64_t>(reg(address)) | (static_cast<uint64_t>(reg(address + 4)) << 32);
}

Quad PS2Memory::read128(uint32_t address) {
    if (address & 15) {
        fault("Unaligned 128-bit read at address: ", address);
    }
    const uint32_t p = translate(address);
    Quad q{};
    if (isScratchpadAddress(address)) {
        checkRange(p, 16, scratchpadSize, "read128 scratchpad", address);
        std::memcpy(q.bytes, scratchpadFor("read128", address) + p, 16);
        return q;
    }
    if (p == ee::ipuOutFifo) {
        // The result of the pop is ignored: q starts out as zeros, and the guest gets whatever the
        // device left in it.
        ipu_->popOutputQuadword(q.bytes);
        serviceIpuFrom();
        return q;
    }
    if (p >= rdramSize) {
        uint32_t offset, size;
        // Above RDRAM only the VU windows supply data at this width; other addresses, registers
        // included, read as zeros.
        if (uint8_t* block = vuWindow(p, 16, &offset, &size)) {
            checkRange(offset, 16, size, "read128 vu", address);
            std::memcpy(q.bytes, block + offset, 16);
        }
        return q;
    }
    checkRange(p, 16, rdramSize, "read128 rdram", address);
    std::memcpy(q.bytes, rdramFor("read128", address) + p, 16);
    return q;
}

// ---- Writes ----------------------------------------------------------------

void PS2Memory::write8(uint32_t address, uint8_t value) {
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        scratchpadFor("write8", address)[p] = value;
        return;
    }
    if (p >= rdramSize) {
        uint32_t offset, size;
        if (uint8_t* block = vuWindow(p, 1, &offset, &size)) {
            block[offset] = value;
            // The counters track micro memory only, so writes to the VU data windows leave them
            // alone. The other write widths repeat this pattern.
            if (block == vu0Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
            } else if (block == vu1Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
            }
            return;
        }
    } else {
        rdramFor("write8", address)[p] = value;
        return;
    }
    if (inRegisterSpace(p)) {
        const uint32_t word = p & ~3u;
        const unsigned shift = 8 * (p & 3);
        // Registers are written as whole words, so the other three bytes come from
        // narrowMergeBase: with a base of 0x11223344, writing 0xAB at byte 1 gives 0x1122AB44.
        const uint32_t merged =
            (narrowMergeBase(word) & ~(0xFFu << shift)) | (uint32_t{value} << shift);
        writeIORegister(word, merged);
    }
}

void PS2Memory::write16(uint32_t address, uint16_t value) {
    if (address & 1) {
        fault("Unaligned 16-bit write at address: ", address);
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 2, scratchpadSize, "write16 scratchpad", address);
        std::memcpy(scratchpadFor("write16", address) + p, &value, 2);
        return;
    }
    if (p < rdramSize) {
        checkRange(p, 2, rdramSize, "write16 rdram", address);
        std::memcpy(rdramFor("write16", address) + p, &value, 2);
        return;
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 2, &offset, &size)) {
        checkRange(offset, 2, size, "write16 vu", address);
        std::memcpy(block + offset, &value, 2);
        if (block == vu0Micro_) {
            memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
        } else if (block == vu1Micro_) {
            memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
        }
        return;
    }
    if (inRegisterSpace(p)) {
        const uint32_t word = p & ~3u;
        const unsigned shift = 8 * (p & 2);
        // Same merge with a 16-bit lane: 0xBEEF at byte offset 2 over 0x11223344 gives 0xBEEF3344.
        const uint32_t merged =
            (narrowMergeBase(word) & ~(0xFFFFu << shift)) | (uint32_t{value} << shift);
        writeIORegister(word, merged);
    }
}

void PS2Memory::write32(uint32_t address, uint32_t value) {
    if (address & 3) {
        fault("Unaligned 32-bit write at address: ", address);
    }
    if (inGsPriv(address)) {
        countGsPoll();
        gsPrivWrite32(address, value);
        return;
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 4, scratchpadSize, "write32 scratchpad", address);
        store32(scratchpadFor("write32", address) + p, value);
        return;
    }
    if (p < rdramSize) {
        checkRange(p, 4, rdramSize, "write32 rdram", address);
        // Gets the guest address as the program used it, not the translated offset p.
        markCodeModified(address, 4);
        store32(rdramFor("write32", address) + p, value);
        return;
    }
    uint32_t offset, size;
    if (uint8_t* block = vuWindow(p, 4, &offset, &size)) {
        checkRange(offset, 4, size, "write32 vu", address);
        store32(block + offset, value);
        if (block == vu0Micro_) {
            memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
        } else if (block == vu1Micro_) {
            memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
        }
        return;
    }
    if (inRegisterSpace(p)) {
        writeIORegister(p, value);
    }
}

void PS2Memory::write64(uint32_t address, uint64_t value) {
    if (address & 7) {
        fault("Unaligned 64-bit write at address: ", address);
    }
    if (inGsPriv(address)) {
        // Stored as one 64-bit value, so other threads do not see a half-written register as they
        // could with two 32-bit writes.
        gsPrivWrite64(address, value);
        return;
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 8, scratchpadSize, "write64 scratchpad", address);
        std::memcpy(scratchpadFor("write64", address) + p, &value, 8);
        return;
    }
    uint32_t offset, size;
    if (p >= rdramSize) {
        if (uint8_t* block = vuWindow(p, 8, &offset, &size)) {
            checkRange(offset, 8, size, "write64 vu", address);
            std::memcpy(block + offset, &value, 8);
            if (block == vu0Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
            } else if (block == vu1Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
            }
            return;
        }
    } else {
        checkRange(p, 8, rdramSize, "write64 rdram", address);
        markCodeModified(address, 8);
        std::memcpy(rdramFor("write64", address) + p, &value, 8);
        return;
    }
    if (inRegisterSpace(p)) {
        // Low word first, then high: any effect of the register at address + 4 comes after that of
        // the one at address.
        write32(address, static_cast<uint32_t>(value));
        write32(address + 4, static_cast<uint32_t>(value >> 32));
    }
}

void PS2Memory::write128(uint32_t address, const Quad& value) {
    if (address & 15) {
        fault("Unaligned 128-bit write at address: ", address);
    }
    const uint32_t p = translate(address);
    if (isScratchpadAddress(address)) {
        checkRange(p, 16, scratchpadSize, "write128 scratchpad", address);
        std::memcpy(scratchpadFor("write128", address) + p, value.bytes, 16);
        return;
    }
    // The FIFO addresses have to be caught before the generic register path, which would split the
    // quadword into single register writes.
    if (p == ee::vif0Fifo) {
        processVif0Data(value.bytes, 16);
        return;
    }
    if (p == ee::vif1Fifo) {
        // The hook is offered the quadword first, and a true result means it has taken it, so
        // processVif1Data is skipped. The copy is made only when a hook is installed.
        if (vif1SendHookInstalled()) {
            std::vector<uint8_t> bytes(value.bytes, value.bytes + 16);
            if (callVif1SendHook(*this, bytes)) {
                return;
            }
        }
        processVif1Data(value.bytes, 16);
        return;
    }
    if (p == ee::ipuInFifo) {
        ipu_->writeInFifo(value.bytes);
        return;
    }
    if (p >= rdramSize) {
        uint32_t offset, size;
        if (uint8_t* block = vuWindow(p, 16, &offset, &size)) {
            checkRange(offset, 16, size, "write128 vu", address);
            std::memcpy(block + offset, value.bytes, 16);
            if (block == vu0Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu0MicroGeneration)].fetch_add(1);
            } else if (block == vu1Micro_) {
                memoryStats_[static_cast<int>(MemoryStat::vu1MicroGeneration)].fetch_add(1);
            }
            return;
        }
    } else {
        checkRange(p, 16, rdramSize, "write128 rdram", address);
        markCodeModified(address, 16);
        std::memcpy(rdramFor("write128", address) + p, value.bytes, 16);
        return;
    }
    if (inRegisterSpace(p)) {
        // Goes out as two 64-bit halves, low one first. Ordinary registers are split again by
        // write64, which makes four word writes in ascending order.
        write64(address, value.lo());
        write64(address + 8, value.hi());
    }
}

// ---- Host views --------------------------------------------------------------

uint8_t* PS2Memory::guestQuadPointer(uint32_t address) {
    uint32_t converted = address;
    // The DMA form of a scratchpad address: 0x80000010 becomes 0x70000010. Left alone, translate
    // would take it for RDRAM offset 0x10.
    if ((address & 0x80000000u) && (address & 0x7FFFFFFFu) < 0x4000u) {
        converted = 0x70000000u + (address & 0x3FFFu);
    }
    uint32_t p;
    try {
        p = translate(converted);
    } catch (const GuestMemoryFault&) {
        return nullptr;
    }
    if (isScratchpadAddress(converted)) {
        if (scratchpad_ == nullptr || p + 16u > scratchpadSize) {
            return nullptr;
        }
        return scratchpad_.get() + p;
    }
    // The p >= rdramSize test comes first so that the subtraction cannot wrap. With 8 bytes left
    // before the end, the result is null.
    if (rdram_ == nullptr || p >= rdramSize || rdramSize - p < 16) {
        return nullptr;
    }
    return rdram_.get() + p;
}

// Appends to out and leaves its existing content in place; when it returns false, out is
// unchanged. Only scratchpad and RDRAM can be copied, and a range may not run past the end of its
// block.
bool PS2Memory::copyGuestRange(uint32_t address, uint32_t byteCount, std::vector<uint8_t>& out) {
    uint32_t converted = address;
    if ((address & 0x80000000u) && (address & 0x7FFFFFFFu) < 0x4000u) {
        converted = 0x70000000u + (address & 0x3FFFu);
    }
    uint32_t p;
    try {
        p = translate(converted);
    } catch (const GuestMemoryFault&) {
        return false;
    }
    const uint8_t* block;
    uint32_t size;
    if (isScratchpadAddress(converted)) {
        block = scratchpad_.get();
        size = scratchpadSize;
    } else {
        block = rdram_.get();
        size = rdramSize;
    }
    // Comparing with the space left avoids the sum p + byteCount, which could wrap for a huge
    // byteCount. A count of 0 succeeds as long as p lies inside the block.
    if (block == nullptr || p >= size || size - p < byteCount) {
        return false;
    }
    out.insert(out.end(), block + p, block + p + byteCount);
    return true;
}

} // namespace veskar2
