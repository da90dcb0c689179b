/* The mosaic the demo's frame loop draws at the left of the screen below
   the text: tiles of 64 x 64 pixels, four across and five down from
   (0, DEMO_MOSAIC_Y), each showing one way the game draws, in the inner
   56 x 56 pixels of its tile:
     0 a textured mesh drawn by VU1 through the depth test
     1 PSMCT32, nearest          2 PSMCT24, uploaded in two pieces
     3 PSMT8, 32-bit CLUT        4 PSMCT16, bilinear
     5 PSMT8, 16-bit CLUT, bilinear
     6 PSMT4, 32-bit CLUT at CSA 3
     7 PSMT4, 16-bit CLUT at CSA 5
     8 tile 6's CLUT again, not loaded again
     9 mipmapped (level 1 of three)  10 REGION_REPEAT
    11 a picture drawn into a second buffer, sampled back flipped and
       scaled (a reflection)
    12 a part of the frame being drawn (tile 1), sampled by the frame's
       own draw
    13 lines and a line strip     14 sprites blended by destination alpha
    15 an alpha-test cut-out      16 text in two colours (the font routine)
   The 24-bit texture's second piece is uploaded after the 8-bit texture of
   tile 3 loaded its CLUT, between the two draws, in the first frame.
   The GIF packets are written here, for the tool that makes the boot
   program's copy of their words (demo_mosaic_packets.h) and for the
   reference picture the end-to-end test renders on the CPU GS from the same
   words; the mesh's VIF1 words are in demo_mesh.h. C, for the R5900 and for
   the host. */
#ifndef DEMO_SCENES_H
#define DEMO_SCENES_H

#include "demo_layout.h"
#include "demo_picture.h"

#define DEMO_MOSAIC_Y 64
#define DEMO_MOSAIC_COLUMNS 4
#define DEMO_MOSAIC_TILES 17
#define DEMO_MOSAIC_W 256
#define DEMO_MOSAIC_H 320
#define DEMO_TILE 64
#define DEMO_TILE_INSET 4
#define DEMO_TILE_INNER 56

#define DEMO_TILE_X(t) ((int)((t) % DEMO_MOSAIC_COLUMNS) * DEMO_TILE + DEMO_TILE_INSET)
#define DEMO_TILE_Y(t)                                                                             \
    (DEMO_MOSAIC_Y + (int)((t) / DEMO_MOSAIC_COLUMNS) * DEMO_TILE + DEMO_TILE_INSET)

/* The text tile: two lines, one in each colour (RGBA, red in the low
   byte). */
#define DEMO_TEXT_TILE 16
#define DEMO_MOSAIC_TEXT_1 "AREA 1"
#define DEMO_MOSAIC_TEXT_2 "SIDE 2"
#define DEMO_MOSAIC_COLOUR_1 0x804040FFu
#define DEMO_MOSAIC_COLOUR_2 0x80FFC040u
#define DEMO_MOSAIC_TEXT_X DEMO_TILE_X(DEMO_TEXT_TILE)
#define DEMO_MOSAIC_TEXT_Y1 (DEMO_TILE_Y(DEMO_TEXT_TILE) + 8)
#define DEMO_MOSAIC_TEXT_Y2 (DEMO_TILE_Y(DEMO_TEXT_TILE) + 32)

/* GS memory, in pages of 32 blocks, above the frame buffers (0 and 140),
   the sprite's texture and the font: a 32-bit Z buffer for the mosaic's top
   row (the frame's width, 128 rows), the second drawing buffer (64 x 64),
   the textures and the CLUTs. */
#define DEMO_PAGE_Z 320u
#define DEMO_PAGE_TARGET 384u
#define DEMO_PAGE_CT32 392u
#define DEMO_PAGE_CT24 393u
#define DEMO_PAGE_CT16 394u
#define DEMO_PAGE_T8 395u
#define DEMO_PAGE_T4 396u
#define DEMO_PAGE_CLUT8_32 397u
#define DEMO_PAGE_CLUT8_16 398u
#define DEMO_PAGE_CLUT4_32 399u
#define DEMO_PAGE_MIP0 400u
#define DEMO_PAGE_MIP1 401u
#define DEMO_PAGE_MIP2 402u
#define DEMO_PAGE_CUTOUT 403u
#define DEMO_PAGE_CLUT4_16 404u
/* The Z buffer the double buffer names, masked. */
#define DEMO_DBUFF_ZBP 280u

typedef unsigned long long demo_u64;

/* ---- the textures' texels, as the GS keeps them ---- */

static inline unsigned int demo_rgba(unsigned int r, unsigned int g, unsigned int b,
                                     unsigned int a) {
    return (r & 0xFFu) | (g & 0xFFu) << 8 | (b & 0xFFu) << 16 | (a & 0xFFu) << 24;
}

/* 32 x 32 each. */
static inline unsigned int demo_ct32_texel(unsigned int x, unsigned int y) {
    return demo_rgba(0x30 + x * 6, 0x30 + y * 6, (((x >> 2) ^ (y >> 2)) & 1) ? 0xE0 : 0x30, 0x80);
}
static inline unsigned int demo_ct24_texel(unsigned int x, unsigned int y) {
    return demo_rgba((((x >> 3) ^ (y >> 3)) & 1) ? 0xF0 : 0x20, x * 8, 0xA0 - y * 2, 0);
}
/* RGBA 5551, red in the low bits. */
static inline unsigned int demo_ct16_texel(unsigned int x, unsigned int y) {
    return (x & 31u) | (31u - (y & 31u)) << 5 | (((x ^ y) >> 3 & 1u) ? 31u : 4u) << 10 | 1u << 15;
}
static inline unsigned int demo_t8_texel(unsigned int x, unsigned int y) {
    return ((x >> 2) + (y >> 2) * 8u) & 0xFFu;
}
static inline unsigned int demo_t4_texel(unsigned int x, unsigned int y) {
    return ((x >> 3) + (y >> 3) * 4u + ((x ^ y) & 1u) * 3u) & 0xFu;
}
static inline unsigned int demo_clut32_entry(unsigned int i) {
    return demo_rgba(0x20 + (i * 37u) % 0xD0u, (i * 91u) & 0xFFu, 0x40 + (i * 53u) % 0xB0u, 0x80);
}
static inline unsigned int demo_clut16_entry(unsigned int i) {
    return ((i * 7u) & 31u) | ((31u - i) & 31u) << 5 | ((i * 3u + 9u) & 31u) << 10 | 1u << 15;
}
/* The 4-bit textures' palettes, 16 entries. */
static inline unsigned int demo_clut4_32_entry(unsigned int i) {
    return demo_rgba(i * 16u, 0xF0 - i * 12u, (i & 1u) ? 0xFF : 0x40, 0x80);
}
static inline unsigned int demo_clut4_16_entry(unsigned int i) {
    return ((31u - i * 2u) & 31u) | ((i * 2u) & 31u) << 5 | ((i & 2u) ? 28u : 6u) << 10 | 1u << 15;
}
/* Mip level `level` (32, 16 and 8 texels across), a checker in the level's
   own two colours. */
static inline unsigned int demo_mip_texel(unsigned int level, unsigned int x, unsigned int y) {
    static const unsigned int colours[3][2] = {
        {0x80FFFFFFu, 0x802020FFu}, {0x8020FF20u, 0x80004000u}, {0x80FF2020u, 0x8000FFFFu}};
    return colours[level][((x >> 1) ^ (y >> 1)) & 1u];
}
/* A disc, its inside opaque (alpha 0x80) and its outside clear. */
static inline unsigned int demo_cutout_texel(unsigned int x, unsigned int y) {
    const int dx = (int)x - 16, dy = (int)y - 16;
    const int d = dx * dx + dy * dy;
    if (d > 13 * 13) {
        return demo_rgba(0xFF, 0x00, 0xFF, 0x00);
    }
    return demo_rgba(0xFF, d > 8 * 8 ? 0xA0 : 0x50, 0x10, 0x80);
}
/* A CSM1 palette of 256 entries is a 16 x 16 picture with entries 8-15 and
   16-23 of every 32 swapped. */
static inline unsigned int demo_csm1_slot(unsigned int i) {
    return (i & ~0x18u) | (i & 0x08u) << 1 | (i & 0x10u) >> 1;
}

/* ---- GIF packets ---- */

struct demo_gif {
    unsigned int* w;
    unsigned int n;   /* words written */
    unsigned int tag; /* the word of the open A+D tag */
};

static inline void demo_gif_qword(struct demo_gif* g, demo_u64 low, demo_u64 high) {
    g->w[g->n++] = (unsigned int)low;
    g->w[g->n++] = (unsigned int)(low >> 32);
    g->w[g->n++] = (unsigned int)high;
    g->w[g->n++] = (unsigned int)(high >> 32);
}

/* A+D writes go under one tag, opened at the first and counted as they
   come; anything else closes it. */
static inline void demo_gif_close(struct demo_gif* g) {
    g->tag = ~0u;
}
static inline void demo_ad(struct demo_gif* g, unsigned int address, demo_u64 value) {
    if (g->tag == ~0u) {
        g->tag = g->n;
        demo_gif_qword(g, (demo_u64)1 << 60, 0x0E);
        g->w[g->tag] = 0;
    }
    ++g->w[g->tag];
    demo_gif_qword(g, value, address);
}

#define DEMO_GS_PRIM 0x00
#define DEMO_GS_RGBAQ 0x01
#define DEMO_GS_UV 0x03
#define DEMO_GS_XYZ2 0x05
#define DEMO_GS_TEX0 0x06
#define DEMO_GS_CLAMP 0x08
#define DEMO_GS_TEX1 0x14
#define DEMO_GS_XYOFFSET 0x18
#define DEMO_GS_MIPTBP1 0x34
#define DEMO_GS_TEXA 0x3B
#define DEMO_GS_TEXFLUSH 0x3F
#define DEMO_GS_SCISSOR 0x40
#define DEMO_GS_ALPHA 0x42
#define DEMO_GS_TEST 0x47
#define DEMO_GS_FRAME 0x4C
#define DEMO_GS_ZBUF 0x4E
#define DEMO_GS_BITBLTBUF 0x50
#define DEMO_GS_TRXPOS 0x51
#define DEMO_GS_TRXREG 0x52
#define DEMO_GS_TRXDIR 0x53

#define DEMO_PSMCT32 0x00u
#define DEMO_PSMCT24 0x01u
#define DEMO_PSMCT16 0x02u
#define DEMO_PSMT8 0x13u
#define DEMO_PSMT4 0x14u

/* TEST: no depth test (ZTE on, ALWAYS), or GEQUAL. */
#define DEMO_TEST_ALWAYS 0x30000ull
#define DEMO_TEST_GEQUAL 0x50000ull

static inline demo_u64 demo_xyz(int x, int y, unsigned int z) {
    return (demo_u64)(((DEMO_ORIGIN_X + x) << 4) & 0xFFFF) |
           (demo_u64)(((DEMO_ORIGIN_Y + y) << 4) & 0xFFFF) << 16 | (demo_u64)z << 32;
}
static inline demo_u64 demo_colour(unsigned int rgba) {
    return (demo_u64)rgba | (demo_u64)0x3F800000u << 32;
}
static inline demo_u64 demo_uv(int u, int v) {
    return (demo_u64)(u & 0x3FFF) | (demo_u64)(v & 0x3FFF) << 16;
}
static inline demo_u64 demo_frame(unsigned int fbp, unsigned int fbw) {
    return (demo_u64)fbp | (demo_u64)fbw << 16 | (demo_u64)DEMO_PSMCT32 << 24;
}
static inline demo_u64 demo_tex0(unsigned int page, unsigned int tbw, unsigned int psm,
                                 unsigned int tw, unsigned int th, unsigned int tcc,
                                 unsigned int tfx) {
    return (demo_u64)(page * 32u) | (demo_u64)tbw << 14 | (demo_u64)psm << 20 | (demo_u64)tw << 26 |
           (demo_u64)th << 30 | (demo_u64)tcc << 34 | (demo_u64)tfx << 35;
}
/* A palette: its page, format, CSA and whether it is loaded (CLD 1) or the
   one in the CLUT buffer used. */
static inline demo_u64 demo_clut(unsigned int page, unsigned int cpsm, unsigned int csa,
                                 unsigned int load) {
    return (demo_u64)(page * 32u) << 37 | (demo_u64)cpsm << 51 | (demo_u64)csa << 56 |
           (demo_u64)(load ? 1u : 0u) << 61;
}

/* A host-to-local transfer of a w x h rectangle at (x, y) of the buffer at
   `page`: the registers, then the IMAGE tag; the caller writes the bytes. */
static inline void demo_upload(struct demo_gif* g, unsigned int page, unsigned int bw,
                               unsigned int psm, unsigned int x, unsigned int y, unsigned int w,
                               unsigned int h, unsigned int qwords) {
    demo_ad(g, DEMO_GS_BITBLTBUF,
            ((demo_u64)(page * 32u) | (demo_u64)bw << 16 | (demo_u64)psm << 24) << 32);
    demo_ad(g, DEMO_GS_TRXPOS, ((demo_u64)x | (demo_u64)y << 16) << 32);
    demo_ad(g, DEMO_GS_TRXREG, (demo_u64)w | (demo_u64)h << 32);
    demo_ad(g, DEMO_GS_TRXDIR, 0);
    demo_gif_close(g);
    demo_gif_qword(g, (demo_u64)qwords | (demo_u64)2 << 58, 0);
}

/* Pixels packed into words, lowest first, `bits` each. */
struct demo_pack {
    unsigned long long bits;
    unsigned int count;
};
static inline void demo_put(struct demo_gif* g, struct demo_pack* p, unsigned int value,
                            unsigned int bits) {
    p->bits |= (demo_u64)(value & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u)) << p->count;
    p->count += bits;
    while (p->count >= 32) {
        g->w[g->n++] = (unsigned int)p->bits;
        p->bits >>= 32;
        p->count -= 32;
    }
}

/* A 32 x 32 texture of format `psm` from `texel`, rows y0 to y1. */
typedef unsigned int (*demo_texel_fn)(unsigned int x, unsigned int y);
static inline void demo_upload_texture(struct demo_gif* g, unsigned int page, unsigned int bw,
                                       unsigned int psm, unsigned int bits, unsigned int size,
                                       unsigned int y0, unsigned int y1, demo_texel_fn texel) {
    demo_upload(g, page, bw, psm, 0, y0, size, y1 - y0, size * (y1 - y0) * bits / 128u);
    struct demo_pack p = {0, 0};
    for (unsigned int y = y0; y < y1; ++y) {
        for (unsigned int x = 0; x < size; ++x) {
            const unsigned int v = texel(x, y);
            if (bits == 24) {
                demo_put(g, &p, v & 0xFFFFFFu, 24);
            } else {
                demo_put(g, &p, v, bits);
            }
        }
    }
}

static inline unsigned int demo_mip1(unsigned int x, unsigned int y) {
    return demo_mip_texel(1, x, y);
}
static inline unsigned int demo_mip2(unsigned int x, unsigned int y) {
    return demo_mip_texel(2, x, y);
}
static inline unsigned int demo_mip0(unsigned int x, unsigned int y) {
    return demo_mip_texel(0, x, y);
}

/* A 256-entry palette as its CSM1 16 x 16 picture, or 16 entries as 8 x 2. */
static inline void demo_upload_clut(struct demo_gif* g, unsigned int page, unsigned int psm,
                                    unsigned int entries, unsigned int (*entry)(unsigned int)) {
    const unsigned int bits = psm == DEMO_PSMCT16 ? 16u : 32u;
    const unsigned int w = entries == 256 ? 16u : 8u;
    demo_upload(g, page, 1, psm, 0, 0, w, entries / w, entries * bits / 128u);
    struct demo_pack p = {0, 0};
    for (unsigned int slot = 0; slot < entries; ++slot) {
        demo_put(g, &p, entry(entries == 256 ? demo_csm1_slot(slot) : slot), bits);
    }
}

/* What the mosaic uploads once: every texture but the 24-bit one, and the
   palettes. Returns the words written (a whole number of quadwords). */
static inline unsigned int demo_mosaic_setup(unsigned int* words) {
    struct demo_gif g = {words, 0, ~0u};
    demo_upload_texture(&g, DEMO_PAGE_CT32, 1, DEMO_PSMCT32, 32, 32, 0, 32, demo_ct32_texel);
    demo_upload_texture(&g, DEMO_PAGE_CT16, 1, DEMO_PSMCT16, 16, 32, 0, 32, demo_ct16_texel);
    demo_upload_texture(&g, DEMO_PAGE_T8, 2, DEMO_PSMT8, 8, 32, 0, 32, demo_t8_texel);
    demo_upload_texture(&g, DEMO_PAGE_T4, 2, DEMO_PSMT4, 4, 32, 0, 32, demo_t4_texel);
    demo_upload_texture(&g, DEMO_PAGE_MIP0, 1, DEMO_PSMCT32, 32, 32, 0, 32, demo_mip0);
    demo_upload_texture(&g, DEMO_PAGE_MIP1, 1, DEMO_PSMCT32, 32, 16, 0, 16, demo_mip1);
    demo_upload_texture(&g, DEMO_PAGE_MIP2, 1, DEMO_PSMCT32, 32, 8, 0, 8, demo_mip2);
    demo_upload_texture(&g, DEMO_PAGE_CUTOUT, 1, DEMO_PSMCT32, 32, 32, 0, 32, demo_cutout_texel);
    demo_upload_clut(&g, DEMO_PAGE_CLUT8_32, DEMO_PSMCT32, 256, demo_clut32_entry);
    demo_upload_clut(&g, DEMO_PAGE_CLUT8_16, DEMO_PSMCT16, 256, demo_clut16_entry);
    demo_upload_clut(&g, DEMO_PAGE_CLUT4_32, DEMO_PSMCT32, 16, demo_clut4_32_entry);
    demo_upload_clut(&g, DEMO_PAGE_CLUT4_16, DEMO_PSMCT16, 16, demo_clut4_16_entry);
    demo_ad(&g, DEMO_GS_TEXFLUSH, 0);
    g.w[g.tag] |= 0x8000u; /* EOP */
    return g.n;
}

/* A sprite over (x0, y0)-(x1, y1) with texture coordinates in texels. */
static inline void demo_sprite(struct demo_gif* g, demo_u64 prim, int x0, int y0, int x1, int y1,
                               int u0, int v0, int u1, int v1) {
    demo_ad(g, DEMO_GS_PRIM, prim);
    demo_ad(g, DEMO_GS_UV, demo_uv(u0 << 4, v0 << 4));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(x0, y0, 0));
    demo_ad(g, DEMO_GS_UV, demo_uv(u1 << 4, v1 << 4));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(x1, y1, 0));
}
static inline void demo_fill(struct demo_gif* g, int x0, int y0, int x1, int y1,
                             unsigned int rgba) {
    demo_ad(g, DEMO_GS_PRIM, 6);
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(rgba));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(x0, y0, 0));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(x1, y1, 0));
}

#define DEMO_SPRITE_TEX 0x116ull /* sprite, TME, FST */
#define DEMO_NEAREST 0ull
#define DEMO_BILINEAR 0x60ull
#define DEMO_CLAMPED 5ull

/* A textured tile: the whole texture (or the part given) over the tile. */
static inline void demo_tile(struct demo_gif* g, unsigned int t, demo_u64 tex0, demo_u64 tex1,
                             int u0, int v0, int u1, int v1) {
    demo_ad(g, DEMO_GS_TEX0, tex0);
    demo_ad(g, DEMO_GS_TEX1, tex1);
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(0x80808080u));
    demo_sprite(g, DEMO_SPRITE_TEX, DEMO_TILE_X(t), DEMO_TILE_Y(t),
                DEMO_TILE_X(t) + DEMO_TILE_INNER, DEMO_TILE_Y(t) + DEMO_TILE_INNER, u0, v0, u1, v1);
}

static inline unsigned int demo_tile_background(unsigned int t) {
    return demo_rgba(0x28 + 4 * t, 0x28, 0x38, 0x80);
}

/* The first part of a frame's mosaic, drawn into the frame buffer at page
   `fbp`: the mosaic cleared, the tiles' backgrounds, the mesh's Z cleared
   and the mesh's drawing state; the VU1 mesh follows. */
static inline unsigned int demo_mosaic_before_mesh(unsigned int* words, unsigned int fbp) {
    struct demo_gif g = {words, 0, ~0u};
    demo_ad(&g, DEMO_GS_FRAME, demo_frame(fbp, 10));
    demo_ad(&g, DEMO_GS_ZBUF, (demo_u64)DEMO_DBUFF_ZBP | (demo_u64)1 << 32);
    demo_ad(&g, DEMO_GS_XYOFFSET,
            (demo_u64)(DEMO_ORIGIN_X << 4) | (demo_u64)(DEMO_ORIGIN_Y << 4) << 32);
    demo_ad(&g, DEMO_GS_SCISSOR,
            (demo_u64)(DEMO_SCREEN_W - 1) << 16 | (demo_u64)(DEMO_SCREEN_H - 1) << 48);
    demo_ad(&g, DEMO_GS_TEST, DEMO_TEST_ALWAYS);
    demo_ad(&g, DEMO_GS_CLAMP, DEMO_CLAMPED);
    demo_ad(&g, DEMO_GS_TEXA, 0x80ull | 0x80ull << 32);
    demo_fill(&g, 0, DEMO_MOSAIC_Y, DEMO_MOSAIC_W, DEMO_MOSAIC_Y + DEMO_MOSAIC_H, 0x80000000u);
    for (unsigned int t = 0; t < DEMO_MOSAIC_TILES; ++t) {
        if (t != DEMO_TEXT_TILE) {
            demo_fill(&g, DEMO_TILE_X(t), DEMO_TILE_Y(t), DEMO_TILE_X(t) + DEMO_TILE_INNER,
                      DEMO_TILE_Y(t) + DEMO_TILE_INNER, demo_tile_background(t));
        }
    }
    /* The mesh's depth, 0 (the farthest) in its tile only. */
    demo_ad(&g, DEMO_GS_ZBUF, (demo_u64)DEMO_PAGE_Z);
    demo_fill(&g, DEMO_TILE_X(0), DEMO_TILE_Y(0), DEMO_TILE_X(0) + DEMO_TILE_INNER,
              DEMO_TILE_Y(0) + DEMO_TILE_INNER, demo_tile_background(0));
    demo_ad(&g, DEMO_GS_TEST, DEMO_TEST_GEQUAL);
    demo_ad(&g, DEMO_GS_TEXFLUSH, 0);
    demo_ad(&g, DEMO_GS_TEX0, demo_tex0(DEMO_PAGE_CT32, 1, DEMO_PSMCT32, 5, 5, 0, 0));
    demo_ad(&g, DEMO_GS_TEX1, DEMO_NEAREST);
    g.w[g.tag] |= 0x8000u;
    return g.n;
}

/* Tiles 1 to 10, the textures. */
static inline void demo_textured_tiles(struct demo_gif* g, int first) {
    /* 1: 32-bit, nearest. */
    demo_tile(g, 1, demo_tex0(DEMO_PAGE_CT32, 1, DEMO_PSMCT32, 5, 5, 0, 1), DEMO_NEAREST, 0, 0, 32,
              32);
    /* 2 and 3: the 24-bit texture's top half, the 8-bit texture that loads
       its CLUT drawn, then the bottom half. */
    if (first) {
        demo_upload_texture(g, DEMO_PAGE_CT24, 1, DEMO_PSMCT24, 24, 32, 0, 16, demo_ct24_texel);
    }
    demo_tile(g, 3,
              demo_tex0(DEMO_PAGE_T8, 2, DEMO_PSMT8, 5, 5, 0, 1) |
                  demo_clut(DEMO_PAGE_CLUT8_32, DEMO_PSMCT32, 0, 1),
              DEMO_NEAREST, 0, 0, 32, 32);
    if (first) {
        demo_upload_texture(g, DEMO_PAGE_CT24, 1, DEMO_PSMCT24, 24, 32, 16, 32, demo_ct24_texel);
    }
    demo_ad(g, DEMO_GS_TEXFLUSH, 0);
    demo_tile(g, 2, demo_tex0(DEMO_PAGE_CT24, 1, DEMO_PSMCT24, 5, 5, 0, 1), DEMO_NEAREST, 0, 0, 32,
              32);
    /* 4: 16-bit, bilinear; 5: 8-bit with a 16-bit CLUT, bilinear. */
    demo_tile(g, 4, demo_tex0(DEMO_PAGE_CT16, 1, DEMO_PSMCT16, 5, 5, 0, 1), DEMO_BILINEAR, 0, 0, 32,
              32);
    demo_tile(g, 5,
              demo_tex0(DEMO_PAGE_T8, 2, DEMO_PSMT8, 5, 5, 0, 1) |
                  demo_clut(DEMO_PAGE_CLUT8_16, DEMO_PSMCT16, 0, 1),
              DEMO_BILINEAR, 0, 0, 32, 32);
    /* 6-8: 4-bit with palettes at CSA 3 (32-bit) and 5 (16-bit), then the
       first again from the CLUT buffer, the texture turned over. */
    demo_tile(g, 6,
              demo_tex0(DEMO_PAGE_T4, 2, DEMO_PSMT4, 5, 5, 0, 1) |
                  demo_clut(DEMO_PAGE_CLUT4_32, DEMO_PSMCT32, 3, 1),
              DEMO_NEAREST, 0, 0, 32, 32);
    demo_tile(g, 7,
              demo_tex0(DEMO_PAGE_T4, 2, DEMO_PSMT4, 5, 5, 0, 1) |
                  demo_clut(DEMO_PAGE_CLUT4_16, DEMO_PSMCT16, 5, 1),
              DEMO_NEAREST, 0, 0, 32, 32);
    demo_tile(g, 8,
              demo_tex0(DEMO_PAGE_T4, 2, DEMO_PSMT4, 5, 5, 0, 1) |
                  demo_clut(DEMO_PAGE_CLUT4_32, DEMO_PSMCT32, 3, 0),
              DEMO_NEAREST, 32, 32, 0, 0);
    /* 9: three mip levels, the level of detail fixed at 1 (LCM 1, K 1.0):
       level 1, nearest. */
    demo_ad(g, DEMO_GS_MIPTBP1,
            (demo_u64)(DEMO_PAGE_MIP1 * 32u) | (demo_u64)1 << 14 |
                (demo_u64)(DEMO_PAGE_MIP2 * 32u) << 20 | (demo_u64)1 << 34);
    demo_tile(g, 9, demo_tex0(DEMO_PAGE_MIP0, 1, DEMO_PSMCT32, 5, 5, 0, 1),
              1ull | 2ull << 2 | 2ull << 6 | 16ull << 32, 0, 0, 32, 32);
    /* 10: REGION_REPEAT, texels 8-15 across and 16-23 down, seven times. */
    demo_ad(g, DEMO_GS_CLAMP, 3ull | 3ull << 2 | 7ull << 4 | 8ull << 14 | 7ull << 24 | 16ull << 34);
    demo_tile(g, 10, demo_tex0(DEMO_PAGE_CT32, 1, DEMO_PSMCT32, 5, 5, 0, 1), DEMO_NEAREST, 0, 0, 56,
              56);
    demo_ad(g, DEMO_GS_CLAMP, DEMO_CLAMPED);
}

/* Tile 11's picture in the second buffer: a Gouraud square and a textured
   sprite. The buffer keeps it: only the first frame draws it. */
static inline void demo_second_buffer(struct demo_gif* g, unsigned int fbp) {
    demo_ad(g, DEMO_GS_FRAME, demo_frame(DEMO_PAGE_TARGET, 1));
    demo_ad(g, DEMO_GS_PRIM, 4u | 8u);
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(0x80FF2020u));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(0, 0, 0));
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(0x8020FF20u));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(64, 0, 0));
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(0x802020FFu));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(0, 64, 0));
    demo_ad(g, DEMO_GS_RGBAQ, demo_colour(0x80FFFFFFu));
    demo_ad(g, DEMO_GS_XYZ2, demo_xyz(64, 64, 0));
    demo_ad(g, DEMO_GS_TEX0, demo_tex0(DEMO_PAGE_CT32, 1, DEMO_PSMCT32, 5, 5, 0, 1));
    demo_ad(g, DEMO_GS_TEX1, DEMO_NEAREST);
    demo_sprite(g, DEMO_SPRITE_TEX, 8, 24, 40, 56, 0, 0, 32, 32);
    demo_ad(g, DEMO_GS_FRAME, demo_frame(fbp, 10));
}

/* The rest of the frame's mosaic, after the mesh; the text follows it (the
   font routine's own tags, which also set the TEST, ALPHA, TEX1 and
   SCISSOR the frame's other draws find). What GS memory keeps from one
   frame to the next, the 24-bit texture and the second buffer's picture,
   only the `first` frame makes. */
static inline unsigned int demo_mosaic_after_mesh(unsigned int* words, unsigned int fbp,
                                                  int first) {
    struct demo_gif g = {words, 0, ~0u};
    demo_ad(&g, DEMO_GS_ZBUF, (demo_u64)DEMO_DBUFF_ZBP | (demo_u64)1 << 32);
    demo_ad(&g, DEMO_GS_TEST, DEMO_TEST_ALWAYS);
    demo_textured_tiles(&g, first);
    /* 11: the second buffer's picture sampled back upside down and
       scaled, bilinear. */
    if (first) {
        demo_second_buffer(&g, fbp);
    }
    demo_ad(&g, DEMO_GS_TEXFLUSH, 0);
    demo_tile(&g, 11, demo_tex0(DEMO_PAGE_TARGET, 1, DEMO_PSMCT32, 6, 6, 0, 1), DEMO_BILINEAR, 0,
              64, 64, 0);
    /* 12: tile 1 of this frame, read from the frame buffer being drawn,
       one to one, tinted. */
    demo_ad(&g, DEMO_GS_TEXFLUSH, 0);
    demo_ad(&g, DEMO_GS_TEX0, demo_tex0(fbp, 10, DEMO_PSMCT32, 10, 9, 0, 0));
    demo_ad(&g, DEMO_GS_TEX1, DEMO_NEAREST);
    demo_ad(&g, DEMO_GS_CLAMP, 0);
    demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(0x80306080u));
    demo_sprite(&g, DEMO_SPRITE_TEX, DEMO_TILE_X(12), DEMO_TILE_Y(12),
                DEMO_TILE_X(12) + DEMO_TILE_INNER, DEMO_TILE_Y(12) + DEMO_TILE_INNER,
                DEMO_TILE_X(1), DEMO_TILE_Y(1), DEMO_TILE_X(1) + DEMO_TILE_INNER,
                DEMO_TILE_Y(1) + DEMO_TILE_INNER);
    demo_ad(&g, DEMO_GS_CLAMP, DEMO_CLAMPED);
    /* 13: four Gouraud lines, then a line strip. */
    {
        const int x = DEMO_TILE_X(13), y = DEMO_TILE_Y(13);
        static const int lines[4][4] = {
            {2, 4, 53, 4}, {4, 8, 4, 53}, {8, 8, 52, 50}, {52, 10, 10, 50}};
        static const unsigned int colours[4][2] = {{0x8020FFFFu, 0x80FF2020u},
                                                   {0x80FFFFFFu, 0x80FF20FFu},
                                                   {0x8000FF40u, 0x80FFFF00u},
                                                   {0x80FF8000u, 0x800080FFu}};
        demo_ad(&g, DEMO_GS_PRIM, 1u | 8u);
        for (int i = 0; i < 4; ++i) {
            demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(colours[i][0]));
            demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + lines[i][0], y + lines[i][1], 0));
            demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(colours[i][1]));
            demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + lines[i][2], y + lines[i][3], 0));
        }
        demo_ad(&g, DEMO_GS_PRIM, 2u);
        demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(0x80FFFFFFu));
        for (int i = 0; i < 6; ++i) {
            demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + 12 + 7 * i, y + ((i & 1) ? 30 : 48), 0));
        }
    }
    /* 14: the tile's halves written with alpha 1.0 and 0.25, then a band
       blended by the destination's alpha, and one by its own. */
    {
        const int x = DEMO_TILE_X(14), y = DEMO_TILE_Y(14);
        demo_fill(&g, x, y, x + 28, y + DEMO_TILE_INNER, 0x80802020u);
        demo_fill(&g, x + 28, y, x + DEMO_TILE_INNER, y + DEMO_TILE_INNER, 0x20208020u);
        demo_ad(&g, DEMO_GS_ALPHA, 0ull | 1ull << 2 | 1ull << 4 | 1ull << 6); /* (Cs-Cd)Ad+Cd */
        demo_ad(&g, DEMO_GS_PRIM, 6u | 0x40u);
        demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(0x1040E0F0u));
        demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x, y + 12, 0));
        demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + DEMO_TILE_INNER, y + 36, 0));
        demo_ad(&g, DEMO_GS_ALPHA, 0ull | 1ull << 2 | 0ull << 4 | 1ull << 6); /* (Cs-Cd)As+Cd */
        demo_ad(&g, DEMO_GS_RGBAQ, demo_colour(0x40FF40FFu));
        demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + 20, y, 0));
        demo_ad(&g, DEMO_GS_XYZ2, demo_xyz(x + 36, y + DEMO_TILE_INNER, 0));
    }
    /* 15: the disc cut out by the alpha test (GEQUAL 0x40, failing pixels
       kept as they were). */
    demo_ad(&g, DEMO_GS_TEST, DEMO_TEST_ALWAYS | 1ull | 5ull << 1 | 0x40ull << 4);
    demo_tile(&g, 15, demo_tex0(DEMO_PAGE_CUTOUT, 1, DEMO_PSMCT32, 5, 5, 1, 1), DEMO_NEAREST, 0, 0,
              32, 32);
    demo_ad(&g, DEMO_GS_TEST, DEMO_TEST_ALWAYS);
    demo_ad(&g, DEMO_GS_CLAMP, 0);
    g.w[g.tag] |= 0x8000u;
    return g.n;
}

/* ---- the VU1 mesh ---- */

/* Two textured quads, three triangles' worth of vertices each pair, in
   tile 0: a flat band at depth 2048 drawn first, then a square whose depth
   grows from 256 at its left to 3840 at its right through it, so that the
   depth test (GEQUAL) shows the band on the left half only. Each vertex: x,
   y (in the tile), z, u, v, colour. */
static const int demo_mesh_vertex[DEMO_MESH_VERTICES][6] = {
    {0, 12, 2048, 0, 8, 0},   {56, 12, 2048, 32, 8, 0}, {0, 44, 2048, 0, 24, 0},
    {56, 12, 2048, 32, 8, 0}, {0, 44, 2048, 0, 24, 0},  {56, 44, 2048, 32, 24, 0},
    {0, 0, 256, 0, 0, 1},     {56, 0, 3840, 32, 0, 1},  {0, 56, 256, 0, 32, 1},
    {56, 0, 3840, 32, 0, 1},  {0, 56, 256, 0, 32, 1},   {56, 56, 3840, 32, 32, 1}};
static const unsigned int demo_mesh_colour[2] = {0x802060FFu, 0x80808080u};

/* The mesh's VU1 data, DEMO_MESH_QWORDS quadwords from DEMO_MESH_TAG: the
   tag (triangles, TME, FST), UV and RGBAQ of each vertex with its XYZ2 left
   for the microprogram, then the positions as floats. */
static inline void demo_mesh_data(unsigned int* d) {
    for (unsigned int i = 0; i < DEMO_MESH_QWORDS * 4; ++i) {
        d[i] = 0;
    }
    d[0] = DEMO_MESH_VERTICES | 0x8000u;
    d[1] = (1u << 14) | ((3u | 0x10u | 0x100u) << 15) | (3u << 28);
    d[2] = 0x513; /* UV, RGBAQ, XYZ2 */
    float* f = (float*)d;
    for (unsigned int v = 0; v < DEMO_MESH_VERTICES; ++v) {
        const int* m = demo_mesh_vertex[v];
        unsigned int* q = d + (1 + 3 * v) * 4;
        q[0] = (unsigned int)m[3] << 4;
        q[1] = (unsigned int)m[4] << 4;
        const unsigned int c = demo_mesh_colour[m[5]];
        q[4] = c & 0xFF;
        q[5] = c >> 8 & 0xFF;
        q[6] = c >> 16 & 0xFF;
        q[7] = c >> 24;
        float* p = f + (1 + 3 * DEMO_MESH_VERTICES + v) * 4;
        p[0] = (float)(DEMO_ORIGIN_X + DEMO_TILE_X(0) + m[0]);
        p[1] = (float)(DEMO_ORIGIN_Y + DEMO_TILE_Y(0) + m[1]);
        p[2] = (float)m[2];
    }
}

/* The packet the microprogram kicks: the data with each XYZ2 in the GS's
   12.4 fixed point. For the host's reference. */
static inline void demo_mesh_packet(unsigned int* d) {
    demo_mesh_data(d);
    for (unsigned int v = 0; v < DEMO_MESH_VERTICES; ++v) {
        const int* m = demo_mesh_vertex[v];
        unsigned int* q = d + (3 + 3 * v) * 4;
        q[0] = (unsigned int)(DEMO_ORIGIN_X + DEMO_TILE_X(0) + m[0]) << 4;
        q[1] = (unsigned int)(DEMO_ORIGIN_Y + DEMO_TILE_Y(0) + m[1]) << 4;
        q[2] = (unsigned int)m[2] << 4;
        q[3] = 0;
    }
}

#endif
