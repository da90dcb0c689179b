#pragma once

// The IOP's SIO2 port and the devices behind it: a memory card on port 0,
// whose pages live in a raw card image file on the host, and a controller
// that reports no buttons pressed. IRX drivers reach it through the SIO2
// registers and the SIO2 DMA channels of the IOP memory.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace plexo::iop::detail {

struct IopMemoryCardSlot {
    uint8_t terminator = 0x55;
    std::string openPath;
    std::string imagePath;
    bool openFailed = false;
    std::vector<uint8_t> image;
    uint64_t offset = 0;
    std::FILE* file = nullptr;
};

struct IopPadState {
    bool analog = false;
    bool configuration = false;
    bool pressure = false;
    uint8_t actuatorMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
};

class IopSio2 {
public:
    static constexpr uint32_t pageBytes = 528;
    static constexpr uint32_t pagesPerBlock = 16;
    static constexpr uint64_t imageBytes = 0x840000;

    IopSio2() = default;
    ~IopSio2();
    IopSio2(const IopSio2&) = delete;
    IopSio2& operator=(const IopSio2&) = delete;

    uint32_t readRegister(uint32_t address);
    // True when the write raised the SIO2 interrupt.
    bool writeRegister(uint32_t address, uint32_t value);
    uint8_t readData();
    void writeData(uint8_t value);
    void dmaWrite(const uint8_t* bytes, uint32_t count, uint32_t blockSize);
    void dmaRead(uint8_t* buffer, uint32_t count);
    bool takeIrqPending();
    void setCardImagePath(uint32_t port, const std::string& path);
    const std::string& cardImagePath(uint32_t port) const { return cards_[port & 1].imagePath; }
    void reset();

    const IopMemoryCardSlot& card(uint32_t port) const { return cards_[port & 1]; }
    const IopPadState& pad() const { return pad_; }

private:
    void restartTransfers();
    void feedByte(uint8_t value);
    void execute();
    void executeCard();
    void executePad();
    bool openImage(IopMemoryCardSlot& slot);
    void closeSlot(IopMemoryCardSlot& slot);
    void writeThrough(IopMemoryCardSlot& slot, uint64_t from, uint64_t length);

    uint32_t send3_[16] = {};
    uint32_t send1_[4] = {};
    uint32_t send2_[4] = {};
    uint32_t ctrl_ = 0x3BC;
    uint32_t recv1_ = 0;
    uint32_t recv2_ = 0xF;
    uint32_t recv3_ = 0;
    uint32_t extra_[2] = {};
    uint32_t istat_ = 0;
    bool irqPending_ = false;
    std::deque<uint8_t> command_;
    std::deque<uint8_t> response_;
    uint32_t transferIndex_ = 0;
    uint32_t transferLength_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t port_ = 0;
    bool inTransfer_ = false;
    bool skipTransfer_ = false;
    IopMemoryCardSlot cards_[2];
    IopPadState pad_;
};

} // namespace plexo::iop::detail
