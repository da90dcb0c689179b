/* The VU1 data of one frame of the demo, DEMO_VU1_QWORDS quadwords, as the
   boot program unpacks it into VU1 memory: the GIF tag of a Gouraud
   triangle (three loops of RGBAQ and XYZ2, end of packet), the three
   colours, the input vertices and the offset that moves the triangle a
   little each frame. The microprogram writes the XYZ2 quadwords. C, for the
   R5900 and for the host's tests. */
#ifndef DEMO_VU1_DATA_H
#define DEMO_VU1_DATA_H

#include "demo_layout.h"
#include "demo_vu1.h"

static const unsigned int demo_vu1_colours[3][3] = {
    {0xFF, 0x80, 0x00}, {0x00, 0xC0, 0xFF}, {0xFF, 0xFF, 0xFF}};
static const float demo_vu1_corners[3][2] = {{420, 80}, {600, 80}, {510, 240}};

/* The offset along x of the frame's triangle, in pixels. */
static inline int demo_vu1_shift(int frame) {
    return (frame % 60) - 30;
}

static inline void demo_vu1_data(unsigned int* data, int frame) {
    for (unsigned int i = 0; i < DEMO_VU1_QWORDS * 4; ++i) {
        data[i] = 0;
    }
    /* NLOOP 3, EOP, PRE with PRIM = triangle | IIP, NREG 2, packed. */
    data[0] = 3u | 0x8000u;
    data[1] = (1u << 14) | ((3u | (1u << 3)) << 15) | (2u << 28);
    data[2] = 0x51; /* RGBAQ, XYZ2 */
    for (int v = 0; v < 3; ++v) {
        unsigned int* colour = data + (1 + 2 * v) * 4;
        colour[0] = demo_vu1_colours[v][0];
        colour[1] = demo_vu1_colours[v][1];
        colour[2] = demo_vu1_colours[v][2];
        colour[3] = 0x80;
    }
    float* f = (float*)data;
    for (int v = 0; v < 3; ++v) {
        f[(DEMO_VU1_INPUT + v) * 4 + 0] = (float)DEMO_ORIGIN_X + demo_vu1_corners[v][0];
        f[(DEMO_VU1_INPUT + v) * 4 + 1] = (float)DEMO_ORIGIN_Y + demo_vu1_corners[v][1];
    }
    f[DEMO_VU1_OFFSET * 4 + 0] = (float)demo_vu1_shift(frame);
}

/* VIF codes. */
#define DEMO_VIF_NOP 0x00000000u
#define DEMO_VIF_STCYCL(cl, wl) (0x01000000u | ((wl) << 8) | (cl))
#define DEMO_VIF_FLUSH 0x11000000u
#define DEMO_VIF_MSCAL(addr) (0x14000000u | (addr))
#define DEMO_VIF_MPG(count, addr) (0x4A000000u | (((count)&0xFFu) << 16) | (addr))
#define DEMO_VIF_UNPACK_V4_32(count, addr) (0x6C000000u | (((count)&0xFFu) << 16) | (addr))

/* Words of the frame's VIF1 stream, from the two that share its DMA tag's
   quadword on: a flush, so that the data waits for the last frame's
   program; the microprogram (MPG) when it is to be loaded, its code on a
   64-bit boundary; the frame's data (UNPACK V4-32 to address 0); and the
   program's start (MSCAL). */
static inline unsigned int demo_vif1_word_count(int loadProgram) {
    return 2 + (loadProgram ? 2 + DEMO_VU1_PAIRS * 2 : 0) + 2 + DEMO_VU1_QWORDS * 4 + 2;
}

static inline unsigned int demo_vif1_words(unsigned int* w, int frame, int loadProgram) {
    unsigned int n = 0;
    w[n++] = DEMO_VIF_NOP;
    w[n++] = DEMO_VIF_FLUSH;
    if (loadProgram) {
        w[n++] = DEMO_VIF_NOP;
        w[n++] = DEMO_VIF_MPG(DEMO_VU1_PAIRS, 0);
        for (unsigned int i = 0; i < DEMO_VU1_PAIRS * 2; ++i) {
            w[n++] = demo_vu1_code[i];
        }
    }
    w[n++] = DEMO_VIF_STCYCL(1, 1);
    w[n++] = DEMO_VIF_UNPACK_V4_32(DEMO_VU1_QWORDS, 0);
    demo_vu1_data(w + n, frame);
    n += DEMO_VU1_QWORDS * 4;
    w[n++] = DEMO_VIF_MSCAL(0);
    w[n++] = DEMO_VIF_NOP;
    return n;
}

#endif
