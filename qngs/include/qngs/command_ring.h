#pragma once

// The byte ring between the front's callers and the GS thread: records of a
// 16-byte header and a payload rounded up to 16 bytes, any number of
// producers serialised by one lock, one consumer. Both sides wait on the
// 64-bit positions with atomic wait/notify, and wake the other side only
// when it has said that it waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct QngsCommand {
    std::int32_t code;
    std::uint32_t payloadBytes; // a multiple of 16
    std::uint32_t first;
    std::uint32_t second;
};
static_assert(sizeof(QngsCommand) == 16);

enum QngsCommandCode : std::int32_t {
    kQngsPadding = 0,
    kQngsGifTransfer = 1,
    kQngsVsync = 2,
    kQngsConfig = 7,
    kQngsReadback = 9,
    kQngsStop = 11,
};

class QngsCommandRing {
public:
    static constexpr std::uint64_t kBytes = 0x2000000; // 32 MiB

    QngsCommandRing();
    ~QngsCommandRing();
    QngsCommandRing(const QngsCommandRing&) = delete;
    QngsCommandRing& operator=(const QngsCommandRing&) = delete;

    // All positions back to 0; only while no producer or consumer runs.
    void reset();

    // Returns when the record is published; blocks while the ring is full.
    // False, with nothing written, for a record larger than half the ring.
    bool push(std::int32_t code, std::uint32_t first, std::uint32_t second, const void* payload,
              std::uint32_t payloadBytes);

    // The consumer: hands every record of codes 1, 2, 7, 9 and 11 to
    // handle(header, payload) in order, skipping any other code, and returns
    // after the stop record. The payload is used in place.
    template <typename Handler> void run(Handler&& handle) {
        for (;;) {
            const QngsCommand* header = waitForRecord();
            const auto* payload = reinterpret_cast<const std::uint8_t*>(header + 1);
            const std::int32_t code = header->code;
            const std::uint64_t size = 16u + header->payloadBytes;
            if (code == kQngsGifTransfer || code == kQngsVsync || code == kQngsConfig ||
                code == kQngsReadback || code == kQngsStop) {
                handle(*header, payload);
            }
            release(size);
            if (code == kQngsStop) {
                return;
            }
        }
    }

    std::uint64_t readPosition() const { return m_read.load(std::memory_order_acquire); }
    std::uint64_t publishedWritePosition() const {
        return m_published.load(std::memory_order_acquire);
    }
    const std::uint8_t* buffer() const { return m_buffer; }
    // Nanoseconds producers spent waiting for room, read and zeroed.
    std::uint64_t takeHeldBackNanoseconds() { return m_heldBackNs.exchange(0); }
    // Both sides notify after every record (QNGS_NOTIFY_ALWAYS).
    void setNotifyAlways(bool on) { m_notifyAlways = on; }

private:
    const QngsCommand* waitForRecord();
    void release(std::uint64_t bytes);

    std::uint8_t* m_buffer = nullptr;
    std::mutex m_producerLock;
    std::uint64_t m_write = 0; // under m_producerLock
    alignas(64) std::atomic<std::uint64_t> m_published{0};
    alignas(64) std::atomic<std::uint64_t> m_read{0};
    std::atomic<std::uint32_t> m_consumerWaiting{0};
    std::atomic<std::uint32_t> m_producerWaiting{0};
    std::atomic<std::uint64_t> m_heldBackNs{0};
    bool m_notifyAlways = false;
};

// QNGS_NOTIFY_ALWAYS, read once: set and not starting with '0'.
bool qngsNotifyAlwaysFromEnvironment();
