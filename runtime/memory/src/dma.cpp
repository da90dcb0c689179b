// DMA channels: starts, source-chain walks, stall control, the scratchpad and
// IPU channels, and the sending of queued VIF0, VIF1 and GIF transfers.

#include "dma_internal.h"
#include "internal.h"
#include "platform/log.h"
#include "runtime/memory/ee_registers.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace veskar2 {

using namespace detail;

namespace {

// Moves guest data for the DMA channels, using register addresses computed from each channel's
// CHCR address. Scratchpad copies run to completion inside the start call, while IPU data moves a
// quadword at a time as the IPU offers or asks for it. VIF0, VIF1 and GIF starts go through
// queues: a source chain is flattened into bytes, a normal transfer is kept as address and count,
// and runDmaChain sends both kinds and completes the channels. A channel stopped by stall control
// is remembered in stalledChannel_, and one stopped by the PATH3 mask in gifWaitsForPath3_; both
// resume later.
constexpr uint32_t madrOf(uint32_t chcr) {
    return chcr + ee::dmaMadr;
}
constexpr uint32_t qwcOf(uint32_t chcr) {
    return chcr + ee::dmaQwc;
}
constexpr uint32_t tadrOf(uint32_t chcr) {
    return chcr + ee::dmaTadr;
}
constexpr uint32_t asr0Of(uint32_t chcr) {
    return chcr + ee::dmaAsr0;
}
constexpr uint32_t asr1Of(uint32_t chcr) {
    return chcr + ee::dmaAsr1;
}
constexpr uint32_t sadrOf(uint32_t chcr) {
    return chcr + ee::dmaSadr;
}

// A channel is identified by its CHCR address in the comparisons below and in stalledChannel_,
// where 0 stands for no channel.
constexpr uint32_t vif0Chcr = ee::dmaChannelBase[ee::dmaVif0];
constexpr uint32_t vif1Chcr = ee::dmaChannelBase[ee::dmaVif1];
constexpr uint32_t gifChcr = ee::dmaChannelBase[ee::dmaGif];
constexpr uint32_t ipuFromChcr = ee::dmaChannelBase[ee::dmaIpuFrom];
constexpr uint32_t ipuToChcr = ee::dmaChannelBase[ee::dmaIpuTo];
constexpr uint32_t sif1Chcr = ee::dmaChannelBase[ee::dmaSif1];
constexpr uint32_t fromSprChcr = ee::dmaChannelBase[ee::dmaFromSpr];
constexpr uint32_t toSprChcr = ee::dmaChannelBase[ee::dmaToSpr];

enum TagId : uint32_t {
    tagRefe = 0,
    tagCnt = 1,
    tagNext = 2,
    tagRef = 3,
    tagRefs = 4,
    tagCall = 5,
    tagRet = 6,
    tagEnd = 7,
};

// The address word is kept raw. walkSourceChain and bypassIpuTo pass it through dmaAddress first,
// while runSprToChain and readIpuTo use it as it stands.
struct DmaTag {
    uint32_t qwc;
    uint32_t id;
    bool irq;
    uint32_t addressWord; // bits 32-63, bit 31 of it the scratchpad flag
};

// For example, a low word of 0x30000005 with a high word of 0x00100000 gives qwc 5, id 3 (ref), no
// interrupt and address 0x00100000.
DmaTag decodeTag(uint64_t tag) {
    return DmaTag{static_cast<uint32_t>(tag & 0xFFFF), static_cast<uint32_t>((tag >> 28) & 7),
                  ((tag >> 31) & 1) != 0, static_cast<uint32_t>(tag >> 32)};
}

// Host time of the outermost runDmaChain on this thread.
thread_local int tDmaDepth = 0;

// runDmaChain can run inside itself, for instance through resumeGifAfterPath3. The depth counter
// lets the outermost timer alone report, so nested time is not added twice. The switch is read
// once in the constructor, which keeps the increment and the decrement of the counter paired.
class DmaSectionTimer {
public:
    DmaSectionTimer() : active_(dmaPerfLogEnabled()) {
        if (active_ && tDmaDepth++ == 0) {
            outer_ = true;
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~DmaSectionTimer() {
        if (!active_) {
            return;
        }
        --tDmaDepth;
        if (outer_) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
            addDmaSection(static_cast<uint64_t>(ns));
        }
    }

private:
    bool active_;
    bool outer_ = false;
    std::chrono::steady_clock::time_point start_{};
};

} // namespace

// Resolves an address to a block base plus an offset rather than one pointer, so callers can wrap
// at the block's end or check the room left. It returns null for an address that faults or lies
// beyond RDRAM, and the three outputs are then left unset.
uint8_t* PS2Memory::dmaBlock(uint32_t address, uint32_t* offset, uint32_t* blockSize,
                             bool* scratch) {
    uint32_t p;
    try {
        p = translate(address);
    } catch (const GuestMemoryFault&) {
        return nullptr;
    }
    if (isScratchpadAddress(address)) {
        *offset = p;
        *blockSize = scratchpadSize;
        *scratch = true;
        return scratchpad_.get();
    }
    if (p >= rdramSize) {
        return nullptr;
    }
    *offset = p;
    *blockSize = rdramSize;
    *scratch = false;
    return rdram_.get();
}

// Copies a range that continues at the start of the block when it passes the end. The block size
// must be a power of two, since the offset is masked with it. In the 0x4000-byte scratchpad, 32
// bytes from offset 0x3FF0 are taken as 16 from there and 16 from offset 0.
void PS2Memory::appendWrapped(uint8_t* block, uint32_t blockSize, uint32_t offset, uint32_t bytes,
                              std::vector<uint8_t>& out) {
    offset &= blockSize - 1;
    while (bytes != 0) {
        const uint32_t n = std::min(bytes, blockSize - offset);
        out.insert(out.end(), block + offset, block + offset + n);
        bytes -= n;
        offset = 0;
    }
}

// Transfers that runDmaChain has swapped out for sending are no longer counted here, apart from
// GIF ones it puts back to wait.
size_t PS2Memory::queuedTransfers(int channel) const {
    switch (channel) {
    case ee::dmaVif0:
        return vif0Queue_.size();
    case ee::dmaVif1:
        return vif1Queue_.size();
    case ee::dmaGif:
        return gifQueue_.size();
    default:
        return 0;
    }
}

// Records the address and count without copying data. The empty byte vector is what later tells
// the senders that this is a normal transfer whose memory is still to be read.
void PS2Memory::queueNormalTransfer(uint32_t chcrAddress, uint32_t madr, uint32_t qwc) {
    QueuedTransfer t;
    t.scratchpad = isScratchpadAddress(madr) ? 1 : 0;
    t.madr = madr;
    t.qwc = qwc;
    if (chcrAddress == vif0Chcr) {
        vif0Queue_.push_back(std::move(t));
    } else if (chcrAddress == vif1Chcr) {
        vif1Queue_.push_back(std::move(t));
    } else if (chcrAddress == gifChcr) {
        gifQueue_.push_back(std::move(t));
    }
}

// ---- Channel start -----------------------------------------------------------

void PS2Memory::startDmaChannel(uint32_t chcrAddress, int channel, uint32_t chcr) {
    const uint32_t madr = dmaAddress(reg(madrOf(chcrAddress)));
    const uint32_t qwc = reg(qwcOf(chcrAddress)) & 0xFFFF;
    memoryStats_[static_cast<int>(MemoryStat::dmaStarts)].fetch_add(1, std::memory_order_relaxed);

    // Scratchpad channels never enter the queues. A true result means the transfer has been done
    // and its channel completed, so nothing is left for the switch below.
    if (runSprDma(chcrAddress, chcr)) {
        return;
    }
    switch (channel) {
    case ee::dmaIpuFrom:
        // Drained by serviceIpuFrom as the IPU produces output.
        return;
    case ee::dmaIpuTo:
        // In the normal case no data moves here. The ended flag left by an earlier chain is
        // cleared before the IPU resumes, or readIpuTo would finish the new chain without reading
        // its first tag.
        if (!ipuBypass_) {
            ipuToEnded_ = false;
            ipu_->resumeFromDma();
        } else {
            bypassIpuTo(chcr);
        }
        return;
    case ee::dmaVif0:
        break;
    case ee::dmaVif1:
    case ee::dmaGif:
        // Without GS local memory a VIF1 or GIF start is left here, before anything is queued or
        // completed.
        if (gsLocalMemory_ == nullptr) {
            return;
        }
        break;
    default:
        // SIF channels are moved by the SIF services.
        return;
    }

    if (channel == ee::dmaVif1 && !(chcr & ee::chcrDir)) {
        // fetch_add returns the count before the addition, so n starts at 1. Starts 1 to 8 are
        // logged, then 1024, 2048 and so on.
        const uint64_t n = gsReadbackStarts.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 8 || n % 1024 == 0) {
            log::print(log::blocks::gsErr,
                       "VIF1 DMA to memory (GS readback) #%llu: madr=0x%X qwc=%u\n",
                       static_cast<unsigned long long>(n), madr, qwc);
        }
    }

    const uint32_t mode = (chcr >> ee::chcrModShift) & 3;
    // A chain is copied out now, so guest writes made to its memory before sending have no effect
    // on it. A normal transfer is read from memory when it is sent.
    if (mode == 1) {
        std::vector<uint8_t> bytes;
        walkSourceChain(chcrAddress, channel, chcr, bytes);
        if (!bytes.empty()) {
            QueuedTransfer t;
            t.bytes = std::move(bytes);
            (channel == ee::dmaVif0   ? vif0Queue_
             : channel == ee::dmaVif1 ? vif1Queue_
                                      : gifQueue_)
                .push_back(std::move(t));
        }
    } else if (mode == 0 && qwc != 0) {
        queueNormalTransfer(chcrAddress, madr, qwc);
    }

    // With nowhere to send GIF packets the transfer stays in gifQueue_, and a later runDmaChain
    // picks it up once a callback or batcher exists.
    if (channel == ee::dmaGif && !gifPacketCallback_ && gifBatcher_ == nullptr) {
        return;
    }
    runDmaChain();
}

// Follows the tags from TADR and gathers everything they send into one buffer, then stores where
// the walk stopped in TADR, ASR0, ASR1 and CHCR. It stops at an ending tag, an interrupt tag with
// TIE set, a stall, an unreadable tag or one of the two limits. It returns true in all of these
// cases, so the caller looks at the buffer to see whether there is data.
bool PS2Memory::walkSourceChain(uint32_t chcrAddress, int channel, uint32_t chcr,
                                std::vector<uint8_t>& out) {
    const bool hook = vif1SendHookInstalled();
    const bool pool = chainPoolEnabled();
    const bool toHook = channel == ee::dmaVif1 && hook;
    uint64_t capacityTaken = 0;
    if (toHook && pool) {
        out = takeSendBuffer(0);
        capacityTaken = out.capacity();
        const uint64_t largest = largestVif1Send.load(std::memory_order_relaxed);
        if (capacityTaken != 0 && largest != 0) {
            // A reused send buffer is grown up front to the largest VIF1 send so far plus a
            // quarter, which saves reallocations during the walk. A largest send of 4000 bytes
            // reserves 5000, capped by the byte limit of a chain.
            out.reserve(std::min<uint64_t>(largest + largest / 4, dmaChainByteLimit));
        }
    } else if (hook && pool && channel != ee::dmaVif1 && recycleListEmpty()) {
        // There is nothing to recycle, so the caller's own vector is used and grows as needed.
        out.clear();
    } else {
        out = takeRecycledBuffer();
        capacityTaken = out.capacity();
    }
    if (!toHook) {
        otherChains.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t capacityReserved = out.capacity();

    uint32_t asr0 = dmaAddress(reg(asr0Of(chcrAddress)));
    uint32_t asr1 = dmaAddress(reg(asr1Of(chcrAddress)));
    // The two-bit field can hold 3, but there are just two return addresses. A value of 3 is
    // therefore taken as a full stack.
    uint32_t asp = std::min<uint32_t>((chcr >> ee::chcrAspShift) & 3, 2);
    // This start replaces the pending retry. If the data is still not ready, the refs case below
    // records the stall again.
    if (stalledChannel_ == chcrAddress) {
        stalledChannel_ = 0;
    }
    // The GIF channel does not get the tag's upper half in its data, even when TTE is set.
    const bool tte = channel != ee::dmaGif && (chcr & ee::chcrTte);
    const bool tie = (chcr & ee::chcrTie) != 0;
    // Starts from the current upper half of CHCR, so the write-back leaves it unchanged if no tag
    // can be read.
    uint32_t tagBits = chcr >> 16;

    uint32_t t = dmaAddress(reg(tadrOf(chcrAddress)));
    uint32_t next = t;
    uint32_t tags = 0;
    bool tagLimit = false;
    bool byteLimit = false;
    for (;;) {
        // The byte limit alone would not end a loop of tags that send nothing, because the buffer
        // would never grow.
        if (tags == dmaChainTagLimit) {
            tagLimit = true;
            break;
        }
        uint32_t offset, size;
        bool scratch;
        uint8_t* block = dmaBlock(t, &offset, &size, &scratch);
        // A tag needs 16 bytes before the end of its block. When it does not fit, TADR is left
        // pointing at it.
        if (block == nullptr || size - offset < 16) {
            next = t;
            break;
        }
        const uint64_t raw = load64(block + offset);
        tagBits = static_cast<uint32_t>(raw) >> 16;
        const DmaTag tag = decodeTag(raw);
        // Tested before anything is appended, so a tag is sent whole or not at all. A tag with qwc
        // 2 needs 32 bytes, or 40 with TTE.
        const uint64_t need = (tte ? 8u : 0u) + uint64_t{tag.qwc} * 16;
        if (out.size() + need > dmaChainByteLimit) {
            byteLimit = true;
            next = t;
            break;
        }
        ++tags;
        const uint32_t addr = dmaAddress(tag.addressWord);
        const uint32_t after = t + 16;
        uint32_t data = after;
        bool end = false;
        bool stalled = false;
        switch (tag.id) {
        case tagRefe:
            data = addr;
            // TADR ends up behind the refe tag, while an end tag leaves it on the tag itself.
            next = after;
            end = true;
            break;
        case tagCnt:
            // The next tag follows the data. A cnt tag at 0x1000 with qwc 3 has its data at 0x1010
            // and its successor at 0x1040.
            next = after + tag.qwc * 16;
            break;
        case tagNext:
            next = addr;
            break;
        case tagRef:
            data = addr;
            next = after;
            break;
        case tagRefs:
            data = addr;
            next = after;
            if (tag.qwc != 0 && checkDmaStall(chcrAddress, data, tag.qwc)) {
                // The drain waits here until the stall source moves on.
                next = t;
                // updateStallAddress uses this to start the channel again. TADR stays on the refs
                // tag and the loop is left before the copy, so the restart reads the tag again and
                // its data is sent once.
                stalledChannel_ = chcrAddress;
                stalled = true;
            }
            break;
        case tagCall: {
            // The return address lies behind the call tag's own data: a call at 0x2000 with qwc 1
            // returns to 0x2020. With both return addresses in use the jump is still taken, but
            // nothing is saved.
            const uint32_t ret = after + tag.qwc * 16;
            if (asp == 0) {
                asr0 = ret;
                asp = 1;
            } else if (asp == 1) {
                asr1 = ret;
                asp = 2;
            }
            next = addr;
            break;
        }
        case tagRet:
            if (asp == 2) {
                next = asr1;
                asp = 1;
            } else if (asp == 1) {
                next = asr0;
                asp = 0;
            } else {
                // A ret with no saved address ends the chain, after the data behind the tag has
                // been appended.
                next = t;
                end = true;
            }
            break;
        default: // tagEnd
            next = t;
            end = true;
            break;
        }
        if (stalled) {
            break;
        }
        if (tte) {
            // The tag's upper 8 bytes go ahead of its data, which is how a VIF receives the two
            // VIFcodes stored in a tag.
            out.insert(out.end(), block + offset + 8, block + offset + 16);
        }
        if (tag.qwc != 0) {
            uint32_t dataOffset, dataSize;
            bool dataScratch;
            uint8_t* dataBlock;
            if (isScratchpadAddress(data)) {
                dataBlock = scratchpad_.get();
                dataSize = scratchpadSize;
                dataOffset = data & 0x3FFF;
            } else {
                // DMA addresses are physical: outside RDRAM they fold back
                // into it rather than reach past the block.
                dataBlock = dmaBlock(data, &dataOffset, &dataSize, &dataScratch);
                if (dataBlock == nullptr) {
                    dataBlock = rdram_.get();
                    dataSize = rdramSize;
                    dataOffset = data & (rdramSize - 1);
                }
            }
            appendWrapped(dataBlock, dataSize, dataOffset, tag.qwc * 16, out);
        }
        // Tested after the copy, so the data of the stopping tag is included. For an interrupt
        // stop, next already names the following tag, and a restart goes on from there.
        if (end || (tag.irq && tie)) {
            break;
        }
        t = next;
    }

    if (tagLimit) {
        log::print(log::blocks::dma, "chain on channel 0x%X exceeded the tag limit at TADR 0x%X\n",
                   chcrAddress, t);
    }
    if (byteLimit) {
        log::print(log::blocks::dma, "chain on channel 0x%X exceeded the byte limit at TADR 0x%X\n",
                   chcrAddress, t);
    }
    uint64_t longest = longestChainTags.load(std::memory_order_relaxed);
    // A failed exchange reloads longest, so the loop ends as soon as another thread has recorded a
    // chain at least this long. The thread that raises the value is the one that logs it.
    while (tags > longest) {
        if (longestChainTags.compare_exchange_weak(longest, tags, std::memory_order_relaxed)) {
            log::print(log::blocks::dma, "longest chain so far: %u tags on channel 0x%X\n", tags,
                       chcrAddress);
            break;
        }
    }

    setReg(tadrOf(chcrAddress), next);
    setReg(asr0Of(chcrAddress), asr0);
    setReg(asr1Of(chcrAddress), asr1);
    // The upper half becomes that of the last tag read, and bits 4 and 5 take the new stack depth.
    // The other low bits are kept, including the start bit, so the channel stays busy until it is
    // completed after sending.
    setReg(chcrAddress, (tagBits << 16) | (asp << ee::chcrAspShift) | (chcr & 0xFFCFu));

    if (toHook) {
        uint64_t largest = largestVif1Send.load(std::memory_order_relaxed);
        // Raises the shared maximum without a lock. Later walks size their buffers from it.
        while (out.size() > largest && !largestVif1Send.compare_exchange_weak(
                                           largest, out.size(), std::memory_order_relaxed)) {
        }
        logChainPoolStats(capacityTaken, capacityReserved, out.capacity(), out.size(),
                          otherChains.load(std::memory_order_relaxed));
    }
    return true;
}

// Leaves the IPU input channel's registers as if a transfer had run, without reading its data. In
// chain mode it follows the tags just to find the final MADR and TADR. Call, ret and end all stop
// the walk, so no return addresses are used.
void PS2Memory::bypassIpuTo(uint32_t chcr) {
    const uint32_t mode = (chcr >> ee::chcrModShift) & 3;
    const uint32_t qwc = reg(qwcOf(ipuToChcr)) & 0xFFFF;
    if (mode == 0) {
        // A normal transfer advances by its full length: qwc 4 adds 64 bytes to MADR.
        setReg(madrOf(ipuToChcr), reg(madrOf(ipuToChcr)) + qwc * 16);
    } else if (mode == 1) {
        const bool tie = (chcr & ee::chcrTie) != 0;
        uint32_t t = dmaAddress(reg(tadrOf(ipuToChcr)));
        uint32_t madr = reg(madrOf(ipuToChcr));
        // The limit ends chains that loop back on themselves.
        for (uint32_t i = 0; i < ipuChainTagLimit; ++i) {
            uint32_t offset, size;
            bool scratch;
            uint8_t* block = dmaBlock(t, &offset, &size, &scratch);
            if (block == nullptr || size - offset < 16) {
                break;
            }
            const DmaTag tag = decodeTag(load64(block + offset));
            const uint32_t addr = dmaAddress(tag.addressWord);
            bool stop = false;
            switch (tag.id) {
            case tagRefe:
                madr = addr + tag.qwc * 16;
                t += 16;
                stop = true;
                break;
            case tagCnt:
                madr = t + 16 + tag.qwc * 16;
                t = madr;
                break;
            case tagNext:
                madr = t + 16 + tag.qwc * 16;
                t = addr;
                break;
            case tagRef:
            case tagRefs:
                madr = addr + tag.qwc * 16;
                t += 16;
                break;
            default: // call, ret, end
                madr = t + 16 + tag.qwc * 16;
                t += 16;
                stop = true;
                break;
            }
            if (stop || (tag.irq && tie)) {
                break;
            }
        }
        setReg(madrOf(ipuToChcr), madr);
        setReg(tadrOf(ipuToChcr), t);
    }
    setReg(qwcOf(ipuToChcr), 0);
    completeDmaChannel(ipuToChcr, ee::dmaIpuTo);
}

// ---- Stall control -------------------------------------------------------------

bool PS2Memory::checkDmaStall(uint32_t chcrAddress, uint32_t dataAddress, uint32_t qwc) {
    // Answers whether a refs block reaches beyond what the stall source has written so far.
    // Without a D_CTRL value, or when this channel is not the selected drain, the transfer runs
    // freely.
    if (!hasReg(ee::dCtrl)) {
        return false;
    }
    const uint32_t dctrl = reg(ee::dCtrl);
    const uint32_t drain = chcrAddress == vif1Chcr   ? 1u
                           : chcrAddress == gifChcr  ? 2u
                           : chcrAddress == sif1Chcr ? 3u
                                                     : 0u;
    // Bits 6 and 7 of D_CTRL select the drain and bits 4 and 5 the source, with 0 meaning none. A
    // value of 0x60 makes VIF1 (1) wait for source 2, the number runSprDma reports for transfers
    // from the scratchpad.
    if (drain == 0 || ((dctrl >> 6) & 3) != drain || ((dctrl >> 4) & 3) == 0) {
        return false;
    }
    if (isScratchpadAddress(dataAddress)) {
        return false;
    }
    uint32_t p;
    try {
        p = translate(dataAddress);
    } catch (const GuestMemoryFault&) {
        return false;
    }
    const uint64_t end = uint64_t{p} + uint64_t{qwc} * 16;
    // A stall address that was never written counts as 0, so any block with a nonzero end has to
    // wait.
    if (!hasReg(ee::dStallAddress)) {
        return end != 0;
    }
    // The whole block must be ready. Four quadwords at 0x1000 end at 0x1040, so they wait while
    // the stall address is 0x1030 and run once it reaches 0x1040.
    return (reg(ee::dStallAddress) & 0x7FFFFFF0u) < end;
}

void PS2Memory::updateStallAddress(int source, uint32_t endOffset) {
    // The stall address moves if D_CTRL names this source, but a stalled channel is retried in
    // either case and checks the condition again itself.
    if (hasReg(ee::dCtrl) && static_cast<int>((reg(ee::dCtrl) >> 4) & 3) == source) {
        setReg(ee::dStallAddress, endOffset & 0x7FFFFFF0u);
    }
    if (stalledChannel_ != 0) {
        const uint32_t chcrAddress = stalledChannel_;
        // Cleared before the restart, because the restarted walk may stall again and set the
        // field. Clearing it afterwards would lose that stall.
        stalledChannel_ = 0;
        const uint32_t chcr = reg(chcrAddress);
        // A channel whose start bit has been cleared in the meantime is not started again.
        if (chcr & ee::chcrStr) {
            writeIORegister(chcrAddress, chcr);
        }
    }
}

// ---- Scratchpad channels ---------------------------------------------------------

bool PS2Memory::runSprDma(uint32_t chcrAddress, uint32_t chcr) {
    // Copies a whole scratchpad transfer at once. It returns false with the registers unchanged
    // when the channel is not a scratchpad one, or when the mode or memory range is not handled
    // here.
    const bool toSpr = chcrAddress == toSprChcr;
    if (!toSpr && chcrAddress != fromSprChcr) {
        return false;
    }
    const uint32_t mode = (chcr >> ee::chcrModShift) & 3;
    if (mode == 1) {
        return toSpr ? runSprToChain(chcr) : false;
    }
    if (mode != 0) {
        return false;
    }
    // Drops bit 31 and the low four bits, so the memory side starts on a quadword boundary and is
    // not taken as a scratchpad address.
    const uint32_t madr = reg(madrOf(chcrAddress)) & 0x7FFFFFF0u;
    const uint32_t length = (reg(qwcOf(chcrAddress)) & 0xFFFF) * 16;
    uint32_t p;
    try {
        p = translate(madr);
    } catch (const GuestMemoryFault&) {
        return false;
    }
    // The length is compared with the room left after p, which avoids a sum that could overflow.
    // The RDRAM side must fit completely, since only the scratchpad side wraps.
    if (p >= rdramSize || length > rdramSize - p || rdram_ == nullptr || scratchpad_ == nullptr) {
        return false;
    }
    const uint32_t sadr = reg(sadrOf(chcrAddress)) & 0x3FF0u;
    uint32_t position = sadr;
    uint32_t ram = p;
    uint32_t remaining = length;
    while (remaining != 0) {
        // Each piece stops at the end of the scratchpad. From SADR 0x3FF0, two quadwords are
        // copied as 16 bytes there and 16 bytes at 0.
        const uint32_t n = std::min(remaining, scratchpadSize - position);
        if (toSpr) {
            std::memcpy(scratchpad_.get() + position, rdram_.get() + ram, n);
        } else {
            // The destination may hold translated code, so the words about to be overwritten are
            // marked.
            markCodeModified(ram, n);
            std::memcpy(rdram_.get() + ram, scratchpad_.get() + position, n);
        }
        remaining -= n;
        ram += n;
        position = (position + n) & (scratchpadSize - 1);
    }
    setReg(madrOf(chcrAddress), (madr + length) & 0x7FFFFFF0u);
    setReg(qwcOf(chcrAddress), 0);
    setReg(sadrOf(chcrAddress), (sadr + length) & 0x3FF0u);
    completeDmaChannel(chcrAddress, toSpr ? ee::dmaToSpr : ee::dmaFromSpr);
    if (!toSpr) {
        // Called after the copy and the register updates, because it can restart a channel that
        // reads the data just written.
        updateStallAddress(2, p + length);
    }
    return true;
}

bool PS2Memory::runSprToChain(uint32_t chcr) {
    // Runs a chain into the scratchpad by copying each tag's data straight away, with the write
    // position carried from tag to tag. The registers are kept in locals and stored once at the
    // end, whatever stopped the walk.
    uint32_t t = reg(tadrOf(toSprChcr));
    uint32_t madr = reg(madrOf(toSprChcr));
    uint32_t asr[2] = {reg(asr0Of(toSprChcr)), reg(asr1Of(toSprChcr))};
    uint32_t asp = std::min<uint32_t>((chcr >> ee::chcrAspShift) & 3, 2);
    uint32_t position = reg(sadrOf(toSprChcr)) & 0x3FF0u;
    const bool tie = (chcr & ee::chcrTie) != 0;
    std::vector<uint8_t> bytes;
    // Bytes moved so far: a looping chain stops at the byte limit of the
    // source-chain walk, at the tag that would pass it.
    uint64_t moved = 0;
    bool byteLimit = false;
    for (uint32_t i = 0; i < sprChainTagLimit; ++i) {
        // One buffer serves for the tag and then for its data, so the tag has to be decoded before
        // the second use.
        bytes.clear();
        if (!copyGuestRange(t, 16, bytes)) {
            break;
        }
        const DmaTag tag = decodeTag(load64(bytes.data()));
        if (moved + uint64_t{tag.qwc} * 16 > dmaChainByteLimit) {
            byteLimit = true;
            break;
        }
        uint32_t data = t + 16;
        uint32_t next = t + 16;
        bool end = false;
        switch (tag.id) {
        case tagRefe:
            data = tag.addressWord;
            end = true;
            break;
        case tagCnt:
            next = t + 16 + tag.qwc * 16;
            break;
        case tagNext:
            next = tag.addressWord;
            break;
        case tagRef:
        case tagRefs:
            data = tag.addressWord;
            break;
        case tagCall:
            if (asp < 2) {
                // The depth is the index of the free slot: the first call saves to asr[0] and the
                // second to asr[1]. A third call jumps without saving.
                asr[asp++] = t + 16 + tag.qwc * 16;
            }
            next = tag.addressWord;
            break;
        case tagRet:
            if (asp > 0) {
                next = asr[--asp];
            } else {
                next = t;
                end = true;
            }
            break;
        default: // tagEnd
            next = t;
            end = true;
            break;
        }
        bytes.clear();
        // If the data cannot be read, the walk stops before madr and t move on, so TADR stays on
        // this tag.
        if (!copyGuestRange(data, tag.qwc * 16, bytes)) {
            break;
        }
        moved += bytes.size();
        size_t done = 0;
        while (done < bytes.size()) {
            // Data that passes the end of the scratchpad continues at its start.
            const size_t n = std::min<size_t>(bytes.size() - done, scratchpadSize - position);
            std::memcpy(scratchpad_.get() + position, bytes.data() + done, n);
            done += n;
            position = static_cast<uint32_t>((position + n) & (scratchpadSize - 1));
        }
        madr = data + tag.qwc * 16;
        t = next;
        if (end || (tag.irq && tie)) {
            break;
        }
    }
    if (byteLimit) {
        log::print(log::blocks::dma, "chain on channel 0x%X exceeded the byte limit at TADR 0x%X\n",
                   toSprChcr, t);
    }
    setReg(madrOf(toSprChcr), madr);
    setReg(qwcOf(toSprChcr), 0);
    setReg(tadrOf(toSprChcr), t);
    setReg(asr0Of(toSprChcr), asr[0]);
    setReg(asr1Of(toSprChcr), asr[1]);
    setReg(sadrOf(toSprChcr), position);
    // Only the stack depth is replaced. The tag's upper bits are not stored in CHCR, unlike in
    // walkSourceChain.
    setReg(toSprChcr, (reg(toSprChcr) & ~0x30u) | (asp << ee::chcrAspShift));
    completeDmaChannel(toSprChcr, ee::dmaToSpr);
    return true;
}

// ---- IPU channels ----------------------------------------------------------------

void PS2Memory::serviceIpuFrom() {
    // Moves as many quadwords as the IPU has ready and QWC still asks for. The progress is kept in
    // MADR and QWC, so a call that runs out of output leaves the rest to a later one.
    const uint32_t chcr = reg(ipuFromChcr);
    if (!(chcr & ee::chcrStr)) {
        return;
    }
    uint32_t qwc = reg(qwcOf(ipuFromChcr)) & 0xFFFF;
    uint32_t madr = reg(madrOf(ipuFromChcr));
    bool wroteRdram = false;
    uint32_t lastEnd = 0;
    bool moved = false;
    // Output shorter than a quadword stays in the IPU until more has been produced.
    while (qwc != 0 && ipu_->readyOutputBytes() >= 16) {
        const uint32_t address = dmaAddress(madr);
        uint32_t offset, size;
        bool scratch;
        uint8_t* block = dmaBlock(address, &offset, &size, &scratch);
        // Room is checked before the quadword leaves the IPU, so none is lost.
        if (block == nullptr || size - offset < 16) {
            break;
        }
        uint8_t quad[16];
        if (ipu_->readOutput(quad, 16) != 16) {
            break;
        }
        if (!scratch) {
            markCodeModified(offset, 16);
            wroteRdram = true;
            lastEnd = offset + 16;
        }
        std::memcpy(block + offset, quad, 16);
        madr += 16;
        --qwc;
        moved = true;
    }
    // Stored before updateStallAddress runs, since that can start another channel and this one's
    // registers should be current by then.
    if (moved) {
        setReg(madrOf(ipuFromChcr), madr);
        setReg(qwcOf(ipuFromChcr), qwc);
    }
    if (wroteRdram) {
        // Reports source 3 with the end of the last quadword written to RDRAM, once per call
        // instead of once per quadword.
        updateStallAddress(3, lastEnd);
    }
    // CHCR is read again because the restart above may have led to further register writes. A
    // channel started with a zero count also completes here.
    if (qwc == 0 && (reg(ipuFromChcr) & ee::chcrStr)) {
        completeDmaChannel(ipuFromChcr, ee::dmaIpuFrom);
    }
}

// Lets the IPU pull its input, up to maxQuads quadwords, and returns how many were delivered. Each
// step either copies one quadword or loads one tag into the registers, so a call can stop anywhere
// and the next goes on from there. With maxQuads 2 and a cnt tag of qwc 3, step 0 loads the tag,
// steps 1 and 2 deliver, and QWC is left at 1.
uint32_t PS2Memory::readIpuTo(uint8_t* destination, uint32_t maxQuads) {
    uint32_t delivered = 0;
    for (uint32_t step = 0; step < ipuChainTagLimit && delivered < maxQuads; ++step) {
        const uint32_t chcr = reg(ipuToChcr);
        if (!(chcr & ee::chcrStr)) {
            break;
        }
        const uint32_t qwc = reg(qwcOf(ipuToChcr)) & 0xFFFF;
        if (qwc != 0) {
            const uint32_t madr = reg(madrOf(ipuToChcr));
            const uint8_t* source = guestQuadPointer(madr);
            if (source == nullptr) {
                completeDmaChannel(ipuToChcr, ee::dmaIpuTo);
                break;
            }
            std::memcpy(destination + size_t{delivered} * 16, source, 16);
            ++delivered;
            setReg(madrOf(ipuToChcr), madr + 16);
            setReg(qwcOf(ipuToChcr), qwc - 1);
            continue;
        }
        // Reached when QWC has run out. Completion thus takes a step of its own after the last
        // quadword, which falls in the next call if maxQuads was reached first.
        if (((chcr >> ee::chcrModShift) & 3) != 1 || ipuToEnded_) {
            completeDmaChannel(ipuToChcr, ee::dmaIpuTo);
            break;
        }
        uint32_t tadr = reg(tadrOf(ipuToChcr));
        const uint8_t* tagBytes = guestQuadPointer(tadr);
        // An unreadable tag completes the channel, so it does not stay busy on an address that
        // cannot supply data.
        if (tagBytes == nullptr) {
            completeDmaChannel(ipuToChcr, ee::dmaIpuTo);
            break;
        }
        const uint64_t raw = load64(tagBytes);
        const DmaTag tag = decodeTag(raw);
        uint32_t asp = std::min<uint32_t>((chcr >> ee::chcrAspShift) & 3, 2);
        uint32_t madr;
        switch (tag.id) {
        case tagRefe:
            madr = tag.addressWord;
            tadr += 16;
            // The flag stops the reading of further tags. This tag's own data is still delivered,
            // because its count is loaded into QWC below.
            ipuToEnded_ = true;
            break;
        case tagCnt:
            madr = tadr + 16;
            tadr = madr + tag.qwc * 16;
            break;
        case tagNext:
            madr = tadr + 16;
            tadr = tag.addressWord;
            break;
        case tagRef:
        case tagRefs:
            madr = tag.addressWord;
            tadr += 16;
            break;
        case tagCall:
            madr = tadr + 16;
            if (asp < 2) {
                // Saves the return address at offset 0x40 for the first level and 0x50 for the
                // second, where the ret case reads it back.
                setReg(ipuToChcr + 0x40 + 16 * asp, madr + tag.qwc * 16);
                ++asp;
            }
            tadr = tag.addressWord;
            break;
        case tagRet:
            madr = tadr + 16;
            if (asp > 0) {
                tadr = reg(ipuToChcr + 0x40 + 16 * (asp - 1));
                --asp;
            } else {
                ipuToEnded_ = true;
            }
            break;
        default: // tagEnd
            madr = tadr + 16;
            ipuToEnded_ = true;
            break;
        }
        setReg(madrOf(ipuToChcr), madr);
        setReg(tadrOf(ipuToChcr), tadr);
        // The depth and the tag's upper half must be in CHCR before the next step, which reads all
        // its state from the registers again.
        setReg(ipuToChcr, (chcr & 0xFFCFu) | (static_cast<uint32_t>(raw) & 0xFFFF0000u) |
                              (asp << ee::chcrAspShift));
        if (tag.irq && (chcr & ee::chcrTie)) {
            // An interrupt tag ends the chain after its data, just as refe does.
            ipuToEnded_ = true;
        }
        setReg(qwcOf(ipuToChcr), tag.qwc);
    }
    return delivered;
}

// ---- Sending queued transfers ---------------------------------------------------

void PS2Memory::sendNormalTransfer(const QueuedTransfer& transfer, int channel) {
    // Reads the memory of a normal transfer at the time of sending. An address that resolves to no
    // block drops the transfer, though the caller still completes the channel.
    uint32_t offset, size;
    bool scratch;
    uint8_t* block = dmaBlock(transfer.madr, &offset, &size, &scratch);
    if (block == nullptr) {
        return;
    }
    uint32_t remaining = transfer.qwc * 16;
    while (remaining >= 16) {
        // A transfer that crosses the end of its block is sent in pieces, each passed on by its
        // own call, and the next piece starts at offset 0.
        const uint32_t n = std::min(remaining, size - offset);
        switch (channel) {
        case ee::dmaGif:
            path3Sent_ = true;
            memoryStats_[static_cast<int>(MemoryStat::path3Sends)].fetch_add(
                1, std::memory_order_relaxed);
            submitGifPacket(3, block + offset, n, false, false);
            break;
        case ee::dmaVif0:
            // Scratchpad data is passed by pointer, while RDRAM data is named by its offset and
            // has a separate entry point. VIF1 below follows the same split.
            if (scratch) {
                processVif0Data(block + offset, n);
            } else {
                vif0FromRdram(offset, n);
            }
            break;
        default:
            if (scratch) {
                processVif1Data(block + offset, n);
            } else {
                vif1FromRdram(offset, n);
            }
            break;
        }
        remaining -= n;
        offset = 0;
    }
}

// Ends a channel whose queued data has been sent or handed to the VU1 worker, and clears the count
// a normal transfer left in QWC.
void PS2Memory::completeQueuedChannel(int channel) {
    const uint32_t chcrAddress = ee::dmaChannelBase[channel];
    completeDmaChannel(chcrAddress, channel);
    setReg(qwcOf(chcrAddress), 0);
}

// Sends what is queued in a fixed order, GIF, then VIF0, then VIF1, and completes the channels
// afterwards. VIF1 data goes to the send hook if one is installed, and is otherwise processed on
// this thread.
void PS2Memory::runDmaChain() {
    DmaSectionTimer timer;

    // The queues are taken whole first: sending may start further transfers,
    // which queue anew and are sent by their own call. GIF transfers without a
    // sink keep waiting for one.
    std::vector<QueuedTransfer> gif, vif0, vif1;
    const bool gifSink = gifPacketCallback_ || gifBatcher_ != nullptr;
    if (gifSink) {
        gif.swap(gifQueue_);
    }
    bool gifWaiting = false;
    vif0.swap(vif0Queue_);
    vif1.swap(vif1Queue_);

    if (!gif.empty()) {
        uint64_t quads = 0;
        for (const QueuedTransfer& t : gif) {
            quads += t.bytes.empty() ? t.qwc : t.bytes.size() / 16;
        }
        // GIF_STAT holds the queued quadword count in bits 24 to 28, capped at 16: 3 quadwords
        // show as 3, and 40 show as 16.
        const uint32_t fqc = static_cast<uint32_t>(std::min<uint64_t>(quads, 16));
        setReg(ee::gifStat, (reg(ee::gifStat) & ~(0x1Fu << 24)) | (fqc << 24));
        notifyVifObserver(VifEvent::gifTransfers);
        // While PATH3 is masked its packets are held; past the chain byte
        // limit the channel stops and waits, busy, for the mask to lift, as
        // the hardware stalls. Nothing is dropped.
        size_t sent = 0;
        for (; sent < gif.size(); ++sent) {
            const QueuedTransfer& t = gif[sent];
            const uint64_t bytes = t.bytes.empty() ? uint64_t{t.qwc} * 16 : t.bytes.size();
            // With nothing held yet, a transfer is accepted whatever its size. Otherwise one
            // larger than the limit could never be sent while the mask is on.
            if (path3Masked_ && heldPath3Bytes_ != 0 &&
                heldPath3Bytes_ + bytes > dmaChainByteLimit) {
                break;
            }
            if (!t.bytes.empty()) {
                path3Sent_ = true;
                memoryStats_[static_cast<int>(MemoryStat::path3Sends)].fetch_add(
                    1, std::memory_order_relaxed);
                submitGifPacket(3, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false,
                                false);
            } else {
                sendNormalTransfer(t, ee::dmaGif);
            }
        }
        gifWaiting = sent < gif.size();
        if (gifWaiting) {
            // Ahead of anything queued meanwhile, in the order they came.
            gifQueue_.insert(gifQueue_.begin(), std::make_move_iterator(gif.begin() + sent),
                             std::make_move_iterator(gif.end()));
            // Removes the moved-out entries, so gif lists just what was sent. If the first
            // transfer already had to wait it becomes empty, and the channel is not completed
            // below.
            gif.erase(gif.begin() + static_cast<std::ptrdiff_t>(sent), gif.end());
        }
        gifWaitsForPath3_ = gifWaiting;
    }
    recycleTransferBuffers(gif);

    for (const QueuedTransfer& t : vif0) {
        if (!t.bytes.empty()) {
            processVif0Data(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
        } else {
            sendNormalTransfer(t, ee::dmaVif0);
        }
    }
    recycleTransferBuffers(vif0);

    const bool hook = vif1SendHookInstalled();
    bool handedOver = false;
    for (QueuedTransfer& t : vif1) {
        // The hook was looked up once before the loop, so all VIF1 transfers of this pass take the
        // same route.
        if (!hook) {
            if (!t.bytes.empty()) {
                processVif1Data(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
            } else {
                sendNormalTransfer(t, ee::dmaVif1);
            }
            continue;
        }
        if (t.bytes.empty()) {
            // The hook takes a byte vector, so a normal transfer is copied out of guest memory
            // first.
            t.bytes = chainPoolEnabled() ? takeSendBuffer(t.qwc * 16) : takeRecycledBuffer();
            uint32_t offset, size;
            bool scratch;
            if (uint8_t* block = dmaBlock(t.madr, &offset, &size, &scratch)) {
                appendWrapped(block, size, offset, t.qwc * 16, t.bytes);
            }
        }
        // Still empty when the address resolved to no block or the count was zero, so there is
        // nothing to hand over.
        if (t.bytes.empty()) {
            continue;
        }
        // A hook that declines the bytes leaves them to this thread.
        if (callVif1SendHook(*this, t.bytes)) {
            handedOver = true;
        } else if (!t.bytes.empty()) {
            processVif1Data(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
        }
    }
    recycleTransferBuffers(vif1);

    if (gifBatcher_ != nullptr) {
        // This chain's PATH3 packets wait in the batch for the PATH1 kicks of
        // the VIF1 sends handed over with them: run here, those kicks would
        // have flushed the batch with PATH1 first.
        if (handedOver && !gif.empty()) {
            notifyVifObserver(VifEvent::gifTransfers);
        }
        gifBatcher_->flush();
    }

    // A channel that stalled on a refs tag has sent only the first part of its chain and must stay
    // busy until the rest follows. The same holds for GIF transfers waiting for the PATH3 mask.
    if (!gif.empty() && !gifWaiting && stalledChannel_ != gifChcr) {
        completeQueuedChannel(ee::dmaGif);
    }
    // VIF0 needs no stall test, since checkDmaStall knows only VIF1, GIF and SIF1 as drains.
    if (!vif0.empty()) {
        completeQueuedChannel(ee::dmaVif0);
    }
    if (!vif1.empty() && stalledChannel_ != vif1Chcr) {
        completeQueuedChannel(ee::dmaVif1);
    }
    // VIF1 data sent here may have lifted the mask the GIF channel waits on.
    resumeGifAfterPath3();
}

void PS2Memory::resumeGifAfterPath3() {
    if (!gifWaitsForPath3_ || path3Masked_) {
        return;
    }
    // The waiting flag stays set when there is no sink, so a later call can still resume the
    // channel.
    if (!gifPacketCallback_ && gifBatcher_ == nullptr) {
        return;
    }
    // Cleared first because runDmaChain ends by calling this method again. The flag is set once
    // more if the mask is back and transfers still have to wait.
    gifWaitsForPath3_ = false;
    runDmaChain();
}

} // namespace veskar2
