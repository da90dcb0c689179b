/* A picture through the GS: the program sets the display circuit by stores
   to the GS privileged registers, sends a picture into the displayed frame
   buffer by GIF DMA (PATH3), waits until the window has shown it, waits for
   a vertical blank and sends a second picture. The window runner compares
   what it shows with vx_picture's image; the results are the two pictures'
   checksums, which the host build works out the same way. */
#include "guest_test.h"

typedef unsigned int u32;
typedef unsigned long long u64;

#define WIDTH 256
#define HEIGHT 64

/* A picture of 8 x 4 flat blocks of 32 x 16 pixels, so that a scaled window
   still shows each block's colour at its centre. */
static u32 colour(int x, int y, int phase) {
    const u32 bx = (u32)x / 32, by = (u32)y / 16;
    const u32 r = (bx * 32 + 16 + phase * 96) & 0xFF;
    const u32 g = (by * 64 + 8) & 0xFF;
    const u32 b = ((bx ^ by) * 40 + phase * 150) & 0xFF;
    return r | g << 8 | b << 16 | 0x80u << 24;
}

static u32 checksum(int phase) {
    u32 sum = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
            sum = sum * 31 + colour(x, y, phase);
    return sum;
}

#ifndef VX_HOST
/* The handshake with the window runner: [0] the picture sent (1, 2), [1] the
   picture the window has shown, [2] the image's address, [3] width,
   [4] height. */
volatile u32 vx_picture[5];

/* The GIF packet: the transfer registers by A+D, then the image. */
static u32 packet[4 * (6 + WIDTH * HEIGHT / 4)] __attribute__((aligned(16)));

static u32* put(u32* p, u64 lo, u64 hi) {
    p[0] = (u32)lo;
    p[1] = (u32)(lo >> 32);
    p[2] = (u32)hi;
    p[3] = (u32)(hi >> 32);
    return p + 4;
}

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPFB1 ((volatile u64*)0x12000070)
#define GS_DISPLAY1 ((volatile u64*)0x12000080)
#define GS_CSR ((volatile u32*)0x12001000)
#define D2_CHCR ((volatile u32*)0x1000A000)
#define D2_MADR ((volatile u32*)0x1000A010)
#define D2_QWC ((volatile u32*)0x1000A020)

static void send(int phase) {
    u32* p = packet;
    /* GIF tag: NLOOP 4, FLG PACKED, NREG 1, descriptor A+D. */
    p = put(p, 4 | (u64)1 << 60, 0xE);
    p = put(p, (u64)(WIDTH / 64) << 48, 0x50); /* BITBLTBUF: DBP 0, DBW, PSMCT32 */
    p = put(p, 0, 0x51);                      /* TRXPOS */
    p = put(p, WIDTH | (u64)HEIGHT << 32, 0x52); /* TRXREG */
    p = put(p, 0, 0x53);                      /* TRXDIR: host to local */
    /* GIF tag: NLOOP image quadwords, EOP, FLG IMAGE. */
    p = put(p, (WIDTH * HEIGHT / 4) | (u64)1 << 15 | (u64)2 << 58, 0);
    u32* pixels = p;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
            pixels[y * WIDTH + x] = colour(x, y, phase);

    *D2_MADR = (u32)packet;
    *D2_QWC = sizeof(packet) / 16;
    *D2_CHCR = 0x101; /* from memory, normal mode, start */
    while (*D2_CHCR & 0x100)
        ;

    vx_picture[2] = (u32)pixels;
    vx_picture[3] = WIDTH;
    vx_picture[4] = HEIGHT;
    vx_picture[0] = (u32)(phase + 1);
    while (vx_picture[1] != (u32)(phase + 1))
        ;
}

static void waitVblank(void) {
    const u32 field = *GS_CSR & (1u << 13);
    while ((*GS_CSR & (1u << 13)) == field)
        ;
}
#endif

int vx_program(unsigned int* results) {
#ifndef VX_HOST
    *GS_PMODE = 0xFF25; /* circuit 1 on */
    *GS_DISPFB1 = (u64)(WIDTH / 64) << 9;   /* FBP 0, FBW, PSMCT32 */
    *GS_DISPLAY1 = (u64)(WIDTH - 1) << 32 | (u64)(HEIGHT - 1) << 44;
    send(0);
    waitVblank();
    send(1);
#endif
    results[0] = checksum(0);
    results[1] = checksum(1);
    return 2;
}
