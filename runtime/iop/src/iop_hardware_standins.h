#pragma once

// The SIO2 port (memory card and pad) as the IOP memory drives it. Until it
// is built it is a stand-in: registers read 0, written values are absorbed
// and no transfer ever finishes. It says so once on standard error.

#include <cstdint>
#include <string>

namespace plexo::iop::detail {

class IopSio2 {
public:
    uint32_t readRegister(uint32_t address);
    // True when the write finished a transfer (never, for now).
    bool writeRegister(uint32_t address, uint32_t value);
    uint8_t readData();
    void writeData(uint8_t value);
    void dmaWrite(const uint8_t* bytes, uint32_t count, uint32_t blockSize);
    void dmaRead(uint8_t* buffer, uint32_t count);
    bool takeIrqPending();
    void setCardImagePath(uint32_t port, const std::string& path);
    const std::string& cardImagePath(uint32_t port) const { return images_[port & 1]; }
    void reset();

private:
    std::string images_[2];
};

} // namespace plexo::iop::detail
