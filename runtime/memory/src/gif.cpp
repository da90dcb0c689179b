// GIF path delivery: the PATH3 mask, the runtime's packet batch and the
// hand-over to the hardware GS hooks.

#include "runtime/memory/gif.h"

#include "internal.h"
#include "runtime/memory/ps2_memory.h"

#include <mutex>

namespace veskar2 {

using namespace detail;

namespace {

// getGsHooks hands out the address of this object, so pointers obtained earlier see the table that
// a later setGsHooks copies in.
GsHooks gGsHooks{};

// One lock for every batch: it is held while packets are queued and while a
// flush runs the GS callbacks.
std::mutex gBatchLock;
constexpr size_t freeListCapacity = 64;
// A buffer that grew past 1 MiB is released instead of pooled, so with 64 slots the idle pool tops
// out at 64 MiB of capacity.
constexpr size_t freeBufferMaxBytes = 1u << 20;
std::vector<std::vector<uint8_t>> gFreeBuffers; // guarded by gBatchLock

} // namespace

void setGsHooks(const GsHooks& hooks) {
    gGsHooks = hooks;
}
const GsHooks* getGsHooks() {
    return &gGsHooks;
}

// Walks the packet tag by tag, looking for PACKED A+D writes to registers 0x60 to 0x62 (SIGNAL,
// FINISH, LABEL). REGLIST and IMAGE data is stepped over by size, and a packet cut short gives
// false unless a hit came earlier.
bool gifPacketWritesSignal(const uint8_t* packet, uint32_t bytes) {
    if (packet == nullptr) {
        return false;
    }
    uint64_t o = 0;
    while (o + 16 <= bytes) {
        const uint64_t lo = load64(packet + o);
        const uint64_t regs = load64(packet + o + 8);
        const uint64_t nloop = lo & 0x7FFF;
        const uint32_t flg = static_cast<uint32_t>(lo >> 58) & 3;
        uint64_t nreg = lo >> 60;
        if (nreg == 0) {
            nreg = 16;
        }
        o += 16;
        if (flg == 0) {
            for (uint64_t loop = 0; loop < nloop; ++loop) {
                for (uint64_t r = 0; r < nreg; ++r) {
                    if (o + 16 > bytes) {
                        return false;
                    }
                    if (((regs >> (4 * r)) & 0xF) == 0xE) {
                        const uint8_t address = packet[o + 8];
                        if (address >= 0x60 && address <= 0x62) {
                            return true;
                        }
                    }
                    o += 16;
                }
            }
        } else if (flg == 1) {
            // REGLIST packs two 64-bit registers into a quadword and pads an odd total: nloop 3
            // with nreg 3 is 9 registers, so 5 quadwords or 80 bytes.
            o += ((nloop * nreg + 1) / 2) * 16;
        } else {
            o += nloop * 16;
        }
    }
    return false;
}

GifPacketBatcher::GifPacketBatcher(Sink sink) : sink_(std::move(sink)) {}

GifPacketBatcher::~GifPacketBatcher() = default;

void GifPacketBatcher::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(gBatchLock);
    sink_ = std::move(sink);
}

void GifPacketBatcher::add(int path, const uint8_t* bytes, uint32_t size, bool directHl) {
    // The 16-byte minimum covers one whole tag, which the load64 for path3Image relies on.
    if (bytes == nullptr || size <= 15 || path < 1 || path > 3) {
        return;
    }
    std::lock_guard<std::mutex> lock(gBatchLock);
    if (!sink_) {
        return;
    }
    Entry entry;
    entry.directHl = path == 2 && directHl;
    // Only the first tag decides: a packet that opens in another format and carries an image later
    // does not count as an image.
    entry.path3Image = path == 3 && ((load64(bytes) >> 58) & 3) >= 2;
    if (!gFreeBuffers.empty()) {
        entry.bytes = std::move(gFreeBuffers.back());
        gFreeBuffers.pop_back();
    }
    entry.bytes.assign(bytes, bytes + size);
    queues_[path - 1].push_back(std::move(entry));
}

size_t GifPacketBatcher::queued() const {
    std::lock_guard<std::mutex> lock(gBatchLock);
    return queues_[0].size() + queues_[1].size() + queues_[2].size();
}

// Runs with gBatchLock held, and std::mutex is not recursive, so neither the hook nor the sink may
// call back into a batcher on the same thread.
void GifPacketBatcher::deliver(int path, const Entry& entry) {
    if (entry.bytes.empty()) {
        return;
    }
    const uint8_t* data = entry.bytes.data();
    const uint32_t size = static_cast<uint32_t>(entry.bytes.size());
    if (gGsHooks.onGifPacket != nullptr) {
        gGsHooks.onGifPacket(gGsHooks.hookUser, static_cast<uint8_t>(path), data, size);
        // The table is read again after the call because the hook may have replaced it through
        // setGsHooks; if the hook is gone, the packet goes to the sink in full.
        if (gGsHooks.onGifPacket != nullptr && gGsHooks.skipCpuBackend != 0) {
            if (gifPacketWritesSignal(data, size)) {
                sink_(data, size);
            }
            return;
        }
    }
    sink_(data, size);
}

void GifPacketBatcher::flush() {
    std::lock_guard<std::mutex> lock(gBatchLock);
    if (!sink_) {
        return;
    }
    // The queues are taken first, so a callback that throws leaves no packet
    // behind for a second delivery.
    std::vector<Entry> q[3];
    for (int i = 0; i < 3; ++i) {
        q[i].swap(queues_[i]);
    }
    // A merge of the per-path queues, not a sort: "image before DIRECTHL" and
    // "lower path first" can disagree on one batch, so the image rule is asked
    // only of the two heads it speaks of.
    size_t head[3] = {0, 0, 0};
    // Example: path 2 holds a DIRECTHL packet and a plain one, path 3 an image and a non-image.
    // The image goes first, then both path 2 packets, then the non-image. Order within one path
    // never changes.
    for (;;) {
        const bool has1 = head[0] < q[0].size();
        const bool has2 = head[1] < q[1].size();
        const bool has3 = head[2] < q[2].size();
        int pick;
        if (has1) {
            pick = 0;
        } else if (has2 && has3 && q[2][head[2]].path3Image && q[1][head[1]].directHl) {
            pick = 2;
        } else if (has2) {
            pick = 1;
        } else if (has3) {
            pick = 2;
        } else {
            break;
        }
        deliver(pick + 1, q[pick][head[pick]]);
        ++head[pick];
    }
    for (auto& queue : q) {
        for (Entry& e : queue) {
            if (gFreeBuffers.size() < freeListCapacity &&
                e.bytes.capacity() <= freeBufferMaxBytes) {
                // clear() keeps the capacity, which is what the next add() reuses.
                e.bytes.clear();
                gFreeBuffers.push_back(std::move(e.bytes));
            }
        }
    }
}

// ---- PS2Memory side ------------------------------------------------------------

void PS2Memory::deliverGifPacket(int path, const uint8_t* bytes, uint32_t size, bool directHl) {
    // A batcher takes precedence and queues the packet; without one the callback runs at once and
    // is not told the path. With neither, the packet is dropped.
    if (gifBatcher_ != nullptr) {
        gifBatcher_->add(path, bytes, size, directHl);
    } else if (gifPacketCallback_) {
        gifPacketCallback_(bytes, size);
    }
}

void PS2Memory::submitGifPacket(int path, const uint8_t* bytes, uint32_t size, bool flushAfter,
                                bool directHl) {
    if (bytes == nullptr || size < 16) {
        return;
    }
    if (path == 3) {
        if (path3Masked_) {
            heldPath3_.emplace_back(bytes, bytes + size);
            heldPath3Bytes_ += size;
            return;
        }
        // Packets held earlier must go out before this one to keep path 3 in order. The batch is
        // not flushed yet, so that they share the flush below.
        flushHeldPath3(false);
    }
    deliverGifPacket(path, bytes, size, directHl);
    if (gifBatcher_ != nullptr && flushAfter) {
        gifBatcher_->flush();
    }
}

void PS2Memory::flushHeldPath3(bool flushAfter) {
    if (path3Masked_) {
        return;
    }
    if (!heldPath3_.empty()) {
        std::vector<std::vector<uint8_t>> held;
        // The list is emptied before delivery: without a batcher the callback runs inside the
        // loop, and a nested submit must not find the same packets again.
        held.swap(heldPath3_);
        heldPath3Bytes_ = 0;
        for (const auto& packet : held) {
            if (packet.size() >= 16) {
                deliverGifPacket(3, packet.data(), static_cast<uint32_t>(packet.size()), false);
            }
        }
    }
    if (gifBatcher_ != nullptr && flushAfter) {
        gifBatcher_->flush();
    }
}

} // namespace veskar2
