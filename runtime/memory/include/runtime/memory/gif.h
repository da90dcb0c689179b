#pragma once

// GIF packet delivery towards the GS: the hand-over record of the hardware GS
// and the runtime's packet batch.

#include <cstdint>
#include <functional>
#include <vector>

namespace veskar2 {

// The hand-over record through which the GIF paths and the present loop reach
// the hardware GS. An all-zero record means no hand-over: the CPU GS alone.
struct GsHooks {
    // Every GIF packet of paths 1-3, before the CPU GS sees it.
    void (*onGifPacket)(uint64_t user, uint8_t path, const uint8_t* packet, uint32_t bytes);
    // Every vertical blank; the second word is not read.
    void (*onVsync)(uint64_t user, uint64_t unused, uint32_t field);
    // The picture to present (RGBA, width x height x 4 bytes) when it returns
    // true.
    bool (*readFrame)(uint64_t user, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height);
    // Handed back as the first argument of every callback.
    uint64_t hookUser;
    // 1: after onGifPacket, a packet reaches the CPU GS only when it writes
    // SIGNAL, FINISH or LABEL through A+D, so the hardware GS owns the drawing.
    uint8_t skipCpuBackend;
};

// The process-wide copy, replaced whole and without a lock: it is set before
// the run's threads start and after they end.
void setGsHooks(const GsHooks& hooks);
const GsHooks* getGsHooks();

// The runtime's batch of GIF packets on their way to the GS. Packets of all
// senders (game thread, VU1 worker) are queued under one process-wide batch
// lock; a flush hands them to the GS hooks and the sink in path order: PATH1
// first, a PATH3 image transfer ahead of DIRECTHL data, otherwise the lowest
// path, and packets of one path in the order they came. The hooks and the sink
// run under the batch lock, so they must not submit packets themselves.
class GifPacketBatcher {
public:
    using Sink = std::function<void(const uint8_t* packet, uint32_t bytes)>;

    GifPacketBatcher() = default;
    explicit GifPacketBatcher(Sink sink);
    ~GifPacketBatcher();
    GifPacketBatcher(const GifPacketBatcher&) = delete;
    GifPacketBatcher& operator=(const GifPacketBatcher&) = delete;

    // Bound once by the runtime (the CPU GS packet parser).
    void setSink(Sink sink);

    void add(int path, const uint8_t* bytes, uint32_t size, bool directHl);
    void flush();

    // Packets waiting for the next flush.
    size_t queued() const;

private:
    struct Entry {
        bool directHl;
        bool path3Image;
        std::vector<uint8_t> bytes;
    };
    void deliver(int path, const Entry& entry);

    Sink sink_;
    // One queue per path (1-3), each in submission order.
    std::vector<Entry> queues_[3];
};

// True when a GIF packet holds an A+D write to SIGNAL (0x60), FINISH (0x61) or
// LABEL (0x62) inside a PACKED loop; the CPU GS must see those even when the
// hardware GS draws.
bool gifPacketWritesSignal(const uint8_t* packet, uint32_t bytes);

} // namespace veskar2
