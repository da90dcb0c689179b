/* The mosaic of the demo's frame loop (demo_scenes.h): its textures and
   palettes uploaded once, then each frame its tiles over PATH3, the VU1
   mesh over PATH1 between them, and the text through the font routines.
   The first frame that draws it says so in the log, one line for each
   kind of drawing. */
#include "demo_scenes_game.h"

#include "demo_common.h"
#include "demo_mesh.h"
#include "demo_mosaic_packets.h"
#include "eekernel.h"
#include "libdma.h"
#include "libpkt.h"
#include "sceefont.h"
#include "sdk_libc.h"

#define MOSAIC_QWORDS 1536

static sceGifPacket mosaic;
/* Above the SDK's records, with the movie's buffers (demo.ld). */
static u_long128 mosaicBuffer[MOSAIC_QWORDS] __attribute__((aligned(64), section(".scenes")));
static sceVif1Packet meshVif;
static u_long128 meshBuffer[(DEMO_MESH_PAIRS * 2 + DEMO_MESH_QWORDS * 4 + 16) / 4 + 4]
    __attribute__((aligned(64)));

static void say(const char* text) {
    SAY("demo: %s", text);
}

/* A packet of `count` words made at build time. */
static void begin(const unsigned int* words, unsigned int count) {
    sceGifPkReset(&mosaic);
    sceGifPkEnd(&mosaic, 0, 0, 0);
    memcpy(sceGifPkReserve(&mosaic, count), words, count * 4);
}

void demo_scenes_setup(void) {
    sceGifPkInit(&mosaic, mosaicBuffer);
    sceVif1PkInit(&meshVif, meshBuffer);
    begin(demo_mosaic_setup_packet, DEMO_MOSAIC_SETUP_PACKET_WORDS);
    demoSendPath3(&mosaic);
}

static void mesh(void) {
    static int loaded;
    sceVif1PkReset(&meshVif);
    sceVif1PkEnd(&meshVif, 0);
    unsigned int* w = sceVif1PkReserve(&meshVif, demo_mesh_vif1_word_count(!loaded));
    demo_mesh_vif1_words(w, !loaded);
    loaded = 1;
    sceVif1PkTerminate(&meshVif);
    FlushCache(0);
    /* The DMA tag's upper words are VIF codes: the channel sends them. */
    sceDmaChan* vif1 = sceDmaGetChan(SCE_DMA_VIF1);
    vif1->chcr |= 1u << 6;
    sceDmaSend(vif1, (void*)meshVif.base);
    sceDmaSync(vif1, 0, 0);
}

/* The font routine takes its argument list from the 64 bytes at its
   caller's sp + 16 and copies it to sp - 8, over the 56 bytes above the
   caller's stack pointer: here those are the bytes of `list`, which nothing
   reads, and below the registers the function saves. */
static int __attribute__((noinline)) print(void* at, int x, int y, const char* what) {
    volatile unsigned char list[80] __attribute__((unused));
    list[0] = 0;
    const int quadwords = sceeFontPrintfAt(at, x, y, what);
    list[0] = 0; /* and the call is no tail call, which would leave the frame first */
    return quadwords;
}

/* A line of text in `colour` where the packet's cursor stands; the font
   routine is handed no arguments to format. */
static void text(int x, int y, unsigned int colour, const char* what) {
    sceeFontSetColour(colour);
    void* at = sceGifPkReserve(&mosaic, 0);
    const int quadwords = print(at, x, y, what);
    sceGifPkReserve(&mosaic, (unsigned int)quadwords * 4);
}

void demo_scenes_frame(unsigned int fbp) {
    static int drawn;
    if (fbp == 0) {
        begin(demo_mosaic_before_0, DEMO_MOSAIC_BEFORE_0_WORDS);
    } else {
        begin(demo_mosaic_before_140, DEMO_MOSAIC_BEFORE_140_WORDS);
    }
    demoSendPath3(&mosaic);
    mesh();
    /* The frame loop's first frame draws into page 0 (the scenes before it
       flip an even number of times). */
    if (!drawn) {
        begin(demo_mosaic_first_0, DEMO_MOSAIC_FIRST_0_WORDS);
    } else if (fbp == 0) {
        begin(demo_mosaic_after_0, DEMO_MOSAIC_AFTER_0_WORDS);
    } else {
        begin(demo_mosaic_after_140, DEMO_MOSAIC_AFTER_140_WORDS);
    }
    text(DEMO_MOSAIC_TEXT_X, DEMO_MOSAIC_TEXT_Y1, DEMO_MOSAIC_COLOUR_1, DEMO_MOSAIC_TEXT_1);
    text(DEMO_MOSAIC_TEXT_X, DEMO_MOSAIC_TEXT_Y2, DEMO_MOSAIC_COLOUR_2, DEMO_MOSAIC_TEXT_2);
    sceeFontSetColour(0x80FFFFFFu);
    demoSendPath3(&mosaic);
    if (!drawn) {
        drawn = 1;
        say("textures done");
        say("render to texture done");
        say("lines and blending done");
        say("VU1 mesh done");
        say("text in two colours done");
    }
}
