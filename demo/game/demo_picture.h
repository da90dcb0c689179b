/* What a frame of the demo draws over PATH3, for the boot program and for
   the reference picture the end-to-end test renders from the same numbers:
   the screen cleared to black, a Gouraud strip of two triangles, a 64 x 64
   sprite that shows a 16 x 16 checked texture four times enlarged (decal),
   and the text line at the top left. The VU1 triangle is in
   demo_vu1_data.h. C, for the R5900 and the host. */
#ifndef DEMO_PICTURE_H
#define DEMO_PICTURE_H

#define DEMO_SCREEN_W 640
#define DEMO_SCREEN_H 448

/* The strip's vertices in drawing order: x, y, then red, green, blue. */
static const int demo_strip[4][5] = {{40, 400, 0xFF, 0x20, 0x20},
                                     {200, 60, 0x20, 0xFF, 0x20},
                                     {360, 400, 0x20, 0x20, 0xFF},
                                     {600, 420, 0xFF, 0xFF, 0x20}};

#define DEMO_SPRITE_SIZE 64
#define DEMO_SPRITE_START_X 280
#define DEMO_SPRITE_START_Y 300
#define DEMO_TEXTURE_SIZE 16
/* Texels as the GS keeps them: alpha, blue, green, red from the top. */
#define DEMO_TEXEL(x, y) (((((x) >> 2) ^ ((y) >> 2)) & 1) ? 0x80FFD020u : 0x80402080u)

/* The text's top left corner, and a box its line stays inside. */
#define DEMO_TEXT_X 24
#define DEMO_TEXT_Y 24
#define DEMO_TEXT_BOX_W 360
#define DEMO_TEXT_BOX_H 32

/* The last frames hold one picture still (the pad no longer moves the
   sprite, the VU1 triangle and the text stay as in the first of them), so
   that a picture of the window taken while they run is known. */
#define DEMO_HOLD_FRAMES 90
#define DEMO_HOLD_FROM(frames)                                                                     \
    ((frames) > 2 * DEMO_HOLD_FRAMES ? (frames)-DEMO_HOLD_FRAMES : (frames) / 2)

#endif
