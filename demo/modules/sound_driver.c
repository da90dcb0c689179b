/* The demo disc's LIBSD.IRX: a sound driver of the demo's own. It serves
   the libsd server id over SIF RPC: the EE hands it a VAG file in pieces,
   then asks for it to be played, and the driver moves the ADPCM blocks into
   sound memory with an IOP DMA on channel 4 and keys on one voice of core 1
   at the pitch the EE gave, the same on both sides. The EE read the file from
   the disc; the driver never touches the disc itself. */
#include "irx_kit.h"

#include "../game/demo_layout.h"

typedef unsigned short u16;

#define SPU2_REG(offset) (*(volatile u16*)(0xBF900000u + (offset)))
#define DMA4_MADR (*(volatile u32*)0xBF8010C0u)
#define DMA4_BCR (*(volatile u32*)0xBF8010C4u)
#define DMA4_CHCR (*(volatile u32*)0xBF8010C8u)

#define CORE1 0x400
#define VOICE 0
#define SAMPLE_ADDRESS 0x3000 /* in halfwords */

/* The file from byte 16 on, so that its ADPCM blocks (at 48 in the file)
   start on a 64-byte line, as the DMA moves them. */
static u8 file[16 + DEMO_SOUND_ROOM + 64] __attribute__((aligned(64)));
static u32 fileBytes;
static volatile u32 playPitch;

static u32 buffer[(DEMO_SOUND_CHUNK + 16) / 4] __attribute__((aligned(64)));
static struct irx_rpc_server server;
static struct irx_rpc_queue queue;

static void* serve(int function, void* data, int size) {
    u32* words = data;
    if (function == DEMO_SOUND_LOAD && size >= 8) {
        const u32 offset = words[0], n = words[1];
        if (n <= DEMO_SOUND_CHUNK && (u32)size >= 16 + n && offset + n <= DEMO_SOUND_ROOM) {
            memcpy(file + 16 + offset, words + 4, n);
            if (offset + n > fileBytes)
                fileBytes = offset + n;
            words[0] = n;
        } else {
            words[0] = 0;
        }
    } else if (function == DEMO_SOUND_PLAY && size >= 4) {
        const u32 pitch = words[0] & 0x3FFF;
        words[0] = fileBytes > 48 && pitch != 0;
        if (words[0])
            playPitch = pitch;
    } else {
        words[0] = 0;
    }
    return data;
}

static void server_thread(void* argument) {
    (void)argument;
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, DEMO_SOUND_SERVER, serve, buffer, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

/* Waits for the play request, as a driver's tick would, then starts the
   voice. */
static void play_thread(void* argument) {
    const u32 base = CORE1 + VOICE * 16;
    const u32 address = CORE1 + 0x1C0 + VOICE * 12;
    u32 lines, waits = 0;
    (void)argument;
    while (playPitch == 0)
        DelayThread(2000);
    lines = (fileBytes - 48 + 63) / 64;
    memset(file + 16 + fileBytes, 0, 64);
    SPU2_REG(0x1A8) = 0; /* core 0 TSA */
    SPU2_REG(0x1AA) = SAMPLE_ADDRESS;
    DMA4_MADR = (u32)(file + 64) & 0x1FFFFF;
    DMA4_BCR = lines << 16 | 16;
    DMA4_CHCR = 0x01000201;
    while (DMA4_CHCR & 0x01000000) {
        DelayThread(100);
        waits++;
    }
    SPU2_REG(address) = 0; /* SSA */
    SPU2_REG(address + 2) = SAMPLE_ADDRESS;
    SPU2_REG(base + 0) = 0x3FFF;
    SPU2_REG(base + 2) = 0x3FFF;
    SPU2_REG(base + 4) = (u16)playPitch;
    SPU2_REG(base + 6) = 0x000F; /* ADSR1: fastest attack, full sustain level */
    SPU2_REG(base + 8) = 0x0000;
    SPU2_REG(CORE1 + 0x188) = 1 << VOICE; /* dry left and right */
    SPU2_REG(CORE1 + 0x18A) = 0;
    SPU2_REG(CORE1 + 0x190) = 1 << VOICE;
    SPU2_REG(CORE1 + 0x192) = 0;
    SPU2_REG(CORE1 + 0x198) = 0xFF0;  /* MMIX: the voices and inputs on */
    SPU2_REG(CORE1 + 0x388) = 0x3FFF; /* master volume */
    SPU2_REG(CORE1 + 0x38A) = 0x3FFF;
    SPU2_REG(CORE1 + 0x1A0) = 1 << VOICE; /* KON */
    printf("LIBSD: voice %d keyed on, %u bytes of ADPCM, pitch 0x%x, after %u waits\n", VOICE,
           fileBytes - 48, playPitch, waits);
}

static int start(void (*entry)(void*), u32 priority) {
    struct irx_thread_param param;
    int thread;
    param.attr = 0x02000000;
    param.option = 0;
    param.entry = entry;
    param.stack_size = 0x800;
    param.priority = priority;
    thread = CreateThread(&param);
    if (thread <= 0)
        return 0;
    StartThread(thread, 0);
    return 1;
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    if (!start(server_thread, 40) || !start(play_thread, 41))
        return 1;
    return 0; /* resident */
}
