/* Graphics from the game's side, through the CPU GS: a VIF1 chain built by
   the packet routines raises the VIF1 DMAC cause once; a GIF chain with an
   image reference loads the image; images of two formats go in and come back
   unchanged; a double buffer with clear leaves its buffer in the clear
   colour; a line of text in a font made here shows its glyph boxes at their
   pen positions; and the vsync waits and callback follow the vblanks. The
   SDK routines are bound to the runtime's handlers (the EABI build: their
   fifth to eighth arguments are t0-t3); their guest copies give themselves
   away by their results. */
#include "guest_test.h"

#define GUEST_COPY_RESULT 0x7777

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = 0x10009000;       /* sceDmaGetChan(1) */
    r[n++] = 1;                /* the VIF1 chain raised DMAC cause 1 once */
    r[n++] = 1;                /* with that cause */
    r[n++] = 1;                /* a poll right after the send reads busy */
    r[n++] = 0;                /* then idle */
    r[n++] = 1;                /* the walker finds the GIF chain's counts as closed */
    r[n++] = 1;                /* the referenced image came back from the GS */
    r[n++] = 1;                /* PSMCT32 at odd x and y came back */
    r[n++] = 1;                /* PSMT8 at odd x and y came back */
    r[n++] = 1;                /* the swap with clear left the buffer in the clear colour */
    r[n++] = 0x2004;           /* LoadFont's next free block */
    r[n++] = 13 + 2 * 2;       /* PrintfAt2 built two sprites */
    r[n++] = 1;                /* ... from the text "AB" */
    r[n++] = 160 - 3;          /* the second pen: the advance and the kerning entry */
    r[n++] = 1;                /* the glyph boxes are drawn at their pens, nothing else */
    r[n++] = 0;                /* Close */
    r[n++] = (unsigned int)-1; /* Close again */
    r[n++] = 1;                /* sceGsSyncV non-interlaced */
    r[n++] = 1;                /* and again */
    r[n++] = 0;                /* no vsync callback before */
    r[n++] = 10;               /* the callback ran once a vblank, over ten */
    r[n++] = 1;                /* setting none gives the callback back */
    r[n++] = 1;                /* interlaced: the field changes from one vblank to the next */
    r[n++] = 0;                /* sceGsSyncPath query, all idle */
    r[n++] = 0;                /* sceGsSyncPath wait */
    return n;
}
#else

typedef unsigned int u32;
typedef unsigned long long u64;

/* Bodies that give a recognisably wrong answer; the chain binds these names
   to the runtime's handlers. */
#define VX_BODY __attribute__((noinline, noipa))
VX_BODY int sceDmaGetChan(int ch) {
    return ch + GUEST_COPY_RESULT;
}
VX_BODY int sceDmaSend(void* ch, void* tag) {
    return (ch != tag) + GUEST_COPY_RESULT;
}
VX_BODY int sceDmaSendN(void* ch, void* data, int qwc) {
    return (ch != data) + qwc + GUEST_COPY_RESULT;
}
VX_BODY int sceDmaSync(void* ch, int mode, int timeout) {
    return (ch != 0) + mode + timeout + GUEST_COPY_RESULT;
}
VX_BODY void sceGifPkInit(void* p, void* base) {
    *(u32*)p = (u32)base + 1;
}
VX_BODY void sceGifPkRefLoadImage(void* p, int bp, int psm, int bw, void* image, int qwc, int x,
                                  int y, int w, int h) {
    *(u32*)p = (u32)image + bp + psm + bw + qwc + x + y + w + h;
}
VX_BODY void sceGifPkEnd(void* p, u32 w1, u32 w2, u32 flag) {
    *(u32*)p = w1 + w2 + flag + 1;
}
VX_BODY void* sceGifPkTerminate(void* p) {
    return (char*)p + 1;
}
VX_BODY void sceVif1PkInit(void* p, void* base) {
    *(u32*)p = (u32)base + 1;
}
VX_BODY void sceVif1PkCnt(void* p, u32 flag) {
    *(u32*)p = flag + 1;
}
VX_BODY void sceVif1PkEnd(void* p, u32 flag) {
    *(u32*)p = flag + 1;
}
VX_BODY void sceVif1PkOpenDirectCode(void* p, int irq) {
    *(u32*)p = (u32)irq + 1;
}
VX_BODY void sceVif1PkCloseDirectCode(void* p) {
    *(u32*)p += 1;
}
VX_BODY void sceVif1PkOpenGifTag(void* p, u64 lo) {
    *(u32*)p = (u32)lo + 1;
}
VX_BODY void sceVif1PkCloseGifTag(void* p) {
    *(u32*)p += 1;
}
VX_BODY void sceVif1PkAddGsAD(void* p, int reg, u64 data) {
    *(u32*)p = (u32)data + reg;
}
VX_BODY void* sceVif1PkTerminate(void* p) {
    return (char*)p + 1;
}
VX_BODY int sceGsSetDefLoadImage(void* rec, int bp, int bw, int psm, int x, int y, int w, int h) {
    *(u32*)rec = (u32)(bp + bw + psm + x + y + w + h);
    return GUEST_COPY_RESULT;
}
VX_BODY int sceGsSetDefStoreImage(void* rec, int bp, int bw, int psm, int x, int y, int w, int h) {
    *(u32*)rec = (u32)(bp + bw + psm + x + y + w + h);
    return GUEST_COPY_RESULT;
}
VX_BODY int sceGsExecLoadImage(void* rec, const void* src) {
    return (rec != src) + GUEST_COPY_RESULT;
}
VX_BODY int sceGsExecStoreImage(void* rec, void* dst) {
    return (rec != dst) + GUEST_COPY_RESULT;
}
VX_BODY int sceGsResetGraph(int mode, int inter, int video, int ffmode) {
    return mode + inter + video + ffmode + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSetDefDBuffDc(void* db, int psm, int w, int h, int ztest, int zpsm, int clear) {
    *(u32*)db = (u32)(psm + w + h + ztest + zpsm + clear);
    return GUEST_COPY_RESULT;
}
VX_BODY int sceGsSwapDBuffDc(void* db, int id) {
    return (db != 0) + id + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSetDefDrawEnv(void* env, int psm, int w, int h, int ztest, int zpsm) {
    *(u32*)env = (u32)(psm + w + h + ztest + zpsm);
    return GUEST_COPY_RESULT;
}
VX_BODY int sceGsPutDrawEnv(void* tag) {
    return (tag != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSyncV(int mode) {
    return mode + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSyncVCallback(int (*fn)(int)) {
    return (fn != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSyncPath(int mode, int timeout) {
    return mode + timeout + GUEST_COPY_RESULT;
}
VX_BODY int sceeFontInit(int vram, int w, int h, int mode) {
    return vram + w + h + mode + GUEST_COPY_RESULT;
}
VX_BODY int sceeFontLoadFont(void* file, int font, int space, int block) {
    return (file != 0) + font + space + block + GUEST_COPY_RESULT;
}
VX_BODY int sceeFontPrintfAt2(void* pkt, int x, int y, int w, int h, int align, const char* format,
                              ...) {
    return (pkt != format) + x + y + w + h + align + GUEST_COPY_RESULT;
}
VX_BODY int sceeFontClose(int font) {
    return font + GUEST_COPY_RESULT;
}

/* The 128-bit GIF tag argument in a1, as the SDK passes it. */
static void vif1OpenGifTag(void* pkt, u64 lo, u64 hi) {
    register void* a0 __asm__("$4") = pkt;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "pcpyld $5, %1, %2\n\t"
                     "jal sceVif1PkOpenGifTag\n\t"
                     "nop\n\t"
                     ".set pop"
                     : "+r"(a0)
                     : "r"(hi), "r"(lo)
                     : "$2", "$3", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
                       "$15", "$24", "$25", "$31", "memory");
}

/* Work areas in RDRAM above the program. */
#define VIF_PACKET ((u32*)0x420000)
#define GIF_PACKET ((u32*)0x428000)
#define PACKET_HEADER ((u32*)0x430000)
#define RECORD ((u32*)0x431000)
#define DBUFF ((u32*)0x432000)
#define DRAW_ENV ((u32*)0x433000)
#define IMAGE_IN ((unsigned char*)0x440000)
#define IMAGE_OUT ((unsigned char*)0x450000)
#define FONT_FILE ((unsigned char*)0x460000)
#define FONT_PACKET ((u32*)0x480000)
#define FRAME_OUT ((u32*)0x500000)
#define FONT_GP 0x1A0000u

static u64 dword(const u32* p) {
    return p[0] | (u64)p[1] << 32;
}

static volatile u32 dmacRuns, dmacCause, vsyncRuns;

static int dmacHandler(int cause) {
    ++dmacRuns;
    dmacCause = (u32)cause;
    return 0;
}

static int vsyncCallback(int unused) {
    (void)unused;
    ++vsyncRuns;
    return 0;
}

static int sameBytes(const unsigned char* a, const unsigned char* b, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static void fillPattern(unsigned char* p, u32 n, u32 seed) {
    for (u32 i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = (unsigned char)(seed >> 16);
    }
}

/* An image through the GS and back: load at (x, y), store the same
   rectangle. */
static int roundTrip(int bp, int bw, int psm, int x, int y, int w, int h, u32 bytes) {
    fillPattern(IMAGE_IN, bytes, (u32)(psm * 77 + x));
    for (u32 i = 0; i < bytes; ++i)
        IMAGE_OUT[i] = 0xEE;
    sceGsSetDefLoadImage(RECORD, bp, bw, psm, x, y, w, h);
    if (sceGsExecLoadImage(RECORD, IMAGE_IN) != 0)
        return 0;
    sceGsSetDefStoreImage(RECORD + 32, bp, bw, psm, x, y, w, h);
    if (sceGsExecStoreImage(RECORD + 32, IMAGE_OUT) != 0)
        return 0;
    return sameBytes(IMAGE_IN, IMAGE_OUT, bytes);
}

/* The GIF chain of sceGifPkRefLoadImage, read by the public DMA tag and
   GIF tag formats: a cnt tag over the A+D tag and its four pairs, a cnt tag
   over the IMAGE tag, a ref tag to the image, and the end tag. */
static int gifChainAsClosed(const u32* base, const void* image, u32 qwc) {
    const u32* t = base;
    if ((t[0] & 0xFFFF) != 5 || ((t[0] >> 28) & 7) != 1)
        return 0;
    if ((dword(t + 4) & 0x7FFF) != 4 || (dword(t + 4) >> 60) != 1)
        return 0;
    t += 4 * 6;
    if ((t[0] & 0xFFFF) != 1 || ((t[0] >> 28) & 7) != 1)
        return 0;
    if (dword(t + 4) != (qwc | 0x8000 | (u64)2 << 58))
        return 0;
    t += 4 * 2;
    if ((t[0] & 0xFFFF) != qwc || ((t[0] >> 28) & 7) != 3 || t[1] != (u32)image)
        return 0;
    t += 4;
    return (t[0] & 0xFFFF) == 0 && ((t[0] >> 28) & 7) == 7;
}

/* The test font: a 64 x 16 PSMT4 texture of palette entry 7 everywhere,
   8 x 12 glyph boxes on the baseline 10 pixels apart, kerning A-B of -3. */
static void makeFont(void) {
    u32* head = (u32*)FONT_FILE;
    head[0] = 64;
    head[1] = 16;
    head[2] = 16;
    head[3] = 512;
    unsigned char* image = FONT_FILE + 16;
    for (int i = 0; i < 512; ++i)
        image[i] = 0x77;
    unsigned char* glyphs = image + 512;
    for (int i = 0; i < 8208 + 0xC400; ++i)
        glyphs[i] = 0;
    for (int c = '!'; c < 128; ++c) {
        short* e = (short*)(glyphs + 32 * c);
        e[0] = 0;
        e[1] = 0;
        e[2] = 8 * 16;
        e[3] = 12 * 16;
        e[4] = 0;
        e[5] = -12 * 16;
        e[6] = 8 * 16;
        e[7] = 0;
        e[12] = 10 * 16;
    }
    glyphs[8208 + ('A' - 32) * 224 + ('B' - 32)] = (unsigned char)-3;
}

int vx_program(unsigned int* r) {
    int n = 0;

    /* libdma and a VIF1 packet: the chain ends with DMAC cause 1. */
    r[n++] = (u32)sceDmaGetChan(1);
    vx_syscall(18, 1, (int)dmacHandler, 0, 0); /* AddDmacHandler */
    vx_syscall(22, 1, 0, 0, 0);                /* EnableDmac */
    sceVif1PkInit(PACKET_HEADER, VIF_PACKET);
    sceVif1PkCnt(PACKET_HEADER, 0);
    sceVif1PkOpenDirectCode(PACKET_HEADER, 0);
    vif1OpenGifTag(PACKET_HEADER, (u64)1 << 60 | 0x8000, 0x0E);
    sceVif1PkAddGsAD(PACKET_HEADER, 0x01, 0x3F80000011223344ull); /* RGBAQ */
    sceVif1PkAddGsAD(PACKET_HEADER, 0x1A, 1);                     /* PRMODECONT */
    sceVif1PkCloseGifTag(PACKET_HEADER);
    sceVif1PkCloseDirectCode(PACKET_HEADER);
    sceVif1PkEnd(PACKET_HEADER, 0);
    sceVif1PkTerminate(PACKET_HEADER);
    *(volatile u32*)0x10009000 = 0x40; /* TTE: the tags' VIF codes go too */
    sceDmaSend((void*)0x10009000, VIF_PACKET);
    for (u32 spin = 0; dmacRuns == 0 && spin < 100000000u; ++spin) {
    }
    for (volatile u32 spin = 0; spin < 100000u; ++spin) {
    }
    r[n++] = dmacRuns;
    r[n++] = dmacCause;
    r[n++] = (u32)sceDmaSync((void*)1, 1, 0);
    r[n++] = (u32)sceDmaSync((void*)1, 1, 0);

    /* A GIF chain that loads a 16 x 8 image by reference. */
    fillPattern(IMAGE_IN, 16 * 8 * 4, 5);
    sceGifPkInit(PACKET_HEADER, GIF_PACKET);
    sceGifPkRefLoadImage(PACKET_HEADER, 0x3400, 0, 1, IMAGE_IN, 16 * 8 * 4 / 16, 0, 0, 16, 8);
    sceGifPkEnd(PACKET_HEADER, 0, 0, 0);
    sceGifPkTerminate(PACKET_HEADER);
    r[n++] = (u32)gifChainAsClosed(GIF_PACKET, IMAGE_IN, 16 * 8 * 4 / 16);
    sceDmaSend((void*)2, GIF_PACKET);
    for (u32 i = 0; i < 16 * 8 * 4; ++i)
        IMAGE_OUT[i] = 0;
    sceGsSetDefStoreImage(RECORD, 0x3400, 1, 0, 0, 0, 16, 8);
    sceGsExecStoreImage(RECORD, IMAGE_OUT);
    r[n++] = (u32)sameBytes(IMAGE_IN, IMAGE_OUT, 16 * 8 * 4);

    /* Image transfers at odd places. */
    r[n++] = (u32)roundTrip(0x3500, 1, 0x00, 5, 3, 37, 10, 37 * 10 * 4);
    r[n++] = (u32)roundTrip(0x3600, 2, 0x13, 7, 1, 37, 10, 37 * 10);

    /* A double buffer with clear, non-interlaced: buffer 0 draws into the
       page after buffer 1's 140. */
    sceGsResetGraph(0, 0, 2, 1);
    sceGsSetDefDBuffDc(DBUFF, 0, 640, 448, 0, 0, 1);
    const u32 colour = 0x80C08040u;
    DBUFF[(352 + 32) / 4] = colour;
    sceGsSwapDBuffDc(DBUFF, 0);
    sceGsSetDefStoreImage(RECORD, 140 * 32, 10, 0, 0, 0, 640, 448);
    sceGsExecStoreImage(RECORD, FRAME_OUT);
    u32 wrong = 0;
    for (u32 i = 0; i < 640 * 448; ++i)
        wrong += FRAME_OUT[i] != colour;
    r[n++] = wrong == 0;

    /* A line of text. The font's state lives below gp. */
    __asm__ volatile("move $28, %0" : : "r"(FONT_GP));
    makeFont();
    sceeFontInit(0x3000, 640, 512, 0);
    r[n++] = (u32)sceeFontLoadFont(FONT_FILE, 0, 6 * 16, 0x2000);
    sceGsSetDefDrawEnv(DRAW_ENV + 4, 0, 640, 512, 0, 0);
    DRAW_ENV[0] = 8;
    DRAW_ENV[1] = 0;
    DRAW_ENV[2] = 0x0E;
    DRAW_ENV[3] = 0;
    sceGsPutDrawEnv(DRAW_ENV);
    u32 sp;
    __asm__ volatile("move %0, $29" : "=r"(sp));
    const int qwc = sceeFontPrintfAt2(FONT_PACKET, 100, 50, 200, 40, 'L', "%s", "AB");
    const char* text = (const char*)(sp - 2272);
    r[n++] = (u32)qwc;
    r[n++] = text[0] == 'A' && text[1] == 'B' && text[2] == 0;
    const u32* sprite = FONT_PACKET + 4 * 11;
    r[n++] = (sprite[8 + 2] & 0xFFFF) - (sprite[2] & 0xFFFF);
    sceDmaSendN((void*)2, FONT_PACKET, qwc);
    sceGsSetDefStoreImage(RECORD, 0, 10, 0, 0, 0, 640, 100);
    sceGsExecStoreImage(RECORD, FRAME_OUT);
    /* 'A' covers x 100-107 and y 60-71; 'B' starts 157/16 pixels later. */
    int drawn = 1;
    for (int y = 56; y < 76; ++y)
        for (int x = 96; x < 124; ++x) {
            const int inA = x >= 101 && x <= 106 && y >= 61 && y <= 70;
            const int inB = x >= 111 && x <= 116 && y >= 61 && y <= 70;
            const int outside = y < 59 || y > 72 || x < 99 || x > 119 || x == 108;
            const u32 p = FRAME_OUT[y * 640 + x] & 0xFFFFFF;
            if ((inA || inB) && p == 0)
                drawn = 0;
            if (outside && p != 0)
                drawn = 0;
        }
    r[n++] = (u32)drawn;
    r[n++] = (u32)sceeFontClose(0);
    r[n++] = (u32)sceeFontClose(0);

    /* Vsync waits and the vsync callback. */
    sceGsResetGraph(0, 0, 2, 0);
    r[n++] = (u32)sceGsSyncV(0);
    r[n++] = (u32)sceGsSyncV(0);
    r[n++] = (u32)sceGsSyncVCallback(vsyncCallback);
    sceGsSyncV(0);
    const u32 before = vsyncRuns;
    for (int i = 0; i < 10; ++i)
        sceGsSyncV(0);
    r[n++] = vsyncRuns - before;
    r[n++] = (u32)sceGsSyncVCallback(0) == (u32)vsyncCallback;
    sceGsResetGraph(0, 1, 2, 0);
    const int f0 = sceGsSyncV(0);
    const int f1 = sceGsSyncV(0);
    r[n++] = (f0 == 0 || f0 == 1) && f1 == (f0 ^ 1);
    r[n++] = (u32)sceGsSyncPath(1, 0);
    r[n++] = (u32)sceGsSyncPath(0, 0);
    return n;
}
#endif
