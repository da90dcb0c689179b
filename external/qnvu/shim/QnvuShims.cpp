// qnvu's shared state, the per-thread control words, the code cache and its
// offset plan, the GIF tag walk and the XGKICK delivery that cuts the stream
// into whole packets for the sink.

#include "qnvu/Qnvu.h"

#include "orvex/common/Assertions.h"
#include "orvex/common/ExecutableMemory.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// The interpreters read these inline, and the interpreters' library sits
// below the front door that writes them.
bool clampVu0 = true;
bool clampVu1 = true;

namespace qnvu {

VuMemories memories;
VuRegisterBlock vu0Block;
VuRegisterBlock vu1Block;
VuRegisterBlock workerVu0Block;

// Each thread starts on vu0Block, and qnvuUseThreadVu0Block moves the calling thread to
// workerVu0Block. The run bits of both VUs are read through this pointer (bit 0 for VU0, bit 8 for
// VU1), so a thread sees only the run state kept in its own block.
thread_local constinit VuRegisterBlock* threadVu0Block = &vu0Block;
thread_local constinit std::uint32_t threadFbrst = 0;
thread_local constinit std::uint32_t threadPendingInterrupts = 0;
// 0x1F80 is the processor's own reset value for MXCSR. The exec calls overwrite it with the
// caller's mode before they load the VU's, and callSink relies on it being current.
thread_local constinit std::uint32_t threadHostMxcsr = 0x1F80;

VifRegisterImage vif0Regs;
VifRegisterImage vif1Regs;
std::atomic<std::uint64_t> eeCycleCounter{0};
// A safe mode until the first apply: every exception masked.
std::uint32_t vu0Mxcsr = 0xFFC0;
std::uint32_t vu1Mxcsr = 0xFFC0;
bool vu1Interpreted = true;
bool xgkickTimed = false;
BaseVUmicroCPU* currentVu0 = nullptr;
BaseVUmicroCPU* currentVu1 = nullptr;
XgkickSink sink = nullptr;
void* sinkContext = nullptr;

namespace {

namespace log = veskar2::log;

std::uint8_t* cacheBase = nullptr;
std::size_t cacheSize = 0;

constexpr std::uint32_t kPlanStart = 0x7000000;
constexpr std::uint32_t kPlanEnd = 0xF000000;

// Bytes of transfers that do not yet form a whole packet. The front of the buffer is always the
// start of a packet, and copyStart is the place of that first byte in VU1 data memory.
std::vector<std::uint8_t> copyBuffer;
std::uint32_t copyStart = 0; // quadwords
// Bytes at the front of the buffer already walked: whole tags, none with
// EOP. A transfer in small pieces then walks each tag once.
std::size_t copyWalked = 0;
std::uint64_t packetCount = 0;
std::uint64_t checkedTransfers = 0;
std::uint64_t checkMismatches = 0;

const bool inPlaceDelivery = veskar2::env::on("QNVU_XGKICK_INPLACE");
const bool checkMode = veskar2::env::on("QNVU_XGKICK_CHECK");

struct Tag {
    std::uint32_t bytes; // tag and its data
    bool eop;
};

// Only the low 8 bytes of the 16-byte tag are needed for its length. With NLOOP 3 and NREG 2,
// format 0 takes 6 quadwords of data, so 112 bytes with the tag. With NLOOP 3 and NREG 3, format 1
// packs two registers to a quadword and rounds 9 up to 5, giving 96 bytes. The other formats count
// NLOOP in quadwords directly.
Tag readTag(const std::uint8_t* at) {
    std::uint64_t tag;
    std::memcpy(&tag, at, 8);
    const std::uint32_t nloop = tag & 0x7FFF;
    const bool eop = (tag >> 15) & 1;
    const std::uint32_t flg = (tag >> 58) & 3;
    std::uint32_t nreg = (tag >> 60) & 0xF;
    // The field has four bits, so sixteen registers are encoded as zero.
    if (nreg == 0)
        nreg = 16;
    std::uint32_t quads;
    if (flg == 0)
        quads = nloop * nreg;
    else if (flg == 1)
        quads = (nloop * nreg + 1) / 2;
    else
        quads = nloop;
    return {16 * (1 + quads), eop};
}

// The packet is counted even when no sink is set, so the count does not depend on one. The
// position is in quadwords and wraps at 1024, the size of VU1 data memory.
void callSink(const std::uint8_t* packet, std::uint32_t size, std::uint32_t position) {
    ++packetCount;
    if (sink == nullptr)
        return;
    // The sink is host code and must run under the host's rounding and denormal mode. The VU's
    // mode goes back afterwards because the program that kicked is still running.
    const std::uint32_t vuMode = _mm_getcsr();
    _mm_setcsr(threadHostMxcsr);
    sink(sinkContext, packet, size, position & 0x3FF);
    _mm_setcsr(vuMode);
}

void appendToCopyBuffer(const std::uint8_t* data, std::uint32_t size) {
    // Only the first piece sets the start, since later pieces continue the same stream. Data from
    // outside VU1 memory has no place there, so copyStart keeps its value.
    if (copyBuffer.empty() && data >= memories.vu1Data && data < memories.vu1Data + 0x4000)
        copyStart = static_cast<std::uint32_t>(data - memories.vu1Data) / 16;
    copyBuffer.insert(copyBuffer.end(), data, data + size);
}

// Resumes at the first tag not yet walked, while packetStart stays at the front of the buffer.
// Example: a 48-byte packet with EOP, a whole 32-byte tag without EOP and 8 loose bytes. The sink
// gets the first 48 bytes, these are erased, copyStart moves on by 3 and copyWalked becomes 32.
void processCopyBuffer() {
    std::size_t at = copyWalked;
    std::size_t packetStart = 0;
    while (copyBuffer.size() - at >= 16) {
        const Tag tag = readTag(copyBuffer.data() + at);
        // The data of this tag has not all arrived. The position stays on the tag, so the next
        // call reads it again with more bytes behind it.
        if (at + tag.bytes > copyBuffer.size())
            break;
        at += tag.bytes;
        if (tag.eop) {
            // Each packet at its own place in data memory, as the sink's
            // capture names it.
            callSink(copyBuffer.data() + packetStart, static_cast<std::uint32_t>(at - packetStart),
                     (copyStart + static_cast<std::uint32_t>(packetStart / 16)) % 1024);
            packetStart = at;
        }
    }
    if (packetStart > 0) {
        copyBuffer.erase(copyBuffer.begin(), copyBuffer.begin() + packetStart);
        copyStart = (copyStart + static_cast<std::uint32_t>(packetStart / 16)) % 1024;
    }
    copyWalked = at - packetStart;
    // No packet reaches the size of data memory (the tag walk refuses one):
    // tags that never end would otherwise pile up here for good.
    if (copyWalked >= 0x4000) {
        logDevWarning("Gif Unit - GS packet size exceeded VU memory size!");
        clearCopyBuffer();
    }
}

struct Span {
    std::uint32_t start;
    std::uint32_t size;
    bool operator==(const Span&) const = default;
};

// The complete packets of a piece and the bytes they take.
std::uint32_t walkPackets(const std::uint8_t* data, std::uint32_t size, std::vector<Span>* out) {
    // Delivers nothing and touches no shared state, so check mode can run it over the same bytes
    // as a second opinion. The position never passes size, which keeps the unsigned subtraction
    // below from wrapping.
    std::uint32_t at = 0;
    std::uint32_t packetStart = 0;
    while (size - at >= 16) {
        const Tag tag = readTag(data + at);
        if (tag.bytes > size - at)
            break;
        at += tag.bytes;
        if (tag.eop) {
            if (out != nullptr)
                out->push_back({packetStart, at - packetStart});
            packetStart = at;
        }
    }
    return packetStart;
}

} // namespace

bool allocateCodeCache(std::size_t size, std::string* error) {
    // A second call succeeds without looking at its size: the first region and its size stay for
    // the life of the process.
    if (cacheBase != nullptr)
        return true;
    // Anchored on a function of this copy, so the region lands near the
    // image that the generated code calls into.
    void* region = MapExecutableNearImage(reinterpret_cast<const void*>(&allocateCodeCache), size);
    if (region == nullptr) {
        if (error != nullptr)
            *error = "mmap of the microVU code cache failed (error " + std::to_string(errno) + ")";
        return false;
    }
    cacheBase = static_cast<std::uint8_t*>(region);
    cacheSize = size;
    return true;
}

std::uint8_t* codeCacheBase() {
    return cacheBase;
}

std::size_t codeCacheSize() {
    return cacheSize;
}

void resetRegisterBlocks() {
    for (VuRegisterBlock* block : {&vu0Block, &vu1Block, &workerVu0Block}) {
        // This also wipes the index and the memory pointers, so they have to be set again after
        // the loop. VF[0] is the constant register (0, 0, 0, 1).
        std::memset(static_cast<void*>(block), 0, sizeof(VuRegisterBlock));
        block->VF[0].f[3] = 1.0f;
    }
    vu1Block.vuIndex = 1;
    // Both VU0 blocks point at the same data and micro memory; only their registers are separate.
    vu0Block.dataMemoryBase = memories.vu0Data;
    vu0Block.microMemoryBase = memories.vu0Micro;
    workerVu0Block.dataMemoryBase = memories.vu0Data;
    workerVu0Block.microMemoryBase = memories.vu0Micro;
    vu1Block.dataMemoryBase = memories.vu1Data;
    vu1Block.microMemoryBase = memories.vu1Micro;
    eeCycleCounter.store(0, std::memory_order_relaxed);
    vif1Regs.reg[vifTop].u = 0;
    vif1Regs.reg[vifItop].u = 0;
    vif1Regs.reg[vifStat].u = 0;
    clearCopyBuffer();
}

void clearCopyBuffer() {
    copyBuffer.clear();
    copyStart = 0;
    copyWalked = 0;
}

// The pointer holds only until the buffer next changes, since an append or erase may move or shift
// the bytes.
const std::uint8_t* copyBufferBytes(std::size_t* size, std::uint32_t* start) {
    *size = copyBuffer.size();
    *start = copyStart;
    return copyBuffer.data();
}

void replaceCopyBuffer(const std::uint8_t* bytes, std::size_t size, std::uint32_t start) {
    copyBuffer.assign(bytes, bytes + size);
    copyStart = start;
    // Nothing is known about the new bytes, so the next delivery walks their tags from the front.
    copyWalked = 0;
}

void setXgkickPacketCount(std::uint64_t count) {
    packetCount = count;
}

// Returns -1 when no transfer was pending, so that 0 can mean one that had nothing left. The sum
// covers bytes copied but not yet delivered and bytes still to be read from data memory.
std::int64_t abandonXgkickTransfer() {
    if (vu1Block.kickPending == 0)
        return -1;
    const std::int64_t dropped =
        static_cast<std::int64_t>(copyBuffer.size()) + vu1Block.kickBytesLeft;
    vu1Block.kickPending = 0;
    vu1Block.kickBytesLeft = 0;
    clearCopyBuffer();
    return dropped;
}

} // namespace qnvu

using namespace qnvu;

void qnvuSetVif1Top(std::uint32_t top, std::uint32_t itop) {
    vif1Regs.reg[vifTop].u = top & 0x3FF;
    vif1Regs.reg[vifItop].u = itop & 0x3FF;
}

void qnvuRaiseInterrupt(std::uint32_t n) {
    threadPendingInterrupts |= 1u << (n & 31);
}

// Clears every bit of the mask but returns only those that were raised; bits outside the mask stay
// pending.
std::uint32_t qnvuTestAndClearInterrupts(std::uint32_t mask) {
    const std::uint32_t hit = threadPendingInterrupts & mask;
    threadPendingInterrupts &= ~mask;
    return hit;
}

void qnvuGifPathCleared(std::uint32_t path, std::uint32_t bit) {
    (void)path;
    (void)bit;
}

void qnvuHostBeforeTermination() {}

std::uint8_t* QnvuSysMemory::GetCodePtr(std::uint32_t offset) {
    if (offset < kPlanStart || offset > kPlanEnd) {
        assertionFailed("external/qnvu/shim/QnvuShims", 145, "QnvuSysMemory::GetCodePtr",
                        "qnvu only provides microVU0/microVU1 code memory");
        // The handler returned (Ignore): no code area, rather than a pointer
        // outside the cache.
        return nullptr;
    }
    if (cacheBase == nullptr)
        return nullptr;
    return cacheBase + (offset - kPlanStart);
}

// Adds up tags from the offset on. With flush it goes on to the tag with EOP; without it, timed or
// interpreted kicks get one tag at a time. In those two modes bit 31 of the result says that the
// last tag had EOP, so a 0x40-byte tag followed by a 0x20-byte tag with EOP gives 0x80000060 under
// flush. Zero means the packet was refused.
std::uint32_t qnvuGifPacketSize(std::uint32_t path, const std::uint8_t* memory,
                                std::uint32_t offset, std::uint32_t sizeLimit, bool flush) {
    std::uint32_t total = 0;
    for (;;) {
        // Path 0 reads VU1 data memory as a ring of 16 KB: offset 0x4010 reads the tag at 0x10.
        const std::uint32_t at = path == 0 ? (offset & 0x3FF0) : offset;
        const Tag tag = readTag(memory + at);
        total += tag.bytes;
        offset += tag.bytes;
        // Memory without an EOP would otherwise keep the walk going round the ring forever.
        if (path == 0 && total >= 0x4000) {
            logDevWarning("Gif Unit - GS packet size exceeded VU memory size!");
            return 0;
        }
        if (total >= sizeLimit)
            return sizeLimit;
        if (flush && !tag.eop)
            continue;
        if (xgkickTimed || vu1Interpreted)
            return total | (tag.eop ? 0x80000000u : 0u);
        if (tag.eop)
            return total;
    }
}

// In-place delivery hands packets to the sink straight from the source, which works only while no
// earlier bytes wait in the copy buffer. Everything else goes through the buffer, so order is
// kept. The return value is the full size even when a tail is held back for the next call.
std::uint32_t qnvuXgkickDeliver(const std::uint8_t* data, std::uint32_t size) {
    if (inPlaceDelivery && copyBuffer.empty() && size >= 16) {
        const bool inside = data >= memories.vu1Data && data < memories.vu1Data + 0x4000;
        const std::uint32_t base =
            inside ? static_cast<std::uint32_t>(data - memories.vu1Data) / 16 : copyStart;
        std::uint32_t at = 0;
        std::uint32_t packetStart = 0;
        std::vector<Span> delivered;
        while (size - at >= 16) {
            const Tag tag = readTag(data + at);
            if (tag.bytes > size - at)
                break;
            at += tag.bytes;
            if (tag.eop) {
                callSink(data + packetStart, at - packetStart, base + packetStart / 16);
                if (checkMode)
                    delivered.push_back({packetStart, at - packetStart});
                packetStart = at;
            }
        }
        if (checkMode) {
            std::vector<Span> reference;
            const std::uint32_t consumed = walkPackets(data, size, &reference);
            ++checkedTransfers;
            if (reference != delivered || consumed != packetStart) {
                ++checkMismatches;
                if (checkMismatches <= 8)
                    log::print(log::blocks::qnvu,
                               "XGKICK check MISMATCH at transfer %llu: size=%u "
                               "in-place packets=%zu reference=%zu tail %u/%u\n",
                               static_cast<unsigned long long>(checkedTransfers), size,
                               delivered.size(), reference.size(), packetStart, consumed);
            }
            if (checkedTransfers % 500000 == 0)
                log::print(log::blocks::qnvu, "XGKICK check: %llu transfers, %llu mismatches\n",
                           static_cast<unsigned long long>(checkedTransfers),
                           static_cast<unsigned long long>(checkMismatches));
        }
        if (packetStart < size) {
            appendToCopyBuffer(data + packetStart, size - packetStart);
            // The append leaves copyStart alone for data outside VU1 memory, so the quadwords just
            // delivered are added here.
            if (!inside)
                copyStart = (base + packetStart / 16) % 1024;
        }
        return size;
    }
    if (size > 0)
        appendToCopyBuffer(data, size);
    processCopyBuffer();
    return size;
}

std::uint64_t qnvuXgkickPacketCount() {
    return packetCount;
}

void qnvuXgkick(std::uint32_t vi) {
    const std::uint32_t offset = (vi & 0x3FF) * 16;
    std::uint8_t* const data = memories.vu1Data;
    const std::uint32_t size = qnvuGifPacketSize(0, data, offset, 0xFFFFFFFFu, true) & 0x7FFFFFFFu;
    if (size == 0)
        return;
    const std::uint32_t toEnd = 0x4000 - offset;
    // A packet that runs over the end of data memory is joined in the copy buffer. For vi 0x3FE
    // and a size of 0x60, 0x20 bytes come from 0x3FE0 and 0x40 from address 0. The first part
    // leaves the buffer non-empty, which keeps the delivery off the in-place path.
    if (size > toEnd) {
        appendToCopyBuffer(data + offset, toEnd);
        qnvuXgkickDeliver(data, size - toEnd);
        return;
    }
    qnvuXgkickDeliver(data + offset, size);
}

// Moves a pending kick forward at 8 bytes per cycle of credit. Without flush, 96 bytes left and a
// credit of 5 move 40 bytes, leaving 56 and no credit. With flush the credit sets no limit and the
// whole packet goes out.
void qnvuXgkickTransfer(std::uint32_t flush) {
    VuRegisterBlock& b = vu1Block;
    std::uint8_t* const data = memories.vu1Data;
    while (b.kickPending != 0) {
        const auto available = static_cast<std::int32_t>(b.kickCredit);
        // Two cycles pay for one quadword; with less, the transfer waits for a later call.
        if (!flush && available < 2)
            return;
        if (b.kickBytesLeft == 0) {
            const std::uint32_t size =
                qnvuGifPacketSize(0, data, b.kickAddress, 0xFFFFFFFFu, flush != 0);
            // Path 0 sizes stay below 0x4000, so the mask only drops the EOP flag in bit 31, which
            // the next line keeps.
            b.kickBytesLeft = size & 0xFFFF;
            b.kickLastPacket = size >> 31;
            b.kickBytesToEnd = 0x4000 - b.kickAddress;
            if (size == 0) {
                b.kickPending = 0;
                return;
            }
        }
        std::uint32_t amount = b.kickBytesLeft;
        if (!flush)
            amount = static_cast<std::uint32_t>(
                std::min<std::int64_t>(amount, std::int64_t{8} * available));
        // From the address itself rather than the stored word: a restored
        // state must not make a step of no bytes.
        const std::uint32_t address = b.kickAddress & 0x3FFF;
        // A step stops at the end of data memory, and the next pass goes on from address 0.
        amount = std::min(amount, 0x4000 - address);
        qnvuXgkickDeliver(data + address, amount);
        // A flush makes the program wait for the transfer, so its cycles are added to VU1's own
        // count.
        if (flush)
            b.cycleCount += amount / 8;
        b.kickCredit -= amount / 8;
        b.kickAddress = (address + amount) & 0x3FFF;
        b.kickBytesLeft -= amount;
        b.kickBytesToEnd = 0x4000 - b.kickAddress;
        // When a tag without EOP runs out, the kick stays pending and the next pass sizes the tag
        // at the new address.
        if (b.kickLastPacket != 0 && b.kickBytesLeft == 0)
            b.kickPending = 0;
    }
}
