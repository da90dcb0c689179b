#pragma once

// The SIO2 port (memory card and pad) and the IOP-side SPU2 model as the IOP
// memory drives them. Until they are built they are stand-ins: registers
// read 0, written values are absorbed, no transfer ever finishes and the
// model mixes no sound. Each says so once on standard error.

#include <cstdint>
#include <string>
#include <vector>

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

class IopSpu2Model {
public:
    void reset();
    uint16_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint16_t value);
    // Completion flag in the low byte; direction 1 from IOP RAM to the SPU2.
    uint32_t dma(int core, uint32_t transferAddress, uint32_t bytes, int direction);
    void stopAutoDma(int core);
    void mix(uint32_t samples, std::vector<int16_t>& output);
    uint32_t currentTransferAddress(int core) const;
    uint32_t takeEvents();

private:
    uint32_t transferAddress_[2] = {0, 0};
};

} // namespace plexo::iop::detail
