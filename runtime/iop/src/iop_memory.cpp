/*
 * Models the IOP's address space: RAM with its block allocator, scratchpad, interrupt registers,
 * SIO2, SPU2 and their DMA channels. Each access is turned into a physical address and goes to RAM
 * first, then to the device that owns the range, with a plain register map for the rest. Writes to
 * DMA control registers start transfers, and finished work is queued as interrupts for the caller
 * to take. Sound goes either to an external engine set through callbacks or to the built-in model.
 * Changes to RAM also feed a write counter, a map of written bytes and an optional write log,
 * which have to stay in step.
 */
#include "runtime/iop/iop_memory.h"

#include "iop_sio2.h"
#include "iop_spu2_model.h"

#include <algorithm>
#include <cstring>

namespace plexo::iop {
namespace {

constexpr uint32_t scratchpadStart = 0x1F800000;
constexpr uint32_t interruptStatusRegister = 0x1F801070;
constexpr uint32_t interruptMaskRegister = 0x1F801074;
constexpr uint32_t interruptControlRegister = 0x1F801078;
constexpr uint32_t dma4Address = 0x1F8010C0;
constexpr uint32_t dma4Control = 0x1F8010C8;
constexpr uint32_t dma7Address = 0x1F801500;
constexpr uint32_t dma7Control = 0x1F801508;
constexpr uint32_t dma11Control = 0x1F801548;
constexpr uint32_t dma12Control = 0x1F801558;
constexpr uint32_t sio2Start = 0x1F808200;
constexpr uint32_t sio2End = 0x1F808284;
constexpr uint32_t sio2DataIn = 0x1F808260;
constexpr uint32_t sio2DataOut = 0x1F808264;
constexpr uint32_t spu2Start = 0x1F900000;
constexpr uint32_t spu2End = 0x1F900800;
// Set in a DMA control register to start a transfer and cleared when it has finished. Each channel
// keeps its address 8 bytes and its block register 4 bytes below the control register.
constexpr uint32_t busy = 1u << 24;

IopSpu2Callbacks engineCallbacks;
std::atomic<bool> engineOn{false};

bool inRam(uint32_t phys) {
    return phys < iopRamBytes;
}

bool inScratchpad(uint32_t phys) {
    return phys >= scratchpadStart && phys < scratchpadStart + iopScratchpadBytes;
}

bool inSpu2(uint32_t phys) {
    return phys >= spu2Start && phys < spu2End;
}

uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// A zero count field in a DMA block register stands for one.
uint32_t orOne(uint32_t value) {
    return value ? value : 1;
}

} // namespace

void iopSetSpu2Callbacks(const IopSpu2Callbacks& callbacks) {
    engineCallbacks = callbacks;
    // The engine counts as active only with these four callbacks; dmaAddress is optional and
    // tested where it is used. The release store comes after the copy, so a thread that sees the
    // flag set also sees the callbacks.
    engineOn.store(callbacks.readRegister && callbacks.writeRegister && callbacks.dmaStart &&
                       callbacks.advance,
                   std::memory_order_release);
}

bool spu2EngineActive() {
    return engineOn.load(std::memory_order_acquire);
}

IopSpu2Callbacks iopSpu2Callbacks() {
    return engineCallbacks;
}

std::atomic<uint32_t>& iopSpu2PendingFlags() {
    static std::atomic<uint32_t> flags{0};
    return flags;
}

// A plain vector without a lock: filling it and draining it must not overlap.
std::vector<int16_t>& iopSpu2PendingOutput() {
    static std::vector<int16_t> samples;
    return samples;
}

// The SPU2 model receives a pointer into ram_, so ram_ has to be declared before spu2_ and must
// not be resized later.
IopMemory::IopMemory()
    : ram_(iopRamBytes, 0), written_(iopRamBytes, 0), scratchpad_(iopScratchpadBytes, 0),
      sio2_(std::make_unique<detail::IopSio2>()),
      spu2_(std::make_unique<detail::IopSpu2Model>(ram_.data(), iopRamBytes)) {
    sio2_->reset();
    spu2_->reset();
}

// Defined here, where the SIO2 and SPU2 types are complete, as unique_ptr needs for deletion.
IopMemory::~IopMemory() = default;

// ---- Allocator --------------------------------------------------------------

uint32_t IopMemory::allocate(uint32_t size, uint32_t alignment,
                             std::optional<uint32_t> fixedAddress) {
    // All of it in 64 bits: a size near 4 GiB must not round to a small block
    // and an end past 4 GiB must not wrap below the limit.
    const uint64_t need = size == 0 ? 16 : alignUp(size, 16);
    // At least 4, which also keeps alignUp from dividing by zero. Since it divides, the alignment
    // need not be a power of two.
    const uint64_t align = alignment < 4 ? 4 : alignment;
    uint64_t start = 0;
    // A fixed address is taken exactly as given, without alignment, or refused with 0 if it leaves
    // the arena or overlaps a block. Ranges are half open, so blocks may touch.
    if (fixedAddress) {
        start = *fixedAddress;
        if (start < iopAllocatorStart || start + need > iopAllocatorEnd)
            return 0;
        for (const IopMemoryBlock& block : blocks_)
            if (start < uint64_t{block.start} + block.size && block.start < start + need)
                return 0;
    } else {
        start = alignUp(iopAllocatorStart, align);
        // First fit, which relies on blocks_ being sorted by start. With need 0x20, a gap of 0x10
        // before a block is skipped and start moves to the aligned end of that block; a gap of
        // 0x30 is taken. The first test guards the unsigned subtraction when alignment has pushed
        // start past the block.
        for (const IopMemoryBlock& block : blocks_) {
            if (start < block.start && block.start - start >= need)
                break;
            start = std::max(start, alignUp(uint64_t{block.start} + block.size, align));
        }
        if (start + need > iopAllocatorEnd)
            return 0;
    }
    const IopMemoryBlock block{static_cast<uint32_t>(start), static_cast<uint32_t>(need)};
    // Inserting in order keeps the sorting that the gap searches depend on.
    blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), block,
                                    [](const IopMemoryBlock& a, const IopMemoryBlock& b) {
                                        return a.start < b.start;
                                    }),
                   block);
    // An allocated block counts as written at once, though its bytes still hold whatever was there
    // before.
    std::memset(written_.data() + block.start, 1, block.size);
    return block.start;
}

// Only the exact start of a block frees it; an address inside it returns false. The bytes stay in
// RAM, but their written marks are cleared.
bool IopMemory::free(uint32_t start) {
    const uint32_t phys = iopPhys(start);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->start != phys)
            continue;
        std::memset(written_.data() + it->start, 0, it->size);
        blocks_.erase(it);
        return true;
    }
    return false;
}

std::optional<IopMemoryBlock> IopMemory::findBlock(uint32_t address) const {
    const uint32_t phys = iopPhys(address);
    for (const IopMemoryBlock& block : blocks_)
        if (phys >= block.start && phys - block.start < block.size)
            return block;
    return std::nullopt;
}

// Measures raw gaps between sorted blocks. allocate can still refuse this size when alignment or
// rounding to 16 uses up part of the gap.
uint32_t IopMemory::largestFreeBlock() const {
    uint32_t largest = 0;
    uint32_t cursor = iopAllocatorStart;
    for (const IopMemoryBlock& block : blocks_) {
        if (block.start > cursor)
            largest = std::max(largest, block.start - cursor);
        cursor = std::max(cursor, block.start + block.size);
    }
    if (iopAllocatorEnd > cursor)
        largest = std::max(largest, iopAllocatorEnd - cursor);
    return largest;
}

// An empty range within RAM counts as written, even right at the end of RAM.
bool IopMemory::isRangeWritten(uint32_t address, uint64_t length) const {
    const uint32_t phys = iopPhys(address);
    if (phys > iopRamBytes || uint64_t{phys} + length > iopRamBytes)
        return false;
    for (uint64_t i = 0; i < length; ++i)
        if (!written_[phys + i])
            return false;
    return true;
}

// ---- Word access ------------------------------------------------------------

void IopMemory::markRam(uint32_t phys, uint64_t length) {
    std::memset(written_.data() + phys, 1, length);
}

// A full log keeps its first entries and raises the overflow flag, which tells the reader that the
// log is incomplete.
void IopMemory::logWrite(uint32_t phys, uint32_t width, uint64_t value) {
    if (!writeLogOn_)
        return;
    if (writeLog_.size() < iopWriteLogLimit)
        writeLog_.push_back({phys, width, value});
    else
        writeLogOverflow_ = true;
}

// For changes that are not recorded as entries, such as block copies, DMA and reset. The overflow
// flag then stands for them.
void IopMemory::noteUnloggedWrite() {
    if (writeLogOn_)
        writeLogOverflow_ = true;
}

void IopMemory::startWriteLog() {
    writeLogOn_ = true;
    writeLog_.clear();
    // Reserving the full limit up front keeps logWrite from reallocating in the middle of a run.
    writeLog_.reserve(iopWriteLogLimit);
    writeLogOverflow_ = false;
}

void IopMemory::stopWriteLog() {
    writeLogOn_ = false;
    writeLog_.clear();
    writeLogOverflow_ = false;
}

// Reads the stored value without any device side effect; a register never written gives 0.
uint32_t IopMemory::registerValue(uint32_t phys) const {
    const auto it = registers_.find(phys);
    return it == registers_.end() ? 0 : it->second;
}

uint8_t IopMemory::read8(uint32_t address) {
    const uint32_t phys = iopPhys(address);
    if (inRam(phys))
        return ram_[phys];
    ++hardwareAccessCount_;
    if (inScratchpad(phys))
        return scratchpad_[phys - scratchpadStart];
    if (phys == sio2DataOut)
        return sio2_->readData();
    // SPU2 registers are 16 bits wide, so the byte is cut out of its half-word: an odd address
    // takes the upper eight bits. Other registers are cut from a 32-bit word in the same way,
    // offset 2 shifting by 16.
    if (inSpu2(phys))
        return static_cast<uint8_t>(readSpu2(phys & ~1u) >> ((phys & 1) * 8));
    return static_cast<uint8_t>(readHardware(phys & ~3u) >> ((phys & 3) * 8));
}

uint16_t IopMemory::read16(uint32_t address) {
    const uint32_t phys = iopPhys(address);
    // Testing the second byte makes sure that the whole half-word lies in RAM. Odd addresses are
    // fine here, as the bytes are joined one by one.
    if (inRam(phys + 1))
        return static_cast<uint16_t>(ram_[phys] | ram_[phys + 1] << 8);
    ++hardwareAccessCount_;
    if (inSpu2(phys) && (phys & 1) == 0)
        return readSpu2(phys);
    return static_cast<uint16_t>(read8(phys) | read8(phys + 1) << 8);
}

uint32_t IopMemory::read32(uint32_t address) {
    const uint32_t phys = iopPhys(address);
    const bool aligned = (phys & 3) == 0;
    if (aligned && inRam(phys)) {
        uint32_t value;
        std::memcpy(&value, ram_.data() + phys, 4);
        return value;
    }
    ++hardwareAccessCount_;
    if (aligned) {
        if (inScratchpad(phys)) {
            uint32_t value;
            std::memcpy(&value, scratchpad_.data() + (phys - scratchpadStart), 4);
            return value;
        }
        if (inSpu2(phys))
            return readSpu2(phys) | uint32_t{readSpu2(phys + 2)} << 16;
        // While a transfer runs, the stored register still holds its start address, so the engine
        // is asked how far it has come. finishEngineDma later stores the end address.
        if ((phys == dma4Address || phys == dma7Address) && spu2EngineActive() &&
            engineCallbacks.dmaAddress && (registerValue(phys + 8) & busy))
            return engineCallbacks.dmaAddress(engineCallbacks.context, phys == dma4Address ? 0 : 1,
                                              phys + 8, 0);
        // An aligned word is read from the device in one access; the byte path below would query
        // the same register four times.
        if ((phys >= 0x1F801000 && phys <= 0x1F9FFFFF) ||
            (phys >= 0x1D000000 && phys <= 0x1D000FFF))
            return readHardware(phys);
    }
    return read8(phys) | uint32_t{read8(phys + 1)} << 8 | uint32_t{read8(phys + 2)} << 16 |
           uint32_t{read8(phys + 3)} << 24;
}

void IopMemory::write8(uint32_t address, uint8_t value) {
    const uint32_t phys = iopPhys(address);
    if (inRam(phys)) {
        ram_[phys] = value;
        written_[phys] = 1;
        ++ramWriteCount_;
        logWrite(phys, 1, value);
        return;
    }
    ++hardwareAccessCount_;
    if (inScratchpad(phys)) {
        scratchpad_[phys - scratchpadStart] = value;
        return;
    }
    if (phys == sio2DataIn) {
        sio2_->writeData(value);
        return;
    }
    const uint32_t shift = (phys & 1) * 8;
    if (inSpu2(phys)) {
        const uint32_t even = phys & ~1u;
        // The other byte has to be kept: writing 0x12 to the odd address of a register holding
        // 0xABCD gives 0x12CD.
        const uint16_t old = readSpu2(even);
        writeSpu2(even,
                  static_cast<uint16_t>((old & ~(0xFFu << shift)) | uint32_t{value} << shift));
        return;
    }
    const uint32_t word = phys & ~3u;
    const uint32_t byteShift = (phys & 3) * 8;
    // The same merge for a 32-bit register. For interrupt status, which is ANDed with the written
    // value, putting back the old bytes leaves them unchanged.
    const uint32_t old = readHardware(word);
    writeHardware(word, (old & ~(0xFFu << byteShift)) | uint32_t{value} << byteShift);
}

void IopMemory::write16(uint32_t address, uint16_t value) {
    const uint32_t phys = iopPhys(address);
    if (inRam(phys + 1)) {
        ram_[phys] = static_cast<uint8_t>(value);
        ram_[phys + 1] = static_cast<uint8_t>(value >> 8);
        markRam(phys, 2);
        ++ramWriteCount_;
        logWrite(phys, 2, value);
        return;
    }
    ++hardwareAccessCount_;
    if (inSpu2(phys) && (phys & 1) == 0) {
        writeSpu2(phys, value);
        return;
    }
    write8(phys, static_cast<uint8_t>(value));
    write8(phys + 1, static_cast<uint8_t>(value >> 8));
}

void IopMemory::write32(uint32_t address, uint32_t value) {
    const uint32_t phys = iopPhys(address);
    const bool aligned = (phys & 3) == 0;
    if (aligned && inRam(phys)) {
        std::memcpy(ram_.data() + phys, &value, 4);
        markRam(phys, 4);
        ++ramWriteCount_;
        logWrite(phys, 4, value);
        return;
    }
    // Split into bytes, so an unaligned word in RAM raises the write count by four and makes four
    // log entries of width 1.
    if (!aligned) {
        for (uint32_t i = 0; i < 4; ++i)
            write8(phys + i, static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    ++hardwareAccessCount_;
    if (inScratchpad(phys)) {
        std::memcpy(scratchpad_.data() + (phys - scratchpadStart), &value, 4);
        return;
    }
    if (inSpu2(phys)) {
        writeSpu2(phys, static_cast<uint16_t>(value));
        writeSpu2(phys + 2, static_cast<uint16_t>(value >> 16));
        return;
    }
    writeHardware(phys, value);
}

// ---- Hardware registers -------------------------------------------------------

uint32_t IopMemory::readHardware(uint32_t phys) {
    if (phys >= sio2Start && phys < sio2End)
        return sio2_->readRegister(phys);
    // Interrupt registers never enter the map, because writeHardware returns before storing them,
    // so they are answered by the switch below.
    const auto it = registers_.find(phys);
    if (it != registers_.end())
        return it->second;
    switch (phys) {
    case interruptStatusRegister:
        return interruptStatus_;
    case interruptMaskRegister:
        return interruptMask_;
    case interruptControlRegister:
        return interruptControl_;
    default:
        return 0;
    }
}

void IopMemory::writeHardware(uint32_t phys, uint32_t value) {
    switch (phys) {
    case interruptStatusRegister:
        // Writing acknowledges: zero bits clear, one bits leave the status alone. Status 0x0A
        // written with 0x02 becomes 0x02.
        interruptStatus_ &= value;
        return;
    case interruptMaskRegister:
        interruptMask_ = value;
        return;
    case interruptControlRegister:
        interruptControl_ = value & 1;
        return;
    default:
        break;
    }
    if (phys >= sio2Start && phys < sio2End) {
        if (sio2_->writeRegister(phys, value))
            queueInterrupt(17, 64);
        return;
    }
    // Stored before any transfer starts, because the completion paths read this register back and
    // clear its busy bit.
    registers_[phys] = value;
    if ((phys == dma11Control || phys == dma12Control) && (value & busy)) {
        const uint32_t b = registerValue(phys - 4);
        const uint32_t a = registerValue(phys - 8) & 0x1FFFFF;
        // The low half of the block register is words per block, the high half the number of
        // blocks. 0x00020010 means 2 * 16 = 32 words, or 128 bytes in blocks of 64. Here a block
        // size of zero moves nothing, unlike the SPU2 channels below.
        const uint64_t words = uint64_t{orOne(b >> 16)} * (b & 0xFFFF);
        const uint64_t bytes = 4 * words;
        // A range that runs past RAM is not copied and leaves the address register alone, but the
        // channel still drops busy and queues its interrupt.
        if (a + bytes <= iopRamBytes) {
            if (phys == dma11Control) {
                sio2_->dmaWrite(ram_.data() + a, static_cast<uint32_t>(bytes), (b & 0xFFFF) * 4);
            } else {
                sio2_->dmaRead(ram_.data() + a, static_cast<uint32_t>(bytes));
                ++ramWriteCount_;
                noteUnloggedWrite();
                markRam(a, bytes);
            }
            registers_[phys - 8] = static_cast<uint32_t>(a + bytes);
        }
        // The copy is done within this write, so busy is cleared at once and only the interrupt
        // carries the transfer time, with a minimum of 64.
        registers_[phys] = value & ~busy;
        queueInterrupt(phys == dma11Control ? 44 : 45, std::max<uint64_t>(words, 64));
        return;
    }
    if (phys != dma4Control && phys != dma7Control)
        return;
    const int core = phys == dma4Control ? 0 : 1;
    const uint32_t b = registerValue(phys - 4);
    const uint64_t words = uint64_t{orOne(b >> 16)} * orOne(b & 0xFFFF);
    const bool fromRam = (value & 1) != 0;
    if (spu2EngineActive()) {
        if (!(value & busy))
            return;
        const uint32_t a = registerValue(phys - 8) & 0x1FFFFF;
        // The engine counts in 16-bit units, two per word, and the length is cut so that it cannot
        // run past the end of RAM.
        const uint64_t length = std::min<uint64_t>((iopRamBytes - a) / 2, words * 2);
        if (fromRam) {
            // One bit per core marks transfers into RAM. The engine stores through a raw pointer,
            // bypassing the write counter and log, so syncSpu2Engine and finishEngineDma use these
            // bits to report the change.
            spu2DmaToRam_ &= ~(1u << core);
        } else {
            spu2DmaToRam_ |= 1u << core;
            ++ramWriteCount_;
            noteUnloggedWrite();
        }
        engineCallbacks.dmaStart(engineCallbacks.context, core,
                                 reinterpret_cast<uint16_t*>(ram_.data() + a), a,
                                 static_cast<uint32_t>(length), fromRam ? 1 : 0, cycleNow());
        // The callback may already have raised completion flags, so they are handled before the
        // guest continues.
        applyEngineEvents();
        return;
    }
    if (!(value & busy)) {
        spu2_->stopAutoDma(core);
        return;
    }
    if (!fromRam) {
        ++ramWriteCount_;
        noteUnloggedWrite();
    }
    const uint32_t done = spu2_->dma(core, registerValue(phys - 8),
                                     static_cast<uint32_t>(4 * words), fromRam ? 1 : 0) &
                          0xFF;
    // A nonzero low byte means that the transfer ended at once: 100 words queue the interrupt with
    // a delay of 200. Otherwise busy stays set and stepSpu2Model completes the channel from the
    // model's events.
    if (done) {
        registers_[phys] = value & ~busy;
        queueInterrupt(core == 0 ? 36 : 40, std::max<uint64_t>(2 * words, 64));
    }
}

uint16_t IopMemory::readSpu2(uint32_t phys) {
    if (spu2EngineActive()) {
        const uint16_t value =
            engineCallbacks.readRegister(engineCallbacks.context, phys, cycleNow());
        applyEngineEvents();
        return value;
    }
    return spu2_->readRegister(phys);
}

void IopMemory::writeSpu2(uint32_t phys, uint16_t value) {
    if (spu2EngineActive()) {
        engineCallbacks.writeRegister(engineCallbacks.context, phys, value, cycleNow());
        applyEngineEvents();
        return;
    }
    spu2_->writeRegister(phys, value);
}

void IopMemory::finishEngineDma(int core) {
    const uint32_t address = core == 0 ? dma4Address : dma7Address;
    const uint32_t b = registerValue(address + 4);
    // Moves the address past the whole transfer: block register 0x00020010 adds 2 * 16 * 4 = 128
    // bytes.
    registers_[address] = registerValue(address) + orOne(b >> 16) * orOne(b & 0xFFFF) * 4;
    registers_[address + 8] = registerValue(address + 8) & ~busy;
    if (spu2DmaToRam_ & (1u << core)) {
        spu2DmaToRam_ &= ~(1u << core);
        ++ramWriteCount_;
        noteUnloggedWrite();
    }
    queueInterrupt(core == 0 ? 36 : 40, 0);
}

void IopMemory::applyEngineEvents() {
    // The exchange takes and clears all flags in one step, so one raised meanwhile is kept for the
    // next call and none is handled twice. Bit 0 is the SPU2 interrupt, bits 1 and 2 the end of
    // DMA on cores 0 and 1.
    const uint32_t flags = iopSpu2PendingFlags().exchange(0, std::memory_order_acq_rel);
    if (flags & 1)
        queueInterrupt(9, 0);
    if (flags & 2)
        finishEngineDma(0);
    if (flags & 4)
        finishEngineDma(1);
}

// ---- Blocks -------------------------------------------------------------------

bool IopMemory::readBlock(uint32_t address, void* destination, uint64_t length) const {
    const uint32_t phys = iopPhys(address);
    if (phys > iopRamBytes || uint64_t{phys} + length > iopRamBytes)
        return false;
    // With length 0 a null destination is accepted, but the address must still lie within RAM or
    // at its end.
    if (length == 0)
        return true;
    if (!destination)
        return false;
    std::memcpy(destination, ram_.data() + phys, length);
    return true;
}

bool IopMemory::writeBlock(uint32_t address, const void* source, uint64_t length) {
    const uint32_t phys = iopPhys(address);
    if (phys > iopRamBytes || uint64_t{phys} + length > iopRamBytes)
        return false;
    if (length == 0)
        return true;
    if (!source)
        return false;
    std::memcpy(ram_.data() + phys, source, length);
    // Block writes skip logWrite, so the marks, the counter and the overflow flag are all updated
    // here; zeroBlock does the same.
    markRam(phys, length);
    ++ramWriteCount_;
    noteUnloggedWrite();
    return true;
}

bool IopMemory::zeroBlock(uint32_t address, uint64_t length) {
    const uint32_t phys = iopPhys(address);
    if (phys > iopRamBytes || uint64_t{phys} + length > iopRamBytes)
        return false;
    if (length == 0)
        return true;
    std::memset(ram_.data() + phys, 0, length);
    markRam(phys, length);
    ++ramWriteCount_;
    noteUnloggedWrite();
    return true;
}

// Goes through read8, so an address outside RAM reads devices. Without a terminator the text ends
// at maximumLength.
std::string IopMemory::readCString(uint32_t address, uint32_t maximumLength) {
    std::string text;
    for (uint32_t i = 0; i < maximumLength; ++i) {
        const uint8_t c = read8(address + i);
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// ---- Interrupts, cycles, reset, sound ------------------------------------------

void IopMemory::queueInterrupt(uint32_t number, uint64_t delay) {
    interrupts_.push_back({number, delay});
}

// Events come out in the order they were queued, whatever their delays; applying the delay is left
// to the caller.
std::optional<IopInterruptEvent> IopMemory::takeInterrupt() {
    if (interrupts_.empty())
        return std::nullopt;
    const IopInterruptEvent event = interrupts_.front();
    interrupts_.pop_front();
    return event;
}

bool IopMemory::setCardImage(uint32_t port, const std::string& path) {
    sio2_->setCardImagePath(port & 1, path);
    return true;
}

// The pointers are kept and read on every cycleNow call, so both counters must outlive this object
// or be replaced. A null one counts as 0.
void IopMemory::setCycleCounters(const uint64_t* now, const uint64_t* base) {
    cycleNow_ = now;
    cycleBase_ = base;
}

uint64_t IopMemory::cycleNow() const {
    return (cycleNow_ ? *cycleNow_ : 0) + (cycleBase_ ? *cycleBase_ : 0);
}

// Buffers are refilled in place, so pointers into RAM held by the model stay valid. The write
// counter goes up instead of back to 0, so anyone comparing it sees the change. Engine callbacks
// and an active write log stay.
void IopMemory::reset() {
    std::fill(ram_.begin(), ram_.end(), 0);
    ++ramWriteCount_;
    noteUnloggedWrite();
    spu2DmaToRam_ = 0;
    std::fill(written_.begin(), written_.end(), 0);
    std::fill(scratchpad_.begin(), scratchpad_.end(), 0);
    registers_.clear();
    blocks_.clear();
    interruptStatus_ = 0;
    interruptMask_ = 0;
    interruptControl_ = 1;
    interrupts_.clear();
    sio2_->reset();
    spu2_->reset();
}

void IopMemory::syncSpu2Engine(std::vector<int16_t>& output) {
    // The engine may store into RAM while it advances, so the change is reported for as long as
    // such a transfer is open.
    if (spu2DmaToRam_) {
        ++ramWriteCount_;
        noteUnloggedWrite();
    }
    if (engineCallbacks.advance)
        engineCallbacks.advance(engineCallbacks.context, cycleNow());
    applyEngineEvents();
    // Samples are appended after whatever the caller already has, then cleared so that the next
    // call does not deliver them again.
    std::vector<int16_t>& pending = iopSpu2PendingOutput();
    output.insert(output.end(), pending.begin(), pending.end());
    pending.clear();
}

bool IopMemory::spu2ModelRaisesNothing() const {
    return spu2_->mixRaisesNothing();
}

void IopMemory::stepSpu2Model(uint32_t samples, std::vector<int16_t>& output) {
    spu2_->mix(samples, output);
    // Addresses are refreshed before the events below clear busy, so a transfer that ends in this
    // step still gets its last address stored.
    for (int core = 0; core < 2; ++core) {
        const uint32_t control = core == 0 ? dma4Control : dma7Control;
        if (registerValue(control) & busy)
            registers_[control - 8] = spu2_->currentTransferAddress(core);
    }
    const uint32_t events = spu2_->takeEvents();
    if (events & 1)
        queueInterrupt(9, 0);
    for (int core = 0; core < 2; ++core) {
        // 2u << core picks bit 1 for core 0 and bit 2 for core 1.
        if (!(events & (2u << core)))
            continue;
        const uint32_t control = core == 0 ? dma4Control : dma7Control;
        registers_[control] = registerValue(control) & ~busy;
        queueInterrupt(core == 0 ? 36 : 40, 0);
    }
}

} // namespace plexo::iop
