#pragma once

// An IPU that records what guest memory hands it, in order.

#include "runtime/memory/ipu_device.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace movie_test {

// Parts that a kind does not use stay zero, so two events can be compared field by field whatever
// their kind.
struct IpuEvent {
    enum Kind { registerWrite, fifoWrite } kind;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t quad[16] = {};
};

class RecorderIpu final : public veskar2::IpuDevice {
public:
    explicit RecorderIpu(std::vector<IpuEvent>& events) : events_(events) {}
    void tick(uint64_t) override {}
    uint32_t readRegister(uint32_t) override { return 0; }
    void writeRegister(uint32_t address, uint32_t value) override {
        events_.push_back({IpuEvent::registerWrite, address, value, {}});
    }
    bool popOutputQuadword(uint8_t destination[16]) override {
        // There is never output here: the destination is cleared and false returned, so a caller
        // sees zeros rather than stale bytes.
        std::memset(destination, 0, 16);
        return false;
    }
    uint32_t readOutput(uint8_t*, uint32_t) override { return 0; }
    uint32_t readyOutputBytes() const override { return 0; }
    void writeInFifo(const uint8_t quad[16]) override {
        // The call carries no address, so a fixed one is recorded, the same that expectedIpuInit
        // uses.
        IpuEvent event{IpuEvent::fifoWrite, 0x10007010, 0, {}};
        std::memcpy(event.quad, quad, 16);
        events_.push_back(event);
    }
    void resumeFromDma() override {}
    void setInputSource(veskar2::IpuInputSource) override {}

private:
    std::vector<IpuEvent>& events_;
};

// The sequence sceIpuInit writes, with the quadwords the guest holds at
// 0x1721E0-0x17224F (filled by fillIpuTables).
inline void fillIpuTables(uint8_t* rdram) {
    // 3 * i does not repeat modulo 256 within 0x70 steps, so all bytes differ and a quadword from
    // the wrong place shows.
    for (uint32_t i = 0; i < 0x70; ++i)
        rdram[0x1721E0 + i] = static_cast<uint8_t>(0x11 + 3 * i);
}

inline std::vector<IpuEvent> expectedIpuInit(const uint8_t* rdram) {
    std::vector<IpuEvent> e;
    auto reg = [&](uint32_t address, uint32_t value) {
        e.push_back({IpuEvent::registerWrite, address, value, {}});
    };
    auto fifo = [&](uint32_t from) {
        IpuEvent event{IpuEvent::fifoWrite, 0x10007010, 0, {}};
        std::memcpy(event.quad, rdram + from, 16);
        e.push_back(event);
    };
    reg(0x10002010, 0x40000000);
    reg(0x10002000, 0);
    for (uint32_t from :
         {0x1721E0u, 0x1721F0u, 0x172200u, 0x172210u, 0x172220u, 0x172220u, 0x172220u, 0x172220u})
        fifo(from);
    reg(0x10002000, 0x50000000);
    reg(0x10002000, 0x58000000);
    fifo(0x172230);
    fifo(0x172240);
    reg(0x10002000, 0x60000000);
    reg(0x10002000, 0x90000000);
    reg(0x10002010, 0x40000000);
    reg(0x10002000, 0);
    return e;
}

inline bool sameEvents(const std::vector<IpuEvent>& a, const std::vector<IpuEvent>& b) {
    if (a.size() != b.size())
        return false;
    // Order counts: the same writes in another order are unequal.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].address != b[i].address || a[i].value != b[i].value ||
            std::memcmp(a[i].quad, b[i].quad, 16) != 0)
            return false;
    return true;
}

} // namespace movie_test
