#pragma once

// Pictures on their way back from the GPU without the GS thread waiting for
// them: each slot holds one picture's copy into host memory; a copy is read
// only once its fence has signalled, and the newest finished picture is the
// one handed over.

#include <cstddef>
#include <cstdint>
#include <vector>

class QngsReadbackRing {
public:
    // What the ring asks of the device. start() records a copy of the
    // current picture into a slot and submits it without waiting;
    // finished() looks at its fence without waiting; read() is called only
    // on a finished slot and copies its pixels out.
    struct Device {
        virtual bool start(std::size_t slot, std::int32_t maxWidth, std::int32_t maxHeight) = 0;
        virtual bool finished(std::size_t slot) = 0;
        virtual bool read(std::size_t slot, std::vector<std::uint8_t>& pixels, int& width,
                          int& height) = 0;

    protected:
        ~Device() = default;
    };

    static constexpr std::size_t kSlots = 3;

    // Starts a copy of picture `serial` when it is newer than every picture
    // started so far and a slot is free; false when nothing was started.
    bool offer(Device& device, std::uint64_t serial, std::int32_t maxWidth, std::int32_t maxHeight);
    // The newest finished picture newer than `after` into pixels, with its
    // serial; every older picture, finished or not, is given up, since a
    // newer one is there. False, touching nothing, when none is finished.
    bool take(Device& device, std::uint64_t after, std::vector<std::uint8_t>& pixels, int& width,
              int& height, std::uint64_t& serial);
    // True while a started picture has not been taken or given up.
    bool pending() const;
    // Forgets every slot (the device's objects went away).
    void reset();

    std::uint64_t started() const { return m_started; }
    std::uint64_t delivered() const { return m_delivered; }
    std::uint64_t dropped() const { return m_dropped; }
    std::uint64_t refusedFull() const { return m_refusedFull; }

private:
    // 0 free; otherwise the picture serial + 1 the slot's copy holds.
    std::uint64_t m_slotSerial[kSlots] = {};
    std::uint64_t m_newestStarted = 0;
    std::uint64_t m_started = 0;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_refusedFull = 0;
};
