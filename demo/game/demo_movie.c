/* The movie (demo_movie.h): the file's sectors come through the CD stream
   into a ring, which sceMpegDemuxPssRing takes; each picture sceMpegGetPicture
   serves (16-pixel strips, demo_layout.h's size) goes to GS memory strip by
   strip and is drawn as one sprite over the whole screen, nearest texels.
   Then the movie's first picture is decoded again by the IPU itself, as a
   game that drives the IPU does: its video bytes fed to the input FIFO, one
   intra-slice command a slice, the macroblocks taken by the IPU output DMA
   into the same strips. */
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

/* Shows the picture in both buffers, the second swap leaving the double
   buffer as it was, and counts the flips. */
static void showPicture(sceGsDBuffDc* db, int* flips) {
    for (int i = 0; i < 2; ++i) {
        drawPicture();
        sceGsSyncV(0);
        sceGsSwapDBuffDc(db, (*flips)++ & 1);
    }
}

/* ---- the IPU ---- */

#define IPU_CMD ((volatile unsigned int*)0x10002000)
#define IPU_CTRL ((volatile unsigned int*)0x10002010)
#define IPU_TOP ((volatile unsigned int*)0x10002030)
#define IPU_IN_FIFO ((volatile u_long128*)0x10007010)
#define IPU_FROM_CHCR ((volatile unsigned int*)0x1000B000)
#define IPU_FROM_MADR ((volatile unsigned int*)0x1000B010)
#define IPU_FROM_QWC ((volatile unsigned int*)0x1000B020)
#define IPU_BUSY 0x80000000u
#define IPU_ERROR 0x4000u
#define IPU_RESET 0x40000000u
#define IPU_FDEC(skip) (0x40000000u | (skip))
#define IPU_SETIQ 0x50000000u
#define IPU_IDEC 0x10000000u
/* A bound on a wait, which only tells an IPU that never finishes. */
#define IPU_SPINS 200000

/* The file's first sectors: its first picture and what follows it. */
#define HEAD_SECTORS 8u

/* The default intra matrix, in the order a sequence header gives one. */
static const unsigned char defaultIntra[64] __attribute__((aligned(16))) = {
    8,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27, 27, 27, 26, 26, 26, 26,
    27, 27, 27, 29, 29, 29, 34, 34, 34, 29, 29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38,
    37, 35, 35, 34, 35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};
static unsigned char loadedIntra[64] __attribute__((aligned(16)));

static const u_long128* ipuInput;
static unsigned int ipuInputLeft;

/* Keeps the input FIFO's eight quadwords full while bytes are left: one
   128-bit store a quadword, which the compiler would split in two. */
static void ipuFeed(void) {
    while (ipuInputLeft > 0 && (*IPU_CTRL & 0xF) < 8) {
        __asm__ volatile("lq $8, 0(%0)\n\tsq $8, 0(%1)"
                         :
                         : "r"(ipuInput), "r"(IPU_IN_FIFO)
                         : "$8", "memory");
        ++ipuInput;
        --ipuInputLeft;
    }
}

/* Waits, feeding, until `mask` clears in `reg`; 0 once it has. */
static int ipuWait(volatile unsigned int* reg, unsigned int mask) {
    for (int n = 0; n < IPU_SPINS; ++n) {
        if (!(*reg & mask)) {
            return 0;
        }
        ipuFeed();
    }
    return -1;
}

/* The video stream's bytes of the program stream's packs `s` (`n` bytes)
   into `es`: pack headers and other streams' packets left out. */
static unsigned int videoBytes(const unsigned char* s, unsigned int n, unsigned char* es) {
    unsigned int at = 0, out = 0;
    while (at + 14 <= n && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) {
        if (s[at + 3] == 0xBA) {
            at += 14 + (s[at + 13] & 7u);
            continue;
        }
        const unsigned int end = at + 6 + (s[at + 4] << 8 | s[at + 5]);
        const unsigned int from = at + 9 + s[at + 8];
        if (end > n) {
            break;
        }
        if (s[at + 3] == 0xE0 && from <= end) {
            memcpy(es + out, s + from, end - from);
            out += end - from;
        }
        at = end;
    }
    return out;
}

/* The movie's first picture decoded by the IPU into `picture`; gives its
   temporal reference, or -1 after logging what failed. */
static int decodeFirstPicture(const sceCdlFILE* file) {
    sceCdRMode mode = {0, SCECdSpinNom, 0, 0};
    unsigned char* packs = ring + RING_BYTES / 2;
    if (!sceCdRead(file->lsn, HEAD_SECTORS, packs, &mode)) {
        failed("movie head read");
        return -1;
    }
    sceCdSync(0);
    const unsigned int n = videoBytes(packs, HEAD_SECTORS * 2048, ring);
    /* The sequence header, the first picture, its coding extension and its
       first slice. */
    int seq = -1, pic = -1, ext = -1, slice = -1;
    for (unsigned int i = 0; i + 12 <= n && slice < 0; ++i) {
        if (ring[i] != 0 || ring[i + 1] != 0 || ring[i + 2] != 1) {
            continue;
        }
        const unsigned int code = ring[i + 3];
        if (code == 0xB3) {
            seq = (int)i;
        } else if (code == 0 && seq >= 0) {
            pic = (int)i;
        } else if (code == 0xB5 && pic >= 0 && (ring[i + 4] >> 4) == 8) {
            ext = (int)i;
        } else if (code == 1 && ext >= 0) {
            slice = (int)i;
        }
    }
    const unsigned char* p = ring + pic;
    const unsigned char* e = ring + ext;
    /* An I picture of whole frames, no concealment vectors in its
       macroblocks. */
    if (slice < 0 || ((p[5] >> 3) & 7) != 1 || (e[6] & 3) != 3 || (e[7] & 0x20)) {
        failed("movie first picture's headers");
        return -1;
    }
    const unsigned char* intra = defaultIntra;
    if (ring[seq + 11] & 2) {
        for (int k = 0; k < 64; ++k) {
            loadedIntra[k] = (unsigned char)(ring[seq + 11 + k] << 7 | ring[seq + 12 + k] >> 1);
        }
        intra = loadedIntra;
    }
    /* The picture's intra DC precision, scan, VLC table and quantiser
       scale type; an I picture. */
    *IPU_CTRL = IPU_RESET | (e[6] >> 2 & 3u) << 16 | (e[7] >> 2 & 1u) << 20 |
                (e[7] >> 3 & 1u) << 21 | (e[7] >> 4 & 1u) << 22 | 1u << 24;
    ipuInput = (const u_long128*)intra;
    ipuInputLeft = 4;
    ipuFeed();
    *IPU_CMD = IPU_SETIQ;
    sceIpuSync(0, 0);
    /* The input from the quadword that holds the first slice's start. */
    *IPU_CMD = ((unsigned int)slice & 15) * 8;
    ipuInput = (const u_long128*)(ring + ((unsigned int)slice & ~15u));
    ipuInputLeft = (n - ((unsigned int)slice & ~15u) + 15) / 16;
    const unsigned int dct = (e[7] & 0x40) ? 0 : 1u << 24;
    for (int row = 0; row < LINES / 16; ++row) {
        ipuFeed();
        if (ipuWait(IPU_CTRL, IPU_BUSY) || *IPU_TOP != 0x101u + (unsigned int)row) {
            failed("movie picture through the IPU: a slice's start");
            return -1;
        }
        /* The slice's quantiser scale code, its extra bit (0) and its first
           macroblock's address increment (1). */
        *IPU_CMD = IPU_FDEC(32);
        sceIpuSync(0, 0);
        ipuWait(IPU_CTRL, IPU_BUSY);
        const unsigned int header = *IPU_CMD;
        if ((header >> 25 & 3) != 1) {
            failed("movie picture through the IPU: a slice's header");
            return -1;
        }
        *IPU_CMD = IPU_IDEC | dct | (header >> 27) << 16 | 7;
        for (int column = 0; column < STRIPS; ++column) {
            *IPU_FROM_MADR = (unsigned int)&picture[column * LINES / 16 + row];
            *IPU_FROM_QWC = sizeof(sceIpuRGB32) / 16;
            *IPU_FROM_CHCR = 0x100;
            if (ipuWait(IPU_FROM_CHCR, 0x100)) {
                failed("movie picture through the IPU: a macroblock");
                return -1;
            }
        }
        sceIpuSync(0, 0);
        if (ipuWait(IPU_CTRL, IPU_BUSY) || (*IPU_CTRL & IPU_ERROR)) {
            failed("movie picture through the IPU: a slice");
            return -1;
        }
    }
    return p[4] << 2 | p[5] >> 6;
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
    /* Every way out of the loop goes past the stream's stop. */
    const char* failure = 0;
    if (!sceCdStInit(RING_SECTORS, 4, (unsigned int)ring) || !sceCdStStart(file.lsn, &mode)) {
        failure = "movie stream";
    }
    /* Sectors go into the ring only once all read before were handed over:
       a read past the file's end ends the movie's input, and bytes handed
       over after it would be dropped. The bound only tells a movie that
       never ends. */
    unsigned int read = 0, written = 0;
    int pictures = 0, flips = 0, ended = 0;
    for (int step = 0; step < 20000 && !ended && !failure; ++step) {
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
                failure = "movie picture";
                break;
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
    if (failure) {
        return failed(failure);
    }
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
    const int first = decodeFirstPicture(&file);
    if (first < 0) {
        /* A command left waiting for input would keep the IPU busy. */
        *IPU_CTRL = IPU_RESET;
        return 1;
    }
    flips = 0;
    showPicture(db, &flips);
    SAY("demo: movie picture %d through the IPU, held (%d flips)", first, flips);
    for (int v = 0; v < DEMO_MOVIE_HOLD; ++v) {
        sceGsSyncV(0);
    }
    return 0;
}
