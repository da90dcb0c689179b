/*
 * Carries variable-length records from producer threads to one consumer through a circular byte
 * buffer. The write and read positions are running byte totals, so their difference is the space
 * in use and a mask turns either into a buffer offset. A producer fills its record under the lock
 * and then publishes the new total; the consumer waits for a record, uses it in place and releases
 * its bytes to make room.
 */
#include "qngs/command_ring.h"
#include "platform/env_switches.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Works as a modulo only while kBytes is a power of two.
constexpr std::uint64_t kMask = QngsCommandRing::kBytes - 1;

std::uint64_t steadyNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

bool qngsNotifyAlwaysFromEnvironment() {
    // Read once per process; later changes to the environment have no effect.
    static const bool on = veskar2::env::on("QNGS_NOTIFY_ALWAYS");
    return on;
}

QngsCommandRing::QngsCommandRing()
    : m_buffer(static_cast<std::uint8_t*>(::operator new (kBytes, std::align_val_t{64}))),
      m_notifyAlways(qngsNotifyAlwaysFromEnvironment()) {}

QngsCommandRing::~QngsCommandRing() {
    ::operator delete (m_buffer, std::align_val_t{64});
}

// The lock holds back producers only, so the consumer must not be inside the ring during a reset.
void QngsCommandRing::reset() {
    std::lock_guard<std::mutex> guard(m_producerLock);
    m_write = 0;
    m_published.store(0, std::memory_order_release);
    m_read.store(0, std::memory_order_release);
    m_consumerWaiting.store(0);
    m_producerWaiting.store(0);
}

bool QngsCommandRing::push(std::int32_t code, std::uint32_t first, std::uint32_t second,
                           const void* payload, std::uint32_t payloadBytes) {
    // Rounding to 16 keeps headers aligned and leaves room for a padding header before the end: 20
    // payload bytes take 32, or 48 with the header.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(payloadBytes) + 15u) & ~std::uint64_t{15};
    const std::uint64_t need = size + 16u;
    // A record crossing the end waits for its padding and itself at once;
    // above half the ring that room may never come, and the producer would
    // wait for ever holding the lock.
    if (need > kBytes / 2) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_producerLock);
    for (;;) {
        const std::uint64_t offset = m_write & kMask;
        const std::uint64_t room = kBytes - offset;
        const bool fits = need <= room;
        // With 32 bytes left before the end and 48 needed, this asks for 80, so the second pass at
        // offset 0 never sleeps on padding not yet published.
        const std::uint64_t space = fits ? need : room + need;
        // Free bytes are the ring less what the consumer has not read yet.
        auto freeBytes = [&](std::uint64_t read) { return kBytes - (m_write - read); };
        std::uint64_t read = m_read.load(std::memory_order_acquire);
        if (freeBytes(read) < space) {
            const std::uint64_t start = steadyNs();
            while (freeBytes(read) < space) {
                // The flag goes up before the counter is read again, while release() moves the
                // counter before reading the flag; one side therefore sees the other and no
                // wake-up is lost.
                m_producerWaiting.store(1, std::memory_order_seq_cst);
                read = m_read.load(std::memory_order_seq_cst);
                if (freeBytes(read) >= space) {
                    break;
                }
                m_read.wait(read, std::memory_order_acquire);
                read = m_read.load(std::memory_order_acquire);
            }
            m_producerWaiting.store(0, std::memory_order_relaxed);
            m_heldBackNs.fetch_add(steadyNs() - start, std::memory_order_relaxed);
        }
        auto* header = reinterpret_cast<QngsCommand*>(m_buffer + offset);
        if (!fits) {
            *header = QngsCommand{kQngsPadding, static_cast<std::uint32_t>(room - 16u), 0, 0};
            m_write += room;
            continue;
        }
        if (payloadBytes != 0) {
            std::memcpy(header + 1, payload, payloadBytes);
        }
        *header = QngsCommand{code, static_cast<std::uint32_t>(size), first, second};
        m_write += need;
        break;
    }
    // Publishes padding and record together, after both are fully written.
    m_published.exchange(m_write, std::memory_order_seq_cst);
    if (m_notifyAlways || m_consumerWaiting.load(std::memory_order_seq_cst) != 0) {
        m_published.notify_one();
    }
    return true;
}

const QngsCommand* QngsCommandRing::waitForRecord() {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    std::uint64_t published = m_published.load(std::memory_order_acquire);
    if (published == read) {
        m_consumerWaiting.store(1, std::memory_order_seq_cst);
        published = m_published.load(std::memory_order_seq_cst);
        while (published == read) {
            m_published.wait(read, std::memory_order_acquire);
            published = m_published.load(std::memory_order_acquire);
        }
        m_consumerWaiting.store(0, std::memory_order_relaxed);
    }
    // May be a padding record; the pointer holds only until its bytes are released, and without a
    // release the next call returns the same record.
    return reinterpret_cast<const QngsCommand*>(m_buffer + (read & kMask));
}

void QngsCommandRing::release(std::uint64_t bytes) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed) + bytes;
    m_read.exchange(read, std::memory_order_seq_cst);
    if (m_notifyAlways || m_producerWaiting.load(std::memory_order_seq_cst) != 0) {
        m_read.notify_all();
    }
}
