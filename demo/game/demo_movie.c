/* The movie (demo_movie.h): the file's sectors come through the CD stream
   into a ring, which sceMpegDemuxPssRing takes; each picture sceMpegGetPicture
   serves (16-pixel strips, demo_layout.h's size) goes to GS memory strip by
   strip and is drawn as one sprite over the whole screen, nearest texels. */
#include "demo_movie.h"

#include "demo_common.h"
#include "demo_layout.h"
#include "demo_picture.h"
#include "demo_vu1_data.h"
#include "eekernel.h"
#include "libcdvd.h"
#include "libdma.h"
#include "libmpeg.h"
#include "libpkt.h"
#include "sdk_libc.h"

/* The top 128 KiB of GS memory: a 256 x 128 texture of 32-bit texels. */
#define MOVIE_BLOCK 15872
#define MOVIE_TBW 4
#define MOVIE_TW 8
#define MOVIE_TH 7
#define STRIPS ((DEMO_MOVIE_WIDTH + 15) / 16)
#define LINES ((DEMO_MOVIE_HEIGHT + 15) / 16 * 16)
#define MACROBLOCKS (STRIPS * LINES / 16)
#define RING_SECTORS 64
#define RING_BYTES (RING_SECTORS * 2048u)

/* Above the SDK's records (demo.ld). */
#define MOVIE_DATA __attribute__((section(".movie"), aligned(64)))
static unsigned char ring[RING_BYTES] MOVIE_DATA;
static sceMpeg movie;
static unsigned char work[0x4000] MOVIE_DATA;
static sceIpuRGB32 picture[MACROBLOCKS] MOVIE_DATA;
static sceGsLoadImage stripLoad;
static sceGifPacket moviePacket;
static u_long128 movieBuffer[32];

static int failed(const char* what) {
    SAY("demo: FAILED %s", what);
    return 1;
}

static u_long screenXyz(int x, int y) {
    return (u_long)(((DEMO_ORIGIN_X + x) << 4) & 0xFFFF) |
           (u_long)(((DEMO_ORIGIN_Y + y) << 4) & 0xFFFF) << 16;
}

/* The served picture into GS memory, then a sprite of it over the screen. */
static void drawPicture(void) {
    FlushCache(0);
    for (int i = 0; i < STRIPS; ++i) {
        sceGsSetDefLoadImage(&stripLoad, MOVIE_BLOCK, MOVIE_TBW, SCE_GS_PSMCT32, 16 * i, 0, 16,
                             LINES);
        sceGsExecLoadImage(&stripLoad, (u_long128*)&picture[i * LINES / 16]);
        sceGsSyncPath(0, 0);
    }
    sceGifPkInit(&moviePacket, movieBuffer);
    sceGifPkReset(&moviePacket);
    sceGifPkEnd(&moviePacket, 0, 0, 0);
    unsigned int* tag = sceGifPkReserve(&moviePacket, 4);
    tag[0] = 8u | 0x8000u; /* EOP */
    tag[1] = 1u << 28;     /* NREG 1, packed */
    tag[2] = 0x0E;         /* A+D */
    tag[3] = 0;
    sceGifPkAddGsAD(&moviePacket, 0x3F, 0); /* TEXFLUSH */
    sceGifPkAddGsAD(&moviePacket, 0x06,     /* TEX0_1: decal, the texture's alpha */
                    (u_long)MOVIE_BLOCK | (u_long)MOVIE_TBW << 14 | (u_long)SCE_GS_PSMCT32 << 20 |
                        (u_long)MOVIE_TW << 26 | (u_long)MOVIE_TH << 30 | (u_long)1 << 34 |
                        (u_long)1 << 35);
    sceGifPkAddGsAD(&moviePacket, 0x14, 0);                      /* TEX1_1: nearest */
    sceGifPkAddGsAD(&moviePacket, 0x00, 6u | 1u << 4 | 1u << 8); /* a sprite, textured, UV */
    sceGifPkAddGsAD(&moviePacket, 0x03, 0);
    sceGifPkAddGsAD(&moviePacket, 0x05, screenXyz(0, 0));
    sceGifPkAddGsAD(&moviePacket, 0x03,
                    (u_long)(DEMO_MOVIE_WIDTH << 4) | (u_long)(DEMO_MOVIE_HEIGHT << 4) << 16);
    sceGifPkAddGsAD(&moviePacket, 0x05, screenXyz(DEMO_SCREEN_W, DEMO_SCREEN_H));
    demoSendPath3(&moviePacket);
}

int demoPlayMovie(sceGsDBuffDc* db) {
    sceCdlFILE file;
    sceCdRMode mode = {0, SCECdSpinNom, 0, 0};
    unsigned int error = 0;
    if (!sceCdSearchFile(&file, "\\DATA\\MOVIE.PSS;1")) {
        return failed("movie file");
    }
    sceIpuInit();
    sceMpegInit();
    if (!sceMpegCreate(&movie, work, (int)sizeof work)) {
        return failed("movie decoder");
    }
    sceCdStStop();
    if (!sceCdStInit(RING_SECTORS, 4, (unsigned int)ring) || !sceCdStStart(file.lsn, &mode)) {
        return failed("movie stream");
    }
    /* Sectors go into the ring only once all read before were handed over:
       a read past the file's end ends the movie's input, and bytes handed
       over after it would be dropped. The bound only tells a movie that
       never ends. */
    unsigned int read = 0, written = 0;
    int pictures = 0, flips = 0, ended = 0;
    for (int step = 0; step < 20000 && !ended; ++step) {
        int moved = 0;
        if (written == read) {
            const unsigned int toEnd = (RING_BYTES - written % RING_BYTES) / 2048;
            const int n =
                sceCdStRead(toEnd, (unsigned int*)(ring + written % RING_BYTES), 0, &error);
            if (n > 0) {
                written += (unsigned int)n * 2048;
                moved = 1;
            }
        }
        if (written != read) {
            const int n = sceMpegDemuxPssRing(&movie, ring + read % RING_BYTES,
                                              (int)(written - read), ring, (int)RING_BYTES);
            if (n > 0) {
                read += (unsigned int)n;
                moved = 1;
            }
        }
        if (!sceMpegIsRefBuffEmpty(&movie)) {
            /* Waits for the picture's time. */
            if (sceMpegGetPicture(&movie, picture, MACROBLOCKS) < 0) {
                return failed("movie picture");
            }
            if (pictures == 0) {
                SAY("demo: movie 1 playing (%d x %d)", movie.width, movie.height);
            }
            ++pictures;
            drawPicture();
            sceGsSyncV(0);
            sceGsSwapDBuffDc(db, flips++ & 1);
            continue;
        }
        ended = sceMpegIsEnd(&movie);
        if (!ended && !moved) {
            sceGsSyncV(0);
        }
    }
    sceMpegDelete(&movie);
    sceCdStStop();
    if (!ended || pictures == 0 || movie.width != DEMO_MOVIE_WIDTH ||
        movie.height != DEMO_MOVIE_HEIGHT) {
        return failed("movie 1");
    }
    if (flips & 1) {
        drawPicture();
        sceGsSyncV(0);
        sceGsSwapDBuffDc(db, flips++ & 1);
    }
    SAY("demo: movie 1 done (%d pictures, %d flips)", pictures, flips);
    /* The last picture stays on the screen. */
    SAY("demo: movie picture %d held", pictures - 1);
    for (int v = 0; v < DEMO_MOVIE_HOLD; ++v) {
        sceGsSyncV(0);
    }
    return 0;
}
