/*
 * Moves pictures from a device to the caller through a fixed set of slots. offer starts a copy in
 * a free slot; take later polls the slots, delivers the newest finished picture and frees its slot
 * along with the older ones. Both share the slot serials, which are stored one higher than the
 * caller's so that 0 can mean free.
 */
#include "qngs/readback_ring.h"

bool QngsReadbackRing::offer(Device& device, std::uint64_t serial, std::int32_t maxWidth,
                             std::int32_t maxHeight) {
    // Serials must rise: once 5 has started, m_newestStarted is 6, and offering 5 again is refused
    // because 6 <= 6.
    if (serial + 1 <= m_newestStarted) {
        return false;
    }
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (m_slotSerial[slot] != 0) {
            continue;
        }
        // A failed start records nothing, so the same serial can be offered again.
        if (!device.start(slot, maxWidth, maxHeight)) {
            return false;
        }
        m_slotSerial[slot] = serial + 1;
        m_newestStarted = serial + 1;
        ++m_started;
        return true;
    }
    // Every slot is still on its way; the picture is offered again later,
    // or a newer one is.
    ++m_refusedFull;
    return false;
}

bool QngsReadbackRing::take(Device& device, std::uint64_t after, std::vector<std::uint8_t>& pixels,
                            int& width, int& height, std::uint64_t& serial) {
    std::size_t best = kSlots;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        const std::uint64_t held = m_slotSerial[slot];
        if (held == 0 || (best != kSlots && held <= m_slotSerial[best])) {
            continue;
        }
        if (device.finished(slot)) {
            best = slot;
        }
    }
    if (best == kSlots) {
        return false;
    }
    const std::uint64_t newest = m_slotSerial[best];
    if (newest <= after + 1 || !device.read(best, pixels, width, height)) {
        // Stale or unreadable: the slot is free again, the caller keeps its
        // picture.
        m_slotSerial[best] = 0;
        ++m_dropped;
        return false;
    }
    // Older pictures go even if unfinished, so a later take can't step back in time; newer ones
    // stay.
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (m_slotSerial[slot] != 0 && m_slotSerial[slot] < newest) {
            m_slotSerial[slot] = 0;
            ++m_dropped;
        }
    }
    m_slotSerial[best] = 0;
    serial = newest - 1;
    ++m_delivered;
    return true;
}

bool QngsReadbackRing::pending() const {
    for (const std::uint64_t held : m_slotSerial) {
        if (held != 0) {
            return true;
        }
    }
    return false;
}

void QngsReadbackRing::reset() {
    for (std::uint64_t& held : m_slotSerial) {
        held = 0;
    }
    // Lets serials begin again from 0. The counters keep their totals.
    m_newestStarted = 0;
}
