/* The demo disc's boot program, SLUS_297.13: a small game of the project's
   own that takes every road the game takes, through the SDK's routines.
   Once: the IOP modules of the disc loaded, a data file through
   sceCdSearchFile and sceCdRead, a second one
   through the CD stream, a save written to the memory card and read back,
   the overlay 001_app.bin loaded from LINKDATA.BNS and called, and a VAG
   tone read from the disc and played by the IOP's sound driver over SIF
   RPC. Each frame: double buffering
   through libgraph, Gouraud triangles and a textured sprite in a GIF packet
   sent by DMA, a triangle made by a VU1 microprogram and kicked over PATH1,
   text through the font routines, the pad moving the sprite, and a worker
   thread that a vertical-blank handler wakes through a semaphore. Before
   those frames a figure scene plays for 6 s: 36 parts drawn by a second
   microprogram from one VIF1 send a frame (demo_figure_data.h), at 30
   frames a second, or at 60 with half the time step when Up is held at its
   start, then a movie plays (demo_movie.c); a second save, a clip the
   host's sound bank plays and the press held while the frames run are in
   demo_io.c. The last frames hold one picture still (demo_picture.h). After
   DEMO_FRAMES frames
   the run ends with exit(0). Its lines ("demo: ...")
   reach the program's log. */
#include "demo_common.h"
#include "demo_figure_data.h"
#include "demo_io.h"
#include "demo_layout.h"
#include "demo_movie.h"
#include "demo_picture.h"
#include "demo_scenes_game.h"
#include "demo_vu1_data.h"
#include "eekernel.h"
#include "libcdvd.h"
#include "libdma.h"
#include "libgraph.h"
#include "libmc.h"
#include "libpad.h"
#include "libpkt.h"
#include "libsdr.h"
#include "sceefont.h"
#include "sdk_libc.h"
#include "sifrpc.h"

#ifndef DEMO_FRAMES
#define DEMO_FRAMES 180
#endif

#define SCREEN_W DEMO_SCREEN_W
#define SCREEN_H DEMO_SCREEN_H
#define ORIGIN_X DEMO_ORIGIN_X
#define ORIGIN_Y DEMO_ORIGIN_Y

/* GS registers and primitives. */
#define GS_PRIM 0x00
#define GS_RGBAQ 0x01
#define GS_UV 0x03
#define GS_XYZ2 0x05
#define GS_TEX0_1 0x06
#define GS_TEXFLUSH 0x3F
#define PRIM_TRIANGLE_STRIP 4u
#define PRIM_SPRITE 6u
#define PRIM_IIP (1u << 3)
#define PRIM_TME (1u << 4)
#define PRIM_FST (1u << 8)

/* GS memory, in 256-byte blocks: two 640 x 448 32-bit frame buffers from
   block 0, then the sprite's texture and the font. */
#define TEXTURE_BLOCK 9216
#define FONT_VRAM_BLOCK 9600
#define TEXTURE_SIZE DEMO_TEXTURE_SIZE

static sceGsDBuffDc dbuff;
static sceGifPacket gif;
static sceVif1Packet vif;
static u_long128 gifBuffer[1024];
static u_long128 vifBuffer[256];
static sceVif1Packet figureVif;
static u_long128 figureBuffer[DEMO_FIG_WORDS / 4u + 8u];
static unsigned int texture[TEXTURE_SIZE * TEXTURE_SIZE] __attribute__((aligned(64)));
static sceGsLoadImage textureLoad;
static u_long128 padDma[SCE_PAD_DMA_BUFFER_MAX] __attribute__((aligned(64)));
static unsigned char sector[2048] __attribute__((aligned(64)));
static unsigned char dataFile[8192] __attribute__((aligned(64)));
static unsigned char streamFile[DEMO_STREAM_SECTORS * 2048] __attribute__((aligned(64)));
static unsigned char fontFile[16384] __attribute__((aligned(64)));
static unsigned char tone[65536] __attribute__((aligned(64)));
static unsigned char save[DEMO_SAVE_BYTES] __attribute__((aligned(64)));
static unsigned char saveBack[DEMO_SAVE_BYTES] __attribute__((aligned(64)));
static sceSifClientData libsd;
static unsigned int soundSend[(16 + DEMO_SOUND_CHUNK) / 4] __attribute__((aligned(64)));
static unsigned int soundReceive[4] __attribute__((aligned(64)));

static int tickSema, vblankSema;
static volatile unsigned int vblanks;
static volatile unsigned int ticks;
static unsigned char workerStack[8192] __attribute__((aligned(16)));

extern volatile int vx_sdk_unbound;
extern char _gp[];
extern const char* const vx_sdk_names[];

static int failures;

char demoSayLine[256];

static void fail(const char* what) {
    SAY("demo: FAILED %s", what);
    ++failures;
}

/* ---- the vertical-blank handler and the worker thread ---- */

static int vblankHandler(int cause) {
    (void)cause;
    ++vblanks;
    iSignalSema(tickSema);
    iSignalSema(vblankSema);
    return 0;
}

static void worker(void* arg) {
    (void)arg;
    for (;;) {
        WaitSema(tickSema);
        ++ticks;
    }
}

static void startThreads(void) {
    struct SemaParam sp;
    memset(&sp, 0, sizeof sp);
    sp.initCount = 0;
    sp.maxCount = 255;
    tickSema = CreateSema(&sp);
    vblankSema = CreateSema(&sp);

    struct ThreadParam tp;
    memset(&tp, 0, sizeof tp);
    tp.entry = worker;
    tp.stack = workerStack;
    tp.stackSize = sizeof workerStack;
    tp.gpReg = _gp;
    tp.initPriority = 2;
    const int thread = CreateThread(&tp);
    if (tickSema < 0 || vblankSema < 0 || thread < 0) {
        fail("threads");
        return;
    }
    StartThread(thread, 0);
    AddIntcHandler(INTC_VBLANK_S, vblankHandler, 0);
    EnableIntc(INTC_VBLANK_S);
}

/* ---- the disc ---- */

static int readFile(const char* name, void* buffer, unsigned int room, sceCdlFILE* file) {
    sceCdRMode mode = {0, SCECdSpinNom, 0, 0};
    if (!sceCdSearchFile(file, name)) {
        return -1;
    }
    const unsigned int sectors = (file->size + 2047) / 2048;
    if (sectors * 2048 > room || !sceCdRead(file->lsn, sectors, buffer, &mode)) {
        return -1;
    }
    sceCdSync(0);
    return (int)file->size;
}

static void readDataFile(void) {
    sceCdlFILE file;
    if (readFile("\\DATA\\DEMO.DAT;1", dataFile, sizeof dataFile, &file) != (int)DEMO_DATA_BYTES) {
        fail("data file");
        return;
    }
    for (unsigned int i = 0; i < DEMO_DATA_BYTES; ++i) {
        if (dataFile[i] != DEMO_DATA_BYTE(i)) {
            fail("data file bytes");
            return;
        }
    }
    SAY("demo: data file read (%u bytes)", DEMO_DATA_BYTES);
}

static void readStream(void) {
    sceCdlFILE file;
    sceCdRMode mode = {0, SCECdSpinNom, 0, 0};
    unsigned int error = 0;
    if (!sceCdSearchFile(&file, "\\DATA\\STREAM.DAT;1") || !sceCdStInit(64, 4, 0x100000) ||
        !sceCdStStart(file.lsn, &mode)) {
        fail("stream start");
        return;
    }
    /* Without blocking: what the stream holds, and a vertical blank's wait
       while it fills. */
    unsigned int got = 0;
    for (int tries = 0; got < DEMO_STREAM_SECTORS && tries < 600; ++tries) {
        const int n = sceCdStRead(DEMO_STREAM_SECTORS - got,
                                  (unsigned int*)(streamFile + got * 2048), 0, &error);
        if (n > 0) {
            got += (unsigned int)n;
        } else {
            WaitSema(vblankSema);
        }
    }
    sceCdStStop();
    for (unsigned int i = 0; i < got * 2048; ++i) {
        if (streamFile[i] != DEMO_STREAM_BYTE(i)) {
            fail("stream bytes");
            return;
        }
    }
    if (got != DEMO_STREAM_SECTORS) {
        fail("stream length");
        return;
    }
    SAY("demo: stream read (%u sectors)", got);
}

/* The overlay: its header is at a sector start of LINKDATA.BNS; its bytes,
   header included, go to its load address, and its code starts 128 bytes
   in. */
static void callOverlay(void) {
    sceCdlFILE archive;
    sceCdRMode mode = {0, SCECdSpinNom, 0, 0};
    if (!sceCdSearchFile(&archive, "\\LINKDATA.BNS;1")) {
        fail("LINKDATA.BNS");
        return;
    }
    const unsigned int sectors = archive.size / 2048;
    for (unsigned int s = 0; s < sectors; ++s) {
        if (!sceCdRead(archive.lsn + s, 1, sector, &mode)) {
            break;
        }
        sceCdSync(0);
        const unsigned int* header = (const unsigned int*)sector;
        if (memcmp(sector, "MWo3", 4) != 0 || header[1] != DEMO_OVERLAY_NUMBER) {
            continue;
        }
        const unsigned int length = header[3] + header[4];
        const unsigned int loadSectors = (length + 2047) / 2048;
        if (header[2] != DEMO_OVERLAY_ADDRESS || loadSectors * 2048 > DEMO_OVERLAY_ROOM ||
            !sceCdRead(archive.lsn + s, loadSectors, (void*)DEMO_OVERLAY_ADDRESS, &mode)) {
            break;
        }
        sceCdSync(0);
        FlushCache(0);
        int (*entry)(int) = (int (*)(int))(DEMO_OVERLAY_ADDRESS + 128);
        const int answer = entry(21);
        SAY("demo: overlay 001_app.bin answered %d", answer);
        if (answer != ((21 * 3 + 0x55) ^ 0x0A0)) {
            fail("overlay answer");
        }
        return;
    }
    fail("overlay 001_app.bin");
}

/* ---- the memory card ---- */

int mcResult(void) {
    int command = 0, result = 0;
    sceMcSync(0, &command, &result);
    return result;
}

static void writeSave(void) {
    for (unsigned int i = 0; i < DEMO_SAVE_BYTES; ++i) {
        save[i] = (unsigned char)DEMO_SAVE_BYTE(i);
    }
    sceMcInit();
    sceMcMkdir(0, 0, DEMO_SAVE_FOLDER);
    mcResult(); /* the folder may be there from an earlier run */
    sceMcOpen(0, 0, DEMO_SAVE_FILE, SCE_CREAT | SCE_WRONLY | SCE_TRUNC);
    int fd = mcResult();
    if (fd < 0) {
        fail("save open");
        return;
    }
    sceMcWrite(fd, save, DEMO_SAVE_BYTES);
    const int written = mcResult();
    sceMcClose(fd);
    mcResult();
    sceMcOpen(0, 0, DEMO_SAVE_FILE, SCE_RDONLY);
    fd = mcResult();
    if (fd < 0) {
        fail("save reopen");
        return;
    }
    sceMcRead(fd, saveBack, DEMO_SAVE_BYTES);
    const int read = mcResult();
    sceMcClose(fd);
    mcResult();
    if (written != (int)DEMO_SAVE_BYTES || read != (int)DEMO_SAVE_BYTES ||
        memcmp(save, saveBack, DEMO_SAVE_BYTES) != 0) {
        fail("save read back");
        return;
    }
    SAY("demo: save written and read back (%u bytes)", DEMO_SAVE_BYTES);
}

/* ---- sound: the VAG read from the disc, played by the IOP's driver ---- */

/* The fio calls see only what the program took off the disc (the boot
   program, SYSTEM.CNF and the modules), so the tone comes through libcdvd
   like every other data file, and goes to the sound driver over SIF RPC. */
static unsigned int soundCall(unsigned int function, unsigned int bytes) {
    FlushCache(0);
    if (sceSifCallRpc(&libsd, function, 0, soundSend, (int)bytes, soundReceive, 16, 0, 0) < 0) {
        return 0;
    }
    return soundReceive[0];
}

static void playTone(void) {
    sceCdlFILE file;
    const int size = readFile("\\SOUND\\TONE.VAG;1", tone, sizeof tone, &file);
    if (size < 48 || size > (int)DEMO_SOUND_ROOM || memcmp(tone, "VAGp", 4) != 0) {
        fail("tone read");
        return;
    }
    for (int tries = 0; tries < 100 && libsd.serve == 0; ++tries) {
        if (sceSifBindRpc(&libsd, DEMO_SOUND_SERVER, 0) < 0) {
            break;
        }
    }
    if (libsd.serve == 0) {
        fail("sound driver bind");
        return;
    }
    for (unsigned int offset = 0; offset < (unsigned int)size; offset += DEMO_SOUND_CHUNK) {
        const unsigned int n = (unsigned int)size - offset < DEMO_SOUND_CHUNK
                                   ? (unsigned int)size - offset
                                   : DEMO_SOUND_CHUNK;
        soundSend[0] = offset;
        soundSend[1] = n;
        memcpy(&soundSend[4], tone + offset, n);
        if (soundCall(DEMO_SOUND_LOAD, 16 + n) != n) {
            fail("tone to the sound driver");
            return;
        }
    }
    /* The clip's rate (big-endian at 16) against the SPU2's 48000 Hz. */
    const unsigned int rate = (unsigned int)tone[16] << 24 | (unsigned int)tone[17] << 16 |
                              (unsigned int)tone[18] << 8 | tone[19];
    soundSend[0] = (rate * 4096u + 24000u) / 48000u;
    if (soundCall(DEMO_SOUND_PLAY, 16) != 1) {
        fail("tone play");
        return;
    }
    SAY("demo: tone started (%d bytes, %d Hz)", size, DEMO_TONE_HZ);
}

/* ---- graphics ---- */

static void loadFont(void) {
    sceCdlFILE file;
    if (readFile("\\DATA\\FONT.FNT;1", fontFile, sizeof fontFile, &file) <= 0) {
        fail("font file");
        return;
    }
    const int textureBlock = sceeFontInit(FONT_VRAM_BLOCK, SCREEN_W, SCREEN_H, 0);
    sceeFontLoadFont(fontFile, 0, 8 * 16, textureBlock);
    sceeFontSetFont(0);
    sceeFontSetColour(0x80FFFFFFu);
    sceeFontSetScale(1.0f, 1.0f);
}

static void uploadTexture(void) {
    for (int y = 0; y < TEXTURE_SIZE; ++y) {
        for (int x = 0; x < TEXTURE_SIZE; ++x) {
            texture[y * TEXTURE_SIZE + x] = DEMO_TEXEL(x, y);
        }
    }
    FlushCache(0);
    sceGsSetDefLoadImage(&textureLoad, TEXTURE_BLOCK, 1, SCE_GS_PSMCT32, 0, 0, TEXTURE_SIZE,
                         TEXTURE_SIZE);
    sceGsExecLoadImage(&textureLoad, (u_long128*)texture);
    sceGsSyncPath(0, 0);
}

static u_long rgbaq(unsigned int r, unsigned int g, unsigned int b) {
    return (u_long)r | (u_long)g << 8 | (u_long)b << 16 | (u_long)0x80 << 24 |
           (u_long)0x3F800000u << 32;
}

static u_long xyz(int x, int y) {
    return (u_long)(((ORIGIN_X + x) << 4) & 0xFFFF) | (u_long)(((ORIGIN_Y + y) << 4) & 0xFFFF)
                                                          << 16;
}

void demoSendPath3(sceGifPacket* packet) {
    sceGifPkTerminate(packet);
    FlushCache(0);
    sceDmaChan* path3 = sceDmaGetChan(SCE_DMA_GIF);
    sceDmaSend(path3, (void*)packet->base);
    sceDmaSync(path3, 0, 0);
}

/* An A+D GIF tag for `count` register writes. */
static void adTag(sceGifPacket* pkt, unsigned int count) {
    unsigned int* tag = (unsigned int*)sceGifPkReserve(pkt, 4);
    tag[0] = count;    /* no EOP: the text's tags follow */
    tag[1] = 1u << 28; /* NREG 1, packed */
    tag[2] = 0x0E;     /* A+D */
    tag[3] = 0;
}

/* The GIF packet of a frame: the screen cleared, two Gouraud triangles (a
   strip), the textured sprite where the pad put it, then the text, whose last
   tag ends the packet. The double buffer's swap writes no clear of its own,
   so without the first sprite the VU1 triangle, which moves each frame,
   would leave its trail. */
static void drawFrame(int frame, int spriteX, int spriteY) {
    sceGifPkReset(&gif);
    sceGifPkEnd(&gif, 0, 0, 0);
    adTag(&gif, 20);
    sceGifPkAddGsAD(&gif, GS_PRIM, PRIM_SPRITE);
    sceGifPkAddGsAD(&gif, GS_RGBAQ, rgbaq(0, 0, 0));
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(0, 0));
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(SCREEN_W, SCREEN_H));
    sceGifPkAddGsAD(&gif, GS_PRIM, PRIM_TRIANGLE_STRIP | PRIM_IIP);
    for (int v = 0; v < 4; ++v) {
        const int* strip = demo_strip[v];
        sceGifPkAddGsAD(&gif, GS_RGBAQ,
                        rgbaq((unsigned)strip[2], (unsigned)strip[3], (unsigned)strip[4]));
        sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(strip[0], strip[1]));
    }
    sceGifPkAddGsAD(&gif, GS_TEXFLUSH, 0);
    sceGifPkAddGsAD(&gif, GS_TEX0_1,
                    (u_long)TEXTURE_BLOCK | (u_long)1 << 14 | (u_long)SCE_GS_PSMCT32 << 20 |
                        (u_long)4 << 26 | (u_long)4 << 30 | (u_long)1 << 34 | (u_long)1 << 35);
    sceGifPkAddGsAD(&gif, GS_PRIM, PRIM_SPRITE | PRIM_TME | PRIM_FST);
    sceGifPkAddGsAD(&gif, GS_UV, 0);
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(spriteX, spriteY));
    sceGifPkAddGsAD(&gif, GS_UV, (u_long)(TEXTURE_SIZE << 4) | (u_long)(TEXTURE_SIZE << 4) << 16);
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(spriteX + DEMO_SPRITE_SIZE, spriteY + DEMO_SPRITE_SIZE));
    /* The text: the font routine writes its own tags, the last one ending
       the packet, where the cursor stands, and gives the quadwords it
       wrote. The line is formatted first, so that the font routine is
       handed no arguments to format. */
    static char text[64];
    sprintf(text, "VESKAR DEMO FRAME %d", frame);
    void* at = sceGifPkReserve(&gif, 0);
    const int quadwords = sceeFontPrintfAt(at, DEMO_TEXT_X, DEMO_TEXT_Y, text);
    sceGifPkReserve(&gif, (unsigned int)quadwords * 4);
    demoSendPath3(&gif);
}

/* Room for a VIF1 packet's words, from the two that share its DMA tag's
   quadword on. */
static unsigned int* vif1Begin(sceVif1Packet* pkt, unsigned int words) {
    sceVif1PkReset(pkt);
    sceVif1PkEnd(pkt, 0);
    return sceVif1PkReserve(pkt, words);
}

static void vif1Send(sceVif1Packet* pkt) {
    sceVif1PkTerminate(pkt);
    FlushCache(0);
    /* The DMA tag's upper words are VIF codes: the channel sends them (TTE). */
    sceDmaChan* vif1 = sceDmaGetChan(SCE_DMA_VIF1);
    vif1->chcr |= 1u << 6;
    sceDmaSend(vif1, (void*)pkt->base);
    sceDmaSync(vif1, 0, 0);
}

/* VU1: the microprogram once, then each frame the triangle's data, its
   start, and a flush so that the next frame's data waits for the kick. */
static void vu1Frame(int frame) {
    static int loaded;
    unsigned int* w = vif1Begin(&vif, demo_vif1_word_count(!loaded));
    demo_vif1_words(w, frame, !loaded);
    loaded = 1;
    vif1Send(&vif);
}

/* ---- the figure scene ---- */

/* The screen cleared to the scene's background over PATH3. */
static void clearScreen(void) {
    sceGifPkReset(&gif);
    sceGifPkEnd(&gif, 0, 0, 0);
    unsigned int* tag = (unsigned int*)sceGifPkReserve(&gif, 4);
    tag[0] = 4u | 0x8000u; /* EOP */
    tag[1] = 1u << 28;     /* NREG 1, packed */
    tag[2] = 0x0E;         /* A+D */
    tag[3] = 0;
    sceGifPkAddGsAD(&gif, GS_PRIM, PRIM_SPRITE);
    sceGifPkAddGsAD(&gif, GS_RGBAQ, rgbaq(0x10, 0x18, 0x30));
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(0, 0));
    sceGifPkAddGsAD(&gif, GS_XYZ2, xyz(SCREEN_W, SCREEN_H));
    demoSendPath3(&gif);
}

/* The scene's frames, each one VIF1 send of its own; 30 fps frames flip
   every second vertical blank. The drawing registers it writes (PRIM,
   RGBAQ, XYZ2) are written again by every frame after it, and it leaves GS
   memory from the texture on alone. An even number of frames leaves the
   double buffer as the frame loop found it. */
static void figureScene(void) {
    unsigned char pad[32];
    int sixty = 0;
    for (int tries = 0; tries < 30; ++tries) {
        if (scePadGetState(0, 0) == 6) {
            if (scePadRead(0, 0, pad)) {
                const unsigned int buttons = 0xFFFFu ^ ((unsigned int)pad[2] << 8 | pad[3]);
                sixty = (buttons & SCE_PADLup) != 0;
            }
            break;
        }
        sceGsSyncV(0);
    }
    const int frames = sixty ? 2 * DEMO_FIG_FRAMES : DEMO_FIG_FRAMES;
    SAY("demo: figure scene (%d frames at %d fps)", frames, sixty ? 60 : 30);
    sceVif1PkInit(&figureVif, figureBuffer);
    for (int frame = 0; frame < frames; ++frame) {
        const float phase = sixty ? 0.5f * (float)frame : (float)frame;
        clearScreen();
        demo_fig_words(vif1Begin(&figureVif, DEMO_FIG_WORDS), phase);
        vif1Send(&figureVif);
        sceGsSyncV(0);
        if (!sixty) {
            sceGsSyncV(0);
        }
        sceGsSwapDBuffDc(&dbuff, frame & 1);
    }
    SAY("demo: figure scene done");
}

/* The IOP modules of the disc, as the game loads them before it uses their
   services. */
static void loadModules(void) {
    static const char* const modules[] = {
        "cdrom0:\\MODULES\\SIO2MAN.IRX;1", "cdrom0:\\MODULES\\PADMAN.IRX;1",
        "cdrom0:\\MODULES\\MCMAN.IRX;1",   "cdrom0:\\MODULES\\MCSERV.IRX;1",
        "cdrom0:\\MODULES\\LIBSD.IRX;1",
    };
    for (unsigned int i = 0; i < sizeof modules / sizeof modules[0]; ++i) {
        if (sceSifLoadModule(modules[i], 0, 0) < 0) {
            SAY("demo: module %s did not load", modules[i]);
        }
    }
}

int main(void) {
    SAY("demo: start (%d frames)", DEMO_FRAMES);
    sceSifInitRpc(0);
    loadModules();
    sceCdInit(0);
    startThreads();

    readDataFile();
    readStream();
    callOverlay();
    writeSave();
    failures += demoSecondSave();
    playTone();
    failures += demoPlayClip();

    sceGsResetGraph(0, SCE_GS_NOINTERLACE, SCE_GS_NTSC, SCE_GS_FRAME);
    /* Two frame buffers, one shown while the other is drawn: the figure
       scene's flips are what a smooth-60 run paces its in-betweens by. The
       frames clear the screen themselves. */
    sceGsSetDefDBuffDc(&dbuff, SCE_GS_PSMCT32, SCREEN_W, SCREEN_H, SCE_GS_ZNOUSE, 0, 0);
    sceDmaReset(1);
    sceGifPkInit(&gif, gifBuffer);
    sceVif1PkInit(&vif, vifBuffer);
    uploadTexture();
    loadFont();
    demo_scenes_setup();

    scePadInit(0);
    scePadPortOpen(0, 0, (unsigned long long*)padDma);
    figureScene();
    failures += demoPlayMovie(&dbuff);

    int spriteX = DEMO_SPRITE_START_X, spriteY = DEMO_SPRITE_START_Y;
    unsigned char pad[32];
    const int holdFrom = DEMO_HOLD_FROM(DEMO_FRAMES);
    for (int frame = 0; frame < DEMO_FRAMES; ++frame) {
        const int held = frame >= holdFrom;
        if (!held && scePadGetState(0, 0) == 6 && scePadRead(0, 0, pad)) {
            const unsigned int buttons = 0xFFFFu ^ ((unsigned int)pad[2] << 8 | pad[3]);
            demoNotePad(frame, buttons);
            spriteX += (buttons & SCE_PADLright) ? 4 : (buttons & SCE_PADLleft) ? -4 : 0;
            spriteY += (buttons & SCE_PADLdown) ? 4 : (buttons & SCE_PADLup) ? -4 : 0;
            if ((pad[1] >> 4) == 7) {
                spriteX += ((int)pad[6] - 128) / 32;
            }
            const int right = SCREEN_W - DEMO_SPRITE_SIZE, bottom = SCREEN_H - DEMO_SPRITE_SIZE;
            spriteX = spriteX < 0 ? 0 : spriteX > right ? right : spriteX;
            spriteY = spriteY < 0 ? 0 : spriteY > bottom ? bottom : spriteY;
        }
        const int shown = held ? holdFrom : frame;
        drawFrame(shown, spriteX, spriteY);
        /* The frame draws into the buffer the last swap chose: page 140
           after a swap of buffer 0, page 0 after one of buffer 1. */
        demo_scenes_frame((frame & 1) ? 140u : 0u);
        vu1Frame(shown);
        if (frame == holdFrom) {
            SAY("demo: picture held from frame %d, sprite %d,%d", holdFrom, spriteX, spriteY);
        } else if (frame % 60 == 0) {
            SAY("demo: frame %d sprite %d,%d", frame, spriteX, spriteY);
        }
        sceGsSyncV(0);
        sceGsSwapDBuffDc(&dbuff, frame & 1);
    }

    demoReportPad();
    if (vx_sdk_unbound >= 0) {
        SAY("demo: FAILED %s ran as guest code", vx_sdk_names[vx_sdk_unbound]);
        ++failures;
    }
    SAY("demo: end after %d frames, %u vblanks, %u worker ticks, %d failures", DEMO_FRAMES, vblanks,
        ticks, failures);
    exit(0);
    return 0;
}
