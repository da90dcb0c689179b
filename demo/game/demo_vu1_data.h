/* The VU1 data of one frame of the demo, DEMO_VU1_QWORDS quadwords, as the
   boot program unpacks it into VU1 memory: the GIF tag of a Gouraud
   triangle (three loops of RGBAQ and XYZ2, end of packet), the three
   colours, the input vertices and the offset that moves the triangle a
   little each frame. The microprogram writes the XYZ2 quadwords. C, for the
   R5900 and for the host's tests. */
#ifndef DEMO_VU1_DATA_H
#define DEMO_VU1_DATA_H

#include "demo_layout.h"

/* Drawing coordinates of the screen's top left corner, 640 x 448. */
#define DEMO_ORIGIN_X (2048 - 320)
#define DEMO_ORIGIN_Y (2048 - 224)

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

#endif
