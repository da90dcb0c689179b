#pragma once

// The Orvex VU0/VU1 interpreter: the two engines, the register-usage record
// of one instruction word, the float and flag rules every handler shares,
// the pipeline operations and the XGKICK transfer.

#include "qnvu/Qnvu.h"

#include <bit>
#include <cstdint>
#include <mutex>

class InterpVU0 final : public BaseVUmicroCPU {
public:
    InterpVU0() : BaseVUmicroCPU(0, true) {}
    const char* getShortName() const override { return "intVU0"; }
    const char* getLongName() const override { return "VU0 Interpreter"; }
    void reset() override;
    void setStartPC(std::uint32_t startPC) override;
    void execute(std::uint32_t cycles) override;
    void step() override;
};

class InterpVU1 final : public BaseVUmicroCPU {
public:
    InterpVU1() : BaseVUmicroCPU(1, true) {}
    const char* getShortName() const override { return "intVU1"; }
    const char* getLongName() const override { return "VU1 Interpreter"; }
    void reset() override;
    void setStartPC(std::uint32_t startPC) override;
    void execute(std::uint32_t cycles) override;
    void step() override;
};

// Held by every VU1 run and step, and by each access a VU0 program makes
// through its window onto the VU1 registers, so that window never sees a
// VU1 run on another thread half done. Recursive: the front door holds it
// around a whole start.
std::recursive_mutex& vu1RegisterLock();

enum VuOpUnit : std::uint8_t {
    vuUnitNone = 0,
    vuUnitFmac = 1,
    vuUnitFdiv = 2,
    vuUnitEfu = 3,
    vuUnitInteger = 4,
    vuUnitBranch = 5,
    vuUnitXgkick = 6,
};

// Bits of the register sets beyond VI0-VI15.
constexpr std::uint32_t vuRegStatus = 1u << 16, vuRegMac = 1u << 17, vuRegClip = 1u << 18,
                        vuRegAcc = 1u << 19, vuRegR = 1u << 20, vuRegI = 1u << 21,
                        vuRegQ = 1u << 22, vuRegP = 1u << 23;

struct VuOpRegisterUse {
    std::uint8_t opUnit;
    std::uint8_t vfDest;
    std::uint8_t vfDestFields;
    std::uint8_t vfSrc0Fields;
    std::uint8_t vfSrc1Fields;
    std::uint8_t vfSrc0;
    std::uint8_t vfSrc1;
    std::uint32_t viWrites;
    std::uint32_t viReads;
    std::uint32_t resultLatency;
};

// ---- float and flag rules -------------------------------------------------

// Denormals become zeros of their sign; with clamp, exponent 255 becomes the
// largest finite value of its sign.
inline std::uint32_t normalizeOperand(std::uint32_t bits, bool clamp) {
    const std::uint32_t exponent = bits & 0x7F800000u;
    if (exponent == 0)
        return bits & 0x80000000u;
    if (exponent == 0x7F800000u && clamp)
        return (bits & 0x80000000u) | 0x7F7FFFFFu;
    return bits;
}

// Field 0 is x ... 3 is w. `exact` is the operation's result before the
// arithmetic mode rounds it toward zero and flushes it to zero: an overflow
// has become FLT_MAX and an underflow a zero by then, so O and U are read
// from it, while Z and S describe the value stored.
inline std::uint32_t flagResultField(VuRegisterBlock& block, float value, double exact,
                                     unsigned field) {
    const std::uint32_t z = 8u >> field, s = z << 4, u = z << 8, o = z << 12;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const double magnitude = exact < 0 ? -exact : exact;
    constexpr double largest = 3.4028234663852886e38, smallestNormal = 1.1754943508222875e-38;
    std::uint32_t mac = block.newMac & ~(z | s | u | o);
    if (bits >> 31)
        mac |= s;
    const bool clamp = &block == &qnvu::vu1Block ? clampVu1 : clampVu0;
    if (value == 0.0f) {
        if (magnitude != 0 && magnitude < smallestNormal)
            mac |= u;
        block.newMac = mac | z;
        return bits;
    }
    const std::uint32_t exponent = bits & 0x7F800000u;
    if (exponent == 0) {
        block.newMac = mac | z | u;
        return bits & 0x80000000u;
    }
    if (exponent == 0x7F800000u) {
        block.newMac = mac | o;
        return clamp ? (bits & 0x80000000u) | 0x7F7FFFFFu : bits;
    }
    if (magnitude > largest) {
        block.newMac = mac | o;
        return (bits & 0x80000000u) | 0x7F7FFFFFu;
    }
    block.newMac = mac;
    return bits;
}
inline std::uint32_t flagResultField(VuRegisterBlock& block, float value, unsigned field) {
    return flagResultField(block, value, static_cast<double>(value), field);
}
inline std::uint32_t flagResultX(VuRegisterBlock& block, float value, double exact) {
    return flagResultField(block, value, exact, 0);
}
inline std::uint32_t flagResultY(VuRegisterBlock& block, float value, double exact) {
    return flagResultField(block, value, exact, 1);
}
inline std::uint32_t flagResultZ(VuRegisterBlock& block, float value, double exact) {
    return flagResultField(block, value, exact, 2);
}
inline std::uint32_t flagResultX(VuRegisterBlock& block, float value) {
    return flagResultField(block, value, 0);
}
inline std::uint32_t flagResultY(VuRegisterBlock& block, float value) {
    return flagResultField(block, value, 1);
}
inline std::uint32_t flagResultZ(VuRegisterBlock& block, float value) {
    return flagResultField(block, value, 2);
}
inline std::uint32_t flagResultW(VuRegisterBlock& block, float value) {
    return flagResultField(block, value, 3);
}
inline void clearMacField(VuRegisterBlock& block, unsigned field) {
    block.newMac &= ~(0x1111u << (3 - field));
}
inline void clearMacX(VuRegisterBlock& block) {
    block.newMac &= ~0x8888u;
}
inline void clearMacY(VuRegisterBlock& block) {
    block.newMac &= ~0x4444u;
}
inline void clearMacZ(VuRegisterBlock& block) {
    block.newMac &= ~0x2222u;
}
inline void clearMacW(VuRegisterBlock& block) {
    block.newMac &= ~0x1111u;
}
inline std::uint32_t statusFromMac(VuRegisterBlock& block) {
    const std::uint32_t mac = block.newMac;
    const std::uint32_t status = ((mac & 0x000F) ? 1u : 0u) | ((mac & 0x00F0) ? 2u : 0u) |
                                 ((mac & 0x0F00) ? 4u : 0u) | ((mac & 0xF000) ? 8u : 0u);
    block.newStatus = status;
    return status;
}

// ---- pipelines --------------------------------------------------------------

void checkVfHazard(VuRegisterBlock& block, std::uint32_t reg, std::uint32_t fields);
void checkUpperHazards(VuRegisterBlock& block, const VuOpRegisterUse& use);
void checkLowerHazards(VuRegisterBlock& block, const VuOpRegisterUse& use);
void retireCompleted(VuRegisterBlock& block);
void openFmacEntry(VuRegisterBlock& block);
void issueUpper(VuRegisterBlock& block, const VuOpRegisterUse& use);
void issueLower(VuRegisterBlock& block, const VuOpRegisterUse& use);
void drainPipelines(VuRegisterBlock& block);

// Moves the VU1 XGKICK transfer on by newly elapsed cycles; flush sends the
// rest of the packet at once.
void advanceXgkick(std::int32_t cycles, bool flush);

// ---- decoding tables --------------------------------------------------------

using VuHandler = void (*)();
using VuAnalyser = void (*)(VuOpRegisterUse*);

template <typename Routine> struct VuTableSet {
    const Routine* upper;          // 64
    const Routine (*upperExt)[32]; // 4 x 32
    const Routine* lower;          // 128
    const Routine* sub;            // 64
    const Routine (*lowerExt)[32]; // 4 x 32
    Routine undefined;
};
const VuTableSet<VuHandler>& vuHandlerTables(unsigned vu);
const VuTableSet<VuAnalyser>& vuAnalyserTables(unsigned vu);
