/* The SPU2 as an IRX's sound driver drives it: its registers, sound memory
   written through the IOP's DMA channel 4, and voices of core 1 keyed on
   with the dry mix and the master volume up. */
#ifndef IRX_SPU2_H
#define IRX_SPU2_H

#include "irx_kit.h"

typedef unsigned short u16;

#define SPU2_REG(offset) (*(volatile u16*)(0xBF900000u + (offset)))
#define DMA4_MADR (*(volatile u32*)0xBF8010C0u)
#define DMA4_BCR (*(volatile u32*)0xBF8010C4u)
#define DMA4_CHCR (*(volatile u32*)0xBF8010C8u)

#define CORE1 0x400

/* `lines` 64-byte lines from `from` into sound memory at `address` (in
   halfwords); the 100 us waits until the channel was done. */
static inline u32 spu2_write_sound_memory(const void* from, u32 lines, u32 address) {
    u32 waits = 0;
    SPU2_REG(0x1A8) = 0; /* core 0 TSA */
    SPU2_REG(0x1AA) = (u16)address;
    DMA4_MADR = (u32)from & 0x1FFFFF;
    DMA4_BCR = lines << 16 | 16;
    DMA4_CHCR = 0x01000201;
    while (DMA4_CHCR & 0x01000000) {
        DelayThread(100);
        waits++;
    }
    return waits;
}

/* Core 1's voice `v` on the sample at `address` (in halfwords), with its
   volumes and pitch: fastest attack, full sustain level. */
static inline void spu2_voice(u32 v, u32 address, u16 left, u16 right, u16 pitch) {
    const u32 base = CORE1 + v * 16;
    const u32 start = CORE1 + 0x1C0 + v * 12;
    SPU2_REG(start) = 0; /* SSA */
    SPU2_REG(start + 2) = (u16)address;
    SPU2_REG(base + 0) = left;
    SPU2_REG(base + 2) = right;
    SPU2_REG(base + 4) = pitch;
    SPU2_REG(base + 6) = 0x000F; /* ADSR1 */
    SPU2_REG(base + 8) = 0x0000;
}

/* Core 1's voices of `left` and `right` (masks of voices 0-15) in its dry
   mix, the voices and inputs on, the master volume up; then those voices
   keyed on. */
static inline void spu2_key_on(u16 left, u16 right) {
    SPU2_REG(CORE1 + 0x188) = left; /* dry left */
    SPU2_REG(CORE1 + 0x18A) = 0;
    SPU2_REG(CORE1 + 0x190) = right; /* dry right */
    SPU2_REG(CORE1 + 0x192) = 0;
    SPU2_REG(CORE1 + 0x198) = 0xFF0;  /* MMIX: the voices and inputs on */
    SPU2_REG(CORE1 + 0x388) = 0x3FFF; /* master volume */
    SPU2_REG(CORE1 + 0x38A) = 0x3FFF;
    SPU2_REG(CORE1 + 0x1A0) = left | right; /* KON */
}

#endif
