#pragma once

// What guest memory needs of the IPU. The movie services provide the real
// engine; until one is installed, guest memory runs with a stand-in that
// delivers no output and says so once.

#include <cstdint>
#include <functional>
#include <memory>

namespace veskar2 {

// Fills up to maxQuads quadwords at the destination from the IPU_TO channel
// and returns how many it delivered.
using IpuInputSource = std::function<uint32_t(uint8_t* destination, uint32_t maxQuads)>;

class IpuDevice {
public:
    virtual ~IpuDevice() = default;

    // Advances the IPU by the EE cycles that passed; the cycles of several
    // steps may come at once, but always before the next register access.
    virtual void tick(uint64_t eeCycles) = 0;
    // IPU_CMD, IPU_CTRL, IPU_BP, IPU_TOP and the busy words at 0x10002004 and
    // 0x10002034; 0 for other addresses.
    virtual uint32_t readRegister(uint32_t address) = 0;
    // A write to IPU_CMD starts a command; IPU_CTRL with bit 30 resets.
    virtual void writeRegister(uint32_t address, uint32_t value) = 0;
    // One quadword of output; false (and 16 zero bytes) when fewer than 16
    // bytes are ready.
    virtual bool popOutputQuadword(uint8_t destination[16]) = 0;
    // Copies and removes up to byteCount ready output bytes.
    virtual uint32_t readOutput(uint8_t* destination, uint32_t byteCount) = 0;
    // Output bytes ready to be taken.
    virtual uint32_t readyOutputBytes() const = 0;
    virtual void writeInFifo(const uint8_t quad[16]) = 0;
    // The IPU_TO channel started: pull input again through the source.
    virtual void resumeFromDma() = 0;
    virtual void setInputSource(IpuInputSource source) = 0;
};

// The stand-in used until the movie services install their IPU: it accepts
// commands and input, reports them once on standard error, and never has
// output ready.
std::unique_ptr<IpuDevice> makeAbsentIpu();

// Builds the IPU of every guest memory constructed from now on; the movie
// services install theirs at start-up. Null restores the stand-in.
using IpuFactory = std::unique_ptr<IpuDevice> (*)();
void setIpuFactory(IpuFactory factory);
// The installed factory's IPU, or the stand-in.
std::unique_ptr<IpuDevice> makeIpu();

} // namespace veskar2
