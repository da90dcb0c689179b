#pragma once

// Addresses and bit fields of the EE register space (0x10000000-0x1000FFFF)
// and of the GS privileged block that guest memory gives a behaviour of its
// own. Everything else in the register space only keeps its last value.

#include <cstdint>

namespace veskar2::ee {

// Timers: T0-T3, each a 0x800 block; HOLD exists for T0 and T1 only.
inline constexpr uint32_t timerBase[4] = {0x10000000u, 0x10000800u, 0x10001000u, 0x10001800u};
inline constexpr uint32_t timerCount = 0x00;
inline constexpr uint32_t timerMode = 0x10;
inline constexpr uint32_t timerComp = 0x20;
inline constexpr uint32_t timerHold = 0x30;

inline constexpr uint32_t timerModeClks = 0x3;
inline constexpr uint32_t timerModeZret = 1u << 6;
inline constexpr uint32_t timerModeCue = 1u << 7;
inline constexpr uint32_t timerModeCmpe = 1u << 8;
inline constexpr uint32_t timerModeOvfe = 1u << 9;
inline constexpr uint32_t timerModeEquf = 1u << 10;
inline constexpr uint32_t timerModeOvff = 1u << 11;

// The clock the timer step is given in EE cycles.
inline constexpr uint64_t eeClockHz = 294912000u;
// Timer clocks by CLKS: bus clock, bus / 16, bus / 256, horizontal blank.
inline constexpr uint64_t timerClockHz[4] = {147456000u, 9216000u, 576000u, 15734u};

// IPU registers.
inline constexpr uint32_t ipuCmd = 0x10002000u;
inline constexpr uint32_t ipuCtrl = 0x10002010u;
inline constexpr uint32_t ipuBp = 0x10002020u;
inline constexpr uint32_t ipuTop = 0x10002030u;
inline constexpr uint32_t ipuRegsEnd = 0x1000203Fu;

// GIF.
inline constexpr uint32_t gifCtrl = 0x10003000u;
inline constexpr uint32_t gifMode = 0x10003010u;
inline constexpr uint32_t gifStat = 0x10003020u;

// VIF0 and VIF1 register blocks.
inline constexpr uint32_t vif0RegsBegin = 0x10003800u;
inline constexpr uint32_t vif0RegsEnd = 0x100039FFu;
inline constexpr uint32_t vif1RegsBegin = 0x10003C00u;
inline constexpr uint32_t vif1RegsEnd = 0x10003DFFu;
inline constexpr uint32_t vif1Stat = 0x10003C00u;
inline constexpr uint32_t vif1Fbrst = 0x10003C10u;
inline constexpr uint32_t vif1Err = 0x10003C20u;
inline constexpr uint32_t vif1Mark = 0x10003C30u;
inline constexpr uint32_t vif1Cycle = 0x10003C40u;
inline constexpr uint32_t vif1Mode = 0x10003C50u;
inline constexpr uint32_t vif1Num = 0x10003C60u;
inline constexpr uint32_t vif1Mask = 0x10003C70u;
inline constexpr uint32_t vif1Code = 0x10003C80u;
inline constexpr uint32_t vif1Itops = 0x10003C90u;
inline constexpr uint32_t vif1Base = 0x10003CA0u;
inline constexpr uint32_t vif1Ofst = 0x10003CB0u;
inline constexpr uint32_t vif1Tops = 0x10003CC0u;
inline constexpr uint32_t vif1Itop = 0x10003CD0u;
inline constexpr uint32_t vif1Top = 0x10003CE0u;

// FIFOs.
inline constexpr uint32_t vif0Fifo = 0x10004000u;
inline constexpr uint32_t vif1Fifo = 0x10005000u;
inline constexpr uint32_t gifFifo = 0x10006000u;
inline constexpr uint32_t ipuOutFifo = 0x10007000u;
inline constexpr uint32_t ipuInFifo = 0x10007010u;

// DMA channels: CHCR at the base, the other registers at fixed offsets.
enum DmaChannel : int32_t {
    dmaVif0 = 0,
    dmaVif1 = 1,
    dmaGif = 2,
    dmaIpuFrom = 3,
    dmaIpuTo = 4,
    dmaSif0 = 5,
    dmaSif1 = 6,
    dmaSif2 = 7,
    dmaFromSpr = 8,
    dmaToSpr = 9,
};
inline constexpr int dmaChannelCount = 10;
inline constexpr uint32_t dmaChannelBase[dmaChannelCount] = {
    0x10008000u, 0x10009000u, 0x1000A000u, 0x1000B000u, 0x1000B400u,
    0x1000C000u, 0x1000C400u, 0x1000C800u, 0x1000D000u, 0x1000D400u};
inline constexpr uint32_t dmaChcr = 0x00;
inline constexpr uint32_t dmaMadr = 0x10;
inline constexpr uint32_t dmaQwc = 0x20;
inline constexpr uint32_t dmaTadr = 0x30;
inline constexpr uint32_t dmaAsr0 = 0x40;
inline constexpr uint32_t dmaAsr1 = 0x50;
inline constexpr uint32_t dmaSadr = 0x80;

inline constexpr uint32_t chcrDir = 1u << 0;
inline constexpr uint32_t chcrModShift = 2;
inline constexpr uint32_t chcrAspShift = 4;
inline constexpr uint32_t chcrTte = 1u << 6;
inline constexpr uint32_t chcrTie = 1u << 7;
inline constexpr uint32_t chcrStr = 1u << 8;

inline constexpr uint32_t dmaBlockBegin = 0x10008000u;
inline constexpr uint32_t dmaBlockEnd = 0x1000EFFFu;

// DMA controller.
inline constexpr uint32_t dCtrl = 0x1000E000u;
inline constexpr uint32_t dStat = 0x1000E010u;
// The stall address is kept in this word (the one stall control compares
// against), not at D_STADR.
inline constexpr uint32_t dStallAddress = 0x1000E020u;

inline constexpr uint32_t intcStat = 0x1000F000u;
inline constexpr uint32_t intcMask = 0x1000F010u;

// SIF words with fixed answers.
inline constexpr uint32_t sifBegin = 0x1000F200u;
inline constexpr uint32_t sifEnd = 0x1000F260u;
inline constexpr uint32_t sifSmflg = 0x1000F230u;
inline constexpr uint32_t sifCtrl = 0x1000F240u;

// GS privileged block.
inline constexpr uint32_t gsPrivBegin = 0x12000000u;
inline constexpr uint32_t gsPrivEnd = 0x12001FFFu;
inline constexpr uint32_t gsCsr = 0x12001000u;

inline constexpr uint32_t registerSpaceBegin = 0x10000000u;
inline constexpr uint32_t registerSpaceEnd = 0x1000FFFFu;

} // namespace veskar2::ee
