#pragma once

// The image-processing unit: the MPEG-1/MPEG-2 macroblock decoder and colour
// converter behind the IPU registers (0x10002000-0x1000203F) and FIFO ports.
// A command runs at once when written; when it runs out of input it keeps
// where it stands (the decoder's position and what it has built so far) and
// resumes there once more input arrives, so each input bit is read once and a
// finished macroblock is output at once. New output becomes visible 64
// cycles later.

#include "runtime/memory/ipu_device.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace veskar2 {

namespace Ps2Ipu {
// Thrown inside a command that needs more input bits than there are.
struct NeedInput {};
} // namespace Ps2Ipu

class IpuCore final : public IpuDevice {
public:
    IpuCore();

    void tick(uint64_t eeCycles) override;
    uint32_t readRegister(uint32_t address) override;
    void writeRegister(uint32_t address, uint32_t value) override;
    bool popOutputQuadword(uint8_t destination[16]) override;
    uint32_t readOutput(uint8_t* destination, uint32_t byteCount) override;
    uint32_t readyOutputBytes() const override;
    void writeInFifo(const uint8_t quad[16]) override;
    void resumeFromDma() override;
    void setInputSource(IpuInputSource source) override { inputSource_ = std::move(source); }

    void runPendingCommand();

    // For tests.
    const std::array<int32_t, 3>& dcPredictors() const { return dcPredictor_; }
    const std::array<uint8_t, 64>& intraMatrix() const { return intraMatrix_; }
    const std::array<uint8_t, 64>& nonIntraMatrix() const { return nonIntraMatrix_; }
    bool busy() const { return busy_; }
    // Input bits the commands have taken, counting again those taken by a
    // step that ran out of input and was taken again.
    uint64_t bitsTaken() const { return bitsTaken_; }

private:
    // Bits, most significant first.
    uint32_t peekBits(unsigned n);
    uint32_t getBits(unsigned n);
    void skipBits(unsigned n);
    void pullInput();
    uint64_t bitsHeld() const { return uint64_t{input_.size()} * 8; }

    // True when the command completed. A command waiting for input returns
    // false when it stops between two bytes of data it copies, and throws
    // Ps2Ipu::NeedInput when it stops inside a step.
    bool execute();
    void reset();
    void dropPassedInput();
    int32_t quantiserScale(uint32_t code) const;
    void resetDcPredictors();
    // A step is done: a command that runs out of input later resumes here.
    void commit() { resumeBitPos_ = bitPos_; }
    void skipOnce();
    // The rest of the current unit's `count` bytes; false when the input
    // runs out first (what was read stays read).
    bool gatherBytes(uint32_t count);
    bool decodeBlock(int block, bool intra);
    void placeDecodedBlock(bool intra);
    void blockDecode();
    void intraSliceDecode();
    void variableLengthDecode();
    void colourConvert(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, bool rgb16,
                       bool dither);
    void appendOutput(const uint8_t* bytes, size_t n);
    size_t outputSize() const { return output_.size() - outputHead_; }

    uint32_t command_ = 0;
    uint32_t result_ = 0;
    uint32_t control_ = 0;
    bool busy_ = false;
    bool pending_ = false;
    bool error_ = false;
    bool startCode_ = false;
    std::vector<uint8_t> input_;
    uint32_t bitPos_ = 0;
    IpuInputSource inputSource_;
    std::vector<uint8_t> output_;
    size_t outputHead_ = 0;
    uint64_t visibleOutput_ = 0;
    uint64_t cycleAccumulator_ = 0;
    std::array<uint8_t, 64> intraMatrix_{};
    std::array<uint8_t, 64> nonIntraMatrix_{};
    std::array<uint16_t, 16> colourTable_{};
    uint32_t threshold0_ = 0;
    uint32_t threshold1_ = 0;
    std::array<int32_t, 3> dcPredictor_{};
    int32_t quantiserScale_ = 0;

    // Where the running command stands. Between two commits only bitPos_
    // moves, so running out of input means going back to the last commit.
    struct Progress {
        uint8_t step = 0;          // 0: the skip count is still to be skipped
        uint32_t unit = 0;         // macroblocks done (colour conversion)
        uint32_t gathered = 0;     // bytes of the current unit read so far
        int block = 0;             // block of the macroblock being decoded
        bool blockStarted = false; // its DC, or its first coefficient's place, is known
        bool firstCoefficient = false;
        int position = 0; // scan position of the last coefficient
        bool fieldDct = false;
        unsigned pattern = 0; // coded blocks, 32 for block 0 .. 1 for block 5
        int increment = 0;    // macroblock address increment so far
        std::array<int16_t, 64> coefficients{};
        std::array<int, 256> y{};
        std::array<int, 64> cb{}, cr{};
        std::array<uint8_t, 384> bytes{};
    };
    Progress progress_;
    uint32_t resumeBitPos_ = 0;
    uint64_t bitsTaken_ = 0;
};

std::unique_ptr<IpuDevice> makeIpuCore();

} // namespace veskar2
