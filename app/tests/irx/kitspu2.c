/* An IRX that plays a tone on the SPU2 the way a sound driver does: it
   encodes a looped ADPCM sine, moves it into sound memory with an IOP DMA on
   channel 4, waits for the transfer and keys on two voices of core 1, one on
   each side: the left at the sample's own rate, the right an octave up. */
#include "irx_kit.h"

typedef unsigned short u16;

#define SPU2_REG(offset) (*(volatile u16*)(0xBF900000u + (offset)))
#define DMA4_MADR (*(volatile u32*)0xBF8010C0u)
#define DMA4_BCR (*(volatile u32*)0xBF8010C4u)
#define DMA4_CHCR (*(volatile u32*)0xBF8010C8u)

#define CORE1 0x400
#define SAMPLE_ADDRESS 0x3000 /* in halfwords */
#define PERIOD 56             /* samples of one sine period: two blocks */
#define BLOCKS 8              /* four periods */
#define SHIFT 2

/* A quarter of a sine of amplitude 7, in PERIOD steps per period. */
static const signed char quarter[15] = {0, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7};
static u8 blocks[BLOCKS * 16] __attribute__((aligned(64)));

static int sine(int i) {
    i %= PERIOD;
    if (i <= 14)
        return quarter[i];
    if (i <= 28)
        return quarter[28 - i];
    return -sine(i - 28);
}

static void encode(void) {
    int b, k;
    for (b = 0; b < BLOCKS; b++) {
        u8* block = blocks + b * 16;
        block[0] = SHIFT;                                /* filter 0 */
        block[1] = b == 0 ? 4 : b == BLOCKS - 1 ? 3 : 0; /* loop start; loop end, repeat */
        for (k = 0; k < 28; k += 2)
            block[2 + k / 2] = (u8)((sine(b * 28 + k) & 15) | (sine(b * 28 + k + 1) & 15) << 4);
    }
}

static void voice(int v, u16 left, u16 right, u16 pitch) {
    const u32 base = CORE1 + v * 16;
    const u32 address = CORE1 + 0x1C0 + v * 12;
    SPU2_REG(address) = 0; /* SSA */
    SPU2_REG(address + 2) = SAMPLE_ADDRESS;
    SPU2_REG(base + 0) = left;
    SPU2_REG(base + 2) = right;
    SPU2_REG(base + 4) = pitch;
    SPU2_REG(base + 6) = 0x000F; /* ADSR1: fastest attack, full sustain level */
    SPU2_REG(base + 8) = 0x0000;
}

static void play(void* argument) {
    int waits = 0;
    encode();
    SPU2_REG(0x1A8) = 0; /* core 0 TSA */
    SPU2_REG(0x1AA) = SAMPLE_ADDRESS;
    DMA4_MADR = (u32)blocks & 0x1FFFFF;
    DMA4_BCR = (sizeof blocks / 64) << 16 | 16;
    DMA4_CHCR = 0x01000201;
    while (DMA4_CHCR & 0x01000000) {
        DelayThread(100);
        waits++;
    }
    voice(0, 0x3FFF, 0, 0x1000);
    voice(1, 0, 0x3FFF, 0x2000);
    SPU2_REG(CORE1 + 0x188) = 1; /* dry left: voice 0 */
    SPU2_REG(CORE1 + 0x18A) = 0;
    SPU2_REG(CORE1 + 0x190) = 2; /* dry right: voice 1 */
    SPU2_REG(CORE1 + 0x192) = 0;
    SPU2_REG(CORE1 + 0x198) = 0xFF0;  /* MMIX: the voices and inputs on */
    SPU2_REG(CORE1 + 0x388) = 0x3FFF; /* master volume */
    SPU2_REG(CORE1 + 0x38A) = 0x3FFF;
    SPU2_REG(CORE1 + 0x1A0) = 3; /* KON: voices 0 and 1 */
    printf("kitspu2 keyed on after %d waits\n", waits);
}

int _start(int argc, char** argv) {
    struct irx_thread_param param;
    int thread;
    param.attr = 0x02000000;
    param.option = 0;
    param.entry = play;
    param.stack_size = 0x800;
    param.priority = 40;
    thread = CreateThread(&param);
    if (thread <= 0)
        return 1;
    StartThread(thread, 0);
    return 0;
}
