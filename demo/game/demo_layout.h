/* What the demo's boot program and the tool that makes its disc files
   agree on: the files' contents, the overlay's place and the VU1 memory
   layout. C, for both the R5900 and the host. */
#ifndef DEMO_LAYOUT_H
#define DEMO_LAYOUT_H

/* DATA/DEMO.DAT, read with sceCdSearchFile and sceCdRead. */
#define DEMO_DATA_BYTES 6000u
#define DEMO_DATA_BYTE(i) ((((i)*7u) + ((i) >> 8) + 3u) & 0xFFu)

/* DATA/STREAM.DAT, read through the CD stream. */
#define DEMO_STREAM_SECTORS 16u
#define DEMO_STREAM_BYTE(i) ((((i)*13u) + ((i) >> 11) + 5u) & 0xFFu)

/* SOUND/TONE.VAG: a sine tone, looped from its first block to its last. */
#define DEMO_TONE_HZ 500
#define DEMO_TONE_RATE 22050u
#define DEMO_TONE_MS 1500u

/* The demo's sound driver, LIBSD.IRX, on the IOP: the EE sends it the VAG
   file in pieces (DEMO_SOUND_LOAD: byte offset, byte count, two words unused,
   then the bytes), then asks for it to be played (DEMO_SOUND_PLAY: the SPU2
   pitch, 0x1000 for 48000 Hz). Each answers one word: the bytes taken, or 1
   when the voice will start. Its server id is the demo's own: libsd's
   (DEMO_LIBSD_SERVER) is answered by the host, whose sound bank plays the
   clips the game read through the fio calls. */
#define DEMO_SOUND_SERVER 0x80000720u
#define DEMO_SOUND_LOAD 0x8001u
#define DEMO_SOUND_PLAY 0x8002u
#define DEMO_SOUND_CHUNK 2048u
#define DEMO_SOUND_ROOM 32768u

/* The overlay 001_app.bin in LINKDATA.BNS: its header at the start of
   sector DEMO_OVERLAY_SECTOR, loaded at DEMO_OVERLAY_ADDRESS, where the boot
   program reserves DEMO_OVERLAY_ROOM bytes. */
#define DEMO_OVERLAY_NUMBER 1u
#define DEMO_OVERLAY_NAME "app.bin"
#define DEMO_OVERLAY_ADDRESS 0x800000u
#define DEMO_OVERLAY_ROOM 0x4000u
#define DEMO_OVERLAY_SECTOR 2u

/* Drawing coordinates of the screen's top left corner, 640 x 448. */
#define DEMO_ORIGIN_X (2048 - 320)
#define DEMO_ORIGIN_Y (2048 - 224)

/* VU1 data memory, in quadwords: the GIF tag at 0 and the three
   colour/position pairs after it (positions written by the microprogram),
   the input vertices and the offset vector. */
#define DEMO_VU1_INPUT 10u
#define DEMO_VU1_OFFSET 13u
#define DEMO_VU1_QWORDS 14u

/* The figure scene's VU1 data memory, in quadwords: the camera block from 0
   (the view, then the view times the screen projection), the object matrix
   at 21, a part's vertex count (x, an integer) and colour (RGBA integers)
   at 33, its bone matrix at 35 and its vertices (x, y, z) from 39; the GIF
   tag behind them and the packet the microprogram writes after it, a
   colour and a position a vertex. */
#define DEMO_FIG_VIEW 4u /* the second matrix of the camera block */
#define DEMO_FIG_OBJECT 21u
#define DEMO_FIG_COUNT 33u
#define DEMO_FIG_BONE 35u
#define DEMO_FIG_INPUT 39u
#define DEMO_FIG_VERTICES 240u /* 80 triangles a part */
#define DEMO_FIG_TAG (DEMO_FIG_INPUT + DEMO_FIG_VERTICES)
#define DEMO_FIG_OUTPUT (DEMO_FIG_TAG + 1u)

/* The mesh's VU1 memory, in quadwords: its GIF tag, then for each vertex
   UV, RGBAQ and XYZ2 (written by the microprogram), then its positions as
   floats; the microprogram at micro address DEMO_MESH_CODE (pairs). */
#define DEMO_MESH_TAG 800u
#define DEMO_MESH_VERTICES 12u
#define DEMO_MESH_INPUT (DEMO_MESH_TAG + 1u + 3u * DEMO_MESH_VERTICES)
#define DEMO_MESH_QWORDS (1u + 4u * DEMO_MESH_VERTICES)
#define DEMO_MESH_CODE 512u

/* The save on the memory card. */
#define DEMO_SAVE_FOLDER "/BASLUS-29713DEMO"
#define DEMO_SAVE_FILE "/BASLUS-29713DEMO/DEMO.SAV"
#define DEMO_SAVE_BYTES 64u
#define DEMO_SAVE_BYTE(i) ((((i)*29u) + 0x11u) & 0xFFu)

/* MODULES/CLIP.VAG: a short clip, not looped, that the EE reads through
   the fio calls and asks libsd (the host's sound bank) to play with
   function DEMO_CLIP_PLAY: voice DEMO_CLIP_VOICE, pitch 0x1000, the clip's
   buffer address. */
#define DEMO_LIBSD_SERVER 0x80000701u
#define DEMO_CLIP_PLAY 0x8010u
#define DEMO_CLIP_VOICE 1u
#define DEMO_CLIP_HZ 1250
#define DEMO_CLIP_RATE 22050u
#define DEMO_CLIP_MS 700u
#define DEMO_CLIP_ROOM 32768u

/* A second save in the same folder, read back and compared with the first
   one read again. */
#define DEMO_SAVE2_FILE "/BASLUS-29713DEMO/DEMO2.SAV"
#define DEMO_SAVE2_BYTES 1536u
#define DEMO_SAVE2_BYTE(i) ((((i)*37u) + ((i) >> 7) + 0x5Au) & 0xFFu)

/* DATA/MOVIE.PSS: an MPEG-2 program stream of pictures of DEMO_MOVIE_WIDTH
   x DEMO_MOVIE_HEIGHT at 29.97 a second, shown DEMO_MOVIE_SCALE times
   enlarged over the whole screen; its last picture is held DEMO_MOVIE_HOLD
   vertical blanks before the game goes on. */
#define DEMO_MOVIE_WIDTH 160
#define DEMO_MOVIE_HEIGHT 112
#define DEMO_MOVIE_SCALE 4
#define DEMO_MOVIE_HOLD 90

#endif
