/*
 * Fixes the memory layout of one vector unit's state: its registers, compiled-code flag copies,
 * XGKICK transfer words and the interpreters' pipeline queues. There is no behaviour here;
 * engines, transfer code and snapshots meet through these bytes, so a field's offset matters as
 * much as its meaning. The spare members name the gaps that alignment needs, and the assertions at
 * the end stop the build when a field moves. A new field should therefore take spare space, or
 * every later offset and the snapshot size change with it.
 */
#pragma once

// The register block of one vector unit, shared by every engine that runs
// that unit. The VU1 state snapshot and the replay library copy it byte for
// byte, so each field sits at a fixed byte offset.

#include <cstddef>
#include <cstdint>

// Three views of the same 128 bits, without conversion: u[0] = 0x3F800000 reads back as f[0] =
// 1.0. Copying through u keeps any bit pattern exactly.
union VuVector {
    float f[4];
    std::uint32_t u[4];
    std::int32_t s[4];
};
static_assert(sizeof(VuVector) == 16);

// One integer or control register: its value lives in the first word.
struct VuSlot {
    // On a little-endian host us[0] is the low half of u: u = 0x12345 gives us[0] = 0x2345 and
    // us[1] = 1. A write to us[0] alone leaves us[1] as it was, so a later read of u can still see
    // old upper bits.
    union {
        std::uint32_t u;
        std::int32_t s;
        float f;
        std::uint16_t us[2];
        std::int16_t ss[2];
    };
    std::uint32_t spare[3];
};
static_assert(sizeof(VuSlot) == 16);

// Slots of the integer and control registers.
enum VuSlotIndex : unsigned {
    // Slots below 16 are the integer registers. Slot n lies at byte 0x200 + 16 * n of the block,
    // so vuTpc (26) is at 0x200 + 0x1A0 = 0x3A0.
    vuStatus = 16,
    vuMac = 17,
    vuClip = 18,
    vuR = 20,
    vuI = 21,
    vuQ = 22,
    vuP = 23,
    vuTpc = 26,
    vuFbrst = 28,
    // VU1's run state is also kept in the VU0 block the thread works on, so this slot of the VU1
    // block is not the place to look for it.
    vuVpuStat = 29,
};

struct VuFmacEntry {
    std::uint32_t upperDest;
    std::uint32_t lowerDest;
    std::uint32_t flagWrites;
    std::uint32_t upperFields;
    std::uint32_t lowerFields;
    std::uint32_t spare;
    // With resultLatency this gives the cycle a result is due: a start at 100 with a latency of 4
    // means 104. The spare word before it puts this 8-byte field at offset 24.
    std::uint64_t startCycle;
    std::uint32_t resultLatency;
    std::uint32_t macWord;
    std::uint32_t statusWord;
    std::uint32_t clipWord;
};
static_assert(sizeof(VuFmacEntry) == 48);

struct VuIntEntry {
    std::uint32_t intWrites;
    std::uint32_t spare;
    std::uint64_t startCycle;
    std::uint32_t resultLatency;
    // Names the four bytes that 8-byte alignment would otherwise add as unnamed padding.
    std::uint32_t spare2;
};
static_assert(sizeof(VuIntEntry) == 24);

struct alignas(16) VuRegisterBlock {
    // Zeroing the block is not a full reset: VF[0].w has to be 1.0, and the VU index and memory
    // pointers must be set again, as resetRegisterBlocks does.
    VuVector VF[32];
    VuSlot VI[32];
    VuVector ACC;
    std::uint32_t divResult;
    std::uint32_t spare414[3];
    std::uint32_t efuResult;
    std::uint32_t spare424[3];
    std::uint32_t vuIndex;
    std::uint32_t spare434;
    // As wide as the start cycles kept in the queues and in fdivStart and efuStart, so subtracting
    // one from the other loses no high bits.
    std::uint64_t cycleCount;
    std::uint32_t runFlags;
    std::uint32_t instrWord;
    std::uint32_t entryAddress;
    std::uint32_t branchCountdown;
    std::uint32_t pendingTarget;
    std::uint32_t chainedTarget;
    // One byte wide; the three spare bytes after it keep endCountdown at 0x45C.
    std::uint8_t chainedPending;
    std::uint8_t spare459[3];
    std::uint32_t endCountdown;
    // The recompiler's words: the second Q and P instances and the four
    // instances of each flag. The interpreters leave them alone.
    std::uint32_t pendingQ;
    std::uint32_t pendingP;
    std::uint32_t spare468[2];
    // Each set of four fills 16 bytes at a multiple of 16 (0x470, 0x480, 0x490), so in this
    // 16-byte aligned block one aligned vector load can take a whole set.
    std::uint32_t macInstances[4];
    std::uint32_t clipInstances[4];
    std::uint32_t statusInstances[4];
    std::uint32_t newMac;
    std::uint32_t newStatus;
    std::uint32_t newClip;
    std::uint32_t spare4AC;
    std::uint64_t eeCycleLead;
    // Host addresses, valid only in the process that set them. A byte copy of the block carries
    // them along, which is why loading a snapshot keeps the current pointers. The offsets from
    // here on need 8-byte pointers.
    std::uint8_t* dataMemoryBase;
    std::uint8_t* microMemoryBase;
    // A byte offset into data memory, while the VI register counts quadwords: VI = 0x43FE is
    // masked to 0x3FE and becomes 0x3FE0, 32 bytes before the end, so a longer packet wraps.
    std::uint32_t kickAddress;
    std::uint32_t kickBytesToEnd;
    // Zero when a transfer starts; qnvuXgkickTransfer has to find the packet's size from its tag.
    std::uint32_t kickBytesLeft;
    std::uint32_t spare4D4;
    std::uint64_t kickClock;
    // VU cycles the transfer may still spend, at 16 bytes for every two cycles. Whoever advances
    // VU1 adds to it before calling qnvuXgkickTransfer; a flush sends the rest regardless.
    std::uint32_t kickCredit;
    // Nonzero while a timed transfer is active. To start one, set this to 1, clear kickLastPacket,
    // kickBytesLeft and kickCredit, and set kickAddress, or values from the previous kick carry
    // over.
    std::uint32_t kickPending;
    std::uint32_t kickLastPacket;
    std::uint8_t viSaveCountdown;
    std::uint8_t spare4ED[3];
    std::uint32_t viSaveValue;
    std::uint32_t viSaveIndex;
    VuFmacEntry fmacQueue[4];
    std::uint32_t fmacHead;
    std::uint32_t fmacTail;
    // With four entries, equal head and tail positions fit both an empty and a full queue; the
    // count tells them apart.
    std::uint32_t fmacQueued;
    std::uint32_t spare5C4;
    std::uint32_t fdivBusy;
    std::uint32_t fdivValue;
    std::uint32_t spare5D0[4];
    std::uint64_t fdivStart;
    std::uint32_t fdivLatency;
    std::uint32_t fdivStatus;
    std::uint32_t efuBusy;
    std::uint32_t efuValue;
    std::uint32_t spare5F8[4];
    std::uint64_t efuStart;
    std::uint32_t efuLatency;
    std::uint32_t spare614;
    VuIntEntry intQueue[4];
    std::uint32_t intHead;
    std::uint32_t intTail;
    std::uint32_t intQueued;
    std::uint32_t spare684[3];
};

// 1680 is 0x690, already a multiple of 16, so alignas(16) adds no hidden tail. The block is part
// of the snapshot image, whose loader refuses a wrong size.
static_assert(sizeof(VuRegisterBlock) == 1680);
static_assert(offsetof(VuRegisterBlock, VF) == 0x000);
static_assert(offsetof(VuRegisterBlock, VI) == 0x200);
// Written with the enum index so that a changed slot number or slot size fails here too.
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuStatus == 0x300);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuMac == 0x310);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuClip == 0x320);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuR == 0x340);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuI == 0x350);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuQ == 0x360);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuP == 0x370);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuTpc == 0x3A0);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuFbrst == 0x3C0);
static_assert(offsetof(VuRegisterBlock, VI) + 16 * vuVpuStat == 0x3D0);
static_assert(offsetof(VuRegisterBlock, ACC) == 0x400);
static_assert(offsetof(VuRegisterBlock, divResult) == 0x410);
static_assert(offsetof(VuRegisterBlock, efuResult) == 0x420);
static_assert(offsetof(VuRegisterBlock, vuIndex) == 0x430);
static_assert(offsetof(VuRegisterBlock, cycleCount) == 0x438);
static_assert(offsetof(VuRegisterBlock, runFlags) == 0x440);
static_assert(offsetof(VuRegisterBlock, instrWord) == 0x444);
static_assert(offsetof(VuRegisterBlock, entryAddress) == 0x448);
static_assert(offsetof(VuRegisterBlock, branchCountdown) == 0x44C);
static_assert(offsetof(VuRegisterBlock, pendingTarget) == 0x450);
static_assert(offsetof(VuRegisterBlock, chainedTarget) == 0x454);
static_assert(offsetof(VuRegisterBlock, chainedPending) == 0x458);
static_assert(offsetof(VuRegisterBlock, endCountdown) == 0x45C);
static_assert(offsetof(VuRegisterBlock, pendingQ) == 0x460);
static_assert(offsetof(VuRegisterBlock, pendingP) == 0x464);
static_assert(offsetof(VuRegisterBlock, macInstances) == 0x470);
static_assert(offsetof(VuRegisterBlock, clipInstances) == 0x480);
static_assert(offsetof(VuRegisterBlock, statusInstances) == 0x490);
static_assert(offsetof(VuRegisterBlock, newMac) == 0x4A0);
static_assert(offsetof(VuRegisterBlock, newStatus) == 0x4A4);
static_assert(offsetof(VuRegisterBlock, newClip) == 0x4A8);
static_assert(offsetof(VuRegisterBlock, eeCycleLead) == 0x4B0);
static_assert(offsetof(VuRegisterBlock, dataMemoryBase) == 0x4B8);
static_assert(offsetof(VuRegisterBlock, microMemoryBase) == 0x4C0);
static_assert(offsetof(VuRegisterBlock, kickAddress) == 0x4C8);
static_assert(offsetof(VuRegisterBlock, kickBytesToEnd) == 0x4CC);
static_assert(offsetof(VuRegisterBlock, kickBytesLeft) == 0x4D0);
static_assert(offsetof(VuRegisterBlock, kickClock) == 0x4D8);
static_assert(offsetof(VuRegisterBlock, kickCredit) == 0x4E0);
static_assert(offsetof(VuRegisterBlock, kickPending) == 0x4E4);
static_assert(offsetof(VuRegisterBlock, kickLastPacket) == 0x4E8);
static_assert(offsetof(VuRegisterBlock, viSaveCountdown) == 0x4EC);
static_assert(offsetof(VuRegisterBlock, viSaveValue) == 0x4F0);
static_assert(offsetof(VuRegisterBlock, viSaveIndex) == 0x4F4);
static_assert(offsetof(VuRegisterBlock, fmacQueue) == 0x4F8);
// Entry offsets add to the queue's own: macWord of fmacQueue[2] is at 0x4F8 + 2 * 48 + 36 = 0x57C.
static_assert(offsetof(VuFmacEntry, upperDest) == 0);
static_assert(offsetof(VuFmacEntry, lowerDest) == 4);
static_assert(offsetof(VuFmacEntry, flagWrites) == 8);
static_assert(offsetof(VuFmacEntry, upperFields) == 12);
static_assert(offsetof(VuFmacEntry, lowerFields) == 16);
static_assert(offsetof(VuFmacEntry, startCycle) == 24);
static_assert(offsetof(VuFmacEntry, resultLatency) == 32);
static_assert(offsetof(VuFmacEntry, macWord) == 36);
static_assert(offsetof(VuFmacEntry, statusWord) == 40);
static_assert(offsetof(VuFmacEntry, clipWord) == 44);
static_assert(offsetof(VuRegisterBlock, fmacHead) == 0x5B8);
static_assert(offsetof(VuRegisterBlock, fmacTail) == 0x5BC);
static_assert(offsetof(VuRegisterBlock, fmacQueued) == 0x5C0);
static_assert(offsetof(VuRegisterBlock, fdivBusy) == 0x5C8);
static_assert(offsetof(VuRegisterBlock, fdivValue) == 0x5CC);
static_assert(offsetof(VuRegisterBlock, fdivStart) == 0x5E0);
static_assert(offsetof(VuRegisterBlock, fdivLatency) == 0x5E8);
static_assert(offsetof(VuRegisterBlock, fdivStatus) == 0x5EC);
static_assert(offsetof(VuRegisterBlock, efuBusy) == 0x5F0);
static_assert(offsetof(VuRegisterBlock, efuValue) == 0x5F4);
static_assert(offsetof(VuRegisterBlock, efuStart) == 0x608);
static_assert(offsetof(VuRegisterBlock, efuLatency) == 0x610);
static_assert(offsetof(VuRegisterBlock, intQueue) == 0x618);
// Likewise startCycle of intQueue[3] is at 0x618 + 3 * 24 + 8 = 0x668.
static_assert(offsetof(VuIntEntry, intWrites) == 0);
static_assert(offsetof(VuIntEntry, startCycle) == 8);
static_assert(offsetof(VuIntEntry, resultLatency) == 16);
static_assert(offsetof(VuRegisterBlock, intHead) == 0x678);
static_assert(offsetof(VuRegisterBlock, intTail) == 0x67C);
static_assert(offsetof(VuRegisterBlock, intQueued) == 0x680);
