/* The figure scene's VIF1 sends, in the layout of a game that draws its
   figures with a VU1 microprogram: the microprogram at micro address 0, a
   camera block of 12 quadwords to VU1 address 0 (the view matrix, then the
   view times the screen projection, then four rows unused), an object
   matrix to 21 and, for each part, its vertex count and colour at 33, its
   bone matrix at 35 and its vertices from 39, started by MSCAL 0. The
   microprogram (demo_fig_code) writes a GIF packet of the part's triangles
   behind the tag at DEMO_FIG_TAG and kicks it.

   Each bone turns at a constant rate about a fixed axis through its origin,
   which moves in a straight line; the camera rolls about its eye, which
   moves at a constant speed. A pose is a function of the phase, counted in
   30 fps frames, so the pose of a 60 fps frame is exactly the blend halfway
   between its two 30 fps neighbours. Computed each frame, no tables. C, for
   the R5900 and for the host's tests. */
#ifndef DEMO_FIGURE_DATA_H
#define DEMO_FIGURE_DATA_H

#include "demo_layout.h"
#include "demo_vu1.h"
#include "demo_vu1_data.h"

#define DEMO_FIG_PARTS 36u
/* The scene's length in 30 fps frames (6 s); at 60 fps twice as many. */
#define DEMO_FIG_FRAMES 180

#define DEMO_FIG_PI 3.14159265358979f

/* sin and cos of an angle in degrees, from their series on [-90, 90]. */
static inline void demo_fig_sincos(float degrees, float* s, float* c) {
    float d = degrees;
    while (d > 180.0f) {
        d -= 360.0f;
    }
    while (d < -180.0f) {
        d += 360.0f;
    }
    float sign = 1.0f;
    if (d > 90.0f) {
        d = 180.0f - d;
        sign = -1.0f;
    } else if (d < -90.0f) {
        d = -180.0f - d;
        sign = -1.0f;
    }
    const float x = d * (DEMO_FIG_PI / 180.0f);
    const float x2 = x * x;
    *s = x *
         (1.0f - x2 / 6.0f *
                     (1.0f - x2 / 20.0f *
                                 (1.0f - x2 / 42.0f * (1.0f - x2 / 72.0f * (1.0f - x2 / 110.0f)))));
    *c = sign *
         (1.0f -
          x2 / 2.0f *
              (1.0f -
               x2 / 12.0f *
                   (1.0f - x2 / 30.0f *
                               (1.0f - x2 / 56.0f * (1.0f - x2 / 90.0f * (1.0f - x2 / 132.0f))))));
}

/* A turn by `degrees` about the unit axis (x, y, z), rows as row vectors
   (v * M), then a move to (tx, ty, tz). */
static inline void demo_fig_turn(float* m, float x, float y, float z, float degrees, float tx,
                                 float ty, float tz) {
    float s, c;
    demo_fig_sincos(degrees, &s, &c);
    const float k = 1.0f - c;
    m[0] = c + x * x * k;
    m[1] = y * x * k + z * s;
    m[2] = z * x * k - y * s;
    m[3] = 0.0f;
    m[4] = x * y * k - z * s;
    m[5] = c + y * y * k;
    m[6] = z * y * k + x * s;
    m[7] = 0.0f;
    m[8] = x * z * k + y * s;
    m[9] = y * z * k - x * s;
    m[10] = c + z * z * k;
    m[11] = 0.0f;
    m[12] = tx;
    m[13] = ty;
    m[14] = tz;
    m[15] = 1.0f;
}

/* The axes the bones turn about, each of unit length. */
static const float demo_fig_axes[4][3] = {
    {0.0f, 0.0f, 1.0f}, {0.6f, 0.0f, 0.8f}, {0.0f, 0.6f, 0.8f}, {0.48f, 0.6f, 0.64f}};

/* Part p's bone at `phase`: 2 to 6 degrees a frame about its axis, its
   origin on a 6 x 6 grid drifting a little. */
static inline void demo_fig_bone(float* m, unsigned int p, float phase) {
    const float* axis = demo_fig_axes[p % 4u];
    const float rate = 2.0f + (float)(p % 5u);
    const float ox = -175.0f + 70.0f * (float)(p % 6u) + 0.25f * phase;
    const float oy = -150.0f + 60.0f * (float)(p / 6u) + 0.125f * (float)(p % 3u) * phase;
    demo_fig_turn(m, axis[0], axis[1], axis[2], 15.0f * (float)p + rate * phase, ox, oy, (float)p);
}

/* Part p's vertex v: a fan of triangles around the bone's origin, its
   radius different for every part. */
static inline void demo_fig_vertex(float* xyz, unsigned int p, unsigned int v) {
    const unsigned int triangle = v / 3u, corner = v % 3u;
    const float radius = 10.0f + 0.5f * (float)p;
    if (corner == 0u) {
        xyz[0] = xyz[1] = xyz[2] = 0.0f;
        return;
    }
    float s, c;
    demo_fig_sincos((float)(triangle + corner - 1u) * (360.0f / 80.0f), &s, &c);
    const float r = (triangle & 1u) ? radius : radius * 0.75f;
    xyz[0] = r * c;
    xyz[1] = r * s;
    xyz[2] = 0.0f;
}

/* The camera block: it rolls half a degree a frame about its eye, which
   moves (0.5, 0.25, 0) a frame; the screen projection maps the camera's x
   and y one to one around the drawing area's centre, z to 0. */
static inline void demo_fig_camera(float* block, float phase) {
    float* view = block;
    demo_fig_turn(view, 0.0f, 0.0f, 1.0f, 0.5f * phase, 0.0f, 0.0f, 0.0f);
    const float eye[3] = {0.5f * phase, 0.25f * phase, -300.0f};
    for (int j = 0; j < 3; ++j) {
        view[12 + j] = -(eye[0] * view[j] + eye[1] * view[4 + j] + eye[2] * view[8 + j]);
    }
    /* view * projection: x and y scaled by 1 and moved to 2048, z dropped. */
    float* second = block + 16;
    for (int r = 0; r < 4; ++r) {
        second[r * 4 + 0] = view[r * 4 + 0] + 2048.0f * view[r * 4 + 3];
        second[r * 4 + 1] = view[r * 4 + 1] + 2048.0f * view[r * 4 + 3];
        second[r * 4 + 2] = 0.0f;
        second[r * 4 + 3] = view[r * 4 + 3];
    }
    for (int i = 32; i < 48; ++i) {
        block[i] = 0.0f;
    }
}

#define DEMO_VIF_FLUSHE 0x10000000u
#define DEMO_VIF_UNPACK_V3_32(count, addr) (0x68000000u | (((count)&0xFFu) << 16) | (addr))

static inline unsigned int demo_fig_put_floats(unsigned int* w, const float* f, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i) {
        union {
            float f;
            unsigned int u;
        } bits;
        bits.f = f[i];
        w[i] = bits.u;
    }
    return n;
}

/* Words of the scene's VIF1 send at `phase`, from the two that share its
   DMA tag's quadword on, padded to whole quadwords. */
#define DEMO_FIG_PART_WORDS (1u + 1u + 8u + 1u + 16u + 1u + DEMO_FIG_VERTICES * 3u + 1u)
#define DEMO_FIG_WORDS_RAW                                                                         \
    (2u + 2u + DEMO_FIG_PAIRS * 2u + 2u + 48u + 1u + 16u + 1u + 4u + 1u + 8u + 1u +                \
     DEMO_FIG_PARTS * DEMO_FIG_PART_WORDS)
#define DEMO_FIG_WORDS (((DEMO_FIG_WORDS_RAW + 5u) & ~3u) - 2u)

static inline unsigned int demo_fig_words(unsigned int* w, float phase) {
    unsigned int n = 0;
    float m[48];
    w[n++] = DEMO_VIF_NOP;
    w[n++] = DEMO_VIF_FLUSH;
    w[n++] = DEMO_VIF_NOP;
    w[n++] = DEMO_VIF_MPG(DEMO_FIG_PAIRS, 0);
    for (unsigned int i = 0; i < DEMO_FIG_PAIRS * 2u; ++i) {
        w[n++] = demo_fig_code[i];
    }
    w[n++] = DEMO_VIF_STCYCL(1, 1);
    w[n++] = DEMO_VIF_UNPACK_V4_32(12u, 0u);
    demo_fig_camera(m, phase);
    n += demo_fig_put_floats(w + n, m, 48u);
    /* The object matrix: the figure as it stands, a little to the left. */
    w[n++] = DEMO_VIF_UNPACK_V4_32(4u, 21u);
    demo_fig_turn(m, 0.0f, 0.0f, 1.0f, 0.0f, -20.0f, 0.0f, 0.0f);
    n += demo_fig_put_floats(w + n, m, 16u);
    /* The GIF tag: NLOOP vertices, EOP, PRE with PRIM = triangle, NREG 2
       (RGBAQ, XYZ2), packed. */
    w[n++] = DEMO_VIF_UNPACK_V4_32(1u, DEMO_FIG_TAG);
    w[n++] = DEMO_FIG_VERTICES | 0x8000u;
    w[n++] = (1u << 14) | (3u << 15) | (2u << 28);
    w[n++] = 0x51;
    w[n++] = 0;
    /* No vertices: the first start only sets the program up. */
    w[n++] = DEMO_VIF_UNPACK_V4_32(2u, DEMO_FIG_COUNT);
    for (int i = 0; i < 8; ++i) {
        w[n++] = 0;
    }
    w[n++] = DEMO_VIF_MSCAL(0);
    for (unsigned int p = 0; p < DEMO_FIG_PARTS; ++p) {
        w[n++] = DEMO_VIF_FLUSHE;
        w[n++] = DEMO_VIF_UNPACK_V4_32(2u, DEMO_FIG_COUNT);
        w[n++] = DEMO_FIG_VERTICES;
        w[n++] = 0;
        w[n++] = 0;
        w[n++] = 0;
        w[n++] = 0x40u + (p * 53u) % 192u;
        w[n++] = 0x40u + (p * 97u) % 192u;
        w[n++] = 0x40u + (p * 29u) % 192u;
        w[n++] = 0x80u;
        w[n++] = DEMO_VIF_UNPACK_V4_32(4u, DEMO_FIG_BONE);
        demo_fig_bone(m, p, phase);
        n += demo_fig_put_floats(w + n, m, 16u);
        w[n++] = DEMO_VIF_UNPACK_V3_32(DEMO_FIG_VERTICES, DEMO_FIG_INPUT);
        for (unsigned int v = 0; v < DEMO_FIG_VERTICES; ++v) {
            demo_fig_vertex(m, p, v);
            n += demo_fig_put_floats(w + n, m, 3u);
        }
        w[n++] = DEMO_VIF_MSCAL(0);
    }
    while (n % 4u != 2u) {
        w[n++] = DEMO_VIF_NOP;
    }
    return n;
}

#endif
