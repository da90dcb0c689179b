/* An IRX that plays a tone on the SPU2 the way a sound driver does: it
   encodes a looped ADPCM sine, moves it into sound memory with an IOP DMA on
   channel 4, waits for the transfer and keys on two voices of core 1, one on
   each side: the left at the sample's own rate, the right an octave up. */
#include "irx_spu2.h"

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

static void play(void* argument) {
    int waits;
    encode();
    waits = (int)spu2_write_sound_memory(blocks, sizeof blocks / 64, SAMPLE_ADDRESS);
    spu2_voice(0, SAMPLE_ADDRESS, 0x3FFF, 0, 0x1000);
    spu2_voice(1, SAMPLE_ADDRESS, 0, 0x3FFF, 0x2000);
    spu2_key_on(1, 2); /* voice 0 on the left, voice 1 on the right */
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
