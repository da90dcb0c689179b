/* A picture through the GS: the program sets the display circuit by stores
   to the GS privileged registers, sends a picture into the displayed frame
   buffer by GIF DMA (PATH3), waits until the window has shown it, waits for
   a vertical blank and sends a second picture, then has the GS draw a third
   (a Gouraud triangle and a textured sprite). The window runner compares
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
    p = put(p, (u64)(WIDTH / 64) << 48, 0x50);   /* BITBLTBUF: DBP 0, DBW, PSMCT32 */
    p = put(p, 0, 0x51);                         /* TRXPOS */
    p = put(p, WIDTH | (u64)HEIGHT << 32, 0x52); /* TRXREG */
    p = put(p, 0, 0x53);                         /* TRXDIR: host to local */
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

/* The third picture is drawn by the GS: a background sprite, a Gouraud
   triangle whose colours change slowly enough to leave flat patches, and a
   32 x 32 texture of four flat quadrants drawn by a sprite texel for texel.
   The expected picture is worked out here from the same shapes. */
#define TEX_SIZE 32
static u32 drawPacket[4 * (64 + TEX_SIZE * TEX_SIZE / 4)] __attribute__((aligned(16)));
static u32 expected[WIDTH * HEIGHT];

static u32 texel(int x, int y) {
    const u32 q = (u32)(x / 16) + 2 * (u32)(y / 16);
    return (40 + q * 50) | (200 - q * 40) << 8 | (90 + q * 30) << 16 | 0x80u << 24;
}

static const float triX[3] = {8.0f, 136.0f, 40.0f}, triY[3] = {4.0f, 12.0f, 60.0f};
static const u32 triR[3] = {200, 210, 200}, triG[3] = {60, 50, 50}, triB[3] = {40, 40, 52};
#define BACKGROUND (20u | 40u << 8 | 60u << 16 | 0x80u << 24)

static u64 xy(float x, float y) {
    return (u64)(u32)(x * 16.0f) | (u64)(u32)(y * 16.0f) << 16;
}

static void draw3(void) {
    u32* p = drawPacket;
    /* GIF tag: A+D writes, then the texture as IMAGE data, then more A+D. */
    p = put(p, 20 | (u64)1 << 60, 0xE);
    p = put(p, (u64)(WIDTH / 64) << 16, 0x4C); /* FRAME_1: FBP 0, PSMCT32 */
    p = put(p, (u64)1 << 32, 0x4E);            /* ZBUF_1: ZMSK */
    p = put(p, (u64)(WIDTH - 1) << 16 | (u64)(HEIGHT - 1) << 48, 0x40); /* SCISSOR_1 */
    p = put(p, 0, 0x18);                                                /* XYOFFSET_1 */
    p = put(p, (u64)1 << 16 | (u64)1 << 17, 0x47);                      /* TEST_1: ZTST ALWAYS */
    p = put(p, 0, 0x42);                                                /* ALPHA_1 */
    p = put(p, 0, 0x4A);                                                /* FBA_1 */
    p = put(p, 1, 0x1A);                                                /* PRMODECONT */
    p = put(p, 6, 0x00);                                                /* PRIM: sprite */
    p = put(p, BACKGROUND, 0x01);
    p = put(p, xy(0, 0), 0x05);
    p = put(p, xy(WIDTH, HEIGHT), 0x05);
    p = put(p, 3 | 1 << 3, 0x00); /* PRIM: Gouraud triangle */
    for (int i = 0; i < 3; ++i) {
        p = put(p, triR[i] | triG[i] << 8 | triB[i] << 16 | 0x80u << 24, 0x01);
        p = put(p, xy(triX[i], triY[i]), 0x05);
    }
    p = put(p, (u64)0x1000 << 32 | (u64)1 << 48, 0x50); /* BITBLTBUF: DBP 0x1000, DBW 1 */
    /* TRXPOS, TRXREG and TRXDIR follow under a tag of their own. */
    p = put(p, 3 | (u64)1 << 60, 0xE);
    p = put(p, 0, 0x51);
    p = put(p, TEX_SIZE | (u64)TEX_SIZE << 32, 0x52);
    p = put(p, 0, 0x53);
    p = put(p, (TEX_SIZE * TEX_SIZE / 4) | (u64)2 << 58, 0);
    for (int y = 0; y < TEX_SIZE; ++y)
        for (int x = 0; x < TEX_SIZE; ++x)
            *p++ = texel(x, y);
    p = put(p, 6 | (u64)1 << 15 | (u64)1 << 60, 0xE);
    /* TEX0_1: TBP0 0x1000, TBW 1, PSMCT32, TW = TH = 5, TCC 1, TFX DECAL. */
    p = put(p, 0x1000 | (u64)1 << 14 | (u64)5 << 26 | (u64)5 << 30 | (u64)1 << 34 | (u64)1 << 35,
            0x06);
    p = put(p, 6 | 1 << 4 | 1 << 8, 0x00); /* PRIM: sprite, TME, FST */
    p = put(p, 0, 0x03);
    p = put(p, xy(160, 16), 0x05);
    p = put(p, (u64)(TEX_SIZE * 16) | (u64)(TEX_SIZE * 16) << 16, 0x03);
    p = put(p, xy(160 + TEX_SIZE, 16 + TEX_SIZE), 0x05);

    *D2_MADR = (u32)drawPacket;
    *D2_QWC = (u32)(p - drawPacket) / 4;
    *D2_CHCR = 0x101;
    while (*D2_CHCR & 0x100)
        ;

    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            u32 c = BACKGROUND;
            const float px = (float)x + 0.5f, py = (float)y + 0.5f;
            const float d = (triY[0] - triY[2]) * (triX[2] - triX[1]) +
                            (triX[0] - triX[2]) * (triY[1] - triY[2]);
            const float w0 =
                ((triY[1] - triY[2]) * (px - triX[2]) + (triX[2] - triX[1]) * (py - triY[2])) / d;
            const float w1 =
                ((triY[2] - triY[0]) * (px - triX[2]) + (triX[0] - triX[2]) * (py - triY[2])) / d;
            const float w2 = 1.0f - w0 - w1;
            if (w0 >= 0 && w1 >= 0 && w2 >= 0) {
                const u32 r = (u32)(triR[0] * w0 + triR[1] * w1 + triR[2] * w2);
                const u32 g = (u32)(triG[0] * w0 + triG[1] * w1 + triG[2] * w2);
                const u32 b = (u32)(triB[0] * w0 + triB[1] * w1 + triB[2] * w2);
                c = r | g << 8 | b << 16;
            }
            if (x >= 160 && x < 160 + TEX_SIZE && y >= 16 && y < 16 + TEX_SIZE)
                c = texel(x - 160, y - 16);
            expected[y * WIDTH + x] = c;
        }
    vx_picture[2] = (u32)expected;
    vx_picture[3] = WIDTH;
    vx_picture[4] = HEIGHT;
    vx_picture[0] = 3;
    while (vx_picture[1] != 3)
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
    *GS_PMODE = 0xFF25;                   /* circuit 1 on */
    *GS_DISPFB1 = (u64)(WIDTH / 64) << 9; /* FBP 0, FBW, PSMCT32 */
    *GS_DISPLAY1 = (u64)(WIDTH - 1) << 32 | (u64)(HEIGHT - 1) << 44;
    send(0);
    waitVblank();
    send(1);
    waitVblank();
    draw3();
#endif
    results[0] = checksum(0);
    results[1] = checksum(1);
    return 2;
}
