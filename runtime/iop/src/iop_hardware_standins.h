#pragma once

// The IOP-side SPU2 model as the IOP memory drives it. Until it is built it
// is a stand-in: registers read 0, written values are absorbed, no DMA ever
// finishes and no sound is mixed. It says so once on standard error.

#include "iop_sio2.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexo::iop::detail {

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
